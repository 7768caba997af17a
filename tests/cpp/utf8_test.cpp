#include <gtest/gtest.h>

#include <string>

#include "engine/utf8.h"

namespace corvilan {
namespace {

std::string s(const std::string& in) { return sanitize_utf8(in); }

TEST(SanitizeUtf8, ValidTextUnchanged) {
    for (const char* t : {"", "plain ascii", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf",
                          "\xf4\x8f\xbf\xbf", "back\\slash"}) {
        EXPECT_EQ(s(t), t);
        EXPECT_TRUE(is_valid_utf8(reinterpret_cast<const uint8_t*>(t), std::char_traits<char>::length(t)));
    }
}

TEST(SanitizeUtf8, InvalidBytesEscaped) {
    // RFC 3629, section 4: overlongs, surrogates, code points above
    // U+10FFFF, lone continuations and cut sequences are all invalid.
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"\xff", "\\xff"},
        {"a\x80z", "a\\x80z"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xc1\xbf", "\\xc1\\xbf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xe2\x82" "A", "\\xe2\\x82A"},
        {"\xc3(", "\\xc3("},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s(c.in), c.out);
        EXPECT_FALSE(is_valid_utf8(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()));
    }
    EXPECT_EQ(s(std::string("\x00\xff", 2)), std::string("\x00\\xff", 5));
}

// Error texts are C strings: the quoting of input in them also escapes NUL.
TEST(QuoteInput, SanitizedWithNulEscaped) {
    EXPECT_EQ(quote_input("caf\xc3\xa9/\xff"), "caf\xc3\xa9/\\xff");
    EXPECT_EQ(quote_input(std::string("a\0zzz", 5)), "a\\x00zzz");
    EXPECT_EQ(quote_input(std::string("\0\xc3\0", 3)), "\\x00\\xc3\\x00");
    EXPECT_EQ(quote_input(""), "");
    // Packet text keeps its NUL bytes: only error texts escape them.
    EXPECT_EQ(sanitize_utf8(std::string_view("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace corvilan
