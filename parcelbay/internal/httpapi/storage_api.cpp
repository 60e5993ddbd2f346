// The owner's storage settings: moving fallback files into the documents
// folder, and the drive directory preference.
#include "base/offload.hpp"
#include "parcelbay/internal/httpapi/common.hpp"
#include "parcelbay/internal/storage/migrate.hpp"


#include <array>

namespace parcelbay::httpapi {

namespace {

// Both the read and the two writes answer with this object, so a client sees the same shape each
// time. "configured" is derived: it is true exactly when EffectiveDirectory() is not empty, and
// "directory" carries that same effective value beside the stored custom and last ones.
boost::json::object drivePreferenceResponse(const storage::DrivePreference& p) {
    boost::json::object o;
    o["configured"] = !p.EffectiveDirectory().empty();
    o["customDirectory"] = p.CustomDirectory;
    o["directory"] = p.EffectiveDirectory();
    o["lastDirectory"] = p.LastDirectory;
    o["mode"] = toText(p.Mode);
    return o;
}

// The keys of the two preference requests.
constexpr std::array<std::string_view, 2> kModeKeys{"mode", "directory"};
// Recording the last directory takes no mode. These arrays have to agree with the f.at() lookups
// in writeDrivePreference, because std::map::at throws on a key that is not there.
constexpr std::array<std::string_view, 1> kDirectoryKeys{"directory"};

constexpr std::string_view kOwnerRequired = "personal Taildrop owner access is required";

}  // namespace

// Moves the owner's fallback files into the documents folder and reports the outcome. The
// documents folder is opened first, so without it nothing is moved. A file that could not be moved
// does not fail the request: the reply is still 200, with the count moved and the names that
// failed.
net::awaitable<void> Server::serveMigration(Request& req, ResponseWriter& w, std::string uid) {
    auto owner = co_await ownerOrForbidden(req, w, uid);
    if (!owner) {
        co_return;
    }
    auto blocking = co_await blockingExecutor();
    const auto& store = config_.Storage;
    auto docs = co_await base::offload(blocking, &storage::Store::DocumentsDir, store,
                                       owner->OwnerUID);
    if (!docs) {
        writeError(w, 409, "application documents permission is unavailable");
        co_return;
    }
    // Opening the fallback and moving the files share one trip to the blocking pool. The store
    // goes in as std::cref, so it is not copied for the call.
    auto result = co_await base::offload(
        blocking,
        [](const storage::Store& s, const std::string& ownerUID,
           const storage::Dir& documents) -> base::Result<storage::MigrationResult> {
            auto fallback = s.OpenFallback(ownerUID);
            if (!fallback) {
                return fallback.error();
            }
            // OpenFallback may succeed and yet hold no directory. MigrateFiles then gets a default
            // Dir in its place, and just a real error ends the request early.
            return storage::MigrateFiles(fallback->value_or(storage::Dir{}), documents);
        },
        std::cref(*store), owner->OwnerUID, *docs);
    // Tested before the early return below, so the store is told both when the whole migration
    // failed and when single files did.
    if (!result || !result->Failed.empty()) {
        // The documents folder may have stopped being writable.
        store->DocumentsWriteFailed(owner->OwnerUID);
    }
    if (!result) {
        writeError(w, 500, "unable to migrate Taildrop files");
        co_return;
    }
    // One moved file is enough to wake the listeners, even if others failed; with none moved there
    // is nothing new to show.
    if (result->Migrated > 0) {
        changes_.notify();
    }
    boost::json::array failed;
    for (const auto& n : result->Failed) {
        failed.emplace_back(n);
    }
    boost::json::object o;
    o["migrated"] = result->Migrated;
    o["failed"] = std::move(failed);
    writeJSON(w, 200, o);
}

net::awaitable<void> Server::serveDriveDirectory(Request& req, ResponseWriter& w, std::string uid) {
    auto owner = co_await requireOwner(req, uid);
    if (!owner) {
        writeError(w, 403, kOwnerRequired);
        co_return;
    }
    auto pref = co_await base::offload(co_await blockingExecutor(),
                                       &storage::Store::DrivePreference, config_.Storage,
                                       owner->OwnerUID);
    if (!pref) {
        writeError(w, 500, "ZNAS Drive preference is unavailable");
        co_return;
    }
    writeJSON(w, 200, drivePreferenceResponse(*pref));
}

net::awaitable<void> Server::serveDriveDirectoryUpdate(Request& req, ResponseWriter& w,
                                                       std::string uid) {
    // Not a coroutine itself: it hands back the awaitable of writeDrivePreference. The uid moves
    // into that coroutine's frame, while req and w stay references and must live until it has been
    // awaited.
    return writeDrivePreference(req, w, std::move(uid), false);
}

net::awaitable<void> Server::serveDriveDirectoryRecord(Request& req, ResponseWriter& w,
                                                       std::string uid) {
    return writeDrivePreference(req, w, std::move(uid), true);
}

// writeDrivePreference is the common road of the two preference writes: a
// new mode and directory, or (lastOnly) just the last directory used.
net::awaitable<void> Server::writeDrivePreference(Request& req, ResponseWriter& w, std::string uid,
                                                  bool lastOnly) {
    // Checks go from ownership (403) to media type (415) to body (400), so the body is not read
    // for a caller who is not the owner.
    auto owner = co_await requireOwner(req, uid);
    if (!owner) {
        writeError(w, 403, kOwnerRequired);
        co_return;
    }
    if (!jsonMediaType(req)) {
        writeError(w, 415, "storage preferences must use application/json");
        co_return;
    }
    using Keys = std::span<const std::string_view>;
    // Picks the key set by kind of write: just "directory" for lastOnly, "mode" and "directory"
    // otherwise.
    const Keys keys = lastOnly ? Keys(kDirectoryKeys) : Keys(kModeKeys);
    auto fields = co_await readStrictObject(req, keys);
    if (!fields) {
        writeError(w, 400, "invalid storage preference");
        co_return;
    }
    auto pref = co_await base::offload(
        co_await blockingExecutor(),
        [](const storage::Store& store, const std::string& ownerUID,
           const std::map<std::string, std::string>& f, bool recordOnly) {
            // Only the chosen branch is evaluated, so "mode" is not looked up when recording,
            // where the key set does not contain it.
            return recordOnly
                       ? store.RecordDriveDirectory(ownerUID, f.at("directory"))
                       : store.SetDriveDirectoryMode(ownerUID, f.at("mode"), f.at("directory"));
        },
        std::cref(*config_.Storage), owner->OwnerUID, *fields, lastOnly);
    if (!pref) {
        writeError(w, 400,
                   lastOnly ? "invalid ZNAS Drive directory" : "invalid ZNAS Drive preference");
        co_return;
    }
    writeJSON(w, 200, drivePreferenceResponse(*pref));
}

net::awaitable<void> Server::serveDriveDirectoryClear(Request& req, ResponseWriter& w,
                                                      std::string uid) {
    auto owner = co_await requireOwner(req, uid);
    if (!owner) {
        writeError(w, 403, kOwnerRequired);
        co_return;
    }
    auto st = co_await base::offload(co_await blockingExecutor(),
                                     &storage::Store::ClearDriveDirectory, config_.Storage,
                                     owner->OwnerUID);
    if (!st) {
        writeError(w, 500, "unable to clear ZNAS Drive preference");
        co_return;
    }
    // Clearing a preference that was not set also ends here, since ClearDriveDirectory counts a
    // missing file as success.
    w.writeHeader(204);
}

}  // namespace parcelbay::httpapi
