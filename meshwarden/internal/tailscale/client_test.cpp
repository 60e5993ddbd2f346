/*
 * Tests the Tailscale adapter against a scripted command runner, so no daemon or CLI is involved.
 * A test sets the printed output for chosen argument lists, calls the client on the fixture's
 * io_context, and checks the resulting node state, error text or recorded calls. The fixture
 * starts each test with a full set of readable preferences, so a test only states the status
 * document and whatever it changes. Since an unscripted argument list fails, scripting a command
 * also asserts its exact flags and their order. The last test feeds the status decoder directly,
 * without the runner.
 */
#include "meshwarden/internal/tailscale/client.hpp"

#include "base/co_testing.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <stdexcept>

namespace meshwarden::tailscale {
namespace {

using base::testing::runCo;

// FakeRunner answers by the joined argument list; unknown calls fail, and
// calls listed in throws end with an exception instead of an answer.
class FakeRunner final : public Runner {
public:
    // A value may be an output or an error, so a test can script a failure with its own message as
    // well as by leaving the key out.
    std::map<std::string, base::Result<std::string>> answers;
    // Looked up before answers, so a key listed here throws even when it also has an answer.
    std::set<std::string> throws;
    // Kept in call order and filled before the outcome is decided, so failed and throwing calls
    // count too.
    std::vector<std::pair<std::string, std::string>> calls;  // args, stdin

    // The context and the output limit are ignored, so no test here notices a changed limit or a
    // cancelled context. As this is a coroutine, the exception below reaches the caller through
    // the awaitable, the way a failing query task would deliver it.
    boost::asio::awaitable<base::Result<std::string>> Run(base::ContextPtr, std::string in,
                                                          std::int64_t,
                                                          std::vector<std::string> args) override {
        // Arguments are joined by single spaces: {"get", "accept-dns"} is looked up as "get
        // accept-dns".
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

// Self's AllowedIPs hold the node's own /32 and one subnet route. RunningNodeDocument requests
// that route and a second one, so approved and requested routes differ.
const char* kRunningStatus = R"({
  "BackendState": "Running",
  "HaveNodeKey": true,
  "TailscaleIPs": ["100.101.102.103", "fd7a:115c:a1e0::1234"],
  "Self": {"HostName": "gw", "DNSName": "gw.tail1234.ts.net.",
           "AllowedIPs": ["100.101.102.103/32", "192.168.1.0/24"], "ExitNodeOption": false}
})";

// GoogleTest builds a new fixture for each test, so scripted answers and recorded calls never
// carry over from one test to the next.
class ClientTest : public ::testing::Test {
protected:
    // The client shares the runner with the fixture, which lets a test change answers between
    // calls. The default preferences are no routes, no exit node, hostname gw, DNS accepted and
    // the web client off.
    ClientTest() : runner_(std::make_shared<FakeRunner>()), client_(runner_) {
        prefs("", "false", "gw", "true", "false");
    }
    // Replaces all five preference answers at once, "debug prefs" included. A test that scripts or
    // erases one of them itself must do so after this call, or its change is lost. The values go
    // in as raw text, so a caller can also pass malformed ones.
    void prefs(std::string routes, std::string exit, std::string host, std::string dns,
               std::string web, std::string control = "https://controlplane.tailscale.com") {
        // The newline imitates the CLI's output. With no routes the answer is a lone newline,
        // which has to read as an empty list.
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
    // Must stay declared before client_: members are initialised in declaration order, and client_
    // is built from this pointer.
    std::shared_ptr<FakeRunner> runner_;
    Client client_;
};

TEST_F(ClientTest, RunningNodeDocument) {
    runner_->answers["status --json"] = kRunningStatus;
    // With this query failing, the expected ipv4 can only come from TailscaleIPs in the status
    // document.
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
        R"("controlURL":"https://controlplane.tailscale.com","acceptRoutes":false,"ssh":false,)"
        R"("exitNodes":[],"exitNodeInUse":null,"exitNodeAllowLANAccess":false,"loginName":"",)"
        R"("tailnet":"","keyExpiry":"","keyNeverExpires":true,"version":"","os":""})"
        "\n");
}

// A status as the real daemon prints it with its peers (trimmed to the members
// that matter), and prefs that choose one of them as the exit node.
const char* kPeersStatus = R"({
  "Version": "1.102.3-t0123abcd",
  "BackendState": "Running",
  "HaveNodeKey": true,
  "TailscaleIPs": ["100.64.0.1", "fd7a:115c:a1e0::1"],
  "Self": {"ID": "1", "HostName": "gw", "DNSName": "gw.tailnet.test.", "UserID": 7,
           "AllowedIPs": ["100.64.0.1/32"], "ExitNodeOption": false,
           "KeyExpiry": "2027-01-07T06:27:55+01:00", "OS": "linux"},
  "CurrentTailnet": {"Name": "example.com", "MagicDNSSuffix": "tailnet.test", "MagicDNSEnabled": true},
  "Peer": {
    "nodekey:3": {"ID": "3", "HostName": "laptop", "DNSName": "laptop.tailnet.test.",
                  "TailscaleIPs": ["fd7a:115c:a1e0::3", "100.64.0.3"], "Online": true,
                  "ExitNode": true, "ExitNodeOption": true, "KeyExpiry": null},
    "nodekey:2": {"ID": "2", "HostName": "pixel-7", "DNSName": "pixel-7.tailnet.test.",
                  "TailscaleIPs": ["100.64.0.2"], "Online": true, "ExitNodeOption": false},
    "nodekey:4": {"ID": "4", "HostName": "Desk Top", "DNSName": "desk.tailnet.test.",
                  "TailscaleIPs": ["100.64.0.4"], "Online": false, "ExitNodeOption": true},
    "nodekey:5": {"ID": "5", "HostName": "gone", "DNSName": "", "TailscaleIPs": null,
                  "ExitNodeOption": true}
  },
  "User": {"7": {"ID": 7, "LoginName": "alice@example.com"}, "8": {"ID": 8, "LoginName": "bob"}}
})";

