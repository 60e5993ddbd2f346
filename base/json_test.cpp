#include "base/json.hpp"

#include "base/error.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace base::json {
namespace {

TEST(JsonEncode, EscapesAndOrder) {
    boost::json::object o;
    o.emplace("z", "<a&b>");
    o.emplace("a", boost::json::array{1, true, nullptr});
    o.emplace("ctl", std::string("\x01\n\t\"\\", 5));
    EXPECT_EQ(encode(o),
              "{\"z\":\"\\u003ca\\u0026b\\u003e\",\"a\":[1,true,null],\"ctl\":"
              "\"\\u0001\\n\\t\\\"\\\\\"}\n");
}

// Error messages quote with Go's escapes: the shared ones, then \x for other controls.
TEST(Quote, EscapesLikeGo) {
    // The explicit length of 11 keeps the trailing NUL, which a plain C string would lose.
    EXPECT_EQ(base::quote(std::string("a\"b\\\n\r\t\x01\x7f<\0", 11)),
              "\"a\\\"b\\\\\\n\\r\\t\\x01\\x7f<\\x00\"");
}

TEST(JsonEncode, Utf8HandlingAndLineSeparators) {
    EXPECT_EQ(encode(boost::json::value("é\xe2\x80\xa8")), "\"é\\u2028\"\n");
    EXPECT_EQ(encode(boost::json::value("\xe2\x80\xa9"), WriteOptions{false}),
              "\"\xe2\x80\xa9\"\n");
    // The literal is split because "\xffb" would be read as one hex escape; the lone 0xff is not
    // valid UTF-8 and becomes U+FFFD.
    EXPECT_EQ(encode(boost::json::value(std::string("a\xff"
                                                    "b"))),
              "\"a\\ufffdb\"\n");
}

// Plain runs are scanned eight bytes at a time: an escape anywhere in a word,
// in the bytes after the last whole word, or across the pieces a long text
// is escaped in, is still found.
TEST(JsonEncode, EscapesAtEveryPlace) {
    const std::string longRun(4095, 'x');
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"abcdefgh", "\"abcdefgh\""},
        {"abcdefgh<", "\"abcdefgh\\u003c\""},
        {"abc\"defghij", "\"abc\\\"defghij\""},
        {"abcdefghijklmno\x7f\x01", "\"abcdefghijklmno\x7f\\u0001\""},
        {"abcdefghi\\jklmnopq", "\"abcdefghi\\\\jklmnopq\""},
        {"caf\xc3\xa9 au lait, s'il vous pla\xc3\xaet", "\"caf\xc3\xa9 au lait, s'il vous pla\xc3\xaet\""},
        {"12345678>", "\"12345678\\u003e\""},
        {longRun + "&" + longRun, "\"" + longRun + "\\u0026" + longRun + "\""},
        {longRun + "\xe2\x80\xa8y", "\"" + longRun + "\\u2028y\""},
        {longRun + "\xe2\x80", "\"" + longRun + "\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) {
        std::string out = "[";
        appendString(out, c.in);
        EXPECT_EQ(out, "[" + c.want) << c.in.substr(0, 40);
        std::string room(maxStringSize(c.in.size()), '\0');
        room.resize(static_cast<std::size_t>(writeString(room.data(), c.in) - room.data()));
        EXPECT_EQ(room, c.want) << c.in.substr(0, 40);
    }
}

TEST(JsonEncode, SortedTable) {
    // Upper-case B (0x42) sorts before a (0x61).
    auto t = boost::json::parse(R"({"b":1,"B":2,"a":3})").as_object();
    std::string out;
    append(out, sortedObject(t));
    EXPECT_EQ(out, R"({"B":2,"a":3,"b":1})");
}

}  // namespace
}  // namespace base::json
