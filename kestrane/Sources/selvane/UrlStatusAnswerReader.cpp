#include "kestrane/Sources/selvane/UrlStatusAnswerReader.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text/Utf8.h"

namespace selvane {

namespace {

// A value's bytes inside the answer.
struct Span {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool present() const { return begin != nullptr; }
    std::string_view text() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

// What the judgement needs to know of a member's value besides its bytes.
enum class Shape { string, textArray, other };

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when any of the eight bytes is a control character, has its high bit set, or is '"' or '\'.
bool needsAttention(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    auto hasZero = [&](std::uint64_t w) { return (w - ones) & ~w & highs; };
    const std::uint64_t below0x20 = (word - ones * 0x20) & ~word & highs;
    return (word & highs) || below0x20 || hasZero(word ^ (ones * '"')) || hasZero(word ^ (ones * '\\'));
}

// Walks JSON text under the same rules as the platform's parser. Every member leaves `p` after what it
// read and returns false on the first fault.
class Scanner {
public:
    Scanner(const char* begin, const char* end) : p(begin), end_(end) {}

    const char* p;

    bool atEnd() const { return p == end_; }
    void skipWhitespace() {
        while (p != end_ && isWhitespace(*p)) ++p;
    }
    bool take(char c) {
        if (p == end_ || *p != c) return false;
        ++p;
        return true;
    }

    // At a '"'. `escaped` tells whether the text holds an escape, and so differs from its bytes.
    bool skipString(bool& escaped) {
        escaped = false;
        ++p;
        for (;;) {
            while (end_ - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, 8);
                if (needsAttention(word)) break;
                p += 8;
            }
            while (p != end_) {
                const auto c = static_cast<unsigned char>(*p);
                if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
                ++p;
            }
            if (p == end_) return false;
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                ++p;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                if (!skipEscape()) return false;
            } else if (c < 0x20) {
                return false;
            } else {
                std::size_t length = platform::text::wellFormedSequenceLength({p, static_cast<std::size_t>(end_ - p)});
                if (length == 0) return false;
                p += length;
            }
        }
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, whose value must be finite once converted.
    bool skipNumber() {
        const char* start = p;
        bool integer = true;
        take('-');
        if (take('0')) {
        } else if (p != end_ && *p >= '1' && *p <= '9') {
            while (p != end_ && isDigit(*p)) ++p;
        } else {
            return false;
        }
        if (take('.')) {
            integer = false;
            if (!skipDigits()) return false;
        }
        if (p != end_ && (*p == 'e' || *p == 'E')) {
            integer = false;
            ++p;
            if (!take('+')) take('-');
            if (!skipDigits()) return false;
        }
        // An integer of up to 308 digits is finite even where it falls back to a double.
        const std::size_t digits = static_cast<std::size_t>(p - start) - (*start == '-' ? 1 : 0);
        if (integer && digits <= 308) return true;
        return std::isfinite(numberAsDouble({start, p}));
    }

    bool skipLiteral(std::string_view literal) {
        if (static_cast<std::size_t>(end_ - p) < literal.size() || std::string_view(p, literal.size()) != literal)
            return false;
        p += literal.size();
        return true;
    }

