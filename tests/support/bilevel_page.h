// One-bit pages in memory for the tests of the 1-bit schemes (fax, JBIG):
// a page written row by row through the library's public interface, and
// read back by rows or by whole strips.
#pragma once

#include <cstdint>
#include <vector>

#include "mem_file.h"
#include "tessera.h"

namespace testsupport {

// How the page is stored. The fax fields stay unset for other schemes.
struct BilevelPageOptions {
    uint16_t compression = COMPRESSION_NONE;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t fillorder = FILLORDER_MSB2LSB;
    uint32_t rows_per_strip = 0; // 0: the codec's rule (TIFFDefaultStripSize)
    int fax_mode = -1;           // TIFF_FAXMODE, -1: left alone
    int64_t t4options = -1;      // T4Options, -1: no tag
};

// Writes `px` (BilevelRowBytes(width) bytes a row, top row first) as the
// only page of `f`; false when a tag, a row or the directory fails.
bool WriteBilevelPage(MemFile* f, uint32_t width, uint32_t height, const std::vector<uint8_t>& px,
                      const BilevelPageOptions& o);

// Every row of page 0 read back, or an empty vector when a read failed.
std::vector<uint8_t> ReadBilevelRows(MemFile* f);

// Every strip of page 0 read whole, one after the other; empty when a read
// failed.
std::vector<uint8_t> ReadBilevelStrips(MemFile* f);

} // namespace testsupport
