// Memory services: every allocation and byte operation of the library goes
// through these, so a build can swap the allocator in one place.
#include "tif_internal.h"

#include <cstdlib>
#include <cstring>

extern "C" {

void* _TIFFAlloc(tmsize_t size) { return std::malloc(static_cast<size_t>(size)); }

void* _TIFFRealloc(void* p, tmsize_t size) { return std::realloc(p, static_cast<size_t>(size)); }

void _TIFFFree(void* p) { std::free(p); }

// A count of 0 touches nothing, so a null pointer with count 0 is harmless
// (the standard functions leave that undefined).
void _TIFFFillBytes(void* p, int value, tmsize_t count) {
    TIFF_REFUSE_NULL_BUFFER(p == nullptr && count > 0, "_TIFFFillBytes", );
    if (count <= 0)
        return;
    std::memset(p, value, static_cast<size_t>(count));
}

void _TIFFCopyBytes(void* dst, const void* src, tmsize_t count) {
    TIFF_REFUSE_NULL_BUFFER(dst == nullptr && count > 0, "_TIFFCopyBytes", );
    TIFF_REFUSE_NULL_BUFFER(src == nullptr && count > 0, "_TIFFCopyBytes", );
    if (count <= 0)
        return;
    std::memcpy(dst, src, static_cast<size_t>(count));
}

int _TIFFCompareBytes(const void* a, const void* b, tmsize_t count) {
    TIFF_REFUSE_NULL_BUFFER(a == nullptr && count > 0, "_TIFFCompareBytes", 1);
    TIFF_REFUSE_NULL_BUFFER(b == nullptr && count > 0, "_TIFFCompareBytes", 1);
    if (count <= 0)
        return 0;
    return std::memcmp(a, b, static_cast<size_t>(count));
}

} // extern "C"
