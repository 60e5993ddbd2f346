// Starting a background coroutine whose failure is logged, never dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// spawnLogged runs the coroutine (an awaitable, or a function object that
// returns one, kept alive while it runs) detached; an exception that ends it
// is reported to log as "<what> failed: <reason>".
template <class Executor, class Work>
void spawnLogged(Executor&& ex, Work&& work, std::function<void(std::string_view)> log,
                 std::string what) {
    boost::asio::co_spawn(
        std::forward<Executor>(ex), std::forward<Work>(work),
        [log = std::move(log), what = std::move(what)](std::exception_ptr e, auto&&...) {
            if (!e) {
                return;
            }
            std::string reason = "unknown exception";
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& failure) {
                reason = failure.what();
            } catch (...) {
            }
            log(what + " failed: " + reason);
        });
}

}  // namespace base
