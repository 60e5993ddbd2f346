/*
 * Serves the LocalAPI over HTTP on the Unix socket and moves files in both directions. Each
 * connection has a coroutine that reads a request header, then either streams an upload to disk or
 * reads the whole request and routes it. The router returns an ordinary response, or one with an
 * internal header field that tells the connection to send a file or start a notice stream instead.
 * Files from peers arrive in background coroutines, which write under a partial name, rename into
 * the inbox and then cancel a shared timer to wake listings that wait for a file.
 */
#include "tools/tailsim/daemon_impl.hpp"

namespace tailsim::detail {

// Every client gets its own coroutine, so a long poll or a slow transfer on one connection does
// not hold up the accept loop. Closing the acceptor makes the accept fail, which ends the loop.
net::awaitable<void> Daemon::serveLocalAPI(Local::acceptor& acceptor) {
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(kAwaitTuple);
        if (ec) co_return;
        net::co_spawn(ioc_, connection(std::move(sock)), net::detached);
    }
}

std::vector<std::pair<std::string, std::uint64_t>> Daemon::waitingFiles() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    std::error_code ec;
    // With the error code overload a missing inbox gives an empty range instead of an exception,
    // so a node that has received nothing simply has no waiting files.
    for (auto& e : fs::directory_iterator(inboxDir(), ec)) {
        std::error_code fec;
        if (!e.is_regular_file(fec)) continue;
        auto name = e.path().filename().string();
        auto ends = [&](const std::string& suf) {
            return name.size() >= suf.size() &&
                   name.compare(name.size() - suf.size(), suf.size(), suf) == 0;
        };
        // A .partial file is still being written by deliverBody, and a .deleted one marks its base
        // name as gone: a.txt is hidden as long as a.txt.deleted exists beside it.
        if (ends(".partial") || ends(".deleted") || fs::exists(e.path().string() + ".deleted", fec))
            continue;
        auto size = e.file_size(fec);
        if (fec) continue;  // gone meanwhile
        out.emplace_back(name, size);
    }
    // Directory order is arbitrary; sorting by name gives callers a stable list.
    std::sort(out.begin(), out.end());
    return out;
}

json::value Daemon::filesJSON() const {
    auto files = waitingFiles();
    // An empty inbox is reported as JSON null, not as an empty array.
    if (files.empty()) return nullptr;
    json::array a;
    for (auto& [n, s] : files)
        a.push_back(json::object{{"Name", n}, {"Size", s}});
    return a;
}

namespace {

// sendWaitingFile writes these same fields by hand in its raw header, so a change here has to be
// made there too.
void stamp(Res& res) {
    res.set("Tailscale-Version", "1.102.3-tailsim");
    res.set("Tailscale-Cap", "142");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Content-Security-Policy",
            "default-src 'none'; frame-ancestors 'none'; script-src 'none'; "
            "script-src-elem 'none'; script-src-attr 'none'");
}

// Answers outside the LocalAPI proper (the socket's own page, a refused
// caller) carry none of its header fields.
constexpr const char* kUnstamped = "X-Tailsim-Unstamped";

// The marker travels only as far as connection(), which erases it before writing and skips stamp()
// for that response.
Res unstamped(Res r) {
    r.set(kUnstamped, "1");
    return r;
}

// The LocalAPI refuses a caller that names another host (a port included) or
// comes from a web page.
bool invalidLocalAPIRequest(const bhttp::fields& f) {
    // A missing or empty Host passes, while local-tailscaled.sock:80 is refused because the
    // comparison is exact. Both the upload path in connection() and handle() call this, since
    // uploads do not go through handle().
    std::string host(f[bhttp::field::host]);
    return (!host.empty() && host != "local-tailscaled.sock") || f.count(bhttp::field::origin) ||
           f.count(bhttp::field::referer);
}

