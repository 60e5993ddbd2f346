#include "base/http_server.hpp"

#include "base/http_server_answer.hpp"
#include "base/http_server_body.hpp"
#include "base/http_server_conn.hpp"
#include "base/http_url.hpp"
#include "base/http_wire.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

namespace base::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using net::ip::tcp;
using server::Conn;
using server::CarriedRead;
using server::ConnectionBody;
using server::ConnWriter;
using server::kDeferTuple;
using server::Parser;
using server::Phase;

namespace {

// A header is read this much at a time.
constexpr std::size_t kHeaderRead = 4096;

Deadline after(Clock::time_point start, const Limit& limit) {
    if (!limit) {
        return std::nullopt;
    }
    return start + *limit;
}

}  // namespace

namespace {

// ServerConn is a connection of this server. It keeps the server's state, so
// that the connection leaves the server's list whenever it ends, also with
// its io_context.
struct ServerConn final : Conn {
    ServerConn(std::shared_ptr<Server::State> state, server::Socket accepted)
        : Conn(std::move(accepted)), s(std::move(state)), since(Clock::now()) {}
    ~ServerConn();

    std::shared_ptr<Server::State> s;
    // The first request's header limit runs from the connection's start.
    Clock::time_point since;
    bool first = true;
    bool tracked = true;
};

// Wake is a connection whose next request has begun, handed to a worker: the
// bytes of it in opening, and where its header limit runs from.
struct Wake {
    std::shared_ptr<ServerConn> c;
    std::size_t opened = 0;
    Clock::time_point headerStart;
};

}  // namespace

struct Server::State {
    State(net::io_context& i, ServerOptions o, Handler h)
        : ioc(i), opts(std::move(o)), handler(std::move(h)), acceptor(i), drained(i) {
        shared.log = [this](std::string_view msg) { logError(msg); };
        shared.blocking = opts.blocking;
        shared.idle = opts.idleTimeout;
    }

    void logError(std::string_view msg) const {
        if (opts.logError) {
            opts.logError(msg);
        } else {
            std::fprintf(stderr, "http: %.*s\n", static_cast<int>(msg.size()), msg.data());
        }
    }

    void untrack(Conn* c) {
        conns.erase(std::remove(conns.begin(), conns.end(), c), conns.end());
        if (shuttingDown && conns.empty()) {
            drained.cancel();  // wakes a shutdown waiting for the last connection
        }
    }

    net::io_context& ioc;
    ServerOptions opts;
    Handler handler;
    server::Shared shared;
    tcp::acceptor acceptor;
    // A shutdown waits on it until its limit; the last connection to go cancels it.
    net::steady_timer drained;
    bool shuttingDown = false;
    std::vector<Conn*> conns;
    // Workers waiting for a connection whose next request has begun (see
    // worker): an idle connection keeps no coroutine of its own. Only ever
    // emplaced and taken from the back: the move assignment of Boost 1.81's
    // any_completion_handler recurses without end.
    std::vector<net::any_completion_handler<void(Wake)>> parked;
};

