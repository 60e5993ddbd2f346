#include "base/files.hpp"

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

namespace base::files {

namespace {

// f must fail the way a system call does, with a negative result and errno set; other errors are
// handed back with errno intact.
int retryEintr(auto f) {
    int r;
    do {
        r = f();
    } while (r < 0 && errno == EINTR);
    return r;
}

// randomDigits is a random run of decimal digits for temporary names.
std::string randomDigits() {
    std::uint64_t n = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
        n = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
    }
    return std::to_string(n);
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') {
        out += '/';
    }
    out += name;
    return out;
}

std::string parentDir(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return std::string(path.substr(0, slash));
}

Status syncDirectory(const std::string& dir) {
    int fd = retryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return Error::fromErrno("open " + dir, errno);
    }
    int r = ::fsync(fd);
    // close may overwrite errno, so the one from fsync is saved first.
    int err = errno;
    ::close(fd);
    if (r != 0) {
        return Error::fromErrno("sync " + dir, err);
    }
    return {};
}

Status makeDirs(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            return Error::fromErrno("mkdir " + path, ENOTDIR);
        }
        return {};
    }
    std::string parent = parentDir(path);
    // The recursion ends at the first ancestor that exists, or at "." or "/".
    if (parent != path && parent != "." && parent != "/") {
        if (auto r = makeDirs(parent, mode); !r) {
            return r;
        }
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        // Another process may have made the directory since the stat. A trailing slash also leads
        // here: the parent of "a/b/" is "a/b", which the recursion has just created.
        if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return {};
        }
        return Error::fromErrno("mkdir " + path, errno);
    }
    // The umask may have taken bits away; the mode is what the caller asked for.
    if (::chmod(path.c_str(), mode) != 0) {
        return Error::fromErrno("chmod " + path, errno);
    }
    return {};
}

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::exchange(o.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    // Moving onto itself must not reach discard(), which would delete the file it holds.
    if (this != &o) {
        discard();
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

TempFile::~TempFile() {
    discard();
}

// Descriptor and path are dropped independently: after close() only the unlink is left to do,
// after release() only the closing, and after both nothing.
void TempFile::discard() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

Status TempFile::close() {
    if (fd_ < 0) {
        return {};
    }
    // fd_ is cleared whatever the outcome: Linux frees the descriptor even when close is
    // interrupted, and a second close could hit a number another thread has since been given.
    // EINTR therefore counts as closed.
    int r = ::close(std::exchange(fd_, -1));
    if (r != 0 && errno != EINTR) {
        return Error::fromErrno("close " + path_, errno);
    }
    return {};
}

Result<TempFile> createTemp(const std::string& dir, std::string_view prefix,
                            std::string_view suffix, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path =
            joinPath(dir, std::string(prefix) + randomDigits() + std::string(suffix));
        int fd = retryEintr([&] {
            return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        });
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return Error::fromErrno("open " + path, errno);
        }
        // Owned before fchmod, so a failure there closes and removes the file. fchmod is needed
        // because the umask may have reduced the mode given to open.
        TempFile t(fd, path);
        if (::fchmod(fd, mode) != 0) {
            return Error::fromErrno("chmod " + path, errno);
        }
        return t;
    }
    return Error::fromErrno("create temporary file in " + dir, EEXIST);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Result<std::string> readFile(const std::string& path) {
    int fd = retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return Error::fromErrno("open " + path, errno);
    }
    std::string out;
    char buf[65536];
    // Reads until end of file rather than asking for a size first, so files that report a size of
    // zero, as many under /proc do, come back whole.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            ::close(fd);
            return Error::fromErrno("read " + path, err);
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// After an error part of the data may already be written, and the caller is not told how much.
Status writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error::fromErrno("write", errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

namespace {

// From this size a buffer is mapped on its own.
constexpr std::size_t kMappedBuffer = 256 << 10;

}  // namespace

AlignedBuffer::AlignedBuffer(std::size_t n) : n_(n) {
    if (n == 0) {
        return;
    }
    if (n >= kMappedBuffer) {
        void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        p_ = static_cast<char*>(p);
    } else {
        p_ = static_cast<char*>(::operator new(n, std::align_val_t(kDirectAlign)));
    }
}

AlignedBuffer::AlignedBuffer(AlignedBuffer&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& o) noexcept {
    if (this != &o) {
        drop();
        p_ = std::exchange(o.p_, nullptr);
        n_ = std::exchange(o.n_, 0);
    }
    return *this;
}

AlignedBuffer::~AlignedBuffer() {
    drop();
}

void AlignedBuffer::drop() {
    if (p_ == nullptr) {
        return;
    }
    if (n_ >= kMappedBuffer) {
        ::munmap(p_, n_);
    } else {
        ::operator delete(p_, std::align_val_t(kDirectAlign));
    }
    p_ = nullptr;
}

bool startDirectWrites(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
}

Status writeAllDirect(int fd, const char* data, std::size_t n, bool& direct) {
    while (direct && n >= kDirectAlign &&
           reinterpret_cast<std::uintptr_t>(data) % kDirectAlign == 0) {
        ssize_t w = ::write(fd, data, n - n % kDirectAlign);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EINVAL) {
                return Error::fromErrno("write", errno);
            }
            break;  // refused after all: this and the rest go through the cache
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        if (static_cast<std::size_t>(w) % kDirectAlign != 0) {
            break;  // the offset is no longer aligned
        }
    }
    if (direct && n > 0) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0) {
            return Error::fromErrno("write", errno);
        }
        direct = false;
    }
    return writeAll(fd, data, n);
}

