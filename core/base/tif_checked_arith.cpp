// Checked arithmetic and allocation: products and allocation requests that
// would overflow are refused with one reported error instead of wrapping.
#include "tif_internal.h"

#include <climits>

namespace {

// The handle may be absent: the checks also serve callers without one.
const char* FileName(TIFFHandle* tif) { return tif ? tif->tif_name : nullptr; }
thandle_t ClientData(TIFFHandle* tif) { return tif ? tif->tif_clientdata : nullptr; }

// a * b, or 0 with an error when the product does not fit T.
template <typename T> T CheckedProduct(TIFFHandle* tif, T a, T b, const char* module) {
    const T product = a * b;
    if (b != 0 && product / b != a) {
        TIFFReportClientError(ClientData(tif), module, "Integer overflow in %s", module);
        return 0;
    }
    return product;
}

} // namespace

extern "C" {

uint32_t _TIFFMultiply32(TIFFHandle* tif, uint32_t a, uint32_t b, const char* module) {
    return CheckedProduct(tif, a, b, module);
}

uint64_t _TIFFMultiply64(TIFFHandle* tif, uint64_t a, uint64_t b, const char* module) {
    return CheckedProduct(tif, a, b, module);
}

// Requests are limited to products below 2^31 bytes; zero or negative counts
// and sizes are refused as well.
void* _TIFFCheckRealloc(TIFFHandle* tif, void* buffer, tmsize_t nmemb, tmsize_t elem_size,
                        const char* what) {
    void* cp = nullptr;
    if (nmemb > 0 && elem_size > 0 && nmemb <= static_cast<tmsize_t>(INT32_MAX) / elem_size)
        cp = _TIFFRealloc(buffer, nmemb * elem_size);
    if (cp == nullptr)
        TIFFReportClientError(ClientData(tif), FileName(tif),
                              "Failed to allocate memory for %s (%ld elements of %ld bytes each)",
                              what, static_cast<long>(nmemb), static_cast<long>(elem_size));
    return cp;
}

void* _TIFFCheckMalloc(TIFFHandle* tif, tmsize_t nmemb, tmsize_t elem_size, const char* what) {
    return _TIFFCheckRealloc(tif, nullptr, nmemb, elem_size, what);
}

float _TIFFUInt64ToFloat(uint64_t v) { return static_cast<float>(v); }
double _TIFFUInt64ToDouble(uint64_t v) { return static_cast<double>(v); }

} // extern "C"
