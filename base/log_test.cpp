/*
 * Checks the log records byte for byte or by pattern, and the threaded JSON logger against an
 * output that stalls. Temporary files stand in for the log stream in the simple cases; a pipe that
 * nobody reads at first plays the stalled disk.
 */
#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace base::log {
namespace {

// Starts from the beginning, as the stream's position is at the end after logging; fread returning
// 0 ends the loop.
std::string readAll(std::FILE* f) {
    std::rewind(f);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) {
        out.append(buf, n);
    }
    return out;
}

TEST(JsonLogger, KeyOrderAndTypes) {
    EXPECT_EQ(
        JsonLogger::format("T", "INFO", "http_request",
                           {{"method", "GET"},
                            {"path", "/a<b>"},
                            {"status", 404u},
                            {"latency_ms", std::int64_t{3}},
                            {"ok", false}}),
        R"({"time":"T","level":"INFO","msg":"http_request","method":"GET","path":"/a\u003cb\u003e",)"
        R"("status":404,"latency_ms":3,"ok":false})");
}

TEST(JsonLogger, OneLinePerRecordWithLocalTime) {
    std::FILE* f = std::tmpfile();
    JsonLogger logger(f);
    logger.info("manager_listening", {{"address", "127.0.0.1:1"}});
    // An error record returns only once it is written, and the info record was queued before it,
    // so both are in the file when it is read.
    logger.error("manager_stopped", {{"error", "boom"}});
    std::string text = readAll(f);
    std::fclose(f);
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(
            R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)","level":"INFO",)re"
            R"re("msg":"manager_listening","address":"127.0.0.1:1"\}\n)re"
            R"re(\{"time":"[^"]+","level":"ERROR","msg":"manager_stopped","error":"boom"\}\n)re")))
        << text;
}

// A log nobody reads for a while (a full pipe, a stalled disk) must not hold up
// the threads that log, and must still get every record, whole and in order.
TEST(JsonLogger, AStalledOutputHoldsUpNobodyAndLosesNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* out = ::fdopen(fds[1], "w");
    auto logger = std::make_unique<JsonLogger>(out);
    // Together roughly 330 KB, far below the 16 MiB at which info calls start to wait, so the
    // logging threads should finish with the pipe full.
    const std::string pad(1000, 'x');  // 300 records: several times what a pipe holds
    constexpr int kThreads = 3, kEach = 100;
    auto logging = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop goes on changing t while the
            // threads run.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    logger->info("http_request", {{"thread", t}, {"seq", i}, {"pad", pad}});
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
    });
    // Nobody reads yet; generous, so that only a logger that blocks fails.
    EXPECT_EQ(logging.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    std::string text;
    // The read returns 0, which ends this loop, only when the pipe's write end is closed.
    std::thread reader([&] {
        char buf[65536];
        while (ssize_t n = ::read(fds[0], buf, sizeof buf)) {
            if (n < 0) {
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
    });
    // All 300 records must be queued before the error record, so that it is the last line of the
    // output.
    logging.wait();
    logger->error("manager_stopped", {{"error", "boom"}});
    // The order matters: destroying the logger joins its writer while the stream is still open,
    // closing the stream then gives the reader its end of file, and only after the join may text
    // be read here.
    logger.reset();
    std::fclose(out);
    reader.join();
    ::close(fds[0]);

    // The sequence number expected next from each thread. Threads may interleave, but each one's
    // records must keep their order: with next at {3,0,1}, thread 0 must come with 3.
    std::vector<int> next(kThreads, 0);
    std::regex record(
        R"re(\{"time":"[^"]+","level":"INFO","msg":"http_request","thread":(\d),"seq":(\d+),"pad":"x{1000}"\})re");
    std::size_t pos = 0, lines = 0;
    std::string last;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "an unfinished last line";
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::smatch m;
        if (std::regex_match(line, m, record)) {
            int t = std::stoi(m[1]);
            EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t;
            ++lines;
        } else {
            // Only the closing error record should land here; a damaged info record would too, and
            // the count below would then fall short of 300.
            last = line;
        }
    }
    EXPECT_EQ(lines, std::size_t{kThreads * kEach});
    EXPECT_NE(last.find("\"msg\":\"manager_stopped\""), std::string::npos) << last;
}

TEST(TextLogger, DatePrefix) {
    std::FILE* f = std::tmpfile();
    TextLogger logger(f);
    logger.print("receive loop started");
    std::string text = readAll(f);
    std::fclose(f);
    // The match covers the whole text, so it also proves that print added exactly one line feed.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d receive loop started\n)")))
        << text;
}

}  // namespace
}  // namespace base::log
