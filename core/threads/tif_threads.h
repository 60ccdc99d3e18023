// Strips and tiles decoded and encoded on the library's worker threads.
// Part of the internal header: sources include "tif_internal.h", not this.
#ifndef TESSERA_TIF_THREADS_H
#define TESSERA_TIF_THREADS_H

#ifdef __cplusplus
extern "C" {
#endif

// tif_decodethreads: strips or tiles of the current page decoded, on the
// handle's decode threads when it has more than one.  The page's pieces are
// taken in groups: group g is the pieces g, g + stride, ... (per_group of
// them: one per plane of a page with separate planes, stride the pieces of a
// plane; otherwise per_group 1).  For each group of first .. first+count-1,
// use(ctx, g, data, sizes) is called with the group's decoded bytes, as
// TIFFReadEncodedStrip / TIFFReadEncodedTile would deliver them whole.  With
// threads, use runs on the workers, for different groups at once, in no set
// order; it must only write memory of its own group.  File I/O and messages
// stay on the calling thread; messages come in group order.  The first
// group that fails to decode (or whose use returns 0) is reported and ends
// the call: 0.  1 when every group was delivered.  use sees exactly the
// groups before the first one that fails to load or decode, whatever the
// thread count; only after a use that returns 0 may later groups, already
// on other workers, have been handed over too.
typedef int (*TIFFDecodedGroupProc)(void* ctx, uint32_t group, uint8_t* const* data,
                                    const tmsize_t* sizes);
int _TIFFDecodeGroups(TIFFHandle* tif, int tiles, uint32_t first, uint32_t count,
                      uint16_t per_group, uint32_t stride, TIFFDecodedGroupProc use, void* ctx,
                      const char* module);
// Stops the decode workers and frees them (closing the handle).
void _TIFFStopDecodes(TIFFHandle* tif);

// tif_encodethreads: strips of a page encoded on worker threads and written
// in strip order by the caller's thread.  All of them run on the caller's
// thread and do nothing on a handle without worker threads.
typedef struct TIFFEncodeSink {
    uint8_t* data;
    tmsize_t size;
    tmsize_t capacity;
    int failed; // no space to hold more bytes
} TIFFEncodeSink;
// Appends the bytes to the sink; 0 (with the sink marked failed) when there
// is no space.
int _TIFFSinkAppend(TIFFEncodeSink* sink, const uint8_t* data, tmsize_t cc);
// A row handed to TIFFWriteScanline, after its strip and the strip arrays
// are known: 1 when the row went to the parallel path, 0 when the serial
// path is to take it (a strip gathered so far was then handed to the serial
// encoder first), -1 after a failure (reported once).
int _TIFFEncodeRowInParallel(TIFFHandle* tif, void* buf, uint32_t row, uint16_t sample,
                             uint32_t strip, int grows);
// A whole strip handed to TIFFWriteEncodedStrip after its checks; same
// results as above.
int _TIFFEncodeStripInParallel(TIFFHandle* tif, uint32_t strip, void* data, tmsize_t cc);
// Writes every strip in flight, in order, and hands a strip gathered row by
// row to the serial encoder, so the handle is exactly where the serial path
// would be.  With `release`, the workers' private handles go too (settings
// may change).  0 when a strip failed to be encoded or written during this
// call (reported then); a failure reported earlier does not count again.
int _TIFFSettleEncodes(TIFFHandle* tif, int release);
// The page ends: settles, releases the private handles and clears the
// page's failure; 0 when any strip of the page failed.
int _TIFFEndPageEncodes(TIFFHandle* tif);
// The page's directory is dropped: strips in flight are discarded.
void _TIFFDiscardEncodes(TIFFHandle* tif);
// The handle goes: workers stop and everything is released.
void _TIFFStopEncodes(TIFFHandle* tif);

// The handle's part: its worker pools.
typedef struct {
    // Strips encoded on worker threads (tif_encodethreads); null while the
    // handle encodes on its caller's thread alone.
    struct TIFFEncodePool* tif_encodepool;
    // Set only on a worker's private handle: encoded bytes collect here
    // instead of going to the file.
    struct TIFFEncodeSink* tif_encodesink;
    // Strips decoded on worker threads (tif_decodethreads): the count the
    // caller asked for (0 in a new handle counts as 1) and the workers,
    // null until a parallel read starts them.
    int tif_decodethreads;
    struct TIFFDecodePool* tif_decodepool;
} TIFFHandleThreads;

#ifdef __cplusplus
}
#endif

#endif // TESSERA_TIF_THREADS_H
