// The aggregated application metadata of one flow (filled by aggregation.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/packet.h"

namespace corvilan::flows {

struct AggregatedFlowInfo {
    bool has_tls = false;
    NativeTLSInfo tls;
    bool has_dns = false;
    NativeDNSInfo dns;
    bool has_quic = false;
    NativeQUICInfo quic;
    std::vector<std::string> ext_protocol;
    int32_t ip_version = 0;
    bool tls_reassembled = false;
};

}  // namespace corvilan::flows
