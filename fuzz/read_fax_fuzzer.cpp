// Reading a file from memory: CCITT RLE, RLE/W, Group 3 and Group 4 strips
// and tiles, decoded every way the library offers (rows, whole strips or
// tiles, stored bytes).
#include <cstddef>
#include <cstdint>

#include "read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::ReadEveryImage(data, size, {2, 3, 4, 32771});
    return 0;
}
