/*
 * Converts IP addresses and prefixes between text and bytes and tests membership bit by bit. Bytes
 * are in network order, so bit 0 is the top bit of the first byte, and the family flag decides
 * whether 32 or 128 bits count. Parsing a prefix builds on parsing an address, and both return
 * nothing on bad input.
 */
#include "base/netip.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>

namespace base::netip {

bool Addr::is4In6() const {
    if (v4) {
        return false;
    }
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::string Addr::toString() const {
    char buf[64];
    if (v4) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return buf;
    }
    std::uint16_t words[8];
    for (int i = 0; i < 8; ++i) {
        words[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    // The longest run of two or more zero groups becomes "::" (the first on a tie).
    int bestStart = -1, bestLen = 0;
    // Only a strictly longer run replaces the best one, which keeps the first on a tie. For
    // 2001:db8::1 the run starts at group 2 and has length 5.
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0) {
            ++j;
        }
        if (j - i > bestLen && j - i >= 2) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own increment adds the last step: from group 2 with length 5, i becomes 6
            // here and 7 next. The "::" already ends in a colon, so no further one is added.
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        std::snprintf(buf, sizeof buf, "%x", words[i]);
        out += buf;
    }
    if (is4In6()) {
        std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14],
                      bytes[15]);
        return buf;
    }
    return out;
}

std::optional<Addr> parseAddr(std::string_view text) {
    std::string s(text);
    Addr a;
    if (s.find(':') == std::string::npos) {
        a.v4 = true;
        if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) {
            return std::nullopt;
        }
        return a;
    }
    if (s.find('%') != std::string::npos || inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) {
        return std::nullopt;
    }
    return a;
}

bool Prefix::masked() const {
    int total = addr.v4 ? 32 : 128;
    for (int bit = bits; bit < total; ++bit) {
        if (addr.bytes[bit / 8] & (0x80 >> (bit % 8))) {
            return false;
        }
    }
    return true;
}

bool Prefix::contains(const Addr& a) const {
    if (a.v4 != addr.v4) {
        return false;
    }
    for (int bit = 0; bit < bits; ++bit) {
        std::uint8_t m = static_cast<std::uint8_t>(0x80 >> (bit % 8));
        if ((a.bytes[bit / 8] & m) != (addr.bytes[bit / 8] & m)) {
            return false;
        }
    }
    return true;
}

std::string Prefix::toString() const {
    return addr.toString() + "/" + std::to_string(bits);
}

std::optional<Prefix> parsePrefix(std::string_view text) {
    auto slash = text.rfind('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    auto addr = parseAddr(text.substr(0, slash));
    if (!addr) {
        return std::nullopt;
    }
    auto bitsText = text.substr(slash + 1);
    // Refuses leading zeros such as "08" but allows "0"; three characters at most cannot overflow
    // an int.
    if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) {
        return std::nullopt;
    }
    int bits = 0;
    auto res = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    // Parsing stops at the first non-digit, so the end pointer is compared to refuse "2x".
    if (res.ec != std::errc() || res.ptr != bitsText.data() + bitsText.size() || bits < 0 ||
        bits > (addr->v4 ? 32 : 128)) {
        return std::nullopt;
    }
    return Prefix{*addr, bits};
}

}  // namespace base::netip
