// The tag registry and the directory model: the fields a directory holds,
// the definitions of the tags the handle knows, and setting and getting them.
// Part of the internal header: sources include "tif_internal.h", not this.
#ifndef TESSERA_TIF_TAGS_H
#define TESSERA_TIF_TAGS_H

#ifdef __cplusplus
extern "C" {
#endif

// Directory contents: the fields of the current directory.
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

// Field access through the handle's tag methods.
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


// The handle's part: the current directory and the tags it knows.
typedef struct {
    TIFFDirState tif_dir;
    TIFFFieldDef** tif_fields;
    uint32_t tif_nfields;
    const TIFFFieldDef* tif_lastfield;
    TIFFTagMethods tif_tagmethods;
    TIFFClientInfoLink* tif_clientinfo;
    TIFFFieldDefArray* tif_fieldarrays;
    uint32_t tif_nfieldarrays;
} TIFFHandleTags;

// tif_registry, tif_tagtables: the tag registry and the built-in tag tables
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

// tif_fields: the current directory's fields, set and got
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

// The td_exactrational slot of a tag, or -1 for a tag that has none.
int _TIFFExactRationalSlot(uint32_t tag);
// Forgets the exact pair of a tag (no effect for tags without a slot).
void _TIFFForgetExactRational(TIFFHandle* tif, uint32_t tag);
// Remembers the exact pair of a tag that has a slot; den must not be 0.
void _TIFFRememberExactRational(TIFFHandle* tif, uint32_t tag, uint32_t num, uint32_t den);

#ifdef __cplusplus
}
#endif

#endif // TESSERA_TIF_TAGS_H
