// Old-style JPEG compression (scheme 6), reading only.  Files of this scheme
// come in two forms:
//
//  A  JPEGInterchangeFormat points at a complete JPEG stream (SOI..EOI) of
//     the whole image, as the TIFF 6.0 JPEG technical note describes such
//     files.  The stream is decoded from its start and its rows are handed
//     out strip by strip; whatever the strips themselves point at is not
//     needed.
//  B  TIFF 6.0 section 22 with JPEGProc 1 (baseline): the quantisation and
//     Huffman tables lie at the offsets of JPEGQTables, JPEGDCTables and
//     JPEGACTables, and each strip or tile holds only entropy-coded data.  A
//     stream (SOI, DQT, DHT, SOF0, DRI, SOS, the piece's bytes, EOI) is put
//     together around each piece and decoded on its own.
//
// Decoding goes through libjpeg; its errors come back from the wrapper
// around each libjpeg call as an ordinary failed result
// (tif_jpeg_bridge.h).  The codec reads the file itself (strips of form A
// need not hold data), so the handle's raw strip loading is off.
#include "tif_codec_state.h"
#include "tif_internal.h"
#include "tif_jpeg_bridge.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <jerror.h>
#include <jpeglib.h>

namespace {

// Field bits of the codec's tags.
constexpr uint16_t FIELD_OJPEG_PROC = FIELD_CODEC;
constexpr uint16_t FIELD_OJPEG_IFOFFSET = FIELD_CODEC + 1;
constexpr uint16_t FIELD_OJPEG_IFLENGTH = FIELD_CODEC + 2;
constexpr uint16_t FIELD_OJPEG_RESTART = FIELD_CODEC + 3;
constexpr uint16_t FIELD_OJPEG_PREDICTORS = FIELD_CODEC + 4;
constexpr uint16_t FIELD_OJPEG_POINTTRANSFORM = FIELD_CODEC + 5;
constexpr uint16_t FIELD_OJPEG_QTABLES = FIELD_CODEC + 6;
constexpr uint16_t FIELD_OJPEG_DCTABLES = FIELD_CODEC + 7;
constexpr uint16_t FIELD_OJPEG_ACTABLES = FIELD_CODEC + 8;

const TIFFFieldDef ojpegFields[] = {
    {TIFFTAG_JPEGPROC, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, TIFF_SETGET_UINT16,
     FIELD_OJPEG_PROC, 1, 0, "JPEGProc", nullptr},
    {TIFFTAG_JPEGIFOFFSET, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, TIFF_SETGET_UINT32,
     FIELD_OJPEG_IFOFFSET, 1, 0, "JPEGInterchangeFormat", nullptr},
    {TIFFTAG_JPEGIFBYTECOUNT, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, TIFF_SETGET_UINT32,
     FIELD_OJPEG_IFLENGTH, 1, 0, "JPEGInterchangeFormatLength", nullptr},
    {TIFFTAG_JPEGRESTARTINTERVAL, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, TIFF_SETGET_UINT16,
     FIELD_OJPEG_RESTART, 1, 0, "JPEGRestartInterval", nullptr},
    {TIFFTAG_JPEGLOSSLESSPREDICTORS, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_SHORT, 0,
     TIFF_SETGET_COUNT32_UINT16, TIFF_SETGET_COUNT32_UINT16, FIELD_OJPEG_PREDICTORS, 1, 1,
     "JPEGLosslessPredictors", nullptr},
    {TIFFTAG_JPEGPOINTTRANSFORM, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_SHORT, 0,
     TIFF_SETGET_COUNT32_UINT16, TIFF_SETGET_COUNT32_UINT16, FIELD_OJPEG_POINTTRANSFORM, 1, 1,
     "JPEGPointTransforms", nullptr},
    {TIFFTAG_JPEGQTABLES, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_LONG, 0, TIFF_SETGET_COUNT32_UINT32,
     TIFF_SETGET_COUNT32_UINT32, FIELD_OJPEG_QTABLES, 1, 1, "JPEGQTables", nullptr},
    {TIFFTAG_JPEGDCTABLES, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_LONG, 0, TIFF_SETGET_COUNT32_UINT32,
     TIFF_SETGET_COUNT32_UINT32, FIELD_OJPEG_DCTABLES, 1, 1, "JPEGDCTables", nullptr},
    {TIFFTAG_JPEGACTABLES, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_LONG, 0, TIFF_SETGET_COUNT32_UINT32,
     TIFF_SETGET_COUNT32_UINT32, FIELD_OJPEG_ACTABLES, 1, 1, "JPEGACTables", nullptr},
    {TIFF_JPEGCOLORMODE, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, TIFF_SETGET_UNDEFINED, FIELD_IGNORE,
     0, 0, "", nullptr},
};

// At most this many components: one quantisation and one Huffman table
// slot of libjpeg each.
constexpr uint16_t kMaxComponents = 4;

// The most bytes of decoded form-A units kept.
constexpr uint64_t kCacheCap = 32u * 1024 * 1024;

// An array tag's values as the directory gave them.
template <typename T> struct TagArray {
    uint32_t count;
    T* values;
};

struct HuffTable {
    uint8_t bytes[16 + 256]; // the 16 code counts, then the values
    uint32_t length;
};

struct OJPEGState {
    jpeg_decompress_struct d;
    TIFFJPEGBridge bridge; // libjpeg's errors, warnings and source
    bool created;
    TIFFHandle* tif;
    TIFFVGetMethod vgetparent;
    TIFFVSetMethod vsetparent;

    // The directory's tags.
    uint16_t proc;
    uint32_t ifoffset, iflength;
    uint16_t restart;
    TagArray<uint16_t> predictors, pointtransforms;
    TagArray<uint32_t> qtables, dctables, actables;
    int colormode;

    // What set-up found: the form, the interchange stream (form A) or the
    // tables (form B).
    bool form_a;
    uint8_t* stream;
    uint64_t stream_length;
    uint8_t quant[kMaxComponents][64];
    HuffTable dc[kMaxComponents], ac[kMaxComponents];
    uint8_t* piece; // form B: the stream put together for one piece
    uint64_t piece_length;
    // Form B pieces without byte counts end where the next piece behind
    // them starts: the page's offsets, sorted once, so finding that start
    // is a binary search rather than a scan of every offset per piece.
    uint64_t* starts;
    uint32_t starts_count;
    const uint64_t* starts_of; // the offsets array they were taken from

