#include "base/http_server.hpp"

#include "base/http_url.hpp"
#include "base/http_wire.hpp"
#include "base/socket_io.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <tuple>
#include <utility>

namespace base::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using net::ip::tcp;

namespace {

// Deferred, not use_awaitable: an operation awaited this way needs no
// coroutine frame of its own (a keep-alive or long-polling connection always
// has one pending).
constexpr auto kTuple = net::as_tuple(net::deferred);
// File regions up to this size are read into the answer instead of sent with sendfile.
constexpr std::uint64_t kInlineFileBytes = 32 * 1024;
// The most one sendfile call moves. To a reader as fast as loopback, a single
// call would otherwise send a whole large file while every other connection of
// this thread waits.
constexpr std::size_t kSendfileChunk = 2 << 20;
// Body reads of at least this size get a read buffer of this size.
constexpr std::size_t kLargeBodyRead = 64 * 1024;
constexpr std::size_t kSmallBuffer = 4096;

// The Date header changes once a second; keep the text between calls.
std::string_view currentDate() {
    static thread_local std::time_t cachedAt = 0;
    static thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cachedAt = now;
        cached = httpDate(std::chrono::system_clock::from_time_t(now));
    }
    return cached;
}

Deadline after(Clock::time_point start, const Limit& limit) {
    if (!limit) {
        return std::nullopt;
    }
    return start + *limit;
}

}  // namespace

struct Server::State {
    State(net::io_context& i, ServerOptions o, Handler h)
        : ioc(i), opts(std::move(o)), handler(std::move(h)), acceptor(i) {}

    void logError(std::string_view msg) const {
        if (opts.logError) {
            opts.logError(msg);
        } else {
            std::fprintf(stderr, "http: %.*s\n", static_cast<int>(msg.size()), msg.data());
        }
    }

    net::io_context& ioc;
    ServerOptions opts;
    Handler handler;
    tcp::acceptor acceptor;
    bool shuttingDown = false;
    struct Conn;
    std::vector<Conn*> conns;
};

// CarriedRead is where the session waits for a read the client-gone watch
// started (see watchPeer). The read's handler owns it, so a read that never
// completes (its io_context destroyed) frees the waiting session with it.
struct CarriedRead {
    // Optional, and only ever emplaced: the move assignment of Boost 1.81's
    // any_completion_handler recurses without end.
    std::optional<net::any_completion_handler<void(boost::system::error_code, std::size_t)>> waiter;
};

// Conn is one client connection. Its single timer enforces whichever absolute
// deadline the current step has (header, body, write, idle); when it passes,
// the socket's operations are cancelled and timedOut is set.
struct Server::State::Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

    // arm sets the deadline of the current step. The timer is moved only when
    // the new deadline is earlier than its pending expiry: a later one is
    // noticed when the timer fires, so a busy connection moves it rarely.
    void arm(Deadline d) {
        armedFor = d;
        if (!d || (waitPending && timer.expiry() <= *d)) {
            return;
        }
        timer.expires_at(*d);
        startWait();
    }

    void startWait() {
        waitPending = true;
        timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
            auto c = w.lock();
            if (!c || ec == net::error::operation_aborted) {
                return;  // superseded by a new wait, or the connection is gone
            }
            c->waitPending = false;
            if (!c->armedFor) {
                return;
            }
            if (Clock::now() < *c->armedFor) {
                c->timer.expires_at(*c->armedFor);
                c->startWait();
                return;
            }
            c->timedOut = true;
            boost::system::error_code ignored;
            c->socket.cancel(ignored);
        });
    }

    tcp::socket socket;
    net::steady_timer timer;
    Deadline armedFor;
    bool waitPending = false;
    bool timedOut = false;
    beast::flat_buffer buffer;
    // The first bytes of the next request, read while the connection is idle
    // (no read buffer is kept then; see session).
    std::array<char, 128> opening{};
    // Where the client-gone watch peeks (see watchPeer).
    char peeked = 0;
    // A watch that reads into opening hands its read over to the session: while
    // it is pending, carried is alive (its handler owns it); once it has ended
    // with nobody waiting, carriedResult holds what it got.
    std::weak_ptr<CarriedRead> carried;
    std::optional<std::tuple<boost::system::error_code, std::size_t>> carriedResult;
    bool idle = true;
    bool hijacked = false;
    ContextPtr activeCtx;
};

