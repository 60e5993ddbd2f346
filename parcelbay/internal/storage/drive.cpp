// The owner's drive directory preference: validated, stored per owner in one
// small JSON file replaced atomically, and read back strictly.
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "parcelbay/internal/storage/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace parcelbay::storage {

using base::Error;

namespace {

// A longer file is refused before it is parsed.
constexpr std::size_t kMaxPreferenceFile = 10240;
constexpr std::size_t kMaxDirectory = 4096;

Error invalidDirectory() { return Error::msg("invalid ZNAS Drive directory"); }

// The order must follow the DriveMode enumerators: toText uses the mode as an index here, and
// driveModeFromText casts the index back.
constexpr std::string_view kDriveModes[] = {"recent", "custom"};

}  // namespace

std::string_view toText(DriveMode m) {
    return kDriveModes[static_cast<std::size_t>(m)];
}

std::optional<DriveMode> driveModeFromText(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kDriveModes); ++i) {
        if (kDriveModes[i] == text) {
            return static_cast<DriveMode>(i);
        }
    }
    return std::nullopt;
}

// Brings a directory into the one form that is stored: absolute, no empty segments, no trailing
// slash. " /a//b/ " becomes "/a/b", and "//" becomes "/". Relative paths and "." or ".." segments
// are refused, not resolved.
base::Result<std::string> NormalizeDriveDirectory(std::string_view input) {
    std::string_view v = base::text::trimSpace(input);
    // The empty test must come before v.front(). The length limit counts bytes after trimming, not
    // characters.
    if (v.empty() || !base::text::validUTF8(v) || v.size() > kMaxDirectory || v.front() != '/') {
        return invalidDirectory();
    }
    for (char c : v) {
        // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would pass for
        // control characters below 0x20.
        auto u = static_cast<unsigned char>(c);
        if (c == '\\' || u < 0x20 || u == 0x7f) {
            return invalidDirectory();
        }
    }
    std::string out;
    std::size_t i = 0;
    while (i < v.size()) {
        std::size_t j = v.find('/', i);
        if (j == std::string_view::npos) {
            j = v.size();
        }
        std::string_view seg = v.substr(i, j - i);
        if (seg == "." || seg == "..") {
            return invalidDirectory();
        }
        if (!seg.empty()) {
            out += '/';
            out += seg;
        }
        // Steps past the slash. For "/a//b/" the segments are empty, "a", empty and "b", and i
        // ends at 6, the length, which stops the loop.
        i = j + 1;
    }
    // Nothing is appended when the input held only slashes, and that means the root.
    return out.empty() ? std::string("/") : out;
}

// Guards both directions, what is read and what is about to be written. A directory must already
// be in normal form: "/a/" fails because it normalizes to "/a". An empty one means unset, which
// custom mode does not allow for its own directory.
base::Status validateDrivePreference(const DrivePreference& p) {
    auto normalized = [](const std::string& d) {
        if (d.empty()) {
            return true;
        }
        auto n = NormalizeDriveDirectory(d);
        return n && *n == d;
    };
    if (p.Version != 2 || !normalized(p.LastDirectory) || !normalized(p.CustomDirectory) ||
        (p.Mode == DriveMode::Custom && p.CustomDirectory.empty())) {
        return Error::msg("ZNAS Drive preference is invalid");
    }
    return {};
}

// The parent directory may not exist before an owner's first save, so it is made first, open to
// its owner alone.
base::Status atomicWriteFile(const std::string& path, std::string_view data) {
    if (auto st = base::files::makeDirs(base::files::parentDir(path), 0700); !st) {
        return st;
    }
    return base::files::writeFileAtomic(path, data, {0600, true, ".taildrop-setting-"});
}

std::string Store::drivePreferencePath(std::string_view uid) const {
    return base::files::joinPath(userDataDir(uid), "drive-preference.json");
}

