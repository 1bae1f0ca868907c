/*
 * Encodes and decodes the flow source's messages, writing numbers high byte first: lengths in 4
 * bytes and ids in 8. A Reader walks a request body once and keeps only the first error, so
 * decodeRequest chains its reads and checks the error once. Answers are matched against fixed
 * texts.
 */
#include "platform/netext/FlowSourceMessage.h"

namespace platform::netext {

namespace {

// Keeps the low 32 bits of n; example: 300 gives 00 00 01 2C.
void putLength(std::string& out, std::size_t n) {
    auto v = static_cast<std::uint32_t>(n);
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

void putId(std::string& out, std::uint64_t id) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(id >> shift);
}

// Reads 8 bytes, which every caller checks are there.
std::uint64_t idAt(std::string_view bytes) {
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = (id << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return id;
}

void putOptional(std::string& out, const std::optional<std::string>& text) {
    // An empty text is still flag 1 with length 0, which decodes to an empty text, not to none.
    out += static_cast<char>(text ? 1 : 0);
    if (!text) return;
    putLength(out, text->size());
    out += *text;
}

// Reads a body front to back; the first failure sticks and names what was wrong.
class Reader {
public:
    explicit Reader(std::string_view body) : rest_(body) {}

    std::optional<std::string> error;

    std::uint32_t length(const char* what) {
        // Once an error is recorded, each read returns zero or empty without consuming, so the
        // first reason survives the rest of the chain.
        if (error) return 0;
        if (rest_.size() < 4) return fail(std::string("the length of ") + what + " is cut short"), 0;
        unsigned char header[4];
        for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(rest_[i]);
        rest_.remove_prefix(4);
        return frameLength(header);
    }

    std::string bytes(std::size_t n, std::size_t limit, const char* what) {
        if (error) return {};
        // The limit is tested before the remaining size, so a field that is both oversized and cut
        // short is reported as over the limit.
        if (n > limit)
            return fail(std::string(what) + " of " + std::to_string(n) + " bytes is over the limit of " +
                        std::to_string(limit)),
                   std::string();
        if (rest_.size() < n) return fail(std::string(what) + " is cut short"), std::string();
        std::string out(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return out;
    }

    std::optional<std::string> optional(std::size_t limit, const char* what) {
        if (error) return std::nullopt;
        if (rest_.empty()) return fail(std::string(what) + " is missing"), std::nullopt;
        unsigned char flag = static_cast<unsigned char>(rest_.front());
        rest_.remove_prefix(1);
        if (flag == 0) return std::nullopt;
        if (flag != 1) return fail(std::string("the presence flag of ") + what + " is neither 0 nor 1"), std::nullopt;
        return bytes(length(what), limit, what);
    }

    std::uint64_t id() {
        if (error) return 0;
        if (rest_.size() < 8) return fail("the request id is cut short"), 0;
        std::uint64_t id = idAt(rest_);
        rest_.remove_prefix(8);
        return id;
    }

    std::string kind() {
        // It needs no error check because decodeRequest calls it first; a kind longer than 32
        // bytes is refused.
        if (rest_.empty()) return fail("the message is empty"), std::string();
        std::size_t n = static_cast<unsigned char>(rest_.front());
        rest_.remove_prefix(1);
        return bytes(n, 32, "the message kind");
    }

    bool atEnd() const { return rest_.empty(); }

private:
    void fail(std::string why) {
        if (!error) error = std::move(why);
    }
    std::string_view rest_;
};

}  // namespace

std::uint32_t frameLength(const unsigned char header[4]) {
    return (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) | (std::uint32_t(header[2]) << 8) |
           std::uint32_t(header[3]);
}

FrameCut cutFrame(std::string_view bytes) {
    FrameCut cut;
    // Fewer than 4 bytes stay incomplete with length 0, and four or more keep the subtraction from
    // underflowing. Example: a header announcing 5 is incomplete with 7 bytes present, and whole
    // with 9.
    if (bytes.size() < 4) return cut;
    cut.length = frameLength(reinterpret_cast<const unsigned char*>(bytes.data()));
    if (cut.length > kMaxMessageBytes) {
        cut.state = FrameCut::State::oversized;
    } else if (bytes.size() - 4 >= cut.length) {
        cut.state = FrameCut::State::whole;
        cut.body = bytes.substr(4, cut.length);
    }
    return cut;
}

std::string frame(std::string_view body) {
    std::string out;
    out.reserve(4 + body.size());
    putLength(out, body.size());
    out += body;
    return out;
}

std::string encodeRequest(const FlowSourceRequest& request) {
    std::string out;
    auto putKind = [&](std::string_view kind) {
        out += static_cast<char>(kind.size());
        out += kind;
    };
    if (std::holds_alternative<StopMessage>(request)) {
        putKind("stop");
        return out;
    }
    const auto& flow = std::get<FlowMessage>(request);
    std::string kind = flow.socketFlow ? "socket-flow" : "flow";
    // The '#' suffix tells the decoder that 8 id bytes follow, so an id never goes without it.
    if (flow.requestId) kind += '#';
    putKind(kind);
    if (flow.requestId) putId(out, *flow.requestId);
    putOptional(out, flow.url);
    putOptional(out, flow.remoteHostname);
    putLength(out, flow.bytes.size());
    out += flow.bytes;
    return out;
}

std::variant<FlowSourceRequest, std::string> decodeRequest(std::string_view body) {
    Reader in(body);
    std::string kind = in.kind();
    if (in.error) return *in.error;
    if (kind == "stop") {
        if (!in.atEnd()) return std::string("a stop message carries nothing");
        return FlowSourceRequest(StopMessage{});
    }
    const bool withId = kind.ends_with('#');
    // The '#' is stripped before the kind is checked, so "stop#" ends as an unknown kind.
    if (withId) kind.pop_back();
    if (kind != "socket-flow" && kind != "flow") return "unknown message kind \"" + kind + (withId ? "#" : "") + "\"";
    FlowMessage flow;
    flow.socketFlow = kind == "socket-flow";
    if (withId) flow.requestId = in.id();
    flow.url = in.optional(kMaxUrlBytes, "the URL");
    flow.remoteHostname = in.optional(kMaxHostnameBytes, "the remote host name");
    flow.bytes = in.bytes(in.length("the outbound bytes"), kMaxFlowBytes, "the outbound bytes");
    if (in.error) return *in.error;
    if (!in.atEnd()) return std::string("bytes follow the end of the flow");
    if (!flow.socketFlow && flow.remoteHostname) return std::string("a plain flow carries no remote host name");
    return FlowSourceRequest(std::move(flow));
}

std::string encodeAnswer(const FlowSourceAnswer& answer) {
    std::string out = answer.text;
    // Example: "allow" with an id is a 13-byte body, and "drop" with one is 12 bytes.
    if (answer.requestId) putId(out, *answer.requestId);
    return out;
}

std::variant<FlowSourceAnswer, std::string> decodeAnswer(std::string_view body) {
    if (body == "allow" || body == "drop" || body == "stopped") return FlowSourceAnswer{std::string(body)};
    for (std::string_view verdict : {"allow", "drop"}) {
        // Only the size decides whether an id follows, so "allow" followed by 7 stray bytes is
        // refused.
        if (body.size() == verdict.size() + 8 && body.starts_with(verdict))
            return FlowSourceAnswer{std::string(verdict), idAt(body.substr(verdict.size()))};
    }
    return std::string("an answer of ") + std::to_string(body.size()) + " bytes that is neither a verdict nor \"stopped\"";
}

}  // namespace platform::netext
