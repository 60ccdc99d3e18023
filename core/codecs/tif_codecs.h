// The codec framework and what the generic modules know of codecs: the
// scheme table, each scheme's set-up function, and the shared helpers of
// codecs.  Part of the internal header (included by tif_internal.h).
#ifndef TESSERA_TIF_CODECS_H
#define TESSERA_TIF_CODECS_H

#ifdef __cplusplus
extern "C" {
#endif

// tif_codec: scheme table and framework
extern const TIFFCodecEntry _TIFFBuiltinCodecTable[];
const TIFFCodecEntry* _TIFFFindCODEC(uint16_t scheme);
void _TIFFSetDefaultCodecHooks(TIFFHandle* tif);
int TIFFSetCompressionScheme(TIFFHandle* tif, int scheme);
int TIFFInitNotConfigured(TIFFHandle* tif, int scheme);
int TIFFInitDumpMode(TIFFHandle* tif, int scheme);
int TIFFInitLZW(TIFFHandle* tif, int scheme);
int TIFFInitPackBits(TIFFHandle* tif, int scheme);
int TIFFInitZIP(TIFFHandle* tif, int scheme);
// tif_zip: which engine makes and reads Deflate strips. 1 when libdeflate is
// built in (whole strips go through it), else 0.
int _TIFFZIPHasLibdeflate(void);
// libdeflate's level for a TIFF_ZIPQUALITY value; -1 where zlib alone serves.
int _TIFFZIPLibdeflateLevel(int zipquality);
// With on != 0 the handle's Deflate codec uses zlib alone from its next strip
// on (for comparisons and tests). 0 when the handle's codec is not Deflate.
int _TIFFZIPUseZlibOnly(TIFFHandle* tif, int on);
// How often each engine served the handle's Deflate codec since it was set
// up: strips (or tiles) finished, and decoder calls.
typedef struct {
    uint64_t deflated_libdeflate; // strips made by one libdeflate call
    uint64_t deflated_zlib;       // strips made by the zlib stream
    uint64_t inflated_libdeflate; // strips read by one libdeflate call (whole, or at
                                  // their first row for rows)
    uint64_t inflated_zlib;       // decoder calls served by zlib
} TIFFZIPEngineUse;
// 0 when the handle's codec is not Deflate.
int _TIFFZIPGetEngineUse(TIFFHandle* tif, TIFFZIPEngineUse* use);
// Whether the handle's Deflate codec uses zlib alone (0 for other codecs).
int _TIFFZIPZlibOnly(TIFFHandle* tif);
// Adds counts of strips decoded on another handle (tif_decodethreads).
int _TIFFZIPAddEngineUse(TIFFHandle* tif, const TIFFZIPEngineUse* use);
int TIFFInitJPEG(TIFFHandle* tif, int scheme);
// The JPEG codec's table state, copied so another handle's strips assume
// exactly the tables the source handle writes (tif_jpeg).
int _TIFFJPEGShareTables(TIFFHandle* from, TIFFHandle* to);
// Set-up of the decoders that code one gray sample of `bits` bits (NeXT,
// ThunderScan): 1 when the page is such, else 0 after naming what it is.
int _TIFFRequireGraySamples(TIFFHandle* tif, uint16_t bits, const char* scheme);
// Their decode calls take whole rows: the row size and width in pixels of
// the strip or tile being decoded; 0 after naming the fault when occ is not
// a whole number of rows.
int _TIFFWholeRows(TIFFHandle* tif, tmsize_t occ, const char* scheme, tmsize_t* rowsize,
                   uint32_t* width);
// Codecs that gather a strip's rows to compress it whole: room in *buf
// (*size bytes, `gathered` of them used) for n more bytes, at most `limit`
// in all; grown to the whole strip or tile at once where that is known, so
// rows gathered one by one cost one allocation per image. False when the
// strip would pass the limit or memory runs out.
bool _TIFFGatherRoom(TIFFHandle* tif, uint8_t** buf, tmsize_t* size, tmsize_t gathered, tmsize_t n,
                     tmsize_t limit);
// tif_fax: schemes 2, 3, 4 and 32771.
int TIFFInitCCITTFax(TIFFHandle* tif, int scheme);
// Further schemes, each in its own file under codecs/.
int TIFFInitThunderScan(TIFFHandle* tif, int scheme); // 32809, decoding
int TIFFInitNeXT(TIFFHandle* tif, int scheme);        // 32766, decoding
int TIFFInitOJPEG(TIFFHandle* tif, int scheme);       // 6, decoding
int TIFFInitSGILog(TIFFHandle* tif, int scheme);      // 34676 and 34677, decoding
int TIFFInitJBIG(TIFFHandle* tif, int scheme);        // 34661 (with libjbig)
int TIFFInitZSTD(TIFFHandle* tif, int scheme);        // 50000 (with libzstd)
// Decoding a page's strips or tiles on other handles (tif_decodethreads):
// codec state that passes from one strip to the next is kept as if every
// strip had been decoded on the page's own handle, in order.
// Fax: damaged rows counted on a handle since they were last taken.
typedef struct {
    uint32_t rows;    // in all
    uint32_t lead;    // before the first good row
    uint32_t trail;   // after the last good row (the run still open)
    uint32_t longest; // the longest unbroken run
    int good_row;     // a row decoded well
} TIFFFaxDamage;
// Takes the counts and starts them again at 0; 0 when not a fax codec.
int _TIFFFaxTakeDamage(TIFFHandle* tif, TIFFFaxDamage* damage);
// Counts damage as if its rows had been decoded after the handle's own.
int _TIFFFaxAddDamage(TIFFHandle* tif, const TIFFFaxDamage* damage);
// 1 when a strip left before its end has damage still to report.
int _TIFFFaxDamagePending(TIFFHandle* tif);
// LZW: 1 when a stream starting with `head` (count bytes) decodes on a
// fresh handle exactly as on tif (the first stream decides the code order
// for the page); _TIFFLZWNoteDecoded records on tif that such a stream was
// decoded for it elsewhere.
int _TIFFLZWPieceAlone(TIFFHandle* tif, const uint8_t* head, tmsize_t count);
void _TIFFLZWNoteDecoded(TIFFHandle* tif);
// JPEG: 1 when the datastream decodes on a fresh handle exactly as on tif
// (its first component's sampling factors are those the handle holds).
int _TIFFJPEGPieceAlone(TIFFHandle* tif, const uint8_t* data, tmsize_t count);

#ifdef __cplusplus
}
#endif

#endif // TESSERA_TIF_CODECS_H
