// NativePcapReader over a hostile capture file: open, then every record.
// Each record view must lie inside the mapping. See fuzz_common.h for build/run.
#include <stdexcept>
#include <string>

#include "capture/pcap_reader.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = corvilan::fuzz::scratch_file("input.pcap");
    corvilan::fuzz::write_file(path, data, size);
    corvilan::NativePcapReader reader(path);
    try {
        reader.open();
    } catch (const std::runtime_error&) {
        return 0;
    }
    corvilan::PcapRecord rec;
    volatile uint8_t sink = 0;
    while (reader.next(rec)) {
        const uint8_t* begin = reader.data();
        if (rec.data < begin || rec.caplen > reader.size() ||
            static_cast<uint64_t>(rec.data - begin) > reader.size() - rec.caplen)
            __builtin_trap();
        if (rec.caplen) sink ^= rec.data[0] ^ rec.data[rec.caplen - 1];
    }
    if (reader.next(rec)) __builtin_trap();  // ended stays ended
    reader.close();
    (void)sink;
    return 0;
}
