/*
 * Keeps one URL-status server for the whole test process in a function-local static that SetUp
 * fills only when `needed_` says so, and TearDown empties. SetUp also exports the server's host,
 * the client id and the CA file to the environment, and registers a listener that records, at the
 * start of each test case, how many requests the server has already logged. requestsFor uses that
 * count to return only the current case's requests for one "url" value.
 */
#include "outside/url-status-service/UrlStatusServerEnvironment.h"

#include <atomic>
#include <cstdlib>

namespace outside::url_status_service {

namespace {
// A function-local static, so the holder exists on first use whichever global initializer calls it
// first.
std::unique_ptr<UrlStatusServer>& running() {
    static std::unique_ptr<UrlStatusServer> server;
    return server;
}

// How many requests the server had logged when the running test case started.
std::atomic<size_t> requestsBeforeThisCase{0};

// Registered only when a server was started; GoogleTest takes ownership of the appended listener.
class CaseStart : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        requestsBeforeThisCase = running() ? running()->requests().size() : 0;
    }
};
}  // namespace

UrlStatusServerEnvironment::UrlStatusServerEnvironment(std::map<std::string, Answer> answers,
                                                       std::function<bool()> needed)
    : answers_(std::move(answers)), needed_(std::move(needed)) {}

void UrlStatusServerEnvironment::SetUp() {
    if (!needed_()) return;
    // The server's constructor throws when setup fails, so the variables below are set only for a
    // running server.
    running() = std::make_unique<UrlStatusServer>(answers_);
    ::setenv("VX_URL_STATUS_HOST", running()->host().c_str(), 1);
    ::setenv("VX_URL_STATUS_CLIENT_ID", kClientId, 1);
    ::setenv("VX_CA_FILE", running()->caFile().c_str(), 1);
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseStart);
}

void UrlStatusServerEnvironment::TearDown() { running().reset(); }

UrlStatusServer* UrlStatusServerEnvironment::server() { return running().get(); }

// With 5 requests logged before the case and 2 made during it, the loop scans indexes 5 and 6
// only; a request without a "url" key never matches.
std::vector<RecordedRequest> UrlStatusServerEnvironment::requestsFor(const std::string& key) {
    std::vector<RecordedRequest> out;
    if (!server()) return out;
    auto all = server()->requests();
    for (size_t i = requestsBeforeThisCase; i < all.size(); ++i)
        if (all[i].url == key) out.push_back(std::move(all[i]));
    return out;
}

bool UrlStatusServerEnvironment::suiteRuns(const std::string& suiteName) {
    const auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto* suite = unit->GetTestSuite(i);
        // should_run is false for suites that the test filter excludes.
        if (suite->name() == suiteName && suite->should_run()) return true;
    }
    return false;
}

}  // namespace outside::url_status_service
