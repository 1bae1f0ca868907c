// libFuzzer target for what a peer sends on an XPC connection: the bytes go through a socket into the
// connection's frame reader, and each frame's body is decoded as the connection decodes it. A body that
// decodes must encode back to the same bytes, a refused one must say why, and the reader must keep what it
// holds within its budget and give all of it back when it goes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/targets/FuzzCheck.h"
#include "platform/xpc/FrameReader.h"
#include "platform/xpc/WireFormat.h"

namespace {

using namespace platform::xpc::detail;
constexpr std::string_view kTarget = "fuzz_xpcFrames";

void checkDecoded(std::string_view body) {
    std::string problem;
    auto message = decode(body, problem);
    if (!message) {
        vx::fuzz::check(!problem.empty(), kTarget, "a body was refused without a reason");
        return;
    }
    std::string again;
    switch (message->type) {
        case MessageType::accepted: again = encodeAccepted(); break;
        case MessageType::call:
            again = encodeCall(message->id, message->wantsReply, message->selector, message->arguments);
            break;
        case MessageType::reply: again = encodeReply(message->id, message->arguments); break;
    }
    vx::fuzz::check(std::string_view(again).substr(kFrameHeaderLength) == body, kTarget,
                    "a decoded message does not encode back to its body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // Everything is written before it is read, so it must fit the socket's buffer.
    if (size > 128 * 1024) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int buffer = 512 * 1024;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::close(fds[1]);

    // Small, so that frames of a few pages already meet its limit.
    FrameBudget budget(32 * 1024);
    {
        FrameReader reader(fds[0], budget);
        for (;;) {
            std::string_view body;
            FrameReader::Status status = reader.next(body);
            vx::fuzz::check(budget.held() <= budget.limit(), kTarget, "the budget was passed");
            vx::fuzz::check(reader.capacity() <= FrameReader::kInitialSize + budget.held(), kTarget,
                            "the reader holds more than it took from the budget");
            if (status != FrameReader::Status::frame) break;
            vx::fuzz::check(body.size() <= kMaxFrameBodyLength, kTarget, "a body above the limit");
            checkDecoded(body);
        }
    }
    vx::fuzz::check(budget.held() == 0, kTarget, "a reader that went kept part of the budget");
    ::close(fds[0]);
    return 0;
}
