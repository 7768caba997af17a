// Tokens of the filter language and the process-wide end-of-input token.
#pragma once

#include <string>

namespace corvilan::filter {

// Token type numbers are fixed by the language's token table (28 = end).
struct FilterToken {
    int type = 0;
    std::string text;
};

constexpr int kTokenEnd = 28;

// Built once at load (the bindings' start-up calls build_filter_end_token
// before anything else); the parser hands out copies past the last token.
extern FilterToken* g_filter_end_token;

void build_filter_end_token();
void destroy_filter_end_token();

// The end token, built on first use when no start-up code ran (the filter's
// own C++ tests link without the bindings).
const FilterToken& filter_end_token();

}  // namespace corvilan::filter
