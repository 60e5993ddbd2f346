/*
 * Keeps the node's requested mode and the owner reservation as small one-line text files under two
 * directories. Nothing is cached between calls: Read rebuilds the state from disk each time, and
 * RequestMode ends every path with a fresh Read, so its caller sees what is stored even when a
 * step failed. ReserveOwner and ClearOwnerReservation both give way once a binding file exists.
 * New content goes through atomicWrite, and a removal is followed by a directory sync.
 */
#include "meshwarden/internal/runtime/store.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

namespace meshwarden::runtime {
namespace {

using base::Error;

// Generations stay below this bound: RequestMode follows 2147483646 with 1.
constexpr std::int64_t kMaxGeneration = 2147483647;

// exists reports whether path exists; errors other than absence are returned.
base::Result<bool> exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return true;
    }
    // ENOTDIR means a parent component is not a directory, so the path cannot exist. Other errors,
    // such as a denied lookup, prove nothing about absence and go back to the caller.
    if (errno == ENOENT || errno == ENOTDIR) {
        return false;
    }
    return Error::fromErrno("stat " + path, errno);
}

// The whole text must be one decimal number that fits, otherwise the result is 0. from_chars does
// not accept a leading plus, so it is stripped by hand, and "+-5" is refused here because
// stripping would leave a valid "-5".
std::int64_t parseGeneration(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return 0;
    }
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first non-digit without an error, so only the end pointer check
    // turns "12abc" into 0.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return 0;
    }
    return v;
}

}  // namespace

std::string readLine(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return "";
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string_view v = data;
    // Without a newline, find gives npos and the whole text is kept.
    v = v.substr(0, v.find('\n'));
    return std::string(base::text::trimSpace(v));
}

base::Status atomicWrite(const std::string& path, std::string_view data, mode_t perm) {
    if (auto st = base::files::makeDirs(base::files::parentDir(path), 0700); !st) return st;
    return base::files::writeFileAtomic(path, data, {.mode = perm, .syncDir = true});
}

node::RuntimeState Store::Read() {
    node::RuntimeState s;
    auto mode = node::networkingFromText(readLine(RuntimeDir + "/mode"));
    // A missing or unrecognised request falls back to userspace, while the active mode below stays
    // unknown, so a missing report is not mistaken for a real one.
    s.NetworkMode =
        mode && *mode != node::Networking::unknown ? *mode : node::Networking::userspace;
    auto active = node::networkingFromText(readLine(RuntimeDir + "/active-mode"));
    s.ActiveNetworkMode = active.value_or(node::Networking::unknown);
    std::string reason = readLine(RuntimeDir + "/mode-fallback-reason");
    // Only these four reasons count. Other text becomes empty and is treated as no fallback at
    // all.
    s.NetworkModeFallback =
        (reason == "missing-tun" || reason == "missing-net-admin" ||
         reason == "ipv4-forwarding-disabled" || reason == "ipv6-forwarding-disabled")
            ? reason
            : "";
    s.NetworkModeFallbackVersion =
        parseGeneration(readLine(RuntimeDir + "/mode-fallback-generation"));
    s.KernelModeAvailable = readLine(RuntimeDir + "/kernel-mode-available") == "true";
    // A switch is pending while requested and active modes differ, except when kernel was
    // requested, userspace runs and a reason is recorded: that attempt has already ended in a
    // fallback.
    s.NetworkModeSwitching =
        s.NetworkMode != s.ActiveNetworkMode &&
        !(s.NetworkMode == node::Networking::kernel &&
          s.ActiveNetworkMode == node::Networking::userspace && !s.NetworkModeFallback.empty());
    return s;
}

std::pair<node::RuntimeState, base::Status> Store::RequestMode(node::Networking mode) {
    if (mode == node::Networking::unknown) {
        return {Read(), Error::msg("invalid network mode \"unknown\"")};
    }
    if (auto st = base::files::makeDirs(RuntimeDir, 0700); !st) return {Read(), st};
    if (auto st = atomicWrite(RuntimeDir + "/mode", std::string(node::toText(mode)) + "\n", 0600);
        !st)
        return {Read(), st};
    // The new mode is already stored here, so a failure further down still leaves it in force. A
    // recorded fallback belongs to an earlier attempt and has to be retired.
    auto cur = Read();
    if (!cur.NetworkModeFallback.empty()) {
        std::int64_t next = cur.NetworkModeFallbackVersion + 1;
        // Restarts at 1 because 0 is what an absent or unreadable generation parses to.
        if (next >= kMaxGeneration) next = 1;
        if (auto st = atomicWrite(RuntimeDir + "/mode-fallback-generation",
                                  std::to_string(next) + "\n", 0600);
            !st) {
            return {Read(), st};
        }
        std::string reason = RuntimeDir + "/mode-fallback-reason";
        if (::unlink(reason.c_str()) != 0 && errno != ENOENT) {
            return {Read(), Error::fromErrno("remove " + reason, errno)};
        }
        if (auto st = base::files::syncDirectory(RuntimeDir); !st) return {Read(), st};
    }
    return {Read(), base::Status{}};
}

base::Status Store::ReserveOwner(const std::string& userID) {
    // The ID is stored as a single line, so line breaks cannot be part of it. The explicit length
    // 3 keeps the NUL in the search set.
    if (userID.empty() || userID.size() > 512 ||
        userID.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return Error::msg("invalid owner uid");
    }
    if (auto st = base::files::makeDirs(IdentityDir, 0700); !st) return st;
    auto bound = exists(IdentityDir + "/binding.json");
    if (!bound) return bound.error();
    if (*bound) return {};
    std::string pending = readLine(IdentityDir + "/pending-owner");
    if (!pending.empty()) {
        // Repeating a reservation succeeds without rewriting the file, which preserves further
        // lines in it.
        if (pending == userID) return {};
        return Error("owner reservation belongs to another administrator",
                     manager::ownerConflict());
    }
    return atomicWrite(IdentityDir + "/pending-owner", userID + "\n", 0600);
}

base::Status Store::ClearOwnerReservation(const std::string& userID) {
    auto bound = exists(IdentityDir + "/binding.json");
    if (!bound) return bound.error();
    if (*bound) return {};
    // A reservation held by someone else is left alone, and the call still succeeds.
    if (readLine(IdentityDir + "/pending-owner") != userID) return {};
    std::string pending = IdentityDir + "/pending-owner";
    if (::unlink(pending.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return Error::fromErrno("remove " + pending, errno);
    }
    return base::files::syncDirectory(IdentityDir);
}

}  // namespace meshwarden::runtime
