// Socket writes and header reads that finish in the calling coroutine when
// no waiting is needed. Asio 1.81 posts every operation that completes at once
// to the back of its queue (and Beast posts a read that the buffered bytes
// already satisfy), so under load each such step of a request waited behind
// the ready work of every other connection.
#pragma once

#include "base/io_tokens.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <tuple>
#include <utility>

namespace base::io {

// sendNow makes one sendmsg with MSG_DONTWAIT of buffers, so it never blocks
// whatever the descriptor's mode, and needs no system call to change that
// mode first (on a connection that answers once, that call cost as much as
// the write). It returns how many bytes the socket took, and an error only
// for a failure: a full send buffer is none.
template <class ConstBufferSequence>
std::pair<boost::system::error_code, std::size_t> sendNow(int fd,
                                                          const ConstBufferSequence& buffers) {
    namespace net = boost::asio;
    constexpr std::size_t kMaxPieces = 16;  // more are left to the caller's next write
    iovec iov[kMaxPieces];
    std::size_t pieces = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && pieces < kMaxPieces; ++it) {
        net::const_buffer b(*it);
        if (b.size() > 0) {
            iov[pieces++] = iovec{const_cast<void*>(b.data()), b.size()};
        }
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = pieces;
    ssize_t r = 0;
    do {
        r = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) {
        return {boost::system::error_code(), static_cast<std::size_t>(r)};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return {boost::system::error_code(), 0};
    }
    return {boost::system::error_code(errno, net::error::get_system_category()), 0};
}

// writeRest writes what is left of buffers after their first sent bytes,
// waiting for the socket as needed; it returns the total written. The
// sequence is taken by value (it is a few pointers), so a temporary one stays
// valid across the suspension.
template <class Socket, class ConstBufferSequence>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeRest(
    Socket& socket, ConstBufferSequence buffers, std::size_t sent) {
    namespace net = boost::asio;
    boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
    rest.consume(sent);
    auto [wec, wn] = co_await net::async_write(socket, rest, kDeferTuple);
    co_return std::tuple{wec, sent + wn};
}

// writeAll writes every byte of buffers; it suspends only when the socket's
// send buffer is full. The first attempt is sendNow.
template <class Socket, class ConstBufferSequence>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(
    Socket& socket, ConstBufferSequence buffers) {
    auto [ec, n] = sendNow(socket.native_handle(), buffers);
    if (ec || n == boost::asio::buffer_size(buffers)) {
        co_return std::tuple{ec, n};
    }
    co_return co_await writeRest(socket, std::move(buffers), n);
}

// parseBufferedHeader runs the parser over bytes already read. It returns true
// when that settled the header (complete, or failed with ec), and false when
// more bytes must be read first.
template <bool isRequest>
bool parseBufferedHeader(boost::beast::flat_buffer& buffer,
                         boost::beast::http::basic_parser<isRequest>& parser,
                         boost::system::error_code& ec) {
    while (buffer.size() > 0 && !parser.is_header_done()) {
        std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == boost::beast::http::error::need_more) {
            ec = {};
            return false;
        }
        if (ec) {
            return true;
        }
    }
    return parser.is_header_done();
}

// Pipe is a non-blocking pipe through which bytes move between two sockets
// with splice, never passing through memory.
class Pipe {
public:
    static constexpr std::size_t kCapacity = 1 << 20;

    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            r_ = fds[0];
            w_ = fds[1];
            // Bigger than the default 64 KiB, so each step moves more; a
            // refusal (over the system's limit) keeps the default.
            (void)::fcntl(w_, F_SETPIPE_SZ, static_cast<int>(kCapacity));
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        if (r_ >= 0) {
            ::close(r_);
            ::close(w_);
        }
    }
    explicit operator bool() const { return r_ >= 0; }
    int readEnd() const { return r_; }
    int writeEnd() const { return w_; }

private:
    int r_ = -1;
    int w_ = -1;
};

// spliceOut moves exactly n bytes that wait in pipe into the socket; it
// suspends only when the socket's send buffer is full. splice has no
// MSG_NOSIGNAL: a peer that went away raises SIGPIPE, which the programs
// ignore (ignoreSigpipe) so that it becomes the EPIPE error.
template <class Socket>
boost::asio::awaitable<boost::system::error_code> spliceOut(Pipe& pipe, Socket& socket,
                                                            std::size_t n) {
    namespace net = boost::asio;
    if (!socket.non_blocking()) {
        boost::system::error_code ec;
        if (socket.non_blocking(true, ec); ec) {
            co_return ec;
        }
    }
    while (n > 0) {
        ssize_t r = ::splice(pipe.readEnd(), nullptr, socket.native_handle(), nullptr, n,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (r > 0) {
            n -= static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && errno == EAGAIN) {
            auto [ec] =
                co_await socket.async_wait(Socket::wait_write, kDeferTuple);
            if (ec) {
                co_return ec;
            }
            continue;
        }
        co_return boost::system::error_code(r < 0 ? errno : EPIPE,
                                            boost::system::system_category());
    }
    co_return boost::system::error_code{};
}

}  // namespace base::io
