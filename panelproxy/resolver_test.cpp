/*
 * Checks SelfTargetResolver against a scripted CLI and a clock that moves only when a test moves
 * it. The fixture hands both to the resolver by reference, so a test can change the outputs or the
 * time between calls and count the runs. The cases cover the reading of the CLI's output, the
 * ten-second cache, calls that arrive together, and a context that ends during a run. The last
 * test alone uses the real process runner, with a small shell script as its program.
 */
#include "panelproxy/resolver.hpp"

#include "base/co_testing.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace panelproxy {
namespace {

namespace net = boost::asio;
using Clock = SelfTargetResolver::Clock;

// A scripted CLI: each run answers the next output, or fails.
struct FakeCLI {
    std::vector<std::optional<std::string>> outputs;
    std::size_t runs = 0;
    std::vector<std::string> lastArgs;

    // The returned function keeps a pointer to this FakeCLI, which must therefore outlive the
    // resolver and stay where it is.
    SelfTargetResolver::Runner runner() {
        return [this](base::ContextPtr, base::process::Spec spec) -> net::awaitable<base::Status> {
            lastArgs = spec.args;
            // The last output repeats once the script is used up: with two outputs, the third run
            // (runs is 2) takes index 1 again. An empty list makes at() throw.
            auto out = outputs.at(std::min(runs, outputs.size() - 1));
            ++runs;
            if (!out) {
                co_return base::Error::msg("exit status 1");
            }
            spec.sink(*out);
            co_return base::Status{};
        };
    }
};

struct ResolverTest : ::testing::Test {
    net::io_context ioc;
    FakeCLI cli;
    // Resolvers from make() read this field through a lambda, so adding to it moves their clock at
    // once.
    Clock::time_point now = Clock::now();

    SelfTargetResolver make() {
        return SelfTargetResolver(ioc.get_executor(), "tailscale", "/run/ts.sock", cli.runner(),
                                  [this] { return now; });
    }
    base::Result<boost::urls::url> resolve(SelfTargetResolver& r) {
        return base::testing::runCo(ioc, r.resolve(base::Context::background(ioc.get_executor())));
    }
};

TEST_F(ResolverTest, OutputsAndTheirErrors) {
    struct Case {
        std::optional<std::string> output;
        std::string_view want;  // the target, or the error
    };
    const Case cases[] = {
        {"100.101.102.103\n", "http://100.101.102.103:5252"},
        {"100.64.0.1", "http://100.64.0.1:5252"},
        {"100.64.0.1\n100.64.0.2\n", "Tailscale returned an unexpected IPv4 address list"},
        {"100.64.0.1 100.64.0.2", "Tailscale returned an unexpected IPv4 address list"},
        {"", "Tailscale returned an unexpected IPv4 address list"},
        {"100.128.0.1\n", "Tailscale returned an invalid node IPv4 address"},
        {"192.168.1.1\n", "Tailscale returned an invalid node IPv4 address"},
        {"fd7a:115c:a1e0::1\n", "Tailscale returned an invalid node IPv4 address"},
        {"::ffff:100.64.0.1\n", "Tailscale returned an invalid node IPv4 address"},
        {"not-an-address\n", "Tailscale returned an invalid node IPv4 address"},
        {std::nullopt, "Tailscale node is not ready"},
    };
    for (const auto& c : cases) {
        cli.outputs = {c.output};
        cli.runs = 0;
        // A new resolver for each case, or the target cached by an earlier case would answer
        // without a run.
        auto r = make();
        auto got = resolve(r);
        // Targets and error texts share the want column, so a success where an error was due, or
        // the reverse, fails the comparison as well.
        if (got) {
            EXPECT_EQ(got->buffer(), c.want);
        } else {
            EXPECT_EQ(got.error().message(), c.want);
        }
    }
    EXPECT_EQ(cli.lastArgs, (std::vector<std::string>{"--socket=/run/ts.sock", "ip", "-4"}));
}

TEST_F(ResolverTest, CachesForTenSecondsAndNotAfterAFailure) {
    cli.outputs = {"100.64.0.1\n", std::nullopt};
    auto r = make();
    auto first = resolve(r);
    ASSERT_TRUE(first);
    first->set_path("/changed");  // a caller's copy is its own
    // The target expires at 10000 ms and has to be younger than that: 9999 ms still answers from
    // the cache, and the one millisecond added later reaches the limit and causes a run.
    now += std::chrono::milliseconds(9999);
    auto second = resolve(r);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->buffer(), "http://100.64.0.1:5252");
    EXPECT_EQ(cli.runs, 1u);
    now += std::chrono::milliseconds(1);
    auto third = resolve(r);
    ASSERT_FALSE(third);  // the old target is not used once it has expired
    EXPECT_EQ(third.error().message(), "Tailscale node is not ready");
    EXPECT_EQ(cli.runs, 2u);
    auto fourth = resolve(r);
    EXPECT_FALSE(fourth);
    EXPECT_EQ(cli.runs, 3u);  // a failure is not cached
}

