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

}  // namespace

boost::json::value State::toJSON() const {
    boost::json::object o;
    o.reserve(24);
    o.emplace("state", State);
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
    if (ExitNodeApproved) {
        o.emplace("exitNodeApproved", *ExitNodeApproved);
    } else {
        o.emplace("exitNodeApproved", nullptr);
    }
    o.emplace("acceptDNS", AcceptDNS);
    o.emplace("networkMode", NetworkMode);
    o.emplace("activeNetworkMode", ActiveNetworkMode);
    o.emplace("networkModeSwitching", NetworkModeSwitching);
    o.emplace("networkModeFallback", NetworkModeFallback);
    o.emplace("networkModeFallbackVersion", NetworkModeFallbackVersion);
    o.emplace("kernelModeAvailable", KernelModeAvailable);
    return o;
}

}  // namespace meshwarden::node
