/*
 * Tests key-value observation of a UserDefaults kept in a temporary folder. They cover which
 * options give an initial call and a value, which thread runs a handler and what it can read
 * there, and that every write notifies while removing nothing does not. They also cover how a
 * token ends observation (destroyed, invalidated, replaced, moved) and that handlers may re-enter
 * the defaults, end observations, throw, or keep running after their token is gone. Recorder
 * collects calls under a mutex, and finishesWithin aborts the run when a re-entrant case
 * deadlocks.
 */
#include "platform/defaults/KeyValueObservation.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/defaults/DomainFile.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"

namespace platform::defaults {
namespace {

using platform::testing::readFile;
using platform::testing::TemporaryFolder;

struct Call {
    std::thread::id thread;
    KeyValueChange change;
};

// Records every call of a handler, from whichever thread.
class Recorder {
public:
    // The handler captures this, so the Recorder must outlive every token that uses it; each test
    // declares it before its token, so the token is destroyed first.
    ObservationHandler handler() {
        return [this](const KeyValueChange& change) {
            std::lock_guard lock(mutex_);
            calls_.push_back(Call{std::this_thread::get_id(), change});
        };
    }
    // Returns a copy, so a test can inspect the calls while other threads keep recording.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// A deadlock would hang the suite; end the test run at once instead, saying why.
void finishesWithin(std::chrono::seconds limit, std::function<void()> body) {
    // The packaged_task stores an exception thrown by the body, so done.get() rethrows it on the
    // test thread after the join.
    std::packaged_task<void()> task(std::move(body));
    auto done = task.get_future();
    std::thread runner(std::move(task));
    // Aborting is the only way out: a deadlocked runner cannot be joined, and destroying a
    // joinable std::thread calls terminate.
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fputs("deadlock: the body did not finish in time\n", stderr);
        std::abort();
    }
    runner.join();
    done.get();
}

class Observation : public ::testing::Test {
protected:
    TemporaryFolder folder;
    // Members are built in declaration order, so folder exists before its path is given to
    // defaults.
    UserDefaults defaults{"observed", folder.path()};
};

struct OptionsCase {
    const char* name;
    ObservingOptions options;
};

// Lets gtest print a parameter by its name in failure messages.
void PrintTo(const OptionsCase& c, std::ostream* out) { *out << c.name; }

class ObservationOptions : public Observation, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(ObservationOptions, InitialRunsAtOnceOnTheCallerAndNewDecidesWhetherAValueComes) {
    const ObservingOptions options = GetParam().options;
    defaults.set("stored", "StateKey");
    Recorder recorder;
    auto token = defaults.observe("StateKey", options, recorder.handler());

    auto calls = recorder.calls();
    // With initial, the call comes inside observe() before any write; for InitialOnly that is one
    // call, then two after the write below.
    ASSERT_EQ(calls.size(), options.initial ? 1u : 0u);
    if (options.initial) {
        EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
        EXPECT_EQ(calls[0].change.kind, ChangeKind::setting);
        // The initial call carries the stored value only when newValue is asked for; otherwise it
        // comes with nullopt.
        EXPECT_EQ(calls[0].change.newValue, options.newValue ? std::optional<std::string>("stored") : std::nullopt);
    }

