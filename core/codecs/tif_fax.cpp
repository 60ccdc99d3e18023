// The fax schemes, from ITU-T T.4 and T.6 and the TIFF 6.0 document:
//   2      CCITT RLE: modified Huffman (one-dimensional) rows, each starting
//          on a byte boundary, no EOL codes;
//   32771  CCITT RLE/W: the same, each row starting on a 16-bit boundary;
//   3      Group 3 (T.4): rows after EOL codes, one-dimensional, or
//          two-dimensional when T4Options bit 0 is set (a tag bit after each
//          EOL says which), fill bits before EOL when bit 2 is set;
//   4      Group 4 (T.6): two-dimensional rows, no EOL codes.
//
// A row is handled as the list of its changing elements: the positions
// where a pixel's colour differs from the pixel before it (the pixel before
// the first counts as white).  Element i changes to black when i is even.
// The list ends with sentinels equal to the width, so searches for b1, b2
// and a2 always stop.  Which sample value is white comes from the
// photometric interpretation: 0 for min-is-white, 1 for min-is-black.
//
// Decoding never trusts the codes: every run is checked against the row,
// every table walk consumes bits, lists grow only with elements the data
// actually codes, so work and memory follow the width and the stored bytes.
// A damaged row repeats the row above it (white for the first); Group 3
// with EOL codes starts again at the next EOL, the other forms cannot find
// their next row and leave the rest of the strip white.  Damage is reported
// once per strip and counted for the caller.
#include "tif_internal.h"
#include "tif_codec_state.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

