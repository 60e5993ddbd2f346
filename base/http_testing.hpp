// Building requests in unit tests without a connection.
#pragma once

#include "base/http.hpp"

#include <boost/asio/awaitable.hpp>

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

}  // namespace base::http::testing
