/*
 * Feeds an answer's body to the caller and settles what becomes of its connection. Reads end up in
 * readRaw, directly or underneath the inflating reader, and a count of zero tells the caller that
 * the body has ended. A non-empty conn_ means this exchange still owns the connection: the end of
 * the body gives it to the pool or closes it, a failed read closes it, a takeover after a 101
 * moves its socket out, and the destructor closes what is still held. Once conn_ is empty, raw
 * reads yield zero.
 */
#include "base/http_client_pool.hpp"

#include "base/io_tokens.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace base::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using client::cancelledError;
using io::kAwaitTuple;

namespace {

// RawBody is a response's body as it comes off the connection.
class RawBody final : public BodyReader {
public:
    explicit RawBody(ClientResponse& r) : r_(r) {}
    net::awaitable<Result<std::size_t>> readSome(char* dst, std::size_t n) override {
        return r_.readRaw(dst, n);
    }

private:
    // A plain reference, so the response must stay at its address for as long as this reader
    // exists.
    ClientResponse& r_;
};

}  // namespace

// GzipBody inflates a gzip body (one or more members) as it is read from the
// body it wraps.
class GzipBody final : public BodyReader {
public:
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    explicit GzipBody(std::unique_ptr<BodyReader> inner) : inner_(std::move(inner)) {
        inflateInit2(&z_, 16 + MAX_WBITS);
    }
    ~GzipBody() override { inflateEnd(&z_); }
    // A copied z_stream would share zlib's inner state, and both destructors would free it.
    GzipBody(const GzipBody&) = delete;
    GzipBody& operator=(const GzipBody&) = delete;

    net::awaitable<Result<std::size_t>> readSome(char* dst, std::size_t n) override;

private:
    std::unique_ptr<BodyReader> inner_;
    z_stream z_{};
    std::vector<char> in_ = std::vector<char>(32 * 1024);
    bool started_ = false;
    bool inputEnded_ = false;
    bool memberEnded_ = false;
};

net::awaitable<Result<std::size_t>> GzipBody::readSome(char* dst, std::size_t n) {
    for (;;) {
        if (z_.avail_in == 0 && !inputEnded_) {
            // Also runs after the last member has ended: only this further read lets readRaw see
            // the end of the body and hand the connection back to the pool.
            auto r = co_await inner_->readSome(in_.data(), in_.size());
            if (!r) {
                co_return r.error();
            }
            if (*r == 0) {
                inputEnded_ = true;
            } else {
                z_.next_in = reinterpret_cast<Bytef*>(in_.data());
                z_.avail_in = static_cast<uInt>(*r);
                started_ = true;
            }
        }
        if (z_.avail_in == 0 && inputEnded_) {
            // Input may end only before the first byte or exactly after a member; anywhere else
            // the stream was cut short.
            if (!started_ || memberEnded_) {
                co_return std::size_t{0};  // an empty body counts as an empty text
            }
            co_return Error::msg("read response body: unexpected EOF in gzip stream");
        }
        if (memberEnded_) {
            // The reset leaves next_in and avail_in alone, so the bytes after the finished member
            // are read as the next one's header.
            inflateReset(&z_);  // another member follows
            memberEnded_ = false;
        }
        z_.next_out = reinterpret_cast<Bytef*>(dst);
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, UINT32_MAX));
        int rc = inflate(&z_, Z_NO_FLUSH);
        std::size_t produced = n - z_.avail_out;
        if (rc == Z_STREAM_END) {
            memberEnded_ = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            // Z_BUF_ERROR is let through above because it only means that no progress was possible
            // this time; the loop then fetches more input.
            co_return Error::msg("read response body: gzip: invalid data");
        }
        // Input that yields no output yet, such as a bare header, must not return zero, which
        // would read as the end of the body.
        if (produced > 0) {
            co_return produced;
        }
    }
}

