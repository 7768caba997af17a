// The TLS record decoder against the definition walk: the input is a TCP
// payload handed to parse_tls_record twice, decoder on and off; any member
// of the two results that differs aborts. See fuzz_common.h.
#include "fuzz_common.h"

namespace {

bool same(const corvilan::NativeParsedPacket& a, const corvilan::NativeParsedPacket& b) {
    const corvilan::NativeTLSInfo& x = a.tls;
    const corvilan::NativeTLSInfo& y = b.tls;
    return a.has_tls == b.has_tls && x.version == y.version && x.content_type == y.content_type &&
           x.handshake_type == y.handshake_type && x.sni == y.sni && x.cipher_suites == y.cipher_suites &&
           x.cipher_suite == y.cipher_suite && x.record_length == y.record_length && x.alpn == y.alpn &&
           x.signature_algorithms == y.signature_algorithms && x.supported_groups == y.supported_groups &&
           x.handshake_types == y.handshake_types && x.certificates == y.certificates;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvilan;
    static NativeParser* parser = new NativeParser(fuzz::source_dir() + "/python/corvilan/protocols");
    if (!parser->engine.decodes_tls_records()) fuzz::die("the shipped TLS definitions were not recognised");
    auto buf = fuzz::exact_copy(data, size);
    parser->engine.tls_record_decoder = false;
    const NativeParsedPacket off = parser->parse_tls_record(buf.get(), size);
    parser->engine.tls_record_decoder = true;
    const NativeParsedPacket on = parser->parse_tls_record(buf.get(), size);
    if (!same(on, off)) fuzz::die("the decoder and the definitions disagree");
    return 0;
}
