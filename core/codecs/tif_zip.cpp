// Schemes 32946 and 8, Deflate: every strip or tile is one zlib stream. The
// compression level is the pseudo-tag TIFF_ZIPQUALITY.
//
// Two engines make and read the streams. When libdeflate is built in, a
// strip is compressed by it in one call once all its bytes are at hand
// (rows are gathered in the codec state up to kWholeStripLimit), and a whole
// strip or tile is decompressed by it in one call. zlib does everything
// else: strips larger than that limit, a level changed in the middle of a
// strip, output that does not fit a raw buffer the caller supplied, row by
// row reads, and every stream libdeflate does not decode cleanly (zlib then
// decodes it again from the start, so damaged data gets zlib's messages,
// resynchronisation and partial output).
#include "tif_codec_state.h"
#include "tif_gather_strip.h"
#include "tif_internal.h"
#include "tif_predict.h"

#include <limits.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>

#ifdef TESSERA_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

constexpr int ZSTATE_INIT_DECODE = 0x01;
constexpr int ZSTATE_INIT_ENCODE = 0x02;

// Largest strip compressed in one call: rows are gathered up to this many
// bytes, and the raw buffer grows to the compressed bound of this much. It
// matches the writer's largest default raw buffer; larger strips stream
// through zlib with no buffer of their size.
constexpr tmsize_t kWholeStripLimit = tmsize_t{1} << 22;

struct ZIPState {
    TIFFPredictorState predict; // must stay first: the predictor finds itself at tif_data
    z_stream stream;
    int zipquality; // level handed to zlib
    int state;      // ZSTATE_INIT_DECODE, ZSTATE_INIT_ENCODE or 0
    TIFFVGetMethod vgetparent;
    TIFFVSetMethod vsetparent;
    // Level the deflate stream currently uses, so a level set between two
    // strips is applied when the next strip starts.
    int level_in_use;
    // The zlib stream has taken data since its last reset.
    bool stream_used;
    // Only zlib, even where libdeflate could serve (set by _TIFFZIPUseZlibOnly).
    bool zlib_only;
    // The strip being deflated (in_strip from pre-encode to post-encode):
    // its rows gathered for one libdeflate call, streaming through zlib, or
    // made whole by libdeflate.
    TIFFGatherStrip strip;
    // In Done mode: compressed bytes at the start of the raw buffer.
    tmsize_t done_out;
    // Decoding: libdeflate has decoded the whole stream of this strip.
    bool decode_ended;
    // Rows of the current strip inflated at once by libdeflate.
    TIFFStripRows rows;
    TIFFZIPEngineUse use;
#ifdef TESSERA_HAVE_LIBDEFLATE
    libdeflate_compressor* compressor;
    int compressor_level;
    libdeflate_decompressor* decompressor;
#endif
};

const TIFFFieldDef zipFields[] = {
    {TIFF_ZIPQUALITY, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, TIFF_SETGET_UNDEFINED, FIELD_IGNORE, 1,
     0, "", nullptr},
};

ZIPState* State(TIFFHandle* tif) { return reinterpret_cast<ZIPState*>(tif->tif_data); }

// zlib leaves msg null for some failures (a version or memory error).
const char* ZMessage(const z_stream& z, int code) {
    return z.msg != nullptr ? z.msg : zError(code);
}

// zlib counts in unsigned int; larger buffers are handed over in pieces.
uInt ZCount(uint64_t n) { return n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n); }

int ZIPFixupTags(TIFFHandle*) { return 1; }

// Points the deflate output at the whole raw buffer.
void ResetOutput(TIFFHandle* tif, ZIPState* sp) {
    sp->stream.next_out = tif->tif_rawbuf;
    sp->stream.avail_out = ZCount(static_cast<uint64_t>(tif->tif_rawbufsize));
}

// Writes what the deflate stream has put into the raw buffer and points the
// stream at the whole buffer again. False when the write failed (the flush
// has reported it).
bool FlushOutput(TIFFHandle* tif, ZIPState* sp) {
    const uInt size = ZCount(static_cast<uint64_t>(tif->tif_rawbufsize));
    bool ok = true;
    if (sp->stream.avail_out != size) {
        tif->tif_rawcount = static_cast<tmsize_t>(size - sp->stream.avail_out);
        ok = TIFFFlushRawData(tif) != 0;
    }
    ResetOutput(tif, sp);
    return ok;
}

