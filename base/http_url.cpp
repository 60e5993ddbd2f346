/*
 * Turns HTTP's text forms into values and back: dates, percent escapes, query parameters, request
 * targets, Host values and addresses. The functions keep no state between calls, and the readers
 * report bad input by nullopt, false or an Error. A date is tried against three layouts with a
 * fresh DateReader each, then toTime checks the calendar. The escape decoders share one helper and
 * differ only in how they read "+". parseTarget and validHostHeader settle the plain case by hand
 * and leave the rest to Boost.URL.
 */
#include "base/http_url.hpp"

#include "base/hex.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

namespace base::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// DateReader walks a date text; every step fails once one has failed.
struct DateReader {
    // The text still to be read. Each step that matches cuts its part off the front, so a complete
    // match needs both ok and an empty s at the end.
    std::string_view s;
    bool ok = true;

    bool literal(std::string_view lit) {
        // substr clamps its length, so a text shorter than lit compares unequal instead of reading
        // past the end.
        if (!ok || s.substr(0, lit.size()) != lit) {
            return ok = false;
        }
        s.remove_prefix(lit.size());
        return true;
    }
    // digits reads exactly n decimal digits.
    int digits(std::size_t n) {
        // The length is checked before any indexing. A failed read returns 0, which callers may go
        // on computing with, because they use no value before testing ok.
        if (!ok || s.size() < n) {
            ok = false;
            return 0;
        }
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9') {
                ok = false;
                return 0;
            }
            v = v * 10 + (s[i] - '0');
        }
        s.remove_prefix(n);
        return v;
    }
    // Returns the zero-based index of the first name that s starts with. A short name also matches
    // the front of a long one: on "Sunday, 06-Nov-94" the kDays table takes "Sun" and leaves "day,
    // ...", and the ", " expected next then fails, which sends the caller on to the next layout.
    template <std::size_t N>
    int oneOf(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; ok && i < N; ++i) {
            if (s.substr(0, names[i].size()) == names[i]) {
                s.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        }
        ok = false;
        return 0;
    }
    void clock(int& h, int& m, int& sec) {
        h = digits(2);
        literal(":");
        m = digits(2);
        literal(":");
        sec = digits(2);
    }
};

// Digits of the right count can still name no real date, so 31 February ends here as nullopt. Only
// upper bounds are tested for the clock, since DateReader::digits cannot return a negative number.
std::optional<std::chrono::sys_seconds> toTime(int year, int month, int day, int h, int m,
                                               int sec) {
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    // A leap second (60) is read as the second before the next minute, as strptime would.
    if (!ymd.ok() || h > 23 || m > 59 || sec > 60) {
        return std::nullopt;
    }
    // The parts are simply added up, so 23:59:60 gives the same value as 00:00:00 of the next day.
    return sys_days(ymd) + hours(h) + minutes(m) + seconds(sec);
}

}  // namespace

std::string httpDate(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // Written by hand: this runs for every file served, and printf is slow.
    char buf[29];
    // Writes both digits, with a leading zero for values under 10; v must lie in 0 to 99 to stay
    // within the digit characters.
    auto two = [](char* p, int v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    std::memcpy(buf, kDays[static_cast<std::size_t>(tm.tm_wday)].data(), 3);
    buf[3] = ',';
    buf[4] = ' ';
    two(buf + 5, tm.tm_mday);
    buf[7] = ' ';
    std::memcpy(buf + 8, kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), 3);
    buf[11] = ' ';
    int year = tm.tm_year + 1900;
    // The year is written as two pairs: 1994 gives 19 and then 94.
    two(buf + 12, (year / 100) % 100);
    two(buf + 14, year % 100);
    buf[16] = ' ';
    two(buf + 17, tm.tm_hour);
    buf[19] = ':';
    two(buf + 20, tm.tm_min);
    buf[22] = ':';
    two(buf + 23, tm.tm_sec);
    std::memcpy(buf + 25, " GMT", 4);
    // The 29 bytes are exactly the length of "Sun, 06 Nov 1994 08:49:37 GMT". There is no room for
    // a terminating NUL, so the length must be passed.
    return std::string(buf, sizeof buf);
}

