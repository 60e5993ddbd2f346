// The file-drop service's HTTP layer: the router every request passes
// through, the shared response helpers, the endpoint handlers and the
// background receive loop.
#pragma once

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "parcelbay/internal/binding/policy.hpp"
#include "parcelbay/internal/storage/storage.hpp"
#include "parcelbay/internal/tailscale/ipnbus.hpp"
#include "parcelbay/internal/tailscale/localapi.hpp"
#include "zephon/ingress.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace parcelbay::httpapi {

// The request marker that the service's web UI sends with every API call.
inline constexpr std::string_view kRequestMarker = "parcelbay-taildrop-request";

struct Config {
    std::shared_ptr<zephon::Authorizer> Authorizer;
    std::shared_ptr<binding::BindingPolicy> Policy;
    std::shared_ptr<storage::Store> Storage;
    std::shared_ptr<tailscale::TailnetClient> Tailnet;
    std::shared_ptr<base::log::TextLogger> Logger;
    // Where file-system work runs, away from the I/O thread (the I/O
    // executor itself when unset, as in tests).
    boost::asio::any_io_executor Blocking;
    // The files the daemon is receiving right now; none are shown when unset.
    std::shared_ptr<tailscale::IPNBusWatcher> Incoming;
};

// changeTracker counts changes to the owner's files and wakes every browser
// long-polling for the next one. A waiter costs one pending timer wait.
class changeTracker {
public:
    struct WaitResult {
        std::uint64_t revision = 0;
        bool changed = false;
        bool cancelled = false;
    };

    std::uint64_t current();
    std::uint64_t notify();
    boost::asio::awaitable<WaitResult> wait(base::ContextPtr ctx, std::uint64_t known,
                                            std::chrono::milliseconds timeout);

    // A waiter is one timer: it expires at the time-out, or is cancelled by
    // notify (the one-shot signal) or by the request's context.
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
        boost::asio::steady_timer timer;
    };

private:
    std::mutex mu_;
    std::uint64_t revision_ = 0;
    // The current signal: every waiter that read the revision since the last
    // notify. Firing it cancels their timers; a waiter that left is skipped.
    std::vector<std::weak_ptr<Waiter>> signal_;
    std::size_t pruneAt_ = 64;
};

struct downloadTicket {
    std::string UID;
    std::string Source;
    std::string Name;
    std::chrono::system_clock::time_point ExpiresAt;
};

// downloadTickets are short-lived links a browser can navigate to.
class downloadTickets {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::size_t kMaxLive = 128;

    downloadTickets(std::chrono::seconds ttl, Clock now) : ttl_(ttl), now_(std::move(now)) {}

    struct Issued {
        std::string id;
        std::chrono::system_clock::time_point expiresAt;
    };
    base::Result<Issued> issue(std::string uid, std::string source, std::string name);
    std::optional<downloadTicket> lookup(std::string_view id);

private:
    std::mutex mu_;
    std::chrono::seconds ttl_;
    Clock now_;
    std::map<std::string, downloadTicket, std::less<>> tickets_;
};

class Server {
public:
    static base::Result<std::shared_ptr<Server>> New(Config cfg);

    base::http::Handler Handler();
    // StartReceiver runs the receive loop on ex for as long as ctx lasts.
    void StartReceiver(boost::asio::any_io_executor ex, base::ContextPtr ctx);

    boost::asio::awaitable<void> route(base::http::Request& req, base::http::ResponseWriter& w);

    explicit Server(Config cfg);

private:
    using Request = base::http::Request;
    using ResponseWriter = base::http::ResponseWriter;
    using Task = boost::asio::awaitable<void>;

    Task receiveLoop(base::ContextPtr ctx);
    // blockingExecutor is where file-system work goes (the caller's own
    // executor when the configuration names none).
    boost::asio::awaitable<boost::asio::any_io_executor> blockingExecutor();
    // ownedFile: the owner check (403), then the file the request path names
    // (400); its place, or nothing when an answer was written.
    boost::asio::awaitable<std::optional<storage::ResolvedFile>> ownedFile(
        Request& req, ResponseWriter& w, const std::string& uid);
    // ownerCheck is the policy's owner check under the owner-check time
    // limit. A plain function: its callers await the policy's coroutine with
    // no frame of its own between them.
    boost::asio::awaitable<base::Result<binding::Record>> ownerCheck(Request& req,
                                                                     const std::string& uid);
    boost::asio::awaitable<std::optional<binding::Record>> requireOwner(Request& req,
                                                                        const std::string& uid);
    // isOwner is requireOwner for a caller that needs only the answer: a
    // long poll keeps no binding record in its frame while it waits.
    boost::asio::awaitable<bool> isOwner(Request& req, const std::string& uid);
    // ownerOrForbidden is the direct form of the owner check: 403 with the
    // policy's own message on failure.
    boost::asio::awaitable<std::optional<binding::Record>> ownerOrForbidden(
        Request& req, ResponseWriter& w, const std::string& uid);

