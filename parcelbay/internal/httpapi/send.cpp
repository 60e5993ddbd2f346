// Sending a file from the browser to another device: the device list and the
// upload streamed straight into the daemon, one send at a time.
#include "base/io_tokens.hpp"
#include "base/text.hpp"
#include "parcelbay/internal/httpapi/common.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace parcelbay::httpapi {

namespace {

constexpr std::uint64_t kMaxSendBytes = 68719476736ULL;  // 64 GiB
constexpr std::size_t kMaxTargetID = 128;
constexpr std::size_t kMaxSendID = 128;
// How long a cancel waits for the cancelled send to give the slot back.
constexpr auto kCancelWait = 5s;

// countedBody passes the body on and counts what it handed over: what the
// owner sees as sent is what Tailscale has taken, not what waits in the
// sockets between the browser and this service.
class countedBody final : public base::http::BodyReader {
public:
    countedBody(base::http::BodyReader& inner, std::uint64_t& count)
        : inner_(inner), count_(count) {}
    net::awaitable<base::Result<std::size_t>> readSome(char* dst, std::size_t n) override {
        co_return counted(co_await inner_.readSome(dst, n));
    }
    void setDeadline(base::http::Deadline t) override { inner_.setDeadline(t); }
    bool spliceable() const override { return inner_.spliceable(); }
    net::awaitable<base::Result<std::size_t>> spliceTo(int pipeFd, std::size_t n) override {
        co_return counted(co_await inner_.spliceTo(pipeFd, n));
    }

private:
    base::Result<std::size_t> counted(base::Result<std::size_t> r) {
        if (r) {
            count_ += *r;
        }
        return r;
    }