namespace {

// ----------------------------------------------------------------------
// Code tables (T.4 tables 2 and 3, extended make-up codes, 2-D modes)
// ----------------------------------------------------------------------

const char* const kWhiteTerminating[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};

// Make-up codes for 64, 128, ..., 1728.
const char* const kWhiteMakeup[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};

const char* const kBlackTerminating[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};

const char* const kBlackMakeup[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101"};

// Make-up codes shared by both colours, for 1792, 1856, ..., 2560.
const char* const kExtendedMakeup[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111"};

constexpr int kEolBits = 12; // 000000000001
constexpr uint32_t kLongestMakeup = 2560;

// A code, right-aligned in `bits`.
struct Code {
    uint16_t bits = 0;
    uint8_t len = 0;
};

Code Parse(const char* s) {
    Code c;
    for (; *s != '\0'; ++s) {
        c.bits = static_cast<uint16_t>((c.bits << 1) | (*s == '1' ? 1 : 0));
        ++c.len;
    }
    return c;
}

// The decoders look up the next 13 bits (the longest run code).
constexpr int kRunLookupBits = 13;
enum RunKind : uint8_t { RUN_INVALID = 0, RUN_TERMINATING, RUN_MAKEUP };
struct RunEntry {
    uint16_t run;
    uint8_t len;
    uint8_t kind;
};

// Two-dimensional modes, looked up by the next 7 bits.
constexpr int kModeLookupBits = 7;
enum Mode : uint8_t {
    MODE_INVALID = 0, // seven zeros: an EOL, or garbage
    MODE_PASS,
    MODE_HORIZONTAL,
    MODE_VERTICAL,
    MODE_EXTENSION, // 0000001xxx: uncompressed mode and the like
};
struct ModeEntry {
    uint8_t mode;
    uint8_t len;
    int8_t delta; // vertical mode: a1 - b1
};

struct Tables {
    Code term[2][64];
    Code makeup[2][40]; // index run / 64 - 1, for 64 .. 2560
    RunEntry runs[2][1 << kRunLookupBits];
    ModeEntry modes[1 << kModeLookupBits];
};

void AddRun(RunEntry* table, Code c, uint16_t run, RunKind kind) {
    const int shift = kRunLookupBits - c.len;
    const uint32_t first = static_cast<uint32_t>(c.bits) << shift;
    for (uint32_t i = 0; i < (1u << shift); ++i) {
        assert(table[first + i].kind == RUN_INVALID); // the codes are a prefix code
        table[first + i] = {run, c.len, kind};
    }
}

void AddMode(ModeEntry* table, const char* bits, Mode mode, int delta) {
    const Code c = Parse(bits);
    const int shift = kModeLookupBits - c.len;
    const uint32_t first = static_cast<uint32_t>(c.bits) << shift;
    for (uint32_t i = 0; i < (1u << shift); ++i)
        table[first + i] = {static_cast<uint8_t>(mode), c.len, static_cast<int8_t>(delta)};
}

Tables BuildTables() {
    Tables t{};
    const char* const* terminating[2] = {kWhiteTerminating, kBlackTerminating};
    const char* const* makeup[2] = {kWhiteMakeup, kBlackMakeup};
    for (int colour = 0; colour < 2; ++colour) {
        for (int run = 0; run < 64; ++run) {
            t.term[colour][run] = Parse(terminating[colour][run]);
            AddRun(t.runs[colour], t.term[colour][run], static_cast<uint16_t>(run),
                   RUN_TERMINATING);
        }
        for (int i = 0; i < 40; ++i) {
            const Code c = Parse(i < 27 ? makeup[colour][i] : kExtendedMakeup[i - 27]);
            t.makeup[colour][i] = c;
            AddRun(t.runs[colour], c, static_cast<uint16_t>((i + 1) * 64), RUN_MAKEUP);
        }
    }
    // Left out codes stay MODE_INVALID: seven zeros.
    AddMode(t.modes, "1", MODE_VERTICAL, 0);
    AddMode(t.modes, "011", MODE_VERTICAL, 1);
    AddMode(t.modes, "000011", MODE_VERTICAL, 2);
    AddMode(t.modes, "0000011", MODE_VERTICAL, 3);
    AddMode(t.modes, "010", MODE_VERTICAL, -1);
    AddMode(t.modes, "000010", MODE_VERTICAL, -2);
    AddMode(t.modes, "0000010", MODE_VERTICAL, -3);
    AddMode(t.modes, "0001", MODE_PASS, 0);
    AddMode(t.modes, "001", MODE_HORIZONTAL, 0);
    AddMode(t.modes, "0000001", MODE_EXTENSION, 0);
    return t;
}

const Tables& FaxTables() {
    static const Tables tables = BuildTables();
    return tables;
}

// ----------------------------------------------------------------------
// State
// ----------------------------------------------------------------------

// The changing elements of one row, with room for the sentinels.
struct Changes {
    uint32_t* pos = nullptr;
    uint32_t count = 0;    // elements, sentinels not counted
    uint32_t capacity = 0; // allocated entries
};

enum class Form { RLE, RLEW, Group3, Group4 };

// Damage seen in the strip or tile being decoded, reported when it ends.
struct StripDamage {
    uint32_t repeated = 0;       // rows that repeat the row above (Group 3 with EOLs)
    uint32_t first_repeated = 0; // the first of them, a row of the image
    bool stopped = false;        // the rest of the strip could not be decoded
    bool undecodable = false;    // ... because of a bad row rather than the data's end
    uint32_t stop_row = 0;       // the row where that began
    uint32_t stop_rows = 0;      // rows from there on
};

// The damaged rows one decoding of a strip or tile found.
struct PieceDamage {
    uint32_t rows = 0;    // in all
    uint32_t lead = 0;    // before its first good row
    uint32_t trail = 0;   // after its last good row
    uint32_t longest = 0; // the longest unbroken run
    bool good_row_seen = false;
};

struct FaxState {
    Form form = Form::Group4;
    uint32_t t4options = 0;
    uint32_t t6options = 0;
    uint32_t badfaxlines = 0;
    uint16_t cleanfaxdata = 0;
    uint32_t badfaxrun = 0;
    int mode = FAXMODE_CLASSIC;
    const Tables* tables = nullptr;
    TIFFVSetMethod vsetparent = nullptr;
    TIFFVGetMethod vgetparent = nullptr;

    // Shared by both directions.
    uint32_t width = 0;   // pixels in a row of the strip or tile
    tmsize_t rowsize = 0; // bytes in a row
    uint8_t white = 0;    // the sample value of white: 0 or 1
    Changes ref;          // the row above (none at a strip's start: all white)
    Changes cur;          // the row being coded
    bool failed = false;  // encoding: an output write failed

    // Encoding.
    uint64_t acc = 0;        // bits not yet written, right-aligned
    int nacc = 0;            // how many
    uint64_t strip_bits = 0; // bits written in the strip so far
    uint32_t rows_coded = 0; // rows of the strip coded so far

    // Decoding.
    uint32_t base_row = 0;    // the strip's or tile's first row in the image
    uint32_t strip_rows = 0;  // rows in it
    uint32_t rows_done = 0;   // rows handed out from it
    uint32_t strip_index = 0; // which strip or tile, for messages
    bool tile = false;
    bool data_over = false; // nothing more of the strip can be decoded
    StripDamage damage;
    bool damage_pending = false;
    // The strip or tile being decoded counts its damage here; `counting`
    // from its start until FaxTakeTally takes it (a worker's handle).
    PieceDamage piece;
    bool counting = false;
    // The damage each strip or tile of the page had when last decoded, so
    // reading a piece again replaces its count instead of adding to it.
    // Only damaged pieces are kept: memory follows the damage decoded.
    std::map<uint32_t, PieceDamage> page_damage;
    // The reader's position, carried from row to row.
    uint64_t bitpos = 0;   // bits into the raw data left
    uint64_t consumed = 0; // bytes of the strip taken before them
};

FaxState* State(TIFFHandle* tif) { return reinterpret_cast<FaxState*>(tif->tif_data); }

// Field bits of the codec's tags.
constexpr uint16_t FIELD_FAXOPTIONS = FIELD_CODEC;
constexpr uint16_t FIELD_BADFAXLINES = FIELD_CODEC + 1;
constexpr uint16_t FIELD_CLEANFAXDATA = FIELD_CODEC + 2;
constexpr uint16_t FIELD_BADFAXRUN = FIELD_CODEC + 3;

const TIFFFieldDef faxFields[] = {
    {TIFFTAG_BADFAXLINES, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, TIFF_SETGET_UINT32,
     FIELD_BADFAXLINES, 1, 0, "BadFaxLines", nullptr},
    {TIFFTAG_CLEANFAXDATA, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, TIFF_SETGET_UINT16,
     FIELD_CLEANFAXDATA, 1, 0, "CleanFaxData", nullptr},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, TIFF_SETGET_UINT32,
     FIELD_BADFAXRUN, 1, 0, "ConsecutiveBadFaxLines", nullptr},
    {TIFF_FAXMODE, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, TIFF_SETGET_UNDEFINED, FIELD_IGNORE, 1, 0,
     "", nullptr},
    {TIFF_FAXBADROWS, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_UNDEFINED, TIFF_SETGET_UINT32, FIELD_IGNORE,
     1, 0, "", nullptr},
    {TIFF_FAXCONSECUTIVEBADROWS, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_UNDEFINED, TIFF_SETGET_UINT32,
     FIELD_IGNORE, 1, 0, "", nullptr},
};
const TIFFFieldDef fax3Fields[] = {
    {TIFFTAG_T4OPTIONS, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, TIFF_SETGET_UINT32,
     FIELD_FAXOPTIONS, 0, 0, "T4Options", nullptr},
};
const TIFFFieldDef fax4Fields[] = {
    {TIFFTAG_T6OPTIONS, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, TIFF_SETGET_UINT32,
     FIELD_FAXOPTIONS, 0, 0, "T6Options", nullptr},
};

// Makes room for `need` entries; lists only grow with elements the data or
// the row really has, so their size follows the input.
bool Reserve(TIFFHandle* tif, Changes* c, uint64_t need) {
    if (need <= c->capacity) return true;
    uint64_t grown = std::max<uint64_t>(need, std::max<uint64_t>(64, uint64_t{c->capacity} * 2));
    if (grown > UINT32_MAX) grown = need;
    if (need > UINT32_MAX) return false;
    void* p = _TIFFCheckRealloc(tif, c->pos, static_cast<tmsize_t>(grown), sizeof(uint32_t),
                                "fax changing elements");
    if (p == nullptr) return false;
    c->pos = static_cast<uint32_t*>(p);
    c->capacity = static_cast<uint32_t>(grown);
    return true;
}

// Appends the sentinels behind the elements.
bool Seal(TIFFHandle* tif, Changes* c, uint32_t width) {
    if (!Reserve(tif, c, uint64_t{c->count} + 3)) return false;
    c->pos[c->count] = c->pos[c->count + 1] = c->pos[c->count + 2] = width;
    return true;
}

// The row's width and size: the tile's for tiles, the image's for strips.
bool RowGeometry(TIFFHandle* tif, FaxState* sp) {
    const TIFFDirState* td = &tif->tif_dir;
    sp->tile = isTiled(tif);
    sp->width = sp->tile ? td->td_tilewidth : td->td_imagewidth;
    sp->rowsize = sp->tile ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
    return sp->rowsize > 0 && sp->width > 0;
}

// Bilevel data only: the codes describe runs of pixels of one bit.
bool CheckBilevel(TIFFHandle* tif, const char* module) {
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_bitspersample != 1 || td->td_samplesperpixel != 1) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Fax compression codes 1-bit pages of one sample, not "
                              "BitsPerSample %u with SamplesPerPixel %u",
                              _TIFFFileName(tif), static_cast<unsigned>(td->td_bitspersample),
                              static_cast<unsigned>(td->td_samplesperpixel));
        return false;
    }
    return true;
}

bool CheckUncompressed(TIFFHandle* tif, const FaxState* sp, const char* module) {
    const bool g3 = sp->form == Form::Group3 && (sp->t4options & GROUP3OPT_UNCOMPRESSED);
    const bool g4 = sp->form == Form::Group4 && (sp->t6options & GROUP4OPT_UNCOMPRESSED);
    if (g3 || g4) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Fax uncompressed mode (%s bit 1) is not supported",
                              _TIFFFileName(tif), g3 ? "T4Options" : "T6Options");
        return false;
    }
    return true;
}

// ----------------------------------------------------------------------
// Encoding
// ----------------------------------------------------------------------

bool PutByte(TIFFHandle* tif, FaxState* sp, uint8_t b) {
    if (sp->failed) return false; // the buffer could not be emptied: nowhere to put it
    *tif->tif_rawpos++ = b;
    if (++tif->tif_rawcount >= tif->tif_rawbufsize && !TIFFFlushRawData(tif)) {
        sp->failed = true;
        return false;
    }
    return true;
}

