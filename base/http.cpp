/*
 * Serves HTTP/1.x on Boost.Asio coroutines with Beast as the parser. serve() accepts sockets and
 * spawns a session per connection; the session calls serveOne for one request after another until
 * the connection must end. serveOne reads and checks the header, runs the handler on a Request and
 * a Response, and writes the answer only after the handler returns, while body bytes are pulled
 * from the socket as the handler asks for them. Sessions, shutdown() and close() share conns_ and
 * shuttingDown_ without a lock, so they must run on one thread at a time.
 */
#include "base/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

namespace base::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

// Makes awaited operations return their error code in a tuple instead of throwing, so callers
// below test ec after each co_await.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// File regions up to this size are read into the answer instead of sent with sendfile.
constexpr std::uint64_t kInlineFileBytes = 32 * 1024;

std::string_view trimBlank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The size test has to come first, because std::equal reads as many characters from b as a has.
// The casts keep bytes above 0x7f from reaching tolower as negative values.
bool iequalsAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The Date header changes once a second; keep the text between calls.
std::string_view currentDate() {
    // Each thread has its own copy, so no lock is needed. The returned view is good only until a
    // later call on the same thread rebuilds the text.
    static thread_local std::time_t cachedAt = 0;
    static thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cachedAt = now;
        cached = httpDate(std::chrono::system_clock::from_time_t(now));
    }
    return cached;
}

// Informational answers, 204 and 304 have no body in HTTP. serveOne uses this both to leave out
// the body and to avoid adding a Content-Length.
bool bodyAllowed(unsigned status) {
    return !(status < 200 || status == 204 || status == 304);
}

// Returns -1 for a character that is not a hex digit, which percentDecode turns into a failure.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Decodes form-style text: "a%20b+c" gives "a b c". Because "+" becomes a blank, this fits query
// strings and not paths. A broken escape fails the whole text rather than being passed through.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Both digits must lie inside the text: in "%41" i + 2 is 2 and the size 3, which
            // passes, while "%4" has size 2 and is refused.
            if (i + 2 >= s.size()) {
                return std::nullopt;
            }
            int hi = hexValue(s[i + 1]);
            int lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- Request ---------------------------------------------------------------------------

Request::Request(Verb method, std::string methodText, std::string target, unsigned version,
                 Fields fields, std::string path, std::string rawQuery, bool hasBody,
                 BodyReader* body, ContextPtr ctx, std::function<ContextPtr()> contextFactory)
    : method_(method),
      methodText_(std::move(methodText)),
      target_(std::move(target)),
      version_(version),
      fields_(std::move(fields)),
      path_(std::move(path)),
      rawQuery_(std::move(rawQuery)),
      hasBody_(hasBody),
      body_(body),
      ctx_(std::move(ctx)),
      contextFactory_(std::move(contextFactory)) {}

// Gives the first field of that name, in any letter case. A missing field and one with an empty
// value both come back empty; headerCount tells them apart. The view points into fields_, so it
// must not outlive the request.
std::string_view Request::header(std::string_view name) const {
    auto it = fields_.find(name);
    if (it == fields_.end()) {
        return {};
    }
    return {it->value().data(), it->value().size()};
}

std::size_t Request::headerCount(std::string_view name) const {
    return fields_.count(name);
}

// Returns the first value for the key that decodes. With "a=1&b&a=2", "a" gives "1", "b" gives an
// empty string and "c" gives nullopt.
std::optional<std::string> Request::queryValue(std::string_view key) const {
    // Query parameters as forms write them: "&"-separated, "+" for a blank.
    std::string_view rest = rawQuery_;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        // Without an "&" amp is npos, and substr then takes all that is left.
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        auto eq = pair.find('=');
        // The key is decoded before it is compared, so "%61=1" is found under "a". A key that
        // cannot be decoded is passed over.
        auto k = percentDecode(pair.substr(0, eq));
        if (!k || *k != key) {
            continue;
        }
        if (eq == std::string_view::npos) {
            return std::string();
        }
        auto v = percentDecode(pair.substr(eq + 1));
        // A value with a broken escape does not end the search: "a=%zz&a=2" gives "2".
        if (v) {
            return v;
        }
    }
    return std::nullopt;
}

