#include "tools/tailsim/daemon_impl.hpp"

namespace tailsim::detail {

Res Daemon::ok(const std::string& message) {
    return jsonRes(
        200, json::object{{"ok", true}, {"message", message}, {"state", sim_.backendState()}});
}

Res Daemon::control(Req& req, const std::string& what) {
    boost::system::error_code ec;
    auto body = json::parse(req.body().empty() ? "{}" : req.body(), ec);
    if (ec || !body.is_object()) return text(400, "bad request");
    auto& o = body.as_object();
    auto str = [&](const char* k) {
        return o.contains(k) ? std::string(o.at(k).as_string()) : std::string();
    };
    auto has = [&](const char* k) { return o.contains(k); };
    auto flag = [&](const char* k) { return o.at(k).as_bool(); };

    if (what == "prefs") {
        return jsonRes(200, json::object{{"hostname", sim_.prefs.hostname},
                                         {"advertise-routes",
                                          [&] {
                                              std::string s;
                                              for (auto& r : sim_.prefs.routes)
                                                  s += (s.empty() ? "" : ",") + r;
                                              return s;
                                          }()},
                                         {"advertise-exit-node", sim_.prefs.exitNode},
                                         {"accept-dns", sim_.prefs.acceptDNS},
                                         {"webclient", sim_.prefs.webClient}});
    }
    if (what == "up") return up(o, str, has, flag);
    if (what == "set") return set(o, str, has, flag);
    if (what == "admin") return admin(o);
    return text(404, "404 page not found");
}

template <class Str, class Has, class Flag>
base::Result<Prefs> Daemon::applyFlags(Prefs p, const json::object&, Str str, Has has, Flag flag) {
    if (has("hostname")) {
        auto h = str("hostname");
        if (!h.empty() && !validHostname(h)) {
            return base::Error::msg("invalid hostname " + base::quote(h));
        }
        p.hostname = h;
    }
    bool exitFromRoutes = p.exitNode;
    if (has("advertise-routes")) {
        bool hasExit = false;
        auto routes = normalizeRoutes(str("advertise-routes"), false, hasExit);
        if (!routes) return routes.error();
        p.routes = *routes;
        exitFromRoutes = hasExit || (p.exitNode && !has("advertise-exit-node"));
    }
    p.exitNode = has("advertise-exit-node") ? flag("advertise-exit-node") : exitFromRoutes;
    if (has("accept-dns")) p.acceptDNS = flag("accept-dns");
    if (has("webclient")) p.webClient = flag("webclient");
    return p;
}

template <class Str, class Has, class Flag>
Res Daemon::up(const json::object& o, Str str, Has has, Flag flag) {
    bool reset = has("reset") && flag("reset");
    bool needsLogin = !sim_.haveNodeKey || sim_.expired;
    // A bare up of a logged-in node only starts it; every other up names its
    // control server, Tailscale's own unless --login-server gives another.
    bool bare = o.empty() && !needsLogin;
    std::string control = has("login-server") ? str("login-server") : kDefaultControlURL;
    const auto& cur = sim_.prefs;
    bool controlChanged = cur.controlURL != control &&
                          !(isLoginServerSynonym(cur.controlURL) && isLoginServerSynonym(control));
    if (!bare && controlChanged && sim_.running() &&
        !(has("force-reauth") && flag("force-reauth"))) {
        return fail("can't change --login-server without --force-reauth");
    }
    // Before the first up there is nothing to revert.
    if (!o.empty() && !reset && !cur.controlURL.empty()) {
        // Settings that differ from the defaults must be repeated, or the command is refused.
        std::vector<std::string> missing;
        const auto& p = cur;
        if (!p.hostname.empty() && !has("hostname")) missing.push_back("--hostname=" + p.hostname);
        if (!p.acceptDNS && !has("accept-dns")) missing.push_back("--accept-dns=false");
        if (!p.routes.empty() && !has("advertise-routes")) {
            std::string s;
            for (auto& r : p.routes)
                s += (s.empty() ? "" : ",") + r;
            missing.push_back("--advertise-routes=" + s);
        }
        if (p.exitNode && !has("advertise-exit-node")) missing.push_back("--advertise-exit-node");
        if (controlChanged && !has("login-server")) {
            missing.push_back("--login-server=" + p.controlURL);
        }
        std::sort(missing.begin(), missing.end());
        if (!missing.empty()) {
            std::string cmd = "tailscale up";
            for (auto& m : missing)
                cmd += " " + m;
            return fail(
                "changing settings via 'tailscale up' requires mentioning all\n"
                "non-default flags. To proceed, either re-run your command with --reset or\n"
                "use the command below to explicitly mention the current value of\n"
                "all non-default settings:\n\n\t" +
                cmd + "\n");
        }
    }
    Prefs base = reset ? Prefs{} : sim_.prefs;
    base.webClient = reset ? false : sim_.prefs.webClient;
    auto prefs = applyFlags(base, o, str, has, flag);
    if (!prefs) return fail(prefs.error().message());
    if (!bare) prefs->controlURL = control;
    std::string key = str("authKey");
    if (needsLogin) {
        if (key.empty()) {
            sim_.prefs = *prefs;
            sim_.prefs.wantRunning = true;
            save();
            return ok("login");
        }
        // A login replaces every preference with the ones given now; the daemon
        // keeps them even when the control server then refuses the key.
        Prefs fresh = *prefs;
        fresh.webClient = false;
        fresh.wantRunning = true;
        sim_.prefs = fresh;
        // Tailscale's own server takes its auth keys; any other is taken to be
        // Headscale, which takes its pre-auth keys and words its refusal its way.
        bool ownServer = isLoginServerSynonym(controlURLOrDefault(prefs->controlURL));
        if (key.rfind(ownServer ? "tskey-auth-" : "hskey-auth-", 0) != 0 ||
            key.find("invalid") != std::string::npos) {
            save();
            return fail(ownServer ? "backend error: invalid key: unable to validate API key"
                                  : "backend error: invalid pre auth key");
        }
        sim_.haveNodeKey = true;
        sim_.expired = false;
        sim_.machineAuthorized =
            !(sim_.requireApproval || key.find("approval") != std::string::npos);
        assignAddresses();
        save();
        return ok();
    }
    sim_.prefs = *prefs;
    sim_.prefs.wantRunning = true;
    save();
    return ok();
}

template <class Str, class Has, class Flag>
Res Daemon::set(const json::object& o, Str str, Has has, Flag flag) {
    if (o.empty()) return fail("flag: help requested");
    auto prefs = applyFlags(sim_.prefs, o, str, has, flag);
    if (!prefs) return fail(prefs.error().message());
    sim_.prefs = *prefs;
    save();
    if (has("webclient") && flag("webclient") && sim_.running()) {
        return ok("\nWeb interface now running at " + sim_.ipv4 + ":5252\n");
    }
    return ok();
}

}  // namespace tailsim::detail