void startWriteback(int fd, std::uint64_t offset, std::uint64_t length) {
    ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                      SYNC_FILE_RANGE_WRITE);
}

Status writeFileAtomic(const std::string& path, std::string_view data, AtomicWrite how) {
    // The temporary file goes into the target's own directory because rename cannot cross file
    // systems.
    std::string dir = parentDir(path);
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    auto tmp = createTemp(dir, how.tempPrefix.empty() ? "." + base + "." : how.tempPrefix, ".tmp",
                          how.mode);
    if (!tmp) {
        return tmp.error();
    }
    if (auto w = writeAll(tmp->fd(), data.data(), data.size()); !w) {
        return wrap(w.error(), "write " + tmp->path());
    }
    // Flushed before the rename, or a crash could leave the target's name on a file whose data
    // never reached the disk.
    if (::fsync(tmp->fd()) != 0) {
        return Error::fromErrno("sync " + tmp->path(), errno);
    }
    if (auto c = tmp->close(); !c) {
        return c;
    }
    if (::rename(tmp->path().c_str(), path.c_str()) != 0) {
        return Error::fromErrno("rename " + tmp->path() + " " + path, errno);
    }
    // The temporary name is gone, so nothing is left to unlink. From here on a failed directory
    // flush is reported although path already holds the new data.
    tmp->release();
    if (how.syncDir) {
        return syncDirectory(dir);
    }
    return {};
}

Status removeAndSync(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return Error::fromErrno("remove " + path, errno);
    }
    // An error from here means the file is unlinked but its removal may not survive a crash.
    return syncDirectory(parentDir(path));
}

Result<std::uint64_t> copyFd(int in, int out) {
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error::fromErrno("read", errno);
        }
        if (r == 0) {
            break;
        }
        if (auto w = writeAll(out, buf.data(), static_cast<std::size_t>(r)); !w) {
            return w.error();
        }
        // total still holds the offset where this block began, counted from the start of the copy,
        // so it moves on only after the call. The range matches the block when out began at
        // position zero.
        startWriteback(out, total, static_cast<std::uint64_t>(r));
        total += static_cast<std::uint64_t>(r);
    }
    if (::fsync(out) != 0) {
        return Error::fromErrno("sync", errno);
    }
    return total;
}

std::string numberedName(std::string_view name, int n) {
    if (n == 0) {
        return std::string(name);
    }
    // "photo.final.jpg" with n = 2 splits at the last dot, index 11, into "photo.final" and
    // ".jpg", giving "photo.final (2).jpg".
    auto dot = name.rfind('.');
    std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

Result<std::optional<std::string>> linkUnderFreeName(const std::string& file,
                                                     const std::string& dir, std::string_view name,
                                                     int maxNumber) {
    for (int n = 0; n <= maxNumber; ++n) {
        std::string candidate = numberedName(name, n);
        std::string target = joinPath(dir, candidate);
        // link tests whether the name is free and takes it in one step, so two callers cannot both
        // win it, as they could with a separate check beforehand. On success file keeps its old
        // name as well.
        int r = retryEintr([&] { return ::link(file.c_str(), target.c_str()); });
        if (r == 0) {
            return std::optional<std::string>(candidate);
        }
        if (errno == EEXIST) {
            continue;
        }
        return Error::fromErrno("link " + file + " " + target, errno);
    }
    return std::optional<std::string>();
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// openLevel opens the level name beneath at, making it first when told to;
// shown names it in errors.
Result<UniqueFd> openLevel(int at, const std::string& name, const std::string& shown,
                           std::optional<mode_t> create) {
    int fd = retryEintr([&] { return ::openat(at, name.c_str(), kDirFlags); });
    bool made = false;
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(at, name.c_str(), *create) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            return Error::fromErrno("mkdir " + shown, errno);
        }
        fd = retryEintr([&] { return ::openat(at, name.c_str(), kDirFlags); });
    }
    if (fd < 0) {
        int err = errno;
        // With O_DIRECTORY the kernel calls a link "not a directory"; a link
        // it is, and the caller may want to tell the two apart.
        struct stat st {};
        if (err == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            err = ELOOP;
        }
        return Error::fromErrno("open " + shown, err);
    }
    UniqueFd out(fd);
    // The umask may have taken bits away; the mode is what the caller asked for.
    if (made && ::fchmod(fd, *create) != 0) {
        return Error::fromErrno("chmod " + shown, errno);
    }
    return out;
}

