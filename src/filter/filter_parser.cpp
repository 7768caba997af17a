// Recursive descent over the filter's tokens; "and" binds tighter than "or".
#include <stdexcept>

#include "engine/engine.h"
#include "filter/filter.h"

namespace corvilan::filter {

namespace {

bool is_address(const FilterToken& t) { return t.type == kTokenIPv4Literal || t.type == kTokenIPv6Literal; }

std::unique_ptr<FilterNode> protocol_node(int32_t protocol) {
    auto node = std::make_unique<ProtocolFilterNode>();
    node->add_protocol(protocol);
    return node;
}

// `side` points at one of IPFilterNode's address sets (any_addrs, src_addrs or dst_addrs), so one
// helper serves host, src, dst and bare literals; compile_addresses runs only after the text is in
// the set.
std::unique_ptr<FilterNode> address_node(std::set<std::string> IPFilterNode::*side, const std::string& text) {
    auto node = std::make_unique<IPFilterNode>();
    ((*node).*side).insert(text);
    node->compile_addresses();
    return node;
}

// std::stoi: a run of digits beyond 32 bits throws std::out_of_range("stoi").
std::unique_ptr<FilterNode> port_node(PortFilterNode::Side side, const std::string& digits) {
    auto node = std::make_unique<PortFilterNode>();
    node->add_port(side, static_cast<int32_t>(std::stoi(digits)));
    return node;
}

}  // namespace

// A string that yields no tokens leaves root_ null, and every matches overload then returns true;
// any parse failure throws out of the constructor.
NativeFilter::NativeFilter(const std::string& filter_str) {
    if (filter_str.empty()) return;
    tokens_ = tokenize(filter_str);
    pos_ = 0;
    if (tokens_.empty()) return;
    root_ = parse_or();
    // parse_or stops at the first token it cannot continue with, so leftovers mean a malformed
    // filter: 'tcp udp' parses 'tcp', leaves pos_ at 1 of 2 tokens and throws here.
    if (pos_ < tokens_.size()) throw std::runtime_error("Unexpected token at position " + std::to_string(pos_));
    can_match_raw_ = root_->can_match_raw();
}

NativeFilter::~NativeFilter() = default;

// Past the end it returns a copy of the shared end token and leaves pos_ unchanged, so repeated
// calls keep returning it.
FilterToken NativeFilter::next_token() {
    if (pos_ >= tokens_.size()) return filter_end_token();
    return tokens_[pos_++];
}

const FilterToken& NativeFilter::peek_token() const {
    if (pos_ >= tokens_.size()) return filter_end_token();
    return tokens_[pos_];
}

// 'a or b or c' folds to ((a or b) or c); held as one flat node, which
// answers the same and needs no recursion per operand.
std::unique_ptr<FilterNode> NativeFilter::parse_or() {
    std::unique_ptr<FilterNode> left = parse_and();
    if (peek_token().type != kTokenOr) return left;
    // The constructor flag is false here and true in parse_and, which is all that tells the two
    // chain kinds apart in this file.
    auto chain = std::make_unique<CompoundFilterNode>(false);
    chain->children.push_back(std::move(left));
    while (peek_token().type == kTokenOr) {
        next_token();
        chain->children.push_back(parse_and());
    }
    return chain;
}

// parse_or calls this for each operand, so and binds tighter: 'tcp or udp and port 53' becomes an
// or chain of tcp and an and chain of udp and port 53.
std::unique_ptr<FilterNode> NativeFilter::parse_and() {
    std::unique_ptr<FilterNode> left = parse_unary();
    if (peek_token().type != kTokenAnd) return left;
    auto chain = std::make_unique<CompoundFilterNode>(true);
    chain->children.push_back(std::move(left));
    while (peek_token().type == kTokenAnd) {
        next_token();
        chain->children.push_back(parse_unary());
    }
    return chain;
}

std::unique_ptr<FilterNode> NativeFilter::parse_unary() {
    const int32_t type = peek_token().type;
    if (type != kTokenNot && type != kTokenOpenParen) return parse_primary();
    // Bounded so that a hostile filter cannot exhaust the stack.
    if (++depth_ > kMaxFilterNesting) throw std::runtime_error("Filter nested too deeply");
    next_token();
    std::unique_ptr<FilterNode> node;
    if (type == kTokenNot) {
        node = parse_unary();
        // toggle_negated is called on the operand node itself, once per 'not', so 'not not tcp'
        // calls it twice on one protocol node, and each 'not' counts toward the depth limit.
        node->toggle_negated();
    } else {
        // A parenthesised group restarts at the lowest precedence and comes back as one node, so
        // 'tcp and (udp or icmp)' keeps the or chain as a single and-operand.
        node = parse_or();
        if (peek_token().type != kTokenCloseParen) throw std::runtime_error("Expected closing parenthesis");
        next_token();
    }
    // Undone only on the success path, so depth_ counts the nots and parentheses still open on the
    // recursion.
    --depth_;
    return node;
}

std::unique_ptr<FilterNode> NativeFilter::parse_primary() {
    // Always consumes a token; the end token falls to the default case, so 'tcp and' with nothing
    // after the operator throws here.
    const FilterToken token = next_token();
    switch (token.type) {
        case kTokenTcp: return protocol_node(6);
        case kTokenUdp: return protocol_node(17);
        case kTokenIcmp: return protocol_node(1);
        case kTokenIcmpv6: return protocol_node(58);
        case kTokenIp:
        case kTokenIpv6:
        case kTokenArp: {
            // ip, ipv6 and arp each set exactly one of the node's three flags and add no protocol
            // number.
            auto node = std::make_unique<ProtocolFilterNode>();
            node->ipv4 = token.type == kTokenIp;
            node->ipv6 = token.type == kTokenIpv6;
            node->arp = token.type == kTokenArp;
            return node;
        }
        case kTokenHost: {
            const FilterToken addr = next_token();
            if (!is_address(addr)) throw std::runtime_error("Expected IP address after 'host'");
            // 'host X' builds the same node as a bare literal X in the last cases below.
            return address_node(&IPFilterNode::any_addrs, addr.text);
        }
        case kTokenSrc:
        case kTokenDst: {
            const bool src = token.type == kTokenSrc;
            const FilterToken next = next_token();
            if (next.type == kTokenPort) {
                const FilterToken number = next_token();
                if (number.type != kTokenNumber) {
                    throw std::runtime_error(src ? "Expected port number after 'src port'"
                                                 : "Expected port number after 'dst port'");
                }
                return port_node(src ? PortFilterNode::kSource : PortFilterNode::kDestination, number.text);
            }
            if (!is_address(next)) {
                throw std::runtime_error(src ? "Expected IP address or 'port' after 'src'"
                                             : "Expected IP address or 'port' after 'dst'");
            }
            return address_node(src ? &IPFilterNode::src_addrs : &IPFilterNode::dst_addrs, next.text);
        }
        case kTokenPort: {
            const FilterToken number = next_token();
            if (number.type != kTokenNumber) throw std::runtime_error("Expected port number after 'port'");
            return port_node(PortFilterNode::kEither, number.text);
        }
        case kTokenTls:
        case kTokenHttp:
        case kTokenDns:
        case kTokenDhcp:
        case kTokenDhcpv6:
        case kTokenVlan:
        case kTokenGre:
        case kTokenVxlan:
        case kTokenMpls: {
            auto node = std::make_unique<AppProtocolFilterNode>();
            node->add_name(token.text);
            return node;
        }
        case kTokenIPv4Literal:
        case kTokenIPv6Literal: return address_node(&IPFilterNode::any_addrs, token.text);
        default: throw std::runtime_error("Unexpected token: " + token.text);
    }
}

bool NativeFilter::matches(const FieldLookup& layers) const { return !root_ || root_->matches(layers); }

bool NativeFilter::matches(const LayerDict& layers) const {
    if (!root_) return true;
    return root_->matches(LayerDictLookup(layers));
}

bool NativeFilter::matches_raw(const RawPacketInfo& info) const {
    // When can_match_raw_ is false every packet passes this check, so it rejects only what the
    // tree can decide from headers alone.
    return !root_ || !can_match_raw_ || root_->matches_raw(info);
}

bool NativeFilter::matches_raw(const uint8_t* data, size_t caplen, uint32_t link_type) const {
    if (!root_ || !can_match_raw_) return true;
    RawPacketInfo info;
    extract_raw_packet_info(data, caplen, link_type, info);
    return root_->matches_raw(info);
}

}  // namespace corvilan::filter
