// The engine's tables and the per-packet walk.
#include "engine/engine.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/fast_parsers.h"
#include "engine/primitives.h"
#include "engine/profiling.h"
#include "engine/slow_fillers.h"
#include "engine/walk_steps.h"
#include "engine/yaml_loader.h"
#include "tls_quic/quic.h"
#include "tls_quic/tls_extract.h"
#include "tls_quic/tls_record_decode.h"

namespace corvilan {

namespace {

// The fast parsers and slow fillers by built-in id.
constexpr std::pair<ProtoId, ProtocolEngine::FastParser> kFastParsers[] = {
    {pid::ethernet, fast_parse_ethernet},
    {pid::ipv4, fast_parse_ipv4},
    {pid::ipv6, fast_parse_ipv6},
    {pid::tcp, fast_parse_tcp},
    {pid::udp, fast_parse_udp},
    {pid::arp, fast_parse_arp},
    {pid::icmp, fast_parse_icmp},
    {pid::icmpv6, fast_parse_icmpv6},
    {pid::raw_ip, fast_parse_raw_ip},
    {pid::bsd_loopback, fast_parse_bsd_loopback},
    {pid::nflog, fast_parse_nflog},
    {pid::vlan, fast_parse_vlan},
    {pid::linux_sll, fast_parse_linux_sll},
    {pid::linux_sll2, fast_parse_linux_sll2},
    {pid::gre, fast_parse_gre},
    {pid::vxlan, fast_parse_vxlan},
    {pid::mpls, fast_parse_mpls},
    {pid::dhcp, fast_parse_dhcp},
    {pid::dhcpv6, fast_parse_dhcpv6},
    {pid::dns, fast_parse_dns},
    {pid::quic, fast_parse_quic},
};

// The TLS layers go to the walk's TlsAccumulator instead.
constexpr std::pair<ProtoId, ProtocolEngine::SlowFiller> kSlowFillers[] = {
    {pid::ethernet, slow_fill_ethernet},
    {pid::ipv4, slow_fill_ipv4},
    {pid::ipv6, slow_fill_ipv6},
    {pid::tcp, slow_fill_tcp},
    {pid::udp, slow_fill_udp},
    {pid::dns, slow_fill_dns},
    {pid::arp, slow_fill_arp},
    {pid::icmp, slow_fill_icmp},
    {pid::icmpv6, slow_fill_icmpv6},
    {pid::vlan, slow_fill_vlan},
    {pid::linux_sll, slow_fill_linux_sll},
    {pid::linux_sll2, slow_fill_linux_sll2},
    {pid::gre, slow_fill_gre},
    {pid::vxlan, slow_fill_vxlan},
    {pid::mpls, slow_fill_mpls},
    {pid::quic, slow_fill_quic},
};

// Maps each TLS layer id to its TlsLayerKind. rebuild copies these into slot.tls_kind, which is -1
// for every other protocol, and definition_step sends any layer with a kind of 0 or more to the
// walk's TlsAccumulator instead of to a slow filler or to extra_layers.
constexpr std::pair<ProtoId, TlsLayerKind> kTlsKinds[] = {
    {pid::tls_record, TlsLayerKind::record},
    {pid::tls_handshake, TlsLayerKind::handshake},
    {pid::tls_client_hello, TlsLayerKind::client_hello},
    {pid::tls_server_hello, TlsLayerKind::server_hello},
    {pid::tls_certificate, TlsLayerKind::certificate},
    {pid::tls_stream, TlsLayerKind::stream},
};

// The mapped id of `value` in a sorted route list; false when unmapped.
bool find_route(const std::vector<std::pair<int32_t, ProtoId>>& routes, int32_t value, ProtoId& out) {
    // Binary search on the value alone, so `routes` must already be sorted by value, and for a
    // repeated value the first entry wins. For example, with routes {(53, a), (443, b)} and value
    // 80, the search stops at (443, b), whose value differs, so the result is false.
    auto it = std::lower_bound(routes.begin(), routes.end(), value,
                               [](const std::pair<int32_t, ProtoId>& r, int32_t v) { return r.first < v; });
    if (it == routes.end() || it->first != value) return false;
    out = it->second;
    return true;
}

}  // namespace

// Each built-in name is interned in id order. Because intern hands out name_store_.size() as the
// next id, built-in id n gets slot n, as long as the store starts empty and the names are
// distinct. The id-keyed tables used here and in rebuild depend on that.
ProtocolEngine::ProtocolEngine(const YamlLoader& l) : loader(l) {
    for (ProtoId id = 0; id < pid::builtin_count; ++id) intern(builtin_protocol_name(id));
    // Only the ids listed in kFastParsers get a parser. Every other entry stays null from the
    // table's zero initializer, so fast_step declines for it.
    for (const auto& [id, fn] : kFastParsers) fast_parsers.fns_[id] = fn;
}

// Acts like a set's count by name, returning 0 or 1. It starts at id 1, so id 0 is never matched,
// and an entry already erased is not counted.
size_t ProtocolEngine::FastParserTable::count(const std::string& name) const {
    for (ProtoId id = 1; id < pid::builtin_count; ++id) {
        if (fns_[id] && builtin_protocol_name(id) == name) return 1;
    }
    return 0;
}

// Clears the first matching entry. From then on that protocol's layers go through definition_step.
size_t ProtocolEngine::FastParserTable::erase(const std::string& name) {
    for (ProtoId id = 1; id < pid::builtin_count; ++id) {
        if (fns_[id] && builtin_protocol_name(id) == name) {
            fns_[id] = nullptr;
            return 1;
        }
    }
    return 0;
}

uint64_t ProtocolEngine::loader_revision() const { return loader.revision(); }

// intern is const, but it grows mutable tables. It is called from the constructor and from
// rebuild, which holds build_mutex_. A name seen before gets its old id back. An empty name gets
// an id only when it is the first name interned; after that it maps to pid::none. The store is a
// deque, so each push_back leaves the slot name pointers and NextProtocol name pointers already
// handed out valid.
ProtoId ProtocolEngine::intern(const std::string& name) const {
    if (name.empty() && !name_store_.empty()) return pid::none;
    auto it = ids_.find(name);
    if (it != ids_.end()) return it->second;
    const ProtoId id = static_cast<ProtoId>(name_store_.size());
    name_store_.push_back(name);
    ids_.emplace(name, id);
    return id;
}

// compiled() runs first so the slots are current. A name that has an id but that the current slots
// do not cover reads as pid::none.
ProtoId ProtocolEngine::find_id(const std::string& name) const {
    const Compiled& c = compiled();
    auto it = ids_.find(name);
    if (it == ids_.end() || it->second >= c.slots.size()) return pid::none;
    return it->second;
}

// This is the second check, made under the lock: a thread that waited here finds the revision
// already matching when another thread has just rebuilt.
void ProtocolEngine::rebuild() const {
    std::lock_guard<std::mutex> lock(build_mutex_);
    const uint64_t revision = loader_revision();
    if (compiled_revision_.load(std::memory_order_relaxed) == revision) return;

    // Every name the definitions and the link-type table use gets an id.
    for (const auto& [name, def] : loader.protocols) {
        intern(name);
        for (const FieldDef& f : def.fields) {
            intern(f.sub_protocol);
            intern(f.item_protocol);
            for (const auto& [tag, target] : f.type_mapping) intern(target);
        }
        if (!def.next_protocol) continue;
        for (const auto& [value, target] : def.next_protocol->mapping) intern(target);
        intern(def.next_protocol->default_protocol);
        for (const HeuristicRule& rule : def.next_protocol->heuristics) intern(rule.protocol);
    }
    for (const auto& [type, name] : loader.link_types) intern(name);

    // The tables are built aside, after every name is interned, so the slots cover each id handed
    // out. They are published only at the end.
    Compiled c;
    c.slots.resize(name_store_.size());
    for (ProtoId id = 0; id < c.slots.size(); ++id) c.slots[id].name = &name_store_[id];
    // Fillers and TLS kinds are keyed by built-in id. These ids fit inside the slots because the
    // constructor interned every built-in name first.
    for (const auto& [id, fn] : kSlowFillers) c.slots[id].slow = fn;
    for (const auto& [id, kind] : kTlsKinds) c.slots[id].tls_kind = static_cast<int>(kind);
    for (const auto& [name, def] : loader.protocols) {
        ProtocolSlot& slot = c.slots[ids_.at(name)];
        slot.def = &def;
        // A stream layer may merge straight into the packet's TlsSink only when its one field is
        // the "tls" merge repeat and nothing else in the definition (header size, total length,
        // next protocol) needs its parsed fields.
        slot.tls_sink_ok = slot.tls_kind == static_cast<int>(TlsLayerKind::stream) && def.fields.size() == 1 &&
                           def.fields[0].type == PrimitiveType::repeat && def.fields[0].merge == "tls" &&
                           def.header_size_field.empty() && def.total_length_field.empty() &&
                           !def.next_protocol;
        slot.fields.resize(def.fields.size());
        for (size_t i = 0; i < def.fields.size(); ++i) {
            const FieldDef& f = def.fields[i];
            CompiledField& cf = slot.fields[i];
            cf.sub_protocol = intern(f.sub_protocol);
            cf.item_protocol = intern(f.item_protocol);
            cf.type_mapping.reserve(f.type_mapping.size());
            for (const auto& [tag, target] : f.type_mapping) cf.type_mapping.emplace_back(tag, intern(target));
        }
        if (!def.next_protocol) continue;
        const NextProtocolDef& np = *def.next_protocol;
        slot.routes.reserve(np.mapping.size());
        for (const auto& [value, target] : np.mapping) slot.routes.emplace_back(value, intern(target));
        // An empty default protocol interns to pid::none.
        slot.default_next = intern(np.default_protocol);
        for (const HeuristicRule& rule : np.heuristics) slot.heuristic_next.push_back(intern(rule.protocol));
    }
    c.link_types.reserve(loader.link_types.size());
    for (const auto& [type, name] : loader.link_types) c.link_types.emplace_back(type, intern(name));
    c.tls_shipped = tls_definitions_are_shipped(loader.protocols);

    compiled_ = std::move(c);
    // Stored with release after compiled_ is replaced, pairing with the acquire load in
    // compiled().
    compiled_revision_.store(revision, std::memory_order_release);
}

bool ProtocolEngine::link_type_protocol(const Compiled& c, int32_t link_type, ProtoId& id) const {
    // draft-ietf-opsawg-pcap section 4 (LinkType and additional information).
    return find_route(c.link_types, link_type, id) || find_route(c.link_types, link_type & 0xFFFF, id);
}

// Returns an empty NextProtocol when the id is out of range or the value has no mapping.
NextProtocol ProtocolEngine::route(ProtoId protocol, int32_t value) const {
    const Compiled& c = compiled();
    if (protocol >= c.slots.size()) return {};
    ProtoId to = pid::none;
    if (!find_route(c.slots[protocol].routes, value, to)) return {};
    return NextProtocol(to, &name_store_[to]);
}

NextProtocol ProtocolEngine::route(ProtoId protocol, int32_t value, int32_t fallback) const {
    const Compiled& c = compiled();
    if (protocol >= c.slots.size()) return {};
    const auto& routes = c.slots[protocol].routes;
    ProtoId to = pid::none;
    // A value that is unmapped, or mapped to none, falls back to `fallback`. When neither maps,
    // the result carries pid::none with its stored name, where the two-argument form returns an
    // empty NextProtocol.
    if (!find_route(routes, value, to) || to == pid::none) find_route(routes, fallback, to);
    return NextProtocol(to, &name_store_[to]);
}

std::string ProtocolEngine::lookup_next_protocol(const std::string& protocol, int32_t value,
                                                 int32_t fallback) const {
    // An unknown protocol name becomes pid::none through find_id before routing.
    return route(find_id(protocol), value, fallback).name();
}

std::string ProtocolEngine::lookup_next_protocol(const std::string& protocol, int32_t value) const {
    return route(find_id(protocol), value).name();
}

// The state of one parse_packet_struct walk.
struct ProtocolEngine::StructWalk {
    // A constructor, not aggregate braces: those would zero the whole walk
    // (the accumulator's storage included) for every frame.
    StructWalk(NativeParsedPacket& p, const uint8_t* data, size_t len) : pkt(p), cursor(data), remaining(len) {}

