// The one bounds-checked reader every parser uses for packet and file bytes.
// Reads return false once the data runs out, and every later read fails too,
// so a parser can chain reads and test once. The loads themselves live in
// tls_quic/crypto/byte_order.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tls_quic/crypto/byte_order.h"

namespace corvilan {

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const uint8_t* data, size_t len) : data_(data), len_(data ? len : 0) {}

    size_t size() const { return len_; }
    size_t pos() const { return pos_; }
    size_t remaining() const { return ok_ ? len_ - pos_ : 0; }
    bool ok() const { return ok_; }
    const uint8_t* data() const { return data_; }
    const uint8_t* cursor() const { return data_ + pos_; }

    // True when n more bytes can be read from the cursor.
    bool has(size_t n) const { return ok_ && n <= len_ - pos_; }
    // True when [off, off+n) lies inside the buffer (absolute offset).
    bool has_at(size_t off, size_t n) const { return off <= len_ && n <= len_ - off; }

    bool skip(size_t n) {
        if (!has(n)) return fail();
        pos_ += n;
        return true;
    }
    bool seek(size_t off) {
        if (!ok_ || off > len_) return fail();
        pos_ = off;
        return true;
    }

    bool read_u8(uint8_t& v) {
        if (!has(1)) return fail();
        v = data_[pos_++];
        return true;
    }
    bool read_u16(uint16_t& v) {
        if (!has(2)) return fail();
        v = load_be16(data_ + pos_);
        pos_ += 2;
        return true;
    }
    bool read_u24(uint32_t& v) {
        if (!has(3)) return fail();
        v = load_be24(data_ + pos_);
        pos_ += 3;
        return true;
    }
    bool read_u32(uint32_t& v) {
        if (!has(4)) return fail();
        v = load_be32(data_ + pos_);
        pos_ += 4;
        return true;
    }
    bool read_u64(uint64_t& v) {
        if (!has(8)) return fail();
        v = load_be64(data_ + pos_);
        pos_ += 8;
        return true;
    }
    bool read_u16_le(uint16_t& v) {
        if (!has(2)) return fail();
        v = load_le16(data_ + pos_);
        pos_ += 2;
        return true;
    }
    bool read_u32_le(uint32_t& v) {
        if (!has(4)) return fail();
        v = load_le32(data_ + pos_);
        pos_ += 4;
        return true;
    }
    // RFC 9000 section 16 variable-length integer: the top two bits of the
    // first byte give its length (1, 2, 4 or 8 bytes).
    bool read_varint(uint64_t& v) {
        if (!has(1)) return fail();
        const size_t n = size_t{1} << (data_[pos_] >> 6);
        if (!has(n)) return fail();
        uint64_t x = data_[pos_] & 0x3f;
        for (size_t i = 1; i < n; ++i) x = (x << 8) | data_[pos_ + i];
        v = x;
        pos_ += n;
        return true;
    }
    // Points `out` at the next n bytes without copying.
    bool read_span(size_t n, const uint8_t*& out) {
        if (!has(n)) return fail();
        out = data_ + pos_;
        pos_ += n;
        return true;
    }
    bool read_bytes(size_t n, std::string& out) {
        if (!has(n)) return fail();
        out.assign(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return true;
    }

    // Absolute-offset peeks that do not move the cursor or latch failure.
    bool peek_u8(size_t off, uint8_t& v) const {
        if (!has_at(off, 1)) return false;
        v = data_[off];
        return true;
    }
    bool peek_u16(size_t off, uint16_t& v) const {
        if (!has_at(off, 2)) return false;
        v = load_be16(data_ + off);
        return true;
    }
    bool peek_u32(size_t off, uint32_t& v) const {
        if (!has_at(off, 4)) return false;
        v = load_be32(data_ + off);
        return true;
    }

    // A reader over the next n bytes; this reader moves past them.
    bool sub_reader(size_t n, ByteReader& out) {
        if (!has(n)) return fail();
        out = ByteReader(data_ + pos_, n);
        pos_ += n;
        return true;
    }

private:
    bool fail() {
        ok_ = false;
        return false;
    }

    const uint8_t* data_ = nullptr;
    size_t len_ = 0;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace corvilan
