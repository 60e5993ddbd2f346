// Context carries a request's cancellation: it ends when its deadline passes or
// when it (or its parent) is cancelled, e.g. because the client went away.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
public:
    using Clock = std::chrono::steady_clock;

    // background returns a context that ends only when cancelled.
    static ContextPtr background(boost::asio::any_io_executor ex);
    // withTimeout derives a child that also ends after d; it ends with its parent.
    static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration d);

    explicit Context(boost::asio::any_io_executor ex, Clock::time_point deadline);
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // cancel ends the context and every context derived from it.
    void cancel();
    bool done() const { return cancelled_ || Clock::now() >= deadline_; }
    Clock::time_point deadline() const { return deadline_; }
    boost::asio::any_io_executor executor() const { return executor_; }

    // wait completes once the context has ended. Race work against it with ||.
    boost::asio::awaitable<void> wait();

    // onCancel calls f when the context is cancelled (at once if it already
    // was). A cheaper way than wait() to end a single pending operation: f
    // typically cancels a timer the caller waits on, through a weak pointer.
    // It returns a key for removeOnCancel, for callers that outlive their
    // interest in a long-lived context.
    std::uint64_t onCancel(std::function<void()> f);
    void removeOnCancel(std::uint64_t key);

private:
    boost::asio::any_io_executor executor_;
    Clock::time_point deadline_;
    bool cancelled_ = false;
    // Made by the first wait(): most contexts are never waited on.
    std::unique_ptr<boost::asio::steady_timer> timer_;
    std::vector<std::weak_ptr<Context>> children_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> onCancel_;
    std::uint64_t nextKey_ = 1;
};

}  // namespace base
