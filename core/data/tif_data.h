// Image data: strip and tile geometry, the data reader and the data writer,
// the strip arrays and the raw buffer.
// Part of the internal header: sources include "tif_internal.h", not this.
#ifndef TESSERA_TIF_DATA_H
#define TESSERA_TIF_DATA_H

#ifdef __cplusplus
extern "C" {
#endif

// tif_tile / tif_strip: geometry
uint32_t TIFFCeilDiv32(uint32_t x, uint32_t y);
uint64_t TIFFBitsToBytes64(uint64_t bits);
uint32_t _TIFFDefaultStripSize(TIFFHandle* tif, uint32_t request);
void _TIFFDefaultTileSize(TIFFHandle* tif, uint32_t* tw, uint32_t* th);
// A 64-bit byte count as tmsize_t: above 0x7FFFFFFF it reports message with
// the module and gives 0.
tmsize_t _TIFFNarrowSize(TIFFHandle* tif, uint64_t value, const char* module, const char* message);
// The YCbCr subsampling pair of the current directory (defaulted); reports
// "Invalid YCbCr subsampling" with the module and returns 0 unless each
// factor is 1, 2 or 4.
int _TIFFGetYCbCrSubsampling(TIFFHandle* tif, const char* module, uint16_t* ss0, uint16_t* ss1);
// Bytes of nrows rows of a strip (tile 0) or of a tile (tile 1), in
// sampling blocks where the rows are stored subsampled; 0 after a reported
// fault.
uint64_t _TIFFRowsSize64(TIFFHandle* tif, int tile, uint32_t nrows, const char* module);

// tif_write: data writer
// Writes the strip bytes gathered for one write at the end of the file.  On
// failure the strips that had bytes there lose them (their entries are
// cleared back to what reached the file) and one error is reported.
int _TIFFWriteGathered(TIFFHandle* tif);
// Ends the strip the encoder holds (its post-encode step and held bytes go to
// the placement above), leaving gathered bytes gathered; TIFFFlushImageData
// writes those too.
int _TIFFEndStripData(TIFFHandle* tif);
// True when TIFFAppendToStrip would gather these bytes rather than write
// them: an encoder that keeps its output as it is may then hand its input
// over directly instead of copying it into the raw buffer first.
int _TIFFAppendGathers(const TIFFHandle* tif, uint32_t strip, tmsize_t cc);
int TIFFSetupStrips(TIFFHandle* tif);
int TIFFGrowStrips(TIFFHandle* tif, const char* module);
// Entries the strip arrays hold, when they exist.
uint32_t _TIFFStripEntries(const TIFFDirState* td);
// Makes the strip arrays hold the first `count` strips in strip order (new
// entries 0), growing geometrically; 0 with a message naming `module` on
// failure.
int _TIFFReserveStrips(TIFFHandle* tif, uint32_t count, const char* module);
// Before a finished page's directory is written: a stripped page whose last
// rows never arrived gets ImageLength lowered to the rows written (with a
// warning) and its strip count with it; then the arrays are filled out to
// td_nstrips entries.  0 with a message on failure.
int _TIFFFinishStripArrays(TIFFHandle* tif, const char* module);
int TIFFAppendToStrip(TIFFHandle* tif, uint32_t strip, uint8_t* data, tmsize_t cc);

// tif_read: data reader
int TIFFCheckReadable(TIFFHandle* tif, int tiles);
int TIFFBeginStrip(TIFFHandle* tif, uint32_t strip);
int TIFFBeginTile(TIFFHandle* tif, uint32_t tile);
tmsize_t TIFFReadStripBytes(TIFFHandle* tif, uint32_t strip, void* buf, tmsize_t size,
                            const char* module);
tmsize_t TIFFReadTileBytes(TIFFHandle* tif, uint32_t tile, void* buf, tmsize_t size,
                           const char* module);
// A strip or tile read whole by TIFFReadEncodedStrip / TIFFReadEncodedTile,
// split for decoding on another handle (tif_decodethreads): the caller's
// thread loads it with the handle's checks and messages, a private handle
// decodes it.
typedef struct {
    tmsize_t size;  // decoded bytes to deliver
    uint16_t plane; // its sample plane, as the decoders are told
    int whole;      // size is the whole strip or tile (stored bytes left over are named)
    uint8_t* data;  // the stored bytes: in the mapped file, or copied
    tmsize_t count; // how many
    int copied;     // data is a copy in storage of the caller's reserve
    int reverse;    // the bytes are to be bit-reversed before decoding (always a copy)
} TIFFStoredPiece;
// Storage for the n stored bytes at file offset `offset`; *filled is set to 1
// when the storage already holds them (read together with others before).
// Null when there is none (nothing reported).
typedef uint8_t* (*TIFFReserveProc)(void* ctx, uint64_t offset, tmsize_t n, int* filled);
// Everything TIFFReadEncodedStrip (tile 0) or TIFFReadEncodedTile does with
// strip or tile s before its decoder starts, for a caller's size `want`, in
// the same order with the same messages (the decoder is set up); the stored
// bytes go to p, copied into reserve's storage unless they can be used in
// the mapped file; nothing is loaded into the raw buffer and no read-ahead
// is done.  1; 0 after a reported failure; -1 when reserve gave no storage.
int _TIFFLoadStoredPiece(TIFFHandle* tif, int tile, uint32_t s, tmsize_t want, TIFFStoredPiece* p,
                         TIFFReserveProc reserve, void* ctx);
// Decodes a piece loaded so on w, a private handle of the page
// (_TIFFOpenPrivateHandle), into p->size bytes at out, as TIFFReadEncodedStrip
// / TIFFReadEncodedTile would; raw is p->data, writable when p->reverse.
// The bytes delivered, or -1 after a report.
tmsize_t _TIFFDecodeStoredPiece(TIFFHandle* w, int tile, uint32_t s, const TIFFStoredPiece* p,
                                uint8_t* raw, uint8_t* out);

// tif_write, tif_read: strip entries and the raw buffer
// The index in the strip arrays of strip (or tile) `strip`'s entry, or
// UINT32_MAX when the arrays hold none (the strip was never written; its
// entries count as 0).  See td_stripslazy.
static inline uint32_t _TIFFStripSlot(const TIFFDirState* td, uint32_t strip) {
    if (!td->td_stripslazy) return strip < td->td_nstrips ? strip : UINT32_MAX;
    const uint32_t stride = td->td_stripsstride;
    if (stride == 0) return UINT32_MAX;
    if (stride == td->td_stripsallocated) return strip < stride ? strip : UINT32_MAX;
    const uint32_t spi = td->td_stripsperimage;
    if (spi == 0) return UINT32_MAX;
    const uint32_t plane = strip / spi, k = strip % spi;
    if (k >= stride || plane >= td->td_stripsallocated / stride) return UINT32_MAX;
    return plane * stride + k;
}
// A strip's offset and byte count; 0 for entries the arrays do not hold.
static inline uint64_t _TIFFStripOffset(const TIFFDirState* td, uint32_t strip) {
    const uint32_t slot = _TIFFStripSlot(td, strip);
    return slot != UINT32_MAX && td->td_stripoffset != NULL ? td->td_stripoffset[slot] : 0;
}
static inline uint64_t _TIFFStripByteCount(const TIFFDirState* td, uint32_t strip) {
    const uint32_t slot = _TIFFStripSlot(td, strip);
    return slot != UINT32_MAX && td->td_stripbytecount != NULL ? td->td_stripbytecount[slot] : 0;
}
// Strips or tiles the current directory describes, counted exactly (past
// 32 bits when the image needs that many; UINT64_MAX past 64), silently.
uint64_t _TIFFStripCount64(TIFFHandle* tif);
uint64_t _TIFFTileCount64(TIFFHandle* tif);
// A strip or tile count as TIFFNumberOfStrips/Tiles return it: 0 after
// reporting an overflow under `module` when it passes 32 bits.
uint32_t _TIFFCountTo32(TIFFHandle* tif, uint64_t count, const char* module);
// Gives up the raw buffer: frees it when it is the library's own (never a
// caller's buffer or the mapped file), and resets every raw field so nothing
// points into it any more; the next buffer is the library's own.
void _TIFFReleaseRawBuffer(TIFFHandle* tif);

// The handle's part: the strip or tile in hand, the raw buffer, and the
// writer's and reader's bookkeeping.
typedef struct {
    uint32_t tif_row;
    uint32_t tif_curstrip;
    uint64_t tif_curoffset;
    uint32_t tif_col;
    uint32_t tif_curtile;
    tmsize_t tif_tilesize;
    tmsize_t tif_scanlinesize;
    uint8_t* tif_rawbuf;
    tmsize_t tif_rawbufsize;
    tmsize_t tif_rawbufoffset;
    tmsize_t tif_rawbufloaded;
    uint8_t* tif_rawpos;
    tmsize_t tif_rawcount;
    TIFFPostMethod tif_postdecode; // sample byte order, after decoding
    // Writer bookkeeping (tif_write, tif_dirwrite); zero in a new handle.
    uint64_t tif_appendlimit; // appends may continue the current strip at the current
                              // file position up to this offset; 0 when the file
                              // position is not known to be tif_curoffset.
                              // TIFFSeekFile, TIFFReadProc and TIFFWriteProc set
                              // it to 0; code that moves the file position
                              // otherwise must too.
    uint64_t tif_appendend;   // while tif_appendlimit is all ones: the end of the
                              // file, where the file position stands once the
                              // held bytes below are written
    // Small strips appended one after the other at the end of the file are
    // gathered here and written together (tif_write): tif_gathered bytes
    // that belong in the file from tif_gatheroff, where the file position
    // stands.  Any other I/O writes them first (_TIFFWriteGathered).
    uint8_t* tif_gatherbuf;
    tmsize_t tif_gathered;
    uint64_t tif_gatheroff;
    // Data reader (tif_read): a read-only handle reading small strips one
    // after the other loads several with one read.  The raw buffer then holds
    // tif_rawaheadcount file bytes from offset tif_rawaheadoffset (0: none);
    // tif_rawbufoffset and tif_rawbufloaded place the current strip in it.
    uint64_t tif_rawaheadoffset;
    tmsize_t tif_rawaheadcount;
} TIFFHandleData;

#ifdef __cplusplus
}
#endif

#endif // TESSERA_TIF_DATA_H
