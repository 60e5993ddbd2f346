/*
 * Answers the node manager's HTTP requests. Handler wraps serveHTTP in the access log; serveHTTP
 * sets the write deadline, answers the health check, and sends other paths either to the static
 * files or, once identity and origin are checked, to dispatchAPI. That matches path and method,
 * decodes and validates the body with the functions of decode.hpp, and awaits the backend. Error
 * answers go through writeAPIError, which also leaves the code with the statusRecorder, so the log
 * line written after the handler returns can show it.
 */
#include "meshwarden/internal/httpapi/server.hpp"

#include "base/json.hpp"
#include "meshwarden/internal/httpapi/decode.hpp"
#include "zephon/ingress.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>

namespace meshwarden::httpapi {
namespace {

using namespace std::chrono_literals;
using base::http::Verb;

}  // namespace

// The context ends 3 seconds before the write deadline for /api/node and 5 seconds before it
// elsewhere. That gap leaves time to send an answer after the backend has run out of time, so keep
// the first value below the second. The last line also serves the health check and static files,
// which use just the write deadline.
routeBudget budgetFor(std::string_view path) {
    if (path == "/api/node") return {12s, 15s};
    if (path == "/api/node/resume") return {60s, 65s};
    if (path == "/api/node/settings") return {35s, 40s};
    if (path == "/api/node/enrollment") return {80s, 85s};
    if (path == "/api/node/network-mode") return {35s, 40s};
    if (path == "/api/node/logout") return {35s, 40s};
    return {30s, 35s};
}

// The static handler is the one step here that can fail; its error goes back to the caller and no
// server is built.
base::Result<std::shared_ptr<Server>> New(std::shared_ptr<Backend> backend, std::string contentRoot,
                                          std::shared_ptr<base::log::JsonLogger> logger,
                                          bool allowLocalAdmin, std::string loginServer) {
    auto statics = newStaticHandler(std::move(contentRoot));
    if (!statics) {
        return statics.error();
    }
    return std::make_shared<Server>(std::move(backend), std::move(*statics), std::move(logger),
                                    allowLocalAdmin, std::move(loginServer));
}

void writeJSON(base::http::ResponseWriter& w, unsigned status, const boost::json::value& v) {
    // The header is set before writeHeader, and the status goes out before the body: a write
    // without a status would be recorded as 200.
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.writeHeader(status);
    w.write(base::json::encode(v));
}

void writeAPIError(base::http::ResponseWriter& w, unsigned status, std::string_view code) {
    // The writer may be wrapped, so the chain is followed through unwrap until a statusRecorder
    // turns up. Without one the answer is still sent and just the log code is lost.
    for (base::http::ResponseWriter* cur = &w; cur != nullptr; cur = cur->unwrap()) {
        if (auto* rec = dynamic_cast<statusRecorder*>(cur)) {
            rec->setErrorCode(std::string(code));
            break;
        }
    }
    // The body has the form {"error":{"code":"not_found"}}.
    boost::json::object inner;
    inner.emplace("code", code);
    boost::json::object envelope;
    envelope.emplace("error", std::move(inner));
    writeJSON(w, status, envelope);
}

// An error carries its own status and code; a result carries its status and the node state to
// show.
void writeResult(base::http::ResponseWriter& w, const manager::Outcome& outcome) {
    if (const auto* e = std::get_if<manager::Error>(&outcome)) {
        writeAPIError(w, static_cast<unsigned>(e->status), e->code);
        return;
    }
    const auto& r = std::get<manager::Result>(outcome);
    writeJSON(w, static_cast<unsigned>(r.status), r.state.toJSON());
}

bool nodeManagerIdentity(const base::http::Request& req) {
    return zephon::ingressIdentityValid(req, {.trimUserID = false, .protoIgnoreCase = false});
}

bool Server::authorized(const base::http::Request& req) const {
    // With local admin allowed, the identity headers are not looked at.
    return allowLocalAdmin_ || nodeManagerIdentity(req);
}

// Browsers do not let a page of another origin add a custom header such as X-Requested-With
// without a CORS preflight. Sec-Fetch-Site is a second test that refuses just the value
// "cross-site", so a client that does not send it is judged by the marker alone.
bool validMutationSource(const base::http::Request& req) {
    return req.header("X-Requested-With") == kRequestMarker &&
           req.header("Sec-Fetch-Site") != "cross-site";
}

base::http::Handler Server::Handler() {
    // The handler keeps a plain this, so the Server must outlive whatever holds the handler.
    return withLogging([this](base::http::Request& req, base::http::ResponseWriter& w) {
        return serveHTTP(req, w);
    });
}

base::http::Handler Server::withLogging(base::http::Handler next) {
    // This lambda is a coroutine, and its captures live in the closure rather than in the
    // coroutine frame. The stored handler must therefore stay alive until the call has finished.
    return [this, next = std::move(next)](
               base::http::Request& req,
               base::http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        statusRecorder rec(w);
        co_await next(req, rec);
        // A status of 0 means that the handler wrote nothing, which is logged as 200.
        unsigned status = rec.status() == 0 ? 200 : rec.status();
        // Successful health probes would flood the log; a failed one, such as a 405, is still
        // recorded.
        if (req.path() == "/-/healthz" && status < 400) {
            co_return;
        }
        auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        logger_->info("http_request", {{"method", req.methodText()},
                                       {"path", req.path()},
                                       {"status", status},
                                       {"latency_ms", latency},
                                       {"error_code", rec.errorCode()}});
    };
}

boost::asio::awaitable<void> Server::serveHTTP(base::http::Request& req,
                                               base::http::ResponseWriter& w) {
    auto budget = budgetFor(req.path());
    // Set before any branch, so that the health check and static files are bound by it too.
    req.setWriteDeadline(std::chrono::steady_clock::now() + budget.writeDeadline);

    const std::string& path = req.path();
    // Answered ahead of the identity check, so a probe needs no ingress headers.
    if (path == "/-/healthz") {
        if (req.method() == Verb::get) {
            w.writeHeader(204);
        } else {
            writeAPIError(w, 405, "method_not_allowed");
        }
        co_return;
    }
    // The slash is part of the match: "/api" itself goes to the static handler.
    if (path.size() >= 5 && path.compare(0, 5, "/api/") == 0) {
        // Set before the checks, so refusals carry these headers as well.
        w.header().set("Cache-Control", "no-store");
        w.header().set("X-Content-Type-Options", "nosniff");
        // Identity is checked before the route is looked up, so a caller without it gets 403 for
        // unknown API paths too, not 404.
        if (!authorized(req)) {
            writeAPIError(w, 403, "forbidden");
            co_return;
        }
        if (req.method() != Verb::get && !validMutationSource(req)) {
            writeAPIError(w, 403, "forbidden");
            co_return;
        }
        // Only API work waits on anything, so only it needs the request's context:
        // it ends with the budget, when the client goes away, or when we return.
        auto ctx = base::Context::withTimeout(req.context(), budget.context);
        // dispatchAPI takes its context from the request, so this must come before the call.
        req.setContext(ctx);
        struct Release {
            base::ContextPtr ctx;
            // Runs on each way out, an exception included, so work still tied to the context is
            // told to stop.
            ~Release() { ctx->cancel(); }
        } release{ctx};
        co_await dispatchAPI(req, w);
        co_return;
    }
    static_.ServeHTTP(w, req);
}

namespace {

// The API routes and the one method each accepts.
constexpr std::pair<std::string_view, Verb> kRoutes[] = {
    {"/api/node", Verb::get},
    {"/api/node/resume", Verb::post},
    {"/api/node/settings", Verb::patch},
    {"/api/node/enrollment", Verb::post},
    {"/api/node/network-mode", Verb::put},
    {"/api/node/logout", Verb::post},
};

void refuse(base::http::ResponseWriter& w, const apiError& e) {
    writeAPIError(w, static_cast<unsigned>(e.status), e.code);
}

// decodeInto decodes the body strictly; a refusal is answered here.
template <class T>
boost::asio::awaitable<bool> decodeInto(base::http::Request& req, base::http::ResponseWriter& w,
                                        T& body) {
    // A value here means refusal: 413 or 415 from the declared headers, 400 or 413 from reading,
    // or 400 from decoding.
    if (auto e = co_await decodeStrictObject(req, body)) {
        refuse(w, *e);
        co_return false;
    }
    co_return true;
}

// valid returns the validated record, or answers the refusal and returns nullptr.
template <class T>
const T* valid(base::http::ResponseWriter& w, const std::variant<T, apiError>& v) {
    if (const auto* e = std::get_if<apiError>(&v)) {
        refuse(w, *e);
        return nullptr;
    }
    // The pointer leads into v, so callers keep the variant in a local variable for as long as
    // they use the record.
    return &std::get<T>(v);
}

}  // namespace

boost::asio::awaitable<void> Server::dispatchAPI(base::http::Request& req,
                                                 base::http::ResponseWriter& w) {
    const std::string& path = req.path();
    const auto* route = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                     [&](const auto& r) { return r.first == path; });
    // An unknown path gives 404, a known path with another method 405. The body is not read in
    // either case.
    if (route == std::end(kRoutes)) {
        writeAPIError(w, 404, "not_found");
        co_return;
    }
    if (req.method() != route->second) {
        writeAPIError(w, 405, "method_not_allowed");
        co_return;
    }
    const auto& ctx = req.context();

