// Internal definitions shared by the library's modules: the handle record,
// the directory record, the codec hook slots and the internal operations.
// Not installed; programs see only tessera.h.
#ifndef TESSERA_TIF_INTERNAL_H
#define TESSERA_TIF_INTERNAL_H

#include "tessera.h"

#include <assert.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#include <fcntl.h> // O_RDONLY and friends: tif_mode holds these open flags

// ------------------------------------------------------------------------
// File header
// ------------------------------------------------------------------------
#define TIFF_BIGENDIAN 0x4d4d
#define TIFF_LITTLEENDIAN 0x4949
#define MDI_LITTLEENDIAN 0x5045
#define TIFF_VERSION_CLASSIC 42
#define TIFF_VERSION_BIG 43

typedef struct {
    uint16_t tiff_magic;
    uint16_t tiff_version;
} TIFFHeaderCommon;
typedef struct {
    uint16_t tiff_magic;
    uint16_t tiff_version;
    uint32_t tiff_diroff;
} TIFFHeaderClassic;
typedef struct {
    uint16_t tiff_magic;
    uint16_t tiff_version;
    uint16_t tiff_offsetsize;
    uint16_t tiff_unused;
    uint64_t tiff_diroff;
} TIFFHeaderBig;
typedef union {
    TIFFHeaderCommon common;
    TIFFHeaderClassic classic;
    TIFFHeaderBig big;
} TIFFHeaderUnion;

// ------------------------------------------------------------------------
// Directory contents
// ------------------------------------------------------------------------
#define FIELD_SETLONGS 4

typedef struct {
    const TIFFFieldDef* cv_fip;
    int cv_count;
    void* cv_value;
} TIFFCustomValue;

typedef struct {
    uint32_t td_fieldsset[FIELD_SETLONGS];
    uint32_t td_imagewidth, td_imagelength, td_imagedepth;
    uint32_t td_tilewidth, td_tilelength, td_tiledepth;
    uint32_t td_subfiletype;
    uint16_t td_bitspersample;
    uint16_t td_sampleformat;
    uint16_t td_compression;
    uint16_t td_photometric;
    uint16_t td_threshholding;
    uint16_t td_fillorder;
    uint16_t td_orientation;
    uint16_t td_samplesperpixel;
    uint32_t td_rowsperstrip;
    uint16_t td_minsamplevalue, td_maxsamplevalue;
    double* td_sminsamplevalue;
    double* td_smaxsamplevalue;
    float td_xresolution, td_yresolution;
    uint16_t td_resolutionunit;
    uint16_t td_planarconfig;
    float td_xposition, td_yposition;
    uint16_t td_pagenumber[2];
    uint16_t* td_colormap[3];
    uint16_t td_halftonehints[2];
    uint16_t td_extrasamples;
    uint16_t* td_sampleinfo;
    uint32_t td_stripsperimage;
    uint32_t td_nstrips;
    uint64_t* td_stripoffset;
    uint64_t* td_stripbytecount;
    int td_stripbytecountsorted;
    // Writing side: the strip arrays set up for writing hold only
    // td_stripsallocated entries (td_stripslazy set) and grow with the strips
    // actually written, so an ImageLength that no data ever backs costs
    // nothing; entries not held are 0.  They are held plane by plane: each
    // plane's first td_stripsstride strips, one plane after the other (a
    // contiguous image is one plane of td_stripsallocated), so a plane begun
    // costs no entries for the planes before it.  _TIFFStripSlot finds a
    // strip's entry.  Arrays set up any other way (td_stripslazy clear) hold
    // td_nstrips entries in strip order.  td_rowswritten is one past the last
    // row image data was written for.
    int td_stripslazy;
    uint32_t td_stripsallocated;
    uint32_t td_stripsstride;
    uint32_t td_rowswritten;
    uint16_t td_nsubifd;
    uint64_t* td_subifd;
    uint16_t td_ycbcrsubsampling[2];
    uint16_t td_ycbcrpositioning;
    uint16_t* td_transferfunction[3];
    float* td_refblackwhite;
    int td_inknameslen;
    char* td_inknames;
    int td_customvaluecount;
    TIFFCustomValue* td_customvalues;
    // TransferFunction tables built by the defaulted get (tif_defaulted): table 0 as
    // built and the bits per sample and table count it was built for, so a
    // later defaulted get never hands out tables of another size.
    const uint16_t* td_deftransfer;
    uint16_t td_deftransferbits;
    uint16_t td_deftransfercount;
    // Entries actually stored in these arrays, recorded when the tag is set.
    // BitsPerSample, SamplesPerPixel or ExtraSamples may change afterwards;
    // whoever reads the arrays (get, directory writer) must stay within
    // these counts.  0 while the array is null.
    uint32_t td_colormapcount;         // entries in each of the three td_colormap tables
    uint32_t td_transferfunctioncount; // entries in each non-null td_transferfunction table;
                                       // tables 1 and 2 are null when one table was given
    uint16_t td_sminsamplecount;       // values in td_sminsamplevalue
    uint16_t td_smaxsamplecount;       // values in td_smaxsamplevalue
    // The exact numerator/denominator of XResolution, YResolution, XPosition
    // and YPosition (in that order, see _TIFFExactRationalSlot), given by
    // TIFFSetFieldRational or read from the file.  The float fields above
    // stay the value everybody else sees; the directory writer writes a
    // remembered pair as it is instead of converting the float.  Bit i of
    // td_exactrationalset says slot i holds a pair; TIFFSetField of the tag
    // clears it.
    uint32_t td_exactrational[4][2];
    uint8_t td_exactrationalset;
} TIFFDirState;

