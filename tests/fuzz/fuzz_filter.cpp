// The filter language over hostile text and frames: byte 0 picks the link
// type (index into the shipped table followed by the link types only the raw
// summary reads), byte 1 bit 0 the raw-bytes flag of the dissection, bytes 2-3
// (little-endian) the length of the filter text that follows; the rest is the
// frame. A text that compiles is matched on the frame's header summary and on
// its layer dictionary. See fuzz_common.h for build/run.
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "fuzz_common.h"

namespace {

// The shipped link types, then those the summary reads without a definition.
const std::vector<uint32_t>& link_types() {
    static const std::vector<uint32_t>* table = [] {
        auto* t = new std::vector<uint32_t>;
        for (const auto& lt : corvilan::fuzz::shipped_parser().loader.link_types)
            t->push_back(static_cast<uint32_t>(lt.first));
        for (uint32_t extra : {0u, 1u, 101u, 108u, 113u, 228u, 229u, 239u, 276u, 0x30000001u, 147u})
            t->push_back(extra);
        return t;
    }();
    return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvilan;
    if (size < 4) return 0;
    const auto& lts = link_types();
    const size_t pick = data[0] % (lts.size() + 1);
    const uint32_t link_type = pick < lts.size() ? lts[pick] : 0xffffu;
    const bool raw = (data[1] & 1) != 0;
    size_t text_len = static_cast<size_t>(data[2] | data[3] << 8);
    if (text_len > size - 4) text_len = size - 4;
    const std::string text(reinterpret_cast<const char*>(data + 4), text_len);
    const size_t frame_len = size - 4 - text_len;
    auto frame = fuzz::exact_copy(data + 4 + text_len, frame_len);

    std::unique_ptr<filter::NativeFilter> f;
    try {
        f = std::make_unique<filter::NativeFilter>(text);
    } catch (const std::out_of_range&) {
        return 0;  // a number beyond 32 bits
    } catch (const std::runtime_error&) {
        return 0;  // the tokenizer's or the parser's error
    }
    filter::RawPacketInfo info;
    filter::extract_raw_packet_info(frame.get(), frame_len, link_type, info);
    // Ports come from inside an IP header; an ARP summary holds nothing else.
    if (info.address_length > 16 || (info.has_ports && !info.has_ip) || (info.is_arp && info.has_ip))
        __builtin_trap();
    const bool by_summary = f->matches_raw(info);
    // The frame entry point reads the same summary.
    if (f->matches_raw(frame.get(), frame_len, link_type) != by_summary) __builtin_trap();
    const LayerDict d = fuzz::shipped_parser().engine.parse_packet(frame.get(), frame_len,
                                                                   static_cast<int32_t>(link_type), raw);
    volatile bool sink = f->matches(d);
    (void)sink;
    return 0;
}