namespace {

// foldedLine finds an obsolete line folding in a header block: a line that
// begins with a blank continues the field before it. The parser would join
// the two, so a value could mean what no single line of it says.
bool foldedLine(std::string_view head) {
    for (auto at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
         at = head.find('\n', at + 1)) {
        if (head[at + 1] == ' ' || head[at + 1] == '\t') {
            return true;
        }
    }
    return false;
}

// folded tells whether the lines a put took hold a folding. Beast takes a
// header line by line as it comes (a field only once the next line shows it
// ended), so each put's lines are checked: a header that came in pieces is
// held to the rule as a whole one is.
bool folded(const boost::system::error_code& ec, std::string_view taken) {
    return (!ec || ec == bhttp::error::need_more) && foldedLine(taken);
}

// parseBuffered runs the parser over what is already buffered; it reports
// whether that settled the header (whole, or failed with ec).
bool parseBuffered(Conn& c, Parser& parser, boost::system::error_code& ec) {
    while (c.buffer.size() > 0 && !parser.is_header_done()) {
        auto data = c.buffer.data();
        std::size_t used = parser.put(data, ec);
        if (folded(ec, {static_cast<const char*>(data.data()), used})) {
            ec = bhttp::error::bad_value;
        }
        c.buffer.consume(used);
        if (ec == bhttp::error::need_more) {
            ec = {};
            return false;
        }
        if (ec) {
            return true;
        }
    }
    return parser.is_header_done();
}

// parseOpening parses the first bytes of a request where the idle read put
// them; what the parser leaves (the part of a header that needs more, a
// body's first bytes, the next request) goes to the read buffer. Usually the
// whole request is there, and the buffer is never allocated.
void parseOpening(Conn& c, std::size_t n, Parser& parser, boost::system::error_code& ec) {
    // Even when it needs more, the parser may have taken whole lines.
    std::size_t used = parser.put(net::buffer(c.opening.data(), n), ec);
    if (folded(ec, {c.opening.data(), used})) {
        ec = bhttp::error::bad_value;
    } else if (ec == bhttp::error::need_more) {
        ec = {};
    }
    if (!ec && used < n) {
        auto into = c.buffer.prepare(n - used);
        std::memcpy(into.data(), c.opening.data() + used, n - used);
        c.buffer.commit(n - used);
    }
}

// readHeader reads and parses a request header, starting with what is
// already buffered, as a step of the reading-header phase the caller began.
net::awaitable<boost::system::error_code> readHeader(Conn& c, Parser& parser) {
    boost::system::error_code ec;
    for (;;) {
        if (parseBuffered(c, parser, ec)) {
            co_return ec;
        }
        auto [rec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kHeaderRead), kDeferTuple);
        c.buffer.commit(n);
        if (c.expired()) {
            co_return net::error::timed_out;
        }
        if (rec == net::error::eof) {
            parser.put_eof(ec);
            co_return ec ? ec : bhttp::error::end_of_stream;
        }
        if (rec) {
            co_return rec;
        }
    }
}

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
    c->carriedDone.reset();
    // This read may go on as the idle connection's (see ExactAllocator).
    c->socket.async_receive(net::buffer(c->opening),
                            server::exactly([w = std::weak_ptr<Conn>(c), carried = std::move(carried)](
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
                                carried->ec = ec;
                                carried->n = n;
                                conn->carriedDone = carried;
                            }));
}

// linger half-closes the connection and drops what the client still sends, so
// that an answer given before the body was read reaches it instead of a reset.
net::awaitable<void> linger(Conn& c, std::size_t maxBytes, std::chrono::milliseconds limit) {
    boost::system::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        co_return;
    }
    c.enter(Phase::lingering, Clock::now() + limit);
    std::size_t total = c.buffer.size();
    c.buffer.consume(c.buffer.size());
    std::vector<char> sink(16384);
    while (total < maxBytes) {
        auto [rec, n] = co_await c.socket.async_read_some(net::buffer(sink), kDeferTuple);
        if (rec || c.expired()) {
            break;
        }
        total += n;
    }
}

// refuse answers a request the server will not hand to its handler, and ends
// the connection.
net::awaitable<bool> refuse(Conn& c, unsigned status, std::string_view body) {
    co_await server::writeAll(c, simpleAnswer(status, body), Clock::now() + std::chrono::seconds(5));
    co_return false;
}

// Exchange is one request and its answer once the header has been read: the
// request with its body, the writer, and the client-gone watch. One object on
// the heap: as locals, they made the serving coroutine's frame too large for
// Asio's frame cache, and each request then paid for fresh frames.
struct Exchange {
    // The request's context watches for the client going away, once the body
    // has been read (before that, bytes on the socket are the body).
    struct Watch {
        ContextPtr ctx;
        bool bodyDone = false;
        bool started = false;
        bool carryOver = false;
        bool mayUpgrade = false;
    };

    // The head's parts are taken out by the caller first: the fields move
    // into the request, and the method's text may be held in them.
    struct Head {
        Verb method;
        std::string methodText;
        std::string rawTarget;
        unsigned version;
        bool keepAlive;
        Target target;
    };

