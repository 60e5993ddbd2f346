#include "base/json.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"

#include <cstdint>
#include <cstring>

#include <array>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace base::json {
namespace {

char* writeEscape(char* d, unsigned code) {
    d[0] = '\\';
    d[1] = 'u';
    d[2] = kLowerHex[(code >> 12) & 0xf];
    d[3] = kLowerHex[(code >> 8) & 0xf];
    d[4] = kLowerHex[(code >> 4) & 0xf];
    d[5] = kLowerHex[code & 0xf];
    return d + 6;
}

// Length of the valid UTF-8 sequence starting at p, or 0 when it is not valid.
std::size_t utf8Length(const char* p, const char* end) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    unsigned char c = b(0);
    std::size_t n = c < 0xc2 ? 0 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf5 ? 4 : 0;
    if (n == 0 || n > static_cast<std::size_t>(end - p)) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xc0) != 0x80) {
            return 0;
        }
    }
    if (n == 3 && ((c == 0xe0 && b(1) < 0xa0) || (c == 0xed && b(1) > 0x9f))) {
        return 0;  // overlong or surrogate
    }
    if (n == 4 && ((c == 0xf0 && b(1) < 0x90) || (c == 0xf4 && b(1) > 0x8f))) {
        return 0;
    }
    return n;
}

void appendNumber(std::string& out, double d) {
    // JSON has no way to write NaN or infinity.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.1 stays "0.1".
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, res.ptr);
}

// kPlain marks the bytes a JSON string carries as they are.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    // Bytes from 0x80 up stay false, which sends them to the UTF-8 check. '<', '>' and '&' are
    // valid in JSON but left out, so that a string cannot form HTML markup.
    for (int c = 0x20; c < 0x80; ++c) {
        t[static_cast<std::size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
    return t;
}();

}  // namespace

namespace {

// copyShort copies n bytes from src to d and returns the end: a call of
// memcpy costs more than the copy for the few bytes most runs have.
inline char* copyShort(char* d, const char* src, std::size_t n) {
    if (n >= 16) {
        std::memcpy(d, src, n);
    } else if (n >= 8) {
        std::memcpy(d, src, 8);  // two copies that may overlap
        std::memcpy(d + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(d, src, 4);
        std::memcpy(d + n - 4, src + n - 4, 4);
    } else if (n > 0) {
        d[0] = src[0];
        d[n / 2] = src[n / 2];
        d[n - 1] = src[n - 1];
    }
    return d + n;
}

// plainWord tells whether all 8 bytes of w are plain, 8 at a time: no byte
// below 0x20 or past ASCII, and none of " & < > \. Each test sets the high
// bit of some byte when one of the bytes matches (and never when none does).
inline bool plainWord(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = kOnes * 0x80;
    auto anyZero = [](std::uint64_t x) { return (x - kOnes) & ~x; };
    std::uint64_t bad = w | ((w - kOnes * 0x20) & ~w);  // past ASCII, or a control
    bad |= anyZero((w | kOnes * 0x04) ^ (kOnes * '&'));  // " (0x22) or & (0x26)
    bad |= anyZero((w | kOnes * 0x02) ^ (kOnes * '>'));  // < (0x3c) or > (0x3e)
    bad |= anyZero(w ^ (kOnes * '\\'));
    return (bad & kHigh) == 0;
}

inline std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// plainEnd is where the run of plain characters from p ends, stop at most.
inline const char* plainEnd(const char* p, const char* stop) {
    if (stop - p >= 8) {
        while (stop - p >= 8 && plainWord(load8(p))) {
            p += 8;
        }
        // Fewer than 8 left: the last 8 bytes overlap those found plain.
        if (stop - p < 8 && (p == stop || plainWord(load8(stop - 8)))) {
            return stop;
        }
    }
    while (p < stop && kPlain[static_cast<unsigned char>(*p)]) {
        ++p;
    }
    return p;
}

// writeChars writes the characters from p on, escaped, until it reaches stop
// (or the character that began before stop ends): at most 6 bytes for each
// byte read. It returns the end of what it wrote and moves p past what it read.
[[gnu::noinline]] char* writeChars(char* d, const char*& from, const char* stop, const char* end,
                                   WriteOptions opts) {
    // A local cursor: stores through d could alias one held by reference.
    const char* p = from;
    while (p < stop) {
        const char* run = p;
        p = plainEnd(p, stop);
        d = copyShort(d, run, static_cast<std::size_t>(p - run));
        if (p == stop) {
            break;
        }
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            if (auto esc = text::backslashEscape(c); !esc.empty()) {
                d[0] = esc[0];
                d[1] = esc[1];
                d += 2;
            } else {
                d = writeEscape(d, c);  // the other controls, "<", ">" and "&"
            }
            ++p;
            continue;
        }
        std::size_t n = utf8Length(p, end);
        if (n == 0) {
            d = writeEscape(d, 0xfffd);  // invalid UTF-8 becomes the replacement character
            ++p;
            continue;
        }
        if (opts.escapeLineSeparators && n == 3 && c == 0xe2 &&
            static_cast<unsigned char>(p[1]) == 0x80 &&
            (static_cast<unsigned char>(p[2]) & 0xfe) == 0xa8) {
            d = writeEscape(d, 0x2028 + (static_cast<unsigned char>(p[2]) - 0xa8));
        } else {
            std::memcpy(d, p, n);
            d += n;
        }
        p += n;
    }
    from = p;
    return d;
}

}  // namespace

