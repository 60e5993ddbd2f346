/*
 * Runs the server over loopback TCP and checks what a raw client sees: refusals, framing,
 * keep-alive, time limits, body splicing, upgrades, file answers and shutdown. A typical test
 * starts a server with a handler, writes hand-made request bytes to a blocking socket, then reads
 * either until the connection closes or for one framed answer. Handlers run apart from the test's
 * thread, so the counters and flags the two share are atomic, or are read after the I/O thread has
 * been joined. Short sleeps put events in order, such as letting the server read one piece before
 * the next is sent. readUntilClose also closes the socket, while the other readers leave that to
 * the test.
 */
#include "base/http_server.hpp"

#include "base/http_client.hpp"
#include "base/http_testing.hpp"
#include "base/io_tokens.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace base::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Running adds a raw client socket to the test server.
class Running : public testing::RunningServer {
public:
    using RunningServer::RunningServer;
    // The caller owns the returned blocking socket. A failed connect is recorded as a test failure
    // but still returns the descriptor, because the fatal ASSERT macros cannot be used in a
    // function that returns a value.
    int connect() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
};

// Gives up silently on an error, since in some tests the server closes while the client is still
// sending. MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
// SIGPIPE would end the whole test program.
void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// readUntilClose reads until the server closes, a reset, or the limit passes.
std::string readUntilClose(int fd, std::chrono::milliseconds limit = 5s) {
    // Takes over fd and closes it before returning, so callers must open a new connection
    // afterwards. The result does not tell a close from a reset or a passed limit: in each case it
    // is whatever had arrived.
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        // Waiting in slices of 50 ms keeps the limit in force: a plain recv on this blocking
        // socket could wait forever on a silent server.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Reads until the server closes, so a request whose connection is kept alive would use up the
// whole default limit of 5 s. Requests that should succeed therefore ask for Connection: close or
// use HTTP/1.0.
std::string exchange(const Running& r, std::string_view request) {
    int fd = r.connect();
    sendAll(fd, request);
    return readUntilClose(fd);
}

// Puts the path into the answer, so that a test with several requests on one connection can tell
// the answers apart and check their order.
Handler hello() {
    return [](Request& req, ResponseWriter& w) -> net::awaitable<void> {
        w.header().set("Content-Type", "text/plain");
        w.write("hello " + req.path());
        co_return;
    };
}

// echoUpgraded answers 101, takes the connection over and echoes what
// arrives, starting with what the server had already read; ended runs when
// the client's side is gone.
net::awaitable<void> echoUpgraded(ResponseWriter& w, std::function<void()> ended = nullptr) {
    w.writeHeader(101);
    w.header().set("Upgrade", "echo");
    w.header().set("Connection", "Upgrade");
    // The 101 header has to be on the wire before the socket is taken over, since from then on
    // this coroutine writes raw bytes to it.
    if (!co_await w.flush()) {
        co_return;
    }
    auto conn = w.hijack();
    if (!conn) {
        co_return;
    }
    auto sock = std::move(conn->socket);
    // Bytes the client sent right behind its header are already in the server's buffer and will
    // not come from the socket again. They are echoed before the loop starts, which keeps the
    // stream in order.
    std::string first = conn->buffered;
    if (!first.empty()) {
        co_await net::async_write(sock, net::buffer(first), io::kAwaitTuple);
    }
    char buf[256];
    for (;;) {
        auto [ec, n] =
            co_await sock.async_read_some(net::buffer(buf), io::kAwaitTuple);
        if (ec) {
            break;
        }
        co_await net::async_write(sock, net::buffer(buf, n), io::kAwaitTuple);
    }
    if (ended) {
        ended();
    }
}

// readAtLeast reads until n bytes have come, the connection ends, or nothing
// arrives for two seconds.
std::string readAtLeast(int fd, std::size_t n, std::string got = {}) {
    // The result may be longer than n, since a recv takes whatever is there. Bytes passed in got
    // count towards n, which lets a caller go on from what an earlier read left over. The socket
    // stays open.
    char buf[65536];
    while (got.size() < n) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 2000) <= 0) {
            break;
        }
        ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(k));
    }
    return got;
}

