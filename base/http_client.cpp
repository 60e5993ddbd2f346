/*
 * Sends HTTP/1.1 requests over TCP or a Unix socket and streams the answers back, keeping finished
 * connections for later requests. Client::send runs exchange, which works out the destination,
 * takes a connection from the pool or dials one, writes head and body, reads the answer's head and
 * wraps the connection in a ClientResponse. The response owns that connection until its body ends,
 * when readRaw puts it back in the pool or closes it. A watch on the caller's context spans the
 * whole exchange and cancels the socket, so code after each wait tests the cancelled flag. The
 * watch must be stopped before a connection changes hands.
 */
#include "base/http_client.hpp"

#include "base/http_url.hpp"
#include "base/http_wire.hpp"
#include "base/socket_io.hpp"
#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <optional>

namespace base::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Socket = net::generic::stream_protocol::socket;

namespace {

// Operations awaited with this return their error code as a value instead of throwing, so
// cancellation and timeouts can be told apart by flags after each wait.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Size of the copying buffer in writeBody, and so also the largest chunk a body without a length
// is sent in: 65536 bytes.
constexpr std::size_t kBodyChunk = 64 * 1024;
// Less than this is copied: a pipe costs more system calls than it saves.
constexpr std::uint64_t kSpliceAtLeast = 64 * 1024;

Error cancelledError(std::string_view what) {
    return Error(std::string(what) + ": context canceled",
                 std::make_error_code(std::errc::operation_canceled));
}

}  // namespace

// ClientConnection is one connection with the parser of its current answer.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    ClientConnection(net::any_io_executor ex, std::string k) : socket(ex), key(std::move(k)) {}

    // The generic protocol lets one class serve both TCP and Unix sockets, which is why TCP
    // options are set only in the TCP branch of dial.
    Socket socket;
    std::string key;
    // Outlives the parser on purpose: bytes that arrived behind an interim head, or body bytes
    // that came with the final head, stay here for whoever reads next.
    beast::flat_buffer buffer;
    std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser;
    // A body of known length is read straight from the socket into the
    // reader's buffer: what is left of it (nullopt: through the parser).
    std::optional<std::uint64_t> rawRemaining;
    // Set by put and compared in take; it means something only while the connection sits in the
    // idle list.
    Clock::time_point idleSince;
    // Set only by the context watch. The timers in dial and awaitContinue also cancel the socket,
    // so an aborted operation alone does not say whether the caller gave up.
    bool cancelled = false;
    bool reused = false;
    // The server answered before the request body was sent: the connection
    // ends with this exchange.
    bool noReuse = false;
    // Weak because the pool's idle list holds connections by shared pointer; a strong pointer back
    // would keep both alive forever. If the pool is gone when a body ends, the connection is
    // closed.
    std::weak_ptr<Client::Pool> pool;
    // Ends the exchange when the caller's context ends: a callback for a
    // context without deadline, else a watching coroutine.
    std::shared_ptr<net::cancellation_signal> watch;
    std::shared_ptr<bool> watchStopped;
    std::weak_ptr<Context> watchedCtx;
    std::uint64_t watchKey = 0;

    // Detaches the connection from its context and may be called repeatedly, since each part
    // clears what it used. It handles both forms of watch; at most one is set, because startWatch
    // calls this first.
    void stopWatch() {
        if (watchKey != 0) {
            if (auto ctx = watchedCtx.lock()) {
                ctx->removeOnCancel(watchKey);
            }
            watchKey = 0;
            watchedCtx.reset();
        }
        // The flag goes up before the signal is emitted: the watcher wakes from its wait through
        // that signal and must see that it was stopped, or it could cancel a socket already
        // serving another request.
        if (watchStopped) {
            *watchStopped = true;
        }
        if (watch) {
            watch->emit(net::cancellation_type::terminal);
        }
        watch.reset();
        watchStopped.reset();
    }
    // Errors are ignored, so this also works on a socket that never connected or is already
    // closed.
    void close() {
        boost::system::error_code ec;
        socket.shutdown(Socket::shutdown_both, ec);
        socket.close(ec);
    }
};

namespace {

// Destination says where a request goes and how its first line reads.
struct Destination {
    // Only connections with an equal key are exchanged for each other. With a proxy it names the
    // proxy, so requests to different origins share the same connections.
    std::string key;   // the pool's key: the socket path or "host:port" dialled
    std::string host;  // for dialling over TCP
    std::string port;
    std::string requestTarget;
    std::string hostHeader;
};

}  // namespace

