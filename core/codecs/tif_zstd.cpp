// Scheme 50000, Zstandard (RFC 8878): every strip or tile is one complete
// frame. The compression level is the pseudo-tag TIFF_ZSTD_LEVEL; the
// Predictor tag applies as it does for Deflate.
//
// Encoding gathers the rows of a strip and compresses them in one call at
// the strip's end, so the frame states its content size (readers that size
// their output from it need that). A strip handed over whole is compressed
// at once. Only rows beyond ZSTDStrip::kGatherLimit stream through libzstd
// as they come, in a frame that then leaves its size unstated.
//
// Decoding writes straight into the strip's destination with libzstd's
// stable output buffer, which decodes in place and so allocates no window,
// whatever window or content size a frame header claims. Rows and partial
// requests are served from the whole strip decoded once into a buffer of
// the strip's size, bounded further by what the stored bytes can expand to.
#include "tif_codec_state.h"
#include "tif_gather_strip.h"
#include "tif_internal.h"
#include "tif_predict.h"

#include <string.h>
// For ZSTD_d_stableOutBuffer, a parameter of the library's advanced set.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

#ifdef TESSERA_HAVE_ZSTD

namespace {

// Level used when none is set. On a 6000 x 4000 photograph with horizontal
// differencing (pixfold -c zstd:2, one-row strips) level 1 is the only level
// up to 12 whose strips are no larger than Deflate's default level: 1.5%
// smaller, where levels 2 and 3 are 0.5% larger and 4 to 12 about 6.5%
// larger (short noisy strips gain nothing from a deeper search). It is also
// the fastest.
constexpr int kDefaultLevel = 1;
constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 22;

// One stored byte expands to at most this many: a run-length block spends
// four bytes on at most 128 KiB. Buffers for rows are never larger than the
// stored bytes can fill, so a tiny file claiming a huge strip costs nothing.
constexpr uint64_t kMaxExpansion = 32768;
constexpr uint64_t kExpansionSlack = uint64_t{1} << 17;

// Why a strip's frame did not decode to exactly its bytes.
enum class Fault {
    None,
    Corrupt,  // libzstd refused the data
    Short,    // the stored bytes end before the strip is filled
    Long,     // the frame holds more than the strip
    Cut,      // the strip is filled but the frame ends early
    Trailing, // bytes follow the frame
    NoMemory, // no buffer for rows
};

struct ZSTDState {
    TIFFPredictorState predict; // must stay first: the predictor finds itself at tif_data
    TIFFVGetMethod vgetparent;
    TIFFVSetMethod vsetparent;
    int level;
    ZSTD_CCtx* cctx;
    ZSTD_DCtx* dctx;
    // Encoding: the strip (its rows gathered, streaming through libzstd, or
    // its whole frame waiting in the raw buffer).
    TIFFGatherStrip strip;
    size_t out_pos; // bytes of the raw buffer filled by libzstd
    // Decoding: rows are served from the strip decoded once.
    TIFFStripRows rows;
    uint64_t expected; // bytes of the strip being decoded
    Fault fault;       // for rows: found when the strip was decoded, reported when reached
    const char* fault_detail;
    uint64_t fault_count;
};

const TIFFFieldDef zstdFields[] = {
    {TIFF_ZSTD_LEVEL, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, TIFF_SETGET_UNDEFINED, FIELD_IGNORE, 1,
     0, "", nullptr},
};

ZSTDState* State(TIFFHandle* tif) { return reinterpret_cast<ZSTDState*>(tif->tif_data); }

int ZSTDFixupTags(TIFFHandle*) { return 1; }

// ----------------------------------------------------------------------
// Decoder
// ----------------------------------------------------------------------

int ZSTDSetupDecode(TIFFHandle* tif) {
    static const char module[] = "ZSTDSetupDecode";
    ZSTDState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (sp->dctx == nullptr) {
        sp->dctx = ZSTD_createDCtx();
        if (sp->dctx == nullptr) {
            TIFFReportClientError(tif->tif_clientdata, module, "No space for Zstandard decoder");
            return 0;
        }
        // Output goes to a buffer that holds the whole strip, which serves
        // as the window: no window is allocated, so any window a frame
        // states is accepted.
        const ZSTD_bounds wl = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
        if (ZSTD_isError(ZSTD_DCtx_setParameter(sp->dctx, ZSTD_d_stableOutBuffer, 1)) ||
            ZSTD_isError(ZSTD_DCtx_setParameter(sp->dctx, ZSTD_d_windowLogMax, wl.upperBound))) {
            TIFFReportClientError(tif->tif_clientdata, module, "Zstandard decoder set-up failed");
            return 0;
        }
    }
    return 1;
}

// Bytes of the strip or tile being decoded, from the directory alone (a
// handle being written has no strip count yet).
uint64_t ExpectedSize(TIFFHandle* tif) {
    if (isTiled(tif))
        return tif->tif_tilesize > 0 ? static_cast<uint64_t>(tif->tif_tilesize)
                                     : TIFFTileSize64(tif);
    const TIFFDirState* td = &tif->tif_dir;
    const uint32_t length = td->td_imagelength;
    if (length == 0) return 0;
    const uint32_t rps =
        td->td_rowsperstrip == 0 || td->td_rowsperstrip > length ? length : td->td_rowsperstrip;
    const uint32_t per_plane = (length - 1) / rps + 1;
    const uint64_t first = static_cast<uint64_t>(tif->tif_curstrip % per_plane) * rps;
    const auto rows = static_cast<uint32_t>(std::min<uint64_t>(rps, length - first));
    return TIFFVStripSize64(tif, rows);
}

int ZSTDPreDecode(TIFFHandle* tif, uint16_t) {
    ZSTDState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (sp->dctx == nullptr && !(*tif->tif_setupdecode)(tif)) return 0;
    if (sp->dctx == nullptr) return 0;
    ZSTD_DCtx_reset(sp->dctx, ZSTD_reset_session_only);
    sp->rows.fresh = true;
    sp->rows.active = false;
    sp->fault = Fault::None;
    sp->expected = ExpectedSize(tif);
    return 1;
}

// Decodes the strip's frame into `size` bytes at `out`, which the strip is
// meant to fill exactly. The bytes decoded are left at `out` whatever
// happens; the fault says what went wrong. The raw bytes are consumed.
Fault DecodeFrame(TIFFHandle* tif, ZSTDState* sp, uint8_t* out, uint64_t size, uint64_t* made,
                  const char** detail) {
    ZSTD_inBuffer in{tif->tif_rawpos,
                     tif->tif_rawcount > 0 ? static_cast<size_t>(tif->tif_rawcount) : 0, 0};
    static uint8_t nowhere = 0;
    ZSTD_outBuffer o{size > 0 ? out : &nowhere, static_cast<size_t>(size), 0};
    Fault fault = Fault::None;
    for (;;) {
        const size_t in_before = in.pos, out_before = o.pos;
        const size_t r = ZSTD_decompressStream(sp->dctx, &o, &in);
        if (ZSTD_isError(r)) {
            // Decoding in place, a block that does not fit is refused.
            fault =
                ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall ? Fault::Long : Fault::Corrupt;
            *detail = ZSTD_getErrorName(r);
            break;
        }
        if (r == 0) { // the frame has ended
            if (o.pos < o.size)
                fault = Fault::Short;
            else if (in.pos < in.size)
                fault = Fault::Trailing;
            break;
        }
        if (in.pos == in_before && o.pos == out_before) {
            // No progress: the output is full or the input is used up.
            if (o.pos == o.size && in.pos < in.size)
                fault = Fault::Long;
            else
                fault = o.pos < o.size ? Fault::Short : Fault::Cut;
            break;
        }
    }
    *made = o.pos;
    tif->tif_rawpos += in.pos;
    tif->tif_rawcount -= static_cast<tmsize_t>(in.pos);
    if (fault == Fault::Trailing) sp->fault_count = in.size - in.pos;
    return fault;
}

void ReportFault(TIFFHandle* tif, Fault fault, const char* detail, uint64_t short_by,
                 uint64_t count) {
    static const char module[] = "ZSTDDecode";
    const auto row = static_cast<unsigned long>(tif->tif_row);
    const char* piece = isTiled(tif) ? "tile" : "strip";
    switch (fault) {
    case Fault::None: break;
    case Fault::Corrupt:
        TIFFReportClientError(tif->tif_clientdata, module, "Decoding error at scanline %lu, %s",
                              row, detail);
        break;
    case Fault::Short:
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Not enough data at scanline %lu (short %llu bytes)", row,
                              static_cast<unsigned long long>(short_by));
        break;
    case Fault::Long:
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Zstandard frame holds more than the %llu bytes of the %s",
                              static_cast<unsigned long long>(count), piece);
        break;
    case Fault::Cut:
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Zstandard frame is cut short after the %llu bytes of the %s",
                              static_cast<unsigned long long>(count), piece);
        break;
    case Fault::Trailing:
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%llu bytes of trailing data after the Zstandard frame of the %s",
                              static_cast<unsigned long long>(count), piece);
        break;
    case Fault::NoMemory:
        TIFFReportClientError(tif->tif_clientdata, module, "No space for the %llu bytes of the %s",
                              static_cast<unsigned long long>(count), piece);
        break;
    }
}

