// Memory services: every allocation and byte operation of the library goes
// through these, so a build can swap the allocator in one place.
#include "tif_internal.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes held through these services now and at most since the last reset,
// as the allocator sizes the blocks: the measure of what reading a file
// costs.
std::atomic<uint64_t> g_current{0};
std::atomic<uint64_t> g_peak{0};

void Gained(void* p) {
    if (p == nullptr) return;
    const uint64_t now = g_current.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    uint64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void Lost(void* p) {
    if (p != nullptr) g_current.fetch_sub(malloc_usable_size(p));
}

} // namespace

extern "C" {

void* _TIFFAlloc(tmsize_t size) {
    if (size < 0) return nullptr;
    void* p = std::malloc(static_cast<size_t>(size));
    Gained(p);
    return p;
}

void* _TIFFRealloc(void* p, tmsize_t size) {
    if (size < 0) return nullptr;
    if (size == 0 && p != nullptr) {
        // Gives the block back, like realloc with no size.
        _TIFFFree(p);
        return nullptr;
    }
    const size_t before = p != nullptr ? malloc_usable_size(p) : 0;
    void* q = std::realloc(p, static_cast<size_t>(size));
    if (q == nullptr) return nullptr; // p is untouched
    g_current.fetch_sub(before);
    Gained(q);
    return q;
}

void _TIFFFree(void* p) {
    Lost(p);
    std::free(p);
}

uint64_t _TIFFMemoryInUse(void) { return g_current.load(); }

uint64_t _TIFFMemoryPeak(void) { return g_peak.load(); }

void _TIFFResetMemoryPeak(void) { g_peak.store(g_current.load()); }

// A count of 0 touches nothing, so a null pointer with count 0 is harmless
// (the standard functions leave that undefined).
void _TIFFFillBytes(void* p, int value, tmsize_t count) {
    if (count <= 0)
        return;
    std::memset(p, value, static_cast<size_t>(count));
}

void _TIFFCopyBytes(void* dst, const void* src, tmsize_t count) {
    if (count <= 0)
        return;
    std::memcpy(dst, src, static_cast<size_t>(count));
}

int _TIFFCompareBytes(const void* a, const void* b, tmsize_t count) {
    if (count <= 0)
        return 0;
    return std::memcmp(a, b, static_cast<size_t>(count));
}

} // extern "C"
