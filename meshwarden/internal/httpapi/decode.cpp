/*
 * Turns an HTTP request body into a checked node record in two stages. Decoding judges the
 * declared length and media type, reads the body under a size cap, and fills a request struct
 * through the member list of its type. Validation then checks what the filled fields mean and
 * builds the node::Enrollment or node::Settings handed to the backend. A refusal at either stage
 * is an apiError with an HTTP status and a code, and the first check that fails decides which one
 * the client sees.
 */
#include "meshwarden/internal/httpapi/decode.hpp"

#include "base/text.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <set>

namespace meshwarden::httpapi {
using base::Error;
using base::json::field;
using base::json::Member;

// decodeBody picks the overload by the type of its target. The entries fill r's own fields, so r
// must stay alive until the document has been read. A field added to the struct must be listed
// here too, or a client sending it is refused for an unknown member.
std::vector<Member> members(settingsRequest& r) {
    return {field("hostname", r.hostname),
            field("routes", r.routes),
            field("exitNode", r.exitNode),
            field("acceptDNS", r.acceptDNS),
            field("webClient", r.webClient),
            field("useExitNode", r.useExitNode),
            field("exitNodeAllowLANAccess", r.exitNodeAllowLANAccess),
            field("acceptRoutes", r.acceptRoutes),
            field("ssh", r.ssh)};
}

std::vector<Member> members(enrollmentRequest& r) {
    return {field("authKey", r.authKey),     field("hostname", r.hostname),
            field("routes", r.routes),       field("exitNode", r.exitNode),
            field("acceptDNS", r.acceptDNS), field("webClient", r.webClient),
            field("controlURL", r.controlURL)};
}

std::vector<Member> members(networkModeRequest& r) {
    return {field("networkMode", r.networkMode)};
}

std::vector<Member> members(resumeRequest&) {
    return {};
}

namespace {

// The cast matters: isalnum is undefined for a negative char, which a byte from 0x80 up can be.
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
    // Without a semicolon semi is npos, and substr then takes the whole text.
    std::string_view full = base::text::trimBlanks(text.substr(0, semi));
    auto slash = full.find('/');
    // A second slash fails as well, since "/" is not a token character.
    if (slash == std::string_view::npos || !isToken(full.substr(0, slash)) ||
        !isToken(full.substr(slash + 1))) {
        return std::nullopt;
    }
    std::set<std::string> names;
    std::string_view rest =
        semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    // Each pass takes one name=value pair and the semicolon after it. For "application/json;
    // charset=utf-8" semi is 16, the name is "charset", the value ends at 5, and rest is then
    // empty. A lone trailing semicolon is accepted, because only blanks or nothing follow it.
    while (!base::text::trimBlanks(rest).empty()) {
        rest = base::text::trimBlanks(rest);
        auto eq = rest.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view name = base::text::trimBlanks(rest.substr(0, eq));
        // Names are compared in lower case, so "a=1; A=2" is refused as a duplicate.
        if (!isToken(name) || !names.insert(base::text::toLower(name)).second) return std::nullopt;
        rest = base::text::trimBlanks(rest.substr(eq + 1));
        std::size_t end = 0;
        if (!rest.empty() && rest.front() == '"') {
            end = 1;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // value. If the backslash is the last character, end jumps past the size and the check
            // below refuses the text.
            while (end < rest.size() && rest[end] != '"')
                end += rest[end] == '\\' ? 2 : 1;
            if (end >= rest.size()) return std::nullopt;
            ++end;
        } else {
            while (end < rest.size() && isTokenChar(rest[end]))
                ++end;
            // An unquoted value needs at least one token character; an empty one has to be written
            // as "".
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

// Refuses on the headers alone, before any of the body is read. A request that declares no length
// passes here and is measured by readLimitedBody instead.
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
    // The one byte beyond the limit tells the two cases apart: 16384 bytes are accepted, while
    // 16385 mean the body is too long and give 413 rather than a truncated document.
    auto body = co_await req.readBody(kMaxBodyBytes + 1);
    if (!body) {
        co_return apiError{400, "invalid_request"};
    }
    if (body->size() > kMaxBodyBytes) {
        co_return apiError{413, "request_too_large"};
    }
    co_return std::move(*body);
}

// Both length bounds are inclusive and hold for either kind of control server.
bool validAuthKey(std::string_view key, bool tailscaleControl) {
    constexpr std::string_view kPrefix = "tskey-";
    if (key.size() < 16 || key.size() > 2048) {
        return false;
    }
    if (!tailscaleControl) {
        // Bytes from 0x80 up pass here; space, the control characters below it and DEL do not.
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

// Walks the labels between dots, each 1 to 63 characters of letters, digits and inner hyphens.
// "a..b" and "a." both fail, because each leaves an empty label; exitNodeChoice therefore strips a
// trailing dot before calling this.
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
    // The limit counts routes as sent, before duplicates are dropped.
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
        // Comparing the printed form catches the same prefix spelled in two ways. The first
        // occurrence keeps its place in the order.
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
            // "%" is not in the accepted set, which is what refuses an encoded name.
            if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                           c == '_';
                })) {
                return false;
            }
            break;
        }
        // Refuses the remaining host types, such as a bracketed future-version IP literal.
        default:
            return false;
    }
    if (u->has_port()) {
        // The URI grammar takes any run of digits as a port, so the range 1 to 65535 has to be
        // checked here.
        auto port = base::text::parseUint(u->port());
        if (!port || *port == 0 || *port > 65535) {
            return false;
        }
    }
    return true;
}

std::variant<node::Enrollment, apiError> validateEnrollment(const enrollmentRequest& r,
                                                            std::string_view loginServer) {
    // Presence is what counts: false or an empty route list is a valid answer, a missing member is
    // not. controlURL alone may be left out.
    if (!r.authKey || !r.hostname || !r.routes || !r.exitNode || !r.acceptDNS || !r.webClient) {
        return apiError{400, "invalid_request"};
    }
    // The control server decides which auth keys make sense, so it comes first.
    std::string control(loginServer);
    if (r.controlURL) {
        // is_string has to come first, as get_string requires a string value.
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
    // The values go in by position, and three neighbours are booleans, so a swapped pair would
    // still compile.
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
    // The dot was removed for the check alone; the caller gets the text as sent, so "node-a."
    // keeps its dot. A lone "." has become empty by then and is refused.
    return std::string(text);
}

std::variant<node::Settings, apiError> validateSettings(const settingsRequest& r) {
    // Filled by position. Members absent from the request stay unset, and the checks below skip
    // them.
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
        // The checked form replaces what was sent, so the backend gets canonical addresses here
        // and deduplicated routes below.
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
