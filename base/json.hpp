// JSON output with the system's rules: compact, "<" ">" "&" escaped, members of
// records in the order they were added, members of tables in byte order.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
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

// maxStringSize is the most that writeString writes for a text of n bytes:
// every byte as a six-character escape, and the quotes.
constexpr std::size_t maxStringSize(std::size_t n) {
    return 6 * n + 2;
}
// writeString is appendString writing at out, which has room for
// maxStringSize(s.size()) bytes, for a writer that reserves its room once for
// several values; it returns the end of what it wrote.
char* writeString(char* out, std::string_view s, WriteOptions opts = {});
// writePlainString is writeString for a text known to need no escape
// (s.size() + 2 bytes of room).
char* writePlainString(char* out, std::string_view s);

// encode returns the value followed by one line feed, as every JSON answer is written.
std::string encode(const boost::json::value& v, WriteOptions opts = {});

// sortedObject returns a copy of a key/value table with its members in ascending byte order.
boost::json::object sortedObject(const boost::json::object& table);

}  // namespace base::json
