// Where the owner's received files live: the documents folder when it can be
// written, otherwise a private fallback inbox; listings and name rules.
// Every call touches the file system and blocks: run it off the I/O thread.
#pragma once

#include "base/error.hpp"
#include "base/timefmt.hpp"

#include <cstdint>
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

// DrivePreference is the owner's directory on the platform's drive: the one
// used last ("recent") or a fixed one ("custom").
struct DrivePreference {
    std::int64_t Version = 2;
    std::string Mode = "recent";
    std::string LastDirectory;
    std::string CustomDirectory;
    base::timefmt::Time UpdatedAt;

    const std::string& EffectiveDirectory() const {
        return Mode == "custom" ? CustomDirectory : LastDirectory;
    }
};

class Store {
public:
    // NewStore checks that both roots are absolute.
    static base::Result<Store> New(std::string appDataRoot, std::string documentsRoot);

    std::string userDataDir(std::string_view uid) const;
    std::string FallbackDir(std::string_view uid) const;
    // DocumentsDir returns the owner's documents folder when it can be created
    // and written (a probe file is made and removed).
    std::optional<std::string> DocumentsDir(std::string_view uid) const;
    bool DocumentsAvailable(std::string_view uid) const { return DocumentsDir(uid).has_value(); }
    // FallbackStats counts listed files in the fallback inbox; errors count as none.
    std::pair<std::size_t, bool> FallbackStats(std::string_view uid) const;
    // ReceiveDir: the documents folder, else the prepared fallback inbox, with its source label.
    base::Result<std::pair<std::string, std::string>> ReceiveDir(std::string_view uid) const;
    // ResolveFile maps a listed file back to its path (existence is not tested).
    base::Result<std::string> ResolveFile(std::string_view uid, std::string_view source,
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

private:
    Store(std::string appDataRoot, std::string documentsRoot)
        : appDataRoot_(std::move(appDataRoot)), documentsRoot_(std::move(documentsRoot)) {}

    std::string appDataRoot_;
    std::string documentsRoot_;
};

bool SafeUIDComponent(std::string_view uid);
base::Status ValidateFilename(std::string_view name);
// PrepareInbox creates a receive directory and its ".incoming" staging directory.
base::Status PrepareInbox(const std::string& dir);
// NormalizeDriveDirectory checks and cleans an absolute drive path.
base::Result<std::string> NormalizeDriveDirectory(std::string_view input);
base::Status validateDrivePreference(const DrivePreference& p);
// atomicWriteFile replaces a settings file durably (directory flushed too).
base::Status atomicWriteFile(const std::string& path, std::string_view data);
base::Result<Listing> ListFiles(const std::string& dir, std::string_view source);

}  // namespace parcelbay::storage