inline void PutBits(TIFFHandle* tif, FaxState* sp, uint32_t bits, int len) {
    sp->acc = (sp->acc << len) | bits;
    sp->nacc += len;
    sp->strip_bits += static_cast<uint64_t>(len);
    while (sp->nacc >= 8) {
        sp->nacc -= 8;
        (void)PutByte(tif, sp, static_cast<uint8_t>(sp->acc >> sp->nacc));
    }
}

inline void PutCode(TIFFHandle* tif, FaxState* sp, Code c) { PutBits(tif, sp, c.bits, c.len); }

// Zero bits up to the next multiple of `unit` bits of the strip.
void PadTo(TIFFHandle* tif, FaxState* sp, unsigned unit) {
    const unsigned over = static_cast<unsigned>(sp->strip_bits % unit);
    for (unsigned fill = over == 0 ? 0 : unit - over; fill > 0;) {
        const unsigned n = std::min(fill, 8u);
        PutBits(tif, sp, 0, static_cast<int>(n));
        fill -= n;
    }
}

void PutRun(TIFFHandle* tif, FaxState* sp, int colour, uint32_t run) {
    const Tables& t = *sp->tables;
    while (run > kLongestMakeup) {
        PutCode(tif, sp, t.makeup[colour][kLongestMakeup / 64 - 1]);
        run -= kLongestMakeup;
    }
    if (run >= 64) {
        PutCode(tif, sp, t.makeup[colour][run / 64 - 1]);
        run %= 64;
    }
    PutCode(tif, sp, t.term[colour][run]);
}

// An EOL; with fill bits first so that it ends on a byte boundary.
void PutEol(TIFFHandle* tif, FaxState* sp) {
    if (sp->t4options & GROUP3OPT_FILLBITS) {
        const unsigned end = static_cast<unsigned>((sp->strip_bits + kEolBits) % 8);
        if (end != 0) PutBits(tif, sp, 0, static_cast<int>(8 - end));
    }
    PutBits(tif, sp, 1, kEolBits);
}

inline uint64_t LoadBigEndian64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// The changing elements of a row of `width` one-bit pixels, most
// significant bit first; `before` is the sample value of the pixel before
// the first (white).
bool FindChanges(TIFFHandle* tif, Changes* c, const uint8_t* row, uint32_t width, uint8_t before) {
    c->count = 0;
    uint64_t prev = before; // the last pixel of the word before
    const uint64_t bytes = (uint64_t{width} + 7) / 8;
    for (uint64_t at = 0; at < bytes; at += 8) {
        uint64_t w;
        if (bytes - at >= 8) {
            w = LoadBigEndian64(row + at);
        } else {
            uint8_t tail[8] = {0};
            memcpy(tail, row + at, static_cast<size_t>(bytes - at));
            w = LoadBigEndian64(tail);
        }
        uint64_t t = w ^ ((w >> 1) | (prev << 63));
        prev = w & 1;
        const uint64_t base = at * 8;
        if (base + 64 > width) {
            const unsigned valid = static_cast<unsigned>(width - base); // 1..63
            t &= ~(~uint64_t{0} >> valid);
        }
        if (t == 0) continue;
        if (!Reserve(tif, c,
                     uint64_t{c->count} + static_cast<uint64_t>(__builtin_popcountll(t)) + 3))
            return false;
        while (t != 0) {
            const int lead = __builtin_clzll(t);
            c->pos[c->count++] = static_cast<uint32_t>(base + static_cast<uint64_t>(lead));
            t &= ~(uint64_t{1} << (63 - lead));
        }
    }
    return Seal(tif, c, width);
}

void Encode1D(TIFFHandle* tif, FaxState* sp) {
    const Changes& c = sp->cur;
    uint32_t prev = 0;
    int colour = 0;
    for (uint32_t i = 0; i < c.count; ++i) {
        PutRun(tif, sp, colour, c.pos[i] - prev);
        prev = c.pos[i];
        colour ^= 1;
    }
    PutRun(tif, sp, colour, sp->width - prev);
}

void Encode2D(TIFFHandle* tif, FaxState* sp) {
    static const Code kPass = {0x1, 4}, kHorizontal = {0x1, 3};
    static const Code kVertical[7] = {{0x02, 7}, {0x02, 6}, {0x2, 3}, {0x1, 1},
                                      {0x3, 3},  {0x03, 6}, {0x03, 7}};
    const uint32_t* a = sp->cur.pos;
    const uint32_t* b = sp->ref.pos;
    const int64_t width = sp->width;
    int64_t a0 = -1;
    int colour = 0;
    uint32_t ai = 0, bi = 0;
    while (a0 < width) {
        while (a[ai] <= a0) ++ai;
        while (b[bi] <= a0 || static_cast<int>(bi & 1) != colour) ++bi;
        const int64_t a1 = a[ai], b1 = b[bi], b2 = b[bi + 1];
        if (b2 < a1) {
            PutCode(tif, sp, kPass);
            a0 = b2;
        } else if (a1 - b1 <= 3 && b1 - a1 <= 3) {
            PutCode(tif, sp, kVertical[a1 - b1 + 3]);
            a0 = a1;
            colour ^= 1;
            if (bi > 0) --bi;
        } else {
            const int64_t a2 = a[ai + 1];
            PutCode(tif, sp, kHorizontal);
            PutRun(tif, sp, colour, static_cast<uint32_t>(a1 - std::max<int64_t>(a0, 0)));
            PutRun(tif, sp, colour ^ 1, static_cast<uint32_t>(a2 - a1));
            a0 = a2;
        }
    }
}

bool EncodeRows(TIFFHandle* tif, FaxState* sp, const uint8_t* bp, tmsize_t cc) {
    // Rows come only after a strip was started; without one there is no
    // row size to cut them by (a caller can reach here after a failed
    // set-up).
    if (sp->rowsize <= 0 || sp->width == 0 || sp->ref.pos == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, "FaxEncode",
                              "%s: Fax encoder is not set up for a strip", _TIFFFileName(tif));
        return false;
    }
    for (; cc >= sp->rowsize; cc -= sp->rowsize, bp += sp->rowsize) {
        if (!FindChanges(tif, &sp->cur, bp, sp->width, sp->white)) return false;
        switch (sp->form) {
        case Form::RLE:
        case Form::RLEW:
            Encode1D(tif, sp);
            PadTo(tif, sp, sp->form == Form::RLE ? 8 : 16);
            break;
        case Form::Group3: {
            const bool two_d = (sp->t4options & GROUP3OPT_2DENCODING) != 0;
            if (!(sp->mode & FAXMODE_NOEOL)) PutEol(tif, sp);
            // The first row of a strip has no row above: it is coded alone.
            const bool first = sp->rows_coded == 0;
            if (two_d) PutBits(tif, sp, first ? 1 : 0, 1);
            if (two_d && !first)
                Encode2D(tif, sp);
            else
                Encode1D(tif, sp);
            break;
        }
        case Form::Group4: Encode2D(tif, sp); break;
        }
        if (sp->form != Form::RLE && sp->form != Form::RLEW) {
            if (sp->mode & FAXMODE_WORDALIGN)
                PadTo(tif, sp, 16);
            else if (sp->mode & FAXMODE_BYTEALIGN)
                PadTo(tif, sp, 8);
        }
        std::swap(sp->ref, sp->cur);
        sp->rows_coded++;
        if (sp->failed) return false;
    }
    if (cc != 0) {
        TIFFReportClientError(
            tif->tif_clientdata, "FaxEncode", "%s: %lld bytes are not a whole row of %lld bytes",
            _TIFFFileName(tif), static_cast<long long>(cc), static_cast<long long>(sp->rowsize));
        return false;
    }
    return true;
}

