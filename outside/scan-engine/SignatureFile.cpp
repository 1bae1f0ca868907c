/*
 * Turns signature-file text into a table from 32-byte digest to entry. The text is cut into lines,
 * and each line into blank-separated fields by nextField. Anything after the threat type becomes
 * the trimmed threat name. The first bad line stops parsing, with its 1-based number and a reason.
 * parseDigest and digestHex convert between a digest and 64 hexadecimal digits.
 */
#include "outside/scan-engine/SignatureFile.h"

#include <charconv>

namespace outside::scan_engine {

namespace {

// '\r' counts as blank, so files with CRLF line ends parse like LF files.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Skips leading blanks and returns the next run of non-blanks, removing both from `rest`. For
// example, "  ab cd" yields "ab" and leaves " cd". An empty view means no field is left.
std::string_view nextField(std::string_view& rest) {
    size_t start = 0;
    while (start < rest.size() && isBlank(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    std::string_view field = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return field;
}

bool parseInt32(std::string_view text, std::int32_t& out) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole field must be consumed and fit in 32 bits, so "3x", " 3" and "+3" are all
    // rejected.
    return error == std::errc() && end == text.data() + text.size();
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

bool parseDigest(std::string_view hex, Digest& out) {
    if (hex.size() != 64) return false;
    for (size_t i = 0; i < 32; ++i) {
        int high = hexValue(hex[2 * i]);
        int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // The high digit comes first: "f0" gives 15 * 16 + 0 = 240.
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

std::string digestHex(const Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        // Lower-case output, high nibble first, so the byte 240 becomes "f0".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::variant<SignatureTable, SignatureError> parseSignatures(std::string_view text) {
    SignatureTable table;
    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // A final line without a newline is consumed whole. Text that ends in '\n' yields no extra
        // empty line.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

        std::string_view rest = line;
        std::string_view digestText = nextField(rest);
        // Blank lines and comment lines are skipped before any other check, but they still count
        // toward lineNumber, so reported numbers match the file.
        if (digestText.empty() || digestText.front() == '#') continue;
        if (line.find('\0') != std::string_view::npos) return SignatureError{lineNumber, "NUL byte"};

        Digest digest;
        if (!parseDigest(digestText, digest)) return SignatureError{lineNumber, "no SHA-256 digest"};
        SignatureEntry entry;
        if (!parseInt32(nextField(rest), entry.scanStatus)) return SignatureError{lineNumber, "no scan status"};
        if (!parseInt32(nextField(rest), entry.threatType)) return SignatureError{lineNumber, "no threat type"};
        entry.threatName = std::string(trimmed(rest));
        // emplace does not overwrite, so a repeated digest is reported rather than replacing the
        // first entry.
        if (!table.emplace(digest, std::move(entry)).second)
            return SignatureError{lineNumber, "digest listed twice"};
    }
    return table;
}

}  // namespace outside::scan_engine
