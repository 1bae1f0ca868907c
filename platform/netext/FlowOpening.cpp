#include "platform/netext/FlowOpening.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace platform::netext {

namespace {

using State = FlowOpening::State;

// The methods of requests that name their host; a request of any other method is judged on what came.
constexpr std::array<std::string_view, 15> kMethods = {
    "GET",  "HEAD",    "POST", "PUT",  "DELETE",   "CONNECT",   "OPTIONS", "TRACE",
    "PATCH", "PROPFIND", "PROPPATCH", "MKCOL", "COPY", "MOVE", "REPORT"};
constexpr std::size_t kLongestMethod = 9;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// The text as a host name: lower-cased, without a trailing dot; none for an address or anything with a
// character no host name has.
std::optional<std::string> hostName(std::string_view text) {
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return std::nullopt;
    std::string name;
    name.reserve(text.size());
    bool labelStart = true, onlyDigits = true;
    for (char c : text) {
        if (c == '.') {
            if (labelStart) return std::nullopt;  // an empty label
            labelStart = true;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_') {
            labelStart = false;
            onlyDigits = false;
        } else if (c >= '0' && c <= '9') {
            labelStart = false;
        } else {
            return std::nullopt;
        }
        name += lower(c);
    }
    // Digits and dots only: an IPv4 address, which names no host.
    if (onlyDigits) return std::nullopt;
    return name;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The host of a Host header's value: without its port; none for an IPv6 address in brackets.
std::optional<std::string> hostOfHeader(std::string_view value) {
    if (value.starts_with('[')) return std::nullopt;
    if (auto colon = value.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = value.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        value = value.substr(0, colon);
    }
    return hostName(value);
}

bool printable(char c) { return c >= 0x20 && c < 0x7f; }

FlowOpening readHttp(std::string_view text) {
    // The method, or what has come of it.
    std::size_t space = text.find(' ');
    std::string_view method = text.substr(0, std::min(space, text.size()));
    if (space == std::string_view::npos) {
        bool prefix = method.size() <= kLongestMethod &&
                      std::any_of(kMethods.begin(), kMethods.end(), [&](auto m) { return m.starts_with(method); });
        return {prefix ? State::partial : State::other, std::nullopt};
    }
    if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) return {};

    // The request line: "<method> <target> HTTP/<d>.<d>"; what follows without it is no request.
    std::size_t lineEnd = text.find('\n');
    std::string_view line = text.substr(0, std::min(lineEnd, text.size()));
    if (lineEnd == std::string_view::npos) {
        bool fine = std::all_of(line.begin(), line.end(), printable) ||
                    (std::all_of(line.begin(), line.end() - 1, printable) && line.back() == '\r');
        return {fine ? State::partial : State::other, std::nullopt};
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 9 || !line.substr(line.size() - 9).starts_with(" HTTP/") ||
        !std::all_of(line.begin(), line.end(), printable))
        return {};

    // Header lines up to the empty one; the first Host header names the flow.
    FlowOpening opening{State::partial, std::nullopt};
    std::size_t at = lineEnd + 1;
    bool hostSeen = false;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) break;
        std::string_view header = text.substr(at, end - at);
        if (header.ends_with('\r')) header.remove_suffix(1);
        at = end + 1;
        if (header.empty()) {
            opening.state = State::whole;
            break;
        }
        std::size_t colon = header.find(':');
        if (!hostSeen && colon != std::string_view::npos && equalsIgnoringCase(header.substr(0, colon), "host")) {
            hostSeen = true;
            opening.name = hostOfHeader(trimmed(header.substr(colon + 1)));
        }
    }
    return opening;
}

class Bytes {
public:
    Bytes(std::span<const std::uint8_t> bytes, std::size_t end) : b_(bytes.first(std::min(end, bytes.size()))) {}
    bool has(std::size_t n) const { return at_ <= b_.size() && b_.size() - at_ >= n; }
    std::size_t u8() { return b_[at_++]; }
    std::size_t u16() {
        std::size_t v = static_cast<std::size_t>(b_[at_]) << 8 | b_[at_ + 1];
        at_ += 2;
        return v;
    }
    void skip(std::size_t n) { at_ += n; }
    std::size_t at() const { return at_; }
    std::string_view text(std::size_t n) const {
        return {reinterpret_cast<const char*>(b_.data() + at_), n};
    }

private:
    std::span<const std::uint8_t> b_;
    std::size_t at_ = 0;
};

// The server name of the ClientHello in the record's bytes that have come; none while it has not come, or
// when the hello has none.
std::optional<std::string> serverName(std::span<const std::uint8_t> bytes, std::size_t recordEnd) {
    Bytes r(bytes, recordEnd);
    // Record header, handshake header, version, random.
    if (!r.has(5 + 4 + 2 + 32)) return std::nullopt;
    r.skip(5 + 4 + 2 + 32);
    if (!r.has(1)) return std::nullopt;
    std::size_t session = r.u8();
    if (!r.has(session + 2)) return std::nullopt;
    r.skip(session);
    std::size_t suites = r.u16();
    if (!r.has(suites + 1)) return std::nullopt;
    r.skip(suites);
    std::size_t compressions = r.u8();
    if (!r.has(compressions + 2)) return std::nullopt;
    r.skip(compressions);
    r.skip(2);  // the extensions' length: each extension is read up to the record's end
    while (r.has(4)) {
        std::size_t type = r.u16();
        std::size_t length = r.u16();
        if (!r.has(length)) return std::nullopt;
        if (type != 0) {
            r.skip(length);
            continue;
        }
        // server_name: a list of (type, name); the host_name one counts.
        std::size_t end = r.at() + length;
        if (length < 2) return std::nullopt;
        r.skip(2);
        while (r.at() + 3 <= end) {
            std::size_t kind = r.u8();
            std::size_t size = r.u16();
            if (r.at() + size > end) return std::nullopt;
            if (kind == 0) return hostName(r.text(size));
            r.skip(size);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

FlowOpening readTls(std::span<const std::uint8_t> bytes) {
    // A handshake record of SSL 3 to TLS 1.3, opening with a ClientHello.
    if (bytes.size() >= 2 && bytes[1] != 0x03) return {};
    if (bytes.size() >= 3 && bytes[2] > 0x04) return {};
    if (bytes.size() < 5) return {State::partial, std::nullopt};
    const std::size_t length = static_cast<std::size_t>(bytes[3]) << 8 | bytes[4];
    if (length == 0 || length > kMaxOpeningBytes - 5) return {};
    if (bytes.size() >= 6 && bytes[5] != 0x01) return {};
    const std::size_t recordEnd = 5 + length;
    return {bytes.size() >= recordEnd ? State::whole : State::partial, serverName(bytes, recordEnd)};
}

}  // namespace

FlowOpening readFlowOpening(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {State::partial, std::nullopt};
    if (bytes[0] == 0x16) return readTls(bytes);
    if (bytes[0] >= 'A' && bytes[0] <= 'Z')
        return readHttp({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    return {};
}

}  // namespace platform::netext