// Works through one status with four peers. Two are listed as exit nodes: pixel-7 does not offer
// one, and gone has no address. The list puts desk before laptop although the document has them
// the other way round. The name desk comes from the DNS name, not from the HostName "Desk Top".
TEST_F(ClientTest, ExitNodesAccountAndVersion) {
    runner_->answers["status --json"] = kPeersStatus;
    runner_->answers["debug prefs"] =
        R"({"ControlURL":"https://controlplane.tailscale.com","Hostname":"gw","RouteAll":true,)"
        R"("RunSSH":true,"ExitNodeID":"3","ExitNodeIP":"","ExitNodeAllowLANAccess":true})";
    auto st = snapshot();
    ASSERT_TRUE(st) << st.error().message();
    auto doc = base::json::encode(st->toJSON());
    // Only the tail from this member on is compared; RunningNodeDocument covers the members before
    // it. The assertion that follows matters because substr throws when given npos.
    auto from = doc.find(R"("acceptRoutes")");
    ASSERT_NE(from, std::string::npos);
    // The laptop lists its IPv6 address first, yet its IPv4 address is the one shown. User 7
    // resolves to alice's login, and the expiry 06:27:55+01:00 is given in UTC as 05:27:55Z.
    EXPECT_EQ(doc.substr(from),
              R"("acceptRoutes":true,"ssh":true,"exitNodes":[)"
              R"({"name":"desk","dnsName":"desk.tailnet.test","address":"100.64.0.4","online":false},)"
              R"({"name":"laptop","dnsName":"laptop.tailnet.test","address":"100.64.0.3","online":true}],)"
              R"("exitNodeInUse":{"name":"laptop","dnsName":"laptop.tailnet.test","address":"100.64.0.3",)"
              R"("online":true},"exitNodeAllowLANAccess":true,"loginName":"alice@example.com",)"
              R"("tailnet":"example.com","keyExpiry":"2027-01-07T05:27:55Z","keyNeverExpires":false,)"
              R"("version":"1.102.3-t0123abcd","os":"linux"})"
              "\n");
    // Every peer with an address is kept for resolving a choice; the one without is not.
    ASSERT_EQ(st->Peers.size(), 3u);
    // Addresses keep the daemon's order, IPv6 first here, unlike the single address shown for an
    // exit node.
    EXPECT_EQ(st->Peers[0].Addresses, (std::vector<std::string>{"fd7a:115c:a1e0::3", "100.64.0.3"}));

    // Chosen by an address the daemon has not matched yet, or by an id no peer has.
    const std::pair<const char*, const char*> chosen[] = {
        {R"("ExitNodeID":"","ExitNodeIP":"100.64.0.4")",
         R"({"name":"desk","dnsName":"desk.tailnet.test","address":"100.64.0.4","online":false})"},
        {R"("ExitNodeID":"","ExitNodeIP":"100.64.0.99")",
         R"({"name":"","dnsName":"","address":"100.64.0.99","online":false})"},
        {R"("ExitNodeID":"9","ExitNodeIP":"")",
         R"({"name":"","dnsName":"","address":"","online":false})"},
        {R"("ExitNodeID":"","ExitNodeIP":"")", "null"},
    };
    for (const auto& [prefs, want] : chosen) {
        SCOPED_TRACE(prefs);
        runner_->answers["debug prefs"] = std::string(R"({"Hostname":"gw",)") + prefs + "}";
        st = snapshot();
        ASSERT_TRUE(st) << st.error().message();
        // The encoder ends its text with a newline, so the stand-alone null gets one too and both
        // branches compare with the same expected form.
        EXPECT_EQ(st->ExitNodeInUse ? base::json::encode(st->ExitNodeInUse->toJSON())
                                    : std::string("null\n"),
                  std::string(want) + "\n");
    }
}

