/*
 * Starts a child program with posix_spawn and drives it from a coroutine until it has exited and
 * been reaped. Pipes carry its input and output; after the spawn their parent ends move into asio
 * descriptors. Reading output, writing input and waiting for the exit then run concurrently, raced
 * against the context when there is one. Losing that race leaves the child unreaped, so it is
 * killed and waited for again before the wait status becomes the result.
 */
#include "base/process.hpp"

#include "base/io_tokens.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace base::process {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using io::kAwaitTuple;

// Owns both ends of a pipe, so an early return from run closes whatever is still open. An end set
// to -1 has been closed or handed over, and the destructor skips it.
struct Pipe {
    int r = -1, w = -1;
    ~Pipe() { closeBoth(); }
    void closeBoth() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
        r = w = -1;
    }
};

// exitText describes a wait status the way Go's os/exec does.
std::string exitText(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // A raw status of 256 gives "exit status 1". SIGKILL is spelled out because strsignal
        // would capitalise it as "Killed"; other signals keep strsignal's wording.
        return std::string("signal: ") + (sig == SIGKILL ? "killed" : strsignal(sig));
    }
    return "unknown wait status";
}

// ChildExit waits for a child's exit through a pidfd, falling back to polling
// where pidfds are not available, and reaps it.
class ChildExit {
public:
    ChildExit(net::any_io_executor ex, pid_t pid) : pid_(pid), pidfd_(ex), timer_(ex) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) {
            // The descriptor owns the pidfd from here and closes it when destroyed. If the syscall
            // failed it stays closed, which is how wait picks the timer instead.
            pidfd_.assign(fd);
        }
    }

    // Returns with the child reaped, or early with it unreaped when the wait is cancelled; callers
    // tell the two apart through reaped().
    net::awaitable<void> wait() {
        while (!reaped_) {
            // Reaping is tried before each wait, so a child that has already exited costs no wait.
            // A readable pidfd only announces the exit; waitpid still has to collect the status.
            if (tryReap()) {
                break;
            }
            if (pidfd_.is_open()) {
                auto [ec] =
                    co_await pidfd_.async_wait(net::posix::stream_descriptor::wait_read,
                                               kAwaitTuple);
                if (ec == net::error::operation_aborted) {
                    co_return;
                }
            } else {
                timer_.expires_after(std::chrono::milliseconds(5));
                auto [ec] = co_await timer_.async_wait(kAwaitTuple);
                if (ec == net::error::operation_aborted) {
                    co_return;
                }
            }
        }
    }

    bool tryReap() {
        if (reaped_) {
            return true;
        }
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, so it also counts as reaped;
        // otherwise wait would loop forever.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            reaped_ = true;
            status_ = status;
        }
        return reaped_;
    }

    void kill() {
        // Until it is reaped, an exited child keeps its pid, so the signal cannot hit an unrelated
        // process that was given the same number.
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
        }
    }
    bool reaped() const { return reaped_; }
    int status() const { return status_; }

private:
    pid_t pid_;
    net::posix::stream_descriptor pidfd_;
    net::steady_timer timer_;
    bool reaped_ = false;
    int status_ = 0;
};

net::awaitable<void> pump(net::posix::stream_descriptor& out,
                          const std::function<bool(std::string_view)>& sink) {
    std::string buf(32 * 1024, '\0');
    for (;;) {
        auto [ec, n] = co_await out.async_read_some(net::buffer(buf), kAwaitTuple);
        if (ec) {
            break;  // end of output (or the pipe failed): either way nothing more comes
        }
        // The view points into buf, which the next read overwrites, so a sink must copy what it
        // keeps. Without a sink the output is still drained, so the child does not block on a full
        // pipe.
        if (sink && !sink(std::string_view(buf.data(), n))) {
            break;
        }
    }
    boost::system::error_code ignored;
    out.close(ignored);
}

net::awaitable<void> feed(net::posix::stream_descriptor& in, const std::string& text) {
    if (in.is_open()) {
        // The write's result is dropped: a child may exit without reading all its input, and its
        // exit status decides the outcome. Closing afterwards gives the child its end of input.
        co_await net::async_write(in, net::buffer(text), kAwaitTuple);
        boost::system::error_code ignored;
        in.close(ignored);
    }
}

}  // namespace

net::awaitable<Status> run(ContextPtr ctx, Spec spec) {
    auto ex = co_await net::this_coro::executor;
    if (ctx && ctx->done()) {
        co_return Error::msg("context canceled");
    }

    Pipe out, in;
    int fds[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; the dup2 copies made
    // for the child do not inherit the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        co_return Error::fromErrno("pipe", errno);
    }
    out.r = fds[0];
    out.w = fds[1];
    if (!spec.input.empty()) {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            co_return Error::fromErrno("pipe", errno);
        }
        in.r = fds[0];
        in.w = fds[1];
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in.r >= 0) {
        posix_spawn_file_actions_adddup2(&fa, in.r, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours (client connections included) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    // Blocked and ignored signals survive exec, so the child gets an empty mask and default
    // actions. With SIGPIPE at its default, writing after pump has closed the pipe ends the child.
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // The pointers refer to strings inside spec, which must stay unchanged until the spawn call
    // returns.
    argv.push_back(spec.program.data());
    for (auto& a : spec.args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    bool searchPath = spec.program.find('/') == std::string::npos;
    // Both calls return the error number instead of setting errno, hence rc is what gets reported
    // below.
    int rc = searchPath
                 ? ::posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(), environ)
                 : ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (searchPath && rc == ENOENT) {
            co_return Error("exec: \"" + spec.program + "\": executable file not found in $PATH",
                            std::error_code(rc, std::generic_category()));
        }
        co_return Error::fromErrno("fork/exec " + spec.program, rc);
    }

    // The child holds its own copies now.
    ::close(out.w);
    // Were this write end kept open here, pump would never see the end of output. Setting -1 stops
    // the Pipe destructor from closing the number again.
    out.w = -1;
    net::posix::stream_descriptor outDesc(ex, out.r);
    out.r = -1;
    net::posix::stream_descriptor inDesc(ex);
    if (in.r >= 0) {
        ::close(in.r);
        in.r = -1;
        inDesc.assign(in.w);
        in.w = -1;
    }

    ChildExit child(ex, pid);
    bool stopped = false;
    if (ctx) {
        // All three must finish together: feeding before reading could deadlock once both pipes
        // fill. If the context ends first, the others are cancelled and the result holds index 1.
        auto res = co_await (
            (pump(outDesc, spec.sink) && feed(inDesc, spec.input) && child.wait()) || ctx->wait());
        stopped = res.index() == 1;
    } else {
        co_await (pump(outDesc, spec.sink) && feed(inDesc, spec.input) && child.wait());
    }
    if (!child.reaped()) {
        // The context ended first (or the wait was interrupted): kill and reap.
        child.kill();
        boost::system::error_code ignored;
        outDesc.close(ignored);
        inDesc.close(ignored);
        // This wait is outside the race with the context, so the context's end no longer cuts it
        // short.
        co_await child.wait();
        stopped = true;
    }
    if (stopped) {
        co_return Error(exitText(child.status()),
                        std::make_error_code(std::errc::operation_canceled));
    }
    if (!WIFEXITED(child.status()) || WEXITSTATUS(child.status()) != 0) {
        co_return Error::msg(exitText(child.status()));
    }
    co_return Status{};
}

}  // namespace base::process
