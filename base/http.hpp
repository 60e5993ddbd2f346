// The HTTP pieces a program uses: messages, the server, dates and URLs.
#pragma once

#include "base/http_message.hpp"
#include "base/http_server.hpp"
#include "base/http_url.hpp"
#include "base/http_wire.hpp"
