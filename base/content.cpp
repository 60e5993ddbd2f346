/*
 * Answers GET and HEAD requests for one entity, held in memory or in an open file, and supplies
 * the helpers that pick its content type and download name. serveContent drives the work in a
 * fixed order: Last-Modified, preconditions, content type, ranges, then headers and body. Request
 * fields are gathered once into Asked, and the Range text is resolved against the entity's size
 * before any status is chosen. Each answer sets its headers before writeHeader and writes body
 * bytes after it. A small per-thread cache of date texts is the only state kept between calls.
 */
#include "base/content.hpp"

#include "base/hex.hpp"
#include "base/http_url.hpp"
#include "base/text.hpp"

#include <openssl/rand.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

namespace base::http {
namespace {

// A part already resolved against the entity's size: start + length never goes past the end.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// invalid and noOverlap lead to 416, except that noOverlap on an empty entity is answered whole.
// tooMany is no error to the client: the header is ignored.
enum class RangeError { none, invalid, noOverlap, tooMany };

using text::trimBlanks;

// A Range header of more parts than this, satisfiable or not, is answered
// with the whole entity, so one header cannot make thousands of reads.
constexpr std::size_t kMaxRanges = 100;

using text::parseUint;

// Resolves each comma-separated part to an offset and a length. For size 10, "bytes=0-3" gives {0,
// 4}, "bytes=7-" gives {7, 3} and "bytes=-3" gives {7, 3}. On invalid, out may still hold the
// parts read before the bad one, so the caller must not use it then.
RangeError parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
    constexpr std::string_view kPrefix = "bytes=";
    if (header.substr(0, kPrefix.size()) != kPrefix) {
        return RangeError::invalid;
    }
    // Only remembered here, because a later part may still be satisfiable: "bytes=-0,2-3" must
    // yield the range 2-3.
    bool noOverlap = false;
    std::size_t parts = 0;
    std::string_view rest = header.substr(kPrefix.size());
    while (true) {
        auto comma = rest.find(',');
        std::string_view spec = trimBlanks(rest.substr(0, comma));
        // Empty parts are skipped and not counted, so "bytes=0-1,,5-6" gives two ranges, and
        // "bytes=" gives none, which means the whole entity.
        if (!spec.empty()) {
            if (++parts > kMaxRanges) {
                out.clear();
                return RangeError::tooMany;
            }
            auto dash = spec.find('-');
            if (dash == std::string_view::npos) {
                return RangeError::invalid;
            }
            auto first = trimBlanks(spec.substr(0, dash));
            auto last = trimBlanks(spec.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                // Suffix: the last N bytes.
                auto n = parseUint(last);
                if (!n) {
                    return RangeError::invalid;
                }
                if (*n == 0) {
                    noOverlap = true;  // the last zero bytes: nothing to send
                    goto next;
                }
                // A suffix longer than the entity means all of it: -100 of 10 bytes becomes start
                // 0, length 10.
                std::uint64_t len = std::min(*n, size);
                r.start = size - len;
                r.length = size - r.start;
            } else {
                auto s = parseUint(first);
                if (!s) {
                    return RangeError::invalid;
                }
                if (*s >= size) {
                    noOverlap = true;
                    goto next;
                }
                r.start = *s;
                if (last.empty()) {
                    r.length = size - r.start;
                } else {
                    auto e = parseUint(last);
                    if (!e || r.start > *e) {
                        return RangeError::invalid;
                    }
                    // The last position is inclusive and may lie past the end: 8-100 of 10 bytes
                    // gives end 9 and length 2. size - 1 cannot wrap, since a size of 0 was
                    // already turned away by the check on the first position.
                    std::uint64_t end = std::min(*e, size - 1);
                    r.length = end - r.start + 1;
                }
            }
            out.push_back(r);
        }
    // Skipped parts jump here rather than continue the loop, so that rest still moves past the
    // comma.
    next:
        if (comma == std::string_view::npos) {
            break;
        }
        rest = rest.substr(comma + 1);
    }
    // One satisfiable part is enough to drop the unsatisfiable ones silently.
    if (noOverlap && out.empty()) {
        return RangeError::noOverlap;
    }
    return RangeError::none;
}

// HTTP dates carry whole seconds, so a file time must lose its fraction before it is compared with
// one. Otherwise a file changed at 12:00:00.3 would look newer than its own Last-Modified.
std::chrono::sys_seconds truncSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t);
}

// Asked holds the request fields an entity's answer depends on, each with
// its first value as Request::header gives it: found in one pass over the
// request's fields, by the code the parser gave each, instead of a lookup by
// name for each (most requests have none of them).
struct Asked {
    std::string_view ifMatch, ifNoneMatch, ifModifiedSince, ifUnmodifiedSince, range, ifRange;
};

