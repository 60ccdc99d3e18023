// JPEG compression (scheme 7): each strip or tile is one baseline JPEG
// datastream produced by libjpeg.  The quantisation and Huffman tables are
// normally written once into the directory's JPEGTables tag as an
// abbreviated tables-only datastream and left out of the strips.
//
// libjpeg's errors come back from the wrapper around every libjpeg call as
// an ordinary failed result (tif_jpeg_bridge.h).
#include "tif_codec_state.h"
#include "tif_internal.h"
#include "tif_jpeg_bridge.h"

#include <stdio.h>

#include <jerror.h>
#include <jpeglib.h>

namespace {

// The JPEGTables tag uses the first codec field bit.
constexpr uint16_t FIELD_JPEGTABLES = FIELD_CODEC;

// Where the current datastream stands (between pre-encode and post-encode).
enum JPEGStreamState {
    JPEG_STREAM_IDLE = 0,   // no datastream started
    JPEG_STREAM_ACTIVE = 1, // started; rows may be written
    JPEG_STREAM_FAILED = 2  // libjpeg raised an error; already reported
};

struct JPEGState {
    union {
        struct jpeg_compress_struct c;
        struct jpeg_decompress_struct d;
        struct jpeg_common_struct comm;
    } cinfo; // its client_data is the bridge, whose handle leads back here
    int cinfo_initialized;
    TIFFJPEGBridge bridge; // libjpeg's errors, warnings and source
    struct jpeg_destination_mgr dest;
    TIFFHandle* tif;
    uint16_t photometric;
    uint16_t h_sampling, v_sampling;
    tmsize_t bytesperline;
    JSAMPARRAY ds_buffer[MAX_COMPONENTS];
    int scancount;
    int samplesperclump;
    TIFFVGetMethod vgetparent;
    TIFFVSetMethod vsetparent;
    TIFFPrintMethod printdir;
    TIFFStripMethod saved_defstripsize;
    TIFFTileMethod saved_deftilesize;
    uint8_t* jpegtables;
    uint32_t jpegtables_length;
    int jpegquality;
    int jpegcolormode;
    int jpegtablesmode;
    // Strips may leave out tables only when JPEGTables holds exactly the
    // tables they were coded with: set when this codec wrote JPEGTables
    // itself, with the quality it used then.
    int tables_ours;
    int tables_quality;
    int stream_state; // JPEGStreamState
    // Decoding: the datastream is smaller than its strip or tile, and the
    // clumplines of a down-sampled datastream delivered so far.
    bool short_segment;
    bool short_finished; // such a datastream has delivered all its rows
    uint64_t clumplines_done;
};

inline JPEGState* JState(TIFFHandle* tif) { return reinterpret_cast<JPEGState*>(tif->tif_data); }

inline JPEGState* JStateOf(j_common_ptr cinfo) { return JState(_TIFFJPEGBridgeOf(cinfo)->tif); }

// Definitions merged into the handle's registry at init; the registry keeps
// pointers to them, so they live as long as the program.
const TIFFFieldDef jpegFields[] = {
    {TIFFTAG_JPEGTABLES, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_UNDEFINED, 0,
     TIFF_SETGET_COUNT32_UINT8, TIFF_SETGET_COUNT32_UINT8, FIELD_JPEGTABLES, 0, 1, "JPEGTables",
     nullptr},
    {TIFF_JPEGQUALITY, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, TIFF_SETGET_UNDEFINED, FIELD_IGNORE,
     1, 0, "", nullptr},
    {TIFF_JPEGCOLORMODE, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, TIFF_SETGET_UNDEFINED, FIELD_IGNORE,
     0, 0, "", nullptr},
    {TIFF_JPEGTABLESMODE, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, TIFF_SETGET_UNDEFINED,
     FIELD_IGNORE, 0, 0, "", nullptr},
};

// ----------------------------------------------------------------------
// libjpeg wrappers: each arms the return point, then makes one call.
// Results: 1 / 0 for success / failure, or a count and -1 on an error.
// ----------------------------------------------------------------------

// libjpeg's messages are reported under this module, as they stand.
constexpr char kLibModule[] = "JPEGLib";

int JPEGLibCreateCompress(JPEGState* sp) {
    _TIFFJPEGBridgeAttach(&sp->bridge, sp->tif, &sp->cinfo.comm, kLibModule, "%s", false);
    return _TIFFJPEGGuardedStep(&sp->bridge, [&] {
        jpeg_CreateCompress(&sp->cinfo.c, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct));
    });
}

int JPEGLibCreateDecompress(JPEGState* sp) {
    return _TIFFJPEGBridgeCreateDecompress(&sp->bridge, sp->tif, &sp->cinfo.d, kLibModule, "%s");
}

int JPEGLibSetDefaults(JPEGState* sp) {
    return _TIFFJPEGGuardedStep(&sp->bridge, [&] { jpeg_set_defaults(&sp->cinfo.c); });
}

int JPEGLibSetColorspace(JPEGState* sp, J_COLOR_SPACE colorspace) {
    return _TIFFJPEGGuardedStep(&sp->bridge,
                                [&] { jpeg_set_colorspace(&sp->cinfo.c, colorspace); });
}

int JPEGLibSetQuality(JPEGState* sp, int quality) {
    return _TIFFJPEGGuardedStep(&sp->bridge,
                                [&] { jpeg_set_quality(&sp->cinfo.c, quality, FALSE); });
}

int JPEGLibSuppressTables(JPEGState* sp) {
    return _TIFFJPEGGuardedStep(&sp->bridge, [&] { jpeg_suppress_tables(&sp->cinfo.c, TRUE); });
}

int JPEGLibWriteTables(JPEGState* sp) {
    return _TIFFJPEGGuardedStep(&sp->bridge, [&] { jpeg_write_tables(&sp->cinfo.c); });
}

int JPEGLibStartCompress(JPEGState* sp) {
    return _TIFFJPEGGuardedStep(&sp->bridge, [&] { jpeg_start_compress(&sp->cinfo.c, FALSE); });
}

int JPEGLibWriteScanlines(JPEGState* sp, JSAMPARRAY rows) {
    return _TIFFJPEGGuarded<-1>(
        &sp->bridge, [&] { return static_cast<int>(jpeg_write_scanlines(&sp->cinfo.c, rows, 1)); });
}

int JPEGLibWriteRawData(JPEGState* sp, JDIMENSION nlines) {
    return _TIFFJPEGGuarded<-1>(&sp->bridge, [&] {
        return static_cast<int>(jpeg_write_raw_data(&sp->cinfo.c, sp->ds_buffer, nlines));
    });
}

int JPEGLibFinishCompress(JPEGState* sp) {
    return _TIFFJPEGGuardedStep(&sp->bridge, [&] { jpeg_finish_compress(&sp->cinfo.c); });
}

int JPEGLibAbort(JPEGState* sp) {
    return _TIFFJPEGGuardedStep(&sp->bridge, [&] { jpeg_abort(&sp->cinfo.comm); });
}

int JPEGLibDestroy(JPEGState* sp) {
    return _TIFFJPEGGuardedStep(&sp->bridge, [&] { jpeg_destroy(&sp->cinfo.comm); });
}

JSAMPARRAY JPEGLibAllocSarray(JPEGState* sp, JDIMENSION samplesperrow, JDIMENSION numrows) {
    return _TIFFJPEGGuarded<nullptr>(&sp->bridge, [&] {
        return (*sp->cinfo.comm.mem->alloc_sarray)(&sp->cinfo.comm, JPOOL_IMAGE, samplesperrow,
                                                   numrows);
    });
}

// ----------------------------------------------------------------------
// Destinations
// ----------------------------------------------------------------------

// Output straight into the handle's raw buffer.
void JPEGRawInitDestination(j_compress_ptr cinfo) {
    JPEGState* sp = JStateOf(reinterpret_cast<j_common_ptr>(cinfo));
    TIFFHandle* tif = sp->tif;
    sp->dest.next_output_byte = tif->tif_rawbuf;
    sp->dest.free_in_buffer = static_cast<size_t>(tif->tif_rawbufsize);
}

boolean JPEGRawEmptyOutputBuffer(j_compress_ptr cinfo) {
    JPEGState* sp = JStateOf(reinterpret_cast<j_common_ptr>(cinfo));
    TIFFHandle* tif = sp->tif;
    tif->tif_rawcount = tif->tif_rawbufsize;
    if (!TIFFFlushRawData(tif)) {
        // The flush has reported; the datastream cannot be completed, so
        // fail the libjpeg call instead of silently dropping the bytes.
        tif->tif_rawcount = 0;
        tif->tif_rawpos = tif->tif_rawbuf;
        ERREXIT(cinfo, JERR_FILE_WRITE);
    }
    sp->dest.next_output_byte = tif->tif_rawbuf;
    sp->dest.free_in_buffer = static_cast<size_t>(tif->tif_rawbufsize);
    return TRUE;
}

void JPEGRawTermDestination(j_compress_ptr cinfo) {
    JPEGState* sp = JStateOf(reinterpret_cast<j_common_ptr>(cinfo));
    TIFFHandle* tif = sp->tif;
    tif->tif_rawpos = sp->dest.next_output_byte;
    tif->tif_rawcount = tif->tif_rawbufsize - static_cast<tmsize_t>(sp->dest.free_in_buffer);
}

