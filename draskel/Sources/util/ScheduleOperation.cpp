#include "draskel/Sources/util/ScheduleOperation.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/log/Log.h"

namespace draskel::util {

namespace {

namespace dispatch = platform::dispatch;

struct Scheduler : std::enable_shared_from_this<Scheduler> {
    Scheduler(Operation op, double seconds, std::string label)
        : operation(std::move(op)), interval(seconds), queueLabel(std::move(label)), queue(queueLabel) {}

    const Operation operation;
    const double interval;
    const std::string queueLabel;
    const dispatch::SerialQueue queue;
    dispatch::Semaphore admission{1};
    std::once_flag armed;
    std::optional<dispatch::TimerSource> timer;

    void pull() {
        bool first = false;
        std::call_once(armed, [&] {
            first = true;
            arm();
        });
        if (first) return;  // the timer's first firing, due at once, pulls again
        std::weak_ptr<Scheduler> weak = weak_from_this();
        queue.async([weak] {
            if (auto self = weak.lock()) self->attempt();
        });
    }

    void arm() {
        timer.emplace(queue);
        timer->schedule(dispatch::Clock::now(),
                        std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(interval)));
        // The timer must not keep its own scheduler alive.
        std::weak_ptr<Scheduler> weak = weak_from_this();
        timer->setEventHandler([weak] {
            if (auto self = weak.lock()) self->pull();
        });
        timer->resume();
    }

    // Runs on the queue.
    void attempt() {
        if (!admission.wait(dispatch::Duration::zero())) {
            platform::log::nslog("Operation skipped on queue " + queueLabel + ": Already in progress.");
            return;
        }
        platform::log::nslog("Operation started on queue " + queueLabel);
        std::weak_ptr<Scheduler> weak = weak_from_this();
        queue.async([weak] {
            if (auto self = weak.lock()) self->run();
        });
    }

    // Runs on the queue. Whatever the operation does, it ends here and lets the next one in: a throw that
    // got past this would keep the admission taken and skip every later attempt.
    void run() {
        try {
            operation();
        } catch (const std::exception& e) {
            platform::log::nslog("Operation failed on queue " + queueLabel + ": " + e.what());
        } catch (...) {
            platform::log::nslog("Operation failed on queue " + queueLabel + ": an unknown exception");
        }
        platform::log::nslog("Operation finished on queue " + queueLabel);
        admission.signal();
    }
};

}  // namespace

Trigger scheduleOperation(Operation operation, double interval, std::string queueLabel) {
    auto scheduler = std::make_shared<Scheduler>(std::move(operation), interval, std::move(queueLabel));
    return [scheduler] { scheduler->pull(); };
}

}  // namespace draskel::util