// The views point into the request's own fields, so the result must not outlive req.
Asked readAsked(const Request& req) {
    namespace bhttp = boost::beast::http;
    Asked a;
    // One bit for each field already taken. Testing the slot for emptiness would not do: a first
    // value that is empty would then give way to a later one.
    unsigned seen = 0;
    for (const auto& f : req.headers()) {
        std::string_view* slot = nullptr;
        unsigned bit = 0;
        switch (f.name()) {
            case bhttp::field::if_match:
                slot = &a.ifMatch, bit = 1;
                break;
            case bhttp::field::if_none_match:
                slot = &a.ifNoneMatch, bit = 2;
                break;
            case bhttp::field::if_modified_since:
                slot = &a.ifModifiedSince, bit = 4;
                break;
            case bhttp::field::if_unmodified_since:
                slot = &a.ifUnmodifiedSince, bit = 8;
                break;
            case bhttp::field::range:
                slot = &a.range, bit = 16;
                break;
            case bhttp::field::if_range:
                slot = &a.ifRange, bit = 32;
                break;
            default:
                continue;
        }
        if ((seen & bit) == 0) {
            seen |= bit;
            *slot = std::string_view(f.value().data(), f.value().size());
        }
    }
    return a;
}

enum class Precondition { none, notModified, failed };

// A date that does not parse is treated as if the field were absent, and so is every date when the
// entity has no modTime. The mere presence of If-Match or If-None-Match switches off the date
// condition paired with it.
Precondition checkPreconditions(const Request& req, const Asked& a, const Entity& e) {
    // No entity tags are produced, so If-Match and If-None-Match never match a
    // strong validator; the date-based conditions decide.
    if (!a.ifUnmodifiedSince.empty() && e.modTime && a.ifMatch.empty()) {
        if (auto t = parseHttpDate(a.ifUnmodifiedSince); t && truncSeconds(*e.modTime) > *t) {
            return Precondition::failed;
        }
    }
    if (!a.ifModifiedSince.empty() && e.modTime && a.ifNoneMatch.empty() &&
        (req.method() == Verb::get || req.method() == Verb::head)) {
        // Equal counts as unchanged, because a client normally sends back the Last-Modified it was
        // given.
        if (auto t = parseHttpDate(a.ifModifiedSince); t && truncSeconds(*e.modTime) <= *t) {
            return Precondition::notModified;
        }
    }
    return Precondition::none;
}

// ifRangeAllows reports whether a Range header may be honoured.
bool ifRangeAllows(const Asked& a, const Entity& e) {
    auto ir = a.ifRange;
    if (ir.empty()) {
        return true;
    }
    if (ir.front() == '"' || ir.substr(0, 2) == "W/") {
        return false;  // an entity tag: ours has none
    }
    // Here the date must match exactly, not merely be later, since the client wants to join these
    // bytes to a copy it already has. An unreadable date or an entity without a time refuses the
    // range, and the whole entity is sent.
    auto t = parseHttpDate(ir);
    return t && e.modTime && truncSeconds(*e.modTime) == *t;
}

void writeBytes(ResponseWriter& w, const Entity& e, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) {
        return;
    }
    if (e.memory) {
        w.write(std::string_view(*e.memory).substr(offset, length));
    } else {
        w.writeFile(FileRegion{e.file, offset, length});
    }
}

// Thirty bytes become 60 hex digits, within the 70 characters MIME allows for a boundary, and hex
// digits need no quoting in the Content-Type parameter.
std::string randomBoundary() {
    unsigned char raw[30];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        std::fill(std::begin(raw), std::end(raw), 0x5a);
    }
    return hexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Up to 512 bytes for sniffing. pread takes its own offset and leaves the descriptor's position
// alone. A failed read gives an empty string, which sniffContentType calls plain text.
std::string readHead(const Entity& e) {
    if (e.memory) {
        return e.memory->substr(0, 512);
    }
    std::string buf(512, '\0');
    ssize_t n = ::pread(e.file->fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
}

}  // namespace

namespace {

// Takes an unsigned char because a plain char may be signed, and bytes from 0x80 up would then
// compare as negative.
bool tokenChar(unsigned char c) {
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
                                       std::string_view::npos;
}

}  // namespace

