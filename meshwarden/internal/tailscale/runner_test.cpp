/*
 * Runs the real process runner against small shell scripts written to a temporary directory. SetUp
 * records how many descriptors are open, and TearDown compares that count and looks for unreaped
 * children, so every fixture test also checks for leaks. Tests reach the runner through run(),
 * which adds a deadline, except where a context cancelled beforehand is needed. The buffer's
 * sticky failure is tested on its own at the end.
 */
#include "meshwarden/internal/tailscale/runner.hpp"

#include "base/co_testing.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace meshwarden::tailscale {
namespace {

namespace fs = std::filesystem;
using base::testing::runCo;

// The directory iterator's own descriptor is counted as well, but it is there in both measurements
// and cancels out.
int openFds() {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// waitpid gives -1 with ECHILD only when the process has no children. A return of 0 means one is
// still running, and a positive one means an exited child had not been reaped; both count as left
// over.
bool hasChildren() {
    return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("runner-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The reactor opens its own descriptors on first use; count after that.
        boost::asio::posix::stream_descriptor warm(ioc_);
        fdsBefore_ = openFds();
    }
    void TearDown() override {
        EXPECT_EQ(openFds(), fdsBefore_) << "descriptors left open";
        EXPECT_FALSE(hasChildren()) << "a child was left unreaped";
        fs::remove_all(dir_);
    }
    // script writes an executable shell script; "$@" holds the runner's arguments.
    std::string script(const std::string& name, const std::string& body) {
        auto path = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before anything executes it.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    base::Result<std::string> run(ExecRunner& r, std::string input, std::int64_t limit,
                                  std::vector<std::string> args = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The deadline starts here, before the child does. The ten-second default only stops a
        // hanging test; the deadline tests pass 300 ms.
        auto ctx =
            base::Context::withTimeout(base::Context::background(ioc_.get_executor()), timeout);
        return runCo(ioc_, r.Run(ctx, std::move(input), limit, std::move(args)));
    }

    boost::asio::io_context ioc_;
    fs::path dir_;
    int fdsBefore_ = 0;
};

TEST_F(RunnerTest, ArgumentsSocketFirst) {
    ExecRunner r(script("args", R"(for a in "$@"; do printf '[%s]' "$a"; done)"), "/run/ts.sock");
    auto out = run(r, "", 65536, {"set", "--hostname=a b", "--advertise-routes="});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "[--socket=/run/ts.sock][set][--hostname=a b][--advertise-routes=]");
}

TEST_F(RunnerTest, OutputLimit) {
    // 65536 bytes fill the limit exactly and are accepted; the next script writes one byte more
    // and must be refused.
    ExecRunner exact(script("exact", "head -c 65536 /dev/zero"), "s");
    auto out = run(exact, "", 65536);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->size(), 65536u);

    ExecRunner over(script("over", "head -c 65537 /dev/zero"), "s");
    out = run(over, "", 65536);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "tailscale output exceeded limit");

    // A child that keeps writing gets a broken pipe instead of running on.
    ExecRunner endless(script("endless", "yes"), "s");
    out = run(endless, "", 1024);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "tailscale output exceeded limit");
}

TEST_F(RunnerTest, FailureHidesOutput) {
    ExecRunner r(script("fail", "echo partial; exit 1"), "s");
    auto out = run(r, "", 65536);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "tailscale command failed: exit status 1");

    // A binary that cannot be started is reported with the same leading text as a non-zero exit.
    // Only the prefix is compared, since the path and the system's message follow it.
    ExecRunner missing((dir_ / "nope").string(), "s");
    out = run(missing, "", 65536);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message().rfind("tailscale command failed: fork/exec ", 0), 0u)
        << out.error().message();
}

TEST_F(RunnerTest, StandardInput) {
    ExecRunner r(script("cat", "od -An -c"), "s");
    auto out = run(r, "abc", 65536);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "   a   b   c\n");  // exactly three bytes, no newline added
    ExecRunner null(script("null", "wc -c"), "s");
    out = run(null, "", 65536);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "0\n");
}

TEST_F(RunnerTest, EndedContextStartsNoChild) {
    auto marker = dir_ / "started";
    ExecRunner r(script("mark", "touch " + marker.string()), "s");
    auto ctx = base::Context::background(ioc_.get_executor());
    ctx->cancel();
    // Calls Run directly because run() would build a fresh context that is not cancelled. The
    // script's one effect is to create the marker, so its absence shows that no child ran.
    auto out = runCo(ioc_, r.Run(ctx, "", 65536, {}));
    EXPECT_FALSE(out);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunnerTest, KilledAtDeadline) {
    // exec replaces the shell, so the sleeping process is the runner's direct child. It would last
    // 30 seconds, so finishing in under 5 shows that the 300 ms deadline ended it.
    ExecRunner r(script("sleep", "exec sleep 30"), "s");
    auto start = std::chrono::steady_clock::now();
    auto out = run(r, "", 65536, {}, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message().rfind("tailscale command failed: ", 0), 0u);
}

TEST_F(RunnerTest, ChildIgnoringTerminationIsStillEnded) {
    // The child and its own child ignore SIGTERM and SIGINT; the request's end must still end them.
    ExecRunner r(script("stubborn", "trap '' TERM INT HUP\nsleep 30 &\nwait"), "s");
    auto start = std::chrono::steady_clock::now();
    auto out = run(r, "", 65536, {}, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(out);
}

TEST_F(RunnerTest, BareNameThroughPath) {
    // The directory goes to the front of PATH, and the old value is put back before the
    // assertions, because a failing ASSERT returns at once and would leave later tests with the
    // changed one.
    script("tailscale-test-tool", "echo found");
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old).c_str(), 1);
    ExecRunner r("tailscale-test-tool", "s");
    auto out = run(r, "", 65536);
    ::setenv("PATH", old.c_str(), 1);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "found\n");
}

TEST(LimitedBuffer, StickyError) {
    limitedBuffer b(4);
    // "ab" leaves room for two bytes, so "abc" fails and adds nothing. "a" would still fit but is
    // refused because of the earlier failure.
    EXPECT_TRUE(b.write("ab"));
    EXPECT_FALSE(b.write("abc"));
    EXPECT_FALSE(b.write("a"));  // stays failed
    EXPECT_EQ(b.bytes(), "ab");
}

}  // namespace
}  // namespace meshwarden::tailscale
