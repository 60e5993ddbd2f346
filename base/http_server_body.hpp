// The request body as the server's handlers read it. Internal to the HTTP
// server.
#pragma once

#include "base/http_server_conn.hpp"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <functional>

namespace base::http::server {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// ConnectionBody reads a request body through the connection's parser, each
// read a step of the reading-body phase under the request's body deadline,
// and reports when the body has ended.
class ConnectionBody final : public BodyReader {
public:
    // A null parser is a request without a body.
    ConnectionBody(Conn& c, Parser* parser, Deadline deadline, bool expectContinue,
                   std::function<void()> onEnd)
        : c_(c),
          parser_(parser),
          deadline_(deadline),
          expectContinue_(expectContinue),
          onEnd_(std::move(onEnd)) {}
    ~ConnectionBody() override;

    void setDeadline(Deadline d) override { deadline_ = d; }
    boost::asio::awaitable<Result<std::size_t>> readSome(char* dst, std::size_t n) override;
    // The rest of a body with a known length, once nothing of it is buffered,
    // can go straight from the socket (see spliceTo).
    bool spliceable() const override;
    boost::asio::awaitable<Result<std::size_t>> spliceTo(int pipeFd, std::size_t n) override;

    // complete tells whether the whole body has been read.
    bool complete() const { return parser_ == nullptr || parser_->is_done() || rawLeft_ == 0u; }

private:
    void ended() {
        if (onEnd_) {
            std::exchange(onEnd_, nullptr)();
        }
    }

    Conn& c_;
    Parser* parser_;
    Deadline deadline_;
    bool expectContinue_;
    std::function<void()> onEnd_;
    std::optional<std::uint64_t> rawLeft_;  // set once splicing began
};

}  // namespace base::http::server
