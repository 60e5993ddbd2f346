// The node records shared by the whole node manager: the node state document,
// a partial settings change, an enrollment and the network-mode state.
#pragma once

#include "base/control_url.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meshwarden::node {

// BackendState is the daemon's state as the CLI reports it; Unknown when the
// node could not be read.
enum class BackendState {
    Unknown,
    NoState,
    NeedsLogin,
    NeedsMachineAuth,
    Stopped,
    Starting,
    Running
};
std::string_view toText(BackendState s);
std::optional<BackendState> backendStateFromText(std::string_view text);

// Networking is a networking mode: requested (kernel or userspace) or active
// (also unknown, before the component that starts the daemon has reported).
enum class Networking { unknown, userspace, kernel };
std::string_view toText(Networking m);
std::optional<Networking> networkingFromText(std::string_view text);

// ExitNodePeer is a peer of the tailnet as an exit node: its short name, its
// DNS name without the trailing dot, its first Tailscale address (IPv4 when it
// has one) and whether it is online.
struct ExitNodePeer {
    std::string Name;
    std::string DNSName;
    std::string Address;
    bool Online = false;

    boost::json::value toJSON() const;
};

// Peer is what the node service needs of a peer to resolve an exit-node
// choice given by name or address; it is not part of the document.
struct Peer {
    std::string Name;
    std::string DNSName;
    std::vector<std::string> Addresses;  // canonical texts, in the daemon's order
    std::string Address;                 // the one an exit-node choice names: IPv4 first
    bool Online = false;
    bool ExitNodeOption = false;
};

// State is the node state document every answer carries; toJSON writes its 35
// members in this order.
struct State {
    BackendState Backend = BackendState::Unknown;
    bool Joined = false;
    bool PendingApproval = false;
    bool HaveNodeKey = false;
    std::string Hostname;
    std::string Name;
    std::string DNSName;
    std::string IPv4;
    std::string IPv6;
    std::string DeviceWebURL;
    bool WebClientRequested = false;
    bool DeviceWebApplyFailed = false;
    std::vector<std::string> Routes;
    std::vector<std::string> ApprovedRoutes;
    bool RouteApprovalKnown = false;
    bool ExitNode = false;
    std::optional<bool> ExitNodeApproved;
    bool AcceptDNS = false;
    Networking NetworkMode = Networking::userspace;
    Networking ActiveNetworkMode = Networking::unknown;
    bool NetworkModeSwitching = false;
    std::string NetworkModeFallback;
    std::int64_t NetworkModeFallbackVersion = 0;
    bool KernelModeAvailable = false;
    // The control server the node uses: "" while the daemon has never been
    // given one, kTailscaleControlURL for Tailscale's own, otherwise as the
    // daemon reports it.
    std::string ControlURL;
    // Routes other devices offer, and Tailscale SSH on this node (prefs).
    bool AcceptRoutes = false;
    bool SSH = false;
    // The peers that offer an exit node, by name, and the exit node in use:
    // none, a peer (offering or not), or one the node cannot find, which then
    // has only the address the daemon holds, if any.
    std::vector<ExitNodePeer> ExitNodes;
    std::optional<ExitNodePeer> ExitNodeInUse;
    bool ExitNodeAllowLANAccess = false;
    // The login and tailnet the node runs under, and when its key expires:
    // RFC 3339 in UTC, "" when not known; KeyNeverExpires when the tailnet
    // gives the running node no expiry.
    std::string LoginName;
    std::string Tailnet;
    std::string KeyExpiry;
    bool KeyNeverExpires = false;
    // The daemon's version as it reports it.
    std::string Version;
    // The daemon's platform as it reports it (e.g. "linux"), "" when not known.
    std::string OS;

    // Every peer, for the node service; not written.
    std::vector<Peer> Peers;

    boost::json::value toJSON() const;
};

struct Settings {
    std::optional<std::string> Hostname;
    std::optional<std::vector<std::string>> Routes;
    std::optional<bool> ExitNode;
    std::optional<bool> AcceptDNS;
    std::optional<bool> WebClient;
    // The exit node to use, as a canonical Tailscale address, a name, or ""
    // to use none; the node service hands Set only an address or "".
    std::optional<std::string> UseExitNode;
    std::optional<bool> ExitNodeAllowLANAccess;
    std::optional<bool> AcceptRoutes;
    std::optional<bool> SSH;

    bool Empty() const { return !WebClient && !othersPresent(); }
    bool WebClientOnly() const { return WebClient && !othersPresent(); }

private:
    bool othersPresent() const {
        return Hostname || Routes || ExitNode || AcceptDNS || UseExitNode ||
               ExitNodeAllowLANAccess || AcceptRoutes || SSH;
    }
};

struct Enrollment {
    std::string AuthKey;
    std::string Hostname;
    std::vector<std::string> Routes;
    bool ExitNode = false;
    bool AcceptDNS = false;
    bool WebClient = false;
    // The control server to join, as received; "" means Tailscale's own.
    std::string ControlURL;
};

// Tailscale's own control server, in the form the node state reports it.
inline constexpr std::string_view kTailscaleControlURL = base::controlurl::kTailscale;

// isTailscaleControl reports whether a control server URL names Tailscale's
// own (current or legacy address, scheme and host in any case, the default
// port and trailing slashes allowed); "" does too, being what the daemon
// falls back to.
bool isTailscaleControl(std::string_view url);

struct RuntimeState {
    Networking NetworkMode = Networking::userspace;
    Networking ActiveNetworkMode = Networking::unknown;
    bool NetworkModeSwitching = false;
    std::string NetworkModeFallback;
    std::int64_t NetworkModeFallbackVersion = 0;
    bool KernelModeAvailable = false;
};

}  // namespace meshwarden::node