int FaxSetupEncode(TIFFHandle* tif) {
    static const char module[] = "FaxSetupEncode";
    FaxState* sp = State(tif);
    if (!CheckBilevel(tif, module) || !CheckUncompressed(tif, sp, module)) return 0;
    const uint16_t photometric = tif->tif_dir.td_photometric;
    if (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Fax compression codes min-is-white or min-is-black pages, "
                              "not PhotometricInterpretation %u",
                              _TIFFFileName(tif), static_cast<unsigned>(photometric));
        return 0;
    }
    return 1;
}

int FaxPreEncode(TIFFHandle* tif, uint16_t) {
    FaxState* sp = State(tif);
    sp->ref.count = 0;
    if (!RowGeometry(tif, sp) || !Seal(tif, &sp->ref, sp->width)) {
        // No strip was started: rows handed over now are refused.
        sp->rowsize = 0;
        sp->width = 0;
        return 0;
    }
    sp->white = tif->tif_dir.td_photometric == PHOTOMETRIC_MINISBLACK ? 1 : 0;
    sp->acc = 0;
    sp->nacc = 0;
    sp->strip_bits = 0;
    sp->rows_coded = 0;
    sp->failed = false;
    return 1;
}

int FaxEncode(TIFFHandle* tif, uint8_t* bp, tmsize_t cc, uint16_t) {
    FaxState* sp = State(tif);
    return EncodeRows(tif, sp, bp, cc) ? 1 : 0;
}

int FaxPostEncode(TIFFHandle* tif) {
    FaxState* sp = State(tif);
    if (sp->mode & FAXMODE_RTC) {
        if (sp->form == Form::Group3) {
            const bool two_d = (sp->t4options & GROUP3OPT_2DENCODING) != 0;
            for (int i = 0; i < 6; ++i) {
                PutEol(tif, sp);
                if (two_d) PutBits(tif, sp, 1, 1);
            }
        } else if (sp->form == Form::Group4) {
            PutBits(tif, sp, 1, kEolBits);
            PutBits(tif, sp, 1, kEolBits);
        }
    }
    if (sp->nacc > 0) PutBits(tif, sp, 0, 8 - sp->nacc);
    return sp->failed ? 0 : 1;
}

// ----------------------------------------------------------------------
// Decoding
// ----------------------------------------------------------------------

// Bits of the loaded strip, most significant first.  Past the end it gives
// zero bits, which no code is made of, so a decoder that runs off the end
// stops at its next lookup.
class BitReader {
public:
    // `origin` is how many bits of the strip come before `data` (rows are
    // aligned to the strip's start).
    BitReader(const uint8_t* data, tmsize_t size, uint64_t start, uint64_t origin)
        : data_(data), size_(static_cast<uint64_t>(size)), total_(static_cast<uint64_t>(size) * 8),
          origin_(origin) {
        Seek(std::min(start, total_));
    }
    uint64_t Position() const { return next_ * 8 - static_cast<uint64_t>(n_); }
    uint64_t Total() const { return total_; }
    bool AtEnd() const { return Position() >= total_; }
    void Seek(uint64_t bit) {
        next_ = bit / 8;
        buf_ = 0;
        n_ = 0;
        Skip(static_cast<int>(bit % 8));
    }
    // The next `k` bits (1..32), right-aligned.
    uint32_t Peek(int k) {
        if (n_ < k) Fill();
        return static_cast<uint32_t>(buf_ >> (64 - k));
    }
    void Skip(int k) {
        if (n_ < k) Fill();
        Consume(k);
    }
    // Skips `k` bits already seen through Peek (which leaves 56 or more).
    void Consume(int k) {
        buf_ <<= k;
        n_ -= k;
    }
    // Skips to the next multiple of `unit` bits from the strip's start.
    void Align(unsigned unit) {
        const uint64_t over = (origin_ + Position()) % unit;
        if (over != 0) Seek(std::min(Position() + unit - over, total_));
    }

private:
    // Leaves 56 or more bits in buf_.  Bits below the n_ counted ones are
    // the stream's next bits too, so loading them again is harmless.
    void Fill() {
        if (next_ + 8 <= size_) {
            buf_ |= LoadBigEndian64(data_ + next_) >> n_;
            next_ += static_cast<uint64_t>((63 - n_) >> 3);
            n_ |= 56;
            return;
        }
        while (n_ <= 56) {
            const uint64_t byte = next_ < size_ ? data_[next_] : 0;
            buf_ |= byte << (56 - n_);
            ++next_; // may pass the end: Position() then counts the zero bits
            n_ += 8;
        }
    }
    const uint8_t* data_;
    uint64_t size_;
    uint64_t total_;
    uint64_t origin_;
    uint64_t next_ = 0; // the byte after the bits in buf_
    uint64_t buf_ = 0;  // the next n_ bits, most significant first
    int n_ = 0;
};

enum class RowStatus { Ok, Bad, End };

// The zero bits from the reader's position, without consuming them; stops
// counting at `limit` or at the end of the data.
uint64_t CountZeros(BitReader br, uint64_t limit) {
    uint64_t zeros = 0;
    while (zeros < limit && !br.AtEnd()) {
        const uint32_t w = br.Peek(32);
        const uint64_t left = br.Total() - br.Position();
        if (w != 0) {
            const uint64_t z = static_cast<uint64_t>(__builtin_clz(w));
            return std::min(zeros + std::min(z, left), limit);
        }
        const int step = static_cast<int>(std::min<uint64_t>(32, left));
        zeros += static_cast<uint64_t>(step);
        br.Skip(step);
    }
    return std::min(zeros, limit);
}

// At an EOL (eleven or more zeros, then a one): consumes it.
bool TakeEol(BitReader* br) {
    const uint64_t zeros = CountZeros(*br, UINT64_MAX);
    if (zeros < kEolBits - 1) return false;
    const uint64_t after = br->Position() + zeros;
    if (after >= br->Total()) return false; // only zeros left
    br->Seek(after + 1);
    return true;
}

// Moves past the next EOL; false when the data has none.
bool FindEol(BitReader* br) {
    while (!br->AtEnd()) {
        if (TakeEol(br)) return true;
        const uint64_t zeros = CountZeros(*br, UINT64_MAX);
        const uint64_t next = br->Position() + zeros + 1; // past the one bit that ends them
        if (next > br->Total()) break;
        br->Seek(next);
    }
    return false;
}

// Appends an element to a list of n; two changes at one place (a run of
// length 0) cancel each other.
inline void Push(uint32_t* out, uint32_t* n, uint32_t at) {
    if (*n > 0 && out[*n - 1] == at)
        --*n;
    else
        out[(*n)++] = at;
}

