// The codec framework and what the generic modules know of codecs: the
// scheme table, each scheme's set-up function, the codec traits, and the
// shared helpers of codecs.  Part of the internal header (included by
// tif_internal.h).
#ifndef TESSERA_TIF_CODECS_H
#define TESSERA_TIF_CODECS_H

#ifdef __cplusplus
#include <string>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// tif_codec: scheme table and framework
extern const TIFFCodecEntry _TIFFBuiltinCodecTable[];
// The entry for a scheme (a registered one first), or null.  A registered
// entry lasts only until it is unregistered, possibly on another thread:
// code that goes on to use it takes _TIFFLookupCODEC's copy instead.
const TIFFCodecEntry* _TIFFFindCODEC(uint16_t scheme);
#ifdef __cplusplus
} // extern "C"
struct TIFFCodecFound {
    TIFFInitMethod init;
    bool builtin;     // a row of the built-in table
    std::string name; // copied: a registration's name goes with it
};
// What the registry holds for a scheme, copied under its lock; false when
// nobody knows the scheme.
bool _TIFFLookupCODEC(uint16_t scheme, TIFFCodecFound* found);
extern "C" {
#endif
// Also points the handle at the default traits (below).
void _TIFFSetDefaultCodecHooks(TIFFHandle* tif);
int TIFFSetCompressionScheme(TIFFHandle* tif, int scheme);

// What the generic modules ask of the handle's codec beyond its hooks: may
// it code on worker threads and how its running state passes between the
// page's handle and the workers' private handles (tif_decodethreads,
// tif_encodethreads, tif_workers), how many bytes one stored byte may decode
// to, how it delivers 8-bit pixels to the RGBA reader (tif_rgba), and which
// sample fields the directory writer stores (tif_dirwrite).  Each
// TIFFInit* points tif_traits at its scheme's record; the default hooks
// point it at the defaults, which a codec registered at run time keeps:
// everything on the caller's thread, the usual bound, nothing converted by
// the codec itself.
//
// Counts a codec keeps on a handle, carried from a worker's private handle
// to the page's handle; what each slot means is the codec's own business.
typedef struct {
    uint64_t counts[6];
} TIFFCodecTally;

struct TIFFCodecTraits {
    // The pieces of a page may be decoded on worker threads.
    bool decode_threads = false;
    // Strips may be encoded on worker threads.
    bool encode_threads = false;
    // 1 when a fresh private handle decodes the stored piece (count bytes at
    // data, still to be bit-reversed when `reversed`) exactly as tif would
    // now; null: always.
    int (*piece_alone)(TIFFHandle* tif, const uint8_t* data, tmsize_t count,
                       int reversed) = nullptr;
    // Gives a private handle, whose fields and pseudo-tags were copied from
    // tif, the rest of tif's codec state it needs to code alike; 0 on
    // failure.  Null: nothing more.
    int (*share_state)(TIFFHandle* tif, TIFFHandle* worker) = nullptr;
    // Takes what a worker's handle counted since the last take and starts
    // again at 0: 1, or 0 with nothing to carry.  add_tally counts it on the
    // page's handle as if the piece had been decoded there, after its own.
    int (*take_tally)(TIFFHandle* worker, TIFFCodecTally* tally) = nullptr;
    void (*add_tally)(TIFFHandle* tif, const TIFFCodecTally* tally) = nullptr;
    // The most decoded bytes one stored byte gives; 0 when rows of any width
    // can be coded in a few bytes (the RGBA reader's cap alone then bounds a
    // piece).
    uint32_t max_expansion = 4096;
    // The RGBA reader: pages the codec itself delivers as 8-bit pixels once
    // rgba_to_8bit has asked it to.  YCbCr as full-resolution RGB (not with
    // separate planes: that refusal is rgba_ycbcr_separate) ...
    bool rgba_ycbcr = false;
    const char* rgba_ycbcr_separate = nullptr;
    // ... and LogL and LogLuv as gray and RGB, unless the codec cannot decode
    // the scheme's log pages at all (rgba_log_refusal then says so).
    bool rgba_log = false;
    const char* rgba_log_refusal = nullptr;
    // 1 when a setting was changed for the reads; rgba_restore puts back
    // *saved afterwards.
    int (*rgba_to_8bit)(TIFFHandle* tif, int* saved) = nullptr;
    void (*rgba_restore)(TIFFHandle* tif, int saved) = nullptr;
    // The directory writer: with as_stored 1 (before the page's entries are
    // written) a codec whose directory fields describe its decoded data puts
    // back the file's own sample fields, so the stored samples are described
    // on disk; with 0 (after) the decoded data's again.  Null: the fields
    // are the file's.
    void (*directory_as_stored)(TIFFHandle* tif, int as_stored) = nullptr;
};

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
int TIFFInitJPEG(TIFFHandle* tif, int scheme);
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

#ifdef __cplusplus
}
#endif

#endif // TESSERA_TIF_CODECS_H
