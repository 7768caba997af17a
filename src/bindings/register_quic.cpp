// The QUIC cryptography as module functions: positional bytes arguments
// (no argument names), new bytes and dict results.
#include "python_helpers.h"

#include "registrations.h"
#include "tls_quic/crypto/hmac_hkdf.h"
#include "tls_quic/crypto/sha256.h"
#include "tls_quic/quic.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

struct ByteView {
    const uint8_t* data;
    size_t size;
};

// The caster only lets bytes objects (and subclasses) through.
ByteView view(const py::bytes& b) {
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b.ptr())),
            static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

py::bytes to_bytes(const Sha256Digest& d) { return bytes_of(d.data(), d.size()); }

py::bytes quic_sha256(const py::bytes& data) {
    ByteView v = view(data);
    return to_bytes(sha256(v.data, v.size));
}

py::bytes quic_hmac_sha256(const py::bytes& key, const py::bytes& message) {
    ByteView k = view(key), m = view(message);
    return to_bytes(hmac_sha256(k.data, k.size, m.data, m.size));
}

py::bytes quic_hkdf_extract(const py::bytes& salt, const py::bytes& ikm) {
    // RFC 5869 section 2.2: an absent salt is HashLen zero bytes.
    static const uint8_t kZeroSalt[32] = {};
    ByteView s = view(salt), k = view(ikm);
    if (s.size == 0) s = {kZeroSalt, sizeof kZeroSalt};
    return to_bytes(hmac_sha256(s.data, s.size, k.data, k.size));
}

py::dict quic_decrypt_initial(const py::bytes& packet) {
    ByteView v = view(packet);
    QuicDecryptResult r = quic_decrypt_client_initial(v.data, v.size);
    py::dict out = new_dict();
    out["success"] = py::bool_(r.success);
    out["plaintext"] = bytes_of(r.plaintext);
    return out;
}

}  // namespace

void register_quic_functions(py::module_& m) {
    m.def("quic_sha256", &quic_sha256, "SHA-256 hash");
    m.def("quic_hmac_sha256", &quic_hmac_sha256, "HMAC-SHA256");
    m.def("quic_hkdf_extract", &quic_hkdf_extract, "HKDF-Extract (SHA-256)");
    m.def("quic_decrypt_initial", &quic_decrypt_initial, "Decrypt QUIC Initial packet");
}

}  // namespace corvilan::bindings
