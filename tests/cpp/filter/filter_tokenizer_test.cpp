/*
 * Table-driven checks of tokenize_filter. Each accepted text must give exactly the listed tokens,
 * in text order, with the expected numeric types and lowered texts. Each rejected text must throw
 * std::runtime_error with the exact message listed. Embedded NUL bytes must be reported in escaped
 * form. The describe helper only formats what the tokenizer returned, for failure output.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "filter/filter_token.h"

namespace corvilan::filter {
namespace {

// An empty tokens vector means the text must yield no tokens at all, as with empty or
// whitespace-only input.
struct TokenCase {
    const char* text;
    std::vector<FilterToken> tokens;
};

// Each token becomes "type:'text' " with a trailing space, so {5, "tcp"} prints as "5:'tcp' ".
std::string describe(const std::vector<FilterToken>& tokens) {
    std::string out;
    for (const FilterToken& t : tokens) out += std::to_string(t.type) + ":'" + t.text + "' ";
    return out;
}

TEST(FilterTokenizer, TokensInTextOrder) {
    const TokenCase cases[] = {
        {"", {}},
        {"   \t\n ", {}},
        {"TCP and Port 443", {{5, "tcp"}, {2, "and"}, {15, "port"}, {27, "443"}}},
        {"(not udp)or(icmp)", {{0, "("}, {4, "not"}, {6, "udp"}, {1, ")"}, {3, "or"}, {0, "("}, {7, "icmp"}, {1, ")"}}},
        {"ICMPv6 arp ip ipv6 host src dst", {{8, "icmpv6"}, {9, "arp"}, {10, "ip"}, {11, "ipv6"}, {12, "host"},
                                             {13, "src"}, {14, "dst"}}},
        {"tls http dns dhcp dhcpv6 vlan gre vxlan mpls",
         {{16, "tls"}, {17, "http"}, {18, "dns"}, {19, "dhcp"}, {20, "dhcpv6"}, {21, "vlan"}, {22, "gre"},
          {23, "vxlan"}, {24, "mpls"}}},
        {"10.0.0.1", {{25, "10.0.0.1"}}},
        {"300.1.1.1", {{25, "300.1.1.1"}}},
        {"1..2.3", {{25, "1..2.3"}}},
        {"fe80::1", {{26, "fe80::1"}}},
        {"::1", {{26, "::1"}}},
        {"2001:db8::1", {{26, "2001:db8::1"}}},
        {"FE80::ABCD", {{26, "fe80::abcd"}}},
        {"1:2", {{26, "1:2"}}},
        {"host 10.0.0.1)", {{12, "host"}, {25, "10.0.0.1"}, {1, ")"}}},
        {"port 0443", {{15, "port"}, {27, "0443"}}},
        // A number's run may hold hex letters; the number stops at the digits.
        {"12 ab12:: 7", {{27, "12"}, {26, "ab12::"}, {27, "7"}}},
    };
    for (const TokenCase& c : cases) {
        const std::vector<FilterToken> got = tokenize_filter(c.text);
        // The size is asserted before indexing, because c.tokens[i] would run out of range on a
        // mismatch. ASSERT_EQ returns from the whole test, so later cases go unchecked after the
        // first size mismatch.
        ASSERT_EQ(got.size(), c.tokens.size()) << c.text << " -> " << describe(got);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, c.tokens[i].type) << c.text << " token " << i;
            EXPECT_EQ(got[i].text, c.tokens[i].text) << c.text << " token " << i;
        }
    }
}

// One rejected input and the full what() text it must produce.
struct ErrorCase {
    const char* text;
    std::string message;
};

TEST(FilterTokenizer, ErrorTexts) {
    // Three message forms appear. A character no token starts gives "Unexpected character". A
    // dotted run without exactly three dots gives "Invalid token", quoting the whole run. A
    // lowered word outside the keyword set gives "Unknown keyword". When a word is cut short by an
    // IPv6 read, the rest of the word is the one reported.
    const ErrorCase cases[] = {
        {"tcp&&udp", "Unexpected character in filter: &"},
        {"!tcp", "Unexpected character in filter: !"},
        {"10.0.1", "Invalid token in filter: 10.0.1"},
        {"1.2", "Invalid token in filter: 1.2"},
        {"1.2.3.4.5", "Invalid token in filter: 1.2.3.4.5"},
        {"1.2.3.4.5abc", "Invalid token in filter: 1.2.3.4.5abc"},
        {"port:443", "Unexpected character in filter: :"},
        // A word that starts with a hex letter and meets ':' is read as an
        // IPv6 literal, which may end inside the word.
        {"arp:", "Unknown keyword: rp"},
        {"ip:", "Unexpected character in filter: :"},
        {"dst:1.2.3.4", "Unknown keyword: st"},
        {"12ab", "Unknown keyword: ab"},
        {"smtp", "Unknown keyword: smtp"},
        {"TCP and SMTP", "Unknown keyword: smtp"},
        {"tcp_x", "Unknown keyword: tcp_x"},
        {"XYZ", "Unknown keyword: xyz"},  // every capital lowered, Z included
        {"g:", "Unknown keyword: g"},
        // One whole UTF-8 character is quoted; a byte that starts none as \xHH.
        {"tcp \xc3\xa9", "Unexpected character in filter: \xc3\xa9"},
        {"\xe2\x82\xac", "Unexpected character in filter: \xe2\x82\xac"},
        {"\xf0\x9f\x98\x80 tcp", "Unexpected character in filter: \xf0\x9f\x98\x80"},
        {"\xff", "Unexpected character in filter: \\xff"},
        {"\xc3", "Unexpected character in filter: \\xc3"},
        {"\xa9\xa9", "Unexpected character in filter: \\xa9"},
        {"\xed\xa0\x80", "Unexpected character in filter: \\xed"},  // a UTF-16 surrogate is no character
    };
    for (const ErrorCase& c : cases) {
        // ADD_FAILURE records the miss but lets the loop go on to the next case. Only
        // std::runtime_error is caught, so any other exception type ends the test.
        try {
            tokenize_filter(c.text);
            ADD_FAILURE() << c.text << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.text;
        }
    }
}

// Quoted as \x00: an exception's text is a C string that NUL would cut.
TEST(FilterTokenizer, EmbeddedNulIsAnUnexpectedCharacter) {
    // The explicit length 7 keeps the NUL and "udp". Built from a plain C string, the text would
    // stop at "tcp" and tokenize without error.
    const std::string text("tcp\0udp", 7);
    try {
        tokenize_filter(text);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // what() returns a C string, so it is wrapped to compare contents rather than pointers.
        EXPECT_EQ(std::string(e.what()), "Unexpected character in filter: \\x00");
    }
}

}  // namespace
}  // namespace corvilan::filter
