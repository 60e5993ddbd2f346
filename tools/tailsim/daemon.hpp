// tailsim's daemon: the LocalAPI on a Unix socket, the simulated control side,
// the node's web client and the outbound HTTP forward proxy.
#pragma once

#include <string>

namespace tailsim {

struct DaemonOptions {
    std::string stateDir;
    std::string socket;
    std::string proxyListen = "127.0.0.1:1055";
};

int runDaemon(const DaemonOptions& opts);

}  // namespace tailsim
