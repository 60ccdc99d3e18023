// Scheme 5, LZW: Lempel-Ziv-Welch coding with 9- to 12-bit codes packed most
// significant bit first. Every strip or tile is one code stream that starts
// with Clear and ends with End-of-Information. The decoder also reads the
// old bit-reversed variant, whose codes are packed least significant bit
// first and whose code width grows one entry later.
#include "tif_internal.h"
#include "tif_predict.h"

namespace {

constexpr int BITS_MIN = 9;
constexpr int BITS_MAX = 12;
constexpr int CODE_CLEAR = 256;
constexpr int CODE_EOI = 257;
constexpr int CODE_FIRST = 258;
constexpr int CODE_MAX = (1 << BITS_MAX) - 1; // 4095
constexpr int HSIZE = 9001;
constexpr int HSHIFT = 5;
// A decoder table with room past 4095, for streams whose encoder was late to
// send Clear.
constexpr int CSIZE = CODE_MAX + 1 + 1024;
// Input bytes between two checks of the compression ratio.
constexpr int32_t CHECK_GAP = 10000;
// The encoder keeps this many bytes free at the end of the raw buffer: room
// for two codes and the final padding byte.
constexpr tmsize_t RAW_RESERVE = 5;
constexpr uint16_t CODE_NONE = 0xFFFF;

constexpr uint16_t MaxCode(int nbits) { return static_cast<uint16_t>((1 << nbits) - 1); }

struct HashEntry {
    int32_t hash; // below 0: empty slot
    uint16_t code;
};

struct CodeEntry {
    CodeEntry* next; // entry of the string's prefix, null for one-byte strings
    uint16_t length; // string length; 0 for an entry not yet defined
    uint8_t value;   // the string's last byte
    uint8_t firstchar;
};

struct LZWCodecState {
    TIFFPredictorState predict; // must stay first: the predictor finds itself at tif_data
    uint16_t nbits;
    uint16_t maxcode;
    uint16_t free_ent;
    uint32_t nextdata; // bit accumulator; only its low bits matter
    int32_t nextbits;

    int32_t dec_nbitsmask;
    int32_t dec_restart;
    uint64_t dec_bitsleft;
    TIFFCodeMethod dec_decode;
    CodeEntry* dec_codep;
    CodeEntry* dec_oldcodep;
    CodeEntry* dec_free_entp;
    CodeEntry* dec_maxcodep;
    CodeEntry* dec_codetab;

    uint16_t enc_oldcode;
    int32_t enc_checkpoint;
    int32_t enc_ratio;
    int32_t enc_incount;
    int32_t enc_outcount;
    uint8_t* enc_rawlimit;
    HashEntry* enc_hashtab;
};

LZWCodecState* State(TIFFHandle* tif) { return reinterpret_cast<LZWCodecState*>(tif->tif_data); }

int LZWFixupTags(TIFFHandle*) { return 1; }

LZWCodecState* NewState(TIFFHandle* tif, const char* module) {
    auto* sp = static_cast<LZWCodecState*>(_TIFFAlloc(sizeof(LZWCodecState)));
    if (sp == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "No space for LZW state block");
        return nullptr;
    }
    _TIFFFillBytes(sp, 0, sizeof(LZWCodecState));
    sp->dec_codetab = nullptr;
    sp->dec_decode = nullptr;
    sp->enc_hashtab = nullptr;
    sp->enc_oldcode = CODE_NONE;
    return sp;
}

// ----------------------------------------------------------------------
// Decoder
// ----------------------------------------------------------------------

int LZWDecode(TIFFHandle* tif, uint8_t* op0, tmsize_t occ0, uint16_t s);
int LZWDecodeCompat(TIFFHandle* tif, uint8_t* op0, tmsize_t occ0, uint16_t s);