void JPEGSetRawDestination(JPEGState* sp) {
    sp->dest.init_destination = JPEGRawInitDestination;
    sp->dest.empty_output_buffer = JPEGRawEmptyOutputBuffer;
    sp->dest.term_destination = JPEGRawTermDestination;
    sp->cinfo.c.dest = &sp->dest;
}

// Output into the JPEGTables buffer, which grows as needed.
void JPEGTablesInitDestination(j_compress_ptr cinfo) {
    JPEGState* sp = JStateOf(reinterpret_cast<j_common_ptr>(cinfo));
    sp->dest.next_output_byte = sp->jpegtables;
    sp->dest.free_in_buffer = sp->jpegtables_length;
}

boolean JPEGTablesEmptyOutputBuffer(j_compress_ptr cinfo) {
    JPEGState* sp = JStateOf(reinterpret_cast<j_common_ptr>(cinfo));
    const uint32_t oldlen = sp->jpegtables_length;
    if (oldlen > UINT32_MAX - 1000) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 100);
    void* newbuf = _TIFFRealloc(sp->jpegtables, static_cast<tmsize_t>(oldlen) + 1000);
    if (newbuf == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 100);
    sp->jpegtables = static_cast<uint8_t*>(newbuf);
    sp->jpegtables_length = oldlen + 1000;
    sp->dest.next_output_byte = sp->jpegtables + oldlen;
    sp->dest.free_in_buffer = 1000;
    return TRUE;
}

void JPEGTablesTermDestination(j_compress_ptr cinfo) {
    JPEGState* sp = JStateOf(reinterpret_cast<j_common_ptr>(cinfo));
    sp->jpegtables_length -= static_cast<uint32_t>(sp->dest.free_in_buffer);
}

void JPEGSetTablesDestination(JPEGState* sp) {
    sp->dest.init_destination = JPEGTablesInitDestination;
    sp->dest.empty_output_buffer = JPEGTablesEmptyOutputBuffer;
    sp->dest.term_destination = JPEGTablesTermDestination;
    sp->cinfo.c.dest = &sp->dest;
}

// ----------------------------------------------------------------------
// Instance management
// ----------------------------------------------------------------------

int JPEGInitializeLibJPEG(TIFFHandle* tif, int decompress) {
    JPEGState* sp = JState(tif);
    if (sp->cinfo_initialized) {
        if ((decompress != 0) == (sp->cinfo.comm.is_decompressor != 0)) return 1;
        JPEGLibDestroy(sp);
        sp->cinfo_initialized = 0;
        sp->stream_state = JPEG_STREAM_IDLE;
    }
    if (!(decompress ? JPEGLibCreateDecompress(sp) : JPEGLibCreateCompress(sp))) return 0;
    sp->cinfo_initialized = 1;
    return 1;
}

void JPEGMarkQuantTables(JPEGState* sp, boolean sent) {
    for (int i = 0; i < 2; i++)
        if (sp->cinfo.c.quant_tbl_ptrs[i] != nullptr)
            sp->cinfo.c.quant_tbl_ptrs[i]->sent_table = sent;
}

void JPEGMarkHuffTables(JPEGState* sp, boolean sent) {
    for (int i = 0; i < 2; i++) {
        if (sp->cinfo.c.dc_huff_tbl_ptrs[i] != nullptr)
            sp->cinfo.c.dc_huff_tbl_ptrs[i]->sent_table = sent;
        if (sp->cinfo.c.ac_huff_tbl_ptrs[i] != nullptr)
            sp->cinfo.c.ac_huff_tbl_ptrs[i]->sent_table = sent;
    }
}

// Writes the abbreviated tables-only datastream into jpegtables.
int JPEGPrepareTables(TIFFHandle* tif) {
    JPEGState* sp = JState(tif);
    const int ycbcr = sp->photometric == PHOTOMETRIC_YCBCR;

    sp->tables_ours = 0;
    if (!JPEGLibSetQuality(sp, sp->jpegquality)) return 0;
    if (!JPEGLibSuppressTables(sp)) return 0;
    if (sp->jpegtablesmode & JPEGTABLESMODE_QUANT) {
        sp->cinfo.c.quant_tbl_ptrs[0]->sent_table = FALSE;
        if (ycbcr && sp->cinfo.c.quant_tbl_ptrs[1] != nullptr)
            sp->cinfo.c.quant_tbl_ptrs[1]->sent_table = FALSE;
    }
    if (sp->jpegtablesmode & JPEGTABLESMODE_HUFF) {
        for (int i = 0; i < (ycbcr ? 2 : 1); i++) {
            if (sp->cinfo.c.dc_huff_tbl_ptrs[i] != nullptr)
                sp->cinfo.c.dc_huff_tbl_ptrs[i]->sent_table = FALSE;
            if (sp->cinfo.c.ac_huff_tbl_ptrs[i] != nullptr)
                sp->cinfo.c.ac_huff_tbl_ptrs[i]->sent_table = FALSE;
        }
    }
    if (sp->jpegtables != nullptr) _TIFFFree(sp->jpegtables);
    sp->jpegtables_length = 1000;
    sp->jpegtables = static_cast<uint8_t*>(_TIFFAlloc(sp->jpegtables_length));
    if (sp->jpegtables == nullptr) {
        sp->jpegtables_length = 0;
        TIFFReportClientError(tif->tif_clientdata, "TIFFjpeg_tables_dest",
                              "No space for JPEGTables");
        return 0;
    }
    JPEGSetTablesDestination(sp);
    if (!JPEGLibWriteTables(sp)) {
        // A half-written tables stream must never reach the directory.
        _TIFFFree(sp->jpegtables);
        sp->jpegtables = nullptr;
        sp->jpegtables_length = 0;
        return 0;
    }
    sp->tables_ours = 1;
    sp->tables_quality = sp->jpegquality;
    return 1;
}

// Rounds up to a multiple of m; 0 when the result does not fit 32 bits.
uint32_t RoundUpTo(uint32_t x, uint32_t m) {
    if (m == 0) return x;
    const uint64_t r = (static_cast<uint64_t>(x) + m - 1) / m * m;
    return r > UINT32_MAX ? 0 : static_cast<uint32_t>(r);
}

// ----------------------------------------------------------------------
// What encoding and decoding share
// ----------------------------------------------------------------------

// The coder set-up for the direction wanted has run, or runs now: one
// handle may switch between writing and reading.
int JPEGEnsureSetUp(TIFFHandle* tif, bool decompress) {
    JPEGState* sp = JState(tif);
    assert(sp != nullptr);
    if (!sp->cinfo_initialized || (sp->cinfo.comm.is_decompressor != 0) != decompress) {
        const TIFFBoolMethod setup = decompress ? tif->tif_setupdecode : tif->tif_setupencode;
        if (!(*setup)(tif)) return 0;
    }
    assert(sp->cinfo_initialized && (sp->cinfo.comm.is_decompressor != 0) == decompress);
    return 1;
}

// The sampling factors of YCbCr data, from the tags.  Factors outside 1, 2,
// 4 have no TIFF meaning (and 0 would divide by zero in the geometry
// checks).
int JPEGTakeYCbCrSampling(TIFFHandle* tif, const char* module) {
    JPEGState* sp = JState(tif);
    sp->h_sampling = tif->tif_dir.td_ycbcrsubsampling[0];
    sp->v_sampling = tif->tif_dir.td_ycbcrsubsampling[1];
    if (_TIFFJPEGIsSamplingFactor(sp->h_sampling) && _TIFFJPEGIsSamplingFactor(sp->v_sampling))
        return 1;
    TIFFReportClientError(tif->tif_clientdata, module,
                          "YCbCrSubsampling %d,%d not allowed for JPEG",
                          static_cast<int>(sp->h_sampling), static_cast<int>(sp->v_sampling));
    return 0;
}

// The width and height of the strip or tile about to be coded, for plane s
// (a chroma plane holds down-sampled samples), and the bytes of one of its
// rows.  False when the row size is unknown (its computation has reported).
bool JPEGSegmentSize(TIFFHandle* tif, uint16_t s, uint32_t* width, uint32_t* height) {
    JPEGState* sp = JState(tif);
    const TIFFDirState* td = &tif->tif_dir;
    if (isTiled(tif)) {
        *width = td->td_tilewidth;
        *height = td->td_tilelength;
        sp->bytesperline = TIFFTileRowSize(tif);
    } else {
        *width = td->td_imagewidth;
        *height = tif->tif_row < td->td_imagelength ? td->td_imagelength - tif->tif_row : 0;
        if (*height > td->td_rowsperstrip) *height = td->td_rowsperstrip;
        sp->bytesperline = TIFFScanlineSize(tif);
    }
    if (sp->bytesperline <= 0) return false;
    if (td->td_planarconfig == PLANARCONFIG_SEPARATE && s > 0) {
        *width = TIFFCeilDiv32(*width, sp->h_sampling);
        *height = TIFFCeilDiv32(*height, sp->v_sampling);
    }
    return true;
}

// The per-component row arrays that carry down-sampled data to or from
// libjpeg's raw-data interface, and the samples of one clump.  The
// components are the compressor's or the decompressor's (the two structs
// keep them in different places).
bool JPEGAllocClumpBuffers(JPEGState* sp, const jpeg_component_info* components,
                           int num_components) {
    sp->samplesperclump = 0;
    for (int ci = 0; ci < num_components; ci++) {
        const jpeg_component_info* compptr = &components[ci];
        sp->samplesperclump += compptr->h_samp_factor * compptr->v_samp_factor;
        JSAMPARRAY rows =
            JPEGLibAllocSarray(sp, compptr->width_in_blocks * DCTSIZE,
                               static_cast<JDIMENSION>(compptr->v_samp_factor * DCTSIZE));
        if (rows == nullptr) return false;
        sp->ds_buffer[ci] = rows;
    }
    return true;
}

