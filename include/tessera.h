// TESSERA: a TIFF library.
//
// The one public header.  Everything a program needs to create TIFF files
// (and to drive the codecs and the tag model directly) is declared here with
// C linkage, so the library can be used from C as well as from C++.
//
// Null arguments: every entry point below that takes a handle or a buffer
// refuses a null one instead of using it.  It reports "Null handle" or
// "Null buffer" through the error reporter, with its own name as the module,
// and returns its failure value: 0 (or -1 where -1 is the failure, as for
// the data writers, the descriptor and mode accessors and
// TIFFMergeFieldInfo), a null pointer, or nothing for functions without a
// result.  Where a count goes with the buffer, a null buffer with a count of
// 0 is simply nothing to do.  The variable arguments of TIFFSetField and
// TIFFGetField can not be checked.
//
// Threads: different handles may be used on different threads at once.  One
// handle is used by one thread at a time (its encoding and decoding threads
// are its own business, see TIFFSetEncodeThreads and TIFFSetDecodeThreads).
// The process-wide settings may change while other threads use their
// handles: setting a reporter (TIFFSet*Reporter), registering or
// unregistering a codec (TIFFRegisterCODEC, TIFFUnRegisterCODEC) and setting
// the tag extender (TIFFSetTagExtender) are safe against each other and
// against every other call.  What remains for the caller: a reporter or tag
// extender that was replaced may still be running on another thread for a
// moment, so it must stay callable; unregistering a codec releases its entry
// and name (what TIFFRegisterCODEC and TIFFGetCompressionName returned for
// it), while handles already set up with it keep its functions; reporters
// run on the thread that made the report and must be safe to call from every
// thread that uses the library.
#ifndef TESSERA_H
#define TESSERA_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Signed byte count, as wide as a pointer; negative values signal errors.
typedef ptrdiff_t tmsize_t;
typedef void* thandle_t; // the client's own handle for its I/O procedures

typedef struct TIFFHandle TIFFHandle;

// ------------------------------------------------------------------------
// TIFF data types
// ------------------------------------------------------------------------
typedef enum {
    TIFF_NOTYPE = 0,
    TIFF_BYTE = 1,
    TIFF_ASCII = 2,
    TIFF_SHORT = 3,
    TIFF_LONG = 4,
    TIFF_RATIONAL = 5,
    TIFF_SBYTE = 6,
    TIFF_UNDEFINED = 7,
    TIFF_SSHORT = 8,
    TIFF_SLONG = 9,
    TIFF_SRATIONAL = 10,
    TIFF_FLOAT = 11,
    TIFF_DOUBLE = 12,
    TIFF_IFD = 13,
    TIFF_LONG8 = 16,
    TIFF_SLONG8 = 17,
    TIFF_IFD8 = 18
} TIFFDataType;

// Count markers of a tag definition.
#define TIFF_VARIABLE (-1)
#define TIFF_SPP (-2)
#define TIFF_VARIABLE2 (-3)

// How a tag's value travels through TIFFSetField / TIFFGetField.
typedef enum {
    TIFF_SETGET_UNDEFINED = 0,
    TIFF_SETGET_ASCII = 1,
    TIFF_SETGET_UINT8 = 2,
    TIFF_SETGET_SINT8 = 3,
    TIFF_SETGET_UINT16 = 4,
    TIFF_SETGET_SINT16 = 5,
    TIFF_SETGET_UINT32 = 6,
    TIFF_SETGET_SINT32 = 7,
    TIFF_SETGET_UINT64 = 8,
    TIFF_SETGET_SINT64 = 9,
    TIFF_SETGET_FLOAT = 10,
    TIFF_SETGET_DOUBLE = 11,
    TIFF_SETGET_IFD8 = 12,
    TIFF_SETGET_INT = 13,
    TIFF_SETGET_UINT16_PAIR = 14,
    TIFF_SETGET_FIXED_ASCII = 15,
    TIFF_SETGET_FIXED_UINT8 = 16,
    TIFF_SETGET_FIXED_SINT8 = 17,
    TIFF_SETGET_FIXED_UINT16 = 18,
    TIFF_SETGET_FIXED_SINT16 = 19,
    TIFF_SETGET_FIXED_UINT32 = 20,
    TIFF_SETGET_FIXED_SINT32 = 21,
    TIFF_SETGET_FIXED_UINT64 = 22,
    TIFF_SETGET_FIXED_SINT64 = 23,
    TIFF_SETGET_FIXED_FLOAT = 24,
    TIFF_SETGET_FIXED_DOUBLE = 25,
    TIFF_SETGET_FIXED_IFD8 = 26,
    TIFF_SETGET_COUNT16_ASCII = 27,
    TIFF_SETGET_COUNT16_UINT8 = 28,
    TIFF_SETGET_COUNT16_SINT8 = 29,
    TIFF_SETGET_COUNT16_UINT16 = 30,
    TIFF_SETGET_COUNT16_SINT16 = 31,
    TIFF_SETGET_COUNT16_UINT32 = 32,
    TIFF_SETGET_COUNT16_SINT32 = 33,
    TIFF_SETGET_COUNT16_UINT64 = 34,
    TIFF_SETGET_COUNT16_SINT64 = 35,
    TIFF_SETGET_COUNT16_FLOAT = 36,
    TIFF_SETGET_COUNT16_DOUBLE = 37,
    TIFF_SETGET_COUNT16_IFD8 = 38,
    TIFF_SETGET_COUNT32_ASCII = 39,
    TIFF_SETGET_COUNT32_UINT8 = 40,
    TIFF_SETGET_COUNT32_SINT8 = 41,
    TIFF_SETGET_COUNT32_UINT16 = 42,
    TIFF_SETGET_COUNT32_SINT16 = 43,
    TIFF_SETGET_COUNT32_UINT32 = 44,
    TIFF_SETGET_COUNT32_SINT32 = 45,
    TIFF_SETGET_COUNT32_UINT64 = 46,
    TIFF_SETGET_COUNT32_SINT64 = 47,
    TIFF_SETGET_COUNT32_FLOAT = 48,
    TIFF_SETGET_COUNT32_DOUBLE = 49,
    TIFF_SETGET_COUNT32_IFD8 = 50,
    TIFF_SETGET_OTHER = 51
} TIFFSetGetFieldType;

