/*
 * Carries out operations on the node, such as enrolling, resuming, logging out and changing
 * settings. Each state-changing one takes the shared mutation slot or is refused, reads a state
 * merged from the Tailscale client and the state store, and returns early if nothing needs doing
 * or the state does not allow it. After acting through the client it reads again, and that fresh
 * state, more than the call's own result, decides the answer. SetNetworkMode differs: it only
 * records a request in the store and works even when the daemon cannot be read.
 */
#include "meshwarden/internal/manager/service.hpp"

#include "base/netip.hpp"
#include "base/offload.hpp"
#include "base/text.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

namespace meshwarden::manager {
namespace {

namespace net = boost::asio;

const Error kMutationInProgress{409, "mutation_in_progress"};
// Answers a failed state read, and in Enroll also a backend state it has no better code for.
const Error kDaemonUnavailable{503, "daemon_unavailable"};

// The node key is what tells waiting from not being enrolled: Starting without a key does not
// count.
bool waitingForApproval(const node::State& s) {
    return s.HaveNodeKey && (s.Backend == node::BackendState::NeedsMachineAuth ||
                             s.Backend == node::BackendState::Starting);
}

// settled answers a node that is joined (200) or waits, with its node key, for
// approval or start-up (202).
std::optional<Result> settled(node::State& s) {
    // A returned result has taken the contents of s. On nullopt s is untouched, and callers go on
    // reading it.
    if (s.Joined) {
        return Result{200, std::move(s)};
    }
    if (waitingForApproval(s)) {
        return Result{202, std::move(s)};
    }
    return std::nullopt;
}

// The slot is returned on every way out of an operation that took it.
struct SlotGuard {
    // Create the guard only after tryMutation has succeeded; otherwise its destructor would free a
    // slot held by another operation. As a local of the coroutine it keeps the slot across every
    // co_await.
    MutationSlot& slot;
    ~SlotGuard() { slot.put(); }
};

}  // namespace

void mergeRuntime(node::State& s, const node::RuntimeState& rt) {
    s.NetworkMode = rt.NetworkMode;
    s.ActiveNetworkMode = rt.ActiveNetworkMode;
    s.NetworkModeSwitching = rt.NetworkModeSwitching;
    s.NetworkModeFallback = rt.NetworkModeFallback;
    s.NetworkModeFallbackVersion = rt.NetworkModeFallbackVersion;
    s.KernelModeAvailable = rt.KernelModeAvailable;
    // A running node whose active mode is not recorded gets one inferred. Kernel requested with a
    // fallback noted gives userspace; kernel with no fallback gives kernel. The switch then counts
    // as finished, which keeps resultForState from answering 202 on its account.
    if (s.Backend == node::BackendState::Running &&
        s.ActiveNetworkMode == node::Networking::unknown) {
        s.ActiveNetworkMode =
            (s.NetworkMode == node::Networking::kernel && !s.NetworkModeFallback.empty())
                ? node::Networking::userspace
                : s.NetworkMode;
        s.NetworkModeSwitching = false;
    }
}

Result resultForState(node::State state) {
    int status = (state.NetworkModeSwitching || waitingForApproval(state)) ? 202 : 200;
    return Result{status, std::move(state)};
}

net::awaitable<node::RuntimeState> Service::readStore() {
    auto rt = co_await base::offload(blocking_, &StateStore::Read, store_);
    co_return rt;
}

// The snapshot comes first, so an unreachable daemon costs no store access. The store's values
// then overwrite the network-mode fields of the snapshot.
net::awaitable<base::Result<node::State>> Service::read(base::ContextPtr ctx) {
    auto snap = co_await tailnet_->Snapshot(ctx);
    if (!snap) {
        co_return snap.error();
    }
    mergeRuntime(*snap, co_await readStore());
    co_return std::move(*snap);
}

// Takes no mutation slot, so it can run during an operation and may report a state halfway through
// it.
net::awaitable<ReadOutcome> Service::Read(base::ContextPtr ctx) {
    auto st = co_await read(ctx);
    if (!st) {
        co_return kDaemonUnavailable;
    }
    co_return std::move(*st);
}

// Reserves the owner, brings the node up, adjusts the web client if needed, then judges by the
// state read last. The reservation is dropped only when that state shows the login did not take.
net::awaitable<Outcome> Service::Enroll(base::ContextPtr ctx, std::string userID,
                                        node::Enrollment e) {
    if (!tryMutation()) {
        co_return kMutationInProgress;
    }
    SlotGuard guard{*mutation_};

    auto cur = co_await read(ctx);
    if (!cur) {
        co_return kDaemonUnavailable;
    }
    // Already joined or waiting: answer as it stands, without touching the reservation or calling
    // Up.
    if (auto done = settled(*cur)) {
        co_return std::move(*done);
    }
    // A stopped node that still has its key needs Resume, not a new login.
    if (cur->Backend == node::BackendState::Stopped && cur->HaveNodeKey) {
        co_return Error{409, "node_needs_resume"};
    }
    if (cur->Backend != node::BackendState::NeedsLogin) {
        co_return kDaemonUnavailable;
    }

    // Reserving before Up means a conflict with another owner is found while the node is still
    // unchanged.
    auto reserved = co_await base::offload(blocking_, &StateStore::ReserveOwner, store_, userID);
    if (!reserved) {
        if (reserved.error().is(ownerConflict())) {
            co_return Error{409, "owner_conflict"};
        }
        co_return Error{503, "identity_store_unavailable"};
    }
    // Captures by reference, so it must be awaited while this coroutine's locals are alive, as
    // both uses below do. The result of clearing is ignored: the enrolment has failed by then and
    // its own error is the one reported.
    auto clear = [&]() -> net::awaitable<void> {
        co_await base::offload(blocking_, &StateStore::ClearOwnerReservation, store_, userID);
    };

    // A failure of Up is not returned at once, because the node may have joined or begun waiting
    // all the same. It matters only at the end, if the state settles nothing.
    auto upResult = co_await tailnet_->Up(ctx, e);
    auto after = co_await read(ctx);
    // Without a state there is no telling whether Up gave the node a key, so the owner is not
    // released.
    if (!after) {
        co_return kDaemonUnavailable;  // the reservation stays in place
    }
    node::State state = std::move(*after);

    // Done as a separate step once a key exists, and skipped when the node already has the wanted
    // value.
    if (state.HaveNodeKey && e.WebClient != state.WebClientRequested) {
        node::Settings web;
        web.WebClient = e.WebClient;
        auto setResult = co_await tailnet_->Set(ctx, web);
        auto again = co_await read(ctx);
        if (again) {
            state = std::move(*again);
        }
        // A web client setting that cannot be confirmed is only flagged in the state. It does not
        // undo or fail an enrolment that otherwise worked. If the second read failed, state is
        // still the one read after Up.
        if (!setResult || !again || state.WebClientRequested != e.WebClient) {
            state.DeviceWebApplyFailed = true;
        }
    }

    if (auto done = settled(state)) {
        co_return std::move(*done);
    }
    if (state.Backend == node::BackendState::NeedsLogin) {
        co_await clear();
        co_return Error{422, "tailscale_rejected"};
    }
    // With a key present the node may yet belong to this user, so the reservation is kept even
    // though an error follows.
    if (!state.HaveNodeKey) {
        co_await clear();
    }
    if (!upResult) {
        co_return Error{422, "tailscale_rejected"};
    }
    co_return kDaemonUnavailable;
}

// Acts only on a stopped node that has a key. Success means the state read afterwards is joined or
// waiting; anything else asks for a new login.
net::awaitable<Outcome> Service::Resume(base::ContextPtr ctx) {
    if (!tryMutation()) {
        co_return kMutationInProgress;
    }
    SlotGuard guard{*mutation_};
    auto cur = co_await read(ctx);
    if (!cur) {
        co_return kDaemonUnavailable;
    }
    if (auto done = settled(*cur)) {
        co_return std::move(*done);
    }
    if (!cur->HaveNodeKey) {
        co_return Error{409, "node_not_joined"};
    }
    // Joined and waiting nodes have left through settled above, so any state here other than
    // Stopped is one that Resume is not tried on.
    if (cur->Backend != node::BackendState::Stopped) {
        co_return Error{409, "node_needs_reauth"};
    }
    (void)co_await tailnet_->Resume(ctx);  // the state read afterwards decides
    auto after = co_await read(ctx);
    if (!after) {
        co_return kDaemonUnavailable;
    }
    if (auto done = settled(*after)) {
        co_return std::move(*done);
    }
    co_return Error{409, "node_needs_reauth"};
}

// Success is judged by the node key being gone afterwards. While the key remains the answer is
// 503, whatever the client's Logout returned.
net::awaitable<Outcome> Service::Logout(base::ContextPtr ctx) {
    if (!tryMutation()) {
        co_return kMutationInProgress;
    }
    SlotGuard guard{*mutation_};
    auto cur = co_await read(ctx);
    if (!cur) {
        co_return kDaemonUnavailable;
    }
    if (!cur->HaveNodeKey) {
        co_return resultForState(std::move(*cur));  // signed out already
    }
    // The owner reservation and the Taildrop binding stay: signing in again
    // as the same account finds them as they were.
    (void)co_await tailnet_->Logout(ctx);  // the state read afterwards decides
    auto after = co_await read(ctx);
    if (!after) {
        co_return kDaemonUnavailable;
    }
    if (after->HaveNodeKey) {
        co_return Error{503, "logout_unconfirmed"};
    }
    co_return resultForState(std::move(*after));
}

namespace {

// ExitChoice is what an exit-node setting names among the node's peers.
struct ExitChoice {
    std::string address;               // what Set is given: a peer's address, or "" for none
    const node::Peer* peer = nullptr;  // the peer named, if one is
    bool self = false;                 // the node itself
};

// resolveExitNode matches a Tailscale address, or a name as the CLI does: the
// short name, the DNS name, with or without its trailing dot, in any case.
ExitChoice resolveExitNode(const std::string& wanted, const node::State& st) {
    // The address starts as the text given and is replaced only when one peer is found. An
    // unmatched name thus stays in place and is later refused by exitRefusal.
    ExitChoice c{wanted};
    if (wanted.empty()) {
        return c;
    }
    if (base::netip::parseAddr(wanted)) {
        c.self = wanted == st.IPv4 || wanted == st.IPv6;
        for (const auto& p : st.Peers) {
            if (std::find(p.Addresses.begin(), p.Addresses.end(), wanted) != p.Addresses.end()) {
                c.peer = &p;
            }
        }
    } else {
        std::string_view name = wanted;
        // The text is not empty here, so back() is valid. A lone "." leaves an empty name, which
        // the emptiness checks in names keep from matching a peer that has no name.
        if (name.back() == '.') {
            name.remove_suffix(1);
        }
        auto names = [&](std::string_view shortName, std::string_view dnsName) {
            return (!shortName.empty() && base::text::iequals(name, shortName)) ||
                   (!dnsName.empty() && base::text::iequals(name, dnsName));
        };
        c.self = names(st.Name, st.DNSName);
        int matches = 0;
        for (const auto& p : st.Peers) {
            if (names(p.Name, p.DNSName)) {
                c.peer = &p;
                ++matches;
            }
        }
        // If two peers are both called "nas", neither is taken; address stays "nas" and the
        // request ends as unknown_exit_node, unless the node itself has that name.
        if (matches > 1) {
            c.peer = nullptr;  // the name picks out no single peer
        }
    }
    if (c.peer) {
        c.address = c.peer->Address;
    }
    return c;
}

// Three cases: not set matches anything, an empty string matches only when no exit node is in use,
// and an address must equal that of the one in use.
bool exitMatches(const std::optional<std::string>& address, const node::State& st) {
    if (!address) {
        return true;
    }
    if (address->empty()) {
        return !st.ExitNodeInUse;
    }
    return st.ExitNodeInUse && st.ExitNodeInUse->Address == *address;
}

bool hostnameMatches(const node::Settings& s, const node::State& st) {
    return !s.Hostname || *s.Hostname == st.Hostname;
}
// A field left unset matches, so only what was asked for is compared. ApplySettings uses this
// twice: before Set to see whether there is anything to do, and after it to see whether the change
// took hold. The web client is left to webMatches because its failure is handled differently.
bool coreMatches(const node::Settings& s, const node::State& st) {
    auto same = [](const std::optional<bool>& want, bool have) { return !want || *want == have; };
    return hostnameMatches(s, st) && (!s.Routes || *s.Routes == st.Routes) &&
           same(s.ExitNode, st.ExitNode) && same(s.AcceptDNS, st.AcceptDNS) &&
           exitMatches(s.UseExitNode, st) &&
           same(s.ExitNodeAllowLANAccess, st.ExitNodeAllowLANAccess) &&
           same(s.AcceptRoutes, st.AcceptRoutes) && same(s.SSH, st.SSH);
}

// exitRefusal says why the node cannot switch to the exit node chosen, if it cannot.
std::optional<Error> exitRefusal(const node::Settings& want, const ExitChoice& choice,
                                 const node::State& cur) {
    // An exit node already in use skips these checks, so repeating it alongside another change is
    // not refused because that peer is now offline.
    if (want.UseExitNode && !want.UseExitNode->empty() && !exitMatches(want.UseExitNode, cur)) {
        if (choice.self) {
            return Error{409, "not_an_exit_node"};
        }
        if (!choice.peer) {
            return Error{409, "unknown_exit_node"};
        }
        if (!choice.peer->ExitNodeOption) {
            return Error{409, "not_an_exit_node"};
        }
        if (!choice.peer->Online) {
            return Error{409, "exit_node_offline"};
        }
    }
    // Tailscale refuses a node that would offer an exit node and use one at once.
    if (want.ExitNode || want.UseExitNode) {
        // Each side takes the requested value, or the current one if unset. A node now offering an
        // exit node that asks to use "nas" is refused, but passes if the same request sets
        // ExitNode to false.
        bool offers = want.ExitNode.value_or(cur.ExitNode);
        bool uses = want.UseExitNode ? !want.UseExitNode->empty() : cur.ExitNodeInUse.has_value();
        if (offers && uses) {
            return Error{409, "exit_node_conflict"};
        }
    }
    return std::nullopt;
}
bool webMatches(const node::Settings& s, const node::State& st) {
    return !s.WebClient || *s.WebClient == st.WebClientRequested;
}

}  // namespace

// Compares the wanted settings with the current state, refuses an impossible exit node, calls Set
// once and compares again. A request for the web client alone has looser entry conditions and
// stricter confirmation.
net::awaitable<Outcome> Service::ApplySettings(base::ContextPtr ctx, node::Settings s) {
    // Checked before the slot is taken, so an empty request is a 400 even while another operation
    // runs.
    if (s.Empty()) {
        co_return Error{400, "invalid_request"};
    }
    if (!tryMutation()) {
        co_return kMutationInProgress;
    }
    SlotGuard guard{*mutation_};
    auto cur = co_await read(ctx);
    if (!cur) {
        co_return kDaemonUnavailable;
    }
    const bool webOnly = s.WebClientOnly();
    if (!webOnly && !cur->Joined) {
        co_return Error{409, "node_not_joined"};
    }
    // The web client alone can be changed before the node is joined, as long as it has a key and
    // is running, starting or awaiting approval.
    if (webOnly) {
        if (!cur->HaveNodeKey) {
            co_return Error{409, "node_not_joined"};
        }
        if (cur->Backend != node::BackendState::Running &&
            cur->Backend != node::BackendState::Starting &&
            cur->Backend != node::BackendState::NeedsMachineAuth) {
            co_return Error{409, "node_needs_reauth"};
        }
    }
    // An exit node named by name or by another of its addresses is set, and
    // compared afterwards, by the one address the node reports for it.
    ExitChoice choice;
    if (s.UseExitNode) {
        choice = resolveExitNode(*s.UseExitNode, *cur);
        // Both comparisons and Set then work on the peer's Address. With the name left in,
        // exitMatches would find a difference even after a successful change.
        s.UseExitNode = choice.address;
    }
    // This comes before exitRefusal, so a request that changes nothing succeeds without those
    // checks.
    if (coreMatches(s, *cur) && webMatches(s, *cur)) {
        co_return resultForState(std::move(*cur));
    }
    if (auto refusal = exitRefusal(s, choice, *cur)) {
        co_return *refusal;
    }
    (void)co_await tailnet_->Set(ctx, s);  // the state read afterwards decides
    auto after = co_await read(ctx);
    if (!after) {
        co_return kDaemonUnavailable;
    }
    if (!coreMatches(s, *after)) {
        co_return Error{422, "tailscale_rejected"};
    }
    // The core settings are known to have been applied here. A lost web client change is an error
    // only if it was all that was asked; otherwise the answer carries the flag.
    if (!webMatches(s, *after)) {
        if (webOnly) {
            co_return Error{503, "webclient_unconfirmed"};
        }
        after->DeviceWebApplyFailed = true;
    }
    co_return resultForState(std::move(*after));
}

// Records the wanted mode and answers 202 without waiting for the switch to happen. The node is
// not read again.
net::awaitable<Outcome> Service::SetNetworkMode(base::ContextPtr ctx, node::Networking mode) {
    if (!tryMutation()) {
        co_return kMutationInProgress;
    }
    SlotGuard guard{*mutation_};
    auto cur = co_await read(ctx);
    node::State state;
    if (cur) {
        state = std::move(*cur);
    } else {
        // The daemon may be down exactly because of the mode: carry on without it.
        state = node::State{};
        state.Backend = node::BackendState::Unknown;
        mergeRuntime(state, co_await readStore());
    }
    if (mode == node::Networking::kernel && !state.KernelModeAvailable) {
        co_return Error{409, "kernel_unavailable"};
    }
    // All three must hold: a mode that is requested but not yet active, or still switching, is
    // sent to the store again.
    if (mode == state.NetworkMode && mode == state.ActiveNetworkMode &&
        !state.NetworkModeSwitching) {
        co_return Result{200, std::move(state)};
    }
    auto [rt, st] = co_await base::offload(blocking_, &StateStore::RequestMode, store_, mode);
    if (!st) {
        co_return Error{503, "mode_store_unavailable"};
    }
    // Merging what RequestMode returned makes the answer show the new request instead of the modes
    // read earlier.
    mergeRuntime(state, rt);
    co_return Result{202, std::move(state)};
}

}  // namespace meshwarden::manager