    Exchange(Server::State& s, const std::shared_ptr<Conn>& conn, Parser& parser, bool hasBody,
             Deadline bodyDeadline, bool expectContinue, Head&& head)
        : c(conn),
          body(*conn, hasBody ? &parser : nullptr, bodyDeadline, expectContinue,
               [this] {
                   watch.bodyDone = true;
                   maybeWatch();
               }),
          req(head.method, std::move(head.methodText), std::move(head.rawTarget), head.version,
              std::move(parser.get().base()), std::move(head.target.path),
              std::move(head.target.query), hasBody, &body, nullptr,
              [this] { return makeContext(); }),
          writer(s.shared, *conn, req, head.keepAlive) {
        watch.bodyDone = !hasBody;
    }

    void maybeWatch() {
        if (watch.ctx && watch.bodyDone && !watch.started) {
            watch.started = true;
            watch.carryOver = !watch.mayUpgrade && c->buffer.size() == 0;
            watchPeer(c, watch.carryOver);
        }
    }
    ContextPtr makeContext() {
        watch.ctx = Context::background(c->socket.get_executor());
        c->activeCtx = watch.ctx;
        maybeWatch();
        return watch.ctx;
    }

    const std::shared_ptr<Conn>& c;
    Watch watch;
    ConnectionBody body;
    Request req;
    // On the heap with the rest: kept in a coroutine's frame, the writer lost
    // its write deadline in GCC 12 builds (the deadline test shows it).
    ConnWriter writer;
};

// accept checks a request whose header has been read and prepares its
// exchange; a refused one gets the status to answer with instead.
std::unique_ptr<Exchange> accept(Server::State& s, const std::shared_ptr<Conn>& c, Parser& parser,
                                 Clock::time_point headerStart, unsigned& refused) {
    auto& h = parser.get();
    if (refused = checkRequestFraming(h); refused != 0) {
        return nullptr;
    }
    std::string rawTarget(h.target().data(), h.target().size());
    auto target = parseTarget(rawTarget);
    if (!target) {
        refused = 400;
        return nullptr;
    }
    const bool mayUpgrade = h.find(bhttp::field::upgrade) != h.end();
    bool hasBody = !parser.is_done();
    if (!hasBody && c->buffer.size() == 0) {
        // Nothing more to read for this request: a long poll need not keep
        // the read buffer (the next request gets a fresh one anyway).
        c->buffer.shrink_to_fit();
    }
    bool expectContinue = hasBody && h.version() == 11 &&
                          text::iequals(text::trimBlanks(h[bhttp::field::expect]), "100-continue");
    Exchange::Head head{h.method(), std::string(h.method_string()), std::move(rawTarget),
                        h.version(), parser.keep_alive(), std::move(*target)};
    // The fields move into the request; the parser keeps what it needs for the body.
    auto x = std::make_unique<Exchange>(s, c, parser, hasBody,
                                        after(headerStart, s.opts.readTimeout), expectContinue,
                                        std::move(head));
    x->watch.mayUpgrade = mayUpgrade;
    if (s.opts.writeTimeout) {
        x->req.setWriteDeadline(Clock::now() + *s.opts.writeTimeout);
    }
    return x;
}