namespace {

using Conn = Server::State::Conn;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

template <class Buffers>
net::awaitable<bool> writeBuffers(Conn& c, Buffers buffers, Deadline deadline) {
    c.arm(deadline);
    auto [ec, n] = co_await io::writeAll(c.socket, std::move(buffers));
    (void)n;
    co_return !ec && !c.timedOut;
}

net::awaitable<bool> writeAll(Conn& c, std::string_view data, Deadline deadline) {
    return writeBuffers(c, net::buffer(data.data(), data.size()), deadline);
}

net::awaitable<bool> sendFileRegion(Conn& c, const FileRegion& region, Deadline deadline) {
    auto& socket = c.socket;
    if (!socket.non_blocking()) {
        socket.non_blocking(true);
    }
    off_t off = static_cast<off_t>(region.offset);
    std::uint64_t remaining = region.length;
    while (remaining > 0) {
        std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kSendfileChunk));
        ssize_t n = ::sendfile(socket.native_handle(), region.file->fd, &off, chunk);
        if (n > 0) {
            remaining -= static_cast<std::uint64_t>(n);
            if (remaining > 0 && static_cast<std::size_t>(n) == chunk) {
                // The socket keeps taking it: let the other connections have a turn.
                co_await net::post(socket.get_executor(), net::deferred);
                if (c.timedOut || !socket.is_open()) {
                    co_return false;
                }
            }
            continue;
        }
        if (n == 0) {
            co_return false;  // the file shrank under us
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return false;
        }
        // One absolute deadline for the whole answer: progress does not extend it.
        c.arm(deadline);
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
        if (ec || c.timedOut) {
            co_return false;
        }
    }
    co_return true;
}

// ConnectionBody reads a request body through the connection's parser under
// the request's body deadline, and reports when the body has ended.
class ConnectionBody final : public BodyReader {
public:
    // A null parser is a request without a body.
    ConnectionBody(Conn& c, Parser* parser, Deadline deadline, bool expectContinue,
                   std::function<void()> onEnd)
        : c_(c),
          parser_(parser),
          deadline_(deadline),
          expectContinue_(expectContinue),
          onEnd_(std::move(onEnd)) {}

    void setDeadline(Deadline d) override { deadline_ = d; }

