// Tokens of the filter language and the process-wide end-of-input token.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvilan::filter {

// Token type numbers are fixed by the language's token table (28 = end).
enum FilterTokenType : int32_t {
    kTokenOpenParen = 0,
    kTokenCloseParen = 1,
    kTokenAnd = 2,
    kTokenOr = 3,
    kTokenNot = 4,
    kTokenTcp = 5,
    kTokenUdp = 6,
    kTokenIcmp = 7,
    kTokenIcmpv6 = 8,
    kTokenArp = 9,
    kTokenIp = 10,
    kTokenIpv6 = 11,
    kTokenHost = 12,
    kTokenSrc = 13,
    kTokenDst = 14,
    kTokenPort = 15,
    kTokenTls = 16,
    kTokenHttp = 17,
    kTokenDns = 18,
    kTokenDhcp = 19,
    kTokenDhcpv6 = 20,
    kTokenVlan = 21,
    kTokenGre = 22,
    kTokenVxlan = 23,
    kTokenMpls = 24,
    kTokenIPv4Literal = 25,
    kTokenIPv6Literal = 26,
    kTokenNumber = 27,
    kTokenEnd = 28,
};

struct FilterToken {
    int32_t type = 0;
    std::string text;
};

// The filter text as tokens in text order, or a std::runtime_error with the
// tokenizer's texts ("Unknown keyword: ", "Unexpected character in filter: ",
// "Invalid token in filter: ").
std::vector<FilterToken> tokenize_filter(const std::string& text);

// Built once at load (the bindings' start-up calls build_filter_end_token
// before anything else); the parser hands out copies past the last token.
extern FilterToken* g_filter_end_token;

void build_filter_end_token();
void destroy_filter_end_token();

// The end token, built on first use when no start-up code ran (the filter's
// own C++ tests link without the bindings).
const FilterToken& filter_end_token();

}  // namespace corvilan::filter
