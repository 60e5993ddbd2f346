#include "meshwarden/internal/httpapi/decode.hpp"

#include "base/text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <set>

namespace meshwarden::httpapi {
namespace {

using base::Error;

bool takeString(std::optional<std::string>& out, const boost::json::value& v) {
    if (!v.is_string()) {
        return false;
    }
    out = std::string(v.get_string());
    return true;
}

bool takeBool(std::optional<bool>& out, const boost::json::value& v) {
    if (!v.is_bool()) {
        return false;
    }
    out = v.get_bool();
    return true;
}

bool takeStrings(std::optional<std::vector<std::string>>& out, const boost::json::value& v) {
    if (!v.is_array()) {
        return false;
    }
    std::vector<std::string> list;
    for (const auto& e : v.get_array()) {
        if (e.is_null()) {
            list.emplace_back();  // a null element decodes as the empty text
        } else if (e.is_string()) {
            list.emplace_back(e.get_string());
        } else {
            return false;
        }
    }
    out = std::move(list);
    return true;
}

// Watches the top level of a document for the shapes a strict body refuses.
struct TopLevelHandler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    int depth = 0;
    std::string key;
    std::string lastKey;
    std::set<std::string> seen;
    std::string reason;

    bool fail(boost::system::error_code& ec, std::string why) {
        reason = std::move(why);
        ec = boost::json::error::syntax;
        return false;
    }
    bool scalar(boost::system::error_code& ec) {
        return depth == 0 ? fail(ec, "request body must be an object") : true;
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        --depth;
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        if (depth == 0) {
            return fail(ec, "request body must be an object");
        }
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth;
        return true;
    }
    bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
        if (depth == 1) {
            key.append(s);
        }
        return true;
    }
    bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
        if (depth != 1) {
            return true;
        }
        key.append(s);
        lastKey = std::move(key);
        key.clear();
        if (!seen.insert(lastKey).second) {
            return fail(ec, "duplicate field " + base::quote(lastKey));
        }
        return true;
    }
    bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(std::string_view, std::size_t, boost::system::error_code& ec) {
        return scalar(ec);
    }
    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, std::string_view, boost::system::error_code& ec) {
        return scalar(ec);
    }
    bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code& ec) {
        return scalar(ec);
    }
    bool on_double(double, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_bool(bool, boost::system::error_code& ec) { return scalar(ec); }
    bool on_null(boost::system::error_code& ec) {
        if (depth == 1) {
            return fail(ec, "field " + base::quote(lastKey) + " must not be null");
        }
        return scalar(ec);
    }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

bool isJSONSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

bool assignMember(settingsRequest& r, std::string_view key, const boost::json::value& v) {
    if (base::text::iequals(key, "hostname")) return takeString(r.hostname, v);
    if (base::text::iequals(key, "routes")) return takeStrings(r.routes, v);
    if (base::text::iequals(key, "exitNode")) return takeBool(r.exitNode, v);
    if (base::text::iequals(key, "acceptDNS")) return takeBool(r.acceptDNS, v);
    if (base::text::iequals(key, "webClient")) return takeBool(r.webClient, v);
    if (base::text::iequals(key, "useExitNode")) return takeString(r.useExitNode, v);
    if (base::text::iequals(key, "exitNodeAllowLANAccess")) {
        return takeBool(r.exitNodeAllowLANAccess, v);
    }
    if (base::text::iequals(key, "acceptRoutes")) return takeBool(r.acceptRoutes, v);
    if (base::text::iequals(key, "ssh")) return takeBool(r.ssh, v);
    return false;
}

bool assignMember(enrollmentRequest& r, std::string_view key, const boost::json::value& v) {
    if (base::text::iequals(key, "authKey")) return takeString(r.authKey, v);
    if (base::text::iequals(key, "hostname")) return takeString(r.hostname, v);
    if (base::text::iequals(key, "routes")) return takeStrings(r.routes, v);
    if (base::text::iequals(key, "exitNode")) return takeBool(r.exitNode, v);
    if (base::text::iequals(key, "acceptDNS")) return takeBool(r.acceptDNS, v);
    if (base::text::iequals(key, "webClient")) return takeBool(r.webClient, v);
    if (base::text::iequals(key, "controlURL")) {
        r.controlURL = v;
        return true;
    }
    return false;
}

bool assignMember(networkModeRequest& r, std::string_view key, const boost::json::value& v) {
    if (base::text::iequals(key, "networkMode")) return takeString(r.networkMode, v);
    return false;
}

bool assignMember(resumeRequest&, std::string_view, const boost::json::value&) {
    return false;
}

base::Status rejectDuplicateFields(std::string_view body) {
    boost::json::basic_parser<TopLevelHandler> p(boost::json::parse_options{});
    boost::system::error_code ec;
    std::size_t used = p.write_some(false, body.data(), body.size(), ec);
    if (ec) {
        auto& why = p.handler().reason;
        return Error::msg(why.empty() ? "invalid JSON: " + ec.message() : why);
    }
    // requireEOF: only white space may follow the object.
    for (std::size_t i = used; i < body.size(); ++i) {
        if (!isJSONSpace(body[i])) {
            return Error::msg("trailing JSON value");
        }
    }
    return {};
}

std::optional<boost::json::object> parseObject(std::string_view body) {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) {
        return std::nullopt;
    }
    return std::move(v.get_object());
}

