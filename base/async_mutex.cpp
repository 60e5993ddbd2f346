/*
 * Each waiter sleeps on its own timer that never expires, so only cancellation wakes it: unlock
 * cancels it after marking it granted, and any other cancel leaves granted false.
 */
#include "base/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace base {

boost::asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock() {
    // Nothing suspends between this test and the assignment, so coroutines on one thread cannot
    // both pass.
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    auto w = std::make_shared<Waiter>(ex_);
    waiters_.push_back(w);
    co_await w->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // The flag is tested rather than the timer's error, which looks the same in both cases. A
    // waiter cancelled after being granted must still return a Guard, or the lock would stay taken
    // with no owner.
    if (w->granted) {
        co_return Guard(this);
    }
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    co_return Error("lock wait cancelled", std::make_error_code(std::errc::operation_canceled));
}

AsyncMutex::Guard AsyncMutex::tryLock() {
    if (locked_) {
        return Guard();
    }
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // Hand the lock over: it stays taken, and the first waiter resumes owning it.
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
}

}  // namespace base
