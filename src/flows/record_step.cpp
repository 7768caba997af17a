// The record step shared by the whole-file run and the packet iterator.
#include "flows/record_step.h"

#include "engine/engine.h"
#include "filter/filter.h"

namespace corvilan::flows {

// The filter path is chosen once here, so passes() never re-checks the filter's capabilities per
// record.
RecordWalk::RecordWalk(const ProtocolEngine& engine, const filter::NativeFilter* filter, bool save_raw_bytes,
                       int32_t app_layer_mode)
    : engine_(engine), filter_(filter), save_raw_bytes_(save_raw_bytes), app_layer_mode_(app_layer_mode) {
    // A filter without a root lets everything through on either path.
    if (!filter_ || !filter_->root())
        mode_ = Mode::none;
    else
        mode_ = filter_->can_match_raw() ? Mode::raw : Mode::dictionary;
}

bool RecordWalk::passes(const PcapRecord& rec) const {
    switch (mode_) {
        case Mode::none: return true;
        // Raw mode reads only a header summary of the captured bytes; no dissection runs.
        case Mode::raw: {
            filter::RawPacketInfo info;
            filter::extract_raw_packet_info(rec.data, rec.caplen, rec.link_type, info);
            return filter_->root()->matches_raw(info);
        }
        case Mode::dictionary: {
            // The definition-only walk, answered as the Python dict would be.
            const LayerDict layers =
                engine_.parse_packet(rec.data, rec.caplen, static_cast<int32_t>(rec.link_type), save_raw_bytes_);
            return filter_->matches(layers);
        }
    }
    // Reached only for a Mode value outside the three cases, which is treated as a pass.
    return true;
}

// The filter runs before dissect(), so a rejected record never pays for a full dissection; a false
// from the reader ends the walk.
RecordWalk::Step RecordWalk::next(NativePcapReader& reader, PcapRecord& rec) const {
    if (!reader.next(rec)) return Step::end;
    return passes(rec) ? Step::kept : Step::filtered;
}

NativeParsedPacket RecordWalk::dissect(const PcapRecord& rec) const {
    NativeParsedPacket pkt = engine_.parse_packet_struct(rec.data, rec.caplen, static_cast<int32_t>(rec.link_type),
                                                         save_raw_bytes_, app_layer_mode_);
    pkt.timestamp = rec.timestamp;
    pkt.caplen = rec.caplen;
    pkt.wirelen = rec.wirelen;
    // When the engine cannot tell whether the TCP payload was cut, a frame captured shorter than
    // on the wire counts as cut, e.g. caplen 96 against wirelen 1514.
    if (pkt.tcp_cut_unknown && rec.wirelen > rec.caplen) pkt.tcp_payload_cut = true;
    return pkt;
}

}  // namespace corvilan::flows
