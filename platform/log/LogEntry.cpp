/*
 * Turns any text into log-safe bytes, one piece at a time. pieceAt classifies the bytes at a
 * position: a plain byte, a line feed, a well-formed UTF-8 sequence, a C1 control or a stray byte.
 * appendPiece then copies those bytes or hex-escapes each one. appendEntry copies runs of plain
 * bytes in bulk and turns line feeds into continuation lines. appendCapped escapes line feeds too,
 * and stops before the first piece that would take the written size past the limit.
 */
#include "platform/log/LogEntry.h"

#include <charconv>

#include "platform/text/Utf8.h"

namespace platform::log {

namespace {

// Printable ASCII 0x20 to 0x7E and tab pass through as they are; DEL 0x7F and every other byte go
// through pieceAt.
bool plain(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

void appendEscaped(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    // For example, byte 0x1B gives hex[0x1] and hex[0xB], so "\x1b".
    const char escape[] = {'\\', 'x', hex[c >> 4], hex[c & 0x0F]};
    out.append(escape, sizeof escape);
}

// How the text from byte `at` on begins: `length` bytes, written as `written` bytes, or `feed` for a line
// feed.
struct Piece {
    // The defaults describe one plain byte copied as one byte.
    size_t length = 1;
    size_t written = 1;
    bool escaped = false;
    bool feed = false;
};

Piece pieceAt(std::string_view text, size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (plain(c)) return {};
    if (c == '\n') return {1, 1, false, true};
    // Only bytes from 0x80 up are asked about, and a length of 0 means no well-formed sequence
    // starts here.
    if (size_t length = c >= 0x80 ? text::wellFormedSequenceLength(text.substr(at)) : 0; length != 0) {
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
        const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
        // A nonzero length for C2 means a two-byte sequence, so text[at + 1] exists; a C1 control
        // has both bytes escaped, so C2 85 is written as "\xc2\x85", 8 bytes.
        return {length, c1 ? 4 * length : length, c1, false};
    }
    // A C0 control, DEL, or a byte that starts no well-formed sequence is one byte written as
    // four.
    return {1, 4, true, false};
}

void appendPiece(std::string& out, std::string_view text, size_t at, const Piece& piece) {
    for (size_t k = 0; k < piece.length; ++k) {
        if (piece.escaped)
            appendEscaped(out, static_cast<unsigned char>(text[at + k]));
        else
            out += text[at + k];
    }
}

}  // namespace

void appendEntry(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    size_t i = 0;
    while (i < text.size()) {
        // Finds the longest run of plain bytes so that it is appended in one call.
        size_t run = i;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        // Stops here at the end, since pieceAt would index past the text.
        if (i == text.size()) break;
        const Piece piece = pieceAt(text, i);
        // A line feed is followed by a tab, so the next line cannot start at the left edge.
        if (piece.feed)
            out += "\n\t";
        else
            appendPiece(out, text, i, piece);
        i += piece.length;
    }
}

void appendCapped(std::string& out, std::string_view text, size_t limit) {
    size_t written = 0;
    size_t i = 0;
    while (i < text.size()) {
        Piece piece = pieceAt(text, i);
        // The capped result must be one line, so a line feed is escaped as "\x0a" (four bytes)
        // instead of starting a continuation.
        if (piece.feed) piece = {1, 4, true, false};
        // The limit counts output bytes, and a piece that would cross it is dropped whole, so a
        // character is never split. With limit 5 and "abcd\x01", the fifth byte needs 4 more (8 >
        // 5) and the output ends in "... (1 more bytes)".
        if (written + piece.written > limit) break;
        appendPiece(out, text, i, piece);
        written += piece.written;
        i += piece.length;
    }
    // Everything fitted, so no suffix is added.
    if (i == text.size()) return;
    char digits[24];
    // The count is of input bytes left out, not of their escaped size.
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, text.size() - i);
    (void)error;
    out += "... (";
    out.append(digits, end);
    out += " more bytes)";
}

std::string capped(std::string_view text, size_t limit) {
    std::string out;
    appendCapped(out, text, limit);
    return out;
}

}  // namespace platform::log
