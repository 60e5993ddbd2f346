#include "base/lifecycle.hpp"

#include "base/io_tokens.hpp"
#include "base/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <optional>

namespace base {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

void ignoreSigpipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

// Long polls and long transfers hold a descriptor each: allow as many as the
// hard limit does.
void raiseFileLimit() {
    rlimit lim{};
    // A process may raise its soft limit up to the hard one without privileges. If either call
    // fails, the old limit stays and the server starts anyway.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

int runServer(net::io_context& ioc, http::Server& server, const LifecycleOptions& opts) {
    ignoreSigpipe();
    raiseFileLimit();
    using io::kAwaitTuple;
    int exitCode = 0;
    std::optional<Status> listenerResult;
    net::steady_timer listenerDone(ioc, net::steady_timer::time_point::max());
    auto logFailure = [](std::string_view msg) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
    };

    spawnLogged(
        ioc,
        [&]() -> net::awaitable<void> {
            if (opts.beforeListen) {
                opts.beforeListen();
            }
            auto st = server.listen(opts.listenAddress);
            if (st) {
                st = co_await server.serve();
            }
            listenerResult = std::move(st);
            listenerDone.expires_at(net::steady_timer::time_point::min());
        },
        logFailure, "listener");

    std::optional<net::signal_set> signals;
    if (opts.handleSignals) {
        signals.emplace(ioc, SIGINT, SIGTERM);
    }
    spawnLogged(
        ioc,
        [&]() -> net::awaitable<void> {
            if (signals) {
                auto res = co_await (signals->async_wait(kAwaitTuple) ||
                                     listenerDone.async_wait(kAwaitTuple));
                if (res.index() == 0) {
                    auto [ec, sig] = std::get<0>(res);
                    if (opts.onSignal) {
                        opts.onSignal(sig);
                    }
                    auto st = co_await server.shutdown(opts.shutdownLimit);
                    if (!st) {
                        if (opts.onShutdownFailed) {
                            opts.onShutdownFailed(st.error());
                        }
                        server.close();
                    }
                }
            } else {
                co_await listenerDone.async_wait(kAwaitTuple);
            }
            if (listenerResult && !*listenerResult &&
                listenerResult->error().code() != http::Server::serverClosed()) {
                if (opts.onListenerFailed) {
                    opts.onListenerFailed(listenerResult->error());
                }
                exitCode = 1;
            }
            // Let cancelled requests stop their children before the loop ends.
            net::steady_timer settle(ioc, std::chrono::milliseconds(50));
            co_await settle.async_wait(kAwaitTuple);
            ioc.stop();
        },
        logFailure, "lifecycle");

    ioc.run();
    return exitCode;
}

}  // namespace base
