// One TLS record's block read straight from its bytes, for the TLS
// definitions we ship. Through the definitions a handshake record costs six
// field maps, a layer per hello extension and a hashed key per field, for a
// block of a dozen members; most TLS records of a capture are read here.
// Only when the loaded definitions are exactly the shipped ones (any edit,
// routing or replacement turns it off) and only for records whose lengths
// agree; every other record goes through the definitions as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "engine/packet.h"
#include "engine/yaml_loader.h"

namespace corvilan {

// The definition as one line of text: every member the walks read.
std::string describe_protocol_def(const ProtocolDef& def);

// True when the TLS record, handshake, hello, certificate and extension
// definitions are the shipped ones, member for member.
bool tls_definitions_are_shipped(const std::map<std::string, ProtocolDef>& protocols);

// What the definition walk of one record (5-byte header and body) would
// give its TLS block, as views into the record, and how many layer parses
// that walk makes.
struct TlsRecordView {
    struct Span {
        const uint8_t* p = nullptr;
        size_t n = 0;
        bool stored = false;  // the walk would have written the field
    };
    uint8_t content_type = 0;
    uint8_t version_major = 0;
    uint8_t version_minor = 0;
    uint16_t length = 0;
    int handshake_type = -1;     // -1: no handshake layer
    int body_kind = 0;           // 0 none, 1 client hello, 2 server hello, 11 certificate
    Span cipher_suites;          // client hello: 2-byte codes
    int64_t cipher_suite = -1;   // server hello
    Span sni;                    // name bytes, before UTF-8 repair
    Span groups;                 // 2-byte codes
    Span algorithms;             // 2-byte codes
    Span alpn;                   // the list's bytes: 1-byte length, name
    Span certificates;           // the list's bytes: 3-byte length, DER
    uint32_t layer_parses = 0;   // parses the definition walk makes
};

// False when the record is one the decoder leaves to the definitions; `view`
// is then unused.
bool read_tls_record(const uint8_t* record, size_t n, TlsRecordView& view);
// Fills a default block from a view read_tls_record accepted.
void fill_tls_record(const TlsRecordView& view, NativeTLSInfo& tls);

}  // namespace corvilan
