/*
 * Parses a DNS message from raw bytes into its id, its first question and, for a successful
 * response, the A and AAAA addresses that answer the asked name. A Reader walks the header, the
 * questions and the answer records over a span of the message. Address records and CNAME aliases
 * are gathered first, then the chain from the question is followed, so each address is reported
 * under the asked name with the smallest TTL along its chain. parseDnsMessagesOverTcp splits a TCP
 * payload into two-byte-length-prefixed messages and parses each.
 */
#include "platform/netext/DnsAnswer.h"

#include <algorithm>
#include <map>
#include <optional>

namespace platform::netext {

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kClassIn = 1;
// As many records as a real answer holds; more is no answer worth reading through.
constexpr std::size_t kMaxRecords = 256;
constexpr std::size_t kMaxChain = 16;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> message) : m_(message) {}

    // Written as a subtraction so a large n cannot wrap around; u16(), u32() and skip() check
    // nothing, so callers call has() first.
    bool has(std::size_t n) const { return at_ <= m_.size() && m_.size() - at_ >= n; }
    std::size_t at() const { return at_; }
    void skip(std::size_t n) { at_ += n; }
    std::uint16_t u16() {
        std::uint16_t v = static_cast<std::uint16_t>(m_[at_] << 8 | m_[at_ + 1]);
        at_ += 2;
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t v = static_cast<std::uint32_t>(u16()) << 16;
        return v | u16();
    }

    // The name at the current position; the position moves past it (past the first pointer, if any).
    std::optional<std::string> name() {
        std::optional<std::string> n = nameAt(at_, &at_);
        return n;
    }

    // A name starting at `offset`; `after` gets where the name ends in place. Pointers must point backwards,
    // which rules out loops; the text is at most 253 characters, as a name's is.
    std::optional<std::string> nameAt(std::size_t offset, std::size_t* after) const {
        std::string text;
        bool jumped = false;
        std::size_t position = offset;
        // The label count bounds the work even when every jump is backwards; past 128 labels the
        // name is rejected.
        for (int labels = 0; labels < 128; ++labels) {
            if (position >= m_.size()) return std::nullopt;
            std::uint8_t length = m_[position];
            if ((length & 0xc0) == 0xc0) {
                if (position + 1 >= m_.size()) return std::nullopt;
                // A pointer's low 14 bits are an offset from the message start: bytes 0xc0 0x0c
                // point to offset 12, just past the header.
                std::size_t target = static_cast<std::size_t>(length & 0x3f) << 8 | m_[position + 1];
                // Every jump goes to a strictly smaller offset, so a pointer cycle fails instead
                // of looping.
                if (target >= position) return std::nullopt;
                // Only the first pointer marks where the name ends in place; later positions lie
                // inside the pointed-to name.
                if (!jumped && after) *after = position + 2;
                jumped = true;
                position = target;
                continue;
            }
            // Top bits 01 or 10 are neither a length nor a pointer.
            if ((length & 0xc0) != 0) return std::nullopt;
            if (length == 0) {
                if (!jumped && after) *after = position + 1;
                return text;
            }
            if (position + 1 + length > m_.size()) return std::nullopt;
            if (!text.empty()) text += '.';
            for (std::size_t i = 0; i < length; ++i) {
                char c = static_cast<char>(m_[position + 1 + i]);
                // A dot inside a label, a space or a control byte names nothing a flow could go to.
                if (c <= ' ' || c > '~' || c == '.') return std::nullopt;
                // Lowercased so that owner names match the question whatever their case.
                text += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            }
            if (text.size() > 253) return std::nullopt;
            position += 1 + length;
        }
        return std::nullopt;
    }

private:
    std::span<const std::uint8_t> m_;
    std::size_t at_ = 0;
};

struct AddressRecord {
    std::string owner;
    IpAddress address;
    std::uint32_t ttl;
};

}  // namespace