// serveOne reads one request, runs its handler and finishes its answer; it
// reports whether the connection may serve another.
net::awaitable<bool> serveOne(std::shared_ptr<Server::State> s, std::shared_ptr<Conn> c,
                              Clock::time_point headerStart, std::size_t opened) {
    auto parser = std::make_unique<Parser>();
    parser->header_limit(static_cast<std::uint32_t>(s->opts.maxHeaderBytes));
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    c->enter(Phase::readingHeader, after(headerStart, s->opts.readHeaderTimeout));
    boost::system::error_code ec;
    if (opened > 0) {
        parseOpening(*c, opened, *parser, ec);
    }
    // The coroutine only when bytes must still come.
    if (!ec && !parseBuffered(*c, *parser, ec)) {
        ec = co_await readHeader(*c, *parser);
    }
    unsigned refused = 0;
    std::unique_ptr<Exchange> x;
    if (ec) {
        if (ec == bhttp::error::header_limit) {
            refused = 431;
        } else if (ec.category() ==
                       bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
            refused = 400;
        } else {
            co_return false;
        }
    } else {
        // The handler keeps its own budgets; the connection's limits are those
        // of each body read and answer write it makes.
        c->enter(Phase::inHandler, std::nullopt);
        x = accept(*s, c, *parser, headerStart, refused);
        if (x && !x->req.hasBody()) {
            parser.reset();  // all it held is in the request now; a long poll need not keep it
        }
    }
    bool threw = false;
    if (x) {
        try {
            co_await s->handler(x->req, x->writer);
        } catch (const std::exception& e) {
            threw = true;
            s->logError("handler for " + x->req.methodText() + " " + x->req.path() +
                        " threw: " + e.what());
        }
        c->activeCtx.reset();
        if (x->writer.hijacked()) {
            co_return false;
        }
        if (x->watch.started && !x->watch.carryOver) {
            boost::system::error_code ignored;
            c->socket.cancel(ignored);
        }
        if (!c->socket.is_open()) {
            co_return false;
        }
        if (threw) {
            // Whatever the handler had collected is dropped; if it had already
            // sent part of an answer, only closing the connection tells the client.
            refused = 500;
        }
    }
    if (refused != 0) {
        co_await refuse(*c, refused,
                        refused == 431   ? "431 Request Header Fields Too Large"
                        : refused == 501 ? "unsupported transfer encoding"
                        : refused == 500 ? "500 Internal Server Error\n"
                                         : "400 Bad Request");
        co_return false;
    }
    bool bodyDone = x->body.complete();
    bool keep = co_await server::finishWriter(x->writer, bodyDone ? 1 : 0);
    if (!bodyDone && c->socket.is_open()) {
        co_await linger(*c, s->opts.lingerBytes, s->opts.lingerTime);
        co_return false;
    }
    co_return keep && !s->shuttingDown;
}

// A worker parked for a connection gives up once this many others are
// parked: the workers kept follow the requests in progress at once, not the
// connections.
constexpr std::size_t kMaxParked = 8;

void awaitNext(std::shared_ptr<ServerConn> c);

// finish ends a connection the server is done with, unless the handler took
// it over (after a 101 answer), and takes it off the server's list.
void finish(ServerConn& c, bool handedOver) {
    c.enter(Phase::idle, std::nullopt);
    if (c.tracked) {
        c.tracked = false;
        c.s->untrack(&c);
    }
    if (handedOver) {
        return;
    }
    boost::system::error_code ec;
    if (c.resetOnClose()) {
        // A client too slow for its deadline also gets none of what is still
        // queued in the kernel: reset the connection instead of draining it.
        c.socket.set_option(net::socket_base::linger(true, 0), ec);
        c.socket.close(ec);
        return;
    }
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    c.socket.close(ec);
}

ServerConn::~ServerConn() {
    if (tracked) {
        s->untrack(this);  // ended with its io_context, never finished
    }
}

net::awaitable<void> worker(Wake w);

// begun hands a connection whose next request has begun to a parked worker,
// which serves it at once, or to a new one.
void begun(Wake w) {
    auto& s = *w.c->s;
    if (!s.parked.empty()) {
        auto resume = std::move(s.parked.back());
        s.parked.pop_back();
        std::move(resume)(std::move(w));
        return;
    }
    auto state = w.c->s;
    spawnLogged(
        s.ioc, worker(std::move(w)), [state](std::string_view msg) { state->logError(msg); },
        "http connection");
}

// park waits, as a parked worker, for the next connection whose request has
// begun. The parked worker keeps no reference to the server's state, which
// keeps it: when the state goes, so does the worker.
auto park(std::shared_ptr<Server::State> s) {
    return net::async_initiate<decltype(net::deferred) const, void(Wake)>(
        [](auto handler, std::shared_ptr<Server::State> state) {
            state->parked.emplace_back(std::move(handler));
        },
        net::deferred, std::move(s));
}

// onOpening is where the idle read of a connection ends: the start of the next
// request, or the end of the connection.
void onOpening(std::shared_ptr<ServerConn> c, boost::system::error_code ec, std::size_t n) {
    if (ec || c->expired() || c->s->shuttingDown) {
        finish(*c, false);
        return;
    }
    // The first request's header limit runs from the connection's start, a
    // later one's from its first byte.
    auto headerStart = c->first ? c->since : Clock::now();
    c->first = false;
    begun(Wake{std::move(c), n, headerStart});
}

