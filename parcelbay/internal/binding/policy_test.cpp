/*
 * Runs a real Policy over a real FileStore in a temporary directory, with fakes standing in for
 * the Tailscale daemon and the storage layer. A test sets the fake identity, sometimes writes a
 * reservation file, then calls the policy and checks the answer and the files left on disk. Calls
 * run as coroutines on one io_context that moves only while the test drives it, and the policy's
 * file work gets a one-thread pool. The later tests spawn many calls at once and count identity
 * reads, or hold one read at a gate, to show how callers queued on the policy's lock share a
 * round.
 */
#include "parcelbay/internal/binding/policy.hpp"

#include "base/co_testing.hpp"
#include "base/io_tokens.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace parcelbay::binding {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using base::testing::runCo;
using tailscale::Identity;

// FakeIdentity answers CurrentIdentity with whatever the test sets.
class FakeIdentity final : public tailscale::TailnetClient {
public:
    std::optional<Identity> current;
    // Counts reads before any waiting, so a test can bound how many rounds a group of callers
    // cost.
    int calls = 0;
    // When set, the next read waits until the test cancels it.
    std::shared_ptr<net::steady_timer> gate;
    net::awaitable<base::Result<Identity>> CurrentIdentity(base::ContextPtr ctx) override {
        ++calls;
        // Taking the gate out of the member makes just one read wait, and the emptied member tells
        // the test that this read has begun. The local copy keeps the timer alive during the wait.
        if (auto g = std::exchange(gate, nullptr)) {
            co_await g->async_wait(base::io::kAwaitTuple);
        }
        // Checked after the gate, so a context cancelled during the wait counts as well as one
        // cancelled before the call.
        if (ctx && ctx->done()) {
            co_return base::Error::msg("context canceled");  // as the LocalAPI client answers
        }
        // An empty identity plays a daemon that cannot be reached, which differs from a login that
        // is present but not authenticated.
        if (!current) {
            co_return base::Error::msg("dial unix: connection refused");
        }
        // The value is read after the wait, so the answer reflects what the test has set by then.
        co_return *current;
    }
    // The file transfer calls are stubs without state: success, an empty list, or an error where
    // there is no file to hand back.
    net::awaitable<base::Status> DeleteWaitingFile(base::ContextPtr, std::string) override {
        co_return base::Status{};
    }
    net::awaitable<base::Result<tailscale::OpenedFile>> OpenWaitingFile(base::ContextPtr,
                                                                        std::string) override {
        co_return base::Error::msg("unused");
    }
    net::awaitable<base::Status> PushFile(base::ContextPtr, std::string, std::string, std::int64_t,
                                          base::http::BodyReader*) override {
        co_return base::Status{};
    }
    net::awaitable<base::Result<std::vector<tailscale::FileTarget>>> Targets(
        base::ContextPtr) override {
        co_return std::vector<tailscale::FileTarget>{};
    }
    net::awaitable<base::Result<std::vector<tailscale::WaitingFile>>> WaitingFiles(
        base::ContextPtr, std::chrono::milliseconds) override {
        co_return std::vector<tailscale::WaitingFile>{};
    }
};

// Gives the same answers for every uid. When a response shows a count of 0 to someone who is not
// the owner, the policy has withheld the 3 reported here.
class FakeStorage final : public StorageView {
public:
    bool documents = true;
    std::pair<std::size_t, bool> stats{3, false};
    bool DocumentsAvailable(const std::string&) override { return documents; }
    std::pair<std::size_t, bool> FallbackStats(const std::string&) override { return stats; }
};

// Builds a complete, authenticated identity that tests then spoil one field at a time. Logins for
// "P" and "Q" share the user ID and control URL, so a mismatch between them comes from the profile
// alone.
Identity login(std::string profile = "P", bool running = true) {
    Identity id;
    id.ProfileID = std::move(profile);
    id.UserID = 7;
    id.ControlURL = "https://controlplane.tailscale.com";
    id.LoginName = "a@b";
    id.DisplayName = "A";
    id.TailnetName = "t";
    id.Authenticated = true;
    id.Running = running;
    return id;
}

