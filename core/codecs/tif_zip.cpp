/*
 * Schemes 32946 and 8, Deflate: every strip or tile is one zlib stream. The
 * compression level is the pseudo-tag TIFF_ZIPQUALITY.
 */
#include "tif_internal.h"
#include "tif_predict.h"

#include <limits.h>
#include <zlib.h>

namespace {

constexpr int ZSTATE_INIT_DECODE = 0x01;
constexpr int ZSTATE_INIT_ENCODE = 0x02;

struct ZIPState {
    TIFFPredictorState predict; /* must stay first: the predictor finds itself at tif_data */
    z_stream stream;
    int zipquality; /* level handed to zlib */
    int state;      /* ZSTATE_INIT_DECODE, ZSTATE_INIT_ENCODE or 0 */
    TIFFVGetMethod vgetparent;
    TIFFVSetMethod vsetparent;
    /* Level the deflate stream currently uses, so a level set between two
     * strips is applied when the next strip starts. */
    int level_in_use;
    /* Set from pre-encode to post-encode: data of a strip is being deflated. */
    bool in_strip;
};

const TIFFFieldDef zipFields[] = {
    {TIFF_ZIPQUALITY, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, TIFF_SETGET_UNDEFINED, FIELD_IGNORE,
     1, 0, "", nullptr},
};

ZIPState* State(TIFFHandle* tif) { return reinterpret_cast<ZIPState*>(tif->tif_data); }

/* zlib leaves msg null for some failures (a version or memory error). */
const char* ZMessage(const z_stream& z, int code) {
    return z.msg != nullptr ? z.msg : zError(code);
}

/* zlib counts in unsigned int; larger buffers are handed over in pieces. */
uInt ZCount(uint64_t n) { return n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n); }

int ZIPFixupTags(TIFFHandle*) { return 1; }

/* Points the deflate output at the whole raw buffer. */
void ResetOutput(TIFFHandle* tif, ZIPState* sp) {
    sp->stream.next_out = tif->tif_rawbuf;
    sp->stream.avail_out = ZCount(static_cast<uint64_t>(tif->tif_rawbufsize));
}

/* Writes what the deflate stream has put into the raw buffer and points the
 * stream at the whole buffer again. False when the write failed (the flush
 * has reported it). */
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

/* Hands the level to zlib. Inside a strip zlib first deflates what it holds
 * at the old level, which needs output room: a full raw buffer is emptied
 * and the call repeated. */
int ApplyLevel(TIFFHandle* tif, ZIPState* sp, const char* module) {
    for (;;) {
        const int r = deflateParams(&sp->stream, sp->zipquality, Z_DEFAULT_STRATEGY);
        if (r == Z_OK) {
            sp->level_in_use = sp->zipquality;
            return 1;
        }
        if (r == Z_BUF_ERROR && sp->in_strip && sp->stream.avail_out == 0) {
            if (!FlushOutput(tif, sp)) return 0;
            continue;
        }
        TIFFReportClientError(tif->tif_clientdata, module, "ZLib error: %s",
                              ZMessage(sp->stream, r));
        return 0;
    }
}

/* ---------------------------------------------------------------------- */
/* Decoder                                                                 */
/* ---------------------------------------------------------------------- */

int ZIPSetupDecode(TIFFHandle* tif) {
    static const char module[] = "ZIPSetupDecode";
    ZIPState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (sp->state & ZSTATE_INIT_ENCODE) {
        deflateEnd(&sp->stream);
        sp->state = 0;
        sp->in_strip = false;
    }
    /* Already inflating: the stream is reset at every strip. */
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
    sp->stream.next_in = tif->tif_rawpos;
    sp->stream.avail_in =
        ZCount(tif->tif_rawcount > 0 ? static_cast<uint64_t>(tif->tif_rawcount) : 0);
    return inflateReset(&sp->stream) == Z_OK;
}

