/*
 * Builds the error code that lets callers tell an owner conflict from other store failures by
 * comparison.
 */
#include "meshwarden/internal/manager/interfaces.hpp"

namespace meshwarden::manager {
namespace {

class ManagerCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "meshwarden.manager"; }
    std::string message(int) const override {
        return "owner reservation belongs to another administrator";
    }
};

}  // namespace

std::error_code ownerConflict() {
    // Error categories compare by address, so the codes must share this one static object.
    static const ManagerCategory category;
    return {1, category};
}

}  // namespace meshwarden::manager
