// Reading JSON documents into typed fields: one walk over an object's members,
// each member given to the entry of a small table that names it. The rules say
// how strict the walk is; left at their defaults they are those of Go's
// encoding/json filling a struct: names match without regard to case, a later
// member wins, unknown members are skipped, null leaves a field as it is (an
// optional one is reset, as Go resets a pointer), a value of the wrong kind is
// an error and only white space may follow the document.
#pragma once

#include "base/error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base::json {

struct ReadRules {
    bool exactNames = false;         // else an exact match first, then one in any letter case
    bool duplicatesRefused = false;  // a top-level name written twice; else the later one wins
    bool unknownRefused = false;     // a member no entry names; else it is skipped
    bool nullRefused = false;        // else null leaves the field
    bool trailingIgnored = false;    // what follows the first value; else only white space may
};

// One expected member: its name and what takes its value. The reader is given
// the name as the document writes it, for its errors.
struct Member {
    using Reader = std::function<Status(const boost::json::value& v, std::string_view key)>;
    std::string_view name;
    Reader read;
    bool takesNull = false;  // null goes to the reader too instead of leaving the field
};

// typeError is the error of a member of the wrong kind.
Error typeError(std::string_view key, std::string_view type);

// readValue takes one member's value into a field of that type; null leaves it.
Status readValue(const boost::json::value& v, std::string_view key, std::string& out);
Status readValue(const boost::json::value& v, std::string_view key, std::int64_t& out);
Status readValue(const boost::json::value& v, std::string_view key, bool& out);
// A null element of a list of texts is the empty text.
Status readValue(const boost::json::value& v, std::string_view key, std::vector<std::string>& out);
// Kept as sent, whatever its kind.
Status readValue(const boost::json::value& v, std::string_view key, boost::json::value& out);

template <class T>
Status readValue(const boost::json::value& v, std::string_view key, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T value{};
    if (auto st = readValue(v, key, value); !st) {
        return st;
    }
    out = std::move(value);
    return {};
}

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

// field is the entry of a member read into out, which must outlive the read.
template <class T>
Member field(std::string_view name, T& out) {
    return {name,
            [&out](const boost::json::value& v, std::string_view key) {
                return readValue(v, key, out);
            },
            isOptional<T>::value};
}

// readMembers gives every member of o, in order, to the entry that names it.
Status readMembers(const boost::json::object& o, std::span<const Member> members,
                   const ReadRules& rules = {});
Status readMembers(const boost::json::object& o, std::initializer_list<Member> members,
                   const ReadRules& rules = {});

// object is the entry of a member that must be an object, its members read with rules.
Member object(std::string_view name, std::vector<Member> members, ReadRules rules = {});

// parse reads one JSON text under the document's rules: duplicates and what follows it.
Result<boost::json::value> parse(std::string_view text, const ReadRules& rules = {});

// readDocument parses text, which must hold an object, and reads its members.
Status readDocument(std::string_view text, std::span<const Member> members,
                    const ReadRules& rules = {});

}  // namespace base::json
