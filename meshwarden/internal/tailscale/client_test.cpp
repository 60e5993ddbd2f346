#include "meshwarden/internal/tailscale/client.hpp"

#include "base/co_testing.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

namespace meshwarden::tailscale {
namespace {

using base::testing::runCo;

// FakeRunner answers by the joined argument list; unknown calls fail, and
// calls listed in throws end with an exception instead of an answer.
class FakeRunner final : public Runner {
public:
    std::map<std::string, base::Result<std::string>> answers;
    std::set<std::string> throws;
    std::vector<std::pair<std::string, std::string>> calls;  // args, stdin

    boost::asio::awaitable<base::Result<std::string>> Run(base::ContextPtr, std::string in,
                                                          std::int64_t,
                                                          std::vector<std::string> args) override {
        std::string key;
        for (auto& a : args) {
            key += (key.empty() ? "" : " ") + a;
        }
        calls.emplace_back(key, in);
        if (throws.count(key)) {
            throw std::runtime_error("runner broke on " + key);
        }
        auto it = answers.find(key);
        if (it == answers.end()) {
            co_return base::Error::msg("tailscale command failed: exit status 1");
        }
        co_return it->second;
    }
};

const char* kRunningStatus = R"({
  "BackendState": "Running",
  "HaveNodeKey": true,
  "TailscaleIPs": ["100.101.102.103", "fd7a:115c:a1e0::1234"],
  "Self": {"HostName": "gw", "DNSName": "gw.tail1234.ts.net.",
           "AllowedIPs": ["100.101.102.103/32", "192.168.1.0/24"], "ExitNodeOption": false}
})";

class ClientTest : public ::testing::Test {
protected:
    ClientTest() : runner_(std::make_shared<FakeRunner>()), client_(runner_) {
        prefs("", "false", "gw", "true", "false");
    }
    void prefs(std::string routes, std::string exit, std::string host, std::string dns,
               std::string web, std::string control = "https://controlplane.tailscale.com") {
        runner_->answers["get advertise-routes"] = routes + "\n";
        runner_->answers["get advertise-exit-node"] = exit + "\n";
        runner_->answers["get accept-dns"] = dns + "\n";
        runner_->answers["get webclient"] = web + "\n";
        // The daemon's prefs as "debug prefs" prints them (tab-indented, a newline after).
        runner_->answers["debug prefs"] = "{\n\t\"ControlURL\": \"" + control +
                                          "\",\n\t\"RouteAll\": false,\n\t\"Hostname\": \"" + host +
                                          "\",\n\t\"Config\": null\n}\n";
    }
    base::Result<node::State> snapshot() {
        return runCo(ioc_, client_.Snapshot(base::Context::background(ioc_.get_executor())));
    }
    boost::asio::io_context ioc_;
    std::shared_ptr<FakeRunner> runner_;
    Client client_;
};

TEST_F(ClientTest, RunningNodeDocument) {
    runner_->answers["status --json --peers=false"] = kRunningStatus;
    runner_->answers["ip -4"] = base::Error::msg("tailscale command failed: exit status 1");
    runner_->answers["ip -6"] = "fd7a:115c:a1e0::1234\n";
    prefs("10.0.0.0/8,192.168.1.0/24", "false", "gw", "true", "true");
    auto st = snapshot();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(
        base::json::encode(st->toJSON()),
        R"({"state":"Running","joined":true,"pendingApproval":false,"haveNodeKey":true,)"
        R"("hostname":"gw","name":"gw","dnsName":"gw.tail1234.ts.net","ipv4":"100.101.102.103",)"
        R"("ipv6":"fd7a:115c:a1e0::1234","deviceWebUrl":"http://100.101.102.103:5252/",)"
        R"("webClientRequested":true,"deviceWebApplyFailed":false,"routes":["10.0.0.0/8","192.168.1.0/24"],)"
        R"("approvedRoutes":["192.168.1.0/24"],"routeApprovalKnown":true,"exitNode":false,)"
        R"("exitNodeApproved":false,"acceptDNS":true,"networkMode":"userspace",)"
        R"("activeNetworkMode":"unknown","networkModeSwitching":false,"networkModeFallback":"",)"
        R"("networkModeFallbackVersion":0,"kernelModeAvailable":false,)"
        R"("controlURL":"https://controlplane.tailscale.com"})"
        "\n");
}

