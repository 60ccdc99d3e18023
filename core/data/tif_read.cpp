// Image data reading: the read check, the raw input buffer, loading a strip
// or tile into it (or pointing it into the mapped file), and the scanline,
// strip and tile readers that hand the loaded bytes to the codec's decode
// hooks.
//
// Every file is untrusted.  A strip's stored byte count is never believed
// beyond the bytes the file actually holds: a strip that claims to reach
// past the end of the file is loaded only as far as the file goes (with a
// warning), so reading a small file never allocates more than it holds.  The
// decoders themselves never write past the size they are asked for.
#include "tif_internal.h"

#include <algorithm>

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
// Strips smaller than this that follow each other in the file are loaded
// together, up to this many bytes per read: one system call per strip would
// cost more than copying the bytes.
constexpr uint64_t kReadAhead = 1u << 20;
constexpr uint64_t kInt32Max = 0x7FFFFFFFu;

// Loaded bytes are bit-reversed when the image's fill order is not the
// host's and the codec does not handle bit order itself.
bool NeedsBitReversal(const TIFFHandle* tif) {
    return !isFillOrder(tif, tif->tif_dir.td_fillorder) && !(tif->tif_flags & TIFF_NOBITREV);
}

bool UsesMap(const TIFFHandle* tif) {
    return (tif->tif_flags & TIFF_MAPPED) != 0 && tif->tif_mapbase != nullptr;
}

// Strips and tiles are decoded as parts of an image one slice deep; the
// slices of a volume would come out as the wrong rows.  (A depth of 0 puts
// nothing in another place.)
bool CheckFlat(TIFFHandle* tif, const char* module) {
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_imagedepth <= 1 && (!isTiled(tif) || td->td_tiledepth <= 1)) return true;
    if (isTiled(tif))
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Only flat images can be read, not ImageDepth %lu with "
                              "TileDepth %lu",
                              _TIFFFileName(tif), static_cast<unsigned long>(td->td_imagedepth),
                              static_cast<unsigned long>(td->td_tiledepth));
    else
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Only flat images can be read, not ImageDepth %lu",
                              _TIFFFileName(tif), static_cast<unsigned long>(td->td_imagedepth));
    return false;
}

int CheckReadable(TIFFHandle* tif, int tiles) {
    if ((tiles != 0) != isTiled(tif)) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              tiles ? "Can not read tiles from a stripped image"
                                    : "Can not read scanlines from a tiled image");
        return 0;
    }
    return 1;
}

// Bytes of the file from `offset` on: the mapped size, or the size the
// client reports.  0 when the offset lies at or beyond the end; the whole
// `want` when the size is unknown (a client without a size procedure).
uint64_t BytesAvailable(TIFFHandle* tif, uint64_t offset, uint64_t want) {
    uint64_t size;
    if (UsesMap(tif)) {
        size = tif->tif_size > 0 ? static_cast<uint64_t>(tif->tif_size) : 0;
    } else {
        // The size known since the directory was read answers most strips
        // without asking the client again.
        if (tif->tif_readsize > 0 && offset <= tif->tif_readsize &&
            want <= tif->tif_readsize - offset)
            return want;
        if (tif->tif_sizeproc == nullptr) return want;
        size = TIFFGetFileSize(tif);
        if (size == 0) return want;
    }
    if (offset >= size) return 0;
    return std::min(want, size - offset);
}

// The strip or tile's byte count as loaded: the stored count, cut to what
// the file holds behind the offset (warning when cut).  0 after reporting
// that nothing of it is in the file.
uint64_t LoadableCount(TIFFHandle* tif, uint32_t s, bool tile, const char* module) {
    const TIFFDirState* td = &tif->tif_dir;
    const uint64_t c = _TIFFStripByteCount(td, s);
    const uint64_t off = _TIFFStripOffset(td, s);
    const uint64_t avail = BytesAvailable(tif, off, c);
    if (avail == 0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Read error on %s %lu; got 0 bytes, expected %llu: its offset "
                              "%llu lies beyond the end of the file",
                              tile ? "tile" : "strip", static_cast<unsigned long>(s),
                              static_cast<unsigned long long>(c),
                              static_cast<unsigned long long>(off));
        return 0;
    }
    if (avail < c) {
        TIFFReportClientWarning(tif->tif_clientdata, module,
                                "%s %lu claims %llu bytes but the file holds only %llu of them; "
                                "reading those",
                                tile ? "Tile" : "Strip", static_cast<unsigned long>(s),
                                static_cast<unsigned long long>(c),
                                static_cast<unsigned long long>(avail));
    }
    return avail;
}

