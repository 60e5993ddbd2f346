/*
 * Runs the HTTP client against live servers: an echoing one on TCP, and scripted ones on Unix
 * sockets that can answer with malformed bytes, close early or send too much. Each test drives its
 * client through runCo on an io_context of its own, mostly with the get helper, which sends a
 * request and reads the answer to its end. Besides the answers, the tests compare counts of
 * opened, idle and accepted connections, which show whether a connection was reused or dropped.
 * Those that wait for something to arrive or to time out depend on real delays.
 */
#include "base/http_client.hpp"

#include "base/co_testing.hpp"
#include "base/http_server.hpp"
#include "base/http_testing.hpp"
#include "base/io_tokens.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace base::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using base::testing::runCo;
using io::kAwaitTuple;

// Echo answers with the method, the request target and the body it read.
Handler echo() {
    // An unreadable body, or one over 64 MiB, shows up as a question mark instead of failing the
    // request. A GET without a body gets its method and a single space.
    return [](Request& req, ResponseWriter& w) -> net::awaitable<void> {
        auto body = co_await req.readBody(64 << 20);
        w.header().set("X-Target", req.target());
        w.write(req.methodText() + " " + (body ? *body : "?"));
    };
}

using ServerThread = testing::RunningServer;

// Scripted answers every request on a Unix socket with the same bytes.
class Scripted : public testing::ScriptedUnixServer {
public:
    // The path differs between processes but not between instances, so a test must hold only one
    // Scripted at a time.
    Scripted(net::io_context& ioc, std::string answer)
        : ScriptedUnixServer(
              ioc, ::testing::TempDir() + "client-test-" + std::to_string(::getpid()) + ".sock",
              [answer](const Request&) { return answer; }) {}
};

// Reading the body to its end is what frees the connection for reuse, so the pool counts checked
// after a successful get are settled. Bodies over 1 MiB come back as an error, and a null ctx
// means that no context can end the exchange.
net::awaitable<Result<std::pair<unsigned, std::string>>> get(Client& c, std::string target,
                                                             ContextPtr ctx = nullptr) {
    ClientRequest req;
    req.target = std::move(target);
    auto resp = co_await c.send(std::move(req), std::move(ctx));
    if (!resp) {
        co_return resp.error();
    }
    auto body = co_await (*resp)->readAll(1 << 20);
    if (!body) {
        co_return body.error();
    }
    co_return std::pair{(*resp)->status(), *body};
}

TEST(Client, KeptAliveConnectionsAreReused) {
    ServerThread s(echo());
    net::io_context ioc;
    Client c(ioc.get_executor(), {});
    for (int i = 0; i < 5; ++i) {
        auto r = runCo(ioc, get(c, s.url("/x?i=" + std::to_string(i))));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->first, 200u);
        EXPECT_EQ(r->second, "GET ");
    }
    // Five requests over one connection, which lies idle again after the last.
    EXPECT_EQ(c.connectionsOpened(), 1u);
    EXPECT_EQ(c.idleConnections(), 1u);
}

TEST(Client, StreamsRequestBodiesWithAndWithoutLength) {
    ServerThread s(echo());
    net::io_context ioc;
    Client c(ioc.get_executor(), {});
    // At 3 MiB the body is far larger than one read or write, so both directions have to stream it
    // in pieces.
    std::string big(3 << 20, 'y');
    for (bool declared : {true, false}) {
        SCOPED_TRACE(declared);
        // The closure is a temporary that lives until runCo returns, so the coroutine can use its
        // by-reference captures throughout. The same holds for the other coroutine lambdas called
        // in place.
        auto r = runCo(ioc, [&]() -> net::awaitable<Result<std::string>> {
            // The request holds only a pointer to this reader, so it must live in the coroutine
            // until the exchange is over.
            testing::StringBody body(big);
            ClientRequest req;
            req.method = Verb::put;
            req.target = s.url("/up");
            req.body = &body;
            if (declared) {
                req.contentLength = big.size();
            }
            auto resp = co_await c.send(std::move(req), nullptr);
            if (!resp) {
                co_return resp.error();
            }
            // The echo is the 3145728 bytes sent plus the four of the method and space, well under
            // this limit.
            co_return co_await (*resp)->readAll(8 << 20);
        }());
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, "PUT " + big);
    }
}