TEST_F(ClientTest, NeedsLoginRunsFiveQueries) {
    runner_->answers["status --json --peers=false"] = R"({"BackendState":"NeedsLogin"})";
    auto st = snapshot();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(runner_->calls.size(), 6u);
    EXPECT_FALSE(st->Joined);
    EXPECT_FALSE(st->HaveNodeKey);  // absent reads as false
    EXPECT_EQ(st->DeviceWebURL, "");
    EXPECT_FALSE(st->RouteApprovalKnown);
    EXPECT_FALSE(st->ExitNodeApproved.has_value());
}

TEST_F(ClientTest, OnlyIPv6) {
    runner_->answers["status --json --peers=false"] =
        R"({"BackendState":"Running","HaveNodeKey":true,"TailscaleIPs":["fd7a:115c:a1e0::5"],"Self":{"HostName":"gw","DNSName":""}})";
    runner_->answers["ip -6"] = "fd7a:115c:a1e0::5\n";
    auto st = snapshot();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->DeviceWebURL, "http://[fd7a:115c:a1e0::5]:5252/");
    EXPECT_TRUE(st->Joined);
    EXPECT_EQ(st->Name, "gw");             // empty DNS name keeps the hostname preference
    EXPECT_FALSE(st->RouteApprovalKnown);  // AllowedIPs absent
}

TEST_F(ClientTest, FailuresTable) {
    struct Case {
        const char* name;
        const char* status;
        std::string routes, dns;
        const char* error;
    };
    const Case cases[] = {
        {"unknown state", R"({"BackendState":"running"})", "", "true",
         R"(unexpected backend state "running")"},
        {"missing state", R"({})", "", "true", R"(unexpected backend state "")"},
        {"not json", "nope", "", "true", "decode tailscale status: "},
        {"host bits", R"({"BackendState":"Stopped"})", "10.0.0.1/24", "true",
         R"(invalid reported route "10.0.0.1/24")"},
        {"two newlines", R"({"BackendState":"Stopped"})", "", "true\n",
         R"(read accept-dns: invalid boolean "true\n")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner_->answers["status --json --peers=false"] = std::string(c.status);
        prefs(c.routes, "false", "gw", c.dns, "false");
        auto st = snapshot();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    }
    runner_->answers.erase("get webclient");
    runner_->answers["status --json --peers=false"] = R"({"BackendState":"Stopped"})";
    prefs("", "false", "gw", "true", "false");
    runner_->answers.erase("debug prefs");
    auto st = snapshot();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "read hostname preference: tailscale command failed: exit status 1");
}

// A query whose task throws counts as a failed query: the snapshot still ends,
// failing for a preference and carrying on without an address.
TEST_F(ClientTest, ThrowingQueryEndsTheSnapshot) {
    runner_->answers["status --json --peers=false"] = kRunningStatus;
    runner_->answers["ip -6"] = "fd7a:115c:a1e0::1234\n";
    runner_->throws = {"ip -4"};
    auto st = runCo(ioc_, client_.Snapshot(base::Context::background(ioc_.get_executor())),
                    std::chrono::seconds(5));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->IPv4, "100.101.102.103");  // from the status document instead

    runner_->throws = {"get advertise-routes"};
    st = runCo(ioc_, client_.Snapshot(base::Context::background(ioc_.get_executor())),
               std::chrono::seconds(5));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "read routes preference: tailscale query failed: runner broke on get advertise-routes");
}

TEST_F(ClientTest, ReportedRoutes) {
    EXPECT_EQ(*parseReportedRoutes("10.0.0.0/24,10.0.0.0/24"),
              std::vector<std::string>{"10.0.0.0/24"});
    EXPECT_TRUE(parseReportedRoutes("")->empty());
    EXPECT_EQ(*parseReportedRoutes("FD00::/8"), std::vector<std::string>{"fd00::/8"});
}

