#include "parcelbay/internal/receive/receive.hpp"

#include "base/files.hpp"
#include "base/offload.hpp"
#include "parcelbay/internal/storage/commit.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace parcelbay::receive {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using base::Error;
using storage::Dir;

namespace {

// A piece is 4 MiB: each costs a write and a trip to the pool and back (two
// thread wake-ups), which at 1 MiB were a visible part of a big receive;
// bigger pieces only hold more memory, two of them at a time.
constexpr std::size_t kCopyBuffer = 4 << 20;
constexpr std::uint64_t kFlushStep = 16 << 20;
// From this size a file is written past the page cache (see
// base::files::startDirectWrites): copying it into fresh cache pages costs
// more than all the rest of the receive. A smaller one is a single write
// through the cache.
constexpr std::int64_t kDirectFrom = 1 << 20;

struct Fill {
    std::size_t n = 0;
    bool eof = false;
    base::Status status;
};

// fillFrom reads until the buffer is full or the stream ends.
net::awaitable<Fill> fillFrom(base::http::BodyReader* stream, char* dst, std::size_t cap) {
    Fill f;
    while (f.n < cap) {
        auto r = co_await stream->readSome(dst + f.n, cap - f.n);
        if (!r) {
            f.status = r.error();
            break;
        }
        if (*r == 0) {
            f.eof = true;
            break;
        }
        f.n += *r;
    }
    co_return f;
}

// Partial is the file being received and its blocking steps, each run on the
// pool. A trip to the pool costs two thread wake-ups, so the first piece is
// written by the trip that creates the file and the last one by the trip that
// flushes and commits it: a small file costs a single trip.
class Partial {
public:
    explicit Partial(bool direct) : direct_(direct) {}

    // write creates the file in the staging directory on first use and
    // appends a piece.
    base::Status write(const Dir& staging, const char* p, std::size_t k) {
        if (!file_) {
            auto created = base::files::createTempAt(staging.get(), ".taildrop-", ".part", 0600);
            if (!created) {
                return created.error();
            }
            file_ = std::move(*created);
            direct_ = direct_ && base::files::startDirectWrites(file_->fd());
        }
        if (k == 0) {
            return {};
        }
        auto st = direct_ ? base::files::writeAllDirect(file_->fd(), p, k, direct_)
                          : base::files::writeAll(file_->fd(), p, k);
        if (!st) {
            return st;
        }
        written_ += k;
        return {};
    }

    // finish writes the last piece, then (unless the stream ended with an
    // error) checks the length, flushes, closes, sets the mode and commits the
    // file under name in dir. Returns the committed path. On any error the
    // partial file is closed and removed when this Partial goes away.
    base::Result<std::string> finish(const Dir& staging, const Dir& dir, const std::string& name,
                                     const char* p, std::size_t k, const base::Status& stream,
                                     std::uint64_t size) {
        base::Status st = stream ? write(staging, p, k) : stream;
        if (!st) {
            return st.error();
        }
        const std::string shown = base::files::joinPath(staging.path, file_->name());
        if (written_ != size) {
            return Error::msg("received " + std::to_string(written_) + " of " +
                              std::to_string(size) + " bytes");
        }
        if (::fsync(file_->fd()) != 0) {
            return Error::fromErrno("sync " + shown, errno);
        }
        if (auto closed = file_->close(); !closed) {
            return closed.error();
        }
        if (::fchmodat(staging.get(), file_->name().c_str(), 0600, 0) != 0) {
            return Error::fromErrno("chmod " + shown, errno);
        }
        auto r = storage::commitTemporaryFile(staging, file_->name(), dir, name);
        if (r) {
            file_->release();  // the temporary name is gone; the link is the file now
        }
        return r;
    }

    int fd() const { return file_ ? file_->fd() : -1; }
    std::uint64_t written() const { return written_; }
    // direct says the pieces still go straight to the disk.
    bool direct() const { return direct_; }

private:
    std::optional<base::files::TempFileAt> file_;  // removes itself until committed
    std::uint64_t written_ = 0;
    bool direct_;
};

}  // namespace

