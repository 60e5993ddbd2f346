// Builds the node manager's components from its configuration, in the order
// they depend on each other: runner, client, store, mutation slot, service.
#pragma once

#include "meshwarden/internal/httpapi/server.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace meshwarden {

struct Config {
    std::string cli;
    std::string socket;
    std::string runtimeDir;
    std::string identityDir;
};

std::shared_ptr<httpapi::Backend> makeBackend(boost::asio::io_context& ioc, const Config& cfg);

}  // namespace meshwarden
