// Reading JSON documents the way Go's encoding/json fills a struct: member
// names match without regard to case (a later member wins), null leaves a
// field as it is, and a value of the wrong kind is an error.
#pragma once

#include "base/error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace base::json {

// member finds the member a Go struct field of this name would take, or nullptr.
const boost::json::value* member(const boost::json::object& o, std::string_view key);

// typeError is the error of a member of the wrong kind.
Error typeError(std::string_view key, std::string_view type);

// The readers take one member's value; null leaves the field unchanged.
Status readString(const boost::json::value& v, std::string_view key, std::string& out);
Status readInt64(const boost::json::value& v, std::string_view key, std::int64_t& out);
Status readBool(const boost::json::value& v, std::string_view key, bool& out);

// readMember* look the member up first; an absent member leaves the field too.
Status readMemberString(const boost::json::object& o, std::string_view key, std::string& out);
Status readMemberInt64(const boost::json::object& o, std::string_view key, std::int64_t& out);

}  // namespace base::json