    // Any value, after whitespace; nesting is kept on a stack of its own, so depth costs no recursion.
    bool skipValue(Shape& shape) {
        std::string open;  // '{' or '[' for each container entered
        bool arrayOfTexts = true;
        enum class Next { value, key } next = Next::value;
        shape = Shape::other;
        for (;;) {
            skipWhitespace();
            if (p == end_) return false;
            if (next == Next::key) {
                bool escaped;
                if (*p != '"' || !skipString(escaped)) return false;
                skipWhitespace();
                if (!take(':')) return false;
                next = Next::value;
                continue;
            }
            // A value.
            const char c = *p;
            if (open.size() == 1 && open[0] == '[' && c != '"') arrayOfTexts = false;
            bool escaped;
            if (c == '"') {
                if (!skipString(escaped)) return false;
                if (open.empty()) shape = Shape::string;
            } else if (c == '{' || c == '[') {
                ++p;
                skipWhitespace();
                if (take(c == '{' ? '}' : ']')) {
                    if (open.empty() && c == '[') shape = Shape::textArray;
                } else {
                    open += c;
                    next = c == '{' ? Next::key : Next::value;
                    continue;
                }
            } else if (c == 't') {
                if (!skipLiteral("true")) return false;
            } else if (c == 'f') {
                if (!skipLiteral("false")) return false;
            } else if (c == 'n') {
                if (!skipLiteral("null")) return false;
            } else if (c == '-' || isDigit(c)) {
                if (!skipNumber()) return false;
            } else {
                return false;
            }
            // After a value: close what ends here, or go on with the next element.
            for (;;) {
                if (open.empty()) return true;
                skipWhitespace();
                if (p == end_) return false;
                const char container = open.back();
                if (take(',')) {
                    next = container == '{' ? Next::key : Next::value;
                    break;
                }
                if (!take(container == '{' ? '}' : ']')) return false;
                open.pop_back();
                if (open.empty() && container == '[' && arrayOfTexts) shape = Shape::textArray;
            }
        }
    }

    // A number's value as the platform's parser converts one that it stores as a double.
    static double numberAsDouble(std::string_view number) {
        std::string buffer(number);
        // strtod reads the locale's decimal point, as the parser's own conversion does after it swapped it in.
        const char* point = std::localeconv()->decimal_point;
        if (point && *point && *point != '.')
            for (char& c : buffer)
                if (c == '.') c = *point;
        return std::strtod(buffer.c_str(), nullptr);
    }

private:
    bool skipDigits() {
        if (p == end_ || !isDigit(*p)) return false;
        while (p != end_ && isDigit(*p)) ++p;
        return true;
    }

    // At a '\'. A high surrogate must be followed by an escaped low one; a low one may not stand alone.
    bool skipEscape() {
        ++p;
        if (p == end_) return false;
        switch (*p++) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                return true;
            case 'u': {
                int unit = codeUnit();
                if (unit < 0) return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (!take('\\') || !take('u')) return false;
                    int low = codeUnit();
                    return low >= 0xDC00 && low <= 0xDFFF;
                }
                return true;
            }
            default:
                return false;
        }
    }

    // Four hexadecimal digits; -1 when they are not.
    int codeUnit() {
        if (end_ - p < 4) return -1;
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hexValue(*p++);
            if (digit < 0) return -1;
            unit = unit * 16 + digit;
        }
        return unit;
    }

    const char* end_;
};

void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// The text of a string that the scanner has accepted, quotes included in `quoted`.
std::string_view stringText(std::string_view quoted, bool escaped, std::string& scratch) {
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (!escaped) return inner;
    scratch.clear();
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] != '\\') {
            scratch += inner[i];
            continue;
        }
        const char kind = inner[++i];
        switch (kind) {
            case 'b': scratch += '\b'; break;
            case 'f': scratch += '\f'; break;
            case 'n': scratch += '\n'; break;
            case 'r': scratch += '\r'; break;
            case 't': scratch += '\t'; break;
            case 'u': {
                auto unit = [&] {
                    std::uint32_t u = 0;
                    for (int k = 0; k < 4; ++k) u = u * 16 + static_cast<std::uint32_t>(hexValue(inner[++i]));
                    return u;
                };
                std::uint32_t codePoint = unit();
                if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                    i += 2;  // the "\u" of the low surrogate
                    codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (unit() - 0xDC00);
                }
                appendUtf8(scratch, codePoint);
                break;
            }
            default: scratch += kind; break;  // '"', '\' and '/'
        }
    }
    return scratch;
}

