#include "base/json.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"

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

void appendEscape(std::string& out, unsigned code) {
    out += "\\u";
    out += kLowerHex[(code >> 12) & 0xf];
    out += kLowerHex[(code >> 8) & 0xf];
    out += kLowerHex[(code >> 4) & 0xf];
    out += kLowerHex[code & 0xf];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t n = c < 0xc2 ? 0 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf5 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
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
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, res.ptr);
}

// kPlain marks the bytes a JSON string carries as they are.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) {
        t[static_cast<std::size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
    return t;
}();

}  // namespace

void appendString(std::string& out, std::string_view s, WriteOptions opts) {
    std::size_t plain = 0;
    while (plain < s.size() && kPlain[static_cast<unsigned char>(s[plain])]) {
        ++plain;
    }
    if (plain == s.size()) {
        // Most texts need no escape: one growth of out, then plain copies.
        std::size_t at = out.size();
        out.resize(at + s.size() + 2);
        char* d = out.data() + at;
        d[0] = '"';
        std::memcpy(d + 1, s.data(), s.size());
        d[s.size() + 1] = '"';
        return;
    }
    out += '"';
    out.append(s.data(), plain);
    std::size_t i = plain;
    while (i < s.size()) {
        // Copy runs of plain characters at once.
        std::size_t run = i;
        while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) {
            ++run;
        }
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (auto esc = text::backslashEscape(c); !esc.empty()) {
                out += esc;
            } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                appendEscape(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\\ufffd";  // invalid UTF-8 becomes the replacement character
            ++i;
            continue;
        }
        if (opts.escapeLineSeparators && n == 3 && c == 0xe2 &&
            static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
            appendEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) - 0xa8));
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

void append(std::string& out, const boost::json::value& v, WriteOptions opts) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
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
