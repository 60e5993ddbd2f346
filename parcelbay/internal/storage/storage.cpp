/*
 * Finds, opens and lists the directories that hold each owner's received files. DocumentsDir opens
 * a folder beneath the documents root and proves it writable; ReceiveDir prefers that folder and
 * otherwise makes an inbox beneath the app data root, under a hash of the owner's id. Opened
 * directories travel as Dir values that hold a descriptor, which PrepareInbox and ListFiles work
 * through. Copies of a Store share one ProbeCache with a single recent proof, and
 * DocumentsWriteFailed drops that proof so that the next DocumentsDir call writes a probe file
 * again.
 */
#include "parcelbay/internal/storage/storage.hpp"

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"

#include <openssl/sha.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace parcelbay::storage {

// ProbeCache is the owner whose documents folder was proven writable last,
// which folder that was (device and inode) and when.
struct Store::ProbeCache {
    // Guards all the fields below, which must change together: a uid paired with another folder's
    // inode would vouch for the wrong directory.
    std::mutex mu;
    bool valid = false;
    std::string uid;
    dev_t dev = 0;
    ino_t ino = 0;
    std::chrono::steady_clock::time_point at;

    // A proof made at second 0 still serves at 4.9 but not at 5. A folder that was replaced under
    // the same path has another inode, so it is probed again at once.
    bool fresh(std::string_view owner, const struct stat& st) {
        std::lock_guard lock(mu);
        return valid && uid == owner && dev == st.st_dev && ino == st.st_ino &&
               std::chrono::steady_clock::now() - at < kProbeFresh;
    }
    void remember(std::string_view owner, const struct stat& st) {
        std::lock_guard lock(mu);
        valid = true;
        uid = std::string(owner);
        dev = st.st_dev;
        ino = st.st_ino;
        at = std::chrono::steady_clock::now();
    }
    // There is only one entry, so a failure of one owner must not discard the proof held for
    // another.
    void forget(std::string_view owner) {
        std::lock_guard lock(mu);
        if (uid == owner) {
            valid = false;
        }
    }
};

namespace {

using base::Error;

// The result is 64 hex digits whatever the uid contains, so it can serve as a single path
// component without passing SafeUIDComponent.
std::string ownerHash(std::string_view uid) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(uid.data()), uid.size(), digest);
    return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}


// Views a string literal, so data() is zero-terminated and can be passed to fstatat as it is.
constexpr std::string_view kStaging = ".incoming";

bool hasCode(const Error& e, int err) {
    return e.is(std::error_code(err, std::generic_category()));
}

// openMaking opens rel beneath root without following a link at any level,
// making what is missing with mode 0700, the root too.
base::Result<base::files::UniqueFd> openMaking(const std::string& root, const std::string& rel) {
    auto fd = base::files::openDirNoFollow(root, rel, 0700);
    // The root is created only after an open has reported ENOENT. Other errors, such as a refused
    // link, are returned without making anything.
    if (!fd && hasCode(fd.error(), ENOENT)) {
        if (auto st = base::files::makeDirs(root, 0700); !st) {
            return st.error();
        }
        fd = base::files::openDirNoFollow(root, rel, 0700);
    }
    return fd;
}

// prepareWritableDir opens (making what is missing, mode 0700) the folder rel
// beneath root, no level of it through a link, and proves it writable with a
// probe file, unless the same folder was proven so for this owner a moment
// ago. Its staging directory, when present, must be a real directory too, or
// received files would be written wherever a link there leads.
base::Result<Dir> prepareWritableDir(const std::string& root, const std::string& rel,
                                     Store::ProbeCache& probed, std::string_view uid) {
    if (root.empty() || root.front() != '/') {
        return Error::msg("storage directory must be absolute");
    }
    auto fd = openMaking(root, rel);
    if (!fd) {
        return fd.error();
    }
    Dir dir = openedDir(base::files::joinPath(root, rel), std::move(*fd));
    // This check comes before the cache lookup, so it runs even when the probe is skipped. A
    // missing staging directory is accepted, because PrepareInbox makes it when needed.
    struct stat st {};
    if (::fstatat(dir.get(), kStaging.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            return Error::fromErrno("open " + base::files::joinPath(dir.path, kStaging),
                                    S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
        }
    } else if (errno != ENOENT) {
        return Error::fromErrno("stat " + base::files::joinPath(dir.path, kStaging), errno);
    }
    // The cache key is read from the open descriptor, so it describes the folder that will be used
    // and not whatever the path leads to now.
    struct stat self {};
    if (::fstat(dir.get(), &self) != 0) {
        return Error::fromErrno("stat " + dir.path, errno);
    }
    if (probed.fresh(uid, self)) {
        return dir;
    }
    auto probe = base::files::createTempAt(dir.get(), ".taildrop-permission-", ".tmp", 0600);
    if (!probe) {
        return probe.error();
    }
    // The probe is released and unlinked by hand so that a failed removal can be reported. The
    // name is copied before the release, and errno is saved before later calls can change it.
    std::string name = probe->name();
    auto closed = probe->close();
    probe->release();
    int removed = ::unlinkat(dir.get(), name.c_str(), 0);
    int err = errno;
    if (!closed) {
        return closed.error();
    }
    if (removed != 0) {
        return Error::fromErrno("remove " + base::files::joinPath(dir.path, name), err);
    }
    // Reached only when create, close and removal all worked. A cache hit returns earlier, so
    // repeated use does not prolong a proof.
    probed.remember(uid, self);
    return dir;
}

}  // namespace

