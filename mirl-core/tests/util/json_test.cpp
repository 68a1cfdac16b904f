/*
 * Tests the core's JSON layer over Boost.JSON. `parse` and `parse_traced` refuse malformed text,
 * numbers that overflow to infinity, and nesting deeper than `max_depth`. A repeated key keeps its
 * last value in the first key's place. `parse_traced` also reports the repeated keys of each
 * object by JSON Pointer. `append_quoted` must write strings exactly as `boost::json::serialize`
 * does.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

namespace mirl_core::json {
namespace {

// 1e400 and 1e999 overflow a double to infinity, which JSON cannot write back, so they are refused
// like syntax errors.
TEST(JsonParse, RefusesWhatCouldNotBeWrittenBackOrIsMalformed) {
    const char* bad[] = {
        "1e400",
        "[1,-1e400]",
        "{\"a\":{\"b\":1e999}}",  // not finite
        "",
        "{",
        "[1,]",
        "{\"a\":1} x",
        "nul",
        "{\"a\":1,}",
        "\"\\x\"",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(parse(text).has_value()) << text;
        EXPECT_FALSE(parse_traced(text).has_value()) << text;
    }
}

TEST(JsonParse, AcceptsOrdinaryDocuments) {
    auto v = parse(" {\"a\":[1,2.5,\"x\",null,true],\"b\":18446744073709551615} ");
    ASSERT_TRUE(v.has_value());
    // Boost writes 2.5 as "2.5E0". The largest unsigned 64-bit value survives unchanged rather
    // than becoming a double.
    EXPECT_EQ(boost::json::serialize(*v),
              "{\"a\":[1,2.5E0,\"x\",null,true],\"b\":18446744073709551615}");
}

TEST(JsonParse, NestingLimit) {
    // 128 levels must parse and `max_depth + 1` must not, so the test assumes `max_depth` is at
    // least 128.
    std::string deep_ok(128, '['), deep_bad(max_depth + 1, '[');
    deep_ok += std::string(128, ']');
    deep_bad += std::string(max_depth + 1, ']');
    EXPECT_TRUE(parse(deep_ok).has_value());
    EXPECT_FALSE(parse(deep_bad).has_value());
    EXPECT_FALSE(parse_traced(deep_bad).has_value());
}

TEST(JsonParse, DuplicateKeepsLastValueAtFirstPlace) {
    auto v = parse("{\"a\":1,\"b\":2,\"a\":3}");
    ASSERT_TRUE(v.has_value());
    // "a" stays in first place but holds 3, the later value.
    EXPECT_EQ(boost::json::serialize(*v), "{\"a\":3,\"b\":2}");
}

TEST(JsonParseTraced, ReportsRepeatedKeysByPointer) {
    auto t = parse_traced(
        "{\"id\":1,\"id\":2,\"x\":{\"k\":1,\"k\":2},\"arr\":[{},{\"q\":1,\"q\":1}],"
        "\"a/b~\":{\"z\":0,\"z\":0},\"ok\":{\"k\":1}}");
    ASSERT_TRUE(t.has_value());
    // `duplicates` maps an object's pointer to the set of keys repeated in it. The root is "", an
    // array element is addressed by index ("/arr/1"), and "/" and "~" in a key become "~1" and
    // "~0". "ok" has no repeated key, so exactly four entries appear.
    const auto& d = t->duplicates;
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d.at(""), std::set<std::string>{"id"});
    EXPECT_EQ(d.at("/x"), std::set<std::string>{"k"});
    EXPECT_EQ(d.at("/arr/1"), std::set<std::string>{"q"});
    EXPECT_EQ(d.at("/a~1b~0"), std::set<std::string>{"z"});
    EXPECT_EQ(boost::json::serialize(t->value.at("x")), "{\"k\":2}");
}

// The core's writers must give the texts Boost.JSON gives, whatever the text:
// escapes at every place around the eight-byte steps, every control byte.
TEST(JsonWrite, QuotedTextsAgreeWithBoostByteForByte) {
    std::vector<std::string> texts = {"",
                                      "plain",
                                      "exactly8",
                                      "sixteen bytes ok",
                                      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                      "\x7f del is plain"};
    // Each special byte is placed at every offset of a 20-byte text, then paired with a second
    // copy 9 bytes on. This covers escapes on both sides of every eight-byte boundary.
    for (char special : {'"', '\\', '\n', '\t', '\x01', '\x1f', '\0', '\b', '\f', '\r'}) {
        for (std::size_t at = 0; at < 20; ++at) {
            std::string s(20, 'a');
            s[at] = special;
            texts.push_back(s);
            s[(at + 9) % 20] = special;
            texts.push_back(s);
        }
    }
    // Every control byte sits at offset 7, the last byte of the first eight-byte block.
    for (int c = 0; c < 0x20; ++c)
        texts.push_back("0123456" + std::string(1, static_cast<char>(c)) + "89abcdef");
    for (const auto& t : texts) {
        std::string out;
        append_quoted(out, t);
        EXPECT_EQ(out, boost::json::serialize(boost::json::string_view(t.data(), t.size())))
            << ::testing::PrintToString(t);
    }
}

}  // namespace
}  // namespace mirl_core::json