    Task serveIdentity(Request& req, ResponseWriter& w, std::string uid);
    Task serveBinding(Request& req, ResponseWriter& w, std::string uid);
    Task serveChanges(Request& req, ResponseWriter& w, std::string uid);
    Task serveFiles(Request& req, ResponseWriter& w, std::string uid);
    Task serveIncoming(Request& req, ResponseWriter& w, std::string uid);
    Task serveDownloadTicket(Request& req, ResponseWriter& w, std::string uid);
    Task serveTicketDownload(Request& req, ResponseWriter& w);
    Task serveDownload(Request& req, ResponseWriter& w, std::string uid);
    Task serveDelete(Request& req, ResponseWriter& w, std::string uid);
    Task serveResolvedFile(Request& req, ResponseWriter& w, storage::ResolvedFile file);
    Task serveTargets(Request& req, ResponseWriter& w, std::string uid);
    Task serveSend(Request& req, ResponseWriter& w, std::string uid);
    Task serveSendProgress(Request& req, ResponseWriter& w, std::string uid);
    Task serveSendCancel(Request& req, ResponseWriter& w, std::string uid);
    Task serveMigration(Request& req, ResponseWriter& w, std::string uid);
    Task serveDriveDirectory(Request& req, ResponseWriter& w, std::string uid);
    Task serveDriveDirectoryUpdate(Request& req, ResponseWriter& w, std::string uid);
    Task serveDriveDirectoryRecord(Request& req, ResponseWriter& w, std::string uid);
    Task serveDriveDirectoryClear(Request& req, ResponseWriter& w, std::string uid);
    Task writeDrivePreference(Request& req, ResponseWriter& w, std::string uid, bool lastOnly);

    base::Result<storage::ResolvedFile> resolveFile(const binding::Record& owner,
                                                    std::string_view source,
                                                    std::string_view name) const;
    base::Result<storage::ResolvedFile> requestFile(const Request& req,
                                                    const binding::Record& owner) const;

    Config config_;
    // The single send slot: the send that holds it, which its owner can
    // follow and cancel.
    struct runningSend {
        std::string id;  // the browser's name for it; may be empty
        std::string name;
        std::string target;
        std::int64_t size = -1;  // -1 when the request declared none
        std::uint64_t sent = 0;  // bytes handed to Tailscale so far
        base::ContextPtr ctx;    // cancelling it ends the upload
    };
    std::shared_ptr<runningSend> send_;
    changeTracker changes_;
    downloadTickets downloads_;
};

void setResponseHeaders(base::http::ResponseWriter& w);
void writeJSON(base::http::ResponseWriter& w, unsigned status, const boost::json::value& v);
void writeError(base::http::ResponseWriter& w, unsigned status, std::string_view message);

// jsonMediaType: the Content-Type before any parameter is application/json.
bool jsonMediaType(const base::http::Request& req);

// decodeChangeRequest reads one JSON value strictly into a ChangeRequest; what
// follows the value is not looked at.
base::Result<binding::ChangeRequest> decodeChangeRequest(std::string_view body);

// decodeStrictObject reads one JSON object whose keys (matched without regard
// to case) are all among keys, each a string; absent ones stay empty.
base::Result<std::map<std::string, std::string>> decodeStrictObject(
    std::string_view body, std::span<const std::string_view> keys);

// readStrictObject reads a small JSON body (at most 8,192 bytes) and decodes
// it with decodeStrictObject; nothing when either fails.
boost::asio::awaitable<std::optional<std::map<std::string, std::string>>> readStrictObject(
    base::http::Request& req, std::span<const std::string_view> keys);

}  // namespace parcelbay::httpapi
