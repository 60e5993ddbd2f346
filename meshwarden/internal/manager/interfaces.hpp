// The node service's interface to the HTTP layer, and what it needs from
// Tailscale and from the state files.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "meshwarden/internal/manager/result.hpp"
#include "meshwarden/internal/node/node.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <system_error>

namespace meshwarden::manager {

// Backend is what the HTTP layer asks of the node service.
class Backend {
public:
    virtual ~Backend() = default;
    virtual boost::asio::awaitable<Outcome> ApplySettings(base::ContextPtr ctx,
                                                          node::Settings settings) = 0;
    virtual boost::asio::awaitable<Outcome> Enroll(base::ContextPtr ctx, std::string userID,
                                                   node::Enrollment enrollment) = 0;
    virtual boost::asio::awaitable<Outcome> Logout(base::ContextPtr ctx) = 0;
    virtual boost::asio::awaitable<ReadOutcome> Read(base::ContextPtr ctx) = 0;
    virtual boost::asio::awaitable<Outcome> Resume(base::ContextPtr ctx) = 0;
    virtual boost::asio::awaitable<Outcome> SetNetworkMode(base::ContextPtr ctx,
                                                           node::Networking mode) = 0;
};

class TailnetClient {
public:
    virtual ~TailnetClient() = default;
    virtual boost::asio::awaitable<base::Status> Logout(base::ContextPtr ctx) = 0;
    virtual boost::asio::awaitable<base::Status> Resume(base::ContextPtr ctx) = 0;
    virtual boost::asio::awaitable<base::Status> Set(base::ContextPtr ctx,
                                                     node::Settings settings) = 0;
    virtual boost::asio::awaitable<base::Result<node::State>> Snapshot(base::ContextPtr ctx) = 0;
    virtual boost::asio::awaitable<base::Status> Up(base::ContextPtr ctx,
                                                    node::Enrollment enrollment) = 0;
};

// StateStore is synchronous: it touches files and fsyncs, so the service calls
// it off the I/O thread.
class StateStore {
public:
    virtual ~StateStore() = default;
    virtual base::Status ClearOwnerReservation(const std::string& userID) = 0;
    virtual node::RuntimeState Read() = 0;
    virtual std::pair<node::RuntimeState, base::Status> RequestMode(node::Networking mode) = 0;
    virtual base::Status ReserveOwner(const std::string& userID) = 0;
};

// The owner reservation belongs to another administrator.
std::error_code ownerConflict();

}  // namespace meshwarden::manager