// State shared by the Client and its running exchanges. The idle list is ordered by time of
// return, oldest at the front: put appends and evicts at the front, while take searches from the
// back.
struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
    Pool(net::any_io_executor e, ClientOptions o) : ex(std::move(e)), opts(std::move(o)) {}

    // take returns a kept-alive connection to key that still looks usable.
    // With probe, a connection the server has closed meanwhile is found by a
    // peek first; without, the caller retries on a fresh connection instead.
    std::shared_ptr<ClientConnection> take(const std::string& key, bool probe) {
        auto now = Clock::now();
        // Searching from the back prefers the connection used last, the one least likely to have
        // been dropped by the server. Expired connections met on the way are closed whatever their
        // key.
        for (auto it = idle.rbegin(); it != idle.rend();) {
            auto c = *it;
            bool stale = now - c->idleSince > opts.idleTimeout;
            if (!stale && c->key == key && !probe) {
                // A reverse iterator's base is one past its element, so next(it).base() is the
                // forward iterator to the very element that it refers to.
                idle.erase(std::next(it).base());
                return c;
            }
            if (!stale && c->key == key) {
                // A server that closed an idle connection has left it readable.
                char b;
                ssize_t r = ::recv(c->socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
                // Only "nothing to read yet" means usable. A result of 0 means the server closed
                // its end, and 1 means bytes nobody asked for, which would be taken for the start
                // of the next answer.
                stale = !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
                if (!stale) {
                    idle.erase(std::next(it).base());
                    return c;
                }
            }
            if (stale) {
                c->close();
                // Erasing from a deque invalidates its iterators, so the loop goes on from the one
                // erase returns. Turned into a reverse iterator, it refers to the next older
                // element.
                it = decltype(it)(idle.erase(std::next(it).base()));
                continue;
            }
            ++it;
        }
        return nullptr;
    }

    // Takes back a connection whose answer was read to its end, and either keeps or closes it. The
    // watch is stopped first, so that the end of the old context cannot cancel the next request on
    // this socket.
    void put(std::shared_ptr<ClientConnection> c) {
        c->stopWatch();
        c->parser.reset();
        // Bytes left in the buffer lie beyond the finished answer and would be parsed as the head
        // of the next one, so such a connection is closed.
        if (closed || c->noReuse || !c->socket.is_open() || c->buffer.size() > 0) {
            c->close();
            return;
        }
        std::size_t same = std::count_if(idle.begin(), idle.end(),
                                         [&](const auto& o) { return o->key == c->key; });
        // The test for a maxIdle of 0 must come before the eviction below: with an empty list, 0
        // >= 0 would hold and front() would be called on nothing.
        if (same >= opts.maxIdlePerHost || opts.maxIdle == 0) {
            c->close();
            return;
        }
        // Makes room by dropping the connection idle longest. With maxIdle 2 and A, B idle,
        // returning C closes A and leaves B, C.
        if (idle.size() >= opts.maxIdle) {
            idle.front()->close();
            idle.pop_front();
        }
        c->idleSince = Clock::now();
        c->reused = true;
        idle.push_back(std::move(c));
    }

    net::any_io_executor ex;
    ClientOptions opts;
    std::deque<std::shared_ptr<ClientConnection>> idle;
    std::size_t opened = 0;
    // Set when the Client is destroyed. An exchange still running holds the pool alive, and its
    // connection is then closed by put instead of being kept.
    bool closed = false;
    // The last origin ("http://host:port") parsed, and where it leads: a proxy
    // sends request after request to one origin, which need not be parsed again.
    std::string cachedOrigin;
    Destination cached;
};

namespace {

// Request-target characters after the origin: unreserved, sub-delims, ":@/?"
// and percent escapes. Anything else takes the full parse.
bool plainResource(std::string_view rest) {
    static constexpr auto kAllowed = [] {
        std::array<bool, 256> t{};
        for (unsigned char c :
             std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                              "0123456789-._~!$&'()*+,;=:@/?")) {
            t[c] = true;
        }
        return t;
    }();
    // The rest must begin a path or a query. A '#' is refused here and, further on, by the table,
    // so a target with a fragment goes to the full parser.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?') {
        return false;
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        auto c = static_cast<unsigned char>(rest[i]);
        if (c == '%') {
            // Both hex digits must lie inside the text. In "/a%20" the '%' is at 2 and 2 + 2 is
            // below the size 5; in "/a%2" it equals the size 4, so the target is refused.
            if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
                return false;
            }
            i += 2;
        } else if (!kAllowed[c]) {
            return false;
        }
    }
    return true;
}

Result<Destination> parseDestination(const ClientOptions& opts, const std::string& target);

// Answers from the cached origin when it can, else parses and remembers the result. The origin is
// compared byte for byte, so another spelling of the same host is parsed anew and replaces the
// cache.
Result<Destination> destinationFor(Client::Pool& pool, const std::string& target) {
    const ClientOptions& opts = pool.opts;
    if (opts.unixSocket.empty()) {
        // The search for the origin's end starts behind "://", whose own slashes would otherwise
        // match. Without a scheme the whole target counts as origin, which cannot match, since
        // only origins with a scheme are cached.
        auto scheme = target.find("://");
        auto originEnd = scheme == std::string::npos ? std::string::npos
                                                     : target.find_first_of("/?#", scheme + 3);
        std::string_view origin = std::string_view(target).substr(0, originEnd);
        std::string_view rest = originEnd == std::string::npos
                                    ? std::string_view()
                                    : std::string_view(target).substr(originEnd);
        // A cache hit skips the URL parser and its checks, so plainResource has to vouch for the
        // characters that will be copied into the request line.
        if (!pool.cachedOrigin.empty() && origin == pool.cachedOrigin && plainResource(rest)) {
            Destination d = pool.cached;
            if (!opts.proxy.empty()) {
                d.requestTarget = target;
            } else if (rest.empty() || rest.front() == '?') {
                // A request line needs a path: "?q=1" becomes "/?q=1" and an empty rest becomes
                // "/", the same results parseDestination gives.
                d.requestTarget = "/";
                d.requestTarget += rest;
            } else {
                d.requestTarget = rest;
            }
            return d;
        }
        auto d = parseDestination(opts, target);
        if (d && scheme != std::string::npos) {
            pool.cachedOrigin = origin;
            pool.cached = *d;
            // The rest of the destination belongs to the origin, but the request target differs
            // per request and is filled in on each hit.
            pool.cached.requestTarget.clear();
        }
        return d;
    }
    return parseDestination(opts, target);
}