// Hands the level to zlib. Inside a strip zlib first deflates what it holds
// at the old level, which needs output room: a full raw buffer is emptied
// and the call repeated.
int ApplyLevel(TIFFHandle* tif, ZIPState* sp, const char* module) {
    for (;;) {
        const int r = deflateParams(&sp->stream, sp->zipquality, Z_DEFAULT_STRATEGY);
        if (r == Z_OK) {
            sp->level_in_use = sp->zipquality;
            return 1;
        }
        if (r == Z_BUF_ERROR && sp->strip.in_strip && sp->stream.avail_out == 0) {
            if (!FlushOutput(tif, sp)) return 0;
            continue;
        }
        TIFFReportClientError(tif->tif_clientdata, module, "ZLib error: %s",
                              ZMessage(sp->stream, r));
        return 0;
    }
}

// ----------------------------------------------------------------------
// libdeflate
// ----------------------------------------------------------------------

#ifdef TESSERA_HAVE_LIBDEFLATE
// The level used when none is set. libdeflate's levels mean what zlib's do
// (1 fastest, 9 smallest, 0 stored) and go on to 12. Level 7 is the lowest
// whose strips are no larger than zlib's default level on both photographs
// and flat document pages, with and without the predictor. On photographs it
// takes about two thirds of zlib's time, under half with the predictor; on
// flat pages about zlib's time (level 6 is faster there, but writes 3 to 7%
// larger strips than zlib).
constexpr int kLibdeflateDefaultLevel = 7;
#endif

// libdeflate's level for a TIFF_ZIPQUALITY value, or -1 where only zlib
// serves (no libdeflate, or a level zlib refuses, which then fails with
// zlib's message). zlib's 0 to 9 keep their meaning, so a level asks for the
// same trade-off whichever engine runs.
int LibdeflateLevel(int zipquality) {
#ifdef TESSERA_HAVE_LIBDEFLATE
    if (zipquality == Z_DEFAULT_COMPRESSION) return kLibdeflateDefaultLevel;
    if (zipquality >= 0 && zipquality <= 9) return zipquality;
#else
    (void)zipquality;
#endif
    return -1;
}

#ifdef TESSERA_HAVE_LIBDEFLATE
// The compressor for the level in force, made when the level changes. Null
// when libdeflate can not serve it (zlib then does).
libdeflate_compressor* Compressor(ZIPState* sp) {
    const int level = LibdeflateLevel(sp->zipquality);
    if (level < 0) return nullptr;
    if (sp->compressor != nullptr && sp->compressor_level == level) return sp->compressor;
    if (sp->compressor != nullptr) libdeflate_free_compressor(sp->compressor);
    sp->compressor = libdeflate_alloc_compressor(level);
    sp->compressor_level = level;
    return sp->compressor;
}

libdeflate_decompressor* Decompressor(ZIPState* sp) {
    if (sp->decompressor == nullptr) sp->decompressor = libdeflate_alloc_decompressor();
    return sp->decompressor;
}
#endif

// Whether strips start out gathered for one libdeflate call.
bool UsesLibdeflate(const ZIPState* sp) {
    return !sp->zlib_only && LibdeflateLevel(sp->zipquality) >= 0;
}

// ----------------------------------------------------------------------
// Decoder
// ----------------------------------------------------------------------

int ZIPSetupDecode(TIFFHandle* tif) {
    static const char module[] = "ZIPSetupDecode";
    ZIPState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (sp->state & ZSTATE_INIT_ENCODE) {
        deflateEnd(&sp->stream);
        sp->state = 0;
        sp->strip.in_strip = false;
        sp->strip.gathered = 0;
        sp->strip.mode = TIFFStripMode::Streaming;
    }
    // Already inflating: the stream is reset at every strip.
    if (sp->state & ZSTATE_INIT_DECODE) return 1;
    const int r = inflateInit(&sp->stream);
    if (r != Z_OK) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s", ZMessage(sp->stream, r));
        return 0;
    }
    sp->state |= ZSTATE_INIT_DECODE;
    return 1;
}

