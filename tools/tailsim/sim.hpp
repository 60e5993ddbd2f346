// The simulated node and tailnet: what the daemon knows, persisted in one
// state directory so the daemon survives a restart.
#pragma once

#include "base/error.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tailsim {

struct Prefs {
    std::string hostname;
    std::vector<std::string> routes;  // deduplicated, sorted by length then address, no /0 routes
    bool exitNode = false;
    bool acceptDNS = true;
    bool webClient = false;
    // As given to the last up ("" until the first one), the daemon's ControlURL pref.
    std::string controlURL;
    bool wantRunning = false;
    bool acceptRoutes = false;  // RouteAll
    bool ssh = false;           // RunSSH
    // The exit node in use: its stable id once the daemon has matched the
    // address it was given (ExitNodeIP until then).
    std::string exitNodeID;
    std::string exitNodeIP;
    bool exitNodeAllowLAN = false;
    // The exit routes follow the others when "set --advertise-exit-node" added
    // them to routes already there; every other way sorts them first.
    bool exitRoutesLast = false;
};

inline constexpr const char* kDefaultControlURL = "https://controlplane.tailscale.com";

// isLoginServerSynonym: the two names of Tailscale's own control server,
// compared exactly, as the daemon compares them.
bool isLoginServerSynonym(const std::string& url);
// controlURLOrDefault: the server a control URL pref means ("" and the legacy
// name give the default).
std::string controlURLOrDefault(const std::string& url);
// adminPageURL: where the CLI sends an admin to approve the machine.
std::string adminPageURL(const std::string& controlURL);

struct Peer {
    std::string stableID;
    std::string hostname;
    std::string ipv4;
    std::string ipv6;
    bool online = true;
    bool onlineKnown = true;  // false: the tailnet does not say (no "Online" member)
    std::string lastSeen;     // RFC 3339, "" when unknown
    std::int64_t userID = 0;
    bool receives = true;  // false: the device has Taildrop switched off
    std::uint64_t receiveRate = 0;  // bytes per second a file-put is read at; 0: no limit
    bool exitNode = false;  // offers an exit node, and the tailnet approved it
};

struct Sim {
    // node
    bool haveNodeKey = false;
    bool machineAuthorized = false;
    bool expired = false;
    std::string nodeStableID;
    std::int64_t nodeID = 0;
    std::string ipv4, ipv6;
    std::string profileID;
    std::int64_t userID = 0;
    std::string loginName;
    std::vector<std::string> tags;
    // When the node key expires (RFC 3339; "" when the tailnet sets no expiry).
    std::string keyExpiry;
    std::string created;       // when the node first logged in (RFC 3339)
    bool loginPending = false;  // an up without a key waits for an interactive login
    Prefs prefs;
    // tailnet
    std::string tailnet = "tail1234.ts.net";
    bool sendFiles = true;
    // The daemon reports a file's progress on the IPN bus while it arrives,
    // about once a second, as Tailscale did before 1.84.0. Off, as 1.84.0 and
    // later (the reference 1.102.3 among them) do: their receive no longer
    // counts what it writes, so a file shows up only once, when it is whole.
    bool receiveProgress = false;
    bool requireApproval = false;
    std::vector<std::string> approvedRoutes;
    bool exitApproved = false;
    std::vector<Peer> peers;

    std::string backendState() const;
    bool running() const { return backendState() == "Running"; }
    std::string selfHostName() const;
    // allowedIPs: the node's addresses and approved routes, sorted by address
    // (IPv4 first) as the control server sends them.
    std::vector<std::string> allowedIPs() const;
    // tailnetName: Tailscale's own server names a personal tailnet after its
    // login; Headscale names it after its own host.
    std::string tailnetName() const;
    const Peer* peerByID(const std::string& stableID) const;

    boost::json::value toJSON() const;
    static Sim fromJSON(const boost::json::value& v);
};

// Route handling as the CLI applies it.
base::Result<std::vector<std::string>> normalizeRoutes(const std::string& list, bool withExit,
                                                       bool& hasExit);
bool validDNSLabel(const std::string& name);
// validHostname: dot-separated DNS labels, as Tailscale accepts for --hostname.
bool validHostname(const std::string& name);

// statusDocument builds the daemon's status answer (peers omitted when !peers).
boost::json::value statusDocument(const Sim& s, bool peers);
boost::json::value currentProfile(const Sim& s);
// prefsDocument builds the daemon's prefs answer (ipn.Prefs, keys stripped).
boost::json::value prefsDocument(const Sim& s);
boost::json::value fileTargets(const Sim& s);

}  // namespace tailsim
