#include "panelproxy/resolver.hpp"

#include "base/text.hpp"

#include <memory>
#include <vector>

namespace panelproxy {

namespace net = boost::asio;

namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && base::text::isSpace(s[i])) {
            ++i;
        }
        std::size_t start = i;
        while (i < s.size() && !base::text::isSpace(s[i])) {
            ++i;
        }
        if (i > start) {
            out.push_back(s.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace

SelfTargetResolver::SelfTargetResolver(net::any_io_executor ex, std::string cli, std::string socket,
                                       Runner run, std::function<Clock::time_point()> now)
    : mu_(std::move(ex)),
      cli_(std::move(cli)),
      socket_(std::move(socket)),
      run_(std::move(run)),
      now_(std::move(now)),
      range_(*base::netip::parsePrefix("100.64.0.0/10")) {}

net::awaitable<base::Result<boost::urls::url>> SelfTargetResolver::resolve(base::ContextPtr ctx) {
    // A fresh target is never being replaced (the CLI runs only once it has
    // expired), so finding one answers as the lock would. Queueing for the
    // lock instead would keep a steady stream of requests waiting behind each
    // other's hand-overs long after the burst that one CLI run caused.
    if (fresh()) {
        co_return *cached_;
    }
    // Held across the CLI run: a burst of requests waits for one run.
    auto guard = co_await mu_.lock();
    if (!guard) {
        co_return base::Error::msg(std::string(kErrNodeNotReady));
    }
    if (fresh()) {
        co_return *cached_;
    }
    std::string out;
    base::process::Spec spec;
    spec.program = cli_;
    spec.args = {"--socket=" + socket_, "ip", "-4"};
    spec.sink = [&out](std::string_view block) {
        out.append(block);
        return out.size() <= kMaxOutput;
    };
    auto runCtx = base::Context::withTimeout(ctx, kRunLimit);
    auto st = co_await run_(runCtx, std::move(spec));
    if (!st) {
        co_return base::Error::msg(std::string(kErrNodeNotReady));
    }
    auto list = words(out);
    if (list.size() != 1) {
        co_return base::Error::msg("Tailscale returned an unexpected IPv4 address list");
    }
    auto addr = base::netip::parseAddr(list.front());
    if (!addr || !addr->v4 || !range_.contains(*addr)) {
        co_return base::Error::msg("Tailscale returned an invalid node IPv4 address");
    }
    boost::urls::url target;
    target.set_scheme("http");
    target.set_encoded_host(addr->toString());
    target.set_port_number(5252);
    cached_ = target;
    expiry_ = now_() + kCacheLife;
    co_return target;
}

Resolver newSelfTargetResolver(net::any_io_executor ex, std::string cli, std::string socket) {
    auto r = std::make_shared<SelfTargetResolver>(std::move(ex), std::move(cli), std::move(socket));
    return [r](base::ContextPtr ctx) { return r->resolve(std::move(ctx)); };
}

}  // namespace panelproxy