// The key's expiry as the daemon gives it: absent for never, the zero time
// for never too, unreadable as not known; a stopped node tells none of it.
TEST_F(ClientTest, KeyExpiry) {
    struct Case {
        // A JSON fragment pasted in after DNSName inside "Self", hence its leading comma; the
        // empty one leaves the member out.
        const char* member;
        const char* expiry;
        // Tells the two meanings of an empty expiry apart: true means the key never expires, false
        // means the expiry is not known, as for "soon".
        bool never;
    };
    const Case cases[] = {
        {"", "", true},
        {R"(,"KeyExpiry":null)", "", true},
        {R"(,"KeyExpiry":"0001-01-01T00:00:00Z")", "", true},
        {R"(,"KeyExpiry":"2026-05-01T10:00:00.5Z")", "2026-05-01T10:00:00.5Z", false},
        {R"(,"KeyExpiry":"soon")", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        runner_->answers["status --json"] =
            std::string(R"({"BackendState":"Running","Self":{"HostName":"gw","DNSName":"")") +
            c.member + "}}";
        auto st = snapshot();
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(st->KeyExpiry, c.expiry);
        EXPECT_EQ(st->KeyNeverExpires, c.never);
    }
    // A stopped node still names its version and platform.
    runner_->answers["status --json"] =
        R"({"BackendState":"Stopped","Version":"1.102.3",)"
        R"("Self":{"KeyExpiry":"2026-05-01T10:00:00Z","OS":"linux"}})";
    auto st = snapshot();
    ASSERT_TRUE(st);
    // The status does carry an expiry here, so the empty text shows it is held back for a stopped
    // node. KeyNeverExpires must be false as well, or the node would seem to have a key without
    // end.
    EXPECT_EQ(std::make_tuple(st->KeyExpiry, st->KeyNeverExpires, st->Version, st->OS),
              std::make_tuple(std::string(), false, std::string("1.102.3"), std::string("linux")));
}

TEST_F(ClientTest, NeedsLoginRunsFiveQueries) {
    runner_->answers["status --json"] = R"({"BackendState":"NeedsLogin"})";
    auto st = snapshot();
    ASSERT_TRUE(st) << st.error().message();
    // The status query plus five more. Failed calls would be counted too, so an extra query breaks
    // this even if its result were ignored.
    EXPECT_EQ(runner_->calls.size(), 6u);
    EXPECT_FALSE(st->Joined);
    EXPECT_FALSE(st->HaveNodeKey);  // absent reads as false
    EXPECT_EQ(st->DeviceWebURL, "");
    EXPECT_FALSE(st->RouteApprovalKnown);
    // Not known is an empty optional, which differs from a known refusal, false.
    EXPECT_FALSE(st->ExitNodeApproved.has_value());
}

TEST_F(ClientTest, OnlyIPv6) {
    runner_->answers["status --json"] =
        R"({"BackendState":"Running","HaveNodeKey":true,"TailscaleIPs":["fd7a:115c:a1e0::5"],"Self":{"HostName":"gw","DNSName":""}})";
    // "ip -4" has no answer and so fails, which must not fail the snapshot.
    runner_->answers["ip -6"] = "fd7a:115c:a1e0::5\n";
    auto st = snapshot();
    ASSERT_TRUE(st);
    // An IPv6 address needs brackets in a URL, or its colons would run into the port.
    EXPECT_EQ(st->DeviceWebURL, "http://[fd7a:115c:a1e0::5]:5252/");
    EXPECT_TRUE(st->Joined);
    EXPECT_EQ(st->Name, "gw");             // empty DNS name keeps the hostname preference
    EXPECT_FALSE(st->RouteApprovalKnown);  // AllowedIPs absent
}

// Each case spoils one input and leaves the rest readable, so the error can only come from that
// input. State names are case-sensitive: "running" is refused where "Running" is known.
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
        runner_->answers["status --json"] = std::string(c.status);
        // prefs() adds a newline of its own, so "true\n" reaches the client as "true\n\n". One
        // newline is stripped and the other makes the boolean invalid, which is why the expected
        // message still shows an escaped \n.
        prefs(c.routes, "false", "gw", c.dns, "false");
        auto st = snapshot();
        ASSERT_FALSE(st);
        // Matches only the start of the message, since the JSON decoder's own wording follows the
        // "decode tailscale status: " prefix.
        EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    }
    runner_->answers.erase("get webclient");
    runner_->answers["status --json"] = R"({"BackendState":"Stopped"})";
    prefs("", "false", "gw", "true", "false");
    // Has to come after prefs(), which would put this answer back.
    runner_->answers.erase("debug prefs");
    auto st = snapshot();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "read hostname preference: tailscale command failed: exit status 1");
}