int LZWSetupDecode(TIFFHandle* tif) {
    static const char module[] = "LZWSetupDecode";
    LZWCodecState* sp = State(tif);
    if (sp == nullptr) {
        // A handle opened for reading that never ran the init.
        sp = NewState(tif, module);
        if (sp == nullptr) return 0;
        tif->tif_data = reinterpret_cast<uint8_t*>(sp);
        TIFFPredictorInit(tif);
    }
    if (sp->dec_codetab == nullptr) {
        sp->dec_codetab = static_cast<CodeEntry*>(
            _TIFFCheckMalloc(tif, CSIZE, sizeof(CodeEntry), "LZW code table"));
        if (sp->dec_codetab == nullptr) {
            TIFFReportClientError(tif->tif_clientdata, module, "No space for LZW code table");
            return 0;
        }
        _TIFFFillBytes(sp->dec_codetab, 0, static_cast<tmsize_t>(CSIZE * sizeof(CodeEntry)));
        for (int code = 0; code < 256; code++) {
            CodeEntry& e = sp->dec_codetab[code];
            e.next = nullptr;
            e.length = 1;
            e.value = static_cast<uint8_t>(code);
            e.firstchar = static_cast<uint8_t>(code);
        }
    }
    return 1;
}

// Zeroes the entries a Clear or a new strip makes undefined again. Entries
// are only ever defined at the free entry, so those from `free_entp` on are
// still zero and only the ones below it need clearing (a null `free_entp`
// clears all).
void ClearCodeTable(LZWCodecState* sp, const CodeEntry* free_entp) {
    CodeEntry* const first = sp->dec_codetab + CODE_FIRST;
    CodeEntry* const end = sp->dec_codetab + CSIZE;
    const CodeEntry* upto =
        (free_entp != nullptr && free_entp >= first && free_entp <= end) ? free_entp : end;
    if (upto > first)
        _TIFFFillBytes(first, 0, static_cast<tmsize_t>((upto - first) * sizeof(CodeEntry)));
}

int LZWPreDecode(TIFFHandle* tif, uint16_t) {
    static const char module[] = "LZWPreDecode";
    LZWCodecState* sp = State(tif);
    if (sp == nullptr || sp->dec_codetab == nullptr) {
        if (!(*tif->tif_setupdecode)(tif)) return 0;
        sp = State(tif);
        if (sp == nullptr || sp->dec_codetab == nullptr) return 0;
    }
    // An old-style stream starts with Clear written least significant bit
    // first: a zero byte, then a byte whose low bit is set. A stream of the
    // current kind always starts with 0x80 (Clear) or holds nothing.
    const uint8_t* raw = tif->tif_rawpos;
    if (raw != nullptr && tif->tif_rawcount >= 2 && raw[0] == 0 && (raw[1] & 0x1) != 0) {
        if (sp->dec_decode == nullptr) {
            TIFFReportClientWarning(tif->tif_clientdata, module,
                                    "Old-style LZW codes, convert file");
            tif->tif_decoderow = LZWDecodeCompat;
            tif->tif_decodestrip = LZWDecodeCompat;
            tif->tif_decodetile = LZWDecodeCompat;
            // Lets a predictor wrap the decoders just installed.
            if (!(*tif->tif_setupdecode)(tif)) return 0;
            sp->dec_decode = LZWDecodeCompat;
        }
    } else {
        sp->dec_decode = LZWDecode;
    }
    sp->nbits = BITS_MIN;
    sp->nextbits = 0;
    sp->nextdata = 0;
    sp->dec_restart = 0;
    sp->dec_nbitsmask = MaxCode(BITS_MIN);
    sp->dec_bitsleft = tif->tif_rawcount > 0 ? static_cast<uint64_t>(tif->tif_rawcount) * 8 : 0;
    ClearCodeTable(sp, sp->dec_free_entp);
    sp->dec_free_entp = sp->dec_codetab + CODE_FIRST;
    sp->dec_oldcodep = nullptr;
    sp->dec_maxcodep = sp->dec_codetab + sp->dec_nbitsmask - 1;
    sp->dec_codep = nullptr;
    return 1;
}

