// Scheme 34661, ISO JBIG (ITU-T T.82), through JBIG-KIT's library.
//
// Every strip (or tile) holds one complete bi-level image entity (BIE): the
// 20-byte header (BIH) and the data of the strip's rows, one resolution
// layer of one bit plane.  The pixels are the page's samples exactly as they
// are stored: JBIG's 1 is black, which is the min-is-white form, and a
// min-is-black page keeps its own bits (its 1s are white), as readers of
// TIFF JBIG take the decoded bits as the samples whatever the photometric
// interpretation says.  The data is most significant bit first; a page with
// FillOrder 2 has its bytes bit-reversed by the library's reader and writer
// as for every other scheme.
//
// Writing: the rows of a strip are gathered and coded as one sequential BIE
// (no progressive layers), stripes of 128 rows, typical prediction on.
//
// Reading: the library allocates the whole image its header announces, so
// the header is checked against the strip's geometry before anything is
// handed to it: one layer (DL = D = 0), one plane, the strip's width and
// rows, within a fixed size.  A header of variable height (VLENGTH, as T.85
// allows, e.g. a height of 0xffffffff) counts with the height of the BIE's
// NEWLEN marker, which the library is then given in the header from the
// start.  The data goes to the decoder stripe by stripe, so the rows of the
// stripes decoded before damage or the data's end are kept; the rows after
// them are white and the read fails with one error.  The last decoded strip
// is remembered with its stored bytes, so rows read again (or another strip
// with the same bytes) are not decoded twice.
#include "tif_internal.h"

#ifdef TESSERA_HAVE_JBIG

// The header declares C functions without saying so.
extern "C" {
#include <jbig.h>
}

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr size_t kHeaderBytes = 20;
constexpr size_t kPrivateTableBytes = 1728; // DPTABLE after the header
// A decoded strip is held whole by the library: this bounds what a strip may
// announce (a page of 16384 x 32768 pixels).
constexpr uint64_t kMaxDecodedBytes = uint64_t{64} << 20;
constexpr unsigned long kStripeRows = 128; // written stripes

// Marker codes after an escape byte (T.82 6.2).
constexpr uint8_t kEsc = 0xff;
constexpr uint8_t kStuff = 0x00;
constexpr uint8_t kSdnorm = 0x02;
constexpr uint8_t kSdrst = 0x03;
constexpr uint8_t kAbort = 0x04;
constexpr uint8_t kNewlen = 0x05;
constexpr uint8_t kAtmove = 0x06;
constexpr uint8_t kComment = 0x07;

// How the last decoding of a BIE ended.
enum class Outcome { None, Complete, Truncated, Failed, Refused };

struct JBIGState {
    // Geometry of the strip or tile being coded.
    bool tile = false;
    uint32_t index = 0; // strip or tile number, for messages
    uint32_t width = 0;
    uint32_t rows = 0;
    tmsize_t rowsize = 0;

    // Decoding: the decoder holding the image, the outcome, and the stored
    // bytes it was decoded from (to reuse it for the same bytes again).
    jbg_dec_state dec;
    bool dec_live = false;
    Outcome outcome = Outcome::None;
    int code = 0;         // the library's result when it failed
    uint32_t rows_ok = 0; // rows decoded before damage or the end
    uint64_t consumed = 0;
    uint8_t* stored = nullptr;
    tmsize_t stored_count = 0;
    tmsize_t stored_capacity = 0;
    uint32_t stored_width = 0;
    uint32_t stored_rows = 0;
    bool decoded = false;  // this strip's outcome is known
    uint64_t position = 0; // bytes of the strip handed out so far
    bool reported = false; // the strip's failure was reported
    bool taken = false;    // the stored bytes the data used were taken

    // Encoding: the strip's rows, gathered.
    uint8_t* rowsbuf = nullptr;
    tmsize_t rowsbuf_size = 0;
    tmsize_t gathered = 0;
    bool failed = false; // an output write failed
};

JBIGState* State(TIFFHandle* tif) { return reinterpret_cast<JBIGState*>(tif->tif_data); }

const char* What(const JBIGState* sp) { return sp->tile ? "Tile" : "Strip"; }

