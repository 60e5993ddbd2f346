#include "parcelbay/internal/storage/receive.hpp"

#include "base/files.hpp"
#include "base/offload.hpp"
#include "parcelbay/internal/storage/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace parcelbay::storage {

namespace net = boost::asio;
using base::Error;

base::Status syncDirectory(const std::string& dir) { return base::files::syncDirectory(dir); }

base::Result<std::string> commitTemporaryFile(const std::string& temp, const std::string& dir,
                                              const std::string& name) {
    auto linked = base::files::linkUnderFreeName(temp, dir, name, kMaxNameNumber);
    if (!linked) {
        return linked.error();
    }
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
        if (n.starts_with(".taildrop-") && n.ends_with(".part")) {
            ::unlinkat(::dirfd(d), e->d_name, 0);
        }
    }
    ::closedir(d);
}

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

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

    std::vector<char> buf(std::min<std::size_t>(kCopyBuffer, static_cast<std::size_t>(size) + 1));
    std::int64_t copied = 0;
    base::Status err;
    for (bool eof = false; !eof && err;) {
        // Fill the buffer from the stream, then hand it to the disk in one write.
        std::size_t filled = 0;
        while (filled < buf.size()) {
            auto n = co_await stream->readSome(buf.data() + filled, buf.size() - filled);
            if (!n) {
                err = n.error();
                break;
            }
            if (*n == 0) {
                eof = true;
                break;
            }
            filled += *n;
        }
        if (filled > 0) {
            const char* p = buf.data();
            err = co_await base::offload(blocking, [fd, p, filled] {
                return base::files::writeAll(fd, p, filled);
            });
            copied += static_cast<std::int64_t>(filled);
        }
    }
    stream.reset();
    if (err && copied != size) {
        err = Error::msg("received " + std::to_string(copied) + " of " + std::to_string(size) +
                         " bytes");
    }
    base::files::TempFile* pp = &partial;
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
