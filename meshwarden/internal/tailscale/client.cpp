#include "meshwarden/internal/tailscale/client.hpp"

#include "base/netip.hpp"
#include "base/timefmt.hpp"
#include "base/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <set>
#include <tuple>

namespace meshwarden::tailscale {
namespace {

namespace net = boost::asio;
using base::Error;
using namespace std::chrono_literals;

// Members are matched without regard to case and null leaves a member unset,
// the way the CLI's own JSON decoder treats its output.
Error typeError(std::string_view member) {
    return Error::msg("json: cannot unmarshal value into field " + std::string(member) +
                      " of wrong type");
}

// findMember: the last member of that name in any letter case, as the CLI's
// decoder keeps the last one it meets.
const boost::json::value* findMember(const boost::json::object& o, std::string_view name) {
    const boost::json::value* found = nullptr;
    for (const auto& m : o) {
        if (base::text::iequals(m.key(), name)) {
            found = &m.value();
        }
    }
    return found;
}

base::Status takeStrings(std::vector<std::string>& out, const boost::json::value& v,
                         std::string_view member) {
    if (!v.is_array()) {
        return typeError(member);
    }
    out.clear();
    for (const auto& e : v.get_array()) {
        if (e.is_string()) {
            out.emplace_back(e.get_string());
        } else if (e.is_null()) {
            out.emplace_back();
        } else {
            return typeError(member);
        }
    }
    return {};
}

base::Status decodeSelf(statusSelf& self, const boost::json::object& o) {
    for (const auto& m : o) {
        const auto& v = m.value();
        if (v.is_null()) {
            if (base::text::iequals(m.key(), "AllowedIPs")) self.AllowedIPs.reset();
            if (base::text::iequals(m.key(), "ExitNodeOption")) self.ExitNodeOption.reset();
            continue;
        }
        if (base::text::iequals(m.key(), "HostName") || base::text::iequals(m.key(), "DNSName")) {
            if (!v.is_string()) {
                return typeError(m.key());
            }
            (base::text::iequals(m.key(), "HostName") ? self.HostName : self.DNSName) =
                v.get_string();
        } else if (base::text::iequals(m.key(), "AllowedIPs")) {
            std::vector<std::string> list;
            if (auto st = takeStrings(list, v, m.key()); !st) {
                return st;
            }
            self.AllowedIPs = std::move(list);
        } else if (base::text::iequals(m.key(), "ExitNodeOption")) {
            if (!v.is_bool()) {
                return typeError(m.key());
            }
            self.ExitNodeOption = v.get_bool();
        } else if (base::text::iequals(m.key(), "UserID")) {
            self.UserID = v.to_number<std::int64_t>();  // its kind is checked beforehand
        } else if (base::text::iequals(m.key(), "KeyExpiry")) {
            self.KeyExpiry = std::string(v.get_string());
        }
    }
    return {};
}

// decodePeer reads one entry of "Peer", whose member kinds are checked beforehand.
statusPeer decodePeer(const boost::json::object& o) {
    statusPeer p;
    for (const auto& m : o) {
        const auto& v = m.value();
        if (v.is_null()) {
            continue;
        }
        auto is = [&](std::string_view name) { return base::text::iequals(m.key(), name); };
        if (is("ID")) {
            p.ID = v.get_string();
        } else if (is("HostName")) {
            p.HostName = v.get_string();
        } else if (is("DNSName")) {
            p.DNSName = v.get_string();
        } else if (is("TailscaleIPs")) {
            (void)takeStrings(p.TailscaleIPs, v, m.key());
        } else if (is("Online")) {
            p.Online = v.get_bool();
        } else if (is("ExitNode")) {
            p.ExitNode = v.get_bool();
        } else if (is("ExitNodeOption")) {
            p.ExitNodeOption = v.get_bool();
        }
    }
    return p;
}

// The JSON kinds of the status document's typed members, as the CLI's own
// decoder (Go's ipnstate.Status) holds them: a member of the wrong kind makes
// the whole document unusable. Members not listed are not checked.
enum class Kind { text, boolean, integer, texts, object, objectMap };

struct KnownMember {
    std::string_view name;
    Kind kind;
};

constexpr KnownMember kStatusMembers[] = {
    {"Version", Kind::text},          {"TUN", Kind::boolean},
    {"BackendState", Kind::text},     {"HaveNodeKey", Kind::boolean},
    {"AuthURL", Kind::text},          {"TailscaleIPs", Kind::texts},
    {"Self", Kind::object},           {"ExitNodeStatus", Kind::object},
    {"Health", Kind::texts},          {"MagicDNSSuffix", Kind::text},
    {"CurrentTailnet", Kind::object}, {"CertDomains", Kind::texts},
    {"Peer", Kind::objectMap},        {"User", Kind::objectMap},
    {"ClientVersion", Kind::object},
};

constexpr KnownMember kTailnetMembers[] = {
    {"Name", Kind::text},
    {"MagicDNSSuffix", Kind::text},
    {"MagicDNSEnabled", Kind::boolean},
};

constexpr KnownMember kUserMembers[] = {
    {"ID", Kind::integer},           {"LoginName", Kind::text}, {"DisplayName", Kind::text},
    {"ProfilePicURL", Kind::text},   {"Groups", Kind::texts},
};

constexpr KnownMember kPeerMembers[] = {
    {"ID", Kind::text},
    {"PublicKey", Kind::text},
    {"HostName", Kind::text},
    {"DNSName", Kind::text},
    {"OS", Kind::text},
    {"UserID", Kind::integer},
    {"AltSharerUserID", Kind::integer},
    {"TailscaleIPs", Kind::texts},
    {"AllowedIPs", Kind::texts},
    {"Tags", Kind::texts},
    {"PrimaryRoutes", Kind::texts},
    {"Addrs", Kind::texts},
    {"CurAddr", Kind::text},
    {"Relay", Kind::text},
    {"PeerRelay", Kind::text},
    {"RxBytes", Kind::integer},
    {"TxBytes", Kind::integer},
    {"Created", Kind::text},
    {"LastWrite", Kind::text},
    {"LastSeen", Kind::text},
    {"LastHandshake", Kind::text},
    {"Online", Kind::boolean},
    {"ExitNode", Kind::boolean},
    {"ExitNodeOption", Kind::boolean},
    {"Active", Kind::boolean},
    {"PeerAPIURL", Kind::texts},
    {"TaildropTarget", Kind::integer},
    {"NoFileSharingReason", Kind::text},
    {"Capabilities", Kind::texts},
    {"CapMap", Kind::object},
    {"sshHostKeys", Kind::texts},
    {"ShareeNode", Kind::boolean},
    {"InNetworkMap", Kind::boolean},
    {"InMagicSock", Kind::boolean},
    {"InEngine", Kind::boolean},
    {"Expired", Kind::boolean},
    {"KeyExpiry", Kind::text},
    {"Location", Kind::object},
};

bool hasKind(const boost::json::value& v, Kind k) {
    if (v.is_null()) {
        return true;  // null leaves a typed member at its zero value
    }
    switch (k) {
        case Kind::text:
            return v.is_string();
        case Kind::boolean:
            return v.is_bool();
        case Kind::integer:
            return v.is_int64() || v.is_uint64() ||
                   (v.is_double() &&
                    v.get_double() ==
                        static_cast<double>(static_cast<std::int64_t>(v.get_double())));
        case Kind::texts:
            return v.is_array() &&
                   std::all_of(v.get_array().begin(), v.get_array().end(),
                               [](const auto& e) { return e.is_string() || e.is_null(); });
        case Kind::object:
            return v.is_object();
        case Kind::objectMap:
            return v.is_object() &&
                   std::all_of(v.get_object().begin(), v.get_object().end(), [](const auto& m) {
                       return m.value().is_object() || m.value().is_null();
                   });
    }
    return false;
}

template <std::size_t N>
base::Status checkKinds(const boost::json::object& o, const KnownMember (&known)[N]) {
    for (const auto& m : o) {
        for (const auto& k : known) {
            if (base::text::iequals(m.key(), k.name) && !hasKind(m.value(), k.kind)) {
                return typeError(m.key());
            }
        }
    }
    return {};
}

std::string_view chompOne(std::string_view s) {
    if (!s.empty() && s.back() == '\n') {
        s.remove_suffix(1);
    }
    return s;
}

base::Result<bool> parseBool(std::string_view s, const char* what) {
    if (s == "true") return true;
    if (s == "false") return false;
    return base::wrap(Error::msg("invalid boolean " + base::quote(s)), what);
}

std::string joinRoutes(const std::vector<std::string>& routes) {
    std::string out;
    for (const auto& r : routes) {
        if (!out.empty()) {
            out += ',';
        }
        out += r;
    }
    return out;
}

const char* boolText(bool b) {
    return b ? "true" : "false";
}

struct Query {
    const char* name;
    std::vector<std::string> args;
};

net::awaitable<base::Result<std::string>> runQuery(std::shared_ptr<Runner> runner,
                                                 base::ContextPtr ctx,
                                                 std::vector<std::string> args) {
    co_return co_await runner->Run(ctx, std::string(), kQueryLimit, std::move(args));
}

// exceptionText names what a query's task threw, for the error that replaces its result.
std::string exceptionText(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

base::Result<statusDocument> decodeStatus(std::string_view text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec) {
        return Error::msg(ec.message());
    }
    statusDocument doc;
    if (v.is_null()) {
        return doc;
    }
    if (!v.is_object()) {
        return Error::msg("json: cannot unmarshal value into status document");
    }
    if (auto st = checkKinds(v.get_object(), kStatusMembers); !st) {
        return st.error();
    }
    for (const auto& m : v.get_object()) {
        if (m.value().is_object() && (base::text::iequals(m.key(), "Self") ||
                                      base::text::iequals(m.key(), "ExitNodeStatus"))) {
            if (auto st = checkKinds(m.value().get_object(), kPeerMembers); !st) {
                return st.error();
            }
        }
        if (m.value().is_object() && base::text::iequals(m.key(), "CurrentTailnet")) {
            if (auto st = checkKinds(m.value().get_object(), kTailnetMembers); !st) {
                return st.error();
            }
        }
        const bool peers = base::text::iequals(m.key(), "Peer");
        if (m.value().is_object() && (peers || base::text::iequals(m.key(), "User"))) {
            for (const auto& p : m.value().get_object()) {
                if (p.value().is_object()) {
                    auto st = peers ? checkKinds(p.value().get_object(), kPeerMembers)
                                    : checkKinds(p.value().get_object(), kUserMembers);
                    if (!st) {
                        return st.error();
                    }
                }
            }
        }
    }
    for (const auto& m : v.get_object()) {
        const auto& val = m.value();
        if (val.is_null()) {
            if (base::text::iequals(m.key(), "Self")) doc.Self.reset();
            continue;
        }
        if (base::text::iequals(m.key(), "BackendState")) {
            if (!val.is_string()) return typeError(m.key());
            doc.BackendState = val.get_string();
        } else if (base::text::iequals(m.key(), "HaveNodeKey")) {
            if (!val.is_bool()) return typeError(m.key());
            doc.HaveNodeKey = val.get_bool();
        } else if (base::text::iequals(m.key(), "TailscaleIPs")) {
            if (auto st = takeStrings(doc.TailscaleIPs, val, m.key()); !st) return st.error();
        } else if (base::text::iequals(m.key(), "Self")) {
            if (!val.is_object()) return typeError(m.key());
            statusSelf self;
            if (auto st = decodeSelf(self, val.get_object()); !st) return st.error();
            doc.Self = std::move(self);
        } else if (base::text::iequals(m.key(), "Version")) {
            doc.Version = val.get_string();
        } else if (base::text::iequals(m.key(), "CurrentTailnet")) {
            const auto* name = findMember(val.get_object(), "Name");
            doc.TailnetName = name && name->is_string() ? std::string(name->get_string()) : "";
        } else if (base::text::iequals(m.key(), "Peer")) {
            doc.Peers.clear();
            for (const auto& p : val.get_object()) {
                if (p.value().is_object()) {
                    doc.Peers.push_back(decodePeer(p.value().get_object()));
                }
            }
        } else if (base::text::iequals(m.key(), "User")) {
            doc.LoginNames.clear();
            for (const auto& u : val.get_object()) {
                auto id = base::text::parseUint(u.key());
                const auto* login =
                    u.value().is_object() ? findMember(u.value().get_object(), "LoginName") : nullptr;
                if (id && *id <= static_cast<std::uint64_t>(INT64_MAX) && login &&
                    login->is_string()) {
                    doc.LoginNames[static_cast<std::int64_t>(*id)] = std::string(login->get_string());
                }
            }
        }
    }
    return doc;
}

bool validReportedName(std::string_view text) {
    if (text.size() > 255) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

base::Result<prefsDocument> decodePrefs(std::string_view text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec) {
        return Error::msg(ec.message());
    }
    prefsDocument doc;
    if (v.is_null()) {
        return doc;
    }
    if (!v.is_object()) {
        return Error::msg("json: cannot unmarshal value into prefs document");
    }
    const std::pair<std::string_view, std::string*> texts[] = {
        {"Hostname", &doc.Hostname},
        {"ControlURL", &doc.ControlURL},
        {"ExitNodeID", &doc.ExitNodeID},
        {"ExitNodeIP", &doc.ExitNodeIP},
    };
    const std::pair<std::string_view, bool*> flags[] = {
        {"RouteAll", &doc.RouteAll},
        {"RunSSH", &doc.RunSSH},
        {"ExitNodeAllowLANAccess", &doc.ExitNodeAllowLANAccess},
    };
    for (const auto& m : v.get_object()) {
        if (m.value().is_null()) {
            continue;
        }
        for (const auto& [name, target] : texts) {
            if (base::text::iequals(m.key(), name)) {
                if (!m.value().is_string()) {
                    return typeError(m.key());
                }
                *target = m.value().get_string();
            }
        }
        for (const auto& [name, target] : flags) {
            if (base::text::iequals(m.key(), name)) {
                if (!m.value().is_bool()) {
                    return typeError(m.key());
                }
                *target = m.value().get_bool();
            }
        }
    }
    return doc;
}

std::string reportedControlURL(std::string_view url) {
    if (url.empty()) {
        return "";
    }
    return std::string(node::isTailscaleControl(url) ? node::kTailscaleControlURL : url);
}

base::Result<std::vector<std::string>> parseReportedRoutes(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) {
        return out;
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto comma = text.find(',', start);
        parts.push_back(
            text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    if (parts.size() > 32) {
        return Error::msg("too many reported routes");
    }
    for (auto part : parts) {
        auto p = base::netip::parsePrefix(part);
        if (!p || !p->masked()) {
            return Error::msg("invalid reported route " + base::quote(part));
        }
        auto canon = p->toString();
        if (std::find(out.begin(), out.end(), canon) == out.end()) {
            out.push_back(std::move(canon));
        }
    }
    return out;
}

void applyIdentity(node::State& state, const std::optional<statusSelf>& self) {
    if (!self || !validReportedName(self->HostName)) {
        return;
    }
    std::string_view dns = self->DNSName;
    if (!dns.empty() && dns.back() == '.') {
        dns.remove_suffix(1);
    }
    if (!validReportedName(dns)) {
        return;
    }
    state.DNSName = std::string(dns);
    if (auto dot = dns.find('.'); dot != std::string_view::npos) {
        state.Name = std::string(dns.substr(0, dot));
    } else if (!dns.empty()) {
        state.Name = std::string(dns);
    }
}

void applyApprovals(node::State& state, const std::optional<statusSelf>& self) {
    if (!self || !self->AllowedIPs || !self->ExitNodeOption) {
        return;
    }
    std::set<std::string> allowed;
    for (const auto& entry : *self->AllowedIPs) {
        auto p = base::netip::parsePrefix(entry);
        if (!p) {
            return;
        }
        allowed.insert(p->toString());
    }
    for (const auto& r : state.Routes) {
        if (allowed.count(r)) {
            state.ApprovedRoutes.push_back(r);
        }
    }
    state.ExitNodeApproved = *self->ExitNodeOption;
    state.RouteApprovalKnown = true;
}

bool reportedText(std::string_view text) {
    return text.size() <= 255 && base::text::validUTF8(text) &&
           std::none_of(text.begin(), text.end(), [](char c) {
               auto u = static_cast<unsigned char>(c);
               return u < 0x20 || u == 0x7f;
           });
}

void applyAccount(node::State& state, const statusDocument& doc) {
    if (!doc.Self) {
        return;
    }
    if (doc.Self->UserID) {
        if (auto it = doc.LoginNames.find(*doc.Self->UserID);
            it != doc.LoginNames.end() && reportedText(it->second)) {
            state.LoginName = it->second;
        }
    }
    if (doc.TailnetName && reportedText(*doc.TailnetName)) {
        state.Tailnet = *doc.TailnetName;
    }
    // The daemon leaves the member out when the tailnet sets no expiry (a
    // tagged node, or expiry switched off for it), and writes a zero time as
    // the year 1.
    if (!doc.Self->KeyExpiry) {
        state.KeyNeverExpires = true;
        return;
    }
    auto t = base::timefmt::parseRFC3339(*doc.Self->KeyExpiry);
    if (!t) {
        return;  // unreadable: not known
    }
    if (t->isZero()) {
        state.KeyNeverExpires = true;
    } else {
        state.KeyExpiry = base::timefmt::formatRFC3339Nano(*t);
    }
}

namespace {

// readPeer names a peer the way the node names itself: the first label of
// its DNS name, else its hostname.
std::optional<node::Peer> readPeer(const statusPeer& p) {
    node::Peer out;
    std::string_view dns = p.DNSName;
    if (!dns.empty() && dns.back() == '.') {
        dns.remove_suffix(1);
    }
    if (validReportedName(dns) && !dns.empty()) {
        out.DNSName = std::string(dns);
        out.Name = std::string(dns.substr(0, dns.find('.')));
    } else if (validReportedName(p.HostName)) {
        out.Name = p.HostName;
    }
    for (const auto& ip : p.TailscaleIPs) {
        if (auto a = base::netip::parseAddr(ip)) {
            out.Addresses.push_back(a->toString());
        }
    }
    if (out.Addresses.empty()) {
        return std::nullopt;  // nothing to reach it by
    }
    // IPv4 first, as the CLI picks the address it hands the daemon for a name.
    auto v4 = std::find_if(out.Addresses.begin(), out.Addresses.end(),
                           [](const std::string& a) { return a.find(':') == std::string::npos; });
    out.Address = v4 != out.Addresses.end() ? *v4 : out.Addresses.front();
    out.Online = p.Online;
    out.ExitNodeOption = p.ExitNodeOption;
    return out;
}

node::ExitNodePeer asExitNode(const node::Peer& p) {
    return {p.Name, p.DNSName, p.Address, p.Online};
}

}  // namespace

void applyExitNodes(node::State& state, const statusDocument& doc, const prefsDocument& prefs) {
    std::optional<node::ExitNodePeer> chosen;
    std::optional<std::string> chosenIP;
    if (!prefs.ExitNodeIP.empty()) {
        if (auto a = base::netip::parseAddr(prefs.ExitNodeIP)) {
            chosenIP = a->toString();
        }
    }
    for (const auto& raw : doc.Peers) {
        auto p = readPeer(raw);
        if (!p) {
            continue;
        }
        const bool inUse =
            prefs.ExitNodeID.empty()
                ? (chosenIP && std::find(p->Addresses.begin(), p->Addresses.end(), *chosenIP) !=
                                   p->Addresses.end())
                : raw.ID == prefs.ExitNodeID;
        if (inUse) {
            chosen = asExitNode(*p);
        }
        if (p->ExitNodeOption) {
            state.ExitNodes.push_back(asExitNode(*p));
        }
        state.Peers.push_back(std::move(*p));
    }
    std::sort(state.ExitNodes.begin(), state.ExitNodes.end(), [](const auto& a, const auto& b) {
        return std::tie(a.Name, a.DNSName, a.Address) < std::tie(b.Name, b.DNSName, b.Address);
    });
    if (chosen) {
        state.ExitNodeInUse = std::move(chosen);
    } else if (!prefs.ExitNodeID.empty() || chosenIP) {
        // Chosen, but not among the peers: traffic for the internet goes nowhere.
        state.ExitNodeInUse = node::ExitNodePeer{"", "", chosenIP.value_or(""), false};
    }
}

net::awaitable<base::Result<node::State>> Client::Snapshot(base::ContextPtr ctx) {
    auto sctx = base::Context::withTimeout(ctx, 10s);
    struct Release {
        base::ContextPtr c;
        ~Release() { c->cancel(); }
    } release{sctx};

    // With its peers: they tell which exit nodes there are.
    std::vector<std::string> statusArgs = {"status", "--json"};
    auto out = co_await Runner_->Run(sctx, std::string(), kStatusLimit, std::move(statusArgs));
    if (!out) {
        co_return out.error();
    }
    auto doc = decodeStatus(*out);
    if (!doc) {
        co_return base::wrap(doc.error(), "decode tailscale status");
    }
    auto backend = node::backendStateFromText(doc->BackendState);
    if (!backend) {
        co_return Error::msg("unexpected backend state " + base::quote(doc->BackendState));
    }
    const bool running = *backend == node::BackendState::Running;
    // The prefs document stands in for "get hostname": it holds the same
    // preference and the control URL, which no "get" setting and no status
    // member reports, so one child reads both.
    std::vector<Query> queries = {{"routes", {"get", "advertise-routes"}},
                                  {"exit", {"get", "advertise-exit-node"}},
                                  {"hostname", {"debug", "prefs"}},
                                  {"dns", {"get", "accept-dns"}},
                                  {"web", {"get", "webclient"}}};
    if (running) {
        queries.push_back({"ipv4", {"ip", "-4"}});
        queries.push_back({"ipv6", {"ip", "-6"}});
    }

    // Run every query at once and wait for all of them, failures included: a
    // task that throws ends like any other, its exception standing for its result.
    auto ex = co_await net::this_coro::executor;
    using QueryOp = decltype(net::co_spawn(
        ex, runQuery(Runner_, sctx, std::vector<std::string>{}), net::deferred));
    std::vector<QueryOp> ops;
    ops.reserve(queries.size());
    for (auto& q : queries) {
        ops.push_back(net::co_spawn(ex, runQuery(Runner_, sctx, q.args), net::deferred));
    }
    auto [order, thrown, outputs] = co_await net::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(net::experimental::wait_for_all(),
                                                    net::use_awaitable);
    (void)order;
    std::map<std::string, base::Result<std::string>> results;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (thrown[i]) {
            results.emplace(queries[i].name,
                            Error::msg("tailscale query failed: " + exceptionText(thrown[i])));
        } else {
            results.emplace(queries[i].name, std::move(outputs[i]));
        }
    }

    for (const char* name : {"routes", "exit", "hostname", "dns", "web"}) {
        const auto& r = results.at(name);
        if (!r) {
            co_return base::wrap(r.error(), std::string("read ") + name + " preference");
        }
    }
    auto text = [&](const char* name) { return chompOne(*results.at(name)); };
    auto routes = parseReportedRoutes(text("routes"));
    if (!routes) {
        co_return routes.error();
    }
    auto exitNode = parseBool(text("exit"), "read advertise-exit-node");
    if (!exitNode) co_return exitNode.error();
    auto acceptDNS = parseBool(text("dns"), "read accept-dns");
    if (!acceptDNS) co_return acceptDNS.error();
    auto web = parseBool(text("web"), "read webclient");
    if (!web) co_return web.error();
    auto prefs = decodePrefs(*results.at("hostname"));
    if (!prefs) {
        co_return base::wrap(prefs.error(), "decode tailscale prefs");
    }
    const std::string& hostname = prefs->Hostname;
    if (!validReportedName(hostname)) {
        co_return Error::msg("invalid reported hostname");
    }

    node::State st;
    st.Backend = *backend;
    st.HaveNodeKey = doc->HaveNodeKey;
    st.PendingApproval = *backend == node::BackendState::NeedsMachineAuth;
    st.Hostname = std::string(hostname);
    st.Name = std::string(hostname);
    st.Routes = std::move(*routes);
    st.ExitNode = *exitNode;
    st.AcceptDNS = *acceptDNS;
    st.WebClientRequested = *web;
    st.ControlURL = reportedControlURL(prefs->ControlURL);
    st.AcceptRoutes = prefs->RouteAll;
    st.SSH = prefs->RunSSH;
    st.ExitNodeAllowLANAccess = prefs->ExitNodeAllowLANAccess;
    if (reportedText(doc->Version)) {
        st.Version = doc->Version;
    }
    if (running) {
        applyIdentity(st, doc->Self);
        applyApprovals(st, doc->Self);
        applyAccount(st, *doc);
        applyExitNodes(st, *doc, *prefs);
        if (const auto& r = results.at("ipv4"); r) {
            if (auto a = base::netip::parseAddr(chompOne(*r)); a && a->v4) {
                st.IPv4 = a->toString();
            }
        }
        if (const auto& r = results.at("ipv6"); r) {
            if (auto a = base::netip::parseAddr(chompOne(*r)); a && !a->v4) {
                st.IPv6 = a->toString();
            }
        }
        for (const auto& ip : doc->TailscaleIPs) {
            auto a = base::netip::parseAddr(ip);
            if (!a) {
                continue;
            }
            if (a->v4 && st.IPv4.empty()) {
                st.IPv4 = a->toString();
            } else if (!a->v4 && st.IPv6.empty()) {
                st.IPv6 = a->toString();
            }
        }
        if (!st.IPv4.empty()) {
            st.DeviceWebURL = "http://" + st.IPv4 + ":5252/";
        } else if (!st.IPv6.empty()) {
            st.DeviceWebURL = "http://[" + st.IPv6 + "]:5252/";
        }
        st.Joined = !st.DeviceWebURL.empty();
    }
    co_return st;
}

net::awaitable<base::Status> Client::Up(base::ContextPtr ctx, node::Enrollment e) {
    auto c = base::Context::withTimeout(ctx, 35s);
    std::vector<std::string> args = {"up",
                                     "--reset",
                                     "--auth-key=file:/dev/stdin",
                                     "--timeout=30s",
                                     std::string("--accept-dns=") + boolText(e.AcceptDNS),
                                     "--hostname=" + e.Hostname,
                                     "--advertise-routes=" + joinRoutes(e.Routes),
                                     std::string("--advertise-exit-node=") + boolText(e.ExitNode)};
    // Without the flag, --reset puts the node on Tailscale's own server.
    if (!node::isTailscaleControl(e.ControlURL)) {
        args.push_back("--login-server=" + e.ControlURL);
    }
    auto r = co_await Runner_->Run(c, e.AuthKey, kQueryLimit, std::move(args));
    c->cancel();
    if (!r) {
        co_return r.error();
    }
    co_return base::Status{};
}

net::awaitable<base::Status> Client::Resume(base::ContextPtr ctx) {
    // A bare "up" only starts the node: any flag would make the CLI insist on
    // repeating every non-default setting that enrollment left behind.
    auto c = base::Context::withTimeout(ctx, 35s);
    std::vector<std::string> args = {"up"};
    auto r = co_await Runner_->Run(c, std::string(), kQueryLimit, std::move(args));
    c->cancel();
    if (!r) {
        co_return r.error();
    }
    co_return base::Status{};
}

net::awaitable<base::Status> Client::Logout(base::ContextPtr ctx) {
    // The daemon tells the control server before it drops the key; an
    // unreachable server would keep the CLI waiting without a limit.
    auto c = base::Context::withTimeout(ctx, 20s);
    std::vector<std::string> args = {"logout"};
    auto r = co_await Runner_->Run(c, std::string(), kQueryLimit, std::move(args));
    c->cancel();
    if (!r) {
        co_return r.error();
    }
    co_return base::Status{};
}

net::awaitable<base::Status> Client::Set(base::ContextPtr ctx, node::Settings s) {
    auto c = base::Context::withTimeout(ctx, 10s);
    std::vector<std::string> args = {"set"};
    auto flag = [&](const char* name, const std::optional<bool>& b) {
        if (b) args.push_back(std::string("--") + name + "=" + boolText(*b));
    };
    if (s.Hostname) args.push_back("--hostname=" + *s.Hostname);
    if (s.Routes) args.push_back("--advertise-routes=" + joinRoutes(*s.Routes));
    flag("advertise-exit-node", s.ExitNode);
    flag("webclient", s.WebClient);
    flag("accept-dns", s.AcceptDNS);
    if (s.UseExitNode) args.push_back("--exit-node=" + *s.UseExitNode);
    flag("exit-node-allow-lan-access", s.ExitNodeAllowLANAccess);
    flag("accept-routes", s.AcceptRoutes);
    flag("ssh", s.SSH);
    // The CLI asks on its terminal before it switches SSH for a caller that
    // is itself connected over Tailscale SSH; nobody here is, and nobody could answer.
    if (s.SSH) args.push_back("--accept-risk=lose-ssh");
    auto r = co_await Runner_->Run(c, std::string(), kQueryLimit, std::move(args));
    c->cancel();
    if (!r) {
        co_return r.error();
    }
    co_return base::Status{};
}

}  // namespace meshwarden::tailscale
