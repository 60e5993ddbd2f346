// Hexadecimal digits, and the lower-case hexadecimal text of bytes.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kLowerHex = "0123456789abcdef";
// kUpperHex: the digits of a percent escape, as URLs are written.
inline constexpr std::string_view kUpperHex = "0123456789ABCDEF";

inline std::string hexEncode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kLowerHex[c >> 4];
        out += kLowerHex[c & 15];
    }
    return out;
}

}  // namespace base
