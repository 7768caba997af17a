#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/expression.h"

namespace corvilan {
namespace {

int64_t eval(const std::string& text, const FieldMap& fields = {}) { return compile_expression(text)->evaluate(fields); }

TEST(Expression, Values) {
    const FieldMap f{
        {"ihl", int64_t{5}},     {"a", int64_t{10}},
        {"b", int64_t{3}},       {"c", int64_t{2}},
        {"u", uint64_t{1} << 63}, {"d", 3.9},
        {"nd", -3.9},            {"s", std::string("12")},
        {"bytes", std::vector<uint8_t>{1, 2}}, {"max", std::numeric_limits<int64_t>::max()},
        {"min", std::numeric_limits<int64_t>::min()}, {"_x1", int64_t{7}},
    };
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {
        {"ihl * 4", 20},
        {"nothere * 4", 0},
        {"a - b - c", 5},
        {"2 + 3 * 4", 14},
        {"(2 + 3) * 4", 20},
        {"-a * b", -30},
        {"- - 5", 5},
        {"10 / 3", 3},
        {"-7 / 2", -3},
        {"7 / 0", 0},
        {"1 + 7 / 0", 1},
        {"a / (b - 3)", 0},
        {"s + 1", 1},
        {"bytes + 1", 1},
        {"u", std::numeric_limits<int64_t>::min()},
        {"d", 3},
        {"nd", -3},
        {"max + 1", std::numeric_limits<int64_t>::min()},
        {"min - 1", std::numeric_limits<int64_t>::max()},
        {"max * 2", -2},
        {"-min", std::numeric_limits<int64_t>::min()},
        {"min / -1", std::numeric_limits<int64_t>::min()},
        {"min / (0 - 1)", std::numeric_limits<int64_t>::min()},
        {" \t( a )\n", 10},
        {"_x1*2", 14},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"007", 7},
        // Beside the extreme quotient: an ordinary one by -1 is negated.
        {"7 / -1", -7},
        {"-a / (0 - 1)", 10},
    };
    for (const auto& c : cases) EXPECT_EQ(eval(c.text, f), c.value) << c.text;
}

TEST(Expression, DivisionEvaluatesRightFirstAndOnlyThatNodeIsZero) {
    EXPECT_EQ(eval("(3 + 4) / 0 * 5 + 2"), 2);
}

TEST(Expression, CompileErrors) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "Unexpected end of expression"},
        {"   ", "Unexpected end of expression"},
        {"a +", "Unexpected end of expression"},
        {"(a + b", "Missing closing parenthesis"},
        {"(a b)", "Missing closing parenthesis"},
        {"a + *b", "Unexpected character in expression: *"},
        {"$a", "Unexpected character in expression: $"},
        {"+5", "Unexpected character in expression: +"},
        {"a $ b", "Unexpected character in expression: a $ b"},
        {"a b", "Unexpected character in expression: a b"},
        {"3.5", "Unexpected character in expression: 3.5"},
        {"a)", "Unexpected character in expression: a)"},
        {"0x10", "Unexpected character in expression: 0x10"},
        // Input is quoted as whole UTF-8 characters; other bytes as \xHH.
        {"a + \xc3\xa9", "Unexpected character in expression: \xc3\xa9"},
        {"\xf0\x9f\x98\x80", "Unexpected character in expression: \xf0\x9f\x98\x80"},
        {"\xc3(", "Unexpected character in expression: \\xc3"},
        {"\xed\xa0\x80", "Unexpected character in expression: \\xed"},
        {"a \xff", "Unexpected character in expression: a \\xff"},
    };
    for (const auto& c : cases) {
        try {
            compile_expression(c.text);
            ADD_FAILURE() << "compiled: " << c.text;
        } catch (const std::out_of_range&) {
            ADD_FAILURE() << "out of range: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

TEST(Expression, LiteralOutOfRange) {
    try {
        compile_expression("1 + 9223372036854775808");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoll");
    }
}

TEST(Expression, DeepNestingIsRefusedNotOverflowed) {
    // Parentheses, signs and long left-folded chains all deepen the tree.
    const std::string parens = std::string(100000, '(') + "1" + std::string(100000, ')');
    EXPECT_THROW(compile_expression(parens), std::runtime_error);
    EXPECT_THROW(compile_expression(std::string(100000, '-') + "1"), std::runtime_error);
    std::string chain = "a";
    for (int i = 0; i < 100000; ++i) chain += "+a";
    EXPECT_THROW(compile_expression(chain), std::runtime_error);
    // Moderate depth compiles and evaluates.
    std::string ok = "a";
    for (int i = 0; i < 100; ++i) ok += "+a";
    EXPECT_EQ(eval(ok, {{"a", int64_t{1}}}), 101);
    EXPECT_EQ(eval(std::string(100, '(') + "2" + std::string(100, ')')), 2);
}

TEST(Expression, EvaluationDoesNotChangeTheMap) {
    FieldMap f{{"a", int64_t{1}}};
    auto e = compile_expression("a + b");
    EXPECT_EQ(e->evaluate(f), 1);
    EXPECT_EQ(f.size(), 1u);
}

}  // namespace
}  // namespace corvilan