    // The stream being decoded.
    bool active;
    bool raw;              // down-sampled YCbCr clumps through the raw-data interface
    uint16_t h, v;         // luminance sampling of the clumps
    uint32_t out_width;    // pixels of the strip or tile's lines
    tmsize_t unit_bytes;   // one line (or clumpline) of the strip or tile
    uint32_t unit_rows;    // image rows of one such unit
    uint64_t next_unit;    // units of the stream delivered so far
    uint64_t segment_left; // units of the current strip or tile not yet delivered
    uint64_t want_unit;    // the unit of the stream the strip delivers next
    // Form A: the units decoded so far, from the first on, kept (up to a
    // cap) so strips read again or out of order need no second decoding.
    uint8_t* cache;
    uint64_t cache_units, cache_capacity;
    JSAMPARRAY ds[kMaxComponents];
    int ds_row;       // clumplines of the raw buffers used
    JSAMPROW line;    // one decoded scanline
    uint8_t* scratch; // one unit skipped over
};

inline OJPEGState* State(TIFFHandle* tif) { return reinterpret_cast<OJPEGState*>(tif->tif_data); }

// libjpeg's messages are reported under the file's name, marked as the
// scheme's.
int CreateDecompress(OJPEGState* sp) {
    if (sp->created) return 1;
    if (!_TIFFJPEGBridgeCreateDecompress(&sp->bridge, sp->tif, &sp->d, nullptr,
                                         "Old-style JPEG data: %s"))
        return 0;
    sp->created = true;
    return 1;
}

// ----------------------------------------------------------------------
// The file's bytes
// ----------------------------------------------------------------------

// The file's size; 0 when it cannot be told.
uint64_t FileSize(TIFFHandle* tif) {
    if ((tif->tif_flags & TIFF_MAPPED) && tif->tif_mapbase != nullptr)
        return tif->tif_size > 0 ? static_cast<uint64_t>(tif->tif_size) : 0;
    if (tif->tif_sizeproc == nullptr) return 0;
    return TIFFGetFileSize(tif);
}

// Reads n bytes at off; false when they are not all there.
bool ReadAt(TIFFHandle* tif, uint64_t off, uint8_t* dst, uint64_t n) {
    if (n == 0) return true;
    if ((tif->tif_flags & TIFF_MAPPED) && tif->tif_mapbase != nullptr) {
        const uint64_t size = tif->tif_size > 0 ? static_cast<uint64_t>(tif->tif_size) : 0;
        if (off > size || n > size - off) return false;
        memcpy(dst, tif->tif_mapbase + off, static_cast<size_t>(n));
        return true;
    }
    if (n > static_cast<uint64_t>(INT32_MAX)) return false;
    if (TIFFSeekFile(tif, off, SEEK_SET) != off) return false;
    return TIFFReadProc(tif, dst, static_cast<tmsize_t>(n)) == static_cast<tmsize_t>(n);
}

// ----------------------------------------------------------------------
// Marker walk over an interchange stream
// ----------------------------------------------------------------------

struct FrameHeader {
    uint8_t marker;
    uint8_t precision;
    uint16_t height, width;
    uint8_t components;
    uint8_t sampling[kMaxComponents + 6]; // h << 4 | v of each component (the first few)
};

// A stream's bytes, whole in memory or read from the file a window at a
// time, so the marker walk reaches its frame header however far behind
// large segments (a colour profile, say) it lies, without holding the
// stream.
class StreamBytes {
public:
    StreamBytes(const uint8_t* p, uint64_t n) : n_(n), base_(p), wlen_(n) {}
    StreamBytes(TIFFHandle* tif, uint64_t off, uint64_t n) : tif_(tif), off_(off), n_(n) {}
    uint64_t size() const { return n_; }
    // The k bytes at pos (pos + k <= size(), k at most a window); nullptr
    // when the file does not give them.
    const uint8_t* At(uint64_t pos, uint32_t k) {
        if (pos >= wstart_ && k <= wlen_ && pos - wstart_ <= wlen_ - k)
            return (base_ != nullptr ? base_ : window_) + (pos - wstart_);
        if (tif_ == nullptr || k > sizeof window_) return nullptr;
        const uint64_t len = n_ - pos < sizeof window_ ? n_ - pos : sizeof window_;
        wlen_ = 0;
        if (!ReadAt(tif_, off_ + pos, window_, len)) return nullptr;
        wstart_ = pos;
        wlen_ = len;
        return window_;
    }

private:
    TIFFHandle* tif_ = nullptr;
    uint64_t off_ = 0, n_;
    const uint8_t* base_ = nullptr;
    uint64_t wstart_ = 0, wlen_ = 0;
    uint8_t window_[4096];
};

// Walks the stream's markers to its frame header.  Returns nullptr and
// fills *f, or the reason the frame cannot be found.
const char* FindFrame(StreamBytes& b, FrameHeader* f) {
    const uint64_t n = b.size();
    const uint8_t* p = n >= 2 ? b.At(0, 2) : nullptr;
    if (n >= 2 && p == nullptr) return "cannot be read";
    if (n < 2 || p[0] != 0xFF || p[1] != 0xD8) return "does not start with an SOI marker";
    uint64_t pos = 2;
    for (;;) {
        if (pos >= n) return "ends before its frame header";
        if ((p = b.At(pos, 1)) == nullptr) return "cannot be read";
        if (*p != 0xFF) return "has no marker where one belongs before its frame header";
        while (pos < n && (p = b.At(pos, 1)) != nullptr && *p == 0xFF) pos++;
        if (pos < n && p == nullptr) return "cannot be read";
        if (pos >= n) return "ends before its frame header";
        const uint8_t m = *p;
        pos++;
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue; // no length
        if (m == 0xD9) return "ends (EOI) before any frame header";
        if (m == 0xDA) return "has a scan before any frame header";
        if (pos + 2 > n) return "ends inside a marker segment";
        if ((p = b.At(pos, 2)) == nullptr) return "cannot be read";
        const uint64_t len = (uint64_t{p[0]} << 8) | p[1];
        if (len < 2 || pos + len > n) return "ends inside a marker segment";
        const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frame) {
            if (len < 8) return "has a frame header that is too short";
            const uint8_t* s = b.At(pos + 2, 6);
            if (s == nullptr) return "cannot be read";
            f->marker = m;
            f->precision = s[0];
            f->height = static_cast<uint16_t>((s[1] << 8) | s[2]);
            f->width = static_cast<uint16_t>((s[3] << 8) | s[4]);
            f->components = s[5];
            if (len < 8 + 3 * uint64_t{f->components})
                return "has a frame header that is too short";
            memset(f->sampling, 0, sizeof f->sampling);
            const unsigned kept = f->components < sizeof f->sampling
                                      ? f->components
                                      : static_cast<unsigned>(sizeof f->sampling);
            if ((s = b.At(pos + 2, 6 + 3 * kept)) == nullptr) return "cannot be read";
            for (unsigned c = 0; c < kept; c++) f->sampling[c] = s[6 + 3 * c + 1];
            return nullptr;
        }
        pos += len;
    }
}

// What a frame marker other than the two sequential Huffman ones means.
const char* FrameKind(uint8_t m) {
    switch (m) {
    case 0xC2: return "progressive";
    case 0xC3: return "lossless";
    case 0xC5:
    case 0xC6:
    case 0xC7: return "hierarchical";
    default: return "arithmetic-coded";
    }
}

// ----------------------------------------------------------------------
// Set-up: the form, the stream or the tables
// ----------------------------------------------------------------------

void DropCache(OJPEGState* sp) {
    _TIFFFree(sp->cache);
    sp->cache = nullptr;
    sp->cache_units = 0;
    sp->cache_capacity = 0;
}

void DropStarts(OJPEGState* sp) {
    _TIFFFree(sp->starts);
    sp->starts = nullptr;
    sp->starts_count = 0;
    sp->starts_of = nullptr;
}

