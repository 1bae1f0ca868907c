// The mock back end of a host library, written once and bound to each library's names (KestraneApiImpl.h
// here, the draskel package's own): a state record of its own that the commands change, a state event
// after most commands, and once activated a made-up blocked-content event at every tick of a repeating
// timer while the switch (filtering or scanning) is on. It opens no connection and reads no Info.plist.
//
// Traits provide
//   using State;                                   the package's EventOnStateChange
//   static State initialState();
//   static bool isOn(const State&);                isFiltering / isScanning
//   static std::string blockedEvent(const State&); the tick's event, written
//
// Threading: initialize runs on the host's thread, commands on "lib-calls", ticks on the timer's own
// queue. The state, the callback and the timer are guarded by one lock held only for the access, never
// while an event is handed on. A tick holds the back end only while it runs: once the library has
// replaced a mock and no queued list holds it any more, it goes, and its timer with it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrane/Sources/kestrane-api/CommandStub.h"
#include "kestrane/Sources/util/ToJson.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/log/Log.h"

namespace kestrane::lib_mock {

// The ticks' interval: 5 seconds. Only tests change it (MockTesting.h), before they activate a mock.
platform::dispatch::Duration tickInterval();

template <class Traits>
class MockApiBase : public std::enable_shared_from_this<MockApiBase<Traits>> {
public:
    using State = typename Traits::State;

    virtual ~MockApiBase() = default;

    // Sends the state event.
    void triggerStateChange() const {
        std::string event;
        kestrane_api::EventCallback callback;
        {
            std::lock_guard lock(mutex_);
            event = kestrane::util::toJson(state_);
            callback = triggerEventFn_;
        }
        deliver(callback, event);
    }

    State state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

protected:
    void initializeMock(kestrane_api::EventCallback callback) {
        platform::log::nslog("Mock initialize!");
        {
            std::lock_guard lock(mutex_);
            triggerEventFn_ = std::move(callback);
        }
        platform::log::nslog("Mock initialized!");
    }

    void activateMock() {
        platform::log::nslog("Mock activateNativeService!");
        change([](State& s) { s.payload.nativeServiceAvailable = true; });
        triggerStateChange();
        startTimer();
    }

    // Logs the command's line, changes the state and, when asked, sends the state event.
    void command(std::string_view line, const std::function<void(State&)>& changeState, bool sendsState) {
        platform::log::nslog(line);
        if (changeState) change(changeState);
        if (sendsState) triggerStateChange();
    }

private:
    void change(const std::function<void(State&)>& changeState) {
        std::lock_guard lock(mutex_);
        changeState(state_);
    }

    void startTimer() {
        platform::dispatch::TimerSource timer(timerQueue_);
        std::weak_ptr<MockApiBase> weak = this->shared_from_this();
        timer.setEventHandler([weak] {
            if (auto self = weak.lock()) self->tick();
        });
        const auto interval = tickInterval();
        timer.schedule(platform::dispatch::deadlineAfter(interval), interval);
        timer.resume();
        std::optional<platform::dispatch::TimerSource> replaced;
        {
            std::lock_guard lock(mutex_);
            replaced = std::exchange(timer_, std::move(timer));
        }
        // The earlier timer stops here, outside the lock.
    }

    void tick() const {
        std::string event;
        kestrane_api::EventCallback callback;
        {
            std::lock_guard lock(mutex_);
            if (!Traits::isOn(state_)) return;
            event = Traits::blockedEvent(state_);
            callback = triggerEventFn_;
        }
        deliver(callback, event);
    }

    static void deliver(const kestrane_api::EventCallback& callback, const std::string& event) {
        if (callback) {
            callback(event);
        } else {
            platform::log::nslog("Mock: no event callback is set; the event is dropped: " + event);
        }
    }

    mutable std::mutex mutex_;
    State state_ = Traits::initialState();
    kestrane_api::EventCallback triggerEventFn_;
    std::optional<platform::dispatch::TimerSource> timer_;
    const platform::dispatch::SerialQueue timerQueue_{"mock.timer"};
};

}  // namespace kestrane::lib_mock
