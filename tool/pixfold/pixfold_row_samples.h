// Rows brought into the layout a page's tags declare: bilevel bits for fax,
// palette indexes expanded to colours for JPEG, bit-field pixels unpacked
// into samples. Internal to the program.
#pragma once

#include <cstdint>

#include "bmp_reader.h"
#include "pixfold_page.h"

namespace pixfold {

// A row of palette indexes (`bits` wide, packed from the high bits) as the
// colours FitPaletteToJpeg chose, into out.
void ExpandPaletteRow(const uint8_t* row, uint32_t width, unsigned bits, const BmpPageInfo& info,
                      const PageResources& res, uint8_t* out);

// Palette indices to the bits of a bilevel page, packed most significant bit
// first with the pad bits 0, in place: each output byte lies at or before
// the indices it comes from. index_bits is 8 for one index a byte (stored
// 8-bit rows, decoded run-length rows) and 4 for stored 4-bit rows.
void PackBilevelRow(uint8_t* row, uint32_t width, unsigned index_bits, const uint8_t* black);

// One stored row brought into the page's sample layout; returns the buffer
// that holds it: the row itself, prepared in place, or the page's sample
// buffer for bit-field pixels.
uint8_t* PrepareRowSamples(uint8_t* row, const BmpPageInfo& info, PageResources* res);

} // namespace pixfold
