// YamlLoader::load_file over a malformed definition file: it may throw, it
// must not crash. Byte 0's low bit chooses a link-type table or a protocol
// definition; the file is the text up to the first NUL byte, and a definition
// that loads is then walked over the bytes after it (a fixed IPv4/TCP frame
// when there is no NUL), cut at several lengths. See fuzz_common.h.
#include <cstring>
#include <exception>
#include <string>

#include "engine/engine.h"
#include "engine/yaml_loader.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvilan;
    if (size < 1) return 0;
    static const std::string table_path = fuzz::scratch_file("link_types.yaml");
    static const std::string def_path = fuzz::scratch_file("fuzzed.yaml");
    const bool table = data[0] & 1;
    const std::string& path = table ? table_path : def_path;
    const uint8_t* text = data + 1;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(text, 0, size - 1));
    const size_t text_len = nul ? static_cast<size_t>(nul - text) : size - 1;
    fuzz::write_file(path, text, text_len);
    YamlLoader loader;
    try {
        loader.load_file(path);
    } catch (const std::exception&) {
        return 0;
    }
    if (!table) {
        // The loaded definition on a few frames of every length up to 64.
        ProtocolEngine engine(loader);
        static const uint8_t frame[64] = {0x45, 0, 0, 0x40, 0x12, 0x34, 0x40, 0, 0x40, 0x06, 0, 0, 10, 0, 0, 1,
                                          10, 0, 0, 2, 0x01, 0xbb, 0xc0, 0x01, 0xff, 0xff, 0x80, 0x00, 3, 1};
        for (const auto& [name, def] : loader.protocols) {
            const uint8_t* bytes = nul ? nul + 1 : frame;
            const size_t avail = nul ? size - 1 - text_len - 1 : sizeof(frame);
            for (size_t n = avail % 7; n <= avail; n += 7) {
                auto buf = fuzz::exact_copy(bytes, n);
                try {
                    NativeParsedPacket p = engine.parse_from_protocol(buf.get(), n, name);
                    (void)p;
                } catch (const std::exception&) {
                    // A definition the loader accepted but the walk rejects is a finding too.
                    __builtin_trap();
                }
            }
        }
    }
    return 0;
}
