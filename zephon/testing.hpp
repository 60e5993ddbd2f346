// Requests as the platform ingress forwards them, for the tests of each
// deliverable's variant of the checks.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zephon::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// adminHeaders are the headers of an administrator's request from the
// ingress, each change replacing the header it names (or adding it); a change
// with an empty value removes the header.
inline Headers adminHeaders(const Headers& changes = {}) {
    Headers h = {{"X-Forwarded-By", "zph-ingress"},
                 {"X-ZP-User-Role", "ADMIN"},
                 {"X-ZP-User-ID", "u1"},
                 {"X-ZP-SOURCE", "client"},
                 {"X-Forwarded-Proto", "https"},
                 {"Host", "app.example.com"}};
    for (const auto& [name, value] : changes) {
        std::erase_if(h, [&](const auto& p) { return p.first == name; });
        if (!value.empty()) {
            h.emplace_back(name, value);
        }
    }
    return h;
}

}  // namespace zephon::testing
