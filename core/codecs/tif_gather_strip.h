// What the codecs that compress a strip in one call (Deflate through
// libdeflate, tif_zip; Zstandard, tif_zstd) share: the strip being encoded
// gathers its rows for that call up to a limit, streams through the
// codec's compressor beyond it, or is done, its compressed bytes waiting in
// the raw buffer; and the rows of a strip decoded whole are handed out from
// a buffer.  The codec supplies only its compressor and decompressor calls.
// C++ only; not installed.
//
// A codec describes itself to the templates below with a type C holding
//
//   using State = ...;                   the codec's state block
//   static TIFFGatherStrip& Strip(State*);
//   static constexpr tmsize_t kGatherLimit;        the most bytes gathered
//   static constexpr const char* kEncodeModule;    where encoding reports
//   // The strip moves onto the streaming compressor, before what was
//   // gathered is fed to it.
//   static void BeginStreaming(TIFFHandle*, State*);
//   // Streams n bytes through the compressor: 1, or 0 when reported.
//   static int Stream(TIFFHandle*, State*, uint8_t* bp, tmsize_t n);
//   // A whole strip of n bytes handed over in one call (see
//   // TIFFWholeStripResult).
//   static TIFFWholeStripResult CompressWhole(TIFFHandle*, State*, uint8_t* bp, tmsize_t n);
//   // The n input bytes of a done strip, recovered from its compressed
//   // bytes into dst: false when they cannot be.
//   static bool Recover(TIFFHandle*, State*, uint8_t* dst, tmsize_t n);
//   // A done strip reopened as gathered data: the compressed bytes are
//   // dropped and the compressor starts the strip afresh.
//   static void Reopened(TIFFHandle*, State*);
//
// The calls are resolved at compile time: a row costs no indirect call.
#ifndef TESSERA_TIF_GATHER_STRIP_H
#define TESSERA_TIF_GATHER_STRIP_H

#include "tif_internal.h"

#include <string.h>

#include <algorithm>

// How the strip being encoded is made.
enum class TIFFStripMode : uint8_t {
    Gathering, // bytes collect in the gather buffer for one call
    Streaming, // bytes go through the streaming compressor as they arrive
    Done,      // the whole strip is compressed; it waits in the raw buffer
};

// Part of a codec's state block (zeroed with it).
struct TIFFGatherStrip {
    TIFFStripMode mode;
    bool in_strip; // from pre-encode to post-encode
    uint8_t* gather;
    tmsize_t gathered;
    tmsize_t gather_size;
    tmsize_t done_in; // in Done mode: input bytes the compressed strip holds
};

// What a codec did with a whole strip handed over in one call.
enum class TIFFWholeStripResult {
    Made,   // compressed: the strip is done
    Failed, // reported: the strip fails
    Gather, // not done now: the bytes are gathered like rows
    Stream, // not done now: the strip streams from here
};

// Room in the gather buffer for n more bytes, within the codec's limit.
template <typename C> bool _TIFFGatherStripRoom(TIFFHandle* tif, TIFFGatherStrip& g, tmsize_t n) {
    return _TIFFGatherRoom(tif, &g.gather, &g.gather_size, g.gathered, n, C::kGatherLimit);
}

// Moves the strip onto streaming, feeding the compressor what was
// gathered.
template <typename C> int _TIFFGatherStripStartStreaming(TIFFHandle* tif, typename C::State* sp) {
    TIFFGatherStrip& g = C::Strip(sp);
    if (g.mode == TIFFStripMode::Streaming) return 1;
    g.mode = TIFFStripMode::Streaming;
    C::BeginStreaming(tif, sp);
    const tmsize_t n = g.gathered;
    g.gathered = 0;
    return n > 0 ? C::Stream(tif, sp, g.gather, n) : 1;
}

