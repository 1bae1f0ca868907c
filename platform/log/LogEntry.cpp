#include "platform/log/LogEntry.h"

#include "platform/text/Utf8.h"

namespace platform::log {

namespace {

bool plain(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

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
        } else if (size_t length = c >= 0x80 ? text::wellFormedSequenceLength(text.substr(i)) : 0; length != 0) {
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
