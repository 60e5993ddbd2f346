// tailsim's daemon, shared by its faces (one file each): the LocalAPI, the
// CLI endpoints, the admin control, the web client and the forward proxy.
#pragma once

#include "tools/tailsim/daemon.hpp"

#include "base/files.hpp"

#include "base/hex.hpp"
#include "base/netip.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "base/http.hpp"
#include "base/io_tokens.hpp"
#include "base/json.hpp"
#include "tools/tailsim/jsonfmt.hpp"
#include "tools/tailsim/sim.hpp"

#include <openssl/rand.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace tailsim::detail {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace net::experimental::awaitable_operators;
using Local = net::local::stream_protocol;
using Req = bhttp::request<bhttp::string_body>;
using Res = bhttp::response<bhttp::string_body>;
using base::io::kAwaitTuple;

inline std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    return base::hexEncode(raw);
}

inline std::string randomToken(std::size_t n) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string raw(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n));
    for (auto& c : raw)
        c = kAlphabet[static_cast<unsigned char>(c) % 64];
    return raw;
}

inline std::string nowRFC3339() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// rfc3339In: the time that far from now, to the second, in UTC.
inline std::string rfc3339In(std::chrono::seconds from) {
    std::time_t t = std::time(nullptr) + from.count();
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

inline Res text(unsigned status, std::string body) {
    Res r{static_cast<bhttp::status>(status), 11};
    r.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body() = std::move(body) + "\n";
    return r;
}

inline Res jsonRes(unsigned status, const json::value& v, const char* type = "application/json") {
    Res r{static_cast<bhttp::status>(status), 11};
    r.set(bhttp::field::content_type, type);
    r.body() = base::json::encode(v, {false});
    return r;
}

using base::http::pathUnescape;

inline bool validFileName(const std::string& n) {
    if (n.empty() || n.size() > 255 || n == "." || n == ".." || n.front() == ' ' || n.back() == ' ')
        return false;
    if (n.find_first_of("/\\:*\"<>|") != std::string::npos) return false;
    auto ends = [&](const char* suf) {
        std::string s(suf);
        return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".partial") || ends(".deleted")) return false;
    for (unsigned char c : n) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}
class Daemon {
public:
    Daemon(net::io_context& ioc, DaemonOptions opts)
        : ioc_(ioc), opts_(std::move(opts)), arrival_(ioc, net::steady_timer::time_point::max()) {}

    base::Status load();

    void save();

    net::awaitable<void> serveLocalAPI(Local::acceptor& acceptor);

    // The forward proxy's handler (absolute-form requests only).
    net::awaitable<void> proxy(base::http::Request& req, base::http::ResponseWriter& w);
    // The web client as a tunnel reaches it: the request's own Host counts.
    net::awaitable<void> tunnelled(base::http::Request& req, base::http::ResponseWriter& w) {
        std::string host(req.header("Host"));
        co_await webClient(req, w, host);
    }
    // proxyConnection takes a connection to the forward proxy's port: a
    // CONNECT gets its tunnel (to the node's web client) or the dial error,
    // every other request goes on to the proxy's HTTP server (at http).
    net::awaitable<void> proxyConnection(net::ip::tcp::socket client, net::ip::tcp::endpoint http,
                                         net::ip::tcp::endpoint web);

private:
    std::string statePath() const { return opts_.stateDir + "/tailsim-state.json"; }
    std::string inboxDir() const;
    std::string peerDir(const Peer& p) const { return opts_.stateDir + "/peers/" + p.hostname; }

    std::vector<std::pair<std::string, std::uint64_t>> waitingFiles() const;

    json::value filesJSON() const;

    net::awaitable<void> connection(Local::socket sock);

    net::awaitable<Res> handle(Req& req, Local::socket& sock);

    net::awaitable<Res> files(Req& req, const std::string& rest, const std::string& query,
                              Local::socket& sock);

    // filePut streams a PUT body into the receiving peer's folder; the body
    // is read here, after the header, so nothing is held in memory.
    net::awaitable<Res> filePut(bhttp::request_parser<bhttp::buffer_body>& parser,
                                boost::beast::flat_buffer& buf, Local::socket& sock,
                                const std::string& rest, bool& keepAlive);

    // openPutTarget checks a file-put and creates the receiving peer's file,
    // or returns the daemon's refusal.
    std::optional<Res> openPutTarget(const std::string& rest, int& fd, std::string& path,
                                     std::string& name);

