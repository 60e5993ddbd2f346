#include "tools/tailsim/daemon.hpp"

#include "base/hex.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "tools/tailsim/jsonfmt.hpp"
#include "tools/tailsim/sim.hpp"

#include <openssl/rand.h>
#include <boost/asio/as_tuple.hpp>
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
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace tailsim {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace net::experimental::awaitable_operators;
using Local = net::local::stream_protocol;
using Req = bhttp::request<bhttp::string_body>;
using Res = bhttp::response<bhttp::string_body>;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    return base::hexEncode(raw);
}

std::string randomToken(std::size_t n) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string raw(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n));
    for (auto& c : raw)
        c = kAlphabet[static_cast<unsigned char>(c) % 64];
    return raw;
}

std::string nowRFC3339() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

Res text(unsigned status, std::string body) {
    Res r{static_cast<bhttp::status>(status), 11};
    r.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body() = std::move(body) + "\n";
    return r;
}

Res jsonRes(unsigned status, const json::value& v, const char* type = "application/json") {
    Res r{static_cast<bhttp::status>(status), 11};
    r.set(bhttp::field::content_type, type);
    r.body() = base::json::encode(v, {false});
    return r;
}

std::optional<std::string> pathUnescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                return std::nullopt;
            }
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool validFileName(const std::string& n) {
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

    base::Status load() {
        fs::create_directories(opts_.stateDir);
        ::chmod(opts_.stateDir.c_str(), 0700);
        auto path = statePath();
        if (fs::exists(path)) {
            std::ifstream f(path);
            std::stringstream ss;
            ss << f.rdbuf();
            boost::system::error_code ec;
            auto v = json::parse(ss.str(), ec);
            if (ec) return base::Error::msg("read state: " + ec.message());
            try {
                sim_ = Sim::fromJSON(v);
            } catch (const std::exception& e) {
                return base::Error::msg(std::string("read state: ") + e.what());
            }
        } else {
            sim_.peers = {
                Peer{"nPhone1CNTRL", "pixel-7", "100.101.0.2", "fd7a:115c:a1e0::2", true, "", 1001},
                Peer{"nLaptop1CNTRL", "work-laptop", "100.101.0.3", "fd7a:115c:a1e0::3", false,
                     "2026-12-01T10:00:00Z", 1001}};
            save();
        }
        return {};
    }

    void save() {
        auto path = statePath();
        auto tmp = path + ".tmp";
        {
            std::ofstream f(tmp, std::ios::trunc);
            f << base::json::encode(sim_.toJSON());
        }
        fs::rename(tmp, path);
    }

    net::awaitable<void> serveLocalAPI(Local::acceptor& acceptor) {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(kTuple);
            if (ec) co_return;
            net::co_spawn(ioc_, connection(std::move(sock)), net::detached);
        }
    }

    // The forward proxy's handler (absolute-form requests only).
    net::awaitable<void> proxy(base::http::Request& req, base::http::ResponseWriter& w) {
        const std::string& target = req.target();
        if (target.empty() || target.front() == '/' || target.front() == '*') {
            w.header().set("Content-Type", "text/plain; charset=utf-8");
            w.writeHeader(400);
            w.write("bogus RequestURI; must be absolute URL or CONNECT\n");
            co_return;
        }
        std::string rest =
            target.substr(target.find("://") == std::string::npos ? 0 : target.find("://") + 3);
        std::string authority = rest.substr(0, rest.find('/'));
        bool self = sim_.running() && sim_.prefs.webClient &&
                    (authority == sim_.ipv4 + ":5252" || authority == "[" + sim_.ipv6 + "]:5252");
        if (!self) {
            w.writeHeader(502);  // nothing else of the tailnet is reachable from here
            co_return;
        }
        webClient(req, w);
    }

