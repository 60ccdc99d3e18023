// Reading a file from memory: Zstandard strips and tiles with the
// predictors, decoded every way the library offers
// (rows, whole strips or tiles, stored bytes).
#include <cstddef>
#include <cstdint>

#include "read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::ReadEveryImage(data, size, {50000});
    return 0;
}
