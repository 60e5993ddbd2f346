/*
 * Keeps the state of one simulated tailnet node with its peers and renders it as the JSON
 * documents a Tailscale daemon answers with. toJSON and fromJSON store and reload the state, while
 * backendState, allowedIPs and tailnetName derive what is not stored. statusDocument,
 * currentProfile, prefsDocument and fileTargets build their answers from a const Sim and change
 * nothing in it. Keys are hashed from stable IDs, so a peer's PublicKey in the status equals its
 * Key among the file targets. Routes are compared as text, so advertised and approved ones must be
 * spelled alike, in the form normalizeRoutes returns.
 */
#include "tools/tailsim/sim.hpp"

#include "base/netip.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tailsim {
namespace {

namespace json = boost::json;

json::array strings(const std::vector<std::string>& v) {
    json::array a;
    for (const auto& s : v)
        a.emplace_back(s);
    return a;
}

// A value that is not an array, null included, reads as an empty list; an element that is not a
// string throws.
std::vector<std::string> toStrings(const json::value& v) {
    std::vector<std::string> out;
    if (v.is_array()) {
        for (const auto& e : v.get_array())
            out.emplace_back(e.as_string());
    }
    return out;
}

std::string osHostname() {
    // Zero-filled and passed one byte short, so the name ends in a NUL even if it had to be
    // truncated.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

const char* kVersion = "1.102.3-tailsim";

// The way Go writes an unset time in JSON.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// A node's public key stands for it the same way on every answer: derived
// from its stable id.
std::string nodeKey(const std::string& kind, const std::string& stableID) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The kind is hashed along with the ID, so one node's nodekey, mkey and discokey differ in
    // their digits and not just in their prefix.
    std::string seed = kind + ":" + stableID;
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = kind + ":";
    for (unsigned char c : digest) {
        // High half first: the byte 0xa3 becomes "a3". The 32 digest bytes give 64 digits, as long
        // as the all-zero key shown when there is no node key.
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// The PeerAPI answers on one port of both addresses.
json::array peerAPIURLs(const std::string& ipv4, const std::string& ipv6) {
    return json::array{json::value("http://" + ipv4 + ":41641"),
                       json::value("http://[" + ipv6 + "]:41641")};
}

}  // namespace

// Compares the exact text, so a variant such as one with a trailing slash counts as another
// server.
bool isLoginServerSynonym(const std::string& url) {
    return url == "https://login.tailscale.com" || url == kDefaultControlURL;
}

// Folds the empty setting and both spellings of Tailscale's server into kDefaultControlURL, so
// what comes back is either that or a foreign server's URL.
std::string controlURLOrDefault(const std::string& url) {
    return url.empty() || isLoginServerSynonym(url) ? kDefaultControlURL : url;
}

std::string adminPageURL(const std::string& controlURL) {
    auto url = controlURLOrDefault(controlURL);
    return (isLoginServerSynonym(url) ? std::string("https://login.tailscale.com") : url) + "/admin";
}

// The order of the tests decides which state wins: a node with an expired key reports NeedsLogin
// even if it is also unapproved and stopped.
std::string Sim::backendState() const {
    if (!haveNodeKey || expired) return "NeedsLogin";
    if (!machineAuthorized) return "NeedsMachineAuth";
    if (!prefs.wantRunning) return "Stopped";
    return "Running";
}

// Without a configured name the machine's own is asked for on each call, so it is not part of the
// saved state.
std::string Sim::selfHostName() const {
    return prefs.hostname.empty() ? osHostname() : prefs.hostname;
}

// Gives the node's own two addresses, those advertised routes that are also approved, and the exit
// pair if offered and approved. An approval for a route that is no longer advertised has no
// effect.
std::vector<std::string> Sim::allowedIPs() const {
    std::vector<base::netip::Prefix> all;
    auto add = [&](const std::string& text) {
        // Text that parsePrefix rejects is left out without an error.
        if (auto p = base::netip::parsePrefix(text)) all.push_back(*p);
    };
    add(ipv4 + "/32");
    add(ipv6 + "/128");
    for (const auto& r : prefs.routes) {
        if (std::find(approvedRoutes.begin(), approvedRoutes.end(), r) != approvedRoutes.end()) {
            add(r);
        }
    }
    if (prefs.exitNode && exitApproved) {
        add("0.0.0.0/0");
        add("::/0");
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        if (a.addr.v4 != b.addr.v4) return a.addr.v4;
        if (a.addr.bytes != b.addr.bytes) return a.addr.bytes < b.addr.bytes;
        return a.bits < b.bits;
    });
    std::vector<std::string> out;
    for (const auto& p : all)
        out.push_back(p.toString());
    return out;
}

// On Tailscale's own server the tailnet goes by the login name, on another one by the host part of
// the control URL.
std::string Sim::tailnetName() const {
    std::string control = controlURLOrDefault(prefs.controlURL);
    if (isLoginServerSynonym(control)) return loginName;
    auto start = control.find("://");
    std::string host = control.substr(start == std::string::npos ? 0 : start + 3);
    // Without its scheme, host:8080/x becomes host:8080 here, and the last line drops the port.
    host = host.substr(0, host.find('/'));
    // An IPv6 literal has to be handled before the port is cut, because its own colons would be
    // taken for the port's: [fd00::1]:8080 gives fd00::1.
    if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1);
    return host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
}

