// Serving a file or an in-memory document the way mature servers do: content
// type, Last-Modified, conditional requests, single and multiple byte ranges, HEAD.
#pragma once

#include "base/http.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base::http {

struct Entity {
    // name decides the content type by extension when the header has none yet.
    std::string name;
    std::optional<std::chrono::system_clock::time_point> modTime;
    std::uint64_t size = 0;
    // Exactly one of these holds the bytes.
    std::shared_ptr<FileHandle> file;
    std::shared_ptr<const std::string> memory;
};

// serveContent answers the request with the entity (200, 206, 304, 412 or 416).
void serveContent(const Request& req, ResponseWriter& w, const Entity& entity);

// attachmentDisposition is a Content-Disposition value offering name as a
// download: a bare token, a quoted string, or the RFC 2231 UTF-8 form when
// the name is not ASCII.
std::string attachmentDisposition(std::string_view name);

// contentTypeByExtension returns the type for a file name's extension, or "".
std::string_view contentTypeByExtension(std::string_view name);
// sniffContentType guesses a type from the first bytes of a document.
std::string_view sniffContentType(std::string_view head);

}  // namespace base::http
