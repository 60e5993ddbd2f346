/*
 * Follows the daemon's notice stream and keeps its latest list of incoming files. Start launches
 * run, which calls watch for one stream after another and waits between them; watch cuts the body
 * into lines and hands each to apply, which parses it and replaces the list. Incoming reads that
 * list from the caller's side, so the list, its time and the stream count are guarded by mu_. A
 * stream's end clears the list, because the next stream does not repeat receives already under
 * way.
 */
#include "parcelbay/internal/tailscale/ipnbus.hpp"
#include "parcelbay/internal/tailscale/localapi.hpp"

#include "base/http_wire.hpp"
#include "base/io_tokens.hpp"
#include "base/json_read.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>

namespace parcelbay::tailscale {

namespace {

namespace net = boost::asio;
namespace json = boost::json;
using namespace net::experimental::awaitable_operators;
using base::Error;

// Reopening a stream that ended: at once after a stream that worked, then
// waiting longer each time the daemon stays away.
constexpr auto kFirstRetry = std::chrono::seconds(1);
// With doubling from one second the waits run 1, 2, 4, 8, 16, then 30, since 32 is cut to this
// cap.
constexpr auto kMaxRetry = std::chrono::seconds(30);

base::Result<PartialFile> partialFile(const json::value& v) {
    if (!v.is_object()) {
        return base::json::typeError("IncomingFiles", "ipn.PartialFile");
    }
    PartialFile f;
    std::string started;
    auto st = base::json::readMembers(
        v.get_object(),
        {base::json::field("Name", f.Name), base::json::field("Started", started),
         base::json::field("DeclaredSize", f.DeclaredSize),
         base::json::field("Received", f.Received), base::json::field("Done", f.Done)});
    if (!st) {
        return st.error();
    }
    // An empty Started leaves the default time in place; a text that does not parse fails the
    // entry, and with it the whole notice.
    if (!started.empty()) {
        auto t = base::timefmt::parseRFC3339(started);
        if (!t) {
            return base::json::typeError("Started", "time.Time");
        }
        f.Started = *t;
    }
    return f;
}

// Name breaks ties between equal start times, so files that started together keep a steady order
// from one call to the next.
bool before(const PartialFile& a, const PartialFile& b) {
    if (a.Started.seconds != b.Started.seconds) {
        return a.Started.seconds < b.Started.seconds;
    }
    if (a.Started.nanos != b.Started.nanos) {
        return a.Started.nanos < b.Started.nanos;
    }
    return a.Name < b.Name;
}

// waitFor returns after d or when ctx ends.
net::awaitable<void> waitFor(base::ContextPtr ctx, std::chrono::steady_clock::duration d) {
    // Whichever finishes first cancels the other, so a cancelled context does not sit out a wait
    // of up to 30 seconds.
    net::steady_timer t(ctx->executor(), d);
    co_await (t.async_wait(base::io::kAwaitTuple) || ctx->wait());
}

}  // namespace

base::Result<Notice> parseNotice(std::string_view line) {
    Notice n;
    // Most notices are about other things (peers, health, sends): only a line
    // that names one of the members read here is parsed. A member name in
    // quotes and followed by a colon cannot occur inside a string value,
    // whose quotes are escaped.
    bool files = line.find("\"IncomingFiles\":") != std::string_view::npos;
    // The pattern includes the opening quote of the value, so the usual "ErrMessage":null does not
    // cause a parse.
    bool failure = line.find("\"ErrMessage\":\"") != std::string_view::npos;
    if (!files && !failure) {
        // Only the first non-blank character is looked at, which keeps the common case cheap: a
        // line that starts with a brace counts as a notice without news.
        if (base::text::trimSpace(line).starts_with('{')) {
            return n;
        }
        return Error::msg("watch-ipn-bus: a line that is no notice");
    }
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (ec) {
        return Error::msg("watch-ipn-bus: " + ec.message());
    }
    if (!v.is_object()) {
        return Error::msg("watch-ipn-bus: a line that is no notice");
    }
    // Stays unset when the member is absent or null, which apply takes as no news; an empty array
    // sets it to an empty list, which clears what was known.
    std::optional<std::vector<PartialFile>> incoming;
    auto readList = [&incoming](const json::value& m, std::string_view key) -> base::Status {
        if (!m.is_array()) {
            return base::json::typeError(key, "[]ipn.PartialFile");
        }
        std::vector<PartialFile> out;
        for (const auto& e : m.get_array()) {
            auto f = partialFile(e);
            if (!f) {
                return f.error();
            }
            out.push_back(std::move(*f));
        }
        // Assigned only after every entry was read, so a bad entry never leaves a shortened list
        // behind.
        incoming = std::move(out);
        return {};
    };
    auto st = base::json::readMembers(
        v.get_object(),
        {base::json::field("ErrMessage", n.errMessage), {"IncomingFiles", readList}});
    if (!st) {
        return st.error();
    }
    n.incoming = std::move(incoming);
    return n;
}

IPNBusWatcher::IPNBusWatcher(net::any_io_executor ex, std::string socketPath, Logger log)
    : log_(std::move(log)) {
    base::http::ClientOptions opts;
    opts.unixSocket = std::move(socketPath);
    http_ = std::make_shared<base::http::Client>(std::move(ex), std::move(opts));
    if (!log_) {
        log_ = [](std::string_view) {};
    }
}

void IPNBusWatcher::Start(base::ContextPtr ctx) {
    // Taken before the call below, which moves ctx away. The coroutine works on this object's
    // members, so the watcher must outlive it: cancel ctx and let the executor finish before
    // destroying the watcher.
    auto ex = ctx->executor();
    base::spawnLogged(ex, run(std::move(ctx)), log_, "Taildrop progress watcher");
}

std::vector<PartialFile> IPNBusWatcher::Incoming(Clock::time_point now) const {
    std::vector<PartialFile> out;
    {
        std::lock_guard lock(mu_);
        // Only a notice that carries a list renews updated_. At exactly 30 seconds the files are
        // still shown; past that they are not.
        if (now - updated_ > kQuiet) {
            return out;
        }
        for (const auto& f : files_) {
            if (!f.Done) {
                out.push_back(f);
            }
        }
    }
    std::sort(out.begin(), out.end(), before);
    return out;
}

void IPNBusWatcher::apply(std::string_view line, Clock::time_point now) {
    auto n = parseNotice(line);
    if (!n) {
        // The earlier list is kept: an unreadable line says nothing about whether those files
        // still arrive.
        log_("Taildrop progress watcher skipped a notice: " + n.error().message());
        return;
    }
    if (!n->errMessage.empty()) {
        log_("Taildrop progress watcher: tailscaled says: " + n->errMessage);
    }
    if (n->incoming) {
        std::lock_guard lock(mu_);
        files_ = std::move(*n->incoming);
        updated_ = now;
    }
}

void IPNBusWatcher::forget() {
    std::lock_guard lock(mu_);
    files_.clear();
}

std::uint64_t IPNBusWatcher::sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
}

