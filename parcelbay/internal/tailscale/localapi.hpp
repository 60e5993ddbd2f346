// The file-drop service's connection to Tailscale: the daemon's LocalAPI over
// its Unix socket.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/netip.hpp"
#include "base/timefmt.hpp"
#include "parcelbay/internal/tailscale/identity.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parcelbay::tailscale {

struct TargetNode {
    std::string StableID;
    std::string ComputedName;
    std::string Name;
    std::vector<base::netip::Prefix> Addresses;
    std::optional<bool> Online;                   // absent when the daemon does not know
    std::optional<base::timefmt::Time> LastSeen;  // absent when never seen
    std::string LastSeenText;                     // as the daemon wrote it, with its offset
};

struct FileTarget {
    std::optional<TargetNode> Node;
};

struct WaitingFile {
    std::string Name;
    std::int64_t Size = 0;
};

// OpenedFile is a waiting file's content as it streams from the daemon.
struct OpenedFile {
    std::unique_ptr<base::http::BodyReader> body;
    std::int64_t size = 0;
};

class TailnetClient {
public:
    virtual ~TailnetClient() = default;
    virtual boost::asio::awaitable<base::Result<Identity>> CurrentIdentity(
        base::ContextPtr ctx) = 0;
    virtual boost::asio::awaitable<base::Status> DeleteWaitingFile(base::ContextPtr ctx,
                                                                   std::string name) = 0;
    virtual boost::asio::awaitable<base::Result<OpenedFile>> OpenWaitingFile(base::ContextPtr ctx,
                                                                             std::string name) = 0;
    // PushFile streams body to a device; size -1 sends it chunked.
    virtual boost::asio::awaitable<base::Status> PushFile(base::ContextPtr ctx,
                                                          std::string targetID, std::string name,
                                                          std::int64_t size,
                                                          base::http::BodyReader* body) = 0;
    virtual boost::asio::awaitable<base::Result<std::vector<FileTarget>>> Targets(
        base::ContextPtr ctx) = 0;
    virtual boost::asio::awaitable<base::Result<std::vector<WaitingFile>>> WaitingFiles(
        base::ContextPtr ctx, std::chrono::milliseconds wait) = 0;
};

class LocalAPIClient final : public TailnetClient {
public:
    LocalAPIClient(boost::asio::any_io_executor ex, std::string socketPath);

    boost::asio::awaitable<base::Result<Identity>> CurrentIdentity(base::ContextPtr ctx) override;
    boost::asio::awaitable<base::Status> DeleteWaitingFile(base::ContextPtr ctx,
                                                           std::string name) override;
    boost::asio::awaitable<base::Result<OpenedFile>> OpenWaitingFile(base::ContextPtr ctx,
                                                                     std::string name) override;
    boost::asio::awaitable<base::Status> PushFile(base::ContextPtr ctx, std::string targetID,
                                                  std::string name, std::int64_t size,
                                                  base::http::BodyReader* body) override;
    boost::asio::awaitable<base::Result<std::vector<FileTarget>>> Targets(
        base::ContextPtr ctx) override;
    boost::asio::awaitable<base::Result<std::vector<WaitingFile>>> WaitingFiles(
        base::ContextPtr ctx, std::chrono::milliseconds wait) override;

    // connectionsOpened counts the connections made to the daemon's socket.
    std::size_t connectionsOpened() const { return http_->connectionsOpened(); }

private:
    std::shared_ptr<base::http::Client> http_;
};

// localAPIRequest is a request to the daemon's LocalAPI at path, with the host
// name and capability version every LocalAPI request carries.
base::http::ClientRequest localAPIRequest(base::http::Verb method, std::string path);
// localAPIResponseError turns a non-success answer into the daemon's message.
boost::asio::awaitable<base::Error> localAPIResponseError(base::http::ClientResponse& r);

// NormalizeControlURL gives a control server URL its canonical form.
std::string NormalizeControlURL(std::string_view text);
// IsTaildropDisabled recognises the daemon's errors for Send Files switched off.
bool IsTaildropDisabled(const base::Error& e);
// escapePathSegment percent-escapes a name as one URL path segment.
std::string escapePathSegment(std::string_view s);

}  // namespace parcelbay::tailscale
