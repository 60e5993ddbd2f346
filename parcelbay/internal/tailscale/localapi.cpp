/*
 * Talks to the Tailscale daemon's LocalAPI over its Unix socket and turns the answers into the
 * package's own types. Each public method of the client forwards to a coroutine in the unnamed
 * namespace, which builds its request with localAPIRequest, sends it and checks the status. Reads
 * that expect JSON share getJSON, while opening, deleting and pushing a file handle the response
 * themselves. A response with an unexpected status goes through localAPIResponseError, so callers
 * receive the daemon's own words where it gave some.
 */
#include "parcelbay/internal/tailscale/localapi.hpp"

#include "base/control_url.hpp"
#include "base/http_url.hpp"
#include "base/http_wire.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace parcelbay::tailscale {

namespace {

namespace net = boost::asio;
namespace json = boost::json;
using namespace net::experimental::awaitable_operators;
using base::Error;
using base::http::ClientRequest;
using base::http::ClientResponse;
using base::http::Verb;

// The socket path decides where a request goes; this name is only sent as the Host header.
constexpr std::string_view kHost = "local-tailscaled.sock";
constexpr std::size_t kMaxJSONBytes = 8 << 20;
// Bounds both the error text that is kept and the leftover body that is read after a successful
// delete or push.
constexpr std::size_t kMaxErrorBytes = 65536;

// readUpTo reads at most max bytes of a body; a read failure keeps what was read.
net::awaitable<std::string> readUpTo(ClientResponse& r, std::size_t max) {
    std::string out;
    char buf[8192];
    while (out.size() < max) {
        // The last read is cut to the room left, so the result never exceeds max. With max 65536
        // and 8192-byte reads that all come back full, the loop stops after eight.
        auto n = co_await r.readSome(buf, std::min<std::size_t>(sizeof buf, max - out.size()));
        if (!n || *n == 0) {
            break;
        }
        out.append(buf, *n);
    }
    co_return out;
}

using base::json::field;
using base::json::object;
using base::json::readMembers;
using base::json::typeError;

// readTargetNode reads the "Node" of a file target.
base::Status readTargetNode(const json::object& o, TargetNode& tn) {
    auto addresses = [&](const json::value& v, std::string_view key) -> base::Status {
        if (!v.is_array()) {
            return typeError(key, "[]netip.Prefix");
        }
        for (const auto& a : v.get_array()) {
            // A value that is not a string takes the same path as a text that does not parse.
            // Either one fails the node, and through targets() the whole list of targets.
            auto p = a.is_string() ? base::netip::parsePrefix(a.get_string()) : std::nullopt;
            if (!p) {
                return Error::msg("netip.ParsePrefix: invalid address in file target");
            }
            tn.Addresses.push_back(*p);
        }
        return {};
    };
    auto lastSeen = [&](const json::value& v, std::string_view key) -> base::Status {
        auto when = v.is_string() ? base::timefmt::parseRFC3339(v.get_string()) : std::nullopt;
        if (!when) {
            return typeError(key, "time");
        }
        tn.LastSeen = *when;
        // The daemon's own text is kept beside the parsed time, so it can be shown or passed on
        // without being formatted again.
        tn.LastSeenText = std::string(v.get_string());
        return {};
    };
    return readMembers(o, {field("StableID", tn.StableID), field("ComputedName", tn.ComputedName),
                           field("Name", tn.Name), {"Addresses", addresses},
                           field("Online", tn.Online), {"LastSeen", lastSeen}});
}

// The client and the path are taken by value because a coroutine outlives the call that made it:
// its frame has to own what it uses after the first suspension.
net::awaitable<base::Result<json::value>> getJSON(std::shared_ptr<base::http::Client> http,
                                                  base::ContextPtr ctx, std::string path) {
    auto resp = co_await http->send(localAPIRequest(Verb::get, std::move(path)), ctx);
    if (!resp) {
        co_return resp.error();
    }
    if ((*resp)->status() != 200) {
        co_return co_await localAPIResponseError(**resp);
    }
    auto body = co_await (*resp)->readAll(kMaxJSONBytes);
    if (!body) {
        co_return body.error();
    }
    // Only the JSON syntax is settled here. The value may be of any kind, null included, so each
    // caller checks for the object or array it needs.
    co_return base::json::parse(*body);
}

net::awaitable<base::Result<Identity>> currentIdentity(std::shared_ptr<base::http::Client> http,
                                                       base::ContextPtr ctx) {
    // Both documents are asked for at once: one round trip instead of two.
    auto both = co_await (getJSON(http, ctx, "/localapi/v0/profiles/current") &&
                          getJSON(http, ctx, "/localapi/v0/status"));
    // A failed request comes back as a Result and not as an exception, so it does not cut the
    // other one short. If both failed, the profile's error is the one reported.
    auto& profile = std::get<0>(both);
    auto& status = std::get<1>(both);
    if (!profile) {
        co_return profile.error();
    }
    if (!status) {
        co_return status.error();
    }
    if (!profile->is_object() || !status->is_object()) {
        co_return Error::msg("json: cannot unmarshal the daemon's answer");
    }
    std::string id, controlURL, nodeID, domain, display, login, userDisplay, backend;
    std::int64_t userID = 0;
    bool tagged = false;
    base::Status st = readMembers(
        profile->get_object(),
        {field("ID", id), field("ControlURL", controlURL), field("NodeID", nodeID),
         object("NetworkProfile", {field("DomainName", domain), field("DisplayName", display)}),
         object("UserProfile", {field("ID", userID), field("LoginName", login),
                                field("DisplayName", userDisplay)})});
    // The status document is read only if the profile was, so st holds the first error met and one
    // check below serves both.
    if (st) {
        st = readMembers(
            status->get_object(),
            {field("BackendState", backend),
             object("Self", {{"Tags", [&](const json::value& v, std::string_view key) {
                                  if (!v.is_array()) {
                                      return base::Status(typeError(key, "[]string"));
                                  }
                                  // An empty array does not make a node tagged, and without a Tags
                                  // member the flag stays false. A tagged node is not eligible to
                                  // be bound to an owner.
                                  tagged = !v.get_array().empty();
                                  return base::Status{};
                              }}})});
    }
    if (!st) {
        co_return st.error();
    }
    Identity out;
    auto trim = [](const std::string& v) { return std::string(base::text::trimSpace(v)); };
    // The display name wins unless it is blank. With display "  " and domain "example.com" the
    // result is "example.com".
    out.TailnetName = trim(display).empty() ? trim(domain) : trim(display);
    out.ProfileID = trim(id);
    out.LoginName = trim(login);
    out.DisplayName = trim(userDisplay);
    out.NodeID = trim(nodeID);
    // Remains 0 when the profile has no user id, which Identity::Eligible takes as no login.
    out.UserID = userID;
    out.ControlURL = NormalizeControlURL(controlURL);
    out.Running = backend == "Running";
    // Wider than Running: a node that is starting or waits for machine approval already has a
    // login. For "Starting" this gives Authenticated true and Running false, and since Eligible
    // ignores Running, an owner's login stays valid while the daemon restarts.
    out.Authenticated = out.Running || backend == "NeedsMachineAuth" || backend == "Starting";
    out.Tagged = tagged;
    co_return out;
}

net::awaitable<base::Result<std::vector<FileTarget>>> targets(
    std::shared_ptr<base::http::Client> http, base::ContextPtr ctx) {
    auto v = co_await getJSON(http, ctx, "/localapi/v0/file-targets");
    if (!v) {
        co_return v.error();
    }
    std::vector<FileTarget> out;
    // A null document means no targets and is not an error.
    if (v->is_null()) {
        co_return out;
    }
    if (!v->is_array()) {
        co_return Error::msg("json: cannot unmarshal the file targets");
    }
    for (const auto& e : v->get_array()) {
        FileTarget t;
        // A null entry becomes a default target instead of being dropped, so the result has as
        // many entries as the daemon's array.
        if (e.is_null()) {
            out.push_back(std::move(t));
            continue;
        }
        if (!e.is_object()) {
            co_return Error::msg("json: cannot unmarshal a file target");
        }
        auto node = [&t](const json::value& n, std::string_view key) {
            if (!n.is_object()) {
                return base::Status(typeError(key, "object"));
            }
            // Filled aside and moved into the target only when the whole node was read, so a
            // failure halfway never leaves a partly filled Node in t.
            TargetNode tn;
            if (auto read = readTargetNode(n.get_object(), tn); !read) {
                return read;
            }
            t.Node = std::move(tn);
            return base::Status{};
        };
        auto st = readMembers(e.get_object(), {{"Node", node}});
        if (!st) {
            co_return st.error();
        }
        out.push_back(std::move(t));
    }
    co_return out;
}

net::awaitable<base::Result<std::vector<WaitingFile>>> waitingFiles(
    std::shared_ptr<base::http::Client> http, base::ContextPtr ctx, std::int64_t waitSeconds) {
    // The wait happens in the daemon, which holds the request until a file is there or the seconds
    // are over; ctx therefore has to allow for that time on top of the request itself.
    auto v =
        co_await getJSON(http, ctx, "/localapi/v0/files/?waitsec=" + std::to_string(waitSeconds));
    if (!v) {
        co_return v.error();
    }
    std::vector<WaitingFile> out;
    if (v->is_null()) {
        co_return out;  // the daemon writes an empty inbox as null
    }
    if (!v->is_array()) {
        co_return Error::msg("json: cannot unmarshal the waiting files");
    }
    for (const auto& e : v->get_array()) {
        // As with targets, a null entry yields a default file, while any other value that is not
        // an object fails the list.
        WaitingFile f;
        if (e.is_object()) {
            auto st = readMembers(e.get_object(), {field("Name", f.Name), field("Size", f.Size)});
            if (!st) {
                co_return st.error();
            }
        } else if (!e.is_null()) {
            co_return Error::msg("json: cannot unmarshal a waiting file");
        }
        out.push_back(std::move(f));
    }
    co_return out;
}

net::awaitable<base::Result<OpenedFile>> openWaitingFile(std::shared_ptr<base::http::Client> http,
                                                         base::ContextPtr ctx, std::string name) {
    auto resp = co_await http->send(
        localAPIRequest(Verb::get, "/localapi/v0/files/" + escapePathSegment(name)), ctx);
    if (!resp) {
        co_return resp.error();
    }
    if ((*resp)->status() != 200) {
        co_return co_await localAPIResponseError(**resp);
    }
    // The size has to be known before the body is read, so a response without a usable
    // Content-Length is refused. The upper bound keeps the cast to a signed 64-bit size below from
    // overflowing.
    auto length = base::text::parseUint((*resp)->header("Content-Length"));
    if (!length || *length > static_cast<std::uint64_t>(INT64_MAX)) {
        co_return Error::msg("Taildrop inbox returned an unknown file size");
    }
    // The response is handed over with its body unread: the caller streams the file from it and
    // holds it for as long as it reads.
    co_return OpenedFile{std::move(*resp), static_cast<std::int64_t>(*length)};
}

net::awaitable<base::Status> deleteWaitingFile(std::shared_ptr<base::http::Client> http,
                                               base::ContextPtr ctx, std::string name) {
    auto resp = co_await http->send(
        localAPIRequest(Verb::delete_, "/localapi/v0/files/" + escapePathSegment(name)), ctx);
    if (!resp) {
        co_return resp.error();
    }
    // A delete answers 204 and not 200, so a 200 here is treated as an error.
    if ((*resp)->status() != 204) {
        co_return co_await localAPIResponseError(**resp);
    }
    (void)co_await readUpTo(**resp, kMaxErrorBytes);
    co_return base::Status{};
}

net::awaitable<base::Status> pushFile(std::shared_ptr<base::http::Client> http,
                                      base::ContextPtr ctx, std::string targetID, std::string name,
                                      std::int64_t size, base::http::BodyReader* body) {
    // Each part is escaped by itself, which leaves the slash between the target and the name as
    // the only separator added here.
    auto req = localAPIRequest(Verb::put, "/localapi/v0/file-put/" + escapePathSegment(targetID) + "/" +
                                      escapePathSegment(name));
    // The reader is borrowed, not owned. It must stay alive until this coroutine has finished, the
    // wait for the response included.
    req.body = body;
    // A negative size means that the length is unknown, and then none is declared. Zero is a real
    // length, that of an empty file, and is sent.
    if (size >= 0) {
        req.contentLength = static_cast<std::uint64_t>(size);
    }
    auto resp = co_await http->send(std::move(req), ctx);
    if (!resp) {
        co_return resp.error();
    }
    if ((*resp)->status() != 200) {
        co_return co_await localAPIResponseError(**resp);
    }
    (void)co_await readUpTo(**resp, kMaxErrorBytes);
    // The status has already settled the outcome, so neither the content of the drained body nor a
    // failure while reading it changes the result.
    co_return base::Status{};
}

}  // namespace

