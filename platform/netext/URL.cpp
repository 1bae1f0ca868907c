/*
 * Checks a text against RFC 3986's absolute URL shape by taking it apart from the outside in:
 * scheme, then fragment, query, authority and path, each checked with the byte class it allows.
 * The authority parse picks out the host, which is unescaped and kept beside the unchanged text.
 * IP literal hosts go through the small IPv4, IPv6 and IPvFuture grammars below. Nothing is
 * normalised: the URL keeps the exact text it was given.
 */
#include "platform/netext/URL.h"
#include "platform/text/Utf8.h"

#include <cstdint>

namespace platform::netext {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only called on bytes that isHex accepted; OR-ing 0x20 folds 'A'-'F' onto 'a'-'f', so 'C' gives
// 12.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSubDelim(char c) {
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

// True when every byte is unreserved, a sub-delimiter, one of `extra`, or part of a "%" escape.
bool onlyAllowed(std::string_view text, std::string_view extra) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // An escape needs two more bytes: for "%4" at i = 0, i + 2 = 2 is not below the size
            // 2, so it fails; "%41" passes and the loop skips both digits.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

bool isPathText(std::string_view text) { return onlyAllowed(text, ":@/"); }
bool isQueryText(std::string_view text) { return onlyAllowed(text, ":@/?"); }

bool isDecOctet(std::string_view t) {
    if (t.empty() || t.size() > 3) return false;
    for (char c : t)
        if (!isDigit(c)) return false;
    // A leading zero is refused, so "01" is no octet while "0" is; at most three digits keep v
    // within 999 before the range check.
    if (t.size() > 1 && t[0] == '0') return false;
    int v = 0;
    for (char c : t) v = v * 10 + (c - '0');
    return v <= 255;
}

bool isIPv4(std::string_view t) {
    // The first three parts must end at a dot and the last must have none, so "1.2.3.4.5" fails on
    // its fourth part.
    for (int part = 0; part < 4; ++part) {
        size_t dot = t.find('.');
        if (part < 3) {
            if (dot == std::string_view::npos || !isDecOctet(t.substr(0, dot))) return false;
            t.remove_prefix(dot + 1);
        } else if (dot != std::string_view::npos || !isDecOctet(t)) {
            return false;
        }
    }
    return true;
}

// Counts the 16-bit units of a run of groups separated by ":", the last of which may be an IPv4 address
// when `mayEndInIPv4`; -1 when malformed. An empty run has no units.
int ipv6Units(std::string_view run, bool mayEndInIPv4) {
    if (run.empty()) return 0;
    int units = 0;
    while (true) {
        size_t colon = run.find(':');
        std::string_view group = run.substr(0, colon);
        if (colon == std::string_view::npos) {
            if (mayEndInIPv4 && group.find('.') != std::string_view::npos) return isIPv4(group) ? units + 2 : -1;
        }
        if (group.empty() || group.size() > 4) return -1;
        for (char c : group)
            if (!isHex(c)) return -1;
        ++units;
        if (colon == std::string_view::npos) return units;
        run.remove_prefix(colon + 1);
    }
}

bool isIPv6(std::string_view t) {
    size_t gap = t.find("::");
    if (gap == std::string_view::npos) return ipv6Units(t, true) == 8;
    std::string_view before = t.substr(0, gap);
    std::string_view after = t.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return false;
    int a = ipv6Units(before, false);
    int b = ipv6Units(after, true);
    // The "::" stands for at least one zero unit, so the written units may total at most seven:
    // "2001:db8::7" has 2 before it and 1 after.
    return a >= 0 && b >= 0 && a + b <= 7;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIPvFuture(std::string_view t) {
    if (t.size() < 4 || (t[0] != 'v' && t[0] != 'V')) return false;
    size_t dot = t.find('.', 1);
    // Needs at least one hex digit after the "v" and at least one byte after the dot, as in
    // "v1.x".
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == t.size()) return false;
    for (size_t i = 1; i < dot; ++i)
        if (!isHex(t[i])) return false;
    for (char c : t.substr(dot + 1))
        if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    return true;
}

// An IPv6 address, optionally with a zone ("%25" and the escaped zone name) as link-local literals carry.
bool isIPLiteral(std::string_view t) {
    if (isIPvFuture(t)) return true;
    size_t zone = t.find('%');
    if (zone == std::string_view::npos) return isIPv6(t);
    std::string_view name = t.substr(zone);
    // The zone must start with "%25" and have a non-empty name of unreserved bytes or escapes, as
    // in "fe80::1%25en0".
    if (name.size() <= 3 || name.substr(0, 3) != "%25" || !onlyAllowed(name.substr(3), "")) return false;
    for (char c : name.substr(3))
        if (isSubDelim(c)) return false;
    return isIPv6(t.substr(0, zone));
}


// Escapes were checked by the parser, so every "%" is followed by two hex digits.
std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    // Escapes may decode to bytes that are not UTF-8; the host is then absent while the URL stays
    // valid.
    if (!text::isValidUtf8(out)) return std::nullopt;
    return out;
}

struct Authority {
    bool valid = false;
    std::optional<std::string> host;
};

Authority parseAuthority(std::string_view authority) {
    Authority result;
    size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        // User info may hold ':' and escapes; it is dropped and never reaches the host.
        if (!onlyAllowed(authority.substr(0, at), ":")) return result;
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view port;
    bool literal = !authority.empty() && authority.front() == '[';
    if (literal) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return result;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            // After ']' only ':' and a port may follow.
            if (rest.front() != ':') return result;
            port = rest.substr(1);
        }
        if (!isIPLiteral(host)) return result;
    } else {
        // Without brackets the first ':' starts the port, so a bare "2001:db8::1" fails when
        // "db8::1" meets the port's digit check.
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (!onlyAllowed(host, "")) return result;
    }
    // An empty port, as in "host:", is accepted.
    for (char c : port)
        if (!isDigit(c)) return result;
    result.valid = true;
    if (!host.empty()) result.host = unescaped(host);
    return result;
}

}  // namespace

std::optional<URL> URL::fromString(std::string_view text) {
    size_t colon = text.find(':');
    // The scheme is every byte before the first ':' and must start with a letter.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;

    std::string_view rest = text.substr(colon + 1);
    size_t hash = rest.find('#');
    // The fragment is cut off before the query is looked for, so a '?' inside "#a?b" stays in the
    // fragment.
    if (hash != std::string_view::npos) {
        if (!isQueryText(rest.substr(hash + 1))) return std::nullopt;
        rest = rest.substr(0, hash);
    }
    size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        if (!isQueryText(rest.substr(question + 1))) return std::nullopt;
        rest = rest.substr(0, question);
    }

    std::optional<std::string> host;
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        // The authority runs to the first '/' of what is left; the path keeps that '/'.
        size_t slash = rest.find('/');
        Authority authority = parseAuthority(rest.substr(0, slash));
        if (!authority.valid) return std::nullopt;
        host = std::move(authority.host);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!isPathText(rest)) return std::nullopt;
    return URL(std::string(text), std::move(host));
}

}  // namespace platform::netext
