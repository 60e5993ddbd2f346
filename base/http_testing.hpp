// Building requests in unit tests without a connection.
#pragma once

#include "base/http.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace base::http::testing {

// StringBody serves a fixed body.
class StringBody final : public BodyReader {
public:
    explicit StringBody(std::string data) : data_(std::move(data)) {}
    boost::asio::awaitable<Result<std::size_t>> readSome(char* dst, std::size_t n) override {
        std::size_t k = std::min(n, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, k, dst);
        pos_ += k;
        co_return k;
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

struct TestRequest {
    std::unique_ptr<StringBody> body;
    std::unique_ptr<Request> req;
    Request& operator*() { return *req; }
    Request* operator->() { return req.get(); }
};

inline TestRequest makeRequest(Verb method, std::string target,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               std::optional<std::string> body = std::nullopt,
                               ContextPtr ctx = nullptr) {
    Fields fields;
    for (auto& [k, v] : headers) {
        fields.insert(k, v);
    }
    std::string path = target, query;
    if (auto q = target.find('?'); q != std::string::npos) {
        path = target.substr(0, q);
        query = target.substr(q + 1);
    }
    TestRequest t;
    if (body) {
        t.body = std::make_unique<StringBody>(*body);
    }
    t.req = std::make_unique<Request>(method, std::string(boost::beast::http::to_string(method)),
                                      target, 11, std::move(fields), path, query, body.has_value(),
                                      t.body.get(), std::move(ctx));
    return t;
}

// RunningServer is a server on a loopback port whose I/O thread runs until it
// goes away; it keeps what the server logged as errors.
class RunningServer {
public:
    explicit RunningServer(Handler h, ServerOptions opts = {}) {
        opts.logError = [this](std::string_view m) {
            std::lock_guard lock(mu_);
            errors_.emplace_back(m);
        };
        server_ = std::make_unique<Server>(ioc_, opts, std::move(h));
        if (!server_->listen("127.0.0.1:0")) {
            throw std::runtime_error("listen on a loopback port failed");
        }
        port = server_->localEndpoint().port();
        boost::asio::co_spawn(
            ioc_,
            [s = server_.get()]() -> boost::asio::awaitable<void> { (void)co_await s->serve(); },
            boost::asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~RunningServer() {
        boost::asio::post(ioc_, [this] { server_.reset(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ioc_.stop();
        thread_.join();
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mu_);
        return errors_;
    }

    std::uint16_t port = 0;

private:
    boost::asio::io_context ioc_{1};
    std::unique_ptr<Server> server_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> errors_;
};

}  // namespace base::http::testing
