/*
 * Picks the directory that receives an owner's files, turns a listed name back into a path, and
 * lists the regular files of a directory. ReceiveDir tries the documents folder first and
 * otherwise prepares an inbox under the app data root. It returns a source label with the path,
 * and ResolveFile takes that label to find the same base again. The two roots are fixed at
 * construction and no disk state is cached, so the documents folder is probed again on each
 * request and the outcome can change between calls.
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

namespace parcelbay::storage {

namespace {

using base::Error;

// Hashing gives a fixed-length hex name for whatever uid comes in, so a uid with slashes or dots,
// or an empty one, still becomes a single path component. A different hash would leave existing
// owner directories unreachable.
std::string ownerHash(std::string_view uid) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(uid.data()), uid.size(), digest);
    return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}


// prepareWritableDir creates a folder and proves it writable with a probe file.
base::Status prepareWritableDir(const std::string& dir) {
    if (dir.empty() || dir.front() != '/') {
        return Error::msg("storage directory must be absolute");
    }
    if (auto st = base::files::makeDirs(dir, 0700); !st) {
        return st;
    }
    auto probe = base::files::createTemp(dir, ".taildrop-permission-", ".tmp", 0600);
    if (!probe) {
        return probe.error();
    }
    // The path is copied first because the unlink and the error text need it after the probe is
    // released.
    std::string path = probe->path();
    auto closed = probe->close();
    probe->release();
    int removed = ::unlink(path.c_str());
    // errno is saved before later calls can overwrite it. The close result is looked at only after
    // the unlink, so a failed close does not leave the probe file behind.
    int err = errno;
    if (!closed) {
        return closed;
    }
    if (removed != 0) {
        return Error::fromErrno("remove " + path, err);
    }
    return {};
}

}  // namespace

base::Result<Store> Store::New(std::string appDataRoot, std::string documentsRoot) {
    if (appDataRoot.empty() || appDataRoot.front() != '/' || documentsRoot.empty() ||
        documentsRoot.front() != '/') {
        return Error::msg("Taildrop storage roots must be absolute");
    }
    return Store(std::move(appDataRoot), std::move(documentsRoot));
}

// The explicit length 5 matters: built from the bare literal, the view would end at the NUL, and
// CR and LF would pass.
bool SafeUIDComponent(std::string_view uid) {
    return !uid.empty() && uid != "." && uid != ".." &&
           uid.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

// The limit counts bytes, not characters: 128 two-byte letters make 256 bytes and are refused. A
// leading dot is allowed here, although ListFiles hides such names.
base::Status ValidateFilename(std::string_view name) {
    bool ok = !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
              base::text::validUTF8(name) && std::none_of(name.begin(), name.end(), [](char c) {
                  // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as
                  // below 0x20 without this cast.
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

// Here the uid goes into the path as it stands, unlike in FallbackDir, so it must first pass
// SafeUIDComponent. A refused uid and a folder that cannot be written both give nullopt.
std::optional<std::string> Store::DocumentsDir(std::string_view uid) const {
    if (!SafeUIDComponent(uid)) {
        return std::nullopt;
    }
    std::string dir = base::files::joinPath(base::files::joinPath(documentsRoot_, uid), "Taildrop");
    if (!prepareWritableDir(dir)) {
        return std::nullopt;
    }
    return dir;
}

// The count stops at kMaxListed: an inbox with 1500 listable files gives {1000, true}.
std::pair<std::size_t, bool> Store::FallbackStats(std::string_view uid) const {
    auto l = ListFiles(FallbackDir(uid), kFallback);
    if (!l) {
        return {0, false};
    }
    return {l->files.size(), l->truncated};
}

base::Result<std::pair<std::string, std::string>> Store::ReceiveDir(std::string_view uid) const {
    if (auto docs = DocumentsDir(uid)) {
        return std::pair{*docs, std::string(kDocuments)};
    }
    std::string fallback = FallbackDir(uid);
    if (auto st = PrepareInbox(fallback); !st) {
        return st.error();
    }
    return std::pair{fallback, std::string(kFallback)};
}

// Label and name are checked before the disk is touched. When the documents folder is unavailable
// this fails instead of trying the inbox, where the same name could be a different file.
base::Result<std::string> Store::ResolveFile(std::string_view uid, std::string_view source,
                                             std::string_view name) const {
    if (source != kDocuments && source != kFallback) {
        return Error::msg("invalid file path");
    }
    if (auto st = ValidateFilename(name); !st) {
        return st.error();
    }
    std::string base = FallbackDir(uid);
    if (source == kDocuments) {
        auto docs = DocumentsDir(uid);
        if (!docs) {
            return Error::msg("application documents are unavailable");
        }
        base = *docs;
    }
    return base::files::joinPath(base, name);
}

base::Status PrepareInbox(const std::string& dir) {
    if (dir.empty() || dir.front() != '/') {
        return Error::msg("Taildrop inbox must be absolute");
    }
    // The leading dot keeps the staging directory out of ListFiles.
    if (auto st = base::files::makeDirs(base::files::joinPath(dir, ".incoming"), 0700); !st) {
        return base::wrap(st.error(), "create Taildrop inbox");
    }
    return {};
}

base::Result<Listing> ListFiles(const std::string& dir, std::string_view source) {
    Listing out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        // An inbox exists only once PrepareInbox has run, so a missing directory counts as empty,
        // not as a failure.
        if (errno == ENOENT) {
            return out;
        }
        return Error::fromErrno("open " + dir, errno);
    }
    int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // The link test on d_type is just a shortcut, since some file systems report DT_UNKNOWN;
        // the fstatat below, which does not follow links, decides. An entry deleted between the
        // two calls is skipped.
        if (name.empty() || name.front() == '.' || !ValidateFilename(name) || e->d_type == DT_LNK) {
            continue;
        }
        struct stat st {};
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
    // Newest first; equal times fall back to the name, so the order does not depend on how readdir
    // returns entries.
    std::sort(out.files.begin(), out.files.end(), [](const File& a, const File& b) {
        if (a.Modified.seconds != b.Modified.seconds)
            return a.Modified.seconds > b.Modified.seconds;
        if (a.Modified.nanos != b.Modified.nanos) return a.Modified.nanos > b.Modified.nanos;
        return a.Name < b.Name;
    });
    // The cut must follow the sort, so that the oldest entries are the ones dropped.
    if (out.files.size() > kMaxListed) {
        out.files.resize(kMaxListed);
        out.truncated = true;
    }
    return out;
}

}  // namespace parcelbay::storage