// Returns nullopt both when the header is absent, as in a chunked request, and when it is not a
// plain decimal number that fits 64 bits.
std::optional<std::uint64_t> Request::contentLength() const {
    auto v = header("Content-Length");
    if (v.empty()) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    auto res = std::from_chars(v.data(), v.data() + v.size(), n);
    // Requiring the parse to stop at the very end refuses text such as "12x", of which from_chars
    // would accept the first two digits.
    if (res.ec != std::errc() || res.ptr != v.data() + v.size()) {
        return std::nullopt;
    }
    return n;
}

// Collects the body up to max bytes. A longer body comes back cut at max with no error, so a
// caller that must detect excess has to ask for more than it accepts.
net::awaitable<Result<std::string>> Request::readBody(std::size_t max) {
    std::string out;
    if (!hasBody_ || body_ == nullptr) {
        co_return out;
    }
    while (out.size() < max) {
        std::size_t old = out.size();
        // Growing in steps of at most 16384 ties memory to what arrives, not to max. With max
        // 20000 and full reads, the steps are 16384 and then 3616.
        std::size_t want = std::min<std::size_t>(max - old, 16384);
        out.resize(old + want);
        auto n = co_await body_->readSome(out.data() + old, want);
        if (!n) {
            co_return n.error();
        }
        // A read may fill only part of the space, so the string is cut back to the bytes received
        // before the next step.
        out.resize(old + *n);
        if (*n == 0) {
            break;
        }
    }
    co_return out;
}

// ---- Headers ----------------------------------------------------------------------------

void Headers::add(std::string_view name, std::string_view value) {
    // Entries hold offsets rather than pointers, because appending can move the arena. Adding
    // "Date" with value "x" to an empty arena records the name at 0 with length 4 and the value at
    // 4 with length 1. Offsets are 32 bits wide, so the arena must stay below 4 GiB.
    auto off = static_cast<std::uint32_t>(arena_.size());
    arena_.append(name);
    arena_.append(value);
    entries_.push_back(Entry{off, static_cast<std::uint32_t>(name.size()),
                             off + static_cast<std::uint32_t>(name.size()),
                             static_cast<std::uint32_t>(value.size()), true});
}

// Marks every match as dead and leaves its text in the arena, so the offsets of the other entries
// stay right. Lookups must therefore test live.
void Headers::erase(std::string_view name) {
    for (auto& e : entries_) {
        if (e.live && iequalsAscii(text(e.name, e.nameLen), name)) {
            e.live = false;
        }
    }
}

std::size_t Headers::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : entries_) {
        // The condition adds 1 for a live match and 0 otherwise.
        n += e.live && iequalsAscii(text(e.name, e.nameLen), name);
    }
    return n;
}

// The first live entry wins. An empty result may mean either no such header or an empty value.
std::string_view Headers::operator[](std::string_view name) const {
    for (const auto& e : entries_) {
        if (e.live && iequalsAscii(text(e.name, e.nameLen), name)) {
            return text(e.value, e.valueLen);
        }
    }
    return {};
}

// ---- Response --------------------------------------------------------------------------

FileHandle::~FileHandle() {
    // A negative fd means that no file is held. Otherwise the handle owns the descriptor and
    // closes it here, so it must outlive any region still being sent.
    if (fd >= 0) {
        ::close(fd);
    }
}

// The first status wins, and 0 means that none is set yet. A call after write() or writeFile() has
// no effect, since both settle on 200 when nothing was chosen before.
void Response::writeHeader(unsigned status) {
    if (status_ == 0) {
        status_ = status;
    }
}

// Text is kept in memory until the handler has returned. Even an empty write fixes the status.
void Response::write(std::string_view data) {
    writeHeader(200);
    if (data.empty()) {
        return;
    }
    if (!pieces_.empty()) {
        // Text joins the last piece only if that is text too. After a file region a new piece
        // begins, which keeps the body in the order it was written: text, file, text gives three
        // pieces.
        if (auto* s = std::get_if<std::string>(&pieces_.back())) {
            s->append(data);
            return;
        }
    }
    pieces_.emplace_back(std::string(data));
}

void Response::writeFile(FileRegion region) {
    writeHeader(200);
    // An empty region is dropped, though the status is still set.
    if (region.length > 0) {
        pieces_.emplace_back(std::move(region));
    }
}

