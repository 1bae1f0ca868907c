// Stands in for OSSystemExtensionRequest, its delegate protocol OSSystemExtensionRequestDelegate and
// OSSystemExtensionProperties: a request to activate or deactivate the system extension of one bundle
// identifier, submitted to OSSystemExtensionManager (OSSystemExtensionManager.h).
//
// Threading: a request is made and given its delegate on any thread before it is submitted, and not
// changed afterwards. Every delegate call runs on the request's queue (the main queue, as the launcher
// asks); the replacement question blocks the system's side until the delegate has answered there. The
// request holds its delegate weakly, as the framework does: its owner keeps it alive.
//
// A macOS build maps these one to one onto the SystemExtensions framework.
#pragma once

#include <memory>
#include <string>

#include "platform/dispatch/SerialQueue.h"
#include "platform/sysext/SystemExtensionError.h"

namespace platform::sysext {

class OSSystemExtensionRequest;

// OSSystemExtensionRequest.Result.
enum class Result : long { completed = 0, willCompleteAfterReboot = 1 };
// OSSystemExtensionRequest.ReplacementAction.
enum class ReplacementAction : long { cancel = 0, replace = 1 };

// What the system knows of one extension bundle.
struct OSSystemExtensionProperties {
    std::string url;  // the bundle's path
    std::string bundleIdentifier;
    std::string bundleVersion;       // CFBundleVersion
    std::string bundleShortVersion;  // CFBundleShortVersionString
};

// Every call runs on the request's queue.
class OSSystemExtensionRequestDelegate {
public:
    virtual ~OSSystemExtensionRequestDelegate() = default;
    // request:didFinishWithResult:
    virtual void request(OSSystemExtensionRequest& request, Result result) = 0;
    // request:didFailWithError:
    virtual void request(OSSystemExtensionRequest& request, const foundation::NSError& error) = 0;
    // requestNeedsUserApproval:
    virtual void requestNeedsUserApproval(OSSystemExtensionRequest& request) = 0;
    // request:actionForReplacingExtension:withExtension:
    virtual ReplacementAction request(OSSystemExtensionRequest& request, const OSSystemExtensionProperties& existing,
                                      const OSSystemExtensionProperties& replacement) = 0;
};

class OSSystemExtensionRequest : public std::enable_shared_from_this<OSSystemExtensionRequest> {
public:
    enum class Kind { activation, deactivation };

    static std::shared_ptr<OSSystemExtensionRequest> activationRequest(std::string identifier,
                                                                       dispatch::SerialQueue queue);
    static std::shared_ptr<OSSystemExtensionRequest> deactivationRequest(std::string identifier,
                                                                         dispatch::SerialQueue queue);

    const std::string& identifier() const { return identifier_; }
    Kind kind() const { return kind_; }
    const dispatch::SerialQueue& queue() const { return queue_; }
    std::shared_ptr<OSSystemExtensionRequestDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<OSSystemExtensionRequestDelegate>& delegate) { delegate_ = delegate; }

    // How the request describes itself in log lines.
    std::string description() const;

private:
    OSSystemExtensionRequest(Kind kind, std::string identifier, dispatch::SerialQueue queue)
        : kind_(kind), identifier_(std::move(identifier)), queue_(std::move(queue)) {}

    const Kind kind_;
    const std::string identifier_;
    const dispatch::SerialQueue queue_;
    std::weak_ptr<OSSystemExtensionRequestDelegate> delegate_;
};

}  // namespace platform::sysext