class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears anything left by an earlier test of this process, since the directory name varies
        // only with the process ID. A leftover binding or reservation would change the first
        // decision.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Joining first lets file work still on the pool finish before its directory is removed.
        pool_.join();
        fs::remove_all(dir_);
    }
    base::ContextPtr ctx() { return base::Context::background(ioc_.get_executor()); }
    // On failure this records a test failure and returns a default Reconciled, whose state is
    // Unbound and whose binding is empty, so the caller can go on checking without touching an
    // absent value.
    Reconciled reconcile(const std::string& uid) {
        auto r = runCo(ioc_, policy_.Reconcile(ctx(), uid));
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : Reconciled{};
    }
    // Hands back the raw result, because many tests expect a refusal and compare its message.
    base::Result<IdentityResponse> change(const std::string& uid, const std::string& action,
                                          ChangeRequest req) {
        return runCo(ioc_, policy_.Change(ctx(), uid, action, req));
    }
    ChangeRequest confirmFor(const Identity& id) {
        return {id.ProfileID, id.UserID, "HTTPS://ControlPlane.Tailscale.com:443/", true};
    }
    // Replaces the whole reservation. The first line is the uid, and an optional second line ties
    // it to a profile, as in "alice\nP\n". The temporary stream closes at the end of the
    // statement, so the content is written out before the next call.
    void reserve(const std::string& content) { std::ofstream(dir_ + "/pending-owner") << content; }

    net::io_context ioc_;
    net::thread_pool pool_{1};
    std::string dir_ = ::testing::TempDir() + "policy-" + std::to_string(::getpid());
    std::shared_ptr<FileStore> store_ = std::make_shared<FileStore>(dir_);
    std::shared_ptr<FakeIdentity> identity_ = std::make_shared<FakeIdentity>();
    std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
    // Declared last because it is built from the store, the fakes and both executors above;
    // members are initialised in declaration order and destroyed in reverse.
    Policy policy_{store_, identity_, storage_, ioc_.get_executor(), pool_.get_executor()};
};

// Covers the case with neither a binding nor a reservation on disk, where the answer depends on
// the identity alone.
TEST_F(PolicyTest, DecisionRowsWithoutFiles) {
    auto r = reconcile("alice").response;
    EXPECT_EQ(r.State, OwnerState::Pending);
    EXPECT_EQ(r.Reason, "tailscale-identity-unavailable");
    EXPECT_FALSE(r.CurrentIdentity);
    EXPECT_FALSE(r.CanClaim || r.CanRebind || r.CanTakeOver || r.CanUseTaildrop);

    identity_->current = login();
    // A logged-out identity is still reported to the caller, but it cannot be claimed.
    identity_->current->Authenticated = false;
    r = reconcile("alice").response;
    EXPECT_EQ(r.State, OwnerState::Unbound);
    EXPECT_TRUE(r.CurrentIdentity);
    EXPECT_FALSE(r.CanClaim);

    identity_->current = login();
    EXPECT_TRUE(reconcile("alice").response.CanClaim);
    identity_->current->Tagged = true;
    r = reconcile("alice").response;
    EXPECT_EQ(r.State, OwnerState::Tagged);
    EXPECT_EQ(r.Reason, "tailscale-node-tagged");
    EXPECT_FALSE(r.CanClaim);
}

