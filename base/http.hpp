// HTTP/1.1 server on Beast and Asio coroutines, with the limits every program
// sets explicitly, strict framing checks and graceful shutdown.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base::http {

using Fields = boost::beast::http::fields;
using Verb = boost::beast::http::verb;
using Clock = std::chrono::steady_clock;

struct ServerOptions {
    std::chrono::milliseconds readHeaderTimeout{5000};  // absolute; trickling does not extend it
    std::chrono::milliseconds readTimeout{20000};       // whole request, body included
    std::chrono::milliseconds idleTimeout{60000};       // between kept-alive requests
    std::chrono::milliseconds writeTimeout{0};          // 0: none at server level
    std::size_t maxHeaderBytes = 65536;
};

// BodyReader is the connection side of a request body.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // readSome reads up to n body bytes; 0 means the body has ended.
    virtual boost::asio::awaitable<Result<std::size_t>> readSome(char* dst, std::size_t n) = 0;
};

class Request {
public:
    Request(Verb method, std::string methodText, std::string target, unsigned version,
            Fields fields, std::string path, std::string rawQuery, bool hasBody, BodyReader* body,
            ContextPtr ctx, std::function<ContextPtr()> contextFactory = nullptr);

    Verb method() const { return method_; }
    const std::string& methodText() const { return methodText_; }
    const std::string& target() const { return target_; }
    unsigned version() const { return version_; }
    const Fields& headers() const { return fields_; }
    // header returns the first value of a field, or "".
    std::string_view header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
    // path is the percent-decoded path of the target, without the query.
    const std::string& path() const { return path_; }
    const std::string& rawQuery() const { return rawQuery_; }
    // queryValue returns the first value of a query parameter, if present.
    std::optional<std::string> queryValue(std::string_view key) const;
    std::optional<std::uint64_t> contentLength() const;
    bool hasBody() const { return hasBody_; }

    // readBody reads at most max bytes of the body.
    boost::asio::awaitable<Result<std::string>> readBody(std::size_t max);

    // context is created on first use: requests that never wait on anything
    // (static files) do not pay for watching the connection.
    const ContextPtr& context() const {
        if (!ctx_ && contextFactory_) {
            ctx_ = contextFactory_();
        }
        return ctx_;
    }
    void setContext(ContextPtr ctx) { ctx_ = std::move(ctx); }

    // setWriteDeadline bounds when the answer to this request may still be written.
    void setWriteDeadline(Clock::time_point t) { writeDeadline_ = t; }
    std::optional<Clock::time_point> writeDeadline() const { return writeDeadline_; }

private:
    Verb method_;
    std::string methodText_;
    std::string target_;
    unsigned version_;
    Fields fields_;
    std::string path_;
    std::string rawQuery_;
    bool hasBody_;
    BodyReader* body_;
    mutable ContextPtr ctx_;
    std::function<ContextPtr()> contextFactory_;
    std::optional<Clock::time_point> writeDeadline_;
};

// An open file shared by the pieces of a response that send from it.
struct FileHandle {
    explicit FileHandle(int f) : fd(f) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd;
};

struct FileRegion {
    std::shared_ptr<FileHandle> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

using BodyPiece = std::variant<std::string, FileRegion>;

// Headers holds the fields of one answer in a single buffer, so setting the
// usual half dozen of them costs two allocations rather than one each. Names
// compare without regard to case.
class Headers {
public:
    Headers() {
        arena_.reserve(384);
        entries_.reserve(12);
    }
    // set replaces every field of this name with one.
    void set(std::string_view name, std::string_view value) {
        erase(name);
        add(name, value);
    }
    // add appends a field, keeping others of the same name (Set-Cookie).
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    std::size_t count(std::string_view name) const;
    bool has(std::string_view name) const { return count(name) > 0; }
    // operator[] returns the first value of a field, or "".
    std::string_view operator[](std::string_view name) const;

    template <class F>
    void forEach(F f) const {
        for (const auto& e : entries_) {
            if (e.live) {
                f(text(e.name, e.nameLen), text(e.value, e.valueLen));
            }
        }
    }

private:
    struct Entry {
        std::uint32_t name, nameLen, value, valueLen;
        bool live;
    };
    std::string_view text(std::uint32_t off, std::uint32_t len) const {
        return std::string_view(arena_).substr(off, len);
    }

    std::string arena_;
    std::vector<Entry> entries_;
};

// ResponseWriter collects one answer: status, header fields and body pieces.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    // writeHeader records the status; later calls are ignored.
    virtual void writeHeader(unsigned status) = 0;
    // write appends body bytes (status 200 if none was set).
    virtual void write(std::string_view data) = 0;
    // writeFile appends a region of an open file, sent with sendfile.
    virtual void writeFile(FileRegion region) = 0;
    // unwrap returns the writer this one wraps, or nullptr.
    virtual ResponseWriter* unwrap() { return nullptr; }
};

// Response is the plain writer the server hands to its handler.
class Response final : public ResponseWriter {
public:
    Headers& header() override { return headers_; }
    void writeHeader(unsigned status) override;
    void write(std::string_view data) override;
    void writeFile(FileRegion region) override;

    unsigned status() const { return status_; }
    const std::vector<BodyPiece>& pieces() const { return pieces_; }
    std::uint64_t bodySize() const;

private:
    unsigned status_ = 0;
    Headers headers_;
    std::vector<BodyPiece> pieces_;
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

class Server {
public:
    Server(boost::asio::io_context& ioc, ServerOptions opts, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // listen binds "host:port" (host may be empty for all addresses).
    Status listen(std::string_view address);
    // The bound endpoint (useful with port 0).
    boost::asio::ip::tcp::endpoint localEndpoint() const;
    // serve accepts until shutdown or close; it returns the listener's error, or
    // an error with code serverClosed() after a shutdown.
    boost::asio::awaitable<Status> serve();

    // shutdown stops accepting, closes idle connections and waits up to limit
    // for requests in progress; it fails when the limit passes.
    boost::asio::awaitable<Status> shutdown(std::chrono::milliseconds limit);
    // close drops every connection at once.
    void close();

    static std::error_code serverClosed();

    struct Connection;

private:
    boost::asio::awaitable<void> session(std::shared_ptr<Connection> c);
    // serveOne reads, handles and answers one request; false ends the connection.
    boost::asio::awaitable<bool> serveOne(std::shared_ptr<Connection> c,
                                          Clock::time_point headerStart);

    boost::asio::io_context& ioc_;
    ServerOptions opts_;
    Handler handler_;
    boost::asio::ip::tcp::acceptor acceptor_;
    bool shuttingDown_ = false;
    std::vector<Connection*> conns_;
};

// percentDecode decodes a query component ("+" is a blank); nullopt on a bad escape.
std::optional<std::string> percentDecode(std::string_view s);

// statusText returns the reason phrase of a status code.
std::string_view statusText(unsigned status);

// httpDate formats a time as an HTTP date (IMF-fixdate).
std::string httpDate(std::chrono::system_clock::time_point t);
// parseHttpDate reads IMF-fixdate, RFC 850 and asctime forms.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

// splitHostPort splits "host:port" (with "[v6]:port").
Result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view address);

}  // namespace base::http
