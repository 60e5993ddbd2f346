// The owner's received files: the merged listing, download tickets, ticket
// and direct downloads, and deletion.
#include "base/content.hpp"
#include "base/http_url.hpp"
#include "base/offload.hpp"
#include "base/timefmt.hpp"
#include "parcelbay/internal/httpapi/common.hpp"


#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace parcelbay::httpapi {

namespace {

// The keys of a download ticket request.
constexpr std::array<std::string_view, 2> kTicketKeys{"source", "name"};

// Result of one listing pass. When either failed flag is set the rest is incomplete, and
// serveFiles answers with an error instead of using it.
struct MergedListing {
    bool fallbackFailed = false;
    bool documentsFailed = false;
    bool documentsAvailable = false;
    std::size_t fallbackCount = 0;
    bool truncated = false;
    std::vector<storage::File> files;
};

// Runs on the blocking executor. The fallback inbox must be listable, but an unavailable documents
// folder is normal and only leaves documentsAvailable false; a folder that opens and then fails to
// list sets documentsFailed.
MergedListing listOwnerFiles(const storage::Store& store, const std::string& uid) {
    MergedListing out;
    auto inbox = store.OpenFallback(uid);
    if (!inbox) {
        out.fallbackFailed = true;
        return out;
    }
    // A missing inbox lists as empty.
    auto fallback = storage::ListFiles(inbox->value_or(storage::Dir{}), storage::kFallback);
    if (!fallback) {
        out.fallbackFailed = true;
        return out;
    }
    // Counted before the merge and the final cut, so it can exceed the number of fallback files
    // that end up in the list.
    out.fallbackCount = fallback->files.size();
    out.truncated = fallback->truncated;
    out.files = std::move(fallback->files);
    if (auto docs = store.DocumentsDir(uid)) {
        out.documentsAvailable = true;
        auto listed = storage::ListFiles(*docs, storage::kDocuments);
        if (!listed) {
            out.documentsFailed = true;
            return out;
        }
        out.truncated = out.truncated || listed->truncated;
        std::move(listed->files.begin(), listed->files.end(), std::back_inserter(out.files));
    }
    // Newest first. Name and then source break ties, which gives files with equal times, even
    // those with the same name in both places, a stable order between calls.
    std::sort(out.files.begin(), out.files.end(),
              [](const storage::File& a, const storage::File& b) {
                  if (a.Modified.seconds != b.Modified.seconds) {
                      return a.Modified.seconds > b.Modified.seconds;
                  }
                  if (a.Modified.nanos != b.Modified.nanos) {
                      return a.Modified.nanos > b.Modified.nanos;
                  }
                  if (a.Name != b.Name) {
                      return a.Name < b.Name;
                  }
                  return a.Source < b.Source;
              });
    // The cap applies to the merged list and must come after the sort, so that the oldest files
    // are dropped. Two lists that each fit can still exceed it together, hence the flag is set
    // here too.
    if (out.files.size() > storage::kMaxListed) {
        out.files.resize(storage::kMaxListed);
        out.truncated = true;
    }
    return out;
}

// Turns 32 random bytes into URL-safe base64 without padding: EVP_EncodeBlock writes 44 characters
// and a terminating zero, which fit the 64-byte buffer, and removing the one '=' leaves 43.
// Replacing '/' matters because lookup refuses an id that contains one.
std::string ticketID(const unsigned char (&raw)[32]) {
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, raw, sizeof raw);
    std::string id(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
    while (!id.empty() && id.back() == '=') {
        id.pop_back();
    }
    std::replace(id.begin(), id.end(), '+', '-');
    std::replace(id.begin(), id.end(), '/', '_');
    return id;
}

// An opened stored file, or the status that says why there is none.
struct OpenedFile {
    // With status 0, fd is open and belongs to the caller; otherwise fd stays -1. The st member
    // comes from the open descriptor, not from the name.
    unsigned status = 0;
    int fd = -1;
    struct stat st {};
};

// Looks at the name, opens it, then checks that the descriptor is the same regular file. Symbolic
// links are not followed in either step, and checking the type first avoids opening things such as
// a FIFO, where open could block.
OpenedFile openRegular(const storage::ResolvedFile& file) {
    OpenedFile out;
    struct stat before {};
    if (!file.dir ||
        ::fstatat(file.dir.get(), file.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(before.st_mode)) {
        out.status = 404;
        return out;
    }
    int fd = ::openat(file.dir.get(), file.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        out.status = 500;
        return out;
    }
    // The name may be replaced between fstatat and openat. Comparing device and inode detects
    // that, and the descriptor is closed before reporting 404, since the caller gets no fd to
    // close.
    if (::fstat(fd, &out.st) != 0 || !S_ISREG(out.st.st_mode) || out.st.st_dev != before.st_dev ||
        out.st.st_ino != before.st_ino) {
        ::close(fd);
        out.status = 404;
        return out;
    }
    out.fd = fd;
    return out;
}

// removeRegular deletes a stored file: 0 when removed, else the status that
// says why not.
unsigned removeRegular(const storage::ResolvedFile& file) {
    struct stat st {};
    if (!file.dir) {
        return 404;
    }
    // The type check comes before the unlink so that links and special files are refused with 400.
    // Only ENOENT counts as not found; other lookup failures also give 400.
    if (::fstatat(file.dir.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 404 : 400;
    }
    if (!S_ISREG(st.st_mode)) {
        return 400;
    }
    return ::unlinkat(file.dir.get(), file.name.c_str(), 0) == 0 ? 0 : 500;
}

}  // namespace

base::Result<downloadTickets::Issued> downloadTickets::issue(std::string uid, std::string source,
                                                             std::string name) {
    // The id is generated before the lock is taken, so the random source never holds up other
    // ticket calls.
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        return base::Error::msg("random source failed");
    }
    Issued out{ticketID(raw), now_() + ttl_};
    // Recovers the clock reading used for expiresAt rather than reading the clock again, so purge
    // and expiry share one instant.
    auto now = out.expiresAt - ttl_;
    std::lock_guard lock(mu_);
    // Expired tickets go first, so the limit below counts live ones only. A ticket whose expiry
    // equals now is already dead, the same boundary that lookup uses.
    std::erase_if(tickets_, [&](const auto& t) { return t.second.ExpiresAt <= now; });
    if (tickets_.size() >= kMaxLive) {
        return base::Error::msg("too many pending downloads");
    }
    tickets_[out.id] = downloadTicket{std::move(uid), std::move(source), std::move(name),
                                      out.expiresAt};
    return out;
}

// Unknown, malformed and expired ids all give nullopt, so the caller cannot tell them apart. A
// live ticket stays in the map and can be used again until it expires.
std::optional<downloadTicket> downloadTickets::lookup(std::string_view id) {
    if (id.empty() || id.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    auto now = now_();
    std::lock_guard lock(mu_);
    auto it = tickets_.find(id);
    if (it == tickets_.end()) {
        return std::nullopt;
    }
    if (it->second.ExpiresAt > now) {
        // Returns a copy made under the lock; a reference could dangle once another call purges
        // the map.
        return it->second;
    }
    tickets_.erase(it);
    return std::nullopt;
}

// Common gate for tickets and direct paths: source and name are checked before they reach storage.
// The handlers run it through offload, away from the coroutine's own thread.
base::Result<storage::ResolvedFile> Server::resolveFile(const binding::Record& owner,
                                                        std::string_view source,
                                                        std::string_view name) const {
    if (source != storage::kDocuments && source != storage::kFallback) {
        return base::Error::msg("invalid file source");
    }
    if (!storage::ValidateFilename(name)) {
        return base::Error::msg("invalid filename");
    }
    return config_.Storage->ResolveFile(owner.OwnerUID, source, name);
}

base::Result<storage::ResolvedFile> Server::requestFile(const Request& req,
                                                        const binding::Record& owner) const {
    // Works on the raw target and splits it before unescaping, so an encoded slash (%2F) in the
    // name does not act as a separator. ValidateFilename then judges the decoded name.
    std::string_view raw = req.target();
    raw = raw.substr(0, raw.find('?'));
    // When "/files/" is missing, find returns npos and adding 7 wraps to 6; min keeps the offset
    // within the string. The result is meaningless then, but starts_with below rejects the
    // request.
    std::string_view rest = raw.substr(std::min(raw.size(), raw.find("/files/") + 7));
    auto slash = rest.find('/');
    std::string_view source = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    if (!raw.starts_with("/files/") || slash == std::string_view::npos ||
        (source != storage::kDocuments && source != storage::kFallback) ||
        rest.substr(slash + 1).find('/') != std::string_view::npos) {
        return base::Error::msg("invalid file path");
    }
    auto name = base::http::pathUnescape(rest.substr(slash + 1));
    if (!name || !storage::ValidateFilename(*name)) {
        return base::Error::msg("invalid filename");
    }
    return resolveFile(owner, source, *name);
}

net::awaitable<void> Server::serveFiles(Request& req, ResponseWriter& w, std::string uid) {
    auto owner = co_await ownerOrForbidden(req, w, uid);
    if (!owner) {
        co_return;
    }
    // Must be read before the listing. If it is 7 and a file arrives during the listing, the reply
    // still says 7 while the tracker is at 8, so the browser's next poll with 7 returns at once.
    // Read afterwards, it could say 8 for a list that lacks the file.
    std::uint64_t revision = changes_.current();
    auto listing = co_await base::offload(co_await blockingExecutor(), listOwnerFiles,
                                          std::cref(*config_.Storage), owner->OwnerUID);
    if (listing.fallbackFailed) {
        writeError(w, 500, "Taildrop fallback inbox is unavailable");
        co_return;
    }
    if (listing.documentsFailed) {
        writeError(w, 500, "Taildrop application documents are unavailable");
        co_return;
    }
    boost::json::array files;
    files.reserve(listing.files.size());
    for (const auto& f : listing.files) {
        boost::json::object o;
        o["name"] = f.Name;
        o["source"] = f.Source;
        o["size"] = f.Size;
        o["modified"] = base::timefmt::formatRFC3339Nano(f.Modified);
        files.push_back(std::move(o));
    }
    boost::json::object o;
    o["documentsAvailable"] = listing.documentsAvailable;
    o["fallbackFileCount"] = listing.fallbackCount;
    o["files"] = std::move(files);
    o["revision"] = revision;
    o["storageMode"] = listing.documentsAvailable ? "documents" : "app-data";
    o["truncated"] = listing.truncated;
    writeJSON(w, 200, o);
}

// Checks run from cheap to costly: media type, body, ownership, then the file itself. The ticket
// is issued last, so refused requests take no place among the live tickets.
net::awaitable<void> Server::serveDownloadTicket(Request& req, ResponseWriter& w,
                                                 std::string uid) {
    if (!jsonMediaType(req)) {
        writeError(w, 415, "download tickets must use application/json");
        co_return;
    }
    auto fields = co_await readStrictObject(req, kTicketKeys);
    if (!fields) {
        writeError(w, 400, "invalid download request");
        co_return;
    }
    auto owner = co_await ownerOrForbidden(req, w, uid);
    if (!owner) {
        co_return;
    }
    const std::string& source = (*fields)["source"];
    const std::string& name = (*fields)["name"];
    // The resolved file is used only as a check here. The ticket stores user, source and name, and
    // serveTicketDownload resolves them again, so a change in between is noticed.
    auto path = co_await base::offload(co_await blockingExecutor(), &Server::resolveFile, this,
                                       *owner, source, name);
    if (!path) {
        writeError(w, 400, path.error().message());
        co_return;
    }
    auto issued = downloads_.issue(uid, source, name);
    if (!issued) {
        writeError(w, 503, "unable to prepare download");
        co_return;
    }
    // Cut to whole seconds, so the reported expiry is at most a second earlier than the real one,
    // never later.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        issued->expiresAt.time_since_epoch());
    boost::json::object o;
    o["expiresAt"] = base::timefmt::formatRFC3339Nano({secs.count(), 0});
    o["url"] = "/taildrop-api/downloads/" + issued->id;
    writeJSON(w, 201, o);
}

// A ticket alone is not enough: the request must be authorized, come from the user the ticket was
// issued to, and that user must still be the owner.
net::awaitable<void> Server::serveTicketDownload(Request& req, ResponseWriter& w) {
    auto uid = config_.Authorizer->AuthorizeNavigation(req);
    if (!uid) {
        writeError(w, 403, uid.error().message());
        co_return;
    }
    // Skips the 11 characters of "/downloads/" to leave the id. The path must be at least that
    // long, because substr throws when the offset lies beyond the end.
    auto ticket = downloads_.lookup(std::string_view(req.path()).substr(11));
    if (!ticket) {
        writeError(w, 410, "download link expired");
        co_return;
    }
    if (ticket->UID != *uid) {
        writeError(w, 403, "download link belongs to another administrator");
        co_return;
    }
    auto owner = co_await ownerOrForbidden(req, w, *uid);
    if (!owner) {
        co_return;
    }
    auto path = co_await base::offload(co_await blockingExecutor(), &Server::resolveFile, this,
                                       *owner, ticket->Source, ticket->Name);
    if (!path) {
        writeError(w, 400, path.error().message());
        co_return;
    }
    co_await serveResolvedFile(req, w, std::move(*path));
}

// Shared start of direct download and deletion. On nullopt the error response has already been
// written, so callers must return without writing another.
net::awaitable<std::optional<storage::ResolvedFile>> Server::ownedFile(
    Request& req, ResponseWriter& w, const std::string& uid) {
    auto owner = co_await ownerOrForbidden(req, w, uid);
    if (!owner) {
        co_return std::nullopt;
    }
    // The request is passed by reference, which holds because this coroutine stays suspended, and
    // its caller with it, until the offloaded call is done.
    auto file = co_await base::offload(co_await blockingExecutor(), &Server::requestFile, this,
                                       std::cref(req), *owner);
    if (!file) {
        writeError(w, 400, file.error().message());
        co_return std::nullopt;
    }
    co_return std::move(*file);
}

net::awaitable<void> Server::serveDownload(Request& req, ResponseWriter& w, std::string uid) {
    auto file = co_await ownedFile(req, w, uid);
    if (!file) {
        co_return;
    }
    co_await serveResolvedFile(req, w, std::move(*file));
}

net::awaitable<void> Server::serveResolvedFile(Request& req, ResponseWriter& w,
                                               storage::ResolvedFile file) {
    auto opened = co_await base::offload(co_await blockingExecutor(), openRegular, file);
    if (opened.status == 404) {
        writeError(w, 404, "file not found");
        co_return;
    }
    if (opened.status != 0) {
        writeError(w, 500, "unable to open file");
        co_return;
    }
    const std::string& name = file.name;
    w.header().set("Content-Disposition", base::http::attachmentDisposition(name));
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Referrer-Policy", "no-referrer");
    base::http::Entity e;
    e.name = name;
    // Size and time come from the open descriptor, so they describe the file being sent even if
    // its name is replaced or removed meanwhile.
    e.size = static_cast<std::uint64_t>(opened.st.st_size);
    e.modTime = base::timefmt::systemTime(opened.st.st_mtim);
    e.file = std::make_shared<base::http::FileHandle>(opened.fd);
    base::http::serveContent(req, w, e);
}

net::awaitable<void> Server::serveDelete(Request& req, ResponseWriter& w, std::string uid) {
    auto file = co_await ownedFile(req, w, uid);
    if (!file) {
        co_return;
    }
    unsigned status = co_await base::offload(co_await blockingExecutor(), removeRegular, *file);
    // The codes come from removeRegular, where 0 means removed; its 500 for a failed unlink falls
    // to the default branch.
    switch (status) {
    case 0:
        break;
    case 404:
        writeError(w, 404, "file not found");
        co_return;
    case 400:
        writeError(w, 400, "file cannot be deleted");
        co_return;
    default:
        writeError(w, 500, "unable to delete file");
        co_return;
    }
    // Only after a successful removal: this raises the revision and wakes the waiting browsers,
    // which can then fetch a list without the file.
    changes_.notify();
    w.writeHeader(204);
}

}  // namespace parcelbay::httpapi