// Also used by the bus watcher, so both clients send the same headers. The path goes out as given;
// callers escape the variable parts first.
ClientRequest localAPIRequest(Verb method, std::string path) {
    ClientRequest r;
    r.method = method;
    r.target = std::move(path);
    r.headers.set(boost::beast::http::field::host, kHost);
    r.headers.set("Tailscale-Cap", "142");
    return r;
}

// Tries three sources in turn: the "Error" member of a JSON object, the plain body text, and the
// status line. A 404 with an empty body ends as "404 Not Found". If the JSON has a blank "Error",
// the second step returns the JSON text itself. The response is taken by reference and must
// outlive the await.
net::awaitable<Error> localAPIResponseError(ClientResponse& r) {
    std::string body = co_await readUpTo(r, kMaxErrorBytes);
    auto v = base::json::parse(body);
    if (v && v->is_object()) {
        std::string msg;
        if (readMembers(v->get_object(), {field("Error", msg)}) &&
            !base::text::trimSpace(msg).empty()) {
            co_return Error::msg(std::string(base::text::trimSpace(msg)));
        }
    }
    if (auto t = base::text::trimSpace(body); !t.empty()) {
        co_return Error::msg(std::string(t));
    }
    co_return Error::msg(std::to_string(r.status()) + " " +
                         std::string(base::http::statusText(r.status())));
}


