/*
 * Checks the notice parser and the watcher at three depths: parseNotice on single lines, the
 * watcher fed by apply with times chosen by the test, and the watcher reading a real HTTP stream
 * from a scripted Unix socket server. The helpers build notices as JSON text, so the parsing code
 * runs in all of them. Only the last test calls Start and runs the io_context; the others need no
 * daemon and no waiting.
 */
#include "parcelbay/internal/tailscale/ipnbus.hpp"

#include "base/http_testing.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

namespace parcelbay::tailscale {
namespace {

namespace net = boost::asio;
using Clock = IPNBusWatcher::Clock;

// A notice as the daemon writes it, with the members around the list.
std::string notice(std::string_view incoming) {
    // The argument goes in as raw JSON, so a caller can pass a list, null or a value of the wrong
    // kind. ErrMessage is null here and must not count as a failure.
    return R"({"Version":"1.102.3","ErrMessage":null,"LoginFinished":null,"State":null,)"
           R"("Prefs":null,"NetMap":null,"Engine":null,"BrowseToURL":null,)"
           R"("FilesWaiting":{},"IncomingFiles":)" +
           std::string(incoming) + R"(,"DriveShares":null})";
}

std::string entry(std::string_view name, std::string_view started, long size, long received,
                  bool done = false) {
    // A finished entry also carries FinalPath, a member the parser does not read and has to pass
    // over.
    return R"({"Name":")" + std::string(name) + R"(","Started":")" + std::string(started) +
           R"(","DeclaredSize":)" + std::to_string(size) + R"(,"Received":)" +
           std::to_string(received) + (done ? R"(,"FinalPath":"/x","Done":true})" : "}");
}

std::vector<std::string> names(const std::vector<PartialFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) {
        out.push_back(f.Name + ":" + std::to_string(f.Received));
    }
    return out;
}

TEST(ParseNotice, ReadsTheListAndNothingElse) {
    auto n = parseNotice(notice("[" + entry("a b.jpg", "2026-12-31T09:00:00.5+01:00", -1, 7) + "]"));
    ASSERT_TRUE(n);
    ASSERT_TRUE(n->incoming);
    ASSERT_EQ(n->incoming->size(), 1u);
    const auto& f = n->incoming->front();
    EXPECT_EQ(f.Name, "a b.jpg");
    // The offset is taken off and the fraction kept: 09:00:00.5 at +01:00 is 08:00:00.5 in UTC.
    EXPECT_EQ(base::timefmt::formatRFC3339Nano(f.Started), "2026-12-31T08:00:00.5Z");
    EXPECT_EQ(f.DeclaredSize, -1);
    EXPECT_EQ(f.Received, 7);
    EXPECT_FALSE(f.Done);

    // A success with hasList false is a valid line without news on receiving, as with a null list;
    // that differs from "[]", which reports that nothing is arriving.
    struct Case {
        std::string line;
        bool ok;
        bool hasList;
    } cases[] = {
        {notice("[]"), true, true},  // none in progress
        {R"({"Version":"1","State":6,"DriveShares":null})", true, false},
        // A file name that looks like the member is no member.
        {R"({"OutgoingFiles":[{"Name":"\"IncomingFiles\":[]"}]})", true, false},
        {notice("null"), true, false},
        {notice("{}"), false, false},
        {notice(R"([{"Name":"x","Started":"yesterday"}])"), false, false},
        {notice(R"([{"Name":"x","Received":"12"}])"), false, false},
        {R"({"IncomingFiles":[})", false, false},
        {"not json", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = parseNotice(c.line);
        EXPECT_EQ(r.has_value(), c.ok);
        if (r) {
            EXPECT_EQ(r->incoming.has_value(), c.hasList);
        }
    }
    auto failed = parseNotice(R"({"Version":"1","ErrMessage":"IPN bus consumer fell behind; closing watch"})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->errMessage, "IPN bus consumer fell behind; closing watch");
}