int ZIPPreDecode(TIFFHandle* tif, uint16_t) {
    ZIPState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (!(sp->state & ZSTATE_INIT_DECODE)) {
        if (!(*tif->tif_setupdecode)(tif) || !(sp->state & ZSTATE_INIT_DECODE)) return 0;
    }
    sp->rows.fresh = true;
    sp->decode_ended = false;
    sp->rows.active = false;
    sp->stream.next_in = tif->tif_rawpos;
    sp->stream.avail_in =
        ZCount(tif->tif_rawcount > 0 ? static_cast<uint64_t>(tif->tif_rawcount) : 0);
    return inflateReset(&sp->stream) == Z_OK;
}

// The zlib decoder, for rows, parts of strips and everything libdeflate
// leaves.
int ZIPDecode(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t) {
    static const char module[] = "ZIPDecode";
    ZIPState* sp = State(tif);
    assert(sp != nullptr);
    assert(sp->state == ZSTATE_INIT_DECODE);
    if (occ < 0) return 0;
    sp->rows.fresh = false;
    if (sp->decode_ended) {
        // libdeflate has read the whole stream: nothing follows, as zlib
        // would find at the stream's end.
        if (occ == 0) return 1;
        TIFFReportClientError(
            tif->tif_clientdata, module, "Not enough data at scanline %lu (short %llu bytes)",
            static_cast<unsigned long>(tif->tif_row), static_cast<unsigned long long>(occ));
        return 0;
    }
    sp->use.inflated_zlib++;

    z_stream& z = sp->stream;
    uint8_t* in = tif->tif_rawpos;
    uint64_t inleft = tif->tif_rawcount > 0 ? static_cast<uint64_t>(tif->tif_rawcount) : 0;
    uint64_t outleft = static_cast<uint64_t>(occ);
    int status = 1;

    // Takes the stream's progress into the running counts.
    auto account = [&]() {
        const uint64_t used = static_cast<uint64_t>(z.next_in - in);
        in = z.next_in;
        inleft -= used;
        const uint64_t made = static_cast<uint64_t>(z.next_out - op);
        op = z.next_out;
        outleft -= made;
    };

    while (outleft > 0) {
        z.next_in = in;
        z.avail_in = ZCount(inleft);
        z.next_out = op;
        z.avail_out = ZCount(outleft);
        const int r = inflate(&z, Z_PARTIAL_FLUSH);
        account();
        if (r == Z_STREAM_END) break;
        if (r == Z_OK) continue;
        if (r == Z_DATA_ERROR) {
            TIFFReportClientError(tif->tif_clientdata, module, "Decoding error at scanline %lu, %s",
                                  static_cast<unsigned long>(tif->tif_row), ZMessage(z, r));
            z.next_in = in;
            z.avail_in = ZCount(inleft);
            const int rs = inflateSync(&z);
            account();
            if (rs != Z_OK) {
                status = 0;
                break;
            }
            continue;
        }
        // No progress with all input used: the strip is short, reported below.
        if (r == Z_BUF_ERROR && inleft == 0) break;
        TIFFReportClientError(tif->tif_clientdata, module, "ZLib error: %s", ZMessage(z, r));
        status = 0;
        break;
    }

    tif->tif_rawpos = in;
    tif->tif_rawcount = static_cast<tmsize_t>(inleft);
    if (status == 0) return 0;
    if (outleft > 0) {
        TIFFReportClientError(
            tif->tif_clientdata, module, "Not enough data at scanline %lu (short %llu bytes)",
            static_cast<unsigned long>(tif->tif_row), static_cast<unsigned long long>(outleft));
        return 0;
    }
    return 1;
}

