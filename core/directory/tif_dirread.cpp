// Reading the directories of an existing file: the checks of a directory's
// entries, the phases that make them the page's fields, the repairs of
// defective files, strip chopping, custom (EXIF) directories.  Entries are
// decoded by tif_dirdecode; the chain's layout, entry-count rule and loop
// check come from tif_dirchain; stepping between directories is
// tif_dirnavigate's.
//
// Every file is untrusted.  Whatever a directory claims (entry counts, value
// counts, offsets, strip counts) is checked against the bytes the file
// actually holds before anything is allocated or looped over.
#include "tif_internal.h"
#include "tif_dirdecode.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

constexpr uint32_t kChopStripBytes = 8192;

// ---------------------------------------------------------------- directory checks

void TIFFReadDirectoryCheckOrder(TIFFHandle* tif, const TIFFDirEntry* dir, uint64_t n) {
    for (uint64_t i = 1; i < n; i++) {
        if (dir[i].tdir_tag <= dir[i - 1].tdir_tag) {
            _TIFFDirReadWarning(tif, "TIFFReadDirectoryCheckOrder",
                        "Invalid TIFF directory; tags are not sorted in ascending "
                        "order");
            return;
        }
    }
}

bool StrictlySorted(const TIFFDirEntry* dir, uint64_t n) {
    for (uint64_t i = 1; i < n; i++)
        if (dir[i].tdir_tag <= dir[i - 1].tdir_tag) return false;
    return true;
}

// One bit for each of the 65536 tag numbers.
struct TagBits {
    uint64_t w[1024] = {};
    bool Test(uint16_t t) const { return (w[t >> 6] >> (t & 63)) & 1; }
    void Set(uint16_t t) { w[t >> 6] |= uint64_t{1} << (t & 63); }
};

// Later entries with the tag of an earlier one are ignored: the first wins.
// One warning per repeated tag, at its first entry; two passes over the
// entries, so a directory of any length costs time in proportion to it.
void IgnoreDuplicates(TIFFHandle* tif, TIFFDirEntry* dir, uint64_t n, const char* module) {
    if (StrictlySorted(dir, n)) return;
    TagBits seen, repeated;
    for (uint64_t i = 0; i < n; i++) {
        const uint16_t t = dir[i].tdir_tag;
        if (t == 0) continue;
        if (seen.Test(t)) repeated.Set(t);
        seen.Set(t);
    }
    TagBits kept;
    for (uint64_t i = 0; i < n; i++) {
        const uint16_t t = dir[i].tdir_tag;
        if (t == 0) continue;
        if (kept.Test(t)) {
            dir[i].tdir_tag = 0;
            continue;
        }
        kept.Set(t);
        if (repeated.Test(t))
            _TIFFDirReadWarning(tif, module, "Duplicate field with tag %d (0x%x); the first one is used",
                        static_cast<int>(t), static_cast<unsigned>(t));
    }
}

TIFFDirEntry* FindEntry(TIFFDirEntry* dir, uint64_t n, uint16_t tag) {
    for (uint64_t i = 0; i < n; i++)
        if (dir[i].tdir_tag == tag) return &dir[i];
    return nullptr;
}

// The definition of a tag, registering an anonymous one for a tag the
// registry does not know; null when the entry is to be ignored.
const TIFFFieldDef* FieldForEntry(TIFFHandle* tif, const TIFFDirEntry* d, const char* module) {
    const TIFFFieldDef* fip = _TIFFFindField(tif, d->tdir_tag, TIFF_NOTYPE);
    if (fip != nullptr) return fip;
    _TIFFDirReadWarning(tif, module, "Unknown field with tag %d (0x%x) encountered",
                static_cast<int>(d->tdir_tag), static_cast<unsigned>(d->tdir_tag));
    // A type the format does not have is registered without one: its values
    // cannot be read, and a number outside the type codes is no TIFFDataType.
    const TIFFDataType type =
        _TIFFStoredWidth(d->tdir_type) != 0 ? static_cast<TIFFDataType>(d->tdir_type) : TIFF_NOTYPE;
    fip = _TIFFFindOrRegisterField(tif, d->tdir_tag, type);
    if (fip == nullptr) {
        _TIFFDirReadWarning(tif, module, "Registering anonymous field with tag %d (0x%x) failed",
                    static_cast<int>(d->tdir_tag), static_cast<unsigned>(d->tdir_tag));
        return nullptr;
    }
    return fip;
}

void MissingRequired(TIFFHandle* tif, const char* tagname) {
    TIFFReportClientError(tif->tif_clientdata, "MissingRequired",
                          "TIFF directory is missing required \"%s\" field", tagname);
}

// ---------------------------------------------------------------- strip arrays

