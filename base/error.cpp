/*
 * Builds error texts with the outermost context first and carries the code beside them, so
 * wrapping an errno failure changes its words but not what is() matches.
 */
#include "base/error.hpp"
#include "base/text.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace base {

Error Error::fromErrno(std::string_view what, int err) {
    std::string msg(what);
    msg += ": ";
    msg += std::strerror(err);
    return Error(std::move(msg), std::error_code(err, std::generic_category()));
}

Error wrap(const Error& cause, std::string_view prefix) {
    std::string msg(prefix);
    msg += ": ";
    msg += cause.message();
    return Error(std::move(msg), cause.code());
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    // Unsigned, so that a UTF-8 byte such as 0xc3 compares as 195 and not as a negative number,
    // which the control-character test would escape.
    for (unsigned char c : s) {
        if (auto esc = text::backslashEscape(c); !esc.empty()) {
            out += esc;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// The exception keeps the message only; the code is lost here.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message());
}

}  // namespace base
