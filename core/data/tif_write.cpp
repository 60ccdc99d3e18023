// Image data writing: the write check, the strip and tile arrays, the raw
// output buffer, the scanline/strip/tile writers and the placement of
// encoded bytes in the file.
//
// Placement rules that keep a file consistent whatever the calling order:
//  - A strip grows by appends at the current file position only while its
//    bytes end exactly where the last append ended and nothing else has been
//    written since (tif_appendlimit != 0).  Otherwise the bytes it already
//    has are moved to the end of the file first, so a strip is always one
//    contiguous run of bytes.
//  - A strip rewritten in its old place may not grow past its old byte count;
//    a longer rewrite moves it to the end of the file.
//  - While the last append ended at the end of the file (tif_appendlimit all
//    ones) the file position is known to be there, so the next strip placed
//    at the end costs no seek.
#include "tif_internal.h"

#include <cerrno>

#include <algorithm>

namespace {

constexpr uint64_t kSeekFailed = ~uint64_t{0};
constexpr uint64_t kNoLimit = ~uint64_t{0};
constexpr uint64_t kClassicMax = 0xFFFFFFFFu;
// Strip entries allocated when writing starts; more come as strips arrive.
constexpr uint32_t kInitialStrips = 16;
// Largest raw output buffer set up by default.
constexpr tmsize_t kMaxDefaultBuffer = tmsize_t{1} << 22;
// Strip bytes gathered for one write at the end of the file: one system call
// per 256 KiB rather than one per strip (a size that keeps the gathered bytes
// in the cache).  Appends larger than a quarter of it go straight out.
constexpr tmsize_t kGatherCapacity = tmsize_t{1} << 18;
constexpr tmsize_t kGatherLargest = kGatherCapacity / 4;

bool Separate(const TIFFHandle* tif) {
    return tif->tif_dir.td_planarconfig == PLANARCONFIG_SEPARATE;
}

// Encoded bytes are bit-reversed when the image's fill order is not the
// host's and the codec does not handle bit order itself.
bool NeedsBitReversal(const TIFFHandle* tif) {
    return !isFillOrder(tif, tif->tif_dir.td_fillorder) && !(tif->tif_flags & TIFF_NOBITREV);
}

bool EnsureBuffer(TIFFHandle* tif) {
    if ((tif->tif_flags & TIFF_BUFFERSETUP) && tif->tif_rawbuf != nullptr) return true;
    return TIFFWriteBufferSetup(tif, nullptr, -1) != 0;
}

bool EnsureCoder(TIFFHandle* tif) {
    if (tif->tif_flags & TIFF_CODERSETUP) return true;
    if (!(*tif->tif_setupencode)(tif)) return false;
    tif->tif_flags |= TIFF_CODERSETUP;
    return true;
}

void ResetRaw(TIFFHandle* tif) {
    tif->tif_rawcount = 0;
    tif->tif_rawpos = tif->tif_rawbuf;
}

// Data written row by row (or held in the raw buffer) for another strip is
// finished before a whole-strip or raw writer takes over the buffer.
bool FinishPending(TIFFHandle* tif) {
    // Strips still with the encoding threads reach the file first.
    if (!_TIFFSettleEncodes(tif, 0)) return false;
    if (!(tif->tif_flags & TIFF_POSTENCODE) &&
        !(tif->tif_rawcount > 0 && (tif->tif_flags & TIFF_BUFFORWRITE)))
        return true;
    return _TIFFEndStripData(tif) != 0;
}

// A strip index may lie at most one entry past the arrays: the arrays grow
// one entry at a time and must never be indexed beyond their end.
bool StripInReach(TIFFHandle* tif, uint32_t strip, const char* module) {
    if (strip <= tif->tif_dir.td_nstrips && tif->tif_dir.td_nstrips != 0xFFFFFFFFu) return true;
    TIFFReportClientError(tif->tif_clientdata, module, "Strip %lu out of range, max %lu",
                          static_cast<unsigned long>(strip),
                          static_cast<unsigned long>(tif->tif_dir.td_nstrips));
    return false;
}

// Strips per image after a contiguous image grew by whole strips: never fewer
// than the strips that exist, so a strip's first row stays its index times
// the rows per strip.
void RecountStripsPerImage(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    uint32_t n = TIFFCeilDiv32(td->td_imagelength, td->td_rowsperstrip);
    td->td_stripsperimage = std::max(n, td->td_nstrips);
}

bool CheckStripsPerImage(TIFFHandle* tif, const char* module) {
    if (tif->tif_dir.td_stripsperimage != 0 && tif->tif_dir.td_rowsperstrip != 0) return true;
    TIFFReportClientError(tif->tif_clientdata, module,
                          "Can not grow image to %lu rows with %lu rows per strip",
                          static_cast<unsigned long>(tif->tif_dir.td_imagelength),
                          static_cast<unsigned long>(tif->tif_dir.td_rowsperstrip));
    return false;
}

bool CheckCount(TIFFHandle* tif, tmsize_t cc, const char* module) {
    if (cc >= 0) return true;
    TIFFReportClientError(tif->tif_clientdata, module, "Invalid byte count %lld",
                          static_cast<long long>(cc));
    return false;
}

int WriteRow(TIFFHandle* tif, void* buf, uint32_t row, uint16_t sample, uint32_t strip,
             uint32_t spi);

// Strips (or tiles) a page being set up for writing has: one per plane for an
// image of no rows yet, which grows row by row.
uint64_t ChunkCount(TIFFHandle* tif) {
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_imagelength == 0 &&
        TIFFFieldSet(tif, isTiled(tif) ? FIELD_TILEDIMENSIONS : FIELD_ROWSPERSTRIP))
        return td->td_samplesperpixel;
    return isTiled(tif) ? _TIFFTileCount64(tif) : _TIFFStripCount64(tif);
}

// The strip arrays as they are laid out now: `planes` runs of `stride`
// entries (see td_stripslazy); arrays in strip order are one run.
struct Layout {
    uint32_t planes;
    uint32_t stride;
};

Layout CurrentLayout(const TIFFDirState* td) {
    if (!td->td_stripslazy) return {1, td->td_nstrips};
    if (td->td_stripsstride == 0) return {1, 0};
    return {td->td_stripsallocated / td->td_stripsstride, td->td_stripsstride};
}

// The strip whose entry sits at index `slot` of the arrays.
uint64_t StripOfSlot(const TIFFDirState* td, Layout l, uint32_t slot) {
    if (l.planes <= 1) return slot;
    return uint64_t{slot / l.stride} * td->td_stripsperimage + slot % l.stride;
}

// A run length for at least `need` entries that doubles the present one (at
// most up to `bound`, or `need` if larger), so that growth strip by strip is
// amortised.
uint64_t GrownStride(uint32_t have, uint64_t need, uint32_t bound) {
    const uint64_t doubled = std::max<uint64_t>(kInitialStrips, uint64_t{have} * 2);
    return std::max<uint64_t>(need, std::min<uint64_t>(std::max<uint64_t>(bound, need), doubled));
}

