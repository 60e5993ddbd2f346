// Control server URLs as users and daemons write them: one canonical form, and
// whether one names Tailscale's own server.
#pragma once

#include <string>
#include <string_view>

namespace base::controlurl {

// Tailscale's own control server: its current address and the legacy one.
inline constexpr std::string_view kTailscale = "https://controlplane.tailscale.com";
inline constexpr std::string_view kTailscaleLegacy = "https://login.tailscale.com";

// normalize trims the text and, when it is a URL with a scheme and a host,
// lower-cases both, drops the scheme's default port, the trailing slashes, the
// query and the fragment, and gives the legacy address of Tailscale's own server
// as the current one. Any other text loses only its trailing slashes.
std::string normalize(std::string_view text);

// isTailscale reports whether url is Tailscale's own server written as a plain
// origin: absolute, without user information, query, fragment or an empty port,
// and normalizing to kTailscale. "" is too, being what the daemon falls back to.
bool isTailscale(std::string_view url);

}  // namespace base::controlurl