// Picks the simplest form that can carry the name: any non-ASCII byte forces the percent-encoded
// form, a name made only of token characters goes bare, and the rest is quoted.
std::string attachmentDisposition(std::string_view name) {
    bool ascii = std::all_of(name.begin(), name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        return "attachment; filename*=utf-8''" + percentEncode(name, kAttrChar);
    }
    // all_of is true for an empty range, so the empty name is ruled out first and ends up as a
    // quoted "".
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return tokenChar(static_cast<unsigned char>(c));
        })) {
        return "attachment; filename=" + std::string(name);
    }
    std::string out = "attachment; filename=\"";
    for (char c : name) {
        // Quotes and backslashes would end or alter the quoted string, so each gets a backslash
        // before it.
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

namespace {

// The keys include the dot, because the lookup compares from the last dot onwards. The search is
// linear, so the order of the rows carries no meaning.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

}  // namespace

// An empty result means unknown, and serveContent then sniffs the bytes instead.
std::string_view contentTypeByExtension(std::string_view name) {
    // The directory part goes first, so that a dot in it is not taken for an extension:
    // "a.b/noext" has none.
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) {
        name = name.substr(slash + 1);
    }
    // Only the last dot counts: "x.tar.gz" is looked up as ".gz", which the table lacks.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    // Compared in place, lengths first, without regard to case.
    std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
        if (e.size() == ext.size() && text::iequals(e, ext)) {
            return type;
        }
    }
    return {};
}

// Tries markup first, then binary signatures, then a scan for control bytes. The results are
// literals, so they stay valid after head is gone; serveContent relies on this when it passes a
// temporary string.
std::string_view sniffContentType(std::string_view head) {
    auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
    std::string_view s = head;
    // Only the markup tests look past leading blanks, using s. The binary signatures must sit at
    // the very first byte and are tested against head.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                          s.front() == '\r' || s.front() == '\f')) {
        s.remove_prefix(1);
    }
    // Only the input is lowered, so every sig passed in must already be in lower case.
    auto ciStarts = [&](std::string_view sig) {
        if (s.size() < sig.size()) {
            return false;
        }
        for (std::size_t i = 0; i < sig.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(s[i])) != sig[i]) {
                return false;
            }
        }
        return true;
    };
    for (std::string_view sig :
         {"<!doctype html", "<html", "<head", "<script", "<body", "<p", "<div"}) {
        if (ciStarts(sig)) {
            return "text/html; charset=utf-8";
        }
    }
    if (ciStarts("<?xml")) {
        return "text/xml; charset=utf-8";
    }
    if (starts("%PDF-")) {
        return "application/pdf";
    }
    if (starts("\x89PNG\r\n\x1a\n")) {
        return "image/png";
    }
    if (starts("\xff\xd8\xff")) {
        return "image/jpeg";
    }
    if (starts("GIF87a") || starts("GIF89a")) {
        return "image/gif";
    }
    if (starts(std::string_view("PK\x03\x04", 4))) {
        return "application/zip";
    }
    if (starts(std::string_view("\x1f\x8b\x08", 3))) {
        return "application/x-gzip";
    }
    if (starts("\xef\xbb\xbf")) {
        return "text/plain; charset=utf-8";
    }
    // Any control byte other than tab, line feed, form feed, carriage return or escape marks the
    // data as binary. Bytes from 0x80 up pass as text, and so does an empty head.
    for (unsigned char c : head) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

namespace {

// lastModified is the Last-Modified text of a time. The same few files are
// served again and again, so the texts of the last few times are kept.
std::string_view lastModified(std::chrono::system_clock::time_point t) {
    // The key is the time in whole seconds, so times within the same second share one text.
    struct Kept {
        std::chrono::sys_seconds at;
        std::string text;
    };
    // Each thread has its own slots, so no locking is needed. A returned view points into a slot
    // and holds until that slot is refilled, on the fourth new time after it was filled.
    static thread_local std::array<Kept, 4> kept;
    static thread_local std::size_t nextSlot = 0;
    auto at = truncSeconds(t);
    for (const auto& k : kept) {
        // An unused slot has a time of zero, which is a real time too; its empty text is what
        // tells the two apart.
        if (!k.text.empty() && k.at == at) {
            return k.text;
        }
    }
    auto& k = kept[nextSlot];
    nextSlot = (nextSlot + 1) % kept.size();
    k.at = at;
    k.text = httpDate(t);
    return k.text;
}

}  // namespace