// Lengthens each of the layout's runs to `stride` entries (the new ones 0),
// keeping every entry.  Each array is stored back the moment its
// reallocation succeeds, so the directory always holds the live block of
// each and frees it exactly once; the layout changes only when both
// succeeded.
bool Widen(TIFFHandle* tif, Layout l, uint64_t stride) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripoffset == nullptr || td->td_stripbytecount == nullptr) return false;
    if (stride <= l.stride) return true;
    const uint64_t total = uint64_t{l.planes} * stride;
    if (total == 0 || total > 0xFFFFFFFFu) return false;
    const auto n = static_cast<tmsize_t>(total);
    auto* offsets = static_cast<uint64_t*>(
        _TIFFCheckRealloc(tif, td->td_stripoffset, n, 8, "strip offsets array"));
    if (offsets == nullptr) return false;
    td->td_stripoffset = offsets;
    auto* counts = static_cast<uint64_t*>(
        _TIFFCheckRealloc(tif, td->td_stripbytecount, n, 8, "strip byte counts array"));
    if (counts == nullptr) return false;
    td->td_stripbytecount = counts;
    // The runs move up from the last one down, so none is overwritten before
    // it has moved.
    const uint64_t added = stride - l.stride;
    for (uint64_t p = l.planes; p-- > 0;) {
        for (uint64_t* a : {offsets, counts}) {
            if (p > 0) memmove(a + p * stride, a + p * l.stride, uint64_t{l.stride} * 8);
            _TIFFFillBytes(a + p * stride + l.stride, 0, static_cast<tmsize_t>(added * 8));
        }
    }
    td->td_stripslazy = 1;
    td->td_stripsstride = static_cast<uint32_t>(stride);
    td->td_stripsallocated = static_cast<uint32_t>(total);
    return true;
}

// Lays the arrays out in strip order holding at least the first `count`
// strips.  Only a layout that does not match the page (its planar
// configuration changed after the arrays were set up) is copied over.
bool InStripOrder(TIFFHandle* tif, uint32_t count) {
    TIFFDirState* td = &tif->tif_dir;
    const Layout l = CurrentLayout(td);
    if (l.planes <= 1) return l.stride >= count || Widen(tif, l, count);
    const uint32_t spi = td->td_stripsperimage;
    if (spi != 0 && l.stride <= spi && uint64_t{l.planes} * spi >= count)
        return Widen(tif, l, spi); // runs of spi entries are strip order
    auto* offsets = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, static_cast<tmsize_t>(count), 8, "strip offsets array"));
    auto* counts = offsets == nullptr
                       ? nullptr
                       : static_cast<uint64_t*>(_TIFFCheckMalloc(tif, static_cast<tmsize_t>(count),
                                                                 8, "strip byte counts array"));
    if (counts == nullptr) {
        _TIFFFree(offsets);
        return false;
    }
    _TIFFFillBytes(offsets, 0, static_cast<tmsize_t>(count) * 8);
    _TIFFFillBytes(counts, 0, static_cast<tmsize_t>(count) * 8);
    for (uint32_t slot = 0; slot < td->td_stripsallocated; ++slot) {
        const uint64_t strip = StripOfSlot(td, l, slot);
        if (strip >= count) continue;
        offsets[strip] = td->td_stripoffset[slot];
        counts[strip] = td->td_stripbytecount[slot];
    }
    _TIFFFree(td->td_stripoffset);
    _TIFFFree(td->td_stripbytecount);
    td->td_stripoffset = offsets;
    td->td_stripbytecount = counts;
    td->td_stripslazy = 1;
    td->td_stripsstride = td->td_stripsallocated = count;
    return true;
}

// Makes the arrays hold an entry for strip `strip`: its plane's run grows,
// the other planes' runs with it, but no run needs entries for strips of its
// plane that were never reached.
bool HoldStrip(TIFFHandle* tif, uint32_t strip) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripoffset == nullptr || td->td_stripbytecount == nullptr) return false;
    if (_TIFFStripSlot(td, strip) != UINT32_MAX) return true;
    const Layout l = CurrentLayout(td);
    if (l.planes <= 1)
        return Widen(tif, l, GrownStride(l.stride, uint64_t{strip} + 1, td->td_nstrips));
    const uint32_t spi = td->td_stripsperimage;
    if (spi == 0 || strip / spi >= l.planes) return InStripOrder(tif, strip + 1);
    return Widen(tif, l, GrownStride(l.stride, uint64_t{strip % spi} + 1, spi));
}

// Makes the arrays reach strip `strip` before it is read or written.
bool ReachStrip(TIFFHandle* tif, uint32_t strip, const char* module) {
    if (HoldStrip(tif, strip)) return true;
    TIFFReportClientError(tif->tif_clientdata, module, "No space to expand strip arrays");
    return false;
}

// The entries of a strip ReachStrip has made the arrays hold.
uint64_t& OffsetOf(TIFFDirState* td, uint32_t strip) {
    const uint32_t slot = _TIFFStripSlot(td, strip);
    assert(slot != UINT32_MAX);
    return td->td_stripoffset[slot];
}
uint64_t& ByteCountOf(TIFFDirState* td, uint32_t strip) {
    const uint32_t slot = _TIFFStripSlot(td, strip);
    assert(slot != UINT32_MAX);
    return td->td_stripbytecount[slot];
}

// Records the rows image data has now been written for.
void NoteRowsWritten(TIFFHandle* tif, uint64_t end) {
    TIFFDirState* td = &tif->tif_dir;
    end = std::min<uint64_t>(end, 0xFFFFFFFFu);
    if (end > td->td_rowswritten) td->td_rowswritten = static_cast<uint32_t>(end);
}

// The image's last row of its last plane, in an image whose length is set
// (a growing image has no last row until its directory is written).
bool LastRow(const TIFFHandle* tif, uint32_t row, uint16_t sample, bool grows) {
    const TIFFDirState* td = &tif->tif_dir;
    if (grows || uint64_t{row} + 1 != td->td_imagelength) return false;
    return !Separate(tif) || uint32_t{sample} + 1 >= td->td_samplesperpixel;
}

// A whole strip covers the rows up to the end of its band in its plane.
void NoteStripWritten(TIFFHandle* tif, uint32_t strip) {
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripsperimage == 0) return;
    NoteRowsWritten(tif, (uint64_t{strip % td->td_stripsperimage} + 1) * td->td_rowsperstrip);
}

// Strip or tile entries a page without any data may still describe in full.
constexpr uint32_t kLargestEmptyTable = 65536;

void WarnLowered(TIFFHandle* tif, const char* module, uint32_t rows) {
    TIFFReportClientWarning(tif->tif_clientdata, module,
                            "%s: Only %lu of %lu rows were written; ImageLength lowered to %lu",
                            tif->tif_name, static_cast<unsigned long>(rows),
                            static_cast<unsigned long>(tif->tif_dir.td_imagelength),
                            static_cast<unsigned long>(rows));
    tif->tif_dir.td_imagelength = rows;
}

