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
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace base {

// A plain initiating function, not a coroutine, so the callable never travels
// as a coroutine parameter. The work must return a value (a Result or Status).
template <class F, class R = std::invoke_result_t<F>>
auto offload(boost::asio::any_io_executor pool, F f) {
    namespace net = boost::asio;
    return net::async_initiate<const net::use_awaitable_t<>, void(R)>(
        [pool](auto handler, F work) {
            net::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
                R result = work();
                auto ex = net::get_associated_executor(handler);
                net::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        net::use_awaitable, std::move(f));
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