// awaitNext waits for the start of the next request with no coroutine, parser
// or read buffer, so an idle connection costs little: the small read into
// opening has a plain completion handler. A read, not a readiness wait: Asio
// re-arms the descriptor (a system call) for every wait, while a read goes
// straight to the socket when the request is already there and otherwise
// waits on the standing registration. A read that the client-gone watch left
// running is taken over instead (see watchPeer); one that has ended with
// nobody waiting is taken by the worker before it gets here.
void awaitNext(std::shared_ptr<ServerConn> c) {
    c->buffer.shrink_to_fit();
    const auto& opts = c->s->opts;
    c->enter(Phase::idle, after(c->first ? c->since : Clock::now(),
                                c->first ? opts.readHeaderTimeout : opts.idleTimeout));
    if (auto carried = c->carried.lock()) {
        carried->waiter.emplace(server::exactly([c](boost::system::error_code ec,
                                                    std::size_t n) mutable {
            onOpening(std::move(c), ec, n);
        }));
        return;
    }
    auto& socket = c->socket;
    auto into = net::buffer(c->opening);  // before c moves into the handler
    // The read stays pending while the connection is idle (see ExactAllocator).
    socket.async_receive(into, server::exactly([c = std::move(c)](boost::system::error_code ec,
                                                                  std::size_t n) mutable {
                             onOpening(std::move(c), ec, n);
                         }));
}

// worker serves connections whose next request has begun, each until it is
// idle again or ends, and then waits, parked, for another.
net::awaitable<void> worker(Wake w) {
    for (;;) {
        auto c = std::move(w.c);
        auto s = c->s;
        std::size_t opened = w.opened;
        Clock::time_point headerStart = w.headerStart;
        for (;;) {
            if (!co_await serveOne(s, c, headerStart, opened)) {
                finish(*c, c->phase() == Phase::upgraded);
                break;
            }
            if (c->buffer.size() == 0 && c->carriedDone) {
                // The watch's read ended with the request: it is the next
                // request's start, or the end.
                auto done = std::exchange(c->carriedDone, nullptr);
                auto ec = done->ec;
                auto n = done->n;
                if (ec || s->shuttingDown) {
                    finish(*c, false);
                    break;
                }
                opened = n;
                headerStart = Clock::now();
                continue;
            }
            if (c->buffer.size() > 0) {
                opened = 0;  // the next request is buffered already
                headerStart = Clock::now();
                continue;
            }
            awaitNext(std::move(c));
            break;
        }
        c.reset();
        // Closing, the server keeps no workers (and a closed one is not there
        // to keep this one): this one ends.
        if (s->shuttingDown || s->parked.size() >= kMaxParked) {
            co_return;
        }
        w = co_await park(std::move(s));
        if (!w.c) {
            co_return;
        }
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
        auto [ec, socket] = co_await s->acceptor.async_accept(s->ioc, kDeferTuple);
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
            co_await t.async_wait(kDeferTuple);
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<ServerConn>(s, std::move(socket));
        s->conns.push_back(c.get());
        awaitNext(std::move(c));
    }
}

net::awaitable<Status> Server::shutdown(std::chrono::milliseconds limit) {
    auto s = state_;
    s->shuttingDown = true;
    s->shared.closing = true;
    boost::system::error_code ec;
    s->acceptor.close(ec);
    for (auto* c : s->conns) {
        if (c->phase() == Phase::idle) {
            c->socket.cancel(ec);
        }
    }
    s->parked.clear();  // the parked workers end
    // The last connection to go cancels the wait (see State::untrack).
    s->drained.expires_after(limit);
    while (!s->conns.empty()) {
        auto [waited] = co_await s->drained.async_wait(kDeferTuple);
        if (!waited && !s->conns.empty()) {
            co_return Error::msg("context deadline exceeded");
        }
    }
    co_return Status{};
}

void Server::close() {
    auto& s = *state_;
    s.shuttingDown = true;
    s.shared.closing = true;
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
    s.parked.clear();  // the parked workers end
}

}  // namespace base::http
