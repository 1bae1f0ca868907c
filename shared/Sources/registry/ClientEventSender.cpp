/*
 * Keeps one client's outgoing events in a deque under a mutex and sends them from a serial queue.
 * offer() tallies each event's count and bytes and queues a drain only when none is queued or
 * running. drain() pops and sends until the deque is empty or the sender has stopped. Each queued
 * drain holds the State by shared pointer, so it can outlive the sender.
 */
#include "shared/Sources/registry/ClientEventSender.h"

#include <deque>
#include <exception>
#include <mutex>

#include "platform/dispatch/SerialQueue.h"
#include "platform/log/Log.h"

namespace registry {

struct ClientEventSender::State {
    State(std::string label, Limits limits, Send send)
        : limits(limits), send(std::move(send)), queue(std::move(label)) {}

    const Limits limits;
    const Send send;
    const platform::dispatch::SerialQueue queue;

    std::mutex mutex;
    std::deque<Event> events;   // not yet sent
    std::size_t count = 0;      // `events` and the one being sent
    std::size_t bytes = 0;      // their texts
    bool draining = false;      // a drain is queued or running
    bool stopped = false;
};

ClientEventSender::ClientEventSender(std::string label, Limits limits, Send send)
    : state_(std::make_shared<State>(std::move(label), limits, std::move(send))) {}

ClientEventSender::~ClientEventSender() { stop(); }

ClientEventSender::Offer ClientEventSender::offer(Event event) {
    const std::size_t size = event.text ? event.text->size() : 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return Offer::stopped;
        // With limits {10, 100} and two 40-byte events counted, another 40 makes 120 and is
        // refused, while 10 makes 90 and fits.
        const bool noRoom = state_->count >= state_->limits.events ||
                            (state_->count > 0 && state_->bytes + size > state_->limits.bytes);
        if (noRoom) return Offer::full;
        state_->events.push_back(std::move(event));
        ++state_->count;
        state_->bytes += size;
        // Only the caller that sets draining queues a drain, so one drain at a time sends and
        // order holds.
        if (state_->draining) return Offer::queued;
        state_->draining = true;
    }
    state_->queue.async([state = state_] { drain(state); });
    return Offer::queued;
}

std::size_t ClientEventSender::stop() {
    std::deque<Event> dropped;
    std::size_t waiting = 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        waiting = state_->count;
        // Only waiting events leave the tallies; the one being sent keeps its share until drain
        // subtracts it.
        for (const Event& e : state_->events) state_->bytes -= e.text ? e.text->size() : 0;
        state_->count -= state_->events.size();
        dropped.swap(state_->events);
    }
    return waiting;  // the texts and reply functions go here, outside the lock
}

std::size_t ClientEventSender::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->count;
}

void ClientEventSender::drain(const std::shared_ptr<State>& state) {
    for (;;) {
        Event event;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped || state->events.empty()) {
                state->draining = false;
                return;
            }
            event = std::move(state->events.front());
            state->events.pop_front();
        }
        // A send that throws is logged and counted out like any other, and the drain goes on.
        try {
            state->send(event);
        } catch (const std::exception& e) {
            platform::log::nslog("Sending an event to a client threw: " + std::string(e.what()));
        } catch (...) {
            platform::log::nslog("Sending an event to a client threw");
        }
        // Tallies drop only after the send returns, so an event being sent still takes room
        // against offer's limits.
        std::lock_guard lock(state->mutex);
        --state->count;
        state->bytes -= event.text ? event.text->size() : 0;
    }
}

}  // namespace registry
