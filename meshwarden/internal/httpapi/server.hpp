// The node manager's HTTP layer: time budgets, the health check, the guarded
// JSON API under /api/, the response frame and the access log.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "meshwarden/internal/httpapi/static.hpp"
#include "meshwarden/internal/manager/interfaces.hpp"
#include "meshwarden/internal/manager/result.hpp"
#include "meshwarden/internal/node/node.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>

namespace meshwarden::httpapi {

using manager::Backend;

// statusRecorder remembers the status and error code of an answer for the access log.
class statusRecorder final : public base::http::ResponseWriter {
public:
    // Only a reference is kept, so the wrapped writer must outlive the recorder.
    explicit statusRecorder(base::http::ResponseWriter& w) : w_(w) {}

    base::http::Headers& header() override { return w_.header(); }
    void writeHeader(unsigned status) override {
        // The first status wins. A later call is still passed on but does not change what is
        // logged.
        if (status_ == 0) {
            status_ = status;
        }
        w_.writeHeader(status);
    }
    void write(std::string_view data) override {
        // Body data without an earlier status counts as 200, and a writeHeader after it no longer
        // changes the record.
        if (status_ == 0) {
            status_ = 200;
        }
        w_.write(data);
    }
    void writeFile(base::http::FileRegion region) override {
        if (status_ == 0) {
            status_ = 200;
        }
        w_.writeFile(std::move(region));
    }
    // Lets writeAPIError step from one writer to the one beneath it.
    base::http::ResponseWriter* unwrap() override { return &w_; }
    // Unlike the status, a later code replaces an earlier one.
    void setErrorCode(std::string code) { errorCode_ = std::move(code); }

    unsigned status() const { return status_; }
    const std::string& errorCode() const { return errorCode_; }

private:
    base::http::ResponseWriter& w_;
    // Zero means nothing has been answered yet.
    unsigned status_ = 0;
    // Logged as it is, so it stays empty for answers that did not go through writeAPIError.
    std::string errorCode_;
};

class Server {
public:
    // loginServer is the control server an enrollment joins unless it names
    // one itself; "" for Tailscale's own.
    Server(std::shared_ptr<Backend> backend, staticHandler statics,
           std::shared_ptr<base::log::JsonLogger> logger, bool allowLocalAdmin,
           std::string loginServer = {})
        : backend_(std::move(backend)),
          static_(std::move(statics)),
          logger_(std::move(logger)),
          allowLocalAdmin_(allowLocalAdmin),
          loginServer_(std::move(loginServer)) {}

    // Handler is withLogging applied to serveHTTP.
    base::http::Handler Handler();
    base::http::Handler withLogging(base::http::Handler next);
    boost::asio::awaitable<void> serveHTTP(base::http::Request& req, base::http::ResponseWriter& w);

    bool authorized(const base::http::Request& req) const;

private:
    // Relies on serveHTTP having checked access and set the context; it repeats neither.
    boost::asio::awaitable<void> dispatchAPI(base::http::Request& req,
                                             base::http::ResponseWriter& w);

    std::shared_ptr<Backend> backend_;
    staticHandler static_;
    std::shared_ptr<base::log::JsonLogger> logger_;
    bool allowLocalAdmin_;
    std::string loginServer_;
};

// New builds the static handler for the content root and the server around it.
base::Result<std::shared_ptr<Server>> New(std::shared_ptr<Backend> backend, std::string contentRoot,
                                          std::shared_ptr<base::log::JsonLogger> logger,
                                          bool allowLocalAdmin, std::string loginServer = {});

// The request marker that the node manager's web UI sends with every change.
inline constexpr std::string_view kRequestMarker = "meshwarden-web-mutation";

// nodeManagerIdentity is the node manager's variant of the ingress identity
// check: the user id tested as received and "https" compared exactly.
bool nodeManagerIdentity(const base::http::Request& req);
bool validMutationSource(const base::http::Request& req);

void writeJSON(base::http::ResponseWriter& w, unsigned status, const boost::json::value& v);
void writeAPIError(base::http::ResponseWriter& w, unsigned status, std::string_view code);
void writeResult(base::http::ResponseWriter& w, const manager::Outcome& outcome);

// Both times run from near the start of the request, not one after the other. writeDeadline must
// therefore be the longer, or an answer to work that timed out could no longer be written.
struct routeBudget {
    std::chrono::milliseconds context;
    std::chrono::milliseconds writeDeadline;
};
routeBudget budgetFor(std::string_view path);

}  // namespace meshwarden::httpapi