// One run: make-up codes, then a terminating code, from the table of its
// colour.  -1 when the
// code is not one, -2 when the run passes `limit`.
int64_t ReadRun(BitReader* br, const RunEntry* table, uint32_t limit) {
    uint64_t run = 0;
    for (;;) {
        const RunEntry& e = table[br->Peek(kRunLookupBits)];
        if (e.kind == RUN_INVALID) return -1;
        br->Consume(e.len);
        run += e.run;
        if (run > limit) return -2;
        if (e.kind == RUN_TERMINATING) return static_cast<int64_t>(run);
    }
}

RowStatus Decode1D(TIFFHandle* tif, FaxState* sp, BitReader* br) {
    const Tables& t = *sp->tables;
    Changes* c = &sp->cur;
    c->count = 0;
    uint32_t at = 0;
    int colour = 0;
    for (;;) {
        const int64_t run = ReadRun(br, t.runs[colour], sp->width - at);
        if (run < 0) return RowStatus::Bad;
        at += static_cast<uint32_t>(run);
        if (at == sp->width) break;
        if (c->count + 4 > c->capacity && !Reserve(tif, c, uint64_t{c->count} + 4))
            return RowStatus::Bad;
        Push(c->pos, &c->count, at);
        colour ^= 1;
    }
    return RowStatus::Ok;
}

RowStatus Decode2D(TIFFHandle* tif, FaxState* sp, BitReader* reader) {
    const Tables& t = *sp->tables;
    Changes* c = &sp->cur;
    const uint32_t* b = sp->ref.pos;
    const uint32_t above = sp->ref.count;
    const int64_t width = sp->width;
    // Locals, so the stores into the row's list cannot be taken to change
    // the reader's state or the counts (they would be reloaded each time).
    BitReader br = *reader;
    uint32_t* out = c->pos;
    uint32_t n = 0, room = c->capacity;
    int64_t a0 = -1;
    // b[bi] is b1: the first element of the row above past a0 that changes
    // to the colour a0 does not have.  Elements alternate colours, so b1's
    // index has the parity of the elements coded so far (n), and each mode
    // moves it by a step or two; the three sentinels stop every walk.
    uint32_t bi = 0;
    RowStatus status = RowStatus::Ok;
    while (a0 < width) {
        const int64_t b1 = b[bi];
        // Room for the two elements a mode may add, and the sentinels.
        if (n + 5 > room) {
            c->count = n;
            if (!Reserve(tif, c, uint64_t{n} + 5)) {
                status = RowStatus::Bad;
                break;
            }
            out = c->pos;
            room = c->capacity;
        }
        const uint32_t next = br.Peek(32);
        if (next >= 0x80000000u) {
            // V0 codes, one bit each: a1 is b1, and the next b1 the element
            // after it, so a run of them copies the row above's elements.
            const uint32_t ones = static_cast<uint32_t>(__builtin_clz(~next | 1u));
            const uint32_t left = above > bi ? above - bi : 0;
            const uint32_t copy = std::min(ones, left);
            if (n + copy + 5 > room) {
                c->count = n;
                if (!Reserve(tif, c, uint64_t{n} + copy + 5)) {
                    status = RowStatus::Bad;
                    break;
                }
                out = c->pos;
                room = c->capacity;
            }
            for (uint32_t i = 0; i < copy; ++i) out[n + i] = b[bi + i];
            n += copy;
            bi += copy;
            if (copy < ones) {
                // The next V0 meets the width: the row ends.
                br.Consume(static_cast<int>(copy + 1));
                a0 = width;
            } else {
                br.Consume(static_cast<int>(copy));
                a0 = b[bi - 1];
            }
            continue;
        }
        const ModeEntry& m = t.modes[next >> (32 - kModeLookupBits)];
        if (m.mode == MODE_VERTICAL) {
            const int64_t a1 = b1 + m.delta;
            // a0 < a1 <= width, in one comparison.
            if (static_cast<uint64_t>(a1 - a0 - 1) >= static_cast<uint64_t>(width - a0)) {
                status = RowStatus::Bad;
                break;
            }
            br.Consume(m.len);
            // a1 lies past every element so far: nothing to cancel.  One at
            // the width is no element; the row ends with it.
            out[n] = static_cast<uint32_t>(a1);
            n += a1 < width;
            a0 = a1;
            // The colour changed: b1 is now an element of the other parity
            // past a1, the one before the old b1 if it lies past a1, else
            // one after it.
            if (a1 == width) break;
            if (m.delta < 0 && bi > 0 && b[bi - 1] > a1) {
                --bi;
            } else {
                ++bi;
                while (b[bi] <= a1) bi += 2;
            }
        } else if (m.mode == MODE_PASS) {
            const int64_t b2 = b[bi + 1];
            if (b2 >= width) {
                status = RowStatus::Bad;
                break;
            }
            br.Consume(m.len);
            a0 = b2;
            bi += 2;
        } else if (m.mode == MODE_HORIZONTAL) {
            br.Consume(m.len);
            const int colour = static_cast<int>(n & 1);
            const int64_t start = std::max<int64_t>(a0, 0);
            // The runs are read through a copy: br's address never escapes,
            // so its fields stay in registers in the loop.
            BitReader runs = br;
            const int64_t r1 = ReadRun(&runs, t.runs[colour], static_cast<uint32_t>(width - start));
            const int64_t a1 = start + r1;
            const int64_t r2 =
                r1 < 0 ? -1 : ReadRun(&runs, t.runs[colour ^ 1], static_cast<uint32_t>(width - a1));
            br = runs;
            if (r2 < 0) {
                status = RowStatus::Bad;
                break;
            }
            const int64_t a2 = a1 + r2;
            // Cancelling keeps the parity of n, the colour.
            if (a1 < width) Push(out, &n, static_cast<uint32_t>(a1));
            if (a2 < width) Push(out, &n, static_cast<uint32_t>(a2));
            a0 = a2;
            if (a0 == width) break;
            while (b[bi] <= a0) bi += 2;
        } else {
            status = RowStatus::Bad;
            break;
        }
    }
    c->count = n;
    *reader = br;
    return status;
}

// Sets pixels [from, to) of a row of `bytes` bytes (to is past from).  Runs
// whose 64-pixel words lie inside the row are set a word at a time (most
// runs of a page fit in one); the row's cut last word a byte at a time.
__attribute__((always_inline)) inline void OrWord(uint8_t* row, uint64_t w, uint64_t bits) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    bits = __builtin_bswap64(bits);
#endif
    uint64_t v;
    memcpy(&v, row + w * 8, 8);
    v |= bits;
    memcpy(row + w * 8, &v, 8);
}

__attribute__((always_inline)) inline void FillRun(uint8_t* row, uint64_t bytes, uint64_t from,
                                                   uint64_t to) {
    const uint64_t fw = from >> 6, lw = (to - 1) >> 6;
    if ((lw + 1) * 8 <= bytes) {
        const uint64_t head = ~uint64_t{0} >> (from & 63);
        const uint64_t tail = (to & 63) != 0 ? ~(~uint64_t{0} >> (to & 63)) : ~uint64_t{0};
        if (fw == lw) {
            OrWord(row, fw, head & tail);
        } else {
            OrWord(row, fw, head);
            for (uint64_t w = fw + 1; w < lw; ++w)
                memcpy(row + w * 8, "\xff\xff\xff\xff\xff\xff\xff\xff", 8);
            OrWord(row, lw, tail);
        }
        return;
    }
    const uint64_t fb = from / 8, lb = (to - 1) / 8;
    const auto head = static_cast<uint8_t>(0xFF >> (from % 8));
    const auto tail = static_cast<uint8_t>(0xFF << (7 - (to - 1) % 8));
    if (fb == lb) {
        row[fb] |= head & tail;
        return;
    }
    row[fb] |= head;
    if (lb > fb + 1) memset(row + fb + 1, 0xFF, static_cast<size_t>(lb - fb - 1));
    row[lb] |= tail;
}