// At the first request of a strip that is not one whole-strip call: the
// strip decoded once into the rows buffer.
void DecodeStripForRows(TIFFHandle* tif, ZSTDState* sp) {
    sp->rows.active = true;
    sp->rows.pos = sp->rows.end = 0;
    const uint64_t stored = tif->tif_rawcount > 0 ? static_cast<uint64_t>(tif->tif_rawcount) : 0;
    const uint64_t reach = stored * kMaxExpansion + kExpansionSlack;
    const uint64_t want = std::min(sp->expected, reach);
    if (want > static_cast<uint64_t>(TIFF_TMSIZE_T_MAX)) {
        sp->fault = Fault::NoMemory;
        sp->fault_count = want;
        return;
    }
    if (!_TIFFStripRowsRoom(&sp->rows, want)) {
        sp->fault = Fault::NoMemory;
        sp->fault_count = want;
        return;
    }
    uint64_t made = 0;
    sp->fault = DecodeFrame(tif, sp, sp->rows.buf, want, &made, &sp->fault_detail);
    // A strip the stored bytes can not fill decodes short.
    if (sp->fault == Fault::Long && want < sp->expected) sp->fault = Fault::Short;
    sp->rows.end = made;
    if (sp->fault == Fault::Long || sp->fault == Fault::Cut) sp->fault_count = sp->expected;
}