// Splits a target into where to connect and what to write. For host:8080 with path /a and query
// b=1, the key is "tcp:host:8080", the Host value "host:8080" and the request target "/a?b=1".
// Over a Unix socket the target is sent as given, without parsing.
Result<Destination> parseDestination(const ClientOptions& opts, const std::string& target) {
    Destination d;
    if (!opts.unixSocket.empty()) {
        d.key = "unix:" + opts.unixSocket;
        d.requestTarget = target;
        d.hostHeader = "localhost";
        return d;
    }
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url || url->scheme() != "http" || url->host().empty()) {
        return Error::msg("unsupported request target " + quote(target));
    }
    std::string port = url->has_port() ? std::string(url->port()) : "80";
    d.hostHeader = std::string(url->encoded_host_and_port());
    // Through a proxy the address dialled is the proxy's, while the request line carries the
    // absolute target and the Host value still names the origin.
    if (!opts.proxy.empty()) {
        auto hp = splitHostPort(opts.proxy);
        if (!hp) {
            return wrap(hp.error(), "proxy");
        }
        d.host = hp->first;
        d.port = std::to_string(hp->second);
        d.requestTarget = target;
    } else {
        d.host = std::string(url->encoded_host_address());
        // Brackets around an IPv6 address belong to URL syntax; the resolver wants the bare
        // address. The Host value keeps them.
        if (d.host.size() > 1 && d.host.front() == '[') {
            d.host = d.host.substr(1, d.host.size() - 2);
        }
        d.port = port;
        std::string path(url->encoded_path());
        d.requestTarget = (path.empty() ? "/" : path) +
                          (url->has_query() ? "?" + std::string(url->encoded_query()) : "");
    }
    d.key = "tcp:" + d.host + ":" + d.port;
    return d;
}

// Waits for a context with a deadline. It holds the connection by shared pointer, so the
// connection lives at least until the context ends or stopWatch wakes this coroutine.
net::awaitable<void> watchContext(ContextPtr ctx, std::shared_ptr<ClientConnection> c,
                                  std::shared_ptr<bool> stopped) {
    co_await ctx->wait();
    // The wait also returns when stopWatch cancels it. Only a context that has really ended, on a
    // watch still in force, may touch the socket.
    if (*stopped || !ctx->done()) {
        co_return;
    }
    c->cancelled = true;
    boost::system::error_code ec;
    c->socket.cancel(ec);
}