TEST(Server, RefusesBadTargetsAndHostsBeforeAnyHandler) {
    std::atomic<int> called{0};
    Running r([&](Request&, ResponseWriter& w) -> net::awaitable<void> {
        ++called;
        w.write("x");
        co_return;
    });
    // Each request pairs with the entry of want at the same index. The second is the one that is
    // accepted, and it asks for Connection: close so that exchange returns without waiting for its
    // limit.
    const char* cases[] = {
        "GET /assets/app.js%00.png HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /a?b=%00 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",  // the query stays raw;
                                                                          // the path is clean
        "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a@b\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
        // Folded lines would join into one value that no line of it says.
        "GET / HTTP/1.1\r\nHost: x\r\nX-ZP-User-Role:\r\n ADMIN\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n",
    };
    const char* want[] = {"HTTP/1.1 400", "HTTP/1.1 200", "HTTP/1.1 400", "HTTP/1.1 400",
                          "HTTP/1.1 400", "HTTP/1.1 501", "HTTP/1.1 400", "HTTP/1.1 400"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i]);
        // Twelve characters are exactly the version and the status code, as in "HTTP/1.1 400". An
        // empty answer gives an empty string here and so fails the comparison too.
        EXPECT_EQ(exchange(r, cases[i]).substr(0, 12), want[i]);
    }
    // A long header block sent at once is read whole, past what an idle read takes.
    std::string longHead = "GET /long HTTP/1.1\r\nHost: x\r\nUser-Agent: " + std::string(900, 'u') +
                           "\r\nX-Requested-With: parcelbay-taildrop-request\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(exchange(r, longHead.c_str()).substr(0, 12), "HTTP/1.1 200");
    // A folded header that comes in pieces is refused as a whole one is.
    int fd = r.connect();
    // The blank line that ends the header is held back for 50 ms, so the server sees the fold
    // before the header is complete.
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n folded\r\nX-B: 2\r\n");
    std::this_thread::sleep_for(50ms);
    sendAll(fd, "\r\n");
    EXPECT_EQ(readUntilClose(fd).substr(0, 12), "HTTP/1.1 400");
    // The two calls are the request with the encoded zero in its query and the long header; no
    // refused request may reach the handler.
    EXPECT_EQ(called, 2);
}