// Row access to down-sampled data cannot deliver whole clumplines.
int JPEGRefuseScanlines(TIFFHandle* tif, const char* module) {
    TIFFReportClientError(tif->tif_clientdata, module,
                          "scanline oriented access is not supported for downsampled JPEG "
                          "compressed images, consider enabling TIFF_JPEGCOLORMODE as "
                          "JPEGCOLORMODE_RGB.");
    return 0;
}

// ----------------------------------------------------------------------
// Encoding
// ----------------------------------------------------------------------

int JPEGSetupEncode(TIFFHandle* tif) {
    static const char module[] = "JPEGSetupEncode";
    JPEGState* sp = JState(tif);
    TIFFDirState* td = &tif->tif_dir;

    assert(sp != nullptr);
    if (!JPEGInitializeLibJPEG(tif, 0)) return 0;
    assert(!sp->cinfo.comm.is_decompressor);
    if (sp->stream_state == JPEG_STREAM_ACTIVE)
        JPEGLibAbort(sp); // parameters can only change between datastreams
    sp->stream_state = JPEG_STREAM_IDLE;

    sp->cinfo.c.in_color_space = JCS_UNKNOWN;
    sp->cinfo.c.input_components = 1;
    if (!JPEGLibSetDefaults(sp)) return 0;

    sp->photometric = td->td_photometric;
    switch (sp->photometric) {
    case PHOTOMETRIC_YCBCR:
        if (!JPEGTakeYCbCrSampling(tif, module)) return 0;
        break;
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_MASK:
        TIFFReportClientError(tif->tif_clientdata, module,
                              "PhotometricInterpretation %d not allowed for JPEG",
                              static_cast<int>(sp->photometric));
        return 0;
    default:
        sp->h_sampling = 1;
        sp->v_sampling = 1;
        break;
    }

    if (td->td_bitspersample != 8) {
        TIFFReportClientError(tif->tif_clientdata, module, "BitsPerSample %d not allowed for JPEG",
                              static_cast<int>(td->td_bitspersample));
        return 0;
    }
    sp->cinfo.c.data_precision = 8;

    if (sp->photometric == PHOTOMETRIC_YCBCR && !TIFFFieldSet(tif, FIELD_REFBLACKWHITE)) {
        // Full-range coding, as libjpeg produces it.
        const float top = 256.0f;
        float refbw[6] = {0.0f, top - 1.0f, top / 2.0f, top - 1.0f, top / 2.0f, top - 1.0f};
        TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, refbw);
    }

    if (isTiled(tif)) {
        if (td->td_tilelength % (sp->v_sampling * 8u) != 0) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "JPEG tile height must be multiple of %d", sp->v_sampling * 8);
            return 0;
        }
        if (td->td_tilewidth % (sp->h_sampling * 8u) != 0) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "JPEG tile width must be multiple of %d", sp->h_sampling * 8);
            return 0;
        }
    } else if (td->td_rowsperstrip < td->td_imagelength &&
               td->td_rowsperstrip % (sp->v_sampling * 8u) != 0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "RowsPerStrip must be multiple of %d for JPEG", sp->v_sampling * 8);
        return 0;
    }

    if ((sp->jpegtablesmode & (JPEGTABLESMODE_QUANT | JPEGTABLESMODE_HUFF)) == 0) {
        TIFFClrFieldBit(tif, FIELD_JPEGTABLES);
    } else {
        int placeholder = sp->jpegtables == nullptr;
        if (!placeholder) {
            // The zero-filled block reserved at init holds no tables yet.
            uint32_t n = sp->jpegtables_length < 8 ? sp->jpegtables_length : 8;
            placeholder = 1;
            for (uint32_t i = 0; i < n; i++)
                if (sp->jpegtables[i] != 0) placeholder = 0;
        }
        if (placeholder && !JPEGPrepareTables(tif)) return 0;
        tif->tif_flags |= TIFF_DIRTYDIR;
        TIFFSetFieldBit(tif, FIELD_JPEGTABLES);
    }

    JPEGSetRawDestination(sp);
    return 1;
}

int JPEGEncodeRawRefused(TIFFHandle* tif, uint8_t*, tmsize_t, uint16_t) {
    return JPEGRefuseScanlines(tif, "TIFFWriteScanline");
}

int JPEGEncode(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t s);
int JPEGEncodeRaw(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t s);

// libjpeg took fewer rows than it was handed: the data is more than the
// strip or tile holds (libjpeg itself only warns).
void ReportTooManyRows(TIFFHandle* tif, const char* module) {
    TIFFReportClientError(tif->tif_clientdata, module,
                          "More rows than the strip or tile holds; JPEG encoding stopped");
}

// A libjpeg error ended the datastream: nothing more of it may be written.
void JPEGStreamFailed(TIFFHandle* tif) {
    JPEGState* sp = JState(tif);
    sp->stream_state = JPEG_STREAM_FAILED;
    tif->tif_rawcount = 0;
    tif->tif_rawpos = tif->tif_rawbuf;
}

// Largest coefficient buffer a strip's optimised Huffman tables may cost.
constexpr uint64_t kJPEGOptimizeCap = 16ULL * 1024 * 1024;

constexpr char kPreEncodeModule[] = "JPEGPreEncode";

// The frame of the datastream: the strip or tile's size, which a JPEG
// frame header must hold in 16 bits.
int JPEGSetEncodeFrame(TIFFHandle* tif, uint16_t s) {
    JPEGState* sp = JState(tif);
    uint32_t segment_width, segment_height;
    if (!JPEGSegmentSize(tif, s, &segment_width, &segment_height)) return 0;
    if (segment_width > 65535 || segment_height > 65535) {
        TIFFReportClientError(tif->tif_clientdata, kPreEncodeModule,
                              "Strip/tile too large for JPEG");
        return 0;
    }
    sp->cinfo.c.image_width = segment_width;
    sp->cinfo.c.image_height = segment_height;
    return 1;
}

// The components and colour spaces of the datastream for plane s.  Sets
// *downsampled when the caller hands over YCbCr clumps as stored in TIFF.
int JPEGSetEncodeColour(TIFFHandle* tif, uint16_t s, bool* downsampled) {
    JPEGState* sp = JState(tif);
    const TIFFDirState* td = &tif->tif_dir;
    *downsampled = false;
    if (td->td_planarconfig == PLANARCONFIG_CONTIG) {
        sp->cinfo.c.input_components = td->td_samplesperpixel;
        if (sp->photometric == PHOTOMETRIC_YCBCR) {
            if (sp->jpegcolormode == JPEGCOLORMODE_RGB) {
                sp->cinfo.c.in_color_space = JCS_RGB;
            } else {
                sp->cinfo.c.in_color_space = JCS_YCbCr;
                *downsampled = sp->h_sampling != 1 || sp->v_sampling != 1;
            }
            if (!JPEGLibSetColorspace(sp, JCS_YCbCr)) return 0;
            sp->cinfo.c.comp_info[0].h_samp_factor = sp->h_sampling;
            sp->cinfo.c.comp_info[0].v_samp_factor = sp->v_sampling;
        } else {
            J_COLOR_SPACE cs;
            if ((sp->photometric == PHOTOMETRIC_MINISWHITE ||
                 sp->photometric == PHOTOMETRIC_MINISBLACK) &&
                td->td_samplesperpixel == 1)
                cs = JCS_GRAYSCALE;
            else if (sp->photometric == PHOTOMETRIC_RGB && td->td_samplesperpixel == 3)
                cs = JCS_RGB;
            else if (sp->photometric == PHOTOMETRIC_SEPARATED && td->td_samplesperpixel == 4)
                cs = JCS_CMYK;
            else
                cs = JCS_UNKNOWN; // e.g. RGB with extra samples: coded as they stand
            sp->cinfo.c.in_color_space = cs;
            if (!JPEGLibSetColorspace(sp, cs)) return 0;
        }
    } else {
        sp->cinfo.c.input_components = 1;
        sp->cinfo.c.in_color_space = JCS_UNKNOWN;
        if (!JPEGLibSetColorspace(sp, JCS_UNKNOWN)) return 0;
        sp->cinfo.c.comp_info[0].component_id = s;
        if (sp->photometric == PHOTOMETRIC_YCBCR && s > 0) {
            sp->cinfo.c.comp_info[0].quant_tbl_no = 1;
            sp->cinfo.c.comp_info[0].dc_tbl_no = 1;
            sp->cinfo.c.comp_info[0].ac_tbl_no = 1;
        }
    }
    // The TIFF tags say what the colours are; setting the colour space
    // above asked for these markers, which the strips do not carry.
    sp->cinfo.c.write_JFIF_header = FALSE;
    sp->cinfo.c.write_Adobe_marker = FALSE;
    return 1;
}

