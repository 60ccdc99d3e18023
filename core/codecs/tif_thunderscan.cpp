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
#include "tif_codec_state.h"

#include <new>
#include <string.h>

namespace {

constexpr int kSkip = 100; // a delta code that gives no pixel
constexpr int kTwoBitDelta[4] = {0, 1, kSkip, -1};
constexpr int kThreeBitDelta[8] = {0, 1, 2, 3, kSkip, -3, -2, -1};

// Pixels dropped in the strip or tile being decoded, reported once for it
// however it is read: whole, or a row at a time.
struct ThunderScanState {
    uint32_t dropped = 0;   // so far in this decoding of the piece
    uint32_t first_row = 0; // the piece's first row, for the message
};

ThunderScanState* State(TIFFHandle* tif) {
    return reinterpret_cast<ThunderScanState*>(tif->tif_data);
}

void ReportDropped(TIFFHandle* tif) {
    ThunderScanState* sp = State(tif);
    if (sp == nullptr || sp->dropped == 0) return;
    TIFFReportClientWarning(tif->tif_clientdata, _TIFFFileName(tif),
                            "ThunderScan data from row %lu codes %lu pixels past the ends of "
                            "its rows; they were dropped",
                            static_cast<unsigned long>(sp->first_row),
                            static_cast<unsigned long>(sp->dropped));
    sp->dropped = 0;
}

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

int ThunderScanPreDecode(TIFFHandle* tif, uint16_t) {
    ReportDropped(tif); // of a piece left before its end
    State(tif)->first_row = tif->tif_row;
    return 1;
}

int ThunderScanDecode(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t) {
    tmsize_t rowsize = 0;
    uint32_t width = 0;
    if (!_TIFFWholeRows(tif, occ, "ThunderScan", &rowsize, &width)) return 0;
    const uint8_t* bp = tif->tif_rawpos;
    tmsize_t cc = tif->tif_rawcount;
    uint32_t row = 0;
    ThunderScanState* sp = State(tif);
    int ok = 1;
    for (; occ > 0; occ -= rowsize, op += rowsize, row++) {
        memset(op, 0, static_cast<size_t>(rowsize));
        RowWriter writer(op, width);
        const bool whole = DecodeRow(bp, cc, writer);
        sp->dropped = writer.Dropped() > UINT32_MAX - sp->dropped ? UINT32_MAX
                                                                   : sp->dropped + writer.Dropped();
        if (!whole) {
            TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                  "ThunderScan data at row %lu: the data ends within the row",
                                  static_cast<unsigned long>(tif->tif_row + row));
            ok = 0;
            break;
        }
    }
    tif->tif_rawpos = const_cast<uint8_t*>(bp);
    tif->tif_rawcount = cc;
    return ok;
}

// A whole strip or tile ends with the call.
int ThunderScanDecodeWhole(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t s) {
    const int ok = ThunderScanDecode(tif, op, occ, s);
    ReportDropped(tif);
    return ok;
}

// A row at a time: the report waits for the strip's last row.
int ThunderScanDecodeRow(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t s) {
    const int ok = ThunderScanDecode(tif, op, occ, s);
    const TIFFDirState* td = &tif->tif_dir;
    const uint64_t next = uint64_t{tif->tif_row} + 1;
    if (td->td_rowsperstrip == 0 || next % td->td_rowsperstrip == 0 ||
        next >= td->td_imagelength)
        ReportDropped(tif);
    return ok;
}

void ThunderScanCleanup(TIFFHandle* tif) {
    ReportDropped(tif); // of a piece left before its end
    _TIFFFreeCodecState(tif);
}

} // namespace

int TIFFInitThunderScan(TIFFHandle* tif, int) {
    void* block = _TIFFAlloc(static_cast<tmsize_t>(sizeof(ThunderScanState)));
    if (block == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, "TIFFInitThunderScan",
                              "No space for ThunderScan state block");
        return 0;
    }
    tif->tif_data = reinterpret_cast<uint8_t*>(new (block) ThunderScanState());
    tif->tif_setupdecode = ThunderScanSetupDecode;
    tif->tif_predecode = ThunderScanPreDecode;
    tif->tif_decoderow = ThunderScanDecodeRow;
    tif->tif_decodestrip = ThunderScanDecodeWhole;
    tif->tif_decodetile = ThunderScanDecodeWhole;
    tif->tif_cleanup = ThunderScanCleanup;
    return 1;
}
