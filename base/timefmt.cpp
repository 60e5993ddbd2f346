/*
 * Converts between counts of seconds and nanoseconds, RFC 3339 text and time points of the system
 * clock. Formatting splits a count into a day and a time of day; parsing reads fields at fixed
 * positions, checks them and sums them back into a count less the zone offset. Text that does not
 * fit yields nullopt, while systemTime holds an unreachable time at the nearer end of the clock.
 * The functions share no state.
 */
#include "base/timefmt.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace base::timefmt {

namespace {

using namespace std::chrono;

// digits reads exactly n decimal digits at pos.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    // A field past the end is reported as missing, so parseRFC3339 may ask for every field of a
    // short text before looking at its length.
    if (pos + n > s.size()) {
        return std::nullopt;
    }
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return std::nullopt;
        }
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

Time now() {
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    Time t;
    t.seconds = ns / 1'000'000'000;
    t.nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
    return t;
}

system_clock::time_point systemTime(std::int64_t secs, std::int64_t nanos) {
    using Point = system_clock::time_point;
    // Rounding inward at both ends makes every whole second from kFirst to kLast convert to the
    // clock's duration without overflow.
    constexpr std::int64_t kLast = floor<seconds>(Point::max()).time_since_epoch().count();
    constexpr std::int64_t kFirst = ceil<seconds>(Point::min()).time_since_epoch().count();
    // Far outside the clock's range, where the carry below cannot overflow.
    constexpr std::int64_t kSlack = std::int64_t(1) << 40;
    secs = std::clamp(secs, kFirst - kSlack, kLast + kSlack);
    // The nanoseconds carried into whole seconds, so that they lie in [0, 1e9).
    secs += nanos / 1'000'000'000;
    // Division truncates toward zero, so a negative remainder borrows a second: 1 s and -1 ns
    // become 0 s and 999,999,999 ns.
    nanos %= 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    if (secs > kLast) {
        return Point::max();
    }
    if (secs < kFirst) {
        return Point::min();
    }
    Point whole(duration_cast<Point::duration>(seconds(secs)));
    // With 64-bit nanoseconds, second 9,223,372,036 has room for only 854,775,807 more. The room
    // is compared because the sum itself would overflow.
    auto part = duration_cast<Point::duration>(nanoseconds(nanos));
    // Less than a second to add: only the clock's last second can overflow.
    return secs == kLast && Point::max() - whole < part ? Point::max() : whole + part;
}

std::string formatRFC3339Nano(Time t) {
    // Rounding down keeps the time of day non-negative before 1970: -1 falls on December 31, 1969
    // at 23:59:59.
    auto days = floor<std::chrono::days>(sys_seconds(seconds(t.seconds)));
    year_month_day ymd(days);
    auto tod = seconds(t.seconds) - days.time_since_epoch();
    auto h = duration_cast<hours>(tod);
    auto m = duration_cast<minutes>(tod - h);
    auto sec = tod - h - m;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                          unsigned(ymd.month()), unsigned(ymd.day()), int(h.count()),
                          int(m.count()), int(sec.count()));
    std::string out(buf, static_cast<std::size_t>(n));
    if (t.nanos != 0) {
        char frac[16];
        // Padding to nine digits keeps leading zeros: 5,000,000 gives ".005000000", then ".005". A
        // nonzero digit stops the trimming before the point.
        std::snprintf(frac, sizeof frac, ".%09u", t.nanos);
        std::string f(frac);
        while (f.back() == '0') {
            f.pop_back();
        }
        out += f;
    }
    out += 'Z';
    return out;
}

std::optional<Time> parseRFC3339(std::string_view s) {
    auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
    auto h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
    // The field tests come first: seconds found at 17 and 18 prove that the separator positions
    // exist.
    if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
        return std::nullopt;
    }
    year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are consumed but dropped, so the fraction is truncated and
            // nanos cannot overflow.
            if (pos - start < 9) {
                nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            }
            ++pos;
        }
        if (pos == start) {
            return std::nullopt;
        }
        // Scales a short fraction to nanoseconds: ".5" reads as 5 and takes eight more factors of
        // ten.
        for (std::size_t k = std::min<std::size_t>(pos - start, 9); k < 9; ++k) {
            nanos *= 10;
        }
    }
    std::int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
        if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) {
            return std::nullopt;
        }
        // The offset is local time minus UTC and is subtracted below, so 01:00+02:00 becomes 23:00
        // UTC of the day before.
        offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) {
        return std::nullopt;
    }
    Time t;
    t.seconds = sys_days(ymd).time_since_epoch().count() * 86400LL + *h * 3600LL + *mi * 60LL +
                *se - offset;
    t.nanos = nanos;
    return t;
}

}  // namespace base::timefmt