// Rows, and parts of strips: copied from the strip decoded once. A fault is
// reported where the data runs out, or with the strip's last bytes when
// everything but the frame's end was good.
int ZSTDDecodeRow(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t) {
    ZSTDState* sp = State(tif);
    assert(sp != nullptr);
    if (occ < 0) return 0;
    if (sp->rows.fresh) {
        sp->rows.fresh = false;
        DecodeStripForRows(tif, sp);
    }
    if (!sp->rows.active) return 0; // a whole-strip call failed already
    const uint64_t n = _TIFFStripRowsTake(&sp->rows, op, occ);
    if (n < static_cast<uint64_t>(occ)) {
        // Data that ran out short of the request; a frame found too long
        // (its last block did not fit) or damaged says so instead.
        const Fault f =
            sp->fault == Fault::Long || sp->fault == Fault::Corrupt || sp->fault == Fault::NoMemory
                ? sp->fault
                : Fault::Short;
        ReportFault(tif, f, sp->fault_detail, static_cast<uint64_t>(occ) - n, sp->fault_count);
        sp->fault = Fault::None;
        sp->rows.active = false;
        return 0;
    }
    if (sp->rows.pos == sp->expected && sp->fault != Fault::None) {
        ReportFault(tif, sp->fault, sp->fault_detail, 0, sp->fault_count);
        sp->fault = Fault::None;
        sp->rows.active = false;
        return 0;
    }
    return 1;
}

// A whole strip or tile: decoded straight into the caller's buffer.
int ZSTDDecodeWhole(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t sample) {
    ZSTDState* sp = State(tif);
    assert(sp != nullptr);
    if (occ < 0) return 0;
    if (!sp->rows.fresh || static_cast<uint64_t>(occ) != sp->expected)
        return ZSTDDecodeRow(tif, op, occ, sample);
    sp->rows.fresh = false;
    uint64_t made = 0;
    const char* detail = "";
    const Fault f = DecodeFrame(tif, sp, op, static_cast<uint64_t>(occ), &made, &detail);
    if (f == Fault::None) return 1;
    ReportFault(tif, f, detail, static_cast<uint64_t>(occ) - made,
                f == Fault::Trailing ? sp->fault_count : static_cast<uint64_t>(occ));
    return 0;
}

