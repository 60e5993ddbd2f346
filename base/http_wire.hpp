// The wire format of HTTP/1.1 beyond what Beast checks: framing rules for
// requests and responses, status lines, chunk headers.
#pragma once

#include "base/error.hpp"

#include <boost/beast/http/message.hpp>

#include <string>
#include <string_view>

namespace base::http {

// checkRequestFraming refuses the framings that Beast 1.81 lets through, and a
// Host that a URL could not hold; it returns the status to answer with (the
// connection is then closed), or 0.
unsigned checkRequestFraming(const boost::beast::http::request_header<>& h);

// checkResponseFraming holds an upstream answer to the same strictness: one
// Content-Length, a Transfer-Encoding of exactly "chunked" and never beside a
// Content-Length, no CR, LF or NUL inside a value.
Status checkResponseFraming(const boost::beast::http::response_header<>& h);

// statusText returns the reason phrase of a status code.
std::string_view statusText(unsigned status);

// bodyAllowed reports whether an answer with this status may carry a body.
constexpr bool bodyAllowed(unsigned status) {
    return !(status < 200 || status == 204 || status == 304);
}

// appendStatusLine writes "HTTP/1.1 200 OK\r\n".
void appendStatusLine(std::string& out, unsigned status);
// appendChunkHeader writes the size line of one chunk.
void appendChunkHeader(std::string& out, std::uint64_t size);

// simpleAnswer is a whole plain-text answer that closes the connection.
std::string simpleAnswer(unsigned status, std::string_view body);

}  // namespace base::http
