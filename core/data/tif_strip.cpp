// Strip geometry: bytes per scanline and per strip, the number of strips,
// the strip of a row, and the default rows per strip.  Every product is
// checked; the forms without the 64 suffix narrow to tmsize_t.
#include "tif_internal.h"

namespace {

// The directory stores subsampled YCbCr rows as blocks of ss0 x ss1 luma
// samples plus two chroma samples, unless the codec delivers them upsampled.
bool IsValidSubsampling(uint16_t ss) { return ss == 1 || ss == 2 || ss == 4; }

} // namespace

extern "C" {

uint32_t TIFFCeilDiv32(uint32_t x, uint32_t y) {
    // Never more than x, so it always fits; 0 for a zero divisor, which has
    // no answer.
    if (y == 0) return 0;
    return x / y + (x % y != 0 ? 1 : 0);
}

uint64_t TIFFBitsToBytes64(uint64_t bits) { return (bits >> 3) + ((bits & 7) != 0 ? 1 : 0); }

tmsize_t _TIFFNarrowSize(TIFFHandle* tif, uint64_t value, const char* module, const char* message) {
    if (value > 0x7FFFFFFFu) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s", message);
        return 0;
    }
    return static_cast<tmsize_t>(value);
}

int _TIFFGetYCbCrSubsampling(TIFFHandle* tif, const char* module, uint16_t* ss0, uint16_t* ss1) {
    uint16_t h = 0, v = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    if (!IsValidSubsampling(h) || !IsValidSubsampling(v)) {
        TIFFReportClientError(tif->tif_clientdata, module, "Invalid YCbCr subsampling");
        return 0;
    }
    *ss0 = h;
    *ss1 = v;
    return 1;
}

uint64_t _TIFFRowsSize64(TIFFHandle* tif, int tile, uint32_t nrows, const char* module) {
    const TIFFDirState* td = &tif->tif_dir;
    // Sampling blocks need Y, Cb and Cr.  For another sample count a strip's
    // size is an error while a tile's falls back to plain rows: callers of
    // each have always seen that, so the two are kept apart.
    if (_TIFFRowsAreSubsampled(tif) && td->td_samplesperpixel != 3 && !tile) {
        TIFFReportClientError(tif->tif_clientdata, module, "Invalid td_samplesperpixel value");
        return 0;
    }
    if (_TIFFRowsAreSubsampled(tif) && td->td_samplesperpixel == 3) {
        uint16_t ss0, ss1;
        if (!_TIFFGetYCbCrSubsampling(tif, module, &ss0, &ss1)) return 0;
        const uint32_t across = TIFFCeilDiv32(tile ? td->td_tilewidth : td->td_imagewidth, ss0);
        const uint32_t down = TIFFCeilDiv32(nrows, ss1);
        const uint64_t line = TIFFBitsToBytes64(
            _TIFFMultiply64(tif, _TIFFMultiply64(tif, across, ss0 * ss1 + 2, module),
                            td->td_bitspersample, module));
        return _TIFFMultiply64(tif, down, line, module);
    }
    return _TIFFMultiply64(tif, nrows, tile ? TIFFTileRowSize64(tif) : TIFFScanlineSize64(tif),
                           module);
}

uint64_t TIFFScanlineSize64(TIFFHandle* tif) {
    static const char module[] = "TIFFScanlineSize64";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_planarconfig == PLANARCONFIG_CONTIG) {
        if (td->td_samplesperpixel == 3 && _TIFFRowsAreSubsampled(tif)) {
            uint16_t ss0, ss1;
            if (!_TIFFGetYCbCrSubsampling(tif, module, &ss0, &ss1)) return 0;
            const uint32_t blocks = TIFFCeilDiv32(td->td_imagewidth, ss0);
            const uint64_t samples = _TIFFMultiply64(tif, blocks, ss0 * ss1 + 2, module);
            const uint64_t bytes =
                TIFFBitsToBytes64(_TIFFMultiply64(tif, samples, td->td_bitspersample, module));
            return bytes / ss1;
        }
        return TIFFBitsToBytes64(_TIFFMultiply64(
            tif, _TIFFMultiply64(tif, td->td_imagewidth, td->td_samplesperpixel, module),
            td->td_bitspersample, module));
    }
    return TIFFBitsToBytes64(_TIFFMultiply64(tif, td->td_imagewidth, td->td_bitspersample, module));
}

tmsize_t TIFFScanlineSize(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFScanlineSize", 0);
    return _TIFFNarrowSize(tif, TIFFScanlineSize64(tif), "TIFFScanlineSize",
                           "Integer arithmetic overflow");
}

uint64_t TIFFRasterScanlineSize64(TIFFHandle* tif) {
    static const char module[] = "TIFFRasterScanlineSize64";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    const TIFFDirState* td = &tif->tif_dir;
    const uint64_t bits = _TIFFMultiply64(tif, td->td_bitspersample, td->td_imagewidth, module);
    if (td->td_planarconfig == PLANARCONFIG_CONTIG)
        return TIFFBitsToBytes64(_TIFFMultiply64(tif, bits, td->td_samplesperpixel, module));
    // Each plane's row is rounded to whole bytes on its own.
    return _TIFFMultiply64(tif, TIFFBitsToBytes64(bits), td->td_samplesperpixel, module);
}

tmsize_t TIFFRasterScanlineSize(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFRasterScanlineSize", 0);
    return _TIFFNarrowSize(tif, TIFFRasterScanlineSize64(tif), "TIFFRasterScanlineSize",
                           "Integer arithmetic overflow");
}

