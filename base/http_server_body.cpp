#include "base/http_server_body.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace base::http::server {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using net::ip::tcp;

namespace {

// Body reads of at least this size get a read buffer of this size.
constexpr std::size_t kLargeBodyRead = 64 * 1024;
constexpr std::size_t kSmallBuffer = 4096;

Error timedOut() {
    return Error("read request body: i/o timeout", std::make_error_code(std::errc::timed_out));
}

}  // namespace

ConnectionBody::~ConnectionBody() {
    // An idle keep-alive connection keeps only a small buffer.
    if (c_.buffer.capacity() >= kLargeBodyRead && c_.buffer.size() < kSmallBuffer) {
        c_.buffer.shrink_to_fit();
    }
}

net::awaitable<Result<std::size_t>> ConnectionBody::readSome(char* dst, std::size_t n) {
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
    // Beast reads no more than the buffer's free capacity: give a big reader
    // room for large reads (given back when the request ends).
    if (n >= kLargeBodyRead && c_.buffer.capacity() < kLargeBodyRead) {
        c_.buffer.reserve(kLargeBodyRead);
    }
    while (parser_ != nullptr && !parser_->is_done()) {
        auto& body = parser_->get().body();
        body.data = dst;
        body.size = n;
        Conn::Step step(c_, Phase::readingBody, deadline_);
        auto [ec, unused] = co_await bhttp::async_read_some(c_.socket, c_.buffer, *parser_, kDeferTuple);
        (void)unused;
        if (c_.expired()) {
            co_return timedOut();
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

bool ConnectionBody::spliceable() const {
    if (rawLeft_) {
        return true;
    }
    return parser_ != nullptr && !expectContinue_ && parser_->is_header_done() &&
           !parser_->is_done() && !parser_->chunked() && parser_->content_length_remaining() &&
           c_.buffer.size() == 0;
}

net::awaitable<Result<std::size_t>> ConnectionBody::spliceTo(int pipeFd, std::size_t n) {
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
            auto partial = bhttp::make_error_code(bhttp::error::partial_message);
            co_return Error("read request body: " + partial.message(), partial);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            co_return Error::fromErrno("read request body", errno);
        }
        // The pipe has room (the caller's promise), so the socket is empty.
        Conn::Step step(c_, Phase::readingBody, deadline_);
        auto [ec] = co_await c_.socket.async_wait(tcp::socket::wait_read, kDeferTuple);
        if (c_.expired()) {
            co_return timedOut();
        }
        if (ec) {
            co_return Error("read request body: " + ec.message(), ec);
        }
    }
    ended();
    co_return std::size_t{0};
}

}  // namespace base::http::server
