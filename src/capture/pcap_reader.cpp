// Capture file reader (pcap, nanosecond pcap, pcapng).
//
// Formats: the classic libpcap file format (draft-ietf-opsawg-pcap) and
// pcapng (draft-ietf-opsawg-pcapng). Every offset below is checked against
// the mapping's size in 64-bit arithmetic before any byte is loaded, whatever
// the length fields claim.
#include "capture/pcap_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/byte_reader.h"
#include "engine/utf8.h"

namespace corvilan {

namespace {

constexpr uint32_t kMagicPcapUs = 0xA1B2C3D4u;
constexpr uint32_t kMagicPcapUsSwapped = 0xD4C3B2A1u;
constexpr uint32_t kMagicPcapNs = 0xA1B23C4Du;
constexpr uint32_t kMagicPcapNsSwapped = 0x4D3CB2A1u;
constexpr uint32_t kPcapngShbType = 0x0A0D0D0Au;
constexpr uint32_t kPcapngByteOrderMagic = 0x1A2B3C4Du;
constexpr uint32_t kPcapngByteOrderMagicSwapped = 0x4D3C2B1Au;

constexpr uint32_t kBlockIdb = 1;  // interface description block
constexpr uint32_t kBlockEpb = 6;  // enhanced packet block

constexpr uint16_t kOptEndOfOpt = 0;
constexpr uint16_t kOptIfTsresol = 9;

constexpr uint64_t kPcapGlobalHeaderLen = 24;
constexpr uint64_t kPcapRecordHeaderLen = 16;
constexpr uint64_t kBlockHeaderLen = 8;    // type + total length
constexpr uint64_t kBlockTrailerLen = 4;   // repeated total length
constexpr uint64_t kMinBlockLen = 12;
constexpr uint64_t kMinLeadingIdbLen = 20;
constexpr uint64_t kEpbFieldsLen = 20;     // interface, ts high, ts low, caplen, wirelen
// Bytes ahead of the read position kept on their way to the cache: about
// two records of a bulk transfer.
constexpr uint64_t kPrefetchWindow = 1024;

// The pages behind the cursor are given back in steps of this size, so a
// pass over a file of any size keeps about two steps resident.
constexpr uint64_t kReleaseStep = uint64_t{32} << 20;

// 10^-v for the decimal resolutions whose 10^v fits in 64 bits, written out
// so the scale is the nearest double and matches the pcap constants.
constexpr double kPow10Neg[20] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,
                                  1e-7,  1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13,
                                  1e-14, 1e-15, 1e-16, 1e-17, 1e-18, 1e-19};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

}  // namespace

NativePcapReader::NativePcapReader(std::string path) : path_(std::move(path)) {}

NativePcapReader::~NativePcapReader() { close(); }

std::string NativePcapReader::shown_path() const { return quote_input(path_); }

uint16_t NativePcapReader::load16(uint64_t off) const {
    uint16_t v = load_le16(data_ + off);
    return swap_ ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
}

uint32_t NativePcapReader::load32(uint64_t off) const {
    uint32_t v = load_le32(data_ + off);
    return swap_ ? __builtin_bswap32(v) : v;
}

uint16_t NativePcapReader::read_u16() {
    if (remaining_at(pos_) < 2) fail("Unexpected EOF");
    uint16_t v = load16(pos_);
    pos_ += 2;
    return v;
}

uint32_t NativePcapReader::read_u32() {
    if (remaining_at(pos_) < 4) fail("Unexpected EOF");
    uint32_t v = load32(pos_);
    pos_ += 4;
    return v;
}

bool NativePcapReader::take16(ByteReader& r, uint16_t& v) const { return swap_ ? r.read_u16(v) : r.read_u16_le(v); }

bool NativePcapReader::take32(ByteReader& r, uint32_t& v) const { return swap_ ? r.read_u32(v) : r.read_u32_le(v); }

