// The gateway identity directory as the file-drop service keeps it:
// binding.json (the owner binding) and pending-owner (the owner reservation
// that the node manager makes while enrolling the node).
#pragma once

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "parcelbay/internal/tailscale/identity.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace parcelbay::binding {

struct Record {
    int Version = 1;
    std::string OwnerUID;
    std::string ProfileID;
    std::int64_t TailscaleUserID = 0;
    std::string ControlURL;
    std::string LoginName;
    std::string DisplayName;
    std::string TailnetName;
    base::timefmt::Time CreatedAt;
    base::timefmt::Time UpdatedAt;

    // Matches: the binding is tied to this login (profile, user and control server).
    bool Matches(const tailscale::Identity& id) const {
        return ProfileID == id.ProfileID && TailscaleUserID == id.UserID &&
               ControlURL == id.ControlURL;
    }
};

struct PendingOwner {
    std::string UID;
    std::string ProfileID;  // empty while the reservation is not tied to a profile
};

// BindingStore is what the binding policy needs of the identity directory.
class BindingStore {
public:
    virtual ~BindingStore() = default;
    virtual base::Status ClearPending() = 0;
    virtual base::Result<std::optional<Record>> LoadBinding() = 0;
    virtual base::Result<std::optional<PendingOwner>> LoadPending() = 0;
    virtual base::Status SaveBinding(Record r) = 0;
    virtual base::Status SavePending(PendingOwner p) = 0;
};

// FileStore keeps the two files in one directory. Every call blocks on the
// file system: the policy runs it off the I/O thread.
class FileStore final : public BindingStore {
public:
    explicit FileStore(std::string dir) : dir_(std::move(dir)) {}

    base::Status ClearPending() override;
    base::Result<std::optional<Record>> LoadBinding() override;
    base::Result<std::optional<PendingOwner>> LoadPending() override;
    base::Status SaveBinding(Record r) override;
    base::Status SavePending(PendingOwner p) override;

    std::string bindingPath() const;
    std::string pendingPath() const;

private:
    std::string dir_;
};

// encodeRecord writes binding.json's content: compact JSON, keys in order, one line feed.
std::string encodeRecord(const Record& r);
// decodeRecord reads binding.json's content, without the validity check.
base::Result<Record> decodeRecord(std::string_view content);

}  // namespace parcelbay::binding