char* writeString(char* d, std::string_view s, WriteOptions opts) {
    const char* p = s.data();
    const char* end = p + s.size();
    *d++ = '"';
    // Most texts are plain throughout: they never reach writeChars.
    const char* plain = plainEnd(p, end);
    d = copyShort(d, p, static_cast<std::size_t>(plain - p));
    if (plain != end) {
        d = writeChars(d, plain, end, end, opts);
    }
    *d++ = '"';
    return d;
}

char* writePlainString(char* d, std::string_view s) {
    *d++ = '"';
    d = copyShort(d, s.data(), s.size());
    *d++ = '"';
    return d;
}

void appendString(std::string& out, std::string_view s, WriteOptions opts) {
    const char* p = s.data();
    const char* end = p + s.size();
    const char* plain = plainEnd(p, end);
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    out.append(p, plain);
    p = plain;
    // The rest a piece at a time, so that a long text grows out by little
    // more than it takes.
    constexpr std::size_t kPiece = 4096;
    while (p < end) {
        const char* stop = p + std::min<std::size_t>(kPiece, static_cast<std::size_t>(end - p));
        std::size_t at = out.size();
        // A character begun before stop may run 3 bytes past it.
        out.resize(at + 6 * (static_cast<std::size_t>(stop - p) + 3));
        char* written = writeChars(out.data() + at, p, stop, end, opts);
        out.resize(static_cast<std::size_t>(written - out.data()));
    }
    out += '"';
}

// Calls itself for elements and members, so the stack depth grows with the nesting of the value.
void append(std::string& out, const boost::json::value& v, WriteOptions opts) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        // Both integer kinds are written directly, as a detour through double would lose digits
        // above 2^53.
        case boost::json::kind::int64:
            out += std::to_string(v.get_int64());
            break;
        case boost::json::kind::uint64:
            out += std::to_string(v.get_uint64());
            break;
        case boost::json::kind::double_:
            appendNumber(out, v.get_double());
            break;
        case boost::json::kind::string:
            appendString(out, v.get_string(), opts);
            break;
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                append(out, e, opts);
            }
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& m : v.get_object()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                appendString(out, m.key(), opts);
                out += ':';
                append(out, m.value(), opts);
            }
            out += '}';
            break;
        }
    }
}

std::string encode(const boost::json::value& v, WriteOptions opts) {
    std::string out;
    append(out, v, opts);
    out += '\n';
    return out;
}

// Sorts pointers, so values are copied only once, into the result. It depends on
// boost::json::object keeping insertion order. Only the top level is sorted; nested objects keep
// their order. Keys compare by bytes, so "B" comes before "a", and since they are unique the
// unstable sort still gives one fixed order.
boost::json::object sortedObject(const boost::json::object& table) {
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(table.size());
    for (const auto& m : table) {
        members.push_back(&m);
    }
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    boost::json::object out;
    out.reserve(members.size());
    for (auto* m : members) {
        out.emplace(m->key(), m->value());
    }
    return out;
}

}  // namespace base::json