void NativePcapReader::release() {
    if (data_ != nullptr) {
        ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
        data_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    opened_ = false;
    size_ = 0;
    pos_ = 0;
    released_ = 0;
    ended_ = false;
}

void NativePcapReader::close() {
    if (!opened_) return;
    release();
}

void NativePcapReader::open() {
    if (opened_) return;

    // A NUL byte would cut the path short and open another file.
    if (path_.find('\0') != std::string::npos) fail("Cannot open file: " + shown_path());
    // O_NONBLOCK: a FIFO without a writer must not hold the open (and the
    // interpreter lock) forever; only a regular file is mapped.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fd_ = -1;
        fail("Cannot open file: " + shown_path());
    }
    fd_ = fd;

    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        ::close(fd_);
        fd_ = -1;
        fail("Cannot stat file: " + shown_path());
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        fail("Cannot open file: " + shown_path());
    }
    if (st.st_size <= 0) {
        ::close(fd_);
        fd_ = -1;
        fail("Empty file: " + shown_path());
    }
    size_ = static_cast<uint64_t>(st.st_size);

    void* map = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) {
        data_ = nullptr;
        ::close(fd_);
        fd_ = -1;
        size_ = 0;
        fail("Cannot mmap file: " + shown_path());
    }
    // Records are read front to back; a failed hint changes nothing.
    ::madvise(map, static_cast<size_t>(size_), MADV_SEQUENTIAL);
    data_ = static_cast<const uint8_t*>(map);
    opened_ = true;
    pos_ = 0;
    released_ = 0;
    ended_ = false;

    // A file refused below must not stay half-open: release it so the next
    // open repeats the checks instead of reading records from it.
    try {
        if (size_ < 4) fail("File too small: " + shown_path());
        const uint32_t magic = load_le32(data_);
        switch (magic) {
            case kMagicPcapUs:
            case kMagicPcapUsSwapped:
                format_ = PcapFormat::kPcap;
                swap_ = magic == kMagicPcapUsSwapped;
                pcap_scale_ = 1e-6;
                if (!read_pcap_header()) fail("Invalid pcap header: " + shown_path());
                break;
            case kMagicPcapNs:
            case kMagicPcapNsSwapped:
                format_ = PcapFormat::kPcapNs;
                swap_ = magic == kMagicPcapNsSwapped;
                pcap_scale_ = 1e-9;
                if (!read_pcap_header()) fail("Invalid pcap-ns header: " + shown_path());
                break;
            case kPcapngShbType:
                format_ = PcapFormat::kPcapng;
                read_pcapng_header();
                break;
            default:
                fail("Unknown file format (magic=" + std::to_string(magic) + "): " + shown_path());
        }
    } catch (...) {
        release();
        throw;
    }
}

bool NativePcapReader::read_pcap_header() {
    if (remaining_at(pos_) < kPcapGlobalHeaderLen) return false;
    pos_ += 4;      // magic
    read_u16();     // version major
    read_u16();     // version minor
    pos_ += 8;      // this zone, sigfigs
    read_u32();     // snaplen
    link_type_ = read_u32();  // network: all 32 bits
    return true;
}

void NativePcapReader::read_pcapng_header() {
    const std::string invalid = "Invalid pcapng header: " + shown_path();
    if (size_ <= 11) fail(invalid);

    // Section header block: type, total length, byte-order magic.
    uint32_t shb_len = load_le32(data_ + 4);
    const uint32_t bom = load_le32(data_ + 8);
    if (bom == kPcapngByteOrderMagic) {
        swap_ = false;
    } else if (bom == kPcapngByteOrderMagicSwapped) {
        swap_ = true;
        shb_len = __builtin_bswap32(shb_len);
    } else {
        fail(invalid);
    }

    // The interface list describes this file only: a reopen (possibly after a
    // partial read) must index the same interfaces as the first pass did.
    interface_link_types_.clear();
    interface_ts_units_.clear();

    uint64_t off = shb_len;
    while (remaining_at(off) >= kBlockHeaderLen && load32(off) == kBlockIdb) {
        const uint64_t total = load32(off + 4);
        if (total < kMinLeadingIdbLen) fail(invalid);
        pos_ = off + kBlockHeaderLen;
        const uint16_t link = read_u16();
        read_u16();  // reserved
        read_u32();  // snaplen
        add_interface(off, total, link);
        off += total;
    }
    pos_ = off < size_ ? off : size_;
    if (interface_link_types_.empty()) fail(invalid);
    link_type_ = interface_link_types_.front();
}

NativePcapReader::TsUnit NativePcapReader::ts_unit_from_resol(uint8_t v) {
    // if_tsresol: top bit clear, units of 10^-v seconds; set, units of 2^-(v & 0x7f).
    if (v & 0x80) {
        const int e = v & 0x7f;
        const double scale = std::ldexp(1.0, -e);
        return TsUnit{e < 64 ? (uint64_t{1} << e) : 0, scale};
    }
    if (v < 20) {
        uint64_t d = 1;
        for (int i = 0; i < v; ++i) d *= 10;
        return TsUnit{d, kPow10Neg[v]};
    }
    return TsUnit{0, std::pow(10.0, -static_cast<double>(v))};
}

void NativePcapReader::add_interface(uint64_t start, uint64_t total, uint16_t link) {
    // Options follow the 8-byte link type / reserved / snaplen fields and end
    // before the trailer; a leading block's length is not checked against the
    // file, so the file's end bounds them too.
    TsUnit unit = kMicroseconds;
    uint64_t end = start + total - kBlockTrailerLen;
    if (end > size_) end = size_;
    const uint64_t first = start + kBlockHeaderLen + 8;
    ByteReader options(first <= end ? data_ + first : nullptr, first <= end ? static_cast<size_t>(end - first) : 0);
    uint16_t code = 0, len = 0;
    while (take16(options, code) && take16(options, len)) {
        if (code == kOptEndOfOpt || len > options.remaining()) break;
        if (code == kOptIfTsresol && len == 1) {
            unit = ts_unit_from_resol(options.cursor()[0]);
            break;
        }
        if (!options.skip((static_cast<size_t>(len) + 3) & ~size_t{3})) break;  // values are padded to 32 bits
    }
    interface_link_types_.push_back(link);
    interface_ts_units_.push_back(unit);
}

