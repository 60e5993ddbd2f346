// HTTP messages as handlers see them: the request with its streamed body, the
// answer's header fields, and the writer an answer is written to.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstring>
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
// Deadline is an absolute time limit; nullopt means none.
using Deadline = std::optional<Clock::time_point>;

// BodyReader is a source of body bytes: a request's body on the connection,
// a client response's body, or a fixed text in tests.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // readSome reads up to n body bytes; 0 means the body has ended.
    virtual boost::asio::awaitable<Result<std::size_t>> readSome(char* dst, std::size_t n) = 0;
    // setDeadline changes the time by which the whole body must have been read.
    virtual void setDeadline(Deadline) {}
    // spliceable tells whether the rest of the body can now be moved by
    // spliceTo, straight from the connection into a pipe, never through memory.
    virtual bool spliceable() const { return false; }
    // spliceTo moves up to n body bytes into the pipe behind pipeFd, which must
    // have room for them; 0 means the body has ended. Only when spliceable.
    virtual boost::asio::awaitable<Result<std::size_t>> spliceTo(int pipeFd, std::size_t n);
};

// LimitedBody passes a body through until more than limit bytes have come,
// then fails with the given message.
class LimitedBody final : public BodyReader {
public:
    LimitedBody(BodyReader& inner, std::uint64_t limit, std::string message)
        : inner_(inner), limit_(limit), message_(std::move(message)) {}
    boost::asio::awaitable<Result<std::size_t>> readSome(char* dst, std::size_t n) override;
    void setDeadline(Deadline t) override { inner_.setDeadline(t); }
    bool spliceable() const override { return !exceeded_ && inner_.spliceable(); }
    boost::asio::awaitable<Result<std::size_t>> spliceTo(int pipeFd, std::size_t n) override;
    bool exceeded() const { return exceeded_; }

private:
    // counted adds what a read or splice took and fails past the limit.
    Result<std::size_t> counted(Result<std::size_t> r);

    BodyReader& inner_;
    std::uint64_t limit_;
    std::string message_;
    std::uint64_t read_ = 0;
    bool exceeded_ = false;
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

    // body streams the request body; readBody reads at most max bytes of it.
    BodyReader& body();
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

    // setReadDeadline bounds when the body must have been read (nullopt: never).
    void setReadDeadline(Deadline t);
    // setWriteDeadline bounds when the answer to this request may still be written.
    void setWriteDeadline(Deadline t) { writeDeadline_ = t; }
    Deadline writeDeadline() const { return writeDeadline_; }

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
    Deadline writeDeadline_;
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

// validFieldName and validFieldValue hold answer fields to what can go on the
// wire: a token for the name, and no CR, LF or NUL in the value.
bool validFieldName(std::string_view name);
bool validFieldValue(std::string_view value);

// Headers holds the fields of one answer in a single buffer, each field one
// record (a live flag, the lengths, then the field's line as it goes on the
// wire: "name: value\r\n"), so setting the usual half dozen of them costs one
// allocation rather than one each, a lookup skips a field of another length
// without reading its name, and the header block is one copy per field.
// Names compare without regard to case. A field that cannot go on the wire
// is not stored, and the answer is refused when it is sent.
class Headers {
public:
    // set replaces every field of this name with one; false when refused.
    bool set(std::string_view name, std::string_view value) {
        erase(name);
        return add(name, value);
    }
    // setTrusted is set without the check, for a field this code makes
    // itself: a literal name, and a value that is a literal, a number, a date
    // or an entry of a fixed table, none of which can hold what the check
    // refuses. Never for anything that came from outside (checked in debug
    // builds); a usual answer's handful of such fields then costs no scan.
    void setTrusted(std::string_view name, std::string_view value) {
        assert(validFieldName(name) && validFieldValue(value));
        erase(name);
        append(name, value);
    }
    // add appends a field, keeping others of the same name (Set-Cookie).
    bool add(std::string_view name, std::string_view value);
    void erase(std::string_view name) {
        for (std::size_t at = 0; at < arena_.size(); at = next(at)) {
            if (named(at, name)) {
                arena_[at] = 0;
            }
        }
    }
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (std::size_t at = 0; at < arena_.size(); at = next(at)) {
            n += named(at, name);
        }
        return n;
    }
    bool has(std::string_view name) const { return find(name) != kNone; }
    // operator[] returns the first value of a field, or "".
    std::string_view operator[](std::string_view name) const {
        auto at = find(name);
        return at == kNone ? std::string_view() : valueAt(at);
    }
    // refused reports whether a field was refused since the last clear.
    bool refused() const { return refused_; }
    void clear();
    // wireSize bounds what writeWire writes: the lines and more.
    std::size_t wireSize() const { return arena_.size(); }
    // writeWire writes the live fields' lines at p and returns their end.
    char* writeWire(char* p) const {
        for (std::size_t at = 0; at < arena_.size(); at = next(at)) {
            if (arena_[at] != 0) {
                std::size_t n = nameLen(at) + valueLen(at) + 4;
                std::memcpy(p, arena_.data() + at + kHead, n);
                p += n;
            }
        }
        return p;
    }