    if (path == "/api/node") {
        auto got = co_await backend_->Read(ctx);
        if (auto* e = std::get_if<manager::Error>(&got)) {
            writeAPIError(w, static_cast<unsigned>(e->status), e->code);
        } else {
            writeJSON(w, 200, std::get<node::State>(got).toJSON());
        }
    } else if (path == "/api/node/resume") {
        resumeRequest body;
        // The body is decoded even though it carries nothing: anything other than an empty object
        // is refused before the backend is asked to act.
        if (co_await decodeInto(req, w, body)) {
            writeResult(w, co_await backend_->Resume(ctx));
        }
    } else if (path == "/api/node/logout") {
        resumeRequest body;
        if (co_await decodeInto(req, w, body)) {
            writeResult(w, co_await backend_->Logout(ctx));
        }
    } else if (path == "/api/node/settings") {
        settingsRequest body;
        if (co_await decodeInto(req, w, body)) {
            auto settings = validateSettings(body);
            if (const auto* s = valid(w, settings)) {
                writeResult(w, co_await backend_->ApplySettings(ctx, *s));
            }
        }
    } else if (path == "/api/node/enrollment") {
        enrollmentRequest body;
        if (co_await decodeInto(req, w, body)) {
            // loginServer_ applies when the request names no control server of its own.
            auto enrollment = validateEnrollment(body, loginServer_);
            if (const auto* e = valid(w, enrollment)) {
                // Enroll is the one backend call here that is also given the user's id.
                std::string user(req.header("X-ZP-User-ID"));
                writeResult(w, co_await backend_->Enroll(ctx, std::move(user), *e));
            }
        }
    } else {
        // The branch for /api/node/network-mode, the one route left. A route added to kRoutes
        // without a branch of its own would end up here.
        networkModeRequest body;
        if (co_await decodeInto(req, w, body)) {
            auto mode =
                body.networkMode ? node::networkingFromText(*body.networkMode) : std::nullopt;
            // A missing member, a text that is no mode and the mode unknown all get the same 400.
            if (!mode || *mode == node::Networking::unknown) {
                writeAPIError(w, 400, "invalid_request");
            } else {
                writeResult(w, co_await backend_->SetNetworkMode(ctx, *mode));
            }
        }
    }
}

}  // namespace meshwarden::httpapi