// Ties a connection to the context of the current exchange, replacing an earlier tie. A null
// context leaves it without a watch.
void startWatch(const ContextPtr& ctx, const std::shared_ptr<ClientConnection>& c) {
    c->stopWatch();
    if (!ctx) {
        return;
    }
    if (ctx->deadline() == Context::Clock::time_point::max()) {
        // Only a cancellation can end it: no coroutine needed to watch.
        c->watchedCtx = ctx;
        // The callback holds the connection weakly, so a long-lived context does not keep it open.
        // It clears watchKey because it is being consumed, and stopWatch must not try to remove it
        // afterwards.
        c->watchKey = ctx->onCancel([weak = std::weak_ptr<ClientConnection>(c)] {
            if (auto conn = weak.lock()) {
                conn->cancelled = true;
                conn->watchKey = 0;
                boost::system::error_code ec;
                conn->socket.cancel(ec);
            }
        });
        return;
    }
    auto sig = std::make_shared<net::cancellation_signal>();
    auto stopped = std::make_shared<bool>(false);
    c->watch = sig;
    c->watchStopped = stopped;
    // The completion handler keeps the signal alive until the watcher ends.
    net::co_spawn(ctx->executor(), watchContext(ctx, c, stopped),
                  net::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
}

// Opens a connection for the destination, already watched by the context. On every failure it is
// closed and an error returned; the pool learns of it only through the opened counter, and put
// adds it to the idle list later.
net::awaitable<Result<std::shared_ptr<ClientConnection>>> dial(std::shared_ptr<Client::Pool> pool,
                                                               Destination d, ContextPtr ctx) {
    auto c = std::make_shared<ClientConnection>(pool->ex, d.key);
    // Room for an answer's header in one read (Beast reads no more than the free capacity).
    c->buffer.reserve(16 * 1024);
    c->pool = pool;
    startWatch(ctx, c);
    // The connect limit closes the socket under a pending connect.
    net::steady_timer limit(pool->ex, Clock::now() + pool->opts.connectTimeout);
    // The timer started above covers the whole dial, name lookup and all addresses together, not
    // each attempt. As it cancels only the socket, the flags are tested again after the lookup,
    // before a connect begins.
    bool timedOut = false;
    limit.async_wait([&timedOut, c](boost::system::error_code ec) {
        if (!ec) {
            timedOut = true;
            boost::system::error_code ignored;
            c->socket.cancel(ignored);
        }
    });
    boost::system::error_code ec;
    if (!pool->opts.unixSocket.empty()) {
        net::local::stream_protocol::endpoint ep(pool->opts.unixSocket);
        std::tie(ec) = co_await c->socket.async_connect(ep, kTuple);
    } else {
        net::ip::tcp::resolver resolver(pool->ex);
        auto [rec, results] = co_await resolver.async_resolve(d.host, d.port, kTuple);
        ec = rec;
        if (!ec && !c->cancelled && !timedOut) {
            // Stands as the result if the lookup succeeded with an empty list. Without it the loop
            // would not run, ec would stay clear and an unconnected socket would be handed out.
            ec = net::error::host_not_found;
            for (const auto& r : results) {
                boost::system::error_code ignored;
                // A failed attempt leaves the socket open for its address family. Closing it lets
                // async_connect open it afresh for the next address, which may be IPv4 after IPv6.
                c->socket.close(ignored);
                std::tie(ec) = co_await c->socket.async_connect(r.endpoint(), kTuple);
                if (!ec || c->cancelled || timedOut) {
                    break;
                }
            }
        }
        if (!ec && !c->cancelled && !timedOut) {
            boost::system::error_code ignored;
            // Head and body are written separately, so waiting to merge small packets could hold
            // the body back. Failing to set these options is ignored: the connection works without
            // them.
            c->socket.set_option(net::ip::tcp::no_delay(true), ignored);
            c->socket.set_option(net::socket_base::keep_alive(pool->opts.tcpKeepAlive), ignored);
            if (pool->opts.tcpKeepAlive && pool->opts.tcpKeepAliveInterval.count() > 0) {
                int secs = static_cast<int>(pool->opts.tcpKeepAliveInterval.count());
                ::setsockopt(c->socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
                ::setsockopt(c->socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
            }
        }
    }
    limit.cancel();
    // The handler writes to timedOut, a local of this coroutine, so it must have run before the
    // coroutine ends. After this step the flag is also final and can be tested.
    co_await net::post(pool->ex, net::use_awaitable);  // let the limit's handler run
    // Cancellation and timeout both show up in ec as an aborted operation, so the flags are tested
    // first and ec names a cause only when neither is set.
    if (c->cancelled) {
        c->close();
        co_return cancelledError("dial");
    }
    if (timedOut) {
        c->close();
        co_return Error("dial " + d.key + ": i/o timeout",
                        std::make_error_code(std::errc::timed_out));
    }
    if (ec) {
        c->close();
        // Drops the key's prefix for the message: "tcp:host:80" is reported as "host:80".
        co_return Error("dial " + d.key.substr(d.key.find(':') + 1) + ": " + ec.message(), ec);
    }
    ++pool->opened;
    co_return c;
}

// Builds the whole head as one string, so it goes out in one write. The contentLength is
// dereferenced only for a body that is not chunked, which writeHead guarantees has one.
std::string requestHead(const ClientRequest& req, const Destination& d, bool chunked) {
    std::string out;
    out.reserve(256);
    out += bhttp::to_string(req.method);
    out += ' ';
    out += d.requestTarget;
    out += " HTTP/1.1\r\n";
    if (req.headers.find(bhttp::field::host) == req.headers.end()) {
        out += "Host: " + d.hostHeader + "\r\n";
    }
    for (const auto& f : req.headers) {
        // The framing fields are derived from the body below. Passing the caller's own through as
        // well could announce two different lengths.
        if (f.name() == bhttp::field::content_length ||
            f.name() == bhttp::field::transfer_encoding) {
            continue;
        }
        out.append(f.name_string().data(), f.name_string().size());
        out += ": ";
        out.append(f.value().data(), f.value().size());
        out += "\r\n";
    }
    // These methods normally carry a body, so its absence is stated as length 0; for others, such
    // as GET, no length is sent.
    if (req.body == nullptr) {
        if (req.method == Verb::post || req.method == Verb::put || req.method == Verb::patch) {
            out += "Content-Length: 0\r\n";
        }
    } else if (chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    } else {
        out += "Content-Length: " + std::to_string(*req.contentLength) + "\r\n";
    }
    out += "\r\n";
    return out;
}

// writeHead sends the request line and header fields.
net::awaitable<Status> writeHead(ClientConnection& c, const ClientRequest& req,
                                 const Destination& d) {
    // Values are checked before anything is written, because a line break inside one would end the
    // field early and start another.
    for (const auto& f : req.headers) {
        if (!validFieldValue(f.value())) {
            co_return Error::msg("invalid header field value for " + std::string(f.name_string()));
        }
    }
    bool chunked = req.body != nullptr && !req.contentLength;
    std::string head = requestHead(req, d, chunked);
    auto [ec, n] = co_await io::writeAll(c.socket, net::buffer(head));
    (void)n;
    if (ec) {
        co_return Error("write request: " + ec.message(), ec);
    }
    co_return Status{};
}

// writeBody streams the request body, chunked when it has no length.
net::awaitable<Status> writeBody(ClientConnection& c, const ClientRequest& req) {
    if (req.body == nullptr) {
        co_return Status{};
    }
    bool chunked = !req.contentLength;
    std::vector<char> buf(kBodyChunk);
    // Never exceeds contentLength, as each step checks before adding. That keeps the unsigned
    // subtraction in the splice test from wrapping.
    std::uint64_t sent = 0;
    // A body with a length whose rest can come straight from its connection
    // goes from socket to socket through a pipe: no copies through memory.
    std::optional<io::Pipe> pipe;
    for (;;) {
        // Once begun, splicing goes on to the end: the body no longer reads otherwise.
        if (!chunked && (pipe || *req.contentLength - sent >= kSpliceAtLeast) &&
            req.body->spliceable()) {
            // The pipe is made on first use and then marks that splicing has begun. With 100000
            // bytes to send and 60000 moved, the 40000 left are under the threshold, yet splicing
            // continues because the pipe exists.
            if (!pipe) {
                pipe.emplace();
            }
            // If no pipe could be made, the pass falls through to the copying code below.
            if (*pipe) {
                auto moved = co_await req.body->spliceTo(pipe->writeEnd(), io::Pipe::kCapacity);
                if (!moved) {
                    co_return wrap(moved.error(), "read request body");
                }
                if (*moved == 0) {
                    break;
                }
                if (sent + *moved > *req.contentLength) {
                    co_return Error::msg("request body longer than its Content-Length");
                }
                // Everything moved into the pipe is drained to the socket before the next fill, so
                // the pipe is empty at the start of each pass.
                if (auto wec = co_await io::spliceOut(*pipe, c.socket, *moved)) {
                    co_return Error("write request body: " + wec.message(), wec);
                }
                sent += *moved;
                continue;
            }
        }
        auto got = co_await req.body->readSome(buf.data(), buf.size());
        if (!got) {
            co_return wrap(got.error(), "read request body");
        }
        std::size_t k = *got;
        if (req.contentLength && sent + k > *req.contentLength) {
            co_return Error::msg("request body longer than its Content-Length");
        }
        // In chunked form each read becomes one chunk: size line, k bytes, line end. The read of 0
        // becomes the closing "0" chunk with its empty line. With a known length the frame and the
        // tail stay empty.
        std::string frame;
        if (chunked) {
            if (k == 0) {
                frame = "0\r\n\r\n";
            } else {
                appendChunkHeader(frame, k);
            }
        }
        std::array<net::const_buffer, 3> parts = {
            net::buffer(frame), net::buffer(buf.data(), k),
            net::buffer(chunked && k > 0 ? std::string_view("\r\n") : std::string_view())};
        auto [wec, wn] = co_await io::writeAll(c.socket, parts);
        (void)wn;
        if (wec) {
            co_return Error("write request body: " + wec.message(), wec);
        }
        sent += k;
        if (k == 0) {
            break;
        }
    }
    // Ending short would leave the server waiting for the rest. The error makes exchange close the
    // connection.
    if (req.contentLength && sent != *req.contentLength) {
        co_return Error::msg("request body shorter than its Content-Length");
    }
    co_return Status{};
}

// readHead reads the header of the final answer into the connection's parser
// and returns its status.
// With stopAtContinue a "100 Continue" is returned rather than skipped.
net::awaitable<Result<unsigned>> readHead(ClientConnection& c, const ClientOptions& opts,
                                          Verb method, bool stopAtContinue = false) {
    for (;;) {
        // A Beast parser handles one message, so each pass gets a new one, while the buffer
        // carries over what was read ahead. For answers 100, 103, 200 the loop runs three times
        // and returns 200.
        c.parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
        c.rawRemaining.reset();
        c.parser->header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(opts.maxResponseHeaderBytes, UINT32_MAX)));
        // Beast limits response bodies by default, which would break off long downloads; the limit
        // here belongs to the caller, as in readAll.
        c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        // An answer to HEAD may announce a Content-Length without sending a body. Without skip the
        // parser would wait for bytes that never come.
        if (method == Verb::head) {
            c.parser->skip(true);
        }
        auto [ec, n] = co_await bhttp::async_read_header(c.socket, c.buffer, *c.parser, kTuple);
        (void)n;
        if (ec) {
            co_return Error("read response: " + ec.message(), ec);
        }
        auto& h = c.parser->get();
        if (auto st = checkResponseFraming(h); !st) {
            co_return st.error();
        }
        unsigned status = h.result_int();
        if (status == 100 && stopAtContinue) {
            co_return status;
        }
        // 101 counts as final although it is below 200: what follows it is no longer HTTP, so
        // there is no further head to read.
        if (status >= 100 && status < 200 && status != 101) {
            continue;  // an interim answer: the real one follows
        }
        co_return status;
    }
}

// awaitContinue waits, after the header of a request that expects "100
// Continue", for the server's go-ahead. It returns the status read: 100 to
// send the body, a final status when the server answered without it, or 0
// when the wait ran out (the body goes anyway, as RFC 9110 advises).
net::awaitable<Result<unsigned>> awaitContinue(ClientConnection& c, const ClientOptions& opts,
                                               Verb method) {
    net::steady_timer limit(c.socket.get_executor(), opts.expectContinueTimeout);
    bool expired = false;
    limit.async_wait([&expired, &c](boost::system::error_code ec) {
        if (!ec) {
            expired = true;
            boost::system::error_code ignored;
            c.socket.cancel(ignored);
        }
    });
    // Waits for readability without taking bytes, so nothing is lost if the time runs out. A "100
    // Continue" arriving later is skipped by the readHead call after the body.
    auto [ec] = co_await c.socket.async_wait(Socket::wait_read, kTuple);
    limit.cancel();
    // As in dial, the handler refers to locals of this coroutine and must finish before they go
    // away.
    co_await net::post(c.socket.get_executor(), net::use_awaitable);  // let the limit's handler run
    if (c.cancelled) {
        co_return cancelledError("send request");
    }
    if (expired) {
        co_return 0u;
    }
    if (ec) {
        co_return Error("read response: " + ec.message(), ec);
    }
    auto head = co_await readHead(c, opts, method, true);
    co_return head;
}

// Runs one request from destination to answer head, with at most one retry. The pool comes in by
// shared pointer, so it outlasts a Client destroyed meanwhile. On success the response takes over
// the connection with its watch still running, which covers the reading of the body too.
net::awaitable<Result<std::unique_ptr<ClientResponse>>> exchange(std::shared_ptr<Client::Pool> pool,
                                                                 ClientRequest req,
                                                                 ContextPtr ctx) {
    auto d = destinationFor(*pool, req.target);
    if (!d) {
        co_return d.error();
    }
    // Remembers that the gzip offer was made here. A caller who set Accept-Encoding gets the body
    // as sent. Range requests get no offer, because a piece out of a compressed stream could not
    // be inflated by itself.
    bool askedGzip = false;
    if (pool->opts.transparentGzip && req.method != Verb::head &&
        req.headers.find(bhttp::field::accept_encoding) == req.headers.end() &&
        req.headers.find(bhttp::field::range) == req.headers.end()) {
        req.headers.set(bhttp::field::accept_encoding, "gzip");
        askedGzip = true;
    }
    auto expectIt = req.headers.find(bhttp::field::expect);
    std::string_view expectValue;
    if (expectIt != req.headers.end()) {
        expectValue = std::string_view(expectIt->value().data(), expectIt->value().size());
    }
    bool expectContinue = req.body != nullptr && pool->opts.expectContinueTimeout.count() > 0 &&
                          text::iequals(text::trimBlanks(expectValue), "100-continue");
    const bool retryable =
        req.body == nullptr && (req.method == Verb::get || req.method == Verb::head);
    for (int attempt = 0;; ++attempt) {
        if (ctx && ctx->done()) {
            co_return cancelledError("send request");
        }
        // A GET or HEAD without body that fails on a kept-alive connection is
        // sent again below (then probing), so it needs no probe: a system call
        // per request.
        std::shared_ptr<ClientConnection> c = pool->take(d->key, !retryable || attempt > 0);
        if (c) {
            startWatch(ctx, c);
        } else {
            auto dialled = co_await dial(pool, *d, ctx);
            if (!dialled) {
                co_return dialled.error();
            }
            c = std::move(*dialled);
        }
        // A placeholder that is always replaced: by the early final status, by readHead, or by the
        // error in st.
        Result<unsigned> head = Error::msg("");
        auto st = co_await writeHead(*c, req, *d);
        bool sendBody = true;
        if (st && expectContinue) {
            auto early = co_await awaitContinue(*c, pool->opts, req.method);
            if (!early) {
                st = early.error();
            } else if (*early != 0 && *early != 100) {
                sendBody = false;
                // The server answered without the announced body, which is now not sent. It might
                // take the next request's bytes for that body, so the connection must not return
                // to the pool.
                c->noReuse = true;
                head = *early;
            }
        }
        if (st && sendBody) {
            st = co_await writeBody(*c, req);
            if (st) {
                head = co_await readHead(*c, pool->opts, req.method);
            }
        }
        if (!st) {
            head = st.error();
        }
        if (head) {
            // Moved out: once the header is parsed, the parser reads the body by
            // its own state and never looks at the fields again.
            Fields fields(std::move(static_cast<Fields&>(c->parser->get().base())));
            bool gunzip = false;
            if (askedGzip) {
                auto ce = fields.find(bhttp::field::content_encoding);
                std::string_view coding;
                if (ce != fields.end()) {
                    coding = std::string_view(ce->value().data(), ce->value().size());
                }
                if (text::iequals(coding, "gzip")) {
                    gunzip = true;
                    // Both fields describe the compressed bytes, while the caller reads inflated
                    // ones. A Content-Length of 300 would be wrong for a text of 1000 bytes.
                    fields.erase(bhttp::field::content_encoding);
                    fields.erase(bhttp::field::content_length);
                }
            }
            co_return std::make_unique<ClientResponse>(c, *head, std::move(fields), ctx, gunzip);
        }
        bool cancelled = c->cancelled;
        bool wasReused = c->reused;
        c->stopWatch();
        c->close();
        if (cancelled) {
            co_return cancelledError("send request");
        }
        // A kept-alive connection the server closed meanwhile: try once more on
        // a new one, when nothing of a body has been consumed.
        if (wasReused && req.body == nullptr && attempt == 0) {
            // For a GET on a kept-alive connection that turns out dead, attempt 0 fails here and
            // attempt 1 takes a probed connection or dials. Failing again is reported, so the loop
            // ends after two attempts.
            continue;
        }
        co_return head.error();
    }
}

}  // namespace

