// The handle: one record made of each module's part, its flags, the
// questions asked of it everywhere, its I/O procedures, and opening.
// Part of the internal header: sources include "tif_internal.h", not this.
#ifndef TESSERA_TIF_HANDLE_H
#define TESSERA_TIF_HANDLE_H

#include <fcntl.h> // O_RDONLY and friends: tif_mode holds these open flags

#ifdef __cplusplus
extern "C" {
#endif

// The handle's own part: the file, its name and mode, and the procedures
// that reach it.
typedef struct {
    char* tif_name;
    int tif_fd;
    int tif_mode;
    uint32_t tif_flags;
    TIFFHeaderUnion tif_header;
    uint16_t tif_headersize;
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
} TIFFHandleFile;

#ifdef __cplusplus
} // extern "C"
#endif

// Each module's fields stay reachable by their own names (tif->tif_dir,
// tif->tif_rawbuf, ...); the parts only say which module owns which.
struct TIFFHandle : TIFFHandleFile,
                    TIFFHandleTags,
                    TIFFHandleChain,
                    TIFFHandleDirIO,
                    TIFFHandleData,
                    TIFFCodecHooks,
                    TIFFHandleThreads {};

#ifdef __cplusplus
extern "C" {
#endif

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

#define TIFFCloseProcCall(tif) ((*(tif)->tif_closeproc)((tif)->tif_clientdata))

// tif_open, tif_unix: the mode string and the descriptor backend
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

#ifdef __cplusplus
}
#endif

#endif // TESSERA_TIF_HANDLE_H
