// ThunderScan 4-bit decoding (compression 32809), reading only.
//
// Each row is coded on its own, starting from a previous pixel of 0. Every
// byte is <code:2><data:6>:
//   00  a run: data copies of the previous pixel;
//   01  three 2-bit deltas (data bits 5-4, 3-2, 1-0): 0, +1, skip, -1;
//   10  two 3-bit deltas (data bits 5-3, 2-0): 0, +1, +2, +3, skip, -3, -2, -1;
//   11  a raw pixel: the low 4 bits of data.
// A delta adds to the previous pixel (modulo 16) and gives the next pixel;
// a skip gives none. Pixels are 4-bit samples, two per byte, high nibble first.
#include "tif_internal.h"

#include <string.h>

namespace {

constexpr int kSkip = 100; // a delta code that gives no pixel
constexpr int kTwoBitDelta[4] = {0, 1, kSkip, -1};
constexpr int kThreeBitDelta[8] = {0, 1, 2, 3, kSkip, -3, -2, -1};

int ThunderScanSetupDecode(TIFFHandle* tif) {
    return _TIFFRequireGraySamples(tif, 4, "ThunderScan");
}

// One row's pixels, written into a cleared row. Pixels past the row's width
// are dropped (and counted, so the strip can say so once).
class RowWriter {
public:
    RowWriter(uint8_t* op, uint32_t width) : op_(op), width_(width) {}
    void Put(unsigned value) {
        if (pixel_ >= width_) {
            dropped_++;
            return;
        }
        op_[pixel_ >> 1] |= static_cast<uint8_t>((value & 0xf) << ((pixel_ & 1) ? 0 : 4));
        pixel_++;
        last_ = value & 0xf;
    }
    void Delta(int delta) {
        if (delta != kSkip) Put(static_cast<unsigned>(static_cast<int>(last_) + delta));
    }
    bool Full() const { return pixel_ >= width_; }
    unsigned Last() const { return last_; }
    uint32_t Dropped() const { return dropped_; }

private:
    uint8_t* op_;
    uint32_t width_;
    uint32_t pixel_ = 0;
    uint32_t dropped_ = 0;
    unsigned last_ = 0;
};

// Decodes one row; false when the data ends before the row is full.
bool DecodeRow(const uint8_t*& bp, tmsize_t& cc, RowWriter& row) {
    while (!row.Full()) {
        if (cc < 1) return false;
        const unsigned byte = *bp++;
        cc--;
        const unsigned data = byte & 0x3f;
        switch (byte >> 6) {
        case 0:
            for (unsigned n = data; n > 0; n--) row.Put(row.Last());
            break;
        case 1:
            row.Delta(kTwoBitDelta[(data >> 4) & 3]);
            row.Delta(kTwoBitDelta[(data >> 2) & 3]);
            row.Delta(kTwoBitDelta[data & 3]);
            break;
        case 2:
            row.Delta(kThreeBitDelta[(data >> 3) & 7]);
            row.Delta(kThreeBitDelta[data & 7]);
            break;
        default: row.Put(data & 0xf); break;
        }
    }
    return true;
}

int ThunderScanDecode(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t) {
    tmsize_t rowsize = 0;
    uint32_t width = 0;
    if (!_TIFFWholeRows(tif, occ, "ThunderScan", &rowsize, &width)) return 0;
    const uint8_t* bp = tif->tif_rawpos;
    tmsize_t cc = tif->tif_rawcount;
    uint32_t row = 0;
    uint32_t dropped = 0;
    int ok = 1;
    for (; occ > 0; occ -= rowsize, op += rowsize, row++) {
        memset(op, 0, static_cast<size_t>(rowsize));
        RowWriter writer(op, width);
        const bool whole = DecodeRow(bp, cc, writer);
        dropped += writer.Dropped();
        if (!whole) {
            TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                  "ThunderScan data at row %lu: the data ends within the row",
                                  static_cast<unsigned long>(tif->tif_row + row));
            ok = 0;
            break;
        }
    }
    if (dropped > 0)
        TIFFReportClientWarning(tif->tif_clientdata, _TIFFFileName(tif),
                                "ThunderScan data from row %lu codes %lu pixels past the ends of "
                                "its rows; they were dropped",
                                static_cast<unsigned long>(tif->tif_row),
                                static_cast<unsigned long>(dropped));
    tif->tif_rawpos = const_cast<uint8_t*>(bp);
    tif->tif_rawcount = cc;
    return ok;
}

} // namespace

int TIFFInitThunderScan(TIFFHandle* tif, int) {
    tif->tif_setupdecode = ThunderScanSetupDecode;
    tif->tif_decoderow = ThunderScanDecode;
    tif->tif_decodestrip = ThunderScanDecode;
    tif->tif_decodetile = ThunderScanDecode;
    return 1;
}
