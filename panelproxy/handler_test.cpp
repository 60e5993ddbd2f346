#include "panelproxy/handler.hpp"

#include "base/http_testing.hpp"
#include "zephon/testing.hpp"

#include <gtest/gtest.h>

namespace panelproxy {
namespace {

using base::http::Verb;
using base::http::testing::makeRequest;
using zephon::testing::adminHeaders;
using zephon::testing::Headers;

TEST(Admission, AdministratorFromTheIngress) {
    struct Case {
        const char* name;
        Headers headers;
        bool admitted;
    };
    const Case cases[] = {
        {"all valid", adminHeaders(), true},
        {"HTTPS then http", adminHeaders({{"X-Forwarded-Proto", "HTTPS, http"}}), true},
        {"http then https", adminHeaders({{"X-Forwarded-Proto", "http, https"}}), false},
        {"role lower case", adminHeaders({{"X-ZP-User-Role", "admin"}}), false},
        {"user id missing", adminHeaders({{"X-ZP-User-ID", ""}}), false},
        // Blank after trimming, though not as received.
        {"user id unicode blank", adminHeaders({{"X-ZP-User-ID", "\xc2\xa0"}}), false},
        {"no headers", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = makeRequest(Verb::get, "/x", c.headers);
        EXPECT_EQ(isAuthorizedZephonAdmin(*r, false), c.admitted);
        EXPECT_TRUE(isAuthorizedZephonAdmin(*r, true));  // local-admin mode admits all
    }
}

TEST(Admission, SameOriginForUnsafeMethodsOnly) {
    struct Case {
        Verb method;
        Headers headers;
        bool passes;
    };
    const Case cases[] = {
        {Verb::get, {{"Sec-Fetch-Site", "cross-site"}}, true},
        {Verb::head, {{"Origin", "https://evil.example"}}, true},
        {Verb::options, {}, true},
        {Verb::post, {}, false},
        {Verb::post, {{"Sec-Fetch-Site", "same-origin"}}, true},
        {Verb::post, {{"Origin", "https://app.example.com"}}, true},
        {Verb::put, {{"Origin", "https://evil.example"}}, false},
        {Verb::delete_, {{"Sec-Fetch-Site", "same-site"}}, false},
    };
    for (const auto& c : cases) {
        auto r = makeRequest(c.method, "/x", c.headers);
        SCOPED_TRACE(r->methodText());
        EXPECT_EQ(bool(validateCSRF(*r, false, "app.example.com")), c.passes);
    }
    // In local-admin mode the Origin must name the request's own host.
    auto local = makeRequest(Verb::post, "/x",
                             {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}});
    EXPECT_TRUE(validateCSRF(*local, true, ""));
    EXPECT_FALSE(validateCSRF(*local, false, "app.example.com"));
}

}  // namespace
}  // namespace panelproxy