// Shared by the strip and tile byte readers; the messages differ.
tmsize_t ReadBytes(TIFFHandle* tif, uint32_t s, void* buf, tmsize_t size, const char* module,
                   bool tile) {
    assert((tif->tif_flags & TIFF_NOREADRAW) == 0);
    const TIFFDirState* td = &tif->tif_dir;
    const uint64_t off = _TIFFStripOffset(td, s);
    const uint64_t n = static_cast<uint64_t>(size);
    if (!UsesMap(tif)) {
        if (TIFFSeekFile(tif, off, SEEK_SET) != off) {
            if (tile)
                TIFFReportClientError(
                    tif->tif_clientdata, module, "Seek error at row %lu, col %lu, tile %lu",
                    static_cast<unsigned long>(tif->tif_row),
                    static_cast<unsigned long>(tif->tif_col), static_cast<unsigned long>(s));
            else
                TIFFReportClientError(
                    tif->tif_clientdata, module, "Seek error at scanline %lu, strip %lu",
                    static_cast<unsigned long>(tif->tif_row), static_cast<unsigned long>(s));
            return -1;
        }
        const tmsize_t got = TIFFReadProc(tif, buf, size);
        if (got != size) {
            const unsigned long long g = got < 0 ? 0 : static_cast<unsigned long long>(got);
            if (tile)
                TIFFReportClientError(tif->tif_clientdata, module,
                                      "Read error at row %lu, col %lu; got %llu bytes, expected "
                                      "%llu",
                                      static_cast<unsigned long>(tif->tif_row),
                                      static_cast<unsigned long>(tif->tif_col), g,
                                      static_cast<unsigned long long>(n));
            else
                TIFFReportClientError(tif->tif_clientdata, module,
                                      "Read error at scanline %lu; got %llu bytes, expected %llu",
                                      static_cast<unsigned long>(tif->tif_row), g,
                                      static_cast<unsigned long long>(n));
            return -1;
        }
        return size;
    }
    const uint64_t msize = tif->tif_size > 0 ? static_cast<uint64_t>(tif->tif_size) : 0;
    uint64_t avail;
    if (off > kInt32Max && off > msize)
        avail = 0;
    else if (off >= msize)
        avail = 0;
    else if (n <= msize - off)
        avail = n;
    else
        avail = msize - off;
    if (avail < n) {
        if (tile)
            TIFFReportClientError(
                tif->tif_clientdata, module,
                "Read error at row %lu, col %lu, tile %lu; got %llu bytes, "
                "expected %llu",
                static_cast<unsigned long>(tif->tif_row), static_cast<unsigned long>(tif->tif_col),
                static_cast<unsigned long>(s), static_cast<unsigned long long>(avail),
                static_cast<unsigned long long>(n));
        else
            TIFFReportClientError(
                tif->tif_clientdata, module,
                "Read error at scanline %lu, strip %lu; got %llu bytes, "
                "expected %llu",
                static_cast<unsigned long>(tif->tif_row), static_cast<unsigned long>(s),
                static_cast<unsigned long long>(avail), static_cast<unsigned long long>(n));
        return -1;
    }
    _TIFFCopyBytes(buf, tif->tif_mapbase + off, size);
    return size;
}

bool EnsureDecoder(TIFFHandle* tif) {
    if (tif->tif_flags & TIFF_CODERSETUP) return true;
    if (!(*tif->tif_setupdecode)(tif)) return false;
    tif->tif_flags |= TIFF_CODERSETUP;
    return true;
}

// Tiles across and down; false (after reporting) when either is 0, which
// a tile width or length of 0 or an overflowing division gives.
bool TileGrid(TIFFHandle* tif, const char* module, uint32_t* across, uint32_t* down) {
    const TIFFDirState* td = &tif->tif_dir;
    *across = td->td_tilewidth ? TIFFCeilDiv32(td->td_imagewidth, td->td_tilewidth) : 0;
    *down = td->td_tilelength ? TIFFCeilDiv32(td->td_imagelength, td->td_tilelength) : 0;
    if (*across != 0 && *down != 0) return true;
    TIFFReportClientError(tif->tif_clientdata, module,
                          "Cannot locate tiles: the image is %lux%lu with %lux%lu tiles",
                          static_cast<unsigned long>(td->td_imagewidth),
                          static_cast<unsigned long>(td->td_imagelength),
                          static_cast<unsigned long>(td->td_tilewidth),
                          static_cast<unsigned long>(td->td_tilelength));
    return false;
}

bool CheckStripsPerImage(TIFFHandle* tif, const char* module) {
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripsperimage != 0 && (isTiled(tif) || td->td_rowsperstrip != 0)) return true;
    TIFFReportClientError(tif->tif_clientdata, module,
                          "Cannot locate image data: %lu strips per image, %lu rows per strip",
                          static_cast<unsigned long>(td->td_stripsperimage),
                          static_cast<unsigned long>(td->td_rowsperstrip));
    return false;
}

