// Scheme 32773: byte-oriented run-length coding. Each item starts with a
// signed count byte n: 0..127 copies the next n+1 bytes, -127..-1 repeats
// the next byte 1-n times, -128 is skipped.
#include "tif_internal.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
int PackBitsPreEncode(TIFFHandle* tif, uint16_t s);
int PackBitsPostEncode(TIFFHandle* tif);
int PackBitsEncode(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t s);
int PackBitsEncodeChunk(TIFFHandle* tif, uint8_t* bp, tmsize_t cc, uint16_t s);
int PackBitsDecode(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t s);
}

namespace {

enum PackBitsState { PB_START, PB_LITERAL, PB_RUN, PB_LITERAL_RUN };

// The state block holds the row size of the strip or tile being encoded.
tmsize_t StoredRowSize(const TIFFHandle* tif) {
    tmsize_t rowsize;
    memcpy(&rowsize, tif->tif_data, sizeof rowsize);
    return rowsize;
}

// Releases the row-size block that a strip left behind when its encoding
// failed before post-encode could run.
void PackBitsCleanup(TIFFHandle* tif) {
    if (tif->tif_data != nullptr) {
        _TIFFFree(tif->tif_data);
        tif->tif_data = nullptr;
    }
    _TIFFSetDefaultCodecHooks(tif);
}

// How many of the cc bytes at bp stand alone, each different from the byte
// after it (the last byte of all counts as alone): they go to literals.
tmsize_t LeadingSingles(const uint8_t* bp, tmsize_t cc) {
    tmsize_t i = 0;
#if defined(__SSE2__)
    for (; i + 17 <= cc; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bp + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bp + i + 1));
        const int same = _mm_movemask_epi8(_mm_cmpeq_epi8(a, b));
        if (same != 0) return i + __builtin_ctz(static_cast<unsigned>(same));
    }
#endif
    for (; i + 1 < cc; ++i)
        if (bp[i] == bp[i + 1]) return i;
    return cc;
}

} // namespace

int PackBitsPreEncode(TIFFHandle* tif, uint16_t) {
    if (tif->tif_data == nullptr) {
        tif->tif_data = static_cast<uint8_t*>(_TIFFAlloc(sizeof(tmsize_t)));
        if (tif->tif_data == nullptr) {
            TIFFReportClientError(tif->tif_clientdata, "PackBitsPreEncode",
                                  "No space for PackBits state block");
            return 0;
        }
    }
    tmsize_t rowsize = isTiled(tif) ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
    memcpy(tif->tif_data, &rowsize, sizeof rowsize);
    return 1;
}

int PackBitsPostEncode(TIFFHandle* tif) {
    if (tif->tif_data != nullptr) {
        _TIFFFree(tif->tif_data);
        tif->tif_data = nullptr;
    }
    return 1;
}

int PackBitsEncode(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t) {
    static const char module[] = "PackBitsEncode";
    const uint8_t* bp = buf;
    uint8_t* op = tif->tif_rawpos;
    uint8_t* const ep = tif->tif_rawbuf + tif->tif_rawbufsize;
    uint8_t* lastliteral = nullptr;
    PackBitsState state = PB_START;

    while (cc > 0) {
        // Bytes that stand alone are copied into literals a block at a time,
        // exactly as the item-by-item path below would place them; only with
        // room to spare, so no buffer change falls among them.
        if (state != PB_LITERAL_RUN && cc >= 2 && bp[0] != bp[1]) {
            tmsize_t singles = LeadingSingles(bp, cc);
            while (singles > 0) {
                const bool open = state == PB_LITERAL;
                const tmsize_t take = std::min<tmsize_t>(singles, open ? 127 - *lastliteral : 128);
                if (ep - op <= take + 3) break;
                if (!open) {
                    lastliteral = op;
                    *op++ = static_cast<uint8_t>(take - 1);
                } else {
                    *lastliteral = static_cast<uint8_t>(*lastliteral + take);
                }
                std::memcpy(op, bp, static_cast<size_t>(take));
                op += take;
                bp += take;
                cc -= take;
                singles -= take;
                state = *lastliteral == 127 ? PB_START : PB_LITERAL;
            }
            if (cc == 0) break;
        }
        const uint8_t b = *bp++;
        cc--;
        tmsize_t n = 1;
        for (; cc > 0 && *bp == b; cc--, bp++) n++;
    again:
        if (ep - op <= 2) {
            // Empty the buffer. An open literal (and the run behind it) moves
            // to the start so its count byte can still grow; in a caller's
            // buffer too small to hold it, it is closed and flushed too,
            // which costs compression but keeps the stream valid.
            bool keep_literal = (state == PB_LITERAL || state == PB_LITERAL_RUN) &&
                                tif->tif_rawbufsize - (op - lastliteral) > 2;
            if (!keep_literal && state == PB_LITERAL) state = PB_START;
            if (!keep_literal && state == PB_LITERAL_RUN) state = PB_RUN;
            uint8_t* keep = keep_literal ? lastliteral : op;
            const tmsize_t slop = op - keep;
            tif->tif_rawcount += keep - tif->tif_rawpos;
            if (!TIFFFlushRawData(tif)) return -1;
            // The flush must have emptied the buffer, and the buffer must
            // have room for the next item behind the moved bytes.
            if (tif->tif_rawcount != 0 || tif->tif_rawbufsize - slop <= 2) {
                TIFFReportClientError(tif->tif_clientdata, module,
                                      "Raw output buffer of %lld bytes is too small",
                                      static_cast<long long>(tif->tif_rawbufsize));
                return -1;
            }
            op = tif->tif_rawbuf;
            if (slop > 0) memmove(op, keep, static_cast<size_t>(slop));
            tif->tif_rawpos = op;
            if (keep_literal) lastliteral = op;
            op += slop;
        }
        switch (state) {
        case PB_START:
        case PB_RUN:
        case PB_LITERAL:
            if (n > 1) {
                if (state == PB_START)
                    state = PB_RUN;
                else if (state == PB_LITERAL)
                    state = PB_LITERAL_RUN;
                if (n > 128) {
                    *op++ = static_cast<uint8_t>(-127);
                    *op++ = b;
                    n -= 128;
                    goto again;
                }
                *op++ = static_cast<uint8_t>(-(n - 1));
                *op++ = b;
            } else if (state == PB_LITERAL) {
                if (++(*lastliteral) == 127) state = PB_START;
                *op++ = b;
            } else {
                lastliteral = op;
                *op++ = 0;
                *op++ = b;
                state = PB_LITERAL;
            }
            break;
        case PB_LITERAL_RUN:
            // literal, run of two, single byte: fold all three into the
            // literal, which is shorter than three items.
            if (n == 1 && op[-2] == static_cast<uint8_t>(-1) && *lastliteral < 126) {
                *lastliteral = static_cast<uint8_t>(*lastliteral + 2);
                state = (*lastliteral == 127) ? PB_START : PB_LITERAL;
                op[-2] = op[-1];
            } else {
                state = PB_RUN;
            }
            goto again;
        }
    }
    tif->tif_rawcount += op - tif->tif_rawpos;
    tif->tif_rawpos = op;
    return 1;
}

