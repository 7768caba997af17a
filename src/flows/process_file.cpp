// The whole-file run: read, filter, dissect, drop, group into flows.
#include "flows/process_file.h"

#include <memory>

#include "capture/pcap_reader.h"
#include "engine/engine.h"
#include "engine/tcp_flags.h"
#include "flows/record_step.h"
#include "flows/tcp_retransmission.h"

namespace corvilan::flows {

namespace {

bool dropped_by_tcp_rules(const NativeParsedPacket& pkt, const ProcessConfig& config) {
    const int64_t flags = pkt.tcp.flags;
    if (config.filter_rst && (flags & kTcpRst)) return true;
    // A pure acknowledgement: ACK alone, no options, no payload.
    return config.filter_ack && flags == kTcpAck && pkt.tcp.options.empty() && pkt.app_len == 0;
}

// Long headers mark the flow as QUIC; later packets of such a flow whose
// payload starts like a short header (RFC 9000 section 17.3: header form 0,
// fixed bit 1) get a 1-RTT QUIC block carrying the flow's connection-ID length.
void quic_bookkeeping(NativeFlow& flow, NativeParsedPacket& pkt) {
    if (pkt.has_quic) {
        if (pkt.quic.is_long_header) {
            flow.is_quic = true;
            if (pkt.quic.dcid_len > 0) flow.quic_dcid_len = static_cast<int32_t>(pkt.quic.dcid_len);
        }
        return;
    }
    if (!flow.is_quic || !pkt.has_udp || pkt.app_len <= 1 || pkt.udp_frame_bytes.empty()) return;
    const int64_t size = static_cast<int64_t>(pkt.udp_frame_bytes.size());
    const int64_t offset = pkt.udp_payload_offset;
    if (offset < 0 || offset >= size) return;
    const int64_t remainder = size - offset;
    const uint8_t b = pkt.udp_frame_bytes[static_cast<size_t>(offset)];
    if (remainder <= 1 || (b & 0x80) || !(b & 0x40) || flow.quic_dcid_len >= remainder) return;
    pkt.has_quic = true;
    NativeQUICInfo& q = pkt.quic;
    q.is_long_header = false;
    q.spin_bit = (b & 0x20) != 0;
    q.dcid_len = flow.quic_dcid_len;
    if (flow.quic_dcid_len > 0) {
        const auto* first = pkt.udp_frame_bytes.data() + offset + 1;
        q.dcid.assign(reinterpret_cast<const char*>(first), static_cast<size_t>(flow.quic_dcid_len));
    }
    q.packet_type_str = "1-RTT";
}

}  // namespace

ProcessStats process_file(const std::string& path, const ProtocolEngine& engine, const filter::NativeFilter* filter,
                          const ProcessConfig& config, NativeFlowManager& manager,
                          const InterruptCheck& interrupted) {
    ProcessStats stats;
    // Released by its destructor on every exit, an exception included.
    NativePcapReader reader(path);
    reader.open();
    const RecordWalk walk(engine, filter, config.save_raw_bytes, config.app_layer_mode);

    PcapRecord rec;
    for (uint32_t since_check = 0;; ++since_check) {
        // At the top, between records: a packet is wholly in its flow or not
        // at all when the check throws.
        if (since_check == kRecordsPerInterruptCheck) {
            since_check = 0;
            if (interrupted) interrupted();
        }
        const RecordWalk::Step step = walk.next(reader, rec);
        if (step == RecordWalk::Step::end) break;
        ++stats.packets_processed;
        if (step == RecordWalk::Step::filtered) {
            ++stats.packets_filtered;
            continue;
        }

        // Dissected straight into the allocation the flow keeps (the
        // prvalue initializes the new object), so storing it moves nothing.
        std::unique_ptr<NativeParsedPacket> owned(new NativeParsedPacket(walk.dissect(rec)));
        NativeParsedPacket& pkt = *owned;
        if (pkt.has_udp && pkt.udp_frame_bytes.empty()) pkt.udp_frame_bytes.assign(rec.data, rec.data + rec.caplen);
        if (pkt.has_tcp && dropped_by_tcp_rules(pkt, config)) {
            ++stats.packets_filtered;
            continue;
        }

        NativeFlow* flow = manager.get_or_create(pkt);
        if (!flow) continue;

        if (pkt.has_tcp) {
            const int32_t d = flow->key.direction(packet_src_ip(pkt), static_cast<uint16_t>(pkt.tcp.sport));
            if (check_retransmission(*flow, pkt, d) == Retransmission::retransmitted && config.filter_retrans) {
                ++stats.packets_filtered;
                continue;
            }
            flow->update_tcp_state(pkt, d);
        }
        quic_bookkeeping(*flow, pkt);
        flow->add_packet(std::move(owned));
    }
    reader.close();
    stats.flows_created = static_cast<int64_t>(manager.total_flow_count());
    return stats;
}

}  // namespace corvilan::flows
