/*
 * Reads and changes the node by running CLI commands through a Runner and turning their output
 * into node records. Snapshot runs "status" first, then a batch of queries at once, decodes the
 * results and lets the apply functions fill a node::State in stages. The decoders check the JSON
 * kinds of known members before reading values, so a badly typed document fails as a whole. Up,
 * Resume, Logout and Set each build one command line, run it under a deadline and return only
 * success or the error. No results are kept between calls.
 */
#include "meshwarden/internal/tailscale/client.hpp"

#include "base/json_read.hpp"
#include "base/netip.hpp"
#include "base/timefmt.hpp"
#include "base/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

using base::json::field;
using base::json::Member;
using base::json::readMembers;

// Members are matched without regard to case and null leaves a member unset,
// the way the CLI's own JSON decoder treats its output: base::json's rules.
Error typeError(std::string_view member) {
    return Error::msg("json: cannot unmarshal value into field " + std::string(member) +
                      " of wrong type");
}

// The JSON kinds of the status document's typed members, as the CLI's own
// decoder (Go's ipnstate.Status) holds them: a member of the wrong kind makes
// the whole document unusable. Members not listed are not checked.
enum class Kind { text, boolean, integer, texts, object, objectMap };

// The name is a view, so it has to point at storage that outlives the check lists built from it;
// the tables below use string literals.
struct KnownMember {
    std::string_view name;
    Kind kind;
};

// The table lists more members than decodeStatus stores: AuthURL or Health, for instance, is
// checked but not kept. A wrong kind there still rejects the document.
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

// One table serves Self, the entries of Peer and ExitNodeStatus, so a change here affects the
// checks of all three.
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

constexpr KnownMember kPrefsMembers[] = {
    {"Hostname", Kind::text},      {"ControlURL", Kind::text},
    {"ExitNodeID", Kind::text},    {"ExitNodeIP", Kind::text},
    {"RouteAll", Kind::boolean},   {"RunSSH", Kind::boolean},
    {"ExitNodeAllowLANAccess", Kind::boolean},
};

