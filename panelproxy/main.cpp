// panelproxy, the console proxy: reads and checks its environment, then serves
// the node's own Tailscale web client to platform administrators until it is
// killed. It takes no arguments.
#include "base/env.hpp"
#include "base/http.hpp"
#include "base/http_client.hpp"
#include "base/lifecycle.hpp"
#include "base/log.hpp"
#include "panelproxy/config.hpp"
#include "panelproxy/handler.hpp"
#include "panelproxy/resolver.hpp"
#include "zephon/ingress.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <memory>

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

base::log::TextLogger logger(stderr);

}  // namespace

// Each setting is checked before it is used. The code after a logger.fatal call uses the value
// that was just checked, so it relies on fatal not returning.
int main(int argc, char**) {
    if (argc != 1) {
        logger.fatal("usage: panelproxy (configured by its environment)");
    }
    auto proxyURL = panelproxy::parseForwardProxy(
        base::envOrDefault("TAILSCALE_HTTP_PROXY_URL", panelproxy::kDefaultForwardProxy));
    if (!proxyURL) {
        logger.fatal(proxyURL.error().message());
    }

    // The hint of 1 tells Asio that one thread runs this context. It is declared before the client
    // and the server, so it is destroyed after them.
    net::io_context ioc(1);
    base::http::ClientOptions upstreamOpts;
    upstreamOpts.proxy = panelproxy::proxyAddress(*proxyURL);
    upstreamOpts.connectTimeout = 5s;
    upstreamOpts.tcpKeepAlive = true;
    upstreamOpts.tcpKeepAliveInterval = 30s;
    upstreamOpts.maxIdle = 64;
    upstreamOpts.maxIdlePerHost = 32;
    upstreamOpts.idleTimeout = 90s;
    upstreamOpts.expectContinueTimeout = 1s;
    upstreamOpts.transparentGzip = true;
    upstreamOpts.maxResponseHeaderBytes = 1 << 20;
    auto upstream = std::make_shared<base::http::Client>(ioc.get_executor(), upstreamOpts);

    // Read before the host, since it decides whether ZEPHON_APP_DOMAIN is needed at all.
    bool allowLocal = zephon::localAdminEnabled(std::getenv("ALLOW_LOCAL_ADMIN"));
    auto prefix = panelproxy::normalizePathPrefix(
        base::envOrDefault("DEVICE_WEB_PATH_PREFIX", panelproxy::kDefaultPathPrefix));
    if (!prefix) {
        logger.fatal(prefix.error().message());
    }
    std::string expectedHost;
    if (!allowLocal) {
        auto host = zephon::expectedApplicationHost(base::rawEnv("ZEPHON_APP_DOMAIN"));
        if (!host) {
            logger.fatal(host.error().message());
        }
        expectedHost = std::move(*host);
    }
    // A wrong CLI or socket path does not show here: the resolver first runs the CLI when a
    // request asks for the target.
    auto resolver = panelproxy::newSelfTargetResolver(
        ioc.get_executor(), base::envOrDefault("TAILSCALE_CLI", panelproxy::kDefaultCLI),
        base::envOrDefault("TAILSCALE_SOCKET", panelproxy::kDefaultSocket));
    std::string listenAddr =
        base::envOrDefault("DEVICE_WEB_LISTEN_ADDR", panelproxy::kDefaultListenAddr);

    // The values must stand in the order of ProxyConfig's fields. The host, the prefix and the
    // resolver are moved from and must not be used below this call.
    auto handler = panelproxy::newHandler(
        {allowLocal, std::move(expectedHost), std::move(*prefix), std::move(resolver)}, upstream);

    base::http::ServerOptions opts;
    // Bounds the wait for the headers alone; the read timeout for a whole request is switched off
    // below.
    opts.readHeaderTimeout = 10s;
    opts.idleTimeout = 120s;
    opts.readTimeout = std::nullopt;  // responses stream for as long as they last
    opts.writeTimeout = std::nullopt;
    opts.maxHeaderBytes = 65536;
    opts.logError = [](std::string_view msg) { logger.print(msg); };
    base::http::Server server(ioc, opts, handler);

    base::LifecycleOptions life;
    life.listenAddress = listenAddr;
    life.handleSignals = false;  // the proxy ends when it is killed
    life.beforeListen = [&] {
        logger.print("Tailscale Device Web proxy listening on " + listenAddr);
    };
    // Filled by the callback through a reference, so it has to outlive runServer. It holds the
    // listener's error message for the fatal line below and stays empty if the callback was not
    // called.
    std::string failure;
    life.onListenerFailed = [&](const base::Error& e) { failure = e.message(); };
    if (base::runServer(ioc, server, life) != 0) {
        logger.fatal(failure);
    }
    return 0;
}