// Form A: the interchange stream, read whole (its length bounded by the
// file's).
bool LoadInterchangeStream(TIFFHandle* tif) {
    OJPEGState* sp = State(tif);
    const uint64_t size = FileSize(tif);
    const uint64_t off = sp->ifoffset;
    if (size != 0 && off >= size) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "JPEGInterchangeFormat offset %llu lies beyond the end of the file "
                              "(%llu bytes)",
                              static_cast<unsigned long long>(off),
                              static_cast<unsigned long long>(size));
        return false;
    }
    uint64_t length = TIFFFieldSet(tif, FIELD_OJPEG_IFLENGTH) ? sp->iflength : 0;
    // An absent, empty or overlong length: the stream runs to the end of
    // the file (libjpeg stops at its EOI).
    if (size != 0 && (length < 2 || length > size - off)) length = size - off;
    if (length < 2) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "JPEGInterchangeFormatLength is missing and the file's size is "
                              "unknown");
        return false;
    }
    auto* buf = static_cast<uint8_t*>(
        _TIFFCheckMalloc(tif, static_cast<tmsize_t>(length), 1, "old-style JPEG stream"));
    if (buf == nullptr) return false;
    if (!ReadAt(tif, off, buf, length)) {
        _TIFFFree(buf);
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Cannot read the JPEG stream of %llu bytes at offset %llu",
                              static_cast<unsigned long long>(length),
                              static_cast<unsigned long long>(off));
        return false;
    }
    sp->stream = buf;
    sp->stream_length = length;
    return true;
}

// One table offset per component, each inside the file.
bool CheckTableTag(TIFFHandle* tif, uint16_t bit, const TagArray<uint32_t>& a, const char* name) {
    const uint16_t spp = tif->tif_dir.td_samplesperpixel;
    if (!TIFFFieldSet(tif, bit) || a.values == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Old-style JPEG data without JPEGInterchangeFormat needs %s", name);
        return false;
    }
    if (a.count < spp) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s has %lu entries; SamplesPerPixel is %u", name,
                              static_cast<unsigned long>(a.count), static_cast<unsigned>(spp));
        return false;
    }
    return true;
}

bool TableOutsideFile(TIFFHandle* tif, const char* name, uint16_t c, uint64_t off, uint64_t need,
                      uint64_t size) {
    if (size != 0 && off < size && need <= size - off) return false;
    if (size != 0 && off >= size)
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s offset %llu of component %u lies outside the file (%llu bytes)",
                              name, static_cast<unsigned long long>(off), static_cast<unsigned>(c),
                              static_cast<unsigned long long>(size));
    else
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s table of component %u at offset %llu is cut short by the end "
                              "of the file",
                              name, static_cast<unsigned>(c), static_cast<unsigned long long>(off));
    return true;
}

bool LoadHuffTable(TIFFHandle* tif, const char* name, uint16_t c, uint64_t off, uint64_t size,
                   HuffTable* t) {
    if (TableOutsideFile(tif, name, c, off, 16, size)) return false;
    if (!ReadAt(tif, off, t->bytes, 16)) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Cannot read %s of component %u", name, static_cast<unsigned>(c));
        return false;
    }
    uint32_t values = 0;
    for (int i = 0; i < 16; i++) values += t->bytes[i];
    if (values > 256) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s table of component %u counts %lu codes; at most 256 exist", name,
                              static_cast<unsigned>(c), static_cast<unsigned long>(values));
        return false;
    }
    if (TableOutsideFile(tif, name, c, off, 16 + uint64_t{values}, size)) return false;
    if (!ReadAt(tif, off + 16, t->bytes + 16, values)) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Cannot read %s of component %u", name, static_cast<unsigned>(c));
        return false;
    }
    t->length = 16 + values;
    return true;
}

// Form B: the tables of every component.
bool LoadTables(TIFFHandle* tif) {
    OJPEGState* sp = State(tif);
    if (!CheckTableTag(tif, FIELD_OJPEG_QTABLES, sp->qtables, "JPEGQTables") ||
        !CheckTableTag(tif, FIELD_OJPEG_DCTABLES, sp->dctables, "JPEGDCTables") ||
        !CheckTableTag(tif, FIELD_OJPEG_ACTABLES, sp->actables, "JPEGACTables"))
        return false;
    const uint64_t size = FileSize(tif);
    for (uint16_t c = 0; c < tif->tif_dir.td_samplesperpixel; c++) {
        const uint64_t q = sp->qtables.values[c];
        if (TableOutsideFile(tif, "JPEGQTables", c, q, 64, size)) return false;
        if (!ReadAt(tif, q, sp->quant[c], 64)) {
            TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                  "Cannot read JPEGQTables of component %u",
                                  static_cast<unsigned>(c));
            return false;
        }
        if (!LoadHuffTable(tif, "JPEGDCTables", c, sp->dctables.values[c], size, &sp->dc[c]) ||
            !LoadHuffTable(tif, "JPEGACTables", c, sp->actables.values[c], size, &sp->ac[c]))
            return false;
    }
    return true;
}

int OJPEGSetupDecode(TIFFHandle* tif) {
    OJPEGState* sp = State(tif);
    TIFFDirState* td = &tif->tif_dir;
    if (TIFFFieldSet(tif, FIELD_OJPEG_PROC) && sp->proc != JPEGPROC_BASELINE) {
        if (sp->proc == JPEGPROC_LOSSLESS)
            TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                  "Old-style JPEG lossless process (JPEGProc 14) is not supported");
        else
            TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                  "Old-style JPEG process %u is unknown (JPEGProc 1 is baseline)",
                                  static_cast<unsigned>(sp->proc));
        return 0;
    }
    if (td->td_bitspersample != 8) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Old-style JPEG data has 8-bit samples, not BitsPerSample %u",
                              static_cast<unsigned>(td->td_bitspersample));
        return 0;
    }
    if (td->td_samplesperpixel == 0 || td->td_samplesperpixel > kMaxComponents) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Old-style JPEG data of %u samples per pixel is not supported "
                              "(1 to %u)",
                              static_cast<unsigned>(td->td_samplesperpixel),
                              static_cast<unsigned>(kMaxComponents));
        return 0;
    }
    if (td->td_planarconfig == PLANARCONFIG_SEPARATE && td->td_samplesperpixel > 1) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Old-style JPEG data in separate planes is not supported");
        return 0;
    }
    if (td->td_photometric == PHOTOMETRIC_YCBCR && td->td_samplesperpixel == 3 &&
        (!_TIFFJPEGIsSamplingFactor(td->td_ycbcrsubsampling[0]) ||
         !_TIFFJPEGIsSamplingFactor(td->td_ycbcrsubsampling[1]))) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "YCbCrSubsampling %u,%u not allowed for JPEG",
                              static_cast<unsigned>(td->td_ycbcrsubsampling[0]),
                              static_cast<unsigned>(td->td_ycbcrsubsampling[1]));
        return 0;
    }
    if (sp->stream != nullptr) _TIFFFree(sp->stream);
    sp->stream = nullptr;
    sp->stream_length = 0;
    sp->active = false;
    DropCache(sp);
    DropStarts(sp);
    sp->bridge.filled_samples = 0; // counted over all the strips of the page
    sp->form_a = TIFFFieldSet(tif, FIELD_OJPEG_IFOFFSET) && sp->ifoffset != 0;
    if (sp->form_a) {
        if (isTiled(tif)) {
            TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                  "Old-style JPEG tiles with one JPEGInterchangeFormat stream "
                                  "are not supported");
            return 0;
        }
        if (!LoadInterchangeStream(tif)) return 0;
    } else if (!LoadTables(tif)) {
        return 0;
    }
    if (!CreateDecompress(sp)) return 0;
    tif->tif_postdecode = _TIFFNoPostDecode; // libjpeg delivers bytes
    return 1;
}