uint32_t Big32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One bit per pixel, one sample: anything else is named.
bool CheckLayout(TIFFHandle* tif) {
    const TIFFDirState* td = &tif->tif_dir;
    const bool bits = td->td_bitspersample != 1, samples = td->td_samplesperpixel != 1;
    if (!bits && !samples) return true;
    if (bits && samples)
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "JBIG compression codes 1-bit pages of one sample; this page has "
                              "BitsPerSample %u and SamplesPerPixel %u",
                              static_cast<unsigned>(td->td_bitspersample),
                              static_cast<unsigned>(td->td_samplesperpixel));
    else if (bits)
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "JBIG compression codes 1-bit pages of one sample; this page has "
                              "BitsPerSample %u",
                              static_cast<unsigned>(td->td_bitspersample));
    else
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "JBIG compression codes 1-bit pages of one sample; this page has "
                              "SamplesPerPixel %u",
                              static_cast<unsigned>(td->td_samplesperpixel));
    return false;
}

// The strip's or tile's width, rows and row size at the handle's position.
bool Geometry(TIFFHandle* tif, JBIGState* sp) {
    const TIFFDirState* td = &tif->tif_dir;
    sp->tile = isTiled(tif);
    if (sp->tile) {
        sp->width = td->td_tilewidth;
        sp->rows = td->td_tilelength;
        sp->rowsize = TIFFTileRowSize(tif);
        sp->index = tif->tif_curtile;
    } else {
        sp->width = td->td_imagewidth;
        const uint32_t rps = std::min(td->td_rowsperstrip, td->td_imagelength);
        sp->rows = tif->tif_row < td->td_imagelength
                       ? std::min(rps, td->td_imagelength - tif->tif_row)
                       : 0;
        sp->rowsize = TIFFScanlineSize(tif);
        sp->index = tif->tif_curstrip;
    }
    return sp->rowsize > 0 && sp->width > 0;
}

// ----------------------------------------------------------------------
// Decoding
// ----------------------------------------------------------------------

// The library's free leaves its pointers behind and its init does not set
// them all, so the state is cleared around both: a header the library
// refuses must not leave the image of an earlier strip in view.
void EndDecoder(JBIGState* sp) {
    if (sp->dec_live) jbg_dec_free(&sp->dec);
    memset(&sp->dec, 0, sizeof sp->dec);
    sp->dec_live = false;
}

// Bytes before the stripe data: the header and a private prediction table.
size_t HeaderLength(const uint8_t* bih) {
    const int dp = bih[19] & (JBG_DPON | JBG_DPPRIV | JBG_DPLAST);
    return kHeaderBytes + (dp == (JBG_DPON | JBG_DPPRIV) ? kPrivateTableBytes : 0);
}

// Walks the marker segments and stripe data from `at` (T.82 6.2): returns
// the offset just past the next end-of-stripe marker, or `len` when there is
// none (or the data stops making sense; the decoder then says why).  A
// NEWLEN marker met on the way is given in *newlen.
size_t NextStripeEnd(const uint8_t* d, size_t len, size_t at, bool* found, uint64_t* newlen) {
    *found = false;
    while (at < len) {
        const uint8_t* esc = static_cast<const uint8_t*>(memchr(d + at, kEsc, len - at));
        if (esc == nullptr || static_cast<size_t>(esc - d) + 1 >= len) return len;
        at = static_cast<size_t>(esc - d);
        switch (d[at + 1]) {
        case kStuff: at += 2; break;
        case kSdnorm:
        case kSdrst: *found = true; return at + 2;
        case kNewlen:
            if (len - at < 6) return len;
            if (newlen != nullptr && *newlen > UINT32_MAX) *newlen = Big32(d + at + 2);
            at += 6;
            break;
        case kAtmove:
            if (len - at < 8) return len;
            at += 8;
            break;
        case kComment: {
            if (len - at < 6) return len;
            const uint64_t skip = 6 + uint64_t{Big32(d + at + 2)};
            if (skip > len - at) return len;
            at += static_cast<size_t>(skip);
            break;
        }
        default: return len; // ABORT or a marker T.82 does not define
        }
    }
    return len;
}

// The height a BIE of variable length ends up with: its first NEWLEN
// marker's, or the header's when it has none.
uint64_t FinalHeight(const uint8_t* d, size_t len) {
    uint64_t newlen = uint64_t{UINT32_MAX} + 1; // none yet
    bool found = false;
    for (size_t at = HeaderLength(d); at < len && newlen > UINT32_MAX;)
        at = NextStripeEnd(d, len, at, &found, &newlen);
    return newlen <= UINT32_MAX ? newlen : Big32(d + 8);
}

