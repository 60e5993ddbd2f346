/*
 * Moves files between two opened directories by copying and then deleting, one file at a time.
 * MigrateFiles reads and sorts the whole entry list, then hands each eligible name to
 * MigrateOneFile, which copies into a hidden temporary file in the target, commits that copy and
 * only then unlinks the source. A file that cannot be moved is recorded by name and the run goes
 * on, so an error result means that the run stopped before the first file.
 */
#include "parcelbay/internal/storage/migrate.hpp"

#include "base/files.hpp"
#include "parcelbay/internal/storage/commit.hpp"
#include "parcelbay/internal/storage/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace parcelbay::storage {

using base::Error;

namespace {

// An inode number can repeat on another file system, so the device has to match as well.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

base::Status MigrateOneFile(const Dir& sourceDir, const Dir& targetDir, const std::string& name) {
    const std::string source = base::files::joinPath(sourceDir.path, name);
    struct stat before {};
    if (::fstatat(sourceDir.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(before.st_mode)) {
        return Error::msg("source is not a regular file");
    }
    int in = ::openat(sourceDir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        return Error::fromErrno("open " + source, errno);
    }
    base::files::UniqueFd closeIn(in);
    // The name may have been replaced between fstatat and openat, so the opened file is compared
    // with the one seen first. From here on the copy reads this descriptor, not the name.
    struct stat opened {};
    if (::fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode) || !sameFile(before, opened)) {
        return Error::msg("source changed while opening");
    }
    auto tmp = base::files::createTempAt(targetDir.get(), ".taildrop-migrate-", ".tmp", 0600);
    if (!tmp) {
        return tmp.error();
    }
    // copyFd flushes the copy; a short or long copy means the source changed.
    auto copied = base::files::copyFd(in, tmp->fd());
    base::Status st;
    if (!copied) {
        st = copied.error();
    } else if (*copied != static_cast<std::uint64_t>(opened.st_size)) {
        st = Error::msg("source size changed during migration");
    }
    // The close happens even after a failed copy, but its error is reported only when nothing
    // failed earlier, so the first cause is kept.
    if (auto closed = tmp->close(); st && !closed) {
        st = closed;
    }
    if (!st) {
        return st;
    }
    if (::fchmodat(targetDir.get(), tmp->name().c_str(), 0600, 0) != 0) {
        return Error::fromErrno("chmod " + base::files::joinPath(targetDir.path, tmp->name()),
                                errno);
    }
    auto committed = commitTemporaryFile(targetDir, tmp->name(), targetDir, name);
    if (!committed) {
        return committed.error();
    }
    tmp->release();
    // The undo steps below unlink relative to targetDir and need the last component alone:
    // "/d/x.txt" gives "x.txt". Without a slash, npos + 1 wraps to 0 and the whole string is kept.
    const std::string committedName = committed->substr(committed->rfind('/') + 1);
    struct stat after {};
    if (::fstatat(sourceDir.get(), name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(after.st_mode) || !sameFile(before, after)) {
        ::unlinkat(targetDir.get(), committedName.c_str(), 0);
        return Error::msg("source changed before removal");
    }
    if (::unlinkat(sourceDir.get(), name.c_str(), 0) != 0) {
        // Saved first, because the unlinkat that takes back the copy may overwrite errno.
        int err = errno;
        ::unlinkat(targetDir.get(), committedName.c_str(), 0);
        return Error::fromErrno("source could not be removed", err);
    }
    return {};
}

base::Result<MigrationResult> MigrateFiles(const Dir& fallbackDir, const Dir& documentsDir) {
    MigrationResult out;
    if (!fallbackDir) {
        return out;  // no fallback inbox, nothing to move
    }
    DIR* d = openEntries(fallbackDir.get());
    if (d == nullptr) {
        return Error::fromErrno("open " + fallbackDir.path, errno);
    }
    // Names are collected before any move, since the moves unlink entries from the very directory
    // being read.
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* e = ::readdir(d)) {
        entries.emplace_back(e->d_name, e->d_type);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    if (auto st = PrepareInbox(documentsDir); !st) {
        return st.error();
    }
    for (const auto& [name, type] : entries) {
        // Names skipped here count neither as migrated nor as failed. A subdirectory with an
        // ordinary name passes and ends up in Failed, because MigrateOneFile accepts regular files
        // only.
        if (name.empty() || name.front() == '.' || !ValidateFilename(name) || type == DT_LNK) {
            continue;
        }
        if (MigrateOneFile(fallbackDir, documentsDir, name)) {
            ++out.Migrated;
        } else {
            out.Failed.push_back(name);
        }
    }
    return out;
}

}  // namespace parcelbay::storage
