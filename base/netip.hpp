// IP addresses and prefixes with canonical text forms (IPv4 dotted decimal,
// IPv6 lower-case compressed as RFC 5952 writes it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::netip {

struct Addr {
    bool v4 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

    bool is4In6() const;  // an IPv4-mapped IPv6 address
    std::string toString() const;
};

struct Prefix {
    Addr addr;
    int bits = 0;

    bool masked() const;  // no address bits beyond the prefix length
    bool contains(const Addr& a) const;
    std::string toString() const;
};

// parseAddr accepts dotted IPv4 and IPv6 without a zone.
std::optional<Addr> parseAddr(std::string_view text);
// parsePrefix accepts "addr/bits" with a length valid for the family.
std::optional<Prefix> parsePrefix(std::string_view text);

}  // namespace base::netip