// The result points into peers and is valid just until that vector changes. An empty ID finds
// nothing, so an unset exitNodeID selects no peer, even one whose own ID is empty.
const Peer* Sim::peerByID(const std::string& stableID) const {
    for (const auto& p : peers) {
        if (!stableID.empty() && p.stableID == stableID) return &p;
    }
    return nullptr;
}

// One to 63 letters, digits or hyphens, with no hyphen at either end.
bool validDNSLabel(const std::string& name) {
    if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // isalnum is undefined for negative values, which a plain char above 127 can be.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
}

bool validHostname(const std::string& name) {
    // Tailscale's dnsname.ValidHostname: dot-separated DNS labels, at most 253
    // bytes, a trailing dot allowed.
    std::string_view rest = name;
    if (!rest.empty() && rest.back() == '.') {
        // Just one dot is taken off, and the 253 limit applies to what is left.
        rest.remove_suffix(1);
    }
    if (rest.empty() || rest.size() > 253) {
        return false;
    }
    while (!rest.empty()) {
        auto dot = rest.find('.');
        // Without a dot, npos makes substr take the whole remainder. In "a..b" the second round
        // sees an empty label, which validDNSLabel refuses.
        if (!validDNSLabel(std::string(rest.substr(0, dot)))) {
            return false;
        }
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        // Catches a name such as "a..": with one dot removed, "a." leaves nothing after its dot,
        // and the loop would end as if the name were fine.
        if (dot != std::string_view::npos && rest.empty()) {
            return false;  // an empty label
        }
    }
    return true;
}

