/*
 * Keeps the owner binding and the pending owner reservation as two small files in one directory.
 * Loads give three outcomes: an error, an empty optional when the file does not exist, or a parsed
 * and checked value. The binding passes through encodeRecord and decodeRecord as JSON, while the
 * reservation is plain text of one or two lines. Saves share atomicWriteFile. FileStore holds
 * nothing but the directory name, so each load reads the disk again.
 */
#include "parcelbay/internal/binding/store.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

#include <cerrno>

namespace parcelbay::binding {

namespace {

using base::Error;

// Counts the whole file, line feeds included; a file of exactly 4096 bytes still passes.
constexpr std::size_t kMaxPendingBytes = 4096;

// readWhole returns a file's content, nothing when it does not exist.
base::Result<std::optional<std::string>> readWhole(const std::string& path) {
    auto data = base::files::readFile(path);
    if (!data) {
        // Only a missing file becomes an empty optional. Other failures, such as a permission
        // error, must stay errors, or an unreadable binding would look like a gateway that has no
        // owner.
        if (data.error().is(std::make_error_code(std::errc::no_such_file_or_directory))) {
            return std::optional<std::string>();
        }
        return data.error();
    }
    return std::optional<std::string>(std::move(*data));
}

// Both files are replaced by rename; the directory is flushed afterwards, so a
// power cut right after a claim cannot lose the new binding or bring back the old.
base::Status atomicWriteFile(const std::string& path, std::string_view data) {
    if (auto st = base::files::makeDirs(base::files::parentDir(path), 0700); !st) {
        return st;
    }
    return base::files::writeFileAtomic(
        path, data, {.mode = 0600, .syncDir = true, .tempPrefix = ".gateway-state-"});
}

using base::json::typeError;

}  // namespace

// Member names here must match the list in decodeRecord. Strings and formatted times go through
// appendString for quoting, while the two integers are written bare, so a record starts like
// {"version":1,"ownerUID":"u1".
std::string encodeRecord(const Record& r) {
    std::string out = "{\"version\":" + std::to_string(r.Version) + ",\"ownerUID\":";
    base::json::appendString(out, r.OwnerUID);
    out += ",\"profileID\":";
    base::json::appendString(out, r.ProfileID);
    out += ",\"tailscaleUserID\":" + std::to_string(r.TailscaleUserID) + ",\"controlURL\":";
    base::json::appendString(out, r.ControlURL);
    out += ",\"loginName\":";
    base::json::appendString(out, r.LoginName);
    out += ",\"displayName\":";
    base::json::appendString(out, r.DisplayName);
    out += ",\"tailnetName\":";
    base::json::appendString(out, r.TailnetName);
    out += ",\"createdAt\":";
    base::json::appendString(out, base::timefmt::formatRFC3339Nano(r.CreatedAt));
    out += ",\"updatedAt\":";
    base::json::appendString(out, base::timefmt::formatRFC3339Nano(r.UpdatedAt));
    out += "}\n";
    return out;
}

base::Result<Record> decodeRecord(std::string_view content) {
    auto v = base::json::parse(content);
    if (!v) {
        return v.error();
    }
    if (!v->is_object()) {
        return Error::msg("json: cannot unmarshal into a gateway binding");
    }
    Record r;
    // Record starts with Version 1, so it is zeroed here: a file without a version member then
    // fails LoadBinding's check instead of passing as version 1.
    r.Version = 0;
    r.CreatedAt = {};
    r.UpdatedAt = {};
    auto version = [&](const boost::json::value& val, std::string_view key) {
        std::int64_t n = 0;
        auto st = base::json::readValue(val, key, n);
        // The range is tested before narrowing to int. Without it 4294967297 would wrap to 1 and
        // pass as a supported version.
        if (st && (n < INT32_MIN || n > INT32_MAX)) {
            st = typeError(key, "int");
        }
        r.Version = static_cast<int>(n);
        return st;
    };
    // Builds a reader bound to one time field of r by reference, so the reader must not outlive r.
    auto time = [](base::timefmt::Time& field) {
        return [&field](const boost::json::value& val, std::string_view key) -> base::Status {
            if (!val.is_string()) {
                return typeError(key, "time");
            }
            auto t = base::timefmt::parseRFC3339(val.get_string());
            if (!t) {
                return Error::msg("parsing time " + base::quote(val.get_string()) +
                                  " as RFC 3339: cannot parse");
            }
            field = *t;
            return {};
        };
    };
    // Read the way the Go decoder of the record reads it: base::json's rules.
    using base::json::field;
    auto st = base::json::readMembers(
        v->get_object(),
        {{"version", version}, field("ownerUID", r.OwnerUID), field("profileID", r.ProfileID),
         field("tailscaleUserID", r.TailscaleUserID), field("controlURL", r.ControlURL),
         field("loginName", r.LoginName), field("displayName", r.DisplayName),
         field("tailnetName", r.TailnetName), {"createdAt", time(r.CreatedAt)},
         {"updatedAt", time(r.UpdatedAt)}});
    if (!st) {
        return st.error();
    }
    return r;
}

std::string FileStore::bindingPath() const {
    return base::files::joinPath(dir_, "binding.json");
}

std::string FileStore::pendingPath() const {
    return base::files::joinPath(dir_, "pending-owner");
}

// An empty optional means that no binding was ever saved or that its file is gone; a file that
// exists but does not decode or validate is an error, so callers can tell the two apart.
base::Result<std::optional<Record>> FileStore::LoadBinding() {
    auto data = readWhole(bindingPath());
    if (!data) {
        return data.error();
    }
    if (!*data) {
        return std::optional<Record>();
    }
    auto r = decodeRecord(**data);
    if (!r) {
        return base::wrap(r.error(), "decode gateway binding");
    }
    // These are the fields that identify the owner and the login, and Record::Matches compares
    // three of them. Login, display and tailnet names and the two times may be empty or unset.
    if (r->Version != 1 || r->OwnerUID.empty() || r->ProfileID.empty() || r->ControlURL.empty() ||
        r->TailscaleUserID == 0) {
        return Error::msg("gateway binding is invalid");
    }
    return std::optional<Record>(std::move(*r));
}

// The version is forced to the one LoadBinding accepts, whatever the caller set. The other fields
// are written unchecked, so the caller must fill those that LoadBinding requires.
base::Status FileStore::SaveBinding(Record r) {
    r.Version = 1;
    return atomicWriteFile(bindingPath(), encodeRecord(r));
}

base::Result<std::optional<PendingOwner>> FileStore::LoadPending() {
    auto data = readWhole(pendingPath());
    if (!data) {
        return data.error();
    }
    if (!*data) {
        return std::optional<PendingOwner>();
    }
    std::string_view text = **data;
    if (text.size() > kMaxPendingBytes) {
        return Error::msg("pending owner record is too large");
    }
    // Drops one final line feed, so "u1\np1\n" is split as "u1\np1" and its end does not count as
    // a third line.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    auto nl = text.find('\n');
    std::string_view first = text.substr(0, nl);
    std::string_view second =
        nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A second line feed means three or more lines, which is refused. The first line is trimmed
    // only for the emptiness test and returned as it stands; the optional second line is returned
    // trimmed, and is empty when absent.
    if ((nl != std::string_view::npos && second.find('\n') != std::string_view::npos) ||
        base::text::trimSpace(first).empty()) {
        return Error::msg("pending owner record is invalid");
    }
    return std::optional<PendingOwner>(
        PendingOwner{std::string(first), std::string(base::text::trimSpace(second))});
}

base::Status FileStore::SavePending(PendingOwner p) {
    // A line break inside a value would shift the lines: the UID "a\nb" would be read back as UID
    // "a" with profile "b".
    auto bad = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
    if (p.UID.empty() || bad(p.UID) || bad(p.ProfileID)) {
        return Error::msg("pending owner record is invalid");
    }
    std::string content = p.UID + "\n";
    if (!p.ProfileID.empty()) {
        content += p.ProfileID + "\n";
    }
    return atomicWriteFile(pendingPath(), content);
}

base::Status FileStore::ClearPending() {
    return base::files::removeAndSync(pendingPath());
}

}  // namespace parcelbay::binding