// badPathEscape: a "%" in the path not followed by two hex digits, which the
// daemon's HTTP server refuses before any handler sees the request.
bool badPathEscape(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    for (std::size_t i = 0; i < path.size(); ++i) {
        // The length test comes first so that the two digits are not read past the end. In "/a%2"
        // the percent is at 2 and 2 + 2 reaches the size of 4, so it is bad; "/a%2F" has size 5
        // and passes.
        if (path[i] == '%' && (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
                               !std::isxdigit(static_cast<unsigned char>(path[i + 2])))) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Serves requests one after another until the client leaves, an answer cannot be written or
// keep-alive is off. Each pass ends in one of three ways: a notice stream, a file sent with
// sendfile, or a normal response written at the bottom.
net::awaitable<void> Daemon::connection(Local::socket sock) {
    // The buffer outlives a single request because a read may already have taken in part of the
    // body or the start of the next request.
    boost::beast::flat_buffer buf;
    for (;;) {
        // The header first: a file's bytes (file-put) stream to disk from
        // here; everything else is small and read whole.
        bhttp::request_parser<bhttp::buffer_body> head;
        // Uploads can be of any length, so the parser's default body limit is lifted here; the
        // branch that holds a body in memory sets its own.
        head.body_limit(boost::none);
        auto [ec, n] = co_await bhttp::async_read_header(sock, buf, head, kAwaitTuple);
        (void)n;
        if (ec) break;
        std::string target(head.get().target());
        if (badPathEscape(target)) {
            static constexpr std::string_view kBad =
                "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Connection: close\r\n\r\n400 Bad Request";
            (void)co_await net::async_write(sock, net::buffer(kBad), kAwaitTuple);
            break;
        }
        const std::string putPrefix = "/localapi/v0/file-put/";
        bool keepAlive = head.get().keep_alive();
        // These three are filled inside the try block and acted on after it, because a coroutine
        // cannot co_await in a catch handler.
        Res res;
        std::string servePath;  // a waiting file to send by sendfile
        std::optional<std::uint64_t> watchMask;  // an IPN bus stream to serve
        try {
            // An upload that is denied or comes from a refused caller fails this test on purpose
            // and falls through to handle(), which gives the 403 answer.
            if (target.rfind(putPrefix, 0) == 0 && head.get().method() == bhttp::verb::put &&
                denied_ != "files" && !invalidLocalAPIRequest(head.get())) {
                res = co_await filePut(head, buf, sock, target.substr(putPrefix.size()), keepAlive);
            } else {
                // Only the header has been parsed so far, which is what allows the parser to
                // change its body type. The body is now kept in memory whole, hence the limit of
                // 64 << 20 bytes, 64 MiB.
                bhttp::request_parser<bhttp::string_body> whole(std::move(head));
                whole.body_limit(64 << 20);
                auto [rec, rn] = co_await bhttp::async_read(sock, buf, whole, kAwaitTuple);
                (void)rn;
                if (rec) break;
                Req req = whole.release();
                keepAlive = req.keep_alive();
                res = co_await handle(req, sock);
                // The X-Tailsim-File and X-Tailsim-Watch fields are instructions from handle() and
                // files() to this loop. Their responses are dropped, so the fields do not reach
                // the client.
                if (res.result() == bhttp::status::ok && res.count("X-Tailsim-File")) {
                    servePath = std::string(res["X-Tailsim-File"]);
                }
                if (res.result() == bhttp::status::ok && res.count("X-Tailsim-Watch")) {
                    watchMask = base::text::parseUint(res["X-Tailsim-Watch"]);
                }
            }
        } catch (const std::exception& e) {
            // A file-system failure answers as the daemon's errors do, and
            // the connection stays usable.
            res = jsonRes(500, json::object{{"error", e.what()}});
        }
        if (watchMask) {
            // The stream lasts as long as the watcher stays; the connection ends with it.
            co_await watchBus(sock, *watchMask);
            break;
        }
        if (!servePath.empty()) {
            // sendWaitingFile writes its own header, so the stamping below is skipped. False means
            // the byte stream was cut short, and no further request can follow on it.
            if (!co_await sendWaitingFile(sock, servePath, keepAlive) || !keepAlive) break;
            continue;
        }
        if (res.count(kUnstamped)) {
            res.erase(kUnstamped);
        } else {
            stamp(res);
        }
        res.keep_alive(keepAlive);
        // Content-Length is computed from the body, so this has to come after the body is final.
        res.prepare_payload();
        auto [wec, wn] = co_await bhttp::async_write(sock, res, kAwaitTuple);
        (void)wn;
        if (wec || !keepAlive) break;
    }
    boost::system::error_code ignored;
    sock.close(ignored);
}

// Returns whether the connection can carry another request. A file that cannot be opened still
// gives true if the 500 answer was written, since that answer is complete in itself.
net::awaitable<bool> Daemon::sendWaitingFile(Local::socket& sock, const std::string& path,
                                             bool keepAlive) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    Res head{bhttp::status::ok, 11};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        Res r = text(500, "open redacted." + randomHex(4) + ": no such file or directory");
        stamp(r);
        r.keep_alive(keepAlive);
        r.prepare_payload();
        auto [ec, n] = co_await bhttp::async_write(sock, r, kAwaitTuple);
        (void)n;
        co_return !ec;
    }
    base::files::UniqueFd closer(fd);
    // The length promised here is the size at the time of fstat, and the loop below sends exactly
    // that many bytes. Bytes appended to the file later are not sent.
    std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         "Tailscale-Version: 1.102.3-tailsim\r\nTailscale-Cap: 142\r\n"
                         "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
                         "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'; "
                         "script-src 'none'; script-src-elem 'none'; script-src-attr 'none'\r\n"
                         "Content-Length: " +
                         std::to_string(st.st_size) + "\r\n" +
                         (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    auto [hec, hn] = co_await net::async_write(sock, net::buffer(header), kAwaitTuple);
    (void)hn;
    if (hec) co_return false;
    off_t off = 0;
    while (off < st.st_size) {
        // sendfile advances off by what it sent, so a short write just goes round again. Each call
        // asks for at most 1 << 30 bytes (1 GiB), so a file of 2.5 GiB takes at least three calls.
        ssize_t w = ::sendfile(sock.native_handle(), fd, &off,
                               static_cast<std::size_t>(std::min<off_t>(st.st_size - off, 1 << 30)));
        // The socket is non-blocking once asio has run an asynchronous operation on it, so a full
        // send buffer shows up as EAGAIN. Waiting for writability lets other coroutines run
        // meanwhile.
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            auto [wec] = co_await sock.async_wait(Local::socket::wait_write, kAwaitTuple);
            if (wec) co_return false;
            continue;
        }
        if (w <= 0) co_return false;  // the file shrank or the peer left
    }
    co_return true;
}

