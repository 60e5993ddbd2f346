/*
 * Implements the out-of-line parts of requests, answer fields and writers. Body bytes are pulled
 * through BodyReader, where LimitedBody wraps another reader and counts what passes, while an
 * answer goes the other way: a Response collects a status, fields and an ordered list of text and
 * file pieces that a subclass can take and send. Answer fields are checked on add and then stored
 * as finished wire lines, so sending them is plain copying. Writers that wrap another pass flush
 * and hijack inward through unwrap().
 */
#include "base/http_message.hpp"

#include "base/http_url.hpp"
#include "base/text.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

namespace base::http {

namespace net = boost::asio;

// ---- Request ---------------------------------------------------------------------------

Request::Request(Verb method, std::string methodText, std::string target, unsigned version,
                 Fields fields, std::string path, std::string rawQuery, bool hasBody,
                 BodyReader* body, ContextPtr ctx, std::function<ContextPtr()> contextFactory)
    : method_(method),
      methodText_(std::move(methodText)),
      target_(std::move(target)),
      version_(version),
      fields_(std::move(fields)),
      path_(std::move(path)),
      rawQuery_(std::move(rawQuery)),
      hasBody_(hasBody),
      body_(body),
      ctx_(std::move(ctx)),
      contextFactory_(std::move(contextFactory)) {}

// The view points into fields_, so it must not outlive the request. A missing field and an empty
// one look the same here; headerCount tells them apart.
std::string_view Request::header(std::string_view name) const {
    auto it = fields_.find(name);
    if (it == fields_.end()) {
        return {};
    }
    return {it->value().data(), it->value().size()};
}

std::size_t Request::headerCount(std::string_view name) const {
    return fields_.count(name);
}

std::optional<std::string> Request::queryValue(std::string_view key) const {
    return http::queryValue(rawQuery_, key);
}

std::optional<std::uint64_t> Request::contentLength() const {
    return text::parseUint(header("Content-Length"));
}

namespace {

// NoBody is the body of a request that has none.
class NoBody final : public BodyReader {
public:
    net::awaitable<Result<std::size_t>> readSome(char*, std::size_t) override {
        co_return std::size_t{0};
    }
};

}  // namespace

BodyReader& Request::body() {
    // One object serves every request without a body, which works because NoBody holds no state.
    static NoBody none;
    if (!hasBody_ || body_ == nullptr) {
        return none;
    }
    return *body_;
}

void Request::setReadDeadline(Deadline t) {
    if (body_ != nullptr) {
        body_->setDeadline(t);
    }
}

// Reaching max is not an error: the result is simply cut there, so a caller that must detect a
// longer body has to ask for more than it accepts. A read error drops what had already arrived.
net::awaitable<Result<std::string>> Request::readBody(std::size_t max) {
    std::string out;
    if (!hasBody_ || body_ == nullptr) {
        co_return out;
    }
    // One scratch buffer; the result grows only by what arrived.
    char buf[8192];  // in the coroutine frame: not zero-filled
    while (out.size() < max) {
        // With max 10000 and full reads, this asks for 8192 bytes and then 1808, so out never
        // passes max.
        std::size_t want = std::min<std::size_t>(max - out.size(), sizeof buf);
        auto n = co_await body_->readSome(buf, want);
        if (!n) {
            co_return n.error();
        }
        if (*n == 0) {
            break;
        }
        out.append(buf, *n);
    }
    co_return out;
}

// ---- Headers ----------------------------------------------------------------------------

namespace {

// Every answer's fields pass these checks: a table, not a search per byte.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[static_cast<std::size_t>(c)] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        t[static_cast<unsigned char>(c)] = true;
    return t;
}();

}  // namespace

bool validFieldName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        // The cast keeps bytes from 0x80 up as indexes 128 to 255; a signed char would give a
        // negative index.
        return kTokenChars[static_cast<unsigned char>(c)];
    });
}

bool validFieldValue(std::string_view value) {
    // Eight bytes at a time: a word holds a zero byte exactly when
    // (w - 0x01..) & ~w & 0x80.. is not zero; CR and LF become zero bytes by xor.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    // A zero byte gives 0x00 - 0x01 = 0xFF, and 0xFF & 0xFF & 0x80 is set; 0x80 gives 0x7F & 0x7F
    // & 0x80 = 0. A borrow into a higher byte starts only at a zero byte, so it cannot raise a
    // false alarm.
    auto hasZero = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
    const char* p = value.data();
    std::size_t n = value.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        // memcpy because the text may start at any address, where reading it through a uint64_t
        // pointer would be undefined.
        std::memcpy(&w, p, 8);
        if (hasZero(w) || hasZero(w ^ (kOnes * '\r')) || hasZero(w ^ (kOnes * '\n'))) {
            return false;
        }
    }
    for (; n > 0; ++p, --n) {
        if (*p == '\r' || *p == '\n' || *p == '\0') {
            return false;
        }
    }
    return true;
}

bool Headers::add(std::string_view name, std::string_view value) {
    if (!validFieldName(name) || !validFieldValue(value)) {
        // Stays set until clear(), even if later fields pass, so the sender can still see that one
        // was dropped.
        refused_ = true;
        return false;
    }
    append(name, value);
    return true;
}

