#include "tls_quic/quic.h"

#include <cstring>

#include "engine/byte_reader.h"
#include "tls_quic/crypto/aes128.h"
#include "tls_quic/crypto/aes_gcm.h"
#include "tls_quic/crypto/hmac_hkdf.h"

namespace corvilan {

namespace {

// RFC 9001 section 5.2.
constexpr uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// RFC 9369 section 3.3.1.
constexpr uint8_t kSaltV2[20] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                 0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

constexpr size_t kMaxConnectionIdLen = 20;  // RFC 9000 section 17.2
constexpr size_t kSampleOffset = 4;         // RFC 9001 section 5.4.2: sample starts 4 bytes after the pn offset
constexpr size_t kTagLen = 16;

const char* const kPacketTypeNames[4] = {"Initial", "0-RTT", "Handshake", "Retry"};

// Long-header type code (0 Initial .. 3 Retry) from the two type bits.
int64_t packet_type_code(uint32_t version, unsigned type_bits) {
    // RFC 9369 section 3.2: Initial 01, 0-RTT 10, Handshake 11, Retry 00.
    if (version == kQuicVersion2) return static_cast<int64_t>((type_bits + 3) & 3);
    return static_cast<int64_t>(type_bits);
}

struct InitialKeys {
    uint8_t key[16];
    uint8_t iv[12];
    uint8_t hp[16];
};

void derive_client_initial_keys(bool v2, const uint8_t* dcid, size_t dcid_len, InitialKeys& keys) {
    // RFC 9001 section 5.2; RFC 9369 section 3.3.2 for the version 2 labels.
    Sha256Digest initial = hmac_sha256(v2 ? kSaltV2 : kSaltV1, 20, dcid, dcid_len);
    uint8_t client[32];
    hkdf_expand_label(initial.data(), initial.size(), "client in", 32, client);
    // Three labels under the one client secret: its key pads are hashed once.
    HmacSha256Context keyed;
    hmac_sha256_init(keyed, client, sizeof client);
    hkdf_expand_label(keyed, v2 ? "quicv2 key" : "quic key", 16, keys.key);
    hkdf_expand_label(keyed, v2 ? "quicv2 iv" : "quic iv", 12, keys.iv);
    hkdf_expand_label(keyed, v2 ? "quicv2 hp" : "quic hp", 16, keys.hp);
    secure_zero(initial.data(), initial.size());
    secure_zero(client, sizeof client);
    secure_zero(&keyed, sizeof keyed);
}

// The long header of RFC 9000 section 17.2 up to the packet number, read
// once for both the layer's fields and the Initial's decryption. Each flag
// says the bytes held that part (and everything before it).
struct LongHeader {
    uint32_t version = 0;
    unsigned type_bits = 0;
    size_t dcid_len = 0;
    const uint8_t* dcid = nullptr;
    bool has_dcid = false;
    size_t scid_len = 0;
    bool has_scid_len = false;
    const uint8_t* scid = nullptr;
    bool has_scid = false;
    size_t scid_end = 0;  // offset after the source connection ID
    uint64_t token_len = 0;
    bool has_token_len = false;
    const uint8_t* token = nullptr;  // set when the whole token is there
    uint64_t length = 0;             // Length: packet number and payload
    bool has_length = false;
    size_t pn_offset = 0;
};

// Reads as much of the header as the bytes hold (at least 5 are expected:
// first byte and version).
LongHeader read_long_header(const uint8_t* data, size_t len) {
    LongHeader h;
    ByteReader r(data, len);
    uint8_t first = 0, dcid_len = 0, scid_len = 0;
    if (!r.read_u8(first) || !r.read_u32(h.version)) return h;
    h.type_bits = (first >> 4) & 3;
    if (!r.read_u8(dcid_len)) return h;
    h.dcid_len = dcid_len;
    if (!(h.has_dcid = r.read_span(dcid_len, h.dcid))) return h;
    if (!(h.has_scid_len = r.read_u8(scid_len))) return h;
    h.scid_len = scid_len;
    if (!(h.has_scid = r.read_span(scid_len, h.scid))) return h;
    h.scid_end = r.pos();
    // RFC 9000 section 17.2.2: token length, token, Length, packet number
    // (Initial packets only; the caller knows the type).
    if (!(h.has_token_len = r.read_varint(h.token_len))) return h;
    if (h.token_len > r.remaining() || !r.read_span(static_cast<size_t>(h.token_len), h.token)) return h;
    if (!(h.has_length = r.read_varint(h.length))) return h;
    h.pn_offset = r.pos();
    return h;
}

// Skips `n` variable-length integers; false when one does not fit.
bool skip_varints(const uint8_t* data, size_t len, size_t& pos, int n) {
    uint64_t v;
    for (int i = 0; i < n; ++i) {
        if (!quic_read_varint(data, len, pos, v)) return false;
    }
    return true;
}

}  // namespace

bool quic_read_varint(const uint8_t* data, size_t length, size_t& position, uint64_t& value) {
    if (!data || position >= length) return false;
    ByteReader r(data, length);
    if (!r.seek(position) || !r.read_varint(value)) return false;
    position = r.pos();
    return true;
}

std::vector<std::pair<uint64_t, std::string>> quic_collect_crypto_fragments(const uint8_t* pt, size_t len) {
    std::vector<std::pair<uint64_t, std::string>> out;
    size_t pos = 0;
    while (pos < len) {
        // A zero byte is a one-byte PADDING frame, most of a client Initial:
        // runs of them are stepped over eight at a time.
        if (pt[pos] == 0x00) {
            ++pos;
            while (len - pos >= 8) {
                uint64_t word;
                std::memcpy(&word, pt + pos, 8);
                if (word != 0) break;
                pos += 8;
            }
            continue;
        }
        uint64_t type;
        if (!quic_read_varint(pt, len, pos, type)) break;
        if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
        if (type == 0x02 || type == 0x03) {
            // ACK (RFC 9000 section 19.3): largest, delay, range count, first range,
            // then (gap, length) per range; type 3 adds the three ECN counts. Every
            // read consumes a byte, so a huge range count stops at the end.
            uint64_t ranges;
            if (!skip_varints(pt, len, pos, 2) || !quic_read_varint(pt, len, pos, ranges) ||
                !skip_varints(pt, len, pos, 1))
                break;
            bool ok = true;
            for (uint64_t i = 0; i < ranges && ok; ++i) ok = skip_varints(pt, len, pos, 2);
            if (ok && type == 0x03) ok = skip_varints(pt, len, pos, 3);
            if (!ok) break;
            continue;
        }
        if (type == 0x06) {
            // CRYPTO (RFC 9000 section 19.6): offset, length, data.
            uint64_t offset, data_len;
            if (!quic_read_varint(pt, len, pos, offset) || !quic_read_varint(pt, len, pos, data_len)) break;
            if (data_len > len - pos) break;
            out.emplace_back(offset, std::string(reinterpret_cast<const char*>(pt + pos), data_len));
            pos += data_len;
            continue;
        }
        if (type == 0x1c || type == 0x1d) {
            // CONNECTION_CLOSE (RFC 9000 section 19.19): error code, frame type
            // (0x1c only), reason phrase length, reason phrase.
            uint64_t reason_len;
            if (!skip_varints(pt, len, pos, type == 0x1c ? 2 : 1) || !quic_read_varint(pt, len, pos, reason_len))
                break;
            if (reason_len > len - pos) break;
            pos += reason_len;
            continue;
        }
        break;  // a frame not allowed in Initial packets, or unknown
    }
    return out;
}

namespace {

// Decryption of a client Initial whose header was read into `h`, with the
// keys of `key_dcid` when given, else of the packet's own DCID.
QuicDecryptResult decrypt_client_initial(const uint8_t* data, size_t len, const LongHeader& h,
                                         const uint8_t* key_dcid, size_t key_dcid_len) {
    QuicDecryptResult result;
    if (!data || len < 10 || !(data[0] & 0x80)) return result;

    const uint32_t version = h.version;
    const bool v2 = version == kQuicVersion2;
    const unsigned type_bits = h.type_bits;
    if (type_bits != (v2 ? 1u : 0u)) return result;  // not an Initial of this version

    // RFC 9000 section 17.2: connection IDs are at most 20 bytes in version 1
    // (and in version 2, which keeps the long header).
    const size_t dcid_len = h.dcid_len;
    if (dcid_len > kMaxConnectionIdLen || !h.has_scid_len) return result;
    if (h.scid_len > kMaxConnectionIdLen || !h.has_scid) return result;
    if (!h.token || !h.has_length) return result;
    const uint64_t length = h.length;
    const size_t pn_offset = h.pn_offset;
    if (length > len - pn_offset || length < kSampleOffset + 16) return result;

    InitialKeys keys;
    if (key_dcid)
        derive_client_initial_keys(v2, key_dcid, key_dcid_len, keys);
    else
        derive_client_initial_keys(v2, h.dcid, dcid_len, keys);

    // RFC 9001 section 5.4: header protection with AES-ECB over the sample.
    Aes128KeySchedule hp_schedule;
    aes128_expand_key(keys.hp, hp_schedule);
    uint8_t mask[16];
    aes128_encrypt_block(hp_schedule, data + pn_offset + kSampleOffset, mask);
    const uint8_t first = static_cast<uint8_t>(data[0] ^ (mask[0] & 0x0f));
    const size_t pn_len = static_cast<size_t>(first & 0x03) + 1;
    uint8_t pn_bytes[4];
    uint32_t pn = 0;
    for (size_t i = 0; i < pn_len; ++i) {
        pn_bytes[i] = static_cast<uint8_t>(data[pn_offset + i] ^ mask[1 + i]);
        pn = (pn << 8) | pn_bytes[i];
    }

    // RFC 9001 section 5.3: nonce = IV XOR packet number (left-padded to 12 bytes).
    uint8_t nonce[12];
    std::memcpy(nonce, keys.iv, sizeof nonce);
    for (int i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));