int TIFFFetchStripThing(TIFFHandle* tif, const TIFFDirEntry* dir, uint32_t nstrips,
                        uint64_t** lpp) {
    static const char module[] = "TIFFFetchStripThing";
    uint64_t* data = nullptr;
    uint32_t n = 0;
    const TIFFReadDirEntryErr err = TIFFReadDirEntryArray(tif, dir, &n, &data);
    if (err != TIFFReadDirEntryErrOk) {
        TIFFReadDirEntryOutputErr(tif, err, module, _TIFFDirTagName(tif, dir->tdir_tag), 0);
        return 0;
    }
    if (n != nstrips) {
        auto* resized = static_cast<uint64_t*>(
            _TIFFCheckMalloc(tif, nstrips, sizeof(uint64_t), "for strip array"));
        if (resized == nullptr) {
            _TIFFFree(data);
            return 0;
        }
        const uint32_t keep = n < nstrips ? n : nstrips;
        if (keep > 0) std::memcpy(resized, data, sizeof(uint64_t) * keep);
        for (uint32_t i = keep; i < nstrips; i++) resized[i] = 0;
        _TIFFFree(data);
        data = resized;
    }
    _TIFFFree(*lpp);
    *lpp = data;
    return 1;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
    return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b;
}

int EstimateStripByteCounts(TIFFHandle* tif, const TIFFDirEntry* dir, uint64_t dircount) {
    static const char module[] = "EstimateStripByteCounts";
    TIFFDirState* td = &tif->tif_dir;
    _TIFFFree(td->td_stripbytecount);
    td->td_stripbytecount = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, td->td_nstrips, sizeof(uint64_t), "for \"StripByteCounts\" array"));
    if (td->td_stripbytecount == nullptr) return -1;
    if (td->td_compression != COMPRESSION_NONE) {
        const uint64_t filesize = tif->tif_readsize;
        uint64_t space = _TIFFChainLayout(tif)->header + _TIFFDirSize(tif, dircount);
        for (uint64_t i = 0; i < dircount; i++) {
            const int width = _TIFFStoredWidth(dir[i].tdir_type);
            if (width == 0) {
                TIFFReportClientError(tif->tif_clientdata, module,
                                      "Cannot determine size of unknown tag type %d",
                                      static_cast<int>(dir[i].tdir_type));
                return -1;
            }
            const uint64_t datasize = SaturatingMul(dir[i].tdir_count, width);
            if (datasize > _TIFFDirValueFieldSize(tif)) space = SaturatingAdd(space, datasize);
        }
        uint64_t bytes = filesize > space ? filesize - space : 0;
        if (td->td_planarconfig == PLANARCONFIG_SEPARATE) bytes /= td->td_samplesperpixel;
        for (uint32_t s = 0; s < td->td_nstrips; s++) td->td_stripbytecount[s] = bytes;
        const uint32_t last = td->td_nstrips - 1;
        const uint64_t lastoff = td->td_stripoffset != nullptr ? td->td_stripoffset[last] : 0;
        if (SaturatingAdd(lastoff, bytes) > filesize)
            td->td_stripbytecount[last] = filesize > lastoff ? filesize - lastoff : 0;
    } else if (!isTiled(tif)) {
        const uint64_t rows =
            td->td_stripsperimage != 0 ? td->td_imagelength / td->td_stripsperimage : 0;
        const uint64_t bytes = SaturatingMul(TIFFScanlineSize64(tif), rows);
        for (uint32_t s = 0; s < td->td_nstrips; s++) td->td_stripbytecount[s] = bytes;
    } else {
        const uint64_t bytes = TIFFTileSize64(tif);
        for (uint32_t s = 0; s < td->td_nstrips; s++) td->td_stripbytecount[s] = bytes;
    }
    TIFFSetFieldBit(tif, FIELD_STRIPBYTECOUNTS);
    if (!TIFFFieldSet(tif, FIELD_ROWSPERSTRIP)) td->td_rowsperstrip = td->td_imagelength;
    return 1;
}

// Cuts one big uncompressed strip into strips of about 8192 bytes.
void TIFFSplitLargeStrip(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    uint32_t rowblock = 1;
    if (td->td_photometric == PHOTOMETRIC_YCBCR && !isUpSampled(tif) &&
        td->td_ycbcrsubsampling[1] != 0)
        rowblock = td->td_ycbcrsubsampling[1];
    const uint64_t rowblockbytes = TIFFVTileSize64(tif, rowblock);
    uint64_t stripbytes;
    uint32_t rowsperstrip;
    if (rowblockbytes > kChopStripBytes) {
        stripbytes = rowblockbytes;
        rowsperstrip = rowblock;
    } else if (rowblockbytes > 0) {
        const uint32_t blocks = static_cast<uint32_t>(kChopStripBytes / rowblockbytes);
        rowsperstrip = blocks * rowblock;
        stripbytes = blocks * rowblockbytes;
    } else {
        return;
    }
    if (rowsperstrip >= td->td_rowsperstrip) return;
    const uint64_t bytecount = td->td_stripbytecount[0];
    const uint64_t offset = td->td_stripoffset[0];
    // A strip that runs past the end of the file is left whole: its pieces
    // would describe bytes that are not there, and their number is bounded
    // only by what the directory claims.
    if (!_TIFFDirReadInFile(tif, offset, bytecount)) return;
    const uint64_t nstrips64 = bytecount / stripbytes + (bytecount % stripbytes != 0 ? 1 : 0);
    if (nstrips64 == 0 || nstrips64 > 0xFFFFFFFFu) return;
    const auto nstrips = static_cast<uint32_t>(nstrips64);
    auto* newcounts = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, nstrips, sizeof(uint64_t), "for chopped \"StripByteCounts\" array"));
    auto* newoffsets = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, nstrips, sizeof(uint64_t), "for chopped \"StripOffsets\" array"));
    if (newcounts == nullptr || newoffsets == nullptr) {
        _TIFFFree(newcounts);
        _TIFFFree(newoffsets);
        return;
    }
    uint64_t left = bytecount;
    uint64_t pos = offset;
    for (uint32_t s = 0; s < nstrips; s++) {
        const uint64_t piece = left < stripbytes ? left : stripbytes;
        newoffsets[s] = pos;
        newcounts[s] = piece;
        pos += piece;
        left -= piece;
    }
    td->td_stripsperimage = td->td_nstrips = nstrips;
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsperstrip);
    _TIFFFree(td->td_stripbytecount);
    _TIFFFree(td->td_stripoffset);
    td->td_stripbytecount = newcounts;
    td->td_stripoffset = newoffsets;
    td->td_stripbytecountsorted = 1;
}

