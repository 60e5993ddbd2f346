#include "panelproxy/config.hpp"

#include "base/text.hpp"

#include <boost/url/parse.hpp>

namespace panelproxy {

base::Result<boost::urls::url> parseForwardProxy(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) {
        return base::Error::msg("parse Tailscale HTTP proxy URL: " + parsed.error().message());
    }
    const auto& u = *parsed;
    // Boost.URL reads "host:10x5" as port 10 followed by the path "x5"; in a
    // URL a path after an authority begins with "/", so that is a port that
    // is not a number.
    if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/') {
        std::string port = (u.has_port() ? ":" + std::string(u.port()) : std::string()) +
                           std::string(u.encoded_path());
        return base::Error::msg("parse Tailscale HTTP proxy URL: invalid port " + base::quote(port) +
                                " after host");
    }
    if (!base::text::iequals(u.scheme(), "http") || u.encoded_host().empty() ||
        u.has_userinfo() || !u.encoded_path().empty()) {
        return base::Error::msg(
            "TAILSCALE_HTTP_PROXY_URL must be an http URL containing only a host and port");
    }
    boost::urls::url out(u);
    out.set_scheme("http");
    return out;
}

std::string proxyAddress(const boost::urls::url& proxy) {
    std::string host(proxy.encoded_host_address());
    // A colon with no digits after it counts as no port and gives 80.
    std::string port = proxy.has_port() && !proxy.port().empty() ? std::string(proxy.port()) : "80";
    return host + ":" + port;
}

base::Result<std::string> normalizePathPrefix(std::string_view text) {
    std::string_view v = base::text::trimSpace(text);
    // Handled first, because the trailing slash rule below would refuse it.
    if (v == "/") {
        return std::string();
    }
    if (v.empty() || v.front() != '/' || v.back() == '/' || v.find("//") != std::string_view::npos ||
        v.find_first_of("\\?#") != std::string_view::npos) {
        return base::Error::msg(
            "DEVICE_WEB_PATH_PREFIX must be / or an absolute path without a trailing slash");
    }
    std::string_view rest = v.substr(1);
    // Takes one segment per turn: "/ab/cd" yields "ab", then "cd", where no slash is left and the
    // loop ends.
    while (true) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (seg.empty() || seg == "." || seg == "..") {
            return base::Error::msg("DEVICE_WEB_PATH_PREFIX contains an invalid path segment");
        }
        for (char c : seg) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
            if (!ok) {
                return base::Error::msg("DEVICE_WEB_PATH_PREFIX contains an unsupported character");
            }
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest = rest.substr(slash + 1);
    }
    return std::string(v);
}

}  // namespace panelproxy
