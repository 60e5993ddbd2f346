#include "panelproxy/handler.hpp"

#include "base/reverse_proxy.hpp"
#include "base/text.hpp"
#include "panelproxy/rewrite.hpp"
#include "zephon/ingress.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>

namespace panelproxy {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using base::http::Request;
using base::http::ResponseWriter;

namespace {

constexpr std::array<std::string_view, 7> kPlatformHeaders = {
    "x-forwarded-by", "x-forwarded-proto", "x-forwarded-for",    "forwarded",
    "zph-api-auth-token", "authorization", "proxy-authorization"};

std::string_view sv(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

// Matches any name starting with "x-zp-", whatever its case, besides the fixed list.
bool isPlatformHeader(std::string_view name) {
    if (name.size() >= 5 && base::text::iequals(name.substr(0, 5), "x-zp-")) {
        return true;
    }
    return std::any_of(kPlatformHeaders.begin(), kPlatformHeaders.end(),
                       [name](std::string_view h) { return base::text::iequals(name, h); });
}

// The browser-facing scheme in local-admin mode: the one of an absolute
// request target, else plain http.
std::string requestScheme(const Request& req) {
    if (req.target().starts_with('/')) {
        return "http";  // origin form, as browsers send it
    }
    auto u = boost::urls::parse_uri(req.target());
    if (u && !u->scheme().empty()) {
        return base::text::toLower(u->scheme());
    }
    return "http";
}

base::Status rewriteOutbound(base::http::ProxyRequest& out) {
    const auto* meta = std::any_cast<RequestMeta>(&out.tag);
    if (meta == nullptr) {
        return base::Error::msg("missing proxy request metadata");
    }
    std::string host(meta->target.encoded_host_and_port());
    out.origin = meta->target;
    out.headers.set(bhttp::field::host, host);
    sanitizeUpstreamHeaders(out.headers);
    if (out.in.path() == "/api/data") {
        out.headers.set(bhttp::field::accept_encoding, "identity");
    }
    auto m = out.in.method();
    if (m != bhttp::verb::get && m != bhttp::verb::head && m != bhttp::verb::options) {
        // The web client accepts changes only from its own page.
        std::string origin = std::string(meta->target.scheme()) + "://" + host;
        out.headers.set(bhttp::field::origin, origin);
        out.headers.set(bhttp::field::referer, origin + "/");
    }
    return {};
}

// The proxy holds a bare pointer to the client, so upstream is owned here and declared first,
// which makes it outlive the proxy on destruction.
struct HandlerState {
    ProxyConfig config;
    std::shared_ptr<base::http::Client> upstream;
    base::http::ReverseProxy proxy;
};

net::awaitable<void> handle(std::shared_ptr<HandlerState> s, Request& req, ResponseWriter& w) {
    if (req.path() == "/-/healthz") {
        if (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head) {
            w.writeHeader(204);
        } else {
            w.header().set("Allow", "GET, HEAD");
            writeError(w, 405, "method not allowed");
        }
        co_return;
    }
    const auto& cfg = s->config;
    if (!isAuthorizedZephonAdmin(req, cfg.allowLocalAdmin)) {
        writeError(w, 403, kErrAdminRequired);
        co_return;
    }
    if (!validateCSRF(req, cfg.allowLocalAdmin, cfg.expectedHost)) {
        writeError(w, 403, zephon::kErrOriginNotAllowed);
        co_return;
    }
    auto target = co_await cfg.resolveTarget(req.context());
    if (!target) {
        writeError(w, 503, kErrNodeNotReady);
        co_return;
    }
    RequestMeta meta;
    if (cfg.allowLocalAdmin) {
        meta.scheme = requestScheme(req);
        meta.host = std::string(req.header("Host"));
    } else {
        meta.scheme = "https";
        meta.host = cfg.expectedHost;
    }
    meta.pathPrefix = cfg.pathPrefix;
    meta.target = std::move(*target);
    base::http::LimitedBody body(req.body(), kMaxRequestBody, "http: request body too large");
    co_await s->proxy.serve(req, w, std::move(meta), &body);
}

}  // namespace

bool isAuthorizedZephonAdmin(const Request& req, bool allowLocal) {
    return allowLocal || zephon::ingressIdentityValid(req);
}

base::Status validateCSRF(const Request& req, bool allowLocal, std::string_view expectedHost) {
    auto m = req.method();
    if (m == bhttp::verb::get || m == bhttp::verb::head || m == bhttp::verb::options) {
        return {};
    }
    return zephon::sameOrigin(req, true, allowLocal, expectedHost);
}

void writeError(ResponseWriter& w, unsigned status, std::string_view message) {
    auto& h = w.header();
    // Headers have to be set before writeHeader sends them.
    h.set("Cache-Control", "no-store");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string text(message);
    text += '\n';
    w.write(text);
}

// Joins the remaining cookies of all values into one: "a=1; ZP-Auth-Token=x; b=2" becomes "a=1;
// b=2". The name must match exactly, including case, and a piece without "=" is kept.
std::string withoutCookie(const std::vector<std::string_view>& values, std::string_view name) {
    std::string out;
    for (auto value : values) {
        while (true) {
            auto semi = value.find(';');
            std::string_view piece = base::text::trimSpace(value.substr(0, semi));
            auto eq = piece.find('=');
            bool drop = piece.empty() || (eq != std::string_view::npos && piece.substr(0, eq) == name);
            if (!drop) {
                if (!out.empty()) {
                    out += "; ";
                }
                out += piece;
            }
            if (semi == std::string_view::npos) {
                break;
            }
            value = value.substr(semi + 1);
        }
    }
    return out;
}

void sanitizeUpstreamHeaders(base::http::Fields& headers) {
    // Names are copied first because erasing during the loop would invalidate its iterator. A name
    // listed twice does no harm: the first erase removes all its fields.
    std::vector<std::string> names;
    for (const auto& f : headers) {
        if (isPlatformHeader(sv(f.name_string()))) {
            names.emplace_back(sv(f.name_string()));
        }
    }
    for (const auto& n : names) {
        headers.erase(n);
    }
    // Several Cookie fields are merged into one. The values are copied into strings since the
    // views below need storage that does not move.
    std::vector<std::string> cookies;
    auto [first, last] = headers.equal_range(bhttp::field::cookie);
    for (auto it = first; it != last; ++it) {
        cookies.emplace_back(sv(it->value()));
    }
    if (cookies.empty()) {
        return;
    }
    std::vector<std::string_view> views(cookies.begin(), cookies.end());
    std::string kept = withoutCookie(views, "ZP-Auth-Token");
    headers.erase(bhttp::field::cookie);
    // With nothing left, the header stays absent instead of being sent empty.
    if (!kept.empty()) {
        headers.set(bhttp::field::cookie, kept);
    }
}

base::http::Handler newHandler(ProxyConfig config, std::shared_ptr<base::http::Client> upstream) {
    base::http::ReverseProxyOptions opts;
    // Taken before upstream is moved into the state below; moving the shared pointer does not
    // change the address it holds.
    opts.transport = upstream.get();
    opts.rewrite = rewriteOutbound;
    opts.modifyResponse = rewriteUpstreamResponse;
    opts.errorHandler = [](Request&, ResponseWriter& w, const base::Error&) {
        // The reason stays internal: the browser learns only that the console is unavailable.
        writeError(w, 502, kErrUnavailable);
    };
    auto state = std::make_shared<HandlerState>(
        HandlerState{std::move(config), std::move(upstream), base::http::ReverseProxy(std::move(opts))});
    // Each copy of the handler shares the same state, which lives as long as a handler or a
    // running request holds it.
    return [state](Request& req, ResponseWriter& w) { return handle(state, req, w); };
}

}  // namespace panelproxy