int ZIPDecode(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t) {
    static const char module[] = "ZIPDecode";
    ZIPState* sp = State(tif);
    assert(sp != nullptr);
    assert(sp->state == ZSTATE_INIT_DECODE);
    if (occ < 0) return 0;

    z_stream& z = sp->stream;
    uint8_t* in = tif->tif_rawpos;
    uint64_t inleft = tif->tif_rawcount > 0 ? static_cast<uint64_t>(tif->tif_rawcount) : 0;
    uint64_t outleft = static_cast<uint64_t>(occ);
    int status = 1;

    /* Takes the stream's progress into the running counts. */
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
        /* No progress with all input used: the strip is short, reported below. */
        if (r == Z_BUF_ERROR && inleft == 0) break;
        TIFFReportClientError(tif->tif_clientdata, module, "ZLib error: %s", ZMessage(z, r));
        status = 0;
        break;
    }

    tif->tif_rawpos = in;
    tif->tif_rawcount = static_cast<tmsize_t>(inleft);
    if (status == 0) return 0;
    if (outleft > 0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Not enough data at scanline %lu (short %llu bytes)",
                              static_cast<unsigned long>(tif->tif_row),
                              static_cast<unsigned long long>(outleft));
        return 0;
    }
    return 1;
}

/* ---------------------------------------------------------------------- */
/* Encoder                                                                 */
/* ---------------------------------------------------------------------- */

int ZIPSetupEncode(TIFFHandle* tif) {
    static const char module[] = "ZIPSetupEncode";
    ZIPState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (sp->state & ZSTATE_INIT_DECODE) {
        inflateEnd(&sp->stream);
        sp->state = 0;
    }
    /* A second set-up starts a fresh stream at the current level instead of
     * leaking the first. */
    if (sp->state & ZSTATE_INIT_ENCODE) {
        deflateEnd(&sp->stream);
        sp->state = 0;
    }
    sp->in_strip = false;
    const int r = deflateInit(&sp->stream, sp->zipquality);
    if (r != Z_OK) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s", ZMessage(sp->stream, r));
        return 0;
    }
    sp->level_in_use = sp->zipquality;
    sp->state |= ZSTATE_INIT_ENCODE;
    return 1;
}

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
    if (deflateReset(&sp->stream) != Z_OK) return 0;
    sp->in_strip = false;
    /* A level set after the previous strip had ended applies from here. */
    if (sp->level_in_use != sp->zipquality && !ApplyLevel(tif, sp, "ZIPPreEncode")) return 0;
    sp->in_strip = true;
    return 1;
}

int ZIPEncode(TIFFHandle* tif, uint8_t* bp, tmsize_t cc, uint16_t) {
    static const char module[] = "ZIPEncode";
    ZIPState* sp = State(tif);
    assert(sp != nullptr);
    assert(sp->state == ZSTATE_INIT_ENCODE);
    /* zlib reports no progress for empty input; nothing to do. */
    if (cc <= 0) return 1;

    z_stream& z = sp->stream;
    bool ok = true;
    uint64_t left = static_cast<uint64_t>(cc);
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
    /* Bytes lost to a failed write leave the strip incomplete: say so. */
    return ok ? 1 : 0;
}

int ZIPPostEncode(TIFFHandle* tif) {
    static const char module[] = "ZIPPostEncode";
    ZIPState* sp = State(tif);
    if (sp == nullptr) return 0;
    z_stream& z = sp->stream;
    bool ok = true;
    z.avail_in = 0;
    int r;
    do {
        r = deflate(&z, Z_FINISH);
        if (r != Z_OK && r != Z_STREAM_END) {
            TIFFReportClientError(tif->tif_clientdata, module, "ZLib error: %s", ZMessage(z, r));
            sp->in_strip = false;
            return 0;
        }
        if (!FlushOutput(tif, sp)) ok = false;
    } while (r != Z_STREAM_END);
    sp->in_strip = false;
    return ok ? 1 : 0;
}

