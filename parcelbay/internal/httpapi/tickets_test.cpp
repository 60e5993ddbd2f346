/*
 * Follows download tickets through their life with a clock moved by hand: the form of an id,
 * repeated lookups, the cap on live tickets and the place freed at expiry.
 */
#include "parcelbay/internal/httpapi/server.hpp"

#include <gtest/gtest.h>

#include <set>

namespace parcelbay::httpapi {
namespace {

using namespace std::chrono_literals;

TEST(DownloadTickets, LiveUntilExpiryAtMost128AndSweptWhenOld) {
    auto now = std::chrono::system_clock::time_point(1700000000s);
    // The clock captures now by reference, so adding to now moves time for the tickets.
    downloadTickets t(120s, [&] { return now; });
    auto first = t.issue("alice", "documents", "a.txt");
    ASSERT_TRUE(first);
    // 43 characters is the length of 32 bytes in unpadded URL-safe base64.
    EXPECT_EQ(first->id.size(), 43u);
    EXPECT_EQ(first->id.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(first->expiresAt, now + 120s);

    // Used again and again while it lives.
    now += 119s;
    for (int i = 0; i < 3; ++i) {
        auto hit = t.lookup(first->id);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->UID, "alice");
        EXPECT_EQ(hit->Name, "a.txt");
    }
    EXPECT_FALSE(t.lookup(""));
    EXPECT_FALSE(t.lookup(first->id + "/x"));

    std::set<std::string> ids{first->id};
    // Starts at 1 because the first ticket counts: 127 more make 128.
    for (int i = 1; i < 128; ++i) {
        auto more = t.issue("alice", "fallback", "b");
        ASSERT_TRUE(more) << i;
        ids.insert(more->id);
    }
    EXPECT_EQ(ids.size(), 128u);
    auto refused = t.issue("alice", "fallback", "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "too many pending downloads");

    // At its expiry the first is gone, and its place is free again.
    now += 1s;
    EXPECT_FALSE(t.lookup(first->id));
    // The other 127 were issued 119 seconds later and still live, so exactly one place is free:
    // "c" takes it and "d" is refused.
    EXPECT_TRUE(t.issue("alice", "fallback", "c"));
    EXPECT_FALSE(t.issue("alice", "fallback", "d"));
}

}  // namespace
}  // namespace parcelbay::httpapi
