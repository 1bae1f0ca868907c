#include "platform/log/LogEntry.h"

namespace platform::log {

namespace {

bool plain(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The length of the well-formed UTF-8 sequence of two or more bytes that starts the text, or 0.
size_t sequenceLength(std::string_view text) {
    auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || at(1) < low || at(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!continuation(at(i))) return 0;
    return length;
}

void appendEscaped(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    const char escape[] = {'\\', 'x', hex[c >> 4], hex[c & 0x0F]};
    out.append(escape, sizeof escape);
}

}  // namespace

void appendEntry(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t run = i;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\n\t";
            ++i;
        } else if (size_t length = c >= 0x80 ? sequenceLength(text.substr(i)) : 0; length != 0) {
            // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
            const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
            for (size_t k = 0; k < length; ++k) {
                if (c1)
                    appendEscaped(out, static_cast<unsigned char>(text[i + k]));
                else
                    out += text[i + k];
            }
            i += length;
        } else {
            appendEscaped(out, c);
            ++i;
        }
    }
}

}  // namespace platform::log
