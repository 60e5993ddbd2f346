// The node manager's adapter to Tailscale: the node snapshot and the commands
// up, resume and set, all through the CLI.
#pragma once

#include "meshwarden/internal/manager/interfaces.hpp"
#include "meshwarden/internal/tailscale/runner.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace meshwarden::tailscale {

// The status document carries every peer (about 1.2 KiB each), so its limit
// leaves room for a tailnet of a few thousand devices.
inline constexpr std::int64_t kStatusLimit = 4 << 20;
inline constexpr std::int64_t kQueryLimit = 65536;

struct statusSelf {
    std::string HostName;
    std::string DNSName;
    std::optional<std::vector<std::string>> AllowedIPs;
    std::optional<bool> ExitNodeOption;
    std::optional<std::int64_t> UserID;
    std::optional<std::string> KeyExpiry;  // absent or null: the key never expires
    std::string OS;                        // the daemon's own platform, e.g. "linux"
};

// statusPeer: the members read from each entry of "Peer".
struct statusPeer {
    std::string ID;
    std::string HostName;
    std::string DNSName;
    std::vector<std::string> TailscaleIPs;
    bool Online = false;
    bool ExitNode = false;
    bool ExitNodeOption = false;
};

struct statusDocument {
    std::string Version;
    std::string BackendState;
    bool HaveNodeKey = false;
    std::vector<std::string> TailscaleIPs;
    std::optional<statusSelf> Self;
    std::optional<std::string> TailnetName;  // "CurrentTailnet"."Name"
    std::vector<statusPeer> Peers;
    std::map<std::int64_t, std::string> LoginNames;  // "User", by user id
};

// prefsDocument: the members read from the daemon's prefs ("debug prefs").
struct prefsDocument {
    std::string Hostname;
    std::string ControlURL;
    bool RouteAll = false;
    bool RunSSH = false;
    std::string ExitNodeID;
    std::string ExitNodeIP;
    bool ExitNodeAllowLANAccess = false;
};

class Client final : public manager::TailnetClient {
public:
    explicit Client(std::shared_ptr<Runner> runner) : Runner_(std::move(runner)) {}

    boost::asio::awaitable<base::Status> Logout(base::ContextPtr ctx) override;
    boost::asio::awaitable<base::Status> Resume(base::ContextPtr ctx) override;
    boost::asio::awaitable<base::Status> Set(base::ContextPtr ctx,
                                             node::Settings settings) override;
    boost::asio::awaitable<base::Result<node::State>> Snapshot(base::ContextPtr ctx) override;
    boost::asio::awaitable<base::Status> Up(base::ContextPtr ctx,
                                            node::Enrollment enrollment) override;

private:
    // Shared because each detached query of a snapshot keeps its own reference to the runner.
    std::shared_ptr<Runner> Runner_;
};

base::Result<statusDocument> decodeStatus(std::string_view text);
base::Result<prefsDocument> decodePrefs(std::string_view text);
// reportedControlURL gives Tailscale's own server one name and keeps others as reported.
std::string reportedControlURL(std::string_view url);
void applyIdentity(node::State& state, const std::optional<statusSelf>& self);
void applyApprovals(node::State& state, const std::optional<statusSelf>& self);
// applyAccount fills the login, the tailnet and the key expiry of a running node.
void applyAccount(node::State& state, const statusDocument& doc);
// applyExitNodes fills the peers, those offering an exit node, and the one the
// prefs choose.
void applyExitNodes(node::State& state, const statusDocument& doc, const prefsDocument& prefs);
// reportedText: a text fit to show (at most 255 bytes, no control characters).
bool reportedText(std::string_view text);
base::Result<std::vector<std::string>> parseReportedRoutes(std::string_view text);
bool validReportedName(std::string_view text);

}  // namespace meshwarden::tailscale
