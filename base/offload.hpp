// offload runs blocking work (fsync, copies, listings) on a pool and resumes
// the awaiting coroutine on its own executor with the result.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace base {

// A plain initiating function, not a coroutine, so the callable never travels
// as a coroutine parameter. The work must return a value (a Result or Status).
template <class F, class R = std::invoke_result_t<F>>
auto offload(boost::asio::any_io_executor pool, F f) {
    namespace net = boost::asio;
    return net::async_initiate<const net::use_awaitable_t<>, void(R)>(
        [pool](auto handler, F work) {
            net::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
                R result = work();
                auto ex = net::get_associated_executor(handler);
                net::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        net::use_awaitable, std::move(f));
}

}  // namespace base
