// Errors as values: a message in the system's own words, and a code that
// survives wrapping so callers can test for a particular failure.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <system_error>

namespace base {

class Error {
public:
    Error() = default;
    // Two arguments on purpose: an Error must not be constructible from a lone
    // string, or Result<std::string> could not hold a value.
    Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}
    // msg makes an error that carries only a message.
    static Error msg(std::string message) { return Error(std::move(message), {}); }

    // fromErrno describes a failed system call: "what: strerror".
    static Error fromErrno(std::string_view what, int err);

    const std::string& message() const { return message_; }
    std::error_code code() const { return code_; }

    // is reports whether this error, or a cause wrapped inside it, carries the code.
    bool is(std::error_code code) const { return code_ && code_ == code; }

private:
    std::string message_;
    std::error_code code_;
};

// wrap prefixes a cause's message ("prefix: cause") and keeps its code, like Go's %w.
Error wrap(const Error& cause, std::string_view prefix);

// quote writes a text in double quotes with quotes, backslashes and
// non-printable characters escaped (Go's %q).
std::string quote(std::string_view text);

// Hook that boost::system::result uses when value() is called on an error.
[[noreturn]] void throw_exception_from_error(
    const Error& e,  // NOLINT(readability-identifier-naming)
    const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;
using Status = boost::system::result<void, Error>;

}  // namespace base
