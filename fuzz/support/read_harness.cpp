/*
 * Opens the fuzz input as an in-memory TIFF through client procedures over one shared Source
 * cursor, then walks up to kMaxPages directories. Each page whose compression is in the caller's
 * list goes through ReadPage (rows, whole and partial strips or tiles, raw bytes) and then
 * ReadRGBA (page, strip and tile conversion). Bits of the input's length pick the open mode, the
 * JPEG colour mode, the RGBA flags and the decode thread count. The buffer and count caps keep
 * each input's work bounded.
 */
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

// The whole file lives in data; pos is the one cursor that Read and Seek share, and it may pass
// size.
struct Source {
    const uint8_t* data;
    size_t size;
    uint64_t pos;
};

// Copies at most the bytes left after pos; a cursor at or past the end reads 0 bytes, as end of
// file.
tmsize_t Read(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<Source*>(h);
    if (n <= 0 || s->pos >= s->size) return 0;
    const size_t k = std::min<uint64_t>(uint64_t(n), s->size - s->pos);
    std::copy(s->data + s->pos, s->data + s->pos + k, static_cast<uint8_t*>(buf));
    s->pos += k;
    return tmsize_t(k);
}
tmsize_t Write(thandle_t, void*, tmsize_t) { return -1; }
// whence follows SEEK_SET, SEEK_CUR and SEEK_END (0, 1, 2); nothing is clamped, so a far seek just
// makes later reads return 0.
uint64_t Seek(thandle_t h, uint64_t off, int whence) {
    auto* s = static_cast<Source*>(h);
    const uint64_t base = whence == 1 ? s->pos : whence == 2 ? s->size : 0;
    s->pos = base + off;
    return s->pos;
}
int Close(thandle_t) { return 0; }
uint64_t Size(thandle_t h) { return static_cast<Source*>(h)->size; }
// Hands out the input bytes themselves; only used when the mode leaves out 'm'.
int Map(thandle_t h, void** base, uint64_t* size) {
    auto* s = static_cast<Source*>(h);
    *base = const_cast<uint8_t*>(s->data);
    *size = s->size;
    return 1;
}
void Unmap(thandle_t, void*, uint64_t) {}

// Gives dflt when the tag has neither a value nor a format default.
template <typename T> T Field(TIFFHandle* tif, uint32_t tag, T dflt) {
    T v = dflt;
    TIFFGetFieldDefaulted(tif, tag, &v);
    return v;
}

// Tiled pages take at most 256 tiles; stripped pages take rows first, then at most 256 strips.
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
        // With separate planes every plane is read, at most 4 of them; a failing row ends only
        // that plane.
        const uint32_t length = std::min(Field<uint32_t>(tif, TIFFTAG_IMAGELENGTH, 0), kMaxRows);
        const uint16_t planes =
            Field<uint16_t>(tif, TIFFTAG_PLANARCONFIG, 1) == 2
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
        // A partial read: a 300-byte strip is asked for just 100 bytes.
        TIFFReadEncodedStrip(tif, s, buf.data(), size / 3);
        TIFFReadRawStrip(tif, s, buf.data(), size);
    }
}

// The page as RGBA, as an application showing it would: whole when a
// caller's buffer for it stays within the limit, and strip by strip or tile
// by tile.  The input's length picks flags and the decode thread count.
void ReadRGBA(TIFFHandle* tif, size_t size) {
    char reason[160];
    if (!TIFFRGBAPageOK(tif, reason, sizeof reason)) return;
    // Length bits 4 and 8 pick the flags: size 12 gives both, size 3 neither.
    const int flags =
        ((size & 4) ? TIFFRGBA_ASSTORED : 0) | ((size & 8) ? TIFFRGBA_PREMULTIPLIED : 0);
    uint32_t w = 0, h = 0;
    int alpha = 0;
    if (!TIFFRGBAPageInfo(tif, flags, &w, &h, &alpha)) return;
    TIFFSetDecodeThreads(tif, (size & 16) ? 2 : 1);
    std::vector<uint8_t> buf;
    // The whole page only when its RGBA fits: 1024 x 1024 x 4 is exactly 4 MiB and passes.
    if (uint64_t{w} * h * 4 <= kMaxBuffer) {
        buf.resize(size_t{w} * h * 4);
        TIFFReadRGBAPage(tif, buf.data(), tmsize_t(buf.size()), flags);
    }
    const uint32_t width = Field<uint32_t>(tif, TIFFTAG_IMAGEWIDTH, 0);
    uint64_t piece;
    uint32_t n;
    if (TIFFIsTiled(tif)) {
        piece = uint64_t{Field<uint32_t>(tif, TIFFTAG_TILEWIDTH, 0)} *
                Field<uint32_t>(tif, TIFFTAG_TILELENGTH, 0) * 4;
        n = TIFFNumberOfTiles(tif);
    } else {
        // A strip covers RowsPerStrip rows, or fewer when the image is shorter.
        piece = uint64_t{width} *
                std::min(Field<uint32_t>(tif, TIFFTAG_ROWSPERSTRIP, 0),
                         Field<uint32_t>(tif, TIFFTAG_IMAGELENGTH, 0)) *
                4;
        n = TIFFNumberOfStrips(tif);
    }
    if (piece == 0 || piece > kMaxBuffer) return;
    buf.resize(size_t(piece));
    // At most 64 pieces; the first refused one ends the loop.
    n = std::min<uint32_t>(n, 64);
    for (uint32_t i = 0; i < n; i++) {
        const int ok = TIFFIsTiled(tif)
                           ? TIFFReadRGBATile(tif, i, buf.data(), tmsize_t(piece), flags)
                           : TIFFReadRGBAStrip(tif, i, buf.data(), tmsize_t(piece), flags);
        if (!ok) break;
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
        // continue jumps to the loop condition, so skipped pages still advance to the next
        // directory.
        if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) continue;
        // A JPEG YCbCr page is read in RGB colour mode when length bit 2 is set.
        if (scheme == 7 && Field<uint16_t>(tif, TIFFTAG_PHOTOMETRIC, 0) == 6 && (size & 2))
            TIFFSetField(tif, TIFF_JPEGCOLORMODE, 1);
        ReadPage(tif);
        ReadRGBA(tif, size);
    } while (++pages < kMaxPages && TIFFReadDirectory(tif) == 1);
    TIFFCloseFile(tif);
}

} // namespace fuzzsupport