// Checks the header against the strip; the header to decode with (its
// height settled) goes to `bih`.  False after the one message.
bool CheckHeader(TIFFHandle* tif, JBIGState* sp, const uint8_t* d, size_t len, uint8_t* bih) {
    const auto index = static_cast<unsigned long>(sp->index);
    if (len < kHeaderBytes) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s %lu: %llu stored bytes are too few for a JBIG header (20 bytes)",
                              What(sp), index, static_cast<unsigned long long>(len));
        return false;
    }
    memcpy(bih, d, kHeaderBytes);
    if (d[0] != 0 || d[1] != 0) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s %lu: the JBIG data has resolution layers %u to %u, not the "
                              "single layer a TIFF strip holds",
                              What(sp), index, static_cast<unsigned>(d[0]),
                              static_cast<unsigned>(d[1]));
        return false;
    }
    if (d[2] != 1) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s %lu: the JBIG data has %u bit planes, not 1", What(sp), index,
                              static_cast<unsigned>(d[2]));
        return false;
    }
    const uint32_t xd = Big32(d + 4);
    uint64_t yd = Big32(d + 8);
    if ((d[19] & JBG_VLENGTH) != 0) yd = FinalHeight(d, len);
    if (xd != sp->width || yd != sp->rows) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s %lu: the JBIG data is %lux%llu pixels, the %s %lux%lu", What(sp),
                              index, static_cast<unsigned long>(xd),
                              static_cast<unsigned long long>(yd), sp->tile ? "tile" : "strip",
                              static_cast<unsigned long>(sp->width),
                              static_cast<unsigned long>(sp->rows));
        return false;
    }
    const uint64_t bytes = static_cast<uint64_t>(sp->rowsize) * sp->rows;
    if (bytes > kMaxDecodedBytes) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s %lu: %lux%lu JBIG pixels take %llu bytes to decode, more than "
                              "the %llu this reader allows",
                              What(sp), index, static_cast<unsigned long>(sp->width),
                              static_cast<unsigned long>(sp->rows),
                              static_cast<unsigned long long>(bytes),
                              static_cast<unsigned long long>(kMaxDecodedBytes));
        return false;
    }
    // The decoder sizes its image by the header: it gets the final height.
    for (int i = 0; i < 4; ++i) bih[8 + i] = static_cast<uint8_t>(yd >> (24 - 8 * i));
    return true;
}

// Decodes the loaded BIE; the outcome and the rows decoded go to the state.
void DecodeBIE(TIFFHandle* tif, JBIGState* sp) {
    EndDecoder(sp);
    sp->outcome = Outcome::Refused;
    sp->rows_ok = 0;
    sp->consumed = 0;
    sp->code = 0;
    const uint8_t* d = tif->tif_rawpos;
    const size_t len =
        tif->tif_rawcount > 0 && d != nullptr ? static_cast<size_t>(tif->tif_rawcount) : 0;
    uint8_t bih[kHeaderBytes];
    if (!CheckHeader(tif, sp, d, len, bih)) return;

    jbg_dec_init(&sp->dec);
    sp->dec_live = true;
    jbg_dec_maxsize(&sp->dec, sp->width, sp->rows);
    auto* data = const_cast<uint8_t*>(d); // the decoder only reads its input
    size_t cnt = 0;
    int r = jbg_dec_in(&sp->dec, bih, kHeaderBytes, &cnt);
    size_t at = kHeaderBytes;
    const size_t head = std::min(HeaderLength(d), len);
    if (r == JBG_EAGAIN && head > at) {
        r = jbg_dec_in(&sp->dec, data + at, head - at, &cnt);
        at = head;
    }
    // Rows the data never reaches stay zero rather than whatever the
    // decoder's memory held.
    const unsigned long l0 = sp->dec.l0;
    if (r == JBG_EAGAIN && sp->dec.lhp[0] != nullptr && sp->dec.lhp[0][0] != nullptr)
        memset(sp->dec.lhp[0][0], 0, static_cast<size_t>(sp->rowsize) * sp->rows);
    uint64_t stripes = 0;
    while (r == JBG_EAGAIN && at < len) {
        bool found = false;
        const size_t end = NextStripeEnd(d, len, at, &found, nullptr);
        cnt = 0;
        r = jbg_dec_in(&sp->dec, data + at, end - at, &cnt);
        if (r == JBG_EOK) {
            at += cnt;
            break;
        }
        at = end;
        if (r == JBG_EAGAIN && found) ++stripes;
    }
    sp->consumed = at;
    sp->code = r;
    if (r == JBG_EOK) {
        sp->outcome = Outcome::Complete;
        sp->rows_ok = sp->rows;
    } else {
        sp->outcome = r == JBG_EAGAIN ? Outcome::Truncated : Outcome::Failed;
        sp->rows_ok = static_cast<uint32_t>(std::min<uint64_t>(stripes * l0, sp->rows));
    }
}

