// Reading a file from memory: NeXT 2-bit and ThunderScan 4-bit run-length
// strips and tiles, decoded every way the library offers (rows, whole strips
// or tiles, stored bytes).
#include <cstddef>
#include <cstdint>

#include "read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::ReadEveryImage(data, size, {32766, 32809});
    return 0;
}
