// Where the owner's received files live: the documents folder when it can be
// written, otherwise a private fallback inbox; listings and name rules.
// Every call touches the file system and blocks: run it off the I/O thread.
#pragma once

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/timefmt.hpp"

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parcelbay::storage {

inline constexpr std::string_view kDocuments = "documents";
inline constexpr std::string_view kFallback = "fallback";
inline constexpr std::size_t kMaxListed = 1000;

struct File {
    std::string Name;
    std::string Source;
    std::int64_t Size = 0;
    base::timefmt::Time Modified;
};

struct Listing {
    std::vector<File> files;
    bool truncated = false;
};

// Dir is an opened directory of the owner's storage. Every level the service
// makes or uses beneath a root was opened without following a symbolic link,
// and all work inside goes through the descriptor, so a link that appears in
// its path later leads nowhere; path only names it in messages.
struct Dir {
    std::string path;
    std::shared_ptr<const base::files::UniqueFd> fd;

    int get() const { return fd ? fd->get() : -1; }
    explicit operator bool() const { return fd && *fd; }
};

// openedDir wraps an opened descriptor as a Dir named path.
Dir openedDir(std::string path, base::files::UniqueFd fd);

// ResolvedFile is a listed file's place: its directory (empty when that
// directory does not exist, so the file cannot either) and its name there.
struct ResolvedFile {
    Dir dir;
    std::string name;

    std::string path() const { return base::files::joinPath(dir.path, name); }
};

// DriveMode is which directory of the platform's drive the owner works in:
// the one used last ("recent") or a fixed one ("custom").
enum class DriveMode { Recent, Custom };
std::string_view toText(DriveMode m);
std::optional<DriveMode> driveModeFromText(std::string_view text);

// DrivePreference is the owner's directory on the platform's drive.
struct DrivePreference {
    std::int64_t Version = 2;
    DriveMode Mode = DriveMode::Recent;
    std::string LastDirectory;
    std::string CustomDirectory;
    base::timefmt::Time UpdatedAt;

    const std::string& EffectiveDirectory() const {
        return Mode == DriveMode::Custom ? CustomDirectory : LastDirectory;
    }
};

class Store {
public:
    // NewStore checks that both roots are absolute.
    static base::Result<Store> New(std::string appDataRoot, std::string documentsRoot);

    std::string userDataDir(std::string_view uid) const;
    std::string FallbackDir(std::string_view uid) const;
    // DocumentsDir opens the owner's documents folder when it can be created
    // and written (a probe file is made and removed). Its levels beneath the
    // documents root, and its staging directory when present, must be real
    // directories: a level that is a link makes the folder unusable.
    std::optional<Dir> DocumentsDir(std::string_view uid) const;
    bool DocumentsAvailable(std::string_view uid) const { return DocumentsDir(uid).has_value(); }
    // DocumentsWriteFailed forgets that the owner's documents folder was
    // proven writable, so that its next use probes it again.
    void DocumentsWriteFailed(std::string_view uid) const;
    // OpenFallback opens the fallback inbox without creating it: nothing when
    // it does not exist. A level that is a link is an error.
    base::Result<std::optional<Dir>> OpenFallback(std::string_view uid) const;
    // FallbackStats counts listed files in the fallback inbox; errors count as none.
    std::pair<std::size_t, bool> FallbackStats(std::string_view uid) const;
    // ReceiveDir: the documents folder, else the prepared fallback inbox, with its source label.
    base::Result<std::pair<Dir, std::string>> ReceiveDir(std::string_view uid) const;
    // ResolveFile maps a listed file back to its place (existence is not tested).
    base::Result<ResolvedFile> ResolveFile(std::string_view uid, std::string_view source,
                                           std::string_view name) const;

    // The drive directory preference, one small file per owner.
    std::string drivePreferencePath(std::string_view uid) const;
    base::Result<storage::DrivePreference> DrivePreference(std::string_view uid) const;
    base::Result<storage::DrivePreference> SetDriveDirectoryMode(std::string_view uid,
                                                        std::string_view mode,
                                                        std::string_view directory) const;
    base::Result<storage::DrivePreference> RecordDriveDirectory(std::string_view uid,
                                                                std::string_view directory) const;
    base::Status writeDrivePreference(std::string_view uid, const storage::DrivePreference& p) const;
    base::Status ClearDriveDirectory(std::string_view uid) const;

    // How long a documents folder proven writable counts as such without a
    // new probe.
    static constexpr std::chrono::seconds kProbeFresh{5};

    struct ProbeCache;

private:
    Store(std::string appDataRoot, std::string documentsRoot);

    std::string appDataRoot_;
    std::string documentsRoot_;
    // The probe file is a write, and a write wakes a sleeping disk: the last
    // owner's folder proven writable is remembered for a moment, so that a
    // burst of downloads, deletes and receives probes it once.
    std::shared_ptr<ProbeCache> probed_;
};

bool SafeUIDComponent(std::string_view uid);
base::Status ValidateFilename(std::string_view name);
// PrepareInbox opens the ".incoming" staging directory of a receive
// directory, making it when missing; a link there is refused.
base::Result<Dir> PrepareInbox(const Dir& dir);
// NormalizeDriveDirectory checks and cleans an absolute drive path.
base::Result<std::string> NormalizeDriveDirectory(std::string_view input);
base::Status validateDrivePreference(const DrivePreference& p);
// atomicWriteFile replaces a settings file durably (directory flushed too).
base::Status atomicWriteFile(const std::string& path, std::string_view data);
// openEntries starts reading the entries of the directory fd through a
// descriptor of its own (reading moves a descriptor's offset); nullptr with
// errno on failure. Close it with closedir.
DIR* openEntries(int fd);
base::Result<Listing> ListFiles(const Dir& dir, std::string_view source);
// This form opens dir itself (not through a link in its last level); a
// missing directory lists as empty.
base::Result<Listing> ListFiles(const std::string& dir, std::string_view source);

}  // namespace parcelbay::storage
