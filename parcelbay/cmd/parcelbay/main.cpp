// parcelbay, the file-drop service: reads its environment, builds and wires
// its components, and serves HTTP until it is killed. "parcelbay healthcheck"
// probes a running instance on this host instead.
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/http_client.hpp"
#include "base/lifecycle.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "parcelbay/internal/binding/policy.hpp"
#include "parcelbay/internal/binding/store.hpp"
#include "parcelbay/internal/httpapi/server.hpp"
#include "parcelbay/internal/storage/storage.hpp"
#include "parcelbay/internal/tailscale/ipnbus.hpp"
#include "parcelbay/internal/tailscale/localapi.hpp"
#include "zephon/ingress.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// Static, so it outlives everything main builds. The code after a fatal call uses the result that
// was just found bad, so fatal must not return.
base::log::TextLogger logger(stderr);

// The policy sees the storage layer through its own small view.
class StorageViewOfStore final : public parcelbay::binding::StorageView {
public:
    // Shares ownership, so the store lives at least as long as the policy that reads through this
    // view.
    explicit StorageViewOfStore(std::shared_ptr<parcelbay::storage::Store> s) : s_(std::move(s)) {}
    // May touch the disk, so the policy calls it through its blocking executor and not on the I/O
    // thread.
    bool DocumentsAvailable(const std::string& uid) override { return s_->DocumentsAvailable(uid); }
    std::pair<std::size_t, bool> FallbackStats(const std::string& uid) override {
        return s_->FallbackStats(uid);
    }

private:
    std::shared_ptr<parcelbay::storage::Store> s_;
};

// The url is taken by value because the coroutine starts after the caller's temporary string is
// gone. The io_context is a reference and must outlive the coroutine.
net::awaitable<base::Status> probe(net::io_context& ioc, std::string url) {
    base::http::Client client(ioc.get_executor(), {});
    // One deadline of 3 seconds is passed to the whole request, so a hung instance makes the probe
    // fail instead of hang.
    auto ctx = base::Context::withTimeout(base::Context::background(ioc.get_executor()), 3s);
    base::http::ClientRequest req;
    req.target = std::move(url);
    auto resp = co_await client.send(std::move(req), ctx);
    if (!resp) {
        co_return resp.error();
    }
    unsigned status = (*resp)->status();
    // Only 204 counts as healthy; even a 200 is reported as a failure.
    if (status != 204) {
        co_return base::Error::msg("Taildrop healthcheck returned " + std::to_string(status) + " " +
                                   std::string(base::http::statusText(status)));
    }
    co_return base::Status{};
}

// healthcheck asks the instance on this host at the listen address's port.
base::Status healthcheck(const std::string& listenAddr) {
    // Only the port is used: the default listen address leads to a probe of port 8082 on the
    // loopback address.
    auto hp = base::http::splitHostPort(listenAddr);
    if (!hp) {
        return base::wrap(hp.error(), "invalid TAILDROP_LISTEN_ADDR");
    }
    net::io_context ioc(1);
    auto fut = net::co_spawn(
        ioc, probe(ioc, "http://127.0.0.1:" + std::to_string(hp->second) + "/-/healthz"),
        net::use_future);
    // The coroutine makes progress only inside run(), on this thread. Calling get() first would
    // wait forever; after run() returns the result is ready.
    ioc.run();
    return fut.get();
}

}  // namespace

