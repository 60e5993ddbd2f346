// Timestamps with nanosecond precision over the whole range of years 1 to
// 9999, and their RFC 3339 text as Go writes it (UTC, "Z", the fraction
// without trailing zeros).
#pragma once

#include <cstdint>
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

}  // namespace base::timefmt
