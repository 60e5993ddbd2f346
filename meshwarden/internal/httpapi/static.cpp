/*
 * Answers HTTP requests for a web UI kept under one root directory. newStaticHandler reads
 * build-info.json once, keeping its bytes and a table of shortened asset digests. ServeHTTP then
 * chooses by exact path or by the /assets/ prefix and sets the caching headers, and serveFile
 * finds the content. File bytes come from files_ when it has them, otherwise from
 * openRegularNoSymlink, which hands out regular files reached without a link below the root.
 * Whatever matches no route or cannot be opened ends in the same plain 404.
 */
#include "meshwarden/internal/httpapi/static.hpp"

#include "base/content.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "meshwarden/internal/httpapi/server.hpp"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace meshwarden::httpapi {
namespace {

using base::Error;

constexpr std::string_view kNotFound = "404 page not found\n";

void notFound(base::http::ResponseWriter& w) {
    w.header().setTrusted("Content-Type", "text/plain; charset=utf-8");
    w.header().setTrusted("X-Content-Type-Options", "nosniff");
    w.writeHeader(404);
    w.write(kNotFound);
}

// Null passes both as the whole value and as a member: {"a.js":null} is accepted, {"a.js":1} is
// not. A caller must therefore still check each member before reading it as a string.
bool isObjectOfStrings(const boost::json::value& v) {
    if (v.is_null()) {
        return true;
    }
    if (!v.is_object()) {
        return false;
    }
    for (const auto& m : v.get_object()) {
        if (!m.value().is_string() && !m.value().is_null()) {
            return false;
        }
    }
    return true;
}

// openNoLinks opens path in one call that refuses a symbolic link anywhere
// along it (ELOOP). -1 with ENOSYS where the kernel lacks openat2.
int openNoLinks(const std::string& path) {
    // Shared by all threads. Relaxed order is enough because the flag guards no other data; a
    // thread that sees it late just makes one more failing call.
    static std::atomic<bool> unsupported = false;
    if (unsupported.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    // Zeroed because openat2 rejects a non-zero mode when no file is being created.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        // Not there, or refused by a seccomp filter: the walk serves from now on.
        unsupported.store(true, std::memory_order_relaxed);
        // EPERM is turned into ENOSYS because openRegularNoSymlink goes on to its walk for ELOOP
        // and ENOSYS alone; any other errno ends the request there.
        errno = ENOSYS;
    }
    return fd;
}

}  // namespace

// Cuts the text at each slash and refuses an empty, "." or ".." part, so the path cannot climb out
// of the directory it is joined to. "css/a.css" passes; "css//a.css", "css/" and "css/../a.css"
// fail, the second because a trailing slash leaves an empty last part.
bool validRelativePath(std::string_view text) {
    if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = text.find('/', start);
        std::string_view part =
            text.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

// Tries the whole path in one call, then falls back to a walk below the root. Either way the
// result is an open descriptor, checked with fstat to be a regular file, together with the
// metadata read from it.
base::Result<OpenFile> openRegularNoSymlink(const std::string& root, std::string_view rel) {
    if (!validRelativePath(rel)) {
        return Error::msg("invalid relative path");
    }
    std::string path;
    path.reserve(root.size() + 1 + rel.size());
    path += root;
    path += '/';
    path += rel;
    // Fast path: nothing along the whole path is a link. Only when something
    // is (or the kernel cannot tell) are the components under the root
    // looked at one by one: a link above the root is allowed.
    int fd = openNoLinks(path);
    // An error such as ENOENT is final: the walk could not find the file either.
    if (fd < 0 && errno != ELOOP && errno != ENOSYS) {
        return Error::fromErrno("open " + path, errno);
    }
    if (fd < 0) {
        path = root;
        std::size_t start = 0;
        // For "css/a.css" the first round checks root/css with lstat, and the second appends a.css
        // and leaves the loop, so path is complete for the open below. lstat is needed because
        // stat would follow the link and report its target.
        while (true) {
            std::size_t slash = rel.find('/', start);
            path += '/';
            path += rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
            if (slash == std::string_view::npos) {
                break;  // the last component is checked by opening it without following links
            }
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                return Error::fromErrno("lstat " + path, errno);
            }
            if (S_ISLNK(st.st_mode)) {
                return Error::msg("symbolic links are not served");
            }
            start = slash + 1;
        }
        // O_NOFOLLOW refuses a link as the last component (ELOOP); O_NONBLOCK
        // keeps a pipe from stalling the open.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    if (fd < 0) {
        if (errno == ELOOP) {
            return Error::msg("symbolic links are not served");
        }
        return Error::fromErrno("open " + path, errno);
    }
    // The descriptor goes into the shared handle before the checks below, which return without a
    // close of their own.
    OpenFile f{std::make_shared<base::http::FileHandle>(fd), {}};
    // Asking the descriptor, not the path, describes the very file that was opened even if the
    // name has since been replaced.
    if (::fstat(fd, &f.info) != 0) {
        return Error::fromErrno("stat " + path, errno);
    }
    // A directory or a pipe can be opened read-only with these flags, so it has to be turned away
    // here.
    if (!S_ISREG(f.info.st_mode)) {
        return Error::msg("not a regular file: " + std::string(rel));
    }
    return f;
}

