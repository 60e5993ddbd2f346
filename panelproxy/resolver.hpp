// The self target resolver: the node's own Tailscale IPv4 address, asked of
// the tailscale CLI and kept for ten seconds, as the console's upstream.
#pragma once

#include "base/async_mutex.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "base/process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace panelproxy {

inline constexpr std::string_view kErrNodeNotReady = "Tailscale node is not ready";

// Resolver finds the upstream base URL for one request.
using Resolver = std::function<boost::asio::awaitable<base::Result<boost::urls::url>>(base::ContextPtr)>;

class SelfTargetResolver {
public:
    using Clock = std::chrono::steady_clock;
    using Runner =
        std::function<boost::asio::awaitable<base::Status>(base::ContextPtr, base::process::Spec)>;

    static constexpr std::chrono::seconds kCacheLife{10};
    static constexpr std::chrono::seconds kRunLimit{3};

    // Creating a resolver runs nothing; the first call does.
    SelfTargetResolver(boost::asio::any_io_executor ex, std::string cli, std::string socket,
                       Runner run = base::process::run,
                       std::function<Clock::time_point()> now = Clock::now);

    // resolve returns a fresh copy of the target each time.
    boost::asio::awaitable<base::Result<boost::urls::url>> resolve(base::ContextPtr ctx);

private:
    // fresh: a target is cached and has not expired.
    bool fresh() const { return cached_ && now_() < expiry_; }

    base::AsyncMutex mu_;
    std::string cli_;
    std::string socket_;
    Runner run_;
    std::function<Clock::time_point()> now_;
    base::netip::Prefix range_;
    std::optional<boost::urls::url> cached_;
    Clock::time_point expiry_;
};

// newSelfTargetResolver wraps a shared resolver as the handler's Resolver.
Resolver newSelfTargetResolver(boost::asio::any_io_executor ex, std::string cli, std::string socket);

}  // namespace panelproxy
