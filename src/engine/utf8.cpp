#include "engine/utf8.h"

namespace corvilan {

size_t utf8_sequence_length(const uint8_t* p, size_t n) {
    const uint8_t b0 = p[0];
    if (b0 < 0x80) return 1;
    // RFC 3629, section 4 (UTF8-2, UTF8-3, UTF8-4): no overlong forms, no
    // surrogates (ED A0..BF), nothing above U+10FFFF.
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return (n >= 2 && cont(p[1])) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (n < 3) return 0;
        const uint8_t b1 = p[1];
        const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
        return (b1 >= lo && b1 <= hi && cont(p[2])) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (n < 4) return 0;
        const uint8_t b1 = p[1];
        const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
        const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return (b1 >= lo && b1 <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
    }
    return 0;
}

bool is_valid_utf8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t k = utf8_sequence_length(p + i, n - i);
        if (k == 0) return false;
        i += k;
    }
    return true;
}

void append_sanitized_utf8(std::string& out, const uint8_t* p, size_t n, bool escape_nul) {
    static const char kHex[] = "0123456789abcdef";
    const uint8_t lowest = escape_nul ? 1 : 0;
    size_t i = 0;
    while (i < n) {
        // Copy the longest valid run in one append.
        size_t j = i;
        while (j < n) {
            if (p[j] < 0x80 && p[j] >= lowest) {
                ++j;
                continue;
            }
            const size_t k = p[j] < 0x80 ? 0 : utf8_sequence_length(p + j, n - j);
            if (k == 0) break;
            j += k;
        }
        out.append(reinterpret_cast<const char*>(p + i), j - i);
        if (j >= n) break;
        const char esc[4] = {'\\', 'x', kHex[p[j] >> 4], kHex[p[j] & 0x0F]};
        out.append(esc, 4);
        i = j + 1;
    }
}

std::string sanitize_utf8(const uint8_t* p, size_t n) {
    std::string out;
    out.reserve(n);
    append_sanitized_utf8(out, p, n);
    return out;
}

std::string quote_input(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_sanitized_utf8(out, reinterpret_cast<const uint8_t*>(s.data()), s.size(), true);
    return out;
}

}  // namespace corvilan
