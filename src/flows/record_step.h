// One step of a walk over a capture: the next record, the filter's verdict
// on it before the costly dissection, and the dissection. The whole-file run
// and the packet iterator both walk with it.
#pragma once

#include <cstdint>

#include "capture/pcap_reader.h"
#include "engine/packet.h"

namespace corvilan {
class ProtocolEngine;
namespace filter {
class NativeFilter;
}
}  // namespace corvilan

namespace corvilan::flows {

class RecordWalk {
public:
    enum class Step { end, filtered, kept };

    // `filter` may be null (every record kept). A filter that can decide on
    // raw frames tests the header summary; any other is asked about the
    // frame's layer dictionary (a definition-only walk, no Python objects).
    // Engine and filter are borrowed for the walk's life.
    RecordWalk(const ProtocolEngine& engine, const filter::NativeFilter* filter, bool save_raw_bytes,
               int32_t app_layer_mode);

    // Reads the next record into `rec` (a view into the reader's mapping)
    // and tests it: `end` at the end of the records (or a record cut short),
    // `filtered` when the filter rejects it.
    Step next(NativePcapReader& reader, PcapRecord& rec) const;

    // The kept record dissected, stamped with its timestamp, caplen and wirelen.
    NativeParsedPacket dissect(const PcapRecord& rec) const;

private:
    enum class Mode { none, raw, dictionary };
    bool passes(const PcapRecord& rec) const;

    const ProtocolEngine& engine_;
    const filter::NativeFilter* filter_;
    bool save_raw_bytes_;
    int32_t app_layer_mode_;
    Mode mode_;
};

}  // namespace corvilan::flows
