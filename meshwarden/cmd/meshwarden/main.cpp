// meshwarden, the node manager: reads its environment, wires its components
// together, serves HTTP, and stops gracefully on SIGINT or SIGTERM.
#include "base/http.hpp"
#include "base/lifecycle.hpp"
#include "base/log.hpp"
#include "meshwarden/internal/httpapi/decode.hpp"
#include "meshwarden/internal/httpapi/server.hpp"
#include "meshwarden/wiring.hpp"
#include "zephon/ingress.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// An unset or empty variable takes its default; any other value is used as set.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v == nullptr || *v == '\0') ? fallback : v;
}

}  // namespace

int main() {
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
    // The control server enrollments join unless they name one; unset: Tailscale's own.
    std::string loginServer = envOr("TAILSCALE_LOGIN_SERVER", "");
    if (!loginServer.empty() && !meshwarden::httpapi::validControlURL(loginServer)) {
        // The value stays out of the log: a refused one may carry a password.
        logger->error("initialize manager", {{"error", "invalid TAILSCALE_LOGIN_SERVER"}});
        return 1;
    }

    // One thread for blocking file work, so fsyncs never stall the I/O thread.
    net::thread_pool blocking(1);
    auto backend = meshwarden::makeBackend(cfg, blocking.get_executor());
    auto api = meshwarden::httpapi::New(backend, contentRoot, logger, allowLocal, loginServer);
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
    opts.logError = [logger](std::string_view msg) {
        logger->error("http_error", {{"error", msg}});
    };
    base::http::Server server(ioc, opts, (*api)->Handler());

    base::LifecycleOptions life;
    life.listenAddress = listenAddr;
    life.handleSignals = true;
    life.shutdownLimit = 5s;
    life.beforeListen = [&] { logger->info("manager_listening", {{"address", listenAddr}}); };
    life.onSignal = [&](int sig) {
        logger->info("manager_shutdown", {{"signal", sig == SIGINT ? "interrupt" : "terminated"}});
    };
    life.onShutdownFailed = [&](const base::Error& e) {
        logger->error("manager_shutdown_failed", {{"error", e.message()}});
    };
    life.onListenerFailed = [&](const base::Error& e) {
        logger->error("manager_stopped", {{"error", e.message()}});
    };
    int exitCode = base::runServer(ioc, server, life);
    blocking.stop();
    blocking.join();
    std::fflush(stdout);
    return exitCode;
}
