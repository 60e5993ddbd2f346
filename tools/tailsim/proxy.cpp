/*
 * Answers forward-proxy requests: a target naming the running node's own web client on port 5252
 * is handed to webClient, and other targets get a 400 or 502.
 */
#include "tools/tailsim/daemon_impl.hpp"

namespace tailsim::detail {

net::awaitable<void> Daemon::proxy(base::http::Request& req, base::http::ResponseWriter& w) {
    const std::string& target = req.target();
    if (target.empty() || target.front() == '/' || target.front() == '*') {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(400);
        w.write("bogus RequestURI; must be absolute URL or CONNECT\n");
        co_return;
    }
    std::string rest =
        target.substr(target.find("://") == std::string::npos ? 0 : target.find("://") + 3);
    std::string authority = rest.substr(0, rest.find('/'));
    bool self = sim_.running() && sim_.prefs.webClient &&
                (authority == sim_.ipv4 + ":5252" || authority == "[" + sim_.ipv6 + "]:5252");
    if (!self) {
        w.writeHeader(502);  // nothing else of the tailnet is reachable from here
        co_return;
    }
    co_await webClient(req, w);
}

}  // namespace tailsim::detail