// A query whose task throws counts as a failed query: the snapshot still ends,
// failing for a preference and carrying on without an address.
TEST_F(ClientTest, ThrowingQueryEndsTheSnapshot) {
    runner_->answers["status --json"] = kRunningStatus;
    runner_->answers["ip -6"] = "fd7a:115c:a1e0::1234\n";
    runner_->throws = {"ip -4"};
    auto st = runCo(ioc_, client_.Snapshot(base::Context::background(ioc_.get_executor())),
                    std::chrono::seconds(5));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->IPv4, "100.101.102.103");  // from the status document instead

    // Assigning replaces the set, so "ip -4" no longer throws; it merely fails for want of an
    // answer. The routes query does have an answer from the fixture, but throwing takes
    // precedence.
    runner_->throws = {"get advertise-routes"};
    st = runCo(ioc_, client_.Snapshot(base::Context::background(ioc_.get_executor())),
               std::chrono::seconds(5));
    ASSERT_FALSE(st);
    // The message is built in layers: which preference was being read, that the query failed, then
    // the exception's own text.
    EXPECT_EQ(st.error().message(),
              "read routes preference: tailscale query failed: runner broke on get advertise-routes");
}

TEST_F(ClientTest, ReportedRoutes) {
    // Duplicates collapse to one entry, empty text is a valid empty list, and prefixes come back
    // in lower-case canonical form.
    EXPECT_EQ(*parseReportedRoutes("10.0.0.0/24,10.0.0.0/24"),
              std::vector<std::string>{"10.0.0.0/24"});
    EXPECT_TRUE(parseReportedRoutes("")->empty());
    EXPECT_EQ(*parseReportedRoutes("FD00::/8"), std::vector<std::string>{"fd00::/8"});
}

