// The file-drop service's HTTP layer: the router every request passes
// through, the shared response helpers and the endpoint handlers.
#pragma once

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "parcelbay/internal/binding/policy.hpp"
#include "parcelbay/internal/storage/storage.hpp"
#include "parcelbay/internal/tailscale/localapi.hpp"
#include "zephon/ingress.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>

namespace parcelbay::httpapi {

struct Config {
    std::shared_ptr<zephon::Authorizer> Authorizer;
    std::shared_ptr<binding::BindingPolicy> Policy;
    std::shared_ptr<storage::Store> Storage;
    std::shared_ptr<tailscale::TailnetClient> Tailnet;
    std::shared_ptr<base::log::TextLogger> Logger;
};

class Server {
public:
    static base::Result<std::shared_ptr<Server>> New(Config cfg);

    base::http::Handler Handler();

    // Exposed for the entry point's wiring and for tests.
    boost::asio::awaitable<void> route(base::http::Request& req, base::http::ResponseWriter& w);

    explicit Server(Config cfg) : config_(std::move(cfg)) {}

private:
    Config config_;
};

void setResponseHeaders(base::http::ResponseWriter& w);
void writeJSON(base::http::ResponseWriter& w, unsigned status, const boost::json::value& v);
void writeError(base::http::ResponseWriter& w, unsigned status, std::string_view message);

// decodeChangeRequest reads one JSON value strictly into a ChangeRequest; what
// follows the value is not looked at.
base::Result<binding::ChangeRequest> decodeChangeRequest(std::string_view body);

}  // namespace parcelbay::httpapi