#ifdef TESSERA_HAVE_LIBDEFLATE
// The strip's whole stream inflated by one libdeflate call into exactly
// `want` bytes at `out`, as its first decoding; the stream's bytes are then
// taken from the raw buffer and the strip is done.  False when libdeflate
// can not (damage, a short or long stream, no decompressor): nothing is
// taken, and zlib decodes the strip from its start.
bool InflateWhole(TIFFHandle* tif, ZIPState* sp, uint8_t* out, uint64_t want) {
    if (sp->zlib_only || sp->decode_ended || want == 0 || tif->tif_rawcount <= 0 ||
        tif->tif_rawpos == nullptr)
        return false;
    libdeflate_decompressor* d = Decompressor(sp);
    if (d == nullptr) return false;
    size_t used = 0, made = 0;
    const libdeflate_result r =
        libdeflate_zlib_decompress_ex(d, tif->tif_rawpos, static_cast<size_t>(tif->tif_rawcount),
                                      out, static_cast<size_t>(want), &used, &made);
    if (r != LIBDEFLATE_SUCCESS || made != want) return false;
    tif->tif_rawpos += used;
    tif->tif_rawcount -= static_cast<tmsize_t>(used);
    sp->decode_ended = true;
    sp->use.inflated_libdeflate++;
    return true;
}

// Largest strip whose rows are inflated together; the rows of a larger one
// stream through zlib, so memory stays bounded whatever a file claims.
constexpr uint64_t kWholeStripRowsLimit = uint64_t{8} << 20;

// At the first row of a strip: the strip's whole stream inflated by one
// libdeflate call, when it decodes cleanly to exactly the strip's bytes.
// False leaves the strip untouched for zlib, which then reports any damage
// as it always has.
bool InflateStripForRows(TIFFHandle* tif, ZIPState* sp) {
    if (sp->zlib_only || isTiled(tif) || tif->tif_rawcount <= 0) return false;
    const TIFFDirState* td = &tif->tif_dir;
    // The strip's rows run from the row being decoded, its first; a strip
    // begun elsewhere asks for fewer bytes than its stream holds and so
    // goes to zlib below.
    const uint64_t first = tif->tif_row;
    if (td->td_rowsperstrip == 0 || first >= td->td_imagelength) return false;
    const auto rows =
        static_cast<uint32_t>(std::min<uint64_t>(td->td_rowsperstrip, td->td_imagelength - first));
    const uint64_t want = TIFFVStripSize64(tif, rows);
    if (want == 0 || want > kWholeStripRowsLimit) return false;
    // Without memory zlib serves: it needs no buffer of its own.
    if (!_TIFFStripRowsRoom(&sp->rows, want)) return false;
    if (!InflateWhole(tif, sp, sp->rows.buf, want)) return false;
    sp->rows.pos = 0;
    sp->rows.end = want;
    return true;
}
#endif

// Rows: a strip small enough is inflated whole by libdeflate at its first
// row and its rows handed out from there; anything else goes through zlib.
int ZIPDecodeRow(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t sample) {
#ifdef TESSERA_HAVE_LIBDEFLATE
    ZIPState* sp = State(tif);
    assert(sp != nullptr);
    if (sp->rows.fresh) {
        sp->rows.fresh = false;
        sp->rows.active = InflateStripForRows(tif, sp);
    }
    if (sp->rows.active) {
        if (occ < 0) return 0;
        const uint64_t n = _TIFFStripRowsTake(&sp->rows, op, occ);
        if (n < static_cast<uint64_t>(occ)) {
            TIFFReportClientError(tif->tif_clientdata, "ZIPDecode",
                                  "Not enough data at scanline %lu (short %llu bytes)",
                                  static_cast<unsigned long>(tif->tif_row),
                                  static_cast<unsigned long long>(occ - static_cast<tmsize_t>(n)));
            return 0;
        }
        return 1;
    }
#endif
    return ZIPDecode(tif, op, occ, sample);
}

// A whole strip or tile: one libdeflate call when the strip has not been
// started and its stream decodes cleanly to exactly the bytes asked for.
// Anything else (damage, a short or long stream, a partial request) is
// decoded again by zlib from the start, which reports it as it always has;
// libdeflate never reads past the bytes loaded nor writes past `occ`.
int ZIPDecodeWhole(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t sample) {
#ifdef TESSERA_HAVE_LIBDEFLATE
    ZIPState* sp = State(tif);
    assert(sp != nullptr);
    const bool fresh = sp->rows.fresh;
    sp->rows.fresh = false;
    if (fresh && occ > 0 && InflateWhole(tif, sp, op, static_cast<uint64_t>(occ))) return 1;
#endif
    return ZIPDecode(tif, op, occ, sample);
}

// ----------------------------------------------------------------------
// Encoder
// ----------------------------------------------------------------------

