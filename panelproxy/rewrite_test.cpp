#include "panelproxy/rewrite.hpp"

#include <gtest/gtest.h>

namespace panelproxy {
namespace {

TEST(SessionCookie, AcceptedFormMovesUnderThePrefix) {
    const std::string upstream =
        "TS-Web-Session=ts-web-abc; Path=/; Expires=Wed, 14 Jan 2027 10:00:00 GMT; HttpOnly; "
        "SameSite=Strict";
    auto https = sanitizeTailscaleSessionCookie(upstream, true, "/device-web/");
    ASSERT_TRUE(https);
    EXPECT_EQ(*https,
              "TS-Web-Session=ts-web-abc; Path=/device-web/; Expires=Thu, 14 Jan 2027 10:00:00 GMT; "
              "HttpOnly; Secure; SameSite=Strict");
    auto http = sanitizeTailscaleSessionCookie(upstream, false, "/");
    ASSERT_TRUE(http);
    EXPECT_EQ(http->find("Secure"), std::string::npos);

    // The rule reads the attributes as the cookie parser gives them: in any
    // case, the unknown ones dropped.
    auto odd = sanitizeTailscaleSessionCookie(
        "TS-Web-Session=v; path=/; HTTPONLY; samesite=STRICT; Max-Age=-3; Expires=soon; Foo=bar; "
        "Partitioned",
        false, "/x/");
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, "TS-Web-Session=v; Path=/x/; Max-Age=0; HttpOnly; SameSite=Strict; Partitioned");
}

// Each line breaks one requirement: SameSite must be Strict, Path must be exactly "/", HttpOnly
// must be present, Domain must be absent, and the cookie name is matched with its case, although
// attribute names are not.
TEST(SessionCookie, RefusedForms) {
    for (std::string_view line : {
             "TS-Web-Session=v; Path=/; HttpOnly; SameSite=Lax",
             "TS-Web-Session=v; Path=/; HttpOnly",
             "TS-Web-Session=v; Path=/; HttpOnly; SameSite=Strict; Domain=example.com",
             "TS-Web-Session=v; Path=/api; HttpOnly; SameSite=Strict",
             "TS-Web-Session=v; SameSite=Strict; HttpOnly",
             "TS-Web-Session=v; Path=/; SameSite=Strict",
             "_gorilla_csrf=v; Path=/; HttpOnly; SameSite=Strict",
             "ts-web-session=v; Path=/; HttpOnly; SameSite=Strict",
             "TS-Web-Session",
             "",
         }) {
        EXPECT_FALSE(sanitizeTailscaleSessionCookie(line, true, "/device-web/")) << line;
    }
}

// Gives every redirect case the same https browser origin and plain http target on port 5252, so
// only the prefix varies.
RequestMeta meta(std::string prefix) {
    RequestMeta m;
    m.scheme = "https";
    m.host = "app.example.com";
    m.pathPrefix = std::move(prefix);
    m.target = boost::urls::url("http://100.64.0.1:5252");
    return m;
}

TEST(Location, RewrittenOrRefused) {
    struct Case {
        std::string_view prefix;
        std::string_view in;
        std::string_view want;  // the new value, or the error
    };
    constexpr std::string_view kTarget = "upstream redirect escaped the Device Web target";
    constexpr std::string_view kOrigin = "upstream redirect escaped the Device Web origin";
    constexpr std::string_view kInvalid = "invalid upstream redirect";
    const Case cases[] = {
        {"/device-web", "/login?next=%2Fa&b=1", "/device-web/login?next=%2Fa&b=1"},
        {"/device-web", "/", "/device-web/"},
        {"", "/login?x=1", "/login?x=1"},
        {"", "/", "/"},
        {"/device-web", "http://100.64.0.1:5252/a/b?q#f",
         "https://app.example.com/device-web/a/b?q#f"},
        {"/device-web", "HTTP://100.64.0.1:5252", "https://app.example.com/device-web/"},
        {"/device-web", "/a%20b", "/device-web/a%20b"},
        {"", "/a%2Fb", "/a%2Fb"},
        {"/device-web", "http://100.64.0.1:8080/", kTarget},
        {"/device-web", "https://100.64.0.1:5252/", kTarget},
        {"/device-web", "http://evil.example/", kTarget},
        {"/device-web", "//100.64.0.1:5252/x", kTarget},  // has a host, but no scheme
        {"/device-web", "//", kOrigin},
        {"/device-web", "login", kOrigin},
        {"/device-web", "http:/x", kOrigin},
        {"/device-web", "/a\\b", kInvalid},
        {"/device-web", "/a\tb", kInvalid},
        {"/device-web", "/a\r\nb", kInvalid},
        {"/device-web", "", kInvalid},
        {"/device-web", "http://u:p@100.64.0.1:5252/", kInvalid},
        // Dot segments, escaped or not, are resolved before the prefix goes in
        // front; one that climbs above the root would leave the prefix.
        {"/device-web", "/a/%2E%2e/b?q", "/device-web/b?q"},
        {"/device-web", "/a/./b/.", "/device-web/a/b/"},
        {"/device-web", "/a/..", "/device-web/"},
        {"/device-web", "/a/.%2e/%2e/c", "/device-web/c"},
        {"/device-web", "http://100.64.0.1:5252/a/%2e%2E/b", "https://app.example.com/device-web/b"},
        {"/device-web", "/%2e%2e/x", kOrigin},
        {"/device-web", "/..", kOrigin},
        {"/device-web", "/a/../../x", kOrigin},
        {"/device-web", "/%2E./x", kOrigin},
        {"/device-web", "http://100.64.0.1:5252/%2e%2e/x", kTarget},
        // Bytes a URL may not hold raw are escaped, as a browser would.
        {"/device-web", "/\xc3\xa9", "/device-web/%C3%A9"},
        {"", "/\xc3\xa9?q=\xc3\xa9#\xff", "/%C3%A9?q=%C3%A9#%FF"},
        {"/device-web", "/a b?c=\"d\"", "/device-web/a%20b?c=%22d%22"},
        {"/device-web", "http://100.64.0.1:5252/\xc3\xa9", "https://app.example.com/device-web/%C3%A9"},
        {"/device-web", "http://\xc3\xa9/", kTarget},
    };
    for (const auto& c : cases) {
        auto m = meta(std::string(c.prefix));
        auto got = rewriteLocation(c.in, &m);
        EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.in;
    }
    auto noHost = meta("");
    noHost.host.clear();
    auto got = rewriteLocation("/x", &noHost);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "missing proxy response metadata");
}

