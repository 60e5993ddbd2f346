// The receive loop, which moves files from the daemon's inbox into the
// owner's storage, and the change tracker that browsers long-poll.
#include "base/io_tokens.hpp"
#include "base/offload.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "parcelbay/internal/httpapi/common.hpp"
#include "parcelbay/internal/receive/receive.hpp"
#include "parcelbay/internal/storage/commit.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

namespace parcelbay::httpapi {

using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kPause = 5s;
constexpr auto kPollWait = 60s;
constexpr auto kChangesWait = 20s;
// Rounds that could not store a file are paced, growing up to a minute,
// because the daemon answers the next poll at once while the file waits.
constexpr auto kFirstRetry = 1s;
constexpr auto kMaxRetry = 60s;

using base::io::kAwaitTuple;

// waitContext returns after d or when ctx ends, whichever is first.
net::awaitable<void> waitContext(base::ContextPtr ctx, std::chrono::steady_clock::duration d) {
    net::steady_timer t(ctx->executor(), d);
    co_await (t.async_wait(kAwaitTuple) || ctx->wait());
}

// FileCheck is what the receive loop asks before each file: the active owner
// and, side by side, that owner's receive directory (used only if the owner
// stayed).
struct FileCheck {
    base::Result<binding::Record> owner;
    base::Result<std::pair<storage::Dir, std::string>> dir;
};

net::awaitable<void> checkFile(std::optional<FileCheck>& out, binding::BindingPolicy& policy,
                               storage::Store& store, base::ContextPtr ctx,
                               net::any_io_executor blocking, std::string uid) {
    auto [owner, dir] =
        co_await (policy.ActiveOwner(std::move(ctx)) &&
                  base::offload(blocking, &storage::Store::ReceiveDir, std::cref(store), uid));
    out.emplace(FileCheck{std::move(owner), std::move(dir)});
}

}  // namespace

std::uint64_t changeTracker::current() {
    std::lock_guard lock(mu_);
    return revision_;
}

std::uint64_t changeTracker::notify() {
    std::vector<std::weak_ptr<Waiter>> fired;
    std::uint64_t rev = 0;
    {
        std::lock_guard lock(mu_);
        rev = ++revision_;
        fired.swap(signal_);  // a fresh, unfired signal for later waiters
    }
    for (auto& w : fired) {
        if (auto waiter = w.lock()) {
            waiter->timer.cancel();
        }
    }
    return rev;
}

net::awaitable<changeTracker::WaitResult> changeTracker::wait(base::ContextPtr ctx,
                                                              std::uint64_t known,
                                                              std::chrono::milliseconds timeout) {
    auto waiter = std::make_shared<Waiter>(ctx->executor());
    waiter->timer.expires_after(timeout);
    std::uint64_t rev = 0;
    {
        std::lock_guard lock(mu_);
        rev = revision_;
        if (known < rev) {
            co_return WaitResult{rev, true, false};
        }
        if (signal_.size() >= pruneAt_) {
            // Waiters that timed out or left are dropped now and then.
            std::erase_if(signal_, [](const auto& w) { return w.expired(); });
            pruneAt_ = std::max<std::size_t>(64, signal_.size() * 2);
        }
        signal_.push_back(waiter);
    }
    ctx->onCancel([w = std::weak_ptr<Waiter>(waiter)] {
        if (auto p = w.lock()) {
            p->timer.cancel();
        }
    });
    // Deferred: a waiter needs no coroutine frame for the timer wait.
    co_await waiter->timer.async_wait(base::io::kDeferTuple);
    if (ctx->done()) {
        co_return WaitResult{rev, false, true};
    }
    auto now = current();
    co_return WaitResult{now, known < now, false};
}

void Server::StartReceiver(net::any_io_executor ex, base::ContextPtr ctx) {
    base::spawnLogged(
        ex, receiveLoop(std::move(ctx)),
        [logger = config_.Logger](std::string_view m) { logger->print(m); }, "Taildrop receiver");
}

