// One client's sender: events go out one at a time in their order, and what waits behind one that does not
// go out (a client that does not read) is bounded by count and by size.
#include "shared/Sources/registry/ClientEventSender.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/Trace.h"
#include "platform/testing/WaitUntil.h"

namespace registry {
namespace {

using namespace std::chrono_literals;
using Offer = ClientEventSender::Offer;

// A send that records each text and, while closed, holds the sender's queue as a write to a client that
// does not read would. A test opens it and lets the sender finish before either goes.
class Gate {
public:
    platform::testing::Trace sent;

    ClientEventSender::Send send() {
        return [this](const ClientEventSender::Event& event) {
            sent.add(*event.text);
            std::unique_lock lock(mutex_);
            opened_.wait(lock, [&] { return open_; });
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

ClientEventSender::Event event(std::string text) {
    return {std::make_shared<const std::string>(std::move(text)), {}};
}

TEST(ClientEventSender, WhatWaitsBehindAnEventThatDoesNotGoOutIsBoundedByCountAndSize) {
    struct Case {
        const char* name;
        ClientEventSender::Limits limits;
        std::vector<std::size_t> sizes;  // offered in turn, the first one held in its send
        std::vector<Offer> offers;
    };
    const Case cases[] = {
        {"three events at most",
         {3, 1000},
         {10, 10, 10, 10},
         {Offer::queued, Offer::queued, Offer::queued, Offer::full}},
        {"100 bytes at most", {10, 100}, {40, 40, 40, 10}, {Offer::queued, Offer::queued, Offer::full, Offer::queued}},
        {"an event longer than the bound alone still goes", {10, 100}, {500, 1}, {Offer::queued, Offer::full}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        ClientEventSender sender("test", c.limits, gate.send());
        std::vector<Offer> offers;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            offers.push_back(sender.offer(event(std::string(c.sizes[i], 'a'))));
            // The first one is being sent (and held) before the rest are offered.
            if (i == 0) {
                ASSERT_TRUE(gate.sent.waitForStarting("a"));
            }
        }
        EXPECT_EQ(offers, c.offers);
        gate.open();
        EXPECT_TRUE(platform::testing::waitUntil([&] { return sender.waiting() == 0; }));
    }
}

TEST(ClientEventSender, SendsInOrderAndNothingAfterItStopped) {
    Gate gate;
    ClientEventSender sender("test", {100, 1 << 20}, gate.send());
    for (int i = 0; i < 5; ++i) ASSERT_EQ(sender.offer(event("e" + std::to_string(i))), Offer::queued);
    ASSERT_TRUE(gate.sent.waitFor("e0"));
    EXPECT_EQ(sender.waiting(), 5u);
    // The one being sent counts until it is done; the rest are dropped.
    EXPECT_EQ(sender.stop(), 5u);
    EXPECT_EQ(sender.offer(event("late")), Offer::stopped);
    gate.open();
    EXPECT_TRUE(platform::testing::waitUntil([&] { return sender.waiting() == 0; }));
    EXPECT_EQ(gate.sent.all(), std::vector<std::string>{"e0"});

    Gate open;
    open.open();
    ClientEventSender running("test", {100, 1 << 20}, open.send());
    std::vector<std::string> texts;
    for (int i = 0; i < 100; ++i) {
        texts.push_back("e" + std::to_string(i));
        ASSERT_EQ(running.offer(event(texts.back())), Offer::queued);
    }
    EXPECT_TRUE(platform::testing::waitUntil([&] { return running.waiting() == 0; }));
    EXPECT_EQ(open.sent.all(), texts);
}

}  // namespace
}  // namespace registry