ClientResponse::ClientResponse(std::shared_ptr<ClientConnection> conn, unsigned status,
                               Fields fields, ContextPtr ctx, bool gunzip)
    : conn_(std::move(conn)), status_(status), fields_(std::move(fields)), ctx_(std::move(ctx)) {
    if (gunzip) {
        gzip_ = std::make_unique<GzipBody>(std::make_unique<RawBody>(*this));
    }
    if (status_ == 101) {
        return;  // the connection now belongs to whoever takes it over
    }
    if (conn_->parser->is_done()) {
        // No body (HEAD, 204, 304, Content-Length: 0): the connection is free now.
        auto parser = std::move(conn_->parser);
        // The parser was moved out first, so the connection enters the pool without one, while its
        // keep-alive verdict can still be asked here.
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
    // Copied before the reset below, which may destroy the connection.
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

net::awaitable<Result<std::size_t>> ClientResponse::readSome(char* dst, std::size_t n) {
    if (gzip_) {
        auto inflated = co_await gzip_->readSome(dst, n);
        co_return inflated;
    }
    auto raw = co_await readRaw(dst, n);
    co_return raw;
}

Result<Upgraded> ClientResponse::takeUpgraded() {
    if (status_ != 101 || !conn_) {
        return Error::msg("http: only a 101 answer hands its connection over");
    }
    // Emptying conn_ makes a second call fail and keeps the destructor from closing the socket.
    // Bytes of the new protocol that arrived along with the header sit in the buffer and must
    // travel with the socket, or they would be lost.
    auto conn = std::move(conn_);
    conn->stopWatch();
    auto data = conn->buffer.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    conn->buffer.consume(data.size());
    return Upgraded{std::move(conn->socket), std::move(buffered)};
}

// Answers only where raw and delivered bytes are the same, so an inflated body gives nullopt. Once
// rawRemaining is set it is the count to use, since the parser sees no further bytes: with 100 due
// and 30 read it says 70.
std::optional<std::uint64_t> ClientResponse::bodyRemaining() const {
    if (!conn_ || gzip_ || status_ == 101) {
        return std::nullopt;
    }
    const auto& c = *conn_;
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

net::awaitable<Result<std::size_t>> ClientResponse::readRaw(char* dst, std::size_t n) {
    if (!conn_ || status_ == 101) {
        co_return std::size_t{0};
    }
    auto& c = *conn_;
    // From here on a body of known length bypasses the parser. Chunked bodies, and those ended by
    // the server's close, still need it to find their end.
    if (!c.rawRemaining && !c.parser->is_done() && !c.parser->chunked() &&
        c.parser->content_length_remaining()) {
        c.rawRemaining = *c.parser->content_length_remaining();
    }
    while (c.rawRemaining && *c.rawRemaining > 0 && n > 0) {
        // Bytes read with the header first, then the socket into dst itself.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *c.rawRemaining));
        std::size_t got = 0;
        // Say 100 bytes are due, 30 of them are buffered and n is 64: this call returns the 30,
        // and the next asks the socket for at most 64.
        if (c.buffer.size() > 0) {
            got = net::buffer_copy(net::buffer(dst, want), c.buffer.data());
            c.buffer.consume(got);
        } else {
            auto [ec, k] = co_await c.socket.async_read_some(net::buffer(dst, want), kAwaitTuple);
            // A zero must not reach the caller while bytes are still due, as it would pass for a
            // complete body.
            if (!ec && k == 0) {
                ec = net::error::eof;
            }
            if (ec || c.cancelled) {
                co_return dropAfterFailedRead(conn_, ec);
            }
            got = k;
        }
        *c.rawRemaining -= got;
        co_return got;
    }
    while (!c.rawRemaining && !c.parser->is_done()) {
        auto& body = c.parser->get().body();
        body.data = dst;
        body.size = n;
        auto [ec, unused] =
            co_await bhttp::async_read_some(c.socket, c.buffer, *c.parser, kAwaitTuple);
        (void)unused;
        // The parser reports need_buffer when dst is full, which is a successful read here.
        if (ec == bhttp::error::need_buffer) {
            ec = {};
        }
        if (ec || c.cancelled) {
            co_return dropAfterFailedRead(conn_, ec);
        }
        // The parser leaves the unused room in size: 8192 offered and 8000 left means 192 arrived.
        // Chunk framing alone gives zero, so the loop reads on.
        std::size_t got = n - c.parser->get().body().size;
        if (got > 0) {
            co_return got;
        }
    }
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
        // Checked after appending, so a body of exactly max bytes passes and out may briefly
        // exceed max by up to one scratch buffer.
        if (out.size() > max) {
            co_return Error::msg("response body too large");
        }
    }
}

}  // namespace base::http