LocalAPIClient::LocalAPIClient(net::any_io_executor ex, std::string socketPath) {
    base::http::ClientOptions opts;
    opts.unixSocket = std::move(socketPath);
    // Keeps an unused connection for a while, so that calls in close succession need not connect
    // to the daemon again.
    opts.idleTimeout = std::chrono::seconds(90);
    http_ = std::make_shared<base::http::Client>(std::move(ex), std::move(opts));
}

// Not a coroutine itself: it passes a copy of the shared client into one. The returned awaitable
// therefore does not refer to this object and stays usable even if the LocalAPIClient is destroyed
// first.
net::awaitable<base::Result<Identity>> LocalAPIClient::CurrentIdentity(base::ContextPtr ctx) {
    return currentIdentity(http_, std::move(ctx));
}

net::awaitable<base::Status> LocalAPIClient::DeleteWaitingFile(base::ContextPtr ctx,
                                                               std::string name) {
    return deleteWaitingFile(http_, std::move(ctx), std::move(name));
}

net::awaitable<base::Result<OpenedFile>> LocalAPIClient::OpenWaitingFile(base::ContextPtr ctx,
                                                                         std::string name) {
    return openWaitingFile(http_, std::move(ctx), std::move(name));
}

net::awaitable<base::Status> LocalAPIClient::PushFile(base::ContextPtr ctx, std::string targetID,
                                                      std::string name, std::int64_t size,
                                                      base::http::BodyReader* body) {
    // The body pointer is passed through as it is, so the caller has to keep the reader alive
    // until the awaitable completes.
    return pushFile(http_, std::move(ctx), std::move(targetID), std::move(name), size, body);
}

