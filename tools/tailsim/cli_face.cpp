#include "tools/tailsim/daemon_impl.hpp"

namespace tailsim::detail {

// The backend state is read while the answer is built, so callers change sim_ first.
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
                                         {"webclient", sim_.prefs.webClient},
                                         {"accept-routes", sim_.prefs.acceptRoutes},
                                         {"ssh", sim_.prefs.ssh},
                                         {"exit-node", exitNodeAddress()},
                                         {"exit-node-allow-lan-access",
                                          sim_.prefs.exitNodeAllowLAN}});
    }
    if (what == "up") return up(o, str, has, flag);
    if (what == "set") return set(o, str, has, flag);
    if (what == "admin") return admin(o);
    return text(404, "404 page not found");
}

std::string Daemon::exitNodeAddress() const {
    // As "get exit-node" shows it: the address of the peer chosen, or the one given.
    if (const Peer* p = sim_.peerByID(sim_.prefs.exitNodeID)) return p->ipv4;
    return sim_.prefs.exitNodeIP;
}

Res Daemon::logout() {
    if (sim_.haveNodeKey) {
        // The profile goes with the key, and with it every preference: the
        // fresh one holds the defaults, and no control server until the next up.
        sim_.haveNodeKey = false;
        sim_.machineAuthorized = false;
        sim_.expired = false;
        sim_.keyExpiry.clear();
        sim_.loginPending = false;
        sim_.prefs = Prefs{};
        save();
    }
    return Res{bhttp::status::no_content, 11};
}

template <class Str, class Has, class Flag>
base::Result<Prefs> Daemon::applyFlags(Prefs p, const json::object&, Str str, Has has, Flag flag) {
    // Only up checks the host name; set passes it on as given.
    if (has("hostname")) p.hostname = str("hostname");
    bool exitFromRoutes = p.exitNode;
    if (has("advertise-routes")) {
        bool hasExit = false;
        auto routes = normalizeRoutes(str("advertise-routes"), false, hasExit);
        if (!routes) return routes.error();
        p.routes = *routes;
        exitFromRoutes = hasExit || (p.exitNode && !has("advertise-exit-node"));
        p.exitRoutesLast = false;  // the whole list is sorted again
    } else if (has("advertise-exit-node") && flag("advertise-exit-node") && !p.exitNode) {
        p.exitRoutesLast = true;  // appended to the routes already there
    }
    p.exitNode = has("advertise-exit-node") ? flag("advertise-exit-node") : exitFromRoutes;
    if (has("accept-dns")) p.acceptDNS = flag("accept-dns");
    if (has("webclient")) p.webClient = flag("webclient");
    if (has("accept-routes")) p.acceptRoutes = flag("accept-routes");
    if (has("ssh")) p.ssh = flag("ssh");
    if (has("exit-node-allow-lan-access")) p.exitNodeAllowLAN = flag("exit-node-allow-lan-access");
    if (has("exit-node")) {
        auto chosen = exitNodeOfArg(str("exit-node"));
        if (!chosen) return chosen.error();
        p.exitNodeIP = *chosen;
        p.exitNodeID.clear();
        // With a netmap the daemon turns the address into the peer's id at once.
        for (const auto& peer : sim_.peers) {
            if (sim_.running() && !p.exitNodeIP.empty() &&
                (peer.ipv4 == p.exitNodeIP || peer.ipv6 == p.exitNodeIP)) {
                p.exitNodeID = peer.stableID;
                p.exitNodeIP.clear();
            }
        }
    }
    // The daemon's own check of the prefs it is given.
    if ((!p.exitNodeID.empty() || !p.exitNodeIP.empty()) && p.exitNode) {
        return base::Error::msg("Cannot advertise an exit node and use an exit node at the same time.");
    }
    return p;
}

