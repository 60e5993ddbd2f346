#include "tools/tailsim/daemon_impl.hpp"

namespace tailsim::detail {

net::awaitable<void> Daemon::serveLocalAPI(Local::acceptor& acceptor) {
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        net::co_spawn(ioc_, connection(std::move(sock)), net::detached);
    }
}

std::vector<std::pair<std::string, std::uint64_t>> Daemon::waitingFiles() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(inboxDir(), ec)) {
        std::error_code fec;
        if (!e.is_regular_file(fec)) continue;
        auto name = e.path().filename().string();
        auto ends = [&](const std::string& suf) {
            return name.size() >= suf.size() &&
                   name.compare(name.size() - suf.size(), suf.size(), suf) == 0;
        };
        if (ends(".partial") || ends(".deleted") || fs::exists(e.path().string() + ".deleted", fec))
            continue;
        auto size = e.file_size(fec);
        if (fec) continue;  // gone meanwhile
        out.emplace_back(name, size);
    }
    std::sort(out.begin(), out.end());
    return out;
}

json::value Daemon::filesJSON() const {
    auto files = waitingFiles();
    if (files.empty()) return nullptr;
    json::array a;
    for (auto& [n, s] : files)
        a.push_back(json::object{{"Name", n}, {"Size", s}});
    return a;
}

net::awaitable<void> Daemon::connection(Local::socket sock) {
    boost::beast::flat_buffer buf;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(8ull << 30);
        auto [ec, n] = co_await bhttp::async_read(sock, buf, parser, kTuple);
        (void)n;
        if (ec) break;
        Req req = parser.release();
        Res res;
        try {
            res = co_await handle(req, sock);
        } catch (const std::exception& e) {
            // A file-system failure answers as the daemon's errors do, and
            // the connection stays usable.
            res = jsonRes(500, json::object{{"error", e.what()}});
        }
        res.set("Tailscale-Version", "1.102.3-tailsim");
        res.set("Tailscale-Cap", "142");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("X-Frame-Options", "DENY");
        res.set("Content-Security-Policy",
                "default-src 'none'; frame-ancestors 'none'; script-src 'none'; "
                "script-src-elem 'none'; script-src-attr 'none'");
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await bhttp::async_write(sock, res, kTuple);
        (void)wn;
        if (wec || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    sock.close(ignored);
}

net::awaitable<Res> Daemon::handle(Req& req, Local::socket& sock) {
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

    if (denied_ == "files" && (path.rfind("files/", 0) == 0 || path.rfind("file-put/", 0) == 0)) {
        co_return text(403, "file access denied");
    }
    if (denied_ == "profiles" && path.rfind("profiles/", 0) == 0) {
        co_return text(403, "profiles access denied");
    }
    if (path == "status") {
        Res r{bhttp::status::ok, 11};
        r.set(bhttp::field::content_type, "application/json");
        r.body() =
            indentJSON(statusDocument(sim_, query.find("peers=false") == std::string::npos), "\t") +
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

Res Daemon::filePut(Req& req, const std::string& rest) {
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
    if (auto st = base::files::makeDirs(peerDir(*peer), 0700); !st) {
        return jsonRes(500, json::object{{"error", st.error().message()}});
    }
    std::ofstream out(peerDir(*peer) + "/" + *name, std::ios::binary | std::ios::trunc);
    if (!(out << req.body())) {
        return jsonRes(500, json::object{{"error", "write " + *name + ": failed"}});
    }
    Res r{bhttp::status::ok, 11};
    r.body() = "{}\n";
    return r;
}

base::Status Daemon::deliver(const Peer& from, std::string name, const std::string& content) {
    if (!validFileName(name)) return base::Error::msg("invalid filename");
    if (auto st = base::files::makeDirs(inboxDir(), 0700); !st) return st;
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    std::string finalName = name;
    std::error_code ec;
    for (int i = 1; fs::exists(inboxDir() + "/" + finalName, ec); ++i) {
        std::ifstream f(inboxDir() + "/" + finalName, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        if (ss.str() == content) return {};  // identical: the existing one is kept
        finalName = stem + " (" + std::to_string(i) + ")" + ext;
    }
    std::string partial = inboxDir() + "/" + finalName + "." + from.stableID + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!(out << content)) return base::Error::msg("write " + partial + ": failed");
    }
    fs::rename(partial, inboxDir() + "/" + finalName, ec);
    if (ec) return base::Error("rename " + partial + ": " + ec.message(), ec);
    arrival_.cancel();  // wake long polls
    return {};
}

net::awaitable<Res> Daemon::files(Req& req, const std::string& rest, const std::string& query,
                                  Local::socket& sock) {
    if (!sim_.haveNodeKey) co_return text(500, "Taildrop disabled; no storage directory");
    if (rest.empty()) {
        if (req.method() != bhttp::verb::get) co_return text(400, "want GET to list files");
        int waitsec = 0;
        if (auto p = query.find("waitsec="); p != std::string::npos) {
            std::string v = query.substr(p + 8, query.find('&', p) - p - 8);
            // An empty value lists at once, as the daemon does.
            if (v.empty()) v = "0";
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
    if (!f) co_return text(500, "open redacted." + randomHex(4) + ": no such file or directory");
    std::stringstream ss;
    ss << f.rdbuf();
    Res r{bhttp::status::ok, 11};
    r.set(bhttp::field::content_type, "application/octet-stream");
    r.body() = ss.str();
    co_return r;
}

}  // namespace tailsim::detail