void ForgetReadAhead(TIFFHandle* tif) {
    tif->tif_rawaheadoffset = 0;
    tif->tif_rawaheadcount = 0;
}

// Read-ahead is for handles only reading, with the library's own buffer and
// bytes used as stored: nothing else then writes into the buffer.
bool MayReadAhead(const TIFFHandle* tif) {
    return _TIFFIsReadOnly(tif) && (tif->tif_flags & TIFF_MYBUFFER) && !NeedsBitReversal(tif);
}

// The strip already in the buffer from an earlier read-ahead.
bool FromReadAhead(TIFFHandle* tif, uint64_t off, uint64_t c) {
    if (tif->tif_rawaheadcount <= 0 || tif->tif_rawbuf == nullptr || !MayReadAhead(tif))
        return false;
    const uint64_t first = tif->tif_rawaheadoffset;
    const uint64_t count = static_cast<uint64_t>(tif->tif_rawaheadcount);
    if (off < first || off - first > count || c > count - (off - first)) return false;
    tif->tif_rawbufoffset = static_cast<tmsize_t>(off - first);
    tif->tif_rawbufloaded = static_cast<tmsize_t>(c);
    return true;
}

// Bytes to read for strip s of c bytes: c, or more when the following
// strips lie right behind it and are small enough to come along.
uint64_t ReadAheadCount(TIFFHandle* tif, uint32_t s, uint64_t c) {
    const TIFFDirState* td = &tif->tif_dir;
    if (!MayReadAhead(tif) || c >= kReadAhead / 4) return c;
    const uint64_t off = _TIFFStripOffset(td, s);
    uint64_t end = off + c;
    for (uint32_t t = s + 1; t < td->td_nstrips; t++) {
        const uint64_t n = _TIFFStripByteCount(td, t);
        if (_TIFFStripOffset(td, t) != end || n > kReadAhead || end - off + n > kReadAhead) break;
        end += n;
    }
    // Only bytes the file holds.
    return c + BytesAvailable(tif, off + c, end - off - c);
}

// A strip or tile listed with no stored bytes cannot be decoded.  (The two
// messages have always been worded differently.)
void ReportNoStoredBytes(TIFFHandle* tif, uint32_t s, bool tile, const char* module) {
    if (tile)
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%llu: Invalid tile byte count, tile %lu", 0ULL,
                              static_cast<unsigned long>(s));
    else
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Invalid strip byte count %llu, strip %lu", 0ULL,
                              static_cast<unsigned long>(s));
}

// Points the raw buffer at a strip or tile of the mapped file, or loads it
// into the buffer.  `s` is the strip or tile number; on failure the caller
// forgets which one is loaded.
bool LoadRaw(TIFFHandle* tif, uint32_t s, bool tile, const char* module) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripoffset == nullptr) return false;
    const uint64_t stored = _TIFFStripByteCount(td, s);
    if (stored == 0) {
        ReportNoStoredBytes(tif, s, tile, module);
        return false;
    }
    if (FromReadAhead(tif, _TIFFStripOffset(td, s), stored)) return true;
    const uint64_t c = LoadableCount(tif, s, tile, module);
    if (c == 0) return false;
    if (UsesMap(tif) && !NeedsBitReversal(tif)) {
        _TIFFReleaseRawBuffer(tif);
        tif->tif_flags &= ~TIFF_MYBUFFER;
        tif->tif_rawbuf = tif->tif_mapbase + _TIFFStripOffset(td, s);
        tif->tif_rawbufsize = static_cast<tmsize_t>(c);
        tif->tif_rawbufoffset = 0;
        tif->tif_rawbufloaded = static_cast<tmsize_t>(c);
        return true;
    }
    if (c > kInt32Max) {
        TIFFReportClientError(tif->tif_clientdata, module, "Integer overflow");
        return false;
    }
    const tmsize_t cc = static_cast<tmsize_t>(c);
    if (UsesMap(tif) && !(tif->tif_flags & TIFF_MYBUFFER) && tif->tif_rawbuf >= tif->tif_mapbase &&
        tif->tif_rawbuf < tif->tif_mapbase + tif->tif_size) {
        // The buffer still points into the mapping: it is not ours to fill.
        _TIFFReleaseRawBuffer(tif);
    }
    ForgetReadAhead(tif);
    // With the strips that follow when they are small (never beyond 32 bits).
    const tmsize_t ahead = static_cast<tmsize_t>(std::min(ReadAheadCount(tif, s, c), kInt32Max));
    if (ahead > tif->tif_rawbufsize || tif->tif_rawbuf == nullptr) {
        if (!(tif->tif_flags & TIFF_MYBUFFER)) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  tile ? "Data buffer too small to hold tile %lu"
                                       : "Data buffer too small to hold strip %lu",
                                  static_cast<unsigned long>(s));
            return false;
        }
        if (!TIFFReadBufferSetup(tif, nullptr, ahead)) return false;
    }
    if (ReadBytes(tif, s, tif->tif_rawbuf, ahead, module, tile) != ahead) return false;
    tif->tif_rawbufoffset = 0;
    tif->tif_rawbufloaded = cc;
    if (ahead > cc) {
        tif->tif_rawaheadoffset = _TIFFStripOffset(td, s);
        tif->tif_rawaheadcount = ahead;
    }
    if (NeedsBitReversal(tif)) TIFFReverseBits(tif->tif_rawbuf, cc);
    return true;
}

