#include "parcelbay/internal/binding/policy.hpp"

#include "base/offload.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace parcelbay::binding {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using base::Error;
using tailscale::Identity;

struct Policy::Impl {
    Impl(std::shared_ptr<BindingStore> s, std::shared_ptr<tailscale::TailnetClient> i,
         std::shared_ptr<StorageView> v, net::any_io_executor io, net::any_io_executor b)
        : store(std::move(s)),
          identity(std::move(i)),
          storage(std::move(v)),
          mu(std::move(io)),
          blocking(std::move(b)) {}

    std::shared_ptr<BindingStore> store;
    std::shared_ptr<tailscale::TailnetClient> identity;
    std::shared_ptr<StorageView> storage;
    base::AsyncMutex mu;
    net::any_io_executor blocking;

    // Callers share a reconciliation: one may take the result of a round that
    // began after it arrived (as fresh as its own would be), so a crowd of
    // callers woken together costs one round with the daemon. The shared part
    // leaves out what depends on the caller (see personalize). A round with
    // the storage facts also serves owner checks, which need no storage facts.
    struct Round {
        Reconciled result;  // reconciled for no caller
        bool bindable = false;
        bool ownerExists = false;
        std::uint64_t began = 0;
    };
    // Held by pointer: a crowd of owner checks reads one round without a
    // copy of every name and identity field each.
    using RoundPtr = std::shared_ptr<const Round>;
    std::uint64_t arrivals = 0;
    RoundPtr lastRound;      // any round
    RoundPtr lastFullRound;  // a round with the storage facts
};

