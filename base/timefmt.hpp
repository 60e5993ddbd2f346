// Timestamps with nanosecond precision over the whole range of years 1 to
// 9999, their RFC 3339 text as Go writes it (UTC, "Z", the fraction without
// trailing zeros), and the one way seconds since 1970 become a time of the
// system clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace base::timefmt {

// Time counts seconds since 1970 (negative before) and nanoseconds within the
// second. The default value is the zero time, midnight UTC of January 1 of year 1.
struct Time {
    static constexpr std::int64_t kZeroSeconds = -62135596800;
    std::int64_t seconds = kZeroSeconds;
    std::uint32_t nanos = 0;

    bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
    friend bool operator==(const Time&, const Time&) = default;
};

// now reads the system clock.
Time now();
// formatRFC3339Nano writes "2006-01-02T15:04:05.999999999Z" in UTC.
std::string formatRFC3339Nano(Time t);
// parseRFC3339 reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)".
std::optional<Time> parseRFC3339(std::string_view text);

// systemTime turns seconds and nanoseconds since 1970 into a time of the
// system clock. That clock counts nanoseconds in 64 bits, which reach only
// from 1677 to 2262, while file times and HTTP dates go up to the year 9999:
// a time beyond either end is held at that end, so it stays in the future
// (or the past) instead of wrapping around.
std::chrono::system_clock::time_point systemTime(std::int64_t seconds, std::int64_t nanos = 0);
inline std::chrono::system_clock::time_point systemTime(const timespec& t) {
    return systemTime(t.tv_sec, t.tv_nsec);
}
inline std::chrono::system_clock::time_point systemTime(std::chrono::sys_seconds t) {
    return systemTime(t.time_since_epoch().count());
}

}  // namespace base::timefmt
