/*
 * Runs one CLI command per call, collecting its standard output in a bounded buffer and turning a
 * failed run or too much output into an error.
 */
#include "meshwarden/internal/tailscale/runner.hpp"

#include "base/process.hpp"

namespace meshwarden::tailscale {

base::Status limitedBuffer::write(std::string_view block) {
    if (err_) {
        return *err_;
    }
    std::int64_t room = limit_ - static_cast<std::int64_t>(buf_.size());
    // A block is stored whole or not at all: with limit 4 and two bytes held, room is 2 and "abc"
    // is refused. A full buffer refuses even an empty block.
    if (room > 0 && room >= static_cast<std::int64_t>(block.size())) {
        buf_.append(block);
        return {};
    }
    err_ = base::Error::msg(std::string(kErrOutputExceeded));
    return *err_;
}

boost::asio::awaitable<base::Result<std::string>> ExecRunner::Run(base::ContextPtr ctx,
                                                                  std::string stdinText,
                                                                  std::int64_t limit,
                                                                  std::vector<std::string> args) {
    std::vector<std::string> argv = prefixArgs_;
    argv.push_back("--socket=" + Socket);
    argv.insert(argv.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));

    limitedBuffer out(limit);
    base::process::Spec spec{
        Binary, std::move(argv), std::move(stdinText),
        [&out](std::string_view block) { return out.write(block).has_value(); }};
    auto st = co_await base::process::run(ctx, std::move(spec));
    // Checked before the process status, so the limit message wins when the refused write also
    // makes the command fail.
    if (out.err()) {
        co_return *out.err();
    }
    if (!st) {
        co_return base::wrap(st.error(), "tailscale command failed");
    }
    co_return out.bytes();
}

}  // namespace meshwarden::tailscale
