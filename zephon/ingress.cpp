/*
 * Decides from a request's headers whether to treat it as an administrator's, and gives back the
 * user id or an error. A factory settles the mode, expected host and marker once; the authorizer's
 * const methods then read them for each request. Identity comes first, then origin, then for
 * Authorize the marker, and the first failure ends the check. Free functions hold the shared
 * rules, so variants can call them without an authorizer. The detailed origin reason is replaced
 * by a general message before it leaves Authorize or AuthorizeNavigation.
 */
#include "zephon/ingress.hpp"

#include "base/text.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace zephon {
namespace {

using base::Error;
using base::Result;
using base::Status;
using base::http::Request;

// Length of a Unicode white-space character encoded at the start of s, or 0.
std::size_t spaceLength(std::string_view s, bool fromEnd) {
    // UTF-8 sequences, matched whole: a lone 0xA0 byte is not white space here. No entry begins or
    // ends another, so their order does not affect the result.
    static constexpr std::string_view kMultiByte[] = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
        "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    if (s.empty()) {
        return 0;
    }
    char c = fromEnd ? s.back() : s.front();
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        return 1;
    }
    for (auto ws : kMultiByte) {
        // The size test must come first: with a shorter s the subtraction would wrap round and
        // substr would throw. At the front, substr simply clamps.
        bool match = fromEnd ? s.size() >= ws.size() && s.substr(s.size() - ws.size()) == ws
                             : s.substr(0, ws.size()) == ws;
        if (match) {
            return ws.size();
        }
    }
    return 0;
}

// Folds the two non-ASCII characters whose simple case folding reaches ASCII
// (U+017F long s → s, U+212A Kelvin sign → k); other bytes fold as ASCII.
std::string foldText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.substr(i, 2) == "\xc5\xbf") {
            out += 's';
            // The character has two bytes; the loop's own increment skips the other one.
            ++i;
        } else if (s.substr(i, 3) == "\xe2\x84\xaa") {
            out += 'k';
            i += 2;
        } else {
            out += base::text::lowerAscii(s[i]);
        }
    }
    return out;
}

std::string_view stripOneDot(std::string_view h) {
    if (!h.empty() && h.back() == '.') {
        h.remove_suffix(1);
    }
    return h;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
    // Ends on the first 0, which an empty view also gives. The result still points into the
    // caller's text, so that text must outlive it.
    while (std::size_t n = spaceLength(s, false)) {
        s.remove_prefix(n);
    }
    while (std::size_t n = spaceLength(s, true)) {
        s.remove_suffix(n);
    }
    return s;
}

bool equalFold(std::string_view a, std::string_view b) {
    // Letters beyond the two folded specially compare byte by byte, so "É" and "é" differ.
    return foldText(a) == foldText(b);
}

std::string_view forwardedProto(const Request& req) {
    std::string_view v = req.header("X-Forwarded-Proto");
    // Without a comma find gives npos and the whole value is kept. "HTTPS, http" gives "HTTPS"; a
    // value that starts with a comma gives an empty view.
    return trimUnicodeSpace(v.substr(0, v.find(',')));
}

bool ingressIdentityValid(const Request& req, IdentityRules rules) {
    if (req.header("X-Forwarded-By") != "zph-ingress") {
        return false;
    }
    if (req.header("X-ZP-User-Role") != "ADMIN") {
        return false;
    }
    std::string_view user = req.header("X-ZP-User-ID");
    // Untrimmed, a user id of one blank counts as present.
    if (rules.trimUserID) {
        user = trimUnicodeSpace(user);
    }
    if (user.empty()) {
        return false;
    }
    if (req.header("X-ZP-SOURCE") != "client") {
        return false;
    }
    auto proto = forwardedProto(req);
    return rules.protoIgnoreCase ? equalFold(proto, "https") : proto == "https";
}

