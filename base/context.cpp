#include "base/context.hpp"

#include "base/io_tokens.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace base {

Context::Context(boost::asio::any_io_executor ex, Clock::time_point deadline)
    : executor_(std::move(ex)), deadline_(deadline) {}

ContextPtr Context::background(boost::asio::any_io_executor ex) {
    return std::make_shared<Context>(ex, Clock::time_point::max());
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration d) {
    auto now = Clock::now();
    // Subtracting first avoids overflow: now + d is computed only when it falls before the
    // parent's deadline.
    auto limit = parent->deadline_ - now > d ? now + d : parent->deadline_;
    // Not make_shared: the parent's weak pointer would keep the whole child's
    // memory until the parent ends, not just the control block.
    ContextPtr child(new Context(parent->executor_, limit));
    if (parent->cancelled_) {
        child->cancelled_ = true;
    } else {
        auto& kids = parent->children_;
        // Expired children are swept on each addition, so a long-lived parent does not pile up
        // dead entries.
        kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                   kids.end());
        kids.push_back(child);
    }
    return child;
}

void Context::cancel() {
    if (cancelled_) {
        return;
    }
    cancelled_ = true;
    if (timer_) {
        timer_->cancel();
    }
    // The lists are moved out before the loops because the code called may add or remove entries,
    // which would invalidate the iteration. As cancelled_ is already set, a nested cancel returns
    // at once.
    auto kids = std::move(children_);
    for (auto& w : kids) {
        if (auto c = w.lock()) {
            c->cancel();
        }
    }
    auto callbacks = std::move(onCancel_);
    for (auto& [key, f] : callbacks) {
        f();
    }
}

std::uint64_t Context::onCancel(std::function<void()> f) {
    // A late registration runs immediately instead of being stored, since cancel will not run
    // callbacks a second time.
    if (cancelled_) {
        f();
        return 0;
    }
    auto key = nextKey_++;
    onCancel_.emplace_back(key, std::move(f));
    return key;
}

void Context::removeOnCancel(std::uint64_t key) {
    std::erase_if(onCancel_, [key](const auto& e) { return e.first == key; });
}

boost::asio::awaitable<void> Context::wait() {
    // Keep the context alive while someone waits on it.
    auto self = shared_from_this();
    if (!timer_) {
        timer_ = std::make_unique<boost::asio::steady_timer>(executor_, deadline_);
    }
    while (!done()) {
        co_await timer_->async_wait(io::kAwaitTuple);
        // Our own waiter was cancelled (the other side of a || finished first).
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none) {
            co_return;
        }
    }
}

}  // namespace base