// Field-set bits: which bit of the directory's field-set records a tag.
#define FIELD_IGNORE 0
#define FIELD_IMAGEDIMENSIONS 1
#define FIELD_TILEDIMENSIONS 2
#define FIELD_RESOLUTION 3
#define FIELD_POSITION 4
#define FIELD_SUBFILETYPE 5
#define FIELD_BITSPERSAMPLE 6
#define FIELD_COMPRESSION 7
#define FIELD_PHOTOMETRIC 8
#define FIELD_THRESHHOLDING 9
#define FIELD_FILLORDER 10
#define FIELD_ORIENTATION 15
#define FIELD_SAMPLESPERPIXEL 16
#define FIELD_ROWSPERSTRIP 17
#define FIELD_MINSAMPLEVALUE 18
#define FIELD_MAXSAMPLEVALUE 19
#define FIELD_PLANARCONFIG 20
#define FIELD_RESOLUTIONUNIT 22
#define FIELD_PAGENUMBER 23
#define FIELD_STRIPBYTECOUNTS 24
#define FIELD_STRIPOFFSETS 25
#define FIELD_COLORMAP 26
#define FIELD_EXTRASAMPLES 31
#define FIELD_SAMPLEFORMAT 32
#define FIELD_SMINSAMPLEVALUE 33
#define FIELD_SMAXSAMPLEVALUE 34
#define FIELD_IMAGEDEPTH 35
#define FIELD_TILEDEPTH 36
#define FIELD_HALFTONEHINTS 37
#define FIELD_YCBCRSUBSAMPLING 39
#define FIELD_YCBCRPOSITIONING 40
#define FIELD_REFBLACKWHITE 41
#define FIELD_TRANSFERFUNCTION 44
#define FIELD_INKNAMES 46
#define FIELD_SUBIFD 49
#define FIELD_CUSTOM 65
#define FIELD_CODEC 66

// One tag definition.
typedef struct TIFFFieldDefArray TIFFFieldDefArray;
typedef struct {
    uint32_t field_tag;
    int16_t field_readcount;
    int16_t field_writecount;
    TIFFDataType field_type;
    uint32_t field_reserved;
    TIFFSetGetFieldType set_field_type;
    TIFFSetGetFieldType get_field_type;
    uint16_t field_bit;
    uint8_t field_oktochange;
    uint8_t field_passcount;
    const char* field_name;
    TIFFFieldDefArray* field_subfields;
} TIFFFieldDef;

// A set of tag definitions.
struct TIFFFieldDefArray {
    int fa_kind; // 0 main set, 1 EXIF set, 2 built at run time
    uint32_t fa_allocated;
    uint32_t fa_count;
    TIFFFieldDef* fa_fields;
};

// The legacy definition record accepted by TIFFMergeFieldInfo.
typedef struct {
    uint32_t field_tag;
    int16_t field_readcount;
    int16_t field_writecount;
    TIFFDataType field_type;
    uint16_t field_bit;
    uint8_t field_oktochange;
    uint8_t field_passcount;
    const char* field_name;
} TIFFFieldInfo;

// ------------------------------------------------------------------------
// Tag numbers
// ------------------------------------------------------------------------
#define TIFFTAG_SUBFILETYPE 254
#define TIFFTAG_OSUBFILETYPE 255
#define TIFFTAG_IMAGEWIDTH 256
#define TIFFTAG_IMAGELENGTH 257
#define TIFFTAG_BITSPERSAMPLE 258
#define TIFFTAG_COMPRESSION 259
#define TIFFTAG_PHOTOMETRIC 262
#define TIFFTAG_THRESHHOLDING 263
#define TIFFTAG_CELLWIDTH 264
#define TIFFTAG_CELLLENGTH 265
#define TIFFTAG_FILLORDER 266
#define TIFFTAG_DOCUMENTNAME 269
#define TIFFTAG_IMAGEDESCRIPTION 270
#define TIFFTAG_MAKE 271
#define TIFFTAG_MODEL 272
#define TIFFTAG_STRIPOFFSETS 273
#define TIFFTAG_ORIENTATION 274
#define TIFFTAG_SAMPLESPERPIXEL 277
#define TIFFTAG_ROWSPERSTRIP 278
#define TIFFTAG_STRIPBYTECOUNTS 279
#define TIFFTAG_MINSAMPLEVALUE 280
#define TIFFTAG_MAXSAMPLEVALUE 281
#define TIFFTAG_XRESOLUTION 282
#define TIFFTAG_YRESOLUTION 283
#define TIFFTAG_PLANARCONFIG 284
#define TIFFTAG_PAGENAME 285
#define TIFFTAG_XPOSITION 286
#define TIFFTAG_YPOSITION 287
#define TIFFTAG_FREEOFFSETS 288
#define TIFFTAG_FREEBYTECOUNTS 289
#define TIFFTAG_GRAYRESPONSEUNIT 290
#define TIFFTAG_GRAYRESPONSECURVE 291
#define TIFFTAG_T4OPTIONS 292
#define TIFFTAG_T6OPTIONS 293
#define TIFFTAG_RESOLUTIONUNIT 296
#define TIFFTAG_PAGENUMBER 297
#define TIFFTAG_COLORRESPONSEUNIT 300
#define TIFFTAG_TRANSFERFUNCTION 301
#define TIFFTAG_SOFTWARE 305
#define TIFFTAG_DATETIME 306
#define TIFFTAG_ARTIST 315
#define TIFFTAG_HOSTCOMPUTER 316
#define TIFFTAG_PREDICTOR 317
#define TIFFTAG_WHITEPOINT 318
#define TIFFTAG_PRIMARYCHROMATICITIES 319
#define TIFFTAG_COLORMAP 320
#define TIFFTAG_HALFTONEHINTS 321
#define TIFFTAG_TILEWIDTH 322
#define TIFFTAG_TILELENGTH 323
#define TIFFTAG_TILEOFFSETS 324
#define TIFFTAG_TILEBYTECOUNTS 325
#define TIFFTAG_BADFAXLINES 326
#define TIFFTAG_CLEANFAXDATA 327
#define TIFFTAG_CONSECUTIVEBADFAXLINES 328
#define TIFFTAG_SUBIFD 330
#define TIFFTAG_INKSET 332
#define TIFFTAG_INKNAMES 333
#define TIFFTAG_NUMBEROFINKS 334
#define TIFFTAG_DOTRANGE 336
#define TIFFTAG_TARGETPRINTER 337
#define TIFFTAG_EXTRASAMPLES 338
#define TIFFTAG_SAMPLEFORMAT 339
#define TIFFTAG_SMINSAMPLEVALUE 340
#define TIFFTAG_SMAXSAMPLEVALUE 341
#define TIFFTAG_CLIPPATH 343
#define TIFFTAG_XCLIPPATHUNITS 344
#define TIFFTAG_YCLIPPATHUNITS 345
#define TIFFTAG_INDEXED 346
#define TIFFTAG_JPEGTABLES 347
#define TIFFTAG_OPIPROXY 351
// Old-style JPEG (TIFF 6.0 section 22), read by the scheme-6 decoder.
#define TIFFTAG_JPEGPROC 512
#define TIFFTAG_JPEGIFOFFSET 513
#define TIFFTAG_JPEGIFBYTECOUNT 514
#define TIFFTAG_JPEGRESTARTINTERVAL 515
#define TIFFTAG_JPEGLOSSLESSPREDICTORS 517
#define TIFFTAG_JPEGPOINTTRANSFORM 518
#define TIFFTAG_JPEGQTABLES 519
#define TIFFTAG_JPEGDCTABLES 520
#define TIFFTAG_JPEGACTABLES 521
#define JPEGPROC_BASELINE 1
#define JPEGPROC_LOSSLESS 14
#define TIFFTAG_YCBCRCOEFFICIENTS 529
#define TIFFTAG_YCBCRSUBSAMPLING 530
#define TIFFTAG_YCBCRPOSITIONING 531
#define TIFFTAG_REFERENCEBLACKWHITE 532
#define TIFFTAG_XMLPACKET 700
#define TIFFTAG_MATTEING 32995
#define TIFFTAG_DATATYPE 32996
#define TIFFTAG_IMAGEDEPTH 32997
#define TIFFTAG_TILEDEPTH 32998
#define TIFFTAG_COPYRIGHT 33432
#define TIFFTAG_EXIFIFD 34665
#define TIFFTAG_ICCPROFILE 34675