// serveOne announces this sum as Content-Length when the handler sets none, so it must match the
// bytes that the pieces produce when sent.
std::uint64_t Response::bodySize() const {
    std::uint64_t n = 0;
    for (const auto& p : pieces_) {
        if (const auto* s = std::get_if<std::string>(&p)) {
            n += s->size();
        } else {
            n += std::get<FileRegion>(p).length;
        }
    }
    return n;
}

// ---- Server ----------------------------------------------------------------------------

struct Server::Connection {
    explicit Connection(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    // Bytes read past the end of one request stay here and start the next one, so the buffer
    // belongs to the connection and not to the request.
    beast::flat_buffer buffer;
    // True while no request is in progress; shutdown() cancels the socket only of such
    // connections.
    bool idle = true;
    // Context of the request being handled, if its handler asked for one. close() cancels it, and
    // serveOne clears it once the handler is done.
    ContextPtr activeCtx;
};

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// ConnectionBody reads a request body through the connection's parser under the
// whole-request deadline, and reports when the body has ended.
class ConnectionBody final : public BodyReader {
public:
    ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                   Clock::time_point deadline, bool expectContinue, std::function<void()> onEnd)
        : stream_(stream),
          buffer_(buffer),
          parser_(parser),
          deadline_(deadline),
          expectContinue_(expectContinue),
          onEnd_(std::move(onEnd)) {}

    // Returns between 1 and n bytes, or 0 once the body has ended, so n must be above zero.
    // Callers have to read until they get 0, because only that call runs onEnd_.
    net::awaitable<Result<std::size_t>> readSome(char* dst, std::size_t n) override {
        if (expectContinue_) {
            // The client waits for our go-ahead before it sends the body.
            expectContinue_ = false;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_at(deadline_);
            auto [ec, unused] = co_await net::async_write(
                stream_, net::buffer(kContinue.data(), kContinue.size()), kTuple);
            (void)unused;
            stream_.expires_never();
            if (ec) {
                co_return Error("write 100 Continue: " + ec.message(), ec);
            }
        }
        // Loops because a read can make progress without yielding body bytes, for instance when it
        // takes in only chunk framing. Returning 0 then would look like the end of the body.
        while (!parser_.is_done()) {
            auto& body = parser_.get().body();
            // The parser writes straight into dst and lowers size to the room left over. With n at
            // 16384 and 16000 left, got below is 384.
            body.data = dst;
            body.size = n;
            stream_.expires_at(deadline_);
            auto [ec, unused] = co_await bhttp::async_read_some(stream_, buffer_, parser_, kTuple);
            (void)unused;
            stream_.expires_never();
            // Beast reports need_buffer when dst is full. That is the normal end of a step here,
            // not a failure.
            if (ec == bhttp::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                co_return Error("read request body: " + ec.message(), ec);
            }
            std::size_t got = n - parser_.get().body().size;
            if (got > 0) {
                co_return got;
            }
        }
        ended();
        co_return std::size_t{0};
    }

    void ended() {
        if (onEnd_) {
            // The callback is moved out before it runs, so it fires once even if the caller reads
            // again after the end.
            auto f = std::move(onEnd_);
            onEnd_ = nullptr;
            f();
        }
    }

private:
    // These references are not owned. The objects behind them live in serveOne, or in the
    // connection it holds, for as long as the handler runs.
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    // A fixed point in time rather than a limit per read, so a client that sends slowly cannot
    // extend it.
    Clock::time_point deadline_;
    bool expectContinue_;
    std::function<void()> onEnd_;
};

