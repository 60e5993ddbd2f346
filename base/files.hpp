// File helpers for state and user files: atomic replacement, directory
// creation and flushing, exclusive temporary files, copies with large buffers,
// writes past the page cache, and committing a finished file by hard link
// under a free numbered name.
// All of them block: call them through offload() from the I/O thread.
#pragma once

#include "base/error.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::files {

// joinPath joins a directory and a name with one slash.
std::string joinPath(std::string_view dir, std::string_view name);
// parentDir returns the directory part of a path ("." for a bare name).
std::string parentDir(std::string_view path);

// syncDirectory flushes a directory's entries to disk.
Status syncDirectory(const std::string& dir);

// makeDirs creates a directory and its missing parents with mode (umask aside).
Status makeDirs(const std::string& path, mode_t mode);

// TempFile is an open, exclusively created file; it removes itself unless
// released.
class TempFile {
public:
    TempFile() = default;
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&& o) noexcept;
    ~TempFile();

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // close closes the descriptor; the file stays until the TempFile goes away.
    Status close();
    // release keeps the file on disk (it has been renamed or linked elsewhere).
    void release() { path_.clear(); }

private:
    void discard();

    int fd_ = -1;
    std::string path_;
};

// UniqueFd closes a descriptor when it goes away.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// createTemp creates "<dir>/<prefix><random digits><suffix>" exclusively with mode.
Result<TempFile> createTemp(const std::string& dir, std::string_view prefix,
                            std::string_view suffix, mode_t mode);

struct AtomicWrite {
    mode_t mode = 0600;
    bool syncDir = true;  // flush the directory after the rename
    // The temporary file is "<tempPrefix><digits>.tmp"; by default
    // ".<target name>.<digits>.tmp".
    std::string tempPrefix = {};
};

// writeFileAtomic replaces path with data: a dot-named temporary file in the
// same directory, mode set explicitly, written, flushed, closed, renamed over
// the target, then (unless told otherwise) the directory flushed.
Status writeFileAtomic(const std::string& path, std::string_view data, AtomicWrite how = {});

// removeAndSync removes a file and flushes its directory; a missing file is fine.
Status removeAndSync(const std::string& path);

// readFile reads a whole file; the error keeps the system's code, so a caller
// can tell a missing file (ENOENT) from other failures.
Result<std::string> readFile(const std::string& path);

// writeAll writes the whole buffer to fd, retrying short writes and EINTR.
Status writeAll(int fd, const char* data, std::size_t n);

// kDirectAlign is what a write past the page cache (O_DIRECT) is aligned to,
// in memory, in the file and in length: a page, which covers the block sizes
// of the disks and file systems that take such writes.
inline constexpr std::size_t kDirectAlign = 4096;

// AlignedBuffer is n bytes of uninitialised memory aligned to kDirectAlign
// (none for n == 0).
// A big one is mapped on its own, so that its pages go back to the system
// when it goes away instead of staying with the allocator.
class AlignedBuffer {
public:
    explicit AlignedBuffer(std::size_t n);
    AlignedBuffer(AlignedBuffer&& o) noexcept;
    AlignedBuffer& operator=(AlignedBuffer&& o) noexcept;
    ~AlignedBuffer();
    char* data() const { return p_; }
    std::size_t size() const { return n_; }

private:
    void drop();

    char* p_ = nullptr;
    std::size_t n_ = 0;
};

// startDirectWrites switches fd to writes that go past the page cache
// straight to the disk; false, and nothing changed, where the file system
// does not take them. A file written once and flushed gains nothing from the
// cache, while filling it costs a fresh page, zeroed, per 4 KiB, a copy into
// it and then its write-back. Durability still needs fsync: the disk's own
// cache may hold a direct write.
bool startDirectWrites(int fd);

// writeAllDirect is writeAll for a file that startDirectWrites switched (direct
// true): the aligned run at the start of the buffer goes straight to the disk;
// whatever cannot (an unaligned rest, a buffer or length the file system
// refuses) goes through the page cache, the file switched back for good and
// direct set to false. The file's offset must be aligned while direct holds,
// as it is when every earlier piece went this way.
Status writeAllDirect(int fd, const char* data, std::size_t n, bool& direct);

// startWriteback asks the kernel to begin writing a just-written range to
// disk without waiting, so that a later fsync finds little left to do. Only a
// hint: errors surface at the fsync.
void startWriteback(int fd, std::uint64_t offset, std::uint64_t length);

// copyFd copies everything from in to out with large buffers and flushes out.
Result<std::uint64_t> copyFd(int in, int out);

// numberedName forms "<stem> (<n>)<ext>" for n >= 1 (the extension is from the
// last "." on), and the name itself for n == 0.
std::string numberedName(std::string_view name, int n);

// linkUnderFreeName links file into dir under name, or the first free
// numberedName up to maxNumber; it never replaces an entry. It returns the
// name used; nullopt in the value means every candidate was taken.
Result<std::optional<std::string>> linkUnderFreeName(const std::string& file,
                                                     const std::string& dir, std::string_view name,
                                                     int maxNumber);

// openDirNoFollow opens the directory rel beneath the directory at, one
// level at a time and never through a symbolic link: a level that is a link
// fails (ELOOP), as does one that is not a directory (ENOTDIR) or is "." or
// ".." (EINVAL). With create, missing levels are made with that mode (umask
// aside). An empty rel opens at itself anew.
Result<UniqueFd> openDirNoFollow(int at, std::string_view rel,
                                 std::optional<mode_t> create = std::nullopt);
// This form opens root as given, links and all (it is configuration), and
// rel beneath it as above.
Result<UniqueFd> openDirNoFollow(const std::string& root, std::string_view rel,
                                 std::optional<mode_t> create = std::nullopt);

// TempFileAt is TempFile for a file made in an opened directory: named
// relative to that directory, so that a link that later takes the place of
// a level of the directory's path is never followed. It keeps a descriptor
// of its own for the directory.
class TempFileAt {
public:
    TempFileAt() = default;
    TempFileAt(UniqueFd dir, int fd, std::string name)
        : dir_(std::move(dir)), fd_(fd), name_(std::move(name)) {}
    TempFileAt(TempFileAt&& o) noexcept;
    TempFileAt& operator=(TempFileAt&& o) noexcept;
    ~TempFileAt();

    int fd() const { return fd_; }
    int dirFd() const { return dir_.get(); }
    const std::string& name() const { return name_; }
    // close closes the descriptor; the file stays until the TempFileAt goes away.
    Status close();
    // release keeps the file on disk (it has been linked or renamed elsewhere).
    void release() { name_.clear(); }

private:
    void discard();

    UniqueFd dir_;
    int fd_ = -1;
    std::string name_;
};

// createTempAt creates "<prefix><random digits><suffix>" exclusively with mode
// in the directory dirFd.
Result<TempFileAt> createTempAt(int dirFd, std::string_view prefix, std::string_view suffix,
                                mode_t mode);

// linkUnderFreeNameAt is linkUnderFreeName between opened directories: it
// links the entry fromName of fromDir into toDir under name or the first free
// numberedName up to maxNumber, following no link, never replacing an entry.
Result<std::optional<std::string>> linkUnderFreeNameAt(int fromDir, std::string_view fromName,
                                                       int toDir, std::string_view name,
                                                       int maxNumber);

}  // namespace base::files
