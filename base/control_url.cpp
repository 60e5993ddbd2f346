/*
 * Rebuilds a control server URL from its parsed parts, so that different spellings of one address
 * compare equal as strings. normalize does the rewriting; isTailscale first refuses some forms
 * outright, then compares the rewritten text with the canonical constant.
 */
#include "base/control_url.hpp"

#include "base/text.hpp"

#include <boost/url/parse.hpp>

namespace base::controlurl {
namespace {

std::string withoutTrailingSlashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') {
        s.remove_suffix(1);
    }
    return std::string(s);
}

}  // namespace

std::string normalize(std::string_view text) {
    std::string_view trimmed = text::trimSpace(text);
    auto u = boost::urls::parse_uri(trimmed);
    if (!u || u->scheme().empty() || !u->has_authority() || u->encoded_host().empty()) {
        return withoutTrailingSlashes(trimmed);
    }
    std::string scheme = text::toLower(u->scheme());
    std::string host = text::toLower(u->encoded_host_address());
    if (host.size() > 1 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    std::string port(u->port());
    if ((port == "443" && scheme == "https") || (port == "80" && scheme == "http")) {
        port.clear();
    }
    std::string out = scheme + "://";
    if (u->has_userinfo()) {
        out += std::string(u->encoded_userinfo()) + "@";
    }
    // A colon in the host marks an IPv6 literal, which needs brackets to keep it apart from the
    // port: ::1 with port 8080 gives [::1]:8080.
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) {
        out += ":" + port;
    }
    out += withoutTrailingSlashes(u->encoded_path());
    if (out == kTailscaleLegacy) {
        return std::string(kTailscale);
    }
    return out;
}

bool isTailscale(std::string_view url) {
    if (url.empty()) {
        return true;
    }
    // The grammar of an absolute URI has no fragment, so a "#" fails here.
    auto u = boost::urls::parse_absolute_uri(url);
    // normalize drops a query and an empty port, so both must be refused before it runs; a URL
    // ending in ?x=1 would otherwise match.
    if (!u || u->has_userinfo() || u->has_query() || (u->has_port() && u->port().empty())) {
        return false;
    }
    return normalize(url) == kTailscale;
}

}  // namespace base::controlurl