    base::http::BodyReader& inner_;
    std::uint64_t& count_;
};

// sendID is the optional name the browser gives a send; nothing when it is too long.
std::optional<std::string> sendID(const Request& req) {
    std::string id(base::text::trimSpace(req.queryValue("id").value_or("")));
    if (id.size() > kMaxSendID) {
        return std::nullopt;
    }
    return id;
}

// rfc3339Text writes a time as received, in its own offset, with the
// fraction only when it is not zero and without trailing zeros.
std::string rfc3339Text(std::string_view t) {
    // For example "10:00:00.1200+02:00" becomes "10:00:00.12+02:00": the digits end at "+", last
    // steps back over two zeros, and only those two are erased.
    std::string out(t);
    auto dot = out.find('.');
    if (dot != std::string::npos) {
        auto end = out.find_first_not_of("0123456789", dot + 1);
        if (end == std::string::npos) {
            end = out.size();
        }
        auto last = end;
        while (last > dot + 1 && out[last - 1] == '0') {
            --last;
        }
        // All digits were zeros, so the dot goes as well: "10:00:00.000z" ends as "10:00:00Z".
        if (last == dot + 1) {
            last = dot;
        }
        out.erase(last, end - last);
    }
    for (auto& c : out) {
        if (c == 'z' || c == 't') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

}  // namespace

// The owner check and the device list share one deadline, so a slow check leaves less time for the
// list.
net::awaitable<void> Server::serveTargets(Request& req, ResponseWriter& w, std::string uid) {
    auto ctx = base::Context::withTimeout(req.context(), kOwnerCheckLimit);
    auto owner = co_await config_.Policy->RequireOwner(ctx, uid);
    if (!owner) {
        writeError(w, 403, owner.error().message());
        co_return;
    }
    auto targets = co_await config_.Tailnet->Targets(ctx);
    if (!targets) {
        // This failure alone gets a 409 and a reason header, so the browser can tell a disabled
        // feature from a list that could not be fetched.
        if (tailscale::IsTaildropDisabled(targets.error())) {
            w.header().set("X-Taildrop-Reason", "send-files-disabled");
            writeError(w, 409, "Tailscale Send Files is not enabled for this tailnet");
        } else {
            writeError(w, 503, "Taildrop targets are unavailable");
        }
        co_return;
    }
    boost::json::array list;
    for (const auto& t : *targets) {
        // Such entries cannot be sent to or shown: serveSend matches on StableID, and front()
        // below needs at least one address.
        if (!t.Node || t.Node->StableID.empty() || t.Node->Addresses.empty()) {
            continue;
        }
        const auto& n = *t.Node;
        std::string name(base::text::trimSpace(n.ComputedName));
        if (name.empty()) {
            // The fallback drops one trailing dot, so "laptop.tail." is shown as "laptop.tail". If
            // both names are blank the entry is still listed, with an empty name.
            name = std::string(base::text::trimSpace(n.Name));
            if (!name.empty() && name.back() == '.') {
                name.pop_back();
            }
        }
        boost::json::object o;
        o["id"] = n.StableID;
        o["name"] = name;
        o["address"] = n.Addresses.front().addr.toString();
        if (n.Online) {
            o["online"] = *n.Online;
        } else {
            // Null means the state is not known, which is different from false. An unset LastSeen,
            // by contrast, leaves its key out altogether.
            o["online"] = nullptr;
        }
        if (n.LastSeen) {
            o["lastSeen"] = n.LastSeenText.empty()
                                ? base::timefmt::formatRFC3339Nano(*n.LastSeen)
                                : rfc3339Text(n.LastSeenText);
        }
        list.push_back(std::move(o));
    }
    writeJSON(w, 200, boost::json::object{{"targets", std::move(list)}});
}

net::awaitable<void> Server::serveSend(Request& req, ResponseWriter& w, std::string uid) {
    if (!co_await ownerOrForbidden(req, w, uid)) {
        co_return;
    }
    std::string name = req.queryValue("name").value_or("");
    if (!storage::ValidateFilename(name)) {
        writeError(w, 400, "invalid filename");
        co_return;
    }
    std::string target(base::text::trimSpace(req.queryValue("target").value_or("")));
    if (target.empty() || target.size() > kMaxTargetID) {
        writeError(w, 400, "invalid Taildrop target");
        co_return;
    }
    auto declared = req.contentLength();
    if (declared && *declared > kMaxSendBytes) {
        writeError(w, 413, "file is too large");
        co_return;
    }
    auto id = sendID(req);
    if (!id) {
        writeError(w, 400, "invalid Taildrop transfer id");
        co_return;
    }
    if (send_) {
        writeError(w, 409, "another Taildrop transfer is in progress");
        co_return;
    }
    auto running = std::make_shared<runningSend>();
    running->id = std::move(*id);
    running->name = name;
    running->target = target;
    running->size = declared ? static_cast<std::int64_t>(*declared) : -1;
    // Ends with the request, or earlier when the owner cancels the send.
    running->ctx = base::Context::withTimeout(req.context(), base::Context::Clock::duration::max());
    send_ = running;
    // Given back however the handler ends, exceptions included.
    struct Release {
        std::shared_ptr<runningSend>& slot;
        ~Release() { slot.reset(); }
    } release{send_};

    bool found = false;
    {
        auto ctx = base::Context::withTimeout(req.context(), kOwnerCheckLimit);
        auto targets = co_await config_.Tailnet->Targets(ctx);
        if (!targets) {
            writeError(w, 503, "Taildrop targets are unavailable");
            co_return;
        }
        for (const auto& t : *targets) {
            if (t.Node && t.Node->StableID == target) {
                found = true;
                break;
            }
        }
    }
    if (!found) {
        writeError(w, 400, "Taildrop target is no longer available");
        co_return;
    }
    base::http::LimitedBody limited(req.body(), kMaxSendBytes, "file is too large");
    countedBody body(limited, running->sent);
    std::int64_t size = declared ? static_cast<std::int64_t>(*declared) : -1;
    if (!req.hasBody()) {
        size = 0;
    }
    auto st = co_await config_.Tailnet->PushFile(running->ctx, target, name, size, &body);
    if (!st) {
        if (limited.exceeded()) {
            writeError(w, 413, "file is too large");
        } else if (running->ctx->done() && !req.context()->done()) {
            writeError(w, 409, "Taildrop transfer was cancelled");
        } else {
            writeError(w, 502, "Tailscale could not send the file");
        }
        co_return;
    }
    boost::json::object o;
    o["name"] = name;
    o["sent"] = true;
    writeJSON(w, 200, o);
}

// serveSendProgress tells the owner how far the running send has come.
net::awaitable<void> Server::serveSendProgress(Request& req, ResponseWriter& w, std::string uid) {
    if (!co_await ownerOrForbidden(req, w, uid)) {
        co_return;
    }
    boost::json::object o;
    o["active"] = send_ != nullptr;
    if (send_) {
        o["id"] = send_->id;
        o["name"] = send_->name;
        o["target"] = send_->target;
        if (send_->size >= 0) {
            o["size"] = send_->size;
        } else {
            o["size"] = nullptr;
        }
        o["sent"] = send_->sent;
    }
    writeJSON(w, 200, o);
}

// serveSendCancel ends the running send (the one with the given id, when one
// is given) and answers once the slot is free again, so that the next send
// the owner starts is taken. The sockets between the browser and this service
// hold megabytes a stopped browser has already written: waiting for the
// connection to end would keep the slot for as long as they take to drain.
net::awaitable<void> Server::serveSendCancel(Request& req, ResponseWriter& w, std::string uid) {
    if (!co_await ownerOrForbidden(req, w, uid)) {
        co_return;
    }
    auto id = sendID(req);
    if (!id) {
        writeError(w, 400, "invalid Taildrop transfer id");
        co_return;
    }
    auto running = send_;
    if (running && (id->empty() || running->id == *id)) {
        running->ctx->cancel();
        net::steady_timer pause(co_await net::this_coro::executor);
        auto until = std::chrono::steady_clock::now() + kCancelWait;
        while (send_ == running && std::chrono::steady_clock::now() < until &&
               !req.context()->done()) {
            pause.expires_after(10ms);
            co_await pause.async_wait(base::io::kAwaitTuple);
        }
        if (send_ == running) {
            writeError(w, 503, "the cancelled Taildrop transfer has not ended yet");
            co_return;
        }
    }
    w.writeHeader(204);
}

}  // namespace parcelbay::httpapi
