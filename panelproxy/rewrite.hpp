// Upstream answers made fit for the browser: the web client's session cookie
// and redirects moved under the path prefix, its node data told the prefix,
// and anything unexpected refused.
#pragma once

#include "base/error.hpp"
#include "base/reverse_proxy.hpp"
#include "panelproxy/handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace panelproxy {

inline constexpr std::size_t kMaxNodeData = 4 << 20;

// rewriteUpstreamResponse changes the answer's fields and body in place.
boost::asio::awaitable<base::Status> rewriteUpstreamResponse(base::http::ProxyResponse& res);

// sanitizeTailscaleSessionCookie returns the cookie line to send the browser,
// or nullopt when the line is not the web client's session cookie as expected.
std::optional<std::string> sanitizeTailscaleSessionCookie(std::string_view value, bool secure,
                                                          std::string_view cookiePath);

// rewriteNodeDataURLPrefix sets URLPrefix in a successful node data answer.
boost::asio::awaitable<base::Status> rewriteNodeDataURLPrefix(base::http::ProxyResponse& res,
                                                              std::string_view prefix);

// rewriteNodeDataBody rewrites one node data document; the error is the reason.
base::Result<std::string> rewriteNodeDataBody(std::string_view body, std::string_view prefix);

// rewriteLocation turns one upstream Location into the browser's view.
base::Result<std::string> rewriteLocation(std::string_view value, const RequestMeta* meta);

bool containsUnsafeLocationByte(std::string_view text);

}  // namespace panelproxy