// The first `limit` bytes of one row, from its changing elements (a request
// may end inside a row; nothing past it is touched).  The list is sealed.
void Render(const FaxState* sp, const Changes& c, uint8_t* row, tmsize_t limit) {
    const uint64_t bytes =
        std::min<uint64_t>((uint64_t{sp->width} + 7) / 8, static_cast<uint64_t>(limit));
    const uint64_t width = std::min<uint64_t>(sp->width, bytes * 8);
    memset(row, 0, static_cast<size_t>(bytes));
    // Black runs run from an even element to the next (elements are
    // increasing, so each run is at least one pixel); the sentinels (the
    // width) end the last one and the loop.
    const uint32_t* p = c.pos;
    if (width == sp->width) {
        for (uint32_t i = 0; p[i] < width; i += 2) FillRun(row, bytes, p[i], p[i + 1]);
    } else {
        for (uint32_t i = 0; p[i] < width; i += 2)
            FillRun(row, bytes, p[i], std::min<uint64_t>(p[i + 1], width));
    }
    if (sp->white) {
        for (uint64_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
        if (width % 8 != 0) row[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
    }
    const uint64_t whole =
        std::min<uint64_t>(static_cast<uint64_t>(sp->rowsize), static_cast<uint64_t>(limit));
    if (whole > bytes) memset(row + bytes, 0, static_cast<size_t>(whole - bytes));
}

// When nothing but zero bits (or nothing) is left, the data has ended.
bool OnlyZerosLeft(BitReader br) {
    const uint64_t left = br.Total() - std::min(br.Total(), br.Position());
    return CountZeros(br, left) >= left;
}

// Rows laid out on byte or 16-bit boundaries, as the caller said.
void AlignRow(const FaxState* sp, BitReader* br) {
    if (sp->mode & FAXMODE_WORDALIGN)
        br->Align(16);
    else if (sp->mode & FAXMODE_BYTEALIGN)
        br->Align(8);
}

// Decodes the next row of the strip into sp->cur: Ok, Bad, or End when the
// data has ended (a row that fails where only zero bits are left ran out of
// data rather than into damage).
RowStatus DecodeRow(TIFFHandle* tif, FaxState* sp, BitReader* br) {
    RowStatus s = RowStatus::Bad;
    switch (sp->form) {
    case Form::RLE:
    case Form::RLEW:
        br->Align(sp->form == Form::RLE ? 8 : 16);
        if (br->AtEnd()) return RowStatus::End;
        s = Decode1D(tif, sp, br);
        break;
    case Form::Group4:
        AlignRow(sp, br);
        // An EOL where a row should start is the end-of-block code.
        if (br->AtEnd() || br->Peek(kEolBits) == 1) return RowStatus::End;
        s = Decode2D(tif, sp, br);
        break;
    case Form::Group3: {
        AlignRow(sp, br);
        if (br->AtEnd() || OnlyZerosLeft(*br)) return RowStatus::End;
        // The EOL in front is optional here: some writers leave it out.
        const bool eol = TakeEol(br);
        bool two_d = false;
        if (sp->t4options & GROUP3OPT_2DENCODING) {
            if (br->AtEnd()) return RowStatus::End;
            two_d = br->Peek(1) == 0;
            br->Skip(1);
        }
        // A second EOL at once is the end-of-page code (RTC).
        if (eol && CountZeros(*br, kEolBits) >= kEolBits - 1) return RowStatus::End;
        // A 2-D first row decodes against the white row above the strip.
        s = two_d ? Decode2D(tif, sp, br) : Decode1D(tif, sp, br);
        break;
    }
    }
    return s == RowStatus::Bad && OnlyZerosLeft(*br) ? RowStatus::End : s;
}

// Group 3 with EOL codes can find the row after damage; nothing else can.
bool CanResynchronise(const FaxState* sp) {
    return sp->form == Form::Group3 && !(sp->mode & FAXMODE_NOEOL);
}

uint32_t AddClamped(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }

void CountBad(FaxState* sp, uint32_t rows) {
    PieceDamage& d = sp->piece;
    if (!d.good_row_seen) d.lead = AddClamped(d.lead, rows);
    d.rows = AddClamped(d.rows, rows);
    d.trail = AddClamped(d.trail, rows);
    d.longest = std::max(d.longest, d.trail);
}

// Piece `index` of the page was decoded (again) with damage `d`.
void RecordPiece(FaxState* sp, uint32_t index, const PieceDamage& d) {
    if (d.rows == 0) {
        sp->page_damage.erase(index);
        return;
    }
    try {
        sp->page_damage[index] = d;
    } catch (const std::bad_alloc&) {
        // Out of memory: the counts miss this piece rather than fail the read.
    }
}

// The page's counts from its pieces' latest decodings: runs join across
// pieces that follow each other, and a piece never decoded breaks them.
void PageCounts(const FaxState* sp, uint32_t* rows, uint32_t* longest) {
    *rows = *longest = 0;
    uint32_t run = 0;
    bool first = true;
    uint32_t previous = 0;
    for (const auto& [index, d] : sp->page_damage) {
        if (first || index != previous + 1) run = 0;
        first = false;
        previous = index;
        *rows = AddClamped(*rows, d.rows);
        if (d.good_row_seen) {
            *longest = std::max({*longest, AddClamped(run, d.lead), d.longest});
            run = d.trail;
        } else {
            run = AddClamped(run, d.rows);
            *longest = std::max(*longest, run);
        }
    }
}

void ReportDamage(TIFFHandle* tif, FaxState* sp) {
    if (!sp->damage_pending) return;
    sp->damage_pending = false;
    const StripDamage& d = sp->damage;
    const char* what = sp->tile ? "Tile" : "Strip";
    const auto index = static_cast<unsigned long>(sp->strip_index);
    if (d.repeated > 0)
        TIFFReportClientWarning(
            tif->tif_clientdata, _TIFFFileName(tif),
            "%s %lu: %lu %s could not be decoded and %s the row above (the "
            "first is row %lu)",
            what, index, static_cast<unsigned long>(d.repeated), d.repeated == 1 ? "row" : "rows",
            d.repeated == 1 ? "repeats" : "repeat", static_cast<unsigned long>(d.first_repeated));
    if (d.stopped && d.undecodable)
        TIFFReportClientWarning(tif->tif_clientdata, _TIFFFileName(tif),
                                "%s %lu: row %lu could not be decoded and repeats the row above; "
                                "the rows after it cannot be found, and the %lu left are white",
                                what, index, static_cast<unsigned long>(d.stop_row),
                                static_cast<unsigned long>(d.stop_rows - 1));
    else if (d.stopped)
        TIFFReportClientWarning(tif->tif_clientdata, _TIFFFileName(tif),
                                "%s %lu: the data ends before row %lu; the %lu %s from there on "
                                "%s white",
                                what, index, static_cast<unsigned long>(d.stop_row),
                                static_cast<unsigned long>(d.stop_rows),
                                d.stop_rows == 1 ? "row" : "rows", d.stop_rows == 1 ? "is" : "are");
    sp->damage = StripDamage();
}

// The rest of the strip cannot be decoded from its row `k` on.
void StopStrip(FaxState* sp, uint32_t k, bool undecodable) {
    sp->data_over = true;
    sp->damage_pending = true;
    sp->damage.stopped = true;
    sp->damage.undecodable = undecodable;
    sp->damage.stop_row = sp->base_row + k;
    sp->damage.stop_rows = sp->strip_rows > k ? sp->strip_rows - k : 1;
    CountBad(sp, sp->damage.stop_rows);
}

// Decodes up to `rows` rows into `op`; `count` bytes are wanted in all (a
// request may end inside a row).
bool DecodeRows(TIFFHandle* tif, uint8_t* op, tmsize_t count) {
    FaxState* sp = State(tif);
    BitReader br(tif->tif_rawpos, tif->tif_rawcount, sp->bitpos, sp->consumed * 8);
    while (count > 0) {
        const tmsize_t take = std::min(count, sp->rowsize);
        const uint32_t k = sp->rows_done;
        bool repeat = false;
        if (!sp->data_over) {
            const uint64_t at = br.Position();
            const RowStatus s = DecodeRow(tif, sp, &br);
            if (s == RowStatus::Ok) {
                sp->piece.trail = 0;
                sp->piece.good_row_seen = true;
            } else if (s == RowStatus::End) {
                StopStrip(sp, k, false);
            } else if (CanResynchronise(sp)) {
                repeat = true;
                if (sp->damage.repeated++ == 0) sp->damage.first_repeated = sp->base_row + k;
                sp->damage_pending = true;
                CountBad(sp, 1);
                // The next row starts at the next EOL after the damage.
                br.Seek(at);
                if (TakeEol(&br) && (sp->t4options & GROUP3OPT_2DENCODING)) br.Skip(1);
                if (!FindEol(&br))
                    br.Seek(br.Total());
                else
                    br.Seek(br.Position() - kEolBits);
            } else {
                repeat = true;
                StopStrip(sp, k, true);
            }
        }
        if (sp->data_over && !repeat) {
            sp->cur.count = 0;
        } else if (repeat) {
            // The row above, as it was.
            if (!Reserve(tif, &sp->cur, uint64_t{sp->ref.count} + 3)) return false;
            memcpy(sp->cur.pos, sp->ref.pos, sizeof(uint32_t) * sp->ref.count);
            sp->cur.count = sp->ref.count;
        }
        if (!Seal(tif, &sp->cur, sp->width)) return false;
        Render(sp, sp->cur, op, take);
        if (!sp->data_over || repeat) std::swap(sp->ref, sp->cur);
        op += take;
        count -= take;
        sp->rows_done++;
        if (sp->rows_done >= sp->strip_rows) ReportDamage(tif, sp);
    }
    // Whole bytes used are taken from the raw data, so what is left is what
    // the reader reports as unused; nothing is left once the strip stopped.
    const uint64_t used =
        sp->data_over
            ? static_cast<uint64_t>(tif->tif_rawcount)
            : std::min<uint64_t>(br.Position() / 8, static_cast<uint64_t>(tif->tif_rawcount));
    tif->tif_rawpos += used;
    tif->tif_rawcount -= static_cast<tmsize_t>(used);
    sp->consumed += used;
    sp->bitpos = sp->data_over ? 0 : br.Position() - used * 8;
    return true;
}

int FaxSetupDecode(TIFFHandle* tif) {
    static const char module[] = "FaxSetupDecode";
    FaxState* sp = State(tif);
    return CheckBilevel(tif, module) && CheckUncompressed(tif, sp, module) ? 1 : 0;
}

int FaxPreDecode(TIFFHandle* tif, uint16_t) {
    FaxState* sp = State(tif);
    ReportDamage(tif, sp); // of a strip left before its end
    if (!RowGeometry(tif, sp)) return 0;
    const TIFFDirState* td = &tif->tif_dir;
    sp->white = td->td_photometric == PHOTOMETRIC_MINISBLACK ? 1 : 0;
    sp->base_row = tif->tif_row;
    if (sp->tile) {
        sp->strip_rows = td->td_tilelength;
        sp->strip_index = tif->tif_curtile;
    } else {
        const uint32_t rps = std::min(td->td_rowsperstrip, td->td_imagelength);
        sp->strip_rows = tif->tif_row < td->td_imagelength
                             ? std::min(rps, td->td_imagelength - tif->tif_row)
                             : 0;
        sp->strip_index = tif->tif_curstrip;
    }
    sp->rows_done = 0;
    // A new decoding of the piece: its count starts again.
    sp->piece = PieceDamage();
    sp->counting = true;
    RecordPiece(sp, sp->strip_index, sp->piece);
    sp->data_over = false;
    sp->bitpos = 0;
    sp->consumed = 0;
    sp->ref.count = 0;
    return Seal(tif, &sp->ref, sp->width) ? 1 : 0;
}

int FaxDecode(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t) {
    FaxState* sp = State(tif);
    if (sp->rowsize <= 0) return 0;
    const bool ok = DecodeRows(tif, op, occ);
    if (sp->counting) RecordPiece(sp, sp->strip_index, sp->piece);
    return ok ? 1 : 0;
}

int FaxDecodeWhole(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t s) {
    const int ok = FaxDecode(tif, op, occ, s);
    ReportDamage(tif, State(tif)); // a request that ends before the strip does
    return ok;
}

// Whole pages in one strip read back fastest and code smallest (every strip
// starts its rows over without a row above); very large pages are cut so a
// strip's rows stay within a few MiB.
uint32_t FaxDefaultStripSize(TIFFHandle* tif, uint32_t request) {
    if (static_cast<int32_t>(request) >= 1) return request;
    constexpr uint64_t kStripBytes = uint64_t{2} << 20;
    const TIFFDirState* td = &tif->tif_dir;
    const uint64_t row = TIFFScanlineSize64(tif);
    if (row == 0) return _TIFFDefaultStripSize(tif, request);
    const uint64_t rows = std::max<uint64_t>(1, kStripBytes / row);
    return static_cast<uint32_t>(
        std::min<uint64_t>(rows, std::max<uint32_t>(td->td_imagelength, 1)));
}

// ----------------------------------------------------------------------
// Tags and cleanup
// ----------------------------------------------------------------------

int FaxVSetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    FaxState* sp = State(tif);
    const TIFFFieldDef* fip = nullptr;
    switch (tag) {
    case TIFF_FAXMODE: sp->mode = va_arg(ap, int); return 1;
    case TIFF_FAXBADROWS:
    case TIFF_FAXCONSECUTIVEBADROWS:
        TIFFReportClientError(tif->tif_clientdata, "FaxVSetField",
                              "%s: The fax damage counts can only be read", _TIFFFileName(tif));
        return 0;
    case TIFFTAG_T4OPTIONS:
    case TIFFTAG_T6OPTIONS:
        (tag == TIFFTAG_T4OPTIONS ? sp->t4options : sp->t6options) = va_arg(ap, uint32_t);
        break;
    case TIFFTAG_BADFAXLINES: sp->badfaxlines = va_arg(ap, uint32_t); break;
    case TIFFTAG_CLEANFAXDATA: sp->cleanfaxdata = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFFTAG_CONSECUTIVEBADFAXLINES: sp->badfaxrun = va_arg(ap, uint32_t); break;
    default: return (*sp->vsetparent)(tif, tag, ap);
    }
    fip = TIFFFieldWithTag(tif, tag);
    if (fip == nullptr) return 0;
    TIFFSetFieldBit(tif, fip->field_bit);
    tif->tif_flags |= TIFF_DIRTYDIR;
    return 1;
}

int FaxVGetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    FaxState* sp = State(tif);
    switch (tag) {
    case TIFF_FAXMODE: *va_arg(ap, int*) = sp->mode; return 1;
    case TIFF_FAXBADROWS:
    case TIFF_FAXCONSECUTIVEBADROWS: {
        uint32_t rows = 0, longest = 0;
        PageCounts(sp, &rows, &longest);
        *va_arg(ap, uint32_t*) = tag == TIFF_FAXBADROWS ? rows : longest;
        return 1;
    }
    case TIFFTAG_T4OPTIONS: *va_arg(ap, uint32_t*) = sp->t4options; return 1;
    case TIFFTAG_T6OPTIONS: *va_arg(ap, uint32_t*) = sp->t6options; return 1;
    case TIFFTAG_BADFAXLINES: *va_arg(ap, uint32_t*) = sp->badfaxlines; return 1;
    case TIFFTAG_CLEANFAXDATA: *va_arg(ap, uint16_t*) = sp->cleanfaxdata; return 1;
    case TIFFTAG_CONSECUTIVEBADFAXLINES: *va_arg(ap, uint32_t*) = sp->badfaxrun; return 1;
    default: return (*sp->vgetparent)(tif, tag, ap);
    }
}

