// Retransmission tracking against each direction's next expected sequence
// number (RFC 9293 section 3.4: SYN and FIN occupy one sequence number each).
#pragma once

#include <cstdint>

#include "flows/flow.h"

namespace corvilan::flows {

enum class Retransmission {
    none,           // new data, the first segment, a keep-alive or no segment at all
    retransmitted,  // counted; the run drops it when configured
    only_copy,      // counted, but it resends bytes the capture never saw: kept
};

// Checks one TCP segment of `flow` sent in direction `direction` (+1 or -1),
// updates the expected number, the skipped ranges and the direction's
// connections, and counts a retransmission in the flow's metrics. A SYN of a
// number new to the direction starts it over (port reuse) and counts nothing.
Retransmission check_retransmission(NativeFlow& flow, const NativeParsedPacket& pkt, int32_t direction);

}  // namespace corvilan::flows