TEST_F(ClientTest, CommandArguments) {
    runner_->answers
        ["up --reset --auth-key=file:/dev/stdin --timeout=30s --accept-dns=true --hostname=gw "
         "--advertise-routes= --advertise-exit-node=false"] = "";
    runner_->answers["up"] = "";
    runner_->answers["set --webclient=false"] = "";
    auto ctx = base::Context::background(ioc_.get_executor());
    node::Enrollment e{"tskey-auth-secret", "gw", {}, false, true, true, ""};
    EXPECT_TRUE(runCo(ioc_, client_.Up(ctx, e)));
    EXPECT_EQ(runner_->calls.back().second, "tskey-auth-secret");  // key only on stdin
    EXPECT_TRUE(runCo(ioc_, client_.Resume(ctx)));
    node::Settings web;
    web.WebClient = false;
    EXPECT_TRUE(runCo(ioc_, client_.Set(ctx, web)));
    node::Settings all{"h", std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}, true, false, true};
    runner_->answers
        ["set --hostname=h --advertise-routes=10.0.0.0/8,fd00::/8 --advertise-exit-node=true "
         "--webclient=true --accept-dns=false"] = "";
    EXPECT_TRUE(runCo(ioc_, client_.Set(ctx, all)));

    // Only another control server than Tailscale's own is named; --reset
    // alone puts the node on Tailscale's.
    runner_->answers.clear();
    const std::pair<const char*, const char*> servers[] = {
        {"https://hs.example.net:8443/", " --login-server=https://hs.example.net:8443/"},
        {"http://controlplane.tailscale.com", " --login-server=http://controlplane.tailscale.com"},
        {"HTTPS://Login.Tailscale.com:443/", ""},
        {"", ""},
    };
    for (const auto& [url, flag] : servers) {
        SCOPED_TRACE(url);
        e.ControlURL = url;
        runner_->answers
            [std::string("up --reset --auth-key=file:/dev/stdin --timeout=30s --accept-dns=true ") +
             "--hostname=gw --advertise-routes= --advertise-exit-node=false" + flag] = "";
        EXPECT_TRUE(runCo(ioc_, client_.Up(ctx, e)));
    }
}

// The control server comes from the daemon's prefs: Tailscale's own under one
// name, another as reported, none while the daemon has never been given one.
TEST_F(ClientTest, ControlServerFromPrefs) {
    runner_->answers["status --json --peers=false"] = R"({"BackendState":"NeedsLogin"})";
    const std::pair<const char*, const char*> cases[] = {
        {"https://controlplane.tailscale.com", "https://controlplane.tailscale.com"},
        {"https://login.tailscale.com", "https://controlplane.tailscale.com"},
        {"https://LOGIN.tailscale.com/", "https://controlplane.tailscale.com"},
        {"http://127.0.0.1:18080", "http://127.0.0.1:18080"},
        {"", ""},
    };
    for (const auto& [reported, want] : cases) {
        SCOPED_TRACE(reported);
        prefs("", "false", "gw", "true", "false", reported);
        auto st = snapshot();
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(st->ControlURL, want);
        EXPECT_EQ(st->Hostname, "gw");
    }
    EXPECT_EQ(decodePrefs(R"({"hostname":"h","controlurl":null,"Other":1})")->Hostname, "h");
    runner_->answers["debug prefs"] = R"({"ControlURL":5})";
    auto st = snapshot();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("decode tailscale prefs: ", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace meshwarden::tailscale

namespace meshwarden::tailscale {
namespace {

// A typed decoder refuses a document whose known members have the wrong JSON
// type, wherever they sit; unknown members and nulls are fine.
TEST(DecodeStatus, WrongTypesMakeTheDocumentUnusable) {
    const char* bad[] = {
        R"({"BackendState":"Running","HaveNodeKey":"true"})",
        R"({"BackendState":"Running","Version":5})",
        R"({"BackendState":"Running","TUN":"no"})",
        R"({"BackendState":"Running","AuthURL":false})",
        R"({"BackendState":"Running","Health":"all good"})",
        R"({"BackendState":"Running","CurrentTailnet":"x"})",
        R"({"BackendState":"Running","Peer":[]})",
        R"({"BackendState":"Running","User":{"1":"x"}})",
        R"({"BackendState":"Running","TailscaleIPs":"100.64.0.1"})",
        R"({"BackendState":"Running","Self":{"Online":"yes"}})",
        R"({"BackendState":"Running","Self":{"TaildropTarget":1.5}})",
        R"({"BackendState":"Running","Self":{"Tags":"tag:x"}})",
        R"({"BackendState":"Running","Self":{"RxBytes":"1"}})",
        R"({"BackendState":1})",
    };
    for (const char* doc : bad) {
        EXPECT_FALSE(decodeStatus(doc)) << doc;
    }
    const char* good[] = {
        R"({"BackendState":"Running","Version":"1.102.3","TUN":false,"Health":null,"Peer":null,)"
        R"("User":{"1":{"ID":1,"LoginName":"a@b"}},"CurrentTailnet":{"Name":"t"},"Unknown":[1],)"
        R"("Self":{"ID":"n1","Online":true,"TaildropTarget":3,"RxBytes":0,"Tags":["tag:x"],"Extra":{}}})",
    };
    for (const char* doc : good) {
        EXPECT_TRUE(decodeStatus(doc)) << doc;
    }
}

}  // namespace
}  // namespace meshwarden::tailscale
