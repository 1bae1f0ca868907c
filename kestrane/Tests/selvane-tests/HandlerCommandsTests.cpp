// The commands that change the stored state and the whitelist, and activateNativeService, against the
// stored preferences. (The state observer that broadcasts every store is not part of the handler.)
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestrane/Sources/selvane/FilterDataProvider.h"
#include "kestrane/Sources/selvane/Preferences.h"
#include "kestrane/Tests/selvane-tests/HandlerTesting.h"
#include "platform/json/Json.h"

namespace selvane::testing {
namespace {

using kestrane_api::EventOnStateChange;
using Lines = std::vector<std::string>;

// Runs the handler's state and whitelist commands against the real stored preferences. It records
// every event the handler triggers.
class HandlerCommands : public FakesTest {
protected:
    void SetUp() override {
        FakesTest::SetUp();
        // Collects each text the handler sends, so tests can check how many were sent and what
        // they held.
        handler->setTriggerEventFn([this](const std::string& event) { events.push_back(event); });
    }
    // Other tests of this process expect nothing stored.
    void TearDown() override {
        Preferences::sharedUserDefaults().removeObject("StateKey");
        Preferences::sharedUserDefaults().removeObject(Preferences::kWhitelistedDomainsKey);
        Preferences::sharedUserDefaults().synchronize();
    }
    // Stores a state under a given callback name, so a test can check that a command writes the
    // default name back.
    static void store(EventOnStateChange state, const std::string& callbackName = "onStateChange") {
        state.callbackName = callbackName;
        Preferences::setState(state);
    }
    // The raw stored text; comparing it shows whether a command rewrote the state at all.
    static std::optional<std::string> storedText() { return Preferences::sharedUserDefaults().string("StateKey"); }
    // The handler's own lines, without those of the preferences' reads.
    Lines commandLines() const {
        Lines out;
        for (std::string& line : handlerLines(log))
            if (!line.starts_with("Some state already exists") && !line.starts_with("No State Exists"))
                out.push_back(std::move(line));
        return out;
    }

