// The outcome of a node operation: an HTTP status with the fresh node state, or
// an HTTP status with an error code.
#pragma once

#include "meshwarden/internal/node/node.hpp"

#include <string>
#include <utility>
#include <variant>

namespace meshwarden::manager {

struct Result {
    int status = 200;
    node::State state;
};

struct Error {
    int status = 0;
    std::string code;
    // The text of the error is the code alone.
    const std::string& error() const { return code; }
};

using Outcome = std::variant<Result, Error>;
using ReadOutcome = std::variant<node::State, Error>;

}  // namespace meshwarden::manager