namespace {

struct Loaded {
    std::optional<Record> binding;
    std::optional<PendingOwner> pending;
};

bool known(const std::optional<Identity>& id) {
    return id && !id->ProfileID.empty() && id->UserID != 0;
}

bool bindable(const std::optional<Identity>& id) {
    return id && id->Eligible();
}

Record recordFromIdentity(const std::string& owner, base::timefmt::Time created,
                          const Identity& id) {
    auto now = base::timefmt::now();
    Record r;
    r.Version = 1;
    r.OwnerUID = owner;
    r.ProfileID = id.ProfileID;
    r.TailscaleUserID = id.UserID;
    r.ControlURL = id.ControlURL;
    r.LoginName = id.LoginName;
    r.DisplayName = id.DisplayName;
    r.TailnetName = id.TailnetName;
    r.CreatedAt = created.isZero() ? now : created;
    r.UpdatedAt = now;
    return r;
}

using StorePtr = std::shared_ptr<BindingStore>;

base::Result<Loaded> loadFiles(const StorePtr& store) {
    auto b = store->LoadBinding();
    if (!b) {
        return b.error();
    }
    auto pend = store->LoadPending();
    if (!pend) {
        return pend.error();
    }
    return Loaded{std::move(*b), std::move(*pend)};
}

// commitBinding turns the reservation into the binding r.
base::Status commitBinding(const StorePtr& store, const Record& r) {
    if (auto s = store->SaveBinding(r); !s) {
        return s;
    }
    return store->ClearPending();
}

net::awaitable<base::Result<Loaded>> load(Policy::Impl& p) {
    auto loaded = co_await base::offload(p.blocking, loadFiles, p.store);
    co_return loaded;
}

// reconcileLocked reconciles for no caller in particular (personalize adds
// the caller's fields). storageFacts: probe the owner's documents folder (the
// owner checks, which only need the binding, skip it).
net::awaitable<base::Result<Policy::Impl::Round>> reconcileLocked(Policy::Impl& p,
                                                                  base::ContextPtr ctx,
                                                                  bool storageFacts) {
    // The files and the identity are read at the same time, both under the lock.
    auto both = co_await (load(p) && p.identity->CurrentIdentity(ctx));
    auto& loaded = std::get<0>(both);
    auto& got = std::get<1>(both);
    if (!loaded) {
        co_return loaded.error();
    }
    auto& binding = loaded->binding;
    auto& pending = loaded->pending;
    std::optional<Identity> id;
    if (got) {
        id = std::move(*got);
    }

    // A reservation becomes a binding by itself once a bindable identity shows.
    if (!binding && pending && known(id)) {
        if (pending->ProfileID.empty() && bindable(id)) {
            pending->ProfileID = id->ProfileID;
            auto st =
                co_await base::offload(p.blocking, &BindingStore::SavePending, p.store, *pending);
            if (!st) {
                co_return st.error();
            }
        }
        if (pending->ProfileID == id->ProfileID && bindable(id)) {
            Record r = recordFromIdentity(pending->UID, {}, *id);
            auto st = co_await base::offload(p.blocking, commitBinding, p.store, r);
            if (!st) {
                co_return st.error();
            }
            binding = r;
            pending.reset();
        }
    }
    // The names follow the login while the identity still matches.
    if (binding && id && binding->Matches(*id) &&
        (binding->LoginName != id->LoginName || binding->DisplayName != id->DisplayName ||
         binding->TailnetName != id->TailnetName)) {
        Record r = *binding;
        r.LoginName = id->LoginName;
        r.DisplayName = id->DisplayName;
        r.TailnetName = id->TailnetName;
        r.UpdatedAt = base::timefmt::now();
        auto st = co_await base::offload(p.blocking, &BindingStore::SaveBinding, p.store, r);
        if (!st) {
            co_return st.error();
        }
        binding = r;
    }

    IdentityResponse resp;
    resp.State = OwnerState::Unbound;
    const bool isKnown = known(id);
    if (isKnown) {
        resp.CurrentIdentity = *id;
    }
    if (binding) {
        resp.OwnerUID = binding->OwnerUID;
    } else if (pending) {
        resp.OwnerUID = pending->UID;
    }

    auto set = [&](OwnerState state, const char* reason) {
        resp.State = state;
        resp.Reason = reason;
    };
    if (binding) {
        if (!isKnown) {
            set(OwnerState::Pending, "tailscale-identity-unavailable");
        } else if (id->Tagged && id->ProfileID == binding->ProfileID) {
            set(OwnerState::Tagged, "tailscale-node-tagged");
        } else if (binding->Matches(*id) && !id->Authenticated) {
            set(OwnerState::Mismatch, "tailscale-logged-out");
        } else if (binding->Matches(*id)) {
            set(OwnerState::Active, id->Running ? "" : "tailscale-not-running");
        } else {
            set(OwnerState::Mismatch, "tailscale-identity-changed");
        }
    } else if (pending) {
        if (isKnown && !pending->ProfileID.empty() && pending->ProfileID != id->ProfileID) {
            set(OwnerState::Mismatch, "pending-profile-changed");
        } else if (isKnown && id->Tagged) {
            set(OwnerState::Tagged, "tailscale-node-tagged");
        } else {
            set(OwnerState::Pending, "binding-pending");
        }
    } else if (!isKnown) {
        set(OwnerState::Pending, "tailscale-identity-unavailable");
    } else if (id->Tagged) {
        set(OwnerState::Tagged, "tailscale-node-tagged");
    } else {
        set(OwnerState::Unbound, "");
    }

    Policy::Impl::Round round;
    round.bindable = bindable(id);
    round.ownerExists = binding || pending;
    resp.CanClaim = resp.State == OwnerState::Unbound && round.bindable;
    resp.CanUseTaildrop = resp.State == OwnerState::Active && id && id->Running;

    if (binding && storageFacts) {
        const bool documents = co_await base::offload(p.blocking, &StorageView::DocumentsAvailable,
                                                      p.storage, binding->OwnerUID);
        resp.DocumentsAvailable = documents;
        resp.StorageMode = documents ? "documents" : "app-data";
    }
    round.result = Reconciled{std::move(resp), std::move(binding)};
    co_return round;
}

// personalize adds to a shared round what depends on the caller's uid.
Reconciled personalize(const Policy::Impl::Round& round, const std::string& uid) {
    Reconciled r = round.result;
    auto& resp = r.response;
    resp.OwnerIsCurrentUser = !uid.empty() && uid == resp.OwnerUID;
    resp.CanRebind =
        resp.State == OwnerState::Mismatch && resp.OwnerIsCurrentUser && round.bindable;
    resp.CanTakeOver = round.ownerExists && !resp.OwnerIsCurrentUser && round.bindable;
    return r;
}

// contextEnded tells whether a round's context has ended. Such a round may
// have read no identity only because its caller went away (or ran out of
// time): it answers that caller and nobody else.
bool contextEnded(const base::ContextPtr& ctx) {
    return ctx && ctx->done();
}

// runRound reconciles under mu, held by the caller, and (unless its context
// has ended) keeps the result for the callers that arrived before the round
// began.
net::awaitable<base::Result<Policy::Impl::RoundPtr>> runRound(Policy::Impl& p, base::ContextPtr ctx,
                                                              bool storageFacts) {
    const std::uint64_t began = p.arrivals;
    auto r = co_await reconcileLocked(p, ctx, storageFacts);
    if (!r) {
        co_return r.error();
    }
    r->began = began;
    auto round = std::make_shared<const Policy::Impl::Round>(std::move(*r));
    if (contextEnded(ctx)) {
        co_return round;
    }
    p.lastRound = round;
    if (storageFacts) {
        p.lastFullRound = round;
    }
    co_return round;
}

// sharedRound runs a reconciliation under mu, or takes one that began after
// the caller arrived. Failures are not shared: they may be the caller's own
// (its context ended). The round itself is a coroutine of its own, so that a
// crowd of callers waiting here holds small frames.
net::awaitable<base::Result<Policy::Impl::RoundPtr>> sharedRound(Policy::Impl& p,
                                                                 base::ContextPtr ctx,
                                                                 bool storageFacts) {
    const std::uint64_t arrived = ++p.arrivals;
    auto guard = co_await p.mu.lock(ctx);
    if (!guard) {
        co_return guard.error();
    }
    const auto& last = storageFacts ? p.lastFullRound : p.lastRound;
    if (last && last->began >= arrived) {
        co_return last;
    }
    auto round = co_await runRound(p, std::move(ctx), storageFacts);
    co_return round;
}

net::awaitable<base::Result<Reconciled>> reconcile(std::shared_ptr<Policy::Impl> p,
                                                   base::ContextPtr ctx, std::string uid) {
    auto round = co_await sharedRound(*p, std::move(ctx), true);
    if (!round) {
        co_return round.error();
    }
    Reconciled r = personalize(**round, uid);
    // Only the owner is shown the fallback inbox; a read, so it needs no lock.
    if (r.binding && r.response.OwnerIsCurrentUser) {
        auto stats = co_await base::offload(p->blocking, &StorageView::FallbackStats, p->storage,
                                            r.binding->OwnerUID);
        r.response.FallbackFileCount = stats.first;
        r.response.FallbackFilesTruncated = stats.second;
    }
    co_return r;
}

net::awaitable<base::Status> changeLocked(Policy::Impl& p, base::ContextPtr ctx,
                                          const std::string& uid, const std::string& action,
                                          const ChangeRequest& req) {
    auto got = co_await p.identity->CurrentIdentity(ctx);
    if (!got) {
        co_return Error::msg("current Tailscale identity is unavailable");
    }
    const Identity& id = *got;
    if (!id.Eligible()) {
        co_return Error::msg(id.Tagged ? "tagged Tailscale nodes cannot be bound for Taildrop"
                                       : "current Tailscale identity is incomplete");
    }
    if (!req.Confirm || req.ExpectedProfileID != id.ProfileID || req.ExpectedUserID != id.UserID ||
        tailscale::NormalizeControlURL(req.ExpectedControlURL) != id.ControlURL) {
        co_return Error::msg("Tailscale identity changed before confirmation");
    }
    auto loaded = co_await load(p);
    if (!loaded) {
        co_return loaded.error();
    }
    const auto& binding = loaded->binding;
    const auto& pending = loaded->pending;
    base::timefmt::Time created;  // zero: now
    if (action == "claim") {
        if (binding) {
            co_return Error::msg("Gateway already has a Taildrop owner");
        }
        if (pending && pending->UID != uid) {
            co_return Error::msg("Gateway enrollment is reserved by another administrator");
        }
    } else if (action == "rebind") {
        if (!binding || binding->OwnerUID != uid) {
            co_return Error::msg("only the current Gateway owner can rebind this identity");
        }
        created = binding->CreatedAt;
    } else if (action == "takeover") {
        if (!binding && !pending) {
            co_return Error::msg("use claim for an unowned Gateway");
        }
        if (binding && binding->OwnerUID == uid) {
            co_return Error::msg("current owner should use rebind");
        }
    } else {
        co_return Error::msg("unknown binding action");
    }
    Record r = recordFromIdentity(uid, created, id);
    auto st = co_await base::offload(p.blocking, commitBinding, p.store, r);
    co_return st;
}

net::awaitable<base::Result<IdentityResponse>> change(std::shared_ptr<Policy::Impl> p,
                                                      base::ContextPtr ctx, std::string uid,
                                                      std::string action, ChangeRequest req) {
    {
        auto guard = co_await p->mu.lock(ctx);
        if (!guard) {
            co_return guard.error();
        }
        p->lastRound.reset();
        p->lastFullRound.reset();
        auto st = co_await changeLocked(*p, ctx, uid, action, req);
        if (!st) {
            co_return st.error();
        }
    }
    auto r = co_await reconcile(p, std::move(ctx), std::move(uid));
    if (!r) {
        co_return r.error();
    }
    co_return std::move(r->response);
}

// The owner checks need neither the storage fields nor the caller's own
// fields of a reconciliation: the shared round answers them as it is.
net::awaitable<base::Result<Record>> activeOwner(std::shared_ptr<Policy::Impl> p,
                                                 base::ContextPtr ctx) {
    auto round = co_await sharedRound(*p, std::move(ctx), false);
    const Reconciled* r = round ? &(*round)->result : nullptr;
    if (!r || !r->binding || r->response.State != OwnerState::Active ||
        !r->response.CanUseTaildrop) {
        co_return Error::msg("Taildrop owner binding is not active");
    }
    co_return *r->binding;
}

net::awaitable<base::Result<Record>> requireOwner(std::shared_ptr<Policy::Impl> p,
                                                  base::ContextPtr ctx, std::string uid) {
    auto round = co_await sharedRound(*p, std::move(ctx), false);
    if (!round) {
        co_return round.error();
    }
    const Reconciled& r = (*round)->result;
    if (!r.binding || uid.empty() || r.binding->OwnerUID != uid ||
        r.response.State != OwnerState::Active || !r.response.CanUseTaildrop) {
        co_return Error::msg("Taildrop is available only to the bound Gateway owner");
    }
    co_return *r.binding;
}

}  // namespace