net::awaitable<base::Result<std::vector<FileTarget>>> LocalAPIClient::Targets(
    base::ContextPtr ctx) {
    return targets(http_, std::move(ctx));
}

net::awaitable<base::Result<std::vector<WaitingFile>>> LocalAPIClient::WaitingFiles(
    base::ContextPtr ctx, std::chrono::milliseconds wait) {
    // The conversion rounds toward zero: 1500 ms asks for 1 second, and anything under a second
    // asks for 0, which is no wait at all.
    return waitingFiles(http_, std::move(ctx),
                        std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

// Takes one segment at a time. A path that is already joined must not go through here, as its
// separators would be treated as part of a name.
std::string escapePathSegment(std::string_view s) {
    return base::http::percentEncode(s, base::http::kPathSegment);
}

// Judges by the text, because localAPIResponseError keeps no status code. One phrase from each
// group must occur, in any letter case: "Taildrop is disabled" matches, while "key expiry
// disabled" does not, since it names no file sharing. A change in the daemon's wording would have
// to be added here.
bool IsTaildropDisabled(const base::Error& e) {
    std::string m = base::text::toLower(e.message());
    auto has = [&](std::string_view w) { return m.find(w) != std::string::npos; };
    return (has("file sharing") || has("taildrop") || has("send files")) &&
           (has("not enabled") || has("disabled"));
}

// Identity.ControlURL goes through this function, so a URL from elsewhere has to be normalized the
// same way before the two are compared.
std::string NormalizeControlURL(std::string_view input) {
    return base::controlurl::normalize(input);
}

}  // namespace parcelbay::tailscale