// ---- ClientResponse ---------------------------------------------------------------------

// GzipReader inflates a gzip body (one or more members) as it is read.
struct GzipReader {
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer. z is zeroed by its
    // initializer first, which selects zlib's default allocator and an empty input.
    GzipReader() { inflateInit2(&z, 16 + MAX_WBITS); }
    ~GzipReader() { inflateEnd(&z); }
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    z_stream z{};
    std::vector<char> in = std::vector<char>(32 * 1024);
    // Together these flags tell a clean end from a truncated one: input that ends before any byte
    // came, or right after a complete member, is fine; anywhere else it is an error.
    bool started = false;
    bool inputEnded = false;
    bool memberEnded = false;
};

ClientResponse::ClientResponse(std::shared_ptr<ClientConnection> conn, unsigned status,
                               Fields fields, ContextPtr ctx, bool gunzip)
    : conn_(std::move(conn)), status_(status), fields_(std::move(fields)), ctx_(std::move(ctx)) {
    if (gunzip) {
        gzip_ = std::make_unique<GzipReader>();
    }
    // The connection stays here, with its watch, until takeUpgraded moves it out. If nobody does,
    // the destructor closes it.
    if (status_ == 101) {
        return;  // the connection now belongs to whoever takes it over
    }
    // Giving the connection back at once lets a caller who never reads the empty body still
    // benefit from the pool. The parser is moved out first, because put discards the connection's
    // parser and keep_alive is asked of it here.
    if (conn_->parser->is_done()) {
        // No body (HEAD, 204, 304, Content-Length: 0): the connection is free now.
        auto parser = std::move(conn_->parser);
        auto pool = conn_->pool.lock();
        if (pool && parser->keep_alive()) {
            pool->put(std::move(conn_));
        } else {
            conn_->stopWatch();
            conn_->close();
            conn_.reset();
        }
    }
}

