#include "base/http_server_answer.hpp"

#include "base/http_url.hpp"
#include "base/http_wire.hpp"
#include "base/offload.hpp"
#include "base/text.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace base::http::server {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// File regions up to this size are read into the answer instead of sent with sendfile.
constexpr std::uint64_t kInlineFileBytes = 32 * 1024;
// The most one sendfile call moves. To a reader as fast as loopback, a single
// call would otherwise send a whole large file while every other connection of
// this thread waits.
constexpr std::size_t kSendfileChunk = 2 << 20;

// The Date header changes once a second; keep the text between calls.
std::string_view currentDate() {
    static thread_local std::time_t cachedAt = 0;
    static thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cachedAt = now;
        cached = httpDate(std::chrono::system_clock::from_time_t(now));
    }
    return cached;
}

// readAhead brings a file range into the page cache on the blocking pool, so
// that the sendfile after it copies from memory instead of waiting for the
// disk on the I/O thread.
net::awaitable<void> readAhead(const Shared& shared, int fd, off_t off, std::size_t len) {
    if (!shared.blocking) {
        co_return;
    }
    (void)co_await offload(*shared.blocking, [fd, off, len] {
        return ::readahead(fd, off, len);
    });
}

// readInline reads a small file region into the answer: from the page cache
// at once when it is there, else on the blocking pool.
net::awaitable<bool> readInline(const Shared& shared, const FileRegion& region, char* into) {
    iovec iov{into, static_cast<std::size_t>(region.length)};
    auto off = static_cast<off_t>(region.offset);
    ssize_t got = ::preadv2(region.file->fd, &iov, 1, off, RWF_NOWAIT);
    if (got == static_cast<ssize_t>(region.length)) {
        co_return true;
    }
    if (!shared.blocking) {
        co_return ::pread(region.file->fd, into, region.length, off) ==
            static_cast<ssize_t>(region.length);
    }
    int fd = region.file->fd;
    std::size_t len = region.length;
    auto read = co_await offload(*shared.blocking, [fd, into, len, off] {
        return ::pread(fd, into, len, off);
    });
    co_return read == static_cast<ssize_t>(region.length);
}

// sendFileRegion sends a region of a file as one step of the writing phase:
// one absolute deadline for the whole answer, which progress does not extend.
net::awaitable<bool> sendFileRegion(const Shared& shared, Conn& c, const FileRegion& region,
                                    Deadline deadline) {
    Conn::Step step(c, Phase::writing, deadline);
    auto& socket = c.socket;
    if (!socket.non_blocking()) {
        socket.non_blocking(true);
    }
    off_t off = static_cast<off_t>(region.offset);
    off_t readAheadTo = off;
    std::uint64_t remaining = region.length;
    while (remaining > 0) {
        std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kSendfileChunk));
        if (off >= readAheadTo) {
            co_await readAhead(shared, region.file->fd, off, chunk);
            readAheadTo = off + static_cast<off_t>(chunk);
            if (c.expired() || !socket.is_open()) {
                co_return false;
            }
        }
        ssize_t n = ::sendfile(socket.native_handle(), region.file->fd, &off, chunk);
        if (n > 0) {
            remaining -= static_cast<std::uint64_t>(n);
            if (remaining > 0 && static_cast<std::size_t>(n) == chunk) {
                // The socket keeps taking it: let the other connections have a turn.
                co_await net::post(socket.get_executor(), net::deferred);
                if (c.expired() || !socket.is_open()) {
                    co_return false;
                }
            }
            continue;
        }
        if (n == 0) {
            co_return false;  // the file shrank under us
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return false;
        }
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kDeferTuple);
        if (ec || c.expired()) {
            co_return false;
        }
    }
    co_return true;
}