TEST_F(ClientTest, CommandArguments) {
    // Each scripted key is the full expected command. A missing, extra or reordered flag finds no
    // answer, the call fails, and the EXPECT_TRUE around it reports that.
    runner_->answers
        ["up --reset --auth-key=file:/dev/stdin --timeout=30s --accept-dns=true --hostname=gw "
         "--advertise-routes= --advertise-exit-node=false"] = "";
    runner_->answers["up"] = "";
    runner_->answers["set --webclient=false"] = "";
    auto ctx = base::Context::background(ioc_.get_executor());
    // Initialised by position, so the values follow the member order of node::Enrollment. The
    // empty last one means no control server is named, and so no --login-server flag is expected.
    node::Enrollment e{"tskey-auth-secret", "gw", {}, false, true, true, ""};
    EXPECT_TRUE(runCo(ioc_, client_.Up(ctx, e)));
    // Reads the latest call, so it must stay directly after Up. The command line names only
    // /dev/stdin, as process arguments can be visible to other users of the host.
    EXPECT_EQ(runner_->calls.back().second, "tskey-auth-secret");  // key only on stdin
    EXPECT_TRUE(runCo(ioc_, client_.Resume(ctx)));
    node::Settings web;
    // Unset members produce no flag, while a member set to false does: the command is exactly "set
    // --webclient=false".
    web.WebClient = false;
    EXPECT_TRUE(runCo(ioc_, client_.Set(ctx, web)));
    // Also by position: the false is AcceptDNS and the true after it is WebClient. The command has
    // these two flags in the opposite order, --webclient first.
    node::Settings all{"h", std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}, true, false, true,
                       {}, {}, {}, {}};
    runner_->answers
        ["set --hostname=h --advertise-routes=10.0.0.0/8,fd00::/8 --advertise-exit-node=true "
         "--webclient=true --accept-dns=false"] = "";
    EXPECT_TRUE(runCo(ioc_, client_.Set(ctx, all)));
    node::Settings extra;
    // Set but empty is not the same as unset: it yields "--exit-node=", which makes the CLI stop
    // using an exit node.
    extra.UseExitNode = "";
    extra.ExitNodeAllowLANAccess = false;
    extra.AcceptRoutes = true;
    // Changing SSH brings --accept-risk=lose-ssh along, so that the CLI does not stop to ask for
    // confirmation when no one can reply.
    extra.SSH = true;
    runner_->answers["set --exit-node= --exit-node-allow-lan-access=false --accept-routes=true "
                     "--ssh=true --accept-risk=lose-ssh"] = "";
    EXPECT_TRUE(runCo(ioc_, client_.Set(ctx, extra)));
    node::Settings use;
    use.UseExitNode = "100.64.0.3";
    runner_->answers["set --exit-node=100.64.0.3"] = "";
    EXPECT_TRUE(runCo(ioc_, client_.Set(ctx, use)));
    runner_->answers["logout"] = "";
    EXPECT_TRUE(runCo(ioc_, client_.Logout(ctx)));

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
    runner_->answers["status --json"] = R"({"BackendState":"NeedsLogin"})";
    const std::pair<const char*, const char*> cases[] = {
        {"https://controlplane.tailscale.com", "https://controlplane.tailscale.com"},
        {"https://login.tailscale.com", "https://controlplane.tailscale.com"},
        {"https://LOGIN.tailscale.com/", "https://controlplane.tailscale.com"},
        {"http://127.0.0.1:18080", "http://127.0.0.1:18080"},
        {"", ""},
    };
    for (const auto& [reported, want] : cases) {
        SCOPED_TRACE(reported);
        // Resets "debug prefs" with the reported server for this round; the other preferences stay
        // at the fixture's defaults.
        prefs("", "false", "gw", "true", "false", reported);
        auto st = snapshot();
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(st->ControlURL, want);
        EXPECT_EQ(st->Hostname, "gw");
    }
    // Member names match regardless of case, a null counts as absent, and an unknown member is
    // ignored.
    EXPECT_EQ(decodePrefs(R"({"hostname":"h","controlurl":null,"Other":1})")->Hostname, "h");
    // One member of the wrong type fails the whole snapshot instead of falling back to a default,
    // even for a setting such as RunSSH.
    for (const char* bad : {R"({"ControlURL":5})", R"({"RunSSH":"yes"})", R"({"ExitNodeID":3})"}) {
        SCOPED_TRACE(bad);
        runner_->answers["debug prefs"] = bad;
        auto st = snapshot();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message().rfind("decode tailscale prefs: ", 0), 0u)
            << st.error().message();
    }
}

}  // namespace
}  // namespace meshwarden::tailscale

