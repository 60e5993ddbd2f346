#include "base/offload.hpp"

#include "base/co_testing.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace base {
namespace {

namespace net = boost::asio;
using base::testing::runCo;

// Probe notices when it was copied bit by bit, without a constructor (its
// self pointer then names another object), and counts the probes alive.
struct Probe {
    static inline std::atomic<int> alive = 0;
    static inline std::atomic<int> bitwise = 0;
    static void reset() {
        alive = 0;
        bitwise = 0;
    }

    const Probe* self = this;
    Probe() { ++alive; }
    Probe(const Probe& o) {
        note(o);
        ++alive;
    }
    Probe(Probe&& o) noexcept {
        note(o);
        ++alive;
    }
    Probe& operator=(const Probe&) = delete;
    ~Probe() {
        note(*this);
        --alive;
    }
    static void note(const Probe& p) {
        if (p.self != &p) {
            ++bitwise;
        }
    }
};

Probe makeProbe() {
    return Probe();
}

template <class F>
net::awaitable<int> callLater(F f) {
    co_return f();
}

// The compiler fault that shapes offload: a lambda built inside a co_await
// expression is copied bit by bit and both copies are destroyed. Probe
// survives that, so the fault shows here as counts, not as a crash.
TEST(Offload, ClosureInsideCoAwait) {
    Probe::reset();
    net::io_context ioc;
    {
        Probe p;
        int got = runCo(ioc, [&]() -> net::awaitable<int> {
            co_return co_await callLater([p] { return p.self != nullptr ? 1 : 0; });
        }());
        EXPECT_EQ(got, 1);
    }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
    // When this fails, the compiler no longer has the fault, and offload
    // could take any callable.
    EXPECT_GT(Probe::bitwise, 0);
    EXPECT_LT(Probe::alive, 0);  // one more destruction than constructions
#else
    EXPECT_EQ(Probe::bitwise, 0);
    EXPECT_EQ(Probe::alive, 0);
#endif
}

TEST(Offload, RunsOnThePoolResumesOnTheCaller) {
    net::io_context ioc;
    net::thread_pool pool(1);
    auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    std::thread::id resumedOn;
    int got = runCo(ioc, [&]() -> net::awaitable<int> {
        std::thread::id* ran = &ranOn;
        int n = co_await offload(pool.get_executor(), [ran] {
            *ran = std::this_thread::get_id();
            return 7;
        });
        resumedOn = std::this_thread::get_id();
        co_return n;
    }());
    EXPECT_EQ(got, 7);
    EXPECT_NE(ranOn, caller);
    EXPECT_EQ(resumedOn, caller);
    pool.join();
}

// What the work needs goes in as arguments that own it: copied or moved
// with their constructors, never bit by bit, each released once.
TEST(Offload, ArgumentsOwnTheirState) {
    Probe::reset();
    net::io_context ioc;
    net::thread_pool pool(1);
    auto shared = std::make_shared<std::string>("shared");
    std::string name = "a name long enough to live on the heap, not in the string";
    std::string moved = "moved in";
    Probe probe;
    auto join = [](const std::shared_ptr<std::string>& s, const std::string& n, std::string& m,
                   const Probe&, const Probe&, const std::string& made) {
        return *s + "|" + n + "|" + m + "|" + made;
    };
    auto got = runCo(ioc, [&]() -> net::awaitable<std::string> {
        co_return co_await offload(pool.get_executor(), join, shared, name, std::move(moved),
                                   probe, makeProbe(), std::string("made here"));
    }());
    EXPECT_EQ(got, "shared|" + name + "|moved in|made here");
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(Probe::bitwise, 0);
    EXPECT_EQ(Probe::alive, 1);  // probe itself
    pool.join();
}

TEST(Offload, MemberFunctionOnASharedObject) {
    struct Counter {
        int n = 0;
        int add(int k) { return n += k; }
    };
    net::io_context ioc;
    net::thread_pool pool(1);
    auto counter = std::make_shared<Counter>();
    int got = runCo(ioc, [&]() -> net::awaitable<int> {
        co_await offload(pool.get_executor(), &Counter::add, counter, 2);
        co_return co_await offload(pool.get_executor(), &Counter::add, counter, 3);
    }());
    EXPECT_EQ(got, 5);
    EXPECT_EQ(counter.use_count(), 1);
    pool.join();
}

// The arguments die where the caller runs, so the last owner of something
// tied to the caller's thread does not release it on the pool.
TEST(Offload, ArgumentsReleasedOnTheCallersExecutor) {
    net::io_context ioc;
    net::thread_pool pool(1);
    std::thread::id releasedOn;
    auto owned = std::shared_ptr<int>(new int(4), [&](int* p) {
        releasedOn = std::this_thread::get_id();
        delete p;
    });
    int got = runCo(ioc, [&]() -> net::awaitable<int> {
        co_return co_await offload(
            pool.get_executor(), [](const std::shared_ptr<int>& p) { return *p; },
            std::move(owned));
    }());
    EXPECT_EQ(got, 4);
    EXPECT_EQ(releasedOn, std::this_thread::get_id());
    pool.join();
}

// A callable that owns state is refused at compile time: written inside the
// co_await it would meet the fault above.
template <class F>
concept Offloadable = requires(net::any_io_executor ex, F f) { offload(ex, f); };

TEST(Offload, OnlyTriviallyCopyableCallables) {
    int x = 1;
    auto owning = [s = std::string("x")] { return s.size(); };
    auto shared = [p = std::make_shared<int>(1)] { return *p; };
    auto pointers = [p = &x] { return *p; };
    auto nothing = [] { return 1; };
    static_assert(!Offloadable<decltype(owning)>);
    static_assert(!Offloadable<decltype(shared)>);
    static_assert(Offloadable<decltype(pointers)>);
    static_assert(Offloadable<decltype(nothing)>);
    static_assert(Offloadable<int (*)()>);
    EXPECT_EQ(owning() + shared() + pointers() + nothing(), 4u);
}

}  // namespace
}  // namespace base