// Routes a request whose body is already in memory. The order matters: paths outside /localapi/
// are answered before the caller is checked, the caller is checked before any API path, and the
// denied_ tests come before the routes they cover.
net::awaitable<Res> Daemon::handle(Req& req, Local::socket& sock) {
    std::string target(req.target());
    std::string query;
    // The query is cut off first so that the exact comparisons below see the path alone. The path
    // is not unescaped here; files() does that for the file name.
    if (auto q = target.find('?'); q != std::string::npos) {
        query = target.substr(q + 1);
        target.resize(q);
    }
    if (target.rfind("/localapi/", 0) != 0) {
        if (target != "/") co_return unstamped(text(404, "404 page not found"));
        Res page{bhttp::status::ok, 11};
        page.set(bhttp::field::content_type, "text/html; charset=utf-8");
        page.body() =
            "<html><title>Tailscale</title><body><h1>Tailscale</h1>This is the local Tailscale "
            "daemon.\n";
        co_return unstamped(std::move(page));
    }
    if (invalidLocalAPIRequest(req.base())) {
        co_return unstamped(text(403, "invalid localapi request"));
    }
    const std::string prefix = "/localapi/v0/";
    if (target.rfind(prefix, 0) != 0) co_return text(404, "404 page not found");
    std::string path = target.substr(prefix.size());
    auto method = req.method();

    // The prefixes end in a slash, so file-targets is still answered while files are denied.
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
    if (path == "watch-ipn-bus") {
        // Any method; a reader's right is enough, so a caller refused files is served.
        std::uint64_t mask = 0;
        // watchBusRefusal fills mask when it lets the request through; the mask then goes to
        // connection() as decimal text, to be parsed back there.
        if (auto refusal = watchBusRefusal(query, mask)) co_return std::move(*refusal);
        Res r{bhttp::status::ok, 11};
        r.set("X-Tailsim-Watch", std::to_string(mask));
        co_return r;
    }
    if (path == "prefs") {
        // Editing prefs (PATCH) is not simulated; the CLI changes them through tailsim/.
        if (method != bhttp::verb::get && method != bhttp::verb::head) {
            co_return text(405, "unsupported method");
        }
        Res r{bhttp::status::ok, 11};
        r.set(bhttp::field::content_type, "application/json");
        r.body() = indentJSON(prefsDocument(sim_), "\t") + "\n";
        co_return r;
    }
    if (path == "logout") {
        if (method != bhttp::verb::post) co_return text(400, "want POST");
        co_return logout();
    }
    if (path == "profiles/current") {
        if (method != bhttp::verb::get) co_return text(405, "use GET");
        co_return jsonRes(200, currentProfile(sim_));
    }
    if (path == "file-targets") {
        if (method != bhttp::verb::get) co_return text(400, "want GET to list targets");
        // A stopped node is reported before missing permission, the same order in which
        // openPutTarget checks them.
        if (!sim_.running())
            co_return jsonRes(500, json::object{{"error", "not connected to the tailnet"}});
        if (!sim_.sendFiles) {
            co_return jsonRes(
                500, json::object{{"error", "file sharing not enabled by Tailscale admin"}});
        }
        co_return jsonRes(200, fileTargets(sim_));
    }
    // An empty remainder, as in a plain files/, asks for the list; anything else names one file.
    if (path.rfind("files/", 0) == 0) {
        co_return co_await files(req, path.substr(6), query, sock);
    }
    if (path.rfind("file-put/", 0) == 0) {
        co_return text(400, "want PUT to put file");  // PUTs stream before reaching here
    }
    if (path.rfind("tailsim/", 0) == 0) {
        co_return control(req, path.substr(8));
    }
    co_return text(404, "404 page not found");
}

