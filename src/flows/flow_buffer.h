// Application bytes of one stream direction, handed over chunk by chunk, and
// the definition-only walk of what has accumulated. For TLS the buffer frames
// record by record, so each successful walk consumes exactly one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/native_parser.h"

namespace corvilan::flows {

// The link-layer type the buffer dissects under; the parser's link-type table
// names the protocol the walk starts with.
constexpr int32_t kFlowBufferLinkType = 65535;

class FlowBuffer {
public:
    // Consumed bytes stay stored until clear(): the buffer never compacts
    // while in use, so appending stays amortised constant time per byte.
    void append(const uint8_t* bytes, size_t len);
    size_t available() const { return read_offset_ < data_.size() ? data_.size() - read_offset_ : 0; }
    void clear();

    // How many unread bytes a successful walk consumes for `protocol`: for
    // "tls_record" one whole record, 0 while the record is still incomplete;
    // for any other protocol everything unread.
    size_t frame_length(const std::string& protocol) const;

    // The layer dictionary of every unread byte (not only the first record).
    // Empty when nothing is framed yet; reads no member after returning.
    LayerDict parse_unread(const NativeParser& parser, const std::string& protocol) const;

    // Moves the read offset past `n` more bytes (at most to the end).
    void consume(size_t n);

    const std::vector<uint8_t>& data() const { return data_; }
    size_t read_offset() const { return read_offset_; }

private:
    std::vector<uint8_t> data_;
    size_t read_offset_ = 0;
};

}  // namespace corvilan::flows