// A page ends: when its last rows never arrived, its strip (or tile) count
// and ImageLength are lowered to the rows written, so the directory carries
// no entries for bands of rows that were never written (a wrong ImageLength
// must not fill the file with empty entries).  Every entry that holds bytes
// stays; a page of an unusual layout is left as it is.
void TrimUnwrittenRows(TIFFHandle* tif, const char* module) {
    TIFFDirState* td = &tif->tif_dir;
    const uint32_t planes = Separate(tif) ? td->td_samplesperpixel : 1;
    const uint32_t per_plane = td->td_stripsperimage;
    if (planes == 0 || uint64_t{per_plane} * planes != td->td_nstrips) return;
    // A band is one strip, or one row of tiles across the image.
    uint64_t band_height, per_band;
    if (isTiled(tif)) {
        if (td->td_tilewidth == 0 || td->td_tilelength == 0 || td->td_imagedepth > 1 ||
            td->td_tiledepth > 1)
            return;
        band_height = td->td_tilelength;
        per_band = (uint64_t{td->td_imagewidth} + td->td_tilewidth - 1) / td->td_tilewidth;
    } else {
        band_height = td->td_rowsperstrip;
        per_band = 1;
    }
    if (band_height == 0 || per_band == 0) return;
    const uint32_t rows = std::min(td->td_rowswritten, td->td_imagelength);
    const uint64_t counted = (rows + band_height - 1) / band_height;
    uint64_t bands = counted;
    // Entries that got bytes without rows being counted for them (a codec's
    // closing bytes for a strip whose first row was refused, a raw write)
    // stay, with the whole band they cover.
    const Layout l = CurrentLayout(td);
    const uint32_t held = _TIFFStripEntries(td);
    for (uint32_t slot = 0; slot < held; ++slot) {
        const uint64_t strip = StripOfSlot(td, l, slot);
        if (td->td_stripbytecount[slot] != 0 && strip < td->td_nstrips)
            bands = std::max(bands, strip % per_plane / per_band + 1);
    }
    uint32_t new_length = rows;
    if (bands > counted)
        new_length =
            static_cast<uint32_t>(std::min<uint64_t>(td->td_imagelength, bands * band_height));
    const uint64_t keep = bands * per_band;
    if (keep > per_plane) return;
    if (keep == per_plane) {
        // Only the last band is short: the entries stay, ImageLength drops.
        if (new_length < td->td_imagelength) WarnLowered(tif, module, new_length);
        return;
    }
    // The entries kept go into strip order, plane p's from p * keep on.  The
    // arrays first hold room for all of them; every entry then moves down or
    // stays, so ascending order reads each before it is overwritten.
    if (l.planes != 1 && l.planes != planes) return; // left for the arrays to be filled out
    if (keep > 0 && !Widen(tif, l, l.planes == 1 ? planes * keep : keep)) return;
    for (uint64_t p = 0; p < planes; ++p) {
        for (uint64_t k = 0; k < keep; ++k) {
            const uint32_t from = _TIFFStripSlot(td, static_cast<uint32_t>(p * per_plane + k));
            const uint64_t to = p * keep + k;
            td->td_stripoffset[to] = from != UINT32_MAX ? td->td_stripoffset[from] : 0;
            td->td_stripbytecount[to] = from != UINT32_MAX ? td->td_stripbytecount[from] : 0;
        }
    }
    const uint32_t now_held = _TIFFStripEntries(td);
    for (uint64_t k = planes * keep; k < now_held; ++k) {
        td->td_stripoffset[k] = 0;
        td->td_stripbytecount[k] = 0;
    }
    if (new_length < td->td_imagelength) WarnLowered(tif, module, new_length);
    td->td_stripsperimage = static_cast<uint32_t>(keep);
    td->td_nstrips = static_cast<uint32_t>(keep * planes);
    // Runs of `keep` entries: strip order.
    td->td_stripsstride = static_cast<uint32_t>(keep);
    td->td_stripsallocated = td->td_nstrips;
    if (td->td_nstrips == 0) {
        // Nothing to describe: the page keeps its other tags, without strips.
        TIFFClrFieldBit(tif, FIELD_STRIPOFFSETS);
        TIFFClrFieldBit(tif, FIELD_STRIPBYTECOUNTS);
    }
    tif->tif_flags |= TIFF_DIRTYSTRIP;
}

// The first row of strip or tile k in its plane; 0 when the layout is not
// known yet.
uint32_t FirstRowOf(const TIFFHandle* tif, uint32_t k) {
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripsperimage == 0) return 0;
    const uint64_t in_plane = k % td->td_stripsperimage;
    uint64_t row;
    if (isTiled(tif)) {
        if (td->td_tilewidth == 0) return 0;
        const uint64_t across =
            (uint64_t{td->td_imagewidth} + td->td_tilewidth - 1) / td->td_tilewidth;
        row = across == 0 ? 0 : in_plane / across * td->td_tilelength;
    } else {
        row = in_plane * td->td_rowsperstrip;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(row, 0xFFFFFFFFu));
}

// A tile covers the rows down to the end of its row of tiles in its plane.
void NoteTileWritten(TIFFHandle* tif, uint32_t tile) {
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripsperimage == 0 || td->td_tilewidth == 0) return;
    const uint64_t across = (uint64_t{td->td_imagewidth} + td->td_tilewidth - 1) / td->td_tilewidth;
    if (across == 0) return;
    const uint64_t band = (tile % td->td_stripsperimage) / across;
    NoteRowsWritten(tif, (band + 1) * td->td_tilelength);
}

// The checks shared by the whole-strip writers. An index one past the last
// strip grows a contiguous image by one strip.
bool PrepareStripWrite(TIFFHandle* tif, uint32_t strip, tmsize_t cc, const char* module) {
    TIFFDirState* td = &tif->tif_dir;
    if (!(tif->tif_flags & TIFF_BEENWRITING) && !TIFFWriteCheck(tif, 0, module)) return false;
    if (!CheckCount(tif, cc, module)) return false;
    if (strip >= td->td_nstrips) {
        if (Separate(tif)) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "Can not grow image by strips when using separate planes");
            return false;
        }
        if (!StripInReach(tif, strip, module)) return false;
        if (!TIFFGrowStrips(tif, module)) return false;
        RecountStripsPerImage(tif);
    }
    return CheckStripsPerImage(tif, module);
}

// Encodes a whole strip or tile from the caller's buffer and appends the
// result to it. The encoder is looked up only after the pre-encode hook,
// which may install another.
tmsize_t EncodeAndAppend(TIFFHandle* tif, bool tile, uint32_t strip, uint16_t sample, void* data,
                         tmsize_t cc) {
    tif->tif_flags &= ~TIFF_POSTENCODE;
    if (!(*tif->tif_preencode)(tif, sample)) return -1;
    auto* bytes = static_cast<uint8_t*>(data);
    (*tif->tif_postdecode)(tif, bytes, cc);
    const TIFFCodeMethod encode = tile ? tif->tif_encodetile : tif->tif_encodestrip;
    const int status = (*encode)(tif, bytes, cc, sample);
    if (status <= 0) {
        // A failed encoding leaves nothing behind to be flushed later.
        ResetRaw(tif);
        return status == 0 ? 0 : -1;
    }
    if (!(*tif->tif_postencode)(tif)) {
        ResetRaw(tif);
        return -1;
    }
    if (NeedsBitReversal(tif)) TIFFReverseBits(tif->tif_rawbuf, tif->tif_rawcount);
    const bool ok =
        tif->tif_rawcount <= 0 || TIFFAppendToStrip(tif, strip, tif->tif_rawbuf, tif->tif_rawcount);
    ResetRaw(tif);
    return ok ? cc : -1;
}

