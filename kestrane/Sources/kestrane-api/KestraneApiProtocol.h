// The typed operations behind the content-filter commands. Implemented by the extension's command
// handler and by the host library's back ends; none returns a value or reports a failure to its caller.
#pragma once

#include <string>
#include <vector>

#include "kestrane/Sources/kestrane-api/CommandStub.h"
#include "kestrane/Sources/kestrane-api/InitOptions.h"
#include "kestrane/Sources/kestrane-api/Payloads.h"

namespace kestrane_api {

class KestraneApiProtocol {
public:
    virtual ~KestraneApiProtocol() = default;
    virtual void initialize(const InitOptions& options, EventCallback callback) = 0;
    virtual void activateNativeService() = 0;
    virtual void setBlockedCategories(const std::vector<std::string>& categories) = 0;
    virtual void startFiltering() = 0;
    virtual void stopFiltering() = 0;
    virtual void updateTo(const std::string& updateFilePath) = 0;
    virtual void setWhitelistedDomains(const std::vector<std::string>& domains) = 0;
};

// The operation that runs each command: the dispatcher that the content-filter stub is bound to.
struct KestraneCommandDispatcher {
    static void perform(KestraneApiProtocol& api, const ActivateNativeServicePayload&) { api.activateNativeService(); }
    static void perform(KestraneApiProtocol& api, const SetBlockedCategoriesPayload& p) {
        api.setBlockedCategories(p.categories);
    }
    static void perform(KestraneApiProtocol& api, const SetWhitelistedDomainsPayload& p) {
        api.setWhitelistedDomains(p.domains);
    }
    static void perform(KestraneApiProtocol& api, const StartFilteringPayload&) { api.startFiltering(); }
    static void perform(KestraneApiProtocol& api, const StopFilteringPayload&) { api.stopFiltering(); }
    static void perform(KestraneApiProtocol& api, const UpdateToPayload& p) { api.updateTo(p.updateFilePath); }
};

}  // namespace kestrane_api
