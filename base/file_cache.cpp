/*
 * Serves file contents from memory while a fresh lstat of the path agrees with the stat data
 * stored beside the bytes. keep fills the cache from an open descriptor; find checks an entry at
 * each lookup and drops a stale one. One mutex guards the map and the byte total, which must
 * change together, and both methods make their file system calls without holding it.
 */
#include "base/file_cache.hpp"

#include "base/timefmt.hpp"

#include <unistd.h>

#include <cerrno>

namespace base::files {
namespace {

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    // The change time catches a rewrite whose modification time was set back afterwards, since
    // programs can set the latter but not the former directly.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
           a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
           sameTime(a.st_ctim, b.st_ctim);
}

std::chrono::system_clock::time_point timeOf(const timespec& t) {
    return base::timefmt::systemTime(t);
}

}  // namespace

std::optional<SmallFileCache::Entry> SmallFileCache::find(const std::string& path) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    // The copy shares ownership of the bytes, so they survive another thread's erase once the lock
    // is released.
    Entry e = it->second;
    lock.unlock();
    struct stat now {};
    // lstat: a link put in the file's place is another file.
    if (::lstat(path.c_str(), &now) == 0 && sameFile(now, e.info)) {
        return e;
    }
    lock.lock();
    it = entries_.find(path);
    // Another thread may have stored a newer entry during the lstat; comparing the pointers
    // removes only the one found stale.
    if (it != entries_.end() && it->second.bytes == e.bytes) {
        total_ -= it->second.bytes->size();
        entries_.erase(it);
    }
    return std::nullopt;
}

std::shared_ptr<const std::string> SmallFileCache::keep(const std::string& path, int fd,
                                                        const struct stat& info,
                                                        std::chrono::system_clock::time_point now) {
    if (!S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::size_t>(info.st_size) > maxFile_) {
        return nullptr;
    }
    // With now at 10.0 s, a change at 9.4 s is too recent and one at 8.9 s is settled.
    auto settled = now - std::chrono::seconds(1);
    if (timeOf(info.st_mtim) > settled || timeOf(info.st_ctim) > settled) {
        return nullptr;
    }
    auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes->size()) {
        ssize_t n = ::pread(fd, bytes->data() + got, bytes->size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before the size in info, so nothing is kept.
        if (n <= 0) {
            return nullptr;
        }
        got += static_cast<std::size_t>(n);
    }
    // Nothing changed while it was read: the bytes belong to these times.
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !sameFile(after, info)) {
        return nullptr;
    }
    std::shared_ptr<const std::string> kept = std::move(bytes);
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(path); it != entries_.end()) {
        total_ -= it->second.bytes->size();
        entries_.erase(it);
    }
    // With a budget of 20, two 8-byte files fit; a third would make 24, so the map is emptied and
    // holds only the third.
    if (total_ + kept->size() > maxTotal_) {
        entries_.clear();  // rare: more small files than the budget; start over
        total_ = 0;
    }
    entries_.emplace(path, Entry{kept, info});
    total_ += kept->size();
    return kept;
}

std::size_t SmallFileCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace base::files
