// Files on their way to this node, as the daemon reports them on its IPN bus:
// the LocalAPI's watch-ipn-bus stream, one JSON ipn.Notify a line.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/timefmt.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parcelbay::tailscale {

// PartialFile is one file the daemon is receiving (its ipn.PartialFile). The
// daemon does not say which device sends it.
struct PartialFile {
    std::string Name;
    base::timefmt::Time Started;
    std::int64_t DeclaredSize = -1;  // -1 when the sender declared none
    std::int64_t Received = 0;       // bytes written so far
    bool Done = false;               // received whole; about to wait in the inbox
};

// kWatchMask subscribes to nothing beyond what every watcher gets, which
// carries the receive notices: no initial state, prefs or netmap, and
// NotifyNoNetMap (1 << 13) so that a daemon on a platform that still sends the
// whole netmap on every change leaves it out. NotifyNoPrivateKeys (1 << 4) is
// what older daemons needed to keep keys out of a notice.
inline constexpr std::uint64_t kWatchMask = (1u << 4) | (1u << 13);

// The longest notice line that is read; a longer one (a send list that grew
// large, a health report) is skipped up to its end.
inline constexpr std::size_t kMaxNoticeLine = 1 << 20;

// Notice is what one line of the stream says that matters here.
struct Notice {
    // The daemon's list of files being received, when the line carries one:
    // empty means none is arriving; no list means no news about receiving.
    std::optional<std::vector<PartialFile>> incoming;
    std::string errMessage;  // the daemon's ErrMessage, when it sent one
};

// parseNotice reads one line of the stream; a line that is no Notify object
// is an error.
base::Result<Notice> parseNotice(std::string_view line);

// IPNBusWatcher keeps the daemon's latest list of files being received, from a
// watch-ipn-bus stream that it reopens whenever it ends.
class IPNBusWatcher {
public:
    using Clock = std::chrono::steady_clock;
    using Logger = std::function<void(std::string_view)>;

    // A receive the daemon stopped reporting (the sender went away: no notice
    // follows) is taken for ended after this long without any notice.
    static constexpr auto kQuiet = std::chrono::seconds(30);

    IPNBusWatcher(boost::asio::any_io_executor ex, std::string socketPath, Logger log);

    // Start watches on the executor until ctx ends.
    void Start(base::ContextPtr ctx);

    // Incoming lists the files still arriving, by start time, then name.
    std::vector<PartialFile> Incoming(Clock::time_point now = Clock::now()) const;

    // apply takes one line of the stream, received at now.
    void apply(std::string_view line, Clock::time_point now);
    // forget drops the list: a new stream says nothing of receives already running.
    void forget();

    // sessions counts the streams the daemon accepted so far.
    std::uint64_t sessions() const;

private:
    boost::asio::awaitable<void> run(base::ContextPtr ctx);
    // watch reads one stream to its end; the error says why it ended.
    boost::asio::awaitable<base::Status> watch(base::ContextPtr ctx);

    std::shared_ptr<base::http::Client> http_;
    Logger log_;
    mutable std::mutex mu_;
    std::vector<PartialFile> files_;
    Clock::time_point updated_{};
    std::uint64_t sessions_ = 0;
};

}  // namespace parcelbay::tailscale
