// Tile geometry: bytes per tile row and per tile, the number of tiles, the
// tile of a pixel, coordinate checks and the default tile size.
#include "tif_internal.h"

#include <initializer_list>

namespace {

// Tile extent along one axis; all ones stands for the image's own extent.
uint32_t Extent(uint32_t tile, uint32_t image) { return tile == 0xFFFFFFFFu ? image : tile; }

} // namespace

extern "C" {

// Bits per row are tile width times bits per sample, times samples per pixel only for contiguous
// planes, so a separate-plane tile row holds one sample; e.g. 16 wide, 8 bits, 3 contiguous
// samples gives 384 bits, 48 bytes. An unset (zero) tile width or length gives 0.
uint64_t TIFFTileRowSize64(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFTileRowSize64", 0);
    static const char module[] = "TIFFTileRowSize";
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_tilelength == 0 || td->td_tilewidth == 0) return 0;
    uint64_t bits = _TIFFMultiply64(tif, td->td_bitspersample, td->td_tilewidth, module);
    if (td->td_planarconfig == PLANARCONFIG_CONTIG)
        bits = _TIFFMultiply64(tif, bits, td->td_samplesperpixel, module);
    return TIFFBitsToBytes64(bits);
}

tmsize_t TIFFTileRowSize(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFTileRowSize", 0);
    return _TIFFNarrowSize(tif, TIFFTileRowSize64(tif), "TIFFTileRowSize", "Integer overflow");
}

// A zero tile depth also gives 0. The size comes from _TIFFRowsSize64 in tile mode, which uses
// subsampled YCbCr blocks when there are 3 samples, and otherwise `nrows` times TIFFTileRowSize64.
uint64_t TIFFVTileSize64(TIFFHandle* tif, uint32_t nrows) {
    static const char module[] = "TIFFVTileSize64";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_tilelength == 0 || td->td_tilewidth == 0 || td->td_tiledepth == 0) return 0;
    return _TIFFRowsSize64(tif, 1, nrows, module);
}

tmsize_t TIFFVTileSize(TIFFHandle* tif, uint32_t nrows) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFVTileSize", 0);
    return _TIFFNarrowSize(tif, TIFFVTileSize64(tif, nrows), "TIFFVTileSize", "Integer overflow");
}

// A whole tile is TileLength rows.
uint64_t TIFFTileSize64(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFTileSize64", 0);
    return TIFFVTileSize64(tif, tif->tif_dir.td_tilelength);
}

tmsize_t TIFFTileSize(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFTileSize", 0);
    return _TIFFNarrowSize(tif, TIFFTileSize64(tif), "TIFFTileSize", "Integer overflow");
}

// The count is tiles across times tiles down times tiles deep times planes; e.g. 1000x600x1 with
// 256x256x1 tiles, contiguous: 4 * 3 * 1 * 1 = 12. Any zero extent gives 0.
uint64_t _TIFFTileCount64(TIFFHandle* tif) {
    const TIFFDirState* td = &tif->tif_dir;
    const uint32_t dx = Extent(td->td_tilewidth, td->td_imagewidth);
    const uint32_t dy = Extent(td->td_tilelength, td->td_imagelength);
    const uint32_t dz = Extent(td->td_tiledepth, td->td_imagedepth);
    if (dx == 0 || dy == 0 || dz == 0) return 0;
    // The product saturates.
    uint64_t ntiles = TIFFCeilDiv32(td->td_imagewidth, dx);
    const uint32_t planes =
        td->td_planarconfig == PLANARCONFIG_SEPARATE ? td->td_samplesperpixel : 1;
    for (uint64_t factor : {uint64_t{TIFFCeilDiv32(td->td_imagelength, dy)},
                            uint64_t{TIFFCeilDiv32(td->td_imagedepth, dz)}, uint64_t{planes}}) {
        // On overflow the count saturates at UINT64_MAX, which _TIFFCountTo32 reports and turns
        // into 0.
        if (__builtin_mul_overflow(ntiles, factor, &ntiles)) return UINT64_MAX;
    }
    return ntiles;
}

uint32_t TIFFNumberOfTiles(TIFFHandle* tif) {
    static const char module[] = "TIFFNumberOfTiles";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    return _TIFFCountTo32(tif, _TIFFTileCount64(tif), module);
}

