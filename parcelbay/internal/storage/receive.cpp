/*
 * Streams one waiting file from the tailnet client to disk and publishes it under a free name.
 * ReceiveOne is a coroutine that awaits the network itself and sends creating, writing, syncing
 * and committing to the blocking executor. Data passes from the body reader through two
 * alternating buffers into a partial file, which is synced, closed and handed to
 * commitTemporaryFile. The waiting copy is deleted only after that commit succeeded, so an earlier
 * failure leaves it in place. SweepStaging clears partial files left behind in the staging
 * directory.
 */
#include "parcelbay/internal/storage/receive.hpp"

#include "base/files.hpp"
#include "base/offload.hpp"
#include "parcelbay/internal/storage/storage.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace parcelbay::storage {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using base::Error;

base::Status syncDirectory(const std::string& dir) { return base::files::syncDirectory(dir); }

// Links the finished file under a free name, removes the temporary name, then flushes the
// directory, so success means that the new entry was synced too. When a step after the link fails,
// the new name is unlinked again before the error is returned.
base::Result<std::string> commitTemporaryFile(const std::string& temp, const std::string& dir,
                                              const std::string& name) {
    auto linked = base::files::linkUnderFreeName(temp, dir, name, kMaxNameNumber);
    if (!linked) {
        return linked.error();
    }
    // An empty optional is not an I/O error: no free name was found within the limit of
    // kMaxNameNumber.
    if (!*linked) {
        return Error::msg("unable to choose a non-conflicting Taildrop filename");
    }
    std::string path = base::files::joinPath(dir, **linked);
    if (::unlink(temp.c_str()) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return Error::fromErrno("remove " + temp, err);
    }
    if (auto st = syncDirectory(dir); !st) {
        ::unlink(path.c_str());
        return st.error();
    }
    return path;
}

void SweepStaging(const std::string& dir) {
    std::string staging = base::files::joinPath(dir, ".incoming");
    DIR* d = ::opendir(staging.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        // Both ends must stay in step with the prefix and suffix used by createPartial. The
        // partial file of a running receive matches as well, so a sweep must not overlap a receive
        // into the same directory.
        if (n.starts_with(".taildrop-") && n.ends_with(".part")) {
            ::unlinkat(::dirfd(d), e->d_name, 0);
        }
    }
    ::closedir(d);
}

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

// The status can be an error while n is above zero: bytes read before the failure are counted, but
// ReceiveOne then drops that buffer instead of writing it.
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

// Blocking steps of a receive, each run on the pool. Captures stay pointers.
base::Result<base::files::TempFile> createPartial(const std::string* dir) {
    return base::files::createTemp(base::files::joinPath(*dir, ".incoming"), ".taildrop-", ".part",
                                   0600);
}

}  // namespace

net::awaitable<ReceiveResult> ReceiveOne(base::ContextPtr ctx, tailscale::TailnetClient& tailnet,
                                         net::any_io_executor blocking, std::string dir,
                                         tailscale::WaitingFile file) {
    ReceiveResult out;
    if (!ValidateFilename(file.Name)) {
        out.error = Error::msg("invalid filename");
        co_return out;
    }
    // The pool tasks point into this coroutine's frame, so each one must be awaited before the
    // locals it uses go away.
    const std::string* dirp = &dir;
    out.error = co_await base::offload(blocking, [dirp] { return PrepareInbox(*dirp); });
    if (!out.error) {
        co_return out;
    }
    auto opened = co_await tailnet.OpenWaitingFile(ctx, file.Name);
    if (!opened) {
        out.error = opened.error();
        co_return out;
    }
    auto stream = std::move(opened->body);
    const std::int64_t size = opened->size;
    // A negative listed size skips this comparison. The size of the opened body is the one the
    // received bytes are checked against at the end.
    if (file.Size >= 0 && file.Size != size) {
        out.error = Error::msg("inbox size changed from " + std::to_string(file.Size) + " to " +
                               std::to_string(size));
        co_return out;
    }
    auto created = co_await base::offload(blocking, [dirp] { return createPartial(dirp); });
    if (!created) {
        out.error = created.error();
        co_return out;
    }
    // The partial file removes itself on every way out until it is committed.
    base::files::TempFile partial = std::move(*created);
    const int fd = partial.fd();

    // Two buffers: the next one fills from the daemon while the last one is
    // written to disk.
    const std::size_t cap = std::min<std::size_t>(kCopyBuffer, static_cast<std::size_t>(size) + 1);
    std::vector<char> current(cap), next(cap);
    std::int64_t copied = 0;
    base::Status err;
    Fill got = co_await fillFrom(stream.get(), current.data(), cap);
    // Each round writes current while next fills, and swaps them only once both are done, so the
    // disk never reads a buffer that the stream is filling. A stream that ends exactly on a full
    // buffer gives one more fill with n of 0, which ends the loop.
    while (got.status && got.n > 0) {
        const char* p = current.data();
        const std::size_t k = got.n;
        if (got.eof) {
            err = co_await base::offload(blocking, [fd, p, k] { return base::files::writeAll(fd, p, k); });
            copied += static_cast<std::int64_t>(k);
            break;
        }
        auto [following, written] =
            co_await (fillFrom(stream.get(), next.data(), cap) &&
                      base::offload(blocking, [fd, p, k] { return base::files::writeAll(fd, p, k); }));
        copied += static_cast<std::int64_t>(k);
        if (!written) {
            err = written;
            break;
        }
        got = std::move(following);
        std::swap(current, next);
    }
    if (err && !got.status) {
        err = got.status;
    }
    stream.reset();
    // Catches short and long bodies alike: with a size of 10 and 12 bytes sent, copied reaches 12
    // and the receive fails. An earlier error is kept, since it explains the shortfall better than
    // the count.
    if (err && copied != size) {
        err = Error::msg("received " + std::to_string(copied) + " of " + std::to_string(size) +
                         " bytes");
    }
    base::files::TempFile* pp = &partial;
    // The data is synced before the commit gives the file its name, so that a crash does not leave
    // the final name on unwritten data. The close runs even after an earlier error, and the first
    // error is the one returned.
    err = co_await base::offload(blocking, [pp, fd, e = &err]() -> base::Status {
        base::Status st = *e;
        if (st && ::fsync(fd) != 0) {
            st = Error::fromErrno("sync " + pp->path(), errno);
        }
        auto closed = pp->close();
        if (st && !closed) {
            st = closed;
        }
        if (st && ::chmod(pp->path().c_str(), 0600) != 0) {
            st = Error::fromErrno("chmod " + pp->path(), errno);
        }
        return st;
    });
    if (!err) {
        out.error = err;
        co_return out;
    }
    const std::string* namep = &file.Name;
    auto committed = co_await base::offload(blocking, [pp, dirp, namep] {
        auto r = commitTemporaryFile(pp->path(), *dirp, *namep);
        if (r) {
            pp->release();  // the temporary name is gone; the link is the file now
        }
        return r;
    });
    if (!committed) {
        out.error = committed.error();
        co_return out;
    }
    // From here on the file counts as stored whatever follows. If the deletion fails, error is set
    // while stored stays true, so a caller has to look at both.
    out.stored = true;
    out.committedName = committed->substr(committed->rfind('/') + 1);
    auto del = co_await tailnet.DeleteWaitingFile(ctx, file.Name);
    if (!del) {
        out.error = Error::msg("stored as " + out.committedName +
                               " but could not clear the Tailscale inbox: " +
                               del.error().message());
    }
    co_return out;
}

}  // namespace parcelbay::storage
