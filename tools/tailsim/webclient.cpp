#include "tools/tailsim/daemon_impl.hpp"

namespace tailsim::detail {

void Daemon::webClient(base::http::Request& req, base::http::ResponseWriter& w) {
    auto& h = w.header();
    h.set("X-Frame-Options", "DENY");
    h.set("Content-Security-Policy", "default-src 'self'; img-src * data:; script-src 'self'");
    h.set("Cross-Origin-Resource-Policy", "same-origin");
    std::string host(req.header("Host"));
    std::string pathAndQuery = req.path() + (req.rawQuery().empty() ? "" : "?" + req.rawQuery());
    if (host != sim_.ipv4 + ":5252" && host != "[" + sim_.ipv6 + "]:5252") {
        h.set("Location", "//" + sim_.ipv4 + ":5252" + pathAndQuery);
        w.writeHeader(301);
        return;
    }
    const std::string& path = req.path();
    if (path == "/ok") {
        w.writeHeader(204);
        return;
    }
    bool session = false;
    std::string cookies(req.header("Cookie"));
    if (auto p = cookies.find("TS-Web-Session="); p != std::string::npos) {
        auto id = cookies.substr(p + 15, cookies.find(';', p) - p - 15);
        session = sessions_.count(id) > 0;
    }
    if (path == "/api/auth/session/new") {
        std::string id = "ts-web-" + randomToken(22);
        sessions_.insert(id);
        auto expires =
            base::http::httpDate(std::chrono::system_clock::now() + std::chrono::hours(24 * 30));
        h.set("Set-Cookie", "TS-Web-Session=" + id + "; Path=/; Expires=" + expires +
                                "; HttpOnly; SameSite=Strict");
        h.set("Content-Type", "application/json");
        w.writeHeader(200);
        w.write("{\"authUrl\":\"\"}\n");
        return;
    }
    if (path == "/api/auth") {
        h.set("Content-Type", "application/json");
        w.writeHeader(200);
        w.write(
            base::json::encode(json::object{{"serverMode", "manage"}, {"authorized", session}}));
        return;
    }
    if (path == "/api/data") {
        json::array routes;
        for (auto& r : sim_.prefs.routes) {
            routes.push_back(json::object{
                {"Route", r},
                {"Approved", std::find(sim_.approvedRoutes.begin(), sim_.approvedRoutes.end(), r) !=
                                 sim_.approvedRoutes.end()}});
        }
        json::object d;
        d["ID"] = sim_.nodeStableID;
        d["Status"] = sim_.backendState();
        d["DeviceName"] = sim_.selfHostName();
        d["TailnetName"] = sim_.loginName;
        d["DomainName"] = sim_.tailnet;
        d["IPv4"] = sim_.ipv4;
        d["IPv6"] = sim_.ipv6;
        d["OS"] = "linux";
        d["IPNVersion"] = "1.102.3-tailsim";
        d["IsTagged"] = !sim_.tags.empty();
        d["URLPrefix"] = "";
        d["AdvertisingExitNode"] = sim_.prefs.exitNode;
        d["AdvertisingExitNodeApproved"] = sim_.prefs.exitNode && sim_.exitApproved;
        d["AdvertisedRoutes"] = routes;
        h.set("Content-Type", "application/json");
        w.writeHeader(200);
        w.write(base::json::encode(d));
        return;
    }
    if (path.rfind("/api/", 0) == 0) {
        if (!session) {
            h.set("Content-Type", "text/plain; charset=utf-8");
            w.writeHeader(401);
            w.write("no valid session\n");
            return;
        }
        h.set("Content-Type", "application/json");
        w.writeHeader(200);
        w.write("{}\n");
        return;
    }
    if (path == "/assets/app.js") {
        // The page's script: relative API calls, as the real client makes them.
        h.set("Content-Type", "text/javascript; charset=utf-8");
        w.writeHeader(200);
        w.write(
            "fetch('api/data').then(r => r.json()).then(d => {\n"
            "  document.getElementById('status').textContent = d.DeviceName + ' ' + d.IPv4 + ' "
            "(' + d.Status + ')';\n"
            "  return fetch('api/auth/session/new');\n"
            "}).then(() => fetch('api/auth')).then(r => r.json()).then(a => {\n"
            "  document.getElementById('session').textContent = a.authorized ? 'signed in' : "
            "'read-only';\n"
            "});\n");
        return;
    }
    // Every other path is the single page, whatever its prefix.
    h.set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(
        "<!doctype html><html><head><title>Tailscale</title></head><body>"
        "<h1>" +
        sim_.selfHostName() +
        "</h1><p id=\"status\">loading</p><p id=\"session\"></p>"
        "<script src=\"./assets/app.js\"></script></body></html>\n");
}

}  // namespace tailsim::detail