// The quantisation and Huffman tables: which the strip carries itself and
// which it shares with JPEGTables.
int JPEGSetEncodeTables(TIFFHandle* tif) {
    JPEGState* sp = JState(tif);
    if (!JPEGLibSetQuality(sp, sp->jpegquality)) return 0;
    // Setting the quality makes fresh quantisation tables, marked unsent.
    // Leave them out of the strip only when JPEGTables holds these very
    // tables; otherwise (tables from the caller, quality changed since)
    // the strip must carry its own.
    JPEGMarkQuantTables(sp, (sp->jpegtablesmode & JPEGTABLESMODE_QUANT) && sp->tables_ours &&
                                    sp->tables_quality == sp->jpegquality
                                ? TRUE
                                : FALSE);
    if (sp->jpegtablesmode & JPEGTABLESMODE_HUFF) {
        sp->cinfo.c.optimize_coding = FALSE;
        JPEGMarkHuffTables(sp, sp->tables_ours ? TRUE : FALSE);
    } else {
        // Optimised tables differ per strip and go into it.  libjpeg
        // gathers them from the whole strip's coefficients held in memory
        // (about two bytes a sample); past the cap the standard tables
        // code the strip instead, so a huge strip costs no huge buffer.
        const uint64_t coefficient_bytes = static_cast<uint64_t>(sp->cinfo.c.image_width) *
                                           sp->cinfo.c.image_height *
                                           static_cast<uint64_t>(sp->cinfo.c.input_components) * 2;
        sp->cinfo.c.optimize_coding = coefficient_bytes <= kJPEGOptimizeCap ? TRUE : FALSE;
    }
    return 1;
}

// Down-sampled input goes through libjpeg's raw-data interface, which only
// whole clumplines can feed.
void JPEGChooseEncodeRoutines(TIFFHandle* tif, bool downsampled) {
    JPEGState* sp = JState(tif);
    if (downsampled) {
        sp->cinfo.c.raw_data_in = TRUE;
        tif->tif_encoderow = sp->v_sampling > 1 ? JPEGEncodeRawRefused : JPEGEncodeRaw;
        tif->tif_encodestrip = JPEGEncodeRaw;
        tif->tif_encodetile = JPEGEncodeRaw;
    } else {
        sp->cinfo.c.raw_data_in = FALSE;
        tif->tif_encoderow = JPEGEncode;
        tif->tif_encodestrip = JPEGEncode;
        tif->tif_encodetile = JPEGEncode;
    }
}

int JPEGPreEncode(TIFFHandle* tif, uint16_t s) {
    JPEGState* sp = JState(tif);
    if (!JPEGEnsureSetUp(tif, false)) return 0;
    // A strip write whose encoding failed never reached post-encode.
    if (sp->stream_state == JPEG_STREAM_ACTIVE) JPEGLibAbort(sp);
    sp->stream_state = JPEG_STREAM_IDLE;

    bool downsampled = false;
    if (!JPEGSetEncodeFrame(tif, s) || !JPEGSetEncodeColour(tif, s, &downsampled) ||
        !JPEGSetEncodeTables(tif))
        return 0;
    JPEGChooseEncodeRoutines(tif, downsampled);
    if (!JPEGLibStartCompress(sp)) return 0;
    if (downsampled &&
        !JPEGAllocClumpBuffers(sp, sp->cinfo.c.comp_info, sp->cinfo.c.num_components))
        return 0;
    sp->scancount = 0;
    sp->stream_state = JPEG_STREAM_ACTIVE;
    return 1;
}

int JPEGEncode(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t) {
    JPEGState* sp = JState(tif);
    TIFFDirState* td = &tif->tif_dir;

    if (sp->stream_state != JPEG_STREAM_ACTIVE)
        return 0; // set-up or an earlier row failed and was reported
    tmsize_t nrows = cc / sp->bytesperline;
    if (cc % sp->bytesperline)
        TIFFReportClientWarning(tif->tif_clientdata, tif->tif_name,
                                "fractional scanline discarded");
    if (!isTiled(tif)) {
        const tmsize_t left =
            tif->tif_row < td->td_imagelength ? td->td_imagelength - tif->tif_row : 0;
        if (nrows > left) nrows = left;
    }
    while (nrows-- > 0) {
        JSAMPROW row = buf;
        const int n = JPEGLibWriteScanlines(sp, &row);
        if (n < 0) {
            JPEGStreamFailed(tif);
            return 0;
        }
        if (n != 1) {
            // libjpeg only warned; the failure is the caller's to learn.
            ReportTooManyRows(tif, "JPEGEncode");
            return 0;
        }
        if (nrows > 0) tif->tif_row++;
        buf += sp->bytesperline;
    }
    return 1;
}

// Takes YCbCr clumps as stored in TIFF and splits them into the per-
// component sample arrays that libjpeg's raw-data interface expects.
int JPEGEncodeRaw(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t) {
    JPEGState* sp = JState(tif);

    if (sp->stream_state != JPEG_STREAM_ACTIVE) return 0;
    const JDIMENSION clumps_per_line = sp->cinfo.c.comp_info[1].downsampled_width;
    const tmsize_t bytesperclumpline = static_cast<tmsize_t>(clumps_per_line) * sp->samplesperclump;
    if (bytesperclumpline <= 0) return 0;
    tmsize_t nrows = (cc / bytesperclumpline) * sp->v_sampling;
    if (cc % bytesperclumpline)
        TIFFReportClientWarning(tif->tif_clientdata, tif->tif_name,
                                "fractional scanline discarded");

    while (nrows > 0) {
        int clumpoffset = 0;
        for (int ci = 0; ci < sp->cinfo.c.num_components; ci++) {
            const jpeg_component_info* compptr = &sp->cinfo.c.comp_info[ci];
            const int hsamp = compptr->h_samp_factor;
            const int vsamp = compptr->v_samp_factor;
            const long padding = static_cast<long>(compptr->width_in_blocks) * DCTSIZE -
                                 static_cast<long>(clumps_per_line) * hsamp;
            for (int ypos = 0; ypos < vsamp; ypos++) {
                const JSAMPLE* inptr = buf + clumpoffset;
                JSAMPLE* outptr = sp->ds_buffer[ci][sp->scancount * vsamp + ypos];
                if (hsamp == 1) {
                    for (JDIMENSION n = 0; n < clumps_per_line; n++) {
                        *outptr++ = inptr[0];
                        inptr += sp->samplesperclump;
                    }
                } else {
                    for (JDIMENSION n = 0; n < clumps_per_line; n++) {
                        for (int x = 0; x < hsamp; x++) *outptr++ = inptr[x];
                        inptr += sp->samplesperclump;
                    }
                }
                for (long x = 0; x < padding; x++) {
                    *outptr = outptr[-1];
                    outptr++;
                }
                clumpoffset += hsamp;
            }
        }
        sp->scancount++;
        if (sp->scancount >= DCTSIZE) {
            const int n = sp->cinfo.c.max_v_samp_factor * DCTSIZE;
            const int got = JPEGLibWriteRawData(sp, static_cast<JDIMENSION>(n));
            if (got < 0) {
                JPEGStreamFailed(tif);
                return 0;
            }
            if (got != n) {
                // The arrays are emptied all the same: a later row must
                // start at their first row, not past their ends.
                ReportTooManyRows(tif, "JPEGEncodeRaw");
                sp->scancount = 0;
                return 0;
            }
            sp->scancount = 0;
        }
        tif->tif_row += sp->v_sampling;
        buf += bytesperclumpline;
        nrows -= sp->v_sampling;
    }
    return 1;
}

int JPEGPostEncode(TIFFHandle* tif) {
    JPEGState* sp = JState(tif);

    if (sp->stream_state == JPEG_STREAM_FAILED) {
        sp->stream_state = JPEG_STREAM_IDLE;
        return 0; // reported when it failed
    }
    if (sp->stream_state != JPEG_STREAM_ACTIVE) return 1;
    if (sp->scancount > 0) {
        // Fill the partial iMCU row by repeating the last clumpline.
        for (int ci = 0; ci < sp->cinfo.c.num_components; ci++) {
            const jpeg_component_info* compptr = &sp->cinfo.c.comp_info[ci];
            const int vsamp = compptr->v_samp_factor;
            const size_t row_width = static_cast<size_t>(compptr->width_in_blocks) * DCTSIZE;
            for (int ypos = sp->scancount * vsamp; ypos < DCTSIZE * vsamp; ypos++)
                _TIFFCopyBytes(sp->ds_buffer[ci][ypos], sp->ds_buffer[ci][ypos - 1],
                               static_cast<tmsize_t>(row_width));
        }
        const int n = sp->cinfo.c.max_v_samp_factor * DCTSIZE;
        const int got = JPEGLibWriteRawData(sp, static_cast<JDIMENSION>(n));
        if (got != n) {
            if (got < 0)
                JPEGStreamFailed(tif);
            else
                ReportTooManyRows(tif, "JPEGPostEncode");
            sp->stream_state = JPEG_STREAM_IDLE;
            return 0;
        }
        sp->scancount = 0;
    }
    if (!JPEGLibFinishCompress(sp)) {
        JPEGStreamFailed(tif);
        sp->stream_state = JPEG_STREAM_IDLE;
        return 0;
    }
    sp->stream_state = JPEG_STREAM_IDLE;
    return 1;
}

// ----------------------------------------------------------------------
// Decoding
// ----------------------------------------------------------------------

int JPEGLibReadHeader(JPEGState* sp, boolean require_image) {
    return _TIFFJPEGGuarded<-1>(&sp->bridge,
                                [&] { return jpeg_read_header(&sp->cinfo.d, require_image); });
}

int JPEGLibStartDecompress(JPEGState* sp) {
    return _TIFFJPEGGuarded<0>(&sp->bridge,
                               [&] { return jpeg_start_decompress(&sp->cinfo.d) ? 1 : 0; });
}

