// Identity: the node's current Tailscale login as the file-drop service sees it.
#pragma once

#include <cstdint>
#include <string>

namespace parcelbay::tailscale {

struct Identity {
    std::string ProfileID;
    std::int64_t UserID = 0;
    std::string ControlURL;
    std::string LoginName;
    std::string DisplayName;
    std::string TailnetName;
    std::string NodeID;
    bool Tagged = false;
    bool Authenticated = false;
    bool Running = false;

    // Eligible: a login that an owner can be bound to. Running plays no part.
    bool Eligible() const {
        return !ProfileID.empty() && UserID != 0 && !ControlURL.empty() && Authenticated && !Tagged;
    }
};

}  // namespace parcelbay::tailscale