int main(int argc, char** argv) {
    std::string listenAddr = base::envOrDefault("TAILDROP_LISTEN_ADDR", "0.0.0.0:8082");
    if (argc == 2 && std::string_view(argv[1]) == "healthcheck") {
        if (auto st = healthcheck(listenAddr); !st) {
            logger.fatal(st.error().message());
        }
        return 0;
    }
    if (argc != 1) {
        logger.fatal("usage: parcelbay [healthcheck]");
    }
    std::string identityDir = base::envOrDefault("TAILSCALE_IDENTITY_DIR", "/var/lib/gateway-identity");
    std::string appDataRoot = base::envOrDefault("TAILDROP_APP_DATA_ROOT", "/var/lib/taildrop/users");
    std::string documentsRoot = base::envOrDefault("TAILDROP_DOCUMENTS_ROOT", "/zphapp/documents");
    for (const auto& root : {identityDir, appDataRoot, documentsRoot}) {
        if (root.front() != '/') {
            logger.fatal("Taildrop storage roots must be absolute");
        }
    }
    for (const auto& dir : {identityDir, appDataRoot}) {
        if (auto st = base::files::makeDirs(dir, 0700); !st) {
            logger.fatal(st.error().message());
        }
    }
    bool allowLocal = zephon::localAdminEnabled(std::getenv("ALLOW_LOCAL_ADMIN"));
    auto authorizer = zephon::NewIngressAuthorizer(allowLocal, base::rawEnv("ZEPHON_APP_DOMAIN"),
                                                   std::string(parcelbay::httpapi::kRequestMarker));
    if (!authorizer) {
        logger.fatal(authorizer.error().message());
    }
    auto store = parcelbay::storage::Store::New(appDataRoot, documentsRoot);
    if (!store) {
        logger.fatal(store.error().message());
    }

    net::io_context ioc(1);
    // File work (fsync, probes, listings) runs here, never on the I/O thread.
    net::thread_pool blocking(2);
    auto storage = std::make_shared<parcelbay::storage::Store>(std::move(*store));
    std::string socket = base::envOrDefault("TAILSCALE_SOCKET", "/run/tailscale/tailscaled.sock");
    auto tailnet = std::make_shared<parcelbay::tailscale::LocalAPIClient>(ioc.get_executor(), socket);
    auto incoming = std::make_shared<parcelbay::tailscale::IPNBusWatcher>(
        ioc.get_executor(), socket, [](std::string_view m) { logger.print(m); });
    auto policy = std::make_shared<parcelbay::binding::Policy>(
        std::make_shared<parcelbay::binding::FileStore>(identityDir), tailnet,
        std::make_shared<StorageViewOfStore>(storage), ioc.get_executor(), blocking.get_executor());
    auto api = parcelbay::httpapi::Server::New(
        {std::make_shared<zephon::IngressAuthorizer>(std::move(*authorizer)), policy, storage,
         tailnet, std::shared_ptr<base::log::TextLogger>(&logger, [](auto*) {}),
         blocking.get_executor(), incoming});
    if (!api) {
        logger.fatal(api.error().message());
    }

    base::http::ServerOptions opts;
    opts.readHeaderTimeout = 10s;
    opts.idleTimeout = 120s;
    opts.readTimeout = std::nullopt;  // uploads and downloads take as long as they need
    opts.writeTimeout = std::nullopt;
    opts.maxHeaderBytes = 65536;
    opts.blocking = blocking.get_executor();  // downloads read the disk there
    opts.logError = [](std::string_view msg) { logger.print(msg); };
    base::http::Server server(ioc, opts, (*api)->Handler());

    // The receive loop runs for the life of the process.
    (*api)->StartReceiver(ioc.get_executor(), base::Context::background(ioc.get_executor()));
    // So does the watch of files on their way in, bound owner or not: it costs
    // one idle stream, only the owner is shown what it holds, and a transfer
    // that began before an owner was bound is known the moment one is.
    incoming->Start(base::Context::background(ioc.get_executor()));

    base::LifecycleOptions life;
    life.listenAddress = listenAddr;
    life.handleSignals = false;  // the service ends when it is killed
    life.beforeListen = [&] {
        logger.print("Tailscale Taildrop service listening on " + listenAddr);
    };
    std::string failure;
    life.onListenerFailed = [&](const base::Error& e) { failure = e.message(); };
    int code = base::runServer(ioc, server, life);
    blocking.stop();
    blocking.join();
    if (code != 0) {
        logger.fatal(failure);
    }
    return 0;
}
