// The launcher's connect-back object: what it serves to the extension on the connection the extension
// opens back. It only logs. Its calls run on that connection's queue; the stored service proxy may be set
// and read from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "kestrane/Sources/selvane-manager/SelvaneProtocols.h"

namespace demo_wrenlow {

class SelvaneClientImpl final : public selvane_manager::SelvaneXPCClientProtocol {
public:
    void triggerEvent(std::string eventJson, std::function<void()> reply) override;
    void hello(std::function<void()> reply) override;

    std::shared_ptr<selvane_manager::SelvaneXPCServiceProtocol> extensionServiceImpl() const;
    void setExtensionServiceImpl(std::shared_ptr<selvane_manager::SelvaneXPCServiceProtocol> service);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<selvane_manager::SelvaneXPCServiceProtocol> extensionServiceImpl_;
};

}  // namespace demo_wrenlow