    std::vector<std::string> events;
};

// Each state command changes only its own field and sets nativeServiceAvailable to true. It logs
// one line and neither sends an event nor runs a program.
TEST_F(HandlerCommands, StateCommandsChangeTheirFieldMarkTheServiceAvailableAndSendNothing) {
    struct Case {
        const char* what;
        std::function<void(LibApiImpl&)> command;
        EventOnStateChange before;
        EventOnStateChange after;
        std::string line;
    };
    const Case cases[] = {
        {"an empty blocked list",
         [](LibApiImpl& h) { h.setBlockedCategories({}); },
         {"/p", {"news"}, true, false},
         {"/p", {}, true, true},
         "Client called setBlockedCategories: []!"},
        {"a blocked list, in its order, with repeats",
         [](LibApiImpl& h) {
             // Order and repeats are kept. In the log line, quotes and backslashes appear escaped,
             // as in JSON.
             h.setBlockedCategories({"games", "a \"b\"\\c", "games"});
         },
         {"/p", {"news"}, false, true},
         {"/p", {"games", "a \"b\"\\c", "games"}, false, true},
         R"(Client called setBlockedCategories: ["games", "a \"b\"\\c", "games"]!)"},
        {"start",
         [](LibApiImpl& h) { h.startFiltering(); },
         {"/p", {"news"}, false, false},
         {"/p", {"news"}, true, true},
         "Client called startFiltering!"},
        {"stop while the provider had stopped",
         [](LibApiImpl& h) { h.stopFiltering(); },
         {"/p", {"news"}, true, false},
         {"/p", {"news"}, false, true},
         "Client called stopFiltering!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store(c.before, "somethingElse");
        log.clear();
        c.command(*handler);
        EXPECT_EQ(Preferences::state(), c.after);  // the callback name is set again as well
        EXPECT_EQ(commandLines(), Lines{c.line});
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(programs.calls().empty());
}

// The whitelist is stored as given, repeats included, and the stored state text stays byte for
// byte the same.
TEST_F(HandlerCommands, TheWhitelistIsStoredAsGivenAndTheStateIsNotTouched) {
    store({"/p", {"news"}, true, true});
    const auto stateBefore = storedText();
    handler->setWhitelistedDomains({"b.org", "*.a.org", "b.org"});
    EXPECT_EQ(commandLines(), Lines{R"(Client called setWhitelistedDomains: ["b.org", "*.a.org", "b.org"]!)"});
    EXPECT_EQ(Preferences::whitelistedDomains(), (Lines{"b.org", "*.a.org", "b.org"}));
    EXPECT_EQ(storedText(), stateBefore);
    EXPECT_TRUE(events.empty());
}

// With no owner application name set, activation logs the missing name and changes nothing.
TEST_F(HandlerCommands, ActivatingWithoutANameStoresAndSendsNothing) {
    store({"/p", {"news"}, true, true});
    const auto stateBefore = storedText();
    handler->activateNativeService();
    EXPECT_EQ(storedText(), stateBefore);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(commandLines(),
              (Lines{"Client called activate native service!", "The application name was not passed to the Selvane."}));
    EXPECT_TRUE(programs.calls().empty());
}

// Activation replaces only the data store path with the one HostPaths derives from the owner name.
// The categories and both flags stay as they were, and the result is sent as one event.
TEST_F(HandlerCommands, ActivatingStoresTheDataStorePathKeepsTheRestAndSendsTheStoredState) {
    const HostPaths p("Acme");
    handler->setOwnerApplicationName("Acme");
    store({"/old", {"news", "games"}, true, false}, "somethingElse");

    handler->activateNativeService();
    const EventOnStateChange expected(p.store, {"news", "games"}, true, false);
    EXPECT_EQ(Preferences::state(), expected);
    ASSERT_EQ(events.size(), 1u);
    auto sent = platform::json::decodeAs<EventOnStateChange>(events[0]);
    ASSERT_TRUE(sent) << events[0];
    EXPECT_EQ(*sent, expected);
    EXPECT_EQ(commandLines(), (Lines{"Client called activate native service!", "Setting up " + p.support}));

    // Without an event function the state is stored all the same.
    handler->setTriggerEventFn(nullptr);
    store({"/old", {}, false, true});
    handler->activateNativeService();
    EXPECT_EQ(Preferences::state(), EventOnStateChange(p.store, {}, false, true));
    EXPECT_EQ(events.size(), 1u);
}

// Two threads issue commands at once, each changing a different field of the stored state.
TEST_F(HandlerCommands, CommandsFromManyClientsAtOnceLoseNoChange) {
    store({"/p", {}, false, false});
    constexpr int kRounds = 40;
    std::thread categories([&] {
        for (int i = 0; i < kRounds; ++i) handler->setBlockedCategories({std::to_string(i)});
    });
    std::thread filtering([&] {
        // Odd rounds start and even rounds stop, so the last round, 39, starts filtering.
        for (int i = 0; i < kRounds; ++i) i % 2 ? handler->startFiltering() : handler->stopFiltering();
    });
    categories.join();
    filtering.join();
    // Each thread's last change survives the other's read-modify-write.
    EXPECT_EQ(Preferences::state(), EventOnStateChange("/p", {std::to_string(kRounds - 1)}, true, true));
}

// The provider's starts and stops also write the stored state. They must not put back a blocked
// list that they read before a command changed it.
TEST_F(HandlerCommands, TheProvidersStartsAndStopsMeanwhileLoseNoCommandsChange) {
    store({"/p", {}, false, false});
    FilterDataProvider provider;
    std::atomic<bool> done{false};
    std::thread startsAndStops([&] {
        while (!done) {
            provider.startFilter(nullptr);
            provider.stopFilter(platform::netext::NEProviderStopReason::userInitiated, nullptr);
        }
    });
    // Only the commands change the list, so each command finds the one its predecessor stored, unless a
    // start or stop put back a state it had read before that command.
    constexpr int kRounds = 300;
    int lost = 0;
    for (int i = 0; i < kRounds; ++i) {
        if (i > 0 && Preferences::state().payload.blockedCategories != Lines{std::to_string(i - 1)}) ++lost;
        handler->setBlockedCategories({std::to_string(i)});
    }
    done = true;
    startsAndStops.join();
    // Every command found the list stored by the one before it.
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(Preferences::state().payload.blockedCategories, Lines{std::to_string(kRounds - 1)});
}

}  // namespace
}  // namespace selvane::testing