// The decoded image, or null when the header was never taken.
const uint8_t* Image(const JBIGState* sp) {
    if (!sp->dec_live || sp->dec.lhp[0] == nullptr) return nullptr;
    return sp->dec.lhp[0][0];
}

void ReportFailure(TIFFHandle* tif, JBIGState* sp) {
    if (sp->reported || sp->outcome == Outcome::Refused) return;
    sp->reported = true;
    const auto index = static_cast<unsigned long>(sp->index);
    if (sp->outcome == Outcome::Truncated)
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s %lu: the JBIG data ends after row %lu of %lu", What(sp), index,
                              static_cast<unsigned long>(sp->rows_ok),
                              static_cast<unsigned long>(sp->rows));
    else
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s %lu: the JBIG data cannot be decoded after row %lu of %lu: %s",
                              What(sp), index, static_cast<unsigned long>(sp->rows_ok),
                              static_cast<unsigned long>(sp->rows), jbg_strerror(sp->code));
}

// Remembers the stored bytes the outcome came from.
void KeepStored(JBIGState* sp, const uint8_t* d, tmsize_t n) {
    sp->stored_count = 0;
    if (n <= 0 || d == nullptr) return;
    if (n > sp->stored_capacity) {
        void* p = _TIFFRealloc(sp->stored, n);
        if (p == nullptr) return; // the next strip is decoded afresh
        sp->stored = static_cast<uint8_t*>(p);
        sp->stored_capacity = n;
    }
    memcpy(sp->stored, d, static_cast<size_t>(n));
    sp->stored_count = n;
    sp->stored_width = sp->width;
    sp->stored_rows = sp->rows;
}

bool SameAsStored(const TIFFHandle* tif, const JBIGState* sp) {
    return sp->outcome != Outcome::None && sp->stored_count > 0 &&
           sp->stored_count == tif->tif_rawcount && tif->tif_rawpos != nullptr &&
           sp->stored_width == sp->width && sp->stored_rows == sp->rows &&
           memcmp(sp->stored, tif->tif_rawpos, static_cast<size_t>(sp->stored_count)) == 0;
}

int JBIGSetupDecode(TIFFHandle* tif) { return CheckLayout(tif) ? 1 : 0; }

int JBIGPreDecode(TIFFHandle* tif, uint16_t) {
    JBIGState* sp = State(tif);
    if (!Geometry(tif, sp)) return 0;
    sp->position = 0;
    sp->reported = false;
    sp->taken = false;
    sp->decoded = SameAsStored(tif, sp);
    return 1;
}

// Decodes the strip at its first use; false when it yields nothing at all.
bool EnsureDecoded(TIFFHandle* tif, JBIGState* sp) {
    if (!sp->decoded) {
        const uint8_t* d = tif->tif_rawpos;
        const tmsize_t n = tif->tif_rawcount;
        DecodeBIE(tif, sp);
        sp->decoded = true;
        if (sp->outcome == Outcome::Refused) {
            sp->stored_count = 0;
            sp->outcome = Outcome::None;
            sp->decoded = false;
            return false;
        }
        KeepStored(sp, d, n);
    }
    // The stored bytes the data used are taken; what is left is the reader's
    // to name.
    if (!sp->taken && tif->tif_rawcount > 0) {
        sp->taken = true;
        const tmsize_t used =
            static_cast<tmsize_t>(std::min<uint64_t>(sp->consumed, uint64_t(tif->tif_rawcount)));
        tif->tif_rawpos += used;
        tif->tif_rawcount -= used;
        if (sp->outcome != Outcome::Complete) tif->tif_rawcount = 0;
    }
    return true;
}