// Writes the bytes [from, to) of the string that ends at entry e into dst,
// back to front along the prefix links. Every walk is bounded by the
// string's recorded length and by null links, so a table damaged by corrupt
// input can never lead outside the destination. Returns false when the
// links do not match the recorded length.
bool WriteString(const CodeEntry* e, unsigned from, unsigned to, uint8_t* dst) {
    unsigned len = e->length;
    while (len > to) {
        e = e->next;
        --len;
        if (e == nullptr) return false;
    }
    uint8_t* tp = dst + (to - from);
    while (tp > dst) {
        if (e == nullptr) return false;
        *--tp = e->value;
        e = e->next;
    }
    // A whole string must end exactly at a one-byte root.
    return from != 0 || e == nullptr;
}

// The two decoders differ only in how codes are packed (most or least
// significant bit first) and in when the code width grows.
template <bool Compat> int LZWDecodeImpl(TIFFHandle* tif, uint8_t* op0, tmsize_t occ0, uint16_t) {
    const char* module = Compat ? "LZWDecodeCompat" : "LZWDecode";
    LZWCodecState* sp = State(tif);
    if (sp == nullptr || sp->dec_codetab == nullptr || sp->dec_free_entp == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "LZW decoder is not set up");
        return 0;
    }
    if (occ0 < 0) return 0;

    uint8_t* op = op0;
    tmsize_t occ = occ0;
    CodeEntry* const codetab = sp->dec_codetab;

    // The rest of a string that the previous call could not take whole.
    if (sp->dec_restart != 0) {
        CodeEntry* codep = sp->dec_codep;
        const unsigned done = static_cast<unsigned>(sp->dec_restart);
        const tmsize_t residue = static_cast<tmsize_t>(codep->length) - done;
        if (residue > occ) {
            const unsigned to = done + static_cast<unsigned>(occ);
            if (!WriteString(codep, done, to, op)) goto bogus;
            sp->dec_restart = static_cast<int32_t>(to);
            return 1;
        }
        if (!WriteString(codep, done, codep->length, op)) goto bogus;
        op += residue;
        occ -= residue;
        sp->dec_restart = 0;
    }

    {
        const uint8_t* bp = tif->tif_rawpos;
        const uint8_t* const bp0 = bp;
        uint32_t nextdata = sp->nextdata;
        int nextbits = sp->nextbits;
        int nbits = sp->nbits;
        uint32_t nbitsmask = static_cast<uint32_t>(sp->dec_nbitsmask);
        uint64_t bitsleft = sp->dec_bitsleft;
        CodeEntry* free_entp = sp->dec_free_entp;
        CodeEntry* maxcodep = sp->dec_maxcodep;
        CodeEntry* oldcodep = sp->dec_oldcodep;
        int status = 1;

        auto getcode = [&]() -> int {
            if (bitsleft < static_cast<uint64_t>(nbits)) {
                TIFFReportClientWarning(tif->tif_clientdata, module,
                                        "LZWDecode: Strip %d not terminated with EOI code",
                                        static_cast<int>(tif->tif_curstrip));
                return CODE_EOI;
            }
            int code;
            if constexpr (Compat) {
                nextdata |= static_cast<uint32_t>(*bp++) << nextbits;
                nextbits += 8;
                if (nextbits < nbits) {
                    nextdata |= static_cast<uint32_t>(*bp++) << nextbits;
                    nextbits += 8;
                }
                code = static_cast<int>(nextdata & nbitsmask);
                nextdata >>= nbits;
            } else {
                nextdata = (nextdata << 8) | *bp++;
                nextbits += 8;
                if (nextbits < nbits) {
                    nextdata = (nextdata << 8) | *bp++;
                    nextbits += 8;
                }
                code = static_cast<int>((nextdata >> (nextbits - nbits)) & nbitsmask);
            }
            nextbits -= nbits;
            bitsleft -= static_cast<uint64_t>(nbits);
            return code;
        };
        auto corrupt = [&](const char* where, const char* fmt) {
            TIFFReportClientError(tif->tif_clientdata, where, fmt, static_cast<int>(tif->tif_row));
            // The rest of this strip cannot be trusted: later calls see its end.
            bitsleft = 0;
            status = 0;
        };

        while (occ > 0) {
            int code = getcode();
            if (code == CODE_EOI) break;
            if (code == CODE_CLEAR) {
                ClearCodeTable(sp, free_entp);
                free_entp = codetab + CODE_FIRST;
                nbits = BITS_MIN;
                nbitsmask = MaxCode(BITS_MIN);
                maxcodep = codetab + nbitsmask - (Compat ? 0 : 1);
                code = getcode();
                if (code == CODE_EOI) break;
                if (code >= CODE_CLEAR) {
                    corrupt(tif->tif_name, "LZWDecode: Corrupted LZW table at scanline %d");
                    break;
                }
                *op++ = static_cast<uint8_t>(code);
                occ--;
                oldcodep = codetab + code;
                continue;
            }
            CodeEntry* codep = codetab + code;

            // Add the entry: the previous string plus the first byte of this one.
            if (free_entp < codetab || free_entp >= codetab + CSIZE || oldcodep == nullptr ||
                oldcodep < codetab || oldcodep >= codetab + CSIZE) {
                corrupt(module, "Corrupted LZW table at scanline %d");
                break;
            }
            free_entp->next = oldcodep;
            free_entp->firstchar = oldcodep->firstchar;
            free_entp->length = static_cast<uint16_t>(oldcodep->length + 1);
            // A code may name the entry being defined right now.
            free_entp->value = (codep < free_entp) ? codep->firstchar : free_entp->firstchar;
            if (++free_entp > maxcodep) {
                if (++nbits > BITS_MAX) nbits = BITS_MAX;
                nbitsmask = MaxCode(nbits);
                maxcodep = codetab + nbitsmask - (Compat ? 0 : 1);
            }
            oldcodep = codep;

            if (code < 256) {
                *op++ = static_cast<uint8_t>(code);
                occ--;
                continue;
            }
            if (codep->length == 0) {
                corrupt(module,
                        "Wrong length of decoded string: data probably corrupted at scanline %d");
                break;
            }
            if (static_cast<tmsize_t>(codep->length) > occ) {
                // Deliver what fits; the next call goes on with the rest.
                const unsigned room = static_cast<unsigned>(occ);
                if (!WriteString(codep, 0, room, op)) {
                    corrupt(module, "Bogus encoding, loop in the code table; scanline %d");
                    break;
                }
                sp->dec_codep = codep;
                sp->dec_restart = static_cast<int32_t>(room);
                op += occ;
                occ = 0;
                break;
            }
            if (!WriteString(codep, 0, codep->length, op)) {
                corrupt(module, "Bogus encoding, loop in the code table; scanline %d");
                break;
            }
            op += codep->length;
            occ -= codep->length;
        }

        sp->nextdata = nextdata;
        sp->nextbits = nextbits;
        sp->nbits = static_cast<uint16_t>(nbits);
        sp->dec_nbitsmask = static_cast<int32_t>(nbitsmask);
        sp->dec_bitsleft = bitsleft;
        sp->dec_free_entp = free_entp;
        sp->dec_maxcodep = maxcodep;
        sp->dec_oldcodep = oldcodep;
        tif->tif_rawpos = const_cast<uint8_t*>(bp);
        tif->tif_rawcount -= static_cast<tmsize_t>(bp - bp0);
        if (status == 0) return 0;
    }

    if (occ > 0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Not enough data at scanline %d (short %llu bytes)",
                              static_cast<int>(tif->tif_row), static_cast<unsigned long long>(occ));
        return 0;
    }
    return 1;

