/*
 * Carries out one admin command on the simulated node: the first argument picks the branch and the
 * rest are its operands. Most branches change the shared state in sim_ and fall through to the
 * end, where it is saved and a plain success returned. Refused input returns early through fail,
 * without that save. The commands that report data, peers and web-login, build their own JSON
 * answer and also return before the save.
 */
#include "tools/tailsim/daemon_impl.hpp"

namespace tailsim::detail {

// The request must hold an "args" array of strings; a missing key throws from at() before any
// command is looked at.
Res Daemon::admin(const json::object& o) {
    std::vector<std::string> args;
    for (auto& a : o.at("args").as_array())
        args.emplace_back(a.as_string());
    if (args.empty()) return fail("missing admin command");
    const std::string& cmd = args[0];
    // Checks the bounds itself, so callers may name an operand that was not given. A missing
    // operand, or any word but "on" and "true", counts as off.
    auto on = [&](std::size_t i) {
        return args.size() > i && (args[i] == "on" || args[i] == "true");
    };
    if (cmd == "approve") {
        // Without a node key there is nothing to approve, so login has to come first.
        if (!sim_.haveNodeKey) return fail("node has not logged in");
        sim_.machineAuthorized = true;
        assignAddresses();
    } else if (cmd == "approve-routes") {
        // With no operands the approved list is replaced by the routes in the prefs. Named routes
        // are instead added to those approved earlier.
        if (args.size() == 1) {
            sim_.approvedRoutes = sim_.prefs.routes;
        } else {
            for (std::size_t i = 1; i < args.size(); ++i) {
                bool unused = false;
                auto r = normalizeRoutes(args[i], false, unused);
                if (!r) return fail(r.error().message());
                for (auto& x : *r)
                    sim_.approvedRoutes.push_back(x);
            }
        }
    } else if (cmd == "withhold-routes") {
        // The prefs keep their routes, so a bare approve-routes afterwards approves them again.
        sim_.approvedRoutes.clear();
    } else if (cmd == "approve-exit") {
        // The bare command means on here, whereas a bare require-approval switches the requirement
        // off.
        sim_.exitApproved = args.size() == 1 || on(1);
    } else if (cmd == "require-approval") {
        sim_.requireApproval = on(1);
    } else if (cmd == "stop") {
        sim_.prefs.wantRunning = false;
    } else if (cmd == "expire") {
        sim_.expired = true;
    } else if (cmd == "tag") {
        // Replaces the whole list, so "tag" without operands removes all tags.
        sim_.tags.assign(args.begin() + 1, args.end());
    } else if (cmd == "switch-profile") {
        // Log the node in under another login profile (as "tailscale switch" does).
        if (args.size() < 2) return fail("usage: switch-profile LOGIN");
        sim_.loginName = args[1];
        // The owner login has the fixed ID 1001. Other logins hash into 2000 to 2999, so none of
        // them can take the owner's number.
        sim_.userID =
            args[1] == "owner@example.com"
                ? 1001
                : 2000 + static_cast<std::int64_t>(std::hash<std::string>{}(args[1]) % 1000);
        char id[8];
        // The remainder is at most 65535, which is four hex digits, so the text and its terminator
        // fit the buffer. A remainder of 255 gives "00ff".
        std::snprintf(id, sizeof id, "%04zx",
                      std::hash<std::string>{}("profile:" + args[1]) % 65536);
        sim_.profileID = id;
        // Drawn afresh on each switch, so returning to an earlier login still yields a new node
        // ID.
        sim_.nodeStableID = "n" + randomToken(9) + "CNTRL";
    } else if (cmd == "logout") {
        // Clearing the key also makes approve and send-file refuse until the node has one again.
        sim_.haveNodeKey = false;
        sim_.machineAuthorized = false;
    } else if (cmd == "deny") {
        // Answer a caller without rights the way the daemon does: files, profiles or none.
        if (args.size() < 2) return fail("usage: deny files|profiles|none");
        denied_ = args[1] == "none" ? "" : args[1];
    } else if (cmd == "send-files") {
        sim_.sendFiles = on(1);
    } else if (cmd == "receive-progress") {
        // receive-progress on|off: the IPN bus reports files as they arrive
        // (Tailscale before 1.84.0), or only once whole (1.84.0 and later).
        if (args.size() != 2) return fail("usage: receive-progress on|off");
        sim_.receiveProgress = on(1);
    } else if (cmd == "peer-add") {
        if (args.size() < 2) return fail("usage: peer-add NAME [offline|unknown]");
        Peer p;
        p.hostname = args[1];
        p.stableID = "n" + randomToken(9) + "CNTRL";
        unsigned char r[1];
        RAND_bytes(r, 1);
        p.ipv4 = "100.101.1." + std::to_string(r[0] % 250 + 2);
        p.ipv6 = "fd7a:115c:a1e0::1:" + std::to_string(r[0] % 250 + 2);
        // An "unknown" peer still has online set to true, so onlineKnown has to be consulted
        // before online is believed.
        p.online = !(args.size() > 2 && args[2] == "offline");
        p.onlineKnown = !(args.size() > 2 && args[2] == "unknown");
        p.lastSeen = p.online ? "" : nowRFC3339();
        // Copied once: a later switch-profile changes the node's user but leaves this peer with
        // the old one.
        p.userID = sim_.userID;
        sim_.peers.push_back(p);
    } else if (cmd == "peer-exit" || cmd == "peer-online") {
        // peer-exit NAME on|off: the device offers an exit node (approved);
        // peer-online NAME on|off: it is connected, or not.
        if (args.size() != 3) return fail("usage: " + cmd + " NAME on|off");
        // Points into sim_.peers, so the list must not change while it is in use. The search does
        // not stop early, so with repeated hostnames the last one is taken.
        Peer* found = nullptr;
        for (auto& p : sim_.peers) {
            if (p.hostname == args[1]) found = &p;
        }
        if (!found) return fail("no such peer " + base::quote(args[1]));
        if (cmd == "peer-exit") {
            found->exitNode = on(2);
        } else {
            found->online = on(2);
            // Setting the state by hand also settles a peer that was added as unknown. Going
            // offline stamps the current time, and coming online clears it.
            found->onlineKnown = true;
            found->lastSeen = found->online ? "" : nowRFC3339();
        }
    } else if (cmd == "key-expiry") {
        // key-expiry RFC3339 | never | in DAYS: when the node key expires.
        if (args.size() == 3 && args[1] == "in") {
            auto days = base::text::parseUint(args[2]);
            if (!days) return fail("usage: key-expiry RFC3339|never|in DAYS");
            // Days are turned into hours from now, so "in 30" means 720 hours ahead.
            sim_.keyExpiry = rfc3339In(std::chrono::hours(24 * static_cast<long>(*days)));
        } else if (args.size() == 2) {
            // An empty string stands for a key that never expires.
            sim_.keyExpiry = args[1] == "never" ? "" : args[1];
        } else {
            return fail("usage: key-expiry RFC3339|never|in DAYS");
        }
    } else if (cmd == "peer-remove") {
        if (args.size() < 2) return fail("usage: peer-remove NAME");
        // Removes each peer with that hostname; a name that matches nothing still succeeds, unlike
        // in the other peer commands.
        std::erase_if(sim_.peers, [&](const Peer& p) { return p.hostname == args[1]; });
    } else if (cmd == "peers") {
        json::array a;
        for (auto& p : sim_.peers) {
            a.push_back(json::object{{"stableID", p.stableID},
                                     {"hostname", p.hostname},
                                     {"online", p.online},
                                     {"folder", peerDir(p)}});
        }
        return jsonRes(200, json::object{{"ok", true}, {"peers", a}});
    } else if (cmd == "send-file") {
        // send-file PEER NAME then one of --hex CONTENT, --path FILE, --size N;
        // optionally --rate BYTES_PER_SECOND. The transfer runs in the background.
        const char* usage = "usage: send-file PEER NAME (--hex H | --path P | --size N) [--rate R]";
        // Command, peer and name make three, and options come in pairs, so a valid count is odd
        // and at least five. "send-file phone a.txt --size 10" has five; an option without its
        // value makes the count even and is refused.
        if (args.size() < 5 || (args.size() % 2) == 0) return fail(usage);
        const Peer* from = nullptr;
        for (auto& p : sim_.peers) {
            if (p.hostname == args[1]) from = &p;
        }
        if (!from) return fail("no such peer " + base::quote(args[1]));
        if (!sim_.haveNodeKey) return fail("node has not logged in");
        DeliverySource src;
        for (std::size_t i = 3; i + 1 < args.size(); i += 2) {
            const std::string& v = args[i + 1];
            if (args[i] == "--hex") {
                // Each pair of hex digits becomes one byte, so "6869" gives "hi".
                for (std::size_t k = 0; k + 1 < v.size(); k += 2) {
                    src.content += static_cast<char>(std::stoi(v.substr(k, 2), nullptr, 16));
                }
            } else if (args[i] == "--path") {
                src.path = v;
            } else if (args[i] == "--size" || args[i] == "--rate") {
                auto n = base::text::parseUint(v);
                if (!n) return fail(usage);
                (args[i] == "--size" ? src.size : src.rate) = *n;
            } else {
                return fail(usage);
            }
        }
        // The transfer goes on after this returns, so success means it was accepted, not that the
        // file has arrived.
        if (auto st = deliver(*from, args[2], std::move(src)); !st) return fail(st.error().message());
    } else if (cmd == "web-login") {
        // Complete the check-mode logins that web client sessions wait for.
        std::size_t n = completeWebLogins();
        return jsonRes(200, json::object{{"ok", true}, {"completed", n}});
    } else if (cmd == "peer-receive") {
        // peer-receive NAME on|off [--rate BYTES_PER_SECOND]: the device accepts
        // files (read at that rate, so a send can be held half-way), or has Taildrop off.
        const char* usage = "usage: peer-receive NAME on|off [--rate BYTES_PER_SECOND]";
        if (args.size() < 3) return fail(usage);
        // Stays zero when no rate is given, so repeating the command without --rate clears a rate
        // set before.
        std::uint64_t rate = 0;
        if (args.size() == 5 && args[3] == "--rate") {
            auto n = base::text::parseUint(args[4]);
            if (!n) return fail(usage);
            rate = *n;
        } else if (args.size() != 3) {
            return fail(usage);
        }
        bool found = false;
        // Updates each peer with this hostname, where peer-exit and peer-online change just one.
        for (auto& p : sim_.peers) {
            if (p.hostname == args[1]) {
                p.receives = on(2);
                p.receiveRate = rate;
                found = true;
            }
        }
        if (!found) return fail("no such peer " + base::quote(args[1]));
    } else {
        return fail("unknown admin command " + base::quote(cmd));
    }
    save();
    return ok();
}

}  // namespace tailsim::detail