    net::awaitable<Result<std::size_t>> readSome(char* dst, std::size_t n) override {
        if (expectContinue_) {
            // The client waits for our go-ahead before it sends the body.
            expectContinue_ = false;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!co_await writeAll(c_, kContinue, deadline_)) {
                co_return Error::msg("write 100 Continue: connection failed");
            }
        }
        if (rawLeft_) {
            co_return Error::msg("read request body: the rest is being spliced");
        }
        // Beast reads no more than the buffer's free capacity: give a big
        // reader room for large reads (given back when the request ends).
        if (n >= kLargeBodyRead && c_.buffer.capacity() < kLargeBodyRead) {
            c_.buffer.reserve(kLargeBodyRead);
        }
        while (parser_ != nullptr && !parser_->is_done()) {
            auto& body = parser_->get().body();
            body.data = dst;
            body.size = n;
            c_.arm(deadline_);
            auto [ec, unused] =
                co_await bhttp::async_read_some(c_.socket, c_.buffer, *parser_, kTuple);
            (void)unused;
            if (c_.timedOut) {
                co_return Error("read request body: i/o timeout",
                                std::make_error_code(std::errc::timed_out));
            }
            if (ec == bhttp::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                co_return Error("read request body: " + ec.message(), ec);
            }
            std::size_t got = n - parser_->get().body().size;
            if (got > 0) {
                co_return got;
            }
        }
        ended();
        co_return std::size_t{0};
    }

    // The rest of a body with a known length, once nothing of it is buffered,
    // can go straight from the socket (see spliceTo).
    bool spliceable() const override {
        if (rawLeft_) {
            return true;
        }
        return parser_ != nullptr && !expectContinue_ && parser_->is_header_done() &&
               !parser_->is_done() && !parser_->chunked() && parser_->content_length_remaining() &&
               c_.buffer.size() == 0;
    }

    net::awaitable<Result<std::size_t>> spliceTo(int pipeFd, std::size_t n) override {
        if (!spliceable()) {
            co_return Error::msg("read request body: not spliceable now");
        }
        // From here on the parser is bypassed: this counts what is left.
        if (!rawLeft_) {
            rawLeft_ = *parser_->content_length_remaining();
        }
        while (*rawLeft_ > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *rawLeft_));
            ssize_t r = ::splice(c_.socket.native_handle(), nullptr, pipeFd, nullptr, want,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (r > 0) {
                *rawLeft_ -= static_cast<std::uint64_t>(r);
                if (*rawLeft_ == 0) {
                    ended();
                }
                co_return static_cast<std::size_t>(r);
            }
            if (r == 0) {
                co_return Error("read request body: " +
                                    bhttp::make_error_code(bhttp::error::partial_message).message(),
                                bhttp::make_error_code(bhttp::error::partial_message));
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                co_return Error::fromErrno("read request body", errno);
            }
            // The pipe has room (the caller's promise), so the socket is empty.
            c_.arm(deadline_);
            auto [ec] = co_await c_.socket.async_wait(tcp::socket::wait_read, kTuple);
            if (c_.timedOut) {
                co_return Error("read request body: i/o timeout",
                                std::make_error_code(std::errc::timed_out));
            }
            if (ec) {
                co_return Error("read request body: " + ec.message(), ec);
            }
        }
        ended();
        co_return std::size_t{0};
    }

    // complete tells whether the whole body has been read.
    bool complete() const { return parser_ == nullptr || parser_->is_done() || rawLeft_ == 0u; }

    ~ConnectionBody() override {
        // An idle keep-alive connection keeps only a small buffer.
        if (c_.buffer.capacity() >= kLargeBodyRead && c_.buffer.size() < kSmallBuffer) {
            c_.buffer.shrink_to_fit();
        }
    }

private:
    void ended() {
        if (onEnd_) {
            std::exchange(onEnd_, nullptr)();
        }
    }

    Conn& c_;
    Parser* parser_;
    Deadline deadline_;
    bool expectContinue_;
    std::function<void()> onEnd_;
    std::optional<std::uint64_t> rawLeft_;  // set once splicing began
};

// watchPeer ends the request's context when the client closes the connection
// while its request is being handled. Plain completion handlers, not
// coroutines: a long poll keeps one of these per waiting request.
//
// Usually the watch reads the first bytes of the next request into opening,
// and when the request has ended the session takes that read over as its idle
// read, so watching costs no system call of its own. When bytes of the next
// request are already buffered (a read now would put later bytes before
// them), or the request may switch protocols (the connection is handed over
// whole), it is a one-byte peek, cancelled when the request ends. Not a
// readiness wait, which would cost a system call per request to re-arm the
// descriptor.
void endIfClientGone(Conn& c, boost::system::error_code ec, std::size_t n) {
    // Bytes are the client's next request; we cannot tell more.
    if (c.activeCtx && n == 0 && ec != net::error::operation_aborted) {
        c.activeCtx->cancel();  // end of stream, or a failed connection
    }
}

