// JSON output with the system's rules: compact, "<" ">" "&" escaped, members of
// records in the order they were added, members of tables in byte order.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace base::json {

struct WriteOptions {
    // Escape U+2028 and U+2029 too (for documents that end up inside scripts).
    bool escapeLineSeparators = true;
};

// append writes one compact JSON value. Objects keep their insertion order, so a
// record is built member by member in declaration order; use sortedObject for tables.
void append(std::string& out, const boost::json::value& v, WriteOptions opts = {});
void appendString(std::string& out, std::string_view s, WriteOptions opts = {});

// encode returns the value followed by one line feed, as every JSON answer is written.
std::string encode(const boost::json::value& v, WriteOptions opts = {});

// sortedObject returns a copy of a key/value table with its members in ascending byte order.
boost::json::object sortedObject(const boost::json::object& table);

}  // namespace base::json