// A missing file is no error but the default preference. Damaged or unknown content is an error,
// so the callers that change a preference stop instead of overwriting it.
base::Result<DrivePreference> Store::DrivePreference(std::string_view uid) const {
    // The uid becomes part of a path, so it is checked before the path is built.
    if (!SafeUIDComponent(uid)) {
        return Error::msg("invalid owner UID");
    }
    auto text = base::files::readFile(drivePreferencePath(uid));
    if (!text) {
        if (text.error().code() == std::errc::no_such_file_or_directory) {
            return storage::DrivePreference{};
        }
        return text.error();
    }
    if (text->size() > kMaxPreferenceFile) {
        return Error::msg("ZNAS Drive preference is too large");
    }
    auto v = base::json::parse(*text);
    if (!v) {
        return base::wrap(v.error(), "decode ZNAS Drive preference");
    }
    if (!v->is_object()) {
        return Error::msg("decode ZNAS Drive preference: not an object");
    }
    // Inside this method the plain name means the method itself, so the type needs its namespace.
    storage::DrivePreference p;
    // A file without a version must not pass with the struct's default; 0 fails the validation
    // below.
    p.Version = 0;
    std::string mode, directory, updated;
    using base::json::field;
    if (auto read = base::json::readMembers(
            v->get_object(),
            {field("version", p.Version), field("mode", mode), field("directory", directory),
             field("lastDirectory", p.LastDirectory), field("customDirectory", p.CustomDirectory),
             field("updatedAt", updated)});
        !read) {
        return base::wrap(read.error(), "decode ZNAS Drive preference");
    }
    if (!updated.empty()) {
        auto t = base::timefmt::parseRFC3339(updated);
        if (!t) {
            return Error::msg("decode ZNAS Drive preference: invalid updatedAt");
        }
        p.UpdatedAt = *t;
    }
    // Version 1 is read by its single directory, which becomes both the custom and the last one,
    // in custom mode: "/a/" gives "/a" twice. The upgrade happens in memory; the file changes with
    // the next save.
    if (p.Version == 1) {
        auto d = NormalizeDriveDirectory(directory);
        if (!d) {
            return Error::msg("ZNAS Drive preference is invalid");
        }
        storage::DrivePreference up;
        up.Mode = DriveMode::Custom;
        up.LastDirectory = *d;
        up.CustomDirectory = *d;
        up.UpdatedAt = p.UpdatedAt;
        return up;
    }
    auto known = driveModeFromText(mode);
    if (!known) {
        return Error::msg("ZNAS Drive preference is invalid");
    }
    p.Mode = *known;
    if (auto st = validateDrivePreference(p); !st) {
        return st.error();
    }
    return p;
}

base::Status Store::writeDrivePreference(std::string_view uid,
                                         const storage::DrivePreference& p) const {
    // Checked before the file is touched, so a refused preference leaves the stored one in place.
    if (auto st = validateDrivePreference(p); !st) {
        return st;
    }
    boost::json::object o;
    o["version"] = p.Version;
    o["mode"] = toText(p.Mode);
    if (!p.LastDirectory.empty()) {
        o["lastDirectory"] = p.LastDirectory;
    }
    if (!p.CustomDirectory.empty()) {
        o["customDirectory"] = p.CustomDirectory;
    }
    o["updatedAt"] = base::timefmt::formatRFC3339Nano(p.UpdatedAt);
    return atomicWriteFile(drivePreferencePath(uid), base::json::encode(o));
}

// Starts from the stored preference so that the last directory survives the change. The directory
// argument counts only in custom mode; in "recent" it is neither checked nor stored.
base::Result<DrivePreference> Store::SetDriveDirectoryMode(std::string_view uid,
                                                           std::string_view mode,
                                                           std::string_view directory) const {
    if (!SafeUIDComponent(uid)) {
        return Error::msg("invalid owner UID");
    }
    auto p = DrivePreference(uid);
    if (!p) {
        return p.error();
    }
    auto wanted = driveModeFromText(mode);
    if (!wanted) {
        return Error::msg("invalid ZNAS Drive preference mode");
    }
    if (*wanted == DriveMode::Custom) {
        auto d = NormalizeDriveDirectory(directory);
        if (!d) {
            return d.error();
        }
        p->CustomDirectory = *d;
    }
    // In mode "recent" the custom directory stays, for a later return to it.
    p->Mode = *wanted;
    // Validation on writing accepts no other version, so it is set whatever the loaded value held.
    p->Version = 2;
    p->UpdatedAt = base::timefmt::now();
    if (auto st = writeDrivePreference(uid, *p); !st) {
        return st.error();
    }
    return p;
}

// Changes the last directory and the time, and keeps the mode and custom directory. The input is
// normalized before the file is read, so a bad directory costs no disk access.
base::Result<DrivePreference> Store::RecordDriveDirectory(std::string_view uid,
                                                          std::string_view directory) const {
    if (!SafeUIDComponent(uid)) {
        return Error::msg("invalid owner UID");
    }
    auto d = NormalizeDriveDirectory(directory);
    if (!d) {
        return d.error();
    }
    auto p = DrivePreference(uid);
    if (!p) {
        return p.error();
    }
    p->Version = 2;
    p->LastDirectory = *d;
    p->UpdatedAt = base::timefmt::now();
    if (auto st = writeDrivePreference(uid, *p); !st) {
        return st.error();
    }
    return p;
}

// Removes the file, after which DrivePreference returns the defaults. The content is not read
// first, so a preference that no longer decodes can be cleared too.
base::Status Store::ClearDriveDirectory(std::string_view uid) const {
    if (!SafeUIDComponent(uid)) {
        return Error::msg("invalid owner UID");
    }
    std::string path = drivePreferencePath(uid);
    // ENOENT counts as done, which makes a repeated clear succeed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Error::fromErrno("remove " + path, errno);
    }
    return {};
}

}  // namespace parcelbay::storage