ClientResponse::~ClientResponse() {
    if (conn_) {
        // The body was not read to its end: the connection cannot be reused.
        conn_->stopWatch();
        conn_->close();
    }
}

// A missing field and an empty one both give an empty view. The view points into this response and
// must not outlive it.
std::string_view ClientResponse::header(std::string_view name) const {
    auto it = fields_.find(name);
    if (it == fields_.end()) {
        return {};
    }
    return {it->value().data(), it->value().size()};
}

namespace {

// dropAfterFailedRead closes a connection whose body read failed or was
// cancelled, and says which.
Error dropAfterFailedRead(std::shared_ptr<ClientConnection>& conn, boost::system::error_code ec) {
    bool cancelled = conn->cancelled;
    conn->stopWatch();
    conn->close();
    conn.reset();
    if (cancelled) {
        return cancelledError("read response body");
    }
    return Error("read response body: " +
                     (ec == net::error::eof ? std::string("unexpected EOF") : ec.message()),
                 ec);
}

}  // namespace

// Returns up to n bytes of the body, 0 meaning its end. For gzip it feeds compressed blocks from
// readRaw through inflate and keeps leftover input between calls.
net::awaitable<Result<std::size_t>> ClientResponse::readSome(char* dst, std::size_t n) {
    if (!gzip_) {
        auto raw = co_await readRaw(dst, n);
        co_return raw;
    }
    auto& g = *gzip_;
    for (;;) {
        // New input is read only when the old is used up, since next_in points into the same
        // buffer. A small dst can therefore take several calls to drain one 32 KiB block without
        // touching the network.
        if (g.z.avail_in == 0 && !g.inputEnded) {
            auto r = co_await readRaw(g.in.data(), g.in.size());
            if (!r) {
                co_return r.error();
            }
            if (*r == 0) {
                g.inputEnded = true;
            } else {
                g.z.next_in = reinterpret_cast<Bytef*>(g.in.data());
                g.z.avail_in = static_cast<uInt>(*r);
                g.started = true;
            }
        }
        if (g.z.avail_in == 0 && g.inputEnded) {
            if (!g.started || g.memberEnded) {
                co_return std::size_t{0};  // an empty body counts as an empty text
            }
            co_return Error::msg("read response body: unexpected EOF in gzip stream");
        }
        // The reset waits until more input is present. Done right at the end of a member, it would
        // make a normal end of the body look like a truncated next member.
        if (g.memberEnded) {
            inflateReset(&g.z);  // another member follows
            g.memberEnded = false;
        }
        g.z.next_out = reinterpret_cast<Bytef*>(dst);
        g.z.avail_out = static_cast<uInt>(std::min<std::size_t>(n, UINT32_MAX));
        int rc = inflate(&g.z, Z_NO_FLUSH);
        std::size_t produced = n - g.z.avail_out;
        if (rc == Z_STREAM_END) {
            g.memberEnded = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            co_return Error::msg("read response body: gzip: invalid data");
        }
        // Input such as the gzip header alone yields no text. Returning 0 then would signal the
        // end, so the loop goes on until there is output, an error or the real end.
        if (produced > 0) {
            co_return produced;
        }
    }
}

