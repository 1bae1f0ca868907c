// The mock back end of libkestrane: the shared mock design (MockBackEnd.h) bound to the content-filter
// state and commands. Its state's data store path is the working folder at construction followed by
// "/run/app-data"; a tick while filtering sends a blocked page of a fixed public web site.
#pragma once

#include <string>
#include <vector>

#include "kestrane/Sources/kestrane-api/BackEndRoot.h"
#include "kestrane/Sources/kestrane-api/Events.h"
#include "kestrane/Sources/kestrane-api/KestraneStub.h"
#include "kestrane/Sources/lib-mock/MockBackEnd.h"

namespace kestrane::lib_mock {

inline constexpr const char* kBlockedUrl = "https://www.wikipedia.org/";

struct KestraneMock {
    using State = kestrane_api::EventOnStateChange;
    static State initialState();
    static bool isOn(const State& state) { return state.payload.isFiltering; }
    static std::string blockedEvent(const State& state);
};

class KestraneApiImpl final : public kestrane_api::KestraneApiProtocol, public MockApiBase<KestraneMock> {
public:
    void initialize(const kestrane_api::InitOptions& options, kestrane_api::EventCallback callback) override;
    void activateNativeService() override;
    void setBlockedCategories(const std::vector<std::string>& categories) override;
    void startFiltering() override;
    void stopFiltering() override;
    void updateTo(const std::string& updateFilePath) override;
    void setWhitelistedDomains(const std::vector<std::string>& domains) override;
};

using KestraneImpl = kestrane_api::BackEndRoot<kestrane_api::KestraneProtocol, kestrane_api::KestraneStub, KestraneApiImpl>;

}  // namespace kestrane::lib_mock