// Pseudo-tags (above 65535): settings of the library and its codecs.
#define TIFF_JPEGQUALITY 65537
#define TIFF_JPEGCOLORMODE 65538
#define TIFF_JPEGTABLESMODE 65539
#define TIFF_ZIPQUALITY 65557
// Fax schemes (CCITT RLE, RLE/W, Group 3 and Group 4):
// TIFF_FAXMODE (int) holds FAXMODE_* flags for coding and decoding;
// TIFF_FAXBADROWS and TIFF_FAXCONSECUTIVEBADROWS (uint32_t, get only) count
// the rows of the current page that could not be decoded and were replaced
// (by the row above them, or white), in all and in the longest unbroken run.
// Each strip (or tile) counts with what its latest decoding found, so a
// piece read again replaces its count rather than adding to it: reading the
// whole page, once or more, gives the page's damage; reading one strip gives
// that strip's; a strip never read counts nothing and breaks a run.  The
// counts are the same whatever the number of decoding threads.  A page with
// damage also gets one warning per strip naming the count and the first
// damaged row.
#define TIFF_FAXMODE 65536
#define TIFF_FAXBADROWS 65540
#define TIFF_FAXCONSECUTIVEBADROWS 65541
#define TIFFTAG_PERSAMPLE 65563
// Zstandard: TIFF_ZSTD_LEVEL (int) is the compression level, 1 to 22.
#define TIFF_ZSTD_LEVEL 65564
// SGI LogLuv (LogL and LogLuv): TIFF_SGILOGDATAFMT (int) chooses what the
// decoder delivers, SGILOGDATAFMT_* below.
#define TIFF_SGILOGDATAFMT 65560
#define SGILOGDATAFMT_FLOAT 0
#define SGILOGDATAFMT_8BIT 3

// Tag values.
#define COMPRESSION_NONE 1
#define COMPRESSION_CCITTRLE 2
#define COMPRESSION_CCITTFAX3 3
#define COMPRESSION_CCITTFAX4 4
#define COMPRESSION_LZW 5
#define COMPRESSION_OJPEG 6
#define COMPRESSION_JPEG 7
#define COMPRESSION_ADOBE_DEFLATE 8
#define COMPRESSION_NEXT 32766
#define COMPRESSION_CCITTRLEW 32771
#define COMPRESSION_PACKBITS 32773
#define COMPRESSION_THUNDERSCAN 32809
#define COMPRESSION_PIXARLOG 32909
#define COMPRESSION_DEFLATE 32946
#define COMPRESSION_JBIG 34661
#define COMPRESSION_SGILOG 34676
#define COMPRESSION_SGILOG24 34677
#define COMPRESSION_LZMA 34925
#define COMPRESSION_ZSTD 50000

#define PHOTOMETRIC_MINISWHITE 0
#define PHOTOMETRIC_MINISBLACK 1
#define PHOTOMETRIC_RGB 2
#define PHOTOMETRIC_PALETTE 3
#define PHOTOMETRIC_MASK 4
#define PHOTOMETRIC_SEPARATED 5
#define PHOTOMETRIC_YCBCR 6
#define PHOTOMETRIC_CIELAB 8
#define PHOTOMETRIC_LOGL 32844
#define PHOTOMETRIC_LOGLUV 32845

#define PLANARCONFIG_CONTIG 1
#define PLANARCONFIG_SEPARATE 2

#define FILLORDER_MSB2LSB 1
#define FILLORDER_LSB2MSB 2

#define ORIENTATION_TOPLEFT 1
#define ORIENTATION_TOPRIGHT 2
#define ORIENTATION_BOTRIGHT 3
#define ORIENTATION_BOTLEFT 4
#define ORIENTATION_LEFTTOP 5
#define ORIENTATION_RIGHTTOP 6
#define ORIENTATION_RIGHTBOT 7
#define ORIENTATION_LEFTBOT 8

#define INKSET_CMYK 1
#define INKSET_MULTIINK 2

#define YCBCRPOSITION_CENTERED 1
#define YCBCRPOSITION_COSITED 2

#define RESUNIT_NONE 1
#define RESUNIT_INCH 2
#define RESUNIT_CENTIMETER 3

#define SAMPLEFORMAT_UINT 1
#define SAMPLEFORMAT_INT 2
#define SAMPLEFORMAT_IEEEFP 3
#define SAMPLEFORMAT_VOID 4
#define SAMPLEFORMAT_COMPLEXINT 5
#define SAMPLEFORMAT_COMPLEXIEEEFP 6

#define EXTRASAMPLE_UNSPECIFIED 0
#define EXTRASAMPLE_ASSOCALPHA 1
#define EXTRASAMPLE_UNASSALPHA 2

#define PREDICTOR_NONE 1
#define PREDICTOR_HORIZONTAL 2
#define PREDICTOR_FLOATINGPOINT 3

// T4Options (Group 3) and T6Options (Group 4) bits; uncompressed mode is
// refused when coding and when decoding.
#define GROUP3OPT_2DENCODING 0x1
#define GROUP3OPT_UNCOMPRESSED 0x2
#define GROUP3OPT_FILLBITS 0x4
#define GROUP4OPT_UNCOMPRESSED 0x2

#define CLEANFAXDATA_CLEAN 0
#define CLEANFAXDATA_REGENERATED 1
#define CLEANFAXDATA_UNCLEAN 2

// TIFF_FAXMODE flags.  FAXMODE_RTC ends every strip with the end-of-page
// code (RTC for Group 3, EOFB for Group 4; decoders never need it);
// FAXMODE_NOEOL codes Group 3 rows without EOL codes; FAXMODE_BYTEALIGN and
// FAXMODE_WORDALIGN start every row on a byte or 16-bit boundary (schemes 2
// and 32771 always do).  The same flags tell the decoder how rows are laid
// out where the data itself cannot (alignment).
#define FAXMODE_CLASSIC 0x0
#define FAXMODE_RTC 0x1
#define FAXMODE_NOEOL 0x2
#define FAXMODE_BYTEALIGN 0x4
#define FAXMODE_WORDALIGN 0x8

#define JPEGCOLORMODE_RAW 0
#define JPEGCOLORMODE_RGB 1
#define JPEGTABLESMODE_QUANT 1
#define JPEGTABLESMODE_HUFF 2

