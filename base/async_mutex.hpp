// AsyncMutex: a lock that may be held across co_await without blocking the
// I/O thread. Waiters queue in order; ownership passes straight to the next.
// For use from the coroutines of one io_context thread.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>

namespace base {

class AsyncMutex {
public:
    // Guard releases the lock when it goes away.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_ != nullptr) {
                std::exchange(m_, nullptr)->unlock();
            }
        }
        bool owns() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    explicit AsyncMutex(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // lock waits for the lock. A waiter leaves the queue with an error when,
    // before its turn, ctx ends (cancelled, or its deadline passed) or the
    // waiter itself is cancelled (the losing side of a ||); the waiters
    // behind it keep their places. A free lock is taken whatever ctx says.
    boost::asio::awaitable<Result<Guard>> lock(ContextPtr ctx = nullptr);
    // tryLock takes the lock only when it is free.
    Guard tryLock();
    bool locked() const { return locked_; }

private:
    struct Waiter {
        // The timer also ends the wait at the caller's deadline.
        Waiter(const boost::asio::any_io_executor& ex, boost::asio::steady_timer::time_point until)
            : timer(ex, until) {}
        boost::asio::steady_timer timer;
        bool granted = false;
    };
    void unlock();

    boost::asio::any_io_executor ex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace base
