// The ingress identity and same-origin checks of all three variants. Input:
// "Name: value" lines; a first line "POST" or "GET" picks the method.
#include "base/http_testing.hpp"
#include "meshwarden/internal/httpapi/server.hpp"
#include "panelproxy/handler.hpp"
#include "parcelbay/internal/httpapi/server.hpp"
#include "zephon/ingress.hpp"

#include <cstdint>

// Builds one request from the input and passes it to each check with local both false and true
// where the check takes it. Results are discarded: a run looks for crashes, not for a particular
// verdict.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::pair<std::string, std::string>> headers;
    auto verb = base::http::Verb::get;
    bool first = true;
    while (!in.empty()) {
        // Without a line feed, npos makes the rest of the input the last line, and the loop then
        // ends.
        auto nl = in.find('\n');
        std::string_view line = in.substr(0, nl);
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
        // A "POST" line has no colon, so the test below skips it as a header; on a later line it
        // changes nothing.
        if (first && line == "POST") {
            verb = base::http::Verb::post;
        }
        first = false;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        // Just one space is dropped, so further blanks or a trailing carriage return stay in the
        // value.
        if (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    auto req = base::http::testing::makeRequest(verb, "/api/node", headers);
    for (bool local : {false, true}) {
        (void)panelproxy::isAuthorizedZephonAdmin(*req, local);
        (void)panelproxy::validateCSRF(*req, local, "gateway.example.com");
        // The authorizer is used only if the factory's result tests true.
        if (auto a = zephon::NewIngressAuthorizer(local, "gateway.example.com",
                                                  std::string(parcelbay::httpapi::kRequestMarker))) {
            (void)a->Authorize(*req);
            (void)a->AuthorizeNavigation(*req);
        }
    }
    (void)meshwarden::httpapi::nodeManagerIdentity(*req);
    return 0;
}