// Moves the bytes strip `strip` already holds to the end of the file so that
// the next append can continue it there.  The old bytes stay where they were
// until the copy is complete, so a failure loses nothing.
bool RelocateStrip(TIFFHandle* tif, uint32_t strip) {
    static const char module[] = "TIFFAppendToStrip";
    TIFFDirState* td = &tif->tif_dir;
    const uint64_t old = OffsetOf(td, strip);
    const uint64_t n = ByteCountOf(td, strip);
    tif->tif_appendlimit = 0;
    const uint64_t pos = TIFFSeekFile(tif, 0, SEEK_END);
    if (pos == kSeekFailed) {
        TIFFReportClientError(tif->tif_clientdata, module, "Seek error at scanline %lu",
                              static_cast<unsigned long>(tif->tif_row));
        return false;
    }
    const uint64_t limit = _TIFFIsBigTIFF(tif) ? ~uint64_t{0} : kClassicMax;
    if (pos > limit || n > limit - pos) {
        TIFFReportClientError(tif->tif_clientdata, module, "Maximum TIFF file size exceeded");
        return false;
    }
    if (n > 0) {
        const tmsize_t chunk = static_cast<tmsize_t>(std::min<uint64_t>(n, 65536));
        auto* buf = static_cast<uint8_t*>(_TIFFAlloc(chunk));
        if (buf == nullptr) {
            TIFFReportClientError(tif->tif_clientdata, module, "No space to move strip %lu",
                                  static_cast<unsigned long>(strip));
            return false;
        }
        bool ok = true;
        errno = 0;
        for (uint64_t done = 0; ok && done < n;) {
            const tmsize_t k = static_cast<tmsize_t>(std::min<uint64_t>(n - done, chunk));
            ok = TIFFSeekFile(tif, old + done, SEEK_SET) == old + done &&
                 TIFFReadProc(tif, buf, k) == k &&
                 TIFFSeekFile(tif, pos + done, SEEK_SET) == pos + done &&
                 TIFFWriteProc(tif, buf, k) == k;
            done += static_cast<uint64_t>(k);
        }
        _TIFFFree(buf);
        if (!ok) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "I/O error moving strip %lu to the end of the file%s",
                                  static_cast<unsigned long>(strip), _TIFFIOReason(errno));
            return false;
        }
    }
    OffsetOf(td, strip) = pos;
    tif->tif_flags |= TIFF_DIRTYSTRIP;
    tif->tif_curoffset = pos + n;
    tif->tif_appendlimit = kNoLimit;
    tif->tif_appendend = pos + n;
    return true;
}

// The caller has handed over the image's last row, strip or tile: nothing
// follows to share a write with the gathered bytes, so they go to the file
// now and a failure is reported by the call that completed the image.
bool WriteGatheredAtImageEnd(TIFFHandle* tif, bool image_end) {
    return !image_end || tif->tif_gathered == 0 || _TIFFWriteGathered(tif);
}

enum class GatherResult { Gathered, WriteNow, Failed };

// Appends of this size may be gathered on this handle.
bool GatherSize(const TIFFHandle* tif, tmsize_t cc) {
    return cc > 0 && cc <= kGatherLargest && !(tif->tif_flags & TIFF_NOGATHER);
}

// Keeps a small append at the end of the file (`limit` all ones: the file
// position stands behind the bytes gathered so far) for a later write of
// many strips at once.  Failed: the bytes gathered before could not be
// written (reported, and their strips cleared).
GatherResult Gather(TIFFHandle* tif, uint64_t limit, const uint8_t* data, tmsize_t cc) {
    if (limit != kNoLimit || !GatherSize(tif, cc)) return GatherResult::WriteNow;
    if (tif->tif_gathered > kGatherCapacity - cc && !_TIFFWriteGathered(tif))
        return GatherResult::Failed;
    if (tif->tif_gatherbuf == nullptr &&
        (tif->tif_gatherbuf = static_cast<uint8_t*>(_TIFFAlloc(kGatherCapacity))) == nullptr)
        return GatherResult::WriteNow; // no room to gather: each strip is written on its own
    if (tif->tif_gathered == 0) tif->tif_gatheroff = tif->tif_curoffset;
    _TIFFCopyBytes(tif->tif_gatherbuf + tif->tif_gathered, data, cc);
    tif->tif_gathered += cc;
    return GatherResult::Gathered;
}

} // namespace

extern "C" {

int TIFFWriteCheck(TIFFHandle* tif, int tiles, const char* module) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFWriteCheck", 0);
    TIFFDirState* td = &tif->tif_dir;
    if (_TIFFIsReadOnly(tif)) {
        TIFFReportClientError(tif->tif_clientdata, module, "File not open for writing");
        return 0;
    }
    if ((tiles != 0) != isTiled(tif)) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              tiles ? "Can not write tiles to a stripped image"
                                    : "Can not write scanlines to a tiled image");
        return 0;
    }
    if (!TIFFFieldSet(tif, FIELD_IMAGEDIMENSIONS) || td->td_imagewidth == 0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Must set \"ImageWidth\" before writing data");
        return 0;
    }
    if (!TIFFFieldSet(tif, FIELD_PLANARCONFIG)) {
        // Unset means contiguous, as the format defines it; the value is set
        // without the field bit, so the directory gets no entry for it.
        td->td_planarconfig = PLANARCONFIG_CONTIG;
    }
    if (!isTiled(tif) && td->td_rowsperstrip == 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "Zero \"RowsPerStrip\" is not allowed");
        return 0;
    }
    // Strips and tiles are laid out for images one slice deep; a volume
    // written with that geometry would not be the volume its tags describe.
    if (isTiled(tif) && (td->td_imagedepth != 1 || td->td_tiledepth != 1)) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Only flat images can be written, not ImageDepth %lu with "
                              "TileDepth %lu",
                              tif->tif_name, static_cast<unsigned long>(td->td_imagedepth),
                              static_cast<unsigned long>(td->td_tiledepth));
        return 0;
    }
    if (td->td_imagedepth != 1) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Only flat images can be written, not ImageDepth %lu",
                              tif->tif_name, static_cast<unsigned long>(td->td_imagedepth));
        return 0;
    }
    // Both arrays or neither: a directory left with one of them is set up anew.
    if (td->td_stripoffset == nullptr || td->td_stripbytecount == nullptr) {
        // Strip numbers, and the count a directory stores, are 32 bits wide.
        const uint64_t count = ChunkCount(tif);
        if (count > 0xFFFFFFFFu) {
            td->td_nstrips = 0;
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "%s: %s%llu %s are too many for one image (at most 4294967295)",
                                  tif->tif_name, count == UINT64_MAX ? "over " : "",
                                  static_cast<unsigned long long>(count),
                                  isTiled(tif) ? "tiles" : "strips");
            return 0;
        }
        if (!TIFFSetupStrips(tif)) {
            td->td_nstrips = 0;
            TIFFReportClientError(tif->tif_clientdata, module, "No space for %s arrays",
                                  isTiled(tif) ? "tile" : "strip");
            return 0;
        }
    }
    // A size of 0 from the 64-bit forms is a description with nothing to
    // write; the narrowing forms report an overflow themselves.
    if (TIFFScanlineSize64(tif) == 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "Zero scanline size");
        return 0;
    }
    if (isTiled(tif)) {
        if (TIFFTileSize64(tif) == 0) {
            TIFFReportClientError(tif->tif_clientdata, module, "Zero tile size");
            return 0;
        }
        tif->tif_tilesize = TIFFTileSize(tif);
        if (tif->tif_tilesize == 0) return 0;
    } else {
        tif->tif_tilesize = -1;
    }
    tif->tif_scanlinesize = TIFFScanlineSize(tif);
    if (tif->tif_scanlinesize == 0) return 0;
    tif->tif_flags |= TIFF_BEENWRITING;
    return 1;
}