// openBeneath walks rel down from cur; errors name the levels after shown.
Result<UniqueFd> openBeneath(UniqueFd cur, std::string_view rel, std::optional<mode_t> create,
                             std::string shown) {
    std::size_t i = 0;
    while (i < rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos) {
            j = rel.size();
        }
        std::string level(rel.substr(i, j - i));
        i = j + 1;
        if (level.empty()) {
            continue;
        }
        shown = shown.empty() ? level : joinPath(shown, level);
        if (level == "." || level == "..") {
            return Error::fromErrno("open " + shown, EINVAL);
        }
        auto next = openLevel(cur.get(), level, shown, create);
        if (!next) {
            return next.error();
        }
        cur = std::move(*next);
    }
    return cur;
}

}  // namespace

Result<UniqueFd> openDirNoFollow(int at, std::string_view rel, std::optional<mode_t> create) {
    UniqueFd cur(retryEintr([&] { return ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!cur) {
        return Error::fromErrno("open .", errno);
    }
    return openBeneath(std::move(cur), rel, create, {});
}

Result<UniqueFd> openDirNoFollow(const std::string& root, std::string_view rel,
                                 std::optional<mode_t> create) {
    UniqueFd top(retryEintr(
        [&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!top) {
        return Error::fromErrno("open " + root, errno);
    }
    return openBeneath(std::move(top), rel, create, root);
}

TempFileAt::TempFileAt(TempFileAt&& o) noexcept
    : dir_(std::move(o.dir_)), fd_(std::exchange(o.fd_, -1)), name_(std::exchange(o.name_, {})) {}

TempFileAt& TempFileAt::operator=(TempFileAt&& o) noexcept {
    if (this != &o) {
        discard();
        dir_ = std::move(o.dir_);
        fd_ = std::exchange(o.fd_, -1);
        name_ = std::exchange(o.name_, {});
    }
    return *this;
}

TempFileAt::~TempFileAt() {
    discard();
}

void TempFileAt::discard() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    if (!name_.empty() && dir_) {
        ::unlinkat(dir_.get(), name_.c_str(), 0);
        name_.clear();
    }
}

Status TempFileAt::close() {
    if (fd_ < 0) {
        return {};
    }
    int r = ::close(std::exchange(fd_, -1));
    if (r != 0 && errno != EINTR) {
        return Error::fromErrno("close " + name_, errno);
    }
    return {};
}

Result<TempFileAt> createTempAt(int dirFd, std::string_view prefix, std::string_view suffix,
                                mode_t mode) {
    UniqueFd dir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!dir) {
        return Error::fromErrno("dup", errno);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = std::string(prefix) + randomDigits() + std::string(suffix);
        int fd = retryEintr([&] {
            return ::openat(dir.get(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        });
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return Error::fromErrno("open " + name, errno);
        }
        TempFileAt t(std::move(dir), fd, name);
        if (::fchmod(fd, mode) != 0) {
            return Error::fromErrno("chmod " + name, errno);
        }
        return t;
    }
    return Error::fromErrno("create temporary file", EEXIST);
}

Result<std::optional<std::string>> linkUnderFreeNameAt(int fromDir, std::string_view fromName,
                                                       int toDir, std::string_view name,
                                                       int maxNumber) {
    const std::string from(fromName);
    for (int n = 0; n <= maxNumber; ++n) {
        std::string candidate = numberedName(name, n);
        int r = retryEintr(
            [&] { return ::linkat(fromDir, from.c_str(), toDir, candidate.c_str(), 0); });
        if (r == 0) {
            return std::optional<std::string>(candidate);
        }
        if (errno == EEXIST) {
            continue;
        }
        return Error::fromErrno("link " + from + " " + candidate, errno);
    }
    return std::optional<std::string>();
}

}  // namespace base::files