// The decoder starts on the loaded bytes.  `sample` is the plane.
int StartDecoding(TIFFHandle* tif, uint16_t sample) {
    if (tif->tif_flags & TIFF_NOREADRAW) {
        tif->tif_rawpos = nullptr;
        tif->tif_rawcount = 0;
    } else {
        tif->tif_rawpos = tif->tif_rawbuf + tif->tif_rawbufoffset;
        tif->tif_rawcount = tif->tif_rawbufloaded;
    }
    return (*tif->tif_predecode)(tif, sample);
}

// After the whole of a strip or tile has been decoded: stored bytes the
// decoder did not need are named, since data that decodes to more than its
// strip (a decompression bomb, a wrong geometry) has been cut at the
// strip's end.  A few bytes of padding behind a datastream are normal.
void NoteLeftover(TIFFHandle* tif, const char* module, bool tile, uint32_t s) {
    constexpr tmsize_t kPadding = 16;
    if ((tif->tif_flags & TIFF_NOREADRAW) || tif->tif_rawcount <= kPadding) return;
    TIFFReportClientWarning(tif->tif_clientdata, module,
                            "%s %lu: %lld stored bytes left after its data was decoded; ignored",
                            tile ? "Tile" : "Strip", static_cast<unsigned long>(s),
                            static_cast<long long>(tif->tif_rawcount));
}

// A caller's count is -1 (all of it) or not negative.
bool BadCount(TIFFHandle* tif, tmsize_t size, const char* module) {
    if (size >= -1) return false;
    TIFFReportClientError(tif->tif_clientdata, module, "Invalid byte count %lld",
                          static_cast<long long>(size));
    return true;
}

bool NullHandle(TIFFHandle* tif, const char* module) {
    if (tif != nullptr) return false;
    TIFFReportError(module, "Null handle");
    return true;
}

bool NullBuffer(const void* buf, const char* module) {
    if (buf != nullptr) return false;
    TIFFReportError(module, "Null buffer");
    return true;
}

// TIFFBeginStrip and TIFFBeginTile up to the decoder's start: the checks,
// the decoder's set-up and the position of the strip or tile.
bool BeginChecks(TIFFHandle* tif, uint32_t s, bool tile) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripbytecount == nullptr) return false;
    if (tile) {
        static const char module[] = "TIFFFillTile";
        uint32_t across, down;
        if (!TileGrid(tif, module, &across, &down) || !CheckStripsPerImage(tif, module))
            return false;
        if (!EnsureDecoder(tif)) return false;
        tif->tif_curtile = s;
        tif->tif_col = (s % across) * td->td_tilewidth;
        tif->tif_row = ((s / across) % down) * td->td_tilelength;
    } else {
        static const char module[] = "TIFFFillStrip";
        if (!CheckStripsPerImage(tif, module)) return false;
        if (!EnsureDecoder(tif)) return false;
        tif->tif_curstrip = s;
        tif->tif_row = (s % td->td_stripsperimage) * td->td_rowsperstrip;
    }
    tif->tif_flags &= ~TIFF_BUFFORWRITE;
    return true;
}

// Reports strip or tile s beyond the directory's count, or any when the
// directory has no byte counts (`counted` false); true when it did.
bool OutOfRange(TIFFHandle* tif, uint64_t s, bool tile, const char* module, bool counted = true) {
    const uint32_t count = tif->tif_dir.td_nstrips;
    if (counted && s < count) return false;
    TIFFReportClientError(tif->tif_clientdata, module, "%lu: %s out of range, max %lu",
                          static_cast<unsigned long>(s), tile ? "Tile" : "Strip",
                          static_cast<unsigned long>(count));
    return true;
}

// TIFFFillStrip and TIFFFillTile's checks before anything is loaded.
bool FillChecks(TIFFHandle* tif, uint32_t s, bool tile, const char* module) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripbytecount == nullptr) return false;
    if (!CheckFlat(tif, module)) return false;
    return !OutOfRange(tif, s, tile, module);
}

