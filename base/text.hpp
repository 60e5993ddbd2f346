// Small text helpers: ASCII trims and case folds, the ones HTTP and the
// configuration readers need.
#pragma once

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

// isBlank: space or horizontal tab (HTTP's optional white space).
constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// isSpace: the ASCII white space of C's isspace.
constexpr bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

template <class Pred>
constexpr std::string_view trimIf(std::string_view s, Pred p) {
    while (!s.empty() && p(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && p(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// trimBlanks removes spaces and tabs at both ends.
constexpr std::string_view trimBlanks(std::string_view s) {
    return trimIf(s, isBlank);
}

// trimSpace removes ASCII white space at both ends.
constexpr std::string_view trimSpace(std::string_view s) {
    return trimIf(s, isSpace);
}

constexpr char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string toLower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
    return out;
}

// iequals compares ASCII texts without regard to case.
inline bool iequals(std::string_view a, std::string_view b) {
    return boost::beast::iequals(a, b);
}

// backslashEscape is the two-character escape that Go-style quoting and JSON
// share for c ("\\n" for a line feed), or "" when c has none.
inline std::string_view backslashEscape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return {};
    }
}

// parseUint reads a whole text as a decimal number without sign.
inline std::optional<std::uint64_t> parseUint(std::string_view s) {
    std::uint64_t v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// validUTF8: well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
inline bool validUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3f);
        }
        // No overlong forms, no surrogates, nothing past U+10FFFF.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
            cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += n;
    }
    return true;
}

}  // namespace base::text