// ------------------------------------------------------------------------
// Client procedures, reporters, codecs
// ------------------------------------------------------------------------
typedef tmsize_t (*TIFFReadWriteProc)(thandle_t, void*, tmsize_t);
typedef uint64_t (*TIFFSeekProc)(thandle_t, uint64_t, int);
typedef int (*TIFFCloseProc)(thandle_t);
typedef uint64_t (*TIFFSizeProc)(thandle_t);
typedef int (*TIFFMapFileProc)(thandle_t, void** base, uint64_t* size);
typedef void (*TIFFUnmapFileProc)(thandle_t, void* base, uint64_t size);

typedef void (*TIFFErrorReporter)(const char* module, const char* fmt, va_list ap);
typedef void (*TIFFClientReporter)(thandle_t client, const char* module, const char* fmt,
                                   va_list ap);
typedef void (*TIFFTagExtender)(TIFFHandle*);

typedef int (*TIFFInitMethod)(TIFFHandle*, int scheme);
typedef struct {
    const char* name;
    uint16_t scheme;
    TIFFInitMethod init;
} TIFFCodecEntry;

// ------------------------------------------------------------------------
// Opening, closing, accessors
// ------------------------------------------------------------------------
// Open modes.  The first letter says what the handle does:
//
//   "r"   read an existing file; its header and first directory are read.
//   "r+"  read and update an existing file (header and first directory are
//         read; directories may be rewritten or added).  A file shorter than
//         a header gets a new classic header in the host's byte order.
//   "w"   create the file, or truncate an existing one, and write a new
//         header; pages are then written with TIFFWriteDirectory.
//   "a"   append: open or create the file for reading and writing; an
//         existing file's header is read (no directory is), and new
//         directories are linked to the end of its chain.  An empty file
//         gets a new header.
//
// Any other first letter (or a null mode) is refused: "Bad mode" is
// reported and no handle is made.  Letters after the first may come in any
// order; a later letter overrides an earlier one, and letters not listed
// here are ignored:
//
//   'b', 'l'  byte order of a file the open creates ("w", or "a" on an
//             empty file): big-endian, little-endian.  Default: the host's.
//             An existing file keeps its own.
//   '8'       a file the open creates gets the BigTIFF layout.  Default:
//             classic TIFF.  An existing file keeps its own.
//   'B', 'L', 'H'  bit order of the caller's data: most significant bit
//             first ('B', the default) or least significant first ('L' or
//             'H'); a page whose FillOrder differs is bit-reversed as it is
//             read and written.
//   'M', 'm'  read-only handles ("r"): map the file through the client's
//             map procedure (the default), or never map it.  TIFFOpen and
//             TIFFOpenDescriptor have no map procedure and always read.
//   'C', 'c'  read-only handles: chop a single uncompressed strip of
//             contiguous samples into strips of about 8 KiB as directories
//             are read ('C', the default; also the default for "r+"), or
//             keep it whole ('c').
//   'h'       read the header only, no directory ("r" and "r+").
//
// Examples: "w8" BigTIFF, "wb" big-endian, "rm" read without mapping.
// Returns the new handle, or null on failure (reported through the error
// reporter: a bad mode, a file that cannot be opened or is not TIFF, a first
// directory that cannot be read).
TIFFHandle* TIFFOpen(const char* name, const char* mode);
// TIFFOpen over a descriptor the caller opened with the access the mode
// needs; name is used in messages.  Returns the handle, or null on failure
// (reported); the descriptor is then left open.
TIFFHandle* TIFFOpenDescriptor(int fd, const char* name, const char* mode);
// TIFFOpen over the caller's I/O procedures (mapproc and unmapproc may be
// null: no mapping).  Returns the handle, or null on failure (reported).
TIFFHandle* TIFFClientOpen(const char* name, const char* mode, thandle_t clientdata,
                           TIFFReadWriteProc readproc, TIFFReadWriteProc writeproc,
                           TIFFSeekProc seekproc, TIFFCloseProc closeproc, TIFFSizeProc sizeproc,
                           TIFFMapFileProc mapproc, TIFFUnmapFileProc unmapproc);
// Writes out the strip or tile being encoded and every gathered byte.
// Returns 1 on success, 0 on failure (reported through the error reporter).
int TIFFFlushImageData(TIFFHandle* tif);
// TIFFFlushImageData, then rewrites the current directory when it changed.
// Returns 1 on success (and at once for a read-only handle), 0 on failure
// (reported through the error reporter).
int TIFFFlushFile(TIFFHandle* tif);
// TIFFReleaseHandle flushes what a writable handle holds (TIFFFlushFile)
// and frees the handle without closing its file; TIFFCloseFile does the same
// and then closes the file through the close procedure.  No result: a
// caller that needs to know whether the last page reached the file calls
// TIFFWriteDirectory or TIFFFlushFile first.
void TIFFReleaseHandle(TIFFHandle* tif);
void TIFFCloseFile(TIFFHandle* tif);

const char* TIFFGetFileName(TIFFHandle* tif);
// Sets the name the handle's messages use.  The name is not copied: the
// handle keeps the caller's pointer, so the string must outlive the handle
// (or the next TIFFSetFileName).  Returns the previous name (the handle's
// own copy of the opening name lives as long as the handle); null for a null
// handle or name (reported).
const char* TIFFSetFileName(TIFFHandle* tif, const char* name);
int TIFFGetDescriptor(TIFFHandle* tif);
int TIFFSetDescriptor(TIFFHandle* tif, int fd);
thandle_t TIFFGetClientData(TIFFHandle* tif);
thandle_t TIFFSetClientData(TIFFHandle* tif, thandle_t data);
int TIFFGetAccessMode(TIFFHandle* tif);
int TIFFSetAccessMode(TIFFHandle* tif, int mode);
int TIFFIsTiled(TIFFHandle* tif);
uint32_t TIFFCurrentRow(TIFFHandle* tif);
uint16_t TIFFCurrentDirIndex(TIFFHandle* tif);
uint32_t TIFFCurrentStrip(TIFFHandle* tif);
uint32_t TIFFCurrentTile(TIFFHandle* tif);
int TIFFIsByteSwapped(TIFFHandle* tif);
int TIFFIsUpsampled(TIFFHandle* tif);
int TIFFIsMSBFirst(TIFFHandle* tif);
int TIFFIsBigEndianFile(TIFFHandle* tif);
// 1 when the file has the BigTIFF layout; 0 for a classic file or a null
// handle (refused with "Null handle").
int TIFFIsBigTIFF(TIFFHandle* tif);
TIFFReadWriteProc TIFFGetReadProc(TIFFHandle* tif);
TIFFReadWriteProc TIFFGetWriteProc(TIFFHandle* tif);
TIFFSeekProc TIFFGetSeekProc(TIFFHandle* tif);
TIFFCloseProc TIFFGetCloseProc(TIFFHandle* tif);
TIFFSizeProc TIFFGetSizeProc(TIFFHandle* tif);
TIFFMapFileProc TIFFGetMapProc(TIFFHandle* tif);
TIFFUnmapFileProc TIFFGetUnmapProc(TIFFHandle* tif);

