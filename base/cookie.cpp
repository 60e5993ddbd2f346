/*
 * Turns a Set-Cookie value into a Cookie and back. The reader splits the line at semicolons, takes
 * the first piece as name and value, and works through the rest as attributes. A bad first piece
 * ends the parse, while a bad attribute only skips its own turn in the loop. One byte check covers
 * the cookie's value and the attributes' values alike, which is what lets the writer append them
 * without escaping.
 */
#include "base/cookie.hpp"

#include "base/http_url.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace base::http {

namespace {

bool isTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Non-ASCII bytes fail either way: where char is signed they are negative and fail the first test,
// where it is unsigned they fail the second.
bool validCookieValueByte(char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// cookieValue strips the quotes of a quoted value (where allowed) and checks its bytes.
std::optional<std::string_view> cookieValue(std::string_view raw, bool allowQuotes, bool& quoted) {
    quoted = false;
    // The size test keeps a lone double quote from counting as both ends; it stays in raw and
    // fails the byte check.
    if (allowQuotes && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
        quoted = true;
    }
    for (char c : raw) {
        if (!validCookieValueByte(c)) {
            return std::nullopt;
        }
    }
    return raw;
}

}  // namespace

std::optional<Cookie> parseSetCookie(std::string_view line) {
    std::vector<std::string_view> parts;
    line = text::trimSpace(line);
    while (true) {
        auto semi = line.find(';');
        // Without a further semicolon semi is npos and substr takes the whole rest, so parts has
        // at least one entry even for an empty line.
        parts.push_back(line.substr(0, semi));
        if (semi == std::string_view::npos) {
            break;
        }
        line = line.substr(semi + 1);
    }
    std::string_view first = text::trimSpace(parts[0]);
    auto eq = first.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    Cookie c;
    std::string_view name = text::trimSpace(first.substr(0, eq));
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
        return std::nullopt;
    }
    // The value is not trimmed on its left, so "a = b" gives " b", and quotes count only when they
    // touch the equals sign.
    auto value = cookieValue(first.substr(eq + 1), true, c.quoted);
    if (!value) {
        return std::nullopt;
    }
    c.name = name;
    c.value = *value;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::string_view part = text::trimSpace(parts[i]);
        if (part.empty()) {
            continue;
        }
        auto aeq = part.find('=');
        std::string_view attrName = part.substr(0, aeq);
        if (!std::all_of(attrName.begin(), attrName.end(),
                         [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
            continue;
        }
        std::string attr = text::toLower(attrName);
        bool ignored = false;
        std::string_view rawValue =
            aeq == std::string_view::npos ? std::string_view() : part.substr(aeq + 1);
        // Quotes are not stripped from an attribute, so Path="/x" fails the byte check and is
        // dropped while the cookie stays.
        auto val = cookieValue(rawValue, false, ignored);
        if (!val) {
            continue;
        }
        // A repeated SameSite overwrites the earlier one, even when its word is unknown and resets
        // the field to unset.
        if (attr == "samesite") {
            std::string v = text::toLower(*val);
            c.sameSite = v == "lax" ? SameSite::lax
                         : v == "strict" ? SameSite::strict
                         : v == "none"   ? SameSite::none
                                         : SameSite::unset;
        } else if (attr == "secure") {
            c.secure = true;
        } else if (attr == "httponly") {
            c.httpOnly = true;
        } else if (attr == "domain") {
            c.domain = *val;
        } else if (attr == "max-age") {
            std::string_view digits = *val;
            // from_chars reads a minus sign but not a plus, so the plus is skipped by hand.
            if (!digits.empty() && digits.front() == '+') {
                digits.remove_prefix(1);
            }
            long long secs = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
            // Only a nonzero number is refused for its leading zero: "010" is dropped, while "0"
            // and "00" both count as zero.
            bool leadingZero = !val->empty() && val->front() == '0' && secs != 0;
            // An overflow sets ec, and "5s" leaves p short of the end; in both cases maxAge keeps
            // what it had.
            if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() ||
                leadingZero) {
                continue;
            }
            // A given zero must not be stored as 0, which would read as no Max-Age at all; it
            // becomes -1 and is written back as Max-Age=0.
            c.maxAge = secs <= 0 ? -1 : secs;
        } else if (attr == "expires") {
            c.expires = parseHttpDate(*val);
        } else if (attr == "path") {
            c.path = *val;
        } else if (attr == "partitioned") {
            c.partitioned = true;
        }
    }
    return c;
}

std::string serializeCookie(const Cookie& c) {
    std::string out = c.name + "=";
    // A space or comma forces quotes even on a value that came without them, so b c,d goes out as
    // "b c,d".
    bool quote = c.quoted || c.value.find_first_of(" ,") != std::string::npos;
    out += quote ? "\"" + c.value + "\"" : c.value;
    if (!c.path.empty()) {
        out += "; Path=" + c.path;
    }
    if (!c.domain.empty()) {
        // A leading dot is what RFC 2109 wrote; RFC 6265 ignores it.
        out += "; Domain=";
        out += c.domain.front() == '.' ? c.domain.substr(1) : c.domain;
    }
    // Years before 1601 cannot be written as a cookie date.
    constexpr auto kEarliest = std::chrono::sys_days(std::chrono::year(1601) / 1 / 1);
    // The comparison uses the stored seconds, before the conversion to the system clock, whose
    // range can be narrower.
    if (c.expires && *c.expires >= kEarliest) {
        out += "; Expires=" + httpDate(timefmt::systemTime(*c.expires));
    }
    if (c.maxAge > 0) {
        out += "; Max-Age=" + std::to_string(c.maxAge);
    } else if (c.maxAge < 0) {
        out += "; Max-Age=0";
    }
    if (c.httpOnly) {
        out += "; HttpOnly";
    }
    if (c.secure) {
        out += "; Secure";
    }
    switch (c.sameSite) {
        case SameSite::lax:
            out += "; SameSite=Lax";
            break;
        case SameSite::strict:
            out += "; SameSite=Strict";
            break;
        case SameSite::none:
            out += "; SameSite=None";
            break;
        case SameSite::unset:
            break;
    }
    if (c.partitioned) {
        out += "; Partitioned";
    }
    return out;
}

}  // namespace base::http
