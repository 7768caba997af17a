// The application byte buffer of one stream direction over hostile chunks:
// byte 0 picks the protocol it frames by (bit 0: tls_record, else http), then
// chunks, each a length (u16 LE) and the bytes. After each chunk the buffer
// is walked as the binding's try_parse_app does: one framed unit at a time
// through the shipped definitions until one does not frame or dissect.
// See fuzz_common.h for build/run.
#include <string>

#include "flows/flow_buffer.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvilan;
    if (size < 1) return 0;
    const NativeParser& parser = fuzz::shipped_parser();
    const std::string protocol = (data[0] & 1) ? "tls_record" : "http";
    flows::FlowBuffer buffer;
    size_t at = 1;
    while (at + 2 <= size) {
        size_t len = static_cast<size_t>(data[at] | data[at + 1] << 8);
        at += 2;
        if (len > size - at) len = size - at;
        auto chunk = fuzz::exact_copy(data + at, len);
        at += len;
        buffer.append(chunk.get(), len);
        for (;;) {
            const size_t frame = buffer.frame_length(protocol);
            if (frame > buffer.available()) __builtin_trap();
            if (frame == 0) break;
            const LayerDict layers = buffer.parse_unread(parser, protocol);
            if (layers.empty()) break;
            const size_t before = buffer.available();
            buffer.consume(frame);
            if (buffer.available() != before - frame || buffer.read_offset() > buffer.data().size())
                __builtin_trap();
        }
    }
    return 0;
}
