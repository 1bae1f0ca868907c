// libFuzzer target for a message on the flow source's socket, taken as the provider host takes it: the
// body is decoded, a flow's URL text must be an absolute URL, and the flow then reaches the filter, which
// finds its host name from the URL, the remote host name or its first bytes. A body that decodes must
// encode back to the same bytes; a URL's host must be UTF-8. The same bytes taken as an answer (what a
// client reads) must, when they decode, encode back to themselves too.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/targets/FuzzCheck.h"
#include "kestrane/Sources/util/HostnameExtraction.h"
#include "platform/netext/FlowSourceMessage.h"
#include "platform/netext/NEFilterSocketFlow.h"
#include "platform/netext/URL.h"
#include "platform/text/Utf8.h"

namespace {

using namespace platform::netext;
constexpr std::string_view kTarget = "fuzz_flowSourceMessage";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto answer = decodeAnswer(body);
    if (auto* read = std::get_if<FlowSourceAnswer>(&answer)) {
        vx::fuzz::check(encodeAnswer(*read) == body, kTarget, "a decoded answer does not encode back to its body");
        vx::fuzz::check(!read->requestId || read->text != "stopped", kTarget, "\"stopped\" with a request id");
    } else {
        vx::fuzz::check(!std::get<std::string>(answer).empty(), kTarget, "an answer was refused without a reason");
    }
    auto decoded = decodeRequest(body);
    if (auto* why = std::get_if<std::string>(&decoded)) {
        vx::fuzz::check(!why->empty(), kTarget, "a body was refused without a reason");
        return 0;
    }
    const FlowSourceRequest& request = std::get<FlowSourceRequest>(decoded);
    vx::fuzz::check(encodeRequest(request) == body, kTarget, "a decoded request does not encode back to its body");
    const auto* message = std::get_if<FlowMessage>(&request);
    if (!message) return 0;
    vx::fuzz::check(message->bytes.size() <= kMaxFlowBytes, kTarget, "outbound bytes above the limit");

    std::optional<URL> url;
    if (message->url) {
        url = URL::fromString(*message->url);
        if (!url) return 0;  // the host closes the connection
        vx::fuzz::check(url->absoluteString() == *message->url, kTarget, "a URL changed its text");
        if (url->host()) vx::fuzz::check(platform::text::isValidUtf8(*url->host()), kTarget, "a host that is not UTF-8");
    }
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message->bytes.data()),
                                        message->bytes.size());
    for (bool beforeMacOS11 : {false, true}) {
        if (message->socketFlow) {
            NEFilterSocketFlow flow(url, message->remoteHostname);
            (void)kestrane::util::extractHostnameAndUrl(flow, bytes, beforeMacOS11);
        } else {
            NEFilterFlow flow(url);
            (void)kestrane::util::extractHostnameAndUrl(flow, bytes, beforeMacOS11);
        }
    }
    return 0;
}
