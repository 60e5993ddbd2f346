#include "base/json_read.hpp"

#include "base/text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>

#include <set>

namespace base::json {
namespace {

// Finds a top-level name written twice, which the parser would quietly merge.
struct DuplicateNames {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    int depth = 0;
    std::string key;
    std::set<std::string, std::less<>> seen;
    std::optional<std::string> duplicate;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        --depth;
        return true;
    }
    bool on_array_begin(boost::system::error_code&) {
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth;
        return true;
    }
    bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
        if (depth == 1) {
            key.append(s);
        }
        return true;
    }
    bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
        if (depth != 1) {
            return true;
        }
        key.append(s);
        if (!seen.insert(key).second) {
            duplicate = std::move(key);
            ec = boost::json::error::syntax;
            return false;
        }
        key.clear();
        return true;
    }
    bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) { return true; }
    bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return true; }
    bool on_double(double, std::string_view, boost::system::error_code&) { return true; }
    bool on_bool(bool, boost::system::error_code&) { return true; }
    bool on_null(boost::system::error_code&) { return true; }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

const Member* entryFor(std::span<const Member> members, std::string_view key, bool exactOnly) {
    for (const auto& m : members) {
        if (m.name == key) {
            return &m;
        }
    }
    if (exactOnly) {
        return nullptr;
    }
    for (const auto& m : members) {
        if (text::iequals(m.name, key)) {
            return &m;
        }
    }
    return nullptr;
}

}  // namespace

Error typeError(std::string_view key, std::string_view type) {
    return Error::msg("json: cannot unmarshal into field " + std::string(key) + " of type " +
                      std::string(type));
}

Status readValue(const boost::json::value& v, std::string_view key, std::string& out) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_string()) {
        return typeError(key, "string");
    }
    out = std::string(v.get_string());
    return {};
}

Status readValue(const boost::json::value& v, std::string_view key, std::int64_t& out) {
    if (v.is_null()) {
        return {};
    }
    if (v.is_int64()) {
        out = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = static_cast<std::int64_t>(v.get_uint64());
    } else {
        return typeError(key, "int64");
    }
    return {};
}

Status readValue(const boost::json::value& v, std::string_view key, bool& out) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_bool()) {
        return typeError(key, "bool");
    }
    out = v.get_bool();
    return {};
}

Status readValue(const boost::json::value& v, std::string_view key, std::vector<std::string>& out) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_array()) {
        return typeError(key, "[]string");
    }
    std::vector<std::string> list;
    for (const auto& e : v.get_array()) {
        if (e.is_string()) {
            list.emplace_back(e.get_string());
        } else if (e.is_null()) {
            list.emplace_back();
        } else {
            return typeError(key, "[]string");
        }
    }
    out = std::move(list);
    return {};
}

Status readValue(const boost::json::value& v, std::string_view, boost::json::value& out) {
    out = v;
    return {};
}

Status readMembers(const boost::json::object& o, std::span<const Member> members,
                   const ReadRules& rules) {
    for (const auto& m : o) {
        const Member* entry = entryFor(members, m.key(), rules.exactNames);
        if (entry == nullptr) {
            if (rules.unknownRefused) {
                return Error::msg("json: unknown field " + quote(m.key()));
            }
            continue;
        }
        if (m.value().is_null()) {
            if (rules.nullRefused) {
                return Error::msg("json: field " + quote(m.key()) + " must not be null");
            }
            if (!entry->takesNull) {
                continue;
            }
        }
        if (auto st = entry->read(m.value(), m.key()); !st) {
            return st;
        }
    }
    return {};
}

Status readMembers(const boost::json::object& o, std::initializer_list<Member> members,
                   const ReadRules& rules) {
    return readMembers(o, std::span<const Member>(members.begin(), members.size()), rules);
}

Member object(std::string_view name, std::vector<Member> members, ReadRules rules) {
    return {name, [members = std::move(members), rules](const boost::json::value& v,
                                                        std::string_view key) -> Status {
                if (!v.is_object()) {
                    return typeError(key, "object");
                }
                return readMembers(v.get_object(), members, rules);
            }};
}

Result<boost::json::value> parse(std::string_view text, const ReadRules& rules) {
    boost::system::error_code ec;
    if (rules.duplicatesRefused) {
        boost::json::basic_parser<DuplicateNames> names(boost::json::parse_options{});
        names.write_some(false, text.data(), text.size(), ec);
        if (const auto& name = names.handler().duplicate) {
            return Error::msg("json: duplicate field " + quote(*name));
        }
    }
    boost::json::parser p;
    if (rules.trailingIgnored) {
        p.write_some(text, ec);
    } else {
        p.write(text, ec);
    }
    if (ec) {
        return Error::msg(ec.message());
    }
    return p.release();
}

Status readDocument(std::string_view text, std::span<const Member> members,
                    const ReadRules& rules) {
    auto v = parse(text, rules);
    if (!v) {
        return v.error();
    }
    if (!v->is_object()) {
        return Error::msg("json: the document is not an object");
    }
    return readMembers(v->get_object(), members, rules);
}

}  // namespace base::json