void FaxCleanup(TIFFHandle* tif) {
    FaxState* sp = State(tif);
    assert(sp != nullptr);
    ReportDamage(tif, sp);
    _TIFFUnchainTagMethods(tif, sp);
    if (sp->ref.pos != nullptr) _TIFFFree(sp->ref.pos);
    if (sp->cur.pos != nullptr) _TIFFFree(sp->cur.pos);
    sp->~FaxState();
    _TIFFFree(sp);
    tif->tif_data = nullptr;
    _TIFFSetDefaultCodecHooks(tif);
}

// Decoding on worker threads: a strip left before its end with damage still
// to report holds the page's handle, so the next one stays there too.
int FaxPieceAlone(TIFFHandle* tif, const uint8_t*, tmsize_t, int) {
    if (tif == nullptr || tif->tif_cleanup != FaxCleanup || tif->tif_data == nullptr) return 1;
    return State(tif)->damage_pending ? 0 : 1;
}

// The damage of the piece a worker's handle decoded goes to the page's
// handle, which records it as that piece's latest decoding, as these slots
// of a tally.
enum DamageSlot { kPiece, kBadRows, kLeadRun, kTrailRun, kLongestRun, kGoodRowSeen };

int FaxTakeTally(TIFFHandle* tif, TIFFCodecTally* t) {
    if (tif == nullptr || t == nullptr || tif->tif_cleanup != FaxCleanup ||
        tif->tif_data == nullptr)
        return 0;
    FaxState* sp = State(tif);
    // Nothing decoded since the last take: no piece to replace.
    if (!sp->counting) return 0;
    *t = TIFFCodecTally{};
    t->counts[kPiece] = sp->strip_index;
    t->counts[kBadRows] = sp->piece.rows;
    t->counts[kLeadRun] = sp->piece.lead;
    t->counts[kTrailRun] = sp->piece.trail;
    t->counts[kLongestRun] = sp->piece.longest;
    t->counts[kGoodRowSeen] = sp->piece.good_row_seen ? 1 : 0;
    sp->piece = PieceDamage();
    sp->counting = false;
    sp->page_damage.clear();
    return 1;
}