    template <class F>
    void forEach(F f) const {
        for (std::size_t at = 0; at < arena_.size(); at = next(at)) {
            if (arena_[at] != 0) {
                f(nameAt(at), valueAt(at));
            }
        }
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // A record's head: the live flag, then the name's and the value's lengths.
    static constexpr std::size_t kHead = 1 + 2 * sizeof(std::uint32_t);

    std::uint32_t lengthAt(std::size_t at) const {
        std::uint32_t n;
        std::memcpy(&n, arena_.data() + at, sizeof n);
        return n;
    }
    std::uint32_t nameLen(std::size_t at) const { return lengthAt(at + 1); }
    std::uint32_t valueLen(std::size_t at) const { return lengthAt(at + 1 + sizeof(std::uint32_t)); }
    // The line's ": " and CRLF are the 4 past the name and the value.
    std::size_t next(std::size_t at) const { return at + kHead + nameLen(at) + valueLen(at) + 4; }
    std::string_view nameAt(std::size_t at) const {
        return std::string_view(arena_.data() + at + kHead, nameLen(at));
    }
    std::string_view valueAt(std::size_t at) const {
        return std::string_view(arena_.data() + at + kHead + nameLen(at) + 2, valueLen(at));
    }
    // named: a live field of this name (lengths first: most names differ there).
    bool named(std::size_t at, std::string_view name) const {
        return arena_[at] != 0 && nameLen(at) == name.size() && sameName(nameAt(at), name);
    }
    static bool sameName(std::string_view a, std::string_view b) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Names are tokens: equal but for case when they differ in bit 5 alone, on letters.
            auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
            if (x != y && ((x ^ y) != 0x20 || static_cast<unsigned char>((x | 0x20) - 'a') > 25)) {
                return false;
            }
        }
        return true;
    }
    // append stores a field that has passed the check.
    void append(std::string_view name, std::string_view value);
    std::size_t find(std::string_view name) const {
        for (std::size_t at = 0; at < arena_.size(); at = next(at)) {
            if (named(at, name)) {
                return at;
            }
        }
        return kNone;
    }

    std::string arena_;
    bool refused_ = false;
};

// Hijacked is a connection taken over after a 101 answer: the socket and the
// bytes the server had already read past the request. The new owner ends the
// connection when ended does (the server is closing), and after idle passes
// with no byte moved, if the server has an idle limit.
struct Hijacked {
    boost::asio::ip::tcp::socket socket;
    std::string buffered;
    ContextPtr ended;
    std::optional<std::chrono::milliseconds> idle;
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
    // flush sends the status, the header and the body written so far, and
    // completes once the connection has taken them, so a handler that writes
    // and flushes in turn streams with backpressure. After the first flush the
    // header is fixed; without a Content-Length the body goes out chunked.
    // A writer without a connection (tests) keeps collecting.
    virtual boost::asio::awaitable<Status> flush();
    // hijack hands the connection over after a flushed 101 answer; the server
    // forgets it.
    virtual Result<Hijacked> hijack();
    // abort ends the answer in the middle: the client sees the connection
    // close instead of a well-framed end (a relayed body that broke off).
    virtual void abort() {
        if (auto* inner = unwrap()) {
            inner->abort();
        }
    }
    // unwrap returns the writer this one wraps, or nullptr.
    virtual ResponseWriter* unwrap() { return nullptr; }
};

// Response is a writer that only collects (tests, and answers built ahead).
class Response : public ResponseWriter {
public:
    Headers& header() override { return headers_; }
    void writeHeader(unsigned status) override;
    void write(std::string_view data) override;
    void writeFile(FileRegion region) override;

    unsigned status() const { return status_; }
    const std::vector<BodyPiece>& pieces() const { return pieces_; }
    std::uint64_t bodySize() const;

protected:
    // takePieces hands over the body collected so far.
    std::vector<BodyPiece> takePieces();
    // recycle gives back a sent piece's string: the next write fills it
    // instead of a fresh allocation (a streamed body writes many pieces).
    void recycle(std::string&& used);
    void reset();

private:
    unsigned status_ = 0;
    Headers headers_;
    std::vector<BodyPiece> pieces_;
    std::string spare_;
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

}  // namespace base::http
