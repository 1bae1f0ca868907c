/*
 * Exercises Session against a local HTTPS UrlStatusServer, which answers according to the key in
 * the url query parameter. Completions records each completion's arguments, its thread and a slot
 * number under a mutex. Tests can therefore wait on a condition instead of sleeping, and can match
 * results back to requests even though completions arrive in any order. Each test's session trusts
 * the server's own CA file unless the test is about trust itself.
 */
#include "platform/http/Session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "outside/url-status-service/UrlStatusServer.h"
#include "platform/log/Log.h"

namespace platform::http {
namespace {

using outside::url_status_service::Answer;
using outside::url_status_service::UrlStatusServer;
using namespace std::chrono_literals;

// One recorded completion, together with the thread it ran on, so tests can check where
// completions run.
struct Outcome {
    std::optional<Data> data;
    std::optional<int> status;
    std::optional<TransportError> error;
    std::thread::id thread;
};

// Collects completions so a test can wait for them without sleeping.
class Completions {
public:
    // Returns a completion that records into this collector. slot lets a test map outcomes, which
    // are stored in arrival order, back to the request that produced them. The lambda holds a raw
    // this, so the collector must outlive every session using it.
    Completion add(size_t slot = 0) {
        return [this, slot](std::optional<Data> data, std::optional<int> status, std::optional<TransportError> error) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back({std::move(data), std::move(status), std::move(error), std::this_thread::get_id()});
            slots_.push_back(slot);
            changed_.notify_all();
        };
    }
    // Returns false when fewer than count outcomes have arrived within limit, which defaults to 30
    // seconds.
    bool waitFor(size_t count, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return outcomes_.size() >= count; });
    }
    // Returns a copy taken under the lock, so a test can read it while later completions still
    // arrive.
    std::vector<Outcome> outcomes() {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }
    std::vector<size_t> slots() {
        std::lock_guard lock(mutex_);
        return slots_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Outcome> outcomes_;
    std::vector<size_t> slots_;
};

class SessionTest : public ::testing::Test {
protected:
    // Requests name one of these keys in their url parameter. The binary body holds a NUL, so its
    // length is given explicitly.
    SessionTest()
        : server_({{"ok", {200, "hello", 0, 0}},
                   {"missing", {404, "not here", 0, 0}},
                   {"broken", {500, R"({"oops":1})", 0, 0}},
                   {"empty", {200, "", 0, 0}},
                   {"binary", {200, std::string("\0\xff\x01", 3), 0, 0}},
                   {"big", {200, std::string(1000, 'x'), 0, 0}},
                   {"slow", {200, "late", 5, 0}},
                   {"gate", {200, "together", 0, 50}}}) {}

    // Uses the https scheme, so the server's certificate is verified against the session's CA file
    // and redirects stay on HTTPS.
    std::string url(std::string_view key) const {
        return "https://" + server_.host() + "/url/status?url=" + std::string(key);
    }
    // Trusts only the test server's CA file; maximumAnswerBytes keeps the configuration's default
    // unless a test lowers it.
    std::shared_ptr<Session> session(std::size_t maximumAnswerBytes = SessionConfiguration{}.maximumAnswerBytes) const {
        SessionConfiguration c;
        c.caFile = server_.caFile();
        c.maximumAnswerBytes = maximumAnswerBytes;
        return Session::make(c);
    }

    UrlStatusServer server_;
};

