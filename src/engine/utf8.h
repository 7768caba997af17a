// Text taken from packet bytes must reach Python as valid UTF-8: bytes that
// are not part of a valid sequence (RFC 3629, section 4) become the four
// characters \xHH (lower-case hex), as Python's "backslashreplace" writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvilan {

// Length of the valid UTF-8 sequence starting at p (1 to 4), or 0 when the
// byte at p does not start one. n is the bytes available from p (n >= 1).
size_t utf8_sequence_length(const uint8_t* p, size_t n);

// Appends the n bytes at p to out, escaping every invalid byte (and the NUL
// byte too when escape_nul is set).
void append_sanitized_utf8(std::string& out, const uint8_t* p, size_t n, bool escape_nul = false);

// The n bytes at p as valid UTF-8 text.
std::string sanitize_utf8(const uint8_t* p, size_t n);
inline std::string sanitize_utf8(std::string_view s) {
    return sanitize_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Input quoted in an error text (a path, a name or a character read from a
// file): sanitized, and NUL written as \x00 too, since an exception's text
// is a C string that a NUL would cut short.
std::string quote_input(std::string_view s);

// True when every byte of the n bytes at p belongs to a valid sequence.
bool is_valid_utf8(const uint8_t* p, size_t n);

}  // namespace corvilan
