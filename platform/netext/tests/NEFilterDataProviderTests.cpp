/*
 * Tests that NEFilterDataProvider applies filter settings asynchronously and reports each apply
 * through a completion that runs on a thread other than the caller's. applyAndWait turns that into
 * a blocking call with HandOver. refuseApplies makes later applies fail until it is given nullopt,
 * and a refused apply leaves the held settings as they were. A pending completion still runs after
 * its provider has been destroyed.
 */
#include "platform/netext/NEFilterDataProvider.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include "platform/testing/HandOver.h"

namespace platform::netext {
namespace {

struct Applied {
    std::optional<foundation::NSError> error;
    // Another thread than the caller's shows that the completion never runs inside apply(); whether it ran
    // before or after apply() returned cannot be told apart and does not matter.
    std::thread::id thread;
};

// The completion passes its error and its own thread id to the giver, and the caller blocks until
// that value arrives or HandOver's time limit runs out.
Applied applyAndWait(NEFilterDataProvider& provider, std::optional<NEFilterSettings> settings) {
    platform::testing::HandOver<Applied> done;
    provider.apply(std::move(settings), [give = done.giver()](std::optional<foundation::NSError> error) {
        give({std::move(error), std::this_thread::get_id()});
    });
    return done.valueWithin("the settings' apply to complete");
}

TEST(NEFilterDataProvider, TheSystemKeepsTheLastAcceptedSettingsAndAnswersLater) {
    NEFilterDataProvider provider;
    EXPECT_EQ(provider.appliedSettings(), std::nullopt);

    NEFilterSettings first{{NEFilterRule{NENetworkRule{std::nullopt, 0, std::nullopt, 0, NENetworkRuleProtocol::any,
                                                       NETrafficDirection::outbound},
                                         NEFilterAction::remediate}},
                           NEFilterAction::allow};
    Applied a = applyAndWait(provider, first);
    EXPECT_EQ(a.error, std::nullopt);
    EXPECT_NE(a.thread, std::this_thread::get_id());
    EXPECT_EQ(provider.appliedSettings(), first);

    // A refused apply reports its error and leaves the held settings alone.
    const foundation::NSError refusal{"NEFilterErrorDomain", 1, "the configuration is invalid"};
    // The refusal stays in force for every apply until refuseApplies(std::nullopt) lifts it
    // further down.
    provider.refuseApplies(refusal);
    EXPECT_EQ(applyAndWait(provider, NEFilterSettings{{}, NEFilterAction::drop}).error, refusal);
    EXPECT_EQ(provider.appliedSettings(), first);

    provider.refuseApplies(std::nullopt);
    // Applying nullopt, with refusals lifted, succeeds and clears the held settings back to the
    // state of a new provider.
    EXPECT_EQ(applyAndWait(provider, std::nullopt).error, std::nullopt);
    EXPECT_EQ(provider.appliedSettings(), std::nullopt);
}

TEST(NEFilterDataProvider, ACompletionMayOutliveItsProvider) {
    std::promise<void> done;
    {
        // The provider is destroyed at the end of this block, possibly before its completion has
        // run; `done` lives outside the block, so the by-reference capture stays valid, and the
        // wait below allows ten seconds.
        NEFilterDataProvider provider;
        provider.refuseApplies(foundation::NSError{"d", 2, "no"});
        provider.apply(NEFilterSettings{}, [&](std::optional<foundation::NSError> error) {
            EXPECT_TRUE(error);
            done.set_value();
        });
    }
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace platform::netext