#define FIELD_BIT_WORD(b) ((b) / 32)
#define FIELD_BIT_MASK(b) (((uint32_t)1) << ((b)&0x1f))
#define TIFFFieldSet(tif, b)                                                                       \
    (((tif)->tif_dir.td_fieldsset[FIELD_BIT_WORD(b)] & FIELD_BIT_MASK(b)) != 0)
#define TIFFSetFieldBit(tif, b)                                                                    \
    ((tif)->tif_dir.td_fieldsset[FIELD_BIT_WORD(b)] |= FIELD_BIT_MASK(b))
#define TIFFClrFieldBit(tif, b)                                                                    \
    ((tif)->tif_dir.td_fieldsset[FIELD_BIT_WORD(b)] &= ~FIELD_BIT_MASK(b))

// ------------------------------------------------------------------------
// Handle
// ------------------------------------------------------------------------
typedef int (*TIFFVSetMethod)(TIFFHandle*, uint32_t, va_list);
typedef int (*TIFFVGetMethod)(TIFFHandle*, uint32_t, va_list);
typedef void (*TIFFPrintMethod)(TIFFHandle*, FILE*, long);

typedef struct {
    TIFFVSetMethod vsetfield;
    TIFFVGetMethod vgetfield;
    TIFFPrintMethod printdir;
} TIFFTagMethods;

typedef struct TIFFClientInfoLink {
    struct TIFFClientInfoLink* next;
    void* data;
    char* name;
} TIFFClientInfoLink;

typedef int (*TIFFBoolMethod)(TIFFHandle*);
typedef int (*TIFFPreMethod)(TIFFHandle*, uint16_t);
typedef int (*TIFFCodeMethod)(TIFFHandle*, uint8_t* buf, tmsize_t size, uint16_t sample);
typedef int (*TIFFSeekMethod)(TIFFHandle*, uint32_t);
typedef void (*TIFFVoidMethod)(TIFFHandle*);
typedef uint32_t (*TIFFStripMethod)(TIFFHandle*, uint32_t);
typedef void (*TIFFTileMethod)(TIFFHandle*, uint32_t*, uint32_t*);
typedef void (*TIFFPostMethod)(TIFFHandle*, uint8_t* buf, tmsize_t size);

