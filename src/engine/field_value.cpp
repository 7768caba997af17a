#include "field_value.h"

#include <cmath>
#include <limits>

namespace corvilan {

std::string field_value_to_string(const FieldValue& v) {
    switch (v.index()) {
        case 1: return std::to_string(std::get<int64_t>(v));
        case 2: return std::to_string(std::get<uint64_t>(v));
        case 4: return std::get<std::string>(v);
        default: return std::string();
    }
}

int64_t field_value_to_int64_slow(const FieldValue& v) {
    switch (v.index()) {
        case 1: return std::get<int64_t>(v);
        case 2: return static_cast<int64_t>(std::get<uint64_t>(v));
        case 3: {
            double d = std::get<double>(v);
            // Casting a double outside the int64 range (or NaN) is undefined.
            if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
                return std::numeric_limits<int64_t>::min();
            return static_cast<int64_t>(d);
        }
        default: return 0;
    }
}

std::string format_hex_colon(const uint8_t* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    if (len == 0) return out;
    out.reserve(len * 3 - 1);
    for (size_t i = 0; i < len; ++i) {
        if (i) out.push_back(':');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

}  // namespace corvilan