// The bytes TIFFReadEncodedStrip delivers of `strip` for a caller's `size`
// (-1: all), after its checks; -1 after a report.  *full is the strip's
// whole size and *plane its sample plane.
tmsize_t StripRequest(TIFFHandle* tif, uint32_t strip, tmsize_t size, const char* module,
                      tmsize_t* full, uint16_t* plane) {
    TIFFDirState* td = &tif->tif_dir;
    if (!CheckReadable(tif, 0) || !CheckFlat(tif, module)) return -1;
    if (OutOfRange(tif, strip, false, module)) return -1;
    if (td->td_imagelength == 0 || td->td_rowsperstrip == 0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Cannot read strip %lu: the image has %lu rows and %lu rows per "
                              "strip",
                              static_cast<unsigned long>(strip),
                              static_cast<unsigned long>(td->td_imagelength),
                              static_cast<unsigned long>(td->td_rowsperstrip));
        return -1;
    }
    const uint32_t rps = std::min(td->td_rowsperstrip, td->td_imagelength);
    const uint32_t perplane = TIFFCeilDiv32(td->td_imagelength, rps);
    const uint32_t position = strip % perplane;
    *plane = static_cast<uint16_t>(strip / perplane);
    const auto rows = static_cast<uint32_t>(
        std::min<uint64_t>(td->td_imagelength - static_cast<uint64_t>(position) * rps, rps));
    tmsize_t stripsize = TIFFVStripSize(tif, rows);
    if (stripsize == 0) return -1;
    *full = stripsize;
    if (BadCount(tif, size, module)) return -1;
    if (size != -1 && size < stripsize) stripsize = size;
    return stripsize;
}

// The same for TIFFReadEncodedTile.
tmsize_t TileRequest(TIFFHandle* tif, uint32_t tile, tmsize_t size, const char* module,
                     tmsize_t* full, uint16_t* plane) {
    TIFFDirState* td = &tif->tif_dir;
    if (!CheckReadable(tif, 1) || !CheckFlat(tif, module)) return -1;
    if (OutOfRange(tif, tile, true, module)) return -1;
    tmsize_t tilesize = tif->tif_tilesize;
    if (tilesize <= 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "Cannot read tile %lu: tile size %lld",
                              static_cast<unsigned long>(tile), static_cast<long long>(tilesize));
        return -1;
    }
    *full = tilesize;
    if (BadCount(tif, size, module)) return -1;
    if (size != -1 && size < tilesize) tilesize = size;
    // A tile whose plane cannot be told fails to load before this is used.
    *plane = td->td_stripsperimage != 0 ? static_cast<uint16_t>(tile / td->td_stripsperimage) : 0;
    return tilesize;
}

// Decodes the strip or tile the handle has loaded and started into n bytes
// at buf, as the whole-strip and whole-tile readers deliver them; -1 after a
// report.  The decoder then stands at the strip's end (or wherever n cut it
// short); rows read next load the strip afresh.
tmsize_t DecodeLoaded(TIFFHandle* tif, bool tile, uint32_t s, uint16_t plane, uint8_t* buf,
                      tmsize_t n, bool whole, const char* module) {
    uint32_t& current = tile ? tif->tif_curtile : tif->tif_curstrip;
    const TIFFCodeMethod decode = tile ? tif->tif_decodetile : tif->tif_decodestrip;
    if ((*decode)(tif, buf, n, plane) <= 0) {
        current = kNone;
        return -1;
    }
    (*tif->tif_postdecode)(tif, buf, n);
    if (whole) NoteLeftover(tif, module, tile, s);
    current = kNone;
    return n;
}

// The stored bytes of strip or tile s for another handle to decode, as
// LoadRaw would load them (the same checks and messages; no read-ahead).
int LoadStored(TIFFHandle* tif, uint32_t s, bool tile, const char* module, TIFFStoredPiece* p,
               TIFFReserveProc reserve, void* ctx) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripoffset == nullptr) return 0;
    const uint64_t stored = _TIFFStripByteCount(td, s);
    if (stored == 0) {
        ReportNoStoredBytes(tif, s, tile, module);
        return 0;
    }
    const uint64_t c = LoadableCount(tif, s, tile, module);
    if (c == 0) return 0;
    p->reverse = NeedsBitReversal(tif) ? 1 : 0;
    if (UsesMap(tif) && !p->reverse) {
        p->data = tif->tif_mapbase + _TIFFStripOffset(td, s);
        p->count = static_cast<tmsize_t>(c);
        p->copied = 0;
        return 1;
    }
    if (c > kInt32Max) {
        TIFFReportClientError(tif->tif_clientdata, module, "Integer overflow");
        return 0;
    }
    const tmsize_t cc = static_cast<tmsize_t>(c);
    int filled = 0;
    uint8_t* dst = (*reserve)(ctx, _TIFFStripOffset(td, s), cc, &filled);
    if (dst == nullptr) return -1;
    if (!filled && ReadBytes(tif, s, dst, cc, module, tile) != cc) return 0;
    p->data = dst;
    p->count = cc;
    p->copied = 1;
    return 1;
}

