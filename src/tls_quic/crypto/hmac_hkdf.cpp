#include "tls_quic/crypto/hmac_hkdf.h"

#include <cstring>
#include <stdexcept>

namespace corvilan {

void hmac_sha256_init(HmacSha256Context& ctx, const uint8_t* key, size_t key_len) {
    // RFC 2104 section 2: keys longer than the 64-byte block are hashed first,
    // then zero-padded to the block.
    uint8_t block[64] = {};
    if (key_len > 64) {
        Sha256Digest d = sha256(key, key_len);
        std::memcpy(block, d.data(), d.size());
    } else if (key_len > 0) {
        std::memcpy(block, key, key_len);
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    sha256_init(ctx.inner);
    sha256_update(ctx.inner, pad, 64);
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    sha256_init(ctx.outer);
    sha256_update(ctx.outer, pad, 64);
}

void hmac_sha256_update(HmacSha256Context& ctx, const uint8_t* data, size_t len) {
    sha256_update(ctx.inner, data, len);
}

Sha256Digest hmac_sha256_final(HmacSha256Context& ctx) {
    Sha256Digest inner = sha256_final(ctx.inner);
    sha256_update(ctx.outer, inner.data(), inner.size());
    return sha256_final(ctx.outer);
}

Sha256Digest hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len) {
    HmacSha256Context ctx;
    hmac_sha256_init(ctx, key, key_len);
    hmac_sha256_update(ctx, msg, msg_len);
    return hmac_sha256_final(ctx);
}

size_t hkdf_expand_label(const uint8_t* secret, size_t secret_len, std::string_view label, size_t length,
                         uint8_t* out) {
    HmacSha256Context keyed;
    hmac_sha256_init(keyed, secret, secret_len);
    return hkdf_expand_label(keyed, label, length, out);
}

size_t hkdf_expand_label(const HmacSha256Context& keyed, std::string_view label, size_t length, uint8_t* out) {
    // RFC 8446 section 7.1: HkdfLabel = length(2) || len(label) || "tls13 " label || len(context)=0.
    static constexpr char kPrefix[] = "tls13 ";
    constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
    if (label.size() > 255 - kPrefixLen) throw std::runtime_error("label too long");
    const size_t full_len = kPrefixLen + label.size();

    uint8_t head[3] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                       static_cast<uint8_t>(full_len)};
    const uint8_t tail[2] = {0x00, 0x01};  // empty context, then the HKDF-Expand counter T(1)
    HmacSha256Context ctx = keyed;
    hmac_sha256_update(ctx, head, sizeof head);
    hmac_sha256_update(ctx, reinterpret_cast<const uint8_t*>(kPrefix), kPrefixLen);
    hmac_sha256_update(ctx, reinterpret_cast<const uint8_t*>(label.data()), label.size());
    hmac_sha256_update(ctx, tail, sizeof tail);
    Sha256Digest t1 = hmac_sha256_final(ctx);

    const size_t n = length < t1.size() ? length : t1.size();
    if (n > 0) std::memcpy(out, t1.data(), n);
    return n;
}

std::string hkdf_expand_label(std::string_view secret, std::string_view label, size_t length) {
    uint8_t buf[32];
    size_t n = hkdf_expand_label(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), label, length,
                                 buf);
    return std::string(reinterpret_cast<const char*>(buf), n);
}

}  // namespace corvilan