bool NativePcapReader::next(PcapRecord& rec) {
    if (!opened_) fail("Reader not opened");
    if (ended_) return false;
    const bool got = format_ == PcapFormat::kPcapng ? next_pcapng(rec) : next_pcap(rec);
    ended_ = !got;
    if (pos_ - released_ >= 2 * kReleaseStep) release_behind();
    return got;
}

void NativePcapReader::prefetch_ahead() {
    // The caller works on each record for a while and copies much of it:
    // keep the next kPrefetchWindow bytes of the file on their way to the
    // cache, asking for each line once (a hint only, and only inside the file).
    const uint64_t want = pos_ + kPrefetchWindow < size_ ? pos_ + kPrefetchWindow : size_;
    if (prefetched_ < pos_ || prefetched_ > want) prefetched_ = pos_;  // a new file or a reopen
    for (uint64_t o = prefetched_ & ~uint64_t{63}; o < want; o += 64) __builtin_prefetch(data_ + o);
    prefetched_ = want;
}

// The mapping is read-only and file-backed: a dropped page is read again
// from the file when touched, so a view handed out earlier still reads the
// same bytes. Only whole steps at least one step behind the cursor go (the
// current record may start up to a record's length before pos_).
void NativePcapReader::release_behind() {
    const uint64_t upto = (pos_ - kReleaseStep) / kReleaseStep * kReleaseStep;
    if (upto <= released_) return;
    // A failed hint changes nothing.
    ::madvise(const_cast<uint8_t*>(data_) + released_, static_cast<size_t>(upto - released_), MADV_DONTNEED);
    released_ = upto;
}

bool NativePcapReader::next_pcap(PcapRecord& rec) {
    if (remaining_at(pos_) < kPcapRecordHeaderLen) return false;
    const uint32_t sec = load32(pos_);
    const uint32_t frac = load32(pos_ + 4);
    const uint32_t caplen = load32(pos_ + 8);
    const uint32_t wirelen = load32(pos_ + 12);
    pos_ += kPcapRecordHeaderLen;
    if (caplen > size_ - pos_) return false;  // record cut short: the file ends here
    rec.data = data_ + pos_;
    pos_ += caplen;
    prefetch_ahead();
    rec.timestamp = static_cast<double>(sec) + static_cast<double>(frac) * pcap_scale_;
    rec.caplen = caplen;
    rec.wirelen = wirelen;
    rec.link_type = link_type_;
    return true;
}

bool NativePcapReader::next_pcapng(PcapRecord& rec) {
    for (;;) {
        const uint64_t start = pos_;
        if (remaining_at(start) < kMinBlockLen) return false;
        const uint32_t type = load32(start);
        const uint64_t total = load32(start + 4);
        if (total < kMinBlockLen) return false;
        const uint64_t end = start + total;
        if (end > size_) return false;

        if (type == kBlockEpb) {
            // The fields are read against the file's end; the block's own
            // length is checked against the packet data below.
            const uint64_t fields = start + kBlockHeaderLen;
            ByteReader epb(data_ + fields, static_cast<size_t>(remaining_at(fields)));
            uint32_t iface = 0, ts_high = 0, ts_low = 0, caplen = 0, wirelen = 0;
            if (!take32(epb, iface) || !take32(epb, ts_high) || !take32(epb, ts_low) || !take32(epb, caplen) ||
                !take32(epb, wirelen))
                return false;
            const uint64_t ts = (uint64_t{ts_high} << 32) | ts_low;
            const uint64_t data_off = fields + kEpbFieldsLen;
            // The packet data must end before the block's trailer, not merely
            // inside the file; otherwise the block is skipped.
            const uint64_t body_end = end - kBlockTrailerLen;
            pos_ = end;
            if (data_off > body_end || caplen > body_end - data_off) continue;

            TsUnit unit;
            if (iface < interface_link_types_.size()) {
                rec.link_type = interface_link_types_[iface];
                unit = interface_ts_units_[iface];
            } else {
                // Unknown interface: treated as the first one.
                rec.link_type = link_type_;
                unit = interface_ts_units_.empty() ? kMicroseconds : interface_ts_units_.front();
            }
            if (unit.divisor != 0) {
                const uint64_t secs = ts / unit.divisor;
                const uint64_t rem = ts - secs * unit.divisor;
                rec.timestamp = static_cast<double>(secs) + static_cast<double>(rem) * unit.scale;
            } else {
                rec.timestamp = static_cast<double>(ts) * unit.scale;
            }
            rec.data = data_ + data_off;
            rec.caplen = caplen;
            rec.wirelen = wirelen;
            return true;
        }
        if (type == kBlockIdb && total >= kBlockHeaderLen + kBlockTrailerLen + 4) {
            // An interface met after the first packets; its link type needs
            // the block's first 4 bytes after the header.
            add_interface(start, total, load16(start + kBlockHeaderLen));
        }
        pos_ = end;  // any other block, a later section header included
    }
}

}  // namespace corvilan
