#include "base/reverse_proxy.hpp"

#include "base/http_url.hpp"
#include "base/io_tokens.hpp"
#include "base/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace base::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using namespace net::experimental::awaitable_operators;

namespace {

using io::kAwaitTuple;

// Works on the parsed field code, so a name unknown to the library falls to the default and is
// kept unless Connection lists it.
bool hopByHop(bhttp::field f) {
    switch (f) {
        case bhttp::field::connection:
        case bhttp::field::proxy_connection:
        case bhttp::field::keep_alive:
        case bhttp::field::proxy_authenticate:
        case bhttp::field::proxy_authorization:
        case bhttp::field::te:
        case bhttp::field::trailer:
        case bhttp::field::transfer_encoding:
        case bhttp::field::upgrade:
            return true;
        default:
            return false;
    }
}

std::string_view sv(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

// forEachToken calls f with each comma-separated token of every value of the
// field, in order. One pass over a message's few fields comparing the
// parser's codes costs less than a lookup by name.
template <class F>
void forEachToken(const Fields& fields, bhttp::field name, F f) {
    for (const auto& field : fields) {
        if (field.name() != name) {
            continue;
        }
        std::string_view v = sv(field.value());
        while (!v.empty()) {
            auto comma = v.find(',');
            f(text::trimBlanks(v.substr(0, comma)));
            v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        }
    }
}

bool hasToken(const Fields& fields, bhttp::field name, std::string_view token) {
    bool found = false;
    forEachToken(fields, name, [&](std::string_view t) { found = found || text::iequals(t, token); });
    return found;
}

// upgradeType is the protocol a message asks to switch to, or "".
std::string upgradeType(const Fields& fields) {
    if (!hasToken(fields, bhttp::field::connection, "upgrade")) {
        return {};
    }
    auto it = fields.find(bhttp::field::upgrade);
    return it == fields.end() ? std::string() : std::string(sv(it->value()));
}

bool printable(std::string_view s) {
    // Accepts 0x20 to 0x7e. Bytes from 0x80 up fail whether char is signed or not: they are either
    // negative or above the limit. An empty string passes, so requests without an upgrade go
    // through.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::string reencodeQuery(std::string_view query) {
    std::map<std::string, std::vector<std::string>> params;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) {
            continue;
        }
        auto eq = pair.find('=');
        auto key = percentDecode(pair.substr(0, eq));
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view()
                                                                : pair.substr(eq + 1));
        if (!key || !value) {
            continue;
        }
        params[*key].push_back(std::move(*value));
    }
    std::string out;
    for (const auto& [key, values] : params) {
        for (const auto& value : values) {
            if (!out.empty()) {
                out += '&';
            }
            appendPercentEncoded(out, key, kQueryComponent);
            out += '=';
            appendPercentEncoded(out, value, kQueryComponent);
        }
    }
    return out;
}

// relay copies one direction of an upgraded connection until either end
// stops, noting when a byte last moved.
template <class From, class To>
net::awaitable<void> relay(From& from, To& to, Clock::time_point& moved) {
    std::vector<char> buf(16 * 1024);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(net::buffer(buf), kAwaitTuple);
        if (ec || n == 0) {
            co_return;
        }
        moved = Clock::now();
        auto [wec, wn] = co_await net::async_write(to, net::buffer(buf.data(), n), kAwaitTuple);
        (void)wn;
        if (wec) {
            co_return;
        }
    }
}

// idleFor ends once no byte has moved for limit.
net::awaitable<void> idleFor(const Clock::time_point& moved, std::chrono::milliseconds limit) {
    net::steady_timer t(co_await net::this_coro::executor);
    do {
        t.expires_at(moved + limit);
        auto [ec] = co_await t.async_wait(kAwaitTuple);
        if (ec) {
            co_return;
        }
    } while (Clock::now() < moved + limit);
}

net::awaitable<void> pipeUpgraded(Hijacked client, Upgraded upstream) {
    bool ok = true;
    if (!client.buffered.empty()) {
        auto [ec, n] = co_await net::async_write(upstream.socket, net::buffer(client.buffered),
                                                 kAwaitTuple);
        (void)n;
        ok = !ec;
    }
    if (ok && !upstream.buffered.empty()) {
        auto [ec, n] = co_await net::async_write(client.socket, net::buffer(upstream.buffered),
                                                 kAwaitTuple);
        (void)n;
        ok = !ec;
    }
    if (ok) {
        // The first direction to end ends both, as the connections are one
        // exchange; so do the server closing and a silence past its idle limit.
        auto moved = Clock::now();
        auto both = relay(client.socket, upstream.socket, moved) ||
                    relay(upstream.socket, client.socket, moved);
        // Without a limit, a year of silence stands for none.
        auto idle = idleFor(moved, client.idle.value_or(std::chrono::hours(24 * 365)));
        if (client.ended) {
            co_await (std::move(both) || std::move(idle) || client.ended->wait());
        } else {
            co_await (std::move(both) || std::move(idle));
        }
    }
    boost::system::error_code ignored;
    client.socket.close(ignored);
    upstream.socket.close(ignored);
}

