#include "base/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace base {

boost::asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    auto w = std::make_shared<Waiter>(ex_);
    waiters_.push_back(w);
    for (;;) {
        co_await w->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!w->woken) {
            waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
            co_return Error("lock wait cancelled",
                            std::make_error_code(std::errc::operation_canceled));
        }
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        // A newcomer took the lock between the wake-up and now: wait first in line again.
        w->woken = false;
        w->timer.expires_at(boost::asio::steady_timer::time_point::max());
        waiters_.push_front(w);
    }
}

AsyncMutex::Guard AsyncMutex::tryLock() {
    if (locked_) {
        return Guard();
    }
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    locked_ = false;
    if (waiters_.empty()) {
        return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->woken = true;
    next->timer.cancel();
}

}  // namespace base