// The caller may set headers beforehand; a Content-Type already present is kept for 200 and 206
// answers. e.size must agree with the bytes held, as every length and range is worked out from it.
void serveContent(const Request& req, ResponseWriter& w, const Entity& e) {
    auto& h = w.header();
    // A time at or before the epoch is not announced as Last-Modified.
    if (e.modTime && e.modTime->time_since_epoch().count() > 0) {
        h.setTrusted("Last-Modified", lastModified(*e.modTime));
    }
    const Asked asked = readAsked(req);
    switch (checkPreconditions(req, asked, e)) {
        case Precondition::failed:
            w.writeHeader(412);
            return;
        case Precondition::notModified:
            // A 304 has no body, so the fields describing one are dropped.
            h.erase("Content-Type");
            h.erase("Content-Length");
            h.erase("Content-Encoding");
            w.writeHeader(304);
            return;
        case Precondition::none:
            break;
    }

    if (!h.has("Content-Type")) {
        // Both come from fixed tables.
        auto type = contentTypeByExtension(e.name);
        h.setTrusted("Content-Type", type.empty() ? sniffContentType(readHead(e)) : type);
    }

    std::vector<ByteRange> ranges;
    auto rangeHeader = asked.range;
    if (!rangeHeader.empty() && ifRangeAllows(asked, e)) {
        switch (parseRanges(rangeHeader, e.size, ranges)) {
            case RangeError::none:
            // ranges was cleared for tooMany, so the request falls through to the 200 at the end.
            case RangeError::tooMany:
                break;
            case RangeError::noOverlap:
                if (e.size == 0) {
                    ranges.clear();  // an empty file: answer it whole rather than 416
                    break;
                }
                h.setTrusted("Content-Range", "bytes */" + std::to_string(e.size));
                [[fallthrough]];
            case RangeError::invalid:
                // The body is now an error text, so the entity's date and type must not be left
                // describing it.
                h.erase("Last-Modified");
                h.setTrusted("Content-Type", "text/plain; charset=utf-8");
                h.setTrusted("X-Content-Type-Options", "nosniff");
                w.writeHeader(416);
                w.write("invalid range\n");
                return;
        }
        std::uint64_t total = 0;
        for (const auto& r : ranges) {
            total += r.length;
        }
        // Overlapping parts can add up to more than the entity: 0-9,0-9 of 10 bytes makes 20, so a
        // plain 200 is cheaper.
        if (total > e.size) {
            ranges.clear();  // asking for more than the whole: send the whole
        }
    }

    h.setTrusted("Accept-Ranges", "bytes");
    // HEAD takes the same paths and gets the same headers, lengths included; only the body writes
    // are skipped.
    bool head = req.method() == Verb::head;
    if (ranges.size() == 1) {
        const auto& r = ranges.front();
        // The last position is inclusive, hence the - 1: start 7 and length 3 of 10 give "bytes
        // 7-9/10".
        h.setTrusted("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                   std::to_string(r.start + r.length - 1) + "/" +
                                   std::to_string(e.size));
        h.setTrusted("Content-Length", std::to_string(r.length));
        w.writeHeader(206);
        if (!head) {
            writeBytes(w, e, r.start, r.length);
        }
        return;
    }
    if (ranges.size() > 1) {
        // Copied before the header is overwritten with the multipart type, since every part
        // repeats the entity's own type.
        const std::string contentType(h["Content-Type"]);
        std::string boundary = randomBoundary();
        std::vector<std::string> partHeads;
        std::uint64_t length = 0;
        // All part heads are built before anything is sent, because Content-Length has to count
        // them along with the data and the closing boundary.
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const auto& r = ranges[i];
            // The line break before a boundary belongs to the delimiter, not to the data of the
            // part before it, so the first part has none.
            std::string ph = i == 0 ? "" : "\r\n";
            ph += "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
                  std::to_string(r.start + r.length - 1) + "/" + std::to_string(e.size) +
                  "\r\nContent-Type: " + contentType + "\r\n\r\n";
            length += ph.size() + r.length;
            partHeads.push_back(std::move(ph));
        }
        std::string closing = "\r\n--" + boundary + "--\r\n";
        length += closing.size();
        h.setTrusted("Content-Type", "multipart/byteranges; boundary=" + boundary);
        h.setTrusted("Content-Length", std::to_string(length));
        w.writeHeader(206);
        if (!head) {
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                w.write(partHeads[i]);
                writeBytes(w, e, ranges[i].start, ranges[i].length);
            }
            w.write(closing);
        }
        return;
    }
    // The largest 64-bit value has exactly 20 digits. to_chars adds no terminating zero, so the
    // length comes from the end pointer it returns.
    char length[20];
    h.setTrusted("Content-Length",
                 std::string_view(length, std::to_chars(length, length + sizeof length, e.size).ptr -
                                              length));
    w.writeHeader(200);
    if (!head) {
        writeBytes(w, e, 0, e.size);
    }
}

}  // namespace base::http
