// Socket writes and header reads that finish in the calling coroutine when
// no waiting is needed. Asio 1.81 posts every operation that completes at once
// to the back of its queue (and Beast posts a read that the buffered bytes
// already satisfy), so under load each such step of a request waited behind
// the ready work of every other connection.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <tuple>

namespace base::io {

// writeAll writes every byte of buffers; it suspends only when the socket's
// send buffer is full. The sequence is taken by value (it is a few pointers),
// so a temporary one stays valid across the suspension.
template <class Socket, class ConstBufferSequence>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(
    Socket& socket, ConstBufferSequence buffers) {
    namespace net = boost::asio;
    boost::system::error_code ec;
    if (!socket.non_blocking()) {
        socket.non_blocking(true, ec);
    }
    std::size_t n = 0;
    if (!ec) {
        n = socket.write_some(buffers, ec);
        if (!ec && n == net::buffer_size(buffers)) {
            co_return std::tuple{ec, n};
        }
        if (ec && ec != net::error::would_block && ec != net::error::try_again) {
            co_return std::tuple{ec, n};
        }
    }
    boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
    rest.consume(n);
    auto [wec, wn] = co_await net::async_write(socket, rest, net::as_tuple(net::deferred));
    co_return std::tuple{wec, n + wn};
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

}  // namespace base::io