// ---------------------------------------------------------------- colour tables

void FetchTables(TIFFHandle* tif, const TIFFDirEntry* d, const char* module) {
    const TIFFDirState* td = &tif->tif_dir;
    const char* name = _TIFFDirTagName(tif, d->tdir_tag);
    const uint64_t m = td->td_bitspersample <= 16 ? (uint64_t{1} << td->td_bitspersample) : 0;
    bool one = false;
    TIFFReadDirEntryErr err = TIFFReadDirEntryErrOk;
    if (m == 0)
        err = TIFFReadDirEntryErrCount;
    else if (d->tdir_tag == TIFFTAG_TRANSFERFUNCTION && d->tdir_count == m)
        one = true;
    else if (d->tdir_count != 3 * m)
        err = TIFFReadDirEntryErrCount;
    uint16_t* values = nullptr;
    uint32_t n = 0;
    if (err == TIFFReadDirEntryErrOk) err = TIFFReadDirEntryArray(tif, d, &n, &values);
    if (err != TIFFReadDirEntryErrOk) {
        TIFFReadDirEntryOutputErr(tif, err, module, name, 1);
        return;
    }
    if (one)
        TIFFSetField(tif, d->tdir_tag, values, values, values);
    else
        TIFFSetField(tif, d->tdir_tag, values, values + m, values + 2 * m);
    _TIFFFree(values);
}

bool IsPerSampleShortTag(uint16_t tag) {
    return tag == TIFFTAG_BITSPERSAMPLE || tag == TIFFTAG_MINSAMPLEVALUE ||
           tag == TIFFTAG_MAXSAMPLEVALUE || tag == TIFFTAG_SAMPLEFORMAT || tag == TIFFTAG_DATATYPE;
}

// The second pass over one entry; false fails the directory.
bool SecondPassEntry(TIFFHandle* tif, TIFFDirEntry* d, const char* module) {
    TIFFDirState* td = &tif->tif_dir;
    switch (d->tdir_tag) {
    case TIFFTAG_MINSAMPLEVALUE:
    case TIFFTAG_MAXSAMPLEVALUE:
    case TIFFTAG_BITSPERSAMPLE:
    case TIFFTAG_DATATYPE:
    case TIFFTAG_SAMPLEFORMAT: {
        uint16_t value = 0;
        const TIFFReadDirEntryErr err = TIFFReadDirEntryShortOrPersample(tif, d, &value);
        if (err != TIFFReadDirEntryErrOk) {
            TIFFReadDirEntryOutputErr(tif, err, module, _TIFFDirTagName(tif, d->tdir_tag), 0);
            return false;
        }
        return TIFFSetField(tif, d->tdir_tag, static_cast<int>(value)) != 0;
    }
    case TIFFTAG_SMINSAMPLEVALUE:
    case TIFFTAG_SMAXSAMPLEVALUE: {
        double* values = nullptr;
        uint32_t n = 0;
        TIFFReadDirEntryErr err = d->tdir_count == td->td_samplesperpixel
                                      ? TIFFReadDirEntryArray(tif, d, &n, &values)
                                      : TIFFReadDirEntryErrCount;
        if (err == TIFFReadDirEntryErrOk && values == nullptr) err = TIFFReadDirEntryErrCount;
        if (err != TIFFReadDirEntryErrOk) {
            TIFFReadDirEntryOutputErr(tif, err, module, _TIFFDirTagName(tif, d->tdir_tag), 0);
            return false;
        }
        const uint32_t saved = tif->tif_flags & TIFF_PERSAMPLE;
        tif->tif_flags |= TIFF_PERSAMPLE;
        const int ok = TIFFSetField(tif, d->tdir_tag, values);
        tif->tif_flags = (tif->tif_flags & ~TIFF_PERSAMPLE) | saved;
        _TIFFFree(values);
        return ok != 0;
    }
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_TILEOFFSETS:
        return TIFFFetchStripThing(tif, d, td->td_nstrips, &td->td_stripoffset) != 0;
    case TIFFTAG_STRIPBYTECOUNTS:
    case TIFFTAG_TILEBYTECOUNTS:
        return TIFFFetchStripThing(tif, d, td->td_nstrips, &td->td_stripbytecount) != 0;
    case TIFFTAG_COLORMAP:
    case TIFFTAG_TRANSFERFUNCTION: FetchTables(tif, d, module); return true;
    case TIFFTAG_OSUBFILETYPE: {
        uint16_t v = 0;
        if (d->tdir_count == 1 && TIFFReadDirEntryShort(tif, d, &v) == TIFFReadDirEntryErrOk &&
            (v == 2 || v == 3))
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, v == 2 ? 1u : 2u);
        return true;
    }
    case TIFFTAG_XRESOLUTION:
    case TIFFTAG_YRESOLUTION:
    case TIFFTAG_XPOSITION:
    case TIFFTAG_YPOSITION: {
        // The value as for any tag; a sound RATIONAL pair is also kept, so
        // writing the directory again puts back the very same numbers.
        if (!TIFFFetchNormalTag(tif, d, 1)) return true;
        uint32_t num = 0, den = 0;
        if (TIFFReadDirEntryRationalPair(tif, d, &num, &den) == TIFFReadDirEntryErrOk && den != 0)
            _TIFFRememberExactRational(tif, d->tdir_tag, num, den);
        return true;
    }
    default: (void)TIFFFetchNormalTag(tif, d, 1); return true;
    }
}