// waitReadable waits for the first byte of a request, up to the deadline.
net::awaitable<bool> waitReadable(tcp::socket& socket, Clock::time_point deadline) {
    // Stream timeouts do not cover a wait on the raw socket, so a separate timer races it.
    // Whichever finishes first cancels the other.
    net::steady_timer timer(socket.get_executor(), deadline);
    auto res =
        co_await (socket.async_wait(tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
    // Index 0 is the socket wait and index 1 the timer, so any other index means the deadline
    // passed.
    if (res.index() != 0) {
        co_return false;
    }
    auto [ec] = std::get<0>(res);
    co_return !ec;
}

// watchPeer ends the request's context when the client closes the connection
// while its request is being handled.
net::awaitable<void> watchPeer(std::shared_ptr<Server::Connection> c, ContextPtr ctx,
                               std::shared_ptr<bool> stopped) {
    auto& socket = c->stream.socket();
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    // The flag is needed besides the abort code: the wait may already have finished when serveOne
    // cancels it, and then no abort is reported.
    if (*stopped || ec == net::error::operation_aborted) {
        co_return;
    }
    if (ec) {
        ctx->cancel();
        co_return;
    }
    char b;
    // Readable can mean new data or a closed connection. Peeking at one byte tells them apart and
    // leaves that byte for the next request: 0 means the client has closed its side, while a
    // missing byte or an interrupted call proves nothing.
    ssize_t r = ::recv(socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ctx->cancel();
    }
    // Otherwise the client pipelined its next request; we cannot tell more.
}

// Returns false on a failed write as well as on a passed deadline. The caller must keep the data
// alive until the await ends. The timeout is lifted afterwards so that it cannot hit a later
// operation.
net::awaitable<bool> writeAll(beast::tcp_stream& stream, std::string_view data,
                              std::optional<Clock::time_point> deadline) {
    if (deadline) {
        stream.expires_at(*deadline);
    } else {
        stream.expires_never();
    }
    auto [ec, n] = co_await net::async_write(stream, net::buffer(data.data(), data.size()), kTuple);
    (void)n;
    stream.expires_never();
    co_return !ec;
}

net::awaitable<bool> sendFileRegion(tcp::socket& socket, const FileRegion& region,
                                    std::optional<Clock::time_point> deadline) {
    // sendfile is called directly, so the descriptor itself must be non-blocking. Otherwise a slow
    // client would hold up the thread and every coroutine on it.
    if (!socket.non_blocking()) {
        socket.non_blocking(true);
    }
    // sendfile moves this offset forward itself and leaves the file's own position alone, so after
    // a partial send only remaining needs updating.
    off_t off = static_cast<off_t>(region.offset);
    std::uint64_t remaining = region.length;
    net::steady_timer timer(socket.get_executor());
    while (remaining > 0) {
        // Keeps each request at 1 GiB or less, so a region of 3 GiB takes at least three calls.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1u << 30));
        ssize_t n = ::sendfile(socket.native_handle(), region.file->fd, &off, chunk);
        if (n > 0) {
            remaining -= static_cast<std::uint64_t>(n);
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
        // The socket's send buffer is full. Wait until it has room, racing the deadline if there
        // is one, and then go on from off.
        if (deadline) {
            timer.expires_at(*deadline);
            auto res = co_await (socket.async_wait(tcp::socket::wait_write, kTuple) ||
                                 timer.async_wait(kTuple));
            // Fails if the timer won or if the wait itself ended with an error. The inner get
            // picks the result of the socket wait, the outer one its error code.
            if (res.index() != 0 || std::get<0>(std::get<0>(res))) {
                co_return false;
            }
        } else {
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
            if (ec) {
                co_return false;
            }
        }
    }
    co_return true;
}

// Builds a whole answer for requests refused before a handler runs. It announces the close, since
// the callers return false right after sending it.
std::string simpleAnswer(unsigned status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

// checkFraming refuses the message framings that Beast 1.81 lets through; it
// returns the status to answer with (the connection is then closed), or 0.
unsigned checkFraming(const bhttp::request_header<>& h) {
    std::size_t te = h.count(bhttp::field::transfer_encoding);
    if (te > 0) {
        // Several fields could be read as different codings, so the request is refused rather than
        // one of them chosen.
        if (te != 1) {
            return 400;
        }
        auto v = trimBlank(h[bhttp::field::transfer_encoding]);
        if (!iequalsAscii(v, "chunked")) {
            // A single coding other than chunked is merely unsupported, hence 501; a list such as
            // "gzip, chunked" gets 400.
            return v.find(',') == std::string_view::npos ? 501 : 400;
        }
        // Chunked framing exists only from HTTP/1.1 on. Together with a Content-Length there would
        // be two answers to where the body ends, and a wrong choice would read body bytes as the
        // next request.
        if (h.version() != 11 || h.count(bhttp::field::content_length) > 0) {
            return 400;
        }
    }
    if (h.version() == 11 && h.count(bhttp::field::host) != 1) {
        return 400;
    }
    return 0;
}

struct Target {
    std::string path;
    std::string query;
};

// Splits a target into a decoded path and a query that stays encoded, which Request::queryValue
// relies on. "/a%20b?x=1" gives path "/a b" and query "x=1".
std::optional<Target> parseTarget(std::string_view target) {
    if (target == "*") {
        return Target{"*", ""};
    }
    // Fast path for the common case: an origin-form target with nothing to decode.
    if (!target.empty() && target.front() == '/') {
        auto q = target.find('?');
        std::string_view path = target.substr(0, q);
        // A path with an escape, a blank, a control or non-ASCII character or a "#" goes to the
        // full URL parser below, which decodes or refuses it.
        bool plain = std::all_of(path.begin(), path.end(), [](char c) {
            return c > 0x20 && c < 0x7f && c != '%' && c != '#';
        });
        if (plain && target.find('#') == std::string_view::npos) {
            return Target{std::string(path), q == std::string_view::npos
                                                 ? std::string()
                                                 : std::string(target.substr(q + 1))};
        }
    }
    auto origin = boost::urls::parse_origin_form(target);
    if (origin) {
        return Target{std::string(origin->path()), std::string(origin->encoded_query())};
    }
    // Absolute form, as in requests to a proxy. Only path and query are kept, and an empty path
    // becomes "/".
    auto abs = boost::urls::parse_absolute_uri(target);
    if (abs) {
        std::string p(abs->path());
        return Target{p.empty() ? "/" : p, std::string(abs->encoded_query())};
    }
    return std::nullopt;
}

}  // namespace

Server::Server(net::io_context& ioc, ServerOptions opts, Handler handler)
    : ioc_(ioc), opts_(opts), handler_(std::move(handler)), acceptor_(ioc) {}

Server::~Server() {
    close();
}

// Lets the caller of serve() tell a wanted stop from a failing listener.
std::error_code Server::serverClosed() {
    return std::make_error_code(std::errc::operation_canceled);
}

// Opens, binds and listens, and reports which step failed with the address in the text. An empty
// host, as in ":8080", listens on all IPv4 addresses.
Status Server::listen(std::string_view address) {
    auto hp = splitHostPort(address);
    std::string where = "listen tcp " + std::string(address);
    if (!hp) {
        return wrap(hp.error(), where);
    }
    auto [host, port] = *hp;
    boost::system::error_code ec;
    net::ip::address ip;
    if (host.empty()) {
        ip = net::ip::address_v4::any();
    } else {
        ip = net::ip::make_address(host, ec);
        if (ec) {
            // Reached when the host is not a literal address. The lookup blocks the calling
            // thread, and only its first result is used.
            tcp::resolver resolver(ioc_);
            auto results = resolver.resolve(host, std::to_string(port), ec);
            if (ec || results.empty()) {
                return Error::msg(where + ": lookup " + host + ": no such host");
            }
            ip = results.begin()->endpoint().address();
        }
    }
    tcp::endpoint ep(ip, port);
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
        return Error(where + ": socket: " + ec.message(), ec);
    }
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) {
        // Leaves the acceptor closed after a failure, so listen() can open it again.
        acceptor_.close();
        return Error(where + ": bind: " + ec.message(), ec);
    }
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor_.close();
        return Error(where + ": listen: " + ec.message(), ec);
    }
    return {};
}

