#include "panelproxy/config.hpp"

#include <gtest/gtest.h>

namespace panelproxy {
namespace {

// The three messages tell which check refused an input: overall shape first, then dot segments,
// then single characters.
constexpr std::string_view kShape =
    "DEVICE_WEB_PATH_PREFIX must be / or an absolute path without a trailing slash";
constexpr std::string_view kSegment = "DEVICE_WEB_PATH_PREFIX contains an invalid path segment";
constexpr std::string_view kChar = "DEVICE_WEB_PATH_PREFIX contains an unsupported character";

TEST(NormalizePathPrefix, AcceptsAndRefuses) {
    struct Case {
        std::string_view in;
        std::string_view want;  // the prefix, or the error
        bool ok;
    };
    const Case cases[] = {
        {"/", "", true},
        {"  /device-web \t", "/device-web", true},
        {"/Admin_1/tail-Scale/X9", "/Admin_1/tail-Scale/X9", true},
        {"/device-web/", kShape, false},
        {"device-web", kShape, false},
        {"/a//b", kShape, false},
        {"/a?b", kShape, false},
        {"/a#b", kShape, false},
        {"/a\\b", kShape, false},
        {"", kShape, false},
        {"   ", kShape, false},
        {"/a/../b", kSegment, false},
        {"/./b", kSegment, false},
        {"/a.b", kChar, false},
        {"/caf\xc3\xa9", kChar, false},
        {"/ok/a b", kChar, false},
        {"/a.b/..", kChar, false},  // the first faulty segment decides
    };
    // The want column is read as the prefix or as the message depending on ok, so a row refused by
    // the wrong check fails as well.
    for (const auto& c : cases) {
        auto got = normalizePathPrefix(c.in);
        if (c.ok) {
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(*got, c.want) << c.in;
        } else {
            ASSERT_FALSE(got) << c.in;
            EXPECT_EQ(got.error().message(), c.want) << c.in;
        }
    }
}

TEST(ParseForwardProxy, AcceptsOnlyHostAndPort) {
    constexpr std::string_view kShapeErr =
        "TAILSCALE_HTTP_PROXY_URL must be an http URL containing only a host and port";
    struct Case {
        std::string_view in;
        std::string_view address;  // empty when refused for its shape
    };
    const Case cases[] = {
        {"http://tailscale:1055", "tailscale:1055"},
        {"HTTP://Tailscale:1055", "Tailscale:1055"},
        {"http://127.0.0.1", "127.0.0.1:80"},
        {"http://proxy:1055?x=1", "proxy:1055"},  // a query is not examined
        {"http://proxy:1055/", ""},
        {"http://user:pw@proxy:1055", ""},
        {"https://proxy:1055", ""},
        {"proxy:1055", ""},
        {"http://", ""},
    };
    for (const auto& c : cases) {
        auto got = parseForwardProxy(c.in);
        if (c.address.empty()) {
            ASSERT_FALSE(got) << c.in;
            EXPECT_EQ(got.error().message(), kShapeErr) << c.in;
        } else {
            ASSERT_TRUE(got) << c.in << ": " << got.error().message();
            EXPECT_EQ(proxyAddress(*got), c.address) << c.in;
        }
    }
    // A port that is not a number does not parse as a URL at all.
    for (std::string_view text : {"http://[::1", "http://127.0.0.1:10x5", "http://proxy:1055x",
                                  "http://proxy:-1"}) {
        auto bad = parseForwardProxy(text);
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().message().rfind("parse Tailscale HTTP proxy URL: ", 0), 0u)
            << text << ": " << bad.error().message();
    }
}

}  // namespace
}  // namespace panelproxy