// The strips (or tiles) a directory claims must each have room for an offset
// and a byte count in the file; a claim beyond that is refused before the
// strip arrays are allocated.
bool PlausibleStripCount(TIFFHandle* tif, const char* module) {
    const TIFFDirState* td = &tif->tif_dir;
    if (uint64_t{td->td_nstrips} <= tif->tif_readsize / 4) return true;
    TIFFReportClientError(tif->tif_clientdata, module,
                          "%s: Cannot handle %u %s in a file of %llu bytes", tif->tif_name,
                          static_cast<unsigned>(td->td_nstrips), isTiled(tif) ? "tiles" : "strips",
                          static_cast<unsigned long long>(tif->tif_readsize));
    return false;
}

bool StripByteCountsLookBogus(TIFFHandle* tif) {
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_nstrips != 1 || td->td_stripoffset == nullptr || td->td_stripbytecount == nullptr ||
        td->td_stripoffset[0] == 0)
        return false;
    const uint64_t count = td->td_stripbytecount[0];
    const uint64_t off = td->td_stripoffset[0];
    if (count == 0) return true;
    if (td->td_compression == COMPRESSION_NONE) {
        const uint64_t filesize = tif->tif_readsize;
        if (off > filesize || count > filesize - off) return true;
        if (_TIFFIsReadOnly(tif) &&
            count < SaturatingMul(TIFFScanlineSize64(tif), td->td_imagelength))
            return true;
    }
    return false;
}

// The entries of one directory, as fetched; a phase that has taken an
// entry sets its tag to 0 so that later phases pass over it.
struct DirEntries {
    TIFFDirEntry* dir;
    uint64_t count;
};

constexpr char kReadDirectoryModule[] = "TIFFReadDirectory";

// The page starts from the defaults, with its own codec state whose decoder
// set-up has not run.
void StartFreshDirectory(TIFFHandle* tif) {
    tif->tif_flags &= ~(TIFF_BEENWRITING | TIFF_BUFFORWRITE | TIFF_CODERSETUP);
    TIFFFreeDirectory(tif);
    TIFFDefaultDirectory(tif);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
}

// SamplesPerPixel and Compression come before everything else: the
// compression selects the codec, whose tags the later passes read.
bool FetchSamplesAndCompression(TIFFHandle* tif, DirEntries entries) {
    if (TIFFDirEntry* d = FindEntry(entries.dir, entries.count, TIFFTAG_SAMPLESPERPIXEL)) {
        if (!TIFFFetchNormalTag(tif, d, 0)) return false;
        d->tdir_tag = 0;
    }
    TIFFDirEntry* d = FindEntry(entries.dir, entries.count, TIFFTAG_COMPRESSION);
    if (d == nullptr) return TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) != 0;
    uint16_t value = 0;
    const TIFFReadDirEntryErr err = TIFFReadDirEntryShortOrPersample(tif, d, &value);
    if (err != TIFFReadDirEntryErrOk) {
        TIFFReadDirEntryOutputErr(tif, err, kReadDirectoryModule, "Compression", 0);
        return false;
    }
    if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<int>(value))) return false;
    d->tdir_tag = 0;
    return true;
}