bogus:
    TIFFReportClientError(tif->tif_clientdata, module,
                          "Bogus encoding, loop in the code table; scanline %d",
                          static_cast<int>(tif->tif_row));
    sp->dec_restart = 0;
    sp->dec_bitsleft = 0;
    return 0;
}

int LZWDecode(TIFFHandle* tif, uint8_t* op0, tmsize_t occ0, uint16_t s) {
    return LZWDecodeImpl<false>(tif, op0, occ0, s);
}

int LZWDecodeCompat(TIFFHandle* tif, uint8_t* op0, tmsize_t occ0, uint16_t s) {
    return LZWDecodeImpl<true>(tif, op0, occ0, s);
}

// ----------------------------------------------------------------------
// Encoder
// ----------------------------------------------------------------------

int LZWSetupEncode(TIFFHandle* tif) {
    LZWCodecState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (sp->enc_hashtab == nullptr) {
        sp->enc_hashtab = static_cast<HashEntry*>(
            _TIFFCheckMalloc(tif, HSIZE, sizeof(HashEntry), "LZW hash table"));
        if (sp->enc_hashtab == nullptr) {
            TIFFReportClientError(tif->tif_clientdata, "LZWSetupEncode",
                                  "No space for LZW hash table");
            return 0;
        }
    }
    return 1;
}

