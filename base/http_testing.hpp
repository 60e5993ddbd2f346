// Building requests in unit tests without a connection.
#pragma once

#include "base/http.hpp"
#include "base/io_tokens.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <unistd.h>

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
    // served, when given, follows how many bytes the body has handed out, and
    // outlives it.
    explicit StringBody(std::string data, std::size_t* served = nullptr)
        : data_(std::move(data)), served_(served) {}
    // Hands out at most n of the bytes not yet read and finishes without suspending. A 5-byte body
    // read with n = 3 gives 3, then 2, then 0 on every later call, so 0 marks the end.
    boost::asio::awaitable<Result<std::size_t>> readSome(char* dst, std::size_t n) override {
        std::size_t k = std::min(n, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, k, dst);
        pos_ += k;
        // The running total is stored, not added, so the caller's counter needs no reset
        // beforehand.
        if (served_ != nullptr) {
            *served_ = pos_;
        }
        co_return k;
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t* served_;
};

struct TestRequest {
    // Declared before req, so it is destroyed after it: req holds a raw pointer to this reader.
    // Being on the heap, the reader also keeps its address when the TestRequest is moved.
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
    // Only the first '?' splits: "/a?x=1?y" gives path "/a" and query "x=1?y". Without one, path
    // is the whole target and query stays empty.
    if (auto q = target.find('?'); q != std::string::npos) {
        path = target.substr(0, q);
        query = target.substr(q + 1);
    }
    TestRequest t;
    // An empty string still counts as a body and gets a reader; only nullopt leaves the pointer
    // null and the has-body argument false.
    if (body) {
        t.body = std::make_unique<StringBody>(*body);
    }
    t.req = std::make_unique<Request>(method, std::string(boost::beast::http::to_string(method)),
                                      target, 11, std::move(fields), path, query, body.has_value(),
                                      t.body.get(), std::move(ctx));
    return t;
}

// ScriptedUnixServer answers requests on a Unix socket with the bytes its
// script returns for each one (an empty answer: never answer), counting the
// connections it accepted. It runs on the test's own io_context.
class ScriptedUnixServer {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Script = std::function<std::string(const Request&)>;

    ScriptedUnixServer(boost::asio::io_context& ioc, std::string path, Script script)
        : path_(std::move(path)), acceptor_(ioc), script_(std::move(script)) {
        ::unlink(path_.c_str());
        // These calls throw on failure. The socket file has to be gone by now, since bind refuses
        // a path that already exists.
        acceptor_.open();
        acceptor_.bind(boost::asio::local::stream_protocol::endpoint(path_));
        acceptor_.listen();
        // accept() makes progress only while the test runs ioc, but clients can already connect,
        // because the socket is listening.
        boost::asio::co_spawn(ioc, accept(), boost::asio::detached);
    }
    ~ScriptedUnixServer() {
        boost::system::error_code ec;
        // Closing cancels the pending accept, whose error ends the accept loop. The error_code
        // overload keeps the destructor from throwing.
        acceptor_.close(ec);
        ::unlink(path_.c_str());
    }
    ScriptedUnixServer(const ScriptedUnixServer&) = delete;
    ScriptedUnixServer& operator=(const ScriptedUnixServer&) = delete;

    // rawAnswer builds a whole answer with a Content-Length.
    static std::string rawAnswer(unsigned status, std::string body,
                                 std::string type = "application/json") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    const std::string& path() const { return path_; }
    // Changed without a lock by coroutines on the io_context, as is seen; read both from the
    // thread that runs it, or once it has stopped.
    int accepted = 0;
    // closeAfterAnswer closes each connection right after its answer, as a
    // server ending idle keep-alive connections does.
    bool closeAfterAnswer = false;
    // Requests of all connections in the order they were read, including those the script left
    // unanswered.
    std::vector<Request> seen;

private:
    boost::asio::awaitable<void> accept() {
        using io::kAwaitTuple;
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(kAwaitTuple);
            if (ec) {
                co_return;
            }
            ++accepted;
            // Each connection gets its own coroutine, so one that is never answered does not hold
            // up the others.
            boost::asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)),
                                  boost::asio::detached);
        }
    }
    boost::asio::awaitable<void> serve(boost::asio::local::stream_protocol::socket sock) {
        using io::kAwaitTuple;
        // Lives across the loop because a read may take in bytes of the next request, which the
        // next pass must find here.
        boost::beast::flat_buffer buf;
        for (;;) {
            Request req;
            auto [ec, n] = co_await boost::beast::http::async_read(sock, buf, req, kAwaitTuple);
            (void)n;
            // A client closing the connection also ends up here; returning destroys sock and
            // closes this side.
            if (ec) {
                co_return;
            }
            seen.push_back(req);
            std::string out = script_(req);
            if (out.empty()) {
                // Goes back to reading with the socket open, so the client sees silence instead of
                // a disconnect.
                continue;  // never answer
            }
            auto [wec, wn] =
                co_await boost::asio::async_write(sock, boost::asio::buffer(out), kAwaitTuple);
            (void)wn;
            if (wec || closeAfterAnswer) {
                co_return;
            }
        }
    }

    std::string path_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    Script script_;
};

// RunningServer is a server on a loopback port whose I/O thread runs until it
// goes away; it keeps what the server logged as errors.
class RunningServer {
public:
    explicit RunningServer(Handler h, ServerOptions opts = {}) {
        // Replaces any logError the caller set. The lock is needed because the I/O thread appends
        // while the test thread may call errors().
        opts.logError = [this](std::string_view m) {
            std::lock_guard lock(mu_);
            errors_.emplace_back(m);
        };
        server_ = std::make_unique<Server>(ioc_, opts, std::move(h));
        // Port 0 lets the system pick a free port, which is read back below for url().
        if (!server_->listen("127.0.0.1:0")) {
            throw std::runtime_error("listen on a loopback port failed");
        }
        port = server_->localEndpoint().port();
        boost::asio::co_spawn(
            ioc_,
            [s = server_.get()]() -> boost::asio::awaitable<void> { (void)co_await s->serve(); },
            boost::asio::detached);
        // Started last, so server_ and port are set before the I/O thread exists.
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~RunningServer() {
        // Posted so that the server is torn down on the thread that runs its I/O; the pause gives
        // that handler time to run before stop() makes run() return. The join must come before the
        // members are destroyed, as the thread uses ioc_.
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
        // The copy is made under the lock, so the caller can inspect it while the server keeps
        // logging.
        std::lock_guard lock(mu_);
        return errors_;
    }

    std::uint16_t port = 0;

private:
    // Declared before server_, so it outlives the server built on it.
    boost::asio::io_context ioc_{1};
    std::unique_ptr<Server> server_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> errors_;
};

}  // namespace base::http::testing