TEST_F(ResolverTest, ABurstWaitsForOneRun) {
    // Calls that come while the CLI runs wait for it and take its answer;
    // after a failure each waiting call runs the CLI in turn.
    for (auto outputs : {std::vector<std::optional<std::string>>{"100.64.0.9\n"},
                         std::vector<std::optional<std::string>>{std::nullopt}}) {
        FakeCLI slow;
        slow.outputs = outputs;
        auto inner = slow.runner();
        SelfTargetResolver r(
            ioc.get_executor(), "tailscale", "/run/ts.sock",
            [&](base::ContextPtr ctx, base::process::Spec spec) -> net::awaitable<base::Status> {
                // The wait holds the first call inside its run, so the other four find no fresh
                // target and queue for the lock.
                net::steady_timer t(ioc, std::chrono::milliseconds(20));
                co_await t.async_wait(net::use_awaitable);
                auto st = co_await inner(std::move(ctx), std::move(spec));
                co_return st;
            },
            [this] { return now; });
        int ok = 0, failed = 0;
        for (int i = 0; i < 5; ++i) {
            net::co_spawn(
                ioc,
                [&]() -> net::awaitable<void> {
                    auto got = co_await r.resolve(base::Context::background(ioc.get_executor()));
                    ++(got ? ok : failed);
                },
                net::detached);
        }
        // The context stays stopped after the first pass has run out of work, so without restart
        // the second pass would run nothing.
        ioc.restart();
        ioc.run();
        bool success = outputs.front().has_value();
        EXPECT_EQ(ok, success ? 5 : 0);
        // After a success the four waiting calls find the cached target, which makes one run. A
        // failure stores nothing, so each of the five calls runs the CLI.
        EXPECT_EQ(slow.runs, success ? 1u : 5u);
    }
}

TEST_F(ResolverTest, ARequestThatEndsStopsTheRun) {
    // A CLI that never answers: the request's end, well before the run's own
    // limit, kills it and the call fails.
    char path[] = "/tmp/panelproxy-cli-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // With exec, sleep takes over the shell's process, so killing that process leaves no child
    // behind.
    std::string script = "#!/bin/sh\nexec sleep 30\n";
    // The file is closed before the resolver runs it, because Linux refuses to execute a file that
    // is open for writing.
    ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ::fchmod(fd, 0700);
    ::close(fd);
    SelfTargetResolver r(ioc.get_executor(), path, "unused");
    auto ctx = base::Context::withTimeout(base::Context::background(ioc.get_executor()),
                                          std::chrono::milliseconds(100));
    auto start = Clock::now();
    auto got = base::testing::runCo(ioc, r.resolve(ctx));
    auto took = Clock::now() - start;
    ::unlink(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Tailscale node is not ready");
    // Ending before the three-second run limit shows that the context's 100 ms stopped the run.
    EXPECT_LT(took, SelfTargetResolver::kRunLimit);
}

}  // namespace
}  // namespace panelproxy