    defaults.set("changed", "StateKey");
    calls = recorder.calls();
    ASSERT_EQ(calls.size(), options.initial ? 2u : 1u);
    EXPECT_EQ(calls.back().change.newValue, options.newValue ? std::optional<std::string>("changed") : std::nullopt);
}

// All four combinations of the two options; the lambda uses each case's name as the test name
// suffix.
INSTANTIATE_TEST_SUITE_P(UserDefaults, ObservationOptions,
                         ::testing::Values(OptionsCase{"InitialAndNew", {.initial = true, .newValue = true}},
                                           OptionsCase{"InitialOnly", {.initial = true, .newValue = false}},
                                           OptionsCase{"NewOnly", {.initial = false, .newValue = true}},
                                           OptionsCase{"Neither", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Observation, AChangeReachesTheHandlerOnTheWritingThreadOnceItIsReadableAndOnDisk) {
    std::vector<std::string> seen;  // read back inside the handler: memory, then disk
    std::thread::id handlerThread;
    auto token = defaults.observe("StateKey", {.newValue = true}, [&](const KeyValueChange& change) {
        handlerThread = std::this_thread::get_id();
        seen.push_back(change.newValue.value_or("<none>"));
        seen.push_back(defaults.string("StateKey").value_or("<none>"));
        // Reading the file inside the handler and getting "on" shows that the file is written
        // before observers run.
        auto onDisk = decodeValues(readFile(defaults.filePath()));
        seen.push_back(onDisk ? (*onDisk)["StateKey"] : std::string());
    });
    std::thread::id writerThread;
    std::thread writer([&] {
        writerThread = std::this_thread::get_id();
        defaults.set("on", "StateKey");
    });
    writer.join();
    EXPECT_EQ(handlerThread, writerThread);
    // The three entries are, in order, the change's value, a read from memory and a read from
    // disk.
    EXPECT_EQ(seen, (std::vector<std::string>{"on", "on", "on"}));
}

TEST_F(Observation, EveryWriteNotifiesEvenWithTheSameValue) {
    Recorder recorder;
    auto token = defaults.observe("StateKey", {.newValue = true}, recorder.handler());
    defaults.set("same", "StateKey");
    defaults.set("same", "StateKey");
    EXPECT_EQ(recorder.calls().size(), 2u);
}

TEST_F(Observation, RemovalGivesAChangeWithoutTextAndRemovingNothingGivesNone) {
    defaults.set("present", "WhitelistedDomainsKey");
    Recorder recorder;
    auto token = defaults.observe("WhitelistedDomainsKey", {.newValue = true}, recorder.handler());
    defaults.removeObject("WhitelistedDomainsKey");
    // The key is already gone, so write() returns before notifying and the count stays at one.
    defaults.removeObject("WhitelistedDomainsKey");
    auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].change.newValue, std::nullopt);
}

TEST_F(Observation, OnlyTheObservedKeyNotifiesAndEachObserverOfItHearsIt) {
    Recorder state, alsoState, whitelist;
    auto a = defaults.observe("StateKey", {.newValue = true}, state.handler());
    auto b = defaults.observe("StateKey", {.newValue = true}, alsoState.handler());
    auto c = defaults.observe("WhitelistedDomainsKey", {.newValue = true}, whitelist.handler());
    defaults.set("s", "StateKey");
    EXPECT_EQ(state.calls().size(), 1u);
    EXPECT_EQ(alsoState.calls().size(), 1u);
    EXPECT_TRUE(whitelist.calls().empty());
}

TEST_F(Observation, NoHandlerRunsOnceTheTokenIsGone) {
    struct Ending {
        const char* name;
        std::function<void(std::optional<KeyValueObservation>&)> end;
    };
    const Ending endings[] = {
        {"destroyed", [](auto& token) { token.reset(); }},
        {"invalidated", [](auto& token) { token->invalidate(); }},
        {"replaced by another token", [](auto& token) { *token = KeyValueObservation(); }},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        Recorder recorder;
        // Held in an optional so that the "destroyed" ending can reset it in place.
        std::optional<KeyValueObservation> token = defaults.observe("StateKey", {.newValue = true}, recorder.handler());
        defaults.set("heard", "StateKey");
        ending.end(token);
        defaults.set("not heard", "StateKey");
        ASSERT_EQ(recorder.calls().size(), 1u);
        EXPECT_EQ(recorder.calls()[0].change.newValue, "heard");
    }
}

TEST_F(Observation, AMovedTokenKeepsObservingUntilItsLastOwnerEndsIt) {
    Recorder recorder;
    std::optional<KeyValueObservation> first = defaults.observe("StateKey", {}, recorder.handler());
    KeyValueObservation second = std::move(*first);
    // After the move, first owns no observer, so resetting it must not end the observation that
    // second now holds.
    first.reset();  // the moved-from token owns nothing
    defaults.set("a", "StateKey");
    EXPECT_EQ(recorder.calls().size(), 1u);
    second.invalidate();
    EXPECT_FALSE(second.isValid());
    defaults.set("b", "StateKey");
    EXPECT_EQ(recorder.calls().size(), 1u);
}

TEST_F(Observation, AHandlerMayReadTheDefaultsWriteOtherKeysAndTheSameKey) {
    std::vector<std::string> echoes;
    std::vector<std::string> counts;
    auto echo = defaults.observe("Echo", {.newValue = true},
                                 [&](const KeyValueChange& c) { echoes.push_back(c.newValue.value_or("")); });
    // The initial call runs before anything is stored, giving "echo of nothing among 0"; after
    // StateKey is set, Echo and StateKey both exist, giving "echo of on among 2".
    auto state = defaults.observe("StateKey", {.initial = true, .newValue = true}, [&](const KeyValueChange& c) {
        auto all = defaults.dictionaryRepresentation();
        defaults.set("echo of " + defaults.string("StateKey").value_or("nothing") + " among " +
                         std::to_string(all.size()),
                     "Echo");
        (void)c;
    });
    // Writing the observed key from its own handler notifies again, as KVO does.
    auto counter = defaults.observe("Counter", {.newValue = true}, [&](const KeyValueChange& c) {
        counts.push_back(*c.newValue);
        // Each set runs this handler nested on the same thread: "" then "+" then "++" then "+++",
        // where size 3 stops the recursion.
        if (c.newValue->size() < 3) defaults.set(*c.newValue + "+", "Counter");
    });
    finishesWithin(std::chrono::seconds(20), [&] {
        defaults.set("on", "StateKey");
        defaults.set("", "Counter");
    });
    EXPECT_EQ(echoes, (std::vector<std::string>{"echo of nothing among 0", "echo of on among 2"}));
    EXPECT_EQ(counts, (std::vector<std::string>{"", "+", "++", "+++"}));
    EXPECT_EQ(defaults.string("Counter"), "+++");
}

TEST_F(Observation, AHandlerMayEndItsOwnObservationAndStartOthers) {
    std::optional<KeyValueObservation> self;
    std::vector<KeyValueObservation> started;
    Recorder later;
    int calls = 0;
    self = defaults.observe("StateKey", {.newValue = true}, [&](const KeyValueChange&) {
        ++calls;
        // Ends its own observation during the call; the new observer added here is not in the list
        // notify already copied, so it hears only "second".
        self.reset();
        started.push_back(defaults.observe("StateKey", {.newValue = true}, later.handler()));
    });
    finishesWithin(std::chrono::seconds(20), [&] {
        defaults.set("first", "StateKey");
        defaults.set("second", "StateKey");
    });
    // The reset stops the second write from reaching this handler.
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(later.calls().size(), 1u);
    EXPECT_EQ(later.calls()[0].change.newValue, "second");
}

TEST_F(Observation, AnObservationEndedDuringAChangeIsNotCalledForIt) {
    // The change is already on its way to both observers when the first ends the second.
    Recorder second;
    std::optional<KeyValueObservation> secondToken;
    // The first handler resets the second token during the change; the second observer's active
    // flag then makes call() skip it.
    auto first = defaults.observe("StateKey", {}, [&](const KeyValueChange&) { secondToken.reset(); });
    secondToken = defaults.observe("StateKey", {}, second.handler());
    defaults.set("x", "StateKey");
    EXPECT_TRUE(second.calls().empty());
}

TEST_F(Observation, ATokenDestroyedWhileItsHandlerRunsElsewhereKeepsTheHandlerAlive) {
    // Its destructor marks the moment the handler and what it captured are freed.
    struct Captured {
        explicit Captured(std::atomic<bool>* f) : freed(f) {}
        ~Captured() { freed->store(true); }
        std::atomic<bool>* freed;
    };
    std::atomic<bool> freed{false};
    // Starts true, so the test also fails if the handler never gets to record the flag.
    std::atomic<bool> freedWhileRunning{true};
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    auto captured = std::make_shared<Captured>(&freed);
    std::optional<KeyValueObservation> token =
        defaults.observe("StateKey", {}, [&, captured](const KeyValueChange&) {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            freedWhileRunning = freed.load();
        });
    // Leaves the handler's copy as the only owner, so freed marks exactly when the handler is
    // destroyed.
    captured.reset();
    std::thread writer([&] { defaults.set("x", "StateKey"); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    // Destroyed while the writer thread is blocked inside the handler; the call under way must
    // keep the handler alive.
    token.reset();
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    writer.join();
    // Read while the handler was still running, after the token was gone.
    EXPECT_FALSE(freedWhileRunning.load());
    EXPECT_TRUE(freed.load());  // and freed once the call returned
}

TEST_F(Observation, AThrowingHandlerIsLoggedAndTheOthersStillRun) {
    Recorder recorder;
    auto throwing = defaults.observe("StateKey", {}, [](const KeyValueChange&) { throw std::runtime_error("boom"); });
    auto recording = defaults.observe("StateKey", {}, recorder.handler());
    log::Capture capture;
    defaults.set("x", "StateKey");
    EXPECT_EQ(recorder.calls().size(), 1u);
    // Exactly one system line is expected: the logged throw. The folder is writable, so no write
    // failure is logged.
    ASSERT_EQ(capture.systemLines().size(), 1u);
    EXPECT_NE(capture.systemLines()[0].find("boom"), std::string::npos);
    EXPECT_EQ(defaults.string("StateKey"), "x");
}

TEST(ObservationLifetime, ATokenMayOutliveItsDefaults) {
    TemporaryFolder folder;
    Recorder recorder;
    KeyValueObservation token;
    {
        UserDefaults defaults("short-lived", folder.path());
        // Move-assigned into a default token; the defaults end at the brace, while the token still
        // holds its observer.
        token = defaults.observe("StateKey", {}, recorder.handler());
    }
    // The token holds the table only weakly, so the defaults ending first must not make
    // invalidating fail or call the handler.
    token.invalidate();
    EXPECT_TRUE(recorder.calls().empty());
}

}  // namespace
}  // namespace platform::defaults
