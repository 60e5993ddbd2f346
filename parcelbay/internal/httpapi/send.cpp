// Sending a file from the browser to another device: the device list and the
// upload streamed straight into the daemon, one send at a time.
#include "base/text.hpp"
#include "parcelbay/internal/httpapi/common.hpp"

namespace parcelbay::httpapi {

namespace {

// Applied twice: to the declared Content-Length before the slot is taken, and by LimitedBody to
// the bytes really read, since a request that declares no length passes the first check.
constexpr std::uint64_t kMaxSendBytes = 68719476736ULL;  // 64 GiB
constexpr std::size_t kMaxTargetID = 128;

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

// The cheap checks (owner, name, target, declared size) run before the send slot is taken, so a
// bad request never blocks another send.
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
    // A plain bool without a lock. There is no co_await between this test and the set below, so
    // coroutines sharing one thread cannot both get past it; keep it that way.
    if (sendBusy_) {
        writeError(w, 409, "another Taildrop transfer is in progress");
        co_return;
    }
    sendBusy_ = true;
    // Given back however the handler ends, exceptions included.
    struct Release {
        bool& busy;
        ~Release() { busy = false; }
    } release{sendBusy_};

    bool found = false;
    {
        // The time limit covers only this lookup. The block ends the context and the device list
        // before the upload, which runs under the request's own context and may take far longer.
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
    base::http::LimitedBody body(req.body(), kMaxSendBytes, "file is too large");
    // -1 marks a length that was not declared. The cast cannot overflow, as a declared value is at
    // most kMaxSendBytes here. A request without a body is set to 0, so an empty file has a known
    // size.
    std::int64_t size = declared ? static_cast<std::int64_t>(*declared) : -1;
    if (!req.hasBody()) {
        size = 0;
    }
    auto st = co_await config_.Tailnet->PushFile(req.context(), target, name, size, &body);
    if (!st) {
        // Going over the limit shows up as a failed push, so the body is asked first whether it
        // was the cause; otherwise an oversized file would be reported as a 502.
        if (body.exceeded()) {
            writeError(w, 413, "file is too large");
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

}  // namespace parcelbay::httpapi