Policy::Policy(std::shared_ptr<BindingStore> store,
               std::shared_ptr<tailscale::TailnetClient> identity,
               std::shared_ptr<StorageView> storage, net::any_io_executor io,
               net::any_io_executor blocking)
    : impl_(std::make_shared<Impl>(std::move(store), std::move(identity), std::move(storage),
                                   std::move(io), std::move(blocking))) {}

net::awaitable<base::Result<Record>> Policy::ActiveOwner(base::ContextPtr ctx) {
    return activeOwner(impl_, std::move(ctx));
}

net::awaitable<base::Result<IdentityResponse>> Policy::Change(base::ContextPtr ctx, std::string uid,
                                                              std::string action,
                                                              ChangeRequest req) {
    return change(impl_, std::move(ctx), std::move(uid), std::move(action), std::move(req));
}

net::awaitable<base::Result<Reconciled>> Policy::Reconcile(base::ContextPtr ctx, std::string uid) {
    return reconcile(impl_, std::move(ctx), std::move(uid));
}

net::awaitable<base::Result<Record>> Policy::RequireOwner(base::ContextPtr ctx, std::string uid) {
    return requireOwner(impl_, std::move(ctx), std::move(uid));
}

std::string_view toText(OwnerState s) {
    constexpr std::string_view kNames[] = {"unbound", "pending", "active", "mismatch", "tagged"};
    return kNames[static_cast<std::size_t>(s)];
}