int ZIPSetupEncode(TIFFHandle* tif) {
    static const char module[] = "ZIPSetupEncode";
    ZIPState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (sp->state & ZSTATE_INIT_DECODE) {
        inflateEnd(&sp->stream);
        sp->state = 0;
    }
    // A second set-up starts a fresh stream at the current level instead of
    // leaking the first.
    if (sp->state & ZSTATE_INIT_ENCODE) {
        deflateEnd(&sp->stream);
        sp->state = 0;
    }
    sp->strip.in_strip = false;
    sp->strip.gathered = 0;
    sp->strip.mode = TIFFStripMode::Streaming;
    // zlib is set up even when libdeflate makes the strips: it checks the
    // level and takes over whatever libdeflate can not do.
    const int r = deflateInit(&sp->stream, sp->zipquality);
    if (r != Z_OK) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s", ZMessage(sp->stream, r));
        return 0;
    }
    sp->stream_used = false;
    sp->level_in_use = sp->zipquality;
    sp->state |= ZSTATE_INIT_ENCODE;
    return 1;
}

// Feeds bytes to the zlib stream, emptying the raw buffer whenever it fills.
int StreamIn(TIFFHandle* tif, ZIPState* sp, uint8_t* bp, tmsize_t cc) {
    static const char module[] = "ZIPEncode";
    z_stream& z = sp->stream;
    bool ok = true;
    uint64_t left = static_cast<uint64_t>(cc);
    sp->stream_used = true;
    z.next_in = bp;
    while (left > 0) {
        const uInt chunk = ZCount(left);
        z.avail_in = chunk;
        do {
            const int r = deflate(&z, Z_NO_FLUSH);
            if (r != Z_OK) {
                TIFFReportClientError(tif->tif_clientdata, module, "Encoder error: %s",
                                      ZMessage(z, r));
                return 0;
            }
            if (z.avail_out == 0 && !FlushOutput(tif, sp)) ok = false;
        } while (z.avail_in > 0);
        left -= chunk;
    }
    // Bytes lost to a failed write leave the strip incomplete: say so.
    return ok ? 1 : 0;
}

// Compresses a whole strip with libdeflate into the raw buffer (done_out
// bytes). A buffer the library owns first grows to hold the worst case; a
// caller's buffer is used as it is. False when libdeflate can not do it (no
// compressor for the level, no memory, or output larger than the caller's
// buffer): zlib then does.
bool DeflateWhole(TIFFHandle* tif, ZIPState* sp, const uint8_t* in, tmsize_t n) {
#ifdef TESSERA_HAVE_LIBDEFLATE
    if (n > kWholeStripLimit) return false;
    libdeflate_compressor* c = Compressor(sp);
    if (c == nullptr) return false;
    const size_t bound = libdeflate_zlib_compress_bound(c, static_cast<size_t>(n));
    if (static_cast<uint64_t>(tif->tif_rawbufsize) < bound && (tif->tif_flags & TIFF_MYBUFFER) &&
        tif->tif_rawcount == 0 && bound <= static_cast<uint64_t>(TIFF_TMSIZE_T_MAX)) {
        auto* grown = static_cast<uint8_t*>(_TIFFAlloc(static_cast<tmsize_t>(bound)));
        if (grown != nullptr) {
            _TIFFFree(tif->tif_rawbuf);
            tif->tif_rawbuf = grown;
            tif->tif_rawbufsize = static_cast<tmsize_t>(bound);
            tif->tif_rawpos = grown;
            ResetOutput(tif, sp);
        }
    }
    // An empty strip still needs a valid input pointer.
    static const uint8_t nothing = 0;
    const size_t out =
        libdeflate_zlib_compress(c, n > 0 ? in : &nothing, static_cast<size_t>(n), tif->tif_rawbuf,
                                 static_cast<size_t>(tif->tif_rawbufsize));
    if (out == 0) return false;
    sp->done_out = static_cast<tmsize_t>(out);
    return true;
#else
    (void)tif, (void)sp, (void)in, (void)n;
    return false;
#endif
}

