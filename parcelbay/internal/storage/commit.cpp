/*
 * Publishes a finished temporary file under a free name by hard link, and sweeps partial files out
 * of staging. The link comes first, then the temporary name goes, then the directory is flushed;
 * if either later step fails, the new link is taken back, so a reported failure leaves no visible
 * file.
 */
#include "parcelbay/internal/storage/commit.hpp"

#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace parcelbay::storage {

using base::Error;

base::Status syncDirectory(const std::string& dir) { return base::files::syncDirectory(dir); }

base::Status syncDirectory(const Dir& dir) {
    if (::fsync(dir.get()) != 0) {
        return Error::fromErrno("sync " + dir.path, errno);
    }
    return {};
}

base::Result<std::string> commitTemporaryFile(const Dir& temp, const std::string& tempName,
                                              const Dir& dir, const std::string& name) {
    auto linked =
        base::files::linkUnderFreeNameAt(temp.get(), tempName, dir.get(), name, kMaxNameNumber);
    if (!linked) {
        return linked.error();
    }
    // Two layers: the result holds an error, the optional inside is empty when each candidate name
    // was taken.
    if (!*linked) {
        return Error::msg("unable to choose a non-conflicting Taildrop filename");
    }
    const std::string& committed = **linked;
    if (::unlinkat(temp.get(), tempName.c_str(), 0) != 0) {
        // Saved first, because the unlinkat below may overwrite errno.
        int err = errno;
        ::unlinkat(dir.get(), committed.c_str(), 0);
        return Error::fromErrno("remove " + base::files::joinPath(temp.path, tempName), err);
    }
    if (auto st = syncDirectory(dir); !st) {
        ::unlinkat(dir.get(), committed.c_str(), 0);
        return st.error();
    }
    return base::files::joinPath(dir.path, committed);
}

void SweepStaging(const Dir& dir) {
    auto staging = base::files::openDirNoFollow(dir.get(), ".incoming");
    if (!staging) {
        return;
    }
    DIR* d = openEntries(staging->get());
    if (d == nullptr) {
        return;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        // The same prefix and suffix that receiving gives its partial files; other entries stay.
        if (n.starts_with(".taildrop-") && n.ends_with(".part")) {
            ::unlinkat(staging->get(), e->d_name, 0);
        }
    }
    ::closedir(d);
}

}  // namespace parcelbay::storage