// The stored bytes of strip or tile s.  The two differ on purpose: a strip
// stored with no bytes is damaged and refused, and its stored count must fit
// a signed 32-bit size whatever the caller asks for; a tile with no bytes is
// an empty (sparse) tile that reads as nothing, and only the part the caller
// asks for has to fit.
tmsize_t ReadRawPiece(TIFFHandle* tif, bool tile, uint32_t s, void* buf, tmsize_t size,
                      const char* module) {
    if (NullHandle(tif, module) || NullBuffer(buf, module)) return -1;
    TIFFDirState* td = &tif->tif_dir;
    if (!CheckReadable(tif, tile ? 1 : 0)) return -1;
    if (OutOfRange(tif, s, tile, module, td->td_stripbytecount != nullptr)) return -1;
    if (tif->tif_flags & TIFF_NOREADRAW) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Compression scheme does not support access to raw uncompressed "
                              "data");
        return -1;
    }
    uint64_t c = _TIFFStripByteCount(td, s);
    if (!tile && c == 0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%llu: Invalid strip byte count, strip %lu",
                              static_cast<unsigned long long>(c), static_cast<unsigned long>(s));
        return -1;
    }
    if (!tile && c > kInt32Max) {
        TIFFReportClientError(tif->tif_clientdata, module, "Integer overflow");
        return -1;
    }
    if (BadCount(tif, size, module)) return -1;
    if (size != -1 && static_cast<uint64_t>(size) < c) c = static_cast<uint64_t>(size);
    if (tile && c > kInt32Max) {
        TIFFReportClientError(tif->tif_clientdata, module, "Integer overflow");
        return -1;
    }
    if (tile && c == 0) return 0;
    return ReadBytes(tif, s, buf, static_cast<tmsize_t>(c), module, tile);
}

} // namespace

extern "C" {

int TIFFCheckReadable(TIFFHandle* tif, int tiles) { return CheckReadable(tif, tiles); }

tmsize_t TIFFReadStripBytes(TIFFHandle* tif, uint32_t strip, void* buf, tmsize_t size,
                            const char* module) {
    return ReadBytes(tif, strip, buf, size, module, false);
}

tmsize_t TIFFReadTileBytes(TIFFHandle* tif, uint32_t tile, void* buf, tmsize_t size,
                           const char* module) {
    return ReadBytes(tif, tile, buf, size, module, true);
}

int TIFFReadBufferSetup(TIFFHandle* tif, void* bp, tmsize_t size) {
    static const char module[] = "TIFFReadBufferSetup";
    if (NullHandle(tif, module)) return 0;
    assert((tif->tif_flags & TIFF_NOREADRAW) == 0);
    _TIFFReleaseRawBuffer(tif);
    // Whatever was loaded is gone.
    tif->tif_curstrip = kNone;
    tif->tif_curtile = kNone;
    if (bp != nullptr) {
        tif->tif_rawbufsize = size > 0 ? size : 0;
        tif->tif_rawbuf = static_cast<uint8_t*>(bp);
        tif->tif_flags &= ~TIFF_MYBUFFER;
        return 1;
    }
    tif->tif_flags |= TIFF_MYBUFFER;
    tmsize_t rounded = 0;
    if (size > 0 && size <= TIFF_TMSIZE_T_MAX - 1023) rounded = (size + 1023) / 1024 * 1024;
    tif->tif_rawbuf = rounded > 0 ? static_cast<uint8_t*>(_TIFFAlloc(rounded)) : nullptr;
    if (tif->tif_rawbuf == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "No space for data buffer at scanline %lu",
                              static_cast<unsigned long>(tif->tif_row));
        tif->tif_rawbufsize = 0;
        return 0;
    }
    tif->tif_rawbufsize = rounded;
    return 1;
}

int TIFFBeginStrip(TIFFHandle* tif, uint32_t strip) {
    if (!BeginChecks(tif, strip, false)) return 0;
    return StartDecoding(tif, static_cast<uint16_t>(strip / tif->tif_dir.td_stripsperimage));
}

int TIFFBeginTile(TIFFHandle* tif, uint32_t tile) {
    if (!BeginChecks(tif, tile, true)) return 0;
    return StartDecoding(tif, static_cast<uint16_t>(tile / tif->tif_dir.td_stripsperimage));
}