// ------------------------------------------------------------------------
// Memory, version, messages
// ------------------------------------------------------------------------
void* _TIFFAlloc(tmsize_t size);
void* _TIFFRealloc(void* p, tmsize_t size);
void _TIFFFree(void* p);
void _TIFFFillBytes(void* p, int value, tmsize_t count);
void _TIFFCopyBytes(void* dst, const void* src, tmsize_t count);
int _TIFFCompareBytes(const void* a, const void* b, tmsize_t count);

const char* TIFFGetVersionText(void);

#if defined(__GNUC__)
#define TIFF_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TIFF_PRINTF(f, a)
#endif
void TIFFReportError(const char* module, const char* fmt, ...) TIFF_PRINTF(2, 3);
void TIFFReportWarning(const char* module, const char* fmt, ...) TIFF_PRINTF(2, 3);
void TIFFReportClientError(thandle_t client, const char* module, const char* fmt, ...)
    TIFF_PRINTF(3, 4);
void TIFFReportClientWarning(thandle_t client, const char* module, const char* fmt, ...)
    TIFF_PRINTF(3, 4);
TIFFErrorReporter TIFFSetErrorReporter(TIFFErrorReporter reporter);
TIFFErrorReporter TIFFSetWarningReporter(TIFFErrorReporter reporter);
TIFFClientReporter TIFFSetClientErrorReporter(TIFFClientReporter reporter);
TIFFClientReporter TIFFSetClientWarningReporter(TIFFClientReporter reporter);

// ------------------------------------------------------------------------
// Tags and directories
// ------------------------------------------------------------------------
// Sets a tag (or pseudo-tag) of the current directory.  Returns 1 on
// success, 0 on failure (reported through the error reporter: an unknown
// tag, a tag that cannot change once data is written, a bad value).
int TIFFSetField(TIFFHandle* tif, uint32_t tag, ...);
int TIFFVSetField(TIFFHandle* tif, uint32_t tag, va_list ap);
// Gets a tag's value through the pointers that follow.  Returns 1 when the
// current directory holds a value for it, 0 when it holds none or the tag
// is unknown (nothing reported).
int TIFFGetField(TIFFHandle* tif, uint32_t tag, ...);
int TIFFVGetField(TIFFHandle* tif, uint32_t tag, va_list ap);
// TIFFGetField, falling back on the format's default for tags that have
// one.  Returns 1 when a value was given, 0 otherwise (nothing reported).
int TIFFGetFieldDefaulted(TIFFHandle* tif, uint32_t tag, ...);
int TIFFVGetFieldDefaulted(TIFFHandle* tif, uint32_t tag, va_list ap);
// Removes a tag's value from the current directory.  Returns 1 (also when
// it had none), 0 for an unknown tag (nothing reported).
int TIFFUnsetField(TIFFHandle* tif, uint32_t tag);
// Exact values of the single RATIONAL fields XResolution, YResolution,
// XPosition and YPosition.  TIFFSetFieldRational stores numerator /
// denominator as TIFFSetField would (TIFFGetField and everything else see
// that value; the field counts as set and the directory as changed) and also
// keeps the pair, which the directory writer then writes as it is instead of
// converting the value; a later TIFFSetField of the tag forgets the pair.
// Reading a directory keeps the pair found in the file for these tags, so a
// directory read and written again keeps them byte for byte.
// TIFFGetFieldRational gives the kept pair, or else the pair the directory
// writer would make of the value, so always what goes in the file.
// Both return 1 on success.  They refuse any other tag and a zero
// denominator with an error and return 0; TIFFGetFieldRational returns 0
// without an error when the field is not set.  A null handle is refused with
// "Null handle", a null numerator or denominator pointer with "Null buffer"
// (module: the function's own name), returning 0.
int TIFFSetFieldRational(TIFFHandle* tif, uint32_t tag, uint32_t numerator, uint32_t denominator);
int TIFFGetFieldRational(TIFFHandle* tif, uint32_t tag, uint32_t* numerator, uint32_t* denominator);
// Resets the current directory to the format's defaults (no compression).
// Returns 1 on success, 0 on failure (reported through the error
// reporter).
int TIFFDefaultDirectory(TIFFHandle* tif);
// Starts a new, empty directory that is not yet in the file.  Always
// returns 0; the result tells nothing.
int TIFFCreateDirectory(TIFFHandle* tif);
void TIFFFreeDirectory(TIFFHandle* tif);
TIFFTagExtender TIFFSetTagExtender(TIFFTagExtender extender);
uint16_t TIFFNumberOfDirectories(TIFFHandle* tif);
uint64_t TIFFCurrentDirOffset(TIFFHandle* tif);
// Returns 1 when the current directory is the last of its chain, 0
// otherwise.
int TIFFLastDirectory(TIFFHandle* tif);
// Removes directory dirn, counted from 1 (the first directory), from the
// main chain of a writable file: the link that led to it is pointed at the
// directory after it, and the handle is left on a new, empty directory.
// Returns 1 on success, 0 on failure (reported through the error
// reporter: a read-only handle, no such directory, a failed write).
int TIFFUnlinkDirectory(TIFFHandle* tif, uint16_t dirn);

// ------------------------------------------------------------------------
// Reading directories
// ------------------------------------------------------------------------
// Each of these refuses a null handle with "Null handle" (module: its own
// name) and returns its failure value: 0, or 0xFFFF for TIFFCurrentDirectory.

// Reads the next directory of the chain and makes it current.  A chain is
// read up to 65535 directories.  Returns 1 on success; 0 at the end of the
// chain (no message), on a chain that loops back (a warning), or on failure
// (reported through the error reporter).
int TIFFReadDirectory(TIFFHandle* tif);
// Reads the directory at diroff with the given tag set (a null set is
// refused with "Null tag set"); the registry stays switched to that set.
// Returns 1 on success, 0 on failure (reported through the error
// reporter).
int TIFFReadCustomDirectory(TIFFHandle* tif, uint64_t diroff, const TIFFFieldDefArray* infoarray);
// TIFFReadCustomDirectory with the EXIF tag set; returns as it does.
int TIFFReadEXIFDirectory(TIFFHandle* tif, uint64_t diroff);
// Makes directory dirn (from 0) of the main chain current.  Returns 1 on
// success, 0 when the chain has no such directory or it cannot be read
// (reported through the error reporter).
int TIFFSetDirectory(TIFFHandle* tif, uint16_t dirn);
// Makes the directory at diroff (a SubIFD, say) current; it starts a chain of
// its own, so TIFFReadDirectory then follows its links.  Returns 1 on
// success, 0 on failure (reported through the error reporter).
int TIFFSetSubDirectory(TIFFHandle* tif, uint64_t diroff);
// Index of the current directory in its chain; 0xFFFF when there is none.
uint16_t TIFFCurrentDirectory(TIFFHandle* tif);