// Members are sorted by byte, so capitals come first, and of the two "b" members the last wins.
// The number keeps its spelling 1.50, which a round trip through a double would lose.
TEST(NodeData, PrefixSetMembersSortedAndCompact) {
    auto got = rewriteNodeDataBody(
        "{ \"b\" : [1, {\"x\" : \"<a & b>\"}],\n \"URLPrefix\": \"\", \"A\": 1.50, \"b\": \"last\","
        " \"s\": \"\xe2\x80\xa8\" }",
        "/device-web");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "{\"A\":1.50,\"URLPrefix\":\"/device-web\",\"b\":\"last\",\"s\":\"\\u2028\"}");
    // Nested values are compacted as well, and "<" is escaped inside them.
    auto nested = rewriteNodeDataBody("{\"URLPrefix\":\"x\",\"d\":{\"k\" : [ \"<\" , 2 ]}}", "");
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested, "{\"URLPrefix\":\"\",\"d\":{\"k\":[\"\\u003c\",2]}}");
}

TEST(NodeData, Refusals) {
    for (std::string_view body : {"[]", "1", "{\"URLPrefix\":\"\"} x", "{", "\"s\""}) {
        auto got = rewriteNodeDataBody(body, "/p");
        ASSERT_FALSE(got) << body;
        EXPECT_EQ(got.error().message(), "parse Tailscale node data response") << body;
    }
    // null counts as a document without members, so it gets the missing-prefix error and not the
    // parse error; the member name must match in case.
    for (std::string_view body : {"{}", "null", "{\"urlprefix\":\"\"}"}) {
        auto got = rewriteNodeDataBody(body, "/p");
        ASSERT_FALSE(got) << body;
        EXPECT_EQ(got.error().message(), "Tailscale node data response has no URLPrefix") << body;
    }
}

TEST(Location, UnsafeBytes) {
    EXPECT_TRUE(containsUnsafeLocationByte("a\x7f"));
    // The explicit length 3 keeps the NUL inside the view; a plain literal would end at it.
    EXPECT_TRUE(containsUnsafeLocationByte(std::string_view("a\0b", 3)));
    EXPECT_FALSE(containsUnsafeLocationByte("/caf\xc3\xa9"));
    // Bytes above 0x7f pass even when they are not valid UTF-8.
    EXPECT_FALSE(containsUnsafeLocationByte("/\xff"));
}

}  // namespace
}  // namespace panelproxy
