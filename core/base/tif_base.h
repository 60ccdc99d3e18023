// The base services every module uses: checked arithmetic, the memory
// services' statistics, messages and their capture, byte swapping and bit
// order.
// Part of the internal header: sources include "tif_internal.h", not this.
#ifndef TESSERA_TIF_BASE_H
#define TESSERA_TIF_BASE_H

#include "tessera.h"

#include <assert.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// Host bit order: most significant bit first.
#define HOST_FILLORDER FILLORDER_MSB2LSB

#define TIFF_TMSIZE_T_MAX ((tmsize_t)(SIZE_MAX >> 1))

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


// tif_messages: the default reporters, client reporters, and message capture
void _TIFFDefaultErrorReporter(const char* module, const char* fmt, va_list ap);
void _TIFFDefaultWarningReporter(const char* module, const char* fmt, va_list ap);
void TIFFReportClientErrorV(thandle_t client, const char* module, const char* fmt, va_list ap);
void TIFFReportClientWarningV(thandle_t client, const char* module, const char* fmt, va_list ap);

// Message capture on the current thread (tif_messages): while a capture is
// installed, reports are recorded in it instead of reaching the reporters.
typedef struct TIFFMessageCapture {
    void (*record)(void* data, int is_error, const char* module, const char* text);
    void* data;
} TIFFMessageCapture;
// Installs `capture` (null: none) for the calling thread; returns the one
// installed before.
TIFFMessageCapture* _TIFFSetMessageCapture(TIFFMessageCapture* capture);

// ": reason" naming the system's cause of a failed I/O call (err is errno,
// cleared by the caller before the call), or "" when the call set no errno,
// as a client procedure that only came up short does.  For the end of a
// message.
const char* _TIFFIOReason(int err);


// tif_checked_arith: checked arithmetic
uint32_t _TIFFMultiply32(TIFFHandle*, uint32_t, uint32_t, const char*);
uint64_t _TIFFMultiply64(TIFFHandle*, uint64_t, uint64_t, const char*);
void* _TIFFCheckMalloc(TIFFHandle*, tmsize_t nmemb, tmsize_t elem_size, const char* what);
void* _TIFFCheckRealloc(TIFFHandle*, void* buffer, tmsize_t nmemb, tmsize_t elem_size,
                        const char* what);
float _TIFFUInt64ToFloat(uint64_t);
double _TIFFUInt64ToDouble(uint64_t);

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
typedef void (*TIFFPostMethod)(TIFFHandle*, uint8_t* buf, tmsize_t size);
// Sample byte-order hooks for tif_postdecode (tif_swab): the no-op default and the
// swaps of 2-, 3-, 4- and 8-byte units (a trailing partial unit is left alone).
void _TIFFNoPostDecode(TIFFHandle* tif, uint8_t* buf, tmsize_t cc);
void _TIFFSwab16BitData(TIFFHandle* tif, uint8_t* buf, tmsize_t cc);
void _TIFFSwab24BitData(TIFFHandle* tif, uint8_t* buf, tmsize_t cc);
void _TIFFSwab32BitData(TIFFHandle* tif, uint8_t* buf, tmsize_t cc);
void _TIFFSwab64BitData(TIFFHandle* tif, uint8_t* buf, tmsize_t cc);

#ifdef __cplusplus
}
#endif

#endif // TESSERA_TIF_BASE_H
