// The values of a flow's per-direction TCP state byte (`tcp_state`): what
// that direction last sent. No transition yields 2 or 6 to 9.
#pragma once

#include <cstdint>

namespace corvilan::flows {

constexpr uint8_t kTcpStateInitial = 0;     // no transition seen
constexpr uint8_t kTcpStateSynSent = 1;     // a SYN without ACK
constexpr uint8_t kTcpStateSynAckSent = 3;  // a SYN with ACK
constexpr uint8_t kTcpStateFinSent = 4;     // a FIN after the SYN and ACK
constexpr uint8_t kTcpStateFinished = 5;    // a second FIN, or an ACK, after that FIN
constexpr uint8_t kTcpStateReset = 10;      // an RST

}  // namespace corvilan::flows
