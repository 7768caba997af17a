// Filter text to tokens. Keywords only (no "&&" or "!"), parentheses, IPv4
// and IPv6 literals and decimal numbers; case-insensitive (ASCII).
#include <stdexcept>
#include <string_view>

#include "engine/utf8.h"
#include "filter/filter_token.h"

namespace corvilan::filter {

namespace {

struct Keyword {
    std::string_view word;
    FilterTokenType type;
};

// Searched linearly for each word; the entries are lowercase because tokenize_filter lowers its
// input first.
constexpr Keyword kKeywords[] = {
    {"and", kTokenAnd}, {"or", kTokenOr},       {"not", kTokenNot},       {"tcp", kTokenTcp},
    {"udp", kTokenUdp}, {"icmp", kTokenIcmp},   {"icmpv6", kTokenIcmpv6}, {"arp", kTokenArp},
    {"ip", kTokenIp},   {"ipv6", kTokenIpv6},   {"host", kTokenHost},     {"src", kTokenSrc},
    {"dst", kTokenDst}, {"port", kTokenPort},   {"tls", kTokenTls},       {"http", kTokenHttp},
    {"dns", kTokenDns}, {"dhcp", kTokenDhcp},   {"dhcpv6", kTokenDhcpv6}, {"vlan", kTokenVlan},
    {"gre", kTokenGre}, {"vxlan", kTokenVxlan}, {"mpls", kTokenMpls},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
// Lowercase hex only, which suffices because the input is lowered before scanning.
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
// Digits and '_' belong to a word, so 'ipv6' and 'icmpv6' scan as single words.
bool is_word(char c) { return is_lower(c) || is_digit(c) || c == '_'; }

// Returns the first index from p whose character fails pred, or s.size() when all the rest pass.
template <typename Pred>
size_t run_end(const std::string& s, size_t p, Pred pred) {
    while (p < s.size() && pred(s[p])) ++p;
    return p;
}

size_t ipv6_run_end(const std::string& s, size_t p) {
    // Hex digits and colons only, so an IPv6 literal ends at the first other character.
    return run_end(s, p, [](char c) { return is_hex(c) || c == ':'; });
}

// The whole UTF-8 character at p, or \xHH for a byte that starts none (and
// for NUL), so the message stays valid text for Python and is not cut short.
[[noreturn]] void unexpected_character(const std::string& s, size_t p) {
    const auto* at = reinterpret_cast<const uint8_t*>(s.data()) + p;
    size_t n = utf8_sequence_length(at, s.size() - p);
    // A byte that starts no sequence is quoted on its own.
    if (n == 0) n = 1;
    throw std::runtime_error("Unexpected character in filter: " + quote_input(std::string_view(s.data() + p, n)));
}

}  // namespace

std::vector<FilterToken> tokenize_filter(const std::string& text) {
    // ASCII letters are lowered on a copy, so 'TCP' and 'tcp' give the same token and token texts
    // are lowercase.
    std::string s = text;
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::vector<FilterToken> tokens;
    size_t p = 0;
    while (p < s.size()) {
        const char c = s[p];
        if (is_space(c)) {
            ++p;
            continue;
        }
        if (c == '(' || c == ')') {
            tokens.push_back({c == '(' ? kTokenOpenParen : kTokenCloseParen, std::string(1, c)});
            ++p;
            continue;
        }
        if (is_lower(c)) {
            const size_t end = run_end(s, p, is_word);
            // 'fe80::1' starts like a word; the literal may end inside it.
            if (end < s.size() && s[end] == ':' && is_hex(c)) {
                // For 'fe80::1' the word scan stops at 'fe80' before the colon, and since 'f' is a
                // hex digit the text is rescanned from p as the literal 'fe80::1'.
                const size_t lit = ipv6_run_end(s, p);
                tokens.push_back({kTokenIPv6Literal, s.substr(p, lit - p)});
                p = lit;
                continue;
            }
            const std::string_view word(s.data() + p, end - p);
            const Keyword* found = nullptr;
            for (const Keyword& k : kKeywords) {
                if (k.word == word) found = &k;
            }
            // The whole word must match: 'tcpx' is an unknown keyword, not 'tcp' then 'x'.
            if (!found) throw std::runtime_error("Unknown keyword: " + std::string(word));
            tokens.push_back({found->type, std::string(word)});
            p = end;
            continue;
        }
        // Any other first character, such as '&' or '!', is rejected.
        if (!is_digit(c) && c != ':') unexpected_character(s, p);
        if (c == ':') {
            // A literal that starts with a colon must start with '::', as in '::1'.
            if (p + 1 >= s.size() || s[p + 1] != ':') unexpected_character(s, p);
            const size_t lit = ipv6_run_end(s, p);
            tokens.push_back({kTokenIPv6Literal, s.substr(p, lit - p)});
            p = lit;
            continue;
        }
        size_t dots = 0;
        bool colon = false;
        const size_t end = run_end(s, p, [&](char ch) {
            if (ch == '.') ++dots;
            if (ch == ':') colon = true;
            return is_hex(ch) || ch == '.' || ch == ':';
        });
        if (colon) {
            const size_t lit = ipv6_run_end(s, p);
            tokens.push_back({kTokenIPv6Literal, s.substr(p, lit - p)});
            p = lit;
        } else if (dots == 3) {
            // The IPv4 text is rescanned over digits and dots only.
            const size_t lit = run_end(s, p, [](char ch) { return is_digit(ch) || ch == '.'; });
            tokens.push_back({kTokenIPv4Literal, s.substr(p, lit - p)});
            p = lit;
        } else if (dots != 0) {
            throw std::runtime_error("Invalid token in filter: " + s.substr(p, end - p));
        } else {
            const size_t lit = run_end(s, p, is_digit);
            // Only the leading digits form the number token.
            tokens.push_back({kTokenNumber, s.substr(p, lit - p)});
            p = lit;
        }
    }
    return tokens;
}

}  // namespace corvilan::filter
