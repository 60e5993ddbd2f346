// offload runs blocking work (fsync, copies, listings) on a pool and resumes
// the awaiting coroutine on its own executor with the result.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace base {

// offload(pool, fn, args...) runs fn(args...) on the pool:
//
//     auto saved = co_await base::offload(pool, &Store::Save, store, record);
//     auto n = co_await base::offload(pool, [](const Dir& d) { return count(d); }, dir);
//
// The args are the work's state: offload copies (or moves) them into the call
// it builds, so they may own what they hold (a shared_ptr, a string), and
// they are released on the awaiting coroutine's executor. What the work must
// change in place, or must not copy, goes in as std::ref or std::cref; the
// awaiting frame keeps it alive. fn itself must be trivially copyable: a
// function, a member function, or a lambda that captures nothing or only
// pointers and numbers.
//
// Why: GCC 12 miscompiles a lambda created inside a co_await expression. It
// builds the closure in one slot of the coroutine frame, copies it bit by bit
// into another without a constructor, and later destroys both, so a capture
// that owns something (a string, a shared_ptr) is released twice. An
// aggregate built in braces there fares the same. A trivially copyable
// closure survives this (its bitwise copy is a true copy, and destroying it
// does nothing), so fn may be written in place; the state goes in args,
// ordinary arguments, copied with their constructors inside offload, which
// is no coroutine. (An aggregate argument is best named before the co_await.)
// offload_test shows both the fault and this form.
//
// The work must return a value (a Result or Status).
template <class Fn, class... Args>
    requires std::is_trivially_copyable_v<Fn> && std::invocable<Fn&, std::decay_t<Args>&...>
auto offload(boost::asio::any_io_executor pool, Fn fn, Args&&... args) {
    namespace net = boost::asio;
    using R = std::invoke_result_t<Fn&, std::decay_t<Args>&...>;
    auto work = [fn, ... state = std::forward<Args>(args)]() mutable {
        return std::invoke(fn, state...);
    };
    return net::async_initiate<const net::use_awaitable_t<>, void(R)>(
        [pool](auto handler, auto w) {
            net::post(pool, [handler = std::move(handler), w = std::move(w)]() mutable {
                R result = w();
                auto ex = net::get_associated_executor(handler);
                // The work, with its state, goes back to be released there.
                net::post(ex, [handler = std::move(handler), result = std::move(result),
                               w = std::move(w)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        net::use_awaitable, std::move(work));
}

// FlushBehind keeps one fdatasync of a file that is still being written
// running on the pool, so the disk (and a virtual disk's host cache) flushes
// while the writing goes on and the final fsync finds little left. Only a head
// start: durability still comes from that final fsync. Each flush opens the
// file anew, so the writer may close it at any time, and so a write-back error
// that the flush meets is still reported to the writer's fsync: the kernel
// reports such an error once per open file, and a dup() would share the
// writer's.
class FlushBehind {
public:
    FlushBehind(boost::asio::any_io_executor pool, std::uint64_t step)
        : pool_(std::move(pool)), step_(step) {}

    // written notes that the file behind fd now holds total bytes; when no
    // flush is running and step bytes were written since the last one began,
    // the next one starts.
    void written(int fd, std::uint64_t total) {
        if (fd < 0 || busy_->load() || total - started_ < step_) {
            return;
        }
        const std::string own = "/proc/self/fd/" + std::to_string(fd);
        int flushFd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
        if (flushFd < 0) {
            return;  // no head start; the final fsync does it all
        }
        started_ = total;
        busy_->store(true);
        boost::asio::post(pool_, [flushFd, busy = busy_] {
            ::fdatasync(flushFd);  // an error here is the final fsync's too
            ::close(flushFd);
            busy->store(false);
        });
    }

private:
    boost::asio::any_io_executor pool_;
    std::uint64_t step_;
    std::uint64_t started_ = 0;
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace base