Store::Store(std::string appDataRoot, std::string documentsRoot)
    : appDataRoot_(std::move(appDataRoot)),
      documentsRoot_(std::move(documentsRoot)),
      probed_(std::make_shared<ProbeCache>()) {}

base::Result<Store> Store::New(std::string appDataRoot, std::string documentsRoot) {
    if (appDataRoot.empty() || appDataRoot.front() != '/' || documentsRoot.empty() ||
        documentsRoot.front() != '/') {
        return Error::msg("Taildrop storage roots must be absolute");
    }
    return Store(std::move(appDataRoot), std::move(documentsRoot));
}

bool SafeUIDComponent(std::string_view uid) {
    // The explicit length of 5 is needed because the set contains a NUL: built from the bare
    // literal, the view would end after the backslash and let carriage return and newline through.
    return !uid.empty() && uid != "." && uid != ".." &&
           uid.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

base::Status ValidateFilename(std::string_view name) {
    // The limit of 255 counts bytes, not characters: 100 characters of three bytes each make 300
    // and are refused. Names with a leading dot are valid here; the listing filters them itself.
    bool ok = !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
              base::text::validUTF8(name) && std::none_of(name.begin(), name.end(), [](char c) {
                  // Without the cast, bytes from 0x80 up would be negative where char is signed,
                  // compare below 0x20 and make every non-ASCII name invalid.
                  auto u = static_cast<unsigned char>(c);
                  return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
              });
    if (!ok) {
        return Error::msg("invalid filename");
    }
    return {};
}

std::string Store::userDataDir(std::string_view uid) const {
    return base::files::joinPath(appDataRoot_, ownerHash(uid));
}

std::string Store::FallbackDir(std::string_view uid) const {
    return base::files::joinPath(userDataDir(uid), "inbox");
}

// The uid becomes a path component as it stands, hence the check: "u1" under "/docs" gives
// "/docs/u1/Taildrop". The reason for a failure is dropped, since an empty result is what sends
// ReceiveDir to the fallback inbox.
std::optional<Dir> Store::DocumentsDir(std::string_view uid) const {
    if (!SafeUIDComponent(uid)) {
        return std::nullopt;
    }
    auto dir = prepareWritableDir(documentsRoot_, std::string(uid) + "/Taildrop", *probed_, uid);
    if (!dir) {
        return std::nullopt;
    }
    return std::move(*dir);
}

void Store::DocumentsWriteFailed(std::string_view uid) const {
    probed_->forget(uid);
}

base::Result<std::optional<Dir>> Store::OpenFallback(std::string_view uid) const {
    // No mode is passed, unlike in openMaking, because looking must not create the inbox. Only
    // ENOENT becomes an empty optional; other failures stay errors.
    auto fd = base::files::openDirNoFollow(appDataRoot_, ownerHash(uid) + "/inbox");
    if (!fd) {
        if (hasCode(fd.error(), ENOENT)) {
            return std::optional<Dir>();
        }
        return fd.error();
    }
    return std::optional<Dir>(openedDir(FallbackDir(uid), std::move(*fd)));
}

std::pair<std::size_t, bool> Store::FallbackStats(std::string_view uid) const {
    auto dir = OpenFallback(uid);
    if (!dir || !*dir) {
        return {0, false};
    }
    auto l = ListFiles(**dir, kFallback);
    if (!l) {
        return {0, false};
    }
    // The count stops at kMaxListed, so {1000, true} means more than 1000 files.
    return {l->files.size(), l->truncated};
}

base::Result<std::pair<Dir, std::string>> Store::ReceiveDir(std::string_view uid) const {
    if (auto docs = DocumentsDir(uid)) {
        return std::pair{std::move(*docs), std::string(kDocuments)};
    }
    auto fd = openMaking(appDataRoot_, ownerHash(uid) + "/inbox");
    if (!fd) {
        return base::wrap(fd.error(), "create Taildrop inbox");
    }
    Dir fallback = openedDir(FallbackDir(uid), std::move(*fd));
    // Only success matters here; the returned staging Dir is closed again at once. The documents
    // branch above does not make the staging directory.
    if (auto staging = PrepareInbox(fallback); !staging) {
        return staging.error();
    }
    return std::pair{std::move(fallback), std::string(kFallback)};
}

base::Result<ResolvedFile> Store::ResolveFile(std::string_view uid, std::string_view source,
                                              std::string_view name) const {
    if (source != kDocuments && source != kFallback) {
        return Error::msg("invalid file path");
    }
    if (auto st = ValidateFilename(name); !st) {
        return st.error();
    }
    // Starts with a path but no descriptor. If the fallback inbox cannot be opened, this is
    // returned as a success, so callers must test dir before using get(), which would give -1.
    // Unavailable documents are an error instead.
    ResolvedFile out{Dir{FallbackDir(uid), nullptr}, std::string(name)};
    if (source == kDocuments) {
        auto docs = DocumentsDir(uid);
        if (!docs) {
            return Error::msg("application documents are unavailable");
        }
        out.dir = std::move(*docs);
    } else if (auto fallback = OpenFallback(uid); fallback && *fallback) {
        out.dir = std::move(**fallback);
    }
    // Otherwise the fallback inbox does not exist (or is unusable), and
    // neither does the file.
    return out;
}

// The descriptor is shared, so copies of a Dir are cheap and it stays open until the last copy is
// gone.
Dir openedDir(std::string path, base::files::UniqueFd fd) {
    return Dir{std::move(path), std::make_shared<const base::files::UniqueFd>(std::move(fd))};
}

base::Result<Dir> PrepareInbox(const Dir& dir) {
    if (dir.path.empty() || dir.path.front() != '/') {
        return Error::msg("Taildrop inbox must be absolute");
    }
    // Opened relative to the descriptor of dir; its path is only checked for form and used to name
    // the result.
    auto fd = base::files::openDirNoFollow(dir.get(), kStaging, 0700);
    if (!fd) {
        return base::wrap(fd.error(), "create Taildrop inbox");
    }
    return openedDir(base::files::joinPath(dir.path, kStaging), std::move(*fd));
}

base::Result<Listing> ListFiles(const std::string& dir, std::string_view source) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return Listing{};
        }
        return Error::fromErrno("open " + dir, errno);
    }
    return ListFiles(openedDir(dir, base::files::UniqueFd(fd)), source);
}

