/*
 * Brings one stored BMP row into the sample layout the page's tags declare. PrepareRowSamples
 * picks the path. Bilevel pages are remapped or packed in place through black[]. Bit-field pages
 * are unpacked into res->samples. Palette pages expanded for JPEG go through res->expand_colour
 * into res->samples. Any other page is prepared in place. The caller writes whichever buffer is
 * returned.
 */
#include "pixfold_row_samples.h"

#include <cstddef>
#include <cstring>

#include "pixfold_page_policy.h"

namespace pixfold {

namespace {

// Stored 1-bit rows already have a bit a pixel: each becomes its colour's bit
// (for the usual black-then-white palette, the row inverted). The coder
// reads no further than the width, so the pad bits may be anything.
void MapBilevelBits(uint8_t* row, uint32_t width, const uint8_t* black) {
    // For black = {1,0} (index 0 black), when_set is 0x00 and when_clear is 0xff, so each byte
    // becomes its inverse; {0,1} keeps the row unchanged.
    const uint8_t when_set = black[1] ? 0xff : 0x00;
    const uint8_t when_clear = black[0] ? 0xff : 0x00;
    const uint32_t bytes = (width + 7) / 8;
    for (uint32_t i = 0; i < bytes; ++i)
        row[i] = static_cast<uint8_t>((row[i] & when_set) | (~row[i] & when_clear));
}

} // namespace

void ExpandPaletteRow(const uint8_t* row, uint32_t width, unsigned bits, const BmpPageInfo& info,
                      const PageResources& res, uint8_t* out) {
    const unsigned samples = info.samples_per_pixel;
    const unsigned mask = (1u << bits) - 1;
    for (uint32_t x = 0; x < width; ++x) {
        const uint64_t bit = uint64_t{x} * bits;
        // Indexes are read from the high bits first: with bits 4 and x 3, bit is 12, so byte 1 is
        // shifted by 0 and its low nibble is taken.
        const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & mask;
        std::memcpy(out + size_t{x} * samples, res.expand_colour[index], samples);
    }
}

void PackBilevelRow(uint8_t* row, uint32_t width, unsigned index_bits, const uint8_t* black) {
    unsigned acc = 0;
    for (uint32_t x = 0; x < width; ++x) {
        // With 4-bit indexes, an even x takes the high nibble.
        const unsigned index = index_bits == 8 ? row[x] : (row[x / 2] >> ((x & 1) ? 0 : 4)) & 0x0f;
        acc = acc << 1 | black[index];
        if ((x & 7) == 7) {
            // Writing in place is safe because byte x/8 is written only after index x is read, and
            // x/8 never passes x/2.
            row[x / 8] = static_cast<uint8_t>(acc);
            acc = 0;
        }
    }
    // For width 10, acc holds the last 2 bits; shifting it by 6 puts them at the top, with the pad
    // bits 0.
    if ((width & 7) != 0) row[width / 8] = static_cast<uint8_t>(acc << (8 - (width & 7)));
}

uint8_t* PrepareRowSamples(uint8_t* row, const BmpPageInfo& info, PageResources* res) {
    if (IsBilevel(info)) {
        const uint32_t width = static_cast<uint32_t>(info.width);
        if (info.bit_count == 1)
            MapBilevelBits(row, width, res->black);
        else
            PackBilevelRow(row, width, static_cast<unsigned>(info.bit_count), res->black);
        return row;
    }
    if (info.bit_fields()) {
        BmpUnpackBitFieldsRow(row, res->samples, info, res->channel_tables, info.bits_per_sample,
                              info.alpha);
        return res->samples;
    }
    // expand_bits is non-zero only for palette pages that FitPaletteToJpeg expanded.
    if (res->expand_bits != 0) {
        ExpandPaletteRow(row, static_cast<uint32_t>(info.width), res->expand_bits, info, *res,
                         res->samples);
        return res->samples;
    }
    BmpPrepareRow(row, info);
    return row;
}

} // namespace pixfold