int OJPEGSetupEncode(TIFFHandle* tif) {
    TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                          "Old-style JPEG encoding is not supported; use JPEG (compression 7)");
    return 0;
}

// ----------------------------------------------------------------------
// Form B: a stream put together around one piece
// ----------------------------------------------------------------------

void Put16(uint8_t** p, unsigned v) {
    (*p)[0] = static_cast<uint8_t>(v >> 8);
    (*p)[1] = static_cast<uint8_t>(v);
    *p += 2;
}

// The sorted offsets of the page's pieces, made when first needed; false
// when there is no memory for them.
bool PieceStarts(TIFFHandle* tif) {
    OJPEGState* sp = State(tif);
    const TIFFDirState* td = &tif->tif_dir;
    if (sp->starts != nullptr && sp->starts_of == td->td_stripoffset &&
        sp->starts_count == td->td_nstrips)
        return true;
    DropStarts(sp);
    if (td->td_nstrips == 0) return false;
    // Silent on failure: the scan below gives the same ends without it.
    sp->starts = static_cast<uint64_t*>(
        _TIFFAlloc(static_cast<tmsize_t>(uint64_t{td->td_nstrips} * sizeof(uint64_t))));
    if (sp->starts == nullptr) return false;
    for (uint32_t t = 0; t < td->td_nstrips; t++) sp->starts[t] = _TIFFStripOffset(td, t);
    std::sort(sp->starts, sp->starts + td->td_nstrips);
    sp->starts_count = td->td_nstrips;
    sp->starts_of = td->td_stripoffset;
    return true;
}

// The nearest piece offset above off and below limit; limit when none is.
uint64_t NextPieceStart(TIFFHandle* tif, uint64_t off, uint64_t limit) {
    OJPEGState* sp = State(tif);
    const TIFFDirState* td = &tif->tif_dir;
    // Strips written meanwhile change offsets in place, unseen by the index.
    if (!(tif->tif_flags & TIFF_BEENWRITING) && PieceStarts(tif)) {
        uint64_t* last = sp->starts + sp->starts_count;
        uint64_t* next = std::upper_bound(sp->starts, last, off);
        return next != last && *next < limit ? *next : limit;
    }
    uint64_t end = limit;
    for (uint32_t t = 0; t < td->td_nstrips; t++) {
        const uint64_t o = _TIFFStripOffset(td, t);
        if (o > off && o < end) end = o;
    }
    return end;
}

// The bytes of piece s: its stored count, or (when there is none) up to
// the next piece behind it or the end of the file; never past the file.
bool PieceBytes(TIFFHandle* tif, uint32_t s, uint64_t* off, uint64_t* count) {
    const TIFFDirState* td = &tif->tif_dir;
    const char* kind = isTiled(tif) ? "Tile" : "Strip";
    *off = _TIFFStripOffset(td, s);
    uint64_t c = _TIFFStripByteCount(td, s);
    const uint64_t size = FileSize(tif);
    if (*off == 0 || (size != 0 && *off >= size)) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s %lu: its data offset %llu lies outside the file", kind,
                              static_cast<unsigned long>(s), static_cast<unsigned long long>(*off));
        return false;
    }
    if (c == 0) {
        if (size == 0) {
            TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                  "%s %lu has no byte count and the file's size is unknown", kind,
                                  static_cast<unsigned long>(s));
            return false;
        }
        c = NextPieceStart(tif, *off, size) - *off;
    }
    if (size != 0 && c > size - *off) c = size - *off;
    *count = c;
    return true;
}

// SOI, DQT, DHT, SOF0, DRI, SOS, the piece's bytes and EOI, for a frame of
// width x height.
bool BuildPieceStream(TIFFHandle* tif, uint32_t s, uint32_t width, uint32_t height) {
    OJPEGState* sp = State(tif);
    const TIFFDirState* td = &tif->tif_dir;
    const unsigned n = td->td_samplesperpixel;
    if (width == 0 || height == 0 || width > 65535 || height > 65535) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "%s of %lux%lu cannot be a JPEG frame (1 to 65535 each way)",
                              isTiled(tif) ? "Tile" : "Strip", static_cast<unsigned long>(width),
                              static_cast<unsigned long>(height));
        return false;
    }
    uint64_t off, count;
    if (!PieceBytes(tif, s, &off, &count)) return false;
    uint64_t header = 2 + n * (4 + 1 + 64) + 2 + 8 + 3 * n + 6 + 2 + 6 + 2 * n;
    for (unsigned c = 0; c < n; c++) header += 2 * (4 + 1) + sp->dc[c].length + sp->ac[c].length;
    const uint64_t total = header + count + 2;
    if (total > static_cast<uint64_t>(INT32_MAX)) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif), "%s %lu is too large",
                              isTiled(tif) ? "Tile" : "Strip", static_cast<unsigned long>(s));
        return false;
    }
    if (total > sp->piece_length) {
        void* grown = _TIFFCheckRealloc(tif, sp->piece, static_cast<tmsize_t>(total), 1,
                                        "old-style JPEG piece");
        if (grown == nullptr) return false;
        sp->piece = static_cast<uint8_t*>(grown);
    }
    uint8_t* p = sp->piece;
    Put16(&p, 0xFFD8);
    for (unsigned c = 0; c < n; c++) {
        Put16(&p, 0xFFDB);
        Put16(&p, 2 + 1 + 64);
        *p++ = static_cast<uint8_t>(c); // 8-bit table c
        memcpy(p, sp->quant[c], 64);
        p += 64;
    }
    for (unsigned c = 0; c < n; c++) {
        for (int ac = 0; ac < 2; ac++) {
            const HuffTable& t = ac ? sp->ac[c] : sp->dc[c];
            Put16(&p, 0xFFC4);
            Put16(&p, 2 + 1 + t.length);
            *p++ = static_cast<uint8_t>((ac << 4) | c);
            memcpy(p, t.bytes, t.length);
            p += t.length;
        }
    }
    Put16(&p, 0xFFC0);
    Put16(&p, 8 + 3 * n);
    *p++ = 8;
    Put16(&p, height);
    Put16(&p, width);
    *p++ = static_cast<uint8_t>(n);
    const bool ycbcr = td->td_photometric == PHOTOMETRIC_YCBCR && n == 3;
    for (unsigned c = 0; c < n; c++) {
        *p++ = static_cast<uint8_t>(c + 1);
        const unsigned hv =
            ycbcr && c == 0 ? (td->td_ycbcrsubsampling[0] << 4) | td->td_ycbcrsubsampling[1] : 0x11;
        *p++ = static_cast<uint8_t>(hv);
        *p++ = static_cast<uint8_t>(c);
    }
    if (TIFFFieldSet(tif, FIELD_OJPEG_RESTART) && sp->restart != 0) {
        Put16(&p, 0xFFDD);
        Put16(&p, 4);
        Put16(&p, sp->restart);
    }
    Put16(&p, 0xFFDA);
    Put16(&p, 6 + 2 * n);
    *p++ = static_cast<uint8_t>(n);
    for (unsigned c = 0; c < n; c++) {
        *p++ = static_cast<uint8_t>(c + 1);
        *p++ = static_cast<uint8_t>((c << 4) | c);
    }
    *p++ = 0;  // Ss
    *p++ = 63; // Se
    *p++ = 0;  // Ah, Al
    if (!ReadAt(tif, off, p, count)) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Cannot read the %llu bytes of %s %lu at offset %llu",
                              static_cast<unsigned long long>(count),
                              isTiled(tif) ? "tile" : "strip", static_cast<unsigned long>(s),
                              static_cast<unsigned long long>(off));
        return false;
    }
    p += count;
    Put16(&p, 0xFFD9);
    sp->piece_length = total > sp->piece_length ? total : sp->piece_length;
    sp->bridge.src.next_input_byte = sp->piece;
    sp->bridge.src.bytes_in_buffer = static_cast<size_t>(p - sp->piece);
    return true;
}

