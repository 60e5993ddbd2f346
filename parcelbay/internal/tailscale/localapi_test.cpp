/*
 * Drives LocalAPIClient over a real Unix socket against a scripted HTTP server, and checks
 * NormalizeControlURL and IsTaildropDisabled directly. A test first puts raw answers into the
 * fake's table, then runs a client coroutine to its end with runCo on the io_context that server
 * and client share. A request that matches no entry gets a 404, so each table key also checks the
 * method, path, query and escaping the client sent. Headers and uploaded bodies are checked
 * afterwards from the requests the fake recorded.
 */
#include "parcelbay/internal/tailscale/localapi.hpp"

#include "base/co_testing.hpp"
#include "base/http_testing.hpp"
#include "base/io_tokens.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

namespace parcelbay::tailscale {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using base::testing::runCo;
using base::io::kAwaitTuple;

// FakeDaemon answers LocalAPI requests from a table of "METHOD target" → raw
// answer, and records what it was asked.
class FakeDaemon : public base::http::testing::ScriptedUnixServer {
public:
    // The process id in the socket name keeps test processes running at the same time off each
    // other's path. The handler reads answers, which is constructed after the base class, so it
    // must not be called before construction ends.
    explicit FakeDaemon(net::io_context& ioc)
        : ScriptedUnixServer(
              ioc, ::testing::TempDir() + "localapi-" + std::to_string(::getpid()) + ".sock",
              [this](const Request& r) { return lookup(r); }) {}

