#include "parcelbay/internal/httpapi/server.hpp"

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

#include <boost/json/stream_parser.hpp>

#include <chrono>

namespace parcelbay::httpapi {

namespace {

namespace net = boost::asio;
using base::http::Request;
using base::http::ResponseWriter;
using base::http::Verb;
using namespace std::chrono_literals;

constexpr std::size_t kMaxBindingBody = 8192;
constexpr auto kOwnerCheckLimit = 10s;

// Coroutines are free functions taking the server: the handlers of this layer.
net::awaitable<void> serveIdentity(Config& cfg, Request& req, ResponseWriter& w, std::string uid) {
    auto ctx = base::Context::withTimeout(req.context(), kOwnerCheckLimit);
    auto r = co_await cfg.Policy->Reconcile(ctx, uid);
    if (!r) {
        cfg.Logger->print("Gateway identity unavailable: " + r.error().message());
        writeError(w, 503, "Gateway identity is unavailable");
        co_return;
    }
    writeJSON(w, 200, r->response.toJSON());
}

net::awaitable<void> serveBinding(Config& cfg, Request& req, ResponseWriter& w, std::string uid) {
    auto type = req.header("Content-Type");
    auto media = base::text::toLower(base::text::trimSpace(type.substr(0, type.find(';'))));
    if (media != "application/json") {
        writeError(w, 415, "binding requests must use application/json");
        co_return;
    }
    // Read through the limit; the value must be complete within it.
    auto body = co_await req.readBody(kMaxBindingBody);
    std::optional<binding::ChangeRequest> change;
    if (body) {
        if (auto decoded = decodeChangeRequest(*body)) {
            change = std::move(*decoded);
        }
    }
    if (!change) {
        writeError(w, 400, "invalid binding request");
        co_return;
    }
    std::string action = req.path().substr(std::string_view("/binding/").size());
    if (action.empty() || action.find('/') != std::string::npos) {
        writeError(w, 404, "not found");
        co_return;
    }
    auto ctx = base::Context::withTimeout(req.context(), kOwnerCheckLimit);
    auto r = co_await cfg.Policy->Change(ctx, uid, action, *change);
    if (!r) {
        writeError(w, 409, r.error().message());
        co_return;
    }
    writeJSON(w, 200, r->toJSON());
}

}  // namespace

void setResponseHeaders(ResponseWriter& w) {
    w.header().set("Cache-Control", "no-store");
    w.header().set("X-Content-Type-Options", "nosniff");
}

void writeJSON(ResponseWriter& w, unsigned status, const boost::json::value& v) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.writeHeader(status);
    w.write(base::json::encode(v));
}

void writeError(ResponseWriter& w, unsigned status, std::string_view message) {
    w.header().erase("Content-Length");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(std::string(message) + "\n");
}

base::Result<binding::ChangeRequest> decodeChangeRequest(std::string_view body) {
    boost::json::stream_parser p;
    boost::system::error_code ec;
    p.write_some(body.data(), body.size(), ec);
    if (!ec && !p.done()) {
        p.finish(ec);
    }
    if (ec || !p.done()) {
        return base::Error::msg("invalid binding request");
    }
    auto v = p.release();
    if (!v.is_object()) {
        return base::Error::msg("invalid binding request");
    }
    binding::ChangeRequest r;
    using base::text::iequals;
    for (const auto& m : v.get_object()) {
        std::string_view key = m.key();
        base::Status st;
        if (iequals(key, "expectedProfileID")) {
            st = base::json::readString(m.value(), key, r.ExpectedProfileID);
        } else if (iequals(key, "expectedUserID")) {
            st = base::json::readInt64(m.value(), key, r.ExpectedUserID);
        } else if (iequals(key, "expectedControlURL")) {
            st = base::json::readString(m.value(), key, r.ExpectedControlURL);
        } else if (iequals(key, "confirm")) {
            st = base::json::readBool(m.value(), key, r.Confirm);
        } else {
            st = base::Error::msg("unknown member");  // a key the request does not have
        }
        if (!st) {
            return base::Error::msg("invalid binding request");
        }
    }
    return r;
}

base::Result<std::shared_ptr<Server>> Server::New(Config cfg) {
    if (!cfg.Authorizer || !cfg.Policy || !cfg.Storage || !cfg.Tailnet) {
        return base::Error::msg("Taildrop server dependencies are incomplete");
    }
    if (!cfg.Logger) {
        cfg.Logger = std::make_shared<base::log::TextLogger>(stderr);
    }
    return std::make_shared<Server>(std::move(cfg));
}

namespace {

net::awaitable<void> routeRequest(Config& cfg, Request& req, ResponseWriter& w) {
    setResponseHeaders(w);
    const std::string& path = req.path();
    const Verb m = req.method();
    if (path == "/-/healthz") {
        if (m == Verb::get || m == Verb::head) {
            w.writeHeader(204);
        } else {
            w.header().set("Allow", "GET, HEAD");
            writeError(w, 405, "method not allowed");
        }
        co_return;
    }
    auto uid = cfg.Authorizer->Authorize(req);
    if (!uid) {
        writeError(w, 403, uid.error().message());
        co_return;
    }
    if (path == "/identity" && m == Verb::get) {
        co_await serveIdentity(cfg, req, w, *uid);
    } else if (path.rfind("/binding/", 0) == 0 && m == Verb::post) {
        co_await serveBinding(cfg, req, w, *uid);
    } else {
        writeError(w, 404, "not found");
    }
}

}  // namespace

net::awaitable<void> Server::route(Request& req, ResponseWriter& w) {
    return routeRequest(config_, req, w);
}

base::http::Handler Server::Handler() {
    return [self = this](Request& req, ResponseWriter& w) { return self->route(req, w); };
}

}  // namespace parcelbay::httpapi
