// One server connection and the time limits of its phases. Internal to the
// HTTP server.
#pragma once

#include "base/http_message.hpp"
#include "base/io_tokens.hpp"
#include "base/socket_io.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

namespace base::http::server {

// Operations here are awaited with io::kDeferTuple, not kAwaitTuple: such an
// operation needs no coroutine frame of its own (a keep-alive or long-polling
// connection always has one pending).
using io::kDeferTuple;

// Phase is where a connection is in its request cycle. Each phase has its own
// time limit, set when the phase begins and gone when it ends: a limit of a
// reading phase that still fired while the handler ran would cut its answer.
enum class Phase {
    idle,           // between requests: the idle limit (the header limit before the first)
    readingHeader,  // the header limit, absolute from the first byte
    readingBody,    // a body read: the whole-request limit, absolute from the header's start
    inHandler,      // no limit of the connection's own; the handler keeps its budgets
    writing,        // an answer write: the request's write deadline
    lingering,      // after an early answer: the linger time
    upgraded,       // handed over after a 101 answer
};

// ExactAllocator allocates with plain operator new, to the size asked. Asio
// sends the requests of std::allocator, of any type, to its per-thread cache
// of recycled blocks, which may hand out a larger block than asked: right for
// an operation that ends soon, wasteful for one that stays pending as long as
// a connection is idle.
template <class T>
struct ExactAllocator {
    using value_type = T;
    ExactAllocator() = default;
    template <class U>
    ExactAllocator(const ExactAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const ExactAllocator<U>&) const noexcept {
        return true;
    }
};

// exactly binds ExactAllocator to a completion handler.
template <class Handler>
auto exactly(Handler h) {
    return boost::asio::bind_allocator(ExactAllocator<void>(), std::move(h));
}

// CarriedRead is where the connection waits for a read the client-gone watch
// started (see watchPeer). The read's handler owns it, so a read that never
// completes (its io_context destroyed) frees the waiting connection with it.
struct CarriedRead {
    // Optional, and only ever emplaced: the move assignment of Boost 1.81's
    // any_completion_handler recurses without end.
    std::optional<
        boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>>
        waiter;
    // What the read got, when it ended with nobody waiting.
    boost::system::error_code ec;
    std::size_t n = 0;
};

// The server's socket and timer are bound to its io_context's own executor:
// a type-erased one made every connection, and every operation pending on it,
// larger by a copy of it.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Timer =
    boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Executor>;

// Conn is one client connection. Its single timer enforces the limit of the
// current phase; when it passes, the socket's operations are cancelled and
// expired() holds until the next phase begins.
struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

    // enter begins a phase with its limit.
    void enter(Phase p, Deadline limit) {
        phase_ = p;
        expired_ = false;
        arm(limit);
    }
    Phase phase() const { return phase_; }
    bool expired() const { return expired_; }
    // resetOnClose: a write outlived its deadline, so the client, too slow for
    // it, gets none of what is still queued in the kernel.
    bool resetOnClose() const { return resetOnClose_; }

    // Step is a phase taken inside another one (a body read or a write while
    // the handler runs); when it ends, the enclosing phase and its limit are
    // back.
    class [[nodiscard]] Step {
    public:
        Step(Conn& c, Phase p, Deadline limit) : c_(c), outer_(c.phase_), outerLimit_(c.limit_) {
            c.enter(p, limit);
        }
        ~Step() { c_.enter(outer_, outerLimit_); }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        Conn& c_;
        Phase outer_;
        Deadline outerLimit_;
    };

    Socket socket;
    Timer timer;
    boost::beast::flat_buffer buffer;
    // The first bytes of the next request, read while the connection is idle
    // (no read buffer is kept then; see session).
    std::array<char, 128> opening{};
    // Where the client-gone watch peeks (see watchPeer).
    char peeked = 0;
    // A watch that reads into opening hands its read over to the connection's
    // next wait: while it is pending, carried is alive (its handler owns it);
    // once it has ended with nobody waiting, carriedDone holds it and what it
    // got (not kept inline: every idle connection would carry the room).
    std::weak_ptr<CarriedRead> carried;
    std::shared_ptr<CarriedRead> carriedDone;
    ContextPtr activeCtx;

private:
    // arm sets the limit. The timer is moved only when the new limit is
    // earlier than its pending expiry: a later one is noticed when the timer
    // fires, so a busy connection moves it rarely.
    void arm(Deadline d) {
        limit_ = d;
        if (!d || (waitPending_ && timer.expiry() <= *d)) {
            return;
        }
        timer.expires_at(*d);
        startWait();
    }

    void startWait() {
        waitPending_ = true;
        // The wait is pending for most of a connection's life.
        timer.async_wait(exactly([w = weak_from_this()](boost::system::error_code ec) {
            auto c = w.lock();
            if (!c || ec == boost::asio::error::operation_aborted) {
                return;  // superseded by a new wait, or the connection is gone
            }
            c->waitPending_ = false;
            if (!c->limit_) {
                return;  // the phase it was set for is over
            }
            if (Clock::now() < *c->limit_) {
                c->timer.expires_at(*c->limit_);
                c->startWait();
                return;
            }
            c->expired_ = true;
            if (c->phase_ == Phase::writing) {
                c->resetOnClose_ = true;
            }
            boost::system::error_code ignored;
            c->socket.cancel(ignored);
        }));
    }

    Phase phase_ = Phase::idle;
    Deadline limit_;
    bool waitPending_ = false;
    bool expired_ = false;
    bool resetOnClose_ = false;
};

// Sent is how far a write got at once: all of it, a failure, or partly (the
// socket's send buffer is full, and the rest must wait for it).
enum class Sent { all, failed, partly };

// sendNow writes what the socket takes at once, with no phase of its own:
// nothing waits, so no limit can pass meanwhile. n is what was written.
template <class Buffers>
Sent sendNow(Conn& c, const Buffers& buffers, std::size_t& n) {
    auto [ec, sent] = io::sendNow(c.socket.native_handle(), buffers);
    n = sent;
    if (ec) {
        return Sent::failed;
    }
    return sent == boost::asio::buffer_size(buffers) ? Sent::all : Sent::partly;
}

// writeRest writes the rest of buffers after their first sent bytes, as one
// step of the writing phase.
template <class Buffers>
boost::asio::awaitable<bool> writeRest(Conn& c, Buffers buffers, std::size_t sent,
                                       Deadline deadline) {
    Conn::Step step(c, Phase::writing, deadline);
    auto [ec, n] = co_await io::writeRest(c.socket, std::move(buffers), sent);
    (void)n;
    co_return !ec && !c.expired();
}

// writeBuffers writes every byte: at once when the socket takes them, else
// the rest as one step of the writing phase.
template <class Buffers>
boost::asio::awaitable<bool> writeBuffers(Conn& c, Buffers buffers, Deadline deadline) {
    std::size_t n = 0;
    if (auto sent = sendNow(c, buffers, n); sent != Sent::partly) {
        co_return sent == Sent::all;
    }
    co_return co_await writeRest(c, std::move(buffers), n, deadline);
}

inline boost::asio::awaitable<bool> writeAll(Conn& c, std::string_view data, Deadline deadline) {
    return writeBuffers(c, boost::asio::buffer(data.data(), data.size()), deadline);
}

}  // namespace base::http::server