TEST(Server, KeepAliveAndPipelining) {
    Running r(hello());
    int fd = r.connect();
    sendAll(fd, "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, n).find("hello /1"), std::string::npos);
    // Three requests go out in one send, so the later ones are already waiting at the server while
    // the first is answered. The last one asks for the close that ends readUntilClose.
    sendAll(fd,
            "GET /2 HTTP/1.1\r\nHost: x\r\n\r\nGET /3 HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string rest = readUntilClose(fd);
    auto a = rest.find("hello /2"), b = rest.find("hello /3"), c = rest.find("hello /4");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos);
    EXPECT_TRUE(a < b && b < c);

    // A header that arrives in pieces, cut inside the first buffered read and after it.
    fd = r.connect();
    std::string head = "GET /5 HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p') +
                       "\r\nConnection: close\r\n\r\n";
    // The second cut counts from what is left after the first, so the pieces end at bytes 20 and
    // 200 of a 256-byte header. The first falls inside the 128-byte opening read of an idle
    // connection, the second beyond it.
    for (std::size_t cut : {std::size_t{20}, std::size_t{180}}) {
        sendAll(fd, head.substr(0, cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        head.erase(0, cut);
    }
    sendAll(fd, head);
    EXPECT_NE(readUntilClose(fd).find("hello /5"), std::string::npos);
}

// A handler that watches its context: the server reads for the client going
// away while the request runs, and what that read finds may be the client's
// next request, which must still be served whole and in order.
TEST(Server, ClientGoneEndsTheContextAndTheNextRequestSurvivesTheWatch) {
    std::atomic<int> cancelled{0};
    Running r([&](Request& req, ResponseWriter& w) -> net::awaitable<void> {
        if (req.path() == "/wait") {
            // The wait ends after 300 ms or when the request's own context ends. Asking the
            // request's context afterwards tells the two apart: a client that stays gets an
            // answer, and one that leaves is counted.
            auto ctx = Context::withTimeout(req.context(), 300ms);
            co_await ctx->wait();
            if (req.context()->done()) {
                ++cancelled;
                co_return;
            }
        }
        w.write("done " + req.path());
    });
    const std::string wait = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string last = "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

    // The next request arrives while the first one still runs.
    int fd = r.connect();
    sendAll(fd, wait);
    std::this_thread::sleep_for(50ms);
    // Sent about 50 ms into a wait of 300 ms, so these bytes arrive while the handler runs. They
    // must be kept as the next request and not be taken for a client that left.
    sendAll(fd, last);
    std::string out = readUntilClose(fd);
    auto a = out.find("done /wait"), b = out.find("done /last");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && a < b) << out;

    // It arrives after the first answer, on the kept connection; then twice more.
    fd = r.connect();
    for (int i = 0; i < 3; ++i) {
        sendAll(fd, wait);
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        EXPECT_NE(std::string(buf, n).find("done /wait"), std::string::npos);
        // Gives the server time to finish the answer and go idle, so the next request reaches a
        // waiting connection instead of a running handler.
        std::this_thread::sleep_for(20ms);
    }
    sendAll(fd, last);
    EXPECT_NE(readUntilClose(fd).find("done /last"), std::string::npos);
    EXPECT_EQ(cancelled, 0);

    // The client goes away while its request runs: the context ends at once.
    for (int how : {SHUT_WR, SHUT_RDWR}) {
        // Closing only the sending side counts as leaving, just as closing both sides does. Each
        // round must therefore add one to cancelled; a departure that went unnoticed would run
        // into the 300 ms timeout and add nothing.
        fd = r.connect();
        sendAll(fd, wait);
        std::this_thread::sleep_for(50ms);
        ::shutdown(fd, how);
        readUntilClose(fd, 1s);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cancelled, 2);
}

TEST(Server, StreamsFlushedPiecesChunked) {
    Running r([](Request&, ResponseWriter& w) -> net::awaitable<void> {
        for (std::string piece : {"one,", "two,", "three"}) {
            w.write(piece);
            // Flushing after each write makes each piece a chunk of its own; the expected bytes
            // below depend on it.
            auto st = co_await w.flush();
            EXPECT_TRUE(st);
        }
    });
    std::string out = exchange(r, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
    // Each chunk is its size in hex, a line break, the data and another line break: "one," has
    // four bytes and "three" has five. The chunk of size 0 ends the body.
    EXPECT_NE(out.find("\r\n\r\n4\r\none,\r\n4\r\ntwo,\r\n5\r\nthree\r\n0\r\n\r\n"),
              std::string::npos)
        << out;
    // HTTP/1.0 has no chunks: the body ends with the connection.
    std::string old = exchange(r, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.substr(old.find("\r\n\r\n") + 4), "one,two,three");
}

TEST(Server, StreamingWithDeclaredLengthKeepsTheConnection) {
    Running r([](Request&, ResponseWriter& w) -> net::awaitable<void> {
        // A length set by the handler replaces chunked framing even though the body is flushed in
        // parts. The two writes together must come to exactly these 6 bytes, or the client could
        // not find where the next answer starts.
        w.header().set("Content-Length", "6");
        w.write("abc");
        (void)co_await w.flush();
        w.write("def");
    });
    int fd = r.connect();
    sendAll(
        fd,
        "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string out = readUntilClose(fd);
    EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos);
    auto first = out.find("abcdef");
    // If the first search found nothing, first + 1 wraps around to 0 and the search runs over the
    // whole text again without a match, so a missing first answer fails here as well.
    EXPECT_NE(out.find("abcdef", first + 1), std::string::npos) << out;
}

TEST(Server, HeaderValuesWithLineBreaksAreNeverSent) {
    std::atomic<bool> setRefused{false}, flushFailed{false};
    Running r([&](Request& req, ResponseWriter& w) -> net::awaitable<void> {
        // The refusal is more than a false return value: the answer is then not sent at all. The
        // plain path shows this when the handler ends, the /stream path already at flush.
        setRefused = !w.header().set("X-Evil", "a\r\nSet-Cookie: s=1");
        if (req.path() == "/stream") {
            w.write("x");
            flushFailed = !co_await w.flush();
        } else {
            w.write("body");
        }
    });
    // Nothing at all may arrive, not even a status line, because an answer missing the header its
    // handler wanted would look complete to the client.
    EXPECT_EQ(exchange(r, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    EXPECT_TRUE(setRefused);
    EXPECT_EQ(exchange(r, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    EXPECT_TRUE(flushFailed);
    EXPECT_FALSE(r.errors().empty());
}

// The value check reads words at a time: every refused byte at every place of
// values around the word size is found, and neighbours of those bytes pass.
TEST(FieldValues, RefusedBytesFoundAtEveryPlace) {
    // Lengths from 1 to 24 cover values shorter than an eight-byte word, whole words, and words
    // followed by a tail of every size.
    for (std::size_t len = 1; len <= 24; ++len) {
        for (std::size_t at = 0; at < len; ++at) {
            for (char bad : {'\r', '\n', '\0'}) {
                std::string v(len, 'a');
                v[at] = bad;
                EXPECT_FALSE(validFieldValue(v)) << len << " " << at << " " << int(bad);
            }
            std::string ok(len, 'a');
            ok[at] = static_cast<char>(at % 2 ? 0x0c : 0x0e);  // next to CR, never refused
            // Sets the top bit, which must not make a byte look like a refused one. With at = 13
            // this is 0x8d, a CR with the top bit set; 10 gives 0x8a for LF and 0 gives 0x80 for
            // NUL. In the middle of an odd length it overwrites the byte set just before.
            ok[len - 1 - at] = static_cast<char>(0x80 | at);
            EXPECT_TRUE(validFieldValue(ok)) << len << " " << at;
        }
    }
    EXPECT_TRUE(validFieldValue(""));
}

// The handler answers without reading the body. A server that closed at once with received data
// still unread would make TCP send a reset, which can destroy the answer before the client has
// read it.
TEST(Server, EarlyAnswerReachesAClientStillUploading) {
    Running r([](Request&, ResponseWriter& w) -> net::awaitable<void> {
        w.writeHeader(415);
        w.write("unsupported media type\n");
        co_return;
    });
    for (bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked" : "length");
        int fd = r.connect();
        std::string big(4 << 20, 'x');
        std::string head =
            chunked
                ? "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                : "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
                      "\r\n\r\n";
        sendAll(fd, head);
        // The upload needs a thread of its own: send blocks once the socket buffers are full,
        // while the answer has to be read at the same time. The thread uses big by reference, so
        // it is joined before big goes out of scope.
        std::thread uploader([fd, &big, chunked] {
            if (chunked) {
                char size[32];
                // The 4 MiB chunk is announced as "400000" in hex. No closing chunk follows, so in
                // this case the body never reaches its end.
                std::snprintf(size, sizeof size, "%zx\r\n", big.size());
                sendAll(fd, size);
            }
            sendAll(fd, big);
        });
        std::string out = readUntilClose(fd, 8s);
        uploader.join();
        EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 415") << out.substr(0, 40);
        EXPECT_NE(out.find("unsupported media type"), std::string::npos);
    }
}

// Spliced counts the bytes of a body that were moved by splice.
class Spliced final : public BodyReader {
public:
    // Keeps a reference, so inner must outlive this object. Calls go straight through; spliceTo
    // alone also counts, and adds only what a successful call reports, so the total stays right
    // when a splice fails.
    explicit Spliced(BodyReader& inner) : inner_(inner) {}
    net::awaitable<Result<std::size_t>> readSome(char* dst, std::size_t n) override {
        return inner_.readSome(dst, n);
    }
    bool spliceable() const override { return inner_.spliceable(); }
    net::awaitable<Result<std::size_t>> spliceTo(int pipeFd, std::size_t n) override {
        auto r = co_await inner_.spliceTo(pipeFd, n);
        if (r) {
            bytes += *r;
        }
        co_return r;
    }
    std::uint64_t bytes = 0;

private:
    BodyReader& inner_;
};

TEST(Server, ABodyWithALengthIsSplicedOnToAnUpstream) {
    testing::RunningServer upstream([](Request& req, ResponseWriter& w) -> net::awaitable<void> {
        auto body = co_await req.readBody(64 << 20);
        w.write(body ? *body : "?");
    });
    // The front forwards each body with the client and answers what came back,
    // after a line with how many bytes went by splice.
    Running front([&upstream](Request& req, ResponseWriter& w) -> net::awaitable<void> {
        auto executor = co_await net::this_coro::executor;
        ClientOptions options;
        Client client(executor, options);
        // Lives in the handler's coroutine frame, and up.body points to it. It has to stay there
        // until the send is over, and its count is read after that.
        Spliced body(req.body());
        ClientRequest up;
        up.method = Verb::put;
        up.target = upstream.url("/up");
        up.body = &body;
        up.contentLength = req.contentLength();
        auto resp = co_await client.send(std::move(up), nullptr);
        // This covers a client body that broke off as well as an upstream that failed: either way
        // the exchange has no answer, and the handler reports 502.
        if (!resp) {
            w.writeHeader(502);
            w.write(resp.error().message());
            co_return;
        }
        auto echoed = co_await (*resp)->readAll(64 << 20);
        w.write(std::to_string(body.bytes) + "\n" + (echoed ? *echoed : "?"));
    });
    std::string big((3 << 20) + 1100, 0);  // the last spliced piece is small
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The second term shifts the pattern slowly, so that large blocks are not all alike and a
        // lost, doubled or swapped one shows up. Byte 0 is 0, for example, while byte 65536 is 15,
        // although the first term is 0 for both.
        big[i] = static_cast<char>(i * 7 + i / 4099);
    }
    auto head = [](std::size_t n) {
        return "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
    };
    auto answerBody = [](const std::string& out) {
        auto at = out.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : out.substr(at + 4);
    };

    // The first bytes of the body come with the header (read through the
    // parser), the rest later (spliced); then a second request on the same
    // connection, which the spliced body must not have disturbed.
    int fd = front.connect();
    // The 1000 body bytes sent with the header land in the server's read buffer, which must be
    // empty before splicing may begin. They have to go through the parser first, and the pause
    // keeps the rest from arriving with them.
    sendAll(fd, head(big.size()) + big.substr(0, 1000));
    std::this_thread::sleep_for(50ms);
    sendAll(fd, big.substr(1000));
    sendAll(fd, head(5) + "again");
    ::shutdown(fd, SHUT_WR);
    std::string out = readUntilClose(fd);
    auto second = out.rfind("HTTP/1.1 200");
    ASSERT_NE(second, std::string::npos);
    // When there is only one answer, the first and the last match are the same place, and the
    // split below would make no sense.
    ASSERT_NE(second, out.find("HTTP/1.1 200")) << "one answer only";
    std::string first = answerBody(out.substr(0, second));
    auto line = first.find('\n');
    // How much is spliced depends on how the bytes arrive, so the test asks for more than 1 MiB of
    // the roughly 3 MiB and not for an exact number.
    EXPECT_GT(std::stoull(first.substr(0, line)), 1u << 20);
    EXPECT_TRUE(first.substr(line + 1) == big) << "bytes differ";
    // Skips the count and its line break. The body has five bytes, so the count is one digit
    // however they were moved.
    EXPECT_EQ(answerBody(out.substr(second)).substr(2), "again");

    // A body that ends early fails the upstream exchange; nothing hangs.
    fd = front.connect();
    // Half the body and then the end of the stream: the header promised more, so the front's read
    // of the body has to fail instead of waiting for the rest.
    sendAll(fd, head(big.size()) + big.substr(0, big.size() / 2));
    ::shutdown(fd, SHUT_WR);
    out = readUntilClose(fd);
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 502") << out.substr(0, 60);
}

TEST(Server, BodyReadTimeoutIsAnswered) {
    ServerOptions opts;
    opts.readTimeout = 300ms;
    Running r(
        [](Request& req, ResponseWriter& w) -> net::awaitable<void> {
            auto body = co_await req.readBody(1 << 20);
            w.writeHeader(body ? 200 : 400);
            w.write(body ? "read" : "timed out");
        },
        opts);
    int fd = r.connect();
    // Two of the ten promised bytes arrive and no more. The read fails at the 300 ms limit, but
    // that limit ends with the read, so the handler can still send its answer.
    sendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
    std::string out = readUntilClose(fd);
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 400") << out;
    // The rest of the body may still come, and the server could not tell it from a new request, so
    // the connection cannot be kept.
    EXPECT_NE(out.find("Connection: close"), std::string::npos);
}

TEST(Server, NoLimitsMeansATrickledBodyIsRead) {
    ServerOptions opts;
    opts.readTimeout = std::nullopt;
    opts.readHeaderTimeout = 200ms;
    Running r(
        [](Request& req, ResponseWriter& w) -> net::awaitable<void> {
            auto body = co_await req.readBody(100);
            w.write(body ? *body : "error");
        },
        opts);
    int fd = r.connect();
    sendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\n\r\n");
    // Four bytes at 150 ms each take about 600 ms, three times the header limit. With no read
    // limit set, the body must still arrive whole, which shows that the header limit ended with
    // the header.
    for (char c : std::string("slow")) {
        std::this_thread::sleep_for(150ms);  // well past the header limit in total
        sendAll(fd, std::string(1, c));
    }
    std::string out = readUntilClose(fd);
    EXPECT_NE(out.find("\r\n\r\nslow"), std::string::npos) << out;
}

TEST(Server, WriteDeadlineIsAbsoluteEvenWhileBytesTrickle) {
    Running r([](Request& req, ResponseWriter& w) -> net::awaitable<void> {
        // 32 MiB is meant to be far more than the socket buffers take, so that the write is still
        // waiting when its deadline passes.
        std::string big(32 << 20, 'x');
        req.setWriteDeadline(std::chrono::steady_clock::now() + 1000ms);
        w.write(big);
        co_return;
    });
    int fd = r.connect();
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto start = std::chrono::steady_clock::now();
    char buf[64];
    std::size_t total = 0;
    // A reader that keeps taking a little: the server must still give up.
    while (std::chrono::steady_clock::now() - start < 10s) {
        // 64 bytes every 5 ms is at most about 12,800 bytes a second, so the full answer would
        // take over 40 minutes. A limit that began anew with each bit of progress would never end
        // this write.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
    // The loop itself gives up after 10 s, so staying below 8 s shows that the server ended the
    // connection. Data still queued in the kernel must be dropped too, or this slow reader would
    // go on draining it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_LT(total, std::size_t(32 << 20));
}

TEST(Server, HandlerExceptionIsLoggedAndAnswered500) {
    Running r([](Request&, ResponseWriter&) -> net::awaitable<void> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the plain call instead of the awaited handler.
        throw std::runtime_error("boom");
        co_return;
    });
    std::string out = exchange(r, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 500");
    auto errors = r.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("boom"), std::string::npos);
}

TEST(Server, UpgradeHandsTheConnectionOver) {
    Running r([](Request&, ResponseWriter& w) -> net::awaitable<void> { return echoUpgraded(w); });
    int fd = r.connect();
    // "early" travels with the header and so ends up in the server's read buffer; "-late" comes
    // after the pause and is read from the socket. The echo must join the two in order.
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly");
    std::this_thread::sleep_for(100ms);
    sendAll(fd, "-late");
    ::shutdown(fd, SHUT_WR);
    std::string out = readUntilClose(fd, 2s);
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 101");
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "early-late");
    EXPECT_EQ(out.find("Content-Length"), std::string::npos);
}

// Answer is one answer read off a raw connection, and what came after it.
struct Answer {
    unsigned status = 0;
    std::string body;
    std::string after;
};

// readAnswer reads one whole answer, framed as its header says.
std::optional<Answer> readAnswer(int fd, std::chrono::milliseconds limit = 5s) {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(64 << 20);
    std::string pending;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        // One put may stop before it has used all the input, for instance at the end of the
        // header, so it is called until the answer is done or more bytes are needed. What it
        // leaves stays in pending for the next round.
        while (!pending.empty() && !p.is_done()) {
            boost::system::error_code ec;
            std::size_t used = p.put(net::buffer(pending), ec);
            pending.erase(0, used);
            if (ec == bhttp::error::need_more) {
                break;
            }
            if (ec) {
                return std::nullopt;
            }
        }
        if (p.is_done()) {
            return Answer{p.get().result_int(), p.get().body(), pending};
        }
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 50) <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A close before the answer is complete counts as no answer, so a body that is framed by
        // the end of the connection is not accepted here.
        if (n <= 0) {
            return std::nullopt;
        }
        pending.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Every kind of answer, from a handler that ends before and after the read
// limits have passed: the whole body arrives, the connection is kept, and a
// client that leaves while the handler waits is noticed at once. No limit of
// a reading phase may outlive it.
TEST(Server, NoReadLimitOutlivesItsPhase) {
    constexpr std::size_t kFileBytes = 4 << 20;  // well past what goes out inline
    char path[] = "/tmp/http-server-test-XXXXXX";
    // The name is removed right after the file is created. The open descriptor keeps the data
    // alive, and nothing is left behind even when the test fails.
    int fileFd = ::mkstemp(path);
    ASSERT_GE(fileFd, 0);
    ::unlink(path);
    std::string content(kFileBytes, 0);
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 13 + i / 5003);
    }
    ASSERT_EQ(::pwrite(fileFd, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    auto file = std::make_shared<FileHandle>(fileFd);
    const std::string streamed = "one,two,three";

    ServerOptions opts;
    opts.readHeaderTimeout = 200ms;
    opts.readTimeout = 300ms;
    std::atomic<long long> noticedAt{0};  // steady clock ticks; 0 while nobody left
    auto mark = [&] { noticedAt = std::chrono::steady_clock::now().time_since_epoch().count(); };
    // The target is /KIND/DELAY_MS[?leave]: with leave, the handler sends what
    // it has, then waits for the client to go away.
    Running r(
        [&](Request& req, ResponseWriter& w) -> net::awaitable<void> {
            auto parts = req.path();
            // For "/stream/500" the second slash is at index 7, which gives the kind "stream" and
            // a delay of 500.
            auto slash = parts.find('/', 1);
            std::string kind = parts.substr(1, slash - 1);
            int delay = std::atoi(parts.c_str() + slash + 1);
            bool leave = req.rawQuery() == "leave";
            std::string body;
            if (kind == "small") {
                auto got = co_await req.readBody(1024);
                body = got ? *got : "read failed: " + got.error().message();
            }
            net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(delay));
            co_await t.async_wait(io::kAwaitTuple);
            if (kind == "upgrade") {
                co_await echoUpgraded(w, mark);
                co_return;
            }
            if (kind == "stream") {
                for (std::string piece : {"one,", "two,"}) {
                    w.write(piece);
                    if (!co_await w.flush()) {
                        co_return;
                    }
                }
                // With leave, the last piece is held back, and the handler then waits with its
                // answer begun but not ended when the client goes.
                if (!leave) {
                    w.write("three");
                }
            } else if (kind == "file") {
                w.writeFile(FileRegion{file, 0, kFileBytes});
            } else {
                w.write(kind == "small" ? body : "plain answer");
            }
            if (leave) {
                // The file answer is flushed so that the client can receive all of it before it
                // leaves. The plain and small answers stay unsent while the handler waits.
                if (kind == "file" && !co_await w.flush()) {
                    co_return;
                }
                // Five seconds is longer than the one second the client allows for being noticed,
                // so this timeout cannot pass for a departure. Only the request's own context
                // ending sets the mark.
                auto ctx = Context::withTimeout(req.context(), 5s);
                co_await ctx->wait();
                if (req.context()->done()) {
                    mark();
                }
            }
        },
        opts);

    struct Row {
        std::string kind;
        std::string expect;
    };
    const Row rows[] = {{"plain", "plain answer"},
                        {"small", "hello"},
                        {"stream", streamed},
                        {"file", content},
                        {"upgrade", ""}};
    for (const auto& row : rows) {
        // The two delays lie on either side of the 200 ms header limit and the 300 ms read limit.
        // A limit left over from a reading phase would cut off the answer that comes after 500 ms.
        for (int delay : {0, 500}) {
            SCOPED_TRACE(row.kind + " after " + std::to_string(delay) + " ms");
            std::string target = "/" + row.kind + "/" + std::to_string(delay);
            // Left without its closing blank line, so that the upgrade fields can be added and the
            // same text used again for the second connection.
            std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
            if (row.kind == "small") {
                head = "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n";
            } else if (row.kind == "upgrade") {
                head += "Upgrade: echo\r\nConnection: Upgrade\r\n";
            }
            std::string tail = row.kind == "small" ? "hello" : "";

            // The whole answer, then the connection serves another request
            // (an upgraded one echoes instead).
            int fd = r.connect();
            sendAll(fd, head + "\r\n" + tail);
            auto got = readAnswer(fd);
            ASSERT_TRUE(got);
            if (row.kind == "upgrade") {
                EXPECT_EQ(got->status, 101u);
                sendAll(fd, "ping");
                // The echo is counted from got->after, because bytes that came in behind the 101
                // header have already been taken off the socket.
                EXPECT_EQ(readAtLeast(fd, 4, got->after), "ping");
            } else {
                EXPECT_EQ(got->status, 200u);
                EXPECT_TRUE(got->body == row.expect)
                    << got->body.size() << " bytes of " << row.expect.size();
                sendAll(fd, "GET /plain/0 HTTP/1.1\r\nHost: x\r\n\r\n");
                auto again = readAnswer(fd);
                EXPECT_TRUE(again && again->body == "plain answer") << "not kept alive";
            }
            ::close(fd);

            // A client that leaves while the handler waits.
            noticedAt = 0;
            fd = r.connect();
            // Inserts the query in front of the version, giving for example "GET /plain/0?leave
            // HTTP/1.1". This changes head itself, which is not used again in this round.
            sendAll(fd, head.replace(head.find(" HTTP/1.1"), 0, "?leave") + "\r\n" + tail);
            if (row.kind == "file") {
                // The answer's header comes on top of the file, so more than kFileBytes must
                // arrive. A timer would be no proof that the large file had been sent before the
                // client leaves.
                EXPECT_GT(readAtLeast(fd, kFileBytes + 1).size(), kFileBytes)
                    << "the file did not arrive";
            } else {
                // The extra 100 ms lets the handler get past its delay and into the wait for the
                // client.
                std::this_thread::sleep_for(std::chrono::milliseconds(delay + 100));
            }
            auto left = std::chrono::steady_clock::now();
            ::close(fd);
            auto deadline = left + 1s;
            while (noticedAt == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_NE(noticedAt, 0) << "the client's leaving went unnoticed";
        }
    }
}

// A graceful shutdown ends idle connections at once, lets a request in
// progress finish its answer, and fails once its limit has passed.
TEST(Server, ShutdownWaitsForTheRequestsInProgress) {
    // The handler takes 400 ms and shutdown starts about 100 ms into it, so some 300 ms remain:
    // 2000 ms is enough for that and 100 ms is not.
    for (auto limit : {2000ms, 100ms}) {
        SCOPED_TRACE(limit.count());
        net::io_context ioc{1};
        Server server(ioc, {}, [](Request&, ResponseWriter& w) -> net::awaitable<void> {
            net::steady_timer t(co_await net::this_coro::executor, 400ms);
            co_await t.async_wait(io::kAwaitTuple);
            w.write("finished");
        });
        ASSERT_TRUE(server.listen("127.0.0.1:0"));
        auto port = server.localEndpoint().port();
        net::co_spawn(ioc, [&]() -> net::awaitable<void> { (void)co_await server.serve(); },
                      net::detached);
        std::optional<Status> result;
        std::chrono::steady_clock::duration took{};
        // Started after serve has been spawned, because run returns at once when the context has
        // no work.
        std::thread io([&] { ioc.run(); });
        auto connect = [port] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            return fd;
        };
        int idle = connect();
        int busy = connect();
        sendAll(busy, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        // By now the handler is running on the busy connection, while the idle one has connected
        // and sent nothing.
        std::this_thread::sleep_for(100ms);
        // The server is used on the thread that runs its context, so shutdown is posted there
        // instead of being called from the test's thread.
        net::post(ioc, [&] {
            net::co_spawn(
                ioc,
                [&]() -> net::awaitable<void> {
                    auto start = std::chrono::steady_clock::now();
                    result = co_await server.shutdown(limit);
                    took = std::chrono::steady_clock::now() - start;
                    // Ends whatever shutdown left open when its limit passed. The context then
                    // runs out of work, run returns and the join below can finish.
                    server.close();
                },
                net::detached);
        });
        std::string answer = readUntilClose(busy, 3s);
        EXPECT_EQ(readUntilClose(idle, 1s), "");
        io.join();
        // Written on the I/O thread without a lock; reading result and took is sound only after
        // the join.
        ASSERT_TRUE(result);
        if (limit > 1s) {
            EXPECT_TRUE(*result);
            EXPECT_NE(answer.find("finished"), std::string::npos) << answer;
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
            // Shutdown returns when the last request ends, after about 300 ms, and does not sit
            // out its limit of 2 s.
            EXPECT_LT(took, 1s);
        } else {
            EXPECT_FALSE(*result);
        }
    }
}

// With a blocking pool, the disk reads of file answers are made there, never
// on the I/O thread: while the pool is busy, a file answer waits for it and a
// request on another connection is still answered at once.
TEST(Server, FileAnswersReadTheDiskOnTheBlockingPool) {
    char path[] = "/tmp/http-server-pool-XXXXXX";
    int fileFd = ::mkstemp(path);
    ASSERT_GE(fileFd, 0);
    ::unlink(path);
    std::string content(3 << 20, 0);
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7 + i / 4093);
    }
    ASSERT_EQ(::pwrite(fileFd, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    auto file = std::make_shared<FileHandle>(fileFd);
    // With a single thread, one task that does not return blocks the whole pool, which the rounds
    // below rely on.
    net::thread_pool pool(1);
    ServerOptions opts;
    opts.blocking = pool.get_executor();
    Running r(
        [&](Request& req, ResponseWriter& w) -> net::awaitable<void> {
            if (req.path() == "/big") {
                w.writeFile(FileRegion{file, 0, content.size()});
            } else if (req.path() == "/small") {
                w.writeFile(FileRegion{file, 100, 1000});
            } else {
                w.write("plain");
            }
            co_return;
        },
        opts);
    for (std::string which : {"/big", "/small"}) {
        SCOPED_TRACE(which);
        std::string want = which == "/big" ? content : content.substr(100, 1000);
        // The pool's one thread is busy for a while.
        auto release = std::make_shared<std::atomic<bool>>(false);
        // Holds the pool's thread until release turns true. The flag is shared, so the task can
        // still read it after this round's own pointer is gone.
        net::post(pool, [release] {
            while (!*release) {
                std::this_thread::sleep_for(1ms);
            }
        });
        // Dropping the file's pages makes the small read miss the cache too.
        ::posix_fadvise(fileFd, 0, 0, POSIX_FADV_DONTNEED);
        int fileConn = r.connect();
        sendAll(fileConn, "GET " + which + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(100ms);
        int other = r.connect();
        sendAll(other, "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
        auto plain = readAnswer(other, 1s);
        EXPECT_TRUE(plain && plain->body == "plain") << "the I/O thread was held up";
        ::close(other);
        // Checked for the large file alone: the advice to drop pages need not be followed, and a
        // small region that is still in the cache may be answered without the pool.
        if (which == "/big") {
            pollfd pf{fileConn, POLLIN, 0};
            // A poll with no waiting time: after more than 100 ms, not a byte of the answer may
            // have arrived, its header included.
            EXPECT_EQ(::poll(&pf, 1, 0), 0) << "the file was read without the pool";
        }
        *release = true;
        auto got = readAnswer(fileConn);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->body == want) << got->body.size() << " bytes";
        ::close(fileConn);
    }
    // Returns because each round has released its blocking task; a round that left its task
    // spinning would hang the test here.
    pool.join();
}

TEST(Server, DestroyedWithIdleKeepAliveConnectionsOpen) {
    // Run under AddressSanitizer: connections outliving the server touch nothing freed.
    std::vector<int> fds;
    {
        Running r(hello());
        for (int i = 0; i < 3; ++i) {
            int fd = r.connect();
            sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            char buf[512];
            EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
            // The sockets are kept open past the inner block, so the server is destroyed while
            // three answered connections still have a client at the other end.
            fds.push_back(fd);
        }
    }
    for (int fd : fds) {
        ::close(fd);
    }
}

}  // namespace
}  // namespace base::http
