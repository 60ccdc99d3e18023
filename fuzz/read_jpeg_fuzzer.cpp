// Reading a file from memory: JPEG strips and tiles, with JPEGTables, YCbCr
// read raw or as RGB, decoded every way the library offers (rows, whole
// strips or tiles, stored bytes).
#include <cstddef>
#include <cstdint>

#include "read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::ReadEveryImage(data, size, {7});
    return 0;
}