struct TIFFHandle {
    char* tif_name;
    int tif_fd;
    int tif_mode;
    uint32_t tif_flags;
    uint64_t tif_diroffset;
    uint64_t tif_nextdiroffset;
    uint64_t* tif_seendirs;
    uint16_t tif_seendirsalloc;
    uint16_t tif_seendircount;
    TIFFDirState tif_dir;
    TIFFHeaderUnion tif_header;
    uint16_t tif_headersize;
    uint32_t tif_row;
    uint16_t tif_curdir;
    uint32_t tif_curstrip;
    uint64_t tif_curoffset;
    uint64_t tif_dirdataoffset;
    uint16_t tif_subdirsleft;
    uint64_t tif_subdirlinkoffset;
    uint32_t tif_col;
    uint32_t tif_curtile;
    tmsize_t tif_tilesize;
    // codec hooks
    TIFFBoolMethod tif_fixuptags;
    TIFFBoolMethod tif_setupdecode;
    TIFFPreMethod tif_predecode;
    TIFFBoolMethod tif_setupencode;
    TIFFPreMethod tif_preencode;
    TIFFBoolMethod tif_postencode;
    TIFFCodeMethod tif_decoderow;
    TIFFCodeMethod tif_encoderow;
    TIFFCodeMethod tif_decodestrip;
    TIFFCodeMethod tif_encodestrip;
    TIFFCodeMethod tif_decodetile;
    TIFFCodeMethod tif_encodetile;
    TIFFVoidMethod tif_close;
    TIFFSeekMethod tif_seek;
    TIFFVoidMethod tif_cleanup;
    TIFFStripMethod tif_defstripsize;
    TIFFTileMethod tif_deftilesize;
    const struct TIFFCodecTraits* tif_traits; // what generic modules ask of the codec; never null
    uint8_t* tif_data;                        // codec's private state
    tmsize_t tif_scanlinesize;
    uint8_t* tif_rawbuf;
    tmsize_t tif_rawbufsize;
    tmsize_t tif_rawbufoffset;
    tmsize_t tif_rawbufloaded;
    uint8_t* tif_rawpos;
    tmsize_t tif_rawcount;
    uint8_t* tif_mapbase;
    tmsize_t tif_size;
    TIFFMapFileProc tif_mapproc;
    TIFFUnmapFileProc tif_unmapproc;
    thandle_t tif_clientdata;
    TIFFReadWriteProc tif_readproc;
    TIFFReadWriteProc tif_writeproc;
    TIFFSeekProc tif_seekproc;
    TIFFCloseProc tif_closeproc;
    TIFFSizeProc tif_sizeproc;
    TIFFPostMethod tif_postdecode;
    TIFFFieldDef** tif_fields;
    uint32_t tif_nfields;
    const TIFFFieldDef* tif_lastfield;
    TIFFTagMethods tif_tagmethods;
    TIFFClientInfoLink* tif_clientinfo;
    TIFFFieldDefArray* tif_fieldarrays;
    uint32_t tif_nfieldarrays;
    // Writer bookkeeping (tif_write, tif_dirwrite); zero in a new handle.
    uint64_t tif_appendlimit; // appends may continue the current strip at the current
                              // file position up to this offset; 0 when the file
                              // position is not known to be tif_curoffset.
                              // TIFFSeekFile, TIFFReadProc and TIFFWriteProc set
                              // it to 0; code that moves the file position
                              // otherwise must too.
    uint64_t tif_lastdiroff;  // the image directory this handle wrote last,
    uint64_t tif_lastdirend;  // where it ends with its out-of-line values,
    uint64_t tif_lastdirlink; // and the file offset of the field linking to it
    uint64_t tif_lastdirnext; // the file offset of that directory's own next-directory field
    uint64_t tif_chainend;    // file offset of the link field that ends the main chain
                              // (holds 0), so a new directory is linked without
                              // walking the chain; 0 when not known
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
    // Directory reader bookkeeping (tif_dirread); zero in a new handle.
    uint64_t tif_readsize;   // bytes in the file when the current directory read began
    uint64_t tif_readbudget; // out-of-line value bytes that read may still take
    uint8_t* tif_readwin;    // during a directory read: the directory and the bytes
    uint64_t tif_readwinoff; // after it, read at once (values usually follow their
    uint64_t tif_readwinlen; // directory); null outside a directory read
    uint32_t tif_readnotes;  // messages about the directory being read, so a
                             // directory of thousands of bad entries is no flood
    // Data reader (tif_read): a read-only handle reading small strips one
    // after the other loads several with one read.  The raw buffer then holds
    // tif_rawaheadcount file bytes from offset tif_rawaheadoffset (0: none);
    // tif_rawbufoffset and tif_rawbufloaded place the current strip in it.
    uint64_t tif_rawaheadoffset;
    tmsize_t tif_rawaheadcount;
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
};

// Flag bits of tif_flags.
#define TIFF_FILLORDER 0x00003U
#define TIFF_DIRTYDIR 0x00008U
#define TIFF_BUFFERSETUP 0x00010U
#define TIFF_CODERSETUP 0x00020U
#define TIFF_BEENWRITING 0x00040U
#define TIFF_SWAB 0x00080U
#define TIFF_NOBITREV 0x00100U
#define TIFF_MYBUFFER 0x00200U
#define TIFF_ISTILED 0x00400U
#define TIFF_MAPPED 0x00800U
#define TIFF_POSTENCODE 0x01000U
#define TIFF_INSUBIFD 0x02000U
#define TIFF_UPSAMPLED 0x04000U
#define TIFF_STRIPCHOP 0x08000U
#define TIFF_HEADERONLY 0x10000U
#define TIFF_NOREADRAW 0x20000U
#define TIFF_BIGTIFF 0x80000U
#define TIFF_BUFFORWRITE 0x100000U
#define TIFF_DIRTYSTRIP 0x200000U
#define TIFF_PERSAMPLE 0x400000U
// Every append is written at once (set by tests that need a failing write to
// fail where it is made).
#define TIFF_NOGATHER 0x800000U

