#include "base/socket_io.hpp"

#include "base/co_testing.hpp"

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

namespace base::io {
namespace {

namespace net = boost::asio;
using Socket = net::local::stream_protocol::socket;

// A full send buffer makes the first write partial: the rest must follow
// through the asynchronous path, in order, across the pieces of the sequence.
TEST(WriteAll, FillsTheSendBufferAndFinishesInOrder) {
    net::io_context ioc;
    Socket a(ioc), b(ioc);
    net::local::connect_pair(a, b);
    int small = 4096;
    ::setsockopt(a.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    std::string first(3 << 20, '\0'), second(5, 'x'), third(1 << 20, '\0');
    for (std::size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<char>(i * 7);
    }
    for (std::size_t i = 0; i < third.size(); ++i) {
        third[i] = static_cast<char>(i * 13);
    }
    const std::string want = first + second + third;

    std::string got;
    std::thread reader([&] {
        std::array<char, 8192> buf;
        for (int reads = 0;; ++reads) {
            if (reads % 64 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow reader
            }
            ssize_t n = ::read(b.native_handle(), buf.data(), buf.size());
            if (n <= 0) {
                return;
            }
            got.append(buf.data(), static_cast<std::size_t>(n));
        }
    });
    std::array<net::const_buffer, 3> pieces = {net::buffer(first), net::buffer(second),
                                               net::buffer(third)};
    auto [ec, n] = base::testing::runCo(ioc, writeAll(a, pieces));
    a.close();
    reader.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, want.size());
    EXPECT_TRUE(got == want) << "received " << got.size() << " of " << want.size() << " bytes";

    // A peer that is gone is an error at once, not a wait.
    Socket c(ioc), d(ioc);
    net::local::connect_pair(c, d);
    d.close();
    auto [gone, sent] = base::testing::runCo(ioc, writeAll(c, net::buffer(second)));
    EXPECT_TRUE(gone);
    (void)sent;
}

}  // namespace
}  // namespace base::io
