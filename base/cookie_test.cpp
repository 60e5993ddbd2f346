#include "base/cookie.hpp"

#include <gtest/gtest.h>

namespace base::http {
namespace {

TEST(SetCookie, ReadAndWrittenBack) {
    struct Case {
        std::string_view line;
        std::optional<std::string_view> want;  // nullopt: refused
    };
    const Case cases[] = {
        {"a=b", "a=b"},
        {"  a=b ; ", "a=b"},
        {"a = b", "a=\" b\""},  // the name is trimmed, the value is not
        {"a=", "a="},
        {"a=\"b\"", "a=\"b\""},
        {"a=b c,d", "a=\"b c,d\""},
        // The known attributes, in any case, come out in one order and spelling.
        {"n=v; partitioned; samesite=lax; SECURE; httponly; max-age=5; "
         "expires=Wed, 14 Jan 2027 10:00:00 GMT; domain=example.com; path=/p",
         "n=v; Path=/p; Domain=example.com; Expires=Thu, 14 Jan 2027 10:00:00 GMT; Max-Age=5; "
         "HttpOnly; Secure; SameSite=Lax; Partitioned"},
        {"n=v; Domain=.example.com", "n=v; Domain=example.com"},
        {"n=v; SameSite=None", "n=v; SameSite=None"},
        {"n=v; SameSite=Strict", "n=v; SameSite=Strict"},
        {"n=v; SameSite=sideways", "n=v"},
        // Unknown, malformed and non-ASCII attributes are dropped.
        {"n=v; Foo=bar; Path=a\"b; Pa\xc3\xa9th=/x; Expires=soon", "n=v"},
        // Max-Age: zero or less expires now; a sign or leading zero as Go reads them.
        {"n=v; Max-Age=-3", "n=v; Max-Age=0"},
        {"n=v; Max-Age=0", "n=v; Max-Age=0"},
        {"n=v; Max-Age=+7", "n=v; Max-Age=7"},
        {"n=v; Max-Age=010", "n=v"},
        {"n=v; Max-Age=", "n=v"},
        {"n=v; Max-Age=5s", "n=v"},
        // A date past what the system clock holds stays in the far future;
        // one before 1601 cannot be written.
        {"n=v; Expires=Fri, 31 Dec 9999 23:59:59 GMT",
         "n=v; Expires=Fri, 11 Apr 2262 23:47:16 GMT"},
        {"n=v; Expires=Mon, 01 Jan 1600 00:00:00 GMT", "n=v"},
        // The name must be a token and the value cookie bytes.
        {"", std::nullopt},
        {"novalue", std::nullopt},
        {"=v", std::nullopt},
        {"a b=v", std::nullopt},
        {"a(b)=v", std::nullopt},
        {"a=b\\c", std::nullopt},
        {"a=b\"c", std::nullopt},
        {"a=\"b", std::nullopt},
        {"a=b\x7f", std::nullopt},
        {"a=caf\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = parseSetCookie(c.line);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(serializeCookie(*got), *c.want);
        }
    }
}

TEST(SetCookie, Fields) {
    auto c = parseSetCookie("TS-Web-Session=\"x\"; Path=/; HttpOnly; SameSite=Strict; Max-Age=60");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "TS-Web-Session");
    EXPECT_EQ(c->value, "x");
    EXPECT_TRUE(c->quoted);
    EXPECT_EQ(c->path, "/");
    EXPECT_TRUE(c->domain.empty());
    EXPECT_FALSE(c->expires);
    EXPECT_EQ(c->maxAge, 60);
    EXPECT_TRUE(c->httpOnly);
    EXPECT_FALSE(c->secure);
    EXPECT_EQ(c->sameSite, SameSite::strict);
}

}  // namespace
}  // namespace base::http
