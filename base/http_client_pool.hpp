// The HTTP client's connections, where requests go, the pool of kept-alive
// connections and the cache of looked-up names. Internal to the client.
#pragma once

#include "base/http_client.hpp"
#include "base/io_tokens.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace base::http {

namespace client {

using io::kAwaitTuple;
using Socket = boost::asio::generic::stream_protocol::socket;
using ResponseParser =
    boost::beast::http::response_parser<boost::beast::http::buffer_body>;

Error cancelledError(std::string_view what);

// Destination says where a request goes and how its first line reads.
struct Destination {
    std::string key;   // the pool's key: the socket path or "host:port" dialled
    std::string host;  // for dialling over TCP
    std::string port;
    std::string requestTarget;
    std::string hostHeader;
};

// Addresses caches looked-up names for a short while: a proxy dials its one
// upstream name again and again, and a lookup costs a thread and, for names
// the system does not know, a round trip to a name server.
class Addresses {
public:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    static constexpr auto kKeep = std::chrono::seconds(10);

    const Endpoints* find(const std::string& host, const std::string& port) const;
    void keep(const std::string& host, const std::string& port, Endpoints found);

private:
    struct Entry {
        Endpoints endpoints;
        Clock::time_point until;
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

// lookUp resolves a name off the I/O thread, each lookup on a thread of its
// own so that one slow name holds up no other; the caller stops waiting when
// deadline passes or ctx ends, and the lookup then finishes unattended.
boost::asio::awaitable<Result<Addresses::Endpoints>> lookUp(boost::asio::any_io_executor ex,
                                                            const ClientOptions& opts,
                                                            std::string host, std::string port,
                                                            Clock::time_point deadline,
                                                            ContextPtr ctx);

}  // namespace client

// ClientConnection is one connection with the parser of its current answer.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    ClientConnection(boost::asio::any_io_executor ex, std::string k)
        : socket(ex), key(std::move(k)) {}

    client::Socket socket;
    std::string key;
    boost::beast::flat_buffer buffer;
    std::unique_ptr<client::ResponseParser> parser;
    // A body of known length is read straight from the socket into the
    // reader's buffer: what is left of it (nullopt: through the parser).
    std::optional<std::uint64_t> rawRemaining;
    Clock::time_point idleSince;
    bool cancelled = false;
    bool reused = false;
    // The server answered before the request body was sent: the connection
    // ends with this exchange.
    bool noReuse = false;
    std::weak_ptr<Client::Pool> pool;
    // Ends the exchange when the caller's context ends: a callback for a
    // context without deadline, else a watching coroutine.
    std::shared_ptr<boost::asio::cancellation_signal> watch;
    std::shared_ptr<bool> watchStopped;
    std::weak_ptr<Context> watchedCtx;
    std::uint64_t watchKey = 0;

    // startWatch makes ctx's end cancel what the connection is doing.
    void startWatch(const ContextPtr& ctx);
    void stopWatch();
    void close();
};

struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
    Pool(boost::asio::any_io_executor e, ClientOptions o) : ex(std::move(e)), opts(std::move(o)) {}

    // take returns a kept-alive connection to key that is still usable: one
    // with nothing to read. A connection with bytes nobody asked for would
    // hand them to the next request as its answer, and one the server closed
    // meanwhile would fail it.
    std::shared_ptr<ClientConnection> take(const std::string& key);
    void put(std::shared_ptr<ClientConnection> c);

    boost::asio::any_io_executor ex;
    ClientOptions opts;
    std::deque<std::shared_ptr<ClientConnection>> idle;
    std::size_t opened = 0;
    bool closed = false;
    // The last origin ("http://host:port") parsed, and where it leads: a proxy
    // sends request after request to one origin, which need not be parsed again.
    std::string cachedOrigin;
    client::Destination cached;
    client::Addresses addresses;
};

namespace client {

Result<Destination> destinationFor(Client::Pool& pool, const std::string& target);

}  // namespace client

}  // namespace base::http