net::awaitable<void> IPNBusWatcher::run(base::ContextPtr ctx) {
    std::chrono::steady_clock::duration retry = kFirstRetry;
    std::string lastFailure;
    while (!ctx->done()) {
        // The status from watch cannot tell a refused connection from a stream that broke after
        // hours of work. A changed count can, since it rises only when the daemon accepted a
        // stream.
        std::uint64_t opened = sessions();
        auto st = co_await watch(ctx);
        forget();
        if (ctx->done()) {
            break;
        }
        bool worked = sessions() != opened;
        if (worked) {
            retry = kFirstRetry;
        }
        // One line per outage, not one per attempt.
        std::string failure = st ? std::string("the stream ended") : st.error().message();
        if (failure != lastFailure || worked) {
            log_("Taildrop progress watcher waiting for tailscaled: " + failure);
            lastFailure = failure;
        }
        co_await waitFor(ctx, retry);
        // The doubling comes after the wait, so the first failure following a stream that worked
        // also waits one second.
        if (!worked) {
            retry = std::min<std::chrono::steady_clock::duration>(retry * 2, kMaxRetry);
        }
    }
}

net::awaitable<base::Status> IPNBusWatcher::watch(base::ContextPtr ctx) {
    auto resp = co_await http_->send(
        localAPIRequest(base::http::Verb::get,
                        "/localapi/v0/watch-ipn-bus?mask=" + std::to_string(kWatchMask)),
        ctx);
    if (!resp) {
        co_return resp.error();
    }
    auto& r = **resp;
    if (r.status() != 200) {
        co_return co_await localAPIResponseError(r);
    }
    {
        std::lock_guard lock(mu_);
        ++sessions_;
    }
    std::string line;
    bool skipping = false;  // the rest of a line over the limit
    std::vector<char> buf(64 << 10);
    for (;;) {
        auto n = co_await r.readSome(buf.data(), buf.size());
        if (!n) {
            co_return n.error();
        }
        // A last line without its newline is dropped here, as it may be cut short.
        if (*n == 0) {
            co_return base::Status{};
        }
        std::string_view chunk(buf.data(), *n);
        // A chunk can hold several lines, or a piece of one; line and skipping carry the
        // unfinished part over to the next read.
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            auto piece = chunk.substr(0, nl);
            if (!skipping) {
                // Checked before appending, so the buffer never holds more than kMaxNoticeLine
                // bytes however long the line grows.
                if (line.size() + piece.size() > kMaxNoticeLine) {
                    skipping = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(piece);
                }
            }
            if (nl == std::string_view::npos) {
                break;
            }
            if (!skipping && !base::text::trimSpace(line).empty()) {
                apply(line, Clock::now());
            }
            line.clear();
            skipping = false;
            chunk.remove_prefix(nl + 1);
        }
    }
}

}  // namespace parcelbay::tailscale