int TIFFSetupStrips(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    const uint64_t wanted = ChunkCount(tif);
    const uint32_t count = wanted <= 0xFFFFFFFFu ? static_cast<uint32_t>(wanted) : 0;
    // Whatever arrays are there go first, so the directory never owns a
    // stray block or one array without the other.
    _TIFFFree(td->td_stripoffset);
    _TIFFFree(td->td_stripbytecount);
    td->td_stripoffset = nullptr;
    td->td_stripbytecount = nullptr;
    td->td_nstrips = 0;
    td->td_stripslazy = 0;
    td->td_stripsallocated = 0;
    td->td_stripsstride = 0;
    td->td_rowswritten = 0;
    if (count == 0) return 0;
    // Only a few entries of each plane up front: the arrays grow with the
    // strips that are actually written, so a claimed size no data backs
    // costs nothing.
    const uint32_t planes =
        td->td_planarconfig == PLANARCONFIG_SEPARATE && td->td_samplesperpixel != 0
            ? td->td_samplesperpixel
            : 1;
    const uint32_t stride =
        std::min<uint32_t>(count / planes, std::max<uint32_t>(1, kInitialStrips / planes));
    const uint32_t initial = planes * stride;
    auto* offsets = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, static_cast<tmsize_t>(initial), 8, "strip offsets array"));
    auto* counts = offsets == nullptr
                       ? nullptr
                       : static_cast<uint64_t*>(_TIFFCheckMalloc(
                             tif, static_cast<tmsize_t>(initial), 8, "strip byte counts array"));
    if (offsets == nullptr || counts == nullptr) {
        _TIFFFree(offsets);
        return 0;
    }
    _TIFFFillBytes(offsets, 0, static_cast<tmsize_t>(initial) * 8);
    _TIFFFillBytes(counts, 0, static_cast<tmsize_t>(initial) * 8);
    td->td_stripoffset = offsets;
    td->td_stripbytecount = counts;
    td->td_stripslazy = 1;
    td->td_stripsallocated = initial;
    td->td_stripsstride = stride;
    td->td_nstrips = count;
    td->td_stripsperimage = count / planes;
    TIFFSetFieldBit(tif, FIELD_STRIPOFFSETS);
    TIFFSetFieldBit(tif, FIELD_STRIPBYTECOUNTS);
    return 1;
}

int TIFFGrowStrips(TIFFHandle* tif, const char* module) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_planarconfig == PLANARCONFIG_SEPARATE) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Can not grow image by strips when using separate planes");
        return 0;
    }
    if (td->td_nstrips == 0xFFFFFFFFu || td->td_stripoffset == nullptr ||
        td->td_stripbytecount == nullptr) {
        td->td_nstrips = 0;
        TIFFReportClientError(tif->tif_clientdata, module, "No space to expand strip arrays");
        return 0;
    }
    const uint32_t n = td->td_nstrips + 1;
    if (!HoldStrip(tif, n - 1)) {
        td->td_nstrips = 0;
        TIFFReportClientError(tif->tif_clientdata, module, "No space to expand strip arrays");
        return 0;
    }
    td->td_nstrips = n;
    OffsetOf(td, n - 1) = 0;
    ByteCountOf(td, n - 1) = 0;
    tif->tif_flags |= TIFF_DIRTYDIR;
    return 1;
}

uint32_t _TIFFStripEntries(const TIFFDirState* td) {
    return td->td_stripslazy ? td->td_stripsallocated : td->td_nstrips;
}

int _TIFFReserveStrips(TIFFHandle* tif, uint32_t count, const char* module) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripoffset == nullptr || td->td_stripbytecount == nullptr) return 1; // none to fill
    if (count == 0 || InStripOrder(tif, count)) return 1;
    TIFFReportClientError(tif->tif_clientdata, module, "No space for %s arrays",
                          isTiled(tif) ? "tile" : "strip");
    return 0;
}

int _TIFFFinishStripArrays(TIFFHandle* tif, const char* module) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripoffset == nullptr || td->td_stripbytecount == nullptr) return 1;
    // A page without data keeps its full description while that is small.
    if (td->td_stripslazy && td->td_stripsperimage != 0 &&
        (td->td_rowswritten != 0 || td->td_nstrips > kLargestEmptyTable))
        TrimUnwrittenRows(tif, module);
    return _TIFFReserveStrips(tif, td->td_nstrips, module);
}

int TIFFWriteBufferSetup(TIFFHandle* tif, void* bp, tmsize_t size) {
    static const char module[] = "TIFFWriteBufferSetup";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    _TIFFReleaseRawBuffer(tif);
    // Any size below 1 asks for the default: a buffer of no room would leave
    // the codecs nowhere to put a byte.
    if (size < 1) {
        // The codecs hand the buffer on whenever it fills, so a strip claimed
        // to be huge (one strip for a whole tall image) needs no buffer of
        // its size before its rows even arrive.
        const uint64_t want = isTiled(tif)
                                  ? static_cast<uint64_t>(std::max<tmsize_t>(tif->tif_tilesize, 0))
                                  : TIFFStripSize64(tif);
        size = static_cast<tmsize_t>(
            std::clamp<uint64_t>(want, 8192, static_cast<uint64_t>(kMaxDefaultBuffer)));
        bp = nullptr;
    }
    if (bp == nullptr) {
        bp = _TIFFAlloc(size);
        if (bp == nullptr) {
            TIFFReportClientError(tif->tif_clientdata, module, "No space for output buffer");
            return 0;
        }
        tif->tif_flags |= TIFF_MYBUFFER;
    } else {
        tif->tif_flags &= ~TIFF_MYBUFFER;
    }
    tif->tif_rawbuf = static_cast<uint8_t*>(bp);
    tif->tif_rawbufsize = size;
    ResetRaw(tif);
    tif->tif_flags |= TIFF_BUFFERSETUP;
    return 1;
}

void TIFFSetWriteOffset(TIFFHandle* tif, uint64_t off) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFSetWriteOffset", );
    tif->tif_curoffset = off;
    // The caller has moved the append position; the file position is not
    // known to be there, so the next append seeks.
    tif->tif_appendlimit = 0;
}