namespace {

// Loads strip or tile s and starts its decoding; the two differ only in
// their names, their current-index field and how decoding starts.
int Fill(TIFFHandle* tif, uint32_t s, bool tile) {
    const char* const module = tile ? "TIFFFillTile" : "TIFFFillStrip";
    if (NullHandle(tif, module)) return 0;
    if (!FillChecks(tif, s, tile, module)) return 0;
    // Until the data is loaded and started, nothing is current: a
    // half-filled buffer must never pass for what was there before.
    uint32_t& current = tile ? tif->tif_curtile : tif->tif_curstrip;
    current = kNone;
    if (!(tif->tif_flags & TIFF_NOREADRAW) && !LoadRaw(tif, s, tile, module)) return 0;
    if (tile ? TIFFBeginTile(tif, s) : TIFFBeginStrip(tif, s)) return 1;
    current = kNone;
    return 0;
}

} // namespace

int TIFFFillStrip(TIFFHandle* tif, uint32_t strip) { return Fill(tif, strip, false); }

int TIFFFillTile(TIFFHandle* tif, uint32_t tile) { return Fill(tif, tile, true); }

int TIFFReadScanline(TIFFHandle* tif, void* buf, uint32_t row, uint16_t sample) {
    static const char module[] = "TIFFReadScanline";
    if (NullHandle(tif, module) || NullBuffer(buf, module)) return -1;
    TIFFDirState* td = &tif->tif_dir;
    if (!CheckReadable(tif, 0) || !CheckFlat(tif, module)) return -1;
    if (row >= td->td_imagelength) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%lu: Row out of range, max %lu", static_cast<unsigned long>(row),
                              static_cast<unsigned long>(td->td_imagelength));
        return -1;
    }
    if (td->td_rowsperstrip == 0 || td->td_stripsperimage == 0 || tif->tif_scanlinesize <= 0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Cannot locate row %lu: %lu rows per strip, scanline size %lld",
                              static_cast<unsigned long>(row),
                              static_cast<unsigned long>(td->td_rowsperstrip),
                              static_cast<long long>(tif->tif_scanlinesize));
        return -1;
    }
    uint64_t strip64;
    if (td->td_planarconfig == PLANARCONFIG_SEPARATE) {
        if (sample >= td->td_samplesperpixel) {
            TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                  "%lu: Sample out of range, max %lu",
                                  static_cast<unsigned long>(sample),
                                  static_cast<unsigned long>(td->td_samplesperpixel));
            return -1;
        }
        strip64 = static_cast<uint64_t>(sample) * td->td_stripsperimage + row / td->td_rowsperstrip;
    } else {
        strip64 = row / td->td_rowsperstrip;
    }
    if (OutOfRange(tif, strip64, false, module)) return -1;
    const auto strip = static_cast<uint32_t>(strip64);
    if (strip != tif->tif_curstrip) {
        if (!TIFFFillStrip(tif, strip)) return -1;
    } else if (row < tif->tif_row) {
        // Going back: the strip's decoder starts again at its first row.
        if (!TIFFBeginStrip(tif, strip)) {
            tif->tif_curstrip = kNone;
            return -1;
        }
    }
    if (row != tif->tif_row) {
        if (!(*tif->tif_seek)(tif, row - tif->tif_row)) {
            tif->tif_curstrip = kNone;
            return -1;
        }
        tif->tif_row = row;
    }
    auto* bytes = static_cast<uint8_t*>(buf);
    const int e = (*tif->tif_decoderow)(tif, bytes, tif->tif_scanlinesize, sample);
    tif->tif_row = row + 1;
    if (e > 0) {
        (*tif->tif_postdecode)(tif, bytes, tif->tif_scanlinesize);
        const uint64_t next = static_cast<uint64_t>(row) + 1;
        if (next % td->td_rowsperstrip == 0 || next == td->td_imagelength)
            NoteLeftover(tif, module, false, strip);
        return 1;
    }
    // The decoder's state is not to be trusted after a failure: the next
    // row of this strip loads it afresh.
    tif->tif_curstrip = kNone;
    return -1;
}

tmsize_t TIFFReadEncodedStrip(TIFFHandle* tif, uint32_t strip, void* buf, tmsize_t size) {
    static const char module[] = "TIFFReadEncodedStrip";
    if (NullHandle(tif, module) || NullBuffer(buf, module)) return -1;
    tmsize_t full = 0;
    uint16_t plane = 0;
    const tmsize_t stripsize = StripRequest(tif, strip, size, module, &full, &plane);
    if (stripsize < 0) return -1;
    if (!TIFFFillStrip(tif, strip)) return -1;
    return DecodeLoaded(tif, false, strip, plane, static_cast<uint8_t*>(buf), stripsize,
                        stripsize == full, module);
}

