#include "base/async_mutex.hpp"

#include "base/io_tokens.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace base {

boost::asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock(ContextPtr ctx) {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    auto cancelled = [] {
        return Error("lock wait cancelled", std::make_error_code(std::errc::operation_canceled));
    };
    if (ctx && ctx->done()) {
        co_return cancelled();
    }
    auto w = std::make_shared<Waiter>(
        ex_, ctx ? ctx->deadline() : boost::asio::steady_timer::time_point::max());
    waiters_.push_back(w);
    std::uint64_t key = 0;
    if (ctx) {
        key = ctx->onCancel([weak = std::weak_ptr<Waiter>(w)] {
            if (auto p = weak.lock()) {
                p->timer.cancel();
            }
        });
    }
    co_await w->timer.async_wait(io::kAwaitTuple);
    if (ctx) {
        ctx->removeOnCancel(key);
    }
    // A grant that came after the context ended but before this waiter woke
    // still stands: unlock has already handed the lock to it.
    if (w->granted) {
        co_return Guard(this);
    }
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    co_return cancelled();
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
