/*
 * Tests the ingress checks through the authorizer and through the shared functions beneath it.
 * Tables pair header sets with the expected outcome under each variant of the rules, and both
 * routes are run on the same request so that they cannot drift apart. Later tests cover local
 * mode, the order of the checks in Authorize and the flag that turns local mode on. Expected
 * messages are written out in full, so changing a message constant makes a test fail.
 */
#include "zephon/ingress.hpp"

#include "base/http_testing.hpp"
#include "zephon/testing.hpp"

#include <gtest/gtest.h>

namespace zephon {
namespace {

using base::http::Verb;
using base::http::testing::makeRequest;
using zephon::testing::adminHeaders;
using zephon::testing::Headers;

// A marker of the test's own: each deliverable gives the authorizer its own.
constexpr std::string_view kMarker = "test-ui-request-marker";

// Dereferences the result unchecked, so a call with allowLocal false must pass a domain that
// expectedApplicationHost accepts.
IngressAuthorizer authorizer(bool allowLocal, std::string_view domain = "app.example.com") {
    return *NewIngressAuthorizer(allowLocal, domain, std::string(kMarker));
}

// Each row changes one header of an otherwise valid request, so a refusal can be put down to that
// header.
TEST(Identity, TableOfHeadersUnderEachRule) {
    struct Case {
        const char* name;
        Headers headers;
        bool trimmedIgnoringCase;  // the default rules, which IngressAuthorizer uses
        bool asReceivedExact;      // the user id as received, "https" exactly
    };
    // The two expectations differ in two rows: "HTTPS, http" needs case folding to pass, and the
    // no-break space passes only while the id is left untrimmed. " https ,x" passes under both,
    // because forwardedProto trims whatever the rules say.
    const Case cases[] = {
        {"all valid", adminHeaders(), true, true},
        {"HTTPS then http", adminHeaders({{"X-Forwarded-Proto", "HTTPS, http"}}), true, false},
        {"http then https", adminHeaders({{"X-Forwarded-Proto", "http, https"}}), false, false},
        {"proto padded", adminHeaders({{"X-Forwarded-Proto", " https ,x"}}), true, true},
        {"role lower case", adminHeaders({{"X-ZP-User-Role", "admin"}}), false, false},
        {"forwarded-by capitals", adminHeaders({{"X-Forwarded-By", "ZPH-INGRESS"}}), false, false},
        {"source other", adminHeaders({{"X-ZP-SOURCE", "Client"}}), false, false},
        {"user id missing", adminHeaders({{"X-ZP-User-ID", ""}}), false, false},
        {"proto missing", adminHeaders({{"X-Forwarded-Proto", ""}}), false, false},
        // A user id of a no-break space only: blank after trimming, but not as received.
        {"user id unicode blank", adminHeaders({{"X-ZP-User-ID", "\xc2\xa0"}}), false, true},
    };
    auto authz = authorizer(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = makeRequest(Verb::get, "/x", c.headers);
        EXPECT_EQ(ingressIdentityValid(*r), c.trimmedIgnoringCase);
        EXPECT_EQ(ingressIdentityValid(*r, {.trimUserID = false, .protoIgnoreCase = false}),
                  c.asReceivedExact);
        // The authorizer has to agree with the default rules, since it calls ingressIdentityValid
        // without giving any.
        EXPECT_EQ(authz.authorizeIngressIdentity(*r).has_value(), c.trimmedIgnoringCase);
    }
    // The two points vary one at a time.
    auto upper = makeRequest(Verb::get, "/x", adminHeaders({{"X-Forwarded-Proto", "HTTPS"}}));
    // With trimming off, "HTTPS" can pass only through the case rule.
    EXPECT_TRUE(ingressIdentityValid(*upper, {.trimUserID = false, .protoIgnoreCase = true}));
    auto blank = makeRequest(Verb::get, "/x", adminHeaders({{"X-ZP-User-ID", " "}}));
    // The protocol here is plain "https", so the exact comparison holds and the trimmed blank id
    // is what refuses the request.
    EXPECT_FALSE(ingressIdentityValid(*blank, {.trimUserID = true, .protoIgnoreCase = false}));
}

TEST(Identity, LocalAdmin) {
    // The colons and spaces would make this domain fail in normal mode; local mode must accept it
    // and keep an empty host.
    auto authz = authorizer(true, "::not a host::");
    EXPECT_EQ(authz.expectedHost(), "");
    auto bare = makeRequest(Verb::get, "/x");
    // No identity headers at all are sent, which local mode answers with its fixed name.
    EXPECT_EQ(*authz.authorizeIngressIdentity(*bare), "local-admin");
    auto named = makeRequest(Verb::get, "/x", {{"X-ZP-User-ID", "  alice \t"}});
    EXPECT_EQ(*authz.authorizeIngressIdentity(*named), "alice");
    // The same bare request is refused once local mode is off.
    auto refused = authorizer(false);
    EXPECT_EQ(refused.authorizeIngressIdentity(*bare).error().message(),
              "ZNAS administrator access is required");
}

TEST(ApplicationHost, Table) {
    struct Case {
        const char* in;
        const char* want;  // nullptr: refused
    };
    // Just one trailing dot is removed, so "app.example.com.." keeps one. The blank input is empty
    // after trimming and is refused like the empty one, while "a b" fails on its inner space.
    const Case cases[] = {
        {"  App.Example.COM. ", "app.example.com"},
        {"192.168.1.10", "192.168.1.10"},
        {"host_name~x", "host_name~x"},
        {"app.example.com:443", nullptr},
        {"https://app.example.com", nullptr},
        {"app.example.com/path", nullptr},
        {"user@app.example.com", nullptr},
        {"[::1]", nullptr},
        {"a%41b", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"app.example.com..", "app.example.com."},
        {"a b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = expectedApplicationHost(c.in);
        if (c.want == nullptr) {
            // ASSERT leaves the whole test, which keeps error() from being called on a success;
            // rows after a failed one are not run.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(),
                      "ZEPHON_APP_DOMAIN must be a bare application hostname");
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(EqualHost, TrailingDotCaseAndPorts) {
    EXPECT_TRUE(equalHost("App.Example.com.", "app.example.com"));
    EXPECT_FALSE(equalHost("app.example.com:443", "app.example.com"));
    // One dot is left on the first host after stripping, so the two still differ.
    EXPECT_FALSE(equalHost("app.example.com..", "app.example.com"));
}

// One request is judged in both modes, so each row carries two expected reasons.
struct OriginCase {
    const char* name;
    Headers headers;
    const char* strict;      // reason or "" for pass
    const char* navigation;  // reason or "" for pass
};

TEST(SameOrigin, StrictAndNavigation) {
    // The headers are listed directly, because adminHeaders replaces a header of the same name and
    // could not build the row with two Origins. Identity headers are left out, as the origin check
    // does not read them. A blank Origin must behave exactly like the row without signals.
    const OriginCase cases[] = {
        {"no signals", {}, "missing browser same-origin signal", ""},
        {"same-origin any case", {{"Sec-Fetch-Site", "Same-Origin"}}, "", ""},
        {"matching origin only", {{"Origin", "https://app.example.com"}}, "", ""},
        {"origin in capitals", {{"Origin", "HTTPS://APP.EXAMPLE.COM"}}, "", ""},
        {"site none", {{"Sec-Fetch-Site", "none"}}, "Sec-Fetch-Site is not same-origin", ""},
        {"site same-site",
         {{"Sec-Fetch-Site", "same-site"}},
         "Sec-Fetch-Site is not same-origin",
         "Sec-Fetch-Site is not same-origin"},
        {"site odd",
         {{"Sec-Fetch-Site", "sideways"}},
         "Sec-Fetch-Site is not same-origin",
         "invalid Sec-Fetch-Site"},
        {"origin with slash",
         {{"Origin", "https://app.example.com/"}},
         "invalid Origin",
         "invalid Origin"},
        {"origin null", {{"Origin", "null"}}, "invalid Origin", "invalid Origin"},
        {"origin with port",
         {{"Origin", "https://app.example.com:443"}},
         "Origin does not match request host",
         "Origin does not match request host"},
        {"origin http",
         {{"Origin", "http://app.example.com"}},
         "Origin does not match request host",
         "Origin does not match request host"},
        {"two equal origins",
         {{"Origin", "https://app.example.com"}, {"Origin", "https://app.example.com"}},
         "multiple Origin headers",
         "multiple Origin headers"},
        {"blank origin", {{"Origin", "   "}}, "missing browser same-origin signal", ""},
    };
    auto authz = authorizer(false);
    // Turns a pass into an empty string, so passes and refusals can be compared with the table in
    // the same way.
    auto reason = [](const base::Status& s) { return s ? std::string() : s.error().message(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = makeRequest(Verb::post, "/x", c.headers);
        EXPECT_EQ(reason(authz.validateSameOrigin(*r, true)), c.strict);
        EXPECT_EQ(reason(authz.validateSameOrigin(*r, false)), c.navigation);
        // Called with the authorizer's host and mode, the shared function must give the same
        // reasons as the method.
        EXPECT_EQ(reason(sameOrigin(*r, true, false, "app.example.com")), c.strict);
        EXPECT_EQ(reason(sameOrigin(*r, false, false, "app.example.com")), c.navigation);
    }
    // OPTIONS passes the authorizer's check at once; the shared steps leave
    // that exemption to each caller.
    auto options = makeRequest(Verb::options, "/x");
    EXPECT_TRUE(authz.validateSameOrigin(*options, true));
    // Without the exemption this request has neither signal, so strict mode refuses it.
    EXPECT_FALSE(sameOrigin(*options, true, false, "app.example.com"));
}

TEST(SameOrigin, LocalAdminUsesRequestHost) {
    // An empty domain would be refused in normal mode.
    auto authz = authorizer(true, "");
    auto ok = makeRequest(Verb::post, "/x",
                          {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}});
    // The target "/x" names no scheme, so http is expected, and the Origin's host and port equal
    // the Host header.
    EXPECT_TRUE(authz.validateSameOrigin(*ok, true));
    auto wrongPort =
        makeRequest(Verb::post, "/x", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1"}});
    EXPECT_FALSE(authz.validateSameOrigin(*wrongPort, true));
}

TEST(Authorize, MarkerAndOptions) {
    auto authz = authorizer(false);
    auto good = makeRequest(Verb::post, "/x",
                            adminHeaders({{"Sec-Fetch-Site", "same-origin"},
                                   {"X-Requested-With", std::string(kMarker)}}));
    // "u1" is the user id that adminHeaders supplies.
    EXPECT_EQ(*authz.Authorize(*good), "u1");
    auto noMarker =
        makeRequest(Verb::post, "/x", adminHeaders({{"Sec-Fetch-Site", "same-origin"}}));
    EXPECT_EQ(authz.Authorize(*noMarker).error().message(), "missing same-origin request marker");
    // Only the marker given counts, exactly as given.
    for (std::string other : {"parcelbay-taildrop-request", "TEST-UI-REQUEST-MARKER"}) {
        // The second value differs from the marker in case alone, which shows that the comparison
        // does not fold case.
        auto wrong = makeRequest(
            Verb::post, "/x",
            adminHeaders({{"Sec-Fetch-Site", "same-origin"}, {"X-Requested-With", other}}));
        EXPECT_EQ(authz.Authorize(*wrong).error().message(), "missing same-origin request marker")
            << other;
    }
    auto options = makeRequest(Verb::options, "/x", adminHeaders());
    // OPTIONS is let through the origin check but not past the marker, so Authorize still refuses
    // it.
    EXPECT_EQ(authz.Authorize(*options).error().message(), "missing same-origin request marker");
    auto crossSite =
        makeRequest(Verb::post, "/x", adminHeaders({{"Sec-Fetch-Site", "cross-site"}}));
    // This request has no marker either; the origin message proves that the origin is checked
    // first.
    EXPECT_EQ(authz.Authorize(*crossSite).error().message(), "request origin is not allowed");
    // "none" would fail the strict check, and no marker is sent, yet navigation accepts the
    // request.
    auto nav = makeRequest(Verb::get, "/downloads/t", adminHeaders({{"Sec-Fetch-Site", "none"}}));
    EXPECT_EQ(*authz.AuthorizeNavigation(*nav), "u1");
}

TEST(LocalAdminFlag, OnlyExactTrue) {
    EXPECT_TRUE(localAdminEnabled("true"));
    // The value is not trimmed or folded, so " true" and "TRUE" leave local mode off.
    for (const char* v : {"TRUE", "1", " true", "", "yes"}) {
        EXPECT_FALSE(localAdminEnabled(v)) << v;
    }
    // A null pointer counts as off and must be tested before a string_view is built from it.
    EXPECT_FALSE(localAdminEnabled(nullptr));
}

}  // namespace
}  // namespace zephon