// The strip machine's view of this codec (tif_gather_strip.h): strips are
// gathered for libdeflate and stream through zlib.
struct ZIPStrip {
    using State = ZIPState;
    static TIFFGatherStrip& Strip(ZIPState* sp) { return sp->strip; }
    static constexpr tmsize_t kGatherLimit = kWholeStripLimit;
    static constexpr const char* kEncodeModule = "ZIPEncode";
    // The stream was reset at pre-encode.
    static void BeginStreaming(TIFFHandle* tif, ZIPState* sp) { ResetOutput(tif, sp); }
    static int Stream(TIFFHandle* tif, ZIPState* sp, uint8_t* bp, tmsize_t n) {
        return StreamIn(tif, sp, bp, n);
    }
    static TIFFWholeStripResult CompressWhole(TIFFHandle* tif, ZIPState* sp, uint8_t* bp,
                                              tmsize_t n) {
        return DeflateWhole(tif, sp, bp, n) ? TIFFWholeStripResult::Made
                                            : TIFFWholeStripResult::Stream;
    }
    static bool Recover(TIFFHandle* tif, ZIPState* sp, uint8_t* dst, tmsize_t n) {
#ifdef TESSERA_HAVE_LIBDEFLATE
        libdeflate_decompressor* d = Decompressor(sp);
        size_t made = 0;
        return d != nullptr &&
               libdeflate_zlib_decompress(d, tif->tif_rawbuf, static_cast<size_t>(sp->done_out),
                                          dst, static_cast<size_t>(n),
                                          &made) == LIBDEFLATE_SUCCESS &&
               made == static_cast<size_t>(n);
#else
        (void)tif, (void)sp, (void)dst, (void)n;
        return false;
#endif
    }
    static void Reopened(TIFFHandle* tif, ZIPState* sp) {
        sp->done_out = 0;
        ResetOutput(tif, sp);
    }
};

int ZIPPreEncode(TIFFHandle* tif, uint16_t) {
    ZIPState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (sp->state != ZSTATE_INIT_ENCODE) (void)(*tif->tif_setupencode)(tif);
    if (sp->state != ZSTATE_INIT_ENCODE) return 0;
    if (tif->tif_rawbuf == nullptr || tif->tif_rawbufsize <= 0) {
        TIFFReportClientError(tif->tif_clientdata, "ZIPPreEncode", "No raw output buffer");
        return 0;
    }
    ResetOutput(tif, sp);
    sp->strip.in_strip = false;
    sp->strip.gathered = 0;
    sp->strip.done_in = 0;
    sp->done_out = 0;
    // A strip libdeflate makes leaves the zlib stream untouched, so it is
    // reset only after use (the reset clears zlib's tables, which costs as
    // much as compressing a small strip).
    const bool relevel = sp->level_in_use != sp->zipquality;
    if (sp->stream_used || relevel) {
        if (deflateReset(&sp->stream) != Z_OK) return 0;
        sp->stream_used = false;
    }
    // A level set after the previous strip had ended applies from here.
    if (relevel && !ApplyLevel(tif, sp, "ZIPPreEncode")) return 0;
    sp->strip.mode = UsesLibdeflate(sp) ? TIFFStripMode::Gathering : TIFFStripMode::Streaming;
    sp->strip.in_strip = true;
    return 1;
}

// Rows, and any data that does not arrive as a whole strip.
int ZIPEncode(TIFFHandle* tif, uint8_t* bp, tmsize_t cc, uint16_t) {
    ZIPState* sp = State(tif);
    assert(sp != nullptr);
    assert(sp->state == ZSTATE_INIT_ENCODE);
    return _TIFFGatherStripEncode<ZIPStrip>(tif, sp, bp, cc);
}

// A whole strip or tile in one call goes straight to libdeflate.
int ZIPEncodeWhole(TIFFHandle* tif, uint8_t* bp, tmsize_t cc, uint16_t) {
    ZIPState* sp = State(tif);
    assert(sp != nullptr);
    assert(sp->state == ZSTATE_INIT_ENCODE);
    return _TIFFGatherStripEncodeWhole<ZIPStrip>(tif, sp, bp, cc);
}