const TIFFFieldDef* TIFFFieldWithTag(TIFFHandle* tif, uint32_t tag);
const TIFFFieldDef* TIFFFieldWithName(TIFFHandle* tif, const char* name);
int TIFFMergeFieldInfo(TIFFHandle* tif, const TIFFFieldInfo* info, uint32_t n);
int TIFFDataWidth(TIFFDataType type);

// The tags that hold a value in the current directory, in ascending order:
// tags with a field of their own whose value is set (of StripOffsets and
// TileOffsets, and of their byte counts, the pair the layout uses; not the
// older OldSubfileType, Matteing and DataType spellings), codec tags such as
// Predictor and JPEGTables, and every custom value.  Pseudo-tags and tags the
// directory does not keep are left out.  Writes up to max of them into tags
// and returns how many there are in all, so a first call with max 0 (tags
// may then be null) sizes the array.  Refuses a null handle ("Null handle")
// and a null tags with max above 0 ("Null buffer") and returns 0.
uint32_t TIFFGetTagList(TIFFHandle* tif, uint32_t* tags, uint32_t max);
// The stored values of a tag kept in the current directory's custom value
// list: its data type, the number of values and a pointer to them, valid
// until the tag is set again or the directory is released.  Values are held
// as the set operation keeps them (RATIONAL and SRATIONAL as float; ASCII as
// the stored bytes, which need not end in a NUL).  1, or 0 when the tag has
// no custom value.
// Refuses a null handle ("Null handle") and a null out pointer ("Null
// buffer") and returns 0.
int TIFFGetCustomField(TIFFHandle* tif, uint32_t tag, TIFFDataType* type, uint32_t* count,
                       const void** values);
// The name of a compression scheme ("LZW", "Deflate", ...) from the scheme
// table and the codecs registered at run time, configured or not; null for a
// number nobody knows.
const char* TIFFGetCompressionName(uint16_t scheme);

