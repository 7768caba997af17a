#include "tls_quic/tls_record_walk.h"

#include <cstring>
#include <utility>
#include <vector>

#include "engine/byte_reader.h"
#include "engine/engine.h"
#include "tls_quic/tls_extract.h"
#include "tls_quic/tls_record_decode.h"

namespace corvilan {

namespace {

// RFC 8446, section 5.1: a record carries at most 2^14 bytes of plaintext;
// ciphertext may add 256 more (section 5.2).
constexpr uint16_t kMaxRecordLength = 16640;
constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kHandshake = 22;

struct Accumulator {
    bool has_tls = false;
    NativeTLSInfo tls;
    // The records' parses count in the top-level parse's budget; a context
    // without one walks on a budget of its own.
    NestedParseBudget own_budget;
    NestedParseBudget& budget;

    explicit Accumulator(const NestContext& ctx) : budget(ctx.budget ? *ctx.budget : own_budget) {}

    // The record's TLS block as parse_from_protocol would give it, without
    // building a whole packet per record.
    void dissect(const NestContext& ctx, const std::string& protocol, const uint8_t* p, size_t n) {
        NativeTLSInfo one;
        bool one_has_tls = false;
        // The record parse runs one level below this layer, its extensions
        // two: both inside the depth bound, so every parse counts.
        TlsRecordView view;
        if (ctx.field && ctx.field->sub_protocol == pid::tls_record && ctx.depth >= 0 &&
            ctx.depth + 2 <= kMaxNestingDepth && ctx.engine.decodes_tls_records() && read_tls_record(p, n, view) &&
            budget.claim(view.layer_parses)) {
            fill_tls_record(view, one);
            has_tls = true;
            tls.merge_from(std::move(one));
            return;
        }
        if (ctx.field) {
            ctx.engine.parse_tls_from_protocol(ctx.field->sub_protocol, p, n, ctx.depth + 1, one, one_has_tls,
                                               &budget);
        } else {
            ctx.engine.parse_tls_from_protocol(p, n, protocol, ctx.depth + 1, one, one_has_tls);
        }
        if (!one_has_tls) return;
        has_tls = true;
        tls.merge_from(std::move(one));
    }
};

}  // namespace

size_t tls_record_walk(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                       const NestContext& ctx) {
    if (avail < 5) return 0;
    ByteReader in(data, avail);
    Accumulator acc(ctx);
    std::vector<uint8_t> synthetic;
    bool cipher_changed = false;
    while (in.has(5)) {
        const uint8_t* record = in.cursor();
        const uint8_t type = record[0];
        const uint16_t len = load_be16(record + 3);
        if (type < 20 || type > 23 || len > kMaxRecordLength || !in.has(5u + len)) break;
        const uint8_t* body = record + 5;
        if (type != kHandshake) {
            acc.dissect(ctx, def.sub_protocol, record, 5u + len);
        } else if (cipher_changed && !(len >= 4 && len == load_be24(body + 1) + 4u)) {
            // After ChangeCipherSpec, handshake records are encrypted (the
            // Finished message first): only one that reads as exactly one
            // whole message is dissected.
        } else if (len < 4 || load_be24(body + 1) + 4u > len) {
            acc.dissect(ctx, def.sub_protocol, record, 5u + len);
        } else {
            // One synthetic record per whole handshake message (RFC 8446,
            // section 4: type, 24-bit length, body).
            ByteReader messages(body, len);
            const uint8_t* msg = nullptr;
            for (;;) {
                const size_t msg_len = load_be24(messages.cursor() + 1) + 4u;
                if (!messages.read_span(msg_len, msg)) break;
                if (msg_len == len) {
                    // The message fills the record: the record itself is the
                    // synthetic record, byte for byte.
                    acc.dissect(ctx, def.sub_protocol, record, 5u + len);
                    break;
                }
                const uint8_t head[5] = {kHandshake, record[1], record[2], static_cast<uint8_t>(msg_len >> 8),
                                         static_cast<uint8_t>(msg_len)};
                // Header then body, without zero-filling the body first.
                synthetic.assign(head, head + 5);
                synthetic.insert(synthetic.end(), msg, msg + msg_len);
                acc.dissect(ctx, def.sub_protocol, synthetic.data(), synthetic.size());
                if (messages.remaining() < 4) break;
                if (load_be24(messages.cursor() + 1) + 4u > messages.remaining()) break;
            }
        }
        if (type == kChangeCipherSpec) cipher_changed = true;
        in.skip(5u + len);
    }
    if (acc.has_tls) {
        if (ctx.tls_sink) {
            apply_tls_block(std::move(acc.tls), ctx.tls_sink->tls);
            ctx.tls_sink->has_tls = true;
        } else {
            store_tls_carrier_fields(std::move(acc.tls), out);
        }
    }
    return in.pos();
}

}  // namespace corvilan