void badRequest(ResponseWriter& w, std::string_view message) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(400);
    w.write(message);
}

struct TargetParts {
    std::string_view path;
    std::string_view query;
    bool hasQuery = false;
};

// relayedTarget splits the target into the path and query that go upstream.
// Anything but a path, an absolute URL with its own authority or "*" for
// OPTIONS is refused: such a target ("x:@host:port/p", "host:port") has no
// authority to set aside, and its text put after the upstream's origin would
// be read as part of that authority. CONNECT names the far end of a tunnel,
// never a path upstream.
std::optional<TargetParts> relayedTarget(const Request& in) {
    std::string_view target = in.target();
    if (in.method() == bhttp::verb::connect) {
        return std::nullopt;
    }
    if (target == "*") {
        return in.method() == bhttp::verb::options ? std::optional(TargetParts{}) : std::nullopt;
    }
    TargetParts out;
    if (target.starts_with('/')) {
        if (target.find('#') != std::string_view::npos) {
            return std::nullopt;
        }
        auto mark = target.find('?');
        out.path = target.substr(0, mark);
        out.hasQuery = mark != std::string_view::npos;
        out.query = out.hasQuery ? target.substr(mark + 1) : std::string_view();
    } else {
        auto abs = boost::urls::parse_absolute_uri(target);
        if (!abs || !abs->has_authority()) {
            return std::nullopt;
        }
        out.path = abs->encoded_path();
        out.hasQuery = abs->has_query();
        out.query = abs->encoded_query();
    }
    if (!boost::urls::make_pct_string_view(out.path)) {
        return std::nullopt;  // a malformed escape
    }
    return out;
}

void copyHeaders(const Fields& from, ResponseWriter& w) {
    auto& h = w.header();
    for (const auto& f : from) {
        // add rather than set, so that repeated fields such as Set-Cookie are all kept.
        h.add(sv(f.name_string()), sv(f.value()));
    }
}

}  // namespace

namespace {

// What Boost.URL leaves raw in a path (its pchars and "/") and in a query
// (those and "?"), escapes included.
constexpr CharSet kRawPath = kUnreserved + CharSet("!$&'()*+,;=:@/%");
constexpr CharSet kRawQuery = kRawPath + CharSet("?");

bool allRaw(std::string_view s, const CharSet& raw) {
    return std::all_of(s.begin(), s.end(),
                       [&](char c) { return raw.raw(static_cast<unsigned char>(c)); });
}

}  // namespace

Result<std::string> ProxyRequest::url() const {
    auto p = boost::urls::make_pct_string_view(path.empty() ? std::string_view("/") : path);
    auto q = boost::urls::make_pct_string_view(query);
    if (!p || !q) {
        return Error::msg("malformed escape in the outbound path or query");
    }
    // The usual request: an origin of a scheme and an authority alone, and an
    // absolute path and a query with nothing to escape, the path's first
    // segment neither empty nor a dot. Boost.URL would put them together as they are: done
    // here without building a URL, which costs some thousand instructions.
    if (origin.encoded_path().empty() && !origin.has_query() && !origin.has_fragment() &&
        p->starts_with('/') && (p->size() == 1 || ((*p)[1] != '/' && (*p)[1] != '.')) &&
        allRaw(*p, kRawPath) &&
        allRaw(query, kRawQuery)) {
        std::string_view base = origin.buffer();
        std::string out;
        out.reserve(base.size() + p->size() + 1 + query.size());
        out.append(base).append(p->data(), p->size());
        if (!query.empty()) {
            out.append(1, '?').append(query);
        }
        return out;
    }
    boost::urls::url u = origin;
    u.remove_fragment();
    // Characters that a path or query may not hold raw are escaped here.
    u.set_encoded_path(*p);
    if (query.empty()) {
        u.remove_query();
    } else {
        u.set_encoded_query(*q);
    }
    std::string out(u.buffer());
    if (*p == "/" || p->starts_with("//") || p->starts_with("/./")) {
        // Boost.URL 1.81 puts "/." in front of a path whose first segment
        // is empty or ".", as if no authority came before it; with one it
        // is needless, and the upstream is to see the path as it came.
        auto at = static_cast<std::size_t>(u.encoded_path().data() - u.buffer().data());
        if (out.compare(at, 3, "/./") == 0) {
            out.erase(at, 2);
        }
    }
    return out;
}

void removeHopByHop(Fields& fields) {
    // Names listed in Connection go too; "close" and the usual hop-by-hop
    // names ("keep-alive", "upgrade") need no second look.
    std::vector<std::string> named;
    forEachToken(fields, bhttp::field::connection, [&](std::string_view t) {
        if (!t.empty() && !text::iequals(t, "close") && !hopByHop(bhttp::string_to_field(t))) {
            named.emplace_back(t);
        }
    });
    // One pass by the parsed field code; names listed in Connection compare as text.
    for (auto it = fields.begin(); it != fields.end();) {
        bool drop = hopByHop(it->name());
        for (std::size_t i = 0; !drop && i < named.size(); ++i) {
            drop = text::iequals(sv(it->name_string()), named[i]);
        }
        it = drop ? fields.erase(it) : std::next(it);
    }
}

