// Test support for either service of the connect-back design: a client that completes the handshake and
// then never reads what the service sends on the connection back, as a client whose process hangs (or one
// that means harm) would. Its own connection goes through the XPC layer; its listener is the test support's
// NonReadingListener.
//
// Every member is safe from any thread; both connections close when it goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kestrane/Sources/selvane-manager/ConnectBackProtocols.h"
#include "platform/testing/NonReadingListener.h"
#include "platform/testing/Trace.h"

namespace selvane_manager::testing {

template <class Tag>
class NonReadingClient {
public:
    // Connects to the mach service, learns the uuid of the proxy that serves it and asks for the connection
    // back; connected() tells whether all of that came through.
    explicit NonReadingClient(const std::string& machServiceName)
        : connection_(platform::xpc::Connection::toMachService(machServiceName)) {
        ServiceTable<Tag>::useAsRemote(*connection_);
        connection_->resume();
        remote_ = std::make_unique<ServiceRemote<Tag>>(connection_->remoteObjectProxyWithErrorHandler({}));
        remote_->uuid([replies = replies_](std::string uuid) { replies->add("uuid " + uuid); });
        remote_->connectBack(listener_.endpoint(), [replies = replies_] { replies->add("connected back"); });
        if (replies_->waitForStarting("uuid ") && replies_->waitFor("connected back") &&
            listener_.waitForConnections(1))
            uuid_ = replies_->all().front().substr(5);
    }
    ~NonReadingClient() { connection_->invalidate(); }
    NonReadingClient(const NonReadingClient&) = delete;
    NonReadingClient& operator=(const NonReadingClient&) = delete;

    bool connected() const { return !uuid_.empty(); }
    const std::string& uuid() const { return uuid_; }
    const platform::testing::NonReadingListener& listener() const { return listener_; }

private:
    platform::testing::NonReadingListener listener_;
    std::shared_ptr<platform::xpc::Connection> connection_;
    std::unique_ptr<ServiceRemote<Tag>> remote_;
    std::shared_ptr<platform::testing::Trace> replies_ = std::make_shared<platform::testing::Trace>();
    std::string uuid_;
};

}  // namespace selvane_manager::testing