#define isTiled(tif) (((tif)->tif_flags & TIFF_ISTILED) != 0)
#define isFillOrder(tif, o) (((tif)->tif_flags & (o)) != 0)
#define isUpSampled(tif) (((tif)->tif_flags & TIFF_UPSAMPLED) != 0)
// Contiguous YCbCr is stored in sampling blocks unless the JPEG codec
// delivers it upsampled.
static inline bool _TIFFRowsAreSubsampled(const TIFFHandle* tif) {
    return tif->tif_dir.td_planarconfig == PLANARCONFIG_CONTIG &&
           tif->tif_dir.td_photometric == PHOTOMETRIC_YCBCR && !isUpSampled(tif);
}
// The handle's file name for messages ("" when it has none).
static inline const char* _TIFFFileName(const TIFFHandle* tif) {
    return tif->tif_name != nullptr ? tif->tif_name : "";
}
// The handle's questions asked everywhere, each answered once here.
static inline bool _TIFFIsBigTIFF(const TIFFHandle* tif) {
    return (tif->tif_flags & TIFF_BIGTIFF) != 0;
}
static inline bool _TIFFNeedsSwab(const TIFFHandle* tif) {
    return (tif->tif_flags & TIFF_SWAB) != 0;
}
// tif_mode holds open(2) flags (O_CREAT and the like beside the access mode).
static inline bool _TIFFIsReadOnly(const TIFFHandle* tif) {
    return (tif->tif_mode & O_ACCMODE) == O_RDONLY;
}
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
// Reads, writes and seeks move the file position away from where the data
// writer would continue its strip, so each first writes the gathered strip
// bytes and ends any such continuation (the writer sets tif_appendlimit again
// after its own I/O).  A failed write of the gathered bytes fails the call.
static inline tmsize_t TIFFReadProc(TIFFHandle* tif, void* buf, tmsize_t size) {
    if (tif->tif_gathered > 0 && !_TIFFWriteGathered(tif)) return -1;
    tif->tif_appendlimit = 0;
    return (*tif->tif_readproc)(tif->tif_clientdata, buf, size);
}
static inline tmsize_t TIFFWriteProc(TIFFHandle* tif, const void* buf, tmsize_t size) {
    if (tif->tif_gathered > 0 && !_TIFFWriteGathered(tif)) return -1;
    tif->tif_appendlimit = 0;
    return (*tif->tif_writeproc)(tif->tif_clientdata, const_cast<void*>(buf), size);
}
static inline uint64_t TIFFSeekFile(TIFFHandle* tif, uint64_t off, int whence) {
    if (tif->tif_gathered > 0 && !_TIFFWriteGathered(tif)) return ~uint64_t{0};
    tif->tif_appendlimit = 0;
    return (*tif->tif_seekproc)(tif->tif_clientdata, off, whence);
}
// The file's size, counting the gathered bytes (written first).
static inline uint64_t TIFFGetFileSize(TIFFHandle* tif) {
    if (tif->tif_gathered > 0) (void)_TIFFWriteGathered(tif);
    return (*tif->tif_sizeproc)(tif->tif_clientdata);
}
// ": reason" naming the system's cause of a failed I/O call (err is errno,
// cleared by the caller before the call), or "" when the call set no errno,
// as a client procedure that only came up short does.  For the end of a
// message.
const char* _TIFFIOReason(int err);

#define TIFFCloseProcCall(tif) ((*(tif)->tif_closeproc)((tif)->tif_clientdata))

// Host bit order: most significant bit first.
#define HOST_FILLORDER FILLORDER_MSB2LSB

#define TIFF_TMSIZE_T_MAX ((tmsize_t)(SIZE_MAX >> 1))

// ------------------------------------------------------------------------
// Internal operations, by module
// ------------------------------------------------------------------------

// tif_open / tif_unix: handle, mode string, descriptor backend
int _TIFFParseOpenMode(const char* mode, const char* module);
int _TIFFNoMap(thandle_t, void**, uint64_t*);
void _TIFFNoUnmap(thandle_t, void*, uint64_t);
tmsize_t _TIFFFdRead(thandle_t fd, void* buf, tmsize_t size);
tmsize_t _TIFFFdWrite(thandle_t fd, void* buf, tmsize_t size);
uint64_t _TIFFFdSeek(thandle_t fd, uint64_t off, int whence);
int _TIFFFdClose(thandle_t fd);
uint64_t _TIFFFdSize(thandle_t fd);
int _TIFFFdMap(thandle_t fd, void** base, uint64_t* size);
void _TIFFFdUnmap(thandle_t fd, void* base, uint64_t size);
void _TIFFDefaultErrorReporter(const char* module, const char* fmt, va_list ap);
void _TIFFDefaultWarningReporter(const char* module, const char* fmt, va_list ap);
void TIFFReportClientErrorV(thandle_t client, const char* module, const char* fmt, va_list ap);
void TIFFReportClientWarningV(thandle_t client, const char* module, const char* fmt, va_list ap);

// tif_checked_arith: checked arithmetic
uint32_t _TIFFMultiply32(TIFFHandle*, uint32_t, uint32_t, const char*);
uint64_t _TIFFMultiply64(TIFFHandle*, uint64_t, uint64_t, const char*);
void* _TIFFCheckMalloc(TIFFHandle*, tmsize_t nmemb, tmsize_t elem_size, const char* what);
void* _TIFFCheckRealloc(TIFFHandle*, void* buffer, tmsize_t nmemb, tmsize_t elem_size,
                        const char* what);
float _TIFFUInt64ToFloat(uint64_t);
double _TIFFUInt64ToDouble(uint64_t);

// tif_dirinfo: tag registry and built-in tables
const TIFFFieldDefArray* _TIFFGetFields(void);
const TIFFFieldDefArray* _TIFFGetExifFields(void);
int _TIFFDataSize(TIFFDataType type);
TIFFSetGetFieldType _TIFFSetGetType(TIFFDataType type, int16_t count, uint8_t passcount);
int _TIFFSetupFields(TIFFHandle* tif, const TIFFFieldDefArray* fieldarray);
int _TIFFMergeFields(TIFFHandle* tif, const TIFFFieldDef* info, uint32_t n);
const TIFFFieldDef* _TIFFFindField(TIFFHandle* tif, uint32_t tag, TIFFDataType dt);
const TIFFFieldDef* _TIFFFindFieldByName(TIFFHandle* tif, const char* name, TIFFDataType dt);
TIFFFieldDef* _TIFFCreateAnonField(TIFFHandle* tif, uint32_t tag, TIFFDataType type);
const TIFFFieldDef* _TIFFFindOrRegisterField(TIFFHandle* tif, uint32_t tag, TIFFDataType dt);
void _TIFFPrintFieldInfo(TIFFHandle* tif, FILE* fd);
// Frees the run-time (anonymous) definitions and the pointer array.
void _TIFFFreeFieldsArray(TIFFHandle* tif);
extern const TIFFFieldDef TIFFMainTagDefs[];
extern const TIFFFieldDef TIFFExifTagDefs[];
extern const TIFFFieldDefArray TIFFMainTagSet;
extern const TIFFFieldDefArray TIFFExifTagSet;