int JPEGLibReadScanlines(JPEGState* sp, JSAMPARRAY rows) {
    return _TIFFJPEGGuarded<-1>(
        &sp->bridge, [&] { return static_cast<int>(jpeg_read_scanlines(&sp->cinfo.d, rows, 1)); });
}

int JPEGLibReadRawData(JPEGState* sp, JDIMENSION nlines) {
    return _TIFFJPEGGuarded<-1>(&sp->bridge, [&] {
        return static_cast<int>(jpeg_read_raw_data(&sp->cinfo.d, sp->ds_buffer, nlines));
    });
}

int JPEGLibFinishDecompress(JPEGState* sp) {
    return _TIFFJPEGGuarded<0>(&sp->bridge,
                               [&] { return jpeg_finish_decompress(&sp->cinfo.d) ? 1 : 0; });
}

void JPEGSetSourceProcs(JPEGState* sp) { _TIFFJPEGBridgeSetSource(&sp->bridge, &sp->cinfo.d); }

// The source reads from the handle's raw position.
void JPEGLoadSource(TIFFHandle* tif) {
    JPEGState* sp = JState(tif);
    sp->bridge.src.next_input_byte = tif->tif_rawpos;
    sp->bridge.src.bytes_in_buffer =
        tif->tif_rawcount > 0 ? static_cast<size_t>(tif->tif_rawcount) : 0;
}

// Stores the source position back into the handle.  Once the fake end
// marker is being read the strip's own bytes are all used.
void JPEGStoreSource(TIFFHandle* tif) {
    JPEGState* sp = JState(tif);
    if (_TIFFJPEGBridgeAtFakeEnd(&sp->bridge)) {
        tif->tif_rawpos = tif->tif_rawbuf + tif->tif_rawbufoffset + tif->tif_rawbufloaded;
        tif->tif_rawcount = 0;
        return;
    }
    tif->tif_rawpos = const_cast<uint8_t*>(sp->bridge.src.next_input_byte);
    tif->tif_rawcount = static_cast<tmsize_t>(sp->bridge.src.bytes_in_buffer);
}

int JPEGSetupDecode(TIFFHandle* tif) {
    static const char module[] = "JPEGSetupDecode";
    JPEGState* sp = JState(tif);
    TIFFDirState* td = &tif->tif_dir;

    assert(sp != nullptr);
    if (!JPEGInitializeLibJPEG(tif, 1)) return 0;
    assert(sp->cinfo.comm.is_decompressor); // its memory capped since its creation
    JPEGSetSourceProcs(sp);

    if (TIFFFieldSet(tif, FIELD_JPEGTABLES)) {
        JPEGLibAbort(sp);
        sp->bridge.src.next_input_byte = sp->jpegtables;
        sp->bridge.src.bytes_in_buffer = sp->jpegtables != nullptr ? sp->jpegtables_length : 0;
        if (JPEGLibReadHeader(sp, FALSE) != JPEG_HEADER_TABLES_ONLY) {
            JPEGLibAbort(sp);
            TIFFReportClientError(tif->tif_clientdata, module, "Bogus JPEGTables field");
            return 0;
        }
    }

    sp->photometric = td->td_photometric;
    if (sp->photometric == PHOTOMETRIC_YCBCR) {
        if (!JPEGTakeYCbCrSampling(tif, module)) return 0;
    } else {
        sp->h_sampling = 1;
        sp->v_sampling = 1;
    }
    JPEGLoadSource(tif);
    tif->tif_postdecode = _TIFFNoPostDecode; // libjpeg delivers bytes
    return 1;
}

int JPEGDecodeRawRefused(TIFFHandle* tif, uint8_t*, tmsize_t, uint16_t) {
    return JPEGRefuseScanlines(tif, "TIFFReadScanline");
}

int JPEGDecode(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t s);
int JPEGDecodeRaw(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t s);

constexpr char kPreDecodeModule[] = "JPEGPreDecode";

// Tag 33918, the packet data of one producer's private format.  It has no
// definition here, so it is found only once a directory of this handle has
// held it; while it is, a datastream's own smaller sampling factors do not
// replace the tags' ones.
constexpr uint32_t kPrivatePacketDataTag = 33918;

// A fresh datastream: the state of the last one is dropped and the header
// of this one read.
int JPEGStartDecodeStream(TIFFHandle* tif) {
    JPEGState* sp = JState(tif);
    sp->stream_state = JPEG_STREAM_IDLE;
    sp->short_segment = false;
    sp->short_finished = false;
    JPEGLibAbort(sp);
    _TIFFJPEGBridgeNewStream(&sp->bridge);
    sp->bridge.filled_samples = 0; // counted per datastream
    JPEGSetSourceProcs(sp);
    JPEGLoadSource(tif);
    const int header = JPEGLibReadHeader(sp, TRUE);
    JPEGStoreSource(tif);
    if (header == JPEG_HEADER_OK) return 1;
    if (header >= 0)
        TIFFReportClientError(
            tif->tif_clientdata, kPreDecodeModule, "No JPEG image in strip/tile %lu",
            static_cast<unsigned long>(isTiled(tif) ? tif->tif_curtile : tif->tif_curstrip));
    return 0;
}

// The frame may be smaller than its strip or tile (the rest reads as
// zeros), never larger.
int JPEGCheckFrameSize(TIFFHandle* tif, uint16_t s) {
    JPEGState* sp = JState(tif);
    uint32_t segment_width, segment_height;
    if (!JPEGSegmentSize(tif, s, &segment_width, &segment_height)) return 0;
    const jpeg_decompress_struct& d = sp->cinfo.d;
    if (d.image_width < segment_width || d.image_height < segment_height) {
        TIFFReportClientWarning(tif->tif_clientdata, kPreDecodeModule,
                                "Improper JPEG strip/tile size, expected %dx%d, got %dx%d",
                                static_cast<int>(segment_width), static_cast<int>(segment_height),
                                static_cast<int>(d.image_width), static_cast<int>(d.image_height));
    }
    if (d.image_width > segment_width || d.image_height > segment_height) {
        TIFFReportClientError(tif->tif_clientdata, kPreDecodeModule,
                              "JPEG strip/tile size exceeds expected dimensions, expected %dx%d, "
                              "got %dx%d",
                              static_cast<int>(segment_width), static_cast<int>(segment_height),
                              static_cast<int>(d.image_width), static_cast<int>(d.image_height));
        return 0;
    }
    sp->short_segment = d.image_width < segment_width || d.image_height < segment_height;
    sp->short_finished = false;
    return 1;
}

// The datastream's components from the first one named on must not be
// down-sampled.
int JPEGRequireFullSampling(TIFFHandle* tif, int first) {
    const jpeg_decompress_struct& d = JState(tif)->cinfo.d;
    for (int ci = first; ci < d.num_components; ci++) {
        if (d.comp_info[ci].h_samp_factor != 1 || d.comp_info[ci].v_samp_factor != 1) {
            TIFFReportClientError(tif->tif_clientdata, kPreDecodeModule,
                                  "Improper JPEG sampling factors");
            return 0;
        }
    }
    return 1;
}

// Contiguous data: the first component may be sampled less than the tags
// say (its factors are then taken), the others not at all.
int JPEGCheckContigSampling(TIFFHandle* tif) {
    JPEGState* sp = JState(tif);
    const jpeg_decompress_struct& d = sp->cinfo.d;
    const int h = d.comp_info[0].h_samp_factor;
    const int v = d.comp_info[0].v_samp_factor;
    if (h != sp->h_sampling || v != sp->v_sampling) {
        TIFFReportClientWarning(tif->tif_clientdata, kPreDecodeModule,
                                "Improper JPEG sampling factors %d,%d\nApparently should be "
                                "%d,%d.",
                                h, v, static_cast<int>(sp->h_sampling),
                                static_cast<int>(sp->v_sampling));
        if (h > sp->h_sampling || v > sp->v_sampling) {
            TIFFReportClientError(tif->tif_clientdata, kPreDecodeModule,
                                  "Cannot honour JPEG sampling factors that exceed those "
                                  "specified.");
            return 0;
        }
        if (_TIFFFindField(tif, kPrivatePacketDataTag, TIFF_NOTYPE) == nullptr) {
            TIFFReportClientWarning(tif->tif_clientdata, kPreDecodeModule,
                                    "Decompressor will try reading with sampling %d,%d.", h, v);
            sp->h_sampling = static_cast<uint16_t>(h);
            sp->v_sampling = static_cast<uint16_t>(v);
        }
    }
    return JPEGRequireFullSampling(tif, 1);
}

// The datastream's components, precision and sampling must be the ones
// the tags describe for this plane.
int JPEGCheckComponents(TIFFHandle* tif) {
    JPEGState* sp = JState(tif);
    const TIFFDirState* td = &tif->tif_dir;
    const jpeg_decompress_struct& d = sp->cinfo.d;
    const int want_components =
        td->td_planarconfig == PLANARCONFIG_CONTIG ? td->td_samplesperpixel : 1;
    if (d.num_components != want_components) {
        TIFFReportClientError(tif->tif_clientdata, kPreDecodeModule,
                              "Improper JPEG component count");
        return 0;
    }
    if (d.data_precision != td->td_bitspersample) {
        TIFFReportClientError(tif->tif_clientdata, kPreDecodeModule,
                              "Improper JPEG data precision");
        return 0;
    }
    // A plane of separate data is one component, never down-sampled
    // within its datastream.
    if (td->td_planarconfig == PLANARCONFIG_CONTIG) return JPEGCheckContigSampling(tif);
    return JPEGRequireFullSampling(tif, 0);
}

