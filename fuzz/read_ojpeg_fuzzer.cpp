// Reading a file from memory: old-style JPEG pages (compression 6), both the
// interchange-stream form and the form with tables and entropy-coded strips
// or tiles, decoded every way the library offers (rows, whole strips or
// tiles, stored bytes).
#include <cstddef>
#include <cstdint>

#include "read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::ReadEveryImage(data, size, {6});
    return 0;
}