boost::json::object identityJSON(const Identity& id) {
    boost::json::object o;
    o.emplace("profileID", id.ProfileID);
    o.emplace("userID", id.UserID);
    o.emplace("controlURL", id.ControlURL);
    o.emplace("loginName", id.LoginName);
    o.emplace("displayName", id.DisplayName);
    o.emplace("tailnetName", id.TailnetName);
    o.emplace("nodeID", id.NodeID);
    o.emplace("tagged", id.Tagged);
    o.emplace("authenticated", id.Authenticated);
    o.emplace("running", id.Running);
    return o;
}

boost::json::object IdentityResponse::toJSON() const {
    boost::json::object o;
    o.emplace("state", toText(State));
    if (!Reason.empty()) o.emplace("reason", Reason);
    if (!OwnerUID.empty()) o.emplace("ownerUID", OwnerUID);
    o.emplace("ownerIsCurrentUser", OwnerIsCurrentUser);
    if (CurrentIdentity) o.emplace("currentIdentity", identityJSON(*CurrentIdentity));
    o.emplace("canClaim", CanClaim);
    o.emplace("canRebind", CanRebind);
    o.emplace("canTakeOver", CanTakeOver);
    o.emplace("canUseTaildrop", CanUseTaildrop);
    if (!StorageMode.empty()) o.emplace("storageMode", StorageMode);
    o.emplace("documentsAvailable", DocumentsAvailable);
    if (FallbackFileCount != 0) o.emplace("fallbackFileCount", FallbackFileCount);
    if (FallbackFilesTruncated) o.emplace("fallbackFilesTruncated", FallbackFilesTruncated);
    return o;
}

}  // namespace parcelbay::binding
