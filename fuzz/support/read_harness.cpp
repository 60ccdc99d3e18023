#include "read_harness.h"

#include <algorithm>
#include <vector>

#include "fuzz_support.h"
#include "tessera.h"

namespace fuzzsupport {

namespace {

// A caller reads into buffers of the sizes the image describes; the harness
// takes no buffer beyond this, and no more rows per page than this.
constexpr uint64_t kMaxBuffer = 4u << 20;
constexpr uint32_t kMaxRows = 4096;
constexpr int kMaxPages = 8;

struct Source {
    const uint8_t* data;
    size_t size;
    uint64_t pos;
};

tmsize_t Read(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<Source*>(h);
    if (n <= 0 || s->pos >= s->size) return 0;
    const size_t k = std::min<uint64_t>(uint64_t(n), s->size - s->pos);
    std::copy(s->data + s->pos, s->data + s->pos + k, static_cast<uint8_t*>(buf));
    s->pos += k;
    return tmsize_t(k);
}
tmsize_t Write(thandle_t, void*, tmsize_t) { return -1; }
uint64_t Seek(thandle_t h, uint64_t off, int whence) {
    auto* s = static_cast<Source*>(h);
    const uint64_t base = whence == 1 ? s->pos : whence == 2 ? s->size : 0;
    s->pos = base + off;
    return s->pos;
}
int Close(thandle_t) { return 0; }
uint64_t Size(thandle_t h) { return static_cast<Source*>(h)->size; }
int Map(thandle_t h, void** base, uint64_t* size) {
    auto* s = static_cast<Source*>(h);
    *base = const_cast<uint8_t*>(s->data);
    *size = s->size;
    return 1;
}
void Unmap(thandle_t, void*, uint64_t) {}

template <typename T> T Field(TIFFHandle* tif, uint32_t tag, T dflt) {
    T v = dflt;
    TIFFGetFieldDefaulted(tif, tag, &v);
    return v;
}

void ReadPage(TIFFHandle* tif) {
    std::vector<uint8_t> buf;
    if (TIFFIsTiled(tif)) {
        const tmsize_t size = TIFFTileSize(tif);
        if (size <= 0 || uint64_t(size) > kMaxBuffer) return;
        buf.resize(size_t(size));
        const uint32_t n = std::min<uint32_t>(TIFFNumberOfTiles(tif), 256);
        for (uint32_t t = 0; t < n; t++) {
            TIFFReadEncodedTile(tif, t, buf.data(), -1);
            TIFFReadRawTile(tif, t, buf.data(), size);
        }
        TIFFReadTile(tif, buf.data(), 0, 0, 0, 0);
        return;
    }
    const tmsize_t line = TIFFScanlineSize(tif);
    if (line > 0 && uint64_t(line) <= kMaxBuffer) {
        buf.resize(size_t(line));
        const uint32_t length = std::min(Field<uint32_t>(tif, TIFFTAG_IMAGELENGTH, 0), kMaxRows);
        const uint16_t planes = Field<uint16_t>(tif, TIFFTAG_PLANARCONFIG, 1) == 2
                                    ? std::min<uint16_t>(Field<uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1), 4)
                                    : 1;
        for (uint16_t p = 0; p < planes; p++)
            for (uint32_t r = 0; r < length; r++)
                if (TIFFReadScanline(tif, buf.data(), r, p) < 0) break;
        // Back to the start: the strip restarts.
        TIFFReadScanline(tif, buf.data(), 0, 0);
    }
    const tmsize_t size = TIFFStripSize(tif);
    if (size <= 0 || uint64_t(size) > kMaxBuffer) return;
    buf.resize(size_t(size));
    const uint32_t n = std::min<uint32_t>(TIFFNumberOfStrips(tif), 256);
    for (uint32_t s = 0; s < n; s++) {
        TIFFReadEncodedStrip(tif, s, buf.data(), -1);
        TIFFReadEncodedStrip(tif, s, buf.data(), size / 3);
        TIFFReadRawStrip(tif, s, buf.data(), size);
    }
}

} // namespace

void ReadEveryImage(const uint8_t* data, size_t size, std::initializer_list<uint16_t> schemes) {
    QuietReporters();
    Source src{data, size, 0};
    // Odd lengths read through the procedures, even ones through the mapping.
    TIFFHandle* tif = TIFFClientOpen("fuzz.tif", (size & 1) ? "rm" : "r", &src, Read, Write, Seek,
                                     Close, Size, Map, Unmap);
    if (tif == nullptr) return;
    int pages = 0;
    do {
        const uint16_t scheme = Field<uint16_t>(tif, TIFFTAG_COMPRESSION, 1);
        if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) continue;
        if (scheme == 7 && Field<uint16_t>(tif, TIFFTAG_PHOTOMETRIC, 0) == 6 && (size & 2))
            TIFFSetField(tif, TIFF_JPEGCOLORMODE, 1);
        ReadPage(tif);
    } while (++pages < kMaxPages && TIFFReadDirectory(tif) == 1);
    TIFFCloseFile(tif);
}

} // namespace fuzzsupport
