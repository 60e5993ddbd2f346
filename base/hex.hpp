// Lower-case hexadecimal text of bytes.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Each byte is taken as unsigned, so 0xAF indexes kHex at 10 and 15 and gives "af", never below
// zero.
inline std::string hexEncode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace base