// Neither view may point into arena_, since reserve and resize can move the buffer before the
// bytes are copied. "Age" with "5" takes 9 + 3 + 1 + 4 = 17 bytes.
void Headers::append(std::string_view name, std::string_view value) {
    if (arena_.capacity() < 384) {
        // Room for a usual answer's fields at once; not before the first one,
        // so that a request waiting long for its answer keeps nothing here.
        arena_.reserve(384);
    }
    auto n = static_cast<std::uint32_t>(name.size());
    auto v = static_cast<std::uint32_t>(value.size());
    std::size_t at = arena_.size();
    arena_.resize(at + kHead + n + v + 4);
    // Taken only after the resize, which may have moved the buffer.
    char* p = arena_.data() + at;
    *p = 1;
    // The lengths sit unaligned behind the one-byte flag, so they are copied in here and copied
    // out in lengthAt.
    std::memcpy(p + 1, &n, sizeof n);
    std::memcpy(p + 1 + sizeof n, &v, sizeof v);
    p += kHead;
    std::memcpy(p, name.data(), n);
    p += n;
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value.data(), v);
    p += v;
    *p++ = '\r';
    *p = '\n';
}

void Headers::clear() {
    arena_.clear();
    refused_ = false;
}

// ---- Writers ---------------------------------------------------------------------------

FileHandle::~FileHandle() {
    // A negative fd means there is nothing to close.
    if (fd >= 0) {
        ::close(fd);
    }
}

namespace {
net::awaitable<Status> nothingToFlush() {
    co_return Status{};
}
}  // namespace

net::awaitable<Result<std::size_t>> BodyReader::spliceTo(int, std::size_t) {
    co_return Error::msg("this body cannot be spliced");
}

// Both ask for one byte past the limit at most, so the excess shows without
// reading much more than allowed.
net::awaitable<Result<std::size_t>> LimitedBody::readSome(char* dst, std::size_t n) {
    if (exceeded_) {
        co_return Error::msg(message_);
    }
    // read_ is at most limit_ here, as counted() sets exceeded_ otherwise. With limit 10 and 10
    // bytes read, room is 1: a body of exactly 10 then reports its end, a longer one yields an
    // 11th byte and fails.
    std::uint64_t room = limit_ - read_ + 1;
    co_return counted(
        co_await inner_.readSome(dst, static_cast<std::size_t>(std::min<std::uint64_t>(n, room))));
}

net::awaitable<Result<std::size_t>> LimitedBody::spliceTo(int pipeFd, std::size_t n) {
    if (exceeded_) {
        co_return Error::msg(message_);
    }
    std::uint64_t room = limit_ - read_ + 1;
    co_return counted(co_await inner_.spliceTo(
        pipeFd, static_cast<std::size_t>(std::min<std::uint64_t>(n, room))));
}

// On excess the bytes are already in the caller's buffer or pipe, but only the error is returned,
// so their number is lost. Errors from the inner reader pass through uncounted.
Result<std::size_t> LimitedBody::counted(Result<std::size_t> r) {
    if (r) {
        read_ += *r;
        if (read_ > limit_) {
            exceeded_ = true;
            return Error::msg(message_);
        }
    }
    return r;
}

net::awaitable<Status> ResponseWriter::flush() {
    if (auto* inner = unwrap()) {
        return inner->flush();
    }
    return nothingToFlush();
}

Result<Hijacked> ResponseWriter::hijack() {
    if (auto* inner = unwrap()) {
        return inner->hijack();
    }
    return Error::msg("http: connection cannot be taken over");
}

void Response::writeHeader(unsigned status) {
    // Zero stands for no status yet, so the first nonzero status wins.
    if (status_ == 0) {
        status_ = status;
    }
}

void Response::write(std::string_view data) {
    // Comes before the empty check, so even an empty write settles the status.
    writeHeader(200);
    if (data.empty()) {
        return;
    }
    // Text after text joins the last piece; after a file region a new piece starts, which keeps
    // the body in order.
    if (!pieces_.empty()) {
        if (auto* s = std::get_if<std::string>(&pieces_.back())) {
            s->append(data);
            return;
        }
    }
    // Takes over the recycled string's capacity; assign then replaces its old contents.
    std::string piece = std::exchange(spare_, {});
    piece.assign(data);
    pieces_.emplace_back(std::move(piece));
}

void Response::writeFile(FileRegion region) {
    writeHeader(200);
    // An empty region adds no piece, but the status is set all the same.
    if (region.length > 0) {
        pieces_.emplace_back(std::move(region));
    }
}

std::uint64_t Response::bodySize() const {
    std::uint64_t n = 0;
    for (const auto& p : pieces_) {
        if (const auto* s = std::get_if<std::string>(&p)) {
            n += s->size();
        } else {
            n += std::get<FileRegion>(p).length;
        }
    }
    return n;
}

std::vector<BodyPiece> Response::takePieces() {
    return std::exchange(pieces_, {});
}

void Response::recycle(std::string&& used) {
    // Keeps the larger of the two buffers; when used is not larger, it is left untouched with the
    // caller.
    if (used.capacity() > spare_.capacity()) {
        spare_ = std::move(used);
    }
}

void Response::reset() {
    status_ = 0;
    headers_.clear();
    pieces_.clear();
    // Assigning a new string lets go of the spare buffer, which clear() would normally keep
    // allocated.
    spare_ = std::string();
}

}  // namespace base::http