// tif_dir: directory contents and field access
int _TIFFVSetField(TIFFHandle* tif, uint32_t tag, va_list ap);
int _TIFFVGetField(TIFFHandle* tif, uint32_t tag, va_list ap);
// Array copies: replace *owned by a copy of n elements (null when the source
// is null or n is 0) and return 1.  When the size overflows or memory runs
// out they return 0 and leave *owned exactly as it was.
int _TIFFSetByteArray(void** vpp, const void* vp, uint32_t n);
int _TIFFSetNString(char** cpp, const char* cp, uint32_t n);
int _TIFFSetString(char** cpp, const char* cp);
int _TIFFSetShortArray(uint16_t** wpp, const uint16_t* wp, uint32_t n);
int _TIFFSetLongArray(uint32_t** lpp, const uint32_t* lp, uint32_t n);
int _TIFFSetLong8Array(uint64_t** lpp, const uint64_t* lp, uint32_t n);
int _TIFFSetFloatArray(float** fpp, const float* fp, uint32_t n);
int _TIFFSetDoubleArray(double** dpp, const double* dp, uint32_t n);
int _TIFFSetDoubleArrayOneValue(double** dpp, double value, uint32_t n);
// Sample byte-order hooks for tif_postdecode: the no-op default and the
// swaps of 2-, 3-, 4- and 8-byte units (a trailing partial unit is left alone).
void _TIFFNoPostDecode(TIFFHandle* tif, uint8_t* buf, tmsize_t cc);
void _TIFFSwab16BitData(TIFFHandle* tif, uint8_t* buf, tmsize_t cc);
void _TIFFSwab24BitData(TIFFHandle* tif, uint8_t* buf, tmsize_t cc);
void _TIFFSwab32BitData(TIFFHandle* tif, uint8_t* buf, tmsize_t cc);
void _TIFFSwab64BitData(TIFFHandle* tif, uint8_t* buf, tmsize_t cc);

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
// Public entry points refuse a null handle or a null buffer with an error
// naming the entry point and return its failure value (given last, empty for
// functions returning nothing).
#define TIFF_REFUSE_NULL_HANDLE(tif, module, ...)                                                  \
    do {                                                                                           \
        if ((tif) == nullptr) {                                                                    \
            TIFFReportError((module), "Null handle");                                              \
            return __VA_ARGS__;                                                                    \
        }                                                                                          \
    } while (0)
#define TIFF_REFUSE_NULL_BUFFER(is_null, module, ...)                                              \
    do {                                                                                           \
        if (is_null) {                                                                             \
            TIFFReportError((module), "Null buffer");                                              \
            return __VA_ARGS__;                                                                    \
        }                                                                                          \
    } while (0)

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
// the call: 0.  1 when every group was delivered.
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
// Message capture on the current thread (tif_messages): while a capture is
// installed, reports are recorded in it instead of reaching the reporters.
typedef struct TIFFMessageCapture {
    void (*record)(void* data, int is_error, const char* module, const char* text);
    void* data;
} TIFFMessageCapture;
// Installs `capture` (null: none) for the calling thread; returns the one
// installed before.
TIFFMessageCapture* _TIFFSetMessageCapture(TIFFMessageCapture* capture);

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

// tif_dirwrite: directory writer
int TIFFLinkDirectory(TIFFHandle* tif);
extern "C++" {
// What a directory write is for:
//   Page        an image directory whose page is complete: its pending data is
//               written first, and a fresh directory is started after;
//   Checkpoint  an image directory as it stands, the page going on;
//   Rewrite     Page, but a directory already in the file is written anew at
//               the end of the file and relinked in its old place;
//   Custom      custom values only (EXIF and the like), linked from nowhere.
enum class TIFFDirWriteKind { Page, Checkpoint, Rewrite, Custom };
// The writer proper; the directory's offset goes to *pdiroff when not null.
int _TIFFWriteDirectorySec(TIFFHandle* tif, TIFFDirWriteKind kind, uint64_t* pdiroff);
}

// tif_direncode: one directory entry being written. tdir_offset holds the value
// bytes when they fit, else the value's file offset; file byte order.
typedef struct {
    uint16_t tdir_tag;
    uint16_t tdir_type;
    uint64_t tdir_count;
    union {
        uint16_t toff_short;
        uint32_t toff_long;
        uint64_t toff_long8;
        uint8_t toff_bytes[8];
    } tdir_offset;
} TIFFDirEntry;