// Runs never cross a row: a strip or tile is encoded one row at a time.
int PackBitsEncodeChunk(TIFFHandle* tif, uint8_t* bp, tmsize_t cc, uint16_t s) {
    const tmsize_t rowsize = tif->tif_data != nullptr ? StoredRowSize(tif) : 0;
    if (rowsize <= 0) {
        TIFFReportClientError(tif->tif_clientdata, "PackBitsEncodeChunk",
                              "Cannot encode: the row size is %lld",
                              static_cast<long long>(rowsize));
        return -1;
    }
    while (cc > 0) {
        const tmsize_t chunk = std::min(rowsize, cc);
        if (PackBitsEncode(tif, bp, chunk, s) < 0) return -1;
        bp += chunk;
        cc -= chunk;
    }
    return 1;
}

int PackBitsDecode(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t) {
    static const char module[] = "PackBitsDecode";
    const uint8_t* bp = tif->tif_rawpos;
    tmsize_t cc = tif->tif_rawcount;

    while (cc > 0 && occ > 0) {
        tmsize_t n = static_cast<int8_t>(*bp++);
        cc--;
        if (n == -128) continue;
        const bool run = n < 0;
        n = run ? 1 - n : n + 1;
        if (n > occ) {
            TIFFReportClientWarning(tif->tif_clientdata, module,
                                    "Discarding %lu bytes to avoid buffer overrun",
                                    static_cast<unsigned long>(n - occ));
            n = occ;
        }
        if (run) {
            if (cc == 0) break; // the run's data byte is missing
            memset(op, *bp++, static_cast<size_t>(n));
            cc--;
        } else {
            n = std::min(n, cc); // a literal cut short by the end of the data
            memcpy(op, bp, static_cast<size_t>(n));
            bp += n;
            cc -= n;
        }
        op += n;
        occ -= n;
    }
    tif->tif_rawpos = const_cast<uint8_t*>(bp);
    tif->tif_rawcount = cc;
    if (occ > 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "Not enough data for scanline %lu",
                              static_cast<unsigned long>(tif->tif_row));
        return 0;
    }
    return 1;
}

// Each strip starts afresh, so it decodes alike on any handle.  Strips stay
// on the caller's thread for encoding: PackBits encodes faster than the
// caller can hand rows over and take strips back.
constexpr TIFFCodecTraits kPackBitsTraits{.decode_threads = true};

int TIFFInitPackBits(TIFFHandle* tif, int) {
    tif->tif_decoderow = PackBitsDecode;
    tif->tif_decodestrip = PackBitsDecode;
    tif->tif_decodetile = PackBitsDecode;
    tif->tif_preencode = PackBitsPreEncode;
    tif->tif_postencode = PackBitsPostEncode;
    tif->tif_encoderow = PackBitsEncode;
    tif->tif_encodestrip = PackBitsEncodeChunk;
    tif->tif_encodetile = PackBitsEncodeChunk;
    tif->tif_cleanup = PackBitsCleanup;
    tif->tif_traits = &kPackBitsTraits;
    return 1;
}
