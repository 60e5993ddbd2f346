/*
 * Turns the node records into JSON and converts the two enums to and from text. The conversions
 * rest on two constant tables indexed by enumerator value, so the tables and the enums in the
 * header must keep the same order. State::toJSON draws on the rest: toText for enum members,
 * toArray for string lists and ExitNodePeer::toJSON for peers. Nothing here changes its arguments
 * or keeps state between calls.
 */
#include "meshwarden/internal/node/node.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace meshwarden::node {
namespace {

boost::json::array toArray(const std::vector<std::string>& list) {
    boost::json::array out;
    out.reserve(list.size());
    for (const auto& s : list) {
        out.emplace_back(s);
    }
    return out;
}

// The position is the mapping: "NeedsLogin" stands at index 2 because BackendState::NeedsLogin has
// the value 2. A state added or moved in the enum needs the same change here, or toText returns
// the wrong word or reads past the end.
constexpr std::string_view kBackendStates[] = {
    "Unknown", "NoState", "NeedsLogin", "NeedsMachineAuth", "Stopped", "Starting", "Running"};
constexpr std::string_view kNetworking[] = {"unknown", "userspace", "kernel"};

}  // namespace

std::string_view toText(BackendState s) {
    return kBackendStates[static_cast<std::size_t>(s)];
}

// The match is exact, including case, so "running" gives nullopt. Snapshot treats nullopt as an
// error.
std::optional<BackendState> backendStateFromText(std::string_view text) {
    // "Unknown" is ours, never the daemon's.
    for (std::size_t i = 1; i < std::size(kBackendStates); ++i) {
        if (kBackendStates[i] == text) {
            return static_cast<BackendState>(i);
        }
    }
    return std::nullopt;
}

std::string_view toText(Networking m) {
    return kNetworking[static_cast<std::size_t>(m)];
}

// This search starts at 0, unlike the one for backend states, so "unknown" is accepted and gives
// Networking::unknown. Code that wants a requested mode has to rule that value out itself.
std::optional<Networking> networkingFromText(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kNetworking); ++i) {
        if (kNetworking[i] == text) {
            return static_cast<Networking>(i);
        }
    }
    return std::nullopt;
}

boost::json::value ExitNodePeer::toJSON() const {
    boost::json::object o;
    o.reserve(4);
    o.emplace("name", Name);
    o.emplace("dnsName", DNSName);
    o.emplace("address", Address);
    o.emplace("online", Online);
    return o;
}

boost::json::value State::toJSON() const {
    boost::json::object o;
    o.reserve(36);
    o.emplace("state", toText(Backend));
    o.emplace("joined", Joined);
    o.emplace("pendingApproval", PendingApproval);
    o.emplace("haveNodeKey", HaveNodeKey);
    o.emplace("hostname", Hostname);
    o.emplace("name", Name);
    o.emplace("dnsName", DNSName);
    o.emplace("ipv4", IPv4);
    o.emplace("ipv6", IPv6);
    o.emplace("deviceWebUrl", DeviceWebURL);
    o.emplace("webClientRequested", WebClientRequested);
    o.emplace("deviceWebApplyFailed", DeviceWebApplyFailed);
    o.emplace("routes", toArray(Routes));
    o.emplace("approvedRoutes", toArray(ApprovedRoutes));
    o.emplace("routeApprovalKnown", RouteApprovalKnown);
    o.emplace("exitNode", ExitNode);
    // The member is written in both cases; null tells a reader that approval is not known, which
    // differs from false.
    if (ExitNodeApproved) {
        o.emplace("exitNodeApproved", *ExitNodeApproved);
    } else {
        o.emplace("exitNodeApproved", nullptr);
    }
    o.emplace("acceptDNS", AcceptDNS);
    o.emplace("networkMode", toText(NetworkMode));
    o.emplace("activeNetworkMode", toText(ActiveNetworkMode));
    o.emplace("networkModeSwitching", NetworkModeSwitching);
    o.emplace("networkModeFallback", NetworkModeFallback);
    o.emplace("networkModeFallbackVersion", NetworkModeFallbackVersion);
    o.emplace("kernelModeAvailable", KernelModeAvailable);
    o.emplace("controlURL", ControlURL);
    o.emplace("acceptRoutes", AcceptRoutes);
    o.emplace("ssh", SSH);
    boost::json::array exits;
    exits.reserve(ExitNodes.size());
    for (const auto& e : ExitNodes) {
        exits.push_back(e.toJSON());
    }
    o.emplace("exitNodes", std::move(exits));
    if (ExitNodeInUse) {
        // Null means that no exit node is chosen; a chosen one that cannot be found still gives an
        // object, with an empty name.
        o.emplace("exitNodeInUse", ExitNodeInUse->toJSON());
    } else {
        o.emplace("exitNodeInUse", nullptr);
    }
    o.emplace("exitNodeAllowLANAccess", ExitNodeAllowLANAccess);
    o.emplace("loginName", LoginName);
    o.emplace("tailnet", Tailnet);
    o.emplace("keyExpiry", KeyExpiry);
    o.emplace("keyNeverExpires", KeyNeverExpires);
    o.emplace("version", Version);
    o.emplace("os", OS);
    return o;
}

bool isTailscaleControl(std::string_view url) {
    return base::controlurl::isTailscale(url);
}

}  // namespace meshwarden::node