// hasKind is not asked about null, which leaves a typed member at its zero value.
bool hasKind(const boost::json::value& v, Kind k) {
    switch (k) {
        case Kind::text:
            return v.is_string();
        case Kind::boolean:
            return v.is_bool();
        case Kind::integer: {
            // An int64: a whole number within its range, however it is written.
            if (v.is_int64()) return true;
            // An unsigned value above INT64_MAX would not fit the signed target, so it counts as
            // the wrong kind.
            if (v.is_uint64()) return v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX);
            if (!v.is_double()) return false;
            double d = v.get_double();
            // The range test must come before the cast, because converting an out-of-range double
            // to int64 is undefined. The upper bound is exclusive since 2^63 itself does not fit.
            // So 3.0 passes, while 3.5 fails as the cast gives 3, and NaN fails the first
            // comparison.
            return d >= -0x1p63 && d < 0x1p63 &&
                   d == static_cast<double>(static_cast<std::int64_t>(d));
        }
        case Kind::texts:
            // Null elements are allowed inside the list; one element of another kind, such as a
            // number, makes the whole list fail.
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

// kindChecks: the entries that check each listed member's kind and read nothing.
template <std::size_t N>
std::vector<Member> kindChecks(const KnownMember (&known)[N]) {
    std::vector<Member> out;
    for (const auto& k : known) {
        // The kind is captured by value, so the check does not depend on the loop variable. On a
        // mismatch the error names the key as it was passed in, not the table's spelling.
        out.push_back({k.name, [kind = k.kind](const boost::json::value& v, std::string_view key) {
                           return hasKind(v, kind) ? base::Status{} : base::Status(typeError(key));
                       }});
    }
    return out;
}

// These lists are built once at program start and then shared by every decode. They can rely on
// the tables above because those are constexpr and ready before any dynamic initialization.
const std::vector<Member> kStatusKinds = kindChecks(kStatusMembers);
const std::vector<Member> kTailnetKinds = kindChecks(kTailnetMembers);
const std::vector<Member> kUserKinds = kindChecks(kUserMembers);
const std::vector<Member> kPeerKinds = kindChecks(kPeerMembers);
const std::vector<Member> kPrefsKinds = kindChecks(kPrefsMembers);

// The members below are read only once their kinds are checked, so reading them cannot fail.

base::Status decodeSelf(statusSelf& self, const boost::json::object& o) {
    // The kind check has to succeed first: the handlers below call get_string and to_number
    // directly and have no error path for a wrong kind.
    if (auto st = readMembers(o, kPeerKinds); !st) {
        return st;
    }
    return readMembers(
        o, {field("HostName", self.HostName), field("DNSName", self.DNSName),
            field("AllowedIPs", self.AllowedIPs), field("ExitNodeOption", self.ExitNodeOption),
            field("OS", self.OS),
            {"UserID",
             [&](const boost::json::value& v, std::string_view) {
                 // The kind check lets a whole number written as a double through, such as 12.0.
                 // to_number converts it, where get_int64 would refuse it.
                 self.UserID = v.to_number<std::int64_t>();
                 return base::Status{};
             }},
            {"KeyExpiry", [&](const boost::json::value& v, std::string_view) {
                 // KeyExpiry stays unset when the member is absent or null. applyAccount depends
                 // on that difference: unset means the key does not expire, while text that cannot
                 // be parsed means not known.
                 self.KeyExpiry = std::string(v.get_string());
                 return base::Status{};
             }}});
}

// Applies the same kind table as decodeSelf but reads other members: a peer needs its ID and
// addresses so that applyExitNodes can match it against the prefs.
base::Status decodePeer(statusPeer& p, const boost::json::object& o) {
    if (auto st = readMembers(o, kPeerKinds); !st) {
        return st;
    }
    return readMembers(o, {field("ID", p.ID), field("HostName", p.HostName),
                           field("DNSName", p.DNSName), field("TailscaleIPs", p.TailscaleIPs),
                           field("Online", p.Online), field("ExitNode", p.ExitNode),
                           field("ExitNodeOption", p.ExitNodeOption)});
}

std::string_view chompOne(std::string_view s) {
    // Takes off a single newline, the one that ends the CLI's output: "true\n" becomes "true", but
    // "true\n\n" keeps one newline and then fails in parseBool.
    if (!s.empty() && s.back() == '\n') {
        s.remove_suffix(1);
    }
    return s;
}

// Accepts just the two exact words; "True", "1" and empty text are errors, so unexpected CLI
// output is not mistaken for false. The caller's text in what becomes the context of the error.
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

// One CLI call of the batch in Snapshot. The name is not sent to the CLI; it is the key under
// which the output is found again and appears in error messages.
struct Query {
    const char* name;
    std::vector<std::string> args;
};

// The parameters are taken by value on purpose: they live in the coroutine frame, so the runner,
// context and arguments stay alive while the query is suspended. References could dangle once the
// caller moves on.
net::awaitable<base::Result<std::string>> runQuery(std::shared_ptr<Runner> runner,
                                                 base::ContextPtr ctx,
                                                 std::vector<std::string> args) {
    co_return co_await runner->Run(ctx, std::string(), kQueryLimit, std::move(args));
}

// exceptionText names what a query's task threw, for the error that replaces its result.
std::string exceptionText(const std::exception_ptr& e) {
    try {
        // An exception_ptr cannot be inspected directly, so it is rethrown and caught here; the
        // last handler covers thrown values that do not derive from std::exception.
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

// Decodes the status output in two passes over the same object: kinds first, then values. Invalid
// JSON, a top level other than an object or null, or a wrong kind at any checked level gives an
// error and no partial document.
base::Result<statusDocument> decodeStatus(std::string_view text) {
    auto parsed = base::json::parse(text);
    if (!parsed) {
        return parsed.error();
    }
    statusDocument doc;
    // A top-level null is not an error: it yields a document with all members at their defaults,
    // as null does for a single member.
    if (parsed->is_null()) {
        return doc;
    }
    if (!parsed->is_object()) {
        return Error::msg("json: cannot unmarshal value into status document");
    }
    // Every top-level kind first; the nested ones are checked as their members are read.
    const auto& o = parsed->get_object();
    if (auto st = readMembers(o, kStatusKinds); !st) {
        return st.error();
    }
    auto read = readMembers(
        o,
        {field("BackendState", doc.BackendState),
         field("HaveNodeKey", doc.HaveNodeKey),
         field("TailscaleIPs", doc.TailscaleIPs),
         field("Version", doc.Version),
         {"Self",
          [&](const boost::json::value& v, std::string_view) {
              // This entry deals with null itself and clears Self, so that a null discards a value
              // read earlier instead of leaving it in place.
              if (v.is_null()) {
                  doc.Self.reset();
                  return base::Status{};
              }
              // Decoding goes into a fresh object that is assigned only on success, so no fields
              // of an earlier Self can mix with the new ones.
              statusSelf self;
              if (auto st = decodeSelf(self, v.get_object()); !st) {
                  return st;
              }
              doc.Self = std::move(self);
              return base::Status{};
          },
          true},
         {"ExitNodeStatus",
          [&](const boost::json::value& v, std::string_view) {
              // Checked for its kinds and then dropped: the exit node in use is worked out in
              // applyExitNodes from the prefs and the peer list.
              return readMembers(v.get_object(), kPeerKinds);
          }},
         {"CurrentTailnet",
          [&](const boost::json::value& v, std::string_view) {
              std::optional<std::string> name;  // the last one, even null
              auto st = readMembers(v.get_object(), kTailnetKinds);
              if (st) st = readMembers(v.get_object(), {field("Name", name)});
              // A tailnet object without a name gives an empty string, while TailnetName stays
              // untouched if this handler does not run.
              doc.TailnetName = name.value_or("");
              return st;
          }},
         {"Peer",
          [&](const boost::json::value& v, std::string_view) {
              // Starting from an empty list means that a second run of this handler replaces the
              // earlier peers rather than adding to them.
              doc.Peers.clear();
              for (const auto& p : v.get_object()) {
                  // A null entry passes the objectMap check, so it has to be skipped here before
                  // get_object is called.
                  if (p.value().is_object()) {
                      statusPeer peer;
                      if (auto st = decodePeer(peer, p.value().get_object()); !st) {
                          return st;
                      }
                      doc.Peers.push_back(std::move(peer));
                  }
              }
              return base::Status{};
          }},
         {"User", [&](const boost::json::value& v, std::string_view) {
              doc.LoginNames.clear();
              for (const auto& u : v.get_object()) {
                  if (!u.value().is_object()) {
                      continue;
                  }
                  std::optional<std::string> login;  // the last one, even null
                  auto st = readMembers(u.value().get_object(), kUserKinds);
                  if (st) st = readMembers(u.value().get_object(), {field("LoginName", login)});
                  if (!st) {
                      return st;
                  }
                  auto id = base::text::parseUint(u.key());
                  // The map key is the user ID as decimal text, so "42" files the login name under
                  // 42, where applyAccount looks up Self's UserID. A key that is not a number, or
                  // is above INT64_MAX, can match no UserID and is skipped, as is a user without a
                  // login name.
                  if (id && *id <= static_cast<std::uint64_t>(INT64_MAX) && login) {
                      doc.LoginNames[static_cast<std::int64_t>(*id)] = std::move(*login);
                  }
              }
              return base::Status{};
          }}});
    if (!read) {
        return read.error();
    }
    return doc;
}

// Empty text passes, so a caller that needs an actual name must test for that as well, as readPeer
// does. The limit is 255 bytes.
bool validReportedName(std::string_view text) {
    if (text.size() > 255) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        // The cast matters: isalnum is undefined for negative values, which a plain char can hold
        // for bytes above 0x7f.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

base::Result<prefsDocument> decodePrefs(std::string_view text) {
    auto v = base::json::parse(text);
    if (!v) {
        return v.error();
    }
    prefsDocument doc;
    if (v->is_null()) {
        return doc;
    }
    if (!v->is_object()) {
        return Error::msg("json: cannot unmarshal value into prefs document");
    }
    const auto& o = v->get_object();
    // The order is the same as for the status document: values are read only after the listed
    // kinds have been checked.
    auto st = readMembers(o, kPrefsKinds);
    if (st) {
        st = readMembers(o, {field("Hostname", doc.Hostname), field("ControlURL", doc.ControlURL),
                             field("ExitNodeID", doc.ExitNodeID),
                             field("ExitNodeIP", doc.ExitNodeIP), field("RouteAll", doc.RouteAll),
                             field("RunSSH", doc.RunSSH),
                             field("ExitNodeAllowLANAccess", doc.ExitNodeAllowLANAccess)});
    }
    if (!st) {
        return st.error();
    }
    return doc;
}

std::string reportedControlURL(std::string_view url) {
    // The empty case must be handled first. isTailscaleControl also accepts "", so without this
    // test a daemon that has never been given a server would be reported as using Tailscale's own.
    if (url.empty()) {
        return "";
    }
    return std::string(node::isTailscaleControl(url) ? node::kTailscaleControlURL : url);
}

// Splits the comma-separated list, checks each entry and returns canonical texts in order of first
// appearance. One bad entry fails the whole list, so the state does not show a partial set of
// routes. Empty text means no routes and is not an error.
base::Result<std::vector<std::string>> parseReportedRoutes(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) {
        return out;
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        // For "a,b" the first pass finds the comma at 1 and takes "a", then start becomes 2; the
        // second finds none, takes the rest, "b", and stops. A trailing comma leaves an empty last
        // part, which goes through the same prefix check below.
        auto comma = text.find(',', start);
        parts.push_back(
            text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    // The limit counts entries as reported, before duplicates are dropped, so 33 copies of one
    // route are too many.
    if (parts.size() > 32) {
        return Error::msg("too many reported routes");
    }
    for (auto part : parts) {
        auto p = base::netip::parsePrefix(part);
        if (!p || !p->masked()) {
            return Error::msg("invalid reported route " + base::quote(part));
        }
        auto canon = p->toString();
        // Duplicates are compared in canonical form, so two spellings of one prefix count as the
        // same route. applyApprovals later relies on this form for its own comparison.
        if (std::find(out.begin(), out.end(), canon) == out.end()) {
            out.push_back(std::move(canon));
        }
    }
    return out;
}

// Replaces the hostname that Snapshot put in Name with the first label of the DNS name:
// "box.example.ts.net." gives DNSName "box.example.ts.net" and Name "box". If either reported name
// is invalid, the state is left as it was. It must run after Name has been set, or that assignment
// would undo it.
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

// Works out which of the node's advertised routes are approved, so state.Routes must be filled
// before the call. If the daemon gave no AllowedIPs or no ExitNodeOption, nothing is set and
// approval stays unknown.
void applyApprovals(node::State& state, const std::optional<statusSelf>& self) {
    if (!self || !self->AllowedIPs || !self->ExitNodeOption) {
        return;
    }
    std::set<std::string> allowed;
    for (const auto& entry : *self->AllowedIPs) {
        auto p = base::netip::parsePrefix(entry);
        // One unreadable prefix abandons the whole result. Skipping it could show an approved
        // route as not approved while claiming that approval is known.
        if (!p) {
            return;
        }
        allowed.insert(p->toString());
    }
    // Going through the advertised routes keeps their order and leaves out allowed prefixes that
    // the node does not advertise, such as its own addresses.
    for (const auto& r : state.Routes) {
        if (allowed.count(r)) {
            state.ApprovedRoutes.push_back(r);
        }
    }
    state.ExitNodeApproved = *self->ExitNodeOption;
    state.RouteApprovalKnown = true;
}

// Looser than validReportedName, for text that is displayed and not used as a name: spaces and
// non-ASCII letters pass, control characters do not. The limit of 255 counts bytes, so it can be
// fewer characters.
bool reportedText(std::string_view text) {
    return text.size() <= 255 && base::text::validUTF8(text) &&
           std::none_of(text.begin(), text.end(), [](char c) {
               auto u = static_cast<unsigned char>(c);
               return u < 0x20 || u == 0x7f;
           });
}

// Fills the login, tailnet and key expiry independently of one another; a value that is missing or
// fails reportedText leaves its member as it was. Snapshot calls this only for a running node,
// because here a missing expiry is taken to mean that the key never expires.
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
    // The extra empty test is needed because validReportedName accepts "", which would otherwise
    // block the fallback to the hostname. If neither name is valid, the peer is kept without one.
    if (validReportedName(dns) && !dns.empty()) {
        out.DNSName = std::string(dns);
        // Without a dot, find returns npos and substr takes the whole text, so a single-label name
        // is kept as it is.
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

// Goes through the peers once and fills three things: Peers with every peer that has a readable
// address, ExitNodes with those that offer an exit node, and ExitNodeInUse with the one the prefs
// choose.
void applyExitNodes(node::State& state, const statusDocument& doc, const prefsDocument& prefs) {
    std::optional<node::ExitNodePeer> chosen;
    std::optional<std::string> chosenIP;
    if (!prefs.ExitNodeIP.empty()) {
        // The address is put into canonical form because it is compared as text with the peers'
        // canonical addresses. One that cannot be parsed counts as not set.
        if (auto a = base::netip::parseAddr(prefs.ExitNodeIP)) {
            chosenIP = a->toString();
        }
    }
    for (const auto& raw : doc.Peers) {
        auto p = readPeer(raw);
        if (!p) {
            continue;
        }
        // A node ID in the prefs takes precedence, and the address is then not used for matching.
        // The address is compared with all of a peer's addresses, so choosing a peer by its IPv6
        // address also finds it.
        const bool inUse =
            prefs.ExitNodeID.empty()
                ? (chosenIP && std::find(p->Addresses.begin(), p->Addresses.end(), *chosenIP) !=
                                   p->Addresses.end())
                : raw.ID == prefs.ExitNodeID;
        // This test is separate from the one below because the chosen peer may no longer offer an
        // exit node and must still be reported as in use.
        if (inUse) {
            chosen = asExitNode(*p);
        }
        if (p->ExitNodeOption) {
            state.ExitNodes.push_back(asExitNode(*p));
        }
        // The move comes last because both uses of the peer above still read it.
        state.Peers.push_back(std::move(*p));
    }
    // Sorting by name, then DNS name and address, gives the list a fixed order when names repeat.
    // Peers keeps the order of the document.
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

// Builds the state in three steps: status, the batch of queries, then assembly. All of it shares
// one deadline of 10 seconds. A failure in status, in one of the five preference queries or in
// decoding them ends with an error, while missing addresses are tolerated.
net::awaitable<base::Result<node::State>> Client::Snapshot(base::ContextPtr ctx) {
    auto sctx = base::Context::withTimeout(ctx, 10s);
    // The destructor cancels the derived context on every way out, including the many early
    // returns and an exception, so none of them has to do it.
    struct Release {
        base::ContextPtr c;
        ~Release() { c->cancel(); }
    } release{sctx};

    // With its peers: they tell which exit nodes there are.
    std::vector<std::string> statusArgs = {"status", "--json"};
    // Status runs alone because its backend state decides which queries follow, and a failure here
    // avoids starting them at all.
    auto out = co_await Runner_->Run(sctx, std::string(), kStatusLimit, std::move(statusArgs));
    if (!out) {
        co_return out.error();
    }
    auto doc = decodeStatus(*out);
    if (!doc) {
        co_return base::wrap(doc.error(), "decode tailscale status");
    }
    // A state word outside the table is an error here and does not turn into
    // BackendState::Unknown, so a successful snapshot never carries Unknown.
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
    // The address queries are added only for a running node; the code below looks up "ipv4" and
    // "ipv6" under the same condition, since at() throws for a missing key.
    if (running) {
        queries.push_back({"ipv4", {"ip", "-4"}});
        queries.push_back({"ipv6", {"ip", "-6"}});
    }

    // Run every query at once and wait for all of them, failures included: a
    // task that throws ends like any other, its exception standing for its result.
    auto ex = co_await net::this_coro::executor;
    using QueryOp = decltype(net::co_spawn(
        ex, runQuery(Runner_, sctx, std::vector<std::string>{}), net::deferred));
    // The group takes a range of operations of a single type, which the decltype above names
    // without starting a coroutine, as its operand is not evaluated.
    std::vector<QueryOp> ops;
    ops.reserve(queries.size());
    for (auto& q : queries) {
        // With deferred, nothing starts here; the queries begin when the group is awaited. The
        // arguments are copied into the coroutine, and queries stays intact because its names are
        // read afterwards.
        ops.push_back(net::co_spawn(ex, runQuery(Runner_, sctx, q.args), net::deferred));
    }
    auto [order, thrown, outputs] = co_await net::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(net::experimental::wait_for_all(),
                                                    net::use_awaitable);
    (void)order;
    std::map<std::string, base::Result<std::string>> results;
    // Exceptions and outputs are stored by position in ops, not by order of completion, so index i
    // belongs to queries[i].
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (thrown[i]) {
            results.emplace(queries[i].name,
                            Error::msg("tailscale query failed: " + exceptionText(thrown[i])));
        } else {
            results.emplace(queries[i].name, std::move(outputs[i]));
        }
    }

    // These five must all have succeeded before their values are dereferenced below. The first
    // failure in this order is the one reported: if "routes" and "dns" both fail, the error names
    // "routes". The address queries are left out because they have a fallback.
    for (const char* name : {"routes", "exit", "hostname", "dns", "web"}) {
        const auto& r = results.at(name);
        if (!r) {
            co_return base::wrap(r.error(), std::string("read ") + name + " preference");
        }
    }
    // Returns a view into the string held by results, so the map must stay alive and unchanged
    // while the view is in use.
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
    // An invalid hostname fails the whole snapshot, whereas an invalid DNS name merely leaves the
    // identity from the hostname in place.
    if (!validReportedName(hostname)) {
        co_return Error::msg("invalid reported hostname");
    }

    node::State st;
    st.Backend = *backend;
    st.HaveNodeKey = doc->HaveNodeKey;
    st.PendingApproval = *backend == node::BackendState::NeedsMachineAuth;
    st.Hostname = std::string(hostname);
    // The hostname is the starting value for Name; applyIdentity may replace it once the node is
    // running.
    st.Name = std::string(hostname);
    st.Routes = std::move(*routes);
    st.ExitNode = *exitNode;
    st.AcceptDNS = *acceptDNS;
    st.WebClientRequested = *web;
    st.ControlURL = reportedControlURL(prefs->ControlURL);
    st.AcceptRoutes = prefs->RouteAll;
    st.SSH = prefs->RunSSH;
    st.ExitNodeAllowLANAccess = prefs->ExitNodeAllowLANAccess;
    // An unsuitable version text is left out and does not fail the snapshot.
    if (reportedText(doc->Version)) {
        st.Version = doc->Version;
    }
    // The daemon names its platform whether or not it is signed in.
    if (doc->Self && reportedText(doc->Self->OS)) {
        st.OS = doc->Self->OS;
    }
    // For a node that is not running, all of this keeps its defaults: no addresses, approvals,
    // account or peers, and Joined stays false. These calls come after the assignments above
    // because they build on Name and Routes.
    if (running) {
        applyIdentity(st, doc->Self);
        applyApprovals(st, doc->Self);
        applyAccount(st, *doc);
        applyExitNodes(st, *doc, *prefs);
        if (const auto& r = results.at("ipv4"); r) {
            // The family is checked too, so an answer of the wrong kind is ignored. A failed or
            // unusable query leaves the member empty for the loop over TailscaleIPs to fill.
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
            // An IPv6 address needs brackets in a URL, or its colons could not be told from the
            // one before the port.
            st.DeviceWebURL = "http://[" + st.IPv6 + "]:5252/";
        }
        // Joined therefore means running with at least one usable address, not merely the Running
        // state.
        st.Joined = !st.DeviceWebURL.empty();
    }
    // The network-mode members and DeviceWebApplyFailed are not set here and still hold their
    // defaults.
    co_return st;
}

// Enrolls the node with a full set of options. Because of --reset, settings not named on this
// command line return to their defaults, so a setting that must survive enrollment has to be
// passed here.
net::awaitable<base::Status> Client::Up(base::ContextPtr ctx, node::Enrollment e) {
    // The deadline is 5 seconds longer than the CLI's own --timeout=30s, so the CLI normally gives
    // up first and can report its own error.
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
    // The key goes in through standard input, matching file:/dev/stdin above, which keeps it off
    // the command line where other local processes could see it.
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
    // With no --timeout flag here, the 35-second context is the only limit this code puts on the
    // wait.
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

// Sends only the members that are present, so absent ones keep their current value in the daemon.
// Present but empty is different: an empty Routes sends "--advertise-routes=" and withdraws the
// routes, and UseExitNode "" sends "--exit-node=" to use none. Settings with no members would
// still run a bare "set".
net::awaitable<base::Status> Client::Set(base::ContextPtr ctx, node::Settings s) {
    auto c = base::Context::withTimeout(ctx, 10s);
    std::vector<std::string> args = {"set"};
    auto flag = [&](const char* name, const std::optional<bool>& b) {
        // The value is joined with "=" because the CLI's Go flag parser reads a bare boolean flag
        // as true and would take a separate "false" as an ordinary argument.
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
