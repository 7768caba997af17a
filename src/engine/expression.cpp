#include "engine/expression.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/utf8.h"

namespace corvilan {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int subtree_depth(const ExprNode* n) { return n ? n->depth : 0; }

void set_depth(ExprNode& n) {
    const int l = subtree_depth(n.left.get());
    const int r = subtree_depth(n.right.get());
    n.depth = 1 + (l > r ? l : r);
    if (n.depth > kMaxExpressionDepth) throw std::runtime_error("Expression nested too deeply");
}

int64_t wrap_add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wrap_sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wrap_mul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

int64_t eval(const ExprNode& n, const FieldMap& fields) {
    switch (n.kind) {
        case ExprNode::Kind::number:
            return n.value;
        case ExprNode::Kind::field: {
            auto it = fields.find(n.field_name);
            if (it == fields.end()) return 0;
            if (const int64_t* v = std::get_if<int64_t>(&it->second)) return *v;
            return field_value_to_int64(it->second);
        }
        case ExprNode::Kind::add:
            return wrap_add(eval(*n.left, fields), eval(*n.right, fields));
        case ExprNode::Kind::sub:
            return wrap_sub(eval(*n.left, fields), eval(*n.right, fields));
        case ExprNode::Kind::mul:
            return wrap_mul(eval(*n.left, fields), eval(*n.right, fields));
        case ExprNode::Kind::div: {
            const int64_t d = eval(*n.right, fields);
            if (d == 0) return 0;
            const int64_t a = eval(*n.left, fields);
            // INT64_MIN / -1 overflows; it wraps to INT64_MIN like the negation.
            if (d == -1) return wrap_sub(0, a);
            return a / d;
        }
        case ExprNode::Kind::negate:
            return wrap_sub(0, eval(*n.left, fields));
    }
    return 0;
}

}  // namespace

int64_t CompiledExpression::evaluate(const FieldMap& fields) const {
    if (!root) return 0;
    return eval(*root, fields);
}

void ExpressionParser::skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
}

void ExpressionParser::enter() {
    if (++nesting_ > kMaxExpressionDepth) throw std::runtime_error("Expression nested too deeply");
}

std::unique_ptr<ExprNode> ExpressionParser::binary(ExprNode::Kind kind, std::unique_ptr<ExprNode> l,
                                                   std::unique_ptr<ExprNode> r) {
    auto n = std::make_unique<ExprNode>();
    n->kind = kind;
    n->left = std::move(l);
    n->right = std::move(r);
    set_depth(*n);
    return n;
}

std::unique_ptr<ExprNode> ExpressionParser::parse_expr() {
    enter();
    auto left = parse_term();
    for (;;) {
        skip_blanks();
        if (pos_ >= text_.size()) break;
        const char c = text_[pos_];
        if (c != '+' && c != '-') break;
        ++pos_;
        auto right = parse_term();
        left = binary(c == '+' ? ExprNode::Kind::add : ExprNode::Kind::sub, std::move(left), std::move(right));
    }
    leave();
    return left;
}

std::unique_ptr<ExprNode> ExpressionParser::parse_term() {
    auto left = parse_unary();
    for (;;) {
        skip_blanks();
        if (pos_ >= text_.size()) break;
        const char c = text_[pos_];
        if (c != '*' && c != '/') break;
        ++pos_;
        auto right = parse_unary();
        left = binary(c == '*' ? ExprNode::Kind::mul : ExprNode::Kind::div, std::move(left), std::move(right));
    }
    return left;
}

std::unique_ptr<ExprNode> ExpressionParser::parse_unary() {
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '-') {
        ++pos_;
        enter();
        auto operand = parse_unary();
        leave();
        auto n = std::make_unique<ExprNode>();
        n->kind = ExprNode::Kind::negate;
        n->left = std::move(operand);
        set_depth(*n);
        return n;
    }
    return parse_primary();
}

std::unique_ptr<ExprNode> ExpressionParser::parse_primary() {
    skip_blanks();
    if (pos_ >= text_.size()) throw std::runtime_error("Unexpected end of expression");
    const char c = text_[pos_];
    if (c == '(') {
        ++pos_;
        auto inner = parse_expr();
        skip_blanks();
        if (pos_ >= text_.size() || text_[pos_] != ')') throw std::runtime_error("Missing closing parenthesis");
        ++pos_;
        return inner;
    }
    if (is_digit(c)) {
        const size_t start = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        auto n = std::make_unique<ExprNode>();
        n->kind = ExprNode::Kind::number;
        // Out of the signed 64-bit range: std::out_of_range("stoll").
        n->value = std::stoll(text_.substr(start, pos_ - start), nullptr, 10);
        return n;
    }
    if (is_letter(c) || c == '_') {
        const size_t start = pos_;
        while (pos_ < text_.size() && (is_letter(text_[pos_]) || is_digit(text_[pos_]) || text_[pos_] == '_')) ++pos_;
        auto n = std::make_unique<ExprNode>();
        n->kind = ExprNode::Kind::field;
        n->field_name = text_.substr(start, pos_ - start);
        return n;
    }
    // The whole character when the byte starts a valid UTF-8 sequence.
    const size_t k = utf8_sequence_length(reinterpret_cast<const uint8_t*>(text_.data()) + pos_, text_.size() - pos_);
    throw std::runtime_error("Unexpected character in expression: " +
                             quote_input(std::string_view(text_).substr(pos_, k == 0 ? 1 : k)));
}

std::shared_ptr<const CompiledExpression> compile_expression(const std::string& text) {
    ExpressionParser parser(text);
    parser.skip_blanks();
    auto root = parser.parse_expr();
    parser.skip_blanks();
    if (parser.pos() < text.size())
        throw std::runtime_error("Unexpected character in expression: " + quote_input(text));
    return std::make_shared<const CompiledExpression>(std::move(root));
}

}  // namespace corvilan
