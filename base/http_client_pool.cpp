#include "base/http_client_pool.hpp"

#include "base/http_url.hpp"
#include "base/io_tokens.hpp"
#include "base/text.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <cstring>
#include <thread>

namespace base::http {

namespace net = boost::asio;
using net::ip::tcp;

// ---- Connections ---------------------------------------------------------------------

namespace {

net::awaitable<void> watchContext(ContextPtr ctx, std::shared_ptr<ClientConnection> c,
                                  std::shared_ptr<bool> stopped) {
    co_await ctx->wait();
    if (*stopped || !ctx->done()) {
        co_return;
    }
    c->cancelled = true;
    boost::system::error_code ec;
    c->socket.cancel(ec);
}

}  // namespace

void ClientConnection::startWatch(const ContextPtr& ctx) {
    stopWatch();
    if (!ctx) {
        return;
    }
    if (ctx->deadline() == Context::Clock::time_point::max()) {
        // Only a cancellation can end it: no coroutine needed to watch.
        watchedCtx = ctx;
        watchKey = ctx->onCancel([weak = weak_from_this()] {
            if (auto conn = weak.lock()) {
                conn->cancelled = true;
                conn->watchKey = 0;
                boost::system::error_code ec;
                conn->socket.cancel(ec);
            }
        });
        return;
    }
    auto sig = std::make_shared<net::cancellation_signal>();
    auto stopped = std::make_shared<bool>(false);
    watch = sig;
    watchStopped = stopped;
    // The completion handler keeps the signal alive until the watcher ends.
    net::co_spawn(ctx->executor(), watchContext(ctx, shared_from_this(), stopped),
                  net::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
}

void ClientConnection::stopWatch() {
    if (watchKey != 0) {
        if (auto ctx = watchedCtx.lock()) {
            ctx->removeOnCancel(watchKey);
        }
        watchKey = 0;
        watchedCtx.reset();
    }
    if (watchStopped) {
        *watchStopped = true;
    }
    if (watch) {
        watch->emit(net::cancellation_type::terminal);
    }
    watch.reset();
    watchStopped.reset();
}

void ClientConnection::close() {
    boost::system::error_code ec;
    socket.shutdown(client::Socket::shutdown_both, ec);
    socket.close(ec);
}

// ---- The pool ---------------------------------------------------------------------------

std::shared_ptr<ClientConnection> Client::Pool::take(const std::string& key) {
    auto now = Clock::now();
    for (auto it = idle.rbegin(); it != idle.rend();) {
        auto c = *it;
        bool stale = now - c->idleSince > opts.idleTimeout;
        if (!stale && c->key == key) {
            // Anything readable, the end of the stream included, makes it unusable.
            char b;
            ssize_t r = ::recv(c->socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
            stale = !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            if (!stale) {
                idle.erase(std::next(it).base());
                return c;
            }
        }
        if (stale) {
            c->close();
            it = decltype(it)(idle.erase(std::next(it).base()));
            continue;
        }
        ++it;
    }
    return nullptr;
}

void Client::Pool::put(std::shared_ptr<ClientConnection> c) {
    c->stopWatch();
    c->parser.reset();
    if (closed || c->noReuse || !c->socket.is_open() || c->buffer.size() > 0) {
        c->close();
        return;
    }
    std::size_t same =
        std::count_if(idle.begin(), idle.end(), [&](const auto& o) { return o->key == c->key; });
    if (same >= opts.maxIdlePerHost || opts.maxIdle == 0) {
        c->close();
        return;
    }
    if (idle.size() >= opts.maxIdle) {
        idle.front()->close();
        idle.pop_front();
    }
    c->idleSince = Clock::now();
    c->reused = true;
    idle.push_back(std::move(c));
}

namespace client {

Error cancelledError(std::string_view what) {
    return Error(std::string(what) + ": context canceled",
                 std::make_error_code(std::errc::operation_canceled));
}

// ---- Names ------------------------------------------------------------------------------

const Addresses::Endpoints* Addresses::find(const std::string& host,
                                            const std::string& port) const {
    auto it = entries_.find(host + " " + port);
    if (it == entries_.end() || Clock::now() >= it->second.until) {
        return nullptr;
    }
    return &it->second.endpoints;
}

void Addresses::keep(const std::string& host, const std::string& port, Endpoints found) {
    auto now = Clock::now();
    std::erase_if(entries_, [now](const auto& e) { return now >= e.second.until; });
    entries_[host + " " + port] = Entry{std::move(found), now + kKeep};
}

namespace {

Result<Addresses::Endpoints> systemLookup(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        return Error::msg("lookup " + host + ": " +
                          (rc == EAI_NONAME ? std::string("no such host") : ::gai_strerror(rc)));
    }
    Addresses::Endpoints out;
    for (auto* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
            tcp::endpoint ep;
            std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
            out.push_back(ep);
        }
    }
    ::freeaddrinfo(found);
    if (out.empty()) {
        return Error::msg("lookup " + host + ": no such host");
    }
    return out;
}

// Lookup is one lookup's result, handed from its thread to the I/O thread.
// The thread never touches the I/O thread's objects: it stores the result and
// writes a byte to a socket pair, which the waiting side reads. If nobody
// waits any more, the byte goes nowhere.
struct Lookup {
    std::mutex mu;
    std::optional<Result<Addresses::Endpoints>> result;
    int signal = -1;
    ~Lookup() {
        if (signal >= 0) {
            ::close(signal);
        }
    }
};

}  // namespace

net::awaitable<Result<Addresses::Endpoints>> lookUp(net::any_io_executor ex,
                                                    const ClientOptions& opts, std::string host,
                                                    std::string port, Clock::time_point deadline,
                                                    ContextPtr ctx) {
    boost::system::error_code ec;
    auto literal = net::ip::make_address(host, ec);
    if (!ec) {
        auto n = text::parseUint(port);
        co_return Addresses::Endpoints{tcp::endpoint(literal, static_cast<std::uint16_t>(n ? *n : 0))};
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        co_return Error::fromErrno("lookup " + host, errno);
    }
    net::local::stream_protocol::socket done(ex);
    done.assign(net::local::stream_protocol(), fds[0], ec);
    auto lookup = std::make_shared<Lookup>();
    lookup->signal = fds[1];
    auto resolve = opts.lookup ? opts.lookup : systemLookup;
    std::thread([lookup, resolve, host, port] {
        auto r = resolve(host, port);
        {
            std::lock_guard lock(lookup->mu);
            lookup->result.emplace(std::move(r));
        }
        char byte = 1;
        (void)::send(lookup->signal, &byte, 1, MSG_NOSIGNAL);
    }).detach();

    using namespace net::experimental::awaitable_operators;
    net::steady_timer limit(ex, deadline);
    auto ready = done.async_wait(net::socket_base::wait_read, kAwaitTuple);
    auto expired = limit.async_wait(kAwaitTuple);
    bool waited = false;
    if (ctx) {
        auto which = co_await (std::move(ready) || std::move(expired) || ctx->wait());
        waited = which.index() == 0;
        if (which.index() == 2) {
            co_return cancelledError("lookup " + host);
        }
    } else {
        auto which = co_await (std::move(ready) || std::move(expired));
        waited = which.index() == 0;
    }
    if (!waited) {
        co_return Error("lookup " + host + ": i/o timeout",
                        std::make_error_code(std::errc::timed_out));
    }
    std::lock_guard lock(lookup->mu);
    if (!lookup->result) {
        co_return Error::msg("lookup " + host + ": no answer");
    }
    co_return std::move(*lookup->result);
}

// ---- Destinations -----------------------------------------------------------------------

namespace {

// Request-target characters after the origin: unreserved, sub-delims, ":@/?"
// and percent escapes. A target that percentEncode with this set would leave
// as it is, its escapes valid, is used as written; anything else takes the
// full parse.
constexpr CharSet kPlainTarget = kUnreserved + CharSet("!$&'()*+,;=:@/?%");

bool plainResource(std::string_view rest) {
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?') {
        return false;
    }
    return std::all_of(rest.begin(), rest.end(),
                       [](char c) { return kPlainTarget.raw(static_cast<unsigned char>(c)); }) &&
           validEscapes(rest);
}

Result<Destination> parseDestination(const ClientOptions& opts, const std::string& target);

}  // namespace

Result<Destination> destinationFor(Client::Pool& pool, const std::string& target) {
    const ClientOptions& opts = pool.opts;
    if (opts.unixSocket.empty()) {
        auto scheme = target.find("://");
        std::size_t originEnd = std::string::npos;
        if (scheme != std::string::npos) {
            // Not find_first_of, which looks for each character of the set
            // with a call of its own for every byte of the authority.
            auto end = std::find_if(target.begin() + static_cast<std::ptrdiff_t>(scheme + 3),
                                    target.end(),
                                    [](char c) { return c == '/' || c == '?' || c == '#'; });
            if (end != target.end()) {
                originEnd = static_cast<std::size_t>(end - target.begin());
            }
        }
        std::string_view origin = std::string_view(target).substr(0, originEnd);
        std::string_view rest = originEnd == std::string::npos
                                    ? std::string_view()
                                    : std::string_view(target).substr(originEnd);
        if (!pool.cachedOrigin.empty() && origin == pool.cachedOrigin && plainResource(rest)) {
            Destination d = pool.cached;
            if (!opts.proxy.empty()) {
                d.requestTarget = target;
            } else if (rest.empty() || rest.front() == '?') {
                d.requestTarget = "/";
                d.requestTarget += rest;
            } else {
                d.requestTarget = rest;
            }
            return d;
        }
        auto d = parseDestination(opts, target);
        if (d && scheme != std::string::npos) {
            pool.cachedOrigin = origin;
            pool.cached = *d;
            pool.cached.requestTarget.clear();
        }
        return d;
    }
    return parseDestination(opts, target);
}

namespace {

Result<Destination> parseDestination(const ClientOptions& opts, const std::string& target) {
    Destination d;
    if (!opts.unixSocket.empty()) {
        d.key = "unix:" + opts.unixSocket;
        d.requestTarget = target;
        d.hostHeader = "localhost";
        return d;
    }
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url || url->scheme() != "http" || url->host().empty()) {
        return Error::msg("unsupported request target " + quote(target));
    }
    std::string port = url->has_port() ? std::string(url->port()) : "80";
    d.hostHeader = std::string(url->encoded_host_and_port());
    if (!opts.proxy.empty()) {
        auto hp = splitHostPort(opts.proxy);
        if (!hp) {
            return wrap(hp.error(), "proxy");
        }
        d.host = hp->first;
        d.port = std::to_string(hp->second);
        d.requestTarget = target;
    } else {
        d.host = std::string(url->encoded_host_address());
        if (d.host.size() > 1 && d.host.front() == '[') {
            d.host = d.host.substr(1, d.host.size() - 2);
        }
        d.port = port;
        std::string path(url->encoded_path());
        d.requestTarget = (path.empty() ? "/" : path) +
                          (url->has_query() ? "?" + std::string(url->encoded_query()) : "");
    }
    d.key = "tcp:" + d.host + ":" + d.port;
    return d;
}

}  // namespace


}  // namespace client

}  // namespace base::http
