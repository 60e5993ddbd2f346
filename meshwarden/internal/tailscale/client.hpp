// The node manager's adapter to Tailscale: the node snapshot and the commands
// up, resume and set, all through the CLI.
#pragma once

#include "meshwarden/internal/manager/interfaces.hpp"
#include "meshwarden/internal/tailscale/runner.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace meshwarden::tailscale {

inline constexpr std::int64_t kStatusLimit = 1048576;
inline constexpr std::int64_t kQueryLimit = 65536;

struct statusSelf {
    std::string HostName;
    std::string DNSName;
    std::optional<std::vector<std::string>> AllowedIPs;
    std::optional<bool> ExitNodeOption;
};

struct statusDocument {
    std::string BackendState;
    bool HaveNodeKey = false;
    std::vector<std::string> TailscaleIPs;
    std::optional<statusSelf> Self;
};

// prefsDocument: the members read from the daemon's prefs ("debug prefs").
struct prefsDocument {
    std::string Hostname;
    std::string ControlURL;
};

class Client final : public manager::TailnetClient {
public:
    explicit Client(std::shared_ptr<Runner> runner) : Runner_(std::move(runner)) {}

    boost::asio::awaitable<base::Status> Resume(base::ContextPtr ctx) override;
    boost::asio::awaitable<base::Status> Set(base::ContextPtr ctx,
                                             node::Settings settings) override;
    boost::asio::awaitable<base::Result<node::State>> Snapshot(base::ContextPtr ctx) override;
    boost::asio::awaitable<base::Status> Up(base::ContextPtr ctx,
                                            node::Enrollment enrollment) override;

private:
    std::shared_ptr<Runner> Runner_;
};

base::Result<statusDocument> decodeStatus(std::string_view text);
base::Result<prefsDocument> decodePrefs(std::string_view text);
// reportedControlURL gives Tailscale's own server one name and keeps others as reported.
std::string reportedControlURL(std::string_view url);
void applyIdentity(node::State& state, const std::optional<statusSelf>& self);
void applyApprovals(node::State& state, const std::optional<statusSelf>& self);
base::Result<std::vector<std::string>> parseReportedRoutes(std::string_view text);
bool validReportedName(std::string_view text);

}  // namespace meshwarden::tailscale