net::awaitable<ReceiveResult> ReceiveOne(base::ContextPtr ctx, tailscale::TailnetClient& tailnet,
                                         net::any_io_executor blocking, Dir dir,
                                         tailscale::WaitingFile file,
                                         std::function<net::awaitable<void>()> alongsideCommit) {
    ReceiveResult out;
    if (!storage::ValidateFilename(file.Name)) {
        out.error = Error::msg("invalid filename");
        co_return out;
    }
    // The staging directory is made while the daemon opens the file: for
    // small files these round trips are most of the time. Should the directory
    // fail, the opened stream is only closed.
    auto [prepared, opened] = co_await (base::offload(blocking, storage::PrepareInbox, dir) &&
                                        tailnet.OpenWaitingFile(ctx, file.Name));
    if (!prepared) {
        out.error = prepared.error();
        co_return out;
    }
    const Dir staging = std::move(*prepared);
    if (!opened) {
        out.error = opened.error();
        co_return out;
    }
    auto stream = std::move(opened->body);
    const std::int64_t size = opened->size;
    if (file.Size >= 0 && file.Size != size) {
        out.error = Error::msg("inbox size changed from " + std::to_string(file.Size) + " to " +
                               std::to_string(size));
        co_return out;
    }
    // Two buffers: the next one fills from the daemon while the last one is
    // written to disk. Every way out before the commit removes the partial file.
    // Aligned for the direct writes, and left unfilled: the stream fills them.
    const std::size_t cap = std::min<std::size_t>(kCopyBuffer, static_cast<std::size_t>(size) + 1);
    base::files::AlignedBuffer current(cap), next(0);
    // The work writes the partial file in place, so it takes that file, and
    // what this frame holds for it, by reference: the frame outlives each trip.
    Partial partial(size >= kDirectFrom);
    const auto want = static_cast<std::uint64_t>(size);
    Fill got = co_await fillFrom(stream.get(), current.data(), cap);
    // A big file that goes through the page cache after all is flushed behind
    // the copy, so the final fsync finds little left. (Starting writeback per
    // piece with sync_file_range instead stalls the writes whenever the device
    // queue is full.) A direct one needs no such head start: each write is on
    // its way to the disk as it returns, so the final fsync has only the
    // disk's own cache, bounded by its size, to empty.
    base::FlushBehind flushing(blocking, kFlushStep);
    base::Result<std::string> committed = Error::msg("not received");
    for (;;) {
        const char* p = current.data();
        const std::size_t k = got.n;
        if (got.eof || got.n == 0 || !got.status) {
            auto finish = base::offload(blocking, &Partial::finish, std::ref(partial),
                                        std::cref(staging), std::cref(dir), std::cref(file.Name),
                                        p, k, got.status, want);
            if (alongsideCommit) {
                committed = co_await (std::move(finish) && alongsideCommit());
            } else {
                committed = co_await std::move(finish);
            }
            break;
        }
        if (next.size() == 0) {
            next = base::files::AlignedBuffer(cap);  // only a file of several pieces needs it
        }
        auto [following, written] = co_await (
            fillFrom(stream.get(), next.data(), cap) &&
            base::offload(blocking, &Partial::write, std::ref(partial), std::cref(staging), p, k));
        if (!written) {
            committed = written.error();
            break;
        }
        if (!partial.direct()) {
            flushing.written(partial.fd(), partial.written());
        }
        got = std::move(following);
        std::swap(current, next);
    }
    stream.reset();
    if (!committed) {
        out.error = committed.error();
        co_return out;
    }
    out.stored = true;
    out.committedName = committed->substr(committed->rfind('/') + 1);
    auto del = co_await tailnet.DeleteWaitingFile(ctx, file.Name);
    if (!del) {
        out.error = base::wrap(del.error(), "stored as " + out.committedName +
                                                " but could not clear the Tailscale inbox");
    }
    co_return out;
}

}  // namespace parcelbay::receive
