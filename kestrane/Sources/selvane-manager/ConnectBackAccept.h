// The accept path of a client's connect-back listener, the same for the clients of both services: the
// service opens a connection back to the endpoint that the client handed over, and the client serves its
// exported object there. Each client gives its own log line and keeps the connection in its own field.
//
// Threading: runs on the connect-back listener's thread, after the XPC layer's peer check has passed.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "kestrane/Sources/selvane-manager/ConnectBackProtocols.h"
#include "platform/log/Log.h"

namespace selvane_manager {

// Logs `line`, serves `exportedObject` on the connection, resumes it and hands it to `store`; always
// accepts.
template <class Tag, class Store>
bool acceptConnectionBack(std::string_view line, const std::shared_ptr<ClientProtocol<Tag>>& exportedObject,
                          const std::shared_ptr<platform::xpc::Connection>& connection, Store&& store) {
    platform::log::nslog(line);
    ClientTable<Tag>::exportOn(*connection, exportedObject);
    connection->resume();
    std::forward<Store>(store)(connection);
    return true;
}

}  // namespace selvane_manager