// Useful after listening on port 0, where the system picks the port. On failure the endpoint is a
// default one.
tcp::endpoint Server::localEndpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

net::awaitable<Status> Server::serve() {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
        // Tested before ec, because closing the acceptor makes the pending accept fail, and that
        // must be reported as a stop. A socket accepted just then is dropped.
        if (shuttingDown_ || !acceptor_.is_open()) {
            co_return Error("http: Server closed", serverClosed());
        }
        if (ec) {
            // These errors mean the listening socket itself is unusable, so trying again cannot
            // help.
            if (ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
                ec == net::error::not_socket) {
                co_return Error("accept tcp: " + ec.message(), ec);
            }
            // Out of descriptors or memory, or a connection that died in the
            // backlog: wait a little, longer each time, and accept again.
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(backoff * 2, std::chrono::milliseconds(1000));
            net::steady_timer t(ioc_, backoff);
            co_await t.async_wait(kTuple);
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        // Answers leave in as few writes as possible, so holding back small packets would only add
        // delay. Failure to set this is harmless.
        socket.set_option(tcp::no_delay(true), ignored);
        net::co_spawn(ioc_, session(std::make_shared<Connection>(std::move(socket))),
                      net::detached);
    }
}

// Stops accepting, ends idle connections and lets busy ones finish their request. When the limit
// passes it returns an error with the remaining connections still open; close() ends those.
net::awaitable<Status> Server::shutdown(std::chrono::milliseconds limit) {
    shuttingDown_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto* c : conns_) {
        if (c->idle) {
            // Makes the session's wait for a next request fail, which ends its loop. Cancelled
            // operations complete later and not inside this call, so conns_ does not change during
            // the loop.
            c->stream.socket().cancel(ec);
        }
    }
    auto deadline = Clock::now() + limit;
    net::steady_timer timer(ioc_);
    // Sessions remove themselves from conns_ when they end, so an empty list means that all are
    // done. It is checked every 10 milliseconds.
    while (!conns_.empty()) {
        if (Clock::now() >= deadline) {
            co_return Error::msg("context deadline exceeded");
        }
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(kTuple);
    }
    co_return Status{};
}