void watchPeer(const std::shared_ptr<Conn>& c, bool carryOver) {
    if (!carryOver) {
        c->socket.async_receive(
            net::buffer(&c->peeked, 1), net::socket_base::message_peek,
            [w = std::weak_ptr<Conn>(c)](boost::system::error_code ec, std::size_t n) {
                if (auto conn = w.lock()) {
                    endIfClientGone(*conn, ec, n);
                }
            });
        return;
    }
    auto carried = std::make_shared<CarriedRead>();
    c->carried = carried;
    c->carriedResult.reset();
    c->socket.async_receive(net::buffer(c->opening),
                            [w = std::weak_ptr<Conn>(c), carried = std::move(carried)](
                                boost::system::error_code ec, std::size_t n) {
                                auto conn = w.lock();
                                if (!conn) {
                                    return;
                                }
                                endIfClientGone(*conn, ec, n);
                                if (carried->waiter) {
                                    auto waiter = std::move(*carried->waiter);
                                    carried->waiter.reset();
                                    std::move(waiter)(ec, n);
                                    return;
                                }
                                conn->carriedResult.emplace(ec, n);
                            });
}

// awaitCarried waits for the read a watch left running (see watchPeer). The
// waiting coroutine holds no reference to the CarriedRead, which would keep
// it, and so itself, alive when the read never ends.
auto awaitCarried(Conn& c) {
    return net::async_initiate<decltype(kTuple) const,
                               void(boost::system::error_code, std::size_t)>(
        [&c](auto handler) {
            if (auto carried = c.carried.lock()) {
                carried->waiter.emplace(std::move(handler));
            } else {
                net::post(c.socket.get_executor(),
                          net::append(std::move(handler), net::error::operation_aborted, 0));
            }
        },
        kTuple);
}

class ConnWriter;
net::awaitable<Status> flushWriter(ConnWriter& w);

// ConnWriter is the writer a handler gets: it collects the answer, and on
// flush (or at the end) puts it on the connection. Its coroutines are free
// functions: GCC 12 under UBSan miscompiles member coroutines of this class.
class ConnWriter final : public Response {
public:
    ConnWriter(Server::State& s, Conn& c, const Request& req, bool clientKeepAlive)
        : s_(s), c_(c), req_(req), keepAlive_(clientKeepAlive) {}

    net::awaitable<Status> flush() override { return flushWriter(*this); }

    Result<Hijacked> hijack() override {
        if (!committed_ || status() != 101 || failed_ || c_.hijacked) {
            return Error::msg("http: hijack needs a flushed 101 answer");
        }
        if (!c_.carried.expired() || c_.carriedResult) {
            // The connection is reading the next request (see watchPeer).
            return Error::msg("http: hijack needs a request that asked for an upgrade");
        }
        c_.hijacked = true;
        c_.arm(std::nullopt);
        auto data = c_.buffer.data();
        std::string buffered(static_cast<const char*>(data.data()), data.size());
        c_.buffer.consume(data.size());
        return Hijacked{std::move(c_.socket), std::move(buffered)};
    }

    void abort() override {
        failed_ = true;
        boost::system::error_code ec;
        c_.socket.close(ec);
    }

    // commit writes the status line and header fields into out_ and fixes the
    // framing: the collected body's length when whole, else chunked.
    bool commit(bool whole) {
        auto& fields = header();
        if (fields.refused()) {
            failed_ = true;
            return false;
        }
        committed_ = true;
        unsigned st = status() == 0 ? 200 : status();
        if (status() == 0) {
            writeHeader(st);
        }
        sendBody_ = bodyAllowed(st) && req_.method() != Verb::head;
        if (st == 101) {
            keepAlive_ = false;
        } else if (bodyAllowed(st)) {
            if (auto cl = fields["Content-Length"]; !cl.empty()) {
                declared_ = text::parseUint(cl);
            } else if (whole) {
                fields.set("Content-Length", std::to_string(bodySize()));
            } else if (sendBody_ && req_.version() >= 11) {
                fields.set("Transfer-Encoding", "chunked");
                chunked_ = true;
            } else {
                keepAlive_ = false;  // the end of the body is the end of the connection
            }
        }
        if (!fields.has("Date")) {
            fields.set("Date", currentDate());
        }
        if (!keepAlive_ && st != 101) {
            fields.set("Connection", "close");
        }
        out_.reserve(512 + (whole && bodySize() <= kInlineFileBytes ? bodySize() : 0));
        appendStatusLine(out_, st);
        fields.forEach([&](std::string_view name, std::string_view value) {
            out_ += name;
            out_ += ": ";
            out_ += value;
            out_ += "\r\n";
        });
        out_ += "\r\n";
        return true;
    }