    const size_t payload_len = static_cast<size_t>(length) - pn_len;
    if (payload_len < kTagLen) return result;
    const size_t ct_len = payload_len - kTagLen;
    const uint8_t* ct = data + pn_offset + pn_len;
    const uint8_t* tag = ct + ct_len;

    // The additional data is the unprotected header, fed in pieces so that no
    // copy of the header (whose token may be long) is needed.
    Aes128GcmContext gcm;
    aes128_gcm_init(gcm, keys.key);
    aes128_gcm_reset(gcm, nonce);
    aes128_gcm_aad(gcm, &first, 1);
    aes128_gcm_aad(gcm, data + 1, pn_offset - 1);
    aes128_gcm_aad(gcm, pn_bytes, pn_len);

    if (ct_len > 0) result.plaintext.assign(reinterpret_cast<const char*>(ct), ct_len);
    aes128_gcm_decrypt(gcm, reinterpret_cast<uint8_t*>(result.plaintext.data()), ct_len);
    result.success = aes128_gcm_check_tag(gcm, tag);
    if (!result.success) {
        secure_zero(result.plaintext.data(), result.plaintext.size());
        std::string().swap(result.plaintext);
    }
    secure_zero(&gcm, sizeof gcm);
    secure_zero(&keys, sizeof keys);
    return result;
}

}  // namespace