// ----------------------------------------------------------------------
// Starting a stream
// ----------------------------------------------------------------------

// The geometry a frame must have: the image for form A (a frame may be
// padded by less than one MCU), the piece itself for form B.
bool CheckFrame(TIFFHandle* tif, const FrameHeader& f) {
    const TIFFDirState* td = &tif->tif_dir;
    if (f.marker != 0xC0 && f.marker != 0xC1) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Old-style JPEG stream has a %s frame (marker 0x%02X); only "
                              "sequential Huffman-coded frames are supported",
                              FrameKind(f.marker), static_cast<unsigned>(f.marker));
        return false;
    }
    if (f.precision != 8) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Old-style JPEG stream has %u-bit samples; only 8-bit ones are "
                              "supported",
                              static_cast<unsigned>(f.precision));
        return false;
    }
    if (f.components != td->td_samplesperpixel) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Old-style JPEG stream has %u components; SamplesPerPixel is %u",
                              static_cast<unsigned>(f.components),
                              static_cast<unsigned>(td->td_samplesperpixel));
        return false;
    }
    const uint64_t pad = 32;
    if (f.width < td->td_imagewidth || f.height < td->td_imagelength ||
        f.width >= td->td_imagewidth + pad || f.height >= td->td_imagelength + pad) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Old-style JPEG stream's frame of %ux%u does not match the image's "
                              "%lux%lu",
                              static_cast<unsigned>(f.width), static_cast<unsigned>(f.height),
                              static_cast<unsigned long>(td->td_imagewidth),
                              static_cast<unsigned long>(td->td_imagelength));
        return false;
    }
    return true;
}

// The components' sampling must be what the output layout needs: for
// YCbCr clumps the directory's factors on the first component and none on
// the others.
bool CheckSampling(TIFFHandle* tif) {
    OJPEGState* sp = State(tif);
    const jpeg_decompress_struct& d = sp->d;
    if (!sp->raw) return true;
    bool ok = d.comp_info[0].h_samp_factor == sp->h && d.comp_info[0].v_samp_factor == sp->v;
    for (int c = 1; c < d.num_components; c++)
        ok = ok && d.comp_info[c].h_samp_factor == 1 && d.comp_info[c].v_samp_factor == 1;
    if (ok) return true;
    TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                          "Old-style JPEG stream's sampling factors %d,%d do not match "
                          "YCbCrSubsampling %u,%u",
                          d.comp_info[0].h_samp_factor, d.comp_info[0].v_samp_factor,
                          static_cast<unsigned>(sp->h), static_cast<unsigned>(sp->v));
    return false;
}

// Frames of several scans whose coefficient buffers would pass the memory
// cap are refused before the buffers are made.
bool CheckCoefficientMemory(TIFFHandle* tif) {
    OJPEGState* sp = State(tif);
    uint64_t bytes = 0;
    if (_TIFFJPEGCoefficientsFit(&sp->d, &bytes)) return true;
    TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                          "Old-style JPEG stream of several scans needs %llu bytes of "
                          "coefficient buffers, more than the %ld allowed",
                          static_cast<unsigned long long>(bytes), kTIFFJPEGMemoryCap);
    return false;
}

// The output of the current strip or tile: lines of out_width pixels, as
// RGB, as stored samples, or as YCbCr clumps.
void ChooseOutput(TIFFHandle* tif) {
    OJPEGState* sp = State(tif);
    const TIFFDirState* td = &tif->tif_dir;
    const bool ycbcr = td->td_photometric == PHOTOMETRIC_YCBCR && td->td_samplesperpixel == 3;
    const bool rgb = ycbcr && sp->colormode == JPEGCOLORMODE_RGB;
    sp->out_width = isTiled(tif) ? td->td_tilewidth : td->td_imagewidth;
    sp->h = ycbcr ? td->td_ycbcrsubsampling[0] : 1;
    sp->v = ycbcr ? td->td_ycbcrsubsampling[1] : 1;
    sp->raw = ycbcr && !rgb && (sp->h != 1 || sp->v != 1);
    if (sp->raw) {
        sp->unit_rows = sp->v;
        sp->unit_bytes =
            static_cast<tmsize_t>(TIFFCeilDiv32(sp->out_width, sp->h)) * (sp->h * sp->v + 2);
    } else {
        sp->h = sp->v = 1;
        sp->unit_rows = 1;
        sp->unit_bytes = static_cast<tmsize_t>(sp->out_width) * td->td_samplesperpixel;
    }
}

// Reads the header of the stream the source holds, checks it and starts
// decompressing.
bool StartStream(TIFFHandle* tif) {
    OJPEGState* sp = State(tif);
    const TIFFDirState* td = &tif->tif_dir;
    _TIFFJPEGBridgeNewStream(&sp->bridge);
    const int header =
        _TIFFJPEGGuarded<-1>(&sp->bridge, [&] { return jpeg_read_header(&sp->d, TRUE); });
    if (header < 0) return false;
    if (header != JPEG_HEADER_OK) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Old-style JPEG stream has no image");
        return false;
    }
    if (sp->d.num_components != td->td_samplesperpixel) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Old-style JPEG stream has %d components; SamplesPerPixel is %u",
                              sp->d.num_components, static_cast<unsigned>(td->td_samplesperpixel));
        return false;
    }
    if (!CheckSampling(tif) || !CheckCoefficientMemory(tif)) return false;
    const bool rgb = td->td_photometric == PHOTOMETRIC_YCBCR && td->td_samplesperpixel == 3 &&
                     sp->colormode == JPEGCOLORMODE_RGB;
    if (rgb) {
        sp->d.jpeg_color_space = JCS_YCbCr;
        sp->d.out_color_space = JCS_RGB;
    } else {
        sp->d.jpeg_color_space = JCS_UNKNOWN;
        sp->d.out_color_space = JCS_UNKNOWN;
    }
    sp->d.raw_data_out = sp->raw ? TRUE : FALSE;
    if (sp->raw) sp->d.do_fancy_upsampling = FALSE;
    if (!_TIFFJPEGGuarded<0>(&sp->bridge, [&] { return jpeg_start_decompress(&sp->d) ? 1 : 0; }))
        return false;
    if (sp->raw) {
        for (int ci = 0; ci < sp->d.num_components; ci++) {
            const jpeg_component_info* comp = &sp->d.comp_info[ci];
            JSAMPARRAY rows = _TIFFJPEGGuarded<nullptr>(&sp->bridge, [&] {
                return (*sp->d.mem->alloc_sarray)(
                    reinterpret_cast<j_common_ptr>(&sp->d), JPOOL_IMAGE,
                    comp->width_in_blocks * DCTSIZE,
                    static_cast<JDIMENSION>(comp->v_samp_factor * DCTSIZE));
            });
            if (rows == nullptr) return false;
            sp->ds[ci] = rows;
        }
        sp->ds_row = DCTSIZE; // empty: the first clumpline reads
    } else {
        const JDIMENSION width =
            sp->d.output_width * static_cast<JDIMENSION>(sp->d.output_components);
        JSAMPARRAY rows = _TIFFJPEGGuarded<nullptr>(&sp->bridge, [&] {
            return (*sp->d.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&sp->d), JPOOL_IMAGE,
                                              width, 1);
        });
        if (rows == nullptr) return false;
        sp->line = rows[0];
        if (sp->d.output_width < sp->out_width) {
            TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                  "Old-style JPEG rows of %u pixels are narrower than the image's "
                                  "%lu",
                                  static_cast<unsigned>(sp->d.output_width),
                                  static_cast<unsigned long>(sp->out_width));
            return false;
        }
    }
    sp->next_unit = 0;
    sp->active = true;
    return true;
}