private:
    std::string statePath() const { return opts_.stateDir + "/tailsim-state.json"; }
    std::string inboxDir() const {
        std::string login = sim_.loginName;
        for (auto& c : login) {
            if (c == '@') c = '-';
        }
        return opts_.stateDir + "/files/" + login + "-uid-" + std::to_string(sim_.userID);
    }
    std::string peerDir(const Peer& p) const { return opts_.stateDir + "/peers/" + p.hostname; }

    std::vector<std::pair<std::string, std::uint64_t>> waitingFiles() const {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(inboxDir(), ec)) {
            if (!e.is_regular_file()) continue;
            auto name = e.path().filename().string();
            auto ends = [&](const std::string& suf) {
                return name.size() >= suf.size() &&
                       name.compare(name.size() - suf.size(), suf.size(), suf) == 0;
            };
            if (ends(".partial") || ends(".deleted") || fs::exists(e.path().string() + ".deleted"))
                continue;
            out.emplace_back(name, e.file_size());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    json::value filesJSON() const {
        auto files = waitingFiles();
        if (files.empty()) return nullptr;
        json::array a;
        for (auto& [n, s] : files)
            a.push_back(json::object{{"Name", n}, {"Size", s}});
        return a;
    }

    net::awaitable<void> connection(Local::socket sock) {
        boost::beast::flat_buffer buf;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(8ull << 30);
            auto [ec, n] = co_await bhttp::async_read(sock, buf, parser, kTuple);
            (void)n;
            if (ec) break;
            Req req = parser.release();
            Res res = co_await handle(req, sock);
            res.set("Tailscale-Version", "1.102.3-tailsim");
            res.set("Tailscale-Cap", "142");
            res.set("X-Content-Type-Options", "nosniff");
            res.set("X-Frame-Options", "DENY");
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [wec, wn] = co_await bhttp::async_write(sock, res, kTuple);
            (void)wn;
            if (wec || !req.keep_alive()) break;
        }
        boost::system::error_code ignored;
        sock.close(ignored);
    }

    net::awaitable<Res> handle(Req& req, Local::socket& sock) {
        std::string host(req[bhttp::field::host]);
        if ((!host.empty() && host != "local-tailscaled.sock") || req.count(bhttp::field::origin) ||
            req.count(bhttp::field::referer)) {
            co_return text(403, "invalid localapi request");
        }
        std::string target(req.target());
        std::string query;
        if (auto q = target.find('?'); q != std::string::npos) {
            query = target.substr(q + 1);
            target.resize(q);
        }
        const std::string prefix = "/localapi/v0/";
        if (target == "/") co_return text(200, "tailscaled");
        if (target.rfind(prefix, 0) != 0) co_return text(404, "404 page not found");
        std::string path = target.substr(prefix.size());
        auto method = req.method();

        if (path == "status") {
            Res r{bhttp::status::ok, 11};
            r.set(bhttp::field::content_type, "application/json");
            r.body() =
                indentJSON(statusDocument(sim_, query.find("peers=false") == std::string::npos),
                           "\t") +
                "\n";
            co_return r;
        }
        if (path == "profiles/current") {
            if (method != bhttp::verb::get) co_return text(405, "use GET");
            co_return jsonRes(200, currentProfile(sim_));
        }
        if (path == "file-targets") {
            if (method != bhttp::verb::get) co_return text(400, "want GET to list targets");
            if (!sim_.running())
                co_return jsonRes(500, json::object{{"error", "not connected to the tailnet"}});
            if (!sim_.sendFiles) {
                co_return jsonRes(
                    500, json::object{{"error", "file sharing not enabled by Tailscale admin"}});
            }
            co_return jsonRes(200, fileTargets(sim_));
        }
        if (path.rfind("files/", 0) == 0) {
            co_return co_await files(req, path.substr(6), query, sock);
        }
        if (path.rfind("file-put/", 0) == 0) {
            co_return filePut(req, path.substr(9));
        }
        if (path.rfind("tailsim/", 0) == 0) {
            co_return control(req, path.substr(8));
        }
        co_return text(404, "404 page not found");
    }

    net::awaitable<Res> files(Req& req, const std::string& rest, const std::string& query,
                              Local::socket& sock) {
        if (!sim_.haveNodeKey) co_return text(500, "Taildrop disabled; no storage directory");
        if (rest.empty()) {
            if (req.method() != bhttp::verb::get) co_return text(400, "want GET to list files");
            int waitsec = 0;
            if (auto p = query.find("waitsec="); p != std::string::npos) {
                std::string v = query.substr(p + 8, query.find('&', p) - p - 8);
                try {
                    std::size_t used = 0;
                    waitsec = std::stoi(v, &used);
                    if (used != v.size()) throw std::invalid_argument("x");
                } catch (...) {
                    co_return text(400, "invalid waitsec");
                }
            }
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitsec);
            while (waitingFiles().empty() && std::chrono::steady_clock::now() < deadline) {
                net::steady_timer timeout(ioc_, deadline);
                // A file arriving wakes every waiter; a client going away ends the wait.
                co_await (arrival_.async_wait(kTuple) || timeout.async_wait(kTuple) ||
                          sock.async_wait(Local::socket::wait_read, kTuple));
                if (!sock.is_open()) break;
                char b;
                if (::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
            }
            co_return jsonRes(200, filesJSON());
        }
        auto name = pathUnescape(rest);
        if (!name || name->find('/') != std::string::npos) co_return text(400, "bad filename");
        std::string path = inboxDir() + "/" + *name;
        if (req.method() == bhttp::verb::delete_) {
            std::error_code ec;
            fs::remove(path, ec);
            co_return Res{bhttp::status::no_content, 11};
        }
        std::ifstream f(path, std::ios::binary);
        if (!f)
            co_return text(500, "open redacted." + randomHex(4) + ": no such file or directory");
        std::stringstream ss;
        ss << f.rdbuf();
        Res r{bhttp::status::ok, 11};
        r.set(bhttp::field::content_type, "application/octet-stream");
        r.body() = ss.str();
        co_return r;
    }

    Res filePut(Req& req, const std::string& rest) {
        if (req.method() != bhttp::verb::put) return text(400, "want PUT to put file");
        if (!sim_.running()) return text(500, "not connected to the tailnet");
        if (!sim_.sendFiles) return text(500, "file sharing not enabled by Tailscale admin");
        auto slash = rest.find('/');
        if (slash == std::string::npos) return text(400, "bogus URL");
        std::string id = rest.substr(0, slash);
        auto name = pathUnescape(rest.substr(slash + 1));
        const Peer* peer = nullptr;
        for (const auto& p : sim_.peers) {
            if (p.stableID == id) peer = &p;
        }
        if (!peer) return text(404, "node not found");
        if (!peer->online)
            return text(502, "dial tcp " + peer->ipv4 + ":41641: connect: no route to host");
        if (!name || !validFileName(*name)) return text(400, "invalid filename");
        fs::create_directories(peerDir(*peer));
        std::ofstream(peerDir(*peer) + "/" + *name, std::ios::binary | std::ios::trunc)
            << req.body();
        Res r{bhttp::status::ok, 11};
        r.body() = "{}\n";
        return r;
    }

    // deliver puts a file from a peer into the node's waiting inbox: partial
    // file first, then renamed; a different file of the same name gets " (1)".
    base::Status deliver(const Peer& from, std::string name, const std::string& content) {
        if (!validFileName(name)) return base::Error::msg("invalid filename");
        fs::create_directories(inboxDir());
        auto dot = name.rfind('.');
        std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
        std::string finalName = name;
        for (int i = 1; fs::exists(inboxDir() + "/" + finalName); ++i) {
            std::ifstream f(inboxDir() + "/" + finalName, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            if (ss.str() == content) return {};  // identical: the existing one is kept
            finalName = stem + " (" + std::to_string(i) + ")" + ext;
        }
        std::string partial = inboxDir() + "/" + finalName + "." + from.stableID + ".partial";
        std::ofstream(partial, std::ios::binary | std::ios::trunc) << content;
        fs::rename(partial, inboxDir() + "/" + finalName);
        arrival_.cancel();  // wake long polls
        return {};
    }

    void assignAddresses() {
        if (!sim_.ipv4.empty()) return;
        unsigned char r[2];
        RAND_bytes(r, 2);
        sim_.ipv4 =
            "100.64." + std::to_string(r[0] % 250 + 1) + "." + std::to_string(r[1] % 250 + 2);
        char v6[64];
        std::snprintf(v6, sizeof v6, "fd7a:115c:a1e0::%x:%x", r[0] + 1, r[1] + 2);
        sim_.ipv6 = v6;
        sim_.nodeStableID = "n" + randomToken(9) + "CNTRL";
        sim_.nodeID = 100000 + r[0] * 256 + r[1];
        sim_.profileID = randomHex(2);
        sim_.userID = 1001;
        sim_.loginName = "owner@example.com";
    }

    Res fail(const std::string& message) { return jsonRes(200, json::object{{"error", message}}); }
    Res ok(const std::string& message = "") {
        return jsonRes(
            200, json::object{{"ok", true}, {"message", message}, {"state", sim_.backendState()}});
    }

    Res control(Req& req, const std::string& what) {
        boost::system::error_code ec;
        auto body = json::parse(req.body().empty() ? "{}" : req.body(), ec);
        if (ec || !body.is_object()) return text(400, "bad request");
        auto& o = body.as_object();
        auto str = [&](const char* k) {
            return o.contains(k) ? std::string(o.at(k).as_string()) : std::string();
        };
        auto has = [&](const char* k) { return o.contains(k); };
        auto flag = [&](const char* k) { return o.at(k).as_bool(); };

        if (what == "prefs") {
            return jsonRes(200, json::object{{"hostname", sim_.prefs.hostname},
                                             {"advertise-routes",
                                              [&] {
                                                  std::string s;
                                                  for (auto& r : sim_.prefs.routes)
                                                      s += (s.empty() ? "" : ",") + r;
                                                  return s;
                                              }()},
                                             {"advertise-exit-node", sim_.prefs.exitNode},
                                             {"accept-dns", sim_.prefs.acceptDNS},
                                             {"webclient", sim_.prefs.webClient}});
        }
        if (what == "up") return up(o, str, has, flag);
        if (what == "set") return set(o, str, has, flag);
        if (what == "admin") return admin(o);
        return text(404, "404 page not found");
    }

    template <class Str, class Has, class Flag>
    base::Result<Prefs> applyFlags(Prefs p, const json::object&, Str str, Has has, Flag flag) {
        if (has("hostname")) {
            auto h = str("hostname");
            if (!h.empty() && !validDNSLabel(h)) {
                return base::Error::msg("invalid hostname " + base::quote(h));
            }
            p.hostname = h;
        }
        bool exitFromRoutes = p.exitNode;
        if (has("advertise-routes")) {
            bool hasExit = false;
            auto routes = normalizeRoutes(str("advertise-routes"), false, hasExit);
            if (!routes) return routes.error();
            p.routes = *routes;
            exitFromRoutes = hasExit || (p.exitNode && !has("advertise-exit-node"));
        }
        p.exitNode = has("advertise-exit-node") ? flag("advertise-exit-node") : exitFromRoutes;
        if (has("accept-dns")) p.acceptDNS = flag("accept-dns");
        if (has("webclient")) p.webClient = flag("webclient");
        return p;
    }

    template <class Str, class Has, class Flag>
    Res up(const json::object& o, Str str, Has has, Flag flag) {
        bool reset = has("reset") && flag("reset");
        bool anyFlag = o.size() > (has("authKey") ? 1u : 0u);
        if (anyFlag && !reset) {
            // Settings that differ from the defaults must be repeated, or the command is refused.
            std::vector<std::string> missing;
            const auto& p = sim_.prefs;
            if (!p.hostname.empty() && !has("hostname"))
                missing.push_back("--hostname=" + p.hostname);
            if (!p.acceptDNS && !has("accept-dns")) missing.push_back("--accept-dns=false");
            if (!p.routes.empty() && !has("advertise-routes")) {
                std::string s;
                for (auto& r : p.routes)
                    s += (s.empty() ? "" : ",") + r;
                missing.push_back("--advertise-routes=" + s);
            }
            if (p.exitNode && !has("advertise-exit-node"))
                missing.push_back("--advertise-exit-node");
            if (!missing.empty()) {
                std::string cmd = "tailscale up";
                for (auto& m : missing)
                    cmd += " " + m;
                return fail(
                    "changing settings via 'tailscale up' requires mentioning all\n"
                    "non-default flags. To proceed, either re-run your command with --reset or\n"
                    "use the command below to explicitly mention the current value of\n"
                    "all non-default settings:\n\n\t" +
                    cmd + "\n");
            }
        }
        Prefs base = reset ? Prefs{} : sim_.prefs;
        base.webClient = reset ? false : sim_.prefs.webClient;
        auto prefs = applyFlags(base, o, str, has, flag);
        if (!prefs) return fail(prefs.error().message());
        std::string key = str("authKey");
        bool needsLogin = !sim_.haveNodeKey || sim_.expired;
        if (needsLogin) {
            if (key.empty()) {
                sim_.prefs = *prefs;
                sim_.prefs.wantRunning = true;
                save();
                return ok("login");
            }
            if (key.rfind("tskey-auth-", 0) != 0 || key.find("invalid") != std::string::npos) {
                return fail("backend error: invalid key: unable to validate API key");
            }
            // A login replaces every preference with the ones given now.
            Prefs fresh = *prefs;
            fresh.webClient = false;
            fresh.wantRunning = true;
            sim_.prefs = fresh;
            sim_.haveNodeKey = true;
            sim_.expired = false;
            sim_.machineAuthorized =
                !(sim_.requireApproval || key.find("approval") != std::string::npos);
            assignAddresses();
            save();
            return ok();
        }
        sim_.prefs = *prefs;
        sim_.prefs.wantRunning = true;
        save();
        return ok();
    }

    template <class Str, class Has, class Flag>
    Res set(const json::object& o, Str str, Has has, Flag flag) {
        if (o.empty()) return fail("flag: help requested");
        auto prefs = applyFlags(sim_.prefs, o, str, has, flag);
        if (!prefs) return fail(prefs.error().message());
        sim_.prefs = *prefs;
        save();
        if (has("webclient") && flag("webclient") && sim_.running()) {
            return ok("\nWeb interface now running at " + sim_.ipv4 + ":5252\n");
        }
        return ok();
    }

    Res admin(const json::object& o) {
        std::vector<std::string> args;
        for (auto& a : o.at("args").as_array())
            args.emplace_back(a.as_string());
        if (args.empty()) return fail("missing admin command");
        const std::string& cmd = args[0];
        auto on = [&](std::size_t i) {
            return args.size() > i && (args[i] == "on" || args[i] == "true");
        };
        if (cmd == "approve") {
            if (!sim_.haveNodeKey) return fail("node has not logged in");
            sim_.machineAuthorized = true;
            assignAddresses();
        } else if (cmd == "approve-routes") {
            if (args.size() == 1) {
                sim_.approvedRoutes = sim_.prefs.routes;
            } else {
                for (std::size_t i = 1; i < args.size(); ++i) {
                    bool unused = false;
                    auto r = normalizeRoutes(args[i], false, unused);
                    if (!r) return fail(r.error().message());
                    for (auto& x : *r)
                        sim_.approvedRoutes.push_back(x);
                }
            }
        } else if (cmd == "withhold-routes") {
            sim_.approvedRoutes.clear();
        } else if (cmd == "approve-exit") {
            sim_.exitApproved = args.size() == 1 || on(1);
        } else if (cmd == "require-approval") {
            sim_.requireApproval = on(1);
        } else if (cmd == "stop") {
            sim_.prefs.wantRunning = false;
        } else if (cmd == "expire") {
            sim_.expired = true;
        } else if (cmd == "tag") {
            sim_.tags.assign(args.begin() + 1, args.end());
        } else if (cmd == "send-files") {
            sim_.sendFiles = on(1);
        } else if (cmd == "peer-add") {
            if (args.size() < 2) return fail("usage: peer-add NAME [offline]");
            Peer p;
            p.hostname = args[1];
            p.stableID = "n" + randomToken(9) + "CNTRL";
            unsigned char r[1];
            RAND_bytes(r, 1);
            p.ipv4 = "100.101.1." + std::to_string(r[0] % 250 + 2);
            p.ipv6 = "fd7a:115c:a1e0::1:" + std::to_string(r[0] % 250 + 2);
            p.online = !(args.size() > 2 && args[2] == "offline");
            p.lastSeen = p.online ? "" : nowRFC3339();
            p.userID = sim_.userID;
            sim_.peers.push_back(p);
        } else if (cmd == "peer-remove") {
            if (args.size() < 2) return fail("usage: peer-remove NAME");
            std::erase_if(sim_.peers, [&](const Peer& p) { return p.hostname == args[1]; });
        } else if (cmd == "peers") {
            json::array a;
            for (auto& p : sim_.peers) {
                a.push_back(json::object{{"stableID", p.stableID},
                                         {"hostname", p.hostname},
                                         {"online", p.online},
                                         {"folder", peerDir(p)}});
            }
            return jsonRes(200, json::object{{"ok", true}, {"peers", a}});
        } else if (cmd == "send-file") {
            if (args.size() < 4) return fail("usage: send-file PEER NAME CONTENT");
            const Peer* from = nullptr;
            for (auto& p : sim_.peers) {
                if (p.hostname == args[1]) from = &p;
            }
            if (!from) return fail("no such peer " + base::quote(args[1]));
            if (!sim_.haveNodeKey) return fail("node has not logged in");
            std::string content;
            const std::string& hex = args[3];
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                content += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            if (auto st = deliver(*from, args[2], content); !st) return fail(st.error().message());
        } else {
            return fail("unknown admin command " + base::quote(cmd));
        }
        save();
        return ok();
    }

    // The node's web client (manage mode), reached through the forward proxy.
    void webClient(base::http::Request& req, base::http::ResponseWriter& w) {
        auto& h = w.header();
        h.set("X-Frame-Options", "DENY");
        h.set("Content-Security-Policy", "default-src 'self'; img-src * data:; script-src 'self'");
        h.set("Cross-Origin-Resource-Policy", "same-origin");
        std::string host(req.header("Host"));
        std::string pathAndQuery =
            req.path() + (req.rawQuery().empty() ? "" : "?" + req.rawQuery());
        if (host != sim_.ipv4 + ":5252" && host != "[" + sim_.ipv6 + "]:5252") {
            h.set("Location", "//" + sim_.ipv4 + ":5252" + pathAndQuery);
            w.writeHeader(301);
            return;
        }
        const std::string& path = req.path();
        if (path == "/ok") {
            w.writeHeader(204);
            return;
        }
        bool session = false;
        std::string cookies(req.header("Cookie"));
        if (auto p = cookies.find("TS-Web-Session="); p != std::string::npos) {
            auto id = cookies.substr(p + 15, cookies.find(';', p) - p - 15);
            session = sessions_.count(id) > 0;
        }
        if (path == "/api/auth/session/new") {
            std::string id = "ts-web-" + randomToken(22);
            sessions_.insert(id);
            auto expires = base::http::httpDate(std::chrono::system_clock::now() +
                                                std::chrono::hours(24 * 30));
            h.set("Set-Cookie", "TS-Web-Session=" + id + "; Path=/; Expires=" + expires +
                                    "; HttpOnly; SameSite=Strict");
            h.set("Content-Type", "application/json");
            w.writeHeader(200);
            w.write("{\"authUrl\":\"\"}\n");
            return;
        }
        if (path == "/api/auth") {
            h.set("Content-Type", "application/json");
            w.writeHeader(200);
            w.write(base::json::encode(
                json::object{{"serverMode", "manage"}, {"authorized", session}}));
            return;
        }
        if (path == "/api/data") {
            json::array routes;
            for (auto& r : sim_.prefs.routes) {
                routes.push_back(json::object{
                    {"Route", r},
                    {"Approved", std::find(sim_.approvedRoutes.begin(), sim_.approvedRoutes.end(),
                                           r) != sim_.approvedRoutes.end()}});
            }
            json::object d;
            d["ID"] = sim_.nodeStableID;
            d["Status"] = sim_.backendState();
            d["DeviceName"] = sim_.selfHostName();
            d["TailnetName"] = sim_.loginName;
            d["DomainName"] = sim_.tailnet;
            d["IPv4"] = sim_.ipv4;
            d["IPv6"] = sim_.ipv6;
            d["OS"] = "linux";
            d["IPNVersion"] = "1.102.3-tailsim";
            d["IsTagged"] = !sim_.tags.empty();
            d["URLPrefix"] = "";
            d["AdvertisingExitNode"] = sim_.prefs.exitNode;
            d["AdvertisingExitNodeApproved"] = sim_.prefs.exitNode && sim_.exitApproved;
            d["AdvertisedRoutes"] = routes;
            h.set("Content-Type", "application/json");
            w.writeHeader(200);
            w.write(base::json::encode(d));
            return;
        }
        if (path.rfind("/api/", 0) == 0) {
            if (!session) {
                h.set("Content-Type", "text/plain; charset=utf-8");
                w.writeHeader(401);
                w.write("no valid session\n");
                return;
            }
            h.set("Content-Type", "application/json");
            w.writeHeader(200);
            w.write("{}\n");
            return;
        }
        if (path == "/assets/app.js") {
            // The page's script: relative API calls, as the real client makes them.
            h.set("Content-Type", "text/javascript; charset=utf-8");
            w.writeHeader(200);
            w.write(
                "fetch('api/data').then(r => r.json()).then(d => {\n"
                "  document.getElementById('status').textContent = d.DeviceName + ' ' + d.IPv4 + ' "
                "(' + d.Status + ')';\n"
                "  return fetch('api/auth/session/new');\n"
                "}).then(() => fetch('api/auth')).then(r => r.json()).then(a => {\n"
                "  document.getElementById('session').textContent = a.authorized ? 'signed in' : "
                "'read-only';\n"
                "});\n");
            return;
        }
        // Every other path is the single page, whatever its prefix.
        h.set("Content-Type", "text/html; charset=utf-8");
        w.writeHeader(200);
        w.write(
            "<!doctype html><html><head><title>Tailscale</title></head><body>"
            "<h1>" +
            sim_.selfHostName() +
            "</h1><p id=\"status\">loading</p><p id=\"session\"></p>"
            "<script src=\"./assets/app.js\"></script></body></html>\n");
    }

    net::io_context& ioc_;
    DaemonOptions opts_;
    Sim sim_;
    net::steady_timer arrival_;
    std::set<std::string> sessions_;
};

}  // namespace