/* ---------------------------------------------------------------------- */
/* Tag methods and cleanup                                                 */
/* ---------------------------------------------------------------------- */

int ZIPVSetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    ZIPState* sp = State(tif);
    if (tag == TIFF_ZIPQUALITY) {
        sp->zipquality = va_arg(ap, int);
        /* Inside a strip the level changes at once; otherwise the next
         * set-up or strip start takes it. */
        if ((sp->state & ZSTATE_INIT_ENCODE) && sp->in_strip)
            return ApplyLevel(tif, sp, "ZIPVSetField");
        return 1;
    }
    return (*sp->vsetparent)(tif, tag, ap);
}

int ZIPVGetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    ZIPState* sp = State(tif);
    if (tag == TIFF_ZIPQUALITY) {
        *va_arg(ap, int*) = sp->zipquality;
        return 1;
    }
    return (*sp->vgetparent)(tif, tag, ap);
}

void ZIPCleanup(TIFFHandle* tif) {
    ZIPState* sp = State(tif);
    assert(sp != nullptr);
    TIFFPredictorCleanup(tif);
    tif->tif_tagmethods.vgetfield = sp->vgetparent;
    tif->tif_tagmethods.vsetfield = sp->vsetparent;
    if (sp->state & ZSTATE_INIT_ENCODE)
        deflateEnd(&sp->stream);
    else if (sp->state & ZSTATE_INIT_DECODE)
        inflateEnd(&sp->stream);
    _TIFFFree(sp);
    tif->tif_data = nullptr;
    _TIFFSetDefaultCodecHooks(tif);
}

} // namespace

int TIFFInitZIP(TIFFHandle* tif, int scheme) {
    static const char module[] = "TIFFInitZIP";
    assert((scheme == COMPRESSION_DEFLATE) || (scheme == COMPRESSION_ADOBE_DEFLATE));
    (void)scheme;
    if (!_TIFFMergeFields(tif, zipFields, sizeof(zipFields) / sizeof(zipFields[0]))) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Merging Deflate codec-specific tags failed");
        return 0;
    }
    auto* sp = static_cast<ZIPState*>(_TIFFAlloc(sizeof(ZIPState)));
    if (sp == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "No space for ZIP state block");
        return 0;
    }
    _TIFFFillBytes(sp, 0, sizeof(ZIPState));
    tif->tif_data = reinterpret_cast<uint8_t*>(sp);

    sp->stream.zalloc = nullptr;
    sp->stream.zfree = nullptr;
    sp->stream.opaque = nullptr;
    sp->stream.data_type = 0;
    sp->vgetparent = tif->tif_tagmethods.vgetfield;
    tif->tif_tagmethods.vgetfield = ZIPVGetField;
    sp->vsetparent = tif->tif_tagmethods.vsetfield;
    tif->tif_tagmethods.vsetfield = ZIPVSetField;
    sp->zipquality = Z_DEFAULT_COMPRESSION;
    sp->level_in_use = Z_DEFAULT_COMPRESSION;
    sp->state = 0;
    sp->in_strip = false;

    tif->tif_fixuptags = ZIPFixupTags;
    tif->tif_setupdecode = ZIPSetupDecode;
    tif->tif_predecode = ZIPPreDecode;
    tif->tif_decoderow = ZIPDecode;
    tif->tif_decodestrip = ZIPDecode;
    tif->tif_decodetile = ZIPDecode;
    tif->tif_setupencode = ZIPSetupEncode;
    tif->tif_preencode = ZIPPreEncode;
    tif->tif_postencode = ZIPPostEncode;
    tif->tif_encoderow = ZIPEncode;
    tif->tif_encodestrip = ZIPEncode;
    tif->tif_encodetile = ZIPEncode;
    tif->tif_cleanup = ZIPCleanup;

    /* The predictor chains in front of this codec; without its tag the codec
     * still works, so a failed merge (reported) does not stop the init. */
    (void)TIFFPredictorInit(tif);
    return 1;
}