    // sendWaitingFile answers GET files/NAME with the file's bytes by sendfile.
    net::awaitable<bool> sendWaitingFile(Local::socket& sock, const std::string& path,
                                         bool keepAlive);

    // DeliverySource: where a peer's file comes from.
    struct DeliverySource {
        std::string content;        // small files given inline
        std::string path;           // or a file on this host
        std::uint64_t size = 0;     // or this many generated bytes
        std::uint64_t rate = 0;     // bytes per second; 0: as fast as the disk goes
    };
    // deliver puts a file from a peer into the node's waiting inbox: written
    // to a partial file at the chosen rate, then renamed; a name already in
    // the inbox gets " (1)". It runs in the background.
    base::Status deliver(const Peer& from, std::string name, DeliverySource src);

    // Receiving: a file a peer is sending, as the IPN bus reports it.
    struct Receiving {
        std::string name;     // as the sender named it
        std::string started;  // RFC 3339, with nanoseconds
        std::int64_t declared = -1;
        std::int64_t received = 0;
        std::string finalPath;  // once stored under its free name
        bool done = false;
        std::chrono::steady_clock::time_point lastNotice{};
    };
    net::awaitable<void> deliverBody(std::string partial, std::string final, DeliverySource src,
                                     std::shared_ptr<Receiving> receiving);

    // The IPN bus (watch-ipn-bus): one stream of notices per watcher.
    struct BusWatcher {
        explicit BusWatcher(const net::any_io_executor& ex)
            : wake(ex, net::steady_timer::time_point::max()) {}
        std::deque<std::string> lines;  // notices not yet written
        net::steady_timer wake;         // cancelled when lines are queued
        bool fellBehind = false;        // too many queued: the stream is ended
    };
    // watchBusRefusal checks a watch request as the daemon does: the refusal,
    // or nothing when the stream may start.
    std::optional<Res> watchBusRefusal(const std::string& query, std::uint64_t& mask) const;
    // watchBus streams notices on the connection until the watcher leaves.
    net::awaitable<void> watchBus(Local::socket& sock, std::uint64_t mask);
    // incomingNotice sends every watcher the list of files being received.
    void incomingNotice();
    void broadcast(const json::object& notice);
    // notice builds an ipn.Notify with the members given; the others are as
    // the daemon writes them when unset.
    json::object notice(const std::string& session, std::optional<int> state,
                        const std::string& errMessage, bool filesWaiting,
                        const json::array* incoming) const;

    void assignAddresses();

    Res fail(const std::string& message) { return jsonRes(200, json::object{{"error", message}}); }
    Res ok(const std::string& message = "");

    Res control(Req& req, const std::string& what);

    template <class Str, class Has, class Flag>
    base::Result<Prefs> applyFlags(Prefs p, const json::object&, Str str, Has has, Flag flag);

    // exitNodeOfArg resolves an --exit-node value to an address ("" for none).
    base::Result<std::string> exitNodeOfArg(const std::string& arg) const;
    std::string exitNodeAddress() const;
    // logout drops the node's key and its login profile; the new profile's
    // prefs are the defaults.
    Res logout();

    template <class Str, class Has, class Flag>
    Res up(const json::object& o, Str str, Has has, Flag flag);

    template <class Str, class Has, class Flag>
    Res set(const json::object& o, Str str, Has has, Flag flag);

    Res admin(const json::object& o);

    // The node's web client (manage mode), reached through the forward proxy.
    // host is the name the request was addressed to: through the proxy, that
    // of its absolute URL, whatever its Host field says.
    net::awaitable<void> webClient(base::http::Request& req, base::http::ResponseWriter& w,
                                   std::string host);
    void webClientAPI(base::http::Request& req, base::http::ResponseWriter& w, bool session);
    json::object nodeData() const;
    // completeWebLogins authorizes every session waiting for a check-mode login.
    std::size_t completeWebLogins();

    struct WebSession {
        bool authorized = false;
        std::string authURL;  // the check-mode login still to complete
    };

    net::io_context& ioc_;
    DaemonOptions opts_;
    Sim sim_;
    net::steady_timer arrival_;
    std::map<std::string, WebSession> webSessions_;
    // Cancelled (and replaced) whenever check-mode logins complete.
    std::shared_ptr<net::steady_timer> webLoginEvent_;
    std::string denied_;  // "files" or "profiles": answer those paths 403
    std::vector<std::shared_ptr<Receiving>> receiving_;
    std::vector<std::weak_ptr<BusWatcher>> watchers_;
};

}  // namespace tailsim::detail