// ------------------------------------------------------------------------
// Strip and tile geometry
// ------------------------------------------------------------------------
// Sizes in bytes and counts of the current directory.  0 means the value
// cannot be given: a product that overflows 64 bits (or, for the forms
// without the 64 suffix, a size past tmsize_t; for the counts, past 32
// bits), invalid YCbCr subsampling, or a null handle; each is reported
// through the error reporter.  TIFFComputeStrip and TIFFComputeTile give 0
// (reported) for a sample out of range.
uint64_t TIFFScanlineSize64(TIFFHandle* tif);
tmsize_t TIFFScanlineSize(TIFFHandle* tif);
uint64_t TIFFRasterScanlineSize64(TIFFHandle* tif);
tmsize_t TIFFRasterScanlineSize(TIFFHandle* tif);
uint64_t TIFFVStripSize64(TIFFHandle* tif, uint32_t nrows);
tmsize_t TIFFVStripSize(TIFFHandle* tif, uint32_t nrows);
uint64_t TIFFStripSize64(TIFFHandle* tif);
tmsize_t TIFFStripSize(TIFFHandle* tif);
uint64_t TIFFRawStripSize64(TIFFHandle* tif, uint32_t strip);
tmsize_t TIFFRawStripSize(TIFFHandle* tif, uint32_t strip);
uint32_t TIFFNumberOfStrips(TIFFHandle* tif);
uint32_t TIFFComputeStrip(TIFFHandle* tif, uint32_t row, uint16_t sample);
uint32_t TIFFDefaultStripSize(TIFFHandle* tif, uint32_t request);
uint64_t TIFFTileRowSize64(TIFFHandle* tif);
tmsize_t TIFFTileRowSize(TIFFHandle* tif);
uint64_t TIFFVTileSize64(TIFFHandle* tif, uint32_t nrows);
tmsize_t TIFFVTileSize(TIFFHandle* tif, uint32_t nrows);
uint64_t TIFFTileSize64(TIFFHandle* tif);
tmsize_t TIFFTileSize(TIFFHandle* tif);
uint32_t TIFFNumberOfTiles(TIFFHandle* tif);
uint32_t TIFFComputeTile(TIFFHandle* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
int TIFFCheckTile(TIFFHandle* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
void TIFFDefaultTileSize(TIFFHandle* tif, uint32_t* tw, uint32_t* th);

// ------------------------------------------------------------------------
// Writing image data and directories
// ------------------------------------------------------------------------
// Encoded strips and tiles of up to 64 KiB that follow one another at the end
// of the file are gathered and written together, up to 256 KiB at a time.
// Gathered bytes reach the file when the buffer fills, when the call that
// completes the image (its last row, strip or tile) returns, before any other
// read, write or seek of the handle, and by TIFFFlushImageData, TIFFFlushFile,
// TIFFWriteDirectory and TIFFCloseFile.  A failed write of them is reported
// once and fails the call that made it; strips placed in those bytes lose
// their entries (offset and byte count 0), and a strip that began before them
// keeps only its bytes in the file.
// Encodes one row (of plane sample when the planes are separate) into its
// strip.  Returns 1 on success; -1 on failure (reported through the error
// reporter), or 0 when the codec failed to encode the row (reported).
int TIFFWriteScanline(TIFFHandle* tif, void* buf, uint32_t row, uint16_t sample);
// Encodes cc bytes of samples as strip number strip and appends the result
// to the file.  Returns cc on success (0 when cc is 0: nothing to write);
// -1 on failure (reported through the error reporter), or 0 when the codec
// failed to encode them (reported).
tmsize_t TIFFWriteEncodedStrip(TIFFHandle* tif, uint32_t strip, void* data, tmsize_t cc);
// Appends cc bytes that are already encoded to strip number strip.
// Returns cc on success, -1 on failure (reported through the error
// reporter).
tmsize_t TIFFWriteRawStrip(TIFFHandle* tif, uint32_t strip, void* data, tmsize_t cc);
// Encodes a tile's samples as tile number tile; cc below 1 or above the tile
// size means one whole tile.  Returns the bytes encoded on success (cc, or
// the tile size); -1 on failure (reported through the error reporter), or 0
// when the codec failed to encode them (reported).
tmsize_t TIFFWriteEncodedTile(TIFFHandle* tif, uint32_t tile, void* data, tmsize_t cc);
// Appends cc bytes that are already encoded to tile number tile.  Returns cc
// on success, -1 on failure (reported through the error reporter).
tmsize_t TIFFWriteRawTile(TIFFHandle* tif, uint32_t tile, void* data, tmsize_t cc);
// Encodes the whole tile holding pixel (x, y, z) of plane sample.  Returns
// as TIFFWriteEncodedTile: the tile size on success, -1 on failure
// (reported, also for coordinates outside the image), 0 when the codec
// failed (reported).
tmsize_t TIFFWriteTile(TIFFHandle* tif, void* buf, uint32_t x, uint32_t y, uint32_t z,
                       uint16_t sample);
// Installs the caller's raw output buffer of size bytes, or (bp null) one of
// the library's own; a size below 1 asks for the default size (a strip or
// tile, at least 8 KiB).  Returns 1 on success, 0 on failure (reported
// through the error reporter).
int TIFFWriteBufferSetup(TIFFHandle* tif, void* bp, tmsize_t size);
// Checks that the current page can take data (tiles when tiles is non-zero,
// strips otherwise) and prepares its geometry; messages name module.
// Returns 1 when it can, 0 when it cannot (reported through the error
// reporter).
int TIFFWriteCheck(TIFFHandle* tif, int tiles, const char* module);
// Sets the file offset where the next strip or tile data is appended.  No
// result.
void TIFFSetWriteOffset(TIFFHandle* tif, uint64_t off);
// Writes the encoded bytes waiting in the raw buffer to the current strip
// or tile.  Returns 1 on success (also when nothing waits), 0 on failure
// (reported through the error reporter).
int TIFFFlushRawData(TIFFHandle* tif);

// Encoding threads.  TIFFSetEncodeThreads(tif, n) lets the handle encode the
// strips of its pages on n threads (0: one per core the process may run on,
// so a process pinned to one core gets one; 1, the default: on the caller's
// thread alone; at most 64).  Strips written with TIFFWriteScanline or
// TIFFWriteEncodedStrip with LZW, Deflate or JPEG compression are then
// encoded on the threads and written in strip order, so the file is the same
// byte for byte whatever the number of threads; anything else (tiles, no
// compression, PackBits, which encodes faster than rows can be handed over,
// rows out of order, strips written twice, an image growing row by row) is
// encoded as with one thread.
// The handle stays single-threaded for its caller: it must still be used
// from one thread at a time, and file I/O and messages happen on the calling
// thread.  With threads, a failure to encode a strip is reported by the
// call that writes it to the file (a later row or strip, TIFFFlushImageData
// or TIFFWriteDirectory), which then fails, as do the page's later writes;
// TIFFWriteDirectory still writes the page and returns 0.  Rows handed to
// TIFFWriteScanline are copied (after the byte swap a file of the other byte
// order needs), so the predictor leaves the caller's row as it was.
// Strips in flight are written before the count changes.  Returns 1 on
// success, 0 on failure (reported through the error reporter): a negative
// count, a strip in flight that failed, a null handle.
int TIFFSetEncodeThreads(TIFFHandle* tif, int threads);
// Returns the number of encoding threads of the handle (1 without threads),
// 0 for a null handle (reported).
int TIFFGetEncodeThreads(TIFFHandle* tif);

// Writes the current page's directory and starts a new, empty one.
// Unset PlanarConfiguration means contiguous samples.  A page whose rows
// stop before its ImageLength is written with ImageLength lowered to one
// past the last row written, and a warning, so its directory has no entries
// for strips or tiles that never came.  A page that was given tags but no
// image data at all is still written (its tags kept; without strip entries
// if it would need more than 65536 empty ones), but the error is reported
// and the result is 0.  When the page's data or directory cannot be written
// the page is given up: the next page starts on a fresh directory and
// nothing of the failed one is retried.  Returns 1 on success (and at once,
// writing nothing, for a read-only handle), 0 on failure (reported through
// the error reporter).
int TIFFWriteDirectory(TIFFHandle* tif);
// Writes the current directory as it stands, with the data so far, and
// keeps it current, so a reader of the file sees the page while it grows.
// Returns 1 on success (and at once for a read-only handle), 0 on failure
// (reported through the error reporter).
int TIFFCheckpointDirectory(TIFFHandle* tif);
// Writes the current directory as a custom (non-image) directory, such as an
// EXIF one, not linked into the page chain; its offset goes to *pdiroff.
// Returns 1 on success (and at once for a read-only handle), 0 on failure
// (reported through the error reporter).
int TIFFWriteCustomDirectory(TIFFHandle* tif, uint64_t* pdiroff);
// Writes the current directory anew at the end of the file and points the
// link that led to the old copy at it, so the chain keeps its order (the old
// copy stays, unreferenced); a directory never written is written as by
// TIFFWriteDirectory.  Returns 1 on success (and at once for
// a read-only handle), 0 on failure (reported through the error
// reporter).
int TIFFRewriteDirectory(TIFFHandle* tif);

// ------------------------------------------------------------------------
// Reading image data
// ------------------------------------------------------------------------
// Each refuses a null handle ("Null handle") and, where it takes one, a null
// buffer ("Null buffer") with an error reported under its own name, and
// returns its failure value: -1 for the readers, 0 for the others.
// Decodes one row (of plane sample when the planes are separate) into buf.
// Returns 1 on success, -1 on failure (reported through the error
// reporter).
int TIFFReadScanline(TIFFHandle* tif, void* buf, uint32_t row, uint16_t sample);
// Decodes strip number strip into buf, at most size bytes (-1: the whole
// strip).  Returns the bytes delivered on success (the smaller of size and
// the strip's decoded size), -1 on failure (reported through the error
// reporter).
tmsize_t TIFFReadEncodedStrip(TIFFHandle* tif, uint32_t strip, void* buf, tmsize_t size);
// Copies the stored (still encoded) bytes of strip number strip into buf,
// at most size bytes (-1: all of them).  Returns the bytes delivered on
// success, -1 on failure (reported through the error reporter; a strip
// with no bytes is one).
tmsize_t TIFFReadRawStrip(TIFFHandle* tif, uint32_t strip, void* buf, tmsize_t size);
// Decodes tile number tile into buf, at most size bytes (-1: the whole
// tile).  Returns the bytes delivered on success, -1 on failure (reported
// through the error reporter).
tmsize_t TIFFReadEncodedTile(TIFFHandle* tif, uint32_t tile, void* buf, tmsize_t size);
// Copies the stored bytes of tile number tile into buf, at most size bytes
// (-1: all of them).  Returns the bytes delivered on success (0 for a tile
// with no bytes), -1 on failure (reported through the error reporter).
tmsize_t TIFFReadRawTile(TIFFHandle* tif, uint32_t tile, void* buf, tmsize_t size);
// Decodes the whole tile holding pixel (x, y, z) of plane sample.  Returns
// the tile's decoded size on success, -1 on failure (reported through the
// error reporter, also for coordinates outside the image).
tmsize_t TIFFReadTile(TIFFHandle* tif, void* buf, uint32_t x, uint32_t y, uint32_t z,
                      uint16_t sample);
// Installs the caller's raw input buffer of size bytes, or (buf null) one
// of the library's own, size rounded up to a multiple of 1024.  Returns 1
// on success, 0 on failure (reported through the error reporter).
int TIFFReadBufferSetup(TIFFHandle* tif, void* buf, tmsize_t size);
// Loads a strip or tile into the raw buffer and starts its decoder.
// Returns 1 on success, 0 on failure (reported through the error
// reporter).
int TIFFFillStrip(TIFFHandle* tif, uint32_t strip);
int TIFFFillTile(TIFFHandle* tif, uint32_t tile);

// ------------------------------------------------------------------------
// Pages as RGBA pixels
// ------------------------------------------------------------------------
// The current page converted to 8-bit RGBA: 4 bytes per pixel in the byte
// order R, G, B, A (whatever the host's byte order), rows one after the
// other without padding, alpha not premultiplied (255 where the page has no
// alpha).  What converts:
//
//   Photometric        bits per sample            samples
//   MinIsBlack/White   1-16, 32 integer;          gray [+ alpha]; integers
//                      32, 64 float               scaled (round(v*255/max)),
//                                                 floats 0..1 clamped
//   Palette            1, 2, 4, 8, 16             index [+ alpha]; 16-bit map
//                                                 entries round(v/257), a map
//                                                 of 8-bit values used as is
//   RGB                as gray                    R G B [+ alpha]
//   Separated, InkSet  as gray                    C M Y K [+ alpha];
//   CMYK                                          R = (255-C)(255-K)/255
//                                                 rounded, G from M, B from Y
//   YCbCr              8, subsampling 1, 2, 4 in  Y Cb Cr; YCbCrCoefficients
//                      each direction             and ReferenceBlackWhite
//                                                 applied, each chroma pair
//                                                 covering its whole block (so
//                                                 YCbCrPositioning does not
//                                                 change the result); JPEG
//                                                 pages through the codec's
//                                                 RGB colour mode
//   CIELab             8                          L* a* b* (D65 to sRGB)
//
// with every compression scheme the library reads, and both planar layouts
// wherever a page has more than one sample.  Alpha is the first extra
// sample when ExtraSamples says it is associated (1: un-premultiplied unless
// TIFFRGBA_PREMULTIPLIED is given) or unassociated (2: kept); further extra
// samples are ignored.  Associated alpha is divided out of gray, RGB and
// CMYK samples at their own precision (round(c * max / a), 0 where a is 0);
// then every sample is scaled to 8 bits before the colour arithmetic (the
// colours of palette, YCbCr and L*a*b* pages are divided after it).  Other
// photometrics, ink sets, sample formats and depths are refused, naming what
// they are.

// Rows and columns as stored: the Orientation tag is not applied.
#define TIFFRGBA_ASSTORED 0x1
// Associated alpha is kept as stored (colour premultiplied by alpha).
#define TIFFRGBA_PREMULTIPLIED 0x2

// Whether the current page converts to RGBA.  Returns 1 when it does;
// otherwise 0, with the reason ("Photometric 4 (transparency mask) cannot
// be converted to RGBA", ...) copied into reason (at most reason_size bytes
// with its terminating NUL; reason may be null) and nothing reported.
int TIFFRGBAPageOK(TIFFHandle* tif, char* reason, size_t reason_size);
// The size of the page as TIFFReadRGBAPage delivers it with flags (for
// Orientation 5 to 8 without TIFFRGBA_ASSTORED, ImageLength pixels wide and
// ImageWidth rows high), and whether it carries alpha; any pointer may be
// null.  Returns 1 on success, 0 on failure (the reason reported through
// the error reporter).
int TIFFRGBAPageInfo(TIFFHandle* tif, int flags, uint32_t* width, uint32_t* height, int* alpha);
// The whole page, top-left corner first: the Orientation tag is applied
// (all 8 orientations) unless flags has TIFFRGBA_ASSTORED.  size is the
// buffer's size in bytes, at least width x height x 4 of TIFFRGBAPageInfo.
// Strips and tiles are decoded on the handle's decode threads.  Returns 1 on
// success, 0 on failure (reported through the error reporter; the buffer
// may then hold part of the page).
int TIFFReadRGBAPage(TIFFHandle* tif, void* rgba, tmsize_t size, int flags);
// One strip's rows as stored (the Orientation tag is not applied): strip
// counts row bands, 0 to the strips per image less one, whatever the planar
// layout.  The buffer holds ImageWidth x RowsPerStrip pixels (size in
// bytes); the last strip fills only the rows the page has.  Flags as for
// TIFFReadRGBAPage (TIFFRGBA_ASSTORED is implied).  Returns 1 on success,
// 0 on failure (reported through the error reporter).
int TIFFReadRGBAStrip(TIFFHandle* tif, uint32_t strip, void* rgba, tmsize_t size, int flags);
// One tile as stored: tile counts the tiles of one plane, in the order of
// TIFFComputeTile.  The buffer holds TileWidth x TileLength pixels, rows of
// TileWidth; pixels of the tile beyond the image's edge are 0 (transparent
// black).  Returns 1 on success, 0 on failure (reported through the error
// reporter).
int TIFFReadRGBATile(TIFFHandle* tif, uint32_t tile, void* rgba, tmsize_t size, int flags);

// Decoding threads.  TIFFSetDecodeThreads(tif, n) lets TIFFReadRGBAPage
// decode the page's strips or tiles on n threads, with the rules of the
// encoding threads (0: one per core the process may run on; 1, the default:
// on the caller's thread alone; at most 64; bounded memory in flight).  The
// pixels are the same whatever the number of threads; file I/O and messages
// stay on the calling thread, and messages come in strip order.  Returns 1
// on success, 0 on failure (reported through the error reporter): a
// negative count, a null handle.
int TIFFSetDecodeThreads(TIFFHandle* tif, int threads);
// Returns the number of decoding threads of the handle (1 without threads),
// 0 for a null handle (reported).
int TIFFGetDecodeThreads(TIFFHandle* tif);

// ------------------------------------------------------------------------
// Codecs
// ------------------------------------------------------------------------
TIFFCodecEntry* TIFFRegisterCODEC(uint16_t scheme, const char* name, TIFFInitMethod init);
void TIFFUnRegisterCODEC(TIFFCodecEntry* entry);
int TIFFIsCODECConfigured(uint16_t scheme);
// A new array of the codecs that can be used now (those registered at run
// time first, then the built-in ones that are configured), ended by an entry
// whose name is null.  The caller owns the array and frees it with
// _TIFFFree; the names in it belong to the library (a registered codec's
// name lives until it is unregistered).  Null when memory runs out.
TIFFCodecEntry* TIFFGetConfiguredCODECs(void);

// ------------------------------------------------------------------------
// Byte order and bit order
// ------------------------------------------------------------------------
void TIFFSwabShort(uint16_t* wp);
void TIFFSwabLong(uint32_t* lp);
void TIFFSwabLong8(uint64_t* lp);
void TIFFSwabFloat(float* fp);
void TIFFSwabDouble(double* dp);
void TIFFSwabArrayOfShort(uint16_t* wp, tmsize_t n);
void TIFFSwabArrayOfTriples(uint8_t* tp, tmsize_t n);
void TIFFSwabArrayOfLong(uint32_t* lp, tmsize_t n);
void TIFFSwabArrayOfLong8(uint64_t* lp, tmsize_t n);
void TIFFSwabArrayOfFloat(float* fp, tmsize_t n);
void TIFFSwabArrayOfDouble(double* dp, tmsize_t n);
void TIFFReverseBits(uint8_t* cp, tmsize_t n);
const unsigned char* TIFFGetBitRevTable(int reversed);

#ifdef __cplusplus
}
#endif

#endif // TESSERA_H