    static std::string answer(unsigned status, std::string body,
                              std::string type = "application/json") {
        return rawAnswer(status, std::move(body), std::move(type));
    }
    // Keyed by method, one space and the target with its query. Each value is a complete HTTP
    // response, so a test can also write one by hand; assigning to a key again replaces its
    // answer.
    std::map<std::string, std::string> answers;

private:
    std::string lookup(const Request& req) {
        // The target is compared as it was sent, without decoding, so a name escaped differently
        // misses the entry.
        auto it = answers.find(std::string(req.method_string()) + " " + std::string(req.target()));
        return it != answers.end() ? it->second : answer(404, "404 page not found\n", "text/plain");
    }
};

class LocalAPITest : public ::testing::Test {
protected:
    // Declaration order matters: the daemon and the client are built from the context, and the
    // client needs the daemon's path. Destruction runs in reverse, so the context outlives both.
    net::io_context ioc_;
    FakeDaemon daemon_{ioc_};
    LocalAPIClient client_{ioc_.get_executor(), daemon_.path()};
    base::ContextPtr ctx() { return base::Context::background(ioc_.get_executor()); }
};

TEST_F(LocalAPITest, CurrentIdentityFromProfileAndStatus) {
    struct Case {
        std::string backend;
        std::string self;
        bool authenticated, running, tagged;
    };
    // NeedsMachineAuth and Starting count as authenticated although not running. Only a non-empty
    // tag list makes a node tagged: an empty object, a null Self, an empty list and null Tags all
    // mean untagged.
    const Case cases[] = {
        {"Running", R"({"Tags":["tag:server"]})", true, true, true},
        {"NeedsMachineAuth", "{}", true, false, false},
        {"Starting", "null", true, false, false},
        {"NeedsLogin", R"({"Tags":[]})", false, false, false},
        {"Stopped", R"({"Tags":null})", false, false, false},
    };
    // The profile stays the same for all cases and is untidy on purpose: padded strings must come
    // back trimmed. The control URL loses its capitals, its default port and its slash, and then
    // the login host is replaced by the controlplane one.
    daemon_.answers["GET /localapi/v0/profiles/current"] = FakeDaemon::answer(
        200, R"({"ID":" 1ab3 ","ControlURL":"HTTPS://Login.Tailscale.com:443/","NodeID":"nX",)"
             R"("NetworkProfile":{"DomainName":" example.com ","DisplayName":"  "},)"
             R"("UserProfile":{"ID":12345,"LoginName":" a@b ","DisplayName":"A"}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        std::string status = R"({"BackendState":")" + c.backend + "\"";
        if (c.self != "absent") {
            status += R"(,"Self":)" + c.self;
        }
        daemon_.answers["GET /localapi/v0/status"] = FakeDaemon::answer(200, status + "}");
        auto id = runCo(ioc_, client_.CurrentIdentity(ctx()));
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(id->ProfileID, "1ab3");
        EXPECT_EQ(id->UserID, 12345);
        EXPECT_EQ(id->ControlURL, "https://controlplane.tailscale.com");
        EXPECT_EQ(id->LoginName, "a@b");
        EXPECT_EQ(id->TailnetName, "example.com");  // a blank display name falls back
        EXPECT_EQ(id->NodeID, "nX");
        EXPECT_EQ(id->Authenticated, c.authenticated);
        EXPECT_EQ(id->Running, c.running);
        EXPECT_EQ(id->Tagged, c.tagged);
        // Running is not part of eligibility: the Starting case is eligible, while the Running
        // case is not, because it is tagged.
        EXPECT_EQ(id->Eligible(), c.authenticated && !c.tagged);
    }
    // Every request names the placeholder host without a port and the capability version.
    for (const auto& r : daemon_.seen) {
        EXPECT_EQ(r[bhttp::field::host], "local-tailscaled.sock");
        EXPECT_EQ(r["Tailscale-Cap"], "142");
        EXPECT_EQ(r.count(bhttp::field::origin) + r.count(bhttp::field::referer), 0u);
    }
    // The two documents are asked for at once, on two kept-alive connections, reused throughout.
    EXPECT_EQ(client_.connectionsOpened(), 2u);
}

TEST_F(LocalAPITest, ErrorMessagesComeFromTheDaemon) {
    struct Case {
        std::string answer;
        std::string message;
    };
    // These give the order in which a message is chosen: the JSON error text, then the body itself
    // when that text is blank, then the status line when the body is empty. The trailing newline
    // of a plain body is dropped.
    const Case cases[] = {
        {FakeDaemon::answer(500, "{\"error\":\"file sharing not enabled by Tailscale admin\"}\n"),
         "file sharing not enabled by Tailscale admin"},
        {FakeDaemon::answer(500, "{\"Error\":\"  \"}"), "{\"Error\":\"  \"}"},
        {FakeDaemon::answer(403, "file access denied\n", "text/plain"), "file access denied"},
        {FakeDaemon::answer(503, ""), "503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        daemon_.answers["GET /localapi/v0/file-targets"] = c.answer;
        auto t = runCo(ioc_, client_.Targets(ctx()));
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message(), c.message);
    }
    EXPECT_TRUE(IsTaildropDisabled(base::Error::msg("File Sharing is DISABLED")));
    EXPECT_TRUE(IsTaildropDisabled(base::Error::msg("Taildrop not enabled")));
    // Naming the feature is not enough; the message must also say that it is disabled or not
    // enabled.
    EXPECT_FALSE(IsTaildropDisabled(base::Error::msg("taildrop failed")));
}

TEST_F(LocalAPITest, TargetsWaitingFilesAndEscapedNames) {
    daemon_.answers["GET /localapi/v0/file-targets"] = FakeDaemon::answer(
        200, R"([{"Node":{"StableID":"nP","ComputedName":"pixel","Name":"pixel.tail.ts.net.",)"
             R"("Addresses":["100.101.0.2/32","fd7a:115c:a1e0::2/128"],"Online":true,)"
             R"("LastSeen":"2026-12-01T10:00:00Z"}},{"Node":{"StableID":"nL"}},{}])");
    auto t = runCo(ioc_, client_.Targets(ctx()));
    ASSERT_TRUE(t) << t.error().message();
    // The empty third element is kept with no Node, so callers must test Node before using it.
    ASSERT_EQ(t->size(), 3u);
    EXPECT_EQ((*t)[0].Node->Addresses.size(), 2u);
    EXPECT_EQ((*t)[0].Node->Online, std::optional<bool>(true));
    // A missing Online stays unset instead of becoming false, which keeps unknown apart from
    // offline.
    EXPECT_FALSE((*t)[1].Node->Online.has_value());
    EXPECT_FALSE((*t)[1].Node->LastSeen.has_value());
    EXPECT_FALSE((*t)[2].Node.has_value());

    daemon_.answers["GET /localapi/v0/files/?waitsec=60"] = FakeDaemon::answer(200, "null\n");
    // The wait is cut to whole seconds: 60900 ms becomes 60, and rounding up to 61 would miss the
    // table entry. A null document means an empty list, not an error.
    auto none = runCo(ioc_, client_.WaitingFiles(ctx(), std::chrono::milliseconds(60900)));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
    daemon_.answers["GET /localapi/v0/files/?waitsec=0"] =
        FakeDaemon::answer(200, R"([{"Name":"a b/c.txt","Size":5}])");
    auto files = runCo(ioc_, client_.WaitingFiles(ctx(), std::chrono::milliseconds(0)));
    ASSERT_TRUE(files && files->size() == 1u);
    EXPECT_EQ((*files)[0].Size, 5);

    // The slash has to become %2F, or the name would split into two path segments.
    daemon_.answers["GET /localapi/v0/files/a%20b%2Fc.txt"] =
        FakeDaemon::answer(200, "hello", "application/octet-stream");
    auto opened = runCo(ioc_, client_.OpenWaitingFile(ctx(), "a b/c.txt"));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->size, 5);
    // The cast relies on OpenWaitingFile returning a ClientResponse behind the BodyReader pointer,
    // since readAll is called on that type.
    auto body = runCo(ioc_, static_cast<base::http::ClientResponse&>(*opened->body).readAll(100));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "hello");

    daemon_.answers["DELETE /localapi/v0/files/a%20b%2Fc.txt"] = "HTTP/1.1 204 No Content\r\n\r\n";
    EXPECT_TRUE(runCo(ioc_, client_.DeleteWaitingFile(ctx(), "a b/c.txt")));

    // Escaping works on UTF-8 bytes, so the two bytes of é become %C3%A9 and the semicolon %3B,
    // while the dot stays as it is.
    daemon_.answers["PUT /localapi/v0/file-put/nP/r%C3%A9sum%C3%A9%3B1.pdf"] =
        FakeDaemon::answer(200, "{}\n");
    // PushFile takes a plain pointer, so the caller keeps ownership and the body must live until
    // the coroutine finishes. The size passed, 10, matches the length of the string.
    base::http::testing::StringBody upload("0123456789");
    EXPECT_TRUE(
        runCo(ioc_, client_.PushFile(ctx(), "nP", "r\xc3\xa9sum\xc3\xa9;1.pdf", 10, &upload)));
    EXPECT_EQ(daemon_.seen.back().body(), "0123456789");
    base::http::testing::StringBody chunked("abc");
    EXPECT_TRUE(
        runCo(ioc_, client_.PushFile(ctx(), "nP", "r\xc3\xa9sum\xc3\xa9;1.pdf", -1, &chunked)));
    EXPECT_EQ(daemon_.seen.back().body(), "abc");
    EXPECT_EQ(daemon_.seen.back()[bhttp::field::transfer_encoding], "chunked");
}

TEST(NormalizeControlURL, Forms) {
    // Only a scheme's own default port is dropped: 443 for https and 80 for http, so 8443 stays.
    // Query, fragment and trailing slashes go, turning /a/b//?q=1#f into /a/b. Text without a
    // scheme is accepted too.
    const std::pair<const char*, const char*> cases[] = {
        {"  HTTPS://Example.COM:443/a/b//?q=1#f ", "https://example.com/a/b"},
        {"http://[FD7A::1]:80/", "http://[fd7a::1]"},
        {"https://example.com:8443", "https://example.com:8443"},
        {"example.com/", "example.com"},
        {"https://login.tailscale.com/", "https://controlplane.tailscale.com"},
        {"https://controlplane.tailscale.com", "https://controlplane.tailscale.com"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(NormalizeControlURL(in), want) << in;
    }
}

}  // namespace
}  // namespace parcelbay::tailscale