// The index runs x fastest, then y, then z, then plane. In the 12-tile example above, x=300, y=520
// gives (0*3+2)*4+1 = 9; with separate planes, sample 1 gives ((1*1+0)*3+2)*4+1 = 21, which is
// tile 9 of the second plane.
uint32_t TIFFComputeTile(TIFFHandle* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFComputeTile", 0);
    const TIFFDirState* td = &tif->tif_dir;
    const uint32_t dx = Extent(td->td_tilewidth, td->td_imagewidth);
    const uint32_t dy = Extent(td->td_tilelength, td->td_imagelength);
    const uint32_t dz = Extent(td->td_tiledepth, td->td_imagedepth);
    // A flat image has only slice 0, whatever z the caller passes.
    if (td->td_imagedepth == 1) z = 0;
    // A zero extent returns 1 rather than dividing by zero.
    if (dx == 0 || dy == 0 || dz == 0) return 1;
    // Plain unsigned 32-bit arithmetic: coordinates outside the image give
    // whatever that arithmetic gives.
    const uint32_t across = TIFFCeilDiv32(td->td_imagewidth, dx);
    const uint32_t down = TIFFCeilDiv32(td->td_imagelength, dy);
    const uint32_t deep = TIFFCeilDiv32(td->td_imagedepth, dz);
    if (td->td_planarconfig == PLANARCONFIG_SEPARATE)
        return ((deep * sample + z / dz) * down + y / dy) * across + x / dx;
    return ((z / dz) * down + y / dy) * across + x / dx;
}

// Returns 1 when x, y and z lie inside the image and, for separate planes only, the sample is
// below SamplesPerPixel. Otherwise it reports the first failing coordinate and returns 0. Errors
// are tagged with the file name, not a module.
int TIFFCheckTile(TIFFHandle* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFCheckTile", 0);
    const TIFFDirState* td = &tif->tif_dir;
    // The limit passed is the exclusive bound, so the reported maximum is that bound minus one.
    const auto report = [tif](const char* fmt, uint32_t value, uint32_t limit) {
        TIFFReportClientError(tif->tif_clientdata, tif->tif_name, fmt,
                              static_cast<unsigned long>(value),
                              static_cast<unsigned long>(limit - 1));
        return 0;
    };
    if (x >= td->td_imagewidth)
        return report("%lu: Col out of range, max %lu", x, td->td_imagewidth);
    if (y >= td->td_imagelength)
        return report("%lu: Row out of range, max %lu", y, td->td_imagelength);
    if (z >= td->td_imagedepth)
        return report("%lu: Depth out of range, max %lu", z, td->td_imagedepth);
    if (td->td_planarconfig == PLANARCONFIG_SEPARATE && sample >= td->td_samplesperpixel)
        return report("%lu: Sample out of range, max %lu", sample, td->td_samplesperpixel);
    return 1;
}

// A value that is 0, or that has its top bit set (negative as int32), becomes 256; e.g. 100
// becomes 112 and 256 stays 256.
void _TIFFDefaultTileSize(TIFFHandle*, uint32_t* tw, uint32_t* th) {
    // At least 1 (as a signed number), else 256; then up to a multiple of 16.
    if (static_cast<int32_t>(*tw) < 1) *tw = 256;
    if (static_cast<int32_t>(*th) < 1) *th = 256;
    if (*tw & 0xF) *tw = (*tw + 15) & ~0xFu;
    if (*th & 0xF) *th = (*th + 15) & ~0xFu;
}

// Both output pointers are refused when null before a per-handle tile size hook, if installed,
// replaces the built-in rule.
void TIFFDefaultTileSize(TIFFHandle* tif, uint32_t* tw, uint32_t* th) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFDefaultTileSize", );
    TIFF_REFUSE_NULL_BUFFER(tw == nullptr, "TIFFDefaultTileSize", );
    TIFF_REFUSE_NULL_BUFFER(th == nullptr, "TIFFDefaultTileSize", );
    if (tif->tif_deftilesize == nullptr) {
        _TIFFDefaultTileSize(tif, tw, th);
        return;
    }
    (*tif->tif_deftilesize)(tif, tw, th);
}

} // extern "C"
