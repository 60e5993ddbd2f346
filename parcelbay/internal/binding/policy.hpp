// The owner binding policy: reconciles the stored binding and reservation with
// the node's current Tailscale identity, reports the owner situation, and
// carries out claim, rebind and takeover. One lock serialises all of it.
#pragma once

#include "base/async_mutex.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "parcelbay/internal/binding/store.hpp"
#include "parcelbay/internal/tailscale/localapi.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parcelbay::binding {

// StorageView is what the policy asks of the storage layer.
class StorageView {
public:
    virtual ~StorageView() = default;
    virtual bool DocumentsAvailable(const std::string& uid) = 0;
    // The size is the number of fallback files; the flag tells that the count was cut short. Both
    // go into the response for the owner.
    virtual std::pair<std::size_t, bool> FallbackStats(const std::string& uid) = 0;
};

// OwnerState is where the owner binding stands against the node's current
// identity, as the identity answer reports it.
enum class OwnerState { Unbound, Pending, Active, Mismatch, Tagged };
std::string_view toText(OwnerState s);

struct IdentityResponse {
    OwnerState State = OwnerState::Unbound;
    // Empty when nothing stands in the way. An active State can still carry a reason, such as
    // "tailscale-not-running".
    std::string Reason;
    std::string OwnerUID;
    bool OwnerIsCurrentUser = false;
    // Empty when the identity could not be read; a node that is logged out still fills it.
    std::optional<tailscale::Identity> CurrentIdentity;
    bool CanClaim = false;
    bool CanRebind = false;
    bool CanTakeOver = false;
    // Being the bound owner is not enough: it stays false while the node is not running.
    bool CanUseTaildrop = false;
    std::string StorageMode;
    bool DocumentsAvailable = false;
    // Stays 0 for a user who is not the owner, even when fallback files exist.
    std::size_t FallbackFileCount = 0;
    bool FallbackFilesTruncated = false;

    boost::json::object toJSON() const;
};

// Repeats the identity the user was shown. Change refuses when it differs from the current one, so
// a login switched in between cannot be bound by mistake.
struct ChangeRequest {
    std::string ExpectedProfileID;
    std::int64_t ExpectedUserID = 0;
    // Compared by meaning and not by spelling: letter case in the host, port 443 and a closing
    // slash make no difference.
    std::string ExpectedControlURL;
    bool Confirm = false;
};

struct Reconciled {
    IdentityResponse response;
    std::optional<Record> binding;
};

class BindingPolicy {
public:
    virtual ~BindingPolicy() = default;
    virtual boost::asio::awaitable<base::Result<Record>> ActiveOwner(base::ContextPtr ctx) = 0;
    // The arguments are taken by value because a coroutine may suspend, and references to a
    // caller's temporaries could dangle by then.
    virtual boost::asio::awaitable<base::Result<IdentityResponse>> Change(base::ContextPtr ctx,
                                                                          std::string uid,
                                                                          std::string action,
                                                                          ChangeRequest req) = 0;
    // Not a plain read: it can turn a reservation into a binding and write refreshed names to the
    // store.
    virtual boost::asio::awaitable<base::Result<Reconciled>> Reconcile(base::ContextPtr ctx,
                                                                       std::string uid) = 0;
    virtual boost::asio::awaitable<base::Result<Record>> RequireOwner(base::ContextPtr ctx,
                                                                      std::string uid) = 0;
};

class Policy final : public BindingPolicy {
public:
    // blocking runs the store's and the storage's file work away from the I/O thread.
    Policy(std::shared_ptr<BindingStore> store, std::shared_ptr<tailscale::TailnetClient> identity,
           std::shared_ptr<StorageView> storage, boost::asio::any_io_executor io,
           boost::asio::any_io_executor blocking);

    boost::asio::awaitable<base::Result<Record>> ActiveOwner(base::ContextPtr ctx) override;
    boost::asio::awaitable<base::Result<IdentityResponse>> Change(base::ContextPtr ctx,
                                                                  std::string uid,
                                                                  std::string action,
                                                                  ChangeRequest req) override;
    boost::asio::awaitable<base::Result<Reconciled>> Reconcile(base::ContextPtr ctx,
                                                               std::string uid) override;
    boost::asio::awaitable<base::Result<Record>> RequireOwner(base::ContextPtr ctx,
                                                              std::string uid) override;

    struct Impl;

private:
    // A shared_ptr remembers how to delete its target, so Impl can stay incomplete here; copies of
    // a Policy share one Impl.
    std::shared_ptr<Impl> impl_;
};

// identityJSON writes an Identity with every key, in declaration order.
boost::json::object identityJSON(const tailscale::Identity& id);

}  // namespace parcelbay::binding