// Entry writers. A null `dir` is the sizing pass: only *ndir is counted.
int TIFFWriteDirectoryTagData(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, uint16_t tag,
                              uint16_t datatype, uint32_t count, uint32_t datalength,
                              const void* data);
int TIFFWriteDirectoryTagShort(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag, uint16_t value);
int TIFFWriteDirectoryTagLong(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag, uint32_t value);
int TIFFWriteDirectoryTagShortLong(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                   uint32_t value);
int TIFFWriteDirectoryTagCheckedRational(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                         double value);
// XResolution, YResolution, XPosition or YPosition: the remembered exact pair
// when there is one, otherwise the value converted as for any RATIONAL.
int TIFFWriteDirectoryTagExactRational(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                       double value);
// The td_exactrational slot of a tag, or -1 for a tag that has none.
int _TIFFExactRationalSlot(uint32_t tag);
// Forgets the exact pair of a tag (no effect for tags without a slot).
void _TIFFForgetExactRational(TIFFHandle* tif, uint32_t tag);
// Remembers the exact pair of a tag that has a slot; den must not be 0.
void _TIFFRememberExactRational(TIFFHandle* tif, uint32_t tag, uint32_t num, uint32_t den);
int TIFFWriteDirectoryTagShortArray(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                    uint32_t count, const uint16_t* value);
int TIFFWriteDirectoryTagShortPerSample(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                        uint16_t value);
int TIFFWriteDirectoryTagCheckedSshortArray(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                            uint32_t count, const int16_t* value);
int TIFFWriteDirectoryTagCheckedLongArray(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                          uint32_t count, const uint32_t* value);
int TIFFWriteDirectoryTagCheckedSlongArray(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                           uint32_t count, const int32_t* value);
int TIFFWriteDirectoryTagCheckedFloatArray(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                           uint32_t count, const float* value);
int TIFFWriteDirectoryTagCheckedIfdArray(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                         uint32_t count, const uint32_t* value);
int TIFFWriteDirectoryTagCheckedDoubleArray(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                            uint32_t count, const double* value);
int TIFFWriteDirectoryTagCheckedLong8Array(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                           uint32_t count, const uint64_t* value);
int TIFFWriteDirectoryTagCheckedSlong8Array(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                            uint32_t count, const int64_t* value);
int TIFFWriteDirectoryTagCheckedIfd8Array(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                          uint32_t count, const uint64_t* value);
int TIFFWriteDirectoryTagCheckedRationalArray(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                              uint32_t count, const float* value);
int TIFFWriteDirectoryTagCheckedSrationalArray(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                               uint32_t count, const float* value);
int TIFFWriteDirectoryTagLongLong8Array(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                        uint32_t count, const uint64_t* value);
int TIFFWriteDirectoryTagIfdIfd8Array(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                      uint32_t count, const uint64_t* value);
int TIFFWriteDirectoryTagSampleformatArray(TIFFHandle*, uint32_t*, TIFFDirEntry*, uint16_t tag,
                                           uint32_t count, const double* value);
// The numerator/denominator pairs the rational writers store (host order).
void _TIFFDoubleToRational(double value, uint32_t* num, uint32_t* den);
void _TIFFFloatToRationalArrayItem(float value, uint32_t* num, uint32_t* den);
void _TIFFFloatToSrational(float value, int32_t* num, int32_t* den);
extern "C++" {
// What filling one entry came to; nothing is reported, the caller words it.
enum class TIFFEntryFill {
    Ok,
    FileTooLarge,  // the value would end past what the file's offsets can say
    ValueTooLarge, // longer than the caller's maxlength
    WriteFailed    // errno as the write left it
};
// Fills *entry for a value of datalength bytes in file byte order: in its
// value field when it fits, else written at *dataoff, whose offset the field
// takes, *dataoff moving past it to an even offset.
TIFFEntryFill _TIFFFillDirEntry(TIFFHandle* tif, TIFFDirEntry* entry, uint16_t tag,
                                uint16_t datatype, uint64_t count, uint64_t datalength,
                                const void* data, uint64_t* dataoff, uint64_t maxlength);
// 64-bit integers brought to 32 bits for a classic file: false at the first
// value that does not fit (nothing reported).
bool _TIFFNarrowTo32(const uint64_t* in, uint32_t* out, uint64_t count);
bool _TIFFNarrowTo32(const int64_t* in, int32_t* out, uint64_t count);
// count values of in_type brought into out_type (the same width, or a 64-bit
// integer type's 32-bit counterpart) and the file's byte order at out; false
// when a value does not fit out_type (nothing reported).
bool _TIFFEncodeValues(const TIFFHandle* tif, TIFFDataType in_type, TIFFDataType out_type,
                       uint64_t count, const void* in, void* out);
}
int TIFFResetField(TIFFHandle* tif, uint16_t tag, TIFFDataType in_datatype, int count, void* data);

