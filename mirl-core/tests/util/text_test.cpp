#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mirl_core::text {
namespace {

using namespace std::string_view_literals;

TEST(Text, Utf8IsCheckedAsRfc3629HasIt) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
        {"\xFF", false},                                 // never a lead byte
        {"\xC0\xAF", false},                             // overlong "/"
        {"\xE0\x80\xAF", false},                         // overlong, three bytes
        {"\xED\xA0\x80", false},                         // a surrogate
        {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
        {"a\xE2\x82", false},                            // cut short at the end
        {"\x80", false},                                 // a stray continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_utf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
    }
}

TEST(Text, LossyDecodingReplacesEachMaximalBrokenPartOnce) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string_view in;
        std::string out;
    };
    const Case cases[] = {
        {"ok \xC3\xA9", "ok \xC3\xA9"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        // A sequence cut short is one replacement, whatever its length.
        {"\xE2\x82x", fffd + "x"},
        {"\xF0\x9F\x98", fffd},
        // Each byte that cannot continue starts over.
        {"\xC0\xAF", fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(std::string(c.in));
        EXPECT_TRUE(is_utf8(utf8_lossy(c.in)));
    }
}

TEST(Text, WhiteSpaceIsUnicodesAndIsTrimmedByWholeCharacters) {
    // U+00A0, U+2003, U+3000, U+0085 are white space; U+200B (zero width) is not.
    EXPECT_EQ(trim_white_space(" \t\xC2\xA0x y\xE2\x80\x83\xE3\x80\x80\xC2\x85"), "x y");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");
    EXPECT_EQ(trim_white_space("\n\r\v\f"), "");
    // A broken byte is text, not space; the space after it still goes.
    EXPECT_EQ(trim_white_space("\xE2 "), "\xE2");
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank("\xE1\x9A\x80\xE2\x80\xA8"));
    EXPECT_FALSE(is_blank(" . "));
    EXPECT_EQ(white_space_at("\xE2\x81\x9Fz"), 3u);
    EXPECT_EQ(white_space_at("z "), 0u);
    EXPECT_EQ(white_space_at(""), 0u);
}

TEST(Text, FormEncodingIsTheBrowsersForm) {
    EXPECT_EQ(form_encode("a-b_c.d*e ~/?&=+%\xC3\xA9"), "a-b_c.d*e+%7E%2F%3F%26%3D%2B%25%C3%A9");
    std::string out = "x=";
    append_form_encoded(out, "1 2");
    EXPECT_EQ(out, "x=1+2");

    EXPECT_EQ(form_decode("a+b%2Fc%C3%A9"), "a b/c\xC3\xA9");
    // A "%" that starts no escape stays; bytes that are not UTF-8 come through.
    EXPECT_EQ(form_decode("100%+%zz%4"), "100% %zz%4");
    EXPECT_EQ(form_decode("%FF"), "\xFF");
    EXPECT_EQ(form_decode(form_encode("a b&c=\xE2\x82\xAC")), "a b&c=\xE2\x82\xAC");
}

TEST(Text, HexDigitsInEitherCase) {
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
                 {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
                 {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xC3', -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(hex_value(c.c), c.value) << int(static_cast<unsigned char>(c.c));
    }
}

}  // namespace
}  // namespace mirl_core::text
