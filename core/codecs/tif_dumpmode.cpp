// Scheme 1, no compression: bytes go to and come from the raw buffer as
// they are.
#include "tif_internal.h"

namespace {

int DumpModeFixupTags(TIFFHandle*) { return 1; }

} // namespace

extern "C" {
int DumpModeEncode(TIFFHandle* tif, uint8_t* pp, tmsize_t cc, uint16_t s);
int DumpModeDecode(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t s);
int DumpModeSeek(TIFFHandle* tif, uint32_t nrows);
}

int DumpModeEncode(TIFFHandle* tif, uint8_t* pp, tmsize_t cc, uint16_t) {
    // Appends at the end of the file are gathered for one large write
    // anyway: the bytes go there without a stop in the raw buffer.
    const uint32_t strip = isTiled(tif) ? tif->tif_curtile : tif->tif_curstrip;
    if (tif->tif_rawcount == 0 && _TIFFAppendGathers(tif, strip, cc))
        return TIFFAppendToStrip(tif, strip, pp, cc) ? 1 : -1;
    while (cc > 0) {
        tmsize_t n = cc;
        if (tif->tif_rawcount + n > tif->tif_rawbufsize)
            n = tif->tif_rawbufsize - tif->tif_rawcount;
        // A full buffer is emptied below as soon as it fills, so no room here
        // means a raw buffer of no size or one that could not be emptied.
        if (n <= 0) {
            TIFFReportClientError(tif->tif_clientdata, "DumpModeEncode",
                                  "No room left in the raw output buffer");
            return -1;
        }
        if (tif->tif_rawpos != pp) _TIFFCopyBytes(tif->tif_rawpos, pp, n);
        tif->tif_rawpos += n;
        tif->tif_rawcount += n;
        pp += n;
        cc -= n;
        if (tif->tif_rawcount >= tif->tif_rawbufsize && !TIFFFlushRawData(tif)) return -1;
    }
    return 1;
}

int DumpModeDecode(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t) {
    if (cc < 0 || tif->tif_rawcount < cc) {
        TIFFReportClientError(tif->tif_clientdata, "DumpModeDecode",
                              "Not enough data for scanline %lu, expected a request for at most "
                              "%lld bytes, got a request for %lld bytes",
                              static_cast<unsigned long>(tif->tif_row),
                              static_cast<long long>(tif->tif_rawcount),
                              static_cast<long long>(cc));
        return 0;
    }
    if (tif->tif_rawpos != buf) _TIFFCopyBytes(buf, tif->tif_rawpos, cc);
    tif->tif_rawpos += cc;
    tif->tif_rawcount -= cc;
    return 1;
}

// Skips whole rows of the current strip. The skip must stay inside the bytes
// the buffer holds, so the raw position never leaves the buffer.
int DumpModeSeek(TIFFHandle* tif, uint32_t nrows) {
    const tmsize_t sls = tif->tif_scanlinesize;
    if (sls < 0 || (sls > 0 && nrows > tif->tif_rawcount / sls)) {
        TIFFReportClientError(tif->tif_clientdata, "DumpModeSeek",
                              "Cannot skip %lu rows at scanline %lu: only %lld bytes are held",
                              static_cast<unsigned long>(nrows),
                              static_cast<unsigned long>(tif->tif_row),
                              static_cast<long long>(tif->tif_rawcount));
        return 0;
    }
    const tmsize_t n = static_cast<tmsize_t>(nrows) * sls;
    tif->tif_rawpos += n;
    tif->tif_rawcount -= n;
    return 1;
}

// A stored piece is its rows: it decodes alike on any handle.  Encoding is
// a copy, which threads would only slow.
constexpr TIFFCodecTraits kDumpModeTraits{.decode_threads = true};

int TIFFInitDumpMode(TIFFHandle* tif, int) {
    tif->tif_fixuptags = DumpModeFixupTags;
    tif->tif_decoderow = DumpModeDecode;
    tif->tif_decodestrip = DumpModeDecode;
    tif->tif_decodetile = DumpModeDecode;
    tif->tif_encoderow = DumpModeEncode;
    tif->tif_encodestrip = DumpModeEncode;
    tif->tif_encodetile = DumpModeEncode;
    tif->tif_seek = DumpModeSeek;
    tif->tif_traits = &kDumpModeTraits;
    return 1;
}
