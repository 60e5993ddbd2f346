#include "meshwarden/wiring.hpp"

namespace meshwarden {
namespace {

// Until the node layer is wired in, every node operation reports the daemon as unavailable.
class UnavailableBackend final : public httpapi::Backend {
public:
    boost::asio::awaitable<manager::Outcome> ApplySettings(base::ContextPtr, node::Settings) override {
        co_return manager::Error{503, "daemon_unavailable"};
    }
    boost::asio::awaitable<manager::Outcome> Enroll(base::ContextPtr, std::string, node::Enrollment) override {
        co_return manager::Error{503, "daemon_unavailable"};
    }
    boost::asio::awaitable<manager::ReadOutcome> Read(base::ContextPtr) override {
        co_return manager::Error{503, "daemon_unavailable"};
    }
    boost::asio::awaitable<manager::Outcome> Resume(base::ContextPtr) override {
        co_return manager::Error{503, "daemon_unavailable"};
    }
    boost::asio::awaitable<manager::Outcome> SetNetworkMode(base::ContextPtr, std::string) override {
        co_return manager::Error{503, "daemon_unavailable"};
    }
};

}  // namespace

std::shared_ptr<httpapi::Backend> makeBackend(boost::asio::io_context&, const Config&) {
    return std::make_shared<UnavailableBackend>();
}

}  // namespace meshwarden