// Takes rest as ID/NAME, with NAME still escaped. An empty result means that fd, path and nameOut
// are set and the caller owns the open descriptor; otherwise the refusal is ready to send and
// there is no descriptor to close.
std::optional<Res> Daemon::openPutTarget(const std::string& rest, int& fd, std::string& path,
                                         std::string& nameOut) {
    if (!sim_.running()) return text(500, "not connected to the tailnet");
    if (!sim_.sendFiles) return text(500, "file sharing not enabled by Tailscale admin");
    auto slash = rest.find('/');
    if (slash == std::string::npos) return text(400, "bogus URL");
    std::string id = rest.substr(0, slash);
    // The split at the first slash comes before unescaping, so a%2Fb stays one name here, decodes
    // to a/b and is then refused by validFileName.
    auto name = pathUnescape(rest.substr(slash + 1));
    const Peer* peer = nullptr;
    for (const auto& p : sim_.peers) {
        if (p.stableID == id) peer = &p;
    }
    if (!peer) return text(404, "node not found");
    if (!peer->online) return text(502, "dial tcp " + peer->ipv4 + ":41641: connect: no route to host");
    if (!name || !validFileName(*name)) return text(400, "invalid filename");
    if (!peer->receives) return text(403, "Taildrop disabled");
    std::string dir = peerDir(*peer);
    if (auto st = base::files::makeDirs(dir, 0700); !st) {
        return jsonRes(500, json::object{{"error", st.error().message()}});
    }
    path = dir + "/" + *name;
    // O_EXCL makes the existence test and the creation one step. It also means that filePut, which
    // unlinks the path when a transfer breaks, removes only a file it created itself.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return text(409, "file already exists");
        return jsonRes(500, json::object{{"error", "open " + *name + ": failed"}});
    }
    nameOut = *name;
    return std::nullopt;
}

