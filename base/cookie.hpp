// Set-Cookie lines as RFC 6265 has them, read and written the way Go's
// net/http does: a line that does not name a valid cookie is refused whole,
// an attribute that is unknown or malformed is dropped, and the known ones
// are written back in one fixed order and spelling.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base::http {

enum class SameSite { unset, lax, strict, none };

struct Cookie {
    std::string name;
    std::string value;
    bool quoted = false;  // the value came in double quotes, and goes out in them
    std::string path;
    std::string domain;
    std::optional<std::chrono::sys_seconds> expires;
    long long maxAge = 0;  // 0: none given; -1: expire now
    bool httpOnly = false;
    bool secure = false;
    bool partitioned = false;
    SameSite sameSite = SameSite::unset;
};

// parseSetCookie reads one Set-Cookie value; nullopt when its name or value is invalid.
std::optional<Cookie> parseSetCookie(std::string_view line);

// serializeCookie writes a cookie as a Set-Cookie value. Its texts must hold
// only what parseSetCookie lets through: no control byte, double quote,
// semicolon or backslash.
std::string serializeCookie(const Cookie& c);

}  // namespace base::http