void ClearHash(LZWCodecState* sp) {
    HashEntry* hp = sp->enc_hashtab;
    for (int i = 0; i < HSIZE; i++) hp[i].hash = -1;
}

int LZWPreEncode(TIFFHandle* tif, uint16_t) {
    LZWCodecState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (sp->enc_hashtab == nullptr) {
        (void)(*tif->tif_setupencode)(tif);
        if (sp->enc_hashtab == nullptr) return 0;
    }
    // Two codes and the padding byte must always fit behind the limit; a
    // smaller buffer (one a caller handed over) would be overrun.
    if (tif->tif_rawbuf == nullptr || tif->tif_rawbufsize < RAW_RESERVE) {
        TIFFReportClientError(tif->tif_clientdata, "LZWPreEncode",
                              "Raw output buffer too small for LZW encoding (%lld bytes)",
                              static_cast<long long>(tif->tif_rawbufsize));
        return 0;
    }
    sp->nbits = BITS_MIN;
    sp->maxcode = MaxCode(BITS_MIN);
    sp->free_ent = CODE_FIRST;
    sp->nextdata = 0;
    sp->nextbits = 0;
    sp->enc_checkpoint = CHECK_GAP;
    sp->enc_ratio = 0;
    sp->enc_incount = 0;
    sp->enc_outcount = 0;
    sp->enc_rawlimit = tif->tif_rawbuf + (tif->tif_rawbufsize - RAW_RESERVE);
    ClearHash(sp);
    sp->enc_oldcode = CODE_NONE;
    return 1;
}

// The bit writer and code-table state that LZWEncode keeps in locals.
struct CodeWriter {
    uint8_t* op;
    uint32_t nextdata;
    int nextbits;
    int nbits;
    int32_t outcount;

    void Put(int code) {
        nextdata = (nextdata << nbits) | static_cast<uint32_t>(code);
        nextbits += nbits;
        *op++ = static_cast<uint8_t>(nextdata >> (nextbits - 8));
        nextbits -= 8;
        if (nextbits >= 8) {
            *op++ = static_cast<uint8_t>(nextdata >> (nextbits - 8));
            nextbits -= 8;
        }
        outcount += nbits;
    }
};

// Empties the raw buffer up to op; false when the write failed (reported by
// the flush). Encoding goes on from the start of the buffer either way.
bool FlushUpTo(TIFFHandle* tif, uint8_t*& op) {
    tif->tif_rawcount = op - tif->tif_rawbuf;
    const bool ok = TIFFFlushRawData(tif) != 0;
    op = tif->tif_rawbuf;
    return ok;
}