std::optional<DnsMessage> parseDnsMessage(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    if (!r.has(12)) return std::nullopt;
    DnsMessage message;
    message.id = r.u16();
    std::uint16_t flags = r.u16();
    std::uint16_t questions = r.u16();
    std::uint16_t answers = r.u16();
    r.skip(4);  // authority and additional counts: not read
    // The QR bit marks a response; only opcode 0, a standard query, is read.
    message.response = flags & 0x8000;
    unsigned opcode = (flags >> 11) & 0x0f;
    unsigned rcode = flags & 0x0f;
    if (opcode != 0 || questions == 0) return std::nullopt;

    for (std::uint16_t q = 0; q < questions; ++q) {
        auto name = r.name();
        if (!name || !r.has(4)) return std::nullopt;
        std::uint16_t type = r.u16();
        r.skip(2);  // class
        if (q == 0) {
            message.question = std::move(*name);
            message.questionType = type;
        }
    }
    if (message.question.empty()) return std::nullopt;
    // Queries and error responses come back with the question only and no addresses.
    if (!message.response || rcode != 0) return message;

    std::map<std::string, std::pair<std::string, std::uint32_t>> aliases;
    std::vector<AddressRecord> addresses;
    for (std::size_t a = 0; a < std::min<std::size_t>(answers, kMaxRecords); ++a) {
        auto owner = r.name();
        // A malformed record ends the reading, but the records gathered so far are kept.
        if (!owner || !r.has(10)) break;
        std::uint16_t type = r.u16();
        std::uint16_t klass = r.u16();
        std::uint32_t ttl = r.u32();
        std::uint16_t length = r.u16();
        if (!r.has(length)) break;
        std::size_t data = r.at();
        r.skip(length);
        // Records of another class are passed over after their data is skipped.
        if (klass != kClassIn) continue;
        if (type == kTypeA && length == 4) {
            addresses.push_back({*owner, IpAddress::v4(bytes.subspan(data).first<4>()), ttl});
        } else if (type == kTypeAaaa && length == 16) {
            addresses.push_back({*owner, IpAddress::v6(bytes.subspan(data).first<16>()), ttl});
        } else if (type == kTypeCname) {
            std::size_t end = 0;
            // The target is read against the whole message, since it may point back into it; its
            // end must lie within this record's data. A later CNAME with the same owner replaces
            // the earlier one.
            auto target = r.nameAt(data, &end);
            if (target && end <= data + length) aliases[*owner] = {*target, ttl};
        }
    }

    // Follows the chain from the asked name; records off the chain name nothing.
    std::string current = message.question;
    // Starting at the maximum lets the first min take the record's own TTL: a CNAME with 30 and
    // then an A with 600 gives 30, and a CNAME with 300 and then an A with 60 gives 60.
    std::uint32_t chainTtl = UINT32_MAX;
    // The step cap ends an alias loop such as a to b to a.
    for (std::size_t step = 0; step < kMaxChain; ++step) {
        for (const AddressRecord& record : addresses)
            if (record.owner == current)
                message.addresses.push_back({record.address, message.question, std::min(chainTtl, record.ttl)});
        auto alias = aliases.find(current);
        if (alias == aliases.end()) break;
        chainTtl = std::min(chainTtl, alias->second.second);
        current = alias->second.first;
    }
    return message;
}

std::vector<DnsMessage> parseDnsMessagesOverTcp(std::span<const std::uint8_t> payload) {
    std::vector<DnsMessage> out;
    while (payload.size() >= 2) {
        // A prefix of 0x00 0x1d gives a 29-byte message. A message that fails to parse is skipped,
        // but a truncated last one stops the loop.
        std::size_t length = static_cast<std::size_t>(payload[0] << 8 | payload[1]);
        if (payload.size() - 2 < length) break;
        if (auto one = parseDnsMessage(payload.subspan(2, length))) out.push_back(std::move(*one));
        payload = payload.subspan(2 + length);
    }
    return out;
}

}  // namespace platform::netext