// Each attempt starts again from the whole text and overwrites the numbers an earlier one left
// behind. Once a layout matches to the last character, toTime's answer is final: a date out of
// range gives nullopt without trying the other layouts.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
    int day = 0, month = 0, year = 0, h = 0, m = 0, sec = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    {
        DateReader r{text};
        r.oneOf(kDays);
        r.literal(", ");
        day = r.digits(2);
        r.literal(" ");
        // The table index starts at 0 and months at 1. After a failed match this yields 1, which
        // is dropped with the rest because ok is false.
        month = r.oneOf(kMonths) + 1;
        r.literal(" ");
        year = r.digits(4);
        r.literal(" ");
        r.clock(h, m, sec);
        r.literal(" GMT");
        if (r.ok && r.s.empty()) {
            return toTime(year, month, day, h, m, sec);
        }
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year names the
    // century that puts it no more than 50 years ahead.
    {
        DateReader r{text};
        r.oneOf(kLongDays);
        r.literal(", ");
        day = r.digits(2);
        r.literal("-");
        month = r.oneOf(kMonths) + 1;
        r.literal("-");
        int yy = r.digits(2);
        r.literal(" ");
        r.clock(h, m, sec);
        r.literal(" GMT");
        if (r.ok && r.s.empty()) {
            std::time_t now = std::time(nullptr);
            std::tm tm{};
            gmtime_r(&now, &tm);
            int thisYear = tm.tm_year + 1900;
            // Assume this century first, then step back if that is too far off. In 2025, "94"
            // becomes 2094, which is past 2075, so it is read as 1994, while "75" stays 2075.
            year = (thisYear / 100) * 100 + yy;
            if (year > thisYear + 50) {
                year -= 100;
            }
            return toTime(year, month, day, h, m, sec);
        }
    }
    // asctime: "Sun Nov  6 08:49:37 1994".
    {
        DateReader r{text};
        r.oneOf(kDays);
        r.literal(" ");
        month = r.oneOf(kMonths) + 1;
        r.literal(" ");
        // This layout pads a one-digit day with a blank. The literal above took the first blank of
        // "Nov  6", so a second one here means that exactly one digit follows; "Nov 16" takes the
        // other branch.
        if (!r.s.empty() && r.s.front() == ' ') {
            r.s.remove_prefix(1);
            day = r.digits(1);
        } else {
            day = r.digits(2);
        }
        r.literal(" ");
        r.clock(h, m, sec);
        r.literal(" ");
        year = r.digits(4);
        if (r.ok && r.s.empty()) {
            return toTime(year, month, day, h, m, sec);
        }
    }
    return std::nullopt;
}

void appendPercentEncoded(std::string& out, std::string_view text, const CharSet& raw) {
    for (char ch : text) {
        // char may be signed, and a byte such as 0xC3 would then be negative and spoil both the
        // table index and the shift. As unsigned it splits into 12 and 3 and is written "%C3".
        auto c = static_cast<unsigned char>(ch);
        // The raw table is asked first, so a set that lists the space keeps it even when
        // spaceAsPlus is on.
        if (raw.raw(c)) {
            out += ch;
        } else if (c == ' ' && raw.spaceAsPlus()) {
            out += '+';
        } else {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 15];
        }
    }
}

std::string percentEncode(std::string_view text, const CharSet& raw) {
    std::string out;
    // A lower bound: each byte yields at least one character, and an escaped one yields three.
    out.reserve(text.size());
    appendPercentEncoded(out, text, raw);
    return out;
}

bool validEscapes(std::string_view s) {
    return boost::urls::make_pct_string_view(s).has_value();
}