// More data for a done strip: its input is recovered from the compressed
// bytes so the strip goes on as gathered data. The library's writers hand
// a whole strip over in one call, so this serves only other callers of the
// hooks.
template <typename C> int _TIFFGatherStripReopen(TIFFHandle* tif, typename C::State* sp) {
    TIFFGatherStrip& g = C::Strip(sp);
    if (!_TIFFGatherStripRoom<C>(tif, g, g.done_in) || !C::Recover(tif, sp, g.gather, g.done_in)) {
        TIFFReportClientError(tif->tif_clientdata, C::kEncodeModule,
                              "No space to continue a strip already compressed");
        return 0;
    }
    g.gathered = g.done_in;
    g.done_in = 0;
    g.mode = TIFFStripMode::Gathering;
    C::Reopened(tif, sp);
    return 1;
}

// Rows, and any data that does not arrive as a whole strip.
template <typename C>
int _TIFFGatherStripEncode(TIFFHandle* tif, typename C::State* sp, uint8_t* bp, tmsize_t cc) {
    TIFFGatherStrip& g = C::Strip(sp);
    // Nothing to do for empty input (zlib would report no progress).
    if (cc <= 0) return 1;
    if (g.mode == TIFFStripMode::Done && !_TIFFGatherStripReopen<C>(tif, sp)) return 0;
    if (g.mode == TIFFStripMode::Gathering) {
        if (_TIFFGatherStripRoom<C>(tif, g, cc)) {
            memcpy(g.gather + g.gathered, bp, static_cast<size_t>(cc));
            g.gathered += cc;
            return 1;
        }
        if (!_TIFFGatherStripStartStreaming<C>(tif, sp)) return 0;
    }
    return C::Stream(tif, sp, bp, cc);
}

// A whole strip or tile in one call, at the start of the strip, goes to the
// codec's one-call compressor.
template <typename C>
int _TIFFGatherStripEncodeWhole(TIFFHandle* tif, typename C::State* sp, uint8_t* bp, tmsize_t cc) {
    TIFFGatherStrip& g = C::Strip(sp);
    if (cc > 0 && g.mode == TIFFStripMode::Gathering && g.gathered == 0) {
        switch (C::CompressWhole(tif, sp, bp, cc)) {
        case TIFFWholeStripResult::Made:
            g.mode = TIFFStripMode::Done;
            g.done_in = cc;
            return 1;
        case TIFFWholeStripResult::Failed: return 0;
        case TIFFWholeStripResult::Stream:
            if (!_TIFFGatherStripStartStreaming<C>(tif, sp)) return 0;
            break;
        case TIFFWholeStripResult::Gather: break;
        }
    }
    return _TIFFGatherStripEncode<C>(tif, sp, bp, cc);
}

// Releases the gather buffer (at the codec's cleanup).
void _TIFFGatherStripFree(TIFFGatherStrip* g);

// The rows of a strip decoded whole at its first request, handed out from
// buf[pos, end) while active.  Part of a codec's state block (zeroed with
// it).
struct TIFFStripRows {
    bool fresh; // pre-decode has run and no decoder has touched the strip yet
    bool active;
    uint8_t* buf;
    uint64_t size;
    uint64_t pos;
    uint64_t end;
};

// At least `want` bytes in buf: false when memory runs out (buf is kept).
bool _TIFFStripRowsRoom(TIFFStripRows* r, uint64_t want);

// Hands out up to occ (>= 0) bytes at op: the count handed out, less than
// occ where the strip's bytes ran out.
inline uint64_t _TIFFStripRowsTake(TIFFStripRows* r, uint8_t* op, tmsize_t occ) {
    const uint64_t n = std::min<uint64_t>(r->end - r->pos, static_cast<uint64_t>(occ));
    if (n > 0) _TIFFCopyBytes(op, r->buf + r->pos, static_cast<tmsize_t>(n));
    r->pos += n;
    return n;
}

// Releases the rows buffer (at the codec's cleanup).
void _TIFFStripRowsFree(TIFFStripRows* r);

#endif // TESSERA_TIF_GATHER_STRIP_H