int TIFFAppendToStrip(TIFFHandle* tif, uint32_t strip, uint8_t* data, tmsize_t cc) {
    static const char module[] = "TIFFAppendToStrip";
    TIFFDirState* td = &tif->tif_dir;
    if (strip >= td->td_nstrips || td->td_stripoffset == nullptr ||
        td->td_stripbytecount == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "Strip %lu out of range, max %lu",
                              static_cast<unsigned long>(strip),
                              static_cast<unsigned long>(td->td_nstrips));
        return 0;
    }
    if (cc < 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "Invalid byte count %lld",
                              static_cast<long long>(cc));
        return 0;
    }
    if (!ReachStrip(tif, strip, module)) return 0;
    const uint32_t slot = _TIFFStripSlot(td, strip);
    uint64_t* off = td->td_stripoffset + slot;
    uint64_t* cnt = td->td_stripbytecount + slot;
    const uint64_t ucc = static_cast<uint64_t>(cc);
    uint64_t old_bytecount;
    uint64_t limit;
    if (*off == 0 || tif->tif_curoffset == 0) {
        // A new placement.
        const bool at_file_end = tif->tif_appendlimit == kNoLimit;
        tif->tif_appendlimit = 0;
        if (*off != 0 && *cnt != 0 && *cnt >= ucc) {
            // The strip is rewritten in its old place, and may not outgrow it.
            if (TIFFSeekFile(tif, *off, SEEK_SET) != *off) {
                TIFFReportClientError(tif->tif_clientdata, module, "Seek error at scanline %lu",
                                      static_cast<unsigned long>(tif->tif_row));
                return 0;
            }
            limit = *off + *cnt;
        } else {
            // A strip that follows the previous append at the end of the file
            // needs no seek: the file position is already there.
            const uint64_t pos = at_file_end ? tif->tif_appendend : TIFFSeekFile(tif, 0, SEEK_END);
            if (pos == kSeekFailed) {
                TIFFReportClientError(tif->tif_clientdata, module, "Seek error at scanline %lu",
                                      static_cast<unsigned long>(tif->tif_row));
                return 0;
            }
            *off = pos;
            tif->tif_flags |= TIFF_DIRTYSTRIP;
            limit = kNoLimit;
        }
        tif->tif_curoffset = *off;
        old_bytecount = *cnt;
        *cnt = 0;
    } else {
        // The bytes continue the strip.  That is only safe at the strip's own
        // end, with the file position known to be there and room behind it.
        old_bytecount = ~uint64_t{0};
        const bool at_end = tif->tif_appendlimit != 0 && tif->tif_curoffset == *off + *cnt &&
                            (tif->tif_appendlimit == kNoLimit ||
                             (tif->tif_appendlimit >= tif->tif_curoffset &&
                              ucc <= tif->tif_appendlimit - tif->tif_curoffset));
        if (!at_end && !RelocateStrip(tif, strip)) return 0;
        limit = tif->tif_appendlimit;
    }
    uint64_t newend = tif->tif_curoffset + ucc;
    if (!_TIFFIsBigTIFF(tif)) newend &= kClassicMax;
    if (newend < tif->tif_curoffset || newend < ucc) {
        tif->tif_appendlimit = 0;
        TIFFReportClientError(tif->tif_clientdata, module, "Maximum TIFF file size exceeded");
        return 0;
    }
    const GatherResult gathered = Gather(tif, limit, data, cc);
    if (gathered == GatherResult::Failed) return 0;
    if (gathered == GatherResult::WriteNow) {
        errno = 0;
        if (TIFFWriteProc(tif, data, cc) != cc) {
            const int err = errno;
            tif->tif_appendlimit = 0;
            TIFFReportClientError(tif->tif_clientdata, module, "Write error at scanline %lu%s",
                                  static_cast<unsigned long>(tif->tif_row), _TIFFIOReason(err));
            return 0;
        }
    }
    tif->tif_curoffset = newend;
    tif->tif_appendlimit = limit;
    if (limit == kNoLimit) tif->tif_appendend = newend;
    *cnt += ucc;
    if (*cnt != old_bytecount) tif->tif_flags |= TIFF_DIRTYSTRIP;
    if (tif->tif_gathered >= kGatherCapacity) return _TIFFWriteGathered(tif);
    return 1;
}

int _TIFFAppendGathers(const TIFFHandle* tif, uint32_t strip, tmsize_t cc) {
    if (tif->tif_appendlimit != kNoLimit || !GatherSize(tif, cc) ||
        tif->tif_encodesink != nullptr || NeedsBitReversal(tif))
        return 0;
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripoffset == nullptr || td->td_stripbytecount == nullptr ||
        strip >= td->td_nstrips)
        return 0;
    const uint64_t off = _TIFFStripOffset(td, strip);
    const uint64_t cnt = _TIFFStripByteCount(td, strip);
    // The placement TIFFAppendToStrip makes: a new one at the end of the
    // file (not a rewrite in the strip's old place), or the strip's own end.
    if (off == 0 || tif->tif_curoffset == 0) return !(off != 0 && cnt >= static_cast<uint64_t>(cc));
    return tif->tif_curoffset == off + cnt ? 1 : 0;
}

int _TIFFWriteGathered(TIFFHandle* tif) {
    const tmsize_t n = tif->tif_gathered;
    if (n <= 0) return 1;
    tif->tif_gathered = 0;
    errno = 0;
    if ((*tif->tif_writeproc)(tif->tif_clientdata, tif->tif_gatherbuf, n) == n) return 1;
    const int err = errno;
    tif->tif_appendlimit = 0;
    // Entries may only describe bytes that reached the file: strips placed
    // in the lost bytes lose their place, a strip that ran into them keeps
    // the part before.  The rows counted as written end where the first
    // damaged strip begins, so a directory written afterwards cuts the page
    // there, as it does for a page whose rows stopped coming.
    const uint64_t lost = tif->tif_gatheroff;
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_stripoffset != nullptr && td->td_stripbytecount != nullptr) {
        const Layout l = CurrentLayout(td);
        const uint32_t entries = _TIFFStripEntries(td);
        for (uint32_t k = 0; k < entries; ++k) {
            uint64_t& off = td->td_stripoffset[k];
            uint64_t& cnt = td->td_stripbytecount[k];
            if (off >= lost) {
                off = 0;
                cnt = 0;
            } else if (cnt > lost - off) {
                cnt = lost - off;
            } else {
                continue;
            }
            const uint64_t strip = StripOfSlot(td, l, k);
            const uint32_t first =
                strip <= 0xFFFFFFFFu ? FirstRowOf(tif, static_cast<uint32_t>(strip)) : 0;
            if (first < td->td_rowswritten) td->td_rowswritten = first;
        }
        tif->tif_flags |= TIFF_DIRTYSTRIP;
    }
    tif->tif_appendend = lost;
    // The row reached last; past the image's end only once its last row is in.
    uint32_t row = tif->tif_row;
    if (row > 0 && row >= td->td_imagelength)
        row = td->td_imagelength > 0 ? td->td_imagelength - 1 : 0;
    TIFFReportClientError(tif->tif_clientdata, "TIFFAppendToStrip", "Write error at scanline %lu%s",
                          static_cast<unsigned long>(row), _TIFFIOReason(err));
    return 0;
}