net::awaitable<Res> Daemon::filePut(bhttp::request_parser<bhttp::buffer_body>& parser,
                                    boost::beast::flat_buffer& buf, Local::socket& sock,
                                    const std::string& rest, bool& keepAlive) {
    int fd = -1;
    std::string path, name;
    std::optional<Res> refusal = openPutTarget(rest, fd, path, name);
    if (refusal) {
        // Refused before the body is read: a small body is read and dropped so
        // the sender sees the answer (as Go's server does); after a big one the
        // connection ends with the answer.
        auto length = parser.content_length();
        // Only a declared length of up to 256 KiB is drained; a chunked body has no length and is
        // not. need_buffer in the loop just means that the sink is full and can be used again.
        if (!parser.is_done() && length && *length <= (256u << 10)) {
            std::vector<char> sink(64 << 10);
            while (!parser.is_done()) {
                parser.get().body().data = sink.data();
                parser.get().body().size = sink.size();
                auto [ec, n] = co_await bhttp::async_read_some(sock, buf, parser, kAwaitTuple);
                (void)n;
                if (ec && ec != bhttp::error::need_buffer) break;
            }
        }
        // Unread body bytes would be taken for the next request's header, so the connection must
        // end with this answer.
        if (!parser.is_done()) keepAlive = false;
        co_return std::move(*refusal);
    }
    base::files::UniqueFd closer(fd);
    std::uint64_t rate = 0;
    // The rate is copied once, before the first suspension, so a change to the peer during the
    // transfer does not affect it.
    for (const auto& p : sim_.peers) {
        if (rest.rfind(p.stableID + "/", 0) == 0) rate = p.receiveRate;
    }
    // Beast reads only as much as the read buffer has room for: make room
    // for big reads. A slow receiver writes and waits after each read, as
    // long as the rate says; otherwise a piece is written once it is full.
    buf.reserve(256 << 10);
    std::vector<char> chunk(1 << 20);
    net::steady_timer pace(sock.get_executor());
    std::uint64_t received = 0;
    auto began = std::chrono::steady_clock::now();
    bool failed = false;
    while (!parser.is_done() && !failed) {
        if (rate) {
            // The due time is counted from the start, so delays do not add up. At 1000000 bytes
            // per second with 500000 received, the next read waits until 500 ms after began; the
            // first waits for nothing.
            pace.expires_at(began + std::chrono::microseconds(received * 1000000 / rate));
            co_await pace.async_wait(kAwaitTuple);
        }
        std::size_t got = 0;
        do {
            parser.get().body().data = chunk.data() + got;
            parser.get().body().size = chunk.size() - got;
            auto [ec, n] = co_await bhttp::async_read_some(sock, buf, parser, kAwaitTuple);
            (void)n;
            // Beast reports need_buffer when the room offered is full, which is progress here and
            // not a failure.
            if (ec == bhttp::error::need_buffer) ec = {};
            failed = static_cast<bool>(ec);
            // After a read, size holds the room left over. If 262144 bytes arrive in an empty
            // chunk of 1048576, 786432 remain and got becomes 262144.
            got = chunk.size() - parser.get().body().size;
        } while (!rate && !failed && got < chunk.size() && !parser.is_done());
        received += got;
        if (!failed && !base::files::writeAll(fd, chunk.data(), got)) {
            failed = true;
        }
    }
    if (failed) {
        // The sender went away or the disk failed: the receiver keeps nothing.
        ::unlink(path.c_str());
        keepAlive = false;
        co_return jsonRes(500, json::object{{"error", "receive " + name + ": transfer broke"}});
    }
    // The receiving peer's answer, relayed as it came.
    Res r{bhttp::status::ok, 11};
    r.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    r.body() = "{}\n";
    co_return r;
}

