#include "platform/log/RefusalLog.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/log/Log.h"
#include "platform/log/LogEntry.h"

namespace platform::log {
namespace {

using namespace std::chrono_literals;

std::string refusal(uid_t user, int i) { return "test: refused uid " + std::to_string(user) + " #" + std::to_string(i); }

TEST(RefusalLog, EachUserGetsAFewLinesAMinuteAndOneLineThatCountsTheRest) {
    Capture capture;
    RefusalLog log("test: ", {3, 300ms, 16});
    int built = 0;
    for (int i = 0; i < 1000; ++i)
        for (uid_t user : {1000u, 1001u})
            log.refuse(user, [&] {
                ++built;
                return refusal(user, i);
            });
    // Held-back lines are never built.
    EXPECT_EQ(built, 6);
    EXPECT_EQ(capture.systemLines(),
              (std::vector<std::string>{refusal(1000, 0), refusal(1001, 0), refusal(1000, 1), refusal(1001, 1),
                                        refusal(1000, 2), refusal(1001, 2)}));
    // The summaries come when the minute is over, without a further refusal.
    ASSERT_TRUE(capture.waitForSystemLine("test: 997 more refusals of uid 1000 in the last minute"));
    ASSERT_TRUE(capture.waitForSystemLine("test: 997 more refusals of uid 1001 in the last minute"));
    EXPECT_EQ(capture.systemLines().size(), 8u);

    // The next refusal opens a new minute with lines of its own.
    capture.clear();
    log.refuse(1000, [] { return refusal(1000, 1000); });
    EXPECT_EQ(capture.systemLines(), std::vector<std::string>{refusal(1000, 1000)});
}

TEST(RefusalLog, AUserWithinItsLinesGetsNoSummary) {
    Capture capture;
    {
        RefusalLog log("test: ", {3, 50ms, 16});
        for (int i = 0; i < 3; ++i) log.refuse(7, [&] { return refusal(7, i); });
        std::this_thread::sleep_for(100ms);  // past the minute: nothing is owed, so nothing may come
    }
    EXPECT_EQ(capture.systemLines().size(), 3u);
}

// A process that ends, or is told to write what it holds, owes no count.
TEST(RefusalLog, SummarizeAndTheEndWriteWhatIsHeldBackAtOnce) {
    Capture capture;
    {
        RefusalLog log("test: ", {1, std::chrono::hours(1), 16});
        for (int i = 0; i < 3; ++i) log.refuse(5, [&] { return refusal(5, i); });
        log.summarize();
        EXPECT_EQ(capture.systemLines().back(), "test: 2 more refusals of uid 5 in the last minute");
        log.refuse(5, [] { return refusal(5, 3); });
        log.refuse(RefusalLog::kUnknownUser, [] { return std::string("test: refused a peer without credentials"); });
        log.refuse(RefusalLog::kUnknownUser, [] { return std::string("test: refused a peer without credentials"); });
    }
    auto lines = capture.systemLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "test: 1 more refusal of uid 5 in the last minute");
    EXPECT_EQ(lines[4], "test: 1 more refusal of peers without credentials in the last minute");
}

// Many user ids (a user namespace maps thousands) cannot each get lines of their own.
TEST(RefusalLog, UsersPastTheBoundShareOneCount) {
    Capture capture;
    RefusalLog log("test: ", {1, 300ms, 4});
    for (uid_t user = 100000; user < 110000; ++user) log.refuse(user, [&] { return refusal(user, 0); });
    EXPECT_EQ(capture.systemLines().size(), 4u);
    ASSERT_TRUE(capture.waitForSystemLine("test: 9996 more refusals of other users in the last minute"));
    EXPECT_EQ(capture.systemLines().size(), 5u);
}

TEST(RefusalLog, RefusalsFromManyThreadsAreAllCounted) {
    Capture capture;
    {
        RefusalLog log("test: ", {2, std::chrono::hours(1), 16});
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) log.refuse(9, [&] { return refusal(9, i); });
            });
        for (auto& t : threads) t.join();
    }
    auto lines = capture.systemLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "test: 7998 more refusals of uid 9 in the last minute");
}

TEST(CappedText, KeepsAPeersTextToOnePlainLineOfBoundedSize) {
    using namespace std::string_literals;
    const std::string longPath = "/tmp/" + std::string(4000, 'a');
    struct Case {
        std::string text;
        std::string capped;
    };
    const Case cases[] = {
        {"/Applications/Peer.app/Contents/MacOS/peer", "/Applications/Peer.app/Contents/MacOS/peer"},
        {longPath, longPath.substr(0, 256) + "... (3749 more bytes)"},
        // A line feed is escaped too: the text stays on the refusal's line.
        {"/tmp/a\nxpc: forged\r\0"s, "/tmp/a\\x0axpc: forged\\x0d\\x00"},
        // Escapes count as written; a character or an escape is never cut in two.
        {std::string(255, 'b') + "\x01", std::string(255, 'b') + "... (1 more bytes)"},
        {std::string(254, 'c') + "\xc3\xa9\xc3\xa9", std::string(254, 'c') + "\xc3\xa9... (2 more bytes)"},
        {std::string(255, 'd') + "\xe2\x82\xac", std::string(255, 'd') + "... (3 more bytes)"},
        {"bad \xff", "bad \\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capped);
        EXPECT_EQ(capped(c.text), c.capped);
        // Written as an entry, it stays exactly as it is.
        std::string entry;
        appendEntry(entry, capped(c.text));
        EXPECT_EQ(entry, c.capped);
    }
}

}  // namespace
}  // namespace platform::log
