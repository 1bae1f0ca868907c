// One client's events on their way out: sent one at a time, in the order they were handed over, from a
// serial queue of the client's own, so that a client that does not read holds up nobody but itself. What
// waits is bounded; past the bound offer() takes nothing more and the owner drops the client.
//
// Threading: offer(), stop() and waiting() are safe from any thread and never block. The send function
// runs on the sender's serial queue, one event at a time, and may block for as long as a write to the
// client may take (the XPC layer gives up on a write after 10 s).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace registry {

class ClientEventSender {
public:
    struct Limits {
        std::size_t events;  // waiting or being sent
        std::size_t bytes;   // their texts together; an event finds room in an empty backlog whatever its size
    };
    struct Event {
        std::shared_ptr<const std::string> text;  // shared by every client that it goes to
        std::function<void()> onReply;            // the reply handler that the send passes on with the text
    };
    // Runs on the sender's queue.
    using Send = std::function<void(const Event&)>;

    enum class Offer { queued, full, stopped };

    ClientEventSender(std::string label, Limits limits, Send send);
    // Stops: what still waits is never sent.
    ~ClientEventSender();
    ClientEventSender(const ClientEventSender&) = delete;
    ClientEventSender& operator=(const ClientEventSender&) = delete;

    // Queues the event behind those before it, unless that would pass a limit (full) or the sender has
    // stopped.
    Offer offer(Event event);
    // Drops what waits (an event being sent goes on); nothing is sent after it. Returns how many events were
    // waiting or being sent.
    std::size_t stop();
    std::size_t waiting() const;

private:
    struct State;
    static void drain(const std::shared_ptr<State>& state);

    const std::shared_ptr<State> state_;
};

}  // namespace registry