// First pass: what the geometry needs.  Entries without a usable definition
// are dropped here; the strip arrays are only marked present, since their
// length depends on the geometry.
bool FetchGeometryEntries(TIFFHandle* tif, DirEntries entries) {
    for (uint64_t i = 0; i < entries.count; i++) {
        TIFFDirEntry* d = &entries.dir[i];
        if (d->tdir_tag == 0) continue;
        const TIFFFieldDef* fip = FieldForEntry(tif, d, kReadDirectoryModule);
        if (fip == nullptr || fip->field_bit == FIELD_IGNORE) {
            d->tdir_tag = 0;
            continue;
        }
        switch (d->tdir_tag) {
        case TIFFTAG_STRIPOFFSETS:
        case TIFFTAG_STRIPBYTECOUNTS:
        case TIFFTAG_TILEOFFSETS:
        case TIFFTAG_TILEBYTECOUNTS: TIFFSetFieldBit(tif, fip->field_bit); break;
        case TIFFTAG_IMAGEWIDTH:
        case TIFFTAG_IMAGELENGTH:
        case TIFFTAG_IMAGEDEPTH:
        case TIFFTAG_TILELENGTH:
        case TIFFTAG_TILEWIDTH:
        case TIFFTAG_TILEDEPTH:
        case TIFFTAG_PLANARCONFIG:
        case TIFFTAG_ROWSPERSTRIP:
        case TIFFTAG_EXTRASAMPLES:
            if (!TIFFFetchNormalTag(tif, d, 0)) return false;
            d->tdir_tag = 0;
            break;
        default: break;
        }
    }
    return true;
}

// Old-style JPEG files often say separate planes for contiguous data.
void RepairOJPEGPlanarConfig(TIFFHandle* tif, DirEntries entries) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_compression != COMPRESSION_OJPEG || td->td_planarconfig != PLANARCONFIG_SEPARATE)
        return;
    const TIFFDirEntry* so = FindEntry(entries.dir, entries.count, TIFFTAG_STRIPOFFSETS);
    const TIFFDirEntry* sb = FindEntry(entries.dir, entries.count, TIFFTAG_STRIPBYTECOUNTS);
    if (so != nullptr && sb != nullptr && so->tdir_count == 1 && sb->tdir_count == 1) {
        td->td_planarconfig = PLANARCONFIG_CONTIG;
        _TIFFDirReadWarning(tif, kReadDirectoryModule,
                    "Planarconfig tag value assumed incorrect, assuming data is contig instead "
                    "of chunky");
    }
}

// The number of strips or tiles the geometry gives, checked before any
// strip array is read or allocated.
bool SetUpStripGeometry(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    if (!TIFFFieldSet(tif, FIELD_IMAGEDIMENSIONS)) {
        MissingRequired(tif, "ImageLength");
        return false;
    }
    if (!TIFFFieldSet(tif, FIELD_TILEDIMENSIONS)) {
        td->td_nstrips = TIFFNumberOfStrips(tif);
        td->td_tilewidth = td->td_imagewidth;
        td->td_tilelength = td->td_rowsperstrip;
        td->td_tiledepth = td->td_imagedepth;
        tif->tif_flags &= ~TIFF_ISTILED;
    } else {
        td->td_nstrips = TIFFNumberOfTiles(tif);
        tif->tif_flags |= TIFF_ISTILED;
    }
    if (td->td_nstrips == 0) {
        TIFFReportClientError(tif->tif_clientdata, kReadDirectoryModule,
                              "Cannot handle zero number of %s", isTiled(tif) ? "tiles" : "strips");
        return false;
    }
    if (!PlausibleStripCount(tif, kReadDirectoryModule)) return false;
    td->td_stripsperimage = td->td_nstrips;
    if (td->td_planarconfig == PLANARCONFIG_SEPARATE)
        td->td_stripsperimage /= td->td_samplesperpixel;
    return true;
}

// StripOffsets (or TileOffsets) must be there, but for one old-style JPEG
// strip: that codec finds its data itself, and the offset array is there
// (all zero) for code that expects one.
bool RequireStripOffsets(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    if (TIFFFieldSet(tif, FIELD_STRIPOFFSETS)) return true;
    if (td->td_compression != COMPRESSION_OJPEG || isTiled(tif) || td->td_nstrips != 1) {
        MissingRequired(tif, isTiled(tif) ? "TileOffsets" : "StripOffsets");
        return false;
    }
    td->td_stripoffset =
        static_cast<uint64_t*>(_TIFFCheckMalloc(tif, 1, sizeof(uint64_t), "for strip array"));
    if (td->td_stripoffset == nullptr) return false;
    td->td_stripoffset[0] = 0;
    TIFFSetFieldBit(tif, FIELD_STRIPOFFSETS);
    return true;
}

// Second pass: the per-sample values first, so that tables sized by
// BitsPerSample read right even when the tags are out of order.
bool FetchRemainingEntries(TIFFHandle* tif, DirEntries entries) {
    for (int round = 0; round < 2; round++) {
        for (uint64_t i = 0; i < entries.count; i++) {
            TIFFDirEntry* d = &entries.dir[i];
            if (d->tdir_tag == 0 || IsPerSampleShortTag(d->tdir_tag) != (round == 0)) continue;
            if (!SecondPassEntry(tif, d, kReadDirectoryModule)) return false;
            d->tdir_tag = 0;
        }
    }
    return true;
}

