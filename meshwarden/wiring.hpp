// Builds the node manager's components from its configuration, in the order
// they depend on each other: runner, client, store, mutation slot, service.
#pragma once

#include "meshwarden/internal/httpapi/server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace meshwarden {

struct Config {
    std::string cli;
    std::string socket;
    std::string runtimeDir;
    std::string identityDir;
};

// blocking is where file work that may block (fsync, renames) runs.
std::shared_ptr<httpapi::Backend> makeBackend(const Config& cfg,
                                              boost::asio::any_io_executor blocking);

}  // namespace meshwarden