// Frames whose coefficient buffers libjpeg's memory limit would refuse
// anyway are refused before anything is allocated for them.
int JPEGCheckCoefficientMemory(TIFFHandle* tif) {
    JPEGState* sp = JState(tif);
    const jpeg_decompress_struct& d = sp->cinfo.d;
    uint64_t coefficients = 0;
    if (_TIFFJPEGCoefficientsFit(&sp->cinfo.d, &coefficients)) return 1;
    TIFFReportClientError(tif->tif_clientdata, kPreDecodeModule,
                          "Multi-scan JPEG strip/tile of %dx%d needs %llu bytes of "
                          "coefficient buffers, more than the %ld allowed",
                          static_cast<int>(d.image_width), static_cast<int>(d.image_height),
                          static_cast<unsigned long long>(coefficients), kTIFFJPEGMemoryCap);
    return 0;
}

// libjpeg converts YCbCr to RGB when asked to; otherwise samples come as
// stored, and down-sampled contiguous data comes through the raw-data
// interface in whole clumplines.  True for the latter.
bool JPEGChooseDecodeRoutines(TIFFHandle* tif) {
    JPEGState* sp = JState(tif);
    const TIFFDirState* td = &tif->tif_dir;
    bool downsampled = false;
    if (td->td_planarconfig == PLANARCONFIG_CONTIG && sp->photometric == PHOTOMETRIC_YCBCR &&
        sp->jpegcolormode == JPEGCOLORMODE_RGB) {
        sp->cinfo.d.jpeg_color_space = JCS_YCbCr;
        sp->cinfo.d.out_color_space = JCS_RGB;
    } else {
        sp->cinfo.d.jpeg_color_space = JCS_UNKNOWN;
        sp->cinfo.d.out_color_space = JCS_UNKNOWN;
        downsampled = td->td_planarconfig == PLANARCONFIG_CONTIG &&
                      (sp->h_sampling != 1 || sp->v_sampling != 1);
    }
    if (downsampled) {
        sp->cinfo.d.raw_data_out = TRUE;
        sp->cinfo.d.do_fancy_upsampling = FALSE;
        tif->tif_decoderow = JPEGDecodeRawRefused;
        tif->tif_decodestrip = JPEGDecodeRaw;
        tif->tif_decodetile = JPEGDecodeRaw;
    } else {
        sp->cinfo.d.raw_data_out = FALSE;
        tif->tif_decoderow = JPEGDecode;
        tif->tif_decodestrip = JPEGDecode;
        tif->tif_decodetile = JPEGDecode;
    }
    return downsampled;
}

int JPEGPreDecode(TIFFHandle* tif, uint16_t s) {
    JPEGState* sp = JState(tif);
    if (!JPEGEnsureSetUp(tif, true) || !JPEGStartDecodeStream(tif) || !JPEGCheckFrameSize(tif, s) ||
        !JPEGCheckComponents(tif) || !JPEGCheckCoefficientMemory(tif))
        return 0;
    const bool downsampled = JPEGChooseDecodeRoutines(tif);
    JPEGLoadSource(tif);
    const int started = JPEGLibStartDecompress(sp);
    JPEGStoreSource(tif);
    if (!started) return 0;
    if (downsampled) {
        if (!JPEGAllocClumpBuffers(sp, sp->cinfo.d.comp_info, sp->cinfo.d.num_components)) return 0;
        sp->scancount = DCTSIZE; // empty: the first clumpline reads
        sp->clumplines_done = 0;
    }
    sp->stream_state = JPEG_STREAM_ACTIVE;
    return 1;
}

// False (reported) once the rows made from nothing exceed the bound.
bool JPEGWithinFillBound(TIFFHandle* tif, uint64_t samples) {
    JPEGState* sp = JState(tif);
    if (_TIFFJPEGBridgeWithinFillBound(&sp->bridge, samples)) return true;
    TIFFReportClientError(
        tif->tif_clientdata, "JPEGDecode",
        "JPEG data of strip/tile %lu ended early; refusing to make up more than "
        "%llu samples from nothing",
        static_cast<unsigned long>(isTiled(tif) ? tif->tif_curtile : tif->tif_curstrip),
        static_cast<unsigned long long>(kTIFFJPEGMaxFilledSamples));
    sp->stream_state = JPEG_STREAM_IDLE;
    return false;
}

// Ends the datastream once its last row has been delivered.
int JPEGFinishIfDone(TIFFHandle* tif, bool done) {
    JPEGState* sp = JState(tif);
    if (!done) return 1;
    JPEGLoadSource(tif);
    const int ok = JPEGLibFinishDecompress(sp);
    JPEGStoreSource(tif);
    sp->stream_state = JPEG_STREAM_IDLE;
    sp->short_finished = ok && sp->short_segment;
    return ok;
}

// Rows of a strip or tile below a datastream smaller than its segment read
// as zeros (the datastream was warned about).
int JPEGPastShortSegment(TIFFHandle* tif, uint8_t* buf, tmsize_t cc) {
    JPEGState* sp = JState(tif);
    if (!sp->short_finished) return 0;
    _TIFFFillBytes(buf, 0, cc);
    return 1;
}

int JPEGDecode(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t) {
    JPEGState* sp = JState(tif);
    if (sp->stream_state != JPEG_STREAM_ACTIVE || sp->bytesperline <= 0)
        return JPEGPastShortSegment(tif, buf, cc);
    jpeg_decompress_struct& d = sp->cinfo.d;
    tmsize_t nrows = cc / sp->bytesperline;
    if (cc % sp->bytesperline)
        TIFFReportClientWarning(tif->tif_clientdata, tif->tif_name, "fractional scanline not read");
    // A datastream smaller than its segment leaves part of the request
    // uncovered: that part reads as zeros, never as stale memory.
    if (sp->short_segment) _TIFFFillBytes(buf, 0, cc);
    const tmsize_t left = static_cast<tmsize_t>(d.output_height - d.output_scanline);
    if (nrows > left) nrows = left;
    const tmsize_t produced =
        static_cast<tmsize_t>(d.output_width) * static_cast<tmsize_t>(d.output_components);
    if (produced > sp->bytesperline) {
        TIFFReportClientError(tif->tif_clientdata, "JPEGDecode",
                              "JPEG rows of %lld bytes do not fit scanlines of %lld bytes",
                              static_cast<long long>(produced),
                              static_cast<long long>(sp->bytesperline));
        return 0;
    }
    JPEGLoadSource(tif);
    while (nrows-- > 0) {
        JSAMPROW row = buf;
        const int n = JPEGLibReadScanlines(sp, &row);
        if (n != 1) {
            JPEGStoreSource(tif);
            sp->stream_state = JPEG_STREAM_IDLE;
            return 0;
        }
        tif->tif_row++;
        buf += sp->bytesperline;
        if (!JPEGWithinFillBound(tif, static_cast<uint64_t>(produced))) {
            JPEGStoreSource(tif);
            return 0;
        }
    }
    JPEGStoreSource(tif);
    return JPEGFinishIfDone(tif, d.output_scanline >= d.output_height);
}

// Gathers the per-component sample arrays libjpeg delivers into YCbCr
// clumps as stored in TIFF.
int JPEGDecodeRaw(TIFFHandle* tif, uint8_t* buf, tmsize_t cc, uint16_t) {
    static const char module[] = "JPEGDecodeRaw";
    JPEGState* sp = JState(tif);
    if (sp->stream_state != JPEG_STREAM_ACTIVE) return JPEGPastShortSegment(tif, buf, cc);
    jpeg_decompress_struct& d = sp->cinfo.d;
    const JDIMENSION clumps_per_line = d.comp_info[1].downsampled_width;
    const tmsize_t bytesperclumpline = static_cast<tmsize_t>(clumps_per_line) * sp->samplesperclump;
    if (bytesperclumpline <= 0) return 0;
    if (sp->short_segment) _TIFFFillBytes(buf, 0, cc);
    // Clumplines of the datastream not yet delivered.
    const uint64_t total =
        (static_cast<uint64_t>(d.output_height) + sp->v_sampling - 1) / sp->v_sampling;
    JPEGLoadSource(tif);
    while (sp->clumplines_done < total && cc > 0) {
        if (cc < bytesperclumpline) {
            JPEGStoreSource(tif);
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "application buffer not large enough for all data.");
            return 0;
        }
        if (sp->scancount >= DCTSIZE) {
            const int n = d.max_v_samp_factor * DCTSIZE;
            if (JPEGLibReadRawData(sp, static_cast<JDIMENSION>(n)) != n) {
                JPEGStoreSource(tif);
                sp->stream_state = JPEG_STREAM_IDLE;
                return 0;
            }
            sp->scancount = 0;
        }
        int clumpoffset = 0;
        for (int ci = 0; ci < d.num_components; ci++) {
            const jpeg_component_info* compptr = &d.comp_info[ci];
            const int hsamp = compptr->h_samp_factor;
            const int vsamp = compptr->v_samp_factor;
            for (int ypos = 0; ypos < vsamp; ypos++) {
                const JSAMPLE* inptr = sp->ds_buffer[ci][sp->scancount * vsamp + ypos];
                JSAMPLE* outptr = buf + clumpoffset;
                if (hsamp == 1) {
                    for (JDIMENSION n = 0; n < clumps_per_line; n++) {
                        outptr[0] = *inptr++;
                        outptr += sp->samplesperclump;
                    }
                } else {
                    for (JDIMENSION n = 0; n < clumps_per_line; n++) {
                        for (int x = 0; x < hsamp; x++) outptr[x] = *inptr++;
                        outptr += sp->samplesperclump;
                    }
                }
                clumpoffset += hsamp;
            }
        }
        sp->scancount++;
        sp->clumplines_done++;
        if (!JPEGWithinFillBound(tif, static_cast<uint64_t>(bytesperclumpline))) {
            JPEGStoreSource(tif);
            return 0;
        }
        tif->tif_row += sp->v_sampling;
        buf += bytesperclumpline;
        cc -= bytesperclumpline;
    }
    JPEGStoreSource(tif);
    return JPEGFinishIfDone(tif, sp->clumplines_done >= total);
}