// Old-style JPEG files often leave out or misstate the colour tags; the
// data is taken for what such files nearly always hold.
bool RepairOJPEGColourTags(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_compression != COMPRESSION_OJPEG) return true;
    if (!TIFFFieldSet(tif, FIELD_PHOTOMETRIC)) {
        _TIFFDirReadWarning(tif, kReadDirectoryModule,
                    "Photometric tag is missing, assuming data is YCbCr");
        if (!TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR)) return false;
    } else if (td->td_photometric == PHOTOMETRIC_RGB) {
        td->td_photometric = PHOTOMETRIC_YCBCR;
        _TIFFDirReadWarning(tif, kReadDirectoryModule,
                    "Photometric tag value assumed incorrect, assuming data is YCbCr instead of "
                    "RGB");
    }
    if (!TIFFFieldSet(tif, FIELD_BITSPERSAMPLE)) {
        _TIFFDirReadWarning(tif, kReadDirectoryModule,
                    "BitsPerSample tag is missing, assuming 8 bits per sample");
        if (!TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8)) return false;
    }
    if (TIFFFieldSet(tif, FIELD_SAMPLESPERPIXEL)) return true;
    if (td->td_photometric == PHOTOMETRIC_RGB) {
        _TIFFDirReadWarning(tif, kReadDirectoryModule,
                    "SamplesPerPixel tag is missing, assuming correct SamplesPerPixel value is 3");
        return TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) != 0;
    }
    if (td->td_photometric == PHOTOMETRIC_YCBCR) {
        _TIFFDirReadWarning(tif, kReadDirectoryModule,
                    "SamplesPerPixel tag is missing, applying correct SamplesPerPixel value of 3");
        return TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) != 0;
    }
    if (td->td_photometric == PHOTOMETRIC_MINISWHITE ||
        td->td_photometric == PHOTOMETRIC_MINISBLACK)
        return TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) != 0;
    return true;
}

// A palette image without its Colormap: deep samples are read as plain
// grey or RGB; shallow ones cannot be read at all.
bool RepairMissingColormap(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_photometric != PHOTOMETRIC_PALETTE || TIFFFieldSet(tif, FIELD_COLORMAP)) return true;
    if (td->td_bitspersample < 8) {
        MissingRequired(tif, "Colormap");
        return false;
    }
    td->td_photometric = td->td_samplesperpixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    return true;
}

// Absent, bogus or plainly wrong StripByteCounts are estimated from the
// geometry (old-style JPEG data finds its own ends and is left alone).
bool RepairStripByteCounts(TIFFHandle* tif, DirEntries entries) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_compression == COMPRESSION_OJPEG) return true;
    if (!TIFFFieldSet(tif, FIELD_STRIPBYTECOUNTS)) {
        if ((td->td_planarconfig == PLANARCONFIG_CONTIG && td->td_nstrips > 1) ||
            (td->td_planarconfig == PLANARCONFIG_SEPARATE &&
             td->td_nstrips != td->td_samplesperpixel)) {
            MissingRequired(tif, "StripByteCounts");
            return false;
        }
        _TIFFDirReadWarning(tif, kReadDirectoryModule,
                    "TIFF directory is missing required \"StripByteCounts\" field, calculating "
                    "from imagelength");
    } else if (StripByteCountsLookBogus(tif)) {
        _TIFFDirReadWarning(tif, kReadDirectoryModule,
                    "Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength");
    } else if (td->td_planarconfig == PLANARCONFIG_CONTIG && td->td_nstrips > 2 &&
               td->td_compression == COMPRESSION_NONE &&
               td->td_stripbytecount[0] != td->td_stripbytecount[1] &&
               td->td_stripbytecount[0] != 0 && td->td_stripbytecount[1] != 0) {
        _TIFFDirReadWarning(tif, kReadDirectoryModule,
                    "Wrong \"StripByteCounts\" field, ignoring and calculating from imagelength");
    } else {
        return true;
    }
    return EstimateStripByteCounts(tif, entries.dir, entries.count) >= 0;
}

// The directory's entries become the page's fields, phase by phase; false
// when the directory cannot describe a readable image (reported).
int ReadDirectoryBody(TIFFHandle* tif, TIFFDirEntry* dir, uint64_t dircount) {
    const DirEntries entries{dir, dircount};
    TIFFReadDirectoryCheckOrder(tif, dir, dircount);
    IgnoreDuplicates(tif, dir, dircount, kReadDirectoryModule);
    StartFreshDirectory(tif);
    if (!FetchSamplesAndCompression(tif, entries) || !FetchGeometryEntries(tif, entries)) return 0;
    RepairOJPEGPlanarConfig(tif, entries);
    if (!SetUpStripGeometry(tif) || !RequireStripOffsets(tif)) return 0;
    if (!FetchRemainingEntries(tif, entries)) return 0;
    if (!RepairOJPEGColourTags(tif) || !RepairMissingColormap(tif)) return 0;
    return RepairStripByteCounts(tif, entries) ? 1 : 0;
}

