// The daemon's IPN bus as the LocalAPI serves it (watch-ipn-bus): a stream of
// ipn.Notify objects, one a line, for as long as the watcher stays. Only the
// notices the programs use are simulated: files being received, and the
// first notice's state for a watcher that asks for it.
#include "tools/tailsim/daemon_impl.hpp"

namespace tailsim::detail {

namespace {

// NotifyWatchOpt bits the daemon checks before a stream starts.
constexpr std::uint64_t kInitialState = 1 << 1;
constexpr std::uint64_t kRateLimit = 1 << 8;
constexpr std::uint64_t kInProcessNoDisconnect = 1 << 16;
// The new-style bits that cannot be rate limited, in the order the daemon names them.
constexpr std::pair<std::uint64_t, const char*> kDeltaBits[] = {
    {1 << 12, "NotifyPeerChanges"},
    {1 << 13, "NotifyNoNetMap"},
    {1 << 14, "NotifyInitialStatus"},
    {1 << 15, "NotifyPeerPatches"},
};
// A watcher this many notices behind is dropped, as the daemon drops one
// whose queue is full.
constexpr std::size_t kMaxQueued = 128;

int stateNumber(const std::string& state) {
    static constexpr const char* kStates[] = {"NoState",  "InUseOtherUser", "NeedsLogin",
                                              "NeedsMachineAuth", "Stopped", "Starting",
                                              "Running"};
    for (int i = 0; i < 7; ++i) {
        if (state == kStates[i]) return i;
    }
    return 0;
}

// queryValue: the first value of a query parameter, percent-decoded.
std::optional<std::string> queryValue(const std::string& query, const std::string& key) {
    std::size_t at = 0;
    while (at <= query.size()) {
        auto end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string part = query.substr(at, end - at);
        auto eq = part.find('=');
        if (part.substr(0, eq) == key) {
            auto v = pathUnescape(eq == std::string::npos ? "" : part.substr(eq + 1));
            return v ? *v : "";
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::string chunk(const std::string& data) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

}  // namespace

json::object Daemon::notice(const std::string& session, std::optional<int> state,
                            const std::string& errMessage, bool filesWaiting,
                            const json::array* incoming) const {
    json::object n;
    n["Version"] = "1.102.3-tailsim";
    if (!session.empty()) n["SessionID"] = session;
    n["ErrMessage"] = errMessage.empty() ? json::value(nullptr) : json::value(errMessage);
    n["LoginFinished"] = nullptr;
    n["State"] = state ? json::value(*state) : json::value(nullptr);
    n["Prefs"] = nullptr;
    n["NetMap"] = nullptr;
    n["Engine"] = nullptr;
    n["BrowseToURL"] = nullptr;
    if (filesWaiting) n["FilesWaiting"] = json::object{};
    if (incoming) n["IncomingFiles"] = *incoming;
    n["DriveShares"] = nullptr;
    return n;
}

std::optional<Res> Daemon::watchBusRefusal(const std::string& query, std::uint64_t& mask) const {
    mask = 0;
    if (auto v = queryValue(query, "mask"); v && !v->empty()) {
        auto n = base::text::parseUint(*v);
        if (!n) return text(400, "bad mask");
        mask = *n;
    }
    if (mask & kInProcessNoDisconnect) {
        return text(400, "NotifyInProcessNoDisconnect is only valid for in-process IPN bus subscribers");
    }
    if (mask & kRateLimit) {
        std::vector<std::string> bad;
        for (auto [bit, name] : kDeltaBits) {
            if (mask & bit) bad.push_back(std::string("ipn.") + name);
        }
        if (!bad.empty()) {
            std::string names = bad[0];
            if (bad.size() > 1) {
                names = "(" + bad[0];
                for (std::size_t i = 1; i < bad.size(); ++i) names += " | " + bad[i];
                names += ")";
            }
            return text(400, "NotifyRateLimit is incompatible with new-style IPN bus subscription bits " +
                                 names);
        }
    }
    return std::nullopt;
}

void Daemon::broadcast(const json::object& n) {
    std::string line = base::json::encode(n);
    std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    for (auto& weak : watchers_) {
        auto w = weak.lock();
        if (w->fellBehind) continue;
        if (w->lines.size() >= kMaxQueued) {
            // What was queued is no longer worth sending: the watcher gets
            // one last notice instead, and its stream ends.
            w->lines.clear();
            w->lines.push_back(base::json::encode(
                notice("", std::nullopt, "IPN bus consumer fell behind; closing watch", false, nullptr)));
            w->fellBehind = true;
        } else {
            w->lines.push_back(line);
        }
        w->wake.cancel();
    }
}

void Daemon::incomingNotice() {
    // Never null: an empty list says that nothing is arriving.
    std::vector<const Receiving*> files;
    for (const auto& r : receiving_) files.push_back(r.get());
    std::stable_sort(files.begin(), files.end(),
                     [](const Receiving* a, const Receiving* b) { return a->started < b->started; });
    json::array list;
    for (const auto* r : files) {
        json::object f;
        f["Name"] = r->name;
        f["Started"] = r->started;
        f["DeclaredSize"] = r->declared;
        f["Received"] = r->received;
        if (!r->finalPath.empty()) f["FinalPath"] = r->finalPath;
        if (r->done) f["Done"] = true;
        list.push_back(std::move(f));
    }
    broadcast(notice("", std::nullopt, "", !waitingFiles().empty(), &list));
}

net::awaitable<void> Daemon::watchBus(Local::socket& sock, std::uint64_t mask) {
    auto w = std::make_shared<BusWatcher>(sock.get_executor());
    watchers_.push_back(w);
    if (mask & kInitialState) {
        w->lines.push_back(base::json::encode(
            notice(randomHex(8), stateNumber(sim_.backendState()), "", false, nullptr)));
    }
    // The header goes out at once, before any notice.
    std::string head =
        "HTTP/1.1 200 OK\r\n"
        "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'; script-src 'none'; "
        "script-src-elem 'none'; script-src-attr 'none'\r\n"
        "Content-Type: application/json\r\nTailscale-Cap: 142\r\n"
        "Tailscale-Version: 1.102.3-tailsim\r\nX-Content-Type-Options: nosniff\r\n"
        "X-Frame-Options: DENY\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto [hec, hn] = co_await net::async_write(sock, net::buffer(head), kAwaitTuple);
    (void)hn;
    if (hec) co_return;
    for (;;) {
        while (!w->lines.empty()) {
            std::string data = chunk(w->lines.front());
            w->lines.pop_front();
            if (w->lines.empty() && w->fellBehind) data += "0\r\n\r\n";
            auto [ec, n] = co_await net::async_write(sock, net::buffer(data), kAwaitTuple);
            (void)n;
            if (ec) co_return;
        }
        if (w->fellBehind) co_return;
        w->wake.expires_at(net::steady_timer::time_point::max());
        co_await (w->wake.async_wait(kAwaitTuple) ||
                  sock.async_wait(Local::socket::wait_read, kAwaitTuple));
        if (w->lines.empty()) {
            // The watcher spoke or left: what it sends is not read, and its
            // leaving ends the stream.
            char b[512];
            ssize_t got = ::recv(sock.native_handle(), b, sizeof b, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) co_return;
        }
    }
}

}  // namespace tailsim::detail