// ----------------------------------------------------------------------
// Subsampling correction after a directory has been read
// ----------------------------------------------------------------------

// Reads the first strip or tile from the file in small pieces.
struct StripReader {
    TIFFHandle* tif;
    uint8_t* buffer;
    uint64_t next;      // file offset of the next piece
    uint64_t left;      // bytes of the strip not yet read into the buffer
    const uint8_t* pos; // within buffer
    size_t avail;

    bool Byte(uint8_t* out) {
        if (avail == 0) {
            if (left == 0) return false;
            const tmsize_t n = static_cast<tmsize_t>(left < 2048 ? left : 2048);
            if (TIFFSeekFile(tif, next, SEEK_SET) != next || TIFFReadProc(tif, buffer, n) != n)
                return false;
            next += static_cast<uint64_t>(n);
            left -= static_cast<uint64_t>(n);
            pos = buffer;
            avail = static_cast<size_t>(n);
        }
        *out = *pos++;
        avail--;
        return true;
    }
    bool Short(uint16_t* out) {
        uint8_t a, b;
        if (!Byte(&a) || !Byte(&b)) return false;
        *out = static_cast<uint16_t>((a << 8) | b);
        return true;
    }
    bool Skip(uint32_t n) {
        while (n > 0) {
            uint8_t b;
            if (avail == 0 && !Byte(&b)) return false;
            if (avail == 0) {
                n--; // the byte just read
                continue;
            }
            const size_t k = n < avail ? n : avail;
            pos += k;
            avail -= k;
            n -= static_cast<uint32_t>(k);
        }
        return true;
    }
};

// 1: corrected or already right; 0: the walk failed (the caller warns);
// -1: the frame's factors have no TIFF equivalent (warned here).
int JPEGFixupTagsSubsamplingWalk(TIFFHandle* tif, StripReader* r) {
    static const char module[] = "JPEGFixupTagsSubsamplingSec";
    TIFFDirState* td = &tif->tif_dir;
    for (;;) {
        uint8_t m;
        if (!r->Byte(&m) || m != 0xFF) return 0;
        do {
            if (!r->Byte(&m)) return 0;
        } while (m == 0xFF);
        switch (m) {
        case 0xD8: // SOI
            break;
        case 0xC4: // DHT
        case 0xDA: // SOS
        case 0xDB: // DQT
        case 0xDD: // DRI
        case 0xFE: // COM
        case 0xE0:
        case 0xE1:
        case 0xE2:
        case 0xE3:
        case 0xE4:
        case 0xE5:
        case 0xE6:
        case 0xE7:
        case 0xE8:
        case 0xE9:
        case 0xEA:
        case 0xEB:
        case 0xEC:
        case 0xED:
        case 0xEE:
        case 0xEF: {
            uint16_t n;
            if (!r->Short(&n) || n < 2 || !r->Skip(n - 2u)) return 0;
            break;
        }
        case 0xC0:   // SOF0
        case 0xC1: { // SOF1
            uint16_t n, height, width;
            uint8_t precision, ncomp, id, hv, tq;
            if (!r->Short(&n)) return 0;
            if (n != 8 + 3 * td->td_samplesperpixel) return 0;
            if (!r->Byte(&precision) || !r->Short(&height) || !r->Short(&width) || !r->Byte(&ncomp))
                return 0;
            if (!r->Byte(&id) || !r->Byte(&hv) || !r->Byte(&tq)) return 0;
            const int h = hv >> 4;
            const int v = hv & 0x0F;
            bool ok = _TIFFJPEGIsSamplingFactor(static_cast<unsigned>(h)) &&
                      _TIFFJPEGIsSamplingFactor(static_cast<unsigned>(v));
            for (int ci = 1; ci < td->td_samplesperpixel; ci++) {
                uint8_t cid, chv, ctq;
                if (!r->Byte(&cid) || !r->Byte(&chv) || !r->Byte(&ctq)) return 0;
                if (chv != 0x11) ok = false;
            }
            if (!ok) {
                TIFFReportClientWarning(tif->tif_clientdata, module,
                                        "Subsampling values inside JPEG compressed data have no "
                                        "TIFF equivalent, auto-correction of TIFF subsampling "
                                        "values failed");
                return -1;
            }
            if (h != td->td_ycbcrsubsampling[0] || v != td->td_ycbcrsubsampling[1]) {
                TIFFReportClientWarning(tif->tif_clientdata, module,
                                        "Auto-corrected former TIFF subsampling values [%d,%d] to "
                                        "match subsampling values inside JPEG compressed data "
                                        "[%d,%d]",
                                        static_cast<int>(td->td_ycbcrsubsampling[0]),
                                        static_cast<int>(td->td_ycbcrsubsampling[1]), h, v);
                _TIFFJPEGAdoptSampling(tif, static_cast<unsigned>(h), static_cast<unsigned>(v));
            }
            return 1;
        }
        default: return 0;
        }
    }
}

void JPEGFixupTagsSubsampling(TIFFHandle* tif) {
    static const char module[] = "JPEGFixupTagsSubsampling";
    TIFFDirState* td = &tif->tif_dir;
    StripReader r{};
    r.tif = tif;
    r.next = td->td_stripoffset[0];
    r.left = td->td_stripbytecount[0];
    r.buffer = static_cast<uint8_t*>(_TIFFAlloc(2048));
    if (r.buffer == nullptr) {
        TIFFReportClientWarning(tif->tif_clientdata, module,
                                "Unable to allocate memory for auto-correcting of subsampling "
                                "values; auto-correcting skipped");
        return;
    }
    const int result = JPEGFixupTagsSubsamplingWalk(tif, &r);
    _TIFFFree(r.buffer);
    if (result == 0)
        TIFFReportClientWarning(tif->tif_clientdata, module,
                                "Unable to auto-correct subsampling values, likely corrupt JPEG "
                                "compressed data in first strip/tile; auto-correcting skipped");
}

int JPEGFixupTags(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_photometric == PHOTOMETRIC_YCBCR && td->td_planarconfig == PLANARCONFIG_CONTIG &&
        td->td_samplesperpixel == 3 && td->td_stripbytecount != nullptr &&
        td->td_stripoffset != nullptr && td->td_nstrips > 0 && td->td_stripbytecount[0] > 0) {
        const uint16_t h = td->td_ycbcrsubsampling[0];
        const uint16_t v = td->td_ycbcrsubsampling[1];
        JPEGFixupTagsSubsampling(tif);
        // The cached sizes follow new factors.
        if (h != td->td_ycbcrsubsampling[0] || v != td->td_ycbcrsubsampling[1])
            _TIFFJPEGResetUpsampled(tif, JState(tif)->jpegcolormode);
    }
    return 1;
}

// ----------------------------------------------------------------------
// Tag methods, size rules, cleanup
// ----------------------------------------------------------------------

int JPEGVSetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    JPEGState* sp = JState(tif);
    assert(sp != nullptr);

    int result;
    if (_TIFFJPEGSetColourTag(tif, tag, ap, sp->vsetparent, &sp->jpegcolormode, &result))
        return result;
    switch (tag) {
    case TIFF_JPEGQUALITY: sp->jpegquality = va_arg(ap, int); return 1;
    case TIFF_JPEGTABLESMODE: sp->jpegtablesmode = va_arg(ap, int); return 1;
    case TIFFTAG_JPEGTABLES: {
        const uint32_t count = va_arg(ap, uint32_t);
        const void* data = va_arg(ap, const void*);
        if (count == 0 || data == nullptr) {
            TIFFReportClientError(tif->tif_clientdata, "JPEGVSetField",
                                  "%s: JPEGTables must hold at least one byte", tif->tif_name);
            return 0;
        }
        void* copy = _TIFFCheckMalloc(tif, static_cast<tmsize_t>(count), 1, "JPEGTables");
        if (copy == nullptr) return 0;
        _TIFFCopyBytes(copy, data, static_cast<tmsize_t>(count));
        if (sp->jpegtables != nullptr) _TIFFFree(sp->jpegtables);
        sp->jpegtables = static_cast<uint8_t*>(copy);
        sp->jpegtables_length = count;
        sp->tables_ours = 0; // the caller's tables: strips keep their own
        TIFFSetFieldBit(tif, FIELD_JPEGTABLES);
        tif->tif_flags |= TIFF_DIRTYDIR;
        return 1;
    }
    default: return (*sp->vsetparent)(tif, tag, ap);
    }
}

int JPEGVGetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    JPEGState* sp = JState(tif);
    assert(sp != nullptr);

    switch (tag) {
    case TIFF_JPEGQUALITY: *va_arg(ap, int*) = sp->jpegquality; return 1;
    case TIFF_JPEGCOLORMODE: *va_arg(ap, int*) = sp->jpegcolormode; return 1;
    case TIFF_JPEGTABLESMODE: *va_arg(ap, int*) = sp->jpegtablesmode; return 1;
    case TIFFTAG_JPEGTABLES:
        *va_arg(ap, uint32_t*) = sp->jpegtables_length;
        *va_arg(ap, void**) = sp->jpegtables;
        return 1;
    default: return (*sp->vgetparent)(tif, tag, ap);
    }
}

