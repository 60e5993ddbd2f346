// Taking a file out of the daemon's inbox into the owner's storage, and the
// commit step shared with migration: a finished temporary file becomes
// visible under a name that never replaces an existing entry.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "parcelbay/internal/storage/storage.hpp"
#include "parcelbay/internal/tailscale/localapi.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace parcelbay::storage {

inline constexpr int kMaxNameNumber = 999;

// commitTemporaryFile links the finished temporary file tempName of the
// directory temp into dir under name or the first free "name (n)", removes
// the temporary name and flushes dir. On failure nothing of the commit is
// left behind. Returns the committed file's path. Blocks.
base::Result<std::string> commitTemporaryFile(const Dir& temp, const std::string& tempName,
                                              const Dir& dir, const std::string& name);

// syncDirectory flushes a directory's entries to stable storage. Blocks.
base::Status syncDirectory(const std::string& dir);
base::Status syncDirectory(const Dir& dir);

// SweepStaging removes partial files that an interrupted receive left in the
// staging directory of dir. Only the single receiver may call it. Blocks.
void SweepStaging(const Dir& dir);

struct ReceiveResult {
    // stored: the file now exists in the receive directory (even with an error).
    bool stored = false;
    std::string committedName;
    base::Status error;
};

// ReceiveOne copies a waiting file from the daemon into dir durably, commits
// it, and only then deletes the daemon's copy. File work runs on blocking.
// alongsideCommit, when given, runs beside the final flush and commit, so only
// once the whole stream has arrived (the receive loop checks the next file's
// owner there, while this file's fsyncs wait for the disk).
boost::asio::awaitable<ReceiveResult> ReceiveOne(
    base::ContextPtr ctx, tailscale::TailnetClient& tailnet, boost::asio::any_io_executor blocking,
    Dir dir, tailscale::WaitingFile file,
    std::function<boost::asio::awaitable<void>()> alongsideCommit = {});

}  // namespace parcelbay::storage