int TIFFFlushRawData(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFFlushRawData", 0);
    if (tif->tif_rawcount <= 0 || !(tif->tif_flags & TIFF_BUFFORWRITE)) return 1;
    const bool reverse = NeedsBitReversal(tif);
    if (reverse) TIFFReverseBits(tif->tif_rawbuf, tif->tif_rawcount);
    if (tif->tif_encodesink != nullptr) {
        // An encoding thread's private handle: the bytes are kept for the
        // caller's thread to write.
        if (!_TIFFSinkAppend(tif->tif_encodesink, tif->tif_rawbuf, tif->tif_rawcount)) {
            TIFFReportClientError(tif->tif_clientdata, "TIFFFlushRawData",
                                  "%s: No space for encoded strip %lu", tif->tif_name,
                                  static_cast<unsigned long>(tif->tif_curstrip));
            return 0;
        }
        ResetRaw(tif);
        return 1;
    }
    const uint32_t strip = isTiled(tif) ? tif->tif_curtile : tif->tif_curstrip;
    if (!TIFFAppendToStrip(tif, strip, tif->tif_rawbuf, tif->tif_rawcount)) {
        // Leave the held bytes as the codec made them, so a later flush does
        // not reverse them a second time.
        if (reverse) TIFFReverseBits(tif->tif_rawbuf, tif->tif_rawcount);
        return 0;
    }
    ResetRaw(tif);
    return 1;
}

int TIFFWriteScanline(TIFFHandle* tif, void* buf, uint32_t row, uint16_t sample) {
    static const char module[] = "TIFFWriteScanline";
    TIFF_REFUSE_NULL_HANDLE(tif, module, -1);
    TIFF_REFUSE_NULL_BUFFER(buf == nullptr, module, -1);
    TIFFDirState* td = &tif->tif_dir;
    if (!(tif->tif_flags & TIFF_BEENWRITING) && !TIFFWriteCheck(tif, 0, module)) return -1;
    if (!EnsureBuffer(tif)) return -1;
    tif->tif_flags |= TIFF_BUFFORWRITE;

    const uint32_t rps = td->td_rowsperstrip;
    uint32_t strip;
    bool grows = false;
    if (row >= td->td_imagelength) {
        if (Separate(tif)) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "Can not change \"ImageLength\" when using separate planes");
            return -1;
        }
        if (row == 0xFFFFFFFFu) {
            TIFFReportClientError(tif->tif_clientdata, module, "%lu: Row out of range",
                                  static_cast<unsigned long>(row));
            return -1;
        }
        grows = true;
        strip = row / rps;
    } else if (Separate(tif)) {
        if (sample >= td->td_samplesperpixel) {
            TIFFReportClientError(tif->tif_clientdata, module, "%lu: Sample out of range, max %lu",
                                  static_cast<unsigned long>(sample),
                                  static_cast<unsigned long>(td->td_samplesperpixel));
            return -1;
        }
        strip = sample * td->td_stripsperimage + row / rps;
    } else {
        strip = row / rps;
    }
    if (strip >= td->td_nstrips && !StripInReach(tif, strip, module)) return -1;
    // Strips per image once this strip is started; a count that overflowed to
    // 0 can not locate rows, so such a row is refused before anything changes.
    uint32_t spi = td->td_stripsperimage;
    if (strip != tif->tif_curstrip && grows && strip >= spi) spi = TIFFCeilDiv32(row + 1, rps);
    if (spi == 0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Can not grow image to %lu rows with %lu rows per strip",
                              static_cast<unsigned long>(row) + 1, static_cast<unsigned long>(rps));
        return -1;
    }
    if (strip >= td->td_nstrips && !TIFFGrowStrips(tif, module)) return -1;
    if (!ReachStrip(tif, strip, module)) return -1;
    // Strips of a handle with encoding threads are gathered and encoded on
    // them, unless the row calls for the serial path.
    const int parallel = _TIFFEncodeRowInParallel(tif, buf, row, sample, strip, grows ? 1 : 0);
    if (parallel != 0) {
        if (parallel < 0) return -1;
        NoteRowsWritten(tif, uint64_t{row} + 1);
        return WriteGatheredAtImageEnd(tif, LastRow(tif, row, sample, grows)) ? 1 : -1;
    }
    // A row that fails leaves ImageLength as it was.
    const uint32_t old_length = td->td_imagelength;
    const uint32_t old_spi = td->td_stripsperimage;
    if (grows) td->td_imagelength = row + 1;
    const int status = WriteRow(tif, buf, row, sample, strip, spi);
    if (status != 1 && grows) {
        td->td_imagelength = old_length;
        td->td_stripsperimage = std::max(old_spi, td->td_nstrips);
    }
    if (status == 1) NoteRowsWritten(tif, uint64_t{row} + 1);
    if (status == 1 && !WriteGatheredAtImageEnd(tif, LastRow(tif, row, sample, grows))) return -1;
    return status;
}

} // extern "C"

namespace {

// The part of TIFFWriteScanline after the row was placed: start the strip
// when it changes, skip to the row, encode it.
int WriteRow(TIFFHandle* tif, void* buf, uint32_t row, uint16_t sample, uint32_t strip,
             uint32_t spi) {
    static const char module[] = "TIFFWriteScanline";
    TIFFDirState* td = &tif->tif_dir;
    const uint32_t rps = td->td_rowsperstrip;
    if (strip != tif->tif_curstrip) {
        if (!_TIFFEndStripData(tif)) return -1;
        tif->tif_curstrip = strip;
        td->td_stripsperimage = spi;
        tif->tif_row = (strip % spi) * rps;
        if (!EnsureCoder(tif)) return -1;
        ResetRaw(tif);
        if (ByteCountOf(td, strip) > 0) {
            // Written before: the strip is placed anew at the end of the file.
            ByteCountOf(td, strip) = 0;
            tif->tif_curoffset = 0;
        }
        if (!(*tif->tif_preencode)(tif, sample)) return -1;
        tif->tif_flags |= TIFF_POSTENCODE;
    }

    if (row != tif->tif_row) {
        uint8_t* const saved_pos = tif->tif_rawpos;
        const tmsize_t saved_count = tif->tif_rawcount;
        const uint32_t saved_row = tif->tif_row;
        // Rows of this strip already in the file (an encoder may hand them
        // on before the strip ends) cannot be taken back.
        const bool in_file = _TIFFStripByteCount(td, strip) > 0;
        if (row < tif->tif_row && in_file) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "%lu: Rows must be written in order with this compression "
                                  "scheme",
                                  static_cast<unsigned long>(row));
            return -1;
        }
        if (row < tif->tif_row) {
            tif->tif_row = (strip % td->td_stripsperimage) * rps;
            tif->tif_rawpos = tif->tif_rawbuf;
        }
        const bool sought = (*tif->tif_seek)(tif, row - tif->tif_row) != 0;
        // A codec that can skip rows while encoding leaves the raw buffer
        // consistent (position at the end of the held bytes); anything else
        // would lose or garble rows, so the row is refused instead.
        const bool consistent = tif->tif_rawcount >= 0 &&
                                tif->tif_rawcount <= tif->tif_rawbufsize &&
                                tif->tif_rawpos == tif->tif_rawbuf + tif->tif_rawcount;
        if (!sought || !consistent) {
            tif->tif_rawpos = saved_pos;
            tif->tif_rawcount = saved_count;
            tif->tif_row = saved_row;
            if (sought)
                TIFFReportClientError(tif->tif_clientdata, module,
                                      "%lu: Rows must be written in order with this compression "
                                      "scheme",
                                      static_cast<unsigned long>(row));
            return -1;
        }
        tif->tif_row = row;
    }

    (*tif->tif_postdecode)(tif, static_cast<uint8_t*>(buf), tif->tif_scanlinesize);
    const int status =
        (*tif->tif_encoderow)(tif, static_cast<uint8_t*>(buf), tif->tif_scanlinesize, sample);
    tif->tif_row = row + 1;
    return status;
}

} // namespace

