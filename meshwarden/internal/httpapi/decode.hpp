// Strict decoding of request bodies and validation of their members.
#pragma once

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/json_read.hpp"
#include "base/netip.hpp"
#include "meshwarden/internal/node/node.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace meshwarden::httpapi {

struct apiError {
    int status = 400;
    std::string code;
};

inline constexpr std::size_t kMaxBodyBytes = 16384;
inline constexpr std::size_t kMaxControlURLBytes = 2048;

struct settingsRequest {
    std::optional<std::string> hostname;
    std::optional<std::vector<std::string>> routes;
    std::optional<bool> exitNode;
    std::optional<bool> acceptDNS;
    std::optional<bool> webClient;
    std::optional<std::string> useExitNode;
    std::optional<bool> exitNodeAllowLANAccess;
    std::optional<bool> acceptRoutes;
    std::optional<bool> ssh;
};

struct enrollmentRequest {
    std::optional<std::string> authKey;
    std::optional<std::string> hostname;
    std::optional<std::vector<std::string>> routes;
    std::optional<bool> exitNode;
    std::optional<bool> acceptDNS;
    std::optional<bool> webClient;
    // Kept as sent: a value of any other type is refused with its own code.
    std::optional<boost::json::value> controlURL;
};

struct networkModeRequest {
    std::optional<std::string> networkMode;
};

// resumeRequest admits no members: only {} is accepted (resume and logout).
struct resumeRequest {};

// members lists the members a request admits and the fields they fill.
std::vector<base::json::Member> members(settingsRequest& r);
std::vector<base::json::Member> members(enrollmentRequest& r);
std::vector<base::json::Member> members(networkModeRequest& r);
std::vector<base::json::Member> members(resumeRequest& r);

// A request body is one object, no top-level member twice or null, nothing
// after it, no member it does not admit and none of the wrong type; member
// names match without regard to case, a later one winning.
inline constexpr base::json::ReadRules kRequestRules{
    .duplicatesRefused = true, .unknownRefused = true, .nullRefused = true};

// decodeBody runs every check of a strict decode on bytes already read.
template <class T>
std::optional<apiError> decodeBody(std::string_view body, T& target);

// decodeStrictObject checks length and media type, reads the body and decodes it.
template <class T>
boost::asio::awaitable<std::optional<apiError>> decodeStrictObject(base::http::Request& req,
                                                                   T& target);

// validateEnrollment takes the control server from the request, or else
// loginServer (the node manager's setting; "" for Tailscale's own).
std::variant<node::Enrollment, apiError> validateEnrollment(const enrollmentRequest& r,
                                                            std::string_view loginServer = {});
std::variant<node::Settings, apiError> validateSettings(const settingsRequest& r);
// validAuthKey holds keys for Tailscale's own control server to Tailscale's
// key form; another control server issues its own, so only the length and the
// absence of blanks and control characters are checked then.
bool validAuthKey(std::string_view key, bool tailscaleControl = true);
// validControlURL: an absolute http or https URL with a host, without user
// information, query or fragment, of at most kMaxControlURLBytes.
bool validControlURL(std::string_view url);
bool validHostname(std::string_view name);
// exitNodeChoice: "" (use none), a Tailscale address in canonical form, or a
// peer's name as the CLI takes it (DNS labels, one trailing dot allowed);
// nothing for anything else.
std::optional<std::string> exitNodeChoice(std::string_view text);
base::Result<std::vector<std::string>> validateRoutes(const std::vector<std::string>& routes);
bool valid4via6Prefix(const base::netip::Prefix& p);

// Implementation of the templates.
std::optional<apiError> checkDeclaredBody(const base::http::Request& req);
boost::asio::awaitable<std::variant<std::string, apiError>> readLimitedBody(
    base::http::Request& req);

template <class T>
std::optional<apiError> decodeBody(std::string_view body, T& target) {
    if (!base::json::readDocument(body, members(target), kRequestRules)) {
        return apiError{400, "invalid_request"};
    }
    return std::nullopt;
}

template <class T>
boost::asio::awaitable<std::optional<apiError>> decodeStrictObject(base::http::Request& req,
                                                                   T& target) {
    if (auto e = checkDeclaredBody(req)) {
        co_return e;
    }
    auto body = co_await readLimitedBody(req);
    if (auto* e = std::get_if<apiError>(&body)) {
        co_return *e;
    }
    co_return decodeBody(std::get<std::string>(body), target);
}

}  // namespace meshwarden::httpapi
