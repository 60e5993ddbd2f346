// Reading a program's settings from its environment.
#pragma once

#include "base/text.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace base {

// envOrDefault returns the variable trimmed of white space; unset, empty or
// blank takes the default.
inline std::string envOrDefault(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    std::string_view t = v == nullptr ? std::string_view() : text::trimSpace(v);
    return std::string(t.empty() ? fallback : t);
}

// rawEnv returns the variable exactly as set, or "" when unset.
inline std::string rawEnv(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

}  // namespace base
