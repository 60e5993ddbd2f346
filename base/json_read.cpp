/*
 * Copies single values out of a parsed JSON document into variables the caller already holds. The
 * readMember functions look a member up by name and hand its value to the matching reader, which
 * checks the kind before it assigns, so an error leaves the output as it was.
 */
#include "base/json_read.hpp"

#include "base/text.hpp"

namespace base::json {

const boost::json::value* member(const boost::json::object& o, std::string_view key) {
    const boost::json::value* found = nullptr;
    // The scan runs to the end even after a match, so looking up "id" in {"ID":1,"id":2} yields
    // the 2. The returned pointer refers into the object.
    for (const auto& m : o) {
        if (text::iequals(m.key(), key)) {
            found = &m.value();
        }
    }
    return found;
}

Error typeError(std::string_view key, std::string_view type) {
    return Error::msg("json: cannot unmarshal into field " + std::string(key) + " of type " +
                      std::string(type));
}

Status readString(const boost::json::value& v, std::string_view key, std::string& out) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_string()) {
        return typeError(key, "string");
    }
    out = std::string(v.get_string());
    return {};
}

Status readInt64(const boost::json::value& v, std::string_view key, std::int64_t& out) {
    if (v.is_null()) {
        return {};
    }
    // A whole number may be held as signed or unsigned: 9223372036854775807 is accepted either
    // way, 9223372036854775808 is refused.
    if (v.is_int64()) {
        out = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = static_cast<std::int64_t>(v.get_uint64());
    } else {
        return typeError(key, "int64");
    }
    return {};
}

Status readBool(const boost::json::value& v, std::string_view key, bool& out) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_bool()) {
        return typeError(key, "bool");
    }
    out = v.get_bool();
    return {};
}

Status readMemberString(const boost::json::object& o, std::string_view key, std::string& out) {
    const auto* v = member(o, key);
    return v == nullptr ? Status{} : readString(*v, key, out);
}

Status readMemberInt64(const boost::json::object& o, std::string_view key, std::int64_t& out) {
    const auto* v = member(o, key);
    return v == nullptr ? Status{} : readInt64(*v, key, out);
}

}  // namespace base::json
