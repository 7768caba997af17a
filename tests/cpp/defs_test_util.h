// Definition directories of the tests: written into a temporary directory,
// or one of the shared sets under tests/data/definitions.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace corvilan::testing {

using TempDefs = test_support::ScratchDir;
using test_support::unhex;
inline std::vector<uint8_t> hex_bytes(const std::string& hex) { return unhex(hex); }

// A definition set shared with the Python tests (tests/data/definitions).
inline std::string test_definitions(const std::string& set) {
    return std::string(CORVILAN_SOURCE_DIR) + "/tests/data/definitions/" + set;
}

}  // namespace corvilan::testing