// Hands over socket and read-ahead once; a second call finds conn_ null and fails. The watch is
// stopped, so the request's context no longer ends the upgraded connection.
Result<Upgraded> ClientResponse::takeUpgraded() {
    if (status_ != 101 || !conn_) {
        return Error::msg("http: only a 101 answer hands its connection over");
    }
    auto conn = std::move(conn_);
    conn->stopWatch();
    // The read that fetched the 101 head may have brought the first bytes of the new protocol.
    // They are no longer in the socket, so they must travel along.
    auto data = conn->buffer.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    conn->buffer.consume(data.size());
    return Upgraded{std::move(conn->socket), std::move(buffered)};
}

// Counts bytes still to be read when that is known. After the connection has been given up the
// result is nullopt too, so nullopt alone does not mean a body of unknown length.
std::optional<std::uint64_t> ClientResponse::bodyRemaining() const {
    if (!conn_ || gzip_ || status_ == 101) {
        return std::nullopt;
    }
    const auto& c = *conn_;
    // Checked before the parser, whose own count stands still once raw reading has begun.
    if (c.rawRemaining) {
        return *c.rawRemaining;
    }
    if (c.parser->is_done()) {
        return 0;
    }
    if (!c.parser->chunked() && c.parser->content_length_remaining()) {
        return *c.parser->content_length_remaining();
    }
    return std::nullopt;
}