// Nothing has to listen at the target's address: the client dials the proxy, and the echoed target
// shows that the request line carried the whole URL instead of only the path.
TEST(Client, ForwardProxyGetsAbsoluteFormTargets) {
    ServerThread proxy(echo());
    net::io_context ioc;
    ClientOptions opts;
    opts.proxy = "localhost:" + std::to_string(proxy.port);  // a name, resolved asynchronously
    Client c(ioc.get_executor(), opts);
    auto r = runCo(ioc, [&]() -> net::awaitable<Result<std::string>> {
        ClientRequest req;
        req.target = "http://100.64.0.1:5252/api/data?x=1";
        auto resp = co_await c.send(std::move(req), nullptr);
        if (!resp) {
            co_return resp.error();
        }
        co_return std::string((*resp)->header("X-Target"));
    }());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "http://100.64.0.1:5252/api/data?x=1");
}

// One origin after another: the request line each target gets, whether the
// origin was parsed for it or remembered from the request before.
TEST(Client, RequestTargetsOfOneOrigin) {
    ServerThread s(echo());
    net::io_context ioc;
    for (bool viaProxy : {false, true}) {
        SCOPED_TRACE(viaProxy);
        ClientOptions opts;
        if (viaProxy) {
            opts.proxy = "127.0.0.1:" + std::to_string(s.port);
        }
        // One client serves all cases of a pass, so the first has its origin parsed and later ones
        // can find it remembered. A refused target in between must not spoil what is remembered,
        // which the final plain case checks.
        Client c(ioc.get_executor(), opts);
        std::string origin = viaProxy ? "http://100.64.0.1:5252" : s.url("");
        struct Case {
            std::string rest;
            std::string direct;  // the target a server reached directly sees; "" = refused
        };
        // The escaped slash must arrive undecoded, and a query without a path gains a slash in
        // front. A raw space, a percent sign without two hex digits and a fragment are refused.
        for (const auto& tc : std::vector<Case>{
                 {"/a", "/a"},
                 {"/b?x=1&y=%2F", "/b?x=1&y=%2F"},
                 {"", "/"},
                 {"?q=1", "/?q=1"},
                 {"/c d", ""},
                 {"/e%zz", ""},
                 {"/f#frag", ""},
                 {"/g", "/g"},
             }) {
            SCOPED_TRACE(tc.rest);
            if (viaProxy && (tc.rest.empty() || tc.rest[0] == '?')) {
                continue;  // an absolute-form target without a path is the proxy's to judge
            }
            auto r = runCo(ioc, [&]() -> net::awaitable<Result<std::string>> {
                ClientRequest req;
                req.target = origin + tc.rest;
                auto resp = co_await c.send(std::move(req), nullptr);
                if (!resp) {
                    co_return resp.error();
                }
                co_return std::string((*resp)->header("X-Target"));
            }());
            if (tc.direct.empty()) {
                EXPECT_FALSE(r);
                continue;
            }
            ASSERT_TRUE(r) << r.error().message();
            // The proxy sees the target exactly as the caller wrote it, while a server reached
            // directly sees only the path and query.
            EXPECT_EQ(*r, viaProxy ? origin + tc.rest : tc.direct);
        }
    }
}

