// meshwarden, the node manager: reads its environment, wires its components
// together, serves HTTP, and stops gracefully on SIGINT or SIGTERM.
#include "base/http.hpp"
#include "base/log.hpp"
#include "meshwarden/internal/httpapi/server.hpp"
#include "meshwarden/wiring.hpp"
#include "zephon/ingress.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// An unset or empty variable takes its default; any other value is used as set.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v == nullptr || *v == '\0') ? fallback : v;
}

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

}  // namespace

int main() {
    // A child that exits before reading its standard input must not take us with it.
    std::signal(SIGPIPE, SIG_IGN);
    auto logger = std::make_shared<base::log::JsonLogger>(stdout);
    net::io_context ioc(1);

    meshwarden::Config cfg;
    cfg.cli = envOr("TAILSCALE_CLI", "/usr/local/bin/tailscale");
    cfg.socket = envOr("TAILSCALE_SOCKET", "/run/tailscale/tailscaled.sock");
    cfg.runtimeDir = envOr("TAILSCALE_RUNTIME_DIR", "/run/tailscale-runtime");
    cfg.identityDir = envOr("TAILSCALE_IDENTITY_DIR", "/zphapp/var/gateway-identity");
    std::string contentRoot = envOr("CONTENT_ROOT", "/zphapp/pkg/content");
    bool allowLocal = zephon::localAdminEnabled(std::getenv("ALLOW_LOCAL_ADMIN"));
    std::string listenAddr = envOr("MANAGER_LISTEN_ADDR", "0.0.0.0:8080");

    // One thread for blocking file work, so fsyncs never stall the I/O thread.
    net::thread_pool blocking(1);
    auto backend = meshwarden::makeBackend(cfg, blocking.get_executor());
    auto api = meshwarden::httpapi::New(backend, contentRoot, logger, allowLocal);
    if (!api) {
        logger->error("initialize manager", {{"error", api.error().message()}});
        return 1;
    }

    base::http::ServerOptions opts;
    opts.readHeaderTimeout = 5s;
    opts.readTimeout = 20s;
    opts.idleTimeout = 60s;
    opts.writeTimeout = std::nullopt;  // each request gets its own write deadline from the router
    opts.maxHeaderBytes = 65536;
    base::http::Server server(ioc, opts, (*api)->Handler());

    int exitCode = 0;
    std::optional<base::Status> listenerResult;
    net::steady_timer listenerDone(ioc, net::steady_timer::time_point::max());

    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
            logger->info("manager_listening", {{"address", listenAddr}});
            auto st = server.listen(listenAddr);
            if (st) {
                st = co_await server.serve();
            }
            listenerResult = std::move(st);
            listenerDone.expires_at(net::steady_timer::time_point::min());
        },
        net::detached);

    net::signal_set signals(ioc, SIGINT, SIGTERM);
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
            auto res = co_await (signals.async_wait(kTuple) || listenerDone.async_wait(kTuple));
            if (res.index() == 0) {
                auto [ec, sig] = std::get<0>(res);
                logger->info("manager_shutdown",
                             {{"signal", sig == SIGINT ? "interrupt" : "terminated"}});
                auto st = co_await server.shutdown(5s);
                if (!st) {
                    logger->error("manager_shutdown_failed", {{"error", st.error().message()}});
                    server.close();
                }
                exitCode = 0;
            } else if (listenerResult && !*listenerResult &&
                       listenerResult->error().code() != base::http::Server::serverClosed()) {
                logger->error("manager_stopped", {{"error", listenerResult->error().message()}});
                exitCode = 1;
            }
            // Let cancelled requests stop their children before the loop ends.
            net::steady_timer settle(ioc, 50ms);
            co_await settle.async_wait(kTuple);
            ioc.stop();
        },
        net::detached);

    ioc.run();
    blocking.stop();
    blocking.join();
    std::fflush(stdout);
    return exitCode;
}