// Hands out the next `occ` bytes of the strip: decoded rows as they are, rows
// past damage white.
int JBIGDecode(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t) {
    JBIGState* sp = State(tif);
    if (sp->rowsize <= 0 || occ < 0) return 0;
    if (!EnsureDecoded(tif, sp)) return 0;
    const uint64_t total = static_cast<uint64_t>(sp->rowsize) * sp->rows;
    const uint64_t good = static_cast<uint64_t>(sp->rowsize) * sp->rows_ok;
    const uint64_t from = sp->position;
    const uint64_t to = from + static_cast<uint64_t>(occ);
    const uint8_t* image = from < good ? Image(sp) : nullptr;
    const uint64_t copy = image != nullptr ? std::min(to, good) - from : 0;
    if (copy > 0) memcpy(op, image + from, static_cast<size_t>(copy));
    if (to > from + copy) {
        const int white = tif->tif_dir.td_photometric == PHOTOMETRIC_MINISBLACK ? 0xff : 0;
        memset(op + copy, white, static_cast<size_t>(to - from - copy));
    }
    sp->position = std::min(to, total);
    if (to > good || to > total) {
        if (to > total && sp->outcome == Outcome::Complete) {
            TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                  "%s %lu: %llu bytes asked for past the end of its JBIG data",
                                  What(sp), static_cast<unsigned long>(sp->index),
                                  static_cast<unsigned long long>(to - total));
            return 0;
        }
        if (sp->outcome != Outcome::Complete) {
            ReportFailure(tif, sp);
            return 0;
        }
    }
    return 1;
}

int JBIGSeek(TIFFHandle* tif, uint32_t nrows) {
    JBIGState* sp = State(tif);
    if (!EnsureDecoded(tif, sp)) return 0;
    sp->position += static_cast<uint64_t>(nrows) * static_cast<uint64_t>(sp->rowsize);
    return 1;
}

// ----------------------------------------------------------------------
// Encoding
// ----------------------------------------------------------------------

int JBIGSetupEncode(TIFFHandle* tif) { return CheckLayout(tif) ? 1 : 0; }

int JBIGPreEncode(TIFFHandle* tif, uint16_t) {
    JBIGState* sp = State(tif);
    sp->gathered = 0;
    sp->failed = false;
    if (!Geometry(tif, sp)) {
        sp->rowsize = 0;
        return 0;
    }
    return 1;
}

int JBIGEncode(TIFFHandle* tif, uint8_t* bp, tmsize_t cc, uint16_t) {
    JBIGState* sp = State(tif);
    if (sp->rowsize <= 0) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "JBIG encoder is not set up for a strip");
        return 0;
    }
    if (cc < 0 || cc % sp->rowsize != 0) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%lld bytes are not whole rows of %lld bytes",
                              static_cast<long long>(cc), static_cast<long long>(sp->rowsize));
        return 0;
    }
    if (cc == 0) return 1;
    const uint64_t rows = static_cast<uint64_t>(sp->gathered + cc) / sp->rowsize;
    if (sp->gathered > TIFF_TMSIZE_T_MAX - cc || rows > UINT32_MAX) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif), "JBIG strip is too large");
        return 0;
    }
    if (sp->gathered + cc > sp->rowsbuf_size) {
        // The whole strip at once where it is known, else twice the room,
        // so rows come without a reallocation each.
        const uint64_t need = static_cast<uint64_t>(sp->gathered + cc);
        const uint64_t strip = static_cast<uint64_t>(sp->rowsize) * sp->rows;
        uint64_t grown = std::max(need, static_cast<uint64_t>(sp->rowsbuf_size) * 2);
        if (strip >= need && strip <= kMaxDecodedBytes) grown = strip;
        const auto want =
            static_cast<tmsize_t>(std::min(grown, static_cast<uint64_t>(TIFF_TMSIZE_T_MAX)));
        void* p = _TIFFCheckRealloc(tif, sp->rowsbuf, want, 1, "JBIG strip rows");
        if (p == nullptr) return 0;
        sp->rowsbuf = static_cast<uint8_t*>(p);
        sp->rowsbuf_size = want;
    }
    memcpy(sp->rowsbuf + sp->gathered, bp, static_cast<size_t>(cc));
    sp->gathered += cc;
    return 1;
}

