/*
 * Starts the simulated daemon and keeps its state on disk. runDaemon loads the state, then binds
 * the Unix socket, two HTTP servers on loopback ports and the forward proxy's front port, and
 * spawns a coroutine to serve each on one io_context. A single thread runs that context, so the
 * coroutines share the Daemon's members without locks. SIGINT or SIGTERM stops the context, after
 * which runDaemon removes the socket and returns.
 */
#include "tools/tailsim/daemon_impl.hpp"

namespace tailsim::detail {

// A state file that does not parse or does not fit Sim is returned as an error and left as it was,
// so runDaemon stops before it binds anything. Without a state file two sample peers are set up
// and saved at once.
base::Status Daemon::load() {
    if (auto st = base::files::makeDirs(opts_.stateDir, 0700); !st) return st;
    ::chmod(opts_.stateDir.c_str(), 0700);
    auto path = statePath();
    std::error_code existsErr;
    if (fs::exists(path, existsErr)) {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        boost::system::error_code ec;
        auto v = json::parse(ss.str(), ec);
        if (ec) return base::Error::msg("read state: " + ec.message());
        try {
            sim_ = Sim::fromJSON(v);
        } catch (const std::exception& e) {
            return base::Error::msg(std::string("read state: ") + e.what());
        }
    } else {
        sim_.peers = {Peer{"nPhone1CNTRL", "pixel-7", "100.101.0.2", "fd7a:115c:a1e0::2", true,
                           true, "", 1001},
                      Peer{"nLaptop1CNTRL", "work-laptop", "100.101.0.3", "fd7a:115c:a1e0::3",
                           false, true, "2026-12-01T10:00:00Z", 1001}};
        save();
    }
    return {};
}

// A failed write is only logged: the change stays in memory, so the file may lag behind sim_ until
// a later save works.
void Daemon::save() {
    auto st = base::files::writeFileAtomic(statePath(), base::json::encode(sim_.toJSON()),
                                           {.mode = 0600, .syncDir = false});
    if (!st) {
        std::fprintf(stderr, "tailsim: save state: %s\n", st.error().message().c_str());
    }
}

std::string Daemon::inboxDir() const {
    std::string login = sim_.loginName;
    for (auto& c : login) {
        if (c == '@') c = '-';
    }
    return opts_.stateDir + "/files/" + login + "-uid-" + std::to_string(sim_.userID);
}

void Daemon::assignAddresses() {
    // A node that has an address keeps its whole identity, so repeated calls change nothing.
    if (!sim_.ipv4.empty()) return;
    unsigned char r[2];
    RAND_bytes(r, 2);
    sim_.ipv4 = "100.64." + std::to_string(r[0] % 250 + 1) + "." + std::to_string(r[1] % 250 + 2);
    char v6[64];
    std::snprintf(v6, sizeof v6, "fd7a:115c:a1e0::%x:%x", r[0] + 1, r[1] + 2);
    sim_.ipv6 = v6;
    sim_.nodeStableID = "n" + randomToken(9) + "CNTRL";
    sim_.nodeID = 100000 + r[0] * 256 + r[1];
    sim_.profileID = randomHex(2);
    sim_.userID = 1001;
    sim_.loginName = "owner@example.com";
    sim_.created = nowRFC3339();
}

}  // namespace tailsim::detail