    using Response::recycle;
    using Response::takePieces;

    Server::State& s_;
    Conn& c_;
    const Request& req_;
    bool keepAlive_;
    bool committed_ = false;
    bool failed_ = false;
    bool chunked_ = false;
    bool sendBody_ = true;
    std::optional<std::uint64_t> declared_;
    std::uint64_t sent_ = 0;
    std::string out_;
};

// sendPending writes the header (if still pending) and the body pieces; with
// last it ends a chunked body.
net::awaitable<bool> sendPending(ConnWriter& w, int last) {
    auto deadline = w.req_.writeDeadline();
    if (deadline && Clock::now() >= *deadline) {
        w.failed_ = true;
        co_return false;  // too late to answer: the client sees the connection end
    }
    auto pieces = w.takePieces();
    auto& c = w.c_;
    auto& out = w.out_;
    bool ok = true;
    for (auto& piece : pieces) {
        if (!ok || !w.sendBody_) {
            break;
        }
        if (auto* s = std::get_if<std::string>(&piece)) {
            w.sent_ += s->size();
            if (!w.chunked_ && &piece == &pieces.back()) {
                // The last piece goes out as it is, in one write with whatever
                // precedes it (the header, say), not copied behind it first.
                std::array<net::const_buffer, 2> both{net::buffer(out), net::buffer(*s)};
                ok = co_await writeBuffers(c, both, deadline);
                out.clear();
            } else {
                if (w.chunked_) {
                    appendChunkHeader(out, s->size());
                }
                out += *s;
                if (w.chunked_) {
                    out += "\r\n";
                }
            }
            w.recycle(std::move(*s));
            continue;
        }
        const auto& region = std::get<FileRegion>(piece);
        if (w.chunked_) {
            appendChunkHeader(out, region.length);
        }
        w.sent_ += region.length;
        if (region.length <= kInlineFileBytes) {
            // Small file regions go out with the header in one write.
            std::size_t old = out.size();
            out.resize(old + region.length);
            ssize_t got = ::pread(region.file->fd, out.data() + old, region.length,
                                  static_cast<off_t>(region.offset));
            ok = got == static_cast<ssize_t>(region.length);
        } else {
            // Cork the socket so the header and the file leave in full segments.
            int on = 1;
            ::setsockopt(c.socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            ok = co_await writeAll(c, out, deadline);
            out.clear();
            if (ok) {
                ok = co_await sendFileRegion(c, region, deadline);
            }
            int off = 0;
            ::setsockopt(c.socket.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        }
        if (w.chunked_) {
            out += "\r\n";
        }
    }
    if (ok && last != 0 && w.chunked_ && w.sendBody_) {
        out += "0\r\n\r\n";
    }
    if (ok && !out.empty()) {
        ok = co_await writeAll(c, out, deadline);
    }
    out.clear();
    if (!ok) {
        w.failed_ = true;
    }
    co_return ok;
}

net::awaitable<Status> flushWriter(ConnWriter& w) {
    if (w.failed_) {
        co_return Error::msg("http: connection failed");
    }
    if (!w.committed_ && !w.commit(false)) {
        co_return Error::msg("http: invalid header field in answer");
    }
    bool ok = co_await sendPending(w, 0);
    if (!ok) {
        co_return Error::msg("http: write answer: connection failed or too slow");
    }
    co_return Status{};
}

// finishWriter sends what is left of the answer; it reports whether the
// connection may serve another request.
net::awaitable<bool> finishWriter(ConnWriter& w, int bodyDone) {
    if (w.c_.hijacked || w.failed_) {
        co_return false;
    }
    if (!w.committed_) {
        w.keepAlive_ = w.keepAlive_ && bodyDone != 0;
        if (!w.commit(true)) {
            w.s_.logError("answer to " + w.req_.methodText() + " " + w.req_.path() +
                          " refused: invalid header field");
            co_return false;
        }
    }
    bool ok = co_await sendPending(w, 1);
    if (!ok) {
        co_return false;
    }
    if (w.declared_ && w.sent_ != *w.declared_ && w.sendBody_) {
        co_return false;  // the body did not match its length: the client must not wait
    }
    co_return w.keepAlive_&& bodyDone != 0;
}

// linger half-closes the connection and drops what the client still sends, so
// that an answer given before the body was read reaches it instead of a reset.
net::awaitable<void> linger(Conn& c, std::size_t maxBytes, std::chrono::milliseconds limit) {
    boost::system::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        co_return;
    }
    c.arm(Clock::now() + limit);
    std::size_t total = c.buffer.size();
    c.buffer.consume(c.buffer.size());
    std::vector<char> sink(16384);
    while (total < maxBytes) {
        auto [rec, n] = co_await c.socket.async_read_some(net::buffer(sink), kTuple);
        if (rec || c.timedOut) {
            break;
        }
        total += n;
    }
}

net::awaitable<bool> serveOne(std::shared_ptr<Server::State> s, std::shared_ptr<Conn> c,
                              Clock::time_point headerStart) {
    auto& socket = c->socket;
    auto executor = co_await net::this_coro::executor;
    const auto refuseWithin = Clock::now() + std::chrono::seconds(5);
    const auto& opts = s->opts;

    auto parser = std::make_unique<Parser>();
    parser->header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    c->arm(after(headerStart, opts.readHeaderTimeout));
    boost::system::error_code ec;
    if (!io::parseBufferedHeader(c->buffer, *parser, ec)) {
        std::tie(ec, std::ignore) =
            co_await bhttp::async_read_header(socket, c->buffer, *parser, kTuple);
    }
    if (ec || c->timedOut) {
        if (c->timedOut) {
            co_return false;
        }
        if (ec == bhttp::error::header_limit) {
            co_await writeAll(*c, simpleAnswer(431, "431 Request Header Fields Too Large"),
                              refuseWithin);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
            co_await writeAll(*c, simpleAnswer(400, "400 Bad Request"), refuseWithin);
        }
        co_return false;
    }

    auto& h = parser->get();
    if (unsigned refuse = checkRequestFraming(h); refuse != 0) {
        co_await writeAll(*c,
                          simpleAnswer(refuse, refuse == 501 ? "unsupported transfer encoding"
                                                             : "400 Bad Request"),
                          refuseWithin);
        co_return false;
    }
    std::string rawTarget(h.target().data(), h.target().size());
    auto target = parseTarget(rawTarget);
    if (!target) {
        co_await writeAll(*c, simpleAnswer(400, "400 Bad Request"), refuseWithin);
        co_return false;
    }

    // The request's context watches for the client going away, once the body has
    // been read (before that, bytes on the socket are the body).
    struct Watch {
        ContextPtr ctx;
        bool bodyDone = false;
        bool started = false;
        bool carryOver = false;
    } watch;
    const bool mayUpgrade = h.find(bhttp::field::upgrade) != h.end();
    auto maybeWatch = [&] {
        if (watch.ctx && watch.bodyDone && !watch.started) {
            watch.started = true;
            watch.carryOver = !mayUpgrade && c->buffer.size() == 0;
            watchPeer(c, watch.carryOver);
        }
    };
    auto contextFactory = [&]() -> ContextPtr {
        watch.ctx = Context::background(executor);
        c->activeCtx = watch.ctx;
        maybeWatch();
        return watch.ctx;
    };
    bool hasBody = !parser->is_done();
    watch.bodyDone = !hasBody;
    if (!hasBody && c->buffer.size() == 0) {
        // Nothing more to read for this request: a long poll need not keep
        // the read buffer (the next request gets a fresh one anyway).
        c->buffer.shrink_to_fit();
    }
    bool expectContinue = hasBody && h.version() == 11 &&
                          text::iequals(text::trimBlanks(h[bhttp::field::expect]), "100-continue");
    ConnectionBody body(*c, hasBody ? parser.get() : nullptr, after(headerStart, opts.readTimeout),
                        expectContinue, [&] {
                            watch.bodyDone = true;
                            maybeWatch();
                        });
    auto method = h.method();
    std::string methodText(h.method_string());
    unsigned version = h.version();
    bool clientKeepAlive = parser->keep_alive();
    // The fields move into the request; the parser keeps what it needs for the body.
    Request req(method, std::move(methodText), std::move(rawTarget), version, std::move(h.base()),
                std::move(target->path), std::move(target->query), hasBody, &body, nullptr,
                contextFactory);
    if (!hasBody) {
        parser.reset();  // all it held is in req now; a long poll need not keep it
    }
    req.setWriteDeadline(after(Clock::now(), opts.writeTimeout));

    // On the heap: kept in this coroutine's frame, the writer lost its write
    // deadline in GCC 12 builds (the deadline test shows it).
    auto writer = std::make_unique<ConnWriter>(*s, *c, req, clientKeepAlive && !s->shuttingDown);
    ConnWriter& w = *writer;
    bool threw = false;
    try {
        co_await s->handler(req, w);
    } catch (const std::exception& e) {
        threw = true;
        s->logError("handler for " + req.methodText() + " " + req.path() + " threw: " + e.what());
    }
    c->activeCtx.reset();
    if (watch.started && !watch.carryOver) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    }
    if (c->hijacked) {
        co_return false;
    }
    if (!socket.is_open()) {
        co_return false;
    }
    if (threw) {
        // Whatever the handler had collected is dropped; if it had already sent
        // part of an answer, only closing the connection tells the client.
        co_await writeAll(*c, simpleAnswer(500, "500 Internal Server Error\n"), refuseWithin);
        co_return false;
    }
    bool bodyDone = body.complete();
    bool keep = co_await finishWriter(w, bodyDone ? 1 : 0);
    if (!bodyDone && socket.is_open() && !c->hijacked) {
        co_await linger(*c, opts.lingerBytes, opts.lingerTime);
        co_return false;
    }
    co_return keep && !s->shuttingDown;
}