uint64_t TIFFVStripSize64(TIFFHandle* tif, uint32_t nrows) {
    static const char module[] = "TIFFVStripSize64";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    const TIFFDirState* td = &tif->tif_dir;
    if (nrows == 0xFFFFFFFFu) nrows = td->td_imagelength;
    return _TIFFRowsSize64(tif, 0, nrows, module);
}

tmsize_t TIFFVStripSize(TIFFHandle* tif, uint32_t nrows) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFVStripSize", 0);
    return _TIFFNarrowSize(tif, TIFFVStripSize64(tif, nrows), "TIFFVStripSize", "Integer overflow");
}

uint64_t TIFFStripSize64(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFStripSize64", 0);
    const TIFFDirState* td = &tif->tif_dir;
    uint32_t rps = td->td_rowsperstrip;
    if (rps > td->td_imagelength) rps = td->td_imagelength;
    return TIFFVStripSize64(tif, rps);
}

tmsize_t TIFFStripSize(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFStripSize", 0);
    return _TIFFNarrowSize(tif, TIFFStripSize64(tif), "TIFFStripSize", "Integer overflow");
}

uint64_t TIFFRawStripSize64(TIFFHandle* tif, uint32_t strip) {
    static const char module[] = "TIFFRawStripSize64";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    const TIFFDirState* td = &tif->tif_dir;
    // The strip number is checked, so a bad one never reads past the array.
    if (td->td_stripbytecount == nullptr || strip >= td->td_nstrips) {
        TIFFReportClientError(
            tif->tif_clientdata, module, "%lu: Strip out of range, %lu strips",
            static_cast<unsigned long>(strip),
            static_cast<unsigned long>(td->td_stripbytecount == nullptr ? 0 : td->td_nstrips));
        return UINT64_MAX;
    }
    // Entries the arrays do not hold were never written.
    const uint64_t bytecount = _TIFFStripByteCount(td, strip);
    if (bytecount == 0) {
        TIFFReportClientError(
            tif->tif_clientdata, module, "%llu: Invalid strip byte count, strip %lu",
            static_cast<unsigned long long>(bytecount), static_cast<unsigned long>(strip));
        return UINT64_MAX;
    }
    return bytecount;
}

tmsize_t TIFFRawStripSize(TIFFHandle* tif, uint32_t strip) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFRawStripSize", 0);
    const uint64_t size = TIFFRawStripSize64(tif, strip);
    if (size == UINT64_MAX) return -1;
    return _TIFFNarrowSize(tif, size, "TIFFRawStripSize", "Integer overflow");
}

uint64_t _TIFFStripCount64(TIFFHandle* tif) {
    const TIFFDirState* td = &tif->tif_dir;
    uint64_t nstrips = td->td_rowsperstrip == 0xFFFFFFFFu
                           ? 1
                           : TIFFCeilDiv32(td->td_imagelength, td->td_rowsperstrip);
    if (td->td_planarconfig == PLANARCONFIG_SEPARATE)
        nstrips *= td->td_samplesperpixel; // below 2^48
    return nstrips;
}

uint32_t _TIFFCountTo32(TIFFHandle* tif, uint64_t count, const char* module) {
    if (count > 0xFFFFFFFFu) {
        TIFFReportClientError(tif->tif_clientdata, module, "Integer overflow in %s", module);
        return 0;
    }
    return static_cast<uint32_t>(count);
}

uint32_t TIFFNumberOfStrips(TIFFHandle* tif) {
    static const char module[] = "TIFFNumberOfStrips";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    return _TIFFCountTo32(tif, _TIFFStripCount64(tif), module);
}

uint32_t TIFFComputeStrip(TIFFHandle* tif, uint32_t row, uint16_t sample) {
    static const char module[] = "TIFFComputeStrip";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    const TIFFDirState* td = &tif->tif_dir;
    // RowsPerStrip is never 0 once set; an unset 0 counts as one strip
    // rather than dividing by zero.
    uint32_t strip = td->td_rowsperstrip != 0 ? row / td->td_rowsperstrip : 0;
    if (td->td_planarconfig == PLANARCONFIG_SEPARATE) {
        if (sample >= td->td_samplesperpixel) {
            TIFFReportClientError(tif->tif_clientdata, module, "%lu: Sample out of range, max %lu",
                                  static_cast<unsigned long>(sample),
                                  static_cast<unsigned long>(td->td_samplesperpixel - 1));
            return 0;
        }
        strip += static_cast<uint32_t>(sample) * td->td_stripsperimage;
    }
    return strip;
}

uint32_t _TIFFDefaultStripSize(TIFFHandle* tif, uint32_t request) {
    if (static_cast<int32_t>(request) >= 1) return request;
    // Strips of about 8 KiB, at least one row each.
    uint64_t scanline = TIFFScanlineSize64(tif);
    if (scanline == 0) scanline = 1;
    uint64_t rows = 8192 / scanline;
    if (rows == 0) rows = 1;
    return static_cast<uint32_t>(rows);
}

uint32_t TIFFDefaultStripSize(TIFFHandle* tif, uint32_t request) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFDefaultStripSize", 0);
    if (tif->tif_defstripsize == nullptr) return _TIFFDefaultStripSize(tif, request);
    return (*tif->tif_defstripsize)(tif, request);
}

} // extern "C"
