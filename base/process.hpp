// Running a child program with an argument list (no shell): standard input from
// a text or the null device, standard output handed to a sink, standard error
// discarded, and the child killed when its context ends.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base::process {

struct Spec {
    // program is a path, or a bare name looked up through PATH.
    std::string program;
    // args follow the program name (argv[1] onwards).
    std::vector<std::string> args;
    // input is fed to standard input; empty means the null device.
    std::string input;
    // sink receives standard output block by block; false stops reading and
    // closes the pipe, so a child that keeps writing gets a broken pipe.
    std::function<bool(std::string_view)> sink;
};

// run starts the child and waits for its exit and the end of its output. It
// succeeds only when the child exits with status 0; otherwise the error says
// why ("exit status 1", "signal: killed", a start failure), with the context's
// end as cause when that is what stopped it.
boost::asio::awaitable<Status> run(ContextPtr ctx, Spec spec);

}  // namespace base::process