net::awaitable<void> session(std::shared_ptr<Server::State> s, std::shared_ptr<Conn> c) {
    s->conns.push_back(c.get());
    struct Untrack {
        Server::State& s;
        Conn* c;
        ~Untrack() { s.conns.erase(std::remove(s.conns.begin(), s.conns.end(), c), s.conns.end()); }
    } untrack{*s, c.get()};

    auto& socket = c->socket;
    bool first = true;
    while (!s->shuttingDown) {
        // Wait for the start of the next request with no parser or read buffer
        // allocated, so an idle connection costs little. A small read, not a
        // readiness wait: Asio re-arms the descriptor (a system call) for
        // every wait, while a read goes straight to the socket when the
        // request is already there and otherwise waits on the standing
        // registration.
        Clock::time_point headerStart = Clock::now();
        if (c->buffer.size() == 0) {
            c->buffer.shrink_to_fit();
            c->idle = true;
            c->arm(after(headerStart, first ? s->opts.readHeaderTimeout : s->opts.idleTimeout));
            boost::system::error_code ec;
            std::size_t n = 0;
            if (c->carriedResult) {
                std::tie(ec, n) = *std::exchange(c->carriedResult, std::nullopt);
            } else if (!c->carried.expired()) {
                std::tie(ec, n) = co_await awaitCarried(*c);
            } else {
                std::tie(ec, n) = co_await socket.async_receive(net::buffer(c->opening), kTuple);
            }
            c->idle = false;
            if (ec || c->timedOut || s->shuttingDown) {
                break;
            }
            auto into = c->buffer.prepare(n);
            std::memcpy(into.data(), c->opening.data(), n);
            c->buffer.commit(n);
            if (!first) {
                headerStart = Clock::now();
            }
        }
        first = false;
        if (!co_await serveOne(s, c, headerStart)) {
            break;
        }
    }
    c->arm(std::nullopt);
    if (!c->hijacked) {
        boost::system::error_code ec;
        if (c->timedOut) {
            // A client too slow for its deadline also gets none of what is still
            // queued in the kernel: reset the connection instead of draining it.
            socket.set_option(net::socket_base::linger(true, 0), ec);
            socket.close(ec);
            co_return;
        }
        socket.shutdown(tcp::socket::shutdown_send, ec);
        socket.close(ec);
    }
}

}  // namespace

