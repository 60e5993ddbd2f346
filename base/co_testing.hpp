// Running a coroutine to completion in a unit test.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>

namespace base::testing {

// runCo runs the coroutine on ioc and fails when it has not finished within budget.
template <class T>
T runCo(boost::asio::io_context& ioc, boost::asio::awaitable<T> a,
        std::chrono::seconds budget = std::chrono::seconds(30)) {
    auto fut = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
    ioc.restart();
    auto deadline = std::chrono::steady_clock::now() + budget;
    // Other work may stay pending on ioc; stop as soon as this coroutine is done.
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        ioc.run_one_for(std::chrono::milliseconds(50));
        if (ioc.stopped()) {
            ioc.restart();
        }
    }
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::runtime_error("coroutine did not finish in time");
    }
    return fut.get();
}

}  // namespace base::testing