// "status_code" as platform::json::asInteger reads the value the parser made of it.
std::optional<std::int64_t> integerValue(std::string_view number) {
    const bool integer = number.find_first_of(".eE") == std::string_view::npos;
    const bool negative = number.front() == '-';
    if (integer && number.size() - negative <= 18) {
        // Fits 64 bits whatever its digits: no conversion can fail.
        std::int64_t value = 0;
        for (char c : number.substr(negative)) value = value * 10 + (c - '0');
        return negative ? -value : value;
    }
    if (integer) {
        // The parser stores an integer that fits 64 bits as one, and falls back to a double otherwise.
        std::string buffer(number);
        errno = 0;
        if (number.front() == '-') {
            long long value = std::strtoll(buffer.c_str(), nullptr, 10);
            if (errno == 0) return value;
        } else {
            unsigned long long value = std::strtoull(buffer.c_str(), nullptr, 10);
            if (errno == 0) {
                if (value > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
                return static_cast<std::int64_t>(value);
            }
        }
    }
    const double d = Scanner::numberAsDouble(number);
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(d);
}

struct Member {
    Span value;
    Shape shape = Shape::other;
    bool escaped = false;  // for a string value
};

// Calls `each` with every element of an array of texts that the scanner accepted.
template <class Each>
void forEachText(Span array, std::string& scratch, Each&& each) {
    Scanner s(array.begin + 1, array.end);
    s.skipWhitespace();
    if (s.take(']')) return;
    for (;;) {
        const char* start = s.p;
        bool escaped;
        s.skipString(escaped);
        each(stringText({start, static_cast<std::size_t>(s.p - start)}, escaped, scratch));
        s.skipWhitespace();
        if (!s.take(',')) return;
        s.skipWhitespace();
    }
}

}  // namespace

std::optional<QuillonApi::Judgement> judgeAnswerBytes(std::string_view bytes, const BlockedCategories& blocked) {
    Scanner s(bytes.data(), bytes.data() + bytes.size());
    if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0xEF && !s.skipLiteral("\xEF\xBB\xBF"))
        return std::nullopt;
    s.skipWhitespace();
    // Anything but a non-empty object is no good answer, however well-formed.
    if (!s.take('{')) return std::nullopt;
    s.skipWhitespace();
    if (s.atEnd() || *s.p == '}') return std::nullopt;

    Member statusCode, statusMessage, categories;
    std::string keyScratch;
    for (;;) {
        const char* keyStart = s.p;
        bool escaped;
        if (s.atEnd() || *s.p != '"' || !s.skipString(escaped)) return std::nullopt;
        std::string_view key = stringText({keyStart, static_cast<std::size_t>(s.p - keyStart)}, escaped, keyScratch);
        s.skipWhitespace();
        if (!s.take(':')) return std::nullopt;
        s.skipWhitespace();
        Member member;
        member.value.begin = s.p;
        if (!s.skipValue(member.shape)) return std::nullopt;
        member.value.end = s.p;
        if (member.shape == Shape::string) {
            Scanner again(member.value.begin, member.value.end);
            again.skipString(member.escaped);
        }
        // Of repeated keys the last one counts, as in the parsed object.
        if (key == "status_code")
            statusCode = member;
        else if (key == "status_message")
            statusMessage = member;
        else if (key == "categories")
            categories = member;
        s.skipWhitespace();
        if (s.take(',')) {
            s.skipWhitespace();
            continue;
        }
        if (!s.take('}')) return std::nullopt;
        break;
    }
    s.skipWhitespace();
    if (!s.atEnd()) return std::nullopt;

    if (!statusCode.value.present()) return std::nullopt;
    const char first = *statusCode.value.begin;
    if (first != '-' && !isDigit(first)) return std::nullopt;
    const std::optional<std::int64_t> code = integerValue(statusCode.value.text());
    if (code != 0 && code != 1) return std::nullopt;

    // Candidates in order: the status message when the code is 1, then the categories; the blocked ones match.
    std::vector<std::string> matched;
    std::string scratch;
    auto consider = [&](std::string_view candidate) {
        if (blocked.contains(candidate)) matched.emplace_back(candidate);
    };
    if (code == 1 && statusMessage.value.present()) {
        if (statusMessage.shape == Shape::string)
            consider(stringText(statusMessage.value.text(), statusMessage.escaped, scratch));
        else if (statusMessage.shape == Shape::textArray)
            forEachText(statusMessage.value, scratch, consider);
    }
    if (categories.shape == Shape::textArray) forEachText(categories.value, scratch, consider);
    if (matched.empty()) return QuillonApi::Judgement{false, std::nullopt};
    return QuillonApi::Judgement{true, std::move(matched)};
}

}  // namespace selvane