// Ends everything at once: contexts are cancelled so that handlers can stop, and closed sockets
// make pending reads and writes fail. The sessions then unwind on their own.
void Server::close() {
    shuttingDown_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto* c : conns_) {
        if (c->activeCtx) {
            c->activeCtx->cancel();
        }
        c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        c->stream.socket().close(ec);
    }
}

net::awaitable<void> Server::session(std::shared_ptr<Connection> c) {
    conns_.push_back(c.get());
    // Takes the connection off the list on every way out of the coroutine. conns_ holds bare
    // pointers, so an entry must not outlive its connection.
    struct Untrack {
        std::vector<Connection*>& list;
        Connection* c;
        ~Untrack() { list.erase(std::remove(list.begin(), list.end(), c), list.end()); }
    } untrack{conns_, c.get()};

    auto& socket = c->stream.socket();
    bool first = true;
    try {
        while (!shuttingDown_) {
            // Wait for the first byte of the next request with no parser allocated,
            // so an idle connection costs little.
            Clock::time_point headerStart = Clock::now();
            // With bytes of a pipelined request already buffered, waiting on the socket could
            // stall although a request is there, so the wait is skipped.
            if (c->buffer.size() == 0) {
                c->buffer.shrink_to_fit();
                c->idle = true;
                // A new connection must begin its request within the header timeout; later ones
                // may stay quiet for the idle timeout.
                auto limit = first ? opts_.readHeaderTimeout : opts_.idleTimeout;
                bool ready = co_await waitReadable(socket, headerStart + limit);
                c->idle = false;
                if (!ready || shuttingDown_) {
                    break;
                }
                // After an idle spell the header time counts from the first byte. For the first
                // request it counts from the start of the session, waiting included.
                if (!first) {
                    headerStart = Clock::now();
                }
            }
            first = false;
            if (!co_await serveOne(c, headerStart)) {
                break;
            }
        }
    } catch (const std::exception&) {
        // A broken connection ends its session; nothing else depends on it.
    }
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

// Handles one request from header to answer. True means the connection can carry another request;
// on false the session closes it.
net::awaitable<bool> Server::serveOne(std::shared_ptr<Connection> c,
                                      Clock::time_point headerStart) {
    auto& socket = c->stream.socket();
    auto executor = co_await net::this_coro::executor;
    const auto refuseWithin = Clock::now() + std::chrono::seconds(5);

    auto parser = std::make_unique<Parser>();
    parser->header_limit(static_cast<std::uint32_t>(opts_.maxHeaderBytes));
    // Lifts Beast's own body limit. How much is accepted is up to the handler, for example through
    // the max of readBody.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    c->stream.expires_at(headerStart + opts_.readHeaderTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(c->stream, c->buffer, *parser, kTuple);
    (void)n;
    c->stream.expires_never();
    if (ec) {
        if (ec == bhttp::error::header_limit) {
            co_await writeAll(c->stream, simpleAnswer(431, "431 Request Header Fields Too Large"),
                              refuseWithin);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
            co_await writeAll(c->stream, simpleAnswer(400, "400 Bad Request"), refuseWithin);
        }
        co_return false;
    }

    auto& h = parser->get();
    if (unsigned refuse = checkFraming(h); refuse != 0) {
        co_await writeAll(c->stream,
                          simpleAnswer(refuse, refuse == 501 ? "unsupported transfer encoding"
                                                             : "400 Bad Request"),
                          refuseWithin);
        co_return false;
    }
    // Copied now because the fields that hold the target are moved into the request further down.
    std::string rawTarget(h.target().data(), h.target().size());
    auto target = parseTarget(rawTarget);
    if (!target) {
        co_await writeAll(c->stream, simpleAnswer(400, "400 Bad Request"), refuseWithin);
        co_return false;
    }

    // The request's context watches for the client going away, once the body has
    // been read (before that, bytes on the socket are the body).
    struct Watch {
        ContextPtr ctx;
        // Shared with the watcher, which is detached and may still run after this frame is gone.
        std::shared_ptr<bool> stopped = std::make_shared<bool>(false);
        bool bodyDone = false;
        bool started = false;
    } watch;
    // Called from two places, since the handler may ask for the context before or after the body
    // ends. The watcher starts once both have happened, and only once.
    auto maybeWatch = [&] {
        if (watch.ctx && watch.bodyDone && !watch.started) {
            watch.started = true;
            net::co_spawn(executor, watchPeer(c, watch.ctx, watch.stopped), net::detached);
        }
    };
    // Runs only when the handler asks for a context, so other requests pay for neither a context
    // nor a watcher. It refers to locals of this coroutine and must not be called after it ends.
    auto contextFactory = [&]() -> ContextPtr {
        watch.ctx = Context::background(executor);
        c->activeCtx = watch.ctx;
        maybeWatch();
        return watch.ctx;
    };
    // After the header the parser is already done if no body follows, and the watcher may then
    // start at once.
    bool hasBody = !parser->is_done();
    watch.bodyDone = !hasBody;
    bool expectContinue = hasBody && h.version() == 11 &&
                          iequalsAscii(trimBlank(h[bhttp::field::expect]), "100-continue");
    // The deadline counts from the start of the header, so readTimeout covers header and body
    // together.
    ConnectionBody body(c->stream, c->buffer, *parser, headerStart + opts_.readTimeout,
                        expectContinue, [&] {
                            watch.bodyDone = true;
                            maybeWatch();
                        });
    auto method = h.method();
    std::string methodText(h.method_string());
    unsigned version = h.version();
    // The fields move into the request; the parser keeps what it needs for the body.
    Request req(method, std::move(methodText), std::move(rawTarget), version, std::move(h.base()),
                std::move(target->path), std::move(target->query), hasBody, &body, nullptr,
                contextFactory);
    // A timeout of zero means no write deadline. Time spent in the handler counts against it.
    if (opts_.writeTimeout.count() > 0) {
        req.setWriteDeadline(Clock::now() + opts_.writeTimeout);
    }

    Response resp;
    try {
        co_await handler_(req, resp);
    } catch (const std::exception&) {
        // Nothing has been sent yet, so a half-built answer can be replaced. It takes a fresh
        // Response, because writeHeader would keep a status that is already set.
        resp = Response();
        resp.writeHeader(500);
        resp.header().set("Content-Type", "text/plain; charset=utf-8");
        resp.write("500 Internal Server Error\n");
    }
    *watch.stopped = true;
    // Ends the watcher's pending wait, which otherwise would stay on the socket and keep the
    // connection alive.
    if (watch.started) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    }
    c->activeCtx.reset();
    // close() may have shut the socket while the handler ran.
    if (!socket.is_open()) {
        co_return false;
    }

    // If the handler left part of the body unread, those bytes would be parsed as the next
    // request, so the connection is closed instead.
    bool keepAlive = parser->keep_alive() && parser->is_done() && !shuttingDown_;
    unsigned status = resp.status() == 0 ? 200 : resp.status();
    auto& fields = resp.header();
    std::string out;
    out.reserve(512 + (resp.bodySize() <= kInlineFileBytes ? resp.bodySize() : 0));
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += statusText(status);
    out += "\r\n";
    // A HEAD request gets the headers of the full answer, its Content-Length included, but no
    // body.
    bool sendBody = bodyAllowed(status) && method != Verb::head;
    if (bodyAllowed(status) && !fields.has("Content-Length")) {
        fields.set("Content-Length", std::to_string(resp.bodySize()));
    }
    if (!fields.has("Date")) {
        fields.set("Date", currentDate());
    }
    if (!keepAlive) {
        fields.set("Connection", "close");
    }
    fields.forEach([&](std::string_view name, std::string_view value) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    });
    out += "\r\n";

    auto deadline = req.writeDeadline();
    if (deadline && Clock::now() >= *deadline) {
        co_return false;  // too late to answer: the client sees the connection end
    }
    bool ok = true;
    if (sendBody) {
        // Text and small regions gather in out behind the header. A large region first flushes out
        // and then goes through sendfile, so the order of the pieces is kept.
        for (const auto& piece : resp.pieces()) {
            if (!ok) {
                break;
            }
            if (const auto* s = std::get_if<std::string>(&piece)) {
                out += *s;
                continue;
            }
            const auto& region = std::get<FileRegion>(piece);
            if (region.length <= kInlineFileBytes) {
                // Small file regions go out with the header in one write.
                std::size_t old = out.size();
                out.resize(old + region.length);
                ssize_t got = ::pread(region.file->fd, out.data() + old, region.length,
                                      static_cast<off_t>(region.offset));
                // A short or failed read means the file no longer matches the announced length.
                // The text gathered so far is then not sent, and the connection ends.
                ok = got == static_cast<ssize_t>(region.length);
                continue;
            }
            // Cork the socket so the header and the file leave in full segments.
            int on = 1;
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            ok = co_await writeAll(c->stream, out, deadline);
            out.clear();
            if (ok) {
                ok = co_await sendFileRegion(socket, region, deadline);
            }
            // Removing the cork pushes out the last, partly filled segment; it runs after a failed
            // send too.
            int off = 0;
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        }
    }
    // Sends what is still gathered: the entire answer if there was no large region, otherwise the
    // text after the last one.
    if (ok && !out.empty()) {
        ok = co_await writeAll(c->stream, out, deadline);
    }
    co_return ok&& keepAlive;
}

