// Test support: a GoogleTest environment that runs one local URL-status service for a whole test binary
// and points the installation settings at it (VX_URL_STATUS_HOST, VX_URL_STATUS_CLIENT_ID, VX_CA_FILE).
//
// Settings are read once per process, so the environment must be registered before any test reads them
// (register it at namespace scope with ::testing::AddGlobalTestEnvironment). When `needed` says that none
// of the selected tests talks to the service, no server is started.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "outside/url-status-service/UrlStatusServer.h"

namespace outside::url_status_service {

class UrlStatusServerEnvironment : public ::testing::Environment {
public:
    static constexpr const char* kClientId = "0d4c6a52-8f0e-4d7b-b1a3-6e2f9c0b7a41";

    explicit UrlStatusServerEnvironment(std::map<std::string, Answer> answers,
                                        std::function<bool()> needed = [] { return true; });

    void SetUp() override;
    void TearDown() override;

    // The running server; null when none was needed.
    static UrlStatusServer* server();
    // The requests the server got for one "url" value during the running test case, in order (the server
    // lives for the whole program, and a case may ask about a name that an earlier case asked about).
    static std::vector<RecordedRequest> requestsFor(const std::string& key);

    // True when some selected test belongs to the named suite.
    static bool suiteRuns(const std::string& suiteName);

private:
    std::map<std::string, Answer> answers_;
    std::function<bool()> needed_;
};

}  // namespace outside::url_status_service