int ZIPPostEncode(TIFFHandle* tif) {
    static const char module[] = "ZIPPostEncode";
    ZIPState* sp = State(tif);
    if (sp == nullptr) return 0;
    TIFFGatherStrip& g = sp->strip;
    if (g.mode == TIFFStripMode::Gathering) {
        if (DeflateWhole(tif, sp, g.gather, g.gathered)) {
            g.mode = TIFFStripMode::Done;
            g.done_in = g.gathered;
            g.gathered = 0;
        } else if (!_TIFFGatherStripStartStreaming<ZIPStrip>(tif, sp)) {
            g.in_strip = false;
            return 0;
        }
    }
    if (g.mode == TIFFStripMode::Done) {
        tif->tif_rawcount = sp->done_out;
        const bool ok = TIFFFlushRawData(tif) != 0;
        ResetOutput(tif, sp);
        g.done_in = 0;
        sp->done_out = 0;
        g.mode = TIFFStripMode::Streaming;
        g.in_strip = false;
        sp->use.deflated_libdeflate++;
        return ok ? 1 : 0;
    }
    z_stream& z = sp->stream;
    bool ok = true;
    sp->stream_used = true;
    z.avail_in = 0;
    int r;
    do {
        r = deflate(&z, Z_FINISH);
        if (r != Z_OK && r != Z_STREAM_END) {
            TIFFReportClientError(tif->tif_clientdata, module, "ZLib error: %s", ZMessage(z, r));
            g.in_strip = false;
            return 0;
        }
        if (!FlushOutput(tif, sp)) ok = false;
    } while (r != Z_STREAM_END);
    g.in_strip = false;
    sp->use.deflated_zlib++;
    return ok ? 1 : 0;
}

// ----------------------------------------------------------------------
// Tag methods and cleanup
// ----------------------------------------------------------------------

int ZIPVSetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    ZIPState* sp = State(tif);
    if (tag == TIFF_ZIPQUALITY) {
        sp->zipquality = va_arg(ap, int);
        // Inside a strip the level changes at once, so zlib takes the strip
        // over with what it holds so far; otherwise the next set-up or strip
        // start takes the level.
        if ((sp->state & ZSTATE_INIT_ENCODE) && sp->strip.in_strip) {
            // The same level again changes nothing, and keeps libdeflate.
            if (sp->strip.mode != TIFFStripMode::Streaming && sp->zipquality == sp->level_in_use)
                return 1;
            if (sp->strip.mode == TIFFStripMode::Done && !_TIFFGatherStripReopen<ZIPStrip>(tif, sp))
                return 0;
            if (!_TIFFGatherStripStartStreaming<ZIPStrip>(tif, sp)) return 0;
            return ApplyLevel(tif, sp, "ZIPVSetField");
        }
        return 1;
    }
    return (*sp->vsetparent)(tif, tag, ap);
}

int ZIPVGetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    const ZIPState* sp = State(tif);
    return _TIFFGetOwnIntTag(tif, tag, ap, TIFF_ZIPQUALITY, sp->zipquality, sp->vgetparent);
}

void ZIPCleanup(TIFFHandle* tif) {
    ZIPState* sp = State(tif);
    assert(sp != nullptr);
    TIFFPredictorCleanup(tif);
    _TIFFUnchainTagMethods(tif, sp);
    if (sp->state & ZSTATE_INIT_ENCODE)
        deflateEnd(&sp->stream);
    else if (sp->state & ZSTATE_INIT_DECODE)
        inflateEnd(&sp->stream);
    _TIFFGatherStripFree(&sp->strip);
    _TIFFStripRowsFree(&sp->rows);
#ifdef TESSERA_HAVE_LIBDEFLATE
    if (sp->compressor != nullptr) libdeflate_free_compressor(sp->compressor);
    if (sp->decompressor != nullptr) libdeflate_free_decompressor(sp->decompressor);
#endif
    _TIFFFreeCodecState(tif);
}

bool IsZIP(TIFFHandle* tif) {
    return tif != nullptr && tif->tif_data != nullptr && tif->tif_cleanup == ZIPCleanup;
}

// Coding on worker threads: a private handle uses zlib alone when the
// page's handle does, and the engine counts of strips decoded there go to
// the page's handle.
int ZIPShareState(TIFFHandle* tif, TIFFHandle* worker) {
    return IsZIP(tif) && State(tif)->zlib_only ? _TIFFZIPUseZlibOnly(worker, 1) : 1;
}