namespace meshwarden::tailscale {
namespace {

// A typed decoder refuses a document whose known members have the wrong JSON
// type, wherever they sit; unknown members and nulls are fine.
TEST(DecodeStatus, WrongTypesMakeTheDocumentUnusable) {
    // Includes members that statusDocument does not keep, such as TUN, Health and RxBytes: their
    // types are checked all the same. Integer members refuse fractions, so TaildropTarget 1.5
    // fails where 3 passes below. 9223372036854775808 is one more than the largest int64.
    const char* bad[] = {
        R"({"BackendState":"Running","HaveNodeKey":"true"})",
        R"({"BackendState":"Running","Version":5})",
        R"({"BackendState":"Running","TUN":"no"})",
        R"({"BackendState":"Running","AuthURL":false})",
        R"({"BackendState":"Running","Health":"all good"})",
        R"({"BackendState":"Running","CurrentTailnet":"x"})",
        R"({"BackendState":"Running","Peer":[]})",
        R"({"BackendState":"Running","User":{"1":"x"}})",
        R"({"BackendState":"Running","User":{"1":{"LoginName":1}}})",
        R"({"BackendState":"Running","CurrentTailnet":{"Name":false}})",
        R"({"BackendState":"Running","Self":{"KeyExpiry":5}})",
        R"({"BackendState":"Running","Peer":{"k":{"ExitNodeOption":"yes"}}})",
        R"({"BackendState":"Running","TailscaleIPs":"100.64.0.1"})",
        R"({"BackendState":"Running","Self":{"Online":"yes"}})",
        R"({"BackendState":"Running","Self":{"TaildropTarget":1.5}})",
        R"({"BackendState":"Running","Self":{"Tags":"tag:x"}})",
        R"({"BackendState":"Running","Self":{"RxBytes":"1"}})",
        // Integers beyond int64, as the CLI's decoder refuses them too.
        R"({"BackendState":"Running","Self":{"UserID":9223372036854775808}})",
        R"({"BackendState":"Running","Self":{"RxBytes":1e300}})",
        R"({"BackendState":1})",
    };
    // The text is streamed into the failure message because the loop has no other way to tell
    // which document was wrongly accepted.
    for (const char* doc : bad) {
        EXPECT_FALSE(decodeStatus(doc)) << doc;
    }
    // The counterpart with correct types, so the refusals above cannot be met by a decoder that
    // rejects these members outright.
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