// Success means that the transfer has started, not that the file is stored: deliverBody does the
// copying and its later failures are not returned. Checks that can fail early are made here so
// that the caller hears of them.
base::Status Daemon::deliver(const Peer& from, std::string name, DeliverySource src) {
    if (!validFileName(name)) return base::Error::msg("invalid filename");
    if (auto st = base::files::makeDirs(inboxDir(), 0700); !st) return st;
    if (src.path.empty() && src.size == 0 && !src.content.empty()) {
        // Small inline content: the same bytes already waiting are kept once.
        std::ifstream f(inboxDir() + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        if (f && ss.str() == src.content) return {};
    }
    std::string finalName = name;
    std::error_code ec;
    // A name counts as taken if the finished file exists or if this same peer is still sending one
    // under it. The number goes up until both tests fail, so with the name and number 1 taken,
    // number 2 is used.
    for (int i = 1; fs::exists(inboxDir() + "/" + finalName, ec) ||
                    fs::exists(inboxDir() + "/" + finalName + "." + from.stableID + ".partial", ec);
         ++i) {
        finalName = base::files::numberedName(name, i);
    }
    std::string partial = inboxDir() + "/" + finalName + "." + from.stableID + ".partial";
    if (!src.path.empty() && ::access(src.path.c_str(), R_OK) != 0) {
        return base::Error::fromErrno("open " + src.path, errno);
    }
    // Claim the partial name now, so a second send at once picks another name.
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error::fromErrno("create " + partial, errno);
    ::close(fd);
    auto receiving = std::make_shared<Receiving>();
    receiving->name = name;
    receiving->started = base::timefmt::formatRFC3339Nano(base::timefmt::now());
    // The entry is listed before the coroutine starts; from then on deliverBody is responsible for
    // taking it out again.
    receiving_.push_back(receiving);
    net::co_spawn(ioc_,
                  deliverBody(partial, inboxDir() + "/" + finalName, std::move(src), receiving),
                  net::detached);
    return {};
}

net::awaitable<void> Daemon::deliverBody(std::string partial, std::string final,
                                         DeliverySource src, std::shared_ptr<Receiving> receiving) {
    // However the receive ends, it is no longer listed; a failed one leaves
    // without a notice, as the daemon's does.
    struct Unlist {
        std::vector<std::shared_ptr<Receiving>>& list;
        const Receiving* r;
        ~Unlist() {
            std::erase_if(list, [this](const auto& x) { return x.get() == r; });
        }
    } unlist{receiving_, receiving.get()};
    // There is no O_CREAT: deliver() has already made the file, and if it has been removed since,
    // the delivery ends here.
    int out = ::open(partial.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) co_return;
    base::files::UniqueFd outCloser(out);
    base::files::UniqueFd in;
    std::uint64_t total = src.content.size();
    if (!src.path.empty()) {
        in = base::files::UniqueFd(::open(src.path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!in || ::fstat(in.get(), &st) != 0) {
            ::unlink(partial.c_str());
            co_return;
        }
        total = static_cast<std::uint64_t>(st.st_size);
    } else if (src.size > 0) {
        total = src.size;
    }
    receiving->declared = static_cast<std::int64_t>(total);
    // Paced in tenths of a second when a rate is set.
    std::size_t step = src.rate > 0 ? std::max<std::uint64_t>(src.rate / 10, 1) : 1 << 20;
    std::vector<char> chunk(std::min<std::size_t>(step, 1 << 20));
    std::uint64_t done = 0;
    auto start = std::chrono::steady_clock::now();
    while (done < total) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - done));
        if (in) {
            ssize_t r = ::pread(in.get(), chunk.data(), n, static_cast<off_t>(done));
            if (r <= 0) break;
            n = static_cast<std::size_t>(r);
        } else if (!src.content.empty()) {
            std::memcpy(chunk.data(), src.content.data() + done, n);
        } else {
            // Generated bytes: a pattern a test can recompute from the offset.
            for (std::size_t i = 0; i < n; ++i) {
                std::uint64_t o = done + i;
                // The second term keeps the pattern from repeating every 256 bytes: offset 0 gives
                // 0, while offset 256 gives 33536 + 7, whose low byte is 7.
                chunk[i] = static_cast<char>((o * 131 + (o >> 8) * 7) & 0xff);
            }
        }
        if (!base::files::writeAll(out, chunk.data(), n)) {
            ::unlink(partial.c_str());
            co_return;
        }
        done += n;
        if (sim_.receiveProgress) {
            receiving->received = static_cast<std::int64_t>(done);
            auto now = std::chrono::steady_clock::now();
            // A zero lastNotice means none has been sent, so the first chunk is announced at once
            // and later notices are more than a second apart.
            if (receiving->lastNotice == std::chrono::steady_clock::time_point{} ||
                now - receiving->lastNotice > std::chrono::seconds(1)) {
                receiving->lastNotice = now;
                incomingNotice();
            }
        }
        if (src.rate > 0) {
            // The wait follows the write and is measured from the start: 250000 bytes at 100000
            // per second are due 2.5 seconds after it.
            auto due = start + std::chrono::microseconds(done * 1000000 / src.rate);
            net::steady_timer t(ioc_, due);
            co_await t.async_wait(kAwaitTuple);
        }
    }
    receiving->done = true;
    std::error_code ec;
    // Both names are in the same directory, so the rename makes the file appear in the inbox in
    // one step and waitingFiles() does not list it half written.
    fs::rename(partial, final, ec);
    if (!ec) {
        // The rename has to come first, because the woken waiters list the inbox again. The final
        // path is set before the notice so that the notice can carry it, and the entry is unlisted
        // only when this coroutine ends.
        arrival_.cancel();  // wake long polls
        receiving->finalPath = final;
        // The one notice of a receive that 1.84.0 and later send: the file
        // is whole, Received is 0 unless progress is counted.
        incomingNotice();
    }
}

