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

// The operation that runs each command.
inline void perform(KestraneApiProtocol& api, const ActivateNativeServicePayload&) { api.activateNativeService(); }
inline void perform(KestraneApiProtocol& api, const SetBlockedCategoriesPayload& p) { api.setBlockedCategories(p.categories); }
inline void perform(KestraneApiProtocol& api, const SetWhitelistedDomainsPayload& p) { api.setWhitelistedDomains(p.domains); }
inline void perform(KestraneApiProtocol& api, const StartFilteringPayload&) { api.startFiltering(); }
inline void perform(KestraneApiProtocol& api, const StopFilteringPayload&) { api.stopFiltering(); }
inline void perform(KestraneApiProtocol& api, const UpdateToPayload& p) { api.updateTo(p.updateFilePath); }

}  // namespace kestrane_api