// Form A: the interchange stream from its start.
bool StartInterchangeStream(TIFFHandle* tif) {
    OJPEGState* sp = State(tif);
    FrameHeader f;
    StreamBytes bytes(sp->stream, sp->stream_length);
    if (const char* why = FindFrame(bytes, &f)) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Old-style JPEG stream at offset %llu %s",
                              static_cast<unsigned long long>(sp->ifoffset), why);
        return false;
    }
    if (!CheckFrame(tif, f)) return false;
    _TIFFJPEGGuardedStep(&sp->bridge, [&] { jpeg_abort_decompress(&sp->d); });
    sp->bridge.src.next_input_byte = sp->stream;
    sp->bridge.src.bytes_in_buffer = static_cast<size_t>(sp->stream_length);
    return StartStream(tif);
}

// ----------------------------------------------------------------------
// Delivering lines
// ----------------------------------------------------------------------

// False (reported) once the rows made from nothing pass the bound.
bool WithinFillBound(TIFFHandle* tif, uint64_t samples) {
    if (_TIFFJPEGBridgeWithinFillBound(&State(tif)->bridge, samples)) return true;
    TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                          "Old-style JPEG data ended early; refusing to make up more than %llu "
                          "samples from nothing",
                          static_cast<unsigned long long>(kTIFFJPEGMaxFilledSamples));
    return false;
}

// One line (or clumpline) of the stream into out.
bool NextUnit(TIFFHandle* tif, uint8_t* out) {
    OJPEGState* sp = State(tif);
    jpeg_decompress_struct& d = sp->d;
    if (!sp->raw) {
        JSAMPROW row = sp->line;
        const int n = _TIFFJPEGGuarded<-1>(
            &sp->bridge, [&] { return static_cast<int>(jpeg_read_scanlines(&sp->d, &row, 1)); });
        if (n != 1) {
            if (n == 0)
                TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                      "Old-style JPEG stream has fewer rows than the image");
            return false;
        }
        memcpy(out, sp->line, static_cast<size_t>(sp->unit_bytes));
    } else {
        if (sp->ds_row >= DCTSIZE) {
            const int want = d.max_v_samp_factor * DCTSIZE;
            const int n = _TIFFJPEGGuarded<-1>(&sp->bridge, [&] {
                return static_cast<int>(
                    jpeg_read_raw_data(&sp->d, sp->ds, static_cast<JDIMENSION>(want)));
            });
            if (n != want) {
                if (n >= 0)
                    TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                                          "Old-style JPEG stream has fewer rows than the image");
                return false;
            }
            sp->ds_row = 0;
        }
        const uint32_t clumps = TIFFCeilDiv32(sp->out_width, sp->h);
        const int per_clump = sp->h * sp->v + 2;
        int offset = 0;
        for (int ci = 0; ci < d.num_components; ci++) {
            const int hs = d.comp_info[ci].h_samp_factor;
            const int vs = d.comp_info[ci].v_samp_factor;
            for (int y = 0; y < vs; y++) {
                const JSAMPLE* in = sp->ds[ci][sp->ds_row * vs + y];
                uint8_t* o = out + offset;
                for (uint32_t k = 0; k < clumps; k++) {
                    for (int x = 0; x < hs; x++) o[x] = *in++;
                    o += per_clump;
                }
                offset += hs;
            }
        }
        sp->ds_row++;
    }
    sp->next_unit++;
    return WithinFillBound(tif, static_cast<uint64_t>(sp->unit_bytes));
}

// Form A: a slot of the cache for unit u when u is the next one to keep and
// the cap allows; nullptr otherwise.
uint8_t* CacheSlot(TIFFHandle* tif, uint64_t u) {
    OJPEGState* sp = State(tif);
    if (!sp->form_a || u != sp->cache_units) return nullptr;
    const auto unit = static_cast<uint64_t>(sp->unit_bytes);
    if (u >= sp->cache_capacity) {
        const uint64_t cap = kCacheCap / unit;
        if (u >= cap) return nullptr;
        uint64_t grown = sp->cache_capacity < 64 ? 64 : sp->cache_capacity * 2;
        if (grown > cap) grown = cap;
        void* p = _TIFFRealloc(sp->cache, static_cast<tmsize_t>(grown * unit));
        if (p == nullptr) return nullptr; // no memory: go on without keeping
        sp->cache = static_cast<uint8_t*>(p);
        sp->cache_capacity = grown;
    }
    return sp->cache + u * unit;
}

// The next unit of the stream into out, kept in the cache when it can be.
bool Produce(TIFFHandle* tif, uint8_t* out) {
    OJPEGState* sp = State(tif);
    uint8_t* slot = CacheSlot(tif, sp->next_unit);
    if (!NextUnit(tif, slot != nullptr ? slot : out)) return false;
    if (slot != nullptr) {
        sp->cache_units++;
        if (out != nullptr) memcpy(out, slot, static_cast<size_t>(sp->unit_bytes));
    }
    return true;
}

// Unit u of the stream into out: from the cache, or decoded (from the
// stream's start again when it lies behind the stream's position).
bool DeliverUnit(TIFFHandle* tif, uint64_t u, uint8_t* out) {
    OJPEGState* sp = State(tif);
    if (sp->form_a && u < sp->cache_units) {
        memcpy(out, sp->cache + u * static_cast<uint64_t>(sp->unit_bytes),
               static_cast<size_t>(sp->unit_bytes));
        return true;
    }
    if (sp->form_a && (!sp->active || sp->next_unit > u) && !StartInterchangeStream(tif))
        return false;
    if (!sp->active) {
        // Form B: the piece's decoding was stopped (by a change of the
        // colour mode, say); it starts again only from the piece's start.
        TIFFReportClientError(
            tif->tif_clientdata, _TIFFFileName(tif),
            "Old-style JPEG %s %lu cannot be continued; read it from its start",
            isTiled(tif) ? "tile" : "strip",
            static_cast<unsigned long>(isTiled(tif) ? tif->tif_curtile : tif->tif_curstrip));
        return false;
    }
    while (sp->next_unit < u) {
        if (sp->scratch == nullptr) {
            sp->scratch = static_cast<uint8_t*>(
                _TIFFCheckMalloc(tif, sp->unit_bytes, 1, "old-style JPEG skipped line"));
            if (sp->scratch == nullptr) return false;
        }
        if (!Produce(tif, sp->scratch)) return false;
    }
    return Produce(tif, out);
}

