// The console proxy's request handler: the health check, admission of
// administrators from the platform ingress, and the relay to the node's own
// Tailscale web client with platform headers and cookies removed.
#pragma once

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/http_client.hpp"
#include "panelproxy/resolver.hpp"

#include <boost/url/url.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace panelproxy {

inline constexpr std::string_view kErrUnavailable = "Tailscale Device Web is unavailable";
inline constexpr std::string_view kErrAdminRequired = "Zephon administrator access is required";
inline constexpr std::uint64_t kMaxRequestBody = 1 << 20;

struct ProxyConfig {
    bool allowLocalAdmin = false;
    std::string expectedHost;  // empty in local-admin mode
    std::string pathPrefix;    // empty for the root
    Resolver resolveTarget;
};

// RequestMeta says how the browser sees the console, and where this request goes.
struct RequestMeta {
    std::string scheme;
    std::string host;
    std::string pathPrefix;
    boost::urls::url target;
};

// The console proxy's variant of the ingress checks. isAuthorizedZephonAdmin
// answers yes or no, with no user id; local-admin mode admits every request.
bool isAuthorizedZephonAdmin(const base::http::Request& req, bool allowLocal);
// validateCSRF holds methods other than GET, HEAD and OPTIONS to the
// application's own origin; it asks for no request marker.
base::Status validateCSRF(const base::http::Request& req, bool allowLocal,
                          std::string_view expectedHost);

// newHandler builds the handler around one reverse proxy for the program's life.
base::http::Handler newHandler(ProxyConfig config, std::shared_ptr<base::http::Client> upstream);

// sanitizeUpstreamHeaders removes platform headers and the platform cookie.
void sanitizeUpstreamHeaders(base::http::Fields& headers);

// withoutCookie joins the cookies of all values except those named name.
std::string withoutCookie(const std::vector<std::string_view>& values, std::string_view name);

// writeError is the program's one error answer: plain text and a line feed.
void writeError(base::http::ResponseWriter& w, unsigned status, std::string_view message);

}  // namespace panelproxy