extern "C" {

tmsize_t TIFFWriteEncodedStrip(TIFFHandle* tif, uint32_t strip, void* data, tmsize_t cc) {
    static const char module[] = "TIFFWriteEncodedStrip";
    TIFF_REFUSE_NULL_HANDLE(tif, module, -1);
    TIFF_REFUSE_NULL_BUFFER(data == nullptr, module, -1);
    TIFFDirState* td = &tif->tif_dir;
    const bool grows = strip >= td->td_nstrips;
    if (!PrepareStripWrite(tif, strip, cc, module)) return -1;
    if (!EnsureBuffer(tif)) return -1;
    if (!grows && tif->tif_encodepool != nullptr) {
        if (!ReachStrip(tif, strip, module)) return -1;
        const int parallel = _TIFFEncodeStripInParallel(tif, strip, data, cc);
        if (parallel < 0) return -1;
        if (parallel > 0) {
            tif->tif_flags |= TIFF_BUFFORWRITE;
            NoteStripWritten(tif, strip);
            return WriteGatheredAtImageEnd(tif, strip + 1 >= td->td_nstrips) ? cc : -1;
        }
    }
    if (!FinishPending(tif)) return -1;
    tif->tif_flags |= TIFF_BUFFORWRITE;
    tif->tif_curstrip = strip;
    tif->tif_row = (strip % td->td_stripsperimage) * td->td_rowsperstrip;
    if (!EnsureCoder(tif)) return -1;
    ResetRaw(tif);
    if (!ReachStrip(tif, strip, module)) return -1;
    // Its byte count stays, so a new version that fits may reuse the old place.
    if (ByteCountOf(td, strip) > 0) tif->tif_curoffset = 0;
    const auto sample = static_cast<uint16_t>(strip / td->td_stripsperimage);
    const tmsize_t done = EncodeAndAppend(tif, false, strip, sample, data, cc);
    if (done > 0) NoteStripWritten(tif, strip);
    if (done > 0 && !WriteGatheredAtImageEnd(tif, strip + 1 >= td->td_nstrips)) return -1;
    return done;
}

tmsize_t TIFFWriteRawStrip(TIFFHandle* tif, uint32_t strip, void* data, tmsize_t cc) {
    static const char module[] = "TIFFWriteRawStrip";
    TIFF_REFUSE_NULL_HANDLE(tif, module, -1);
    TIFF_REFUSE_NULL_BUFFER(data == nullptr, module, -1);
    TIFFDirState* td = &tif->tif_dir;
    if (!PrepareStripWrite(tif, strip, cc, module)) return -1;
    if (!FinishPending(tif)) return -1;
    tif->tif_curstrip = strip;
    tif->tif_row = (strip % td->td_stripsperimage) * td->td_rowsperstrip;
    if (!TIFFAppendToStrip(tif, strip, static_cast<uint8_t*>(data), cc)) return -1;
    if (cc > 0) NoteStripWritten(tif, strip);
    if (!WriteGatheredAtImageEnd(tif, strip + 1 >= td->td_nstrips)) return -1;
    return cc;
}

tmsize_t TIFFWriteEncodedTile(TIFFHandle* tif, uint32_t tile, void* data, tmsize_t cc) {
    static const char module[] = "TIFFWriteEncodedTile";
    TIFF_REFUSE_NULL_HANDLE(tif, module, -1);
    TIFF_REFUSE_NULL_BUFFER(data == nullptr, module, -1);
    TIFFDirState* td = &tif->tif_dir;
    if (!(tif->tif_flags & TIFF_BEENWRITING) && !TIFFWriteCheck(tif, 1, module)) return -1;
    if (tile >= td->td_nstrips) {
        TIFFReportClientError(tif->tif_clientdata, module, "Tile %lu out of range, max %lu",
                              static_cast<unsigned long>(tile),
                              static_cast<unsigned long>(td->td_nstrips));
        return -1;
    }
    if (!EnsureBuffer(tif)) return -1;
    if (!FinishPending(tif)) return -1;
    tif->tif_flags |= TIFF_BUFFORWRITE;
    ResetRaw(tif);
    tif->tif_curtile = tile;
    if (!ReachStrip(tif, tile, module)) return -1;
    if (ByteCountOf(td, tile) > 0) tif->tif_curoffset = 0;

    const uint32_t across =
        td->td_tilewidth ? TIFFCeilDiv32(td->td_imagewidth, td->td_tilewidth) : 0;
    const uint32_t down =
        td->td_tilelength ? TIFFCeilDiv32(td->td_imagelength, td->td_tilelength) : 0;
    if (across != 0 && down != 0) {
        tif->tif_col = (tile % across) * td->td_tilewidth;
        tif->tif_row = ((tile / across) % down) * td->td_tilelength;
    } else {
        tif->tif_col = 0;
        tif->tif_row = 0;
    }
    if (!EnsureCoder(tif)) return -1;
    const auto sample =
        static_cast<uint16_t>(td->td_stripsperimage ? tile / td->td_stripsperimage : 0);
    if (cc < 1 || cc > tif->tif_tilesize) cc = tif->tif_tilesize;
    const tmsize_t done = EncodeAndAppend(tif, true, tile, sample, data, cc);
    if (done > 0) NoteTileWritten(tif, tile);
    if (done > 0 && !WriteGatheredAtImageEnd(tif, tile + 1 >= td->td_nstrips)) return -1;
    return done;
}

tmsize_t TIFFWriteRawTile(TIFFHandle* tif, uint32_t tile, void* data, tmsize_t cc) {
    static const char module[] = "TIFFWriteRawTile";
    TIFF_REFUSE_NULL_HANDLE(tif, module, -1);
    TIFF_REFUSE_NULL_BUFFER(data == nullptr, module, -1);
    if (!(tif->tif_flags & TIFF_BEENWRITING) && !TIFFWriteCheck(tif, 1, module)) return -1;
    if (!CheckCount(tif, cc, module)) return -1;
    if (tile >= tif->tif_dir.td_nstrips) {
        TIFFReportClientError(tif->tif_clientdata, module, "Tile %lu out of range, max %lu",
                              static_cast<unsigned long>(tile),
                              static_cast<unsigned long>(tif->tif_dir.td_nstrips));
        return -1;
    }
    if (!FinishPending(tif)) return -1;
    if (!TIFFAppendToStrip(tif, tile, static_cast<uint8_t*>(data), cc)) return -1;
    if (cc > 0) NoteTileWritten(tif, tile);
    if (!WriteGatheredAtImageEnd(tif, tile + 1 >= tif->tif_dir.td_nstrips)) return -1;
    return cc;
}

tmsize_t TIFFWriteTile(TIFFHandle* tif, void* buf, uint32_t x, uint32_t y, uint32_t z,
                       uint16_t sample) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFWriteTile", -1);
    TIFF_REFUSE_NULL_BUFFER(buf == nullptr, "TIFFWriteTile", -1);
    if (!TIFFCheckTile(tif, x, y, z, sample)) return -1;
    return TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, z, sample), buf, -1);
}

} // extern "C"
