// Writes small, deterministic pages through the library's public interface
// so tests of the writers can compare what reached the file with what was
// handed over.
#pragma once

#include <cstdint>
#include <vector>

#include "tessera.h"

namespace testsupport {

struct PageLayout {
    uint32_t width = 8;
    uint32_t length = 4;
    uint16_t bits = 8;
    uint16_t samples = 1;
    uint32_t rows_per_strip = 0; // 0: RowsPerStrip left unset (one strip)
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE;
    bool planar = true; // set PlanarConfiguration 1
};

// Sets the page's tags; false when any set fails.
bool SetPageTags(TIFFHandle* tif, const PageLayout& layout);

// The bytes of one row: a pattern of the row, the column and the seed.
std::vector<uint8_t> RowBytes(const PageLayout& layout, uint32_t row, int seed);

// All rows one after the other: what the strips of an uncompressed page hold.
std::vector<uint8_t> PageBytes(const PageLayout& layout, int seed);

// Writes every row with TIFFWriteScanline, top row first; false at the first
// row that does not return 1.
bool WriteRows(TIFFHandle* tif, const PageLayout& layout, int seed);

// Tags, rows and TIFFWriteDirectory.
bool WritePage(TIFFHandle* tif, const PageLayout& layout, int seed);

} // namespace testsupport