// Two identical requests check that header fields arrive unchanged, including an empty value sent
// in curl's "Name;" form. They also check that both completions run on one thread that is not the
// test's.
TEST_F(SessionTest, GetArrivesWithItsHeaderFieldsAndCompletesOnTheCallbackThread) {
    auto s = session();
    Completions done;
    Request r{url("ok"), {{"Content-Type", "application/json"}, {"X-Quillon-ClientId", "abc-123"}, {"X-Empty", ""}}, 10s};
    s->startDataTask(r, done.add());
    s->startDataTask(r, done.add());
    ASSERT_TRUE(done.waitFor(2));

    auto outcomes = done.outcomes();
    for (const auto& o : outcomes) {
        EXPECT_EQ(o.data, "hello");
        EXPECT_EQ(o.status, 200);
        EXPECT_FALSE(o.error);
        EXPECT_NE(o.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(outcomes[0].thread, outcomes[1].thread) << "one serial callback thread per session";

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/url/status");
    EXPECT_EQ(requests[0].query, "url=ok");
    EXPECT_EQ(requests[0].headerField("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].headerField("X-Quillon-ClientId"), "abc-123");
    EXPECT_EQ(requests[0].headerField("X-Empty"), "");
}

// Slots map each outcome back to its case, since five parallel requests may finish in any order;
// 404 and 500 come back as answers, not as errors.
TEST_F(SessionTest, AnHttpAnswerOfAnyStatusGivesItsBytesAndStatusAndNoError) {
    struct Case {
        const char* key;
        int status;
        std::string body;
    };
    const Case cases[] = {{"ok", 200, "hello"},
                          {"missing", 404, "not here"},
                          {"broken", 500, R"({"oops":1})"},
                          {"empty", 200, ""},
                          {"binary", 200, std::string("\0\xff\x01", 3)}};
    auto s = session();
    Completions done;
    for (size_t i = 0; i < std::size(cases); ++i) s->startDataTask({url(cases[i].key), {}, 10s}, done.add(i));
    ASSERT_TRUE(done.waitFor(std::size(cases)));
    auto outcomes = done.outcomes();
    auto slots = done.slots();
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Case& c = cases[slots[i]];
        EXPECT_EQ(outcomes[i].status, c.status) << c.key;
        EXPECT_EQ(outcomes[i].data, c.body) << c.key;
        EXPECT_FALSE(outcomes[i].error) << c.key;
    }
}

// A 1-second time-out gives a 1-second idle window, so a slow server fails the request with
// timedOut and with no data or status.
TEST_F(SessionTest, AServerThatStaysSilentPastTheTimeOutFailsTheRequest) {
    auto s = session();
    Completions done;
    s->startDataTask({url("slow"), {}, 1s}, done.add());
    ASSERT_TRUE(done.waitFor(1));
    Outcome o = done.outcomes()[0];
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, ErrorCode::timedOut) << o.error->description;
    EXPECT_FALSE(o.data);
    EXPECT_FALSE(o.status);
}

TEST_F(SessionTest, ARefusedConnectionIsATransportError) {
    // A bound socket that never listens refuses connections, and nobody else can take its port meanwhile.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    auto s = session();
    Completions done;
    s->startDataTask({"https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/url/status", {}, 10s},
                     done.add());
    // The socket is closed only after the completion, so its port stays held for the whole
    // attempt.
    ASSERT_TRUE(done.waitFor(1));
    ::close(fd);
    Outcome o = done.outcomes()[0];
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, ErrorCode::cannotConnectToHost) << o.error->description;
    EXPECT_FALSE(o.error->description.empty());
    EXPECT_FALSE(o.data);
    EXPECT_FALSE(o.status);
}

// Two sessions run side by side. One trusts a freshly made, unrelated authority and must refuse
// the server. The other trusts the server's CA and succeeds through localhost, so the refusal
// comes from the chain and not from the host name.
TEST_F(SessionTest, ACertificateFromAnotherAuthorityIsRefused) {
    std::filesystem::path other = server_.folder() / "other-ca";
    UrlStatusServer::makeCertificates(other);
    SessionConfiguration c;
    c.caFile = (other / "ca.pem").string();
    auto strict = Session::make(c);
    auto trusting = session();

    Completions refused, accepted;
    strict->startDataTask({url("ok"), {}, 10s}, refused.add());
    // The server's certificate names localhost as well as 127.0.0.1.
    trusting->startDataTask({"https://localhost:" + std::to_string(server_.port()) + "/url/status?url=ok", {}, 10s},
                            accepted.add());
    ASSERT_TRUE(refused.waitFor(1));
    ASSERT_TRUE(accepted.waitFor(1));

    Outcome o = refused.outcomes()[0];
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, ErrorCode::serverCertificateUntrusted) << o.error->description;
    EXPECT_FALSE(o.data);
    EXPECT_EQ(accepted.outcomes()[0].status, 200);
}

TEST_F(SessionTest, FiftyRequestsInFlightAtOnceEachCompleteExactlyOnce) {
    // The server answers none of them until all fifty wait together, so they must all be in flight at once.
    constexpr size_t count = 50;
    auto s = session();
    Completions done;
    for (size_t i = 0; i < count; ++i) s->startDataTask({url("gate"), {}, 40s}, done.add(i));
    ASSERT_TRUE(done.waitFor(count, 60s));
    s.reset();  // joins the session's threads: a second completion would have run by now

    std::vector<int> calls(count, 0);
    // at throws on an unknown slot, and the comparison fails for any slot that was reached zero
    // times or twice.
    for (size_t slot : done.slots()) ++calls.at(slot);
    EXPECT_EQ(calls, std::vector<int>(count, 1));
    for (const auto& o : done.outcomes()) {
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.data, "together");
    }
}

// The slow requests are still in flight when reset drops the only reference, so each must come
// back cancelled exactly once.
TEST_F(SessionTest, DestroyingTheSessionCancelsWhatIsInFlightOnceEach) {
    auto s = session();
    Completions done;
    for (size_t i = 0; i < 3; ++i) s->startDataTask({url("slow"), {}, 30s}, done.add(i));
    s.reset();

    // The destructor has joined the callback thread, so every completion has already run.
    auto outcomes = done.outcomes();
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->code, ErrorCode::cancelled);
        EXPECT_FALSE(o.data);
        EXPECT_FALSE(o.status);
    }
}

