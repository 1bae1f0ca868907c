// QuillonApi against the local URL-status service, reached through the installation settings.
#include "kestrane/Sources/selvane/QuillonApi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "outside/url-status-service/UrlStatusServerEnvironment.h"
#include "platform/log/Log.h"

namespace selvane {
namespace {

using namespace std::chrono_literals;
using outside::url_status_service::Answer;
using outside::url_status_service::UrlStatusServer;
using Texts = std::vector<std::string>;

// Passed to suiteRuns in the condition given to the environment below.
constexpr const char* suiteName = "QuillonApiService";
using Environment = outside::url_status_service::UrlStatusServerEnvironment;

// One global environment for the program, built from a table that pairs each host with an HTTP
// status, a body and two numbers. together.example alone has 3 in the last place, matching the
// three requests its test sends at once.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment(
    {
        {"sports.example", {200, R"({"status_code":0,"categories":["news","sports"]})", 0, 0}},
        {"malware.example", {200, R"({"status_code":1,"status_message":"malware","categories":["news"]})", 0, 0}},
        {"missing.example", {404, R"({"status_code":0,"categories":["news"]})", 0, 0}},
        {"broken.example", {500, "oops", 0, 0}},
        {"html.example", {200, "<html>\xff</html>", 0, 0}},
        {"code2.example", {200, R"({"status_code":2,"categories":["news"]})", 0, 0}},
        {"array.example", {200, R"([{"status_code":0}])", 0, 0}},
        {"together.example", {200, R"({"status_code":0,"categories":["games"]})", 0, 3}},
    },
    [] { return Environment::suiteRuns(suiteName); }));

// One completion: the result the callback received, and the thread that ran it.
struct Asked {
    QuillonApi::UrlStatusResult result;
    std::thread::id thread;
};

class QuillonApiService : public ::testing::Test {
protected:
    // Every case needs the server; without it the case stops here.
    void SetUp() override { ASSERT_TRUE(Environment::server()); }

    // Starts one request per key on one session and waits for every completion.
    static std::vector<Asked> ask(const Texts& keys, const Texts& blocked) {
        // One promise per key, so results come out in key order whatever order completions arrive
        // in.
        std::vector<std::promise<Asked>> answers(keys.size());
        // Declared after the promises, so it goes first and any late completion still finds them.
        auto session = platform::http::Session::make();
        for (size_t i = 0; i < keys.size(); ++i) {
            // Each callback fills only its own promise i, moving the result fields into it along
            // with the running thread's id.
            QuillonApi::urlStatus(keys[i], *session, blocked,
                                  [&answers, i](std::string key, auto data, bool isBlocked, auto categories) {
                                      answers[i].set_value({{std::move(key), std::move(data), isBlocked,
                                                             std::move(categories)},
                                                            std::this_thread::get_id()});
                                  });
        }
        std::vector<Asked> out;
        for (auto& a : answers) {
            auto f = a.get_future();
            // Waits up to 30 seconds per answer. On a timeout it returns what it has, so callers'
            // size checks fail instead of hanging.
            if (f.wait_for(30s) != std::future_status::ready) {
                ADD_FAILURE() << "no completion in time";
                return out;
            }
            out.push_back(f.get());
        }
        return out;
    }

    static std::vector<outside::url_status_service::RecordedRequest> requestsFor(const std::string& key) {
        return Environment::requestsFor(key);
    }
};

