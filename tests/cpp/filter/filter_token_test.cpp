/*
 * Checks that filter_end_token() returns the one global end token, typed kTokenEnd with empty
 * text.
 */
#include <gtest/gtest.h>

#include "filter/filter_token.h"

namespace corvilan::filter {

TEST(FilterEndToken, BuiltWithoutBindings) {
    const FilterToken& end = filter_end_token();
    EXPECT_EQ(end.type, kTokenEnd);
    EXPECT_TRUE(end.text.empty());
    EXPECT_EQ(&end, g_filter_end_token);
}

}  // namespace corvilan::filter