TEST_F(PolicyTest, ReservationTurnsIntoABindingByItself) {
    reserve("alice\n");
    // Authenticated but not running: enough for the reservation to become a binding, not enough to
    // use Taildrop.
    identity_->current = login("P", false);
    auto r = reconcile("alice");
    EXPECT_FALSE(fs::exists(dir_ + "/pending-owner"));
    ASSERT_TRUE(r.binding);
    EXPECT_EQ(r.binding->OwnerUID, "alice");
    EXPECT_EQ(r.response.State, OwnerState::Active);
    // Active can carry a reason: the binding matches the node, yet the node is stopped.
    EXPECT_EQ(r.response.Reason, "tailscale-not-running");
    EXPECT_EQ(r.response.OwnerUID, "alice");
    EXPECT_FALSE(r.response.CanUseTaildrop);
    EXPECT_EQ(r.response.FallbackFileCount, 3u);  // the owner sees the fallback count
    EXPECT_EQ(reconcile("bob").response.FallbackFileCount, 0u);
    // Even the bound owner is refused while the node is stopped, with the message that speaks of
    // ownership. The same call passes once the login is running.
    auto refused = runCo(ioc_, policy_.RequireOwner(ctx(), "alice"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Taildrop is available only to the bound Gateway owner");
    identity_->current = login("P", true);
    EXPECT_TRUE(runCo(ioc_, policy_.RequireOwner(ctx(), "alice")));
    EXPECT_TRUE(runCo(ioc_, policy_.ActiveOwner(ctx())));
    EXPECT_FALSE(runCo(ioc_, policy_.RequireOwner(ctx(), "bob")));
}

// The reservation names profile P while the node is logged in as Q, so reconciling leaves it
// unconsumed and reports a mismatch.
TEST_F(PolicyTest, ReservationTiedToAnotherProfile) {
    reserve("alice\nP\n");
    identity_->current = login("Q");
    auto a = reconcile("alice").response;
    EXPECT_EQ(a.State, OwnerState::Mismatch);
    EXPECT_EQ(a.Reason, "pending-profile-changed");
    EXPECT_TRUE(a.CanRebind);
    EXPECT_TRUE(reconcile("bob").response.CanTakeOver);
    // A reservation alone does not make alice the current owner, so the rebind action is refused
    // here; claim is the action that turns her reservation into a binding for Q.
    auto rebind = change("alice", "rebind", confirmFor(*identity_->current));
    ASSERT_FALSE(rebind);
    EXPECT_EQ(rebind.error().message(), "only the current Gateway owner can rebind this identity");
    auto claimed = change("alice", "claim", confirmFor(*identity_->current));
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_EQ(claimed->State, OwnerState::Active);
    EXPECT_FALSE(fs::exists(dir_ + "/pending-owner"));

    // An unauthenticated identity leaves a fresh reservation pending.
    fs::remove(dir_ + "/binding.json");
    // With binding.json removed, only this reservation remains. It names no profile, so what holds
    // it back is the missing authentication.
    reserve("carol\n");
    identity_->current->Authenticated = false;
    auto c = reconcile("dave").response;
    EXPECT_EQ(c.State, OwnerState::Pending);
    EXPECT_EQ(c.Reason, "binding-pending");
    EXPECT_FALSE(c.CanTakeOver);
}

// First checks that a new display name reaches both the returned binding and the stored one
// without altering CreatedAt, then walks through the ways a node can differ from its binding.
TEST_F(PolicyTest, BindingRowsAndNameRefresh) {
    identity_->current = login();
    ASSERT_TRUE(change("alice", "claim", confirmFor(*identity_->current)));
    auto before = store_->LoadBinding().value().value();
    identity_->current->DisplayName = "A. New";
    auto r = reconcile("alice");
    ASSERT_TRUE(r.binding);
    EXPECT_EQ(r.binding->DisplayName, "A. New");
    auto after = store_->LoadBinding().value().value();
    EXPECT_EQ(after.DisplayName, "A. New");
    EXPECT_EQ(after.CreatedAt, before.CreatedAt);

    struct Case {
        const char* what;
        std::function<void(Identity&)> change;
        OwnerState state;
        const char* reason;
        bool canRebindForOwner, canTakeOverForOther;
    };
    // The rows also fix precedence. A tag on the bound profile P gives Tagged, but a tag on
    // profile Q gives Mismatch, because the changed login is reported first; the tag still
    // withdraws both the rebind and the takeover offer.
    const Case cases[] = {
        {"logged out", [](Identity& i) { i.Authenticated = false; }, OwnerState::Mismatch,
         "tailscale-logged-out", false, false},
        {"tagged", [](Identity& i) { i.Tagged = true; }, OwnerState::Tagged,
         "tailscale-node-tagged", false, false},
        {"other login", [](Identity& i) { i.ProfileID = "Q"; }, OwnerState::Mismatch,
         "tailscale-identity-changed", true, true},
        {"other tagged login",
         [](Identity& i) {
             i.ProfileID = "Q";
             i.Tagged = true;
         },
         OwnerState::Mismatch, "tailscale-identity-changed", false, false},
        {"active", [](Identity&) {}, OwnerState::Active, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a fresh login, so changes do not pile up. The display name is set
        // to the stored one to keep the name refresh out of these rows.
        identity_->current = login();
        identity_->current->DisplayName = "A. New";
        c.change(*identity_->current);
        auto owner = reconcile("alice").response;
        EXPECT_EQ(owner.State, c.state);
        EXPECT_EQ(owner.Reason, c.reason);
        EXPECT_EQ(owner.CanRebind, c.canRebindForOwner);
        // Another user may take over even from an active binding, as the last row shows, but not
        // while the node is logged out or tagged.
        EXPECT_EQ(reconcile("bob").response.CanTakeOver, c.canTakeOverForOther);
    }
    identity_->current.reset();
    EXPECT_EQ(reconcile("alice").response.Reason, "tailscale-identity-unavailable");
}

TEST_F(PolicyTest, ChangeChecksAndActions) {
    identity_->current = login();
    // A copy, so later edits to the fake's identity do not alter what the requests confirm.
    const Identity id = *identity_->current;
    struct Case {
        const char* action;
        ChangeRequest req;
        const char* error;
    };
    ChangeRequest unconfirmed = confirmFor(id);
    unconfirmed.Confirm = false;
    ChangeRequest otherControl = confirmFor(id);
    otherControl.ExpectedControlURL = "https://example.com";
    // All rows run as alice with nothing bound or reserved. "Claim" is refused because action
    // names are case-sensitive, and takeover and rebind because there is no owner to replace or to
    // be.
    const Case cases[] = {
        {"claim", unconfirmed, "Tailscale identity changed before confirmation"},
        {"claim", otherControl, "Tailscale identity changed before confirmation"},
        {"Claim", confirmFor(id), "unknown binding action"},
        {"takeover", confirmFor(id), "use claim for an unowned Gateway"},
        {"rebind", confirmFor(id), "only the current Gateway owner can rebind this identity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto r = change("alice", c.action, c.req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_FALSE(fs::exists(dir_ + "/binding.json"));  // nothing written by a refusal

    ASSERT_TRUE(change("alice", "claim", confirmFor(id)));
    auto created = store_->LoadBinding().value()->CreatedAt;
    EXPECT_EQ(change("bob", "claim", confirmFor(id)).error().message(),
              "Gateway already has a Taildrop owner");
    EXPECT_EQ(change("alice", "takeover", confirmFor(id)).error().message(),
              "current owner should use rebind");
    ASSERT_TRUE(change("alice", "rebind", confirmFor(id)));
    // A rebind by the same owner keeps the original creation time.
    EXPECT_EQ(store_->LoadBinding().value()->CreatedAt, created);
    auto taken = change("bob", "takeover", confirmFor(id));
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(taken->OwnerUID, "bob");
    EXPECT_TRUE(taken->OwnerIsCurrentUser);

    identity_->current->Tagged = true;
    // The profile, user and URL still match the request; the tag alone causes the refusal.
    EXPECT_EQ(change("bob", "rebind", confirmFor(id)).error().message(),
              "tagged Tailscale nodes cannot be bound for Taildrop");
    identity_->current->Tagged = false;
    // An empty URL no longer matches the confirmed one either, yet the expected message is
    // "incomplete", so completeness has to be checked before the comparison.
    identity_->current->ControlURL.clear();
    EXPECT_EQ(change("bob", "rebind", confirmFor(id)).error().message(),
              "current Tailscale identity is incomplete");
    identity_->current.reset();
    EXPECT_EQ(change("bob", "rebind", confirmFor(id)).error().message(),
              "current Tailscale identity is unavailable");
}

TEST_F(PolicyTest, ReservedByAnotherAdministrator) {
    reserve("alice\n");
    identity_->current = login();
    identity_->current->Authenticated = false;  // keeps the reservation as it is
    auto id = login();
    identity_->current = id;
    identity_->current->Tagged = false;
    // A claim by someone else is refused; a takeover consumes the reservation.
    std::ofstream(dir_ + "/pending-owner") << "alice\nOTHER\n";
    // The reservation is tied to OTHER while the node is on P, so it cannot become alice's binding
    // by itself and still stands in bob's way.
    EXPECT_EQ(change("bob", "claim", confirmFor(id)).error().message(),
              "Gateway enrollment is reserved by another administrator");
    // A reservation is enough for a takeover to succeed, whereas with neither binding nor
    // reservation the policy answers "use claim for an unowned Gateway".
    ASSERT_TRUE(change("bob", "takeover", confirmFor(id)));
    EXPECT_FALSE(fs::exists(dir_ + "/pending-owner"));
    EXPECT_EQ(store_->LoadBinding().value()->OwnerUID, "bob");
}

}  // namespace
}  // namespace parcelbay::binding

namespace parcelbay::binding {
namespace {

// settle runs the I/O context until every spawned call has finished.
template <class T>
void settle(boost::asio::io_context& ioc, std::vector<std::future<T>>& calls) {
    // The lambda's closure must outlive the coroutine, which reads its captures through it. As a
    // temporary in this full expression it lasts until runCo returns.
    runCo(ioc, [&]() -> net::awaitable<void> {
        for (auto& c : calls) {
            // Polls with a zero wait, because blocking on the future would stop the very thread
            // that has to run the calls. The 1 ms timer gives the thread back to the context
            // between polls.
            while (c.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                net::steady_timer t(ioc, std::chrono::milliseconds(1));
                co_await t.async_wait(net::use_awaitable);
            }
        }
    }());
}

TEST_F(PolicyTest, ConcurrentOwnerChecksShareOneRoundWithTheDaemon) {
    identity_->current = login();
    ASSERT_TRUE(change("alice", "claim", confirmFor(*identity_->current)));
    // Drops the reads made by the claim, so that only the checks are counted.
    identity_->calls = 0;
    // Fifty checks at once, as when one change wakes every waiting browser.
    std::vector<std::future<base::Result<Record>>> checks;
    for (int i = 0; i < 50; ++i) {
        // The calls merely queue up here; they make progress once settle runs the context. Odd
        // indexes ask as alice, the owner, and even ones as bob.
        checks.push_back(net::co_spawn(ioc_, policy_.RequireOwner(ctx(), i % 2 ? "alice" : "bob"),
                                       net::use_future));
    }
    checks.push_back(net::co_spawn(ioc_, policy_.ActiveOwner(ctx()), net::use_future));
    settle(ioc_, checks);
    for (int i = 0; i < 50; ++i) {
        auto r = checks[i].get();
        EXPECT_EQ(static_cast<bool>(r), i % 2 == 1) << i;
    }
    EXPECT_TRUE(checks.back().get());
    // The first check may start a round before the others have queued; those can then share a
    // second one. So 51 checks cost at most two reads, though alice and bob get different answers.
    EXPECT_LE(identity_->calls, 2);

    // A check after a change sees the change.
    ASSERT_TRUE(change("bob", "takeover", confirmFor(*identity_->current)));
    // A shared answer must not outlive the round it came from: after the takeover alice is refused
    // at once.
    EXPECT_FALSE(runCo(ioc_, policy_.RequireOwner(ctx(), "alice")));
    EXPECT_TRUE(runCo(ioc_, policy_.RequireOwner(ctx(), "bob")));
}

// A caller whose client went away while it reconciled must not hand the
// callers queued behind it the "identity unavailable" that its own cancelled
// read gave: they would be refused as if they were not the owner.
TEST_F(PolicyTest, ARoundWhoseCallerWentAwayAnswersOnlyThatCaller) {
    identity_->current = login();
    ASSERT_TRUE(change("alice", "claim", confirmFor(*identity_->current)));
    // The timer never expires by itself, so the read stays held until the test cancels it.
    identity_->gate =
        std::make_shared<net::steady_timer>(ioc_, net::steady_timer::time_point::max());
    // Kept because the fake empties its own pointer when the read starts, and the test needs the
    // timer later to release it.
    auto gate = identity_->gate;
    // The first check holds the lock while its read waits at the gate.
    auto first = net::co_spawn(ioc_, policy_.RequireOwner(ctx(), "alice"), net::use_future);
    // Runs handlers one at a time until the read has taken the gate, which puts the first check
    // inside its round before anyone else is spawned.
    while (identity_->gate) {
        ioc_.run_one();
    }
    // The next one will reconcile for those that come after it; its client leaves.
    auto leaving = ctx();
    auto left = net::co_spawn(ioc_, policy_.RequireOwner(leaving, "alice"), net::use_future);
    std::vector<std::future<base::Result<Record>>> crowd;
    for (int i = 0; i < 5; ++i) {
        crowd.push_back(net::co_spawn(ioc_, policy_.RequireOwner(ctx(), "alice"), net::use_future));
    }
    crowd.push_back(net::co_spawn(ioc_, policy_.ActiveOwner(ctx()), net::use_future));
    // Runs whatever is ready without waiting, so the leaving caller and the crowd reach the lock,
    // in that order, while the first check still holds it.
    ioc_.poll();
    // Cancelled before the gate opens, so the context is already done when this caller's turn
    // comes.
    leaving->cancel();
    gate->cancel();
    std::vector<std::future<base::Result<Record>>> all;
    all.push_back(std::move(first));
    all.push_back(std::move(left));
    settle(ioc_, all);
    settle(ioc_, crowd);
    EXPECT_TRUE(all[0].get());
    // The caller that left gets a failure, while the first check and the crowd behind it succeed.
    EXPECT_FALSE(all[1].get());
    for (auto& c : crowd) {
        auto r = c.get();
        EXPECT_TRUE(r) << r.error().message();
    }
}

// The owner-check limit bounds the wait for the lock too: a check queued
// behind a round that hangs at the daemon ends with its own context.
TEST_F(PolicyTest, AnOwnerCheckWhoseTimeRunsOutWhileQueuedEndsThen) {
    identity_->current = login();
    ASSERT_TRUE(change("alice", "claim", confirmFor(*identity_->current)));
    identity_->gate =
        std::make_shared<net::steady_timer>(ioc_, net::steady_timer::time_point::max());
    auto gate = identity_->gate;
    auto first = net::co_spawn(ioc_, policy_.RequireOwner(ctx(), "alice"), net::use_future);
    while (identity_->gate) {
        ioc_.run_one();
    }
    auto limited = base::Context::withTimeout(ctx(), std::chrono::milliseconds(50));
    auto queued = net::co_spawn(ioc_, policy_.RequireOwner(limited, "alice"), net::use_future);
    auto behind = net::co_spawn(ioc_, policy_.RequireOwner(ctx(), "alice"), net::use_future);
    // Bounds the loop at two seconds, far beyond the 50 ms limit, so a check that ignores its
    // context fails the test instead of hanging it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (queued.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
        // Returns after 10 ms even if no handler ran, so the loop looks at the clock again.
        ioc_.run_one_for(std::chrono::milliseconds(10));
    }
    // Must come before get(), which would block for good on an unfinished call, as nothing else
    // runs the context.
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the check waited for the lock beyond its time limit";
    EXPECT_FALSE(queued.get());
    // Opened only after the queued check has ended, which shows that it did not need the lock to
    // be released.
    gate->cancel();
    std::vector<std::future<base::Result<Record>>> rest;
    rest.push_back(std::move(first));
    rest.push_back(std::move(behind));
    settle(ioc_, rest);
    // The check behind the expired one must still get its turn and succeed.
    for (auto& r : rest) {
        EXPECT_TRUE(r.get());
    }
}

// The binding is made on Q and the node then moves to P, so every caller sees a mismatch but is
// offered a different action.
TEST_F(PolicyTest, ConcurrentReconciliationsShareARoundButAnswerEachCaller) {
    identity_->current = login("Q");
    ASSERT_TRUE(change("alice", "claim", confirmFor(*identity_->current)));
    identity_->current = login("P");  // the node moved: alice may rebind, bob take over
    identity_->calls = 0;
    std::vector<std::future<base::Result<Reconciled>>> calls;
    for (int i = 0; i < 40; ++i) {
        calls.push_back(net::co_spawn(ioc_, policy_.Reconcile(ctx(), i % 2 ? "alice" : "bob"),
                                      net::use_future));
    }
    settle(ioc_, calls);
    for (int i = 0; i < 40; ++i) {
        auto r = calls[i].get();
        ASSERT_TRUE(r) << i;
        const auto& resp = r->response;
        const bool owner = i % 2 == 1;
        EXPECT_EQ(resp.State, OwnerState::Mismatch);
        // State is common to the round, while these fields depend on who asks: alice may rebind
        // and sees 3 fallback files, bob may take over and sees 0.
        EXPECT_EQ(resp.OwnerIsCurrentUser, owner) << i;
        EXPECT_EQ(resp.CanRebind, owner) << i;
        EXPECT_EQ(resp.CanTakeOver, !owner) << i;
        EXPECT_EQ(resp.FallbackFileCount, owner ? 3u : 0u) << i;
        EXPECT_EQ(resp.StorageMode, "documents");
    }
    EXPECT_LE(identity_->calls, 2);

    // A reconciliation that arrives after a change of the node sees it.
    identity_->current = login("Q");
    // Back on Q the identity matches the stored binding again, so a new call must read afresh
    // instead of repeating the mismatch.
    EXPECT_EQ(reconcile("bob").response.State, OwnerState::Active);
}

}  // namespace
}  // namespace parcelbay::binding
