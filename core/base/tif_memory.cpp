// Memory services: every allocation and byte operation of the library goes
// through these, so a build can swap the allocator in one place.  They also
// keep a running account of the bytes handed out, so tests and benchmarks can
// tell how much memory an operation cost whatever its input claimed.
#include "tif_internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

std::atomic<uint64_t> g_live{0};
std::atomic<uint64_t> g_peak{0};
std::atomic<uint64_t> g_largest{0};

// The bytes a block really occupies; without a way to ask, the account
// stays at zero.
uint64_t BlockSize(void* p) {
#if defined(__GLIBC__)
    return p != nullptr ? static_cast<uint64_t>(malloc_usable_size(p)) : 0;
#else
    (void)p;
    return 0;
#endif
}

void RaiseTo(std::atomic<uint64_t>& slot, uint64_t value) {
    uint64_t seen = slot.load(std::memory_order_relaxed);
    while (value > seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

void NoteRequest(tmsize_t size) {
    if (size > 0) RaiseTo(g_largest, static_cast<uint64_t>(size));
}

void NoteGained(void* p) {
    const uint64_t live = g_live.fetch_add(BlockSize(p), std::memory_order_relaxed) + BlockSize(p);
    RaiseTo(g_peak, live);
}

void NoteReleased(void* p) { g_live.fetch_sub(BlockSize(p), std::memory_order_relaxed); }

} // namespace

extern "C" {

void* _TIFFAlloc(tmsize_t size) {
    if (size < 0) return nullptr; // no such size
    NoteRequest(size);
    void* p = std::malloc(static_cast<size_t>(size));
    NoteGained(p);
    return p;
}

void* _TIFFRealloc(void* p, tmsize_t size) {
    if (size < 0) return nullptr; // no such size; the old block is untouched
    NoteRequest(size);
    const uint64_t before = BlockSize(p);
    void* q = std::realloc(p, static_cast<size_t>(size));
    if (q == nullptr && size > 0) return nullptr; // the old block is untouched
    g_live.fetch_sub(before, std::memory_order_relaxed);
    NoteGained(q);
    return q;
}

void _TIFFFree(void* p) {
    NoteReleased(p);
    std::free(p);
}

void _TIFFGetMemoryStats(TIFFMemoryStats* stats) {
    stats->live = g_live.load(std::memory_order_relaxed);
    stats->peak = g_peak.load(std::memory_order_relaxed);
    stats->largest = g_largest.load(std::memory_order_relaxed);
}

void _TIFFResetMemoryPeak(void) {
    g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed);
    g_largest.store(0, std::memory_order_relaxed);
}

// A count of 0 touches nothing, so a null pointer with count 0 is harmless
// (the standard functions leave that undefined).
void _TIFFFillBytes(void* p, int value, tmsize_t count) {
    TIFF_REFUSE_NULL_BUFFER(p == nullptr && count > 0, "_TIFFFillBytes", );
    if (count <= 0) return;
    std::memset(p, value, static_cast<size_t>(count));
}

void _TIFFCopyBytes(void* dst, const void* src, tmsize_t count) {
    TIFF_REFUSE_NULL_BUFFER(dst == nullptr && count > 0, "_TIFFCopyBytes", );
    TIFF_REFUSE_NULL_BUFFER(src == nullptr && count > 0, "_TIFFCopyBytes", );
    if (count <= 0) return;
    std::memcpy(dst, src, static_cast<size_t>(count));
}

int _TIFFCompareBytes(const void* a, const void* b, tmsize_t count) {
    TIFF_REFUSE_NULL_BUFFER(a == nullptr && count > 0, "_TIFFCompareBytes", 1);
    TIFF_REFUSE_NULL_BUFFER(b == nullptr && count > 0, "_TIFFCompareBytes", 1);
    if (count <= 0) return 0;
    return std::memcmp(a, b, static_cast<size_t>(count));
}

} // extern "C"
