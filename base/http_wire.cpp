/*
 * Judges the framing of parsed HTTP/1 headers and writes the small fixed parts of a message. Each
 * check walks the fields once, counting those that decide where a body ends, and applies its rules
 * afterwards, because a message whose length can be read in two ways may be split differently by
 * two programs. The writers append to the caller's string, so a head can be built in one buffer.
 */
#include "base/http_wire.hpp"

#include "base/http_message.hpp"
#include "base/http_url.hpp"
#include "base/text.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <string>
#include <utility>

namespace base::http {

namespace bhttp = boost::beast::http;

unsigned checkRequestFraming(const bhttp::request_header<>& h) {
    // One pass over the fields by their parsed names, not a lookup per rule:
    // a usual request has a handful of fields and none of these twice.
    std::size_t te = 0, cl = 0, hosts = 0;
    bool badHost = false;
    std::string_view coding;
    for (const auto& f : h) {
        switch (f.name()) {
            case bhttp::field::transfer_encoding:
                // Only the first coding is kept: a second field is refused by its count, whatever
                // it says. The view points into h and copies nothing.
                if (te++ == 0) {
                    coding = std::string_view(f.value().data(), f.value().size());
                }
                break;
            case bhttp::field::content_length:
                ++cl;
                break;
            case bhttp::field::host:
                ++hosts;
                // Once set, badHost stays set, so a good Host after a bad one does not hide it.
                badHost = badHost || !validHostHeader(text::trimBlanks(f.value()));
                break;
            default:
                break;
        }
    }
    if (te > 0) {
        if (te != 1) {
            return 400;
        }
        auto v = text::trimBlanks(coding);
        if (!text::iequals(v, "chunked")) {
            // A single coding other than chunked, such as "gzip", is answered 501 as not
            // implemented; a list such as "gzip, chunked" is answered 400.
            return v.find(',') == std::string_view::npos ? 501 : 400;
        }
        // Beast writes version 1.1 as 11. Chunked framing is accepted only there, and not beside a
        // Content-Length, which would give the body a second length.
        if (h.version() != 11 || cl > 0) {
            return 400;
        }
    }
    // Other versions may leave Host out, but a malformed one is still refused below.
    if (h.version() == 11 && hosts != 1) {
        return 400;
    }
    if (badHost) {
        return 400;
    }
    return 0;
}

Status checkResponseFraming(const bhttp::response_header<>& h) {
    std::size_t te = 0, cl = 0;
    std::string_view coding;
    for (const auto& f : h) {
        // This comes before the name is looked at, so a bad value in any field fails the response.
        if (!validFieldValue(f.value())) {
            return Error::msg("malformed header value in response");
        }
        if (f.name() == bhttp::field::transfer_encoding) {
            ++te;
            coding = std::string_view(f.value().data(), f.value().size());
        } else if (f.name() == bhttp::field::content_length) {
            ++cl;
        }
    }
    if (cl > 1) {
        return Error::msg("response has more than one Content-Length");
    }
    if (te > 0) {
        if (te != 1 || !text::iequals(text::trimBlanks(coding), "chunked")) {
            return Error::msg("unsupported transfer encoding in response");
        }
        if (cl > 0) {
            return Error::msg("response has both Transfer-Encoding and Content-Length");
        }
    }
    return {};
}

std::string_view statusText(unsigned status) {
    auto s = bhttp::obsolete_reason(bhttp::int_to_status(status));
    return {s.data(), s.size()};
}

namespace {

std::string statusLine(unsigned status) {
    std::string out;
    // The digits are taken from the left: 404 gives 4, 0 and 4. Just three are written, so status
    // is expected to be at most 999.
    char num[4] = {static_cast<char>('0' + status / 100 % 10),
                   static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10),
                   ' '};
    out += "HTTP/1.1 ";
    out.append(num, 4);
    out += statusText(status);
    out += "\r\n";
    return out;
}

}  // namespace

void appendStatusLine(std::string& out, unsigned status) {
    // The usual ones are kept whole, built once: one append instead of four.
    static const std::pair<unsigned, std::string> kUsual[] = {
        {200, statusLine(200)}, {204, statusLine(204)}, {206, statusLine(206)},
        {304, statusLine(304)}, {404, statusLine(404)}};
    // The table is filled on the first call and only read afterwards; C++ makes that
    // initialisation happen once even with several threads.
    for (const auto& [code, line] : kUsual) {
        if (code == status) {
            out += line;
            return;
        }
    }
    char num[4] = {static_cast<char>('0' + status / 100 % 10),
                   static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10),
                   ' '};
    out += "HTTP/1.1 ";
    out.append(num, 4);
    out += statusText(status);
    out += "\r\n";
}

void appendChunkHeader(std::string& out, std::uint64_t size) {
    // A 64-bit number has at most 16 hexadecimal digits, so to_chars cannot run out of room and
    // its error needs no test. A size of 4096 is written "1000", and 0 gives "0", the size line of
    // the last chunk.
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, size, 16);
    out.append(buf, r.ptr);
    out += "\r\n";
}

std::string simpleAnswer(unsigned status, std::string_view body) {
    std::string out;
    appendStatusLine(out, status);
    out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
    // The length counts bytes, not characters. The header promises a close, but this function only
    // builds text, so closing the connection is left to the caller.
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace base::http
