// The TCP header's flag bits (RFC 9293 section 3.1; ECE and CWR from
// RFC 3168), as the TCP block's `flags` holds them.
#pragma once

#include <cstdint>

namespace corvilan {

constexpr int64_t kTcpFin = 0x01;
constexpr int64_t kTcpSyn = 0x02;
constexpr int64_t kTcpRst = 0x04;
constexpr int64_t kTcpPsh = 0x08;
constexpr int64_t kTcpAck = 0x10;
constexpr int64_t kTcpUrg = 0x20;
constexpr int64_t kTcpEce = 0x40;
constexpr int64_t kTcpCwr = 0x80;

}  // namespace corvilan
