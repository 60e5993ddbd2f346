#include "base/http_client.hpp"

#include "base/http_client_pool.hpp"
#include "base/http_wire.hpp"
#include "base/io_tokens.hpp"
#include "base/socket_io.hpp"
#include "base/text.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <optional>

namespace base::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using client::cancelledError;
using client::Destination;
using io::kAwaitTuple;
using client::Socket;

namespace {

constexpr std::size_t kBodyChunk = 64 * 1024;
// Less than this is copied: a pipe costs more system calls than it saves.
constexpr std::uint64_t kSpliceAtLeast = 64 * 1024;

net::awaitable<Result<std::shared_ptr<ClientConnection>>> dial(std::shared_ptr<Client::Pool> pool,
                                                               Destination d, ContextPtr ctx) {
    auto c = std::make_shared<ClientConnection>(pool->ex, d.key);
    // Room for an answer's header in one read (Beast reads no more than the free capacity).
    c->buffer.reserve(16 * 1024);
    c->pool = pool;
    c->startWatch(ctx);
    // One limit for the lookup and the connect: it closes the socket under a
    // pending connect.
    auto deadline = Clock::now() + pool->opts.connectTimeout;
    net::steady_timer limit(pool->ex, deadline);
    bool timedOut = false;
    limit.async_wait([&timedOut, c](boost::system::error_code ec) {
        if (!ec) {
            timedOut = true;
            boost::system::error_code ignored;
            c->socket.cancel(ignored);
        }
    });
    boost::system::error_code ec;
    std::optional<Error> lookupFailed;
    if (!pool->opts.unixSocket.empty()) {
        net::local::stream_protocol::endpoint ep(pool->opts.unixSocket);
        std::tie(ec) = co_await c->socket.async_connect(ep, kAwaitTuple);
    } else {
        client::Addresses::Endpoints endpoints;
        if (const auto* known = pool->addresses.find(d.host, d.port)) {
            endpoints = *known;
        } else {
            auto found = co_await client::lookUp(pool->ex, pool->opts, d.host, d.port, deadline, ctx);
            if (found) {
                endpoints = *found;
                pool->addresses.keep(d.host, d.port, std::move(*found));
            } else {
                lookupFailed = found.error();
            }
        }
        if (!lookupFailed && !c->cancelled && !timedOut) {
            ec = net::error::host_not_found;
            for (const auto& ep : endpoints) {
                boost::system::error_code ignored;
                c->socket.close(ignored);
                std::tie(ec) = co_await c->socket.async_connect(ep, kAwaitTuple);
                if (!ec || c->cancelled || timedOut) {
                    break;
                }
            }
        }
        if (!lookupFailed && !ec && !c->cancelled && !timedOut) {
            boost::system::error_code ignored;
            c->socket.set_option(net::ip::tcp::no_delay(true), ignored);
            c->socket.set_option(net::socket_base::keep_alive(pool->opts.tcpKeepAlive), ignored);
            if (pool->opts.tcpKeepAlive && pool->opts.tcpKeepAliveInterval.count() > 0) {
                int secs = static_cast<int>(pool->opts.tcpKeepAliveInterval.count());
                ::setsockopt(c->socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
                ::setsockopt(c->socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
            }
        }
    }
    limit.cancel();
    co_await net::post(pool->ex, net::use_awaitable);  // let the limit's handler run
    if (lookupFailed) {
        c->close();
        co_return wrap(*lookupFailed, "dial " + d.key.substr(d.key.find(':') + 1));
    }
    if (c->cancelled) {
        c->close();
        co_return cancelledError("dial");
    }
    if (timedOut) {
        c->close();
        co_return Error("dial " + d.key + ": i/o timeout",
                        std::make_error_code(std::errc::timed_out));
    }
    if (ec) {
        c->close();
        co_return Error("dial " + d.key.substr(d.key.find(':') + 1) + ": " + ec.message(), ec);
    }
    ++pool->opened;
    co_return c;
}

// requestHead is the request line and header fields, or the error of a
// field that cannot go on the wire. One pass checks the fields and looks for
// Host, a lookup by name costing more than the pass over a request's few.
Result<std::string> requestHead(const ClientRequest& req, const Destination& d, bool chunked) {
    bool hasHost = false;
    for (const auto& f : req.headers) {
        if (!validFieldValue(f.value())) {
            return Error::msg("invalid header field value for " + std::string(f.name_string()));
        }
        hasHost = hasHost || f.name() == bhttp::field::host;
    }
    std::string out;
    out.reserve(256);
    out += bhttp::to_string(req.method);
    out += ' ';
    out += d.requestTarget;
    out += " HTTP/1.1\r\n";
    if (!hasHost) {
        out += "Host: ";
        out += d.hostHeader;
        out += "\r\n";
    }
    for (const auto& f : req.headers) {
        if (f.name() == bhttp::field::content_length ||
            f.name() == bhttp::field::transfer_encoding) {
            continue;
        }
        out.append(f.name_string().data(), f.name_string().size());
        out += ": ";
        out.append(f.value().data(), f.value().size());
        out += "\r\n";
    }
    if (req.body == nullptr) {
        if (req.method == Verb::post || req.method == Verb::put || req.method == Verb::patch) {
            out += "Content-Length: 0\r\n";
        }
    } else if (chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    } else {
        out += "Content-Length: " + std::to_string(*req.contentLength) + "\r\n";
    }
    out += "\r\n";
    return out;
}


// writeBody streams the request body, chunked when it has no length.
net::awaitable<Status> writeBody(ClientConnection& c, const ClientRequest& req) {
    if (req.body == nullptr) {
        co_return Status{};
    }
    bool chunked = !req.contentLength;
    std::vector<char> buf(kBodyChunk);
    // Never exceeds contentLength, as each step checks before adding. That keeps the unsigned
    // subtraction in the splice test from wrapping.
    std::uint64_t sent = 0;
    // A body with a length whose rest can come straight from its connection
    // goes from socket to socket through a pipe: no copies through memory.
    std::optional<io::Pipe> pipe;
    for (;;) {
        // Once begun, splicing goes on to the end: the body no longer reads otherwise.
        if (!chunked && (pipe || *req.contentLength - sent >= kSpliceAtLeast) &&
            req.body->spliceable()) {
            // The pipe is made on first use and then marks that splicing has begun. With 100000
            // bytes to send and 60000 moved, the 40000 left are under the threshold, yet splicing
            // continues because the pipe exists.
            if (!pipe) {
                pipe.emplace();
            }
            // If no pipe could be made, the pass falls through to the copying code below.
            if (*pipe) {
                auto moved = co_await req.body->spliceTo(pipe->writeEnd(), io::Pipe::kCapacity);
                if (!moved) {
                    co_return wrap(moved.error(), "read request body");
                }
                if (*moved == 0) {
                    break;
                }
                if (sent + *moved > *req.contentLength) {
                    co_return Error::msg("request body longer than its Content-Length");
                }
                // Everything moved into the pipe is drained to the socket before the next fill, so
                // the pipe is empty at the start of each pass.
                if (auto wec = co_await io::spliceOut(*pipe, c.socket, *moved)) {
                    co_return Error("write request body: " + wec.message(), wec);
                }
                sent += *moved;
                continue;
            }
        }
        auto got = co_await req.body->readSome(buf.data(), buf.size());
        if (!got) {
            co_return wrap(got.error(), "read request body");
        }
        std::size_t k = *got;
        if (req.contentLength && sent + k > *req.contentLength) {
            co_return Error::msg("request body longer than its Content-Length");
        }
        // In chunked form each read becomes one chunk: size line, k bytes, line end. The read of 0
        // becomes the closing "0" chunk with its empty line. With a known length the frame and the
        // tail stay empty.
        std::string frame;
        if (chunked) {
            if (k == 0) {
                frame = "0\r\n\r\n";
            } else {
                appendChunkHeader(frame, k);
            }
        }
        std::array<net::const_buffer, 3> parts = {
            net::buffer(frame), net::buffer(buf.data(), k),
            net::buffer(chunked && k > 0 ? std::string_view("\r\n") : std::string_view())};
        auto [wec, wn] = co_await io::writeAll(c.socket, parts);
        (void)wn;
        if (wec) {
            co_return Error("write request body: " + wec.message(), wec);
        }
        sent += k;
        if (k == 0) {
            break;
        }
    }
    // Ending short would leave the server waiting for the rest. The error makes exchange close the
    // connection.
    if (req.contentLength && sent != *req.contentLength) {
        co_return Error::msg("request body shorter than its Content-Length");
    }
    co_return Status{};
}

// readHead reads the header of the final answer into the connection's parser
// and returns its status.
// With stopAtContinue a "100 Continue" is returned rather than skipped.
net::awaitable<Result<unsigned>> readHead(ClientConnection& c, const ClientOptions& opts,
                                          Verb method, bool stopAtContinue = false) {
    for (;;) {
        c.parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
        c.rawRemaining.reset();
        c.parser->header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(opts.maxResponseHeaderBytes, UINT32_MAX)));
        c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (method == Verb::head) {
            c.parser->skip(true);
        }
        auto [ec, n] =
            co_await bhttp::async_read_header(c.socket, c.buffer, *c.parser, kAwaitTuple);
        (void)n;
        if (ec) {
            co_return Error("read response: " + ec.message(), ec);
        }
        auto& h = c.parser->get();
        if (auto st = checkResponseFraming(h); !st) {
            co_return st.error();
        }
        unsigned status = h.result_int();
        if (status == 100 && stopAtContinue) {
            co_return status;
        }
        if (status >= 100 && status < 200 && status != 101) {
            continue;  // an interim answer: the real one follows
        }
        co_return status;
    }
}

// awaitContinue waits, after the header of a request that expects "100
// Continue", for the server's go-ahead. It returns the status read: 100 to
// send the body, a final status when the server answered without it, or 0
// when the wait ran out (the body goes anyway, as RFC 9110 advises).
net::awaitable<Result<unsigned>> awaitContinue(ClientConnection& c, const ClientOptions& opts,
                                               Verb method) {
    net::steady_timer limit(c.socket.get_executor(), opts.expectContinueTimeout);
    bool expired = false;
    limit.async_wait([&expired, &c](boost::system::error_code ec) {
        if (!ec) {
            expired = true;
            boost::system::error_code ignored;
            c.socket.cancel(ignored);
        }
    });
    auto [ec] = co_await c.socket.async_wait(Socket::wait_read, kAwaitTuple);
    limit.cancel();
    co_await net::post(c.socket.get_executor(), net::use_awaitable);  // let the limit's handler run
    if (c.cancelled) {
        co_return cancelledError("send request");
    }
    if (expired) {
        co_return 0u;
    }
    if (ec) {
        co_return Error("read response: " + ec.message(), ec);
    }
    auto head = co_await readHead(c, opts, method, true);
    co_return head;
}

net::awaitable<Result<std::unique_ptr<ClientResponse>>> exchange(std::shared_ptr<Client::Pool> pool,
                                                                 ClientRequest req,
                                                                 ContextPtr ctx) {
    auto d = client::destinationFor(*pool, req.target);
    if (!d) {
        co_return d.error();
    }
    bool askedGzip = false;
    if (pool->opts.transparentGzip && req.method != Verb::head &&
        req.headers.find(bhttp::field::accept_encoding) == req.headers.end() &&
        req.headers.find(bhttp::field::range) == req.headers.end()) {
        req.headers.set(bhttp::field::accept_encoding, "gzip");
        askedGzip = true;
    }
    auto expectIt = req.headers.find(bhttp::field::expect);
    std::string_view expectValue;
    if (expectIt != req.headers.end()) {
        expectValue = std::string_view(expectIt->value().data(), expectIt->value().size());
    }
    bool expectContinue = req.body != nullptr && pool->opts.expectContinueTimeout.count() > 0 &&
                          text::iequals(text::trimBlanks(expectValue), "100-continue");
    for (int attempt = 0;; ++attempt) {
        if (ctx && ctx->done()) {
            co_return cancelledError("send request");
        }
        std::shared_ptr<ClientConnection> c = pool->take(d->key);
        if (c) {
            c->startWatch(ctx);
        } else {
            auto dialled = co_await dial(pool, *d, ctx);
            if (!dialled) {
                co_return dialled.error();
            }
            c = std::move(*dialled);
        }
        Result<unsigned> head = Error::msg("");
        // The request line and fields go out from here, with no coroutine of
        // their own.
        Status st;
        if (auto lines = requestHead(req, *d, req.body != nullptr && !req.contentLength); !lines) {
            st = lines.error();
        } else if (auto [ec, n] = co_await io::writeAll(c->socket, net::buffer(*lines)); ec) {
            st = Error("write request: " + ec.message(), ec);
        }
        bool sendBody = true;
        if (st && expectContinue) {
            auto early = co_await awaitContinue(*c, pool->opts, req.method);
            if (!early) {
                st = early.error();
            } else if (*early != 0 && *early != 100) {
                sendBody = false;
                c->noReuse = true;
                head = *early;
            }
        }
        if (st && sendBody) {
            st = co_await writeBody(*c, req);
            if (st) {
                head = co_await readHead(*c, pool->opts, req.method);
            }
        }
        if (!st) {
            head = st.error();
        }
        if (head) {
            // Moved out: once the header is parsed, the parser reads the body by
            // its own state and never looks at the fields again.
            Fields fields(std::move(static_cast<Fields&>(c->parser->get().base())));
            bool gunzip = false;
            if (askedGzip) {
                auto ce = fields.find(bhttp::field::content_encoding);
                std::string_view coding;
                if (ce != fields.end()) {
                    coding = std::string_view(ce->value().data(), ce->value().size());
                }
                if (text::iequals(coding, "gzip")) {
                    gunzip = true;
                    fields.erase(bhttp::field::content_encoding);
                    fields.erase(bhttp::field::content_length);
                }
            }
            co_return std::make_unique<ClientResponse>(c, *head, std::move(fields), ctx, gunzip);
        }
        bool cancelled = c->cancelled;
        bool wasReused = c->reused;
        c->stopWatch();
        c->close();
        if (cancelled) {
            co_return cancelledError("send request");
        }
        // A kept-alive connection the server closed meanwhile: try once more on
        // a new one, when nothing of a body has been consumed.
        if (wasReused && req.body == nullptr && attempt == 0) {
            continue;
        }
        co_return head.error();
    }
}

}  // namespace

// ---- Client -----------------------------------------------------------------------------

Client::Client(net::any_io_executor ex, ClientOptions opts)
    : pool_(std::make_shared<Pool>(std::move(ex), std::move(opts))) {}

// Closes the idle connections only. Exchanges and responses in use go on, and closed makes put
// refuse their connections later.
Client::~Client() {
    pool_->closed = true;
    for (auto& c : pool_->idle) {
        c->close();
    }
    pool_->idle.clear();
}

net::awaitable<Result<std::unique_ptr<ClientResponse>>> Client::send(ClientRequest req,
                                                                     ContextPtr ctx) {
    return exchange(pool_, std::move(req), std::move(ctx));
}

// Counts successful dials over the Client's life, not the connections open now; a reused
// connection adds nothing.
std::size_t Client::connectionsOpened() const {
    return pool_->opened;
}

std::size_t Client::idleConnections() const {
    return pool_->idle.size();
}

}  // namespace base::http