net::awaitable<void> Server::receiveLoop(base::ContextPtr ctx) {
    auto blocking = co_await blockingExecutor();
    auto& log = *config_.Logger;
    std::chrono::steady_clock::duration retry = kFirstRetry;
    std::set<std::string> swept;  // owners whose staging directories were swept
    while (!ctx->done()) {
        auto owner = co_await config_.Policy->ActiveOwner(ctx);
        if (!owner) {
            co_await waitContext(ctx, kPause);
            continue;
        }
        if (swept.insert(owner->OwnerUID).second) {
            // Partial files that a receive interrupted by a crash left behind.
            co_await base::offload(
                blocking,
                [](const storage::Store& store, const std::string& uid) {
                    if (auto docs = store.DocumentsDir(uid)) {
                        storage::SweepStaging(*docs);
                    }
                    if (auto fallback = store.OpenFallback(uid); fallback && *fallback) {
                        storage::SweepStaging(**fallback);
                    }
                    return 0;
                },
                std::cref(*config_.Storage), owner->OwnerUID);
        }
        auto files = co_await config_.Tailnet->WaitingFiles(ctx, kPollWait);
        if (!files) {
            log.print("Taildrop receiver waiting for tailscaled: " + files.error().message());
            co_await waitContext(ctx, kPause);
            continue;
        }
        bool failed = false;
        // The next file's check, made while the last file's fsyncs wait for the disk.
        std::optional<FileCheck> next;
        for (std::size_t i = 0; i < files->size(); ++i) {
            const auto& f = (*files)[i];
            std::optional<FileCheck> check = std::move(next);
            next.reset();
            if (!check) {
                co_await checkFile(check, *config_.Policy, *config_.Storage, ctx, blocking,
                                   owner->OwnerUID);
            }
            const auto& again = check->owner;
            const auto& dir = check->dir;
            if (!again || again->OwnerUID != owner->OwnerUID ||
                again->ProfileID != owner->ProfileID) {
                break;  // the owner changed: start over with the new one
            }
            if (!dir) {
                log.print("Taildrop receiver has no writable inbox: " + dir.error().message());
                failed = true;
                break;
            }
            std::function<net::awaitable<void>()> alongside;
            if (i + 1 < files->size()) {
                alongside = [&next, this, ctx, blocking, uid = owner->OwnerUID] {
                    return checkFile(next, *config_.Policy, *config_.Storage, ctx, blocking, uid);
                };
            }
            auto r = co_await receive::ReceiveOne(ctx, *config_.Tailnet, blocking, dir->first, f,
                                                  std::move(alongside));
            if (!r.error) {
                failed = true;
                if (!r.stored && dir->second == storage::kDocuments) {
                    // The folder may have stopped being writable since it
                    // was last proven so: the next round probes it again.
                    config_.Storage->DocumentsWriteFailed(owner->OwnerUID);
                }
                log.print("Taildrop receiver could not store " + base::quote(f.Name) + " in " +
                          dir->second + ": " + r.error.error().message());
            } else {
                log.print("Taildrop receiver stored " + base::quote(f.Name) + " (" +
                          std::to_string(f.Size) + " bytes)");
            }
            if (r.stored) {
                changes_.notify();
            }
        }
        if (failed) {
            co_await waitContext(ctx, retry);
            retry = std::min<std::chrono::steady_clock::duration>(retry * 2, kMaxRetry);
        } else {
            retry = kFirstRetry;
        }
    }
}

net::awaitable<void> Server::serveChanges(Request& req, ResponseWriter& w, std::string uid) {
    auto after = base::text::parseUint(req.queryValue("after").value_or(""));
    if (!after) {
        writeError(w, 400, "invalid change revision");
        co_return;
    }
    if (!co_await isOwner(req, uid)) {
        writeError(w, 403, "personal Taildrop owner access is required");
        co_return;
    }
    auto r = co_await changes_.wait(req.context(), *after, kChangesWait);
    if (r.cancelled) {
        co_return;  // the client went away
    }
    if (!co_await isOwner(req, uid)) {
        writeError(w, 403, "personal Taildrop owner access is required");
        co_return;
    }
    boost::json::object o;
    o["changed"] = r.changed;
    o["revision"] = r.revision;
    writeJSON(w, 200, o);
}

}  // namespace parcelbay::httpapi
