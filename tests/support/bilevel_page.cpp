/*
 * Writes one bilevel page into a MemFile through the scanline interface and reads it back by rows
 * or by whole strips, so tests can compare both decode paths with the packed pixels they began
 * with. Each function opens and closes its own handle on the MemFile, and the readers rewind it
 * first, so they can follow a write.
 */
#include "bilevel_page.h"

#include <cstring>

#include "bilevel_picture.h"

namespace testsupport {

bool WriteBilevelPage(MemFile* f, uint32_t width, uint32_t height, const std::vector<uint8_t>& px,
                      const BilevelPageOptions& o) {
    TIFFHandle* tif = MemOpen(f, "w");
    if (tif == nullptr) return false;
    // The && chain stops at the first tag that fails, and ok stays false from then on.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, o.photometric) &&
              TIFFSetField(tif, TIFFTAG_FILLORDER, o.fillorder) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, o.compression);
    // The fax fields are set only after the compression, and negative values leave them unset.
    if (ok && o.fax_mode >= 0) ok = TIFFSetField(tif, TIFF_FAXMODE, o.fax_mode);
    if (ok && o.t4options >= 0)
        ok = TIFFSetField(tif, TIFFTAG_T4OPTIONS, static_cast<uint32_t>(o.t4options));
    ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                            o.rows_per_strip ? o.rows_per_strip : TIFFDefaultStripSize(tif, 0));
    const size_t rb = BilevelRowBytes(width);
    std::vector<uint8_t> row(rb);
    for (uint32_t y = 0; ok && y < height; ++y) {
        // px must hold height rows of rb bytes each, and each row goes through a scratch copy, so
        // the const input is never handed to the writer.
        std::memcpy(row.data(), px.data() + y * rb, rb);
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    }
    ok = ok && TIFFWriteDirectory(tif) == 1;
    TIFFCloseFile(tif);
    return ok;
}

std::vector<uint8_t> ReadBilevelRows(MemFile* f) {
    // Rewinding makes reading start at the file's header, wherever the last write left the
    // position.
    f->pos = 0;
    TIFFHandle* tif = MemOpen(f, "r");
    if (tif == nullptr) return {};
    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    const size_t rb = BilevelRowBytes(width);
    std::vector<uint8_t> out(rb * height);
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tif, out.data() + y * rb, y, 0) != 1) {
            TIFFCloseFile(tif);
            return {};
        }
    }
    TIFFCloseFile(tif);
    return out;
}

std::vector<uint8_t> ReadBilevelStrips(MemFile* f) {
    f->pos = 0;
    TIFFHandle* tif = MemOpen(f, "r");
    if (tif == nullptr) return {};
    std::vector<uint8_t> out;
    // The buffer is sized for a full strip, and the last strip may decode fewer bytes, so only n
    // bytes of each strip are appended.
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        const tmsize_t n = TIFFReadEncodedStrip(tif, s, strip.data(), -1);
        if (n <= 0) {
            TIFFCloseFile(tif);
            return {};
        }
        out.insert(out.end(), strip.begin(), strip.begin() + n);
    }
    TIFFCloseFile(tif);
    return out;
}

} // namespace testsupport
