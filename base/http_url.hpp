// Dates and URLs as HTTP writes them: IMF-fixdate, request targets, query
// components, host names and "host:port" addresses.
#pragma once

#include "base/error.hpp"

#include <chrono>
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
