// Streaming reverse proxy on the pooled HTTP client: the request goes out with
// its hop-by-hop headers removed and shaped by a rewrite hook, the answer comes
// back through a response hook and is relayed as it arrives, flushed after
// every write; a 101 answer turns the exchange into a two-way byte stream.
#pragma once

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/http_message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base::http {

// ProxyRequest is the outbound copy of a request, for the rewrite hook to shape.
struct ProxyRequest {
    const Request& in;
    // What the caller attached to this exchange; the hooks read it back.
    const std::any& tag;
    // The upstream origin, a scheme and an authority ("http://host:port");
    // the rewrite hook sets it.
    boost::urls::url origin;
    // The path as received (still percent-encoded) and the query as forwarded.
    std::string path;
    std::string query;
    Fields headers;

    // url is where the request goes: the origin's scheme and authority, the
    // path ("/" when empty) and the query, put together as parts of a URL so
    // that no text of the request can end up in the authority.
    Result<std::string> url() const;
};

// ProxyResponse is the upstream answer before anything of it reaches the client.
struct ProxyResponse {
    const ProxyRequest& request;
    unsigned status;
    Fields headers;
    // The upstream body; a hook that reads it sets replacement to what goes on.
    ClientResponse& upstream;
    std::optional<std::string> replacement;
};

struct ReverseProxyOptions {
    Client* transport = nullptr;
    std::function<Status(ProxyRequest&)> rewrite;
    std::function<boost::asio::awaitable<Status>(ProxyResponse&)> modifyResponse;
    // errorHandler answers a failed exchange or a refused answer.
    std::function<void(Request&, ResponseWriter&, const Error&)> errorHandler;
    std::size_t bufferBytes = 32 * 1024;
};

class ReverseProxy {
public:
    explicit ReverseProxy(ReverseProxyOptions opts) : opts_(std::move(opts)) {}

    // serve relays one request. body, when given, is read in place of the
    // request's own (a limited view of it). Only a target that is a path, an
    // absolute URL with an authority, or "*" for OPTIONS is relayed; any
    // other, and every CONNECT, is answered 400.
    boost::asio::awaitable<void> serve(Request& in, ResponseWriter& w, std::any tag = {},
                                       BodyReader* body = nullptr) const;

private:
    ReverseProxyOptions opts_;
};

// removeHopByHop removes the fields that belong to one connection: Connection
// and every field it names, and the standard hop-by-hop fields.
void removeHopByHop(Fields& fields);

// forwardedQuery returns a query as it is passed on: unchanged unless it holds
// ";" or a malformed escape, in which case its parameters are encoded again in
// name order, without those that do not parse.
std::string forwardedQuery(std::string_view raw);

}  // namespace base::http
