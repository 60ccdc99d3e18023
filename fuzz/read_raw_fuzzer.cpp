// Reading a file from memory: none and PackBits strips and tiles, decoded
// every way the library offers (rows, whole strips or tiles, stored bytes).
#include <cstddef>
#include <cstdint>

#include "read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::ReadEveryImage(data, size, {1, 32773});
    return 0;
}