// A missing build-info.json is normal and gives the default document with no asset versions. Any
// other read error, or content that breaks the rules below, fails the construction.
base::Result<staticHandler> newStaticHandler(std::string root) {
    staticHandler h;
    h.root_ = std::move(root);
    auto data = base::files::readFile(h.root_ + "/build-info.json");
    if (!data) {
        if (data.error().is(std::error_code(ENOENT, std::generic_category()))) {
            h.buildInfo_ = std::make_shared<const std::string>(kDefaultBuildInfo);
            return h;
        }
        return data.error();
    }
    const Error invalid = Error::msg("invalid build-info.json");
    boost::system::error_code ec;
    auto doc = boost::json::parse(*data, ec);
    if (ec || !doc.is_object()) {
        return invalid;
    }
    // Members are matched without regard to case and the last one wins, as the
    // UI build tooling's decoder does; null leaves a member at its zero value.
    std::int64_t schema = 0;
    std::string buildID;
    const boost::json::object* assets = nullptr;
    for (const auto& m : doc.get_object()) {
        const auto& v = m.value();
        if (base::text::iequals(m.key(), "schemaVersion")) {
            // Skipping null keeps the value of an earlier duplicate, or 0 if there was none, and 0
            // fails the version check after the loop.
            if (v.is_null()) {
                continue;
            }
            // A number written as 1.0 parses as a double and is refused.
            if (!v.is_int64() && !v.is_uint64()) {
                return invalid;
            }
            // The parser yields an unsigned value only above the int64 range; the cast makes that
            // negative, so it cannot pass for version 1.
            schema = v.is_int64() ? v.get_int64() : static_cast<std::int64_t>(v.get_uint64());
        } else if (base::text::iequals(m.key(), "buildID") ||
                   base::text::iequals(m.key(), "sourceIndex")) {
            // sourceIndex is checked for its type only; its value is not used. The same goes for
            // injects below.
            if (!v.is_string() && !v.is_null()) {
                return invalid;
            }
            if (base::text::iequals(m.key(), "buildID")) {
                buildID = v.is_string() ? std::string(v.get_string()) : std::string();
            }
        } else if (base::text::iequals(m.key(), "assets") ||
                   base::text::iequals(m.key(), "injects")) {
            if (!isObjectOfStrings(v)) {
                return invalid;
            }
            if (base::text::iequals(m.key(), "assets")) {
                // Points into doc, which has to stay alive until the loop over the assets is done.
                assets = v.is_object() ? &v.get_object() : nullptr;
            }
        }
    }
    if (schema != 1 || buildID.empty()) {
        return invalid;
    }
    // The raw file bytes are what is served later, not a re-encoding. They can be moved out now
    // because doc holds its own copies of the strings.
    h.buildInfo_ = std::make_shared<const std::string>(std::move(*data));
    // Without a version table no asset is ever pinned, so ServeHTTP answers them all with
    // no-cache.
    if (buildID == "source" || assets == nullptr) {
        return h;
    }
    for (const auto& m : *assets) {
        if (!m.value().is_string()) {
            continue;
        }
        std::string_view digest = m.value().get_string();
        // 71 is the 7 characters of "sha256:" plus 64 hex digits, of which the first 16 are kept.
        // An entry of another shape is left out, not refused, and its asset is merely not pinned.
        if (digest.size() == 71 && digest.substr(0, 7) == "sha256:") {
            h.assetVersions_[std::string(m.key())] = std::string(digest.substr(7, 16));
        }
    }
    return h;
}

