// Reading a file from memory: ISO JBIG strips and tiles (one BIE each),
// decoded every way the library offers (rows, whole strips or tiles, stored
// bytes).
#include <cstddef>
#include <cstdint>

#include "read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::ReadEveryImage(data, size, {34661});
    return 0;
}
