/*
 * Serves the simulated node's web client: one HTML page, its gzip-compressed script and a JSON
 * API, all answered from the daemon's simulated state. A request passes the address redirect, the
 * connectivity check, the session gate and the origin check in that order before webClientAPI
 * picks an answer. Sessions live in webSessions_: the session/new endpoint adds one and sets its
 * cookie, completeWebLogins marks pending ones authorized, and session/wait sleeps on the shared
 * webLoginEvent_ timer in between. The page's script drives the same sequence, reading api/auth
 * again after the wait to learn the outcome.
 */
#include "tools/tailsim/daemon_impl.hpp"

#include <zlib.h>

namespace tailsim::detail {

namespace {

// The page's script: relative API calls, as the real client makes them, and a
// check-mode login when the session asks for one.
constexpr std::string_view kAppScript = R"JS(
const $ = (id) => document.getElementById(id);
async function json(path, init) {
  const r = await fetch(path, init);
  if (r.headers.get("Content-Type") !== "application/json") throw new Error(path + ": " + r.status);
  return r.json();
}
async function main() {
  const d = await json("api/data");
  $("status").textContent = d.DeviceName + " " + d.IPv4 + " (" + d.Status + ")";
  $("prefix").textContent = "URLPrefix " + JSON.stringify(d.URLPrefix);
  let a = await json("api/auth");
  if (!a.authorized) {
    const s = await json("api/auth/session/new");
    if (s.authUrl) {
      $("session").textContent = "waiting for sign-in";
      const link = $("login");
      link.href = s.authUrl;
      link.textContent = "Sign in to manage this device";
      await fetch("api/auth/session/wait");
    }
    a = await json("api/auth");
  }
  $("session").textContent = a.authorized ? "signed in" : "read-only";
  $("login").textContent = "";
}
main().catch((e) => { $("session").textContent = "error: " + e.message; });
)JS";

// Compresses the whole input in a single deflate call. That works because the output buffer is
// sized from deflateBound first, so Z_FINISH has room to end the stream without a loop.
std::string gzipText(std::string_view in) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // zlib wrapper, which is what "Content-Encoding: gzip" promises.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The buffer was allocated for the worst case; total_out is what was really written, and
    // without this cut the body would end in stray NUL bytes.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The final newline is added here, so callers pass text without one. A newline inside the text, as
// in the 401 answer of the session gate, gives a body of two lines.
void plain(base::http::ResponseWriter& w, unsigned status, std::string_view text) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(std::string(text) + "\n");
}

// The content type must stay exactly "application/json": the page's script compares the header for
// equality and throws on anything else, a charset parameter included. The status is fixed at 200,
// so errors go through plain instead.
void writeJSON(base::http::ResponseWriter& w, const json::value& v) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(base::json::encode(v));
}

// Walks the Cookie header piece by piece and returns the first session value, or "" when there is
// none. For "a=1; TS-Web-Session=ts-web-x" the first piece "a=1" does not match, the second is
// trimmed of its leading space and yields "ts-web-x".
std::string sessionCookie(const base::http::Request& req) {
    std::string_view cookies = req.header("Cookie");
    while (!cookies.empty()) {
        auto semi = cookies.find(';');
        auto piece = base::text::trimSpace(cookies.substr(0, semi));
        if (piece.rfind("TS-Web-Session=", 0) == 0) {
            // 15 is the length of "TS-Web-Session=", the equals sign included; the two must change
            // together.
            return std::string(piece.substr(15));
        }
        cookies = semi == std::string_view::npos ? std::string_view() : cookies.substr(semi + 1);
    }
    return {};
}

}  // namespace