int OJPEGPreDecode(TIFFHandle* tif, uint16_t) {
    OJPEGState* sp = State(tif);
    const TIFFDirState* td = &tif->tif_dir;
    const uint32_t s = isTiled(tif) ? tif->tif_curtile : tif->tif_curstrip;
    const tmsize_t old_unit = sp->unit_bytes;
    const uint32_t old_rows = sp->unit_rows;
    ChooseOutput(tif);
    if (sp->unit_bytes <= 0) return 0;
    if (old_unit != sp->unit_bytes || old_rows != sp->unit_rows) {
        // Another layout of the lines: nothing decoded so far serves.
        _TIFFFree(sp->scratch);
        sp->scratch = nullptr;
        DropCache(sp);
        sp->active = false;
    }
    uint32_t rows;
    if (isTiled(tif)) {
        rows = td->td_tilelength;
    } else {
        rows = tif->tif_row < td->td_imagelength ? td->td_imagelength - tif->tif_row : 0;
        if (rows > td->td_rowsperstrip) rows = td->td_rowsperstrip;
    }
    sp->segment_left = (uint64_t{rows} + sp->unit_rows - 1) / sp->unit_rows;
    if (!sp->form_a) {
        sp->active = false;
        _TIFFJPEGGuardedStep(&sp->bridge, [&] { jpeg_abort_decompress(&sp->d); });
        if (!BuildPieceStream(tif, s, sp->out_width, rows) || !StartStream(tif)) return 0;
        sp->want_unit = 0;
        return 1;
    }
    if (tif->tif_row % sp->unit_rows != 0) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "RowsPerStrip %lu is not a multiple of the vertical YCbCr "
                              "subsampling %u",
                              static_cast<unsigned long>(td->td_rowsperstrip),
                              static_cast<unsigned>(sp->unit_rows));
        return 0;
    }
    sp->want_unit = tif->tif_row / sp->unit_rows;
    // The first strip read checks the stream at once.
    if (!sp->active && sp->cache_units == 0 && !StartInterchangeStream(tif)) return 0;
    return 1;
}

int OJPEGDecode(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t) {
    OJPEGState* sp = State(tif);
    tmsize_t units = cc / sp->unit_bytes;
    if (cc % sp->unit_bytes != 0)
        TIFFReportClientWarning(tif->tif_clientdata, _TIFFFileName(tif),
                                "fractional scanline not read");
    if (static_cast<uint64_t>(units) > sp->segment_left) {
        // Past the strip's rows: nothing is there to deliver.
        memset(buf + sp->segment_left * static_cast<uint64_t>(sp->unit_bytes), 0,
               static_cast<size_t>(static_cast<uint64_t>(cc) -
                                   sp->segment_left * static_cast<uint64_t>(sp->unit_bytes)));
        units = static_cast<tmsize_t>(sp->segment_left);
    }
    for (tmsize_t i = 0; i < units; i++) {
        if (!DeliverUnit(tif, sp->want_unit, buf)) {
            sp->active = false;
            sp->segment_left = 0;
            return 0;
        }
        buf += sp->unit_bytes;
        sp->want_unit++;
        sp->segment_left--;
        tif->tif_row += sp->unit_rows;
    }
    return 1;
}

int OJPEGDecodeRow(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t s) {
    OJPEGState* sp = State(tif);
    if (sp->unit_rows > 1) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "scanline oriented access is not supported for downsampled JPEG "
                              "compressed images, consider enabling TIFF_JPEGCOLORMODE as "
                              "JPEGCOLORMODE_RGB.");
        return 0;
    }
    const uint32_t row = tif->tif_row;
    const int ok = OJPEGDecode(tif, buf, cc, s);
    tif->tif_row = row; // the reader moves the row itself
    return ok;
}

// Row reads skip forward within the strip; the rows are decoded when one
// after them is read.
int OJPEGSeek(TIFFHandle* tif, uint32_t nrows) {
    OJPEGState* sp = State(tif);
    if (sp->unit_rows != 1 || nrows > sp->segment_left) {
        TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                              "Cannot skip %lu rows of old-style JPEG data",
                              static_cast<unsigned long>(nrows));
        return 0;
    }
    sp->want_unit += nrows;
    sp->segment_left -= nrows;
    return 1;
}

// ----------------------------------------------------------------------
// Fix-ups after the directory is read
// ----------------------------------------------------------------------

// Form A's stream may say other sampling factors than YCbCrSubsampling
// (often left at its default): the stream's are the data's.
void AdoptStreamSampling(TIFFHandle* tif) {
    OJPEGState* sp = State(tif);
    TIFFDirState* td = &tif->tif_dir;
    if (!TIFFFieldSet(tif, FIELD_OJPEG_IFOFFSET) || sp->ifoffset == 0 ||
        td->td_photometric != PHOTOMETRIC_YCBCR || td->td_samplesperpixel != 3)
        return;
    const uint64_t size = FileSize(tif);
    if (size == 0 || sp->ifoffset >= size) return;
    // The stream's extent as set-up takes it (LoadInterchangeStream).
    uint64_t n = TIFFFieldSet(tif, FIELD_OJPEG_IFLENGTH) ? sp->iflength : 0;
    if (n < 2 || n > size - sp->ifoffset) n = size - sp->ifoffset;
    StreamBytes bytes(tif, sp->ifoffset, n);
    FrameHeader f;
    if (FindFrame(bytes, &f) != nullptr || f.components != 3) return;
    const unsigned h = f.sampling[0] >> 4, v = f.sampling[0] & 0x0F;
    if (!_TIFFJPEGIsSamplingFactor(h) || !_TIFFJPEGIsSamplingFactor(v) || f.sampling[1] != 0x11 ||
        f.sampling[2] != 0x11)
        return;
    if (h == td->td_ycbcrsubsampling[0] && v == td->td_ycbcrsubsampling[1]) return;
    if (TIFFFieldSet(tif, FIELD_YCBCRSUBSAMPLING))
        TIFFReportClientWarning(tif->tif_clientdata, _TIFFFileName(tif),
                                "YCbCrSubsampling %u,%u replaced by the JPEG stream's sampling "
                                "factors %u,%u",
                                static_cast<unsigned>(td->td_ycbcrsubsampling[0]),
                                static_cast<unsigned>(td->td_ycbcrsubsampling[1]), h, v);
    _TIFFJPEGAdoptSampling(tif, h, v);
}

int OJPEGFixupTags(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    // The readers want byte counts even where the data finds its own end.
    if (td->td_stripbytecount == nullptr && td->td_nstrips > 0) {
        uint32_t n = td->td_nstrips;
        if (td->td_stripsallocated > n) n = td->td_stripsallocated;
        td->td_stripbytecount = static_cast<uint64_t*>(
            _TIFFCheckMalloc(tif, static_cast<tmsize_t>(n), sizeof(uint64_t), "for strip array"));
        if (td->td_stripbytecount != nullptr)
            memset(td->td_stripbytecount, 0, static_cast<size_t>(n) * sizeof(uint64_t));
    }
    AdoptStreamSampling(tif);
    return 1;
}