    NativeParsedPacket& pkt;
    // cursor and remaining mark the bytes from the current layer's header to the end of the usable
    // frame.
    const uint8_t* cursor;
    size_t remaining;
    // Each step sets next and header_len; the main loop resets both before every layer.
    ProtoId next = pid::none;
    size_t header_len = 0;
    bool transport_seen = false;
    // Made at the first TLS layer: most frames have none, and the
    // accumulator's six field maps are not free to build and drop.
    std::optional<TlsAccumulator> tls;
};

// The layer's fast parser; false when it declined (or there is none) and
// the definition has to try.
bool ProtocolEngine::fast_step(ProtoId id, StructWalk& w) const {
    const FastParser fast = fast_parsers[id];
    if (!fast) return false;
    // The bytes available are passed twice, once as size_t and once as a signed count, to match
    // the FastParser signature.
    FastParseResult r = fast(this, w.cursor, w.remaining, static_cast<int64_t>(w.remaining), w.pkt);
    if (r.declined()) return false;
    // This only ever shrinks remaining, dropping bytes past the IP packet's announced length. For
    // example, remaining 60 with ip_len 40 becomes 40, and remaining 30 with ip_len 40 stays 30.
    if (r.clamp_to_ip_len && static_cast<uint64_t>(w.pkt.ip_len) < w.remaining) {
        w.remaining = static_cast<size_t>(w.pkt.ip_len);
    }
    profile_count(g_profile.total_layers);
    w.header_len = r.header_len;
    w.next = r.next_protocol.id();
    return true;
}

// The layer from its definition: parse, clip to the layer's own total
// length, fill the packet's block (or keep the fields as an extra layer).
void ProtocolEngine::definition_step(ProtoId id, const ProtocolSlot& slot, StructWalk& w) const {
    LayerResult layer;
    const ProtocolDef* def = nullptr;
    {
        ScopedProfileTimer timer(g_profile.parse_layer_ns);
        // The sink is passed only to layers marked tls_sink_ok. Any other layer returns its TLS
        // fields in layer.fields for the accumulator.
        const TlsSink sink{w.pkt.tls, w.pkt.has_tls};
        layer = parse_layer_id(id, w.cursor, w.remaining, w.cursor, w.remaining, 0, &def, w.next,
                               slot.tls_sink_ok ? &sink : nullptr);
    }
    profile_count(g_profile.total_layers);
    // Trims the fields and remaining to the layer's own total length before header_len is read and
    // before filling.
    clip_to_total_length(def, layer.fields, w.remaining);
    w.header_len = layer.header_len;
    ScopedProfileTimer timer(g_profile.fill_struct_ns);
    if (slot.tls_kind >= 0) {
        // The accumulator is built lazily, so frames with no TLS layer never pay for it.
        if (!w.tls) w.tls.emplace();
        w.tls->take(slot.tls_kind, std::move(layer.fields), w.pkt.tls, w.pkt.has_tls);
    } else if (slot.slow) {
        // The context's TLS members are for fillers of TLS layers, which the
        // accumulator above takes instead.
        SlowFillContext ctx{&w.pkt, &layer, w.cursor, w.header_len, w.remaining, nullptr, nullptr, slot.name};
        slot.slow(ctx);
    } else {
        w.pkt.extra_layers[*slot.name] = std::move(layer.fields);
    }
}

// Application-layer modes, once a transport layer was dissected: none stops
// after it; fast-only stops at the first protocol without a fast parser and
// never enters tls_stream; any other positive mode changes nothing.
void ProtocolEngine::application_mode_cut(int32_t app_layer_mode, StructWalk& w) const {
    // Nothing is cut until a TCP or UDP layer has been dissected. This check runs after the
    // layer's step, so the transport layer itself is always kept. Mode 0 and negative modes change
    // nothing.
    if (!w.transport_seen || w.next == pid::none || app_layer_mode <= kAppLayerFull) return;
    if (app_layer_mode == kAppLayerNone) {
        w.next = pid::none;
    } else if (app_layer_mode == kAppLayerFastOnly && (w.next == pid::tls_stream || !fast_parsers[w.next])) {
        w.next = pid::none;
    }
}

NativeParsedPacket ProtocolEngine::parse_packet_struct(const uint8_t* data, size_t len, int32_t link_type,
                                                       bool save_raw_bytes, int32_t app_layer_mode) const {
    const bool profiling = profiling_enabled;
    const uint64_t start = profiling ? profile_now_ns() : 0;

    NativeParsedPacket pkt;
    // The link type is cast through uint32_t so a negative int32 keeps its bit pattern. For
    // example, -1 is recorded as 4294967295.
    pkt.link_layer_type = static_cast<int64_t>(static_cast<uint32_t>(link_type));
    const Compiled& c = compiled();
    ProtoId current = pid::none;
    // For an unknown link type, the packet comes back with only link_layer_type set.
    if (!link_type_protocol(c, link_type, current)) return pkt;
    // A null frame is treated as empty, so the loop never runs and no raw bytes are saved.
    if (!data) len = 0;

    StructWalk w(pkt, data, len);
    int layers = 0;
    // Whether the innermost IP packet so far announces more bytes than the
    // frame holds from its header on, and whether it announces no length.
    bool ip_cut = false;
    bool ip_unannounced = false;
    // The walk stops at pid::none, when the bytes run out, or after kMaxLayers layers, counting
    // fast and definition layers alike.
    while (current != pid::none && w.remaining > 0 && layers < kMaxLayers) {
        ++layers;
        if (current == pid::tcp || current == pid::udp) w.transport_seen = true;
        const ProtocolSlot& slot = c.slots[current];
        w.next = pid::none;
        w.header_len = 0;
        // captured is taken before the step, because fast_step may clamp remaining to the IP
        // length.
        const size_t captured = w.remaining;
        if (!fast_step(current, w)) definition_step(current, slot, w);
        if (current == pid::udp && pkt.has_udp) {
            // This is an offset from the frame start. For example, a UDP header at offset 34 with
            // header_len 8 gives 42.
            pkt.udp_payload_offset = (w.cursor - data) + static_cast<int64_t>(w.header_len);
        } else if ((current == pid::ipv4 && pkt.has_ip) || (current == pid::ipv6 && pkt.has_ip6)) {
            // An IPv4 total length of 0 (segmentation offload) announces nothing.
            const bool announced = current == pid::ipv6 || pkt.ip.len != 0;
            // For example, an IPv4 total length of 1500 with only 200 bytes captured from the IP
            // header on sets ip_cut. The next TCP layer then gets tcp_payload_cut.
            ip_cut = announced && pkt.ip_len > 0 && static_cast<uint64_t>(pkt.ip_len) > captured;
            ip_unannounced = !announced;
        } else if (current == pid::tcp && pkt.has_tcp) {
            pkt.tcp_payload_cut = ip_cut;
            // Only the record's original length can tell whether such a
            // segment, running to the frame's last byte, was cut.
            pkt.tcp_cut_unknown = ip_unannounced && static_cast<size_t>(w.cursor - data) + captured == len;
        }
        advance(w.cursor, w.remaining, w.header_len);
        // The cut runs after the layer is dissected, so it can only drop the layer that comes
        // next.
        application_mode_cut(app_layer_mode, w);
        current = w.next;
    }

    // finish runs only when a TLS layer was actually taken, not merely when the accumulator
    // exists.
    if (w.tls && w.tls->seen) {
        ScopedProfileTimer timer(g_profile.fill_struct_ns);
        w.tls->finish(pkt.tls, pkt.has_tls);
    }
    // Copies the whole frame, `len` bytes, starting from its first byte, not only the bytes that
    // were dissected.
    if (save_raw_bytes && len > 0) pkt.raw_data.assign(reinterpret_cast<const char*>(data), len);
    // The profiling flag was read once at the start, so the start time and these counters stay
    // consistent even if the flag is toggled during the call.
    if (profiling) {
        g_profile.total_ns.fetch_add(profile_now_ns() - start, std::memory_order_relaxed);
        g_profile.total_packets.fetch_add(1, std::memory_order_relaxed);
    }
    return pkt;
}

}  // namespace corvilan