namespace {

bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// mediaType parses "type/subtype; name=value; ..." and returns "type/subtype"
// in lower case, or nothing when the text is not a valid media type.
std::optional<std::string> mediaType(std::string_view text) {
    auto semi = text.find(';');
    std::string_view full = base::text::trimBlanks(text.substr(0, semi));
    auto slash = full.find('/');
    if (slash == std::string_view::npos || !isToken(full.substr(0, slash)) ||
        !isToken(full.substr(slash + 1))) {
        return std::nullopt;
    }
    std::set<std::string> names;
    std::string_view rest =
        semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    while (!base::text::trimBlanks(rest).empty()) {
        rest = base::text::trimBlanks(rest);
        auto eq = rest.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view name = base::text::trimBlanks(rest.substr(0, eq));
        if (!isToken(name) || !names.insert(base::text::toLower(name)).second) return std::nullopt;
        rest = base::text::trimBlanks(rest.substr(eq + 1));
        std::size_t end = 0;
        if (!rest.empty() && rest.front() == '"') {
            end = 1;
            while (end < rest.size() && rest[end] != '"')
                end += rest[end] == '\\' ? 2 : 1;
            if (end >= rest.size()) return std::nullopt;
            ++end;
        } else {
            while (end < rest.size() && isTokenChar(rest[end]))
                ++end;
            if (end == 0) return std::nullopt;
        }
        rest = base::text::trimBlanks(rest.substr(end));
        if (!rest.empty()) {
            if (rest.front() != ';') return std::nullopt;
            rest.remove_prefix(1);
        }
    }
    return base::text::toLower(full);
}

}  // namespace

std::optional<apiError> checkDeclaredBody(const base::http::Request& req) {
    if (auto n = req.contentLength(); n && *n > kMaxBodyBytes) {
        return apiError{413, "request_too_large"};
    }
    auto type = mediaType(req.header("Content-Type"));
    if (!type || *type != "application/json") {
        return apiError{415, "unsupported_media_type"};
    }
    return std::nullopt;
}

boost::asio::awaitable<std::variant<std::string, apiError>> readLimitedBody(
    base::http::Request& req) {
    auto body = co_await req.readBody(kMaxBodyBytes + 1);
    if (!body) {
        co_return apiError{400, "invalid_request"};
    }
    if (body->size() > kMaxBodyBytes) {
        co_return apiError{413, "request_too_large"};
    }
    co_return std::move(*body);
}

bool validAuthKey(std::string_view key, bool tailscaleControl) {
    constexpr std::string_view kPrefix = "tskey-";
    if (key.size() < 16 || key.size() > 2048) {
        return false;
    }
    if (!tailscaleControl) {
        return std::none_of(key.begin(), key.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        });
    }
    if (key.substr(0, kPrefix.size()) != kPrefix || key.size() == kPrefix.size()) {
        return false;
    }
    return std::all_of(key.begin() + kPrefix.size(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '/' ||
               c == '=' || c == '-';
    });
}

