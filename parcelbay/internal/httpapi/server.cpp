/*
 * Takes each request through one router, which answers the health check and hands ticket downloads
 * over before authorization, then passes the user ID of an authorized request to the handler its
 * table names. The identity and binding handlers turn policy results into JSON or an error status.
 * The owner helpers share one time-limited policy check and differ in what they do on failure:
 * pass on the error, drop it, or answer 403. The JSON readers apply one set of rules, and the
 * response writers are used by the endpoint handlers too. A server is meant to be built through
 * its factory, which refuses a configuration lacking a required dependency.
 */
#include "parcelbay/internal/httpapi/server.hpp"

#include "parcelbay/internal/httpapi/common.hpp"

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace parcelbay::httpapi {

namespace {

// A request body is read like Go's decoder refusing unknown fields reads one
// value: names in any letter case, null leaves a field, what follows is not looked at.
constexpr base::json::ReadRules kRequestRules{.unknownRefused = true, .trailingIgnored = true};

}  // namespace

net::awaitable<void> Server::serveIdentity(Request& req, ResponseWriter& w, std::string uid) {
    Config& cfg = config_;
    auto ctx = base::Context::withTimeout(req.context(), kOwnerCheckLimit);
    auto r = co_await cfg.Policy->Reconcile(ctx, uid);
    if (!r) {
        // The cause goes only to the log; the browser gets a fixed text with the 503.
        cfg.Logger->print("Gateway identity unavailable: " + r.error().message());
        writeError(w, 503, "Gateway identity is unavailable");
        co_return;
    }
    writeJSON(w, 200, r->response.toJSON());
}

net::awaitable<void> Server::serveBinding(Request& req, ResponseWriter& w, std::string uid) {
    Config& cfg = config_;
    if (!jsonMediaType(req)) {
        writeError(w, 415, "binding requests must use application/json");
        co_return;
    }
    // Read through the limit; the value must be complete within it.
    auto body = co_await req.readBody(kMaxSmallBody);
    // Stays empty when the body cannot be read as well as when it does not decode, so both end in
    // the same 400.
    std::optional<binding::ChangeRequest> change;
    if (body) {
        if (auto decoded = decodeChangeRequest(*body)) {
            change = std::move(*decoded);
        }
    }
    // The body is judged before the action, so a bad body sent to an unknown action gets 400, not
    // 404.
    if (!change) {
        writeError(w, 400, "invalid binding request");
        co_return;
    }
    // The router matched the prefix, so the path has at least these 9 characters and substr cannot
    // throw. "/binding/x" gives "x"; "/binding/" gives an empty action and "/binding/a/b" gives
    // "a/b", and both are answered with 404.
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

bool jsonMediaType(const Request& req) {
    auto type = req.header("Content-Type");
    // "Application/JSON ; charset=utf-8" is cut at the semicolon, trimmed and lowered, and so
    // matches. Without a semicolon find returns npos and substr keeps the whole value.
    return base::text::toLower(base::text::trimSpace(type.substr(0, type.find(';')))) ==
           "application/json";
}

net::awaitable<base::Result<binding::Record>> Server::ownerCheck(Request& req,
                                                                 const std::string& uid) {
    return config_.Policy->RequireOwner(base::Context::withTimeout(req.context(), kOwnerCheckLimit),
                                        uid);
}

net::awaitable<std::optional<binding::Record>> Server::requireOwner(Request& req,
                                                                   const std::string& uid) {
    auto r = co_await ownerCheck(req, uid);
    if (!r) {
        // The policy's error is dropped and nothing is written, so the caller still has to answer
        // the request.
        co_return std::nullopt;
    }
    co_return std::move(*r);
}

net::awaitable<bool> Server::isOwner(Request& req, const std::string& uid) {
    auto r = co_await ownerCheck(req, uid);
    co_return r.has_value();
}

net::awaitable<std::optional<binding::Record>> Server::ownerOrForbidden(Request& req,
                                                                       ResponseWriter& w,
                                                                       const std::string& uid) {
    auto r = co_await ownerCheck(req, uid);
    if (!r) {
        writeError(w, 403, r.error().message());
        // An empty result means the 403 is already written; the caller must return without writing
        // again.
        co_return std::nullopt;
    }
    co_return std::move(*r);
}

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
    // A handler may have set the length of the body it meant to send, which would not fit the
    // error text.
    w.header().erase("Content-Length");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(std::string(message) + "\n");
}

base::Result<binding::ChangeRequest> decodeChangeRequest(std::string_view body) {
    binding::ChangeRequest r;
    using base::json::field;
    // Each entry ties a key to a field of r, so reading fills r in place. On failure r is
    // discarded, and a half-filled request never reaches the caller.
    const base::json::Member members[] = {field("expectedProfileID", r.ExpectedProfileID),
                                          field("expectedUserID", r.ExpectedUserID),
                                          field("expectedControlURL", r.ExpectedControlURL),
                                          field("confirm", r.Confirm)};
    if (!base::json::readDocument(body, members, kRequestRules)) {
        return base::Error::msg("invalid binding request");
    }
    return r;
}

base::Result<std::map<std::string, std::string>> decodeStrictObject(
    std::string_view body, std::span<const std::string_view> keys) {
    std::map<std::string, std::string> out;
    std::vector<base::json::Member> members;
    for (auto k : keys) {
        // Indexing creates an empty string for each key, which is why absent ones can still be
        // looked up. The members refer to these strings while more keys are added; that works
        // because std::map never moves its elements on insertion.
        members.push_back(base::json::field(k, out[std::string(k)]));
    }
    if (auto st = base::json::readDocument(body, members, kRequestRules); !st) {
        return st.error();
    }
    return out;
}

net::awaitable<std::optional<std::map<std::string, std::string>>> readStrictObject(
    Request& req, std::span<const std::string_view> keys) {
    auto body = co_await req.readBody(kMaxSmallBody);
    if (!body) {
        co_return std::nullopt;
    }
    auto decoded = decodeStrictObject(*body, keys);
    if (!decoded) {
        co_return std::nullopt;
    }
    co_return std::move(*decoded);
}

net::awaitable<net::any_io_executor> Server::blockingExecutor() {
    if (config_.Blocking) {
        co_return config_.Blocking;
    }
    co_return co_await net::this_coro::executor;
}

// Does not check the dependencies; New does that before it calls this.
Server::Server(Config cfg)
    : config_(std::move(cfg)),
      downloads_(std::chrono::seconds(120), [] { return std::chrono::system_clock::now(); }) {}

base::Result<std::shared_ptr<Server>> Server::New(Config cfg) {
    // Handlers use these pointers without testing them, so a gap has to be caught here. Blocking
    // and Incoming may stay unset, and a missing Logger is replaced below.
    if (!cfg.Authorizer || !cfg.Policy || !cfg.Storage || !cfg.Tailnet) {
        return base::Error::msg("Taildrop server dependencies are incomplete");
    }
    if (!cfg.Logger) {
        cfg.Logger = std::make_shared<base::log::TextLogger>(stderr);
    }
    return std::make_shared<Server>(std::move(cfg));
}

namespace {

// answered stands for a request already answered by the router itself.
net::awaitable<void> answered() {
    co_return;
}

// The routes for an authorized user: path (or path prefix), method, handler.
struct Route {
    std::string_view path;
    bool prefix;
    Verb method;
    net::awaitable<void> (Server::*serve)(Request&, ResponseWriter&, std::string);
};

}  // namespace

// route is no coroutine of its own: it hands back the chosen handler's, so a
// request that waits long (a /changes poll) holds one frame less.
net::awaitable<void> Server::route(Request& req, ResponseWriter& w) {
    // Set before any branch, so refusals and 404 answers carry these headers as well.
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
        return answered();
    }
    // Has to stand before the Authorizer call, since this handler is given no user ID. Other
    // methods under "/downloads/" go on through authorization and end as 404.
    if (path.starts_with("/downloads/") && (m == Verb::get || m == Verb::head)) {
        return serveTicketDownload(req, w);  // checks the navigation itself
    }
    auto authorized = config_.Authorizer->Authorize(req);
    if (!authorized) {
        writeError(w, 403, authorized.error().message());
        return answered();
    }
    // The first entry matching both method and path wins. A known path with another method finds
    // no entry and gets 404, not 405; HEAD on "/files/a" is one such case.
    static constexpr Route kRoutes[] = {
        {"/identity", false, Verb::get, &Server::serveIdentity},
        {"/binding/", true, Verb::post, &Server::serveBinding},
        {"/storage/migrate", false, Verb::post, &Server::serveMigration},
        {"/storage/drive-directory", false, Verb::get, &Server::serveDriveDirectory},
        {"/storage/drive-directory", false, Verb::post, &Server::serveDriveDirectoryUpdate},
        {"/storage/drive-directory/last", false, Verb::post, &Server::serveDriveDirectoryRecord},
        {"/storage/drive-directory", false, Verb::delete_, &Server::serveDriveDirectoryClear},
        {"/targets", false, Verb::get, &Server::serveTargets},
        {"/files", false, Verb::get, &Server::serveFiles},
        {"/incoming", false, Verb::get, &Server::serveIncoming},
        {"/changes", false, Verb::get, &Server::serveChanges},
        {"/send", false, Verb::post, &Server::serveSend},
        {"/send", false, Verb::get, &Server::serveSendProgress},
        {"/send", false, Verb::delete_, &Server::serveSendCancel},
        {"/downloads", false, Verb::post, &Server::serveDownloadTicket},
        {"/files/", true, Verb::get, &Server::serveDownload},
        {"/files/", true, Verb::delete_, &Server::serveDelete},
    };
    std::string uid = std::move(*authorized);
    for (const auto& r : kRoutes) {
        if (m == r.method && (r.prefix ? path.starts_with(r.path) : path == r.path)) {
            // route returns before the handler's coroutine has finished, so its locals are gone by
            // then. The user ID is therefore moved into a by-value parameter kept in the
            // coroutine's frame; a reference to it would dangle. req and w are passed by reference
            // and must outlive the returned awaitable.
            return (this->*r.serve)(req, w, std::move(uid));
        }
    }
    writeError(w, 404, "not found");
    return answered();
}

base::http::Handler Server::Handler() {
    // Captures a plain pointer, so whoever holds the shared_ptr from New must keep it for as long
    // as the handler is in use.
    return [self = this](Request& req, ResponseWriter& w) { return self->route(req, w); };
}

}  // namespace parcelbay::httpapi