// As if the piece counted in t had been decoded on tif.
void FaxAddTally(TIFFHandle* tif, const TIFFCodecTally* t) {
    if (tif == nullptr || t == nullptr || tif->tif_cleanup != FaxCleanup ||
        tif->tif_data == nullptr)
        return;
    PieceDamage d;
    d.rows = static_cast<uint32_t>(t->counts[kBadRows]);
    d.lead = static_cast<uint32_t>(t->counts[kLeadRun]);
    d.trail = static_cast<uint32_t>(t->counts[kTrailRun]);
    d.longest = static_cast<uint32_t>(t->counts[kLongestRun]);
    d.good_row_seen = t->counts[kGoodRowSeen] != 0;
    RecordPiece(State(tif), static_cast<uint32_t>(t->counts[kPiece]), d);
}

// Each strip starts afresh (damage aside, above).  Encoding stays on the
// caller's thread.
constexpr TIFFCodecTraits kFaxTraits{.decode_threads = true,
                                     .piece_alone = FaxPieceAlone,
                                     .take_tally = FaxTakeTally,
                                     .add_tally = FaxAddTally};

} // namespace

int TIFFInitCCITTFax(TIFFHandle* tif, int scheme) {
    static const char module[] = "TIFFInitCCITTFax";
    const bool merged =
        _TIFFMergeFields(tif, faxFields, sizeof faxFields / sizeof faxFields[0]) &&
        (scheme != COMPRESSION_CCITTFAX3 ||
         _TIFFMergeFields(tif, fax3Fields, sizeof fax3Fields / sizeof fax3Fields[0])) &&
        (scheme != COMPRESSION_CCITTFAX4 ||
         _TIFFMergeFields(tif, fax4Fields, sizeof fax4Fields / sizeof fax4Fields[0]));
    if (!merged) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Merging CCITT codec-specific tags failed");
        return 0;
    }
    void* block = _TIFFAlloc(sizeof(FaxState));
    if (block == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "No space for CCITT state block");
        return 0;
    }
    auto* sp = new (block) FaxState();
    sp->tables = &FaxTables();
    tif->tif_data = reinterpret_cast<uint8_t*>(sp);
    switch (scheme) {
    case COMPRESSION_CCITTRLE: sp->form = Form::RLE; break;
    case COMPRESSION_CCITTRLEW: sp->form = Form::RLEW; break;
    case COMPRESSION_CCITTFAX3: sp->form = Form::Group3; break;
    default: sp->form = Form::Group4; break;
    }
    _TIFFChainTagMethods(tif, sp, FaxVGetField, FaxVSetField);

    tif->tif_setupdecode = FaxSetupDecode;
    tif->tif_predecode = FaxPreDecode;
    tif->tif_decoderow = FaxDecode;
    tif->tif_decodestrip = FaxDecodeWhole;
    tif->tif_decodetile = FaxDecodeWhole;
    tif->tif_setupencode = FaxSetupEncode;
    tif->tif_preencode = FaxPreEncode;
    tif->tif_postencode = FaxPostEncode;
    tif->tif_encoderow = FaxEncode;
    tif->tif_encodestrip = FaxEncode;
    tif->tif_encodetile = FaxEncode;
    tif->tif_cleanup = FaxCleanup;
    tif->tif_defstripsize = FaxDefaultStripSize;
    tif->tif_traits = &kFaxTraits;
    return 1;
}