// sendPending writes the header (if still pending) and the body pieces; with
// last it ends a chunked body.
net::awaitable<bool> sendPending(ConnWriter& w, int last) {
    auto deadline = w.req_.writeDeadline();
    if (deadline && Clock::now() >= *deadline) {
        w.failed_ = true;
        co_return false;  // too late to answer: the client sees the connection end
    }
    auto pieces = w.takePieces();
    auto& c = w.c_;
    auto& out = w.out_;
    bool ok = true;
    for (auto& piece : pieces) {
        if (!ok || !w.sendBody_) {
            break;
        }
        if (auto* s = std::get_if<std::string>(&piece)) {
            w.sent_ += s->size();
            if (!w.chunked_ && &piece == &pieces.back()) {
                // The last piece goes out as it is, in one write with whatever
                // precedes it (the header, say), not copied behind it first.
                std::array<net::const_buffer, 2> both{net::buffer(out), net::buffer(*s)};
                std::size_t n = 0;
                auto sent = sendNow(c, both, n);
                ok = sent == Sent::all;
                if (sent == Sent::partly) {
                    ok = co_await writeRest(c, both, n, deadline);
                }
                out.clear();
            } else {
                if (w.chunked_) {
                    appendChunkHeader(out, s->size());
                }
                out += *s;
                if (w.chunked_) {
                    out += "\r\n";
                }
            }
            w.recycle(std::move(*s));
            continue;
        }
        const auto& region = std::get<FileRegion>(piece);
        if (w.chunked_) {
            appendChunkHeader(out, region.length);
        }
        w.sent_ += region.length;
        if (region.length <= kInlineFileBytes) {
            // Small file regions go out with the header in one write.
            std::size_t old = out.size();
            out.resize(old + region.length);
            ok = co_await readInline(w.shared_, region, out.data() + old);
        } else {
            // Cork the socket so the header and the file leave in full segments.
            int on = 1;
            ::setsockopt(c.socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            ok = co_await writeAll(c, out, deadline);
            out.clear();
            if (ok) {
                ok = co_await sendFileRegion(w.shared_, c, region, deadline);
            }
            int off = 0;
            ::setsockopt(c.socket.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        }
        if (w.chunked_) {
            out += "\r\n";
        }
    }
    if (ok && last != 0 && w.chunked_ && w.sendBody_) {
        out += "0\r\n\r\n";
    }
    if (ok && !out.empty()) {
        auto whole = net::buffer(out);
        std::size_t n = 0;
        auto sent = sendNow(c, whole, n);
        ok = sent == Sent::all;
        if (sent == Sent::partly) {
            ok = co_await writeRest(c, whole, n, deadline);
        }
    }
    out.clear();
    if (!ok) {
        w.failed_ = true;
    }
    co_return ok;
}

}  // namespace

Result<Hijacked> ConnWriter::hijack() {
    if (!committed_ || status() != 101 || failed_ || hijacked_) {
        return Error::msg("http: hijack needs a flushed 101 answer");
    }
    if (!c_.carried.expired() || c_.carriedDone) {
        // The connection is reading the next request (see watchPeer).
        return Error::msg("http: hijack needs a request that asked for an upgrade");
    }
    hijacked_ = true;
    c_.enter(Phase::upgraded, std::nullopt);
    auto data = c_.buffer.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    c_.buffer.consume(data.size());
    // Server::close ends the request's context, and so the upgraded connection.
    auto ended = Context::background(c_.socket.get_executor());
    c_.activeCtx = ended;
    return Hijacked{std::move(c_.socket), std::move(buffered), std::move(ended), shared_.idle};
}

void ConnWriter::abort() {
    failed_ = true;
    boost::system::error_code ec;
    c_.socket.close(ec);
}

bool ConnWriter::commit(bool whole) {
    auto& fields = header();
    if (fields.refused()) {
        failed_ = true;
        return false;
    }
    committed_ = true;
    unsigned st = status() == 0 ? 200 : status();
    if (status() == 0) {
        writeHeader(st);
    }
    sendBody_ = bodyAllowed(st) && req_.method() != Verb::head;
    if (shared_.closing) {
        keepAlive_ = false;
    }
    if (st == 101) {
        keepAlive_ = false;
    } else if (bodyAllowed(st)) {
        if (auto cl = fields["Content-Length"]; !cl.empty()) {
            declared_ = text::parseUint(cl);
        } else if (whole) {
            fields.setTrusted("Content-Length", std::to_string(bodySize()));
        } else if (sendBody_ && req_.version() >= 11) {
            fields.setTrusted("Transfer-Encoding", "chunked");
            chunked_ = true;
        } else {
            keepAlive_ = false;  // the end of the body is the end of the connection
        }
    }
    if (!fields.has("Date")) {
        fields.setTrusted("Date", currentDate());
    }
    if (!keepAlive_ && st != 101) {
        fields.setTrusted("Connection", "close");
    }
    std::uint64_t collected = whole ? bodySize() : 0;
    out_.reserve(64 + fields.wireSize() + 2 + (collected <= kInlineFileBytes ? collected : 0));
    appendStatusLine(out_, st);
    // The lines are written in place: wireSize bounds them.
    std::size_t start = out_.size();
    out_.resize(start + fields.wireSize() + 2);
    char* p = fields.writeWire(out_.data() + start);
    *p++ = '\r';
    *p++ = '\n';
    out_.resize(static_cast<std::size_t>(p - out_.data()));
    return true;
}

net::awaitable<Status> flushWriter(ConnWriter& w) {
    if (w.failed_) {
        co_return Error::msg("http: connection failed");
    }
    if (!w.committed_ && !w.commit(false)) {
        co_return Error::msg("http: invalid header field in answer");
    }
    bool ok = co_await sendPending(w, 0);
    if (!ok) {
        co_return Error::msg("http: write answer: connection failed or too slow");
    }
    co_return Status{};
}

net::awaitable<bool> finishWriter(ConnWriter& w, int bodyDone) {
    if (w.hijacked_ || w.failed_) {
        co_return false;
    }
    if (!w.committed_) {
        w.keepAlive_ = w.keepAlive_ && bodyDone != 0;
        if (!w.commit(true)) {
            w.shared_.log("answer to " + w.req_.methodText() + " " + w.req_.path() +
                   " refused: invalid header field");
            co_return false;
        }
    }
    bool ok = co_await sendPending(w, 1);
    if (!ok) {
        co_return false;
    }
    if (w.declared_ && w.sent_ != *w.declared_ && w.sendBody_) {
        co_return false;  // the body did not match its length: the client must not wait
    }
    co_return w.keepAlive_ && bodyDone != 0;
}

}  // namespace base::http::server