void staticHandler::ServeHTTP(base::http::ResponseWriter& w, const base::http::Request& req) const {
    auto& hdr = w.header();
    hdr.setTrusted("X-Content-Type-Options", "nosniff");
    if (req.method() != base::http::Verb::get && req.method() != base::http::Verb::head) {
        writeAPIError(w, 405, "method_not_allowed");
        return;
    }
    const std::string& path = req.path();
    if (path == "/" || path == "/index.html") {
        hdr.setTrusted("Cache-Control", "no-cache");
        serveFile(w, req, "index.html");
        return;
    }
    if (path == "/build-info.json") {
        hdr.setTrusted("Cache-Control", "no-cache");
        hdr.setTrusted("Content-Type", "application/json; charset=utf-8");
        base::http::Entity e;
        e.name = "build-info.json";
        e.size = buildInfo_->size();
        // Shares the bytes read at construction, so a later change to the file on disk does not
        // show here.
        e.memory = buildInfo_;
        base::http::serveContent(req, w, e);
        return;
    }
    constexpr std::string_view kAssets = "/assets/";
    // The strict size comparison sends a bare "/assets/" to the 404 below.
    if (path.size() > kAssets.size() && path.compare(0, kAssets.size(), kAssets) == 0) {
        std::string_view rel = std::string_view(path).substr(kAssets.size());
        if (validRelativePath(rel)) {
            auto it = assetVersions_.find(rel);
            auto v = req.queryValue("v");
            // Long caching needs a v parameter equal to the stored 16 characters. With a missing
            // or outdated v the file is still served, but as no-cache, so a browser asks again.
            bool pinned = it != assetVersions_.end() && v && *v == it->second;
            hdr.setTrusted("Cache-Control", pinned ? "private, max-age=31536000, immutable" : "no-cache");
            serveFile(w, req, "assets/" + std::string(rel));
            return;
        }
    }
    notFound(w);
}

// The lookup in files_ comes before the path check inside openRegularNoSymlink, so rel must
// already be a fixed name or have passed validRelativePath.
void staticHandler::serveFile(base::http::ResponseWriter& w, const base::http::Request& req,
                              std::string_view rel) const {
    base::http::Entity e;
    struct stat info {};
    // Built in a buffer kept by the thread: no allocation per request.
    static thread_local std::string path;
    path.assign(root_);
    path += '/';
    path += rel;
    if (auto hit = files_->find(path)) {
        info = hit->info;
        e.memory = std::move(hit->bytes);
    } else {
        auto f = openRegularNoSymlink(root_, rel);
        if (!f) {
            notFound(w);
            return;
        }
        info = f->info;
        // When keep returns no bytes, the open file itself becomes the source of the response.
        e.memory = files_->keep(path, f->file->fd, info);
        if (!e.memory) {
            e.file = std::move(f->file);
        }
    }
    auto slash = rel.rfind('/');
    // Only the last component is kept: "assets/css/a.css" becomes "a.css".
    e.name = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    e.size = static_cast<std::uint64_t>(info.st_size);
    e.modTime = base::timefmt::systemTime(info.st_mtim);
    base::http::serveContent(req, w, e);
}

}  // namespace meshwarden::httpapi