namespace tailsim {

using detail::Daemon;
using detail::Local;
namespace fs = std::filesystem;
namespace net = boost::asio;

int runDaemon(const DaemonOptions& opts) {
    net::io_context ioc(1);
    Daemon daemon(ioc, opts);
    if (auto st = daemon.load(); !st) {
        std::fprintf(stderr, "tailsim: %s\n", st.error().message().c_str());
        return 1;
    }
    ::unlink(opts.socket.c_str());
    fs::create_directories(fs::path(opts.socket).parent_path());
    // Binding fails if the path exists, which is why a socket left by an earlier run is unlinked
    // first.
    Local::acceptor acceptor(ioc, Local::endpoint(opts.socket));
    ::chmod(opts.socket.c_str(), 0600);

    // The forward proxy's port sorts each connection: CONNECT tunnels to the
    // web client's own server, everything else goes to the proxy's HTTP
    // server; both listen on loopback ports of their own.
    base::http::ServerOptions sopts;
    base::http::Server proxy(ioc, sopts,
                             [&](base::http::Request& req, base::http::ResponseWriter& w) {
                                 return daemon.proxy(req, w);
                             });
    base::http::Server web(ioc, sopts,
                           [&](base::http::Request& req, base::http::ResponseWriter& w) {
                               return daemon.tunnelled(req, w);
                           });
    // Port 0 lets the kernel pick a free port. The front loop reads it through localEndpoint(), so
    // both servers must listen before that loop starts.
    if (auto st = proxy.listen("127.0.0.1:0"); !st) {
        std::fprintf(stderr, "tailsim: %s\n", st.error().message().c_str());
        return 1;
    }
    if (auto st = web.listen("127.0.0.1:0"); !st) {
        std::fprintf(stderr, "tailsim: %s\n", st.error().message().c_str());
        return 1;
    }
    // The last colon splits host from port, so [::1]:1055 gives ::1 once the brackets are dropped.
    // A value with no colon, such as 1055, is a port alone and listens on 0.0.0.0.
    auto colon = opts.proxyListen.rfind(':');
    std::string host = colon == std::string::npos ? "" : opts.proxyListen.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code aec;
    auto address = net::ip::make_address(host.empty() ? "0.0.0.0" : host, aec);
    auto port = base::text::parseUint(
        colon == std::string::npos ? opts.proxyListen : opts.proxyListen.substr(colon + 1));
    if (aec || !port || *port > 65535) {
        std::fprintf(stderr, "tailsim: bad --proxy-listen %s\n", opts.proxyListen.c_str());
        return 1;
    }
    net::ip::tcp::acceptor front(ioc);
    net::ip::tcp::endpoint frontAt(address, static_cast<unsigned short>(*port));
    front.open(frontAt.protocol(), aec);
    if (!aec) front.set_option(net::socket_base::reuse_address(true), aec);
    if (!aec) front.bind(frontAt, aec);
    if (!aec) front.listen(net::socket_base::max_listen_connections, aec);
    if (aec) {
        std::fprintf(stderr, "tailsim: listen %s: %s\n", opts.proxyListen.c_str(),
                     aec.message().c_str());
        return 1;
    }
    // The coroutines below use locals of this function by reference, which works because run()
    // keeps this frame alive while they execute.
    net::co_spawn(ioc, daemon.serveLocalAPI(acceptor), net::detached);
    net::co_spawn(
        ioc, [&]() -> net::awaitable<void> { (void)co_await proxy.serve(); }, net::detached);
    net::co_spawn(
        ioc, [&]() -> net::awaitable<void> { (void)co_await web.serve(); }, net::detached);
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
            for (;;) {
                auto [ec, sock] = co_await front.async_accept(base::io::kAwaitTuple);
                if (ec) co_return;
                net::co_spawn(ioc,
                              daemon.proxyConnection(std::move(sock), proxy.localEndpoint(),
                                                     web.localEndpoint()),
                              net::detached);
            }
        },
        net::detached);
    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) {
        boost::system::error_code ec;
        acceptor.close(ec);
        front.close(ec);
        proxy.close();
        web.close();
        // stop() makes run() return without waiting for open connections or transfers to finish.
        ioc.stop();
    });
    std::fprintf(stderr, "tailsim: daemon on %s, forward proxy on %s\n", opts.socket.c_str(),
                 opts.proxyListen.c_str());
    ioc.run();
    ::unlink(opts.socket.c_str());
    return 0;
}

}  // namespace tailsim
