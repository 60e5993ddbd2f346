#include "panelproxy/rewrite.hpp"

#include "base/cookie.hpp"
#include "base/http_url.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "zephon/ingress.hpp"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <map>
#include <vector>

namespace panelproxy {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// The result points into the same characters, so it must not outlive the header field it came
// from.
std::string_view sv(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

// ---- Node data -------------------------------------------------------------------------------

std::size_t skipString(std::string_view s, std::size_t i) {
    // Starts at the opening quote and returns the index after the closing one. A backslash skips
    // the byte after it, so for "a\"b" at 0 the result is 6. Without a closing quote the result is
    // the size of s.
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return s.size();
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) {
        ++i;
    }
    return i;
}

// skipValue returns the end of the (already validated) JSON value at i.
std::size_t skipValue(std::string_view s, std::size_t i) {
    if (s[i] == '"') {
        return skipString(s, i);
    }
    if (s[i] == '{' || s[i] == '[') {
        // One counter serves both braces and brackets, because the parser has already checked that
        // they pair up.
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            // Strings are jumped over whole, so brackets inside them do not count: {"a":"}"} is
            // one value of 9 bytes.
            if (c == '"') {
                i = skipString(s, i);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                --depth;
            }
            ++i;
            if (depth == 0) {
                return i;
            }
        }
        return i;
    }
    // A number, true, false or null runs up to the next separator: in 12,"b" the value at 0 ends
    // at 2.
    while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) {
        ++i;
    }
    return i;
}

// appendCompact writes a raw JSON value without insignificant white space,
// with the characters that could end a script escaped.
void appendCompact(std::string& out, std::string_view raw) {
    bool inString = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (inString) {
            // Both bytes of an escape are copied together, so an escaped quote does not end the
            // string. The second byte exists because raw is valid JSON.
            if (c == '\\') {
                out += c;
                out += raw[++i];
                continue;
            }
            if (c == '"') {
                inString = false;
            }
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        } else if (c == '"') {
            inString = true;
        }
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                   (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
            out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            // The loop's own increment steps over the third byte of this UTF-8 sequence.
            i += 2;
        } else {
            out += c;
        }
    }
}

// What a Location keeps as it is: ASCII but for the space and the few
// characters that no part of a URL allows. A browser takes those, and bytes
// beyond ASCII, all the same and escapes them; control bytes are refused first.
constexpr base::http::CharSet kRawInLocation =
    base::http::CharSet::range(0, 0x7f) - base::http::CharSet(" \"<>^`{|}");

// withoutDotSegments resolves the "." and ".." segments of a decoded absolute
// path (or an empty one); nullopt when a ".." would climb above the root.
std::optional<std::string> withoutDotSegments(std::string_view path) {
    if (path.empty()) {
        return std::string();
    }
    std::vector<std::string_view> kept;
    bool endsInSlash = false;
    std::string_view rest = path.substr(1);
    while (true) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (seg == "..") {
            if (kept.empty()) {
                return std::nullopt;
            }
            kept.pop_back();
            endsInSlash = last;
        } else if (seg == ".") {
            endsInSlash = last;
        } else {
            kept.push_back(seg);
            endsInSlash = false;
        }
        if (last) {
            break;
        }
        rest = rest.substr(slash + 1);
    }
    std::string out;
    for (auto seg : kept) {
        out += '/';
        out += seg;
    }
    if (endsInSlash || kept.empty()) {
        out += '/';
    }
    return out;
}

// Puts one slash between the two: /x with /a or with a gives /x/a, and /x with an empty path or /
// gives /x/.
std::string prefixedPath(std::string_view prefix, std::string_view path) {
    if (path.empty() || path == "/") {
        return std::string(prefix) + "/";
    }
    if (path.front() == '/') {
        path.remove_prefix(1);
    }
    return std::string(prefix) + "/" + std::string(path);
}

}  // namespace

std::optional<std::string> sanitizeTailscaleSessionCookie(std::string_view value, bool secure,
                                                          std::string_view cookiePath) {
    auto c = base::http::parseSetCookie(value);
    if (!c || c->name != "TS-Web-Session" || !c->domain.empty() || c->path != "/" ||
        !c->httpOnly || c->sameSite != base::http::SameSite::strict) {
        return std::nullopt;
    }
    c->path = cookiePath;
    if (secure) {
        c->secure = true;
    }
    return base::http::serializeCookie(*c);
}