TEST_F(QuillonApiService, EachAnswerIsJudgedOrRefusedAsItShouldBe) {
    struct Case {
        std::string key;
        Texts blocked;
        std::optional<std::string> data;
        bool blocked_;
        std::optional<Texts> categories;
        std::string output;
    };
    // The single entry written for a refused answer that raises no parser error.
    const std::string error = "DataTask error \n\n";
    // Data is expected only for a good answer, and a refused one also has no block and no
    // categories. unknown.example is not in the server's table, yet the expected body shows an
    // answer with empty categories, which blocks nothing.
    const Case cases[] = {
        {"sports.example", {"news", "games"}, R"({"status_code":0,"categories":["news","sports"]})", true,
         Texts{"news"}, ""},
        {"malware.example", {"malware", "news"},
         R"({"status_code":1,"status_message":"malware","categories":["news"]})", true, Texts{"malware", "news"}, ""},
        {"unknown.example", {"news"}, R"({"status_code":0,"categories":[]})", false, std::nullopt, ""},
        {"missing.example", {"news"}, std::nullopt, false, std::nullopt, error},
        {"broken.example", {"news"}, std::nullopt, false, std::nullopt, error},
        {"code2.example", {"news"}, std::nullopt, false, std::nullopt, error},
        {"array.example", {"news"}, std::nullopt, false, std::nullopt, error},
    };
    for (const auto& c : cases) {
        platform::log::Capture capture;
        auto asked = ask({c.key}, c.blocked);
        ASSERT_EQ(asked.size(), 1u) << c.key;
        const auto& r = asked[0].result;
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.data, c.data) << c.key;
        EXPECT_EQ(r.blocked, c.blocked_) << c.key;
        EXPECT_EQ(r.categories, c.categories) << c.key;
        EXPECT_EQ(capture.output(), c.output) << c.key;
        // Faults go to standard output only; the system log must stay empty.
        EXPECT_TRUE(capture.systemLines().empty()) << c.key;
        // A completion never runs on the thread that asked.
        EXPECT_NE(asked[0].thread, std::this_thread::get_id()) << c.key;
    }
}

TEST_F(QuillonApiService, ABodyThatIsNotJsonIsShownWithTheParserError) {
    platform::log::Capture capture;
    auto asked = ask({"html.example"}, {"news"});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].result, (QuillonApi::UrlStatusResult{"html.example", std::nullopt, false, std::nullopt}));

    auto lines = capture.outputLines();
    ASSERT_EQ(lines.size(), 3u) << capture.output();
    // The parser's wording is not fixed here, so only the prefix, that something follows it, and
    // the final newline are checked.
    EXPECT_EQ(lines[0].rfind("DataTask JSON error: ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("DataTask JSON error: \n").size());
    EXPECT_EQ(lines[0].back(), '\n');
    EXPECT_EQ(lines[1], "DataTask error: <html>\xEF\xBF\xBD</html>\n");
    EXPECT_EQ(lines[2], "DataTask error \n");
}

TEST_F(QuillonApiService, TheKeyTravelsAsOneEncodedQueryValueWithBothHeaderFields) {
    struct Case {
        std::string key;
        std::string query;
    };
    // The first key holds spaces and URL delimiters that must all be encoded, so the whole key
    // stays one url value. The second has non-ASCII bytes; the third needs no encoding.
    const Case cases[] = {
        {"https://www.example.com/a b?x=1&y=2#top", "url=https%3A%2F%2Fwww.example.com%2Fa%20b%3Fx%3D1%26y%3D2%23top"},
        {"b\xC3\xBC" "cher.example/\xC3\xA9", "url=b%C3%BCcher.example%2F%C3%A9"},
        {"host-1.sub.example.org", "url=host-1.sub.example.org"},
    };
    Texts keys;
    for (const auto& c : cases) keys.push_back(c.key);
    // All keys are sent together on one session; requestsFor then looks up what the server
    // recorded for each key.
    auto asked = ask(keys, {"news"});
    ASSERT_EQ(asked.size(), keys.size());

    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(asked[i].result.key, cases[i].key);
        auto seen = requestsFor(cases[i].key);
        // Exactly one request per key: nothing is retried.
        ASSERT_EQ(seen.size(), 1u) << cases[i].key;
        EXPECT_EQ(seen[0].path, "/url/status");
        EXPECT_EQ(seen[0].query, cases[i].query);
        EXPECT_EQ(seen[0].headerField("Content-Type"), "application/json");
        EXPECT_EQ(seen[0].headerField("X-Quillon-ClientId"), Environment::kClientId);
    }
}

TEST_F(QuillonApiService, RequestsForTheSameKeyMayBeUnderWayTogether) {
    // The server holds each of these until all three wait at once.
    auto asked = ask({"together.example", "together.example", "together.example"}, {"games"});
    // If requests for one key were merged or run one after another, the server would never see
    // three waiting. Fewer answers would then arrive in time, and this check would fail.
    ASSERT_EQ(asked.size(), 3u);
    for (const auto& a : asked) {
        EXPECT_TRUE(a.result.data);
        EXPECT_TRUE(a.result.blocked);
        EXPECT_EQ(a.result.categories, Texts{"games"});
        EXPECT_EQ(a.thread, asked[0].thread) << "all on the session's one callback thread";
    }
}

}  // namespace
}  // namespace selvane
