// Platform ingress checks: is a request an administrator's request forwarded by
// the Zephon ingress, and does a browser request come from the application's own origin?
#pragma once

#include "base/error.hpp"
#include "base/http.hpp"

#include <string>
#include <string_view>

namespace zephon {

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

// IngressAuthorizer is the full form of the checks. Authorize asks for the
// request marker it is given: the fixed X-Requested-With value that the
// deliverable's own web UI sends.
class IngressAuthorizer final : public Authorizer {
public:
    IngressAuthorizer(bool allowLocal, std::string expectedHost, std::string requestMarker)
        : allowLocal_(allowLocal),
          expectedHost_(std::move(expectedHost)),
          requestMarker_(std::move(requestMarker)) {}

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
    std::string requestMarker_;
};

// NewIngressAuthorizer validates the application domain unless local-admin mode is on.
base::Result<IngressAuthorizer> NewIngressAuthorizer(bool allowLocal, std::string_view appDomain,
                                                     std::string requestMarker);

// expectedApplicationHost turns ZEPHON_APP_DOMAIN into a lower-case host without trailing dot.
base::Result<std::string> expectedApplicationHost(std::string_view configured);

// equalHost compares two hosts ignoring case and one trailing dot each; ports count.
bool equalHost(std::string_view a, std::string_view b);

// The shared rules, for the deliverables that apply them in their own variant.

// IdentityRules are the two points in which the variants read the identity
// headers differently.
struct IdentityRules {
    bool trimUserID = true;       // X-ZP-User-ID must not be empty after trimming white space
    bool protoIgnoreCase = true;  // "https" in X-Forwarded-Proto compared ignoring case
};

// ingressIdentityValid: the headers name an administrator forwarded by the
// ingress over HTTPS from a client (local-admin mode is the caller's).
bool ingressIdentityValid(const base::http::Request& req, IdentityRules rules = {});

// sameOrigin runs the same-origin check past its OPTIONS step (Sec-Fetch-Site,
// then Origin) with the given local-admin flag and expected host; the error
// is the internal reason.
base::Status sameOrigin(const base::http::Request& req, bool strict, bool allowLocal,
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