int ZIPTakeTally(TIFFHandle* tif, TIFFCodecTally* t) {
    if (!IsZIP(tif) || t == nullptr) return 0;
    TIFFZIPEngineUse& u = State(tif)->use;
    *t = TIFFCodecTally{
        {u.deflated_libdeflate, u.deflated_zlib, u.inflated_libdeflate, u.inflated_zlib}};
    u = TIFFZIPEngineUse{};
    return 1;
}

void ZIPAddTally(TIFFHandle* tif, const TIFFCodecTally* t) {
    if (!IsZIP(tif) || t == nullptr) return;
    TIFFZIPEngineUse& u = State(tif)->use;
    u.deflated_libdeflate += t->counts[0];
    u.deflated_zlib += t->counts[1];
    u.inflated_libdeflate += t->counts[2];
    u.inflated_zlib += t->counts[3];
}

// Every strip is a stream of its own.
constexpr TIFFCodecTraits kZIPTraits{.decode_threads = true,
                                     .encode_threads = true,
                                     .share_state = ZIPShareState,
                                     .take_tally = ZIPTakeTally,
                                     .add_tally = ZIPAddTally};

} // namespace

int TIFFInitZIP(TIFFHandle* tif, int scheme) {
    static const char module[] = "TIFFInitZIP";
    assert((scheme == COMPRESSION_DEFLATE) || (scheme == COMPRESSION_ADOBE_DEFLATE));
    (void)scheme;
    ZIPState* sp = _TIFFNewCodecState<ZIPState>(tif, zipFields, module,
                                                "Merging Deflate codec-specific tags failed",
                                                "No space for ZIP state block");
    if (sp == nullptr) return 0;

    sp->stream.zalloc = nullptr;
    sp->stream.zfree = nullptr;
    sp->stream.opaque = nullptr;
    sp->stream.data_type = 0;
    _TIFFChainTagMethods(tif, sp, ZIPVGetField, ZIPVSetField);
    sp->zipquality = Z_DEFAULT_COMPRESSION;
    sp->level_in_use = Z_DEFAULT_COMPRESSION;
    sp->state = 0;
    sp->strip.in_strip = false;
    sp->strip.mode = TIFFStripMode::Streaming;

    tif->tif_fixuptags = ZIPFixupTags;
    tif->tif_setupdecode = ZIPSetupDecode;
    tif->tif_predecode = ZIPPreDecode;
    tif->tif_decoderow = ZIPDecodeRow;
    tif->tif_decodestrip = ZIPDecodeWhole;
    tif->tif_decodetile = ZIPDecodeWhole;
    tif->tif_setupencode = ZIPSetupEncode;
    tif->tif_preencode = ZIPPreEncode;
    tif->tif_postencode = ZIPPostEncode;
    tif->tif_encoderow = ZIPEncode;
    tif->tif_encodestrip = ZIPEncodeWhole;
    tif->tif_encodetile = ZIPEncodeWhole;
    tif->tif_cleanup = ZIPCleanup;
    tif->tif_traits = &kZIPTraits;

    // The predictor chains in front of this codec; without its tag the codec
    // still works, so a failed merge (reported) does not stop the init.
    (void)TIFFPredictorInit(tif);
    return 1;
}

int _TIFFZIPHasLibdeflate(void) {
#ifdef TESSERA_HAVE_LIBDEFLATE
    return 1;
#else
    return 0;
#endif
}

int _TIFFZIPLibdeflateLevel(int zipquality) { return LibdeflateLevel(zipquality); }

int _TIFFZIPUseZlibOnly(TIFFHandle* tif, int on) {
    if (tif == nullptr || tif->tif_data == nullptr || tif->tif_cleanup != ZIPCleanup) return 0;
    ZIPState* sp = State(tif);
    // Takes effect from the next strip; the current one is finished as begun.
    sp->zlib_only = on != 0;
    return 1;
}

int _TIFFZIPGetEngineUse(TIFFHandle* tif, TIFFZIPEngineUse* use) {
    if (tif == nullptr || use == nullptr || tif->tif_data == nullptr ||
        tif->tif_cleanup != ZIPCleanup)
        return 0;
    *use = State(tif)->use;
    return 1;
}