// Builds the body of GET /api/data afresh on each call, so a change to the simulated state shows
// up in the next request. Members with a constant value describe features that are not simulated
// here.
json::object Daemon::nodeData() const {
    json::array routes;
    for (auto& r : sim_.prefs.routes) {
        // A route counts as approved only when the same string is in approvedRoutes; an approved
        // wider prefix that contains it does not count.
        bool approved = std::find(sim_.approvedRoutes.begin(), sim_.approvedRoutes.end(), r) !=
                        sim_.approvedRoutes.end();
        routes.push_back(json::object{{"Route", r}, {"Approved", approved}});
    }
    json::array tags;
    for (auto& t : sim_.tags) tags.push_back(json::string(t));
    // Read from the status, the prefs and the login profile, as the client does.
    json::object d;
    d["ID"] = sim_.nodeStableID;
    d["Status"] = sim_.backendState();
    d["DeviceName"] = sim_.selfHostName();
    d["TailnetName"] = sim_.tailnet;
    d["DomainName"] = sim_.tailnetName();
    d["IPv4"] = sim_.ipv4;
    d["IPv6"] = sim_.ipv6;
    d["OS"] = "linux";
    d["IPNVersion"] = "1.102.3";  // the version up to its first "-"
    d["Profile"] = json::object{{"ID", sim_.userID},
                                {"LoginName", sim_.loginName},
                                {"DisplayName", sim_.loginName}};
    d["IsTagged"] = !sim_.tags.empty();
    // An empty list is sent as null rather than [], here and for AdvertisedRoutes below.
    d["Tags"] = tags.empty() ? json::value(nullptr) : json::value(tags);
    d["KeyExpiry"] = sim_.keyExpiry;  // "" when the key does not expire
    d["KeyExpired"] = sim_.expired;
    d["TUNMode"] = false;
    d["IsSynology"] = false;
    d["DSMVersion"] = 0;
    d["IsUnraid"] = false;
    d["UnraidToken"] = "";
    d["URLPrefix"] = "";
    d["UsingExitNode"] = nullptr;
    d["AdvertisingExitNode"] = sim_.prefs.exitNode;
    // Both sides must agree: an approval that outlives the node's own offer is reported as false.
    d["AdvertisingExitNodeApproved"] = sim_.prefs.exitNode && sim_.exitApproved;
    d["AdvertisedRoutes"] = routes.empty() ? json::value(nullptr) : json::value(routes);
    d["RunningSSHServer"] = false;
    // The daemon's update check, which answers so when the tailnet says nothing.
    d["ClientVersion"] = json::object{{"RunningLatest", true}};
    d["ACLAllowsAnyIncomingTraffic"] = true;
    d["ControlAdminURL"] = adminPageURL(sim_.prefs.controlURL);
    d["LicensesURL"] = "https://tailscale.com/licenses/tailscale";
    // A table, so its keys come sorted.
    d["Features"] = json::object{{"advertise-exit-node", true}, {"advertise-routes", true},
                                 {"auto-update", false},        {"ssh", true},
                                 {"use-exit-node", true}};
    return d;
}

// Finishes the check-mode login of every pending session at once and returns how many there were;
// sessions already authorized are not counted, so a second call in a row returns 0.
std::size_t Daemon::completeWebLogins() {
    std::size_t n = 0;
    for (auto& [id, s] : webSessions_) {
        if (!s.authorized) {
            s.authorized = true;
            s.authURL.clear();
            ++n;
        }
    }
    // Cancelling wakes the session/wait requests, which then look their session up again and find
    // it authorized. Dropping the pointer makes the next waiter create a new timer; the ones being
    // woken hold their own reference to the old one.
    if (webLoginEvent_) {
        webLoginEvent_->cancel();
        webLoginEvent_.reset();
    }
    return n;
}