Status sameOrigin(const Request& req, bool strict, bool allowLocal, std::string_view expectedHost) {
    std::string site(trimUnicodeSpace(req.header("Sec-Fetch-Site")));
    std::transform(site.begin(), site.end(), site.begin(), base::text::lowerAscii);
    if (strict) {
        // An absent header passes here; whether the request carries enough evidence is settled at
        // the end.
        if (!site.empty() && site != "same-origin") {
            return Error::msg("Sec-Fetch-Site is not same-origin");
        }
    } else if (site == "same-site" || site == "cross-site") {
        return Error::msg("Sec-Fetch-Site is not same-origin");
    } else if (!site.empty() && site != "none" && site != "same-origin") {
        // In navigation mode an absent header, "none" and "same-origin" go on; unknown values are
        // refused.
        return Error::msg("invalid Sec-Fetch-Site");
    }

    std::size_t origins = req.headerCount("Origin");
    // Two Origin headers are refused even when equal, so there is no choice of which one to
    // believe.
    if (origins > 1) {
        return Error::msg("multiple Origin headers");
    }
    std::string_view origin = origins == 1 ? trimUnicodeSpace(req.header("Origin")) : "";
    bool present = !origin.empty();
    if (present) {
        auto u = boost::urls::parse_uri_reference(origin);
        if (!u || u->has_userinfo() || !u->encoded_path().empty() || u->has_query() ||
            u->has_fragment()) {
            return Error::msg("invalid Origin");
        }
        std::string wantScheme = "https";
        std::string wantHost(expectedHost);
        // Local mode compares with the request's own Host. The scheme is http unless the request
        // target is an absolute URI that names another; a target such as "/x" does not parse as
        // one.
        if (allowLocal) {
            wantScheme = "http";
            auto own = boost::urls::parse_absolute_uri(req.target());
            if (own && own->has_scheme()) {
                wantScheme = std::string(own->scheme());
            }
            wantHost = std::string(req.header("Host"));
        }
        std::string_view scheme = u->has_scheme() ? std::string_view(u->scheme()) : "";
        std::string_view host =
            u->has_authority() ? std::string_view(u->encoded_host_and_port()) : std::string_view();
        // The port is part of the host text, so "app.example.com:443" does not match
        // "app.example.com".
        if (!equalFold(scheme, wantScheme) || !equalHost(host, wantHost)) {
            return Error::msg("Origin does not match request host");
        }
    }
    if (!strict) {
        return {};
    }
    // An Origin still present here has matched, so either signal is enough in strict mode.
    if (site == "same-origin" || present) {
        return {};
    }
    return Error::msg("missing browser same-origin signal");
}

bool equalHost(std::string_view a, std::string_view b) {
    return equalFold(stripOneDot(a), stripOneDot(b));
}

Result<std::string> expectedApplicationHost(std::string_view configured) {
    std::string_view v = trimUnicodeSpace(configured);
    // Trimming has to come first, or the dot in "App.Example.COM. " would not be the last
    // character.
    v = stripOneDot(v);
    std::string candidate(v);
    std::transform(candidate.begin(), candidate.end(), candidate.begin(), base::text::lowerAscii);
    if (candidate.empty()) {
        return Error::msg(std::string(kErrBadAppDomain));
    }
    // "https://" + candidate must parse to a URL whose host name is the whole
    // candidate: so only what a host may hold unescaped is allowed.
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=<>\"";
    // The unsigned type keeps bytes from 0x80 up non-negative, as isalnum requires. Colon, slash,
    // "@", "%", brackets and spaces are not in the list, which rules out ports, paths, user info
    // and escapes.
    for (unsigned char c : candidate) {
        bool ok = std::isalnum(c) != 0 || c >= 0x80 ||
                  kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) {
            return Error::msg(std::string(kErrBadAppDomain));
        }
    }
    return candidate;
}

Result<IngressAuthorizer> NewIngressAuthorizer(bool allowLocal, std::string_view appDomain,
                                               std::string requestMarker) {
    // The domain is neither checked nor kept in local mode, since sameOrigin then uses the Host
    // header.
    if (allowLocal) {
        return IngressAuthorizer(true, "", std::move(requestMarker));
    }
    auto host = expectedApplicationHost(appDomain);
    if (!host) {
        return host.error();
    }
    return IngressAuthorizer(false, std::move(*host), std::move(requestMarker));
}

Result<std::string> IngressAuthorizer::authorizeIngressIdentity(const Request& req) const {
    std::string user(trimUnicodeSpace(req.header("X-ZP-User-ID")));
    // Local mode reads no other identity header and falls back to a fixed name when the id is
    // blank.
    if (allowLocal_) {
        return user.empty() ? std::string("local-admin") : user;
    }
    if (!ingressIdentityValid(req)) {
        return Error::msg(std::string(kErrAdminRequired));
    }
    return user;
}

Status IngressAuthorizer::validateSameOrigin(const Request& req, bool strict) const {
    if (req.method() == base::http::Verb::options) {
        return {};
    }
    return sameOrigin(req, strict, allowLocal_, expectedHost_);
}

Result<std::string> IngressAuthorizer::Authorize(const Request& req) const {
    auto user = authorizeIngressIdentity(req);
    if (!user) {
        return user;
    }
    // The marker is looked at after the origin, so a request failing both reports the origin.
    if (!validateSameOrigin(req, true)) {
        return Error::msg(std::string(kErrOriginNotAllowed));
    }
    if (req.header("X-Requested-With") != requestMarker_) {
        return Error::msg(std::string(kErrMissingMarker));
    }
    return user;
}

Result<std::string> IngressAuthorizer::AuthorizeNavigation(const Request& req) const {
    auto user = authorizeIngressIdentity(req);
    if (!user) {
        return user;
    }
    if (!validateSameOrigin(req, false)) {
        return Error::msg(std::string(kErrOriginNotAllowed));
    }
    return user;
}

}  // namespace zephon
