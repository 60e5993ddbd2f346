// The one place that starts the tailscale CLI: socket flag first, optional
// standard input, bounded standard output, killed when the request ends.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meshwarden::tailscale {

class Runner {
public:
    virtual ~Runner() = default;
    virtual boost::asio::awaitable<base::Result<std::string>> Run(
        base::ContextPtr ctx, std::string stdinText, std::int64_t limit,
        std::vector<std::string> args) = 0;
};

inline constexpr std::string_view kErrOutputExceeded = "tailscale output exceeded limit";

// limitedBuffer holds at most limit bytes; the first write that would cross
// it fails, stores nothing, and every later write fails the same way.
class limitedBuffer {
public:
    explicit limitedBuffer(std::int64_t limit) : limit_(limit) {}
    base::Status write(std::string_view block);
    const std::string& bytes() const { return buf_; }
    const std::optional<base::Error>& err() const { return err_; }

private:
    std::string buf_;
    std::int64_t limit_;
    std::optional<base::Error> err_;
};

class ExecRunner final : public Runner {
public:
    ExecRunner(std::string binary, std::string socket, std::vector<std::string> prefixArgs = {})
        : Binary(std::move(binary)),
          Socket(std::move(socket)),
          prefixArgs_(std::move(prefixArgs)) {}

    boost::asio::awaitable<base::Result<std::string>> Run(base::ContextPtr ctx,
                                                          std::string stdinText, std::int64_t limit,
                                                          std::vector<std::string> args) override;

    const std::string Binary;
    const std::string Socket;

private:
    std::vector<std::string> prefixArgs_;
};

}  // namespace meshwarden::tailscale