// Covers a repeated Content-Length, even with equal values, a length next to chunked coding,
// transfer codings other than plain chunked, and a bare carriage return inside a header value. If
// client and server disagreed on where such an answer ends, leftover bytes could be taken for the
// next answer.
TEST(Client, AmbiguousFramingIsAnErrorAndTheConnectionIsDropped) {
    const char* answers[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: "
        "2\r\n\r\n2\r\nok\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 2\r\n\r\nok",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        net::io_context ioc;
        Scripted upstream(ioc, answer);
        ClientOptions opts;
        opts.unixSocket = upstream.path();
        Client c(ioc.get_executor(), opts);
        // The second request would reuse the connection if the first had left it in the pool. Two
        // accepted connections show that each request dialled once and that none was repeated
        // after the failure.
        for (int i = 0; i < 2; ++i) {
            auto r = runCo(ioc, get(c, "/localapi/v0/status"));
            EXPECT_FALSE(r);
        }
        EXPECT_EQ(upstream.accepted, 2);
        EXPECT_EQ(c.idleConnections(), 0u);
    }
}

TEST(Client, UnixSocketAnswerAndReuse) {
    net::io_context ioc;
    Scripted upstream(ioc, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnull");
    ClientOptions opts;
    opts.unixSocket = upstream.path();
    Client c(ioc.get_executor(), opts);
    for (int i = 0; i < 3; ++i) {
        auto r = runCo(ioc, get(c, "/localapi/v0/files/"));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->second, "null");
    }
    // One accepted connection for three requests: an answer whose declared length was read in full
    // leaves its connection fit for the next.
    EXPECT_EQ(upstream.accepted, 1);
}

// Kept-alive connections that the server has closed meanwhile are found by
// the pool's probe: no request goes out on one.
TEST(Client, ServerClosedKeptAliveConnections) {
    net::io_context ioc;
    Scripted s(ioc, testing::ScriptedUnixServer::rawAnswer(200, "ok"));
    // The answer itself does not announce the close, so the client has no reason in the header to
    // give up the connection.
    s.closeAfterAnswer = true;
    ClientOptions opts;
    opts.unixSocket = s.path();
    Client c(ioc.get_executor(), opts);
    for (int i = 0; i < 3; ++i) {
        auto r = runCo(ioc, get(c, "/x"));
        ASSERT_TRUE(r) << i << ": " << r.error().message();
        EXPECT_EQ(r->second, "ok");
        // Without this pause the next request could start before the close is visible, and the
        // probe would find nothing wrong.
        runCo(ioc, [&]() -> net::awaitable<void> {
            net::steady_timer t(ioc, 50ms);  // the server's close reaches the client
            co_await t.async_wait(net::use_awaitable);
        }());
    }
    // The same with a request that carries a body, sent after the last pause and so meeting
    // whatever connection the third GET left behind.
    auto r = runCo(ioc, [&]() -> net::awaitable<Result<std::string>> {
        testing::StringBody body("data");
        ClientRequest req;
        req.method = Verb::post;
        req.target = "/y";
        req.body = &body;
        req.contentLength = 4;
        auto resp = co_await c.send(std::move(req), nullptr);
        if (!resp) {
            co_return resp.error();
        }
        co_return co_await (*resp)->readAll(1 << 10);
    }());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "ok");
    EXPECT_EQ(s.seen.size(), 4u);  // each request reached the server once
}

TEST(Client, ContextEndsAnExchangeThatNeverAnswers) {
    net::io_context ioc;
    Scripted upstream(ioc, "");
    ClientOptions opts;
    opts.unixSocket = upstream.path();
    Client c(ioc.get_executor(), opts);
    // The deadline belongs to the caller's context, so its passing is expected as
    // operation_canceled and not as a timeout of the client's own.
    auto ctx = Context::withTimeout(Context::background(ioc.get_executor()), 200ms);
    auto start = std::chrono::steady_clock::now();
    auto r = runCo(ioc, get(c, "/localapi/v0/files/?waitsec=60", ctx));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::make_error_code(std::errc::operation_canceled)))
        << r.error().message();
    // A wide margin over the 200 ms, so that a slow machine does not fail the test while a client
    // that ignores the context still does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // An exchange cut off midway must not leave its connection in the pool, where a late answer
    // would meet the next request.
    EXPECT_EQ(c.idleConnections(), 0u);
}

