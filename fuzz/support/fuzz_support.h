// Helpers shared by the fuzz targets: quiet reporters that still format every
// message (so a format string that does not match its arguments is caught by
// the sanitizers), and a reader of the fuzz bytes as a little script.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzsupport {

// Installs the quiet reporters once per process (FUZZ_VERBOSE=1 in the
// environment makes them print).
void QuietReporters();
// Whether FUZZ_VERBOSE asked for messages (valid after QuietReporters).
bool Verbose();

// Reads numbers from the fuzz input; past its end every read yields 0, so a
// short input is still a complete script.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    // A value in [0, n) (n > 0).
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : U32() % n; }
    bool Flag() { return (U8() & 1) != 0; }
    size_t Remaining() const { return size_ - pos_; }
    // Copies up to min(n, max_take) input bytes into out and fills the rest
    // with a pattern derived from what was read, so data is never simply all
    // zeros and a long row does not swallow the rest of the script.
    void Fill(uint8_t* out, size_t n, size_t max_take);

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace fuzzsupport