// ---- helpers ---------------------------------------------------------------------------

std::string_view statusText(unsigned status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 507:
            return "Insufficient Storage";
        default:
            return "Status";
    }
}

// Gives the fixed 29-character form in GMT; time zero is "Thu, 01 Jan 1970 00:00:00 GMT". The
// offsets below depend on each part having a fixed width, and years must have at most four digits.
std::string httpDate(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Written by hand: this runs for every file served, and printf is slow.
    char buf[29];
    // Writes exactly two digits, so v must lie between 0 and 99: 7 becomes "07".
    auto two = [](char* p, int v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    std::memcpy(buf, kDays[tm.tm_wday], 3);
    buf[3] = ',';
    buf[4] = ' ';
    two(buf + 5, tm.tm_mday);
    buf[7] = ' ';
    std::memcpy(buf + 8, kMonths[tm.tm_mon], 3);
    buf[11] = ' ';
    int year = tm.tm_year + 1900;
    // The year goes out as two pairs: 1970 gives 19 and 70.
    two(buf + 12, (year / 100) % 100);
    two(buf + 14, year % 100);
    buf[16] = ' ';
    two(buf + 17, tm.tm_hour);
    buf[19] = ':';
    two(buf + 20, tm.tm_min);
    buf[22] = ':';
    two(buf + 23, tm.tm_sec);
    std::memcpy(buf + 25, " GMT", 4);
    return std::string(buf, sizeof buf);
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
    std::string s(text);
    // Tries the three date forms HTTP allows in turn: the usual one, the older one with a full
    // weekday and two-digit year, and that of C's asctime.
    for (const char* fmt :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        // Reset for each format, since a failed attempt may have filled in some of the fields.
        std::tm tm{};
        const char* end = ::strptime(s.c_str(), fmt, &tm);
        // The format must use up the whole text, so trailing characters make it fail. timegm then
        // reads the fields as UTC, whatever the local time zone.
        if (end != nullptr && *end == '\0') {
            return std::chrono::system_clock::from_time_t(::timegm(&tm));
        }
    }
    return std::nullopt;
}

// Splits at the last colon: "[::1]:80" gives "::1" and 80, and ":8080" gives an empty host and
// 8080. The port must be a number; service names are refused.
Result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return Error::msg("address " + std::string(address) + ": missing port in address");
    }
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') {
            return Error::msg("address " + std::string(address) + ": missing ']' in address");
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return Error::msg("address " + std::string(address) + ": too many colons in address");
    }
    unsigned value = 0;
    auto res = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || res.ec != std::errc() || res.ptr != port.data() + port.size() ||
        value > 65535) {
        return Error::msg("address " + std::string(address) + ": invalid port");
    }
    return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace base::http