// Reads body bytes as sent, by one of two routes: a known length is counted here and bypasses the
// parser, while chunked bodies and those ending with the connection go through it.
net::awaitable<Result<std::size_t>> ClientResponse::readRaw(char* dst, std::size_t n) {
    if (!conn_ || status_ == 101) {
        co_return std::size_t{0};
    }
    auto& c = *conn_;
    if (!c.rawRemaining && !c.parser->is_done() && !c.parser->chunked() &&
        c.parser->content_length_remaining()) {
        c.rawRemaining = *c.parser->content_length_remaining();
    }
    while (c.rawRemaining && *c.rawRemaining > 0 && n > 0) {
        // Bytes read with the header first, then the socket into dst itself.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *c.rawRemaining));
        std::size_t got = 0;
        if (c.buffer.size() > 0) {
            got = net::buffer_copy(net::buffer(dst, want), c.buffer.data());
            c.buffer.consume(got);
        } else {
            auto [ec, k] = co_await c.socket.async_read_some(net::buffer(dst, want), kTuple);
            // A read of nothing while bytes are still due is a broken connection. Returned as 0 it
            // would pass for a complete body.
            if (!ec && k == 0) {
                ec = net::error::eof;
            }
            // The flag counts even without an error, because the context can end between the read
            // finishing and this coroutine resuming.
            if (ec || c.cancelled) {
                co_return dropAfterFailedRead(conn_, ec);
            }
            got = k;
        }
        *c.rawRemaining -= got;
        co_return got;
    }
    // Repeats because a read may bring only chunk framing and no body bytes.
    while (!c.rawRemaining && !c.parser->is_done()) {
        auto& body = c.parser->get().body();
        body.data = dst;
        body.size = n;
        auto [ec, unused] = co_await bhttp::async_read_some(c.socket, c.buffer, *c.parser, kTuple);
        (void)unused;
        // This is how Beast reports that dst is full, not a failure.
        if (ec == bhttp::error::need_buffer) {
            ec = {};
        }
        if (ec || c.cancelled) {
            co_return dropAfterFailedRead(conn_, ec);
        }
        // Beast lowers size by what it stored: with n 8192 and 8000 left, 192 bytes arrived.
        std::size_t got = n - c.parser->get().body().size;
        if (got > 0) {
            co_return got;
        }
    }
    // At the end of the body the connection leaves the response, and further reads return 0
    // through the check at the top. keep_alive depends on the parsed head, so it holds for raw
    // reads as well; it is false for a body that ends by closing the connection.
    auto conn = std::move(conn_);
    bool keep = conn->parser->keep_alive();
    auto pool = conn->pool.lock();
    if (pool && keep) {
        pool->put(std::move(conn));
    } else {
        conn->stopWatch();
        conn->close();
    }
    co_return std::size_t{0};
}

net::awaitable<Result<std::string>> ClientResponse::readAll(std::size_t max) {
    // Read into one scratch buffer and append what arrived: growing the result
    // by a zero-filled block per read costs more than the read itself.
    std::string out;
    char buf[8192];  // in the coroutine frame: not zero-filled, not allocated per read
    for (;;) {
        auto n = co_await readSome(buf, sizeof buf);
        if (!n) {
            co_return n.error();
        }
        if (*n == 0) {
            co_return out;
        }
        out.append(buf, *n);
        // Tested after appending, so out may briefly exceed max by up to one buffer. A body of
        // exactly max bytes passes. On error the rest stays unread, and the destructor then closes
        // the connection.
        if (out.size() > max) {
            co_return Error::msg("response body too large");
        }
    }
}

// ---- Client -----------------------------------------------------------------------------

Client::Client(net::any_io_executor ex, ClientOptions opts)
    : pool_(std::make_shared<Pool>(std::move(ex), std::move(opts))) {}

// Closes the idle connections only. Exchanges and responses in use go on, and closed makes put
// refuse their connections later.
Client::~Client() {
    pool_->closed = true;
    for (auto& c : pool_->idle) {
        c->close();
    }
    pool_->idle.clear();
}

net::awaitable<Result<std::unique_ptr<ClientResponse>>> Client::send(ClientRequest req,
                                                                     ContextPtr ctx) {
    return exchange(pool_, std::move(req), std::move(ctx));
}

// Counts successful dials over the Client's life, not the connections open now; a reused
// connection adds nothing.
std::size_t Client::connectionsOpened() const {
    return pool_->opened;
}

std::size_t Client::idleConnections() const {
    return pool_->idle.size();
}

}  // namespace base::http
