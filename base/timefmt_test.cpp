/*
 * Checks systemTime inside the system clock's range, at its ends and far beyond them. Table rows
 * are converted and compared as HTTP dates, which show whole seconds; the checks after the loop
 * compare exact time points and also exercise the timespec and sys_seconds overloads. The expected
 * ends hold for a clock that counts 64-bit nanoseconds.
 */
#include "base/timefmt.hpp"

#include "base/http_url.hpp"

#include <gtest/gtest.h>

namespace base::timefmt {
namespace {

using namespace std::chrono;

std::int64_t unixSeconds(int y, unsigned m, unsigned d) {
    return sys_days(year(y) / m / d).time_since_epoch().count() * 86400;
}

TEST(SystemTime, HeldAtTheEndsOfTheClock) {
    constexpr std::string_view kLatest = "Fri, 11 Apr 2262 23:47:16 GMT";
    constexpr std::string_view kEarliest = "Tue, 21 Sep 1677 00:12:44 GMT";
    struct Case {
        std::int64_t seconds, nanos;
        std::string_view date;  // as a Last-Modified or cookie date
    };
    // The INT64_MAX and INT64_MIN rows push both arguments the same way, so they would overflow if
    // the carry were added before seconds were clamped.
    const Case cases[] = {
        {1'700'000'000, 999'999'999, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {0, 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, 0, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {1, -1, "Thu, 01 Jan 1970 00:00:00 GMT"},  // the nanoseconds carry
        {unixSeconds(2262, 4, 11), 0, "Fri, 11 Apr 2262 00:00:00 GMT"},
        {unixSeconds(2300, 1, 1), 0, kLatest},  // a file dated after 2262
        {unixSeconds(9999, 12, 31), 999'999'999, kLatest},
        {9'223'372'036, 999'999'999, kLatest},  // the last second, past its last nanosecond
        {INT64_MAX, INT64_MAX, kLatest},
        {unixSeconds(1500, 1, 1), 0, kEarliest},
        {INT64_MIN, INT64_MIN, kEarliest},
    };
    for (const auto& c : cases) {
        auto t = systemTime(c.seconds, c.nanos);
        EXPECT_EQ(base::http::httpDate(t), c.date) << c.seconds << " " << c.nanos;
    }
    EXPECT_EQ(systemTime(unixSeconds(2300, 1, 1)), system_clock::time_point::max());
    EXPECT_EQ(systemTime(timespec{1'700'000'000, 5}),
              system_clock::time_point(seconds(1'700'000'000) + nanoseconds(5)));
    // A day converts implicitly to sys_seconds, which selects that overload.
    EXPECT_EQ(systemTime(sys_days(year(9999) / 1 / 1)), system_clock::time_point::max());
}

}  // namespace
}  // namespace base::timefmt
