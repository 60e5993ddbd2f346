// The node records shared by the whole node manager: the node state document,
// a partial settings change, an enrollment and the network-mode state.
#pragma once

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

// State is the node state document every answer carries; toJSON writes its 25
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

    boost::json::value toJSON() const;
};

struct Settings {
    std::optional<std::string> Hostname;
    std::optional<std::vector<std::string>> Routes;
    std::optional<bool> ExitNode;
    std::optional<bool> AcceptDNS;
    std::optional<bool> WebClient;

    bool Empty() const { return !Hostname && !Routes && !ExitNode && !AcceptDNS && !WebClient; }
    bool WebClientOnly() const {
        return WebClient && !Hostname && !Routes && !ExitNode && !AcceptDNS;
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
inline constexpr std::string_view kTailscaleControlURL = "https://controlplane.tailscale.com";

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