net::awaitable<Res> Daemon::files(Req& req, const std::string& rest, const std::string& query,
                                  Local::socket& sock) {
    if (!sim_.haveNodeKey) co_return text(500, "Taildrop disabled; no storage directory");
    if (rest.empty()) {
        if (req.method() != bhttp::verb::get) co_return text(400, "want GET to list files");
        int waitsec = 0;
        if (auto p = query.find("waitsec="); p != std::string::npos) {
            // The value starts 8 characters after p, the length of "waitsec=". In "waitsec=30&x=1"
            // the ampersand is at 10, so 10 - 0 - 8 = 2 characters are taken; with no ampersand
            // the count is huge and substr stops at the end.
            std::string v = query.substr(p + 8, query.find('&', p) - p - 8);
            // An empty value lists at once, as the daemon does.
            if (v.empty()) v = "0";
            try {
                std::size_t used = 0;
                waitsec = std::stoi(v, &used);
                // stoi stops at the first character that is not a digit, so "5s" would pass as 5;
                // comparing the characters used with the length turns it into a 400. Text with no
                // number or one out of range throws by itself.
                if (used != v.size()) throw std::invalid_argument("x");
            } catch (...) {
                co_return text(400, "invalid waitsec");
            }
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitsec);
        // The inbox is looked at again after every wake, since a wake does not say which file came
        // or whether it is still there. With waitsec 0 or below the deadline has already passed
        // and the list is returned at once.
        while (waitingFiles().empty() && std::chrono::steady_clock::now() < deadline) {
            // The timer is set to the fixed deadline, so being woken early does not lengthen the
            // total wait.
            net::steady_timer timeout(ioc_, deadline);
            // A file arriving wakes every waiter; a client going away ends the wait.
            co_await (arrival_.async_wait(kAwaitTuple) || timeout.async_wait(kAwaitTuple) ||
                      sock.async_wait(Local::socket::wait_read, kAwaitTuple));
            if (!sock.is_open()) break;
            char b;
            // A result of 0 is the end of the stream, so the client has closed its side. MSG_PEEK
            // leaves a waiting byte in place for the next header read, and MSG_DONTWAIT keeps the
            // check from blocking the thread.
            if (::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
        }
        co_return jsonRes(200, filesJSON());
    }
    auto name = pathUnescape(rest);
    // The slash is looked for after unescaping, so a%2Fb is refused as well.
    if (!name || name->find('/') != std::string::npos) co_return text(400, "bad filename");
    std::string path = inboxDir() + "/" + *name;
    if (req.method() == bhttp::verb::delete_) {
        std::error_code ec;
        // The error code is ignored, so deleting a file that is already gone also answers 204.
        fs::remove(path, ec);
        co_return Res{bhttp::status::no_content, 11};
    }
    // The connection sends the bytes itself (sendfile), never through memory.
    Res r{bhttp::status::ok, 11};
    // The file is not opened here: if it is missing, sendWaitingFile finds that out and answers
    // 500.
    r.set("X-Tailsim-File", path);
    co_return r;
}

}  // namespace tailsim::detail