void JPEGPrintDir(TIFFHandle* tif, FILE* fd, long flags) {
    JPEGState* sp = JState(tif);
    if (sp == nullptr) {
        TIFFReportClientWarning(tif->tif_clientdata, "JPEGPrintDir", "Unknown JPEGState");
        return;
    }
    if (TIFFFieldSet(tif, FIELD_JPEGTABLES))
        fprintf(fd, "  JPEG Tables: (%lu bytes)\n",
                static_cast<unsigned long>(sp->jpegtables_length));
    if (sp->printdir) (*sp->printdir)(tif, fd, flags);
}

uint32_t JPEGDefaultStripSize(TIFFHandle* tif, uint32_t s) {
    JPEGState* sp = JState(tif);
    TIFFDirState* td = &tif->tif_dir;

    s = (*sp->saved_defstripsize)(tif, s);
    if (s < td->td_imagelength)
        s = RoundUpTo(s, static_cast<uint32_t>(td->td_ycbcrsubsampling[1]) * DCTSIZE);
    return s;
}

void JPEGDefaultTileSize(TIFFHandle* tif, uint32_t* tw, uint32_t* th) {
    JPEGState* sp = JState(tif);
    TIFFDirState* td = &tif->tif_dir;

    (*sp->saved_deftilesize)(tif, tw, th);
    *tw = RoundUpTo(*tw, static_cast<uint32_t>(td->td_ycbcrsubsampling[0]) * DCTSIZE);
    *th = RoundUpTo(*th, static_cast<uint32_t>(td->td_ycbcrsubsampling[1]) * DCTSIZE);
}

void JPEGCleanup(TIFFHandle* tif) {
    JPEGState* sp = JState(tif);
    assert(sp != nullptr);

    _TIFFUnchainTagMethods(tif, sp);
    tif->tif_tagmethods.printdir = sp->printdir;
    if (sp->cinfo_initialized) JPEGLibDestroy(sp);
    if (sp->jpegtables != nullptr) _TIFFFree(sp->jpegtables);
    // The flag describes this codec's colour conversion only.
    tif->tif_flags &= ~TIFF_UPSAMPLED;
    _TIFFFreeCodecState(tif);
}

// Coding on worker threads (at the end of the file).
int JPEGShareTables(TIFFHandle* from, TIFFHandle* to);
int JPEGPieceAlone(TIFFHandle* tif, const uint8_t* data, tmsize_t count, int reversed);

constexpr TIFFCodecTraits kJPEGTraits = _TIFFJPEGColourTraits({.decode_threads = true,
                                                                .encode_threads = true,
                                                                .piece_alone = JPEGPieceAlone,
                                                                .share_state = JPEGShareTables});

} // namespace

extern "C" int TIFFInitJPEG(TIFFHandle* tif, int scheme) {
    assert(scheme == COMPRESSION_JPEG);
    (void)scheme;

    JPEGState* sp = _TIFFNewCodecState<JPEGState>(tif, jpegFields, "TIFFInitJPEG",
                                                  "Merging JPEG codec-specific tags failed",
                                                  "No space for JPEG state block");
    if (sp == nullptr) return 0;
    sp->tif = tif;
    _TIFFChainTagMethods(tif, sp, JPEGVGetField, JPEGVSetField);
    sp->printdir = tif->tif_tagmethods.printdir;
    tif->tif_tagmethods.printdir = JPEGPrintDir;
    sp->jpegtables = nullptr;
    sp->jpegtables_length = 0;
    sp->jpegquality = 75;
    sp->jpegcolormode = JPEGCOLORMODE_RAW;
    sp->jpegtablesmode = JPEGTABLESMODE_QUANT | JPEGTABLESMODE_HUFF;
    sp->tables_ours = 0;
    sp->tables_quality = -1;
    sp->stream_state = JPEG_STREAM_IDLE;

    tif->tif_fixuptags = JPEGFixupTags;
    tif->tif_setupdecode = JPEGSetupDecode;
    tif->tif_predecode = JPEGPreDecode;
    tif->tif_decoderow = JPEGDecode;
    tif->tif_decodestrip = JPEGDecode;
    tif->tif_decodetile = JPEGDecode;
    tif->tif_setupencode = JPEGSetupEncode;
    tif->tif_preencode = JPEGPreEncode;
    tif->tif_postencode = JPEGPostEncode;
    tif->tif_encoderow = JPEGEncode;
    tif->tif_encodestrip = JPEGEncode;
    tif->tif_encodetile = JPEGEncode;
    tif->tif_cleanup = JPEGCleanup;
    tif->tif_traits = &kJPEGTraits;
    sp->saved_defstripsize = tif->tif_defstripsize;
    tif->tif_defstripsize = JPEGDefaultStripSize;
    sp->saved_deftilesize = tif->tif_deftilesize;
    tif->tif_deftilesize = JPEGDefaultTileSize;

    tif->tif_flags |= TIFF_NOBITREV; // libjpeg output is never bit-reversed
    sp->cinfo_initialized = 0;

    // Space for the tables of a directory not yet written; set-up replaces
    // it with real tables.  Without it set-up simply allocates its own.
    if (tif->tif_diroffset == 0) {
        sp->jpegtables_length = 2000;
        sp->jpegtables = static_cast<uint8_t*>(_TIFFAlloc(sp->jpegtables_length));
        if (sp->jpegtables != nullptr)
            _TIFFFillBytes(sp->jpegtables, 0, sp->jpegtables_length);
        else
            sp->jpegtables_length = 0;
    }
    return 1;
}

namespace {

// The table state copied, so a private handle's strips assume exactly the
// tables the page's handle writes.
int JPEGShareTables(TIFFHandle* from, TIFFHandle* to) {
    if (from->tif_dir.td_compression != COMPRESSION_JPEG ||
        to->tif_dir.td_compression != COMPRESSION_JPEG || from->tif_data == nullptr ||
        to->tif_data == nullptr)
        return 0;
    const JPEGState* src = JState(from);
    JPEGState* dst = JState(to);
    uint8_t* copy = nullptr;
    if (src->jpegtables != nullptr && src->jpegtables_length > 0) {
        copy = static_cast<uint8_t*>(
            _TIFFCheckMalloc(to, static_cast<tmsize_t>(src->jpegtables_length), 1, "JPEGTables"));
        if (copy == nullptr) return 0;
        _TIFFCopyBytes(copy, src->jpegtables, static_cast<tmsize_t>(src->jpegtables_length));
    }
    if (dst->jpegtables != nullptr) _TIFFFree(dst->jpegtables);
    dst->jpegtables = copy;
    dst->jpegtables_length = copy != nullptr ? src->jpegtables_length : 0;
    dst->tables_ours = src->tables_ours;
    dst->tables_quality = src->tables_quality;
    if (TIFFFieldSet(from, FIELD_JPEGTABLES))
        TIFFSetFieldBit(to, FIELD_JPEGTABLES);
    else
        TIFFClrFieldBit(to, FIELD_JPEGTABLES);
    return 1;
}

// Pre-decode takes the sampling factors of a contiguous datastream's first
// component as the handle's own when they differ from the tags (with a
// warning), and later strips are then judged by those.  A datastream whose
// frame header names exactly the factors the handle holds, on a handle that
// still holds the tags' factors, decodes alike on any handle; anything this
// small walk does not follow is left to the handle itself.
int JPEGPieceAlone(TIFFHandle* tif, const uint8_t* data, tmsize_t count, int) {
    if (tif == nullptr || tif->tif_dir.td_compression != COMPRESSION_JPEG ||
        tif->tif_data == nullptr || tif->tif_cleanup != JPEGCleanup)
        return 0;
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_planarconfig != PLANARCONFIG_CONTIG) return 1;
    const JPEGState* sp = JState(tif);
    uint16_t h = 1, v = 1;
    if (td->td_photometric == PHOTOMETRIC_YCBCR) {
        h = td->td_ycbcrsubsampling[0];
        v = td->td_ycbcrsubsampling[1];
    }
    if (sp->h_sampling != h || sp->v_sampling != v || data == nullptr || count < 4) return 0;
    const auto n = static_cast<uint64_t>(count);
    if (data[0] != 0xFF || data[1] != 0xD8) return 0; // SOI
    uint64_t pos = 2;
    for (;;) {
        if (pos >= n || data[pos] != 0xFF) return 0;
        while (pos < n && data[pos] == 0xFF) pos++;
        if (pos + 3 > n) return 0;
        const uint8_t marker = data[pos];
        const uint64_t length = (uint64_t{data[pos + 1]} << 8) | data[pos + 2];
        pos += 1;
        if (length < 2 || pos + length > n) return 0;
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // length, precision, height, width, components, then per
            // component its id, its factors and its table.
            if (length < 8 + 3) return 0;
            const uint8_t components = data[pos + 7];
            if (components == 0 || length < 8 + 3 * uint64_t{components}) return 0;
            const uint8_t factors = data[pos + 9];
            return (factors >> 4) == h && (factors & 0x0F) == v ? 1 : 0;
        }
        const bool table = (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xDB ||
                           marker == 0xC4 || marker == 0xCC || marker == 0xDD;
        if (!table) return 0;
        pos += length;
    }
}

} // namespace
