// HTTP/1.1 server on Beast and Asio coroutines, with the limits every program
// sets explicitly, strict framing checks, streaming answers, lingering close
// and graceful shutdown.
#pragma once

#include "base/http_message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace base::http {

// Limit is a relative time limit; nullopt means none.
using Limit = std::optional<std::chrono::milliseconds>;

struct ServerOptions {
    Limit readHeaderTimeout = std::chrono::seconds(5);  // absolute; trickling does not extend it
    Limit readTimeout = std::chrono::seconds(20);       // whole request, body included
    Limit idleTimeout = std::chrono::seconds(60);       // between kept-alive requests
    Limit writeTimeout;                                 // per request, from its start
    std::size_t maxHeaderBytes = 65536;
    // After an answer given before the body was read, at most this much of the
    // rest is read and dropped, for at most lingerTime, so the client sees the
    // answer instead of a reset.
    std::size_t lingerBytes = 8 << 20;
    std::chrono::milliseconds lingerTime{3000};
    // Where a file answer's disk reads are made before it is sent, so that a
    // read that misses the page cache stalls no other connection. Without
    // one, they happen on the I/O thread.
    std::optional<boost::asio::any_io_executor> blocking;
    // logError receives what cannot be answered: a handler's exception, an
    // answer refused for its header fields. Standard error when unset.
    std::function<void(std::string_view)> logError;
};

class Server {
public:
    Server(boost::asio::io_context& ioc, ServerOptions opts, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // listen binds "host:port" (host may be empty for all addresses).
    Status listen(std::string_view address);
    // The bound endpoint (useful with port 0).
    boost::asio::ip::tcp::endpoint localEndpoint() const;
    // serve accepts until shutdown or close; it returns the listener's error, or
    // an error with code serverClosed() after a shutdown.
    boost::asio::awaitable<Status> serve();

    // shutdown stops accepting, closes idle connections and waits up to limit
    // for requests in progress; it fails when the limit passes.
    boost::asio::awaitable<Status> shutdown(std::chrono::milliseconds limit);
    // close drops every connection at once.
    void close();

    static std::error_code serverClosed();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace base::http
