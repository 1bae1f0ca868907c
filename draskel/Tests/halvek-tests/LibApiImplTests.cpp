/*
 * Tests the handler in the test process itself. Preferences is read and written directly, the
 * events the handler sends are collected through setTriggerEventFn, and system log lines are
 * captured. Each case checks which state a command stores and whether it sends an event.
 */
#include "draskel/Sources/halvek/LibApiImpl.h"

#include <gtest/gtest.h>

#include "draskel/Sources/halvek/Preferences.h"
#include "draskel/Sources/util/ToJson.h"
#include "platform/log/Log.h"

namespace halvek {
namespace {

using draskel_api::EventOnStateChange;

class HalvekHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store is the process's one: each case starts from nothing stored.
        Preferences::sharedUserDefaults().removeObject("StateKey");
        // The trigger function records each event the handler sends, so the cases can count them.
        handler->setTriggerEventFn([this](const std::string& e) { events.push_back(e); });
    }
    std::shared_ptr<LibApiImpl> handler = std::make_shared<LibApiImpl>();
    std::vector<std::string> events;
    platform::log::Capture log;
};

TEST_F(HalvekHandlerTest, NothingStoredReadsAsTheAllFalseStateAndTheStoredTextIsNamedOnceThere) {
    // With nothing stored, the state reads as the default, all-false event.
    EXPECT_EQ(Preferences::state(), EventOnStateChange());
    Preferences::setState(EventOnStateChange(true, false));
    // Clearing the captured log means only the read below is checked for its log line.
    log.clear();
    EXPECT_EQ(Preferences::state(), EventOnStateChange(true, false));
    EXPECT_EQ(log.systemLines(),
              std::vector<std::string>{"Some state already exists: " + draskel::util::toJson(EventOnStateChange(true, false))});
    // isScanning is given as the number 1 instead of a boolean, so the stored text does not
    // decode, and the state reads as the default again.
    Preferences::sharedUserDefaults().set(R"({"callbackName":"onStateChange","payload":{"isScanning":1,"nativeServiceAvailable":false}})",
                                          "StateKey");
    EXPECT_EQ(Preferences::state(), EventOnStateChange());
}

TEST_F(HalvekHandlerTest, ActivateStoresAvailabilityKeepsScanningAndSendsTheStoredState) {
    Preferences::setState(EventOnStateChange(true, false));
    log.clear();
    handler->activateNativeService();
    // From (true, false), activate turns availability on and keeps scanning.
    EXPECT_EQ(Preferences::state(), EventOnStateChange(true, true));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], draskel::util::toJson(EventOnStateChange(true, true)));
    // The first log line is the call itself, before anything the handler logs later.
    EXPECT_EQ(log.systemLines().front(), "Client called activate native service!");
}

TEST_F(HalvekHandlerTest, StartAndStopStoreTheSwitchWithAvailabilityAndSendNothing) {
    handler->startScanning();
    // From nothing stored, startScanning stores scanning on and availability on as well.
    EXPECT_EQ(Preferences::state(), EventOnStateChange(true, true));
    Preferences::setState(EventOnStateChange(true, false));
    handler->stopScanning();
    // stopScanning turns scanning off and still sets availability, from (true, false) to (false,
    // true).
    EXPECT_EQ(Preferences::state(), EventOnStateChange(false, true));
    // Neither command sends an event; only activate does.
    EXPECT_TRUE(events.empty());
    auto lines = log.systemLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Client called startScanning!"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Client called stopScanning!"), 1);
}

TEST_F(HalvekHandlerTest, InitializeOnlyLogsAndKeepsTheName) {
    handler->initialize({std::nullopt, 4}, nullptr);
    EXPECT_EQ(log.systemLines(),
              std::vector<std::string>{"Client called initialize: InitOptions(ownerApplicationName: nil, currentTimestamp: 4)"});
    // A nil name in the options leaves no owner name.
    EXPECT_EQ(handler->ownerApplicationName(), std::nullopt);
    handler->initialize({"Acme", 4}, nullptr);
    EXPECT_EQ(handler->ownerApplicationName(), "Acme");
    // Initialize writes no state and sends no event.
    EXPECT_FALSE(Preferences::sharedUserDefaults().string("StateKey"));
    EXPECT_TRUE(events.empty());
}

TEST_F(HalvekHandlerTest, WithoutAnEventSenderActivateStillStores) {
    LibApiImpl bare;
    // No trigger function was set on this handler, and activate still stores its state.
    bare.activateNativeService();
    EXPECT_EQ(Preferences::state(), EventOnStateChange(false, true));
}

}  // namespace
}  // namespace halvek
