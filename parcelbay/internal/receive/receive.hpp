// Taking a file out of the daemon's inbox into the owner's storage: copied
// into a partial file, made durable, committed, and only then deleted from
// the daemon's inbox.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "parcelbay/internal/storage/storage.hpp"
#include "parcelbay/internal/tailscale/localapi.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace parcelbay::receive {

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
    storage::Dir dir, tailscale::WaitingFile file,
    std::function<boost::asio::awaitable<void>()> alongsideCommit = {});

}  // namespace parcelbay::receive