std::string forwardedQuery(std::string_view raw) {
    if (raw.find(';') != std::string_view::npos || !validEscapes(raw)) {
        return reencodeQuery(raw);
    }
    return std::string(raw);
}

net::awaitable<void> ReverseProxy::serve(Request& in, ResponseWriter& w, std::any tag,
                                         BodyReader* body) const {
    auto fail = [&](const Error& e) { opts_.errorHandler(in, w, e); };

    auto target = relayedTarget(in);
    if (!target) {
        badRequest(w, "invalid request target\n");
        co_return;
    }
    ProxyRequest out{in, tag, {}, std::string(target->path), {}, in.headers()};
    if (target->hasQuery) {
        out.query = forwardedQuery(target->query);
    }
    std::string upgrade = upgradeType(in.headers());
    if (!printable(upgrade)) {
        badRequest(w, "client tried to switch to invalid protocol\n");
        co_return;
    }
    bool trailers = hasToken(in.headers(), bhttp::field::te, "trailers");
    removeHopByHop(out.headers);
    if (trailers) {
        out.headers.set(bhttp::field::te, "trailers");
    }
    if (!upgrade.empty()) {
        out.headers.set(bhttp::field::connection, "Upgrade");
        out.headers.set(bhttp::field::upgrade, upgrade);
    }
    // The forwarding fields go in one pass: Forwarded by the parser's code,
    // the X-Forwarded ones (which have none) by name.
    for (auto it = out.headers.begin(); it != out.headers.end();) {
        bool drop = it->name() == bhttp::field::forwarded;
        if (!drop && it->name() == bhttp::field::unknown) {
            auto name = sv(it->name_string());
            drop = text::iequals(name, "X-Forwarded-For") || text::iequals(name, "X-Forwarded-Host") ||
                   text::iequals(name, "X-Forwarded-Proto");
        }
        it = drop ? out.headers.erase(it) : std::next(it);
    }
    if (opts_.rewrite) {
        if (auto st = opts_.rewrite(out); !st) {
            fail(st.error());
            co_return;
        }
    }

    auto url = out.url();
    if (!url) {
        fail(url.error());
        co_return;
    }
    ClientRequest creq;
    creq.method = in.method();
    creq.target = std::move(*url);
    creq.headers = std::move(out.headers);
    if (in.hasBody()) {
        creq.body = body != nullptr ? body : &in.body();
        creq.contentLength = in.contentLength();
    }
    auto sent = co_await opts_.transport->send(std::move(creq), in.context());
    if (!sent) {
        fail(sent.error());
        co_return;
    }
    ClientResponse& upstream = **sent;
    ProxyResponse res{out, upstream.status(), upstream.takeHeaders(), upstream, std::nullopt};

    if (res.status == 101) {
        std::string answered = upgradeType(res.headers);
        if (!text::iequals(answered, upgrade)) {
            fail(Error::msg("backend tried to switch protocol " + quote(answered) + " when " +
                            quote(upgrade) + " was requested"));
            co_return;
        }
        if (opts_.modifyResponse) {
            if (auto st = co_await opts_.modifyResponse(res); !st) {
                fail(st.error());
                co_return;
            }
        }
        auto taken = upstream.takeUpgraded();
        if (!taken) {
            fail(taken.error());
            co_return;
        }
        copyHeaders(res.headers, w);
        w.writeHeader(101);
        if (auto st = co_await w.flush(); !st) {
            co_return;
        }
        auto client = w.hijack();
        if (!client) {
            co_return;
        }
        co_await pipeUpgraded(std::move(*client), std::move(*taken));
        co_return;
    }

    removeHopByHop(res.headers);
    if (opts_.modifyResponse) {
        if (auto st = co_await opts_.modifyResponse(res); !st) {
            fail(st.error());
            co_return;
        }
    }
    copyHeaders(res.headers, w);
    w.writeHeader(res.status);
    if (res.replacement) {
        w.write(*res.replacement);
        co_return;
    }
    // Not zero-filled: every byte read is written before it is used. No
    // bigger than a declared body: a large block per small answer costs more
    // in the allocator than the rest of the copy.
    std::size_t size = opts_.bufferBytes;
    if (auto left = upstream.bodyRemaining()) {
        size = static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, size));
    }
    std::unique_ptr<char[]> buf(new char[size]);
    for (;;) {
        auto n = co_await upstream.readSome(buf.get(), size);
        if (!n) {
            w.abort();  // the client must not take a cut body for a whole one
            co_return;
        }
        if (*n == 0) {
            co_return;
        }
        w.write(std::string_view(buf.get(), *n));
        if (auto st = co_await w.flush(); !st) {
            co_return;  // the client went away; the upstream connection closes with it
        }
    }
}

}  // namespace base::http