// The host is taken by value so that it lives in the coroutine's frame across a suspension; req
// and w are references and must outlive the coroutine.
net::awaitable<void> Daemon::webClient(base::http::Request& req, base::http::ResponseWriter& w,
                                       std::string host) {
    auto& h = w.header();
    std::string pathAndQuery = req.path() + (req.rawQuery().empty() ? "" : "?" + req.rawQuery());
    // The redirect and the connectivity check come before the page's header fields.
    if (host != sim_.ipv4 + ":5252" && host != "[" + sim_.ipv6 + "]:5252") {
        std::string to = "//" + sim_.ipv4 + ":5252" + pathAndQuery;
        h.set("Location", to);
        if (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head) {
            h.set("Content-Type", "text/html; charset=utf-8");
            w.writeHeader(301);
            w.write("<a href=\"" + to + "\">Moved Permanently</a>.\n\n");
        } else {
            w.writeHeader(301);
        }
        co_return;
    }
    const std::string& path = req.path();
    // Answered for GET only; any other method on this path falls through to the page below.
    if (path == "/ok" && req.method() == bhttp::verb::get) {
        w.writeHeader(204);
        co_return;
    }
    h.set("X-Frame-Options", "DENY");
    // The hash is that of the inline script of the real client's page.
    h.set("Content-Security-Policy",
          "default-src 'self'; img-src * data:; script-src 'self' "
          "'sha384-CW2AYVfS14P7QHZN27thEkMLKiCj3YNURPoLc1elwiEkMVHeuYTWkJOEki1F3nZc'");
    h.set("Cross-Origin-Resource-Policy", "same-origin");
    std::string id = sessionCookie(req);
    auto it = webSessions_.find(id);
    // An unknown session and one still waiting for its login are treated alike here: neither is
    // authorized.
    bool authorized = it != webSessions_.end() && it->second.authorized;

    if (path.rfind("/api/", 0) == 0) {
        auto m = req.method();
        // The session endpoints are open; node data and the details metric need
        // no session; everything else does, and is checked before the origin.
        const bool open = m == bhttp::verb::get &&
                          (path == "/api/auth" || path == "/api/auth/session/new" ||
                           path == "/api/auth/session/wait");
        const bool sessionless = (m == bhttp::verb::get && path == "/api/data") ||
                                 (m == bhttp::verb::post && path == "/api/device-details-click");
        // The test comes before the endpoint lookup, so without a session an unknown API path
        // gives 401, not 404. HEAD on /api/data is also refused, since only its GET is
        // sessionless.
        if (!open && !sessionless && !authorized) {
            // Two error writes in the real client, so two lines.
            plain(w, 401, "no valid session\nnot authorized");
            co_return;
        }
        // This also covers the sessionless POST of the details metric: needing no session does not
        // exempt it from the origin check.
        if (!open && m != bhttp::verb::get && m != bhttp::verb::head && m != bhttp::verb::options) {
            // Changes only from the client's own page.
            std::string_view site = req.header("Sec-Fetch-Site");
            // When the browser sends Sec-Fetch-Site, that header alone decides; Origin is
            // consulted only in its absence.
            if (!site.empty() && site != "same-origin") {
                plain(w, 403, "CSRF request denied with Sec-Fetch-Site " + base::quote(site));
                co_return;
            }
            if (site.empty()) {
                std::string_view origin = req.header("Origin");
                if (origin.empty()) {
                    plain(w, 403, "CSRF request denied with no Origin header");
                    co_return;
                }
                auto scheme = origin.find("://");
                std::string_view originHost =
                    scheme == std::string_view::npos ? origin : origin.substr(scheme + 3);
                if (originHost != host) {
                    plain(w, 403, "CSRF request denied with mismatched Origin " +
                                      base::quote(origin) + " and Host " + base::quote(host));
                    co_return;
                }
            }
        }
        if (path == "/api/auth/session/wait") {
            // Blocks until the session's check-mode login is complete.
            if (it == webSessions_.end()) {
                plain(w, 401, "no valid session");
                co_return;
            }
            auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
            while (true) {
                // Looked up by id on each pass, not through the iterator found earlier, because
                // the map may change while this coroutine is suspended.
                auto s = webSessions_.find(id);
                if (s == webSessions_.end() || s->second.authorized ||
                    std::chrono::steady_clock::now() >= deadline) {
                    break;
                }
                if (!webLoginEvent_) {
                    webLoginEvent_ = std::make_shared<net::steady_timer>(ioc_, deadline);
                }
                // The local copy keeps the timer alive during the wait, since completeWebLogins
                // resets the member while waiters are still on it.
                auto event = webLoginEvent_;
                co_await event->async_wait(kAwaitTuple);
            }
            // The answer is the same 200 whether the login completed, the session vanished or the
            // deadline passed; the client has to ask /api/auth which it was.
            w.writeHeader(200);
            co_return;
        }
        webClientAPI(req, w, authorized);
        co_return;
    }
    if (path == "/assets/app.js") {
        // Assets are stored compressed and sent so whatever the client asked;
        // their names change with their content, so they are cached for a year.
        static const std::string compressed = gzipText(kAppScript);
        // Static, so the script is compressed once, on the first request, and the same bytes are
        // sent afterwards.
        h.set("Cache-Control", "public, max-age=31535996");
        h.set("Vary", "Accept-Encoding");
        h.set("Content-Type", "text/javascript; charset=utf-8");
        h.set("Content-Encoding", "gzip");
        w.writeHeader(200);
        w.write(compressed);
        co_return;
    }
    // Every other path is the single page, whatever its prefix.
    h.set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tailscale</title>"
        "</head><body><main><h1>" +
        sim_.selfHostName() +
        "</h1><p id=\"status\">loading</p><p id=\"prefix\"></p><p id=\"session\"></p>"
        "<p><a id=\"login\" href=\"#\"></a></p></main>"
        "<script type=\"module\" src=\"./assets/app.js\"></script></body></html>\n");
}