// A kept-alive connection on which bytes arrived that nobody asked for is
// never used again: they would be taken as the next request's answer.
TEST(Client, UnaskedBytesRetireAKeptConnection) {
    net::io_context ioc;
    std::string path = ::testing::TempDir() + "client-unasked-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path.c_str());
    using Local = net::local::stream_protocol;
    Local::acceptor acceptor(ioc, Local::endpoint(path));
    int accepted = 0;
    // Serves one connection until reading fails. The number n goes into each regular answer, so
    // the client's side can tell which connection replied.
    auto serve = [&](Local::socket sock, int n) -> net::awaitable<void> {
        boost::beast::flat_buffer buf;
        for (int answered = 0;; ++answered) {
            boost::beast::http::request<boost::beast::http::string_body> req;
            auto [ec, unused] =
                co_await boost::beast::http::async_read(sock, buf, req, kAwaitTuple);
            (void)unused;
            if (ec) {
                co_return;
            }
            std::string out = testing::ScriptedUnixServer::rawAnswer(
                200, "connection " + std::to_string(n), "text/plain");
            co_await net::async_write(sock, net::buffer(out), kAwaitTuple);
            if (n == 1 && answered == 0) {
                // Later, an answer to nothing.
                net::steady_timer t(ioc, 20ms);
                // The delay lets the client finish the first exchange and pool the connection, so
                // the stray bytes reach it while idle and not together with the answer.
                co_await t.async_wait(kAwaitTuple);
                std::string stray = testing::ScriptedUnixServer::rawAnswer(200, "stray", "text/plain");
                // The loop then waits for another request with the socket still open, so it is the
                // unread bytes and not a close that must retire the connection.
                co_await net::async_write(sock, net::buffer(stray), kAwaitTuple);
            }
        }
    };
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
            for (;;) {
                auto [ec, sock] = co_await acceptor.async_accept(kAwaitTuple);
                if (ec) {
                    co_return;
                }
                // Connections are numbered from 1 in the order accepted, and each is served
                // detached so that the second can be accepted while the first stays open.
                net::co_spawn(ioc, serve(std::move(sock), ++accepted), net::detached);
            }
        },
        net::detached);
    ClientOptions opts;
    opts.unixSocket = path;
    Client c(ioc.get_executor(), opts);
    auto first = runCo(ioc, get(c, "/one"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->second, "connection 1");
    runCo(ioc, [&]() -> net::awaitable<void> {
        // Longer than the server's 20 ms, so the bytes are there before the next request picks a
        // connection.
        net::steady_timer t(ioc, 100ms);  // the stray answer arrives
        co_await t.async_wait(net::use_awaitable);
    }());
    auto second = runCo(ioc, get(c, "/two"));
    ASSERT_TRUE(second) << second.error().message();
    // A reused first connection would have delivered the stray text here instead.
    EXPECT_EQ(second->second, "connection 2");
    acceptor.close();
    ::unlink(path.c_str());
}

