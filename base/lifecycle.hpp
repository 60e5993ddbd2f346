// The life of a server program: listen, serve, and on a signal (where the
// program handles them) shut down gracefully within a limit, then close.
#pragma once

#include "base/error.hpp"
#include "base/http_server.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace base {

struct LifecycleOptions {
    std::string listenAddress;
    // Stop gracefully on SIGINT and SIGTERM; without it the program ends when killed.
    bool handleSignals = false;
    std::chrono::milliseconds shutdownLimit{5000};
    // Hooks for the program's own log lines.
    std::function<void()> beforeListen;
    std::function<void(int signal)> onSignal;
    std::function<void(const Error&)> onShutdownFailed;
    std::function<void(const Error&)> onListenerFailed;
};

// ignoreSigpipe makes a write to a closed pipe or socket an error instead of
// the end of the process (a child that exits before reading its input).
void ignoreSigpipe();

// runServer runs the server on ioc until a signal or a listener failure and
// returns the exit status: 0 after a signal, 1 when listening or serving failed.
int runServer(boost::asio::io_context& ioc, http::Server& server, const LifecycleOptions& opts);

}  // namespace base