// The encoder's output goes into the raw buffer, emptied whenever it fills.
void DataOut(unsigned char* start, size_t len, void* file) {
    auto* tif = static_cast<TIFFHandle*>(file);
    JBIGState* sp = State(tif);
    while (len > 0 && !sp->failed) {
        const size_t room = static_cast<size_t>(tif->tif_rawbufsize - tif->tif_rawcount);
        const size_t n = std::min(len, room);
        memcpy(tif->tif_rawpos, start, n);
        tif->tif_rawpos += n;
        tif->tif_rawcount += static_cast<tmsize_t>(n);
        start += n;
        len -= n;
        if (tif->tif_rawcount >= tif->tif_rawbufsize && !TIFFFlushRawData(tif)) sp->failed = true;
    }
}

int JBIGPostEncode(TIFFHandle* tif) {
    JBIGState* sp = State(tif);
    if (sp->rowsize <= 0 || sp->gathered == 0) return 1;
    if (tif->tif_rawbuf == nullptr || tif->tif_rawbufsize <= 0) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif), "No raw output buffer");
        return 0;
    }
    const auto rows = static_cast<unsigned long>(sp->gathered / sp->rowsize);
    // Bits past the width are no pixels: zero, so they code to nothing.
    if (sp->width % 8 != 0) {
        const auto mask = static_cast<uint8_t>(0xff << (8 - sp->width % 8));
        for (unsigned long y = 0; y < rows; ++y)
            sp->rowsbuf[(y + 1) * static_cast<uint64_t>(sp->rowsize) - 1] &= mask;
    }
    unsigned char* planes[1] = {sp->rowsbuf};
    jbg_enc_state enc;
    jbg_enc_init(&enc, sp->width, rows, 1, planes, DataOut, tif);
    jbg_enc_layers(&enc, 0);
    jbg_enc_options(&enc, 0, JBG_TPBON, kStripeRows, 8, 0);
    jbg_enc_out(&enc);
    jbg_enc_free(&enc);
    sp->gathered = 0;
    return sp->failed ? 0 : 1;
}

// Whole pages in one strip code smallest; very large pages are cut so a
// strip decodes within the reader's limit.
uint32_t JBIGDefaultStripSize(TIFFHandle* tif, uint32_t request) {
    if (static_cast<int32_t>(request) >= 1) return request;
    constexpr uint64_t kStripBytes = uint64_t{4} << 20;
    const uint64_t row = TIFFScanlineSize64(tif);
    if (row == 0) return _TIFFDefaultStripSize(tif, request);
    const uint64_t rows = std::max<uint64_t>(1, kStripBytes / row);
    return static_cast<uint32_t>(
        std::min<uint64_t>(rows, std::max<uint32_t>(tif->tif_dir.td_imagelength, 1)));
}

void JBIGCleanup(TIFFHandle* tif) {
    JBIGState* sp = State(tif);
    assert(sp != nullptr);
    EndDecoder(sp);
    if (sp->stored != nullptr) _TIFFFree(sp->stored);
    if (sp->rowsbuf != nullptr) _TIFFFree(sp->rowsbuf);
    sp->~JBIGState();
    _TIFFFree(sp);
    tif->tif_data = nullptr;
    _TIFFSetDefaultCodecHooks(tif);
}

// A row of white takes a few bits whatever its width: no bound per stored
// byte.
constexpr TIFFCodecTraits kJBIGTraits{.max_expansion = 0};

} // namespace

int TIFFInitJBIG(TIFFHandle* tif, int) {
    void* block = _TIFFAlloc(sizeof(JBIGState));
    if (block == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, "TIFFInitJBIG", "No space for JBIG state block");
        return 0;
    }
    tif->tif_data = reinterpret_cast<uint8_t*>(new (block) JBIGState());
    tif->tif_setupdecode = JBIGSetupDecode;
    tif->tif_predecode = JBIGPreDecode;
    tif->tif_decoderow = JBIGDecode;
    tif->tif_decodestrip = JBIGDecode;
    tif->tif_decodetile = JBIGDecode;
    tif->tif_seek = JBIGSeek;
    tif->tif_setupencode = JBIGSetupEncode;
    tif->tif_preencode = JBIGPreEncode;
    tif->tif_postencode = JBIGPostEncode;
    tif->tif_encoderow = JBIGEncode;
    tif->tif_encodestrip = JBIGEncode;
    tif->tif_encodetile = JBIGEncode;
    tif->tif_cleanup = JBIGCleanup;
    tif->tif_defstripsize = JBIGDefaultStripSize;
    tif->tif_traits = &kJBIGTraits;
    return 1;
}

#endif