// Checks a comma-separated route list and returns it sorted and without duplicates. The exit pair
// is reported through hasExit instead of being listed, and withExit asks for it without naming it.
// On an error hasExit keeps its old value, so callers must look at the result first. An empty list
// is valid and gives no routes.
base::Result<std::vector<std::string>> normalizeRoutes(const std::string& list, bool withExit,
                                                       bool& hasExit) {
    std::vector<base::netip::Prefix> prefixes;
    bool v4all = false, v6all = false;
    std::size_t start = 0;
    while (!list.empty()) {
        auto comma = list.find(',', start);
        std::string part = list.substr(start, comma == std::string::npos ? comma : comma - start);
        auto p = base::netip::parsePrefix(part);
        if (!p)
            return base::Error::msg("\"" + part + "\" is not a valid IP address or CIDR prefix");
        if (!p->masked()) {
            base::netip::Prefix m = *p;
            for (int bit = m.bits; bit < (m.addr.v4 ? 32 : 128); ++bit) {
                m.addr.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
            }
            return base::Error::msg(part + " has non-address bits set; expected " + m.toString());
        }
        // Parsed once, on first use. Inside this /64 an address carries a 32-bit site ID and then
        // an IPv4 address.
        static const auto via = *base::netip::parsePrefix("fd7a:115c:a1e0:b1a::/64");
        if (!p->addr.v4 && via.contains(p->addr)) {
            // 64 bits of range plus 32 of site ID make 96; a shorter prefix would span several
            // sites.
            if (p->bits < 96)
                return base::Error::msg(p->toString() + " 4-in-6 prefix must be at least a /96");
            // The upper two bytes of the site ID must be zero, which leaves bytes 10 and 11 for
            // its value.
            if (p->addr.bytes[8] != 0 || p->addr.bytes[9] != 0) {
                return base::Error::msg("route " + p->toString() + " contains invalid site ID");
            }
        }
        if (p->bits == 0) {
            (p->addr.v4 ? v4all : v6all) = true;
        } else {
            prefixes.push_back(*p);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // The pair must be given whole or not at all; withExit does not make up for a missing half.
    if (v4all != v6all) {
        return base::Error::msg(v4all ? "0.0.0.0/0 advertised without its IPv6 counterpart, please "
                                        "also advertise ::/0"
                                      : "::/0 advertised without its IPv4 counterpart, please also "
                                        "advertise 0.0.0.0/0");
    }
    // Both flags are equal by now, so testing one is enough.
    hasExit = withExit || v4all;
    std::sort(prefixes.begin(), prefixes.end(), [](const auto& a, const auto& b) {
        if (a.bits != b.bits) return a.bits < b.bits;
        if (a.addr.v4 != b.addr.v4) return a.addr.v4;
        return a.addr.bytes < b.addr.bytes;
    });
    std::vector<std::string> out;
    for (const auto& p : prefixes) {
        auto t = p.toString();
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}

// Writes the members under the names fromJSON looks up, so a new member needs a line in both.
// Derived values such as backendState are left out and worked out again after loading.
json::value Sim::toJSON() const {
    json::object o;
    o["haveNodeKey"] = haveNodeKey;
    o["machineAuthorized"] = machineAuthorized;
    o["expired"] = expired;
    o["nodeStableID"] = nodeStableID;
    o["nodeID"] = nodeID;
    o["ipv4"] = ipv4;
    o["ipv6"] = ipv6;
    o["profileID"] = profileID;
    o["userID"] = userID;
    o["loginName"] = loginName;
    o["tags"] = strings(tags);
    o["keyExpiry"] = keyExpiry;
    o["created"] = created;
    o["loginPending"] = loginPending;
    json::object p;
    p["hostname"] = prefs.hostname;
    p["routes"] = strings(prefs.routes);
    p["exitNode"] = prefs.exitNode;
    p["acceptDNS"] = prefs.acceptDNS;
    p["webClient"] = prefs.webClient;
    p["controlURL"] = prefs.controlURL;
    p["wantRunning"] = prefs.wantRunning;
    p["acceptRoutes"] = prefs.acceptRoutes;
    p["ssh"] = prefs.ssh;
    p["exitNodeID"] = prefs.exitNodeID;
    p["exitNodeIP"] = prefs.exitNodeIP;
    p["exitNodeAllowLAN"] = prefs.exitNodeAllowLAN;
    p["exitRoutesLast"] = prefs.exitRoutesLast;
    o["prefs"] = p;
    o["tailnet"] = tailnet;
    o["sendFiles"] = sendFiles;
    o["receiveProgress"] = receiveProgress;
    o["requireApproval"] = requireApproval;
    o["approvedRoutes"] = strings(approvedRoutes);
    o["exitApproved"] = exitApproved;
    json::array peerList;
    for (const auto& peer : peers) {
        json::object q;
        q["stableID"] = peer.stableID;
        q["hostname"] = peer.hostname;
        q["ipv4"] = peer.ipv4;
        q["ipv6"] = peer.ipv6;
        q["online"] = peer.online;
        q["onlineKnown"] = peer.onlineKnown;
        q["lastSeen"] = peer.lastSeen;
        q["userID"] = peer.userID;
        q["receives"] = peer.receives;
        q["receiveRate"] = peer.receiveRate;
        q["exitNode"] = peer.exitNode;
        peerList.push_back(q);
    }
    o["peers"] = peerList;
    return o;
}

// Rebuilds a Sim from what toJSON wrote. at() throws if a member is missing and the as_ calls
// throw on a wrong type, so a newly added member has to be read as optional or older state no
// longer loads.
Sim Sim::fromJSON(const json::value& v) {
    Sim s;
    const auto& o = v.as_object();
    s.haveNodeKey = o.at("haveNodeKey").as_bool();
    s.machineAuthorized = o.at("machineAuthorized").as_bool();
    s.expired = o.at("expired").as_bool();
    s.nodeStableID = o.at("nodeStableID").as_string();
    s.nodeID = o.at("nodeID").as_int64();
    s.ipv4 = o.at("ipv4").as_string();
    s.ipv6 = o.at("ipv6").as_string();
    s.profileID = o.at("profileID").as_string();
    s.userID = o.at("userID").as_int64();
    s.loginName = o.at("loginName").as_string();
    s.tags = toStrings(o.at("tags"));
    const auto& p = o.at("prefs").as_object();
    s.prefs.hostname = p.at("hostname").as_string();
    s.prefs.routes = toStrings(p.at("routes"));
    s.prefs.exitNode = p.at("exitNode").as_bool();
    s.prefs.acceptDNS = p.at("acceptDNS").as_bool();
    s.prefs.webClient = p.at("webClient").as_bool();
    s.prefs.controlURL = p.at("controlURL").as_string();
    s.prefs.wantRunning = p.at("wantRunning").as_bool();
    // State written before these members existed reads as their defaults.
    auto flag = [](const json::object& from, const char* k) {
        // if_contains gives null for an absent member; one that is present with the wrong type
        // still throws.
        const auto* got = from.if_contains(k);
        return got && got->as_bool();
    };
    auto text = [](const json::object& from, const char* k) {
        const auto* got = from.if_contains(k);
        return got ? std::string(got->as_string()) : std::string();
    };
    s.prefs.acceptRoutes = flag(p, "acceptRoutes");
    s.prefs.ssh = flag(p, "ssh");
    s.prefs.exitNodeID = text(p, "exitNodeID");
    s.prefs.exitNodeIP = text(p, "exitNodeIP");
    s.prefs.exitNodeAllowLAN = flag(p, "exitNodeAllowLAN");
    s.keyExpiry = text(o, "keyExpiry");
    s.created = text(o, "created");
    s.loginPending = flag(o, "loginPending");
    s.prefs.exitRoutesLast = flag(p, "exitRoutesLast");
    s.tailnet = o.at("tailnet").as_string();
    s.sendFiles = o.at("sendFiles").as_bool();
    // Absent leaves the default that Sim itself gives, where flag would force false. onlineKnown,
    // receiveRate and receives are read the same way for each peer.
    if (const auto* rp = o.if_contains("receiveProgress")) s.receiveProgress = rp->as_bool();
    s.requireApproval = o.at("requireApproval").as_bool();
    s.approvedRoutes = toStrings(o.at("approvedRoutes"));
    s.exitApproved = o.at("exitApproved").as_bool();
    for (const auto& e : o.at("peers").as_array()) {
        const auto& q = e.as_object();
        Peer peer;
        peer.stableID = q.at("stableID").as_string();
        peer.hostname = q.at("hostname").as_string();
        peer.ipv4 = q.at("ipv4").as_string();
        peer.ipv6 = q.at("ipv6").as_string();
        peer.online = q.at("online").as_bool();
        if (const auto* known = q.if_contains("onlineKnown")) {
            peer.onlineKnown = known->as_bool();
        }
        peer.lastSeen = q.at("lastSeen").as_string();
        peer.userID = q.at("userID").as_int64();
        if (const auto* rate = q.if_contains("receiveRate")) {
            // The parser stores a small number as a signed integer, on which as_uint64 would
            // throw; to_number converts either kind.
            peer.receiveRate = rate->to_number<std::uint64_t>();
        }
        if (const auto* r = q.if_contains("receives")) {
            peer.receives = r->as_bool();
        }
        peer.exitNode = flag(q, "exitNode");
        s.peers.push_back(peer);
    }
    return s;
}

// Builds the status answer, with the peer map just when peers is set. Two conditions steer it:
// netmap decides whether addresses, names and peers show, and running decides Online and the
// PeerAPI. Where there is no value, some members are null, some empty and some absent, and clients
// can tell these apart.
json::value statusDocument(const Sim& s, bool peers) {
    const bool running = s.running();
    // A stopped node keeps its netmap: addresses, names, peers; only
    // "Online" and the connection go.
    const bool netmap = s.haveNodeKey && !s.expired && s.machineAuthorized;
    json::object st;
    st["Version"] = kVersion;
    st["TUN"] = false;
    st["BackendState"] = s.backendState();
    if (s.haveNodeKey) st["HaveNodeKey"] = true;
    // Tailscale's own server hands out a login page; another one is taken to be
    // Headscale, whose page registers the node.
    const std::string control = controlURLOrDefault(s.prefs.controlURL);
    // Only an up that started an interactive login has a page to show.
    st["AuthURL"] = s.backendState() != "NeedsLogin" || !s.loginPending ? ""
                    : isLoginServerSynonym(control) ? "https://login.tailscale.com/a/tailsim"
                                                    : control + "/register/tailsim";
    if (netmap) {
        st["TailscaleIPs"] = json::array{json::value(s.ipv4), json::value(s.ipv6)};
    } else {
        // Null rather than an empty array, as Go encodes a nil slice.
        st["TailscaleIPs"] = nullptr;
    }
    json::object self;
    self["ID"] = netmap ? s.nodeStableID : "";
    self["NodeID"] = netmap ? s.nodeID : 0;
    // Depends on the node key alone, so an expired or unapproved node still shows its key while
    // its ID is already blank.
    self["PublicKey"] = s.haveNodeKey ? nodeKey("nodekey", s.nodeStableID)
                                      : "nodekey:" + std::string(64, '0');
    self["HostName"] = s.selfHostName();
    // The trailing dot marks a fully qualified name: host box in tailnet t.net gives "box.t.net.".
    self["DNSName"] = netmap ? s.selfHostName() + "." + s.tailnet + "." : "";
    self["OS"] = "linux";
    self["UserID"] = s.haveNodeKey ? s.userID : 0;
    if (netmap) {
        self["TailscaleIPs"] = json::array{json::value(s.ipv4), json::value(s.ipv6)};
        json::array allowed;
        for (const auto& a : s.allowedIPs())
            allowed.emplace_back(a);
        self["AllowedIPs"] = allowed;
    } else {
        self["TailscaleIPs"] = nullptr;
    }
    if (!s.tags.empty()) self["Tags"] = strings(s.tags);
    if (netmap) {
        // The approved subnet routes this node serves.
        json::array primary;
        for (const auto& a : s.allowedIPs()) {
            // allowedIPs also holds the node's own addresses and the exit pair; keeping what is in
            // prefs.routes leaves the approved subnets.
            if (std::find(s.prefs.routes.begin(), s.prefs.routes.end(), a) != s.prefs.routes.end()) {
                primary.emplace_back(a);
            }
        }
        if (!primary.empty()) self["PrimaryRoutes"] = primary;
    }
    self["Addrs"] = json::array{};
    self["CurAddr"] = "";
    self["Relay"] = "";
    self["PeerRelay"] = "";
    self["RxBytes"] = 0;
    self["TxBytes"] = 0;
    self["Created"] = netmap && !s.created.empty() ? s.created : kZeroTime;
    self["LastWrite"] = "0001-01-01T00:00:00Z";
    self["LastSeen"] = "0001-01-01T00:00:00Z";
    self["LastHandshake"] = "0001-01-01T00:00:00Z";
    self["Online"] = running;
    self["ExitNode"] = false;
    auto allowed = netmap ? s.allowedIPs() : std::vector<std::string>{};
    // Read from allowedIPs, so offering to be an exit node is not enough: the offer must be
    // approved too, and both families must be there.
    bool exitOption = std::find(allowed.begin(), allowed.end(), "0.0.0.0/0") != allowed.end() &&
                      std::find(allowed.begin(), allowed.end(), "::/0") != allowed.end();
    self["ExitNodeOption"] = exitOption;
    self["Active"] = false;
    // The PeerAPI listens only while the node runs.
    self["PeerAPIURL"] = running ? json::value(peerAPIURLs(s.ipv4, s.ipv6)) : json::value(nullptr);
    self["TaildropTarget"] = 0;
    self["NoFileSharingReason"] = "";
    if (netmap) {
        // The node capabilities the tailnet grants: Send Files is one of them.
        json::object caps;
        caps["default-auto-update"] = json::array{false};
        if (s.sendFiles) caps["https://tailscale.com/cap/file-sharing"] = json::array{};
        caps["https://tailscale.com/cap/is-admin"] = json::array{};
        caps["https://tailscale.com/cap/ssh"] = json::array{};
        json::array names{json::value("HTTPS://TAILSCALE.COM/s/DEPRECATED-NODE-CAPS#see-https://"
                                      "github.com/tailscale/tailscale/issues/11508")};
        // Repeats the keys of caps behind the notice, so a capability has to be added above this
        // loop to appear in both members.
        for (const auto& c : caps)
            names.emplace_back(c.key());
        self["Capabilities"] = names;
        self["CapMap"] = caps;
    }
    self["InNetworkMap"] = netmap;
    self["InMagicSock"] = false;
    self["InEngine"] = false;
    // Only a netmap carries the expiry, and the daemon leaves out a zero one.
    if (netmap && !s.keyExpiry.empty()) self["KeyExpiry"] = s.keyExpiry;
    st["Self"] = self;
    // Points into s.peers, or is null without a netmap or a matching peer; the peer loop below
    // compares addresses with it.
    const Peer* exit = netmap ? s.peerByID(s.prefs.exitNodeID) : nullptr;
    if (exit) {
        st["ExitNodeStatus"] = json::object{
            {"ID", exit->stableID},
            {"Online", exit->online},
            {"TailscaleIPs",
             json::array{json::value(exit->ipv4 + "/32"), json::value(exit->ipv6 + "/128")}}};
    }
    // The first match wins: a stopped node reports just that, even with a login pending.
    st["Health"] = !s.prefs.wantRunning ? json::array{"Tailscale is stopped."}
                   : s.loginPending && s.backendState() == "NeedsLogin"
                       ? json::array{"Tailscale is starting. Please wait."}
                       : json::array{};
    st["MagicDNSSuffix"] = netmap ? s.tailnet : "";
    if (netmap) {
        st["CurrentTailnet"] = json::object{
            {"Name", s.tailnetName()}, {"MagicDNSSuffix", s.tailnet}, {"MagicDNSEnabled", true}};
    } else {
        st["CurrentTailnet"] = nullptr;
    }
    st["CertDomains"] = nullptr;
    st["ExtraRecords"] = nullptr;
    if (peers && netmap && !s.peers.empty()) {
        json::object map;
        std::int64_t n = 0;
        for (const auto& p : s.peers) {
            // The members of the daemon's PeerStatus, in its order.
            json::object q;
            q["ID"] = p.stableID;
            // Numbered from 1 by position in s.peers, so it changes if the order does.
            q["NodeID"] = ++n;
            q["PublicKey"] = nodeKey("nodekey", p.stableID);
            q["HostName"] = p.hostname;
            q["DNSName"] = p.hostname + "." + s.tailnet + ".";
            q["OS"] = "linux";
            q["UserID"] = p.userID;
            q["TailscaleIPs"] = json::array{json::value(p.ipv4), json::value(p.ipv6)};
            json::array peerAllowed;
            // Each family's default route goes ahead of the peer's own address, the order
            // allowedIPs uses for this node.
            if (p.exitNode) peerAllowed.emplace_back("0.0.0.0/0");
            peerAllowed.emplace_back(p.ipv4 + "/32");
            if (p.exitNode) peerAllowed.emplace_back("::/0");
            peerAllowed.emplace_back(p.ipv6 + "/128");
            q["AllowedIPs"] = peerAllowed;
            q["Addrs"] = nullptr;
            q["CurAddr"] = "";
            q["Relay"] = "";
            q["PeerRelay"] = "";
            q["RxBytes"] = 0;
            q["TxBytes"] = 0;
            q["Created"] = "2026-01-01T00:00:00Z";
            q["LastWrite"] = "0001-01-01T00:00:00Z";
            q["LastSeen"] = p.lastSeen.empty() ? "0001-01-01T00:00:00Z" : p.lastSeen;
            q["LastHandshake"] = "0001-01-01T00:00:00Z";
            q["Online"] = p.online;
            // Compares addresses, not contents, which works because p refers to the element
            // itself; a loop over copies would never match.
            q["ExitNode"] = exit == &p;
            q["ExitNodeOption"] = p.exitNode;
            q["Active"] = false;
            q["PeerAPIURL"] = peerAPIURLs(p.ipv4, p.ipv6);
            // Needs both the tailnet's file sharing and a peer that receives.
            q["TaildropTarget"] = s.sendFiles && p.receives ? 1 : 0;
            q["NoFileSharingReason"] = "";
            q["InNetworkMap"] = true;
            q["InMagicSock"] = true;
            q["InEngine"] = false;
            map["nodekey:" + p.stableID] = q;
        }
        st["Peer"] = map;
    } else {
        st["Peer"] = nullptr;
    }
    if (netmap) {
        // JSON member names are strings, so the numeric user ID is turned into text for the key.
        st["User"] =
            json::object{{std::to_string(s.userID), json::object{{"ID", s.userID},
                                                                 {"LoginName", s.loginName},
                                                                 {"DisplayName", s.loginName}}}};
    } else {
        st["User"] = nullptr;
    }
    st["ClientVersion"] = nullptr;
    return st;
}

// Describes the login profile, blank without a node key. Unlike the netmap part of statusDocument
// it ignores expiry and approval, so a node with an expired key keeps its profile.
json::value currentProfile(const Sim& s) {
    json::object p;
    bool known = s.haveNodeKey;
    p["ID"] = known ? s.profileID : "";
    p["Name"] = known ? s.loginName : "";
    p["NetworkProfile"] = json::object{{"MagicDNSName", known ? s.tailnet : ""},
                                       {"DomainName", known ? s.tailnetName() : ""},
                                       {"DisplayName", ""}};
    p["Key"] = known ? "profile-" + s.profileID : "";
    json::object user;
    user["ID"] = known ? s.userID : 0;
    user["LoginName"] = known ? s.loginName : "";
    user["DisplayName"] = known ? s.loginName : "";
    p["UserProfile"] = user;
    p["NodeID"] = known ? s.nodeStableID : "";
    p["LocalUserID"] = "";
    p["ControlURL"] = known ? s.prefs.controlURL : "";  // logged out: the all-empty profile
    if (known && !s.created.empty()) p["Created"] = s.created;
    return p;
}

// Renders the stored preferences under the daemon's names, with fixed values for settings Sim does
// not model. It works for a logged-out node too, where LoggedOut is true and Config is null.
json::value prefsDocument(const Sim& s) {
    const std::string zeroKey(64, '0');
    json::object p;
    p["ControlURL"] = s.prefs.controlURL;
    p["RouteAll"] = s.prefs.acceptRoutes;
    p["ExitNodeID"] = s.prefs.exitNodeID;
    p["ExitNodeIP"] = s.prefs.exitNodeIP;
    p["InternalExitNodePrior"] = "";
    p["ExitNodeAllowLANAccess"] = s.prefs.exitNodeAllowLAN;
    p["CorpDNS"] = s.prefs.acceptDNS;
    p["RunSSH"] = s.prefs.ssh;
    p["RunWebClient"] = s.prefs.webClient;
    p["WantRunning"] = s.prefs.wantRunning;
    p["LoggedOut"] = !s.haveNodeKey;
    p["ShieldsUp"] = false;
    p["AdvertiseTags"] = nullptr;
    p["Hostname"] = s.prefs.hostname;
    p["NotepadURLs"] = false;
    // Stored sorted by prefix length, so the exit routes come first, unless
    // set added them after the routes already there.
    json::array routes;
    auto exitRoutes = [&] {
        if (s.prefs.exitNode) {
            routes.emplace_back("0.0.0.0/0");
            routes.emplace_back("::/0");
        }
    };
    if (!s.prefs.exitRoutesLast) exitRoutes();
    for (const auto& r : s.prefs.routes)
        routes.emplace_back(r);
    if (s.prefs.exitRoutesLast) exitRoutes();
    // No routes at all reads as null, not as an empty array.
    p["AdvertiseRoutes"] = routes.empty() ? json::value(nullptr) : json::value(routes);
    p["AdvertiseServices"] = nullptr;
    p["Sync"] = nullptr;
    p["NoSNAT"] = false;
    p["NoStatefulFiltering"] = true;
    p["NetfilterMode"] = 2;
    // An up settles the unset auto-update choice to false.
    p["AutoUpdate"] = json::object{
        {"Check", true},
        {"Apply", s.prefs.controlURL.empty() ? json::value(nullptr) : json::value(false)}};
    p["AppConnector"] = json::object{{"Advertise", false}};
    p["PostureChecking"] = false;
    p["NetfilterKind"] = "";
    p["RemoteConfig"] = false;
    p["DriveShares"] = nullptr;
    if (s.haveNodeKey) {
        // The daemon never hands out its private keys: they read as zero keys.
        p["Config"] = json::object{
            {"PrivateNodeKey", "privkey:" + zeroKey},
            {"OldPrivateNodeKey", "privkey:" + zeroKey},
            {"UserProfile", json::object{{"ID", s.userID},
                                         {"LoginName", s.loginName},
                                         {"DisplayName", s.loginName}}},
            {"NetworkLockKey", "nlpriv:" + zeroKey + zeroKey},
            {"NodeID", s.nodeStableID}};
    } else {
        p["Config"] = nullptr;
    }
    return p;
}

// Lists each peer as a possible file target. Neither sendFiles, receives nor the node's own state
// is looked at here, so a caller that cares about them must check first.
json::value fileTargets(const Sim& s) {
    json::array out;
    // Sorts pointers, so the peers are not copied and s keeps its order.
    std::vector<const Peer*> sorted;
    for (const auto& p : s.peers)
        sorted.push_back(&p);
    // The daemon sorts its file targets by the node's name.
    auto name = [&](const Peer* p) { return p->hostname + "." + s.tailnet + "."; };
    // The full name decides, not the bare host: "a-b.t." sorts before "a.t." because a hyphen is
    // less than a dot, though "a" alone would come before "a-b".
    std::sort(sorted.begin(), sorted.end(), [&](auto* a, auto* b) { return name(a) < name(b); });
    for (const auto* p : sorted) {
        json::object node;
        // Reduces the hash to 0 to 999999. It is the same for a given ID under one standard
        // library, but another library may hash differently, and two IDs may collide.
        node["ID"] = static_cast<std::int64_t>(std::hash<std::string>{}(p->stableID) % 1000000);
        node["StableID"] = p->stableID;
        node["Name"] = p->hostname + "." + s.tailnet + ".";
        node["User"] = p->userID;
        node["Key"] = nodeKey("nodekey", p->stableID);
        node["Machine"] = nodeKey("mkey", p->stableID);
        node["DiscoKey"] = nodeKey("discokey", p->stableID);
        node["Addresses"] =
            json::array{json::value(p->ipv4 + "/32"), json::value(p->ipv6 + "/128")};
        // Holds just the peer's own addresses; the default routes of an exit node appear in
        // statusDocument alone.
        node["AllowedIPs"] =
            json::array{json::value(p->ipv4 + "/32"), json::value(p->ipv6 + "/128")};
        node["Endpoints"] = json::array{json::value("192.168.1.20:41641")};
        node["HomeDERP"] = 4;
        node["Hostinfo"] = json::object{{"IPNVersion", kVersion},
                                        {"OS", "linux"},
                                        {"Hostname", p->hostname},
                                        {"Services", json::array{
                                            json::object{{"Proto", "peerapi4"}, {"Port", 41641}},
                                            json::object{{"Proto", "peerapi6"}, {"Port", 41641}},
                                            json::object{{"Proto", "peerapi-dns-proxy"},
                                                         {"Port", 1}}}}};
        node["Created"] = "2026-01-01T00:00:00Z";
        node["Cap"] = 142;
        if (!p->lastSeen.empty()) node["LastSeen"] = p->lastSeen;
        // Left out when not known, which a client can tell from an explicit false.
        if (p->onlineKnown) {
            node["Online"] = p->online;
        }
        node["MachineAuthorized"] = true;
        node["ComputedName"] = p->hostname;
        node["ComputedNameWithHost"] = p->hostname;
        out.push_back(json::object{{"Node", node}, {"PeerAPIURL", "http://" + p->ipv4 + ":41641"}});
    }
    return out;
}

}  // namespace tailsim
