/*
 * Connects the CLI runner, client, store and mutation slot to the service that is returned as the
 * HTTP backend.
 */
#include "meshwarden/wiring.hpp"

#include "meshwarden/internal/manager/service.hpp"
#include "meshwarden/internal/runtime/store.hpp"
#include "meshwarden/internal/tailscale/client.hpp"
#include "meshwarden/internal/tailscale/runner.hpp"

namespace meshwarden {

std::shared_ptr<httpapi::Backend> makeBackend(const Config& cfg,
                                              boost::asio::any_io_executor blocking) {
    // No prefix arguments are given, so the socket flag comes first on every command line this
    // runner starts.
    auto runner = std::make_shared<tailscale::ExecRunner>(cfg.cli, cfg.socket);
    auto client = std::make_shared<tailscale::Client>(runner);
    auto store = std::make_shared<runtime::Store>(cfg.runtimeDir, cfg.identityDir);
    auto slot = std::make_shared<manager::MutationSlot>();
    return std::make_shared<manager::Service>(client, store, slot, std::move(blocking));
}

}  // namespace meshwarden
