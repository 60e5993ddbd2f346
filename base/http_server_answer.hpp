// The writer a server handler answers through: it collects the answer and
// puts it on the connection, framed by length or in chunks, with file regions
// sent by sendfile. Internal to the HTTP server.
#pragma once

#include "base/http_server_conn.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace base::http::server {

class ConnWriter;
boost::asio::awaitable<Status> flushWriter(ConnWriter& w);
// finishWriter sends what is left of the answer; it reports whether the
// connection may serve another request.
boost::asio::awaitable<bool> finishWriter(ConnWriter& w, int bodyDone);

// Shared is what every answer of one server needs.
struct Shared {
    std::function<void(std::string_view)> log;
    // Turns true when the server begins to shut down: an answer whose header
    // is still to be sent then says that the connection ends with it.
    bool closing = false;
    // Where disk reads for file answers are made (see ServerOptions).
    std::optional<boost::asio::any_io_executor> blocking;
    // The idle limit, which an upgraded connection keeps.
    std::optional<std::chrono::milliseconds> idle;
};

// ConnWriter is the writer a handler gets. Its coroutines are free functions:
// GCC 12 under UBSan miscompiles member coroutines of this class.
class ConnWriter final : public Response {
public:
    ConnWriter(const Shared& shared, Conn& c, const Request& req, bool clientKeepAlive)
        : shared_(shared), c_(c), req_(req), keepAlive_(clientKeepAlive) {}

    boost::asio::awaitable<Status> flush() override { return flushWriter(*this); }
    Result<Hijacked> hijack() override;
    void abort() override;

    // commit writes the status line and header fields into out_ and fixes the
    // framing: the collected body's length when whole, else chunked.
    bool commit(bool whole);
    bool hijacked() const { return hijacked_; }

    using Response::recycle;
    using Response::takePieces;

    const Shared& shared_;
    Conn& c_;
    const Request& req_;
    bool keepAlive_;
    bool committed_ = false;
    bool failed_ = false;
    bool chunked_ = false;
    bool sendBody_ = true;
    bool hijacked_ = false;
    std::optional<std::uint64_t> declared_;
    std::uint64_t sent_ = 0;
    std::string out_;
};

}  // namespace base::http::server
