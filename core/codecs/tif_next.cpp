// NeXT 2-bit run-length decoding (compression 32766), reading only.
//
// Each row is coded on its own and starts with one byte:
//   0x00  a literal row: the row's bytes follow as stored;
//   0x40  a literal span: a 16-bit big-endian byte offset and byte count
//         follow, then that many bytes placed at that offset; the rest of
//         the row is white (every sample 3);
//   else  runs: this byte and those after it are <grey:2><count:6>, count
//         pixels of that grey, until the row holds its width.
// Pixels are 2-bit samples packed from the high bits of each byte.
#include "tif_internal.h"

#include <string.h>

namespace {

constexpr uint8_t kLiteralRow = 0x00;
constexpr uint8_t kLiteralSpan = 0x40;
constexpr uint8_t kWhiteByte = 0xff; // four white 2-bit pixels

int NeXTSetupDecode(TIFFHandle* tif) { return _TIFFRequireGraySamples(tif, 2, "NeXT"); }

// Decodes one row of `rowsize` bytes holding `width` pixels into `op`.
// Returns false when the data ends first or a span does not fit the row;
// `problem` then names the cause.
bool DecodeRow(const uint8_t*& bp, tmsize_t& cc, uint8_t* op, tmsize_t rowsize, uint32_t width,
               const char*& problem) {
    problem = "the data ends within the row";
    if (cc < 1) return false;
    const uint8_t first = *bp++;
    cc--;
    if (first == kLiteralRow) {
        if (cc < rowsize) return false;
        memcpy(op, bp, static_cast<size_t>(rowsize));
        bp += rowsize;
        cc -= rowsize;
        return true;
    }
    if (first == kLiteralSpan) {
        if (cc < 4) return false;
        const tmsize_t offset = (bp[0] << 8) | bp[1];
        const tmsize_t count = (bp[2] << 8) | bp[3];
        bp += 4;
        cc -= 4;
        if (offset + count > rowsize) {
            problem = "a literal span reaches past the end of the row";
            return false;
        }
        if (cc < count) return false;
        memset(op, kWhiteByte, static_cast<size_t>(rowsize));
        memcpy(op + offset, bp, static_cast<size_t>(count));
        bp += count;
        cc -= count;
        return true;
    }
    // Runs: pixels are or-ed into a cleared row, so a row's last byte keeps
    // zero bits past its width.
    memset(op, 0, static_cast<size_t>(rowsize));
    uint32_t pixel = 0;
    uint8_t code = first;
    for (;;) {
        const unsigned grey = code >> 6;
        uint32_t n = code & 0x3f;
        // A run longer than the row is cut at the row's end.
        if (n > width - pixel) n = width - pixel;
        for (; n > 0; n--, pixel++)
            op[pixel >> 2] |= static_cast<uint8_t>(grey << (6 - 2 * (pixel & 3)));
        if (pixel >= width) return true;
        if (cc < 1) return false;
        code = *bp++;
        cc--;
    }
}

int NeXTDecode(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t) {
    tmsize_t rowsize = 0;
    uint32_t width = 0;
    if (!_TIFFWholeRows(tif, occ, "NeXT", &rowsize, &width)) return 0;
    const uint8_t* bp = tif->tif_rawpos;
    tmsize_t cc = tif->tif_rawcount;
    uint32_t row = 0;
    for (; occ > 0; occ -= rowsize, op += rowsize, row++) {
        const char* problem = nullptr;
        if (!DecodeRow(bp, cc, op, rowsize, width, problem)) {
            TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                  "NeXT data at row %lu: %s",
                                  static_cast<unsigned long>(tif->tif_row + row), problem);
            tif->tif_rawpos = const_cast<uint8_t*>(bp);
            tif->tif_rawcount = cc;
            return 0;
        }
    }
    tif->tif_rawpos = const_cast<uint8_t*>(bp);
    tif->tif_rawcount = cc;
    return 1;
}

// A span row takes a few bytes whatever its width: no bound per stored byte.
constexpr TIFFCodecTraits kNeXTTraits{.max_expansion = 0};

} // namespace

int TIFFInitNeXT(TIFFHandle* tif, int) {
    tif->tif_setupdecode = NeXTSetupDecode;
    tif->tif_decoderow = NeXTDecode;
    tif->tif_decodestrip = NeXTDecode;
    tif->tif_decodetile = NeXTDecode;
    tif->tif_traits = &kNeXTTraits;
    return 1;
}
