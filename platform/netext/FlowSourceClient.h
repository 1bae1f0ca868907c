// A client of the flow source (ProviderHost.h), for tests, benchmarks and the demo: plays the part of the
// network traffic that the system would hand to the filter, one flow at a time or many without waiting for
// each verdict, and reads back the verdicts.
//
// One object is one connection; use it from one thread at a time. Every wait for an answer is bounded by
// the time-out (30 s unless set), so a client never hangs on a host that went away.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netext/FlowSourceMessage.h"

namespace platform::netext {

class FlowSourceClient {
public:
    // Why an exchange gave no answer.
    enum class NoAnswer {
        closed,     // the host closed the connection first (its peer check refuses a client so), or it is gone
        timedOut,   // nothing came within the time-out
        malformed,  // the answer's frame announced more than a message may hold
    };
    // An answer, or why none came.
    struct Reply {
        std::optional<std::string> answer;
        NoAnswer why = NoAnswer::closed;  // when there is no answer
    };

    // Connects to the socket; none, with the reason in `error` when given, when that fails. The reason names
    // the socket and, for a missing socket or one without a listener, what that most likely means.
    static std::optional<FlowSourceClient> connect(const std::string& socketPath, std::string* error = nullptr);

    // Takes a socket connected already (a test connects as another user so).
    static FlowSourceClient adopt(int fd);

    // What a missing answer most likely means, for this process, and where to look.
    static std::string whyNoAnswer(NoAnswer why);

    FlowSourceClient(FlowSourceClient&& other) noexcept;
    FlowSourceClient& operator=(FlowSourceClient&& other) noexcept;
    FlowSourceClient(const FlowSourceClient&) = delete;
    FlowSourceClient& operator=(const FlowSourceClient&) = delete;
    ~FlowSourceClient();

    // Sends the flow and returns its verdict, "allow" or "drop", or why none came.
    Reply ask(const FlowMessage& flow);
    // Asks the host to stop the filter; its answer is "stopped".
    Reply askToStop();
    // The verdict alone: none when the connection ended or no answer came in time.
    std::optional<std::string> send(const FlowMessage& flow) { return ask(flow).answer; }
    // True once the host answered "stopped".
    bool stop() { return askToStop().answer == "stopped"; }

    // The verdicts of flows sent together, in the order of the flows; where none came it is empty, and
    // `why` says why.
    struct Verdicts {
        std::vector<std::string> answers;
        std::optional<NoAnswer> why;
    };
    // Sends the flows without waiting for each verdict, each with a request id of its own, while reading the
    // answers as they come, and matches them to their flows by id. The time-out bounds each wait for the
    // host to read or answer. An answer that names no flow of these is malformed.
    Verdicts askPipelined(std::span<const FlowMessage> flows);

    // Sends bytes exactly as given (a test sends broken messages this way); false when they could not go.
    bool sendBytes(std::string_view bytes);
    // Reads one answer, or why none came.
    Reply readReply();
    std::optional<std::string> readAnswer() { return readReply().answer; }

    void setTimeout(std::chrono::milliseconds timeout);

private:
    explicit FlowSourceClient(int fd) : fd_(fd) {}
    Reply exchange(std::string_view request);
    int fd_ = -1;
    std::chrono::milliseconds timeout_{30000};
    std::uint64_t nextRequestId_ = 1;
};

}  // namespace platform::netext