// ----------------------------------------------------------------------
// Encoder
// ----------------------------------------------------------------------

int ZSTDSetupEncode(TIFFHandle* tif) {
    static const char module[] = "ZSTDSetupEncode";
    ZSTDState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (sp->cctx == nullptr) {
        sp->cctx = ZSTD_createCCtx();
        if (sp->cctx == nullptr) {
            TIFFReportClientError(tif->tif_clientdata, module, "No space for Zstandard encoder");
            return 0;
        }
    }
    sp->strip.mode = TIFFStripMode::Gathering;
    sp->strip.gathered = 0;
    sp->strip.in_strip = false;
    return 1;
}

// Writes what libzstd has put into the raw buffer. False when the write
// failed (the flush has reported it).
bool FlushOutput(TIFFHandle* tif, ZSTDState* sp) {
    bool ok = true;
    if (sp->out_pos > 0) {
        tif->tif_rawcount = static_cast<tmsize_t>(sp->out_pos);
        ok = TIFFFlushRawData(tif) != 0;
    }
    sp->out_pos = 0;
    return ok;
}

// Runs libzstd over the input with the given end directive, emptying the
// raw buffer whenever it fills.
int CompressStream(TIFFHandle* tif, ZSTDState* sp, const uint8_t* bp, size_t n,
                   ZSTD_EndDirective how) {
    static const char module[] = "ZSTDEncode";
    static const uint8_t nothing = 0;
    ZSTD_inBuffer in{n > 0 ? bp : &nothing, n, 0};
    bool ok = true;
    for (;;) {
        ZSTD_outBuffer o{tif->tif_rawbuf, static_cast<size_t>(tif->tif_rawbufsize), sp->out_pos};
        const size_t r = ZSTD_compressStream2(sp->cctx, &o, &in, how);
        sp->out_pos = o.pos;
        if (ZSTD_isError(r)) {
            TIFFReportClientError(tif->tif_clientdata, module, "Encoder error: %s",
                                  ZSTD_getErrorName(r));
            return 0;
        }
        const bool finished = how == ZSTD_e_continue ? in.pos == in.size : r == 0;
        if (finished) break;
        if (o.pos == o.size && !FlushOutput(tif, sp)) ok = false;
    }
    // Bytes lost to a failed write leave the strip incomplete: say so.
    return ok ? 1 : 0;
}

// Grows a raw buffer the library owns to hold a whole frame of n bytes, so
// libzstd compresses in one pass.
void GrowOutput(TIFFHandle* tif, ZSTDState* sp, size_t n) {
    const size_t bound = ZSTD_compressBound(n);
    if (static_cast<uint64_t>(tif->tif_rawbufsize) >= bound || !(tif->tif_flags & TIFF_MYBUFFER) ||
        sp->out_pos != 0 || tif->tif_rawcount != 0 ||
        bound > static_cast<uint64_t>(TIFF_TMSIZE_T_MAX))
        return;
    auto* grown = static_cast<uint8_t*>(_TIFFAlloc(static_cast<tmsize_t>(bound)));
    if (grown == nullptr) return; // the frame then goes out in pieces
    _TIFFFree(tif->tif_rawbuf);
    tif->tif_rawbuf = grown;
    tif->tif_rawbufsize = static_cast<tmsize_t>(bound);
    tif->tif_rawpos = grown;
}

// A whole frame of n bytes, with its content size stated.
int CompressAll(TIFFHandle* tif, ZSTDState* sp, const uint8_t* bp, tmsize_t n) {
    ZSTD_CCtx_setPledgedSrcSize(sp->cctx, static_cast<unsigned long long>(n));
    GrowOutput(tif, sp, static_cast<size_t>(n));
    return CompressStream(tif, sp, bp, static_cast<size_t>(n), ZSTD_e_end);
}