// Expects webClient to have applied the session and origin checks already and repeats neither. The
// session flag is used only to report the state in /api/auth. The endpoints match path and method
// together, so a known path with the wrong method ends in the 404.
void Daemon::webClientAPI(base::http::Request& req, base::http::ResponseWriter& w, bool session) {
    auto& h = w.header();
    const std::string& path = req.path();
    const auto m = req.method();
    if (m == bhttp::verb::patch && req.header("Content-Type") != "application/json") {
        plain(w, 400, "invalid request");
        return;
    }
    if (path == "/api/data" && m == bhttp::verb::get) {
        h.set("Content-Type", "application/json");
        w.writeHeader(200);
        w.write(base::json::encode(nodeData()));
        return;
    }
    if (path == "/api/auth/session/new" && m == bhttp::verb::get) {
        // Each call creates a new session and replaces the cookie, even when the request already
        // carried a valid one.
        std::string id = "ts-web-" + randomToken(22);
        WebSession s;
        auto control = controlURLOrDefault(sim_.prefs.controlURL);
        auto hostStart = control.find("://");
        std::string controlHost =
            control.substr(hostStart == std::string::npos ? 0 : hostStart + 3);
        controlHost = controlHost.substr(0, controlHost.find_first_of(":/"));
        // 14 is the length of ".tailscale.com"; the size test keeps the subtraction from wrapping
        // around on shorter hosts. The leading dot is required, so "tailscale.com" itself does not
        // select check mode.
        bool checkMode = controlHost.size() >= 14 &&
                         controlHost.compare(controlHost.size() - 14, 14, ".tailscale.com") == 0;
        if (checkMode) {
            s.authURL = "https://login.tailscale.com/a/" + randomToken(12);
        } else {
            // With any other control server there is no sign-in step: the session is authorized at
            // once, the reply has no authUrl, and the page's script skips the wait.
            s.authorized = true;
        }
        // Stored as a copy because s.authURL is still read below for the reply.
        webSessions_[id] = s;
        auto expires =
            base::http::httpDate(std::chrono::system_clock::now() + std::chrono::hours(24 * 30));
        h.set("Set-Cookie", "TS-Web-Session=" + id + "; Path=/; Expires=" + expires +
                                "; HttpOnly; SameSite=Strict");
        json::object out;
        if (!s.authURL.empty()) {
            out["authUrl"] = s.authURL;
        }
        writeJSON(w, out);
        return;
    }
    if (path == "/api/auth" && m == bhttp::verb::get) {
        // The viewer is the node itself, reached through its own proxy: its
        // owner may change everything unless the node is tagged.
        json::object caps;
        // For a tagged node this stays an empty object, which grants nothing.
        if (sim_.tags.empty()) caps["*"] = true;
        json::object viewer{{"loginName", sim_.loginName},
                            {"nodeName", sim_.selfHostName() + "." + sim_.tailnet + "."},
                            {"nodeIP", sim_.ipv4},
                            {"capabilities", caps}};
        writeJSON(w, json::object{{"serverMode", "manage"},
                                  {"authorized", session},
                                  {"viewerIdentity", viewer}});
        return;
    }
    if (path == "/api/device-details-click" && m == bhttp::verb::post) {
        w.writeHeader(200);
        return;
    }
    if (path == "/api/exit-nodes" && m == bhttp::verb::get) {
        writeJSON(w, json::array{});
        return;
    }
    // The other endpoints of the client: accepted, with nothing simulated behind them.
    const bool known = (path == "/api/routes" && m == bhttp::verb::post) ||
                       (path == "/api/local/v0/logout" && m == bhttp::verb::post) ||
                       (path == "/api/local/v0/prefs" && m == bhttp::verb::patch) ||
                       (path == "/api/local/v0/update/check" &&
                        (m == bhttp::verb::get || m == bhttp::verb::post)) ||
                       (path == "/api/local/v0/update/progress" && m == bhttp::verb::post) ||
                       (path == "/api/local/v0/upload-client-metrics" && m == bhttp::verb::post);
    if (!known) {
        plain(w, 404, "invalid endpoint");
        return;
    }
    // The reply is an empty object and the simulated state is left alone: a logout or a prefs
    // change sent here has no effect on later answers.
    writeJSON(w, json::object{});
}

}  // namespace tailsim::detail
