#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

namespace base::log {
namespace {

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

TEST(TextLogger, DatePrefix) {
    std::FILE* f = std::tmpfile();
    TextLogger logger(f);
    logger.print("receive loop started");
    std::string text = readAll(f);
    std::fclose(f);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d receive loop started\n)")))
        << text;
}

}  // namespace
}  // namespace base::log