// tif_dirread: directory reader
// The raw entries of the directory at diroff (host-order tag, type and count,
// value-or-offset bytes as stored); the entry count, 0 after a reported
// failure. *pdir is released by the caller with _TIFFFree.  Only within a
// directory read of tif_dirread, which sizes the file and releases the
// read-ahead window afterwards.
uint64_t TIFFFetchDirectory(TIFFHandle* tif, uint64_t diroff, TIFFDirEntry** pdir,
                            uint64_t* nextdiroff);
// Reads one entry through its tag definition and sets the value; 0 after a
// reported failure (a warning when recover is nonzero).
int TIFFFetchNormalTag(TIFFHandle* tif, TIFFDirEntry* dp, int recover);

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

// ------------------------------------------------------------------------
// The chain of directories in the file (tif_dirchain)
// ------------------------------------------------------------------------
// Everything that reads, walks or edits the chain goes through here: the
// sizes of the layout, one directory's entry count and link read with their
// bounds checks, the visited list that stops a chain looping back, and the
// one rule for a directory's number of entries:
//   - read or walked, a count is taken when the count field and the entries
//     it claims lie within the bytes the file holds (checked before anything
//     is allocated for them or looped over, so a hostile count costs nothing
//     and memory stays bounded by the file's size);
//   - written, a directory is refused only when its count field cannot say
//     the count: more than 65535 entries in a classic file.
// So every directory the writer accepts, the reader accepts too.  A directory
// without entries can be stepped over but not read (the reader refuses it).

#define TIFF_CLASSIC_HEADER_SIZE 8
#define TIFF_BIG_HEADER_SIZE 16
#define TIFF_CLASSIC_COUNT_SIZE 2 // a directory's entry count
#define TIFF_BIG_COUNT_SIZE 8
#define TIFF_CLASSIC_ENTRY_SIZE 12 // tag, type, value count, value or its offset
#define TIFF_BIG_ENTRY_SIZE 20
#define TIFF_CLASSIC_LINK_SIZE 4 // a file offset: the next-directory link, a value's offset
#define TIFF_BIG_LINK_SIZE 8
#define TIFF_CLASSIC_MAX_ENTRIES 0xFFFFu // what the 16-bit count field can say
// Directories of one chain the handle tells apart (tif_curdir is 16 bits and
// 0xFFFF means "none").
#define TIFF_MAX_CHAIN_DIRECTORIES 0xFFFFu

typedef struct {
    uint32_t header;     // bytes of the file header
    uint32_t headerlink; // file offset of the header's first-directory link
    uint32_t count;      // bytes of a directory's entry count
    uint32_t entry;      // bytes of one entry
    uint32_t link;       // bytes of a file offset
    uint64_t maxentries; // the most entries the count field can say
} TIFFChainLayout;

// The layout of the handle's form (classic or BigTIFF).
const TIFFChainLayout* _TIFFChainLayout(const TIFFHandle* tif);
// The header's first-directory offset, as the handle keeps it; setting it
// changes the handle's copy only (the caller writes the file).
uint64_t _TIFFFirstDirOffset(const TIFFHandle* tif);
void _TIFFSetFirstDirOffset(TIFFHandle* tif, uint64_t off);
// The bytes the chain may use: the mapped contents, or the file's size.
uint64_t _TIFFChainFileSize(TIFFHandle* tif);

// The rule for reading: 1 when the count field of a directory at diroff and
// `count` entries behind it lie within the first filesize bytes.
int _TIFFDirEntriesFit(const TIFFHandle* tif, uint64_t diroff, uint64_t count, uint64_t filesize);
// The rule for writing: 1 when the form's count field can say `count`.
int _TIFFDirCountWritable(const TIFFHandle* tif, uint64_t count);
// Bytes of a directory of `count` entries: count field, entries and link.
uint64_t _TIFFDirSize(const TIFFHandle* tif, uint64_t count);
// File offset of the value-or-offset field of entry i of the directory at diroff.
uint64_t _TIFFDirValueFieldPos(const TIFFHandle* tif, uint64_t diroff, uint64_t i);
// A count field or a file offset as stored (file byte order) at p.
uint64_t _TIFFDecodeDirCount(const TIFFHandle* tif, const uint8_t* p);
uint64_t _TIFFDecodeFileOffset(const TIFFHandle* tif, const uint8_t* p);
void _TIFFEncodeDirCount(const TIFFHandle* tif, uint64_t count, uint8_t* p);
void _TIFFEncodeFileOffset(const TIFFHandle* tif, uint64_t value, uint8_t* p);
// One entry as stored at p (the layout's entry size): tag, type and count
// in host order, the value field's bytes as they are (file byte order).
void _TIFFDecodeDirEntry(const TIFFHandle* tif, const uint8_t* p, TIFFDirEntry* entry);
void _TIFFEncodeDirEntry(const TIFFHandle* tif, const TIFFDirEntry* entry, uint8_t* p);
// The entry for `tag` of the directory at diroff, read from the file, and
// its index; 0 after a message (a frame not in the file, an entry that
// cannot be read, no such tag).
int _TIFFFindDirEntry(TIFFHandle* tif, const char* module, uint64_t diroff, uint16_t tag,
                      TIFFDirEntry* entry, uint64_t* index);