// After the entries are released: defaults, codec fix-ups, chopping and the
// read position.
int FinishDirectory(TIFFHandle* tif) {
    static const char module[] = "TIFFReadDirectory";
    TIFFDirState* td = &tif->tif_dir;
    if (!TIFFFieldSet(tif, FIELD_MAXSAMPLEVALUE))
        td->td_maxsamplevalue = td->td_bitspersample < 16
                                    ? static_cast<uint16_t>((1u << td->td_bitspersample) - 1)
                                    : 65535;
    if (td->td_nstrips > 1 && td->td_stripoffset != nullptr) {
        td->td_stripbytecountsorted = 1;
        for (uint32_t s = 1; s < td->td_nstrips; s++) {
            if (td->td_stripoffset[s - 1] > td->td_stripoffset[s]) {
                td->td_stripbytecountsorted = 0;
                break;
            }
        }
    }
    (void)(*tif->tif_fixuptags)(tif);

    if (td->td_planarconfig == PLANARCONFIG_CONTIG && td->td_compression == COMPRESSION_NONE &&
        td->td_nstrips == 1 && !isTiled(tif) && (tif->tif_flags & TIFF_STRIPCHOP)) {
        if (td->td_stripbytecount == nullptr || td->td_stripoffset == nullptr) {
            MissingRequired(tif, "StripByteCounts");
            return 0;
        }
        TIFFSplitLargeStrip(tif);
    }

    tif->tif_row = UINT32_MAX;
    tif->tif_curstrip = UINT32_MAX;
    tif->tif_col = UINT32_MAX;
    tif->tif_curtile = UINT32_MAX;
    tif->tif_tilesize = -1;
    tif->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_DIRTYSTRIP);

    tif->tif_scanlinesize = TIFFScanlineSize(tif);
    if (tif->tif_scanlinesize == 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "Cannot handle zero scanline size");
        return 0;
    }
    if (isTiled(tif)) {
        tif->tif_tilesize = TIFFTileSize(tif);
        if (tif->tif_tilesize == 0) {
            TIFFReportClientError(tif->tif_clientdata, module, "Cannot handle zero tile size");
            return 0;
        }
    } else if (TIFFStripSize(tif) == 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "Cannot handle zero strip size");
        return 0;
    }
    return 1;
}

// Cuts an entry down to its first n values.  Values that stood out of line
// and now fit in the entry are fetched into it, so the entry keeps
// describing bytes of the file rather than its old offset.
bool TrimEntry(TIFFHandle* tif, TIFFDirEntry* d, uint32_t n) {
    const uint64_t width = static_cast<uint64_t>(_TIFFStoredWidth(d->tdir_type));
    const uint64_t before = d->tdir_count * width;
    const uint64_t after = uint64_t{n} * width;
    if (before > _TIFFDirValueFieldSize(tif) && after <= _TIFFDirValueFieldSize(tif) && after > 0) {
        const uint64_t off = _TIFFDirEntryOffset(tif, d);
        uint8_t bytes[8] = {0};
        if (!_TIFFDirReadInFile(tif, off, after) || TIFFReadDirEntryData(tif, off, static_cast<tmsize_t>(after),
                                                             bytes) != TIFFReadDirEntryErrOk)
            return false;
        std::memcpy(d->tdir_offset.toff_bytes, bytes, 8);
    }
    d->tdir_count = n;
    return true;
}

// SubjectDistance: one RATIONAL, with 0xFFFFFFFF/x meaning infinity.
int TIFFFetchSubjectDistance(TIFFHandle* tif, const TIFFDirEntry* d) {
    static const char module[] = "TIFFFetchSubjectDistance";
    uint32_t num = 0, den = 0;
    const TIFFReadDirEntryErr err = TIFFReadDirEntryRationalPair(tif, d, &num, &den);
    if (err != TIFFReadDirEntryErrOk) {
        TIFFReadDirEntryOutputErr(tif, err, module, "SubjectDistance", 1);
        return 0;
    }
    double v;
    if (num == 0)
        v = 0.0;
    else if (num == 0xFFFFFFFFu)
        v = -1.0;
    else
        v = _TIFFRatio(num, den);
    return TIFFSetField(tif, d->tdir_tag, v);
}

} // namespace