bool validHostname(std::string_view name) {
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t dot = name.find('.', start);
        std::string_view label =
            name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-') ||
                static_cast<unsigned char>(c) >= 0x80) {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

bool valid4via6Prefix(const base::netip::Prefix& p) {
    static const base::netip::Prefix kRange = *base::netip::parsePrefix("fd7a:115c:a1e0:b1a::/64");
    if (p.addr.v4 || !kRange.contains(p.addr)) {
        return true;
    }
    return p.bits >= 96 && p.bits <= 128 && p.addr.bytes[8] == 0 && p.addr.bytes[9] == 0;
}

base::Result<std::vector<std::string>> validateRoutes(const std::vector<std::string>& routes) {
    if (routes.size() > 32) {
        return Error::msg("too many routes");
    }
    std::vector<std::string> out;
    for (const auto& r : routes) {
        auto p = base::netip::parsePrefix(r);
        if (!p || !p->masked() || p->bits == 0 || p->addr.is4In6() || !valid4via6Prefix(*p)) {
            return Error::msg("invalid route " + base::quote(r));
        }
        std::string text = p->toString();
        if (std::find(out.begin(), out.end(), text) == out.end()) {
            out.push_back(std::move(text));
        }
    }
    return out;
}

bool validControlURL(std::string_view url) {
    if (url.empty() || url.size() > kMaxControlURLBytes) {
        return false;
    }
    // The grammar of an absolute URI has no fragment, so a "#" fails here.
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u) {
        return false;
    }
    std::string scheme = base::text::toLower(u->scheme());
    if ((scheme != "http" && scheme != "https") || !u->has_authority() || u->has_userinfo() ||
        u->has_query()) {
        return false;
    }
    switch (u->host_type()) {
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::ipv6:
            break;
        case boost::urls::host_type::name: {
            // A DNS name as written, not a percent-encoded one.
            std::string_view host = u->encoded_host();
            if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                           c == '_';
                })) {
                return false;
            }
            break;
        }
        default:
            return false;
    }
    if (u->has_port()) {
        auto port = base::text::parseUint(u->port());
        if (!port || *port == 0 || *port > 65535) {
            return false;
        }
    }
    return true;
}

std::variant<node::Enrollment, apiError> validateEnrollment(const enrollmentRequest& r,
                                                            std::string_view loginServer) {
    if (!r.authKey || !r.hostname || !r.routes || !r.exitNode || !r.acceptDNS || !r.webClient) {
        return apiError{400, "invalid_request"};
    }
    // The control server decides which auth keys make sense, so it comes first.
    std::string control(loginServer);
    if (r.controlURL) {
        if (!r.controlURL->is_string() || !validControlURL(r.controlURL->get_string())) {
            return apiError{400, "invalid_control_url"};
        }
        control = std::string(r.controlURL->get_string());
    }
    if (!validAuthKey(*r.authKey, node::isTailscaleControl(control))) {
        return apiError{400, "invalid_auth_key"};
    }
    if (!validHostname(*r.hostname)) {
        return apiError{400, "invalid_hostname"};
    }
    auto routes = validateRoutes(*r.routes);
    if (!routes) {
        return apiError{400, "invalid_routes"};
    }
    return node::Enrollment{*r.authKey,  *r.hostname,  std::move(*routes), *r.exitNode,
                            *r.acceptDNS, *r.webClient, std::move(control)};
}

std::optional<std::string> exitNodeChoice(std::string_view text) {
    if (text.empty()) {
        return std::string();
    }
    if (auto a = base::netip::parseAddr(text)) {
        return a->toString();
    }
    std::string_view name = text;
    if (name.back() == '.') {
        name.remove_suffix(1);
    }
    if (!validHostname(name)) {
        return std::nullopt;
    }
    return std::string(text);
}

std::variant<node::Settings, apiError> validateSettings(const settingsRequest& r) {
    node::Settings s{r.hostname,    r.routes,      r.exitNode,
                     r.acceptDNS,   r.webClient,   r.useExitNode,
                     r.exitNodeAllowLANAccess, r.acceptRoutes, r.ssh};
    if (s.Empty()) {
        return apiError{400, "invalid_request"};
    }
    if (s.UseExitNode) {
        auto choice = exitNodeChoice(*s.UseExitNode);
        if (!choice) {
            return apiError{400, "invalid_exit_node"};
        }
        s.UseExitNode = std::move(*choice);
    }
    if (s.Hostname && !validHostname(*s.Hostname)) {
        return apiError{400, "invalid_hostname"};
    }
    if (s.Routes) {
        auto routes = validateRoutes(*s.Routes);
        if (!routes) {
            return apiError{400, "invalid_routes"};
        }
        s.Routes = std::move(*routes);
    }
    return s;
}

}  // namespace meshwarden::httpapi
