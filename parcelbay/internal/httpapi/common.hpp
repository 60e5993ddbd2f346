// What the handler files of this layer share.
#pragma once

#include "parcelbay/internal/httpapi/server.hpp"

#include <chrono>
#include <cstddef>

namespace parcelbay::httpapi {

namespace net = boost::asio;
using base::http::Request;
using base::http::ResponseWriter;
using base::http::Verb;
using namespace std::chrono_literals;

// JSON request bodies of the API are small.
inline constexpr std::size_t kMaxSmallBody = 8192;
// The owner check and other LocalAPI calls on behalf of a request.
inline constexpr auto kOwnerCheckLimit = 10s;

}  // namespace parcelbay::httpapi
