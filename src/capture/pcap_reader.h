// Capture file reader: maps a pcap, nanosecond pcap or pcapng file read-only
// and yields its packet records in file order.
//
// Native callers (the whole-file run, the packet iterator) call
// `next(PcapRecord&)`, which points the record at the frame's bytes inside the
// mapping and does no heap work; the view stays valid until `close`. The Python
// binding copies the bytes into its record tuple.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvilan {

class ByteReader;

enum class PcapFormat : int32_t {
    kPcap = 0,    // classic pcap, microsecond timestamps
    kPcapNs = 1,  // classic pcap, nanosecond timestamps
    kPcapng = 2,
};

// One capture record. `data` points into the reader's mapping (caplen bytes).
struct PcapRecord {
    double timestamp = 0.0;  // seconds since the epoch
    const uint8_t* data = nullptr;
    uint32_t caplen = 0;
    uint32_t wirelen = 0;
    uint32_t link_type = 0;
};

class NativePcapReader {
public:
    explicit NativePcapReader(std::string path);
    ~NativePcapReader();
    NativePcapReader(const NativePcapReader&) = delete;
    NativePcapReader& operator=(const NativePcapReader&) = delete;

    // Maps the file and reads its file header; does nothing when already
    // opened. Throws std::runtime_error; a failed open holds nothing.
    void open();
    // Releases the mapping and the descriptor; does nothing when closed.
    void close();
    // The next record as a view into the mapping. False at the end of the
    // records (also for a record cut short), and on every call after that
    // until `close`. Throws "Reader not opened" when not opened.
    bool next(PcapRecord& rec);

    uint32_t link_type() const { return link_type_; }

    const std::string& path() const { return path_; }
    bool is_opened() const { return opened_; }
    // Start of the mapping (null when closed); every record view lies in
    // [data(), data() + size()).
    const uint8_t* data() const { return data_; }
    PcapFormat format() const { return format_; }
    bool is_swapped() const { return swap_; }
    uint64_t size() const { return size_; }
    uint64_t pos() const { return pos_; }
    const std::vector<uint32_t>& interface_link_types() const { return interface_link_types_; }

private:
    // How one pcapng interface's 64-bit timestamps turn into seconds: the
    // whole seconds are ts / divisor and the remainder is scaled by `scale`;
    // a divisor of 0 means the unit is too fine for whole seconds to exist
    // in 64 bits, so the whole value is scaled.
    struct TsUnit {
        uint64_t divisor;
        double scale;
    };
    static TsUnit ts_unit_from_resol(uint8_t v);
    static constexpr TsUnit kMicroseconds{1000000u, 1e-6};

    uint16_t load16(uint64_t off) const;
    uint32_t load32(uint64_t off) const;
    uint64_t remaining_at(uint64_t off) const { return off < size_ ? size_ - off : 0; }
    uint16_t read_u16();
    uint32_t read_u32();
    // The next field of a pcapng block in the file's byte order.
    bool take16(ByteReader& r, uint16_t& v) const;
    bool take32(ByteReader& r, uint32_t& v) const;
    bool read_pcap_header();
    void read_pcapng_header();
    // Reads one interface description block starting at `start` whose total
    // length is `total`: appends its link type and timestamp unit.
    void add_interface(uint64_t start, uint64_t total, uint16_t link);
    // The path as error texts quote it (valid UTF-8, no NUL).
    std::string shown_path() const;
    void release();
    // Drops the mapped pages well behind the cursor from the resident set.
    void release_behind();

    bool next_pcap(PcapRecord& rec);
    void prefetch_ahead();
    bool next_pcapng(PcapRecord& rec);

    std::string path_;
    bool opened_ = false;
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    uint64_t released_ = 0;  // [0, released_) of the mapping was given back
    int fd_ = -1;
    PcapFormat format_ = PcapFormat::kPcap;
    bool swap_ = false;
    uint32_t link_type_ = 0;
    std::vector<uint32_t> interface_link_types_;
    // Parallel to interface_link_types_: each interface's timestamp unit.
    std::vector<TsUnit> interface_ts_units_;
    bool ended_ = false;
    double pcap_scale_ = 1e-6;
    uint64_t prefetched_ = 0;  // file offset the prefetch hints reached
};

}  // namespace corvilan
