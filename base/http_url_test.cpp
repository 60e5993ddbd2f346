/*
 * Compares percent encoding and decoding with expected texts. The named sets are tried on each of
 * the 256 byte values, with the expectation built from listed characters and snprintf,
 * independently of the CharSet tables. Further tables cover whole strings and malformed escapes,
 * and the last test feeds the encoder's output back through the matching decoder.
 */
#include "base/http_url.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace base::http {
namespace {

constexpr std::string_view kAlnum =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string escaped(unsigned char c) {
    // Room for "%", two digits and the NUL that snprintf adds; the width of 2 pads byte 7 to
    // "%07".
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    return buf;
}

TEST(PercentEncode, EachSetKeepsItsCharactersRaw) {
    struct Case {
        const char* name;
        CharSet set;
        std::string keeps;  // besides letters and digits
        bool plus;          // a space becomes "+"
    };
    const Case cases[] = {
        {"unreserved", kUnreserved, "-._~", false},
        {"query component", kQueryComponent, "-._~", true},
        {"path segment", kPathSegment, "-._~$&+:=@", false},
        {"path", kPath, "-._~$&+:=@,/;", false},
        {"attr-char", kAttrChar, "!#$&+-.^_`|~", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string keeps = std::string(kAlnum) + c.keeps;
        for (unsigned b = 0; b < 256; ++b) {
            auto ch = static_cast<char>(b);
            std::string want = escaped(static_cast<unsigned char>(b));
            // Searching a std::string does not find its terminator, so byte 0 is correctly
            // expected as "%00".
            if (keeps.find(ch) != std::string::npos) {
                want = std::string(1, ch);
            } else if (b == ' ' && c.plus) {
                want = "+";
            }
            // The explicit length of 1 lets a NUL byte through as input.
            EXPECT_EQ(percentEncode(std::string_view(&ch, 1), c.set), want) << "byte " << b;
        }
    }
}

TEST(PercentEncode, Texts) {
    struct Case {
        std::string_view in;
        CharSet set;
        std::string_view want;
    };
    // "%" is itself escaped, so text that already holds "%2e" comes out as "%252e". The input
    // starting with a NUL needs its length given, or it would be read as empty.
    const Case cases[] = {
        {"", kPath, ""},
        {"caf\xc3\xa9 menu.txt", kAttrChar, "caf%C3%A9%20menu.txt"},
        {"a b&c=d", kQueryComponent, "a+b%26c%3Dd"},
        {"dir/file 1", kPathSegment, "dir%2Ffile%201"},
        {"/a b/%2e;x", kPath, "/a%20b/%252e;x"},
        {std::string_view("\0\x7f\xff", 3), kUnreserved, "%00%7F%FF"},
        // Sets combine: every byte of ASCII except a few, and one more raw.
        {"%<a>\x80", CharSet::range(0, 0x7f) - CharSet("<>"), "%%3Ca%3E%80"},
        {"{x}", kAttrChar + CharSet("{}"), "{x}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percentEncode(c.in, c.set), c.want);
        // The text already in place shows that appending leaves it untouched.
        std::string appended = "head:";
        appendPercentEncoded(appended, c.in, c.set);
        EXPECT_EQ(appended, "head:" + std::string(c.want));
    }
}

TEST(PercentDecode, QueryAndPathForms) {
    struct Case {
        std::string_view in;
        std::optional<std::string> query;  // percentDecode
        std::optional<std::string> path;   // pathUnescape
    };
    // In "%%41" the first "%" is followed by "%4", which is no pair of hexadecimal digits, so the
    // whole text is refused even though "%41" alone is valid.
    const Case cases[] = {
        {"", "", ""},
        {"a+b%20c", "a b c", "a+b c"},
        {"%2B%2b", "++", "++"},
        {"%C3%A9", "\xc3\xa9", "\xc3\xa9"},
        {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
        {"\xff raw", "\xff raw", "\xff raw"},
        {"%", std::nullopt, std::nullopt},
        {"a%4", std::nullopt, std::nullopt},
        {"%4g", std::nullopt, std::nullopt},
        {"%%41", std::nullopt, std::nullopt},
        {"ok%41%", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percentDecode(c.in), c.query);
        EXPECT_EQ(pathUnescape(c.in), c.path);
        EXPECT_EQ(validEscapes(c.in), c.path.has_value());
    }
}

TEST(PercentDecode, UndoesEncode) {
    std::string all;
    for (unsigned b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    // Each set must be paired with its own decoder. The query form writes a blank as "+" and a
    // plus as "%2B", whereas the path form keeps "+" raw, which percentDecode would turn into a
    // blank.
    EXPECT_EQ(percentDecode(percentEncode(all, kQueryComponent)), all);
    EXPECT_EQ(pathUnescape(percentEncode(all, kPathSegment)), all);
}

}  // namespace
}  // namespace base::http
