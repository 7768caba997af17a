// The minimum length of every fast parser, in one table: each frame is the
// shortest the parser handles, and every shorter prefix of it declines and
// writes nothing (so the engine can fall back to the definition).
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "tls_quic/quic.h"

using namespace corvilan;
using namespace corvilan::engine_test;

namespace {

struct MinCase {
    const char* name;
    FastFn fn;
    Bytes frame;  // the shortest handled frame
};

void PrintTo(const MinCase& c, std::ostream* os) { *os << c.name; }

class MinimumLength : public ::testing::TestWithParam<MinCase> {};

TEST_P(MinimumLength, ShorterDeclinesMinimumHandled) {
    const MinCase& c = GetParam();
    for (size_t n = 0; n < c.frame.size(); ++n) {
        EXPECT_TRUE(declines(c.fn, Bytes(c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(n))))
            << c.name << " len " << n;
    }
    FastRun r = run_fast(c.fn, c.frame);
    EXPECT_FALSE(r.result.declined()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    FastParsers, MinimumLength,
    ::testing::Values(
        // link layers
        MinCase{"ethernet", fast_parse_ethernet, zeros(14)}, MinCase{"raw_ip", fast_parse_raw_ip, hx("45")},
        MinCase{"bsd_loopback", fast_parse_bsd_loopback, zeros(4)},
        // header, then a payload attribute (length 5, type 9) holding one IPv4 byte
        MinCase{"nflog", fast_parse_nflog, hx("02 00 00 05  05 00 09 00  45")},
        MinCase{"vlan", fast_parse_vlan, zeros(4)}, MinCase{"linux_sll", fast_parse_linux_sll, zeros(16)},
        MinCase{"linux_sll2", fast_parse_linux_sll2, zeros(20)}, MinCase{"gre", fast_parse_gre, zeros(4)},
        MinCase{"mpls", fast_parse_mpls, zeros(4)},
        // network layers
        MinCase{"ipv4", fast_parse_ipv4, zeros(20, 0x45)}, MinCase{"ipv6", fast_parse_ipv6, zeros(40, 0x60)},
        MinCase{"arp", fast_parse_arp, zeros(28)},
        // transport layers
        MinCase{"tcp", fast_parse_tcp, zeros(20, 0x50)}, MinCase{"udp", fast_parse_udp, zeros(8)},
        MinCase{"icmp", fast_parse_icmp, zeros(4)}, MinCase{"icmpv6", fast_parse_icmpv6, zeros(4)},
        // application layers
        MinCase{"vxlan", fast_parse_vxlan, zeros(8)}, MinCase{"dhcp", fast_parse_dhcp, zeros(240)},
        MinCase{"dhcpv6", fast_parse_dhcpv6, zeros(4)}, MinCase{"dns", fast_parse_dns, zeros(12)},
        // a short header of 5 bytes; a long one needs 7 and a known version
        MinCase{"quic_short", fast_parse_quic, zeros(5)},
        MinCase{"quic_long", fast_parse_quic, hx("c0 00000001 00 00")}),
    [](const ::testing::TestParamInfo<MinCase>& i) { return std::string(i.param.name); });

}  // namespace
