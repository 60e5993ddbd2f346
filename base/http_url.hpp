// Dates and URLs as HTTP writes them: IMF-fixdate, percent escapes, request
// targets, query components, host names and "host:port" addresses.
#pragma once

#include "base/error.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base::http {

// httpDate formats a time as an HTTP date (IMF-fixdate).
std::string httpDate(std::chrono::system_clock::time_point t);
// parseHttpDate reads IMF-fixdate, RFC 850 and asctime forms to the second.
// Years must have four digits (two in RFC 850); nullopt for anything else.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// CharSet says how percentEncode writes each byte: the bytes it leaves as
// they are (a table built at compile time from the characters listed), and
// whether a space becomes "+", as forms write a query. Every other byte
// becomes "%" and two upper-case hexadecimal digits.
class CharSet {
public:
    constexpr CharSet() = default;
    constexpr explicit CharSet(std::string_view chars) {
        for (char c : chars) {
            raw_[static_cast<unsigned char>(c)] = true;
        }
    }
    // range holds the bytes from first to last, both included.
    static constexpr CharSet range(unsigned char first, unsigned char last) {
        CharSet s;
        for (unsigned c = first; c <= last; ++c) {
            s.raw_[c] = true;
        }
        return s;
    }
    constexpr CharSet operator+(const CharSet& other) const {
        CharSet s = *this;
        for (std::size_t c = 0; c < 256; ++c) {
            s.raw_[c] = raw_[c] || other.raw_[c];
        }
        return s;
    }
    constexpr CharSet operator-(const CharSet& other) const {
        CharSet s = *this;
        for (std::size_t c = 0; c < 256; ++c) {
            s.raw_[c] = raw_[c] && !other.raw_[c];
        }
        return s;
    }
    constexpr CharSet withSpaceAsPlus() const {
        CharSet s = *this;
        s.spaceAsPlus_ = true;
        return s;
    }

    constexpr bool raw(unsigned char c) const { return raw_[c]; }
    constexpr bool spaceAsPlus() const { return spaceAsPlus_; }

private:
    std::array<bool, 256> raw_{};
    bool spaceAsPlus_ = false;
};

inline constexpr CharSet kAlphaNum =
    CharSet::range('a', 'z') + CharSet::range('A', 'Z') + CharSet::range('0', '9');
// kUnreserved: what RFC 3986 never needs escaped.
inline constexpr CharSet kUnreserved = kAlphaNum + CharSet("-._~");
// kQueryComponent: one key or value of a form-encoded query.
inline constexpr CharSet kQueryComponent = kUnreserved.withSpaceAsPlus();
// kPathSegment: one segment of a path, so "/" is escaped (Go's url.PathEscape).
inline constexpr CharSet kPathSegment = kUnreserved + CharSet("$&+:=@");
// kPath: a whole path, its separators raw (Go's URL.EscapedPath).
inline constexpr CharSet kPath = kPathSegment + CharSet(",/;");
// kAttrChar: what RFC 8187's attr-char holds raw in a header parameter's
// extended value (filename*=utf-8''...).
inline constexpr CharSet kAttrChar = kAlphaNum + CharSet("!#$&+-.^_`|~");

// percentEncode escapes every byte of text that raw does not keep.
std::string percentEncode(std::string_view text, const CharSet& raw);
// appendPercentEncoded is percentEncode writing onto the end of out.
void appendPercentEncoded(std::string& out, std::string_view text, const CharSet& raw);

// validEscapes reports whether every "%" in s begins an escape of two
// hexadecimal digits.
bool validEscapes(std::string_view s);

// percentDecode decodes a query component ("+" is a blank); nullopt on a bad escape.
std::optional<std::string> percentDecode(std::string_view s);

// pathUnescape decodes a path segment ("+" stays "+"); nullopt on a bad escape.
std::optional<std::string> pathUnescape(std::string_view s);

// queryValue returns the first value of a parameter in a raw query, if present.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

struct Target {
    std::string path;   // percent-decoded
    std::string query;  // raw, without "?"
};

// parseTarget reads an origin-form, absolute-form or "*" request target.
// A target whose path holds or decodes to a NUL byte is refused.
std::optional<Target> parseTarget(std::string_view target);

// validHostHeader reports whether a Host value is a host (with an optional
// port) that a URL could hold.
bool validHostHeader(std::string_view host);

// splitHostPort splits "host:port" (with "[v6]:port").
Result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view address);

}  // namespace base::http