// ----------------------------------------------------------------------
// Tags, cleanup
// ----------------------------------------------------------------------

template <typename T> bool TakeArray(TIFFHandle* tif, TagArray<T>* a, va_list ap) {
    const uint32_t count = va_arg(ap, uint32_t);
    const T* values = va_arg(ap, const T*);
    T* copy = nullptr;
    if (count > 0 && values != nullptr) {
        copy = static_cast<T*>(
            _TIFFCheckMalloc(tif, static_cast<tmsize_t>(count), sizeof(T), "old-style JPEG tag"));
        if (copy == nullptr) return false;
        memcpy(copy, values, static_cast<size_t>(count) * sizeof(T));
    }
    if (a->values != nullptr) _TIFFFree(a->values);
    a->values = copy;
    a->count = copy != nullptr ? count : 0;
    return true;
}

int OJPEGVSetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    OJPEGState* sp = State(tif);
    int result;
    if (_TIFFJPEGSetColourTag(tif, tag, ap, sp->vsetparent, &sp->colormode, &result)) {
        // The output changes: the next strip starts afresh.
        sp->active = false;
        DropCache(sp);
        return result;
    }
    uint16_t bit;
    switch (tag) {
    case TIFFTAG_JPEGPROC:
        sp->proc = static_cast<uint16_t>(va_arg(ap, int));
        bit = FIELD_OJPEG_PROC;
        break;
    case TIFFTAG_JPEGIFOFFSET:
        sp->ifoffset = va_arg(ap, uint32_t);
        bit = FIELD_OJPEG_IFOFFSET;
        break;
    case TIFFTAG_JPEGIFBYTECOUNT:
        sp->iflength = va_arg(ap, uint32_t);
        bit = FIELD_OJPEG_IFLENGTH;
        break;
    case TIFFTAG_JPEGRESTARTINTERVAL:
        sp->restart = static_cast<uint16_t>(va_arg(ap, int));
        bit = FIELD_OJPEG_RESTART;
        break;
    case TIFFTAG_JPEGLOSSLESSPREDICTORS:
        if (!TakeArray(tif, &sp->predictors, ap)) return 0;
        bit = FIELD_OJPEG_PREDICTORS;
        break;
    case TIFFTAG_JPEGPOINTTRANSFORM:
        if (!TakeArray(tif, &sp->pointtransforms, ap)) return 0;
        bit = FIELD_OJPEG_POINTTRANSFORM;
        break;
    case TIFFTAG_JPEGQTABLES:
        if (!TakeArray(tif, &sp->qtables, ap)) return 0;
        bit = FIELD_OJPEG_QTABLES;
        break;
    case TIFFTAG_JPEGDCTABLES:
        if (!TakeArray(tif, &sp->dctables, ap)) return 0;
        bit = FIELD_OJPEG_DCTABLES;
        break;
    case TIFFTAG_JPEGACTABLES:
        if (!TakeArray(tif, &sp->actables, ap)) return 0;
        bit = FIELD_OJPEG_ACTABLES;
        break;
    default: return (*sp->vsetparent)(tif, tag, ap);
    }
    TIFFSetFieldBit(tif, bit);
    tif->tif_flags |= TIFF_DIRTYDIR;
    // The data is found anew with the new tags.
    tif->tif_flags &= ~TIFF_CODERSETUP;
    sp->active = false;
    return 1;
}

template <typename T> void GiveArray(const TagArray<T>& a, va_list ap) {
    *va_arg(ap, uint32_t*) = a.count;
    *va_arg(ap, const T**) = a.values;
}

int OJPEGVGetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    OJPEGState* sp = State(tif);
    switch (tag) {
    case TIFF_JPEGCOLORMODE: *va_arg(ap, int*) = sp->colormode; return 1;
    case TIFFTAG_JPEGPROC: *va_arg(ap, uint16_t*) = sp->proc; return 1;
    case TIFFTAG_JPEGIFOFFSET: *va_arg(ap, uint32_t*) = sp->ifoffset; return 1;
    case TIFFTAG_JPEGIFBYTECOUNT: *va_arg(ap, uint32_t*) = sp->iflength; return 1;
    case TIFFTAG_JPEGRESTARTINTERVAL: *va_arg(ap, uint16_t*) = sp->restart; return 1;
    case TIFFTAG_JPEGLOSSLESSPREDICTORS: GiveArray(sp->predictors, ap); return 1;
    case TIFFTAG_JPEGPOINTTRANSFORM: GiveArray(sp->pointtransforms, ap); return 1;
    case TIFFTAG_JPEGQTABLES: GiveArray(sp->qtables, ap); return 1;
    case TIFFTAG_JPEGDCTABLES: GiveArray(sp->dctables, ap); return 1;
    case TIFFTAG_JPEGACTABLES: GiveArray(sp->actables, ap); return 1;
    default: return (*sp->vgetparent)(tif, tag, ap);
    }
}

void OJPEGCleanup(TIFFHandle* tif) {
    OJPEGState* sp = State(tif);
    _TIFFUnchainTagMethods(tif, sp);
    if (sp->created) _TIFFJPEGGuardedStep(&sp->bridge, [&] { jpeg_destroy_decompress(&sp->d); });
    _TIFFFree(sp->predictors.values);
    _TIFFFree(sp->pointtransforms.values);
    _TIFFFree(sp->qtables.values);
    _TIFFFree(sp->dctables.values);
    _TIFFFree(sp->actables.values);
    _TIFFFree(sp->stream);
    _TIFFFree(sp->piece);
    _TIFFFree(sp->starts);
    _TIFFFree(sp->scratch);
    _TIFFFree(sp->cache);
    tif->tif_flags &= ~TIFF_UPSAMPLED;
    _TIFFFreeCodecState(tif);
}

// The codec reads the file itself, so pieces stay on the page's handle.
constexpr TIFFCodecTraits kOJPEGTraits = _TIFFJPEGColourTraits({});

} // namespace

extern "C" int TIFFInitOJPEG(TIFFHandle* tif, int scheme) {
    assert(scheme == COMPRESSION_OJPEG);
    (void)scheme;
    OJPEGState* sp = _TIFFNewCodecState<OJPEGState>(tif, ojpegFields, "TIFFInitOJPEG",
                                                    "Merging the old-style JPEG codec tags failed",
                                                    "No space for old-style JPEG state block");
    if (sp == nullptr) return 0;
    sp->tif = tif;
    sp->colormode = JPEGCOLORMODE_RAW;
    _TIFFChainTagMethods(tif, sp, OJPEGVGetField, OJPEGVSetField);

    tif->tif_fixuptags = OJPEGFixupTags;
    tif->tif_setupdecode = OJPEGSetupDecode;
    tif->tif_predecode = OJPEGPreDecode;
    tif->tif_decoderow = OJPEGDecodeRow;
    tif->tif_decodestrip = OJPEGDecode;
    tif->tif_decodetile = OJPEGDecode;
    tif->tif_seek = OJPEGSeek;
    tif->tif_setupencode = OJPEGSetupEncode;
    tif->tif_cleanup = OJPEGCleanup;
    tif->tif_traits = &kOJPEGTraits;
    // The codec finds and reads its data itself; libjpeg's output is
    // never bit-reversed.
    tif->tif_flags |= TIFF_NOREADRAW | TIFF_NOBITREV;
    return 1;
}
