// The node service: decides from the node's state whether an operation makes
// sense, acts, reads the node again and answers with a status and the state.
#pragma once

#include "meshwarden/internal/manager/interfaces.hpp"
#include "meshwarden/internal/manager/result.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace meshwarden::manager {

// MutationSlot admits one state-changing operation at a time and refuses, never
// waits for, a second one. It holds one token while free.
class MutationSlot {
public:
    bool tryTake() {
        if (!free_) return false;
        free_ = false;
        return true;
    }
    void put() { free_ = true; }

private:
    bool free_ = true;
};

class Service final : public Backend {
public:
    // blocking runs the store's file work away from the I/O thread.
    Service(std::shared_ptr<TailnetClient> tailnet, std::shared_ptr<StateStore> store,
            std::shared_ptr<MutationSlot> mutation, boost::asio::any_io_executor blocking)
        : tailnet_(std::move(tailnet)),
          store_(std::move(store)),
          mutation_(std::move(mutation)),
          blocking_(std::move(blocking)) {}

    boost::asio::awaitable<Outcome> ApplySettings(base::ContextPtr ctx,
                                                  node::Settings settings) override;
    boost::asio::awaitable<Outcome> Enroll(base::ContextPtr ctx, std::string userID,
                                           node::Enrollment enrollment) override;
    boost::asio::awaitable<Outcome> Logout(base::ContextPtr ctx) override;
    boost::asio::awaitable<ReadOutcome> Read(base::ContextPtr ctx) override;
    boost::asio::awaitable<Outcome> Resume(base::ContextPtr ctx) override;
    boost::asio::awaitable<Outcome> SetNetworkMode(base::ContextPtr ctx,
                                                   node::Networking mode) override;

private:
    boost::asio::awaitable<base::Result<node::State>> read(base::ContextPtr ctx);
    boost::asio::awaitable<node::RuntimeState> readStore();
    bool tryMutation() { return mutation_->tryTake(); }
    void releaseMutation() { mutation_->put(); }

    std::shared_ptr<TailnetClient> tailnet_;
    std::shared_ptr<StateStore> store_;
    std::shared_ptr<MutationSlot> mutation_;
    boost::asio::any_io_executor blocking_;
};

// mergeRuntime copies the network-mode state into a node state.
void mergeRuntime(node::State& state, const node::RuntimeState& rt);
Result resultForState(node::State state);

}  // namespace meshwarden::manager
