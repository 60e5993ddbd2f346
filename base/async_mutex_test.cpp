/*
 * Exercises the mutex on a single io_context, first with three coroutines competing for it, then
 * with one waiter cancelled while the lock is held.
 */
#include "base/async_mutex.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(AsyncMutex, WaitersGetTheLockInTurnAndACancelledOneLeaves) {
    boost::asio::io_context ioc;
    AsyncMutex mu(ioc.get_executor());
    std::vector<int> order;
    // The guard lives until the coroutine ends, so the lock is held across the timer wait and
    // workers 1 and 2 have to queue behind worker 0.
    auto worker = [&](int id) -> boost::asio::awaitable<void> {
        auto g = co_await mu.lock();
        EXPECT_TRUE(g);
        order.push_back(id);
        boost::asio::steady_timer t(ioc, std::chrono::milliseconds(10));
        co_await t.async_wait(boost::asio::use_awaitable);
    };
    for (int i = 0; i < 3; ++i) {
        boost::asio::co_spawn(ioc, worker(i), boost::asio::detached);
    }
    ioc.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(mu.locked());

    auto held = mu.tryLock();
    ASSERT_TRUE(held.owns());
    EXPECT_FALSE(mu.tryLock().owns());
    boost::asio::cancellation_signal sig;
    bool refused = false;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
            auto g = co_await mu.lock();
            refused = !g;
        },
        boost::asio::bind_cancellation_slot(sig.slot(), boost::asio::detached));
    // run() left the context stopped, so it must be restarted. The first poll brings the coroutine
    // to its wait in the queue, and the second delivers the cancellation.
    ioc.restart();
    ioc.poll();
    sig.emit(boost::asio::cancellation_type::terminal);
    ioc.poll();
    EXPECT_TRUE(refused);
    held.release();
    // Had the cancelled waiter stayed queued, release would have handed it the lock and locked()
    // would still be true.
    EXPECT_FALSE(mu.locked());
}

}  // namespace
}  // namespace base