QuicDecryptResult quic_decrypt_client_initial(const uint8_t* data, size_t len) {
    return quic_decrypt_client_initial(data, len, nullptr, 0);
}

QuicDecryptResult quic_decrypt_client_initial(const uint8_t* data, size_t len, const uint8_t* key_dcid,
                                              size_t key_dcid_len) {
    if (!data || len < 10 || !(data[0] & 0x80)) return QuicDecryptResult{};
    return decrypt_client_initial(data, len, read_long_header(data, len), key_dcid, key_dcid_len);
}

FastParseResult fast_parse_quic(const ProtocolEngine* /*engine*/, const uint8_t* data, size_t len,
                                int64_t /*remaining*/, NativeParsedPacket& pkt) {
    FastParseResult res;
    if (!data || len < 5) return res;
    const uint8_t b0 = data[0];
    if (!(b0 & 0x80)) {
        // Short header: nothing readable without the connection's keys.
        res.header_len = len;
        return res;
    }
    if (len < 7) return res;
    const LongHeader h = read_long_header(data, len);
    const uint32_t version = h.version;
    if (version != kQuicVersion1 && version != kQuicVersion2) return res;

    pkt.has_quic = true;
    NativeQUICInfo& q = pkt.quic;
    q.is_long_header = true;
    q.version = version;
    q.version_str = version == kQuicVersion2 ? "QUICv2" : "QUICv1";
    const int64_t type = packet_type_code(version, h.type_bits);
    q.packet_type = type;
    q.packet_type_str = kPacketTypeNames[type];

    const size_t dcid_len = h.dcid_len;
    q.dcid_len = static_cast<int64_t>(dcid_len);
    if (!h.has_dcid) {
        res.header_len = 6;
        return res;
    }
    q.dcid.assign(reinterpret_cast<const char*>(h.dcid), dcid_len);
    if (!h.has_scid_len) {
        res.header_len = 6 + dcid_len;
        return res;
    }
    q.scid_len = static_cast<int64_t>(h.scid_len);
    if (!h.has_scid) {
        res.header_len = 7 + dcid_len;
        return res;
    }
    q.scid.assign(reinterpret_cast<const char*>(h.scid), h.scid_len);

    if (type != 0) {
        res.header_len = len;
        return res;
    }
    if (!h.has_token_len) {
        res.header_len = h.scid_end;
        return res;
    }
    q.token_len = static_cast<int64_t>(h.token_len);  // below 2^62
    if (h.token_len != 0 && h.token)
        q.token.assign(reinterpret_cast<const char*>(h.token), static_cast<size_t>(h.token_len));

    QuicDecryptResult dec = decrypt_client_initial(data, len, h, nullptr, 0);
    if (dec.success && !dec.plaintext.empty())
        q.crypto_fragments = quic_collect_crypto_fragments(reinterpret_cast<const uint8_t*>(dec.plaintext.data()),
                                                           dec.plaintext.size());
    res.header_len = len;
    return res;
}

}  // namespace corvilan
