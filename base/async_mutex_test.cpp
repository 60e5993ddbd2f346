/*
 * Drives AsyncMutex from coroutines on a single io_context, so no threads or locks are involved
 * and each poll or run decides how far the waiters get. Contention is set up either by workers
 * that sleep while holding the lock or by a guard the test body takes with tryLock. The checks
 * then compare the recorded order of events and whether the mutex ends up free.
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

#include <string>
#include <vector>

namespace base {
namespace {

TEST(AsyncMutex, WaitersGetTheLockInTurnAndACancelledOneLeaves) {
    boost::asio::io_context ioc;
    AsyncMutex mu(ioc.get_executor());
    std::vector<int> order;
    // The coroutine reaches its captures through this lambda object, so worker has to stay alive
    // until run() returns.
    auto worker = [&](int id) -> boost::asio::awaitable<void> {
        auto g = co_await mu.lock();
        EXPECT_TRUE(g);
        order.push_back(id);
        boost::asio::steady_timer t(ioc, std::chrono::milliseconds(10));
        co_await t.async_wait(boost::asio::use_awaitable);
    };
    // Worker 0 finds the lock free and takes it; 1 and 2 queue behind its 10 ms sleep. Each guard
    // dies at the end of its coroutine and hands the lock on, which gives 0, 1, 2.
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
    // run() left the context stopped when it ran out of work, and poll() would do nothing without
    // this restart.
    ioc.restart();
    ioc.poll();
    // The signal reaches the wait inside lock(), which ends without a grant, so the waiter removes
    // itself and returns an error.
    sig.emit(boost::asio::cancellation_type::terminal);
    ioc.poll();
    EXPECT_TRUE(refused);
    // The queue is empty again, so this release frees the lock instead of passing it on.
    held.release();
    EXPECT_FALSE(mu.locked());
}

// A waiter whose context ends (its deadline, or a cancel) leaves the queue
// at once with an error, while the holder still holds the lock; those behind
// it get the lock in their order, none of them missed.
TEST(AsyncMutex, AWaiterWhoseContextEndsLeavesAndTheRestGoOnInOrder) {
    boost::asio::io_context ioc;
    AsyncMutex mu(ioc.get_executor());
    auto background = Context::background(ioc.get_executor());
    auto held = mu.tryLock();
    ASSERT_TRUE(held.owns());
    std::vector<std::string> events;
    auto waiter = [&](std::string name, ContextPtr ctx) -> boost::asio::awaitable<void> {
        auto g = co_await mu.lock(ctx);
        events.push_back(name + (g ? " locked" : " left"));
        if (g) {
            boost::asio::steady_timer t(ioc, std::chrono::milliseconds(1));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
    };
    struct Entry {
        std::string name;
        ContextPtr ctx;
    };
    auto timed = Context::withTimeout(background, std::chrono::milliseconds(20));
    auto cancelled = Context::withTimeout(background, std::chrono::hours(1));
    // The two entries that will end sit between ones that stay, so removal happens in the middle
    // of the queue.
    const Entry queue[] = {
        {"a", background},  {"timed", timed}, {"b", nullptr},
        {"cancelled", cancelled}, {"c", background},
    };
    for (const auto& e : queue) {
        boost::asio::co_spawn(ioc, waiter(e.name, e.ctx), boost::asio::detached);
    }
    ioc.poll();
    cancelled->cancel();
    ioc.poll();
    EXPECT_EQ(events, (std::vector<std::string>{"cancelled left"}));
    // 200 ms leaves ample room for the 20 ms deadline, while held keeps a, b and c waiting.
    ioc.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(events, (std::vector<std::string>{"cancelled left", "timed left"}));
    EXPECT_TRUE(mu.locked());

    held.release();
    ioc.restart();
    ioc.run();
    EXPECT_EQ(events, (std::vector<std::string>{"cancelled left", "timed left", "a locked",
                                                "b locked", "c locked"}));
    EXPECT_FALSE(mu.locked());

    // A context that has already ended does not queue at all.
    held = mu.tryLock();
    // Starts as true, so the later check also proves that the coroutine ran.
    auto r = std::make_shared<bool>(true);
    boost::asio::co_spawn(
        ioc,
        [&, r]() -> boost::asio::awaitable<void> {
            *r = static_cast<bool>(co_await mu.lock(cancelled));
        },
        boost::asio::detached);
    ioc.restart();
    ioc.poll();
    EXPECT_FALSE(*r);
    held.release();
    EXPECT_FALSE(mu.locked());
}

}  // namespace
}  // namespace base