TEST(IPNBusWatcher, ShowsFilesStillArrivingInStartOrder) {
    net::io_context ioc;
    // Start is never called, so the socket path is not used. The null logger covers the
    // constructor's replacement for it.
    IPNBusWatcher w(ioc.get_executor(), "/nonexistent.sock", nullptr);
    auto t0 = Clock::now();
    EXPECT_TRUE(w.Incoming(t0).empty());

    // Same start: by name. A finished file is no longer arriving.
    w.apply(notice("[" + entry("b.bin", "2026-12-31T08:00:01Z", 100, 10) + "," +
                   entry("a.bin", "2026-12-31T08:00:01Z", 100, 20) + "," +
                   entry("0.bin", "2026-12-31T08:00:00.9Z", 5, 5, true) + "," +
                   entry("z.bin", "2026-12-31T08:00:00.1Z", -1, 30) + "]"),
            t0);
    // z.bin started at .1 s and comes first; a.bin and b.bin tie at the next full second and go by
    // name. 0.bin would be second, but it is done.
    EXPECT_EQ(names(w.Incoming(t0)), (std::vector<std::string>{"z.bin:30", "a.bin:20", "b.bin:10"}));
    // A notice about something else changes nothing.
    w.apply(R"({"Version":"1","State":6})", t0);
    EXPECT_EQ(w.Incoming(t0).size(), 3u);
    // Each notice replaces the list.
    w.apply(notice("[" + entry("a.bin", "2026-12-31T08:00:01Z", 100, 90) + "]"), t0);
    EXPECT_EQ(names(w.Incoming(t0)), std::vector<std::string>{"a.bin:90"});
    // A receive the daemon stops reporting is taken for ended after a while.
    EXPECT_EQ(w.Incoming(t0 + IPNBusWatcher::kQuiet).size(), 1u);
    EXPECT_TRUE(w.Incoming(t0 + IPNBusWatcher::kQuiet + std::chrono::seconds(1)).empty());
    w.apply(notice("[]"), t0);
    EXPECT_TRUE(w.Incoming(t0).empty());
    w.apply(notice("[" + entry("c.bin", "2026-12-31T08:00:02Z", 1, 0) + "]"), t0);
    w.forget();
    EXPECT_TRUE(w.Incoming(t0).empty());
}

TEST(IPNBusWatcher, ReadsTheStreamLineByLineAndSkipsOverlongLines) {
    net::io_context ioc;
    std::string chunks;
    // Frames the text as one HTTP chunk: its size in hex, a line break, the data and a closing
    // line break.
    auto chunk = [&](const std::string& s) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", s.size());
        chunks += size + s + "\r\n";
    };
    // Were it read, its list (of the wrong kind) would be logged as unreadable.
    std::string huge = notice("{}");
    // Inserted right after the opening brace. The padding alone is as long as kMaxNoticeLine, so
    // with the other members the line is over the limit.
    huge.insert(1, R"("Padding":")" + std::string(kMaxNoticeLine, 'x') + R"(",)");
    // The newline matters, as the watcher applies a line only once it has seen its end.
    std::string good = notice("[" + entry("a.bin", "2026-12-31T08:00:00Z", 10, 4) + "]") + "\n";
    // Chunk borders fall inside lines on purpose. The first chunk holds a whole line and 1000
    // bytes of the huge one; the second ends the huge line and begins the good one; the third
    // completes it.
    chunk(R"({"Version":"1","State":6})" "\n" + huge.substr(0, 1000));
    chunk(huge.substr(1000) + "\n" + good.substr(0, 20));
    chunk(good.substr(20));
    // The stream stays open: no last chunk.
    base::http::testing::ScriptedUnixServer daemon(
        ioc, ::testing::TempDir() + "ipnbus-" + std::to_string(::getpid()) + ".sock",
        [&](const auto&) {
            return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n" +
                   chunks;
        });
    std::vector<std::string> logged;
    IPNBusWatcher w(ioc.get_executor(), daemon.path(),
                    [&](std::string_view m) { logged.emplace_back(m); });
    auto ctx = base::Context::background(ioc.get_executor());
    w.Start(ctx);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (w.Incoming().empty() && Clock::now() < deadline) {
        // Each turn is bounded to 50 ms, so the deadline is checked even when no handler becomes
        // ready.
        ioc.run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(names(w.Incoming()), std::vector<std::string>{"a.bin:4"});
    EXPECT_EQ(w.sessions(), 1u);
    ASSERT_EQ(daemon.seen.size(), 1u);
    // 8208 is 16 + 8192, the two bits of kWatchMask.
    EXPECT_EQ(daemon.seen[0].target(), "/localapi/v0/watch-ipn-bus?mask=8208");
    EXPECT_EQ(daemon.seen[0][boost::beast::http::field::host], "local-tailscaled.sock");
    EXPECT_EQ(daemon.seen[0]["Tailscale-Cap"], "142");
    // An empty log shows that the huge line was skipped unparsed. front() is evaluated only when
    // the check fails, so it is not called on an empty vector.
    EXPECT_TRUE(logged.empty()) << logged.front();
    ctx->cancel();
    // Lets the cancelled coroutine finish while the watcher, the server and the log vector it
    // refers to still exist.
    ioc.run_for(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace parcelbay::tailscale