extern "C" {

int TIFFReadDirectory(TIFFHandle* tif) {
    static const char module[] = "TIFFReadDirectory";
    if (tif == nullptr) {
        TIFFReportError(module, "Null handle");
        return 0;
    }
    const uint64_t nextdiroff = tif->tif_nextdiroffset;
    tif->tif_diroffset = nextdiroff;
    if (nextdiroff == 0) return 0;
    const uint32_t index = tif->tif_curdir == 0xFFFF ? 0 : tif->tif_curdir + 1u;
    if (!_TIFFCheckDirOffset(tif, index, nextdiroff, module)) return 0;
    (*tif->tif_cleanup)(tif);
    tif->tif_curdir = static_cast<uint16_t>(tif->tif_curdir + 1); // 0xFFFF ("none") becomes 0

    _TIFFBeginDirRead(tif);
    TIFFDirEntry* dir = nullptr;
    const uint64_t dircount = TIFFFetchDirectory(tif, nextdiroff, &dir, &tif->tif_nextdiroffset);
    if (dircount == 0) {
        _TIFFEndDirRead(tif);
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Failed to read directory at offset %llu",
                              static_cast<unsigned long long>(nextdiroff));
        return 0;
    }
    const int ok = ReadDirectoryBody(tif, dir, dircount);
    _TIFFFree(dir);
    _TIFFEndDirRead(tif);
    if (!ok || !FinishDirectory(tif)) {
        // What was read stays, but it is not a change to be written back,
        // and no field claims a strip array that was never read.
        tif->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_DIRTYSTRIP);
        if (tif->tif_dir.td_stripoffset == nullptr) TIFFClrFieldBit(tif, FIELD_STRIPOFFSETS);
        if (tif->tif_dir.td_stripbytecount == nullptr) TIFFClrFieldBit(tif, FIELD_STRIPBYTECOUNTS);
        return 0;
    }
    return 1;
}

int TIFFReadCustomDirectory(TIFFHandle* tif, uint64_t diroff, const TIFFFieldDefArray* infoarray) {
    static const char module[] = "TIFFReadCustomDirectory";
    if (tif == nullptr) {
        TIFFReportError(module, "Null handle");
        return 0;
    }
    if (infoarray == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "Null tag set");
        return 0;
    }
    if (!_TIFFSetupFields(tif, infoarray)) return 0;
    _TIFFBeginDirRead(tif);
    TIFFDirEntry* dir = nullptr;
    const uint64_t dircount = TIFFFetchDirectory(tif, diroff, &dir, nullptr);
    if (dircount == 0) {
        _TIFFEndDirRead(tif);
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Failed to read custom directory at offset %llu",
                              static_cast<unsigned long long>(diroff));
        return 0;
    }
    TIFFFreeDirectory(tif);
    std::memset(&tif->tif_dir, 0, sizeof(tif->tif_dir));
    TIFFReadDirectoryCheckOrder(tif, dir, dircount);
    IgnoreDuplicates(tif, dir, dircount, module);

    for (uint64_t i = 0; i < dircount; i++) {
        TIFFDirEntry* d = &dir[i];
        if (d->tdir_tag == 0) continue;
        const TIFFFieldDef* fip = FieldForEntry(tif, d, module);
        if (fip == nullptr || fip->field_bit == FIELD_IGNORE) continue;
        if (fip->field_type != TIFF_NOTYPE && fip->field_type != d->tdir_type) {
            _TIFFDirReadWarning(tif, module, "Wrong data type %d for \"%s\"; tag ignored",
                        static_cast<int>(d->tdir_type), fip->field_name);
            continue;
        }
        if (fip->field_readcount != TIFF_VARIABLE && fip->field_readcount != TIFF_VARIABLE2) {
            const uint32_t expected = fip->field_readcount == TIFF_SPP
                                          ? tif->tif_dir.td_samplesperpixel
                                          : static_cast<uint32_t>(fip->field_readcount);
            if (d->tdir_count < expected) {
                _TIFFDirReadWarning(tif, tif->tif_name,
                            "incorrect count for field \"%s\" (%llu, expecting %u); "
                            "tag ignored",
                            fip->field_name, static_cast<unsigned long long>(d->tdir_count),
                            expected);
                continue;
            }
            if (d->tdir_count > expected) {
                _TIFFDirReadWarning(tif, tif->tif_name,
                            "incorrect count for field \"%s\" (%llu, expecting %u); "
                            "tag trimmed",
                            fip->field_name, static_cast<unsigned long long>(d->tdir_count),
                            expected);
                if (!TrimEntry(tif, d, expected)) {
                    TIFFReadDirEntryOutputErr(tif, TIFFReadDirEntryErrIo, module, fip->field_name,
                                              1);
                    continue;
                }
            }
        }
        // SubjectDistance's "infinity" is read specially only where the tag
        // set means that tag (a set of the caller's own may mean another).
        if (d->tdir_tag == 37382 && fip->field_type == TIFF_RATIONAL &&
            fip->set_field_type == TIFF_SETGET_DOUBLE)
            (void)TIFFFetchSubjectDistance(tif, d);
        else
            (void)TIFFFetchNormalTag(tif, d, 1);
    }
    _TIFFFree(dir);
    _TIFFEndDirRead(tif);
    return 1;
}

int TIFFReadEXIFDirectory(TIFFHandle* tif, uint64_t diroff) {
    if (tif == nullptr) {
        TIFFReportError("TIFFReadEXIFDirectory", "Null handle");
        return 0;
    }
    return TIFFReadCustomDirectory(tif, diroff, _TIFFGetExifFields());
}

} // extern "C"