DIR* openEntries(int fd) {
    // Opening "." gives a separate file offset, which dup would not, so several listings can read
    // through the same Dir.
    int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) {
        return nullptr;
    }
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
        // After a successful fdopendir the stream owns the descriptor and closedir closes it. On
        // failure it is still ours to close, and errno is kept across that close for the caller.
        int err = errno;
        ::close(own);
        errno = err;
    }
    return d;
}

base::Result<Listing> ListFiles(const Dir& dir, std::string_view source) {
    Listing out;
    if (!dir) {
        return out;
    }
    DIR* d = openEntries(dir.get());
    if (d == nullptr) {
        return Error::fromErrno("open " + dir.path, errno);
    }
    // Belongs to the stream, so it must not be closed separately or used after closedir.
    int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.empty() || name.front() == '.' || !ValidateFilename(name) || e->d_type == DT_LNK) {
            continue;
        }
        struct stat st {};
        // The final word on the type, since some file systems report DT_UNKNOWN in d_type. A file
        // that vanished after readdir fails here and is left out without an error.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        File f;
        f.Name = std::string(name);
        f.Source = std::string(source);
        f.Size = static_cast<std::int64_t>(st.st_size);
        f.Modified.seconds = st.st_mtim.tv_sec;
        f.Modified.nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        out.files.push_back(std::move(f));
    }
    ::closedir(d);
    // Newest first, with the name breaking ties so that files of equal time keep a fixed order,
    // which readdir does not promise.
    std::sort(out.files.begin(), out.files.end(), [](const File& a, const File& b) {
        if (a.Modified.seconds != b.Modified.seconds)
            return a.Modified.seconds > b.Modified.seconds;
        if (a.Modified.nanos != b.Modified.nanos) return a.Modified.nanos > b.Modified.nanos;
        return a.Name < b.Name;
    });
    // Cut only after sorting, so the newest files are the ones kept: of 1200 files the 200 oldest
    // drop out and truncated is set. Exactly 1000 files are not marked as truncated.
    if (out.files.size() > kMaxListed) {
        out.files.resize(kMaxListed);
        out.truncated = true;
    }
    return out;
}

}  // namespace parcelbay::storage
