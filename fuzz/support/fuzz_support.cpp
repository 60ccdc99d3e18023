/*
 * Installs reporters that format each library message and print it only under FUZZ_VERBOSE, and
 * reads little-endian numbers and byte runs from a buffer, giving zeros or generated bytes past
 * its end instead of failing.
 */
#include "fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tessera.h"

namespace fuzzsupport {

namespace {

// FUZZ_VERBOSE=1 in the environment prints the messages, for reproducing a
// finding by hand.
bool g_verbose = false;

void Quiet(const char* module, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (g_verbose) std::fprintf(stderr, "%s: %s\n", module ? module : "-", buf);
}

} // namespace

void QuietReporters() {
    static bool done = false;
    // Later calls return here, so the environment is read and the reporters are set only once.
    if (done) return;
    const char* verbose = std::getenv("FUZZ_VERBOSE");
    g_verbose = verbose != nullptr && *verbose != '\0' && *verbose != '0';
    TIFFSetErrorReporter(Quiet);
    TIFFSetWarningReporter(Quiet);
    done = true;
}

bool Verbose() { return g_verbose; }

uint8_t ByteReader::U8() { return pos_ < size_ ? data_[pos_++] : 0; }

uint16_t ByteReader::U16() {
    // The low byte is read in its own statement because the order of two calls inside one
    // expression is not fixed.
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
}

uint32_t ByteReader::U32() {
    const uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
}

void ByteReader::Fill(uint8_t* out, size_t n, size_t max_take) {
    size_t take = n < Remaining() ? n : Remaining();
    if (take > max_take) take = max_take;
    if (take > 0) std::memcpy(out, data_ + pos_, take);
    pos_ += take;
    // Bytes past the copied ones come from a chain seeded by the last copied byte, or by 0x5A if
    // none was copied.
    uint8_t seed = take > 0 ? out[take - 1] : 0x5A;
    for (size_t i = take; i < n; ++i) {
        seed = static_cast<uint8_t>(seed * 33 + 7 + (i >> 5));
        out[i] = seed;
    }
}

} // namespace fuzzsupport