// Names are looked up off the I/O thread, within the connect limit and the
// caller's context, several at once, and kept for a while.
TEST(Client, LookupsAreBoundedAbandonableParallelAndKept) {
    ServerThread s(echo());
    auto port = std::to_string(s.port);
    // Lookups run on threads of their own and may outlast the client that gave up on them, so the
    // counter is shared by value and atomic.
    auto lookups = std::make_shared<std::atomic<int>>(0);
    // Builds a lookup that counts its call, blocks its thread for the given time and then knows
    // only hosts with gateway in the name, which it sends to the local echo server.
    auto slowLookup = [lookups](std::chrono::milliseconds takes) {
        return [lookups, takes](const std::string& host, const std::string& p)
                   -> Result<std::vector<net::ip::tcp::endpoint>> {
            ++*lookups;
            std::this_thread::sleep_for(takes);
            if (host.find("gateway") == std::string::npos) {
                return Error::msg("lookup " + host + ": no such host");
            }
            return std::vector{net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                                      static_cast<std::uint16_t>(std::stoi(p)))};
        };
    };
    auto url = [&](std::string host) { return "http://" + host + ":" + port + "/x"; };
    net::io_context ioc;

    // Kept: with no connection kept alive, each request dials, but looks up once.
    {
        ClientOptions opts;
        // Keeping no idle connection forces a dial per request, so connection reuse cannot hide a
        // repeated lookup.
        opts.maxIdle = 0;
        opts.lookup = slowLookup(0ms);
        Client c(ioc.get_executor(), opts);
        for (int i = 0; i < 3; ++i) {
            auto r = runCo(ioc, get(c, url("gateway.test")));
            ASSERT_TRUE(r) << r.error().message();
        }
        EXPECT_EQ(c.connectionsOpened(), 3u);
        EXPECT_EQ(*lookups, 1);
        // A host not asked for before, so the kept addresses cannot answer. It comes after the
        // count check because it adds a lookup, and the lookup's own message must reach the
        // caller.
        auto unknown = runCo(ioc, get(c, url("nowhere.test")));
        ASSERT_FALSE(unknown);
        EXPECT_NE(unknown.error().message().find("no such host"), std::string::npos)
            << unknown.error().message();
    }
    // Bounded by the connect limit, and by the caller's context.
    for (bool byContext : {false, true}) {
        SCOPED_TRACE(byContext ? "context" : "connect limit");
        ClientOptions opts;
        opts.lookup = slowLookup(3s);
        // Only one limit can strike in each pass: with the context the connect limit is far off at
        // 30 s, and without it only the 200 ms connect limit applies.
        opts.connectTimeout = byContext ? 30s : 200ms;
        Client c(ioc.get_executor(), opts);
        ContextPtr ctx;
        if (byContext) {
            ctx = Context::withTimeout(Context::background(ioc.get_executor()), 200ms);
        }
        auto start = std::chrono::steady_clock::now();
        auto r = runCo(ioc, get(c, url("gateway.test"), ctx));
        ASSERT_FALSE(r);
        // Under the 3 s the lookup takes, so passing proves that the caller stopped waiting and
        // left the lookup to finish alone.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        // The two causes stay distinguishable to the caller: the context's end is a cancellation,
        // the connect limit a timeout.
        auto want = byContext ? std::errc::operation_canceled : std::errc::timed_out;
        EXPECT_TRUE(r.error().is(std::make_error_code(want))) << r.error().message();
    }
    // Several at once: two slow lookups take the time of one.
    {
        ClientOptions opts;
        opts.lookup = slowLookup(400ms);
        Client c(ioc.get_executor(), opts);
        auto start = std::chrono::steady_clock::now();
        auto both = runCo(ioc, [&]() -> net::awaitable<bool> {
            using namespace net::experimental::awaitable_operators;
            // Two different names, so neither request can use the other's result. One after the
            // other they would need at least 800 ms, over the 750 allowed below, while side by
            // side they need about 400.
            auto [a, b] = co_await (get(c, url("gateway-a.test")) && get(c, url("gateway-b.test")));
            co_return a && b;
        }());
        EXPECT_TRUE(both);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 750ms);
    }
}

TEST(Client, RefusedConnectionIsAnError) {
    net::io_context ioc;
    ClientOptions opts;
    opts.unixSocket = ::testing::TempDir() + "nothing-here.sock";
    Client c(ioc.get_executor(), opts);
    auto r = runCo(ioc, get(c, "/localapi/v0/status"));
    ASSERT_FALSE(r);
    // The message has to name the step that failed, so a missing socket can be told from a failed
    // read.
    EXPECT_NE(r.error().message().find("dial"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace base::http