// The strip machine's view of this codec (tif_gather_strip.h).
struct ZSTDStrip {
    using State = ZSTDState;
    static TIFFGatherStrip& Strip(ZSTDState* sp) { return sp->strip; }
    // Rows of a strip gathered for one call at most; larger strips written
    // row by row stream.
    static constexpr tmsize_t kGatherLimit = tmsize_t{8} << 20;
    static constexpr const char* kEncodeModule = "ZSTDEncode";
    // The frame's size is not known, so its window is kept to what a large
    // strip needs rather than the level's (up to 128 MiB).
    static void BeginStreaming(TIFFHandle*, ZSTDState* sp) {
        int wlog = 0;
        ZSTD_CCtx_getParameter(sp->cctx, ZSTD_c_windowLog, &wlog);
        if (wlog == 0 || wlog > 23) ZSTD_CCtx_setParameter(sp->cctx, ZSTD_c_windowLog, 23);
    }
    static int Stream(TIFFHandle* tif, ZSTDState* sp, uint8_t* bp, tmsize_t n) {
        return CompressStream(tif, sp, bp, static_cast<size_t>(n), ZSTD_e_continue);
    }
    // The frame waits in the raw buffer for the strip's end when it fits
    // there; otherwise the strip is gathered like rows.
    static TIFFWholeStripResult CompressWhole(TIFFHandle* tif, ZSTDState* sp, uint8_t* bp,
                                              tmsize_t n) {
        GrowOutput(tif, sp, static_cast<size_t>(n));
        if (static_cast<uint64_t>(tif->tif_rawbufsize) < ZSTD_compressBound(static_cast<size_t>(n)))
            return TIFFWholeStripResult::Gather;
        return CompressAll(tif, sp, bp, n) ? TIFFWholeStripResult::Made
                                           : TIFFWholeStripResult::Failed;
    }
    // The frame is still in the raw buffer.
    static bool Recover(TIFFHandle* tif, ZSTDState* sp, uint8_t* dst, tmsize_t n) {
        return ZSTD_decompress(dst, static_cast<size_t>(n), tif->tif_rawbuf, sp->out_pos) ==
               static_cast<size_t>(n);
    }
    static void Reopened(TIFFHandle*, ZSTDState* sp) {
        sp->out_pos = 0;
        ZSTD_CCtx_reset(sp->cctx, ZSTD_reset_session_only);
    }
};

int ZSTDPreEncode(TIFFHandle* tif, uint16_t) {
    static const char module[] = "ZSTDPreEncode";
    ZSTDState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (sp->cctx == nullptr && !(*tif->tif_setupencode)(tif)) return 0;
    if (sp->cctx == nullptr) return 0;
    if (tif->tif_rawbuf == nullptr || tif->tif_rawbufsize <= 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "No raw output buffer");
        return 0;
    }
    ZSTD_CCtx_reset(sp->cctx, ZSTD_reset_session_and_parameters);
    // A level set since the previous strip applies from here.
    const size_t r = ZSTD_CCtx_setParameter(sp->cctx, ZSTD_c_compressionLevel, sp->level);
    if (ZSTD_isError(r)) {
        TIFFReportClientError(tif->tif_clientdata, module, "Zstandard level %d: %s", sp->level,
                              ZSTD_getErrorName(r));
        return 0;
    }
    sp->out_pos = 0;
    sp->strip.gathered = 0;
    sp->strip.done_in = 0;
    sp->strip.mode = TIFFStripMode::Gathering;
    sp->strip.in_strip = true;
    return 1;
}

// Rows, and any data that does not arrive as a whole strip.
int ZSTDEncode(TIFFHandle* tif, uint8_t* bp, tmsize_t cc, uint16_t) {
    ZSTDState* sp = State(tif);
    assert(sp != nullptr);
    return _TIFFGatherStripEncode<ZSTDStrip>(tif, sp, bp, cc);
}

// A whole strip or tile in one call is compressed at once.
int ZSTDEncodeWhole(TIFFHandle* tif, uint8_t* bp, tmsize_t cc, uint16_t) {
    ZSTDState* sp = State(tif);
    assert(sp != nullptr);
    return _TIFFGatherStripEncodeWhole<ZSTDStrip>(tif, sp, bp, cc);
}

