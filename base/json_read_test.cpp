#include "base/json_read.hpp"

#include <gtest/gtest.h>

namespace base::json {
namespace {

struct Fields {
    std::string name = "-";
    std::int64_t size = -1;
    std::optional<bool> on = true;
};

// What the table below reads: ok, then the fields as read.
std::string readAs(std::string_view text, const ReadRules& rules) {
    Fields f;
    const Member members[] = {field("name", f.name), field("size", f.size), field("on", f.on)};
    if (auto st = readDocument(text, members, rules); !st) {
        return "error";
    }
    return f.name + " " + std::to_string(f.size) + " " +
           (f.on ? (*f.on ? "true" : "false") : "unset");
}

TEST(ReadDocument, EachRule) {
    const ReadRules go;
    const ReadRules exact{.exactNames = true, .unknownRefused = true};
    const ReadRules noDuplicates{.duplicatesRefused = true};
    const ReadRules noUnknown{.unknownRefused = true};
    const ReadRules noNull{.nullRefused = true};
    const ReadRules firstValue{.trailingIgnored = true};
    struct Case {
        const char* text;
        const ReadRules& rules;
        const char* read;
    };
    const Case cases[] = {
        {R"({"name":"a","size":2,"on":false})", go, "a 2 false"},
        {R"({"NAME":"a","Size":2})", go, "a 2 true"},
        {R"({"NAME":"a"})", exact, "error"},
        {R"({"name":"a","name":"b"})", go, "b -1 true"},
        {R"({"name":"a","Name":"b"})", go, "b -1 true"},
        {R"({"name":"a","name":"b"})", noDuplicates, "error"},
        {R"({"name":"a","Name":"b"})", noDuplicates, "b -1 true"},
        {R"({"name":"a","x":{"name":1,"name":2}})", noDuplicates, "a -1 true"},
        {R"({"other":[1]})", go, "- -1 true"},
        {R"({"other":[1]})", noUnknown, "error"},
        {R"({"name":null,"size":null,"on":null})", go, "- -1 unset"},
        {R"({"name":null})", noNull, "error"},
        {R"({"name":["a"]})", go, "error"},
        {R"({"size":1.5})", go, "error"},
        {R"({"size":9223372036854775808})", go, "error"},
        {R"({"on":"true"})", go, "error"},
        {R"({"name":1,"name":"a"})", go, "a -1 true"},  // the parser keeps the later one
        {R"({"name":1,"NAME":"a"})", go, "error"},      // every member is read
        {R"({"name":"a"} )", go, "a -1 true"},
        {R"({"name":"a"} {})", go, "error"},
        {R"({"name":"a"} {})", firstValue, "a -1 true"},
        {R"({"name":"a")", firstValue, "error"},
        {R"([])", go, "error"},
        {"", go, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readAs(c.text, c.rules), c.read);
    }
}

TEST(ReadDocument, NestedObjectsAndErrors) {
    std::string domain;
    bool online = false;
    const Member members[] = {object("Net", {field("Domain", domain), field("Online", online)})};
    ASSERT_TRUE(readDocument(R"({"net":{"domain":"d","ONLINE":true}})", members));
    EXPECT_EQ(domain, "d");
    EXPECT_TRUE(online);
    EXPECT_EQ(readDocument(R"({"Net":{"Online":1}})", members).error().message(),
              "json: cannot unmarshal into field Online of type bool");
    EXPECT_EQ(readDocument(R"({"Net":[]})", members).error().message(),
              "json: cannot unmarshal into field Net of type object");
}

}  // namespace
}  // namespace base::json
