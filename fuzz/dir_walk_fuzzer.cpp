// Fuzz target: a memory buffer opened as a TIFF file through client
// procedures, read both through reads and as mapped contents, and every
// directory walked: the main chain, each directory's SubIFDs (and their own
// chains) and its EXIF directory, with the geometry of every page asked for.
// Nothing the buffer claims may crash, hang or make the library hold much
// more memory than the buffer's size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tif_internal.h"

namespace {

struct Buffer {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
};

tmsize_t BufRead(thandle_t h, void* out, tmsize_t n) {
    auto* b = static_cast<Buffer*>(h);
    if (n < 0) return -1;
    if (b->pos >= b->size) return 0;
    uint64_t take = b->size - b->pos;
    if (take > static_cast<uint64_t>(n)) take = static_cast<uint64_t>(n);
    std::memcpy(out, b->data + b->pos, take);
    b->pos += take;
    return static_cast<tmsize_t>(take);
}

tmsize_t BufWrite(thandle_t, void*, tmsize_t) { return -1; }

uint64_t BufSeek(thandle_t h, uint64_t off, int whence) {
    auto* b = static_cast<Buffer*>(h);
    uint64_t base = whence == SEEK_CUR ? b->pos : whence == SEEK_END ? b->size : 0;
    if (off > UINT64_MAX - base) return UINT64_MAX;
    b->pos = base + off;
    return b->pos;
}

int BufClose(thandle_t) { return 0; }
uint64_t BufSize(thandle_t h) { return static_cast<Buffer*>(h)->size; }

int BufMap(thandle_t h, void** base, uint64_t* size) {
    auto* b = static_cast<Buffer*>(h);
    *base = const_cast<uint8_t*>(b->data);
    *size = b->size;
    return 1;
}
void BufUnmap(thandle_t, void*, uint64_t) {}

// What a reader asks of every page it meets.
void TouchPage(TIFFHandle* tif) {
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0, photometric = 0, n16 = 0;
    uint64_t* offsets = nullptr;
    char* text = nullptr;
    float f = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
    TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &offsets);
    TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &f);
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b);
    TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &n16, &offsets);
    (void)TIFFScanlineSize64(tif);
    (void)TIFFStripSize64(tif);
    if (TIFFIsTiled(tif)) (void)TIFFTileSize64(tif);
    (void)TIFFNumberOfStrips(tif);
    // The arrays the reader set up hold one entry per strip or tile.
    if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) == 1 && offsets != nullptr &&
        tif->tif_dir.td_nstrips > 0) {
        volatile uint64_t last = offsets[tif->tif_dir.td_nstrips - 1];
        (void)last;
    }
}

// The SubIFDs and EXIF directory of the current page, then back to it.
void WalkBelow(TIFFHandle* tif, uint16_t page) {
    uint16_t nsub = 0;
    uint64_t* subs = nullptr;
    std::vector<uint64_t> offsets;
    if (TIFFGetField(tif, TIFFTAG_SUBIFD, &nsub, &subs) == 1 && subs != nullptr)
        offsets.assign(subs, subs + (nsub < 8 ? nsub : 8));
    uint64_t exif = 0;
    const bool has_exif = TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif) == 1;
    if (offsets.empty() && !has_exif) return;
    for (uint64_t off : offsets) {
        if (!TIFFSetSubDirectory(tif, off)) continue;
        int chain = 0;
        do TouchPage(tif);
        while (++chain < 16 && TIFFReadDirectory(tif));
    }
    if (has_exif && TIFFReadEXIFDirectory(tif, exif)) {
        double d = 0;
        TIFFGetField(tif, 33434, &d);
    }
    TIFFSetDirectory(tif, page);
}

void Walk(const uint8_t* data, size_t size, const char* mode, bool map) {
    Buffer buf{data, size, 0};
    TIFFHandle* tif = TIFFClientOpen("fuzz.tif", mode, &buf, BufRead, BufWrite, BufSeek, BufClose,
                                     BufSize, map ? BufMap : nullptr, map ? BufUnmap : nullptr);
    if (tif == nullptr) return;
    (void)TIFFNumberOfDirectories(tif);
    uint16_t page = 0;
    do {
        TouchPage(tif);
        WalkBelow(tif, page);
    } while (++page < 1000 && TIFFReadDirectory(tif));
    // Stepping back and forth once more.
    if (page > 1) {
        TIFFSetDirectory(tif, static_cast<uint16_t>(page - 1));
        TIFFSetDirectory(tif, 0);
    }
    TIFFCloseFile(tif);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every message is still formatted, so a format that does not match its
    // arguments is caught too.
    fuzzsupport::QuietReporters();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TIFFMemoryStats before;
    _TIFFGetMemoryStats(&before);
    _TIFFResetMemoryPeak();
    Walk(data, size, "rm", false); // through reads
    Walk(data, size, "r", true);   // as mapped contents
    TIFFMemoryStats after;
    _TIFFGetMemoryStats(&after);
    // Held memory stays within a fixed allowance plus a multiple of the
    // input: what the input claims beyond that is refused, not allocated.
    const uint64_t allowance = (4u << 20) + 64 * static_cast<uint64_t>(size);
    if (after.peak - before.live > allowance) {
        std::fprintf(stderr, "peak %llu bytes for an input of %zu bytes\n",
                     static_cast<unsigned long long>(after.peak - before.live), size);
        __builtin_trap();
    }
    return 0;
}