// The session is owned only by holder and by the ok completion's copy of it. The completion's
// reset therefore runs the destructor on the callback thread, which must detach itself rather than
// join.
TEST_F(SessionTest, TheLastReferenceMayDropInsideACompletion) {
    auto holder = std::make_shared<std::shared_ptr<Session>>(session());
    Completions done;
    std::promise<void> destroyed;
    (*holder)->startDataTask({url("slow"), {}, 30s}, done.add(1));
    (*holder)->startDataTask({url("ok"), {}, 10s}, [&, holder](auto data, auto status, auto error) {
        done.add(0)(std::move(data), status, std::move(error));
        holder->reset();  // the session's destructor runs here, on its own callback thread
        destroyed.set_value();
    });
    // From here on, the ok completion's captured holder is the session's only owner.
    holder.reset();

    auto destroyedInTime = destroyed.get_future().wait_for(20s);
    ASSERT_EQ(destroyedInTime, std::future_status::ready);
    // The slow request is cancelled, and its completion still runs, on the thread left to finish alone.
    ASSERT_TRUE(done.waitFor(2));
    auto outcomes = done.outcomes();
    EXPECT_EQ(outcomes[0].status, 200);
    ASSERT_TRUE(outcomes[1].error);
    EXPECT_EQ(outcomes[1].error->code, ErrorCode::cancelled);
    // Both completions ran on the one callback thread; the cancellation ran after the destructor
    // had detached that thread.
    EXPECT_EQ(outcomes[0].thread, outcomes[1].thread);
}

// Covers two rejection paths: header fields refused in prepare before any handle exists, and
// schemes outside curl's protocol list. In both cases the server must see no request at all.
TEST_F(SessionTest, RequestsThatCannotBeSentFailWithoutReachingTheServer) {
    struct Case {
        const char* what;
        Request request;
        ErrorCode code;
    };
    const Case cases[] = {
        {"header value with a line break", {url("ok"), {{"X-Id", "a\r\nX-Evil: 1"}}, 10s}, ErrorCode::badURL},
        {"header name with a colon", {url("ok"), {{"X-Id: x", "a"}}, 10s}, ErrorCode::badURL},
        {"empty header name", {url("ok"), {{"", "a"}}, 10s}, ErrorCode::badURL},
        {"another scheme", {"ftp://127.0.0.1/", {}, 10s}, ErrorCode::unsupportedURL},
        {"a local file", {"file:///etc/hostname", {}, 10s}, ErrorCode::unsupportedURL},
    };
    auto s = session();
    Completions done;
    for (size_t i = 0; i < std::size(cases); ++i) s->startDataTask(cases[i].request, done.add(i));
    ASSERT_TRUE(done.waitFor(std::size(cases)));
    auto outcomes = done.outcomes();
    auto slots = done.slots();
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Case& c = cases[slots[i]];
        ASSERT_TRUE(outcomes[i].error) << c.what;
        EXPECT_EQ(outcomes[i].error->code, c.code) << c.what << ": " << outcomes[i].error->description;
        EXPECT_FALSE(outcomes[i].data) << c.what;
    }
    EXPECT_TRUE(server_.requests().empty());
}

// With a 999-byte limit, the 1000-byte answer fails while the 5-byte one still succeeds in the
// same session.
TEST_F(SessionTest, AnAnswerLargerThanTheLimitFails) {
    auto s = session(999);
    Completions done;
    s->startDataTask({url("big"), {}, 10s}, done.add());
    s->startDataTask({url("ok"), {}, 10s}, done.add());
    ASSERT_TRUE(done.waitFor(2));
    for (const auto& o : done.outcomes()) {
        if (o.data) {
            EXPECT_EQ(o.data, "hello");
        } else {
            ASSERT_TRUE(o.error);
            EXPECT_EQ(o.error->code, ErrorCode::dataLengthExceedsMaximum);
        }
    }
}

// A throwing completion must not end the callback thread. The queued block and a later completion
// still run, and the exception's message reaches the log.
TEST_F(SessionTest, ACompletionThatThrowsIsLoggedAndLaterOnesStillRun) {
    log::Capture capture;
    auto s = session();
    Completions done;
    s->startDataTask({url("ok"), {}, 10s}, [](auto, auto, auto) { throw std::runtime_error("boom"); });
    // Reuses a collector completion, so a plain block counts toward the two outcomes the test
    // waits for.
    s->runOnCallbackThread([c = done.add()] { c(std::nullopt, std::nullopt, std::nullopt); });
    s->startDataTask({url("ok"), {}, 10s}, done.add());
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_TRUE(capture.waitForSystemLine("HTTP completion handler threw: boom"));
}

}  // namespace
}  // namespace platform::http
