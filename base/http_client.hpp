// HTTP/1.1 client: over a Unix socket (the daemon's LocalAPI), over TCP, or
// through an HTTP forward proxy with absolute-form targets. Kept-alive
// connections are pooled; bodies stream both ways; the caller's context ends
// the exchange; answers are held to the same framing strictness as requests.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::http {

struct ClientOptions {
    // Where connections go: a Unix socket path; else an HTTP forward proxy
    // ("host:port", requests in absolute form); else the target URL's host.
    std::string unixSocket;
    std::string proxy;
    std::chrono::milliseconds connectTimeout{30000};
    bool tcpKeepAlive = true;
    // Idle time before the first probe and between probes; 0 keeps the system's.
    std::chrono::seconds tcpKeepAliveInterval{0};
    std::size_t maxIdle = 64;
    std::size_t maxIdlePerHost = 32;
    std::chrono::milliseconds idleTimeout{90000};
    std::size_t maxResponseHeaderBytes = 1 << 20;
    // A request that says "Expect: 100-continue" waits this long for the
    // server's go-ahead (or its final answer) before its body is sent.
    std::chrono::milliseconds expectContinueTimeout{1000};
    // Ask for gzip when a request names no encoding (and is not HEAD and asks
    // for no range), and hand the body on decompressed, without
    // Content-Encoding and Content-Length.
    bool transparentGzip = false;
    // lookup resolves a host name for dialling over TCP, blocking; the
    // system's resolver when unset.
    std::function<Result<std::vector<boost::asio::ip::tcp::endpoint>>(const std::string& host,
                                                                       const std::string& port)>
        lookup;
};

struct ClientRequest {
    Verb method = Verb::get;
    // An origin-form path for a Unix socket, otherwise an absolute http URL.
    std::string target;
    Fields headers;  // Host is taken from the target when not set
    // A streamed body: exactly contentLength bytes, or chunked without one.
    BodyReader* body = nullptr;
    std::optional<std::uint64_t> contentLength;
};

class ClientConnection;
class GzipBody;

// Upgraded is a connection taken over after a 101 answer: the socket and the
// bytes already read past the answer's header.
struct Upgraded {
    boost::asio::generic::stream_protocol::socket socket;
    std::string buffered;
};

// ClientResponse is an answer whose body is read as it arrives. The
// connection goes back to the pool once the body has been read to its end.
class ClientResponse final : public BodyReader {
public:
    // With gunzip the body is decompressed as it is read.
    ClientResponse(std::shared_ptr<ClientConnection> conn, unsigned status, Fields fields,
                   ContextPtr ctx, bool gunzip = false);
    ~ClientResponse() override;

    unsigned status() const { return status_; }
    const Fields& headers() const { return fields_; }
    std::string_view header(std::string_view name) const;
    // takeHeaders hands the fields over (a proxy passes them on).
    Fields takeHeaders() { return std::move(fields_); }

    boost::asio::awaitable<Result<std::size_t>> readSome(char* dst, std::size_t n) override;
    // readAll reads the whole body; more than max bytes is an error.
    boost::asio::awaitable<Result<std::string>> readAll(std::size_t max);
    // takeUpgraded hands the connection over after a 101 answer.
    Result<Upgraded> takeUpgraded();
    // uncompressed reports that a gzip body is being decompressed on the way.
    bool uncompressed() const { return gzip_ != nullptr; }
    // bodyRemaining: the body bytes still to come, when the answer declared
    // its length and is passed on as it came (not decompressed).
    std::optional<std::uint64_t> bodyRemaining() const;

    // readRaw reads the body as it came, still compressed if it was.
    boost::asio::awaitable<Result<std::size_t>> readRaw(char* dst, std::size_t n);

private:
    std::shared_ptr<ClientConnection> conn_;
    unsigned status_;
    Fields fields_;
    ContextPtr ctx_;
    std::unique_ptr<GzipBody> gzip_;
};

class Client {
public:
    Client(boost::asio::any_io_executor ex, ClientOptions opts);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // send makes one exchange: the request header and body go out, and the
    // answer's header is read. The exchange ends when ctx does.
    boost::asio::awaitable<Result<std::unique_ptr<ClientResponse>>> send(ClientRequest req,
                                                                         ContextPtr ctx);

    // connectionsOpened counts the connections dialled so far.
    std::size_t connectionsOpened() const;
    std::size_t idleConnections() const;

    struct Pool;

private:
    std::shared_ptr<Pool> pool_;
};

}  // namespace base::http
