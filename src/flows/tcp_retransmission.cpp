#include "flows/tcp_retransmission.h"

#include "engine/tcp_flags.h"

namespace corvilan::flows {

Retransmission check_retransmission(NativeFlow& flow, const NativeParsedPacket& pkt, int32_t direction) {
    const int64_t flags = pkt.tcp.flags;
    const bool syn = flags & kTcpSyn, fin = flags & kTcpFin;
    const int64_t seg_len = pkt.app_len + (syn ? 1 : 0) + (fin ? 1 : 0);
    if (seg_len == 0) return Retransmission::none;  // a bare acknowledgement

    const uint32_t seq = static_cast<uint32_t>(pkt.tcp.seq);
    const uint32_t end = static_cast<uint32_t>(static_cast<uint64_t>(pkt.tcp.seq) + static_cast<uint64_t>(seg_len));
    const int slot = TcpNextSeq::slot(direction);
    TcpConnections& connections = flow.tcp_connections[slot];
    SkippedRanges& skipped = flow.tcp_skipped[slot];
    if (syn) {
        // A SYN of a number this direction has not sent starts a new
        // connection on the same ports: its numbers owe nothing to the last.
        const bool switching = !connections.is_current(seq);
        uint32_t known_end;
        if (!connections.resume(seq, known_end)) {
            flow.tcp_next_seq.set(direction, end);
            skipped.ranges.clear();
            connections.open(seq, end);
            return Retransmission::none;
        }
        // A known one resumes where that connection got to; a resent SYN is
        // then checked like any segment. The skipped ranges are the holes of
        // the connection left behind, not of the one resumed.
        if (switching) skipped.ranges.clear();
        flow.tcp_next_seq.set(direction, known_end);
    }
    const uint32_t* stored = flow.tcp_next_seq.find(direction);
    if (!stored) {
        flow.tcp_next_seq.set(direction, end);
        connections.reached(end);
        return Retransmission::none;
    }
    const uint32_t expected = *stored;
    // RFC 9293 section 3.8.4: a keep-alive carries at most one byte at the
    // expected number minus one.
    if (pkt.app_len <= 1 && !syn && !fin && static_cast<uint32_t>(seq - expected) == 0xFFFFFFFFu)
        return Retransmission::none;

    if (static_cast<int32_t>(end - expected) > 0) {
        // New data. A start beyond the expected number leaves a gap the
        // capture never saw; whatever this segment covers is seen now.
        if (static_cast<int32_t>(seq - expected) > 0) skipped.add(expected, seq);
        skipped.remove(seq, end);
        flow.tcp_next_seq.set(direction, end);
        connections.reached(end);
        return Retransmission::none;
    }

    flow.metrics.retrans_count = static_cast<int64_t>(static_cast<uint64_t>(flow.metrics.retrans_count) + 1);
    if (skipped.overlaps(seq, end)) {
        skipped.remove(seq, end);
        return Retransmission::only_copy;
    }
    return Retransmission::retransmitted;
}

}  // namespace corvilan::flows
