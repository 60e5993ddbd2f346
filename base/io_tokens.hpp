// The completion tokens that hand an Asio operation's error back as the first
// element of a tuple, so a coroutine tests it instead of catching it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::io {

// kAwaitTuple makes the operation an awaitable: use it where that is needed,
// as an operand of && or ||, or an awaitable kept to await later.
inline constexpr auto kAwaitTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// kDeferTuple is for an operation awaited at once: it needs no coroutine
// frame of its own, which counts on paths taken per request or per read.
inline constexpr auto kDeferTuple = boost::asio::as_tuple(boost::asio::deferred);

}  // namespace base::io