Server::Server(net::io_context& ioc, ServerOptions opts, Handler handler)
    : state_(std::make_shared<State>(ioc, std::move(opts), std::move(handler))) {}

Server::~Server() {
    close();
}

std::error_code Server::serverClosed() {
    return std::make_error_code(std::errc::operation_canceled);
}

Status Server::listen(std::string_view address) {
    auto hp = splitHostPort(address);
    std::string where = "listen tcp " + std::string(address);
    if (!hp) {
        return wrap(hp.error(), where);
    }
    auto [host, port] = *hp;
    boost::system::error_code ec;
    net::ip::address ip;
    auto& acceptor = state_->acceptor;
    if (host.empty()) {
        ip = net::ip::address_v4::any();
    } else {
        ip = net::ip::make_address(host, ec);
        if (ec) {
            tcp::resolver resolver(state_->ioc);
            auto results = resolver.resolve(host, std::to_string(port), ec);
            if (ec || results.empty()) {
                return Error::msg(where + ": lookup " + host + ": no such host");
            }
            ip = results.begin()->endpoint().address();
        }
    }
    tcp::endpoint ep(ip, port);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
        return Error(where + ": socket: " + ec.message(), ec);
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) {
        acceptor.close();
        return Error(where + ": bind: " + ec.message(), ec);
    }
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.close();
        return Error(where + ": listen: " + ec.message(), ec);
    }
    return {};
}

