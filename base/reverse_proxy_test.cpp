#include "base/reverse_proxy.hpp"

#include "base/co_testing.hpp"
#include "base/http_server.hpp"
#include "base/http_testing.hpp"
#include "base/io_tokens.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace base::http {
namespace {

namespace net = boost::asio;
using io::kAwaitTuple;

// The upstream: "/ws" switches to an echo protocol; "/early" refuses before
// reading the body; anything else lists the target and the header fields it
// received.
Handler upstream() {
    return [](Request& req, ResponseWriter& w) -> net::awaitable<void> {
        if (req.path() == "/ws") {
            w.header().set("Connection", "Upgrade");
            w.header().set("Upgrade", "echo");
            w.writeHeader(101);
            if (!co_await w.flush()) {
                co_return;
            }
            auto conn = w.hijack();
            if (!conn) {
                co_return;
            }
            // Only a failed read ends the echo, and end of stream counts as one: it comes when the
            // proxy closes its upstream socket at the end of pipeUpgraded.
            char buf[256];
            for (;;) {
                auto [ec, n] = co_await conn->socket.async_read_some(net::buffer(buf), kAwaitTuple);
                if (ec) {
                    co_return;
                }
                co_await net::async_write(conn->socket, net::buffer(buf, n), kAwaitTuple);
            }
        }
        if (req.path() == "/early") {
            w.writeHeader(403);
            w.write("no");
            co_return;
        }
        auto body = co_await req.readBody(1 << 20);
        // Each item ends in a newline, so a test that includes it in its search text matches the
        // whole value and not just its beginning.
        std::string out = "target=" + req.target() + "\n";
        for (const auto& f : req.headers()) {
            out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
        }
        // A body that could not be read shows as "?", which keeps it apart from an empty one.
        w.write(out + "body=" + (body ? *body : "?"));
    };
}

// front relays everything to the upstream on port.
Handler front(std::uint16_t port) {
    // The client needs an executor, known only inside a running coroutine, so both objects are
    // built on the first request. The outer shared_ptr lets copies of the lambda share one pair
    // and gives a place to fill in later.
    auto client = std::make_shared<std::unique_ptr<Client>>();
    auto proxy = std::make_shared<std::unique_ptr<ReverseProxy>>();
    return [client, proxy, port](Request& req, ResponseWriter& w) -> net::awaitable<void> {
        if (!*client) {
            auto ex = co_await net::this_coro::executor;
            ClientOptions copts;  // named: GCC 12 mishandles temporaries in coroutine calls
            *client = std::make_unique<Client>(ex, copts);
            ReverseProxyOptions opts;
            // The options hold a plain pointer, so the Client must live as long as the proxy; the
            // lambda's captures keep both.
            opts.transport = client->get();
            opts.rewrite = [port](ProxyRequest& out) {
                out.origin = boost::urls::url("http://127.0.0.1:" + std::to_string(port));
                return Status{};
            };
            // 502 marks a failed exchange, so it cannot be mistaken for the 400 that serve gives a
            // refused target.
            opts.errorHandler = [](Request&, ResponseWriter& ew, const Error& e) {
                ew.writeHeader(502);
                ew.write(e.message());
            };
            *proxy = std::make_unique<ReverseProxy>(std::move(opts));
        }
        co_await (*proxy)->serve(req, w);
    };
}

// Returns what arrived once it has until bytes or a read fails, end of stream included. The
// callers pass 1 << 20, more than their answers hold, so the server's close is what ends the loop;
// that is why their requests say "close" in Connection. A failed connect or write throws.
std::string exchange(std::uint16_t port, const std::string& request, std::size_t until) {
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(s, net::buffer(request));
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    while (got.size() < until) {
        std::size_t n = s.read_some(net::buffer(buf), ec);
        if (ec) {
            break;
        }
        got.append(buf, n);
    }
    return got;
}

// upgraded asks the proxy on port for the upstream's echo protocol and
// returns the connection once its 101 answer has been read.
net::ip::tcp::socket upgraded(net::io_context& ioc, std::uint16_t port) {
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(s, net::buffer(std::string("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                                          "Upgrade: echo\r\n\r\n")));
    std::string head;
    char c;
    // One byte at a time, so that nothing after the blank line is taken from the socket and lost
    // to the caller. A connection that ends early makes read throw.
    while (head.find("\r\n\r\n") == std::string::npos && net::read(s, net::buffer(&c, 1)) == 1) {
        head += c;
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    return s;
}

TEST(ReverseProxy, UpgradeBecomesATwoWayStream) {
    testing::RunningServer up(upstream());
    testing::RunningServer proxy(front(up.port));
    net::io_context ioc;
    auto s = upgraded(ioc, proxy.port);
    // The second word shows that both relays go on after their first transfer. Each read asks for
    // exactly the word's length, so it does not matter how the echo is split.
    for (std::string word : {"ping", "second message"}) {
        net::write(s, net::buffer(word));
        std::string back(word.size(), '\0');
        net::read(s, net::buffer(back));
        EXPECT_EQ(back, word);
    }
}

// An upgraded connection ends after the server's idle limit with no byte
// moved, and when the server closes, whatever the two ends do.
TEST(ReverseProxy, AnUpgradedConnectionEndsWhenIdleOrClosed) {
    testing::RunningServer up(upstream());
    for (bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "closed" : "idle");
        ServerOptions opts;
        // With 60 s allowed, silence cannot end the connection within the 2 s checked below, so
        // only the server's closing can.
        opts.idleTimeout = byClose ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(300);
        auto proxy = std::make_unique<testing::RunningServer>(front(up.port), opts);
        net::io_context ioc;
        auto s = upgraded(ioc, proxy->port);
        // Talking keeps it open past the limit.
        for (int i = 0; i < 4; ++i) {
            // Four pauses of 150 ms make 600 ms, twice the idle limit of 300 ms, while each alone
            // is half of it. The connection lasts only because each transfer moves idleFor's
            // deadline on.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            net::write(s, net::buffer(std::string("ping")));
            std::string back(4, '\0');
            net::read(s, net::buffer(back));
            EXPECT_EQ(back, "ping");
        }
        auto start = std::chrono::steady_clock::now();
        if (byClose) {
            proxy.reset();  // the server goes away under the connection
        }
        boost::system::error_code ec;
        char c;
        // Every echo was read in full, so no byte is left and this blocks until the proxy closes
        // its end. End of stream and a reset both count.
        s.read_some(net::buffer(&c, 1), ec);
        EXPECT_TRUE(ec) << "the connection stayed open";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

TEST(ReverseProxy, HopByHopFieldsStayBehind) {
    testing::RunningServer up(upstream());
    testing::RunningServer proxy(front(up.port));
    // X-Hop is an ordinary field that must go only because Connection names it; X-Kept, named
    // nowhere, must stay.
    std::string got = exchange(
        proxy.port,
        "POST /x?a=1 HTTP/1.1\r\nHost: x\r\nConnection: X-Hop, close\r\nX-Hop: 1\r\n"
        "Keep-Alive: 5\r\nTe: trailers, deflate\r\nForwarded: for=x\r\nX-Forwarded-For: 1.2.3.4\r\n"
        "X-Forwarded-Host: h\r\nX-Forwarded-Proto: https\r\nX-Kept: yes\r\nContent-Length: 3\r\n\r\nabc",
        1 << 20);
    EXPECT_NE(got.find("X-Kept: yes\n"), std::string::npos) << got;
    // serve drops the field and sets it again by its code, hence "TE" where the client wrote "Te".
    // The newline right after "trailers" shows that "deflate" was left out.
    EXPECT_NE(got.find("TE: trailers\n"), std::string::npos) << got;
    EXPECT_NE(got.find("body=abc"), std::string::npos) << got;
    for (std::string_view gone :
         {"X-Hop", "Keep-Alive", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
          "X-Forwarded-Proto", "deflate"}) {
        EXPECT_EQ(got.find(std::string(gone) + ":"), std::string::npos) << gone;
    }
}

TEST(ReverseProxy, ExpectContinueWaitsForTheUpstream) {
    testing::RunningServer up(upstream());
    testing::RunningServer proxy(front(up.port));
    // The upstream reads the body: it asks for it with 100 Continue.
    std::string got = exchange(proxy.port,
                               "POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                               "Content-Length: 3\r\nConnection: close\r\n\r\nabc",
                               1 << 20);
    // An interim 100 answer may come first, so the text is looked for anywhere.
    EXPECT_NE(got.find("body=abc"), std::string::npos) << got;
    // The upstream refuses at once: its answer comes back without the body going out.
    got = exchange(proxy.port,
                   "POST /early HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                   "Content-Length: 3\r\nConnection: close\r\n\r\n",
                   1 << 20);
    // The three declared bytes are never sent, so an answer proves that nothing waited for them.
    // Matching at position 0 also shows that no 100 Continue preceded the 403.
    EXPECT_EQ(got.rfind("HTTP/1.1 403 ", 0), 0u) << got;
}

TEST(ReverseProxy, OnlyAPathAndQueryGoUpstream) {
    testing::RunningServer up(upstream());
    testing::RunningServer proxy(front(up.port));
    struct Case {
        std::string_view method, target;
        std::string_view upstreamTarget;  // empty when refused with 400
    };
    const Case cases[] = {
        {"GET", "/a/b?x=1", "/a/b?x=1"},
        {"GET", "//127.0.0.2:1/p", "//127.0.0.2:1/p"},
        {"GET", "/./a/../b", "/./a/../b"},
        {"GET", "/a|b?x={1}", "/a%7Cb?x=%7B1%7D"},
        {"GET", "/", "/"},
        {"GET", "/a%2fb;c?d=e/f?g&h=%7e", "/a%2fb;c?d=e/f?g&h=%7e"},
        {"GET", "/.well-known/x?", "/.well-known/x"},
        {"GET", "http://other.example:8080/p?q", "/p?q"},
        {"GET", "http://other.example", "/"},
        {"OPTIONS", "*", "/"},
        // Targets that have no authority of their own would lend their text to
        // the upstream's authority.
        {"GET", "x:@127.0.0.2:1/p", ""},
        {"GET", "a:0/", ""},
        {"GET", "evil.example:443", ""},
        {"POST", "x:@127.0.0.2:1/p", ""},
        {"GET", "*", ""},
        {"CONNECT", "evil.example:443", ""},
        {"CONNECT", "x:@127.0.0.2:1/p", ""},
        {"CONNECT", "/p", ""},
    };
    for (const auto& c : cases) {
        std::string got = exchange(proxy.port,
                                   std::string(c.method) + " " + std::string(c.target) +
                                       " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                       "Connection: close\r\n\r\n",
                                   1 << 20);
        if (c.upstreamTarget.empty()) {
            EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << c.method << " " << c.target << "\n" << got;
            // No listing in the answer means that the upstream's text did not come back along with
            // the refusal.
            EXPECT_EQ(got.find("target="), std::string::npos) << c.target;
        } else {
            EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << c.method << " " << c.target << "\n" << got;
            // The closing newline makes the match exact: "/p" would not pass for "/p?q".
            EXPECT_NE(got.find("target=" + std::string(c.upstreamTarget) + "\n"), std::string::npos)
                << c.target << "\n" << got;
        }
    }
}

TEST(ForwardedQuery, ReencodedOnlyWhenItWouldNotParse) {
    struct Case {
        std::string_view in, want;
    };
    // The first two parse, so order and "%41" stay as they are. In "a=1;b=2&c=3" the ";" spoils
    // the whole piece before "&", leaving "c=3". In the fourth, "%zz" drops b, both values of a
    // keep their order, and k gains "=". "q=%4" has a cut escape and leaves nothing. In the last,
    // empty pieces and the one with ";" go, and "!" is encoded as "%21".
    const Case cases[] = {
        {"b=2&a=1", "b=2&a=1"},
        {"a=%41&x", "a=%41&x"},
        {"a=1;b=2&c=3", "c=3"},
        {"b=%zz&a=x+y&a=%2F&k", "a=x+y&a=%2F&k="},
        {"q=%4", ""},
        {"&&z=%7e;&y=~!", "y=~%21"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(forwardedQuery(c.in), c.want) << c.in;
    }
}

}  // namespace
}  // namespace base::http
