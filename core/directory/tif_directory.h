// Directories read and written: the raw entries, their decoding and
// encoding, the directory reader and writer.
// Part of the internal header: sources include "tif_internal.h", not this.
#ifndef TESSERA_TIF_DIRECTORY_H
#define TESSERA_TIF_DIRECTORY_H

#ifdef __cplusplus
extern "C" {
#endif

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

// The handle's part: the directory read in progress, and where the
// directory being written puts its out-of-line values.
typedef struct {
    uint64_t tif_dirdataoffset;
    // Directory reader bookkeeping (tif_dirread); zero in a new handle.
    uint64_t tif_readsize;   // bytes in the file when the current directory read began
    uint64_t tif_readbudget; // out-of-line value bytes that read may still take
    uint8_t* tif_readwin;    // during a directory read: the directory and the bytes
    uint64_t tif_readwinoff; // after it, read at once (values usually follow their
    uint64_t tif_readwinlen; // directory); null outside a directory read
    uint32_t tif_readnotes;  // messages about the directory being read, so a
                             // directory of thousands of bad entries is no flood
} TIFFHandleDirIO;

#ifdef __cplusplus
}
#endif

#endif // TESSERA_TIF_DIRECTORY_H
