/*
 * Serves clients that use the daemon as an HTTP proxy, where the one reachable destination is the
 * node's own web client on port 5252 of its IPv4 or IPv6 address. proxyConnection reads the head
 * of a raw connection, tunnels a CONNECT to the web endpoint and replays other requests, head
 * included, to the HTTP endpoint. proxy takes a request already parsed, checks its authority and
 * hands it to webClient, with a GunzipWriter in between when the client left the encoding open.
 * Both read sim_ per request, so a change of its state counts from the next one.
 */
#include "tools/tailsim/daemon_impl.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <zlib.h>

namespace tailsim::detail {

namespace {

using Tcp = net::ip::tcp;

// GunzipWriter passes an answer on with a gzip body decoded: the proxy's own
// HTTP client asked for gzip on behalf of a client that did not, and so
// decodes what comes back (Go's transport does this unasked).
class GunzipWriter : public base::http::ResponseWriter {
public:
    explicit GunzipWriter(base::http::ResponseWriter& inner) : inner_(inner) {}
    ~GunzipWriter() override {
        // decoding_ is set just where inflateInit2 succeeded, so inflateEnd is not called on a
        // stream that was never set up.
        if (decoding_) inflateEnd(&z_);
    }

    base::http::Headers& header() override { return inner_.header(); }
    void writeHeader(unsigned status) override {
        if (!decided_) {
            decided_ = true;
            auto& h = inner_.header();
            if (base::text::iequals(h["Content-Encoding"], "gzip")) {
                h.erase("Content-Encoding");
                // The length counted the compressed bytes and would cut off or stall the decoded
                // body.
                h.erase("Content-Length");
                // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its
                // own.
                decoding_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
            }
        }
        inner_.writeHeader(status);
    }
    void write(std::string_view data) override {
        // A body without a status means 200; going through writeHeader has the encoding examined
        // before the first byte is handled.
        if (!decided_) writeHeader(200);
        if (!decoding_) {
            inner_.write(data);
            return;
        }
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z_.avail_in = static_cast<uInt>(data.size());
        std::string out;
        char buf[16384];
        int rc = Z_OK;
        // z_ keeps its state between calls, so the gzip stream may arrive split over several
        // writes.
        while (z_.avail_in > 0 && rc == Z_OK) {
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = sizeof buf;
            rc = inflate(&z_, Z_NO_FLUSH);
            out.append(buf, sizeof buf - z_.avail_out);
        }
        inner_.write(out);
    }
    void writeFile(base::http::FileRegion region) override { inner_.writeFile(std::move(region)); }
    net::awaitable<base::Status> flush() override { return inner_.flush(); }
    ResponseWriter* unwrap() override { return &inner_; }

private:
    base::http::ResponseWriter& inner_;
    // Zeroed, because inflateInit2 reads the allocator and input fields; null allocators select
    // zlib's own.
    z_stream z_{};
    bool decided_ = false;
    bool decoding_ = false;
};

// relay copies bytes one way until either side ends.
net::awaitable<void> relay(Tcp::socket& from, Tcp::socket& to) {
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(net::buffer(buf), kAwaitTuple);
        if (ec) break;
        auto [wec, wn] = co_await net::async_write(to, net::buffer(buf, n), kAwaitTuple);
        (void)wn;
        if (wec) break;
    }
    boost::system::error_code ignored;
    // Half-closes, so the receiver sees the end of the stream while the opposite direction can
    // still carry data.
    to.shutdown(Tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> pipe(Tcp::socket& a, Tcp::socket& b) {
    // Runs both directions at once and resumes when both have ended; the sockets must outlive this
    // await.
    co_await (relay(a, b) && relay(b, a));
}

}  // namespace

net::awaitable<void> Daemon::proxy(base::http::Request& req, base::http::ResponseWriter& w) {
    const std::string& target = req.target();
    if (target.empty() || target.front() == '/' || target.front() == '*') {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.header().set("X-Content-Type-Options", "nosniff");
        w.writeHeader(400);
        w.write("bogus RequestURI; must be absolute URL or CONNECT\n");
        co_return;
    }
    std::string rest =
        target.substr(target.find("://") == std::string::npos ? 0 : target.find("://") + 3);
    // For example, host:5252/a?b after the scheme is cut gives host:5252.
    std::string authority = rest.substr(0, rest.find_first_of("/?"));
    bool self = sim_.running() && sim_.prefs.webClient &&
                (authority == sim_.ipv4 + ":5252" || authority == "[" + sim_.ipv6 + "]:5252");
    if (!self) {
        w.writeHeader(502);  // nothing else of the tailnet is reachable from here
        co_return;
    }
    // An absolute URL names the host the request goes to: its Host field is
    // not what the web client sees.
    const bool decode = req.header("Accept-Encoding").empty() && req.header("Range").empty() &&
                        req.method() != bhttp::verb::head;
    // A client that named its encodings gets the body as it is, part of a gzip stream cannot be
    // inflated alone, and HEAD has no body.
    if (decode) {
        GunzipWriter g(w);
        co_await webClient(req, g, authority);
    } else {
        co_await webClient(req, w, authority);
    }
}

net::awaitable<void> Daemon::proxyConnection(Tcp::socket client, Tcp::endpoint http,
                                             Tcp::endpoint web) {
    // The request's head decides where the connection goes.
    net::streambuf head(64 << 10);
    // n ends just after the blank line, but head may already hold bytes beyond it. A head that
    // outgrows the 64 KiB buffer fails the read and ends the connection.
    auto [ec, n] = co_await net::async_read_until(client, head, "\r\n\r\n", kAwaitTuple);
    if (ec) co_return;
    std::string first(static_cast<const char*>(head.data().data()),
                      std::min<std::size_t>(n, head.size()));
    first = first.substr(0, first.find("\r\n"));
    Tcp::socket upstream(client.get_executor());
    if (first.rfind("CONNECT ", 0) == 0) {
        // 8 is the length of "CONNECT ", and the next space ends the authority.
        std::string authority = first.substr(8, first.find(' ', 8) - 8);
        bool self = sim_.running() && sim_.prefs.webClient &&
                    (authority == sim_.ipv4 + ":5252" || authority == "[" + sim_.ipv6 + "]:5252");
        boost::system::error_code cec;
        if (self) upstream.connect(web, cec);
        if (!self || cec) {
            // Only the node's own web client is there to dial.
            std::string why = "dial tcp " + authority + ": connect: connection refused";
            std::string answer = "HTTP/1.1 500 Internal Server Error\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "Tailscale-Connect-Error: " + why + "\r\n"
                                 "X-Content-Type-Options: nosniff\r\n"
                                 "Content-Length: " + std::to_string(why.size() + 1) + "\r\n"
                                 "Connection: close\r\n\r\n" + why + "\n";
            (void)co_await net::async_write(client, net::buffer(answer), kAwaitTuple);
            co_return;
        }
        head.consume(n);  // the tunnel begins after the CONNECT head
        static constexpr std::string_view kEstablished = "HTTP/1.1 200 OK\r\n\r\n";
        // Sent after upstream is connected, since a failed dial must still be able to answer 500.
        auto [wec, wn] = co_await net::async_write(client, net::buffer(kEstablished), kAwaitTuple);
        (void)wn;
        if (wec) co_return;
    } else {
        boost::system::error_code cec;
        upstream.connect(http, cec);
        if (cec) co_return;
    }
    // What was read too far must be forwarded first, as pipe reads just the sockets: early tunnel
    // bytes after a CONNECT, otherwise the whole request head and what followed it.
    if (head.size() > 0) {
        auto [wec, wn] = co_await net::async_write(upstream, head.data(), kAwaitTuple);
        (void)wn;
        if (wec) co_return;
    }
    co_await pipe(client, upstream);
}

}  // namespace tailsim::detail
