/*
 * Renders a JSON value as indented text by recursion: the layout of objects and arrays is done
 * here, while keys and scalars go to the base encoder.
 */
#include "tools/tailsim/jsonfmt.hpp"

#include "base/json.hpp"

namespace tailsim {
namespace {

// The depth is that of the line the value starts on: members go to depth + 1 and the closing
// bracket back to depth. With a tab as indent, the 1 in {"k":[1]} gets two tabs and its "]" one.
// The opening bracket gets none, since the caller has already placed it.
void write(std::string& out, const boost::json::value& v, const std::string& indent, int depth) {
    auto newline = [&](int d) {
        out += '\n';
        for (int i = 0; i < d; ++i) {
            out += indent;
        }
    };
    if (v.is_object()) {
        const auto& o = v.get_object();
        if (o.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& m : o) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            base::json::appendString(out, m.key(), {false});
            out += ": ";
            write(out, m.value(), indent, depth + 1);
        }
        newline(depth);
        out += '}';
    } else if (v.is_array()) {
        const auto& a = v.get_array();
        if (a.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : a) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            write(out, e, indent, depth + 1);
        }
        newline(depth);
        out += ']';
    } else {
        base::json::append(out, v, {false});
    }
}

}  // namespace

std::string indentJSON(const boost::json::value& v, const std::string& indent) {
    std::string out;
    write(out, v, indent, 0);
    return out;
}

}  // namespace tailsim
