/*
 * Pins the exact bytes that the JSON writer and the error quoting produce, from escapes and member
 * order to invalid UTF-8.
 */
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

TEST(JsonEncode, SortedTable) {
    // Upper-case B (0x42) sorts before a (0x61).
    auto t = boost::json::parse(R"({"b":1,"B":2,"a":3})").as_object();
    std::string out;
    append(out, sortedObject(t));
    EXPECT_EQ(out, R"({"B":2,"a":3,"b":1})");
}

}  // namespace
}  // namespace base::json
