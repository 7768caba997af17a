/*
 * Collects one direction's bytes in an append-only vector with a read offset, frames the unread
 * bytes (a whole TLS record, or everything else), and dissects them from the offset through the
 * parser's engine under kFlowBufferLinkType.
 */
#include "flows/flow_buffer.h"

#include "engine/byte_reader.h"

namespace corvilan::flows {

namespace {

// RFC 8446 section 5.1: type (1), legacy version (2), length (2).
constexpr size_t kTlsRecordHeader = 5;

}  // namespace

void FlowBuffer::append(const uint8_t* bytes, size_t len) {
    if (len > 0) data_.insert(data_.end(), bytes, bytes + len);
}

void FlowBuffer::clear() {
    data_.clear();
    read_offset_ = 0;
}

size_t FlowBuffer::frame_length(const std::string& protocol) const {
    const size_t unread = available();
    if (protocol != "tls_record") return unread;
    ByteReader r(data_.data() + read_offset_, unread);
    uint16_t body = 0;
    // The length field follows type and version; e.g. a body of 300 needs 305 unread bytes, else 0
    // means wait for more.
    if (!r.skip(3) || !r.read_u16(body)) return 0;
    const size_t record = kTlsRecordHeader + body;
    return record <= unread ? record : 0;
}

LayerDict FlowBuffer::parse_unread(const NativeParser& parser, const std::string& protocol) const {
    if (frame_length(protocol) == 0) return LayerDict();
    return parser.engine.parse_packet(data_.data() + read_offset_, available(), kFlowBufferLinkType, false);
}

void FlowBuffer::consume(size_t n) {
    const size_t unread = available();
    read_offset_ += n < unread ? n : unread;
}

}  // namespace corvilan::flows