int LZWEncode(TIFFHandle* tif, uint8_t* bp, tmsize_t cc, uint16_t) {
    LZWCodecState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (sp->enc_hashtab == nullptr || sp->enc_rawlimit == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, "LZWEncode", "LZW encoder is not set up");
        return 0;
    }
    if (cc <= 0) return 1;

    HashEntry* const hashtab = sp->enc_hashtab;
    uint8_t* const limit = sp->enc_rawlimit;
    CodeWriter w{tif->tif_rawpos, sp->nextdata, sp->nextbits, sp->nbits, sp->enc_outcount};
    int32_t incount = sp->enc_incount;
    int32_t checkpoint = sp->enc_checkpoint;
    int32_t ratio = sp->enc_ratio;
    int free_ent = sp->free_ent;
    int maxcode = sp->maxcode;
    int ent = sp->enc_oldcode;
    bool flushed_ok = true;
    // An empty table and Clear in the stream, for a full table or a falling
    // compression ratio alike.
    auto start_over = [&] {
        ClearHash(sp);
        ratio = 0;
        incount = 0;
        w.outcount = 0;
        free_ent = CODE_FIRST;
        w.Put(CODE_CLEAR);
        w.nbits = BITS_MIN;
        maxcode = MaxCode(BITS_MIN);
    };

    if (ent == CODE_NONE) {
        // First data of the strip: the stream opens with Clear.
        w.Put(CODE_CLEAR);
        ent = *bp++;
        cc--;
        incount++;
    }
    while (cc > 0) {
        const int c = *bp++;
        cc--;
        incount++;
        const int32_t fcode = (static_cast<int32_t>(c) << BITS_MAX) + ent;
        int h = (c << HSHIFT) ^ ent;
        if (hashtab[h].hash == fcode) {
            ent = hashtab[h].code;
            continue;
        }
        if (hashtab[h].hash >= 0) {
            // Secondary probe.
            const int disp = (h == 0) ? 1 : HSIZE - h;
            bool found = false;
            do {
                if ((h -= disp) < 0) h += HSIZE;
                if (hashtab[h].hash == fcode) {
                    ent = hashtab[h].code;
                    found = true;
                    break;
                }
            } while (hashtab[h].hash >= 0);
            if (found) continue;
        }
        // A new string: send its prefix and enter it into the table.
        if (w.op > limit && !FlushUpTo(tif, w.op)) flushed_ok = false;
        w.Put(ent);
        ent = c;
        hashtab[h].code = static_cast<uint16_t>(free_ent++);
        hashtab[h].hash = fcode;
        if (free_ent == CODE_MAX - 1) {
            // Table full: start over.
            start_over();
        } else if (free_ent > maxcode) {
            w.nbits++;
            assert(w.nbits <= BITS_MAX);
            maxcode = MaxCode(w.nbits);
        } else if (incount >= checkpoint) {
            // Start over when the compression ratio stops improving.
            checkpoint = incount + CHECK_GAP;
            int32_t rat;
            if (incount > 0x007fffff) {
                const int32_t r = w.outcount >> 8;
                rat = (r == 0) ? 0x7fffffff : incount / r;
            } else {
                rat = w.outcount > 0
                          ? static_cast<int32_t>((static_cast<int64_t>(incount) << 8) / w.outcount)
                          : 0x7fffffff;
            }
            if (rat <= ratio) {
                start_over();
            } else {
                ratio = rat;
            }
        }
    }

    sp->enc_incount = incount;
    sp->enc_outcount = w.outcount;
    sp->enc_checkpoint = checkpoint;
    sp->enc_ratio = ratio;
    sp->enc_oldcode = static_cast<uint16_t>(ent);
    sp->nextdata = w.nextdata;
    sp->nextbits = w.nextbits;
    sp->free_ent = static_cast<uint16_t>(free_ent);
    sp->maxcode = static_cast<uint16_t>(maxcode);
    sp->nbits = static_cast<uint16_t>(w.nbits);
    tif->tif_rawpos = w.op;
    // Bytes lost to a failed write leave the strip incomplete: say so.
    return flushed_ok ? 1 : 0;
}

int LZWPostEncode(TIFFHandle* tif) {
    LZWCodecState* sp = State(tif);
    if (sp == nullptr || sp->enc_rawlimit == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, "LZWPostEncode", "LZW encoder is not set up");
        return 0;
    }
    CodeWriter w{tif->tif_rawpos, sp->nextdata, sp->nextbits, sp->nbits, sp->enc_outcount};
    bool ok = true;
    if (w.op > sp->enc_rawlimit && !FlushUpTo(tif, w.op)) ok = false;
    if (sp->enc_oldcode != CODE_NONE) {
        w.Put(sp->enc_oldcode);
        sp->enc_oldcode = CODE_NONE;
        // The decoder enters one more string on reading that last code; when
        // that entry reaches the next width, the decoder reads End-of-
        // Information with the wider code, so it must be written so.
        if (sp->free_ent + 1 > sp->maxcode && w.nbits < BITS_MAX) w.nbits++;
    }
    w.Put(CODE_EOI);
    if (w.nextbits > 0) *w.op++ = static_cast<uint8_t>(w.nextdata << (8 - w.nextbits));
    sp->nextdata = 0;
    sp->nextbits = 0;
    sp->enc_outcount = w.outcount;
    tif->tif_rawcount = w.op - tif->tif_rawbuf;
    tif->tif_rawpos = w.op;
    return ok ? 1 : 0;
}

