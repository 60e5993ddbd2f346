// The node manager's file-backed state: the requested network mode and what the
// daemon's starter reports back (runtime directory), and the Gateway owner
// reservation (identity directory).
#pragma once

#include "meshwarden/internal/manager/interfaces.hpp"

#include <sys/types.h>

#include <string>

namespace meshwarden::runtime {

class Store final : public manager::StateStore {
public:
    Store(std::string runtimeDir, std::string identityDir)
        : RuntimeDir(std::move(runtimeDir)), IdentityDir(std::move(identityDir)) {}

    base::Status ClearOwnerReservation(const std::string& userID) override;
    node::RuntimeState Read() override;
    std::pair<node::RuntimeState, base::Status> RequestMode(node::Networking mode) override;
    base::Status ReserveOwner(const std::string& userID) override;

    const std::string RuntimeDir;
    const std::string IdentityDir;
};

// readLine returns the first line of a file, trimmed; "" when unreadable.
std::string readLine(const std::string& path);
// atomicWrite replaces path with data under the given permission, whatever the umask.
base::Status atomicWrite(const std::string& path, std::string_view data, mode_t perm);

}  // namespace meshwarden::runtime
