/*
 * Exercises serveContent from end to end on in-memory entities, plus the content type, disposition
 * and HTTP date helpers on their own. doc builds the entity and serve builds a request, runs it
 * against a fresh Response and returns that for inspection. The expected values are written out as
 * literals wherever possible, so a change in the wire format shows up here.
 */
#include "base/content.hpp"

#include "base/http_testing.hpp"

#include <gtest/gtest.h>

namespace base::http {
namespace {

using testing::makeRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

const auto kModTime = std::chrono::system_clock::from_time_t(1'700'000'000);

// The extra 300 ms give the file time a fraction that HTTP dates cannot carry, so the date tests
// fail if the code stops comparing in whole seconds.
Entity doc(std::string body, bool withTime = true) {
    Entity e;
    e.name = "x.txt";
    // Must come before the move on the next line, which may leave body empty.
    e.size = body.size();
    e.memory = std::make_shared<const std::string>(std::move(body));
    if (withTime) {
        e.modTime = kModTime + std::chrono::milliseconds(300);
    }
    return e;
}

// Works for in-memory entities only: std::get throws if a piece holds something other than a
// string.
std::string bodyOf(const Response& r) {
    std::string out;
    for (const auto& p : r.pieces()) {
        out += std::get<std::string>(p);
    }
    return out;
}

Response serve(Verb m, Headers h, const Entity& e) {
    auto req = makeRequest(m, "/x.txt", std::move(h));
    Response r;
    serveContent(*req, r, e);
    return r;
}

TEST(ServeContent, RangesTable) {
    struct Case {
        const char* range;
        unsigned status;
        const char* body;
        const char* contentRange;
    };
    // An empty contentRange expects no such header. Among the 416 rows this separates a malformed
    // header, which has none, from a well-formed one that hits nothing, which reports the size.
    const Case cases[] = {
        {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=10-", 416, "invalid range\n", "bytes */10"},
        {"bytes=5-2", 416, "invalid range\n", ""},
        {"items=0-1", 416, "invalid range\n", ""},
        {"bytes=0-9,0-9", 200, "0123456789", ""},            // more than the whole: send it whole
        {"bytes=-0", 416, "invalid range\n", "bytes */10"},  // the last zero bytes: nothing
        {"bytes=-0,2-3", 206, "23", "bytes 2-3/10"},
    };
    auto e = doc("0123456789");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto r = serve(Verb::get, {{"Range", c.range}}, e);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(bodyOf(r), c.body);
        EXPECT_EQ(r.header()["Content-Range"], c.contentRange);
    }
}

TEST(ServeContent, TooManyRangesGetTheWholeEntity) {
    auto e = doc(std::string(1000, 'x'));
    // Builds n one-byte parts at even offsets, "0-0,2-2,4-4", so that none overlap and their total
    // stays below the size.
    auto ranges = [](int n) {
        std::string h = "bytes=";
        for (int i = 0; i < n; ++i) {
            h += (i ? "," : "") + std::to_string(i * 2) + "-" + std::to_string(i * 2);
        }
        return h;
    };
    // 100 is the last count accepted; the last part is 198-198, well inside the 1000 bytes.
    EXPECT_EQ(serve(Verb::get, {{"Range", ranges(100)}}, e).status(), 206u);
    auto many = serve(Verb::get, {{"Range", ranges(101)}}, e);
    EXPECT_EQ(many.status(), 200u);
    EXPECT_EQ(bodyOf(many).size(), 1000u);
    EXPECT_EQ(serve(Verb::get, {{"Range", ranges(5000)}}, e).status(), 200u);
    // Parts past the end count too: the bound is on the header, not on what it hits.
    auto small = doc("0123456789");
    // Only offsets 0, 2, 4, 6 and 8 hit the 10 bytes. The other 95 parts are dropped, and the
    // answer is still 206.
    EXPECT_EQ(serve(Verb::get, {{"Range", ranges(100)}}, small).status(), 206u);
    EXPECT_EQ(serve(Verb::get, {{"Range", ranges(101)}}, small).status(), 200u);
}

// A clock counting nanoseconds in 64 bits ends on 11 April 2262, a day before the first date here.
// Converting such a date to the clock's own type would wrap and reverse the comparison.
TEST(ServeContent, DatesOutsideTheClockAreReadNotOverflowed) {
    auto e = doc("hello");
    struct Case {
        const char* header;
        const char* date;
        unsigned status;
    };
    const Case cases[] = {
        {"If-Modified-Since", "Sat, 12 Apr 2262 00:00:00 GMT", 304},  // later than the file
        {"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT", 304},
        {"If-Modified-Since", "Thu, 01 Jan 1600 00:00:00 GMT", 200},  // earlier
        {"If-Unmodified-Since", "Sat, 12 Apr 2262 00:00:00 GMT", 200},
        {"If-Unmodified-Since", "Thu, 01 Jan 1600 00:00:00 GMT", 412},
        {"If-Modified-Since", "Sat, 12 Apr 226 00:00:00 GMT", 200},   // three digits: no date
        {"If-Modified-Since", "Sat, 31 Feb 2030 00:00:00 GMT", 200},  // no such day
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + ": " + c.date);
        EXPECT_EQ(serve(Verb::get, {{c.header, c.date}}, e).status(), c.status);
    }
    // If-Range needs the exact date, so a later one refuses the range and the whole entity is
    // sent.
    EXPECT_EQ(
        serve(Verb::get, {{"Range", "bytes=0-0"}, {"If-Range", "Sat, 12 Apr 2262 00:00:00 GMT"}}, e)
            .status(),
        200u);
}

TEST(ServeContent, MultipleRangesAreMultipart) {
    auto r = serve(Verb::get, {{"Range", "bytes=0-1,5-6"}}, doc("0123456789"));
    ASSERT_EQ(r.status(), 206u);
    std::string type(r.header()["Content-Type"]);
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
    // The boundary differs from run to run, so it is read back from the header to build the
    // expected body.
    std::string boundary = type.substr(type.find('=') + 1);
    std::string want =
        "--" + boundary +
        "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
        "\r\n--" +
        boundary +
        "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
        "\r\n--" +
        boundary + "--\r\n";
    EXPECT_EQ(bodyOf(r), want);
    // Content-Length was worked out before the body was written; this checks it against the full
    // text, delimiters included.
    EXPECT_EQ(r.header()["Content-Length"], std::to_string(want.size()));
}

TEST(ServeContent, Conditionals) {
    auto e = doc("hello");
    // Both texts are in whole seconds: same is the file's time without its 300 ms, and earlier is
    // one second before that.
    std::string same = httpDate(kModTime);
    std::string earlier = httpDate(kModTime - std::chrono::seconds(1));
    EXPECT_EQ(serve(Verb::get, {{"If-Modified-Since", same}}, e).status(), 304u);
    EXPECT_EQ(serve(Verb::get, {{"If-Modified-Since", earlier}}, e).status(), 200u);
    EXPECT_EQ(serve(Verb::get, {{"If-Unmodified-Since", earlier}}, e).status(), 412u);
    EXPECT_EQ(serve(Verb::get, {{"If-Unmodified-Since", same}}, e).status(), 200u);
    // If-Range with the current date honours the range, with another date or a tag sends all.
    EXPECT_EQ(serve(Verb::get, {{"Range", "bytes=0-0"}, {"If-Range", same}}, e).status(), 206u);
    EXPECT_EQ(serve(Verb::get, {{"Range", "bytes=0-0"}, {"If-Range", earlier}}, e).status(), 200u);
    EXPECT_EQ(serve(Verb::get, {{"Range", "bytes=0-0"}, {"If-Range", "\"tag\""}}, e).status(),
              200u);
    // Without a modification time there is no Last-Modified and no 304.
    auto timeless = serve(Verb::get, {{"If-Modified-Since", same}}, doc("x", false));
    EXPECT_EQ(timeless.status(), 200u);
    EXPECT_EQ(timeless.header().count("Last-Modified"), 0u);
}

TEST(ServeContent, HeadHasHeadersOnly) {
    auto r = serve(Verb::head, {}, doc("hello"));
    EXPECT_EQ(r.status(), 200u);
    EXPECT_EQ(r.header()["Content-Length"], "5");
    // Content-Length still gives the size of the body a GET would have had.
    EXPECT_TRUE(r.pieces().empty());
}

TEST(ContentType, ExtensionThenSniffing) {
    EXPECT_EQ(contentTypeByExtension("a/b/app.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(contentTypeByExtension("noext"), "");
    EXPECT_EQ(sniffContentType("<!DOCTYPE html><p>"), "text/html; charset=utf-8");
    EXPECT_EQ(sniffContentType("\x89PNG\r\n\x1a\n...."), "image/png");
    // The explicit length keeps the leading zero byte, which would otherwise end the literal at
    // once.
    EXPECT_EQ(sniffContentType(std::string("\x00\x01", 2)), "application/octet-stream");
    EXPECT_EQ(sniffContentType("plain words"), "text/plain; charset=utf-8");
}

TEST(AttachmentDisposition, TokenQuotedOrExtended) {
    struct Case {
        std::string_view name, want;
    };
    // One row for each form: a bare token, a quoted string with escaped quotes, the empty name,
    // which is quoted too, and UTF-8 names in percent-encoding.
    const Case cases[] = {
        {"report.pdf", "attachment; filename=report.pdf"},
        {"my file \"1\".txt", "attachment; filename=\"my file \\\"1\\\".txt\""},
        {"", "attachment; filename=\"\""},
        {"caf\xc3\xa9 menu.txt", "attachment; filename*=utf-8''caf%C3%A9%20menu.txt"},
        // Braces are no attr-char, so the extended form escapes them.
        {"\xc3\xa9{1}.txt", "attachment; filename*=utf-8''%C3%A9%7B1%7D.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attachmentDisposition(c.name), c.want) << c.name;
    }
}

TEST(HttpDate, RoundTripAndOtherForms) {
    // The same instant is read back from all three date forms HTTP recipients accept; the
    // two-digit year 94 must come out as 1994.
    auto t = std::chrono::system_clock::from_time_t(784111777);
    EXPECT_EQ(httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"),
              std::chrono::floor<std::chrono::seconds>(t));
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"),
              std::chrono::floor<std::chrono::seconds>(t));
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"),
              std::chrono::floor<std::chrono::seconds>(t));
    // Each text departs from a valid form in one respect, such as the number of digits in the year
    // or day, the hour 24 or the zone name.
    for (const char* bad :
         {"yesterday", "Sun, 06 Nov 994 08:49:37 GMT", "Sun, 06 Nov 19940 08:49:37 GMT",
          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun Nov  6 08:49:37 994"}) {
        EXPECT_FALSE(parseHttpDate(bad)) << bad;
    }
    // 9,223,372,800 seconds is just over the roughly 9,223,372,036 that fit in 64 bits of
    // nanoseconds, so the result must be counted in seconds.
    EXPECT_EQ(parseHttpDate("Sat, 12 Apr 2262 00:00:00 GMT")->time_since_epoch().count(),
              9'223'372'800LL);
}

}  // namespace
}  // namespace base::http