int runDaemon(const DaemonOptions& opts) {
    net::io_context ioc(1);
    Daemon daemon(ioc, opts);
    if (auto st = daemon.load(); !st) {
        std::fprintf(stderr, "tailsim: %s\n", st.error().message().c_str());
        return 1;
    }
    ::unlink(opts.socket.c_str());
    fs::create_directories(fs::path(opts.socket).parent_path());
    Local::acceptor acceptor(ioc, Local::endpoint(opts.socket));
    ::chmod(opts.socket.c_str(), 0600);

    base::http::ServerOptions sopts;
    base::http::Server proxy(ioc, sopts,
                             [&](base::http::Request& req, base::http::ResponseWriter& w) {
                                 return daemon.proxy(req, w);
                             });
    if (auto st = proxy.listen(opts.proxyListen); !st) {
        std::fprintf(stderr, "tailsim: %s\n", st.error().message().c_str());
        return 1;
    }
    net::co_spawn(ioc, daemon.serveLocalAPI(acceptor), net::detached);
    net::co_spawn(
        ioc, [&]() -> net::awaitable<void> { (void)co_await proxy.serve(); }, net::detached);
    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) {
        boost::system::error_code ec;
        acceptor.close(ec);
        proxy.close();
        ioc.stop();
    });
    std::fprintf(stderr, "tailsim: daemon on %s, forward proxy on %s\n", opts.socket.c_str(),
                 opts.proxyListen.c_str());
    ioc.run();
    ::unlink(opts.socket.c_str());
    return 0;
}

}  // namespace tailsim
