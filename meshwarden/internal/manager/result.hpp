// The outcome of a node operation: an HTTP status with the fresh node state, or
// an HTTP status with an error code.
#pragma once

#include "meshwarden/internal/node/node.hpp"

#include <string>
#include <utility>
#include <variant>

namespace meshwarden::manager {

struct Result {
    int Status = 200;
    node::State State;
};

struct Error {
    int Status = 0;
    std::string Code;
    // The text of the error is the code alone.
    const std::string& error() const { return Code; }
};

using Outcome = std::variant<Result, Error>;
using ReadOutcome = std::variant<node::State, Error>;

}  // namespace meshwarden::manager
