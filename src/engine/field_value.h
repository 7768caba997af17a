// Values of fields dissected from protocol definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace corvilan {

// Readers switch on index(): 0 none, 1 int64, 2 uint64, 3 double, 4 text,
// 5 bytes, 6 list of int64, 7 list of text. Keep the order.
using FieldValue = std::variant<std::monostate, int64_t, uint64_t, double, std::string,
                                std::vector<uint8_t>, std::vector<int64_t>,
                                std::vector<std::string>>;

using FieldMap = std::unordered_map<std::string, FieldValue>;

struct LayerResult {
    FieldMap fields;
    size_t header_len = 0;
    std::string next_protocol;
    size_t bytes_parsed = 0;
};

// Text unchanged, integers in decimal, anything else empty.
std::string field_value_to_string(const FieldValue& v);

// The rule for the other kinds, out of line.
int64_t field_value_to_int64_slow(const FieldValue& v);

// Signed unchanged, unsigned reinterpreted, double truncated toward zero
// (out of range gives INT64_MIN), anything else 0. Inline for the common
// signed value: every length and routing field goes through it.
inline int64_t field_value_to_int64(const FieldValue& v) {
    if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
    return field_value_to_int64_slow(v);
}

// "00:1a:ff"
std::string format_hex_colon(const uint8_t* data, size_t len);

}  // namespace corvilan