// Reads or writes a file offset (4 or 8 bytes, file byte order) at pos;
// 0 on failure (errno as the I/O left it), nothing reported.
int _TIFFReadLinkAt(TIFFHandle* tif, uint64_t pos, uint64_t* value);
int _TIFFWriteLinkAt(TIFFHandle* tif, uint64_t pos, uint64_t value);

// One directory's frame as the file holds it.
typedef enum {
    TIFFDIRFRAME_OK = 0,
    TIFFDIRFRAME_NOCOUNT, // the count field is not in the file, or not readable
    TIFFDIRFRAME_TOOMANY, // the entries the count claims are not in the file
    TIFFDIRFRAME_NOLINK   // the entries are, the link is not (or not readable)
} TIFFDirFrameStatus;
typedef struct {
    uint64_t count;   // entries (set from TIFFDIRFRAME_TOOMANY on)
    uint64_t linkpos; // file offset of the next-directory link (from TIFFDIRFRAME_NOLINK on)
    uint64_t next;    // the link (TIFFDIRFRAME_OK)
} TIFFDirFrame;
// Reads the count and the link of the directory at diroff in the first
// filesize bytes: from the mapped contents, or with one read for a small
// directory (two for a long one).
TIFFDirFrameStatus _TIFFReadDirFrame(TIFFHandle* tif, uint64_t diroff, uint64_t filesize,
                                     TIFFDirFrame* frame);
// The message of a failed frame: "<file>: Error fetching directory count",
// "Sanity check on directory count failed, this is probably not a valid IFD
// offset", "<file>: Error fetching directory link".
void _TIFFReportDirFrame(TIFFHandle* tif, const char* module, TIFFDirFrameStatus status);
// Steps from the directory at *off to the next one: *off becomes its link and
// *linkpos (when not null) the link's file offset; 0 after a message.
int TIFFAdvanceDirectory(TIFFHandle* tif, uint64_t* off, uint64_t* linkpos);

// The loop detector: directory offsets in the order visited, followed by an
// open-addressing hash of the same offsets, so a long chain is checked at a
// constant cost per directory.
typedef struct {
    uint64_t* offs; // alloc offsets, then the hash slots
    uint32_t alloc;
    uint32_t count;
    uint32_t limit; // the most offsets held
} TIFFDirVisits;
typedef enum { TIFFVISIT_NEW, TIFFVISIT_SEEN, TIFFVISIT_FULL, TIFFVISIT_NOMEMORY } TIFFVisit;
TIFFVisit _TIFFVisitDirectory(TIFFHandle* tif, TIFFDirVisits* v, uint64_t off);
// Keeps the first n offsets.
void _TIFFTruncateVisits(TIFFDirVisits* v, uint32_t n);
void _TIFFFreeVisits(TIFFDirVisits* v);

// The handle's own list (tif_seendirs): the chain being read, in order, up
// to TIFF_MAX_CHAIN_DIRECTORIES.
TIFFVisit _TIFFRecordSeenDirectory(TIFFHandle* tif, uint64_t off);
void _TIFFTruncateSeenDirectories(TIFFHandle* tif, uint32_t n);
// The loop check of a directory about to be read as directory `index` of the
// current chain: 0 (after a message) when the chain comes back to one of its
// directories, grows too long, or memory runs out.  A directory read again
// in its own place is no loop; a chain found to differ from the list (a file
// changed meanwhile) replaces the list from that place on.
int _TIFFCheckDirOffset(TIFFHandle* tif, uint32_t index, uint64_t off, const char* module);

// A walk along the main chain from the header, with a visited list of its
// own: `off` is the directory the next step goes over (0 once the chain has
// ended) and `linkpos` the file offset of the link that holds it.
struct TIFFChainWalk {
    TIFFChainWalk(TIFFHandle* tif, const char* module);
    ~TIFFChainWalk();
    TIFFChainWalk(const TIFFChainWalk&) = delete;
    TIFFChainWalk& operator=(const TIFFChainWalk&) = delete;
    // Steps over directory `off`; 0 after a message (a loop, a frame that is
    // not in the file, no memory).
    int Step();

    TIFFHandle* tif;
    const char* module;
    uint64_t filesize;
    TIFFDirVisits seen;
    uint64_t off;
    uint64_t linkpos;
};

// tif_memory: allocation statistics of the memory services, process-wide.
// live and peak count the bytes of blocks handed out and not yet released;
// largest is the biggest single request, granted or not.
typedef struct {
    uint64_t live;
    uint64_t peak;
    uint64_t largest;
} TIFFMemoryStats;
void _TIFFGetMemoryStats(TIFFMemoryStats* stats);
// Starts a new measurement: peak := live, largest := 0.
void _TIFFResetMemoryPeak(void);

// tif_swab: bit order tables
extern const unsigned char TIFFBitRevTable[256];
extern const unsigned char TIFFNoBitRevTable[256];

#ifdef __cplusplus
}
#endif

#include "codecs/tif_codecs.h"

#endif // TESSERA_TIF_INTERNAL_H
