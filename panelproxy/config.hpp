// The console proxy's settings: the forward proxy into the tailnet and the
// path under which browsers see the console.
#pragma once

#include "base/error.hpp"

#include <boost/url/url.hpp>

#include <string>
#include <string_view>

namespace panelproxy {

inline constexpr std::string_view kDefaultForwardProxy = "http://tailscale:1055";
inline constexpr std::string_view kDefaultPathPrefix = "/device-web";
inline constexpr std::string_view kDefaultSocket = "/run/tailscale/tailscaled.sock";
inline constexpr std::string_view kDefaultListenAddr = "0.0.0.0:8081";
inline constexpr std::string_view kDefaultCLI = "/usr/local/bin/tailscale";

// parseForwardProxy accepts an http URL made of a host and an optional port.
base::Result<boost::urls::url> parseForwardProxy(std::string_view text);

// proxyAddress returns the "host:port" to dial for a parsed forward proxy.
std::string proxyAddress(const boost::urls::url& proxy);

// normalizePathPrefix returns "" for "/", or the trimmed prefix when it is an
// absolute path of plain segments without a trailing slash.
base::Result<std::string> normalizePathPrefix(std::string_view text);

}  // namespace panelproxy