tcp::endpoint Server::localEndpoint() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec);
}

net::awaitable<Status> Server::serve() {
    auto s = state_;
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        auto [ec, socket] = co_await s->acceptor.async_accept(kTuple);
        if (s->shuttingDown || !s->acceptor.is_open()) {
            co_return Error("http: Server closed", serverClosed());
        }
        if (ec) {
            if (ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
                ec == net::error::not_socket) {
                co_return Error("accept tcp: " + ec.message(), ec);
            }
            // Out of descriptors or memory, or a connection that died in the
            // backlog: wait a little, longer each time, and accept again.
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(backoff * 2, std::chrono::milliseconds(1000));
            net::steady_timer t(s->ioc, backoff);
            co_await t.async_wait(kTuple);
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        spawnLogged(
            s->ioc, session(s, std::make_shared<Conn>(std::move(socket))),
            [s](std::string_view msg) { s->logError(msg); }, "http connection");
    }
}

net::awaitable<Status> Server::shutdown(std::chrono::milliseconds limit) {
    auto s = state_;
    s->shuttingDown = true;
    boost::system::error_code ec;
    s->acceptor.close(ec);
    for (auto* c : s->conns) {
        if (c->idle) {
            c->socket.cancel(ec);
        }
    }
    auto deadline = Clock::now() + limit;
    net::steady_timer timer(s->ioc);
    while (!s->conns.empty()) {
        if (Clock::now() >= deadline) {
            co_return Error::msg("context deadline exceeded");
        }
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(kTuple);
    }
    co_return Status{};
}

void Server::close() {
    auto& s = *state_;
    s.shuttingDown = true;
    boost::system::error_code ec;
    s.acceptor.close(ec);
    for (auto* c : s.conns) {
        if (c->activeCtx) {
            c->activeCtx->cancel();
        }
        c->socket.shutdown(tcp::socket::shutdown_both, ec);
        c->socket.close(ec);
        c->timer.cancel();
    }
}

}  // namespace base::http
