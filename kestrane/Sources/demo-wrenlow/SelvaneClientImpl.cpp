/*
 * Serves the extension's calls by logging them and answering at once. It keeps the extension's
 * service proxy behind a mutex, so that any thread may swap it or read it.
 */
#include "kestrane/Sources/demo-wrenlow/SelvaneClientImpl.h"

#include "platform/log/Log.h"

namespace demo_wrenlow {

void SelvaneClientImpl::triggerEvent(std::string eventJson, std::function<void()> reply) {
    platform::log::nslog("Selvane event: " + eventJson);
    // An empty reply is skipped; a present one is called once, after the log line.
    if (reply) reply();
}

void SelvaneClientImpl::hello(std::function<void()> reply) {
    platform::log::nslog("Confirmed extension is present!");
    if (reply) reply();
}

std::shared_ptr<selvane_manager::SelvaneXPCServiceProtocol> SelvaneClientImpl::extensionServiceImpl() const {
    std::lock_guard lock(mutex_);
    return extensionServiceImpl_;
}

void SelvaneClientImpl::setExtensionServiceImpl(std::shared_ptr<selvane_manager::SelvaneXPCServiceProtocol> service) {
    std::shared_ptr<selvane_manager::SelvaneXPCServiceProtocol> earlier;
    {
        std::lock_guard lock(mutex_);
        earlier = std::exchange(extensionServiceImpl_, std::move(service));
    }
    // The earlier proxy is released here, outside the lock.
}

}  // namespace demo_wrenlow