void LZWCleanup(TIFFHandle* tif) {
    LZWCodecState* sp = State(tif);
    if (sp != nullptr) {
        TIFFPredictorCleanup(tif);
        if (sp->dec_codetab != nullptr) _TIFFFree(sp->dec_codetab);
        if (sp->enc_hashtab != nullptr) _TIFFFree(sp->enc_hashtab);
        _TIFFFree(sp);
        tif->tif_data = nullptr;
    }
    _TIFFSetDefaultCodecHooks(tif);
}

// Decoding on worker threads.  The first stream the handle decodes decides
// between the two code orders for the rest of the page (pre-decode above);
// a handle that has decoded nothing or only current streams decodes a
// current stream alike.
int LZWPieceAlone(TIFFHandle* tif, const uint8_t* data, tmsize_t count, int reversed) {
    if (tif == nullptr || tif->tif_cleanup != LZWCleanup) return 0;
    const LZWCodecState* sp = State(tif);
    if (sp == nullptr || sp->dec_decode == LZWDecodeCompat) return 0;
    if (data == nullptr || count < 2) return 1;
    const uint8_t b0 = reversed ? TIFFBitRevTable[data[0]] : data[0];
    const uint8_t b1 = reversed ? TIFFBitRevTable[data[1]] : data[1];
    return b0 == 0 && (b1 & 0x1) != 0 ? 0 : 1;
}

// A stream decoded on a worker counts on the page's handle as decoded there:
// nothing to take but the fact.
int LZWTakeTally(TIFFHandle*, TIFFCodecTally*) { return 1; }

void LZWAddTally(TIFFHandle* tif, const TIFFCodecTally*) {
    if (tif == nullptr || tif->tif_cleanup != LZWCleanup) return;
    LZWCodecState* sp = State(tif);
    if (sp != nullptr && sp->dec_decode == nullptr) sp->dec_decode = LZWDecode;
}

constexpr TIFFCodecTraits kLZWTraits{.decode_threads = true,
                                     .encode_threads = true,
                                     .piece_alone = LZWPieceAlone,
                                     .take_tally = LZWTakeTally,
                                     .add_tally = LZWAddTally};

} // namespace

int TIFFInitLZW(TIFFHandle* tif, int scheme) {
    assert(scheme == COMPRESSION_LZW);
    (void)scheme;
    LZWCodecState* sp = NewState(tif, "TIFFInitLZW");
    if (sp == nullptr) return 0;
    tif->tif_data = reinterpret_cast<uint8_t*>(sp);

    tif->tif_fixuptags = LZWFixupTags;
    tif->tif_setupdecode = LZWSetupDecode;
    tif->tif_predecode = LZWPreDecode;
    tif->tif_decoderow = LZWDecode;
    tif->tif_decodestrip = LZWDecode;
    tif->tif_decodetile = LZWDecode;
    tif->tif_setupencode = LZWSetupEncode;
    tif->tif_preencode = LZWPreEncode;
    tif->tif_postencode = LZWPostEncode;
    tif->tif_encoderow = LZWEncode;
    tif->tif_encodestrip = LZWEncode;
    tif->tif_encodetile = LZWEncode;
    tif->tif_cleanup = LZWCleanup;
    tif->tif_traits = &kLZWTraits;

    // Without the Predictor tag the codec still works, so a failure to merge
    // it (reported by the predictor) does not stop the init.
    (void)TIFFPredictorInit(tif);
    return 1;
}