// Browsers read a backslash in an http URL as a slash, so such a value could name another place to
// them than to the URL parser used here.
bool containsUnsafeLocationByte(std::string_view text) {
    for (char ch : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // pass for control bytes.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

base::Result<std::string> rewriteLocation(std::string_view value, const RequestMeta* meta) {
    if (value.empty() || containsUnsafeLocationByte(value)) {
        return base::Error::msg("invalid upstream redirect");
    }
    std::string escaped = base::http::percentEncode(value, kRawInLocation);
    auto ref = boost::urls::parse_uri_reference(escaped);
    if (meta == nullptr || meta->host.empty()) {
        return base::Error::msg("missing proxy response metadata");
    }
    if (!ref || ref->has_userinfo()) {
        return base::Error::msg("invalid upstream redirect");
    }
    std::string out;
    const char* escapeReason = nullptr;
    if (!ref->encoded_host_and_port().empty()) {
        escapeReason = "upstream redirect escaped the Device Web target";
        std::string scheme = base::text::toLower(ref->scheme());
        if (!zephon::equalHost(ref->encoded_host_and_port(), meta->target.encoded_host_and_port()) ||
            scheme != meta->target.scheme()) {
            return base::Error::msg(escapeReason);
        }
        out = meta->scheme + "://" + meta->host;
    } else {
        escapeReason = "upstream redirect escaped the Device Web origin";
        if (ref->has_scheme() || value.front() != '/' || value.rfind("//", 0) == 0) {
            return base::Error::msg(escapeReason);
        }
    }
    std::string path;
    if (meta->pathPrefix.empty()) {
        path = std::string(ref->encoded_path());
    } else {
        // The browser resolves dot segments, "%2e" ones too, after the prefix
        // is in front: resolved first, they cannot lead out of it.
        auto resolved = withoutDotSegments(ref->path());
        if (!resolved) {
            return base::Error::msg(escapeReason);
        }
        path = base::http::percentEncode(prefixedPath(meta->pathPrefix, *resolved),
                                         base::http::kPath);
    }
    if (!out.empty() && !path.empty() && path.front() != '/') {
        out += '/';
    }
    out += path;
    if (ref->has_query()) {
        out += '?';
        out += ref->encoded_query();
    }
    if (ref->has_fragment()) {
        out += '#';
        out += ref->encoded_fragment();
    }
    return out;
}

// The parser only validates; the members are then cut from body as raw slices. These are views
// into body, and one into prefixJSON, so both must live until the output is written. The map sorts
// by name: b given as 1 and again as 2 is written once, as 2, after URLPrefix, because U sorts
// before b.
base::Result<std::string> rewriteNodeDataBody(std::string_view body, std::string_view prefix) {
    boost::system::error_code ec;
    boost::json::parse_options opts;
    // Boost.JSON stops at 32 levels by default; this lets deeper node data through.
    opts.max_depth = 10000;
    auto parsed = boost::json::parse(body, ec, {}, opts);
    if (ec || !(parsed.is_object() || parsed.is_null())) {
        return base::Error::msg("parse Tailscale node data response");
    }
    // Members as raw text, by name; a name given twice keeps its last value.
    std::map<std::string, std::string_view> members;
    std::size_t i = skipSpace(body, 0);
    // The body null passes the check above but fills no members, so it ends in the error about the
    // missing URLPrefix.
    if (parsed.is_object()) {
        i = skipSpace(body, i + 1);
        while (i < body.size() && body[i] == '"') {
            std::size_t keyEnd = skipString(body, i);
            // The name is decoded before it is stored, so two spellings of one name with different
            // escapes share an entry.
            auto key = boost::json::parse(body.substr(i, keyEnd - i), ec);
            if (ec || !key.is_string()) {
                return base::Error::msg("parse Tailscale node data response");
            }
            i = skipSpace(body, keyEnd);
            i = skipSpace(body, i + 1);  // the colon
            std::size_t valueEnd = skipValue(body, i);
            members[std::string(key.get_string())] = body.substr(i, valueEnd - i);
            i = skipSpace(body, valueEnd);
            if (i < body.size() && body[i] == ',') {
                i = skipSpace(body, i + 1);
            }
        }
    }
    auto it = members.find("URLPrefix");
    if (it == members.end()) {
        return base::Error::msg("Tailscale node data response has no URLPrefix");
    }
    std::string prefixJSON;
    base::json::appendString(prefixJSON, prefix);
    it->second = prefixJSON;
    std::string out = "{";
    bool first = true;
    for (const auto& [name, raw] : members) {
        if (!first) {
            out += ',';
        }
        first = false;
        base::json::appendString(out, name);
        out += ':';
        appendCompact(out, raw);
    }
    out += '}';
    return out;
}

namespace {

// nodeDataAnswer: a successful answer to the node data request, the one
// answer whose body is rewritten.
bool nodeDataAnswer(const base::http::ProxyResponse& res) {
    return res.request.in.path() == "/api/data" && res.status >= 200 && res.status <= 299;
}

}  // namespace

net::awaitable<base::Status> rewriteNodeDataURLPrefix(base::http::ProxyResponse& res,
                                                      std::string_view prefix) {
    if (!nodeDataAnswer(res)) {
        co_return base::Status{};
    }
    auto ct = res.headers.find(bhttp::field::content_type);
    std::string type = ct == res.headers.end() ? std::string() : base::text::toLower(sv(ct->value()));
    if (type.rfind("application/json", 0) != 0) {
        co_return base::Error::msg("Tailscale node data response is not JSON");
    }
    std::string body;
    std::vector<char> buf(64 * 1024);
    while (body.size() <= kMaxNodeData) {
        auto n = co_await res.upstream.readSome(buf.data(), buf.size());
        if (!n) {
            co_return base::Error::msg("read Tailscale node data response");
        }
        if (*n == 0) {
            break;
        }
        body.append(buf.data(), *n);
    }
    if (body.size() > kMaxNodeData) {
        co_return base::Error::msg("Tailscale node data response is too large");
    }
    auto rewritten = rewriteNodeDataBody(body, prefix);
    if (!rewritten) {
        co_return rewritten.error();
    }
    res.headers.erase(bhttp::field::content_encoding);
    res.headers.set(bhttp::field::content_length, std::to_string(rewritten->size()));
    res.replacement = std::move(*rewritten);
    co_return base::Status{};
}

net::awaitable<base::Status> rewriteUpstreamResponse(base::http::ProxyResponse& res) {
    const auto* meta = std::any_cast<RequestMeta>(&res.request.tag);
    std::string_view scheme = meta != nullptr ? std::string_view(meta->scheme) : std::string_view();
    std::string_view prefix =
        meta != nullptr ? std::string_view(meta->pathPrefix) : std::string_view();

    // The cookies are taken out and the Set-Cookie2 fields dropped in one
    // pass over the fields by the parser's codes.
    std::vector<std::string> cookies;
    std::size_t locations = 0;
    for (auto it = res.headers.begin(); it != res.headers.end();) {
        auto name = it->name();
        if (name == bhttp::field::set_cookie) {
            cookies.emplace_back(sv(it->value()));
        }
        locations += name == bhttp::field::location;
        bool drop = name == bhttp::field::set_cookie || name == bhttp::field::set_cookie2;
        it = drop ? res.headers.erase(it) : std::next(it);
    }
    std::vector<std::string> accepted;
    for (const auto& line : cookies) {
        auto cookie = sanitizeTailscaleSessionCookie(line, scheme == "https", std::string(prefix) + "/");
        if (!cookie) {
            co_return base::Error::msg("upstream returned an unexpected cookie");
        }
        accepted.push_back(std::move(*cookie));
    }
    if (accepted.size() > 1) {
        co_return base::Error::msg("upstream returned duplicate session cookies");
    }
    if (accepted.size() == 1) {
        res.headers.set(bhttp::field::set_cookie, accepted.front());
    }

    // Only the node data answer is read and rewritten: no other answer pays
    // for the coroutine that does it.
    if (nodeDataAnswer(res)) {
        auto st = co_await rewriteNodeDataURLPrefix(res, prefix);
        if (!st) {
            co_return st;
        }
    }

    if (locations == 0) {
        co_return base::Status{};
    }
    if (locations > 1) {
        co_return base::Error::msg("upstream returned multiple redirects");
    }
    auto lfirst = res.headers.find(bhttp::field::location);
    auto location = rewriteLocation(sv(lfirst->value()), meta);
    if (!location) {
        co_return location.error();
    }
    res.headers.set(bhttp::field::location, *location);
    co_return base::Status{};
}

}  // namespace panelproxy