base::Result<std::string> Daemon::exitNodeOfArg(const std::string& arg) const {
    // As the CLI resolves --exit-node against the status: "" means none, an
    // address must be a peer's that offers an exit node (checked only with a
    // netmap), a name is matched to a peer's short or DNS name.
    if (arg.empty()) return std::string();
    if (arg.rfind("auto:", 0) == 0) return base::Error::msg("automatic exit nodes are not simulated");
    const bool running = sim_.running();
    if (auto a = base::netip::parseAddr(arg)) {
        std::string ip = a->toString();
        if (!sim_.ipv4.empty() && (ip == sim_.ipv4 || ip == sim_.ipv6)) {
            return base::Error::msg("cannot use " + arg +
                                    " as an exit node as it is a local IP address to this "
                                    "machine; did you mean --advertise-exit-node?");
        }
        if (running) {
            const Peer* found = nullptr;
            for (const auto& p : sim_.peers) {
                if (p.ipv4 == ip || p.ipv6 == ip) found = &p;
            }
            if (!found) return base::Error::msg("no node found in netmap with IP " + ip);
            if (!found->exitNode) {
                return base::Error::msg("node " + ip + " is not advertising an exit node");
            }
        }
        return ip;
    }
    if (!running || sim_.peers.empty()) {
        return base::Error::msg(
            "cannot resolve exit node by hostname while Tailscale is starting up; please use its "
            "Tailscale IP address instead");
    }
    int matches = 0;
    std::string ip;
    for (const auto& p : sim_.peers) {
        std::string fqdn = p.hostname + "." + sim_.tailnet + ".";
        std::string sansDot = fqdn.substr(0, fqdn.size() - 1);
        if (!base::text::iequals(arg, p.hostname) && !base::text::iequals(arg, fqdn) &&
            !base::text::iequals(arg, sansDot)) {
            continue;
        }
        ++matches;
        if (!p.exitNode) return base::Error::msg("node " + base::quote(arg) + " is not advertising an exit node");
        ip = p.ipv4;
    }
    if (matches == 0) {
        return base::Error::msg("invalid value " + base::quote(arg) +
                                " for --exit-node; must be IP or peer hostname");
    }
    if (matches > 1) return base::Error::msg("ambiguous exit node name " + base::quote(arg));
    return ip;
}

template <class Str, class Has, class Flag>
Res Daemon::up(const json::object& o, Str str, Has has, Flag flag) {
    bool reset = has("reset") && flag("reset");
    bool needsLogin = !sim_.haveNodeKey || sim_.expired;
    if (has("hostname") && !str("hostname").empty() && !validHostname(str("hostname"))) {
        return fail("invalid hostname " + base::quote(str("hostname")));
    }
    // A bare up of a logged-in node only starts it; every other up names its
    // control server, Tailscale's own unless --login-server gives another.
    bool bare = o.empty() && !needsLogin;
    std::string control = has("login-server") ? str("login-server") : kDefaultControlURL;
    const auto& cur = sim_.prefs;
    bool controlChanged = cur.controlURL != control &&
                          !(isLoginServerSynonym(cur.controlURL) && isLoginServerSynonym(control));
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
            // The flags given come first, by name, as the CLI visits them.
            std::vector<std::string> given;
            for (const auto& f : o) {
                if (f.key() == "authKey") continue;
                const auto& v = f.value();
                given.push_back("--" + std::string(f.key()) +
                                (v.is_bool() ? (v.get_bool() ? "" : "=false")
                                             : "=" + std::string(v.as_string())));
            }
            std::sort(given.begin(), given.end());
            std::string cmd = "tailscale up";
            for (auto& g : given)
                cmd += " " + g;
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
    // Even a bare up would move a running node to the default server.
    if (controlChanged && sim_.running() && !(has("force-reauth") && flag("force-reauth"))) {
        return fail("can't change --login-server without --force-reauth");
    }
    Prefs base = reset ? Prefs{} : sim_.prefs;
    base.webClient = reset ? false : sim_.prefs.webClient;
    auto prefs = applyFlags(base, o, str, has, flag);
    if (!prefs) return fail(prefs.error().message());
    if (!bare) prefs->controlURL = control;
    if (!bare) prefs->exitRoutesLast = false;  // up sorts the routes it is given
    std::string key = str("authKey");
    if (needsLogin) {
        if (key.empty()) {
            sim_.prefs = *prefs;
            sim_.prefs.wantRunning = true;
            sim_.loginPending = true;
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
        sim_.loginPending = false;
        // Tailscale's default: a node key lasts 180 days; Headscale's default
        // sets no expiry.
        sim_.keyExpiry = ownServer ? rfc3339In(std::chrono::hours(24 * 180)) : "";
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

// Changes only the given settings on top of the current ones and leaves wantRunning alone, unlike
// up, which turns it on.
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
