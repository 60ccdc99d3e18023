// What the directory reader (tif_dirread) takes from the entry decoding
// (tif_dirdecode): the read in progress, the typed entry readers and their
// results.  C++ only; not installed.
#ifndef TESSERA_TIF_DIRDECODE_H
#define TESSERA_TIF_DIRDECODE_H

#include "tif_internal.h"

// What reading an entry came to.
enum TIFFReadDirEntryErr {
    TIFFReadDirEntryErrOk = 0,
    TIFFReadDirEntryErrCount = 1,
    TIFFReadDirEntryErrType = 2,
    TIFFReadDirEntryErrIo = 3,
    TIFFReadDirEntryErrRange = 4,
    TIFFReadDirEntryErrPsdir = 5,
    TIFFReadDirEntryErrSizesanity = 6,
    TIFFReadDirEntryErrAlloc = 7,
};

// The value bytes at off lie within the file being read.
inline bool _TIFFDirReadInFile(const TIFFHandle* tif, uint64_t off, uint64_t size) {
    return off <= tif->tif_readsize && size <= tif->tif_readsize - off;
}

// The offset held in an entry whose value does not fit in it.
inline uint64_t _TIFFDirEntryOffset(const TIFFHandle* tif, const TIFFDirEntry* d) {
    return _TIFFDecodeFileOffset(tif, d->tdir_offset.toff_bytes);
}

// Bytes of an entry's value field (an offset's width).
inline uint64_t _TIFFDirValueFieldSize(const TIFFHandle* tif) { return _TIFFChainLayout(tif)->link; }

// Bytes of one stored value by type code, 0 for codes the format does not
// have (taken as a plain number: files hold any 16-bit code).
inline int _TIFFStoredWidth(uint16_t type) {
    return type <= TIFF_IFD8 ? TIFFDataWidth(static_cast<TIFFDataType>(type)) : 0;
}

// A directory read starts: the file's size bounds everything it may claim,
// and all its out-of-line values together may not take more bytes than the
// file holds.
void _TIFFBeginDirRead(TIFFHandle* tif);
// The read is over: the read-ahead window goes, and messages held back are
// counted in one line.
void _TIFFEndDirRead(TIFFHandle* tif);
// A warning about the directory being read (at most a few per directory).
void _TIFFDirReadWarning(TIFFHandle* tif, const char* module, const char* fmt, ...)
    TIFF_PRINTF(3, 4);
// The tag's registered name, or "unknown tagname".
const char* _TIFFDirTagName(TIFFHandle* tif, uint16_t tag);
// num / den, with a zero denominator giving an infinity of num's sign.
double _TIFFRatio(double num, double den);
// size bytes at file offset off, from the read-ahead window, the mapping or
// the file.
TIFFReadDirEntryErr TIFFReadDirEntryData(TIFFHandle* tif, uint64_t off, tmsize_t size, void* dest);
// All values of an entry, converted; *out is null when the count is 0.
TIFFReadDirEntryErr TIFFReadDirEntryArray(TIFFHandle* tif, const TIFFDirEntry* d, uint32_t* count,
                                          uint16_t** out);
TIFFReadDirEntryErr TIFFReadDirEntryArray(TIFFHandle* tif, const TIFFDirEntry* d, uint32_t* count,
                                          uint64_t** out);
TIFFReadDirEntryErr TIFFReadDirEntryArray(TIFFHandle* tif, const TIFFDirEntry* d, uint32_t* count,
                                          double** out);
// The one value of an entry holding exactly one.
TIFFReadDirEntryErr TIFFReadDirEntryShort(TIFFHandle* tif, const TIFFDirEntry* d, uint16_t* out);
// The numerator and denominator of an entry holding exactly one RATIONAL.
TIFFReadDirEntryErr TIFFReadDirEntryRationalPair(TIFFHandle* tif, const TIFFDirEntry* d,
                                                 uint32_t* num, uint32_t* den);
// One SHORT, or the common value of a per-sample array.
TIFFReadDirEntryErr TIFFReadDirEntryShortOrPersample(TIFFHandle* tif, const TIFFDirEntry* d,
                                                     uint16_t* v);
// The message of a failed entry read: an error, or with recover a warning
// that the entry is ignored.
void TIFFReadDirEntryOutputErr(TIFFHandle* tif, TIFFReadDirEntryErr err, const char* module,
                               const char* tagname, int recover);

#endif // TESSERA_TIF_DIRDECODE_H