namespace {

// The escapes are checked before decoding, by the same test as validEscapes, so the two agree on
// what is malformed. Only a literal "+" depends on plusIsBlank; "%2B" gives "+" either way. The
// result may hold NUL bytes, from "%00".
std::optional<std::string> decodeEscapes(std::string_view s, bool plusIsBlank) {
    auto pct = boost::urls::make_pct_string_view(s);
    if (!pct) {
        return std::nullopt;
    }
    boost::urls::encoding_opts opt;
    opt.space_as_plus = plusIsBlank;
    return pct->decode(opt);
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
    return decodeEscapes(s, true);
}

std::optional<std::string> pathUnescape(std::string_view s) {
    return decodeEscapes(s, false);
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
    // Query parameters as forms write them: "&"-separated, "+" for a blank.
    std::string_view rest = rawQuery;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        auto eq = pair.find('=');
        auto k = percentDecode(pair.substr(0, eq));
        // Names are compared after decoding, so "a%62=1" answers to the key "ab". A pair whose
        // name has a bad escape is skipped and does not fail the whole query.
        if (!k || *k != key) {
            continue;
        }
        // A bare "flag" counts as present with an empty value, just like "flag=".
        if (eq == std::string_view::npos) {
            return std::string();
        }
        // A value that does not decode is passed over and the search goes on: for the key "a",
        // "a=%4&a=2" gives "2".
        if (auto v = percentDecode(pair.substr(eq + 1))) {
            return v;
        }
    }
    return std::nullopt;
}

std::optional<Target> parseTarget(std::string_view target) {
    if (target == "*") {
        return Target{"*", ""};
    }
    if (target.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::optional<Target> out;
    // Fast path for the common case: an origin-form target with nothing to decode.
    if (!target.empty() && target.front() == '/') {
        auto q = target.find('?');
        std::string_view path = target.substr(0, q);
        // Bytes past ASCII fail this test whether char is signed (they are negative, so not above
        // 0x20) or unsigned (they are not below 0x7f), and so go to the parser.
        bool plain = std::all_of(path.begin(), path.end(), [](char c) {
            return c > 0x20 && c < 0x7f && c != '%' && c != '#';
        });
        // "/a?b=%20c" ends here as path "/a" and query "b=%20c". Escapes in the query don't rule
        // out the fast path, because the query is handed on raw.
        if (plain && target.find('#') == std::string_view::npos) {
            return Target{std::string(path), q == std::string_view::npos
                                                 ? std::string()
                                                 : std::string(target.substr(q + 1))};
        }
    }
    if (auto origin = boost::urls::parse_origin_form(target)) {
        out = Target{std::string(origin->path()), std::string(origin->encoded_query())};
    } else if (auto abs = boost::urls::parse_absolute_uri(target)) {
        std::string p(abs->path());
        out = Target{p.empty() ? "/" : p, std::string(abs->encoded_query())};
    }
    // "%00" would let a path end early wherever it meets C's strings.
    if (out && out->path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return out;
}

bool validHostHeader(std::string_view host) {
    if (host.empty()) {
        return true;  // RFC 9112 allows an empty Host when the target has no authority
    }
    // The common case, a plain name or IPv4 address with an optional port,
    // needs no parser.
    auto colon = host.find(':');
    std::string_view name = host.substr(0, colon);
    std::string_view port =
        colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
    bool plainName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-';
    });
    // all_of is true for an empty range, so a missing port and a bare trailing colon both pass.
    // "[::1]:80" is cut at its first colon, leaving "[" as the name, and therefore goes to the
    // parser.
    bool plainPort =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (plainName && plainPort) {
        return true;
    }
    // Otherwise the authority grammar of a URL: a registered name, an IPv4 or
    // a bracketed IPv6 address, and an optional port; no user information.
    auto auth = boost::urls::parse_authority(host);
    return auth && !auth->has_userinfo();
}

Result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view address) {
    // The last colon is the separator, since a bracketed IPv6 host holds colons of its own.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return Error::msg("address " + std::string(address) + ": missing port in address");
    }
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        // A lone "[" is refused here too, as its last character is "[" itself. The host therefore
        // has at least two characters below, and size() - 2 cannot wrap round.
        if (host.back() != ']') {
            return Error::msg("address " + std::string(address) + ": missing ']' in address");
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return Error::msg("address " + std::string(address) + ": too many colons in address");
    }
    // from_chars stops at the first character that is no digit, so "80x" is caught by comparing
    // the end pointer. The range must be checked before the cast, which would turn 65536 into 0.
    // An empty host is accepted: ":8080" gives "" and 8080.
    unsigned value = 0;
    auto res = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || res.ec != std::errc() || res.ptr != port.data() + port.size() ||
        value > 65535) {
        return Error::msg("address " + std::string(address) + ": invalid port");
    }
    return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace base::http