tmsize_t TIFFReadRawStrip(TIFFHandle* tif, uint32_t strip, void* buf, tmsize_t size) {
    return ReadRawPiece(tif, false, strip, buf, size, "TIFFReadRawStrip");
}

tmsize_t TIFFReadEncodedTile(TIFFHandle* tif, uint32_t tile, void* buf, tmsize_t size) {
    static const char module[] = "TIFFReadEncodedTile";
    if (NullHandle(tif, module) || NullBuffer(buf, module)) return -1;
    tmsize_t full = 0;
    uint16_t plane = 0;
    const tmsize_t tilesize = TileRequest(tif, tile, size, module, &full, &plane);
    if (tilesize < 0) return -1;
    if (!TIFFFillTile(tif, tile)) return -1;
    return DecodeLoaded(tif, true, tile, plane, static_cast<uint8_t*>(buf), tilesize,
                        tilesize == full, module);
}

tmsize_t TIFFReadTile(TIFFHandle* tif, void* buf, uint32_t x, uint32_t y, uint32_t z,
                      uint16_t sample) {
    static const char module[] = "TIFFReadTile";
    if (NullHandle(tif, module) || NullBuffer(buf, module)) return -1;
    if (!CheckReadable(tif, 1) || !TIFFCheckTile(tif, x, y, z, sample)) return -1;
    return TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, z, sample), buf, -1);
}

tmsize_t TIFFReadRawTile(TIFFHandle* tif, uint32_t tile, void* buf, tmsize_t size) {
    return ReadRawPiece(tif, true, tile, buf, size, "TIFFReadRawTile");
}

int _TIFFLoadStoredPiece(TIFFHandle* tif, int tile, uint32_t s, tmsize_t want, TIFFStoredPiece* p,
                         TIFFReserveProc reserve, void* ctx) {
    const bool t = tile != 0;
    const char* const module = t ? "TIFFReadEncodedTile" : "TIFFReadEncodedStrip";
    const char* const fill = t ? "TIFFFillTile" : "TIFFFillStrip";
    tmsize_t full = 0;
    p->size = t ? TileRequest(tif, s, want, module, &full, &p->plane)
                : StripRequest(tif, s, want, module, &full, &p->plane);
    if (p->size < 0) return 0;
    p->whole = p->size == full ? 1 : 0;
    if (!FillChecks(tif, s, t, fill)) return 0;
    uint32_t& current = t ? tif->tif_curtile : tif->tif_curstrip;
    current = kNone;
    const int loaded = LoadStored(tif, s, t, fill, p, reserve, ctx);
    if (loaded <= 0) return loaded;
    // The decoder is set up here, where the serial reader does it, so its
    // messages come in their place; the workers' own handles start from it.
    const bool begun = BeginChecks(tif, s, t);
    current = kNone;
    return begun ? 1 : 0;
}

tmsize_t _TIFFDecodeStoredPiece(TIFFHandle* w, int tile, uint32_t s, const TIFFStoredPiece* p,
                                uint8_t* raw, uint8_t* out) {
    const bool t = tile != 0;
    if (p->reverse) TIFFReverseBits(raw, p->count);
    // The piece's bytes are lent as the raw buffer for its decoding only;
    // the handle's own buffer (and what it holds) comes back untouched.
    uint8_t* const rawbuf = w->tif_rawbuf;
    const tmsize_t rawbufsize = w->tif_rawbufsize, rawbufoffset = w->tif_rawbufoffset,
                   rawbufloaded = w->tif_rawbufloaded, rawcount = w->tif_rawcount;
    uint8_t* const rawpos = w->tif_rawpos;
    const uint32_t mine = w->tif_flags & TIFF_MYBUFFER;
    w->tif_flags &= ~TIFF_MYBUFFER;
    w->tif_rawbuf = raw;
    w->tif_rawbufsize = p->count;
    w->tif_rawbufoffset = 0;
    w->tif_rawbufloaded = p->count;
    tmsize_t n = -1;
    if (t ? TIFFBeginTile(w, s) : TIFFBeginStrip(w, s))
        n = DecodeLoaded(w, t, s, p->plane, out, p->size, p->whole != 0,
                         t ? "TIFFReadEncodedTile" : "TIFFReadEncodedStrip");
    else
        (t ? w->tif_curtile : w->tif_curstrip) = kNone;
    w->tif_rawbuf = rawbuf;
    w->tif_rawbufsize = rawbufsize;
    w->tif_rawbufoffset = rawbufoffset;
    w->tif_rawbufloaded = rawbufloaded;
    w->tif_rawpos = rawpos;
    w->tif_rawcount = rawcount;
    w->tif_flags = (w->tif_flags & ~TIFF_MYBUFFER) | mine;
    return n;
}

} // extern "C"
