// Platform ingress checks: is a request an administrator's request forwarded by
// the Zephon ingress, and does a browser request come from the application's own origin?
#pragma once

#include "base/error.hpp"
#include "base/http.hpp"

#include <string>
#include <string_view>

namespace zephon {

// The file-drop service's request marker; its web UI sends exactly this.
inline constexpr std::string_view kParcelbayRequestMarker = "parcelbay-taildrop-request";
// The node manager's request marker.
inline constexpr std::string_view kMeshwardenRequestMarker = "meshwarden-web-mutation";

inline constexpr std::string_view kErrAdminRequired = "ZNAS administrator access is required";
inline constexpr std::string_view kErrOriginNotAllowed = "request origin is not allowed";
inline constexpr std::string_view kErrMissingMarker = "missing same-origin request marker";
inline constexpr std::string_view kErrBadAppDomain =
    "ZEPHON_APP_DOMAIN must be a bare application hostname";

class Authorizer {
public:
    virtual ~Authorizer() = default;
    virtual base::Result<std::string> Authorize(const base::http::Request& req) const = 0;
    virtual base::Result<std::string> AuthorizeNavigation(const base::http::Request& req) const = 0;
};

class IngressAuthorizer final : public Authorizer {
public:
    IngressAuthorizer(bool allowLocal, std::string expectedHost)
        : allowLocal_(allowLocal), expectedHost_(std::move(expectedHost)) {}

    // Identity check, strict same-origin check, then the request marker.
    base::Result<std::string> Authorize(const base::http::Request& req) const override;
    // Identity check and the same-origin check in navigation mode; no marker.
    base::Result<std::string> AuthorizeNavigation(const base::http::Request& req) const override;

    base::Result<std::string> authorizeIngressIdentity(const base::http::Request& req) const;
    // validateSameOrigin returns the internal reason of a failure.
    base::Status validateSameOrigin(const base::http::Request& req, bool strict) const;

    bool allowLocal() const { return allowLocal_; }
    const std::string& expectedHost() const { return expectedHost_; }

private:
    bool allowLocal_;
    std::string expectedHost_;
};

// NewIngressAuthorizer validates the application domain unless local-admin mode is on.
base::Result<IngressAuthorizer> NewIngressAuthorizer(bool allowLocal, std::string_view appDomain);

// expectedApplicationHost turns ZEPHON_APP_DOMAIN into a lower-case host without trailing dot.
base::Result<std::string> expectedApplicationHost(std::string_view configured);

// equalHost compares two hosts ignoring case and one trailing dot each; ports count.
bool equalHost(std::string_view a, std::string_view b);

// Console proxy variant: a yes or no, no user id.
bool isAuthorizedZephonAdmin(const base::http::Request& req, bool allowLocal);
// Console proxy same-origin check for unsafe methods.
base::Status validateCSRF(const base::http::Request& req, bool allowLocal,
                          std::string_view expectedHost);

// localAdminEnabled reads ALLOW_LOCAL_ADMIN's value: on only for exactly "true".
inline bool localAdminEnabled(const char* value) {
    return value != nullptr && std::string_view(value) == "true";
}

// Text helpers shared by the variants.
std::string_view trimUnicodeSpace(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
// forwardedProto returns X-Forwarded-Proto cut at its first comma and trimmed.
std::string_view forwardedProto(const base::http::Request& req);

}  // namespace zephon

namespace zephon::detail {
// The node manager's variant of the identity conditions: the user id tested as
// received and "https" compared exactly.
bool nodeManagerIdentity(const base::http::Request& req);
}  // namespace zephon::detail