int ZSTDPostEncode(TIFFHandle* tif) {
    ZSTDState* sp = State(tif);
    if (sp == nullptr) return 0;
    TIFFGatherStrip& g = sp->strip;
    int ok = 1;
    if (g.mode == TIFFStripMode::Gathering)
        ok = CompressAll(tif, sp, g.gather, g.gathered);
    else if (g.mode == TIFFStripMode::Streaming)
        ok = CompressStream(tif, sp, nullptr, 0, ZSTD_e_end);
    if (!FlushOutput(tif, sp)) ok = 0;
    g.gathered = 0;
    g.done_in = 0;
    g.mode = TIFFStripMode::Gathering;
    g.in_strip = false;
    return ok;
}

// ----------------------------------------------------------------------
// Tag methods and cleanup
// ----------------------------------------------------------------------

int ZSTDVSetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    ZSTDState* sp = State(tif);
    if (tag == TIFF_ZSTD_LEVEL) {
        const int level = va_arg(ap, int);
        if (level < kMinLevel || level > kMaxLevel) {
            TIFFReportClientError(tif->tif_clientdata, "ZSTDVSetField",
                                  "Zstandard level %d is out of range (%d to %d)", level, kMinLevel,
                                  kMaxLevel);
            return 0;
        }
        // Takes effect at the next strip; a strip under way keeps its level.
        sp->level = level;
        return 1;
    }
    return (*sp->vsetparent)(tif, tag, ap);
}

int ZSTDVGetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    const ZSTDState* sp = State(tif);
    return _TIFFGetOwnIntTag(tif, tag, ap, TIFF_ZSTD_LEVEL, sp->level, sp->vgetparent);
}

void ZSTDCleanup(TIFFHandle* tif) {
    ZSTDState* sp = State(tif);
    assert(sp != nullptr);
    TIFFPredictorCleanup(tif);
    _TIFFUnchainTagMethods(tif, sp);
    ZSTD_freeCCtx(sp->cctx);
    ZSTD_freeDCtx(sp->dctx);
    _TIFFGatherStripFree(&sp->strip);
    _TIFFStripRowsFree(&sp->rows);
    _TIFFFreeCodecState(tif);
}

// Every strip is a frame of its own.  A block of one repeated byte codes
// 128 KiB in 4 bytes, hence the bound.
constexpr TIFFCodecTraits kZSTDTraits{
    .decode_threads = true, .encode_threads = true, .max_expansion = 32768};

} // namespace

int TIFFInitZSTD(TIFFHandle* tif, int scheme) {
    static const char module[] = "TIFFInitZSTD";
    assert(scheme == COMPRESSION_ZSTD);
    (void)scheme;
    ZSTDState* sp = _TIFFNewCodecState<ZSTDState>(tif, zstdFields, module,
                                                  "Merging Zstandard codec-specific tags failed",
                                                  "No space for Zstandard state block");
    if (sp == nullptr) return 0;
    _TIFFChainTagMethods(tif, sp, ZSTDVGetField, ZSTDVSetField);
    sp->level = kDefaultLevel;
    sp->strip.mode = TIFFStripMode::Gathering;
    sp->fault_detail = "";

    tif->tif_fixuptags = ZSTDFixupTags;
    tif->tif_setupdecode = ZSTDSetupDecode;
    tif->tif_predecode = ZSTDPreDecode;
    tif->tif_decoderow = ZSTDDecodeRow;
    tif->tif_decodestrip = ZSTDDecodeWhole;
    tif->tif_decodetile = ZSTDDecodeWhole;
    tif->tif_setupencode = ZSTDSetupEncode;
    tif->tif_preencode = ZSTDPreEncode;
    tif->tif_postencode = ZSTDPostEncode;
    tif->tif_encoderow = ZSTDEncode;
    tif->tif_encodestrip = ZSTDEncodeWhole;
    tif->tif_encodetile = ZSTDEncodeWhole;
    tif->tif_cleanup = ZSTDCleanup;
    tif->tif_traits = &kZSTDTraits;

    // The predictor chains in front of this codec; without its tag the codec
    // still works, so a failed merge (reported) does not stop the init.
    (void)TIFFPredictorInit(tif);
    return 1;
}

#endif // TESSERA_HAVE_ZSTD
