// The extension activation classes: the delegates' answers to the system, the filter configuration that
// apply() saves, and requests submitted through the system's side with their delegate calls on the main
// queue.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kestrane/Sources/selvane-manager/NetworkExtensionConfiguration.h"
#include "kestrane/Sources/selvane-manager/Selvane.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/Trace.h"
#include "platform/testing/HandOver.h"

namespace selvane_manager {
namespace {

using platform::foundation::NSError;
using platform::sysext::OSSystemExtensionProperties;
using platform::sysext::OSSystemExtensionRequest;
using platform::sysext::ReplacementAction;
using platform::sysext::Result;
using platform::testing::Trace;

// Maps a request outcome to one trace string: no error gives "none", an NSError gives its domain
// and code, and the remaining alternative, an unexpected result, goes through describe().
std::string outcome(const std::optional<SelvaneRequestError>& error) {
    if (!error) return "none";
    if (auto* e = std::get_if<NSError>(&*error)) return e->domain + " " + std::to_string(e->code);
    return describe(std::get<UnexpectedSelvaneRequestResultError>(*error));
}

// One activation request on the main queue, plus both kinds of delegate. Every completion, and the
// activation's approval handler, writes into one trace, so tests compare the exact order of calls.
// The trace is declared before the delegates whose handlers capture this and write to it.
struct DelegateFixture : ::testing::Test {
    std::shared_ptr<OSSystemExtensionRequest> request =
        OSSystemExtensionRequest::activationRequest("com.orvessa.selvane", platform::dispatch::mainQueue());
    Trace trace;
    std::shared_ptr<ActivationRequestDelegate> activation = std::make_shared<ActivationRequestDelegate>(
        [this] { trace.add("approval handler"); },
        [this](std::optional<SelvaneRequestError> e) { trace.add("completion " + outcome(e)); });
    std::shared_ptr<DeactivationRequestDelegate> deactivation = std::make_shared<DeactivationRequestDelegate>(
        [this](std::optional<SelvaneRequestError> e) { trace.add("completion " + outcome(e)); });
    platform::log::Capture log;
};

TEST_F(DelegateFixture, OnlyACompletedResultCompletesWithoutError) {
    // Activation is answered first, then deactivation, so the expected trace is the four
    // completions below, once for each delegate.
    for (RequestDelegateAnswers* delegate : {static_cast<RequestDelegateAnswers*>(activation.get()),
                                             static_cast<RequestDelegateAnswers*>(deactivation.get())}) {
        delegate->request(*request, Result::completed);
        delegate->request(*request, Result::willCompleteAfterReboot);
        // A value outside the named results: it still completes, and describe() shows it as the
        // raw number 7.
        delegate->request(*request, static_cast<Result>(7));
        // An error answer is passed on unchanged, with its domain and code 4.
        delegate->request(*request, NSError{"OSSystemExtensionErrorDomain", 4, "not found"});
    }
    const std::vector<std::string> once = {"completion none", "completion UnexpectedResult(willCompleteAfterReboot)",
                                           "completion UnexpectedResult(7)",
                                           "completion OSSystemExtensionErrorDomain 4"};
    // Both delegates map the same four answers the same way, so the expected trace is the single
    // list repeated.
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(trace.all(), twice);
}

TEST_F(DelegateFixture, TheUnexpectedResultCarriesTheRawResult) {
    std::optional<SelvaneRequestError> got;
    // A delegate of its own, so the completion can keep the error value itself rather than only
    // its description.
    ActivationRequestDelegate delegate([] {}, [&](std::optional<SelvaneRequestError> e) { got = e; });
    delegate.request(*request, Result::willCompleteAfterReboot);
    ASSERT_TRUE(got);
    auto* unexpected = std::get_if<UnexpectedSelvaneRequestResultError>(&*got);
    ASSERT_TRUE(unexpected);
    // willCompleteAfterReboot is kept as its raw value, 1, in the error.
    EXPECT_EQ(static_cast<long>(unexpected->result), 1);
}

TEST_F(DelegateFixture, ApprovalIsLoggedAndOnlyTheActivationDelegateCallsItsHandler) {
    // Only the activation delegate runs the approval handler. Both delegates log the same approval
    // line, so the log holds it twice while the trace holds one entry.
    activation->requestNeedsUserApproval(*request);
    EXPECT_EQ(trace.all(), std::vector<std::string>{"approval handler"});
    deactivation->requestNeedsUserApproval(*request);
    EXPECT_EQ(trace.all(), std::vector<std::string>{"approval handler"});
    const std::string line = "Selvane request requires user approval: " + request->description();
    EXPECT_EQ(log.systemLines(), (std::vector<std::string>{line, line}));
}

// Every version pair, whether equal, downgraded, upgraded or with an empty installed version, gets
// replace from both delegates.
TEST_F(DelegateFixture, AReplacementIsAlwaysAnsweredWithReplaceWhateverTheVersions) {
    const struct {
        std::string installed, replacement;
    } cases[] = {{"1.0", "1.0"}, {"2.0", "1.0"}, {"1.0", "2.0"}, {"", "1.0"}};
    for (const auto& c : cases) {
        // Cleared for each case, so the comparison below sees only this case's four lines.
        log.clear();
        // The two properties differ only in their last field and their first, the path.
        OSSystemExtensionProperties existing{"/x", "com.orvessa.selvane", "1", c.installed};
        OSSystemExtensionProperties replacement{"/y", "com.orvessa.selvane", "1", c.replacement};
        EXPECT_EQ(activation->request(*request, existing, replacement), ReplacementAction::replace);
        EXPECT_EQ(deactivation->request(*request, existing, replacement), ReplacementAction::replace);
        const std::vector<std::string> lines = {
            "Selvane request shows a different extension version than the one we are trying to work with!",
            "Tarlo Pimsey: Replacing extension com.orvessa.selvane version " + c.installed + " with version " +
                c.replacement + "."};
        std::vector<std::string> both = lines;
        both.insert(both.end(), lines.begin(), lines.end());
        EXPECT_EQ(log.systemLines(), both);
    }
    // Replacement answers never complete a request or ask for approval, so the shared trace stays
    // empty.
    EXPECT_TRUE(trace.all().empty());
}

// Requests through the system's side of an application that carries no extension: the delegate hears the
// failure on the main queue, which this test serves.
TEST(SelvaneRequests, EachRequestIsLoggedAndItsDelegateHearsOnTheMainQueue) {
    platform::testing::TemporaryFolder app("vx-selvane-manager-app");
    // The manager is rooted at an empty application folder, so both requests fail with
    // OSSystemExtensionErrorDomain 4.
    platform::sysext::OSSystemExtensionManager manager(app.path());
    Selvane selvane("com.orvessa.selvane", manager);
    platform::log::Capture log;
    std::thread::id heardOn;
    int ends = 0;
    // Records the thread that ran the completion. The main queue is served on this test's thread,
    // so equal thread ids show that delivery went through the main queue.
    auto activation = std::make_shared<ActivationRequestDelegate>([] {}, [&](std::optional<SelvaneRequestError> e) {
        heardOn = std::this_thread::get_id();
        EXPECT_EQ(outcome(e), "OSSystemExtensionErrorDomain 4");
        ++ends;
    });
    auto deactivation = std::make_shared<DeactivationRequestDelegate>([&](std::optional<SelvaneRequestError> e) {
        EXPECT_EQ(outcome(e), "OSSystemExtensionErrorDomain 4");
        ++ends;
    });
    selvane.activate(activation);
    selvane.deactivate(deactivation);
    // Runs main-queue work on this thread until both completions have counted. ends is only
    // touched here, so it needs no atomic.
    EXPECT_TRUE(platform::dispatch::serveMainQueueUntil([&] { return ends == 2; }));
    EXPECT_TRUE(heardOn == std::this_thread::get_id());
    auto lines = log.systemLines();
    // Submission is logged in call order: activation, then deactivation.
    EXPECT_EQ(lines.at(0), "Submitting activation request for extensionIdentifier: com.orvessa.selvane");
    EXPECT_EQ(lines.at(1), "Submitting deactivation request for extensionIdentifier: com.orvessa.selvane");
}

// A filter manager whose loads fail and whose saves are counted.
class FailingLoads : public platform::netext::NEFilterManager {
public:
    // Every load completes asynchronously on the manager's queue with NEFilterErrorDomain code 5.
    void loadFromPreferences(Completion completion) override {
        queue().async([completion] { completion(platform::foundation::NSError{"NEFilterErrorDomain", 5, "denied"}); });
    }
    void saveToPreferences(Completion completion) override {
        // Counts the save, then still performs the base class's real save.
        ++saves;
        NEFilterManager::saveToPreferences(std::move(completion));
    }
    // Atomic because it may be incremented on the manager's queue while the test reads it.
    std::atomic<int> saves = 0;
};

std::optional<platform::foundation::NSError> applyAndWait(NetworkExtensionConfiguration& configuration) {
    // apply() hands its optional error to the giver, and valueWithin waits for it under the given
    // description.
    platform::testing::HandOver<std::optional<platform::foundation::NSError>> done;
    configuration.apply(done.giver());
    return done.valueWithin("the configuration's apply to complete");
}

TEST(NetworkExtensionConfiguration, ApplySavesAnEnabledSocketOnlyConfigurationReplacingAnEarlierOne) {
    using platform::netext::FilterPreferences;
    using platform::netext::NEFilterProviderConfiguration;
    // An earlier disabled configuration named "old", with the opposite provider flags, so that the
    // apply below visibly replaces every field.
    ASSERT_TRUE(platform::netext::saveFilterPreferences({false, "old", NEFilterProviderConfiguration{false, true}}));
    NetworkExtensionConfiguration configuration;
    EXPECT_EQ(applyAndWait(configuration), std::nullopt);
    EXPECT_EQ(platform::netext::loadFilterPreferences(),
              (FilterPreferences{true, "Content Filtering Extension", NEFilterProviderConfiguration{true, false}}));
    // Again with it saved already: saved again, unchanged.
    EXPECT_EQ(applyAndWait(configuration), std::nullopt);
    EXPECT_TRUE(platform::netext::loadFilterPreferences().filtersSockets());
}

TEST(NetworkExtensionConfiguration, AFailedLoadIsHandedOnAndNothingIsSaved) {
    using platform::netext::FilterPreferences;
    // A stored state with no provider configuration. The failed load must leave it exactly as it
    // is.
    const FilterPreferences before{false, "before", std::nullopt};
    ASSERT_TRUE(platform::netext::saveFilterPreferences(before));
    FailingLoads manager;
    NetworkExtensionConfiguration configuration(manager);
    auto error = applyAndWait(configuration);
    // The load error is handed on with its code, and save is never reached: the counter stays at
    // zero.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 5);
    EXPECT_EQ(manager.saves, 0);
    EXPECT_EQ(platform::netext::loadFilterPreferences(), before);
}

}  // namespace
}  // namespace selvane_manager
