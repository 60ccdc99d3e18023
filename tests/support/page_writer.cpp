/*
 * Builds deterministic pages from a PageLayout. SetPageTags sets the tags, and RowBytes derives
 * each row's bytes from the row index, the byte index and the seed. WriteRows and PageBytes both
 * draw on RowBytes, so the bytes handed to TIFFWriteScanline equal what PageBytes predicts.
 * WritePage runs tags, rows and TIFFWriteDirectory in that order and stops at the first failure.
 */
#include "page_writer.h"

namespace testsupport {

bool SetPageTags(TIFFHandle* tif, const PageLayout& s) {
    // The 16-bit values are passed as int, the type a uint16_t is promoted to in a variadic call
    // anyway.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.length) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<int>(s.bits)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(s.samples)) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<int>(s.photometric)) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<int>(s.compression));
    if (ok && s.planar) ok = TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (ok && s.rows_per_strip != 0) ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
    return ok;
}

std::vector<uint8_t> RowBytes(const PageLayout& s, uint32_t row, int seed) {
    const uint64_t bits = uint64_t{s.width} * s.samples * s.bits;
    // Rows are rounded up to whole bytes: width 3, 1 sample at 4 bits is 12 bits, so 2 bytes.
    std::vector<uint8_t> r((bits + 7) / 8);
    for (size_t i = 0; i < r.size(); i++)
        r[i] = static_cast<uint8_t>(row * 31 + i * 7 + static_cast<unsigned>(seed) * 101 + 1);
    return r;
}

std::vector<uint8_t> PageBytes(const PageLayout& s, int seed) {
    std::vector<uint8_t> all;
    for (uint32_t row = 0; row < s.length; row++) {
        auto r = RowBytes(s, row, seed);
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

bool WriteRows(TIFFHandle* tif, const PageLayout& s, int seed) {
    for (uint32_t row = 0; row < s.length; row++) {
        auto r = RowBytes(s, row, seed);
        // Each call passes sample index 0, so one call per row carries all the samples of a
        // contiguous row.
        if (TIFFWriteScanline(tif, r.data(), row, 0) != 1) return false;
    }
    return true;
}

bool WritePage(TIFFHandle* tif, const PageLayout& s, int seed) {
    return SetPageTags(tif, s) && WriteRows(tif, s, seed) && TIFFWriteDirectory(tif) == 1;
}

} // namespace testsupport
