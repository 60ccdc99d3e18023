// How the two JPEG codecs (tif_jpeg, scheme 7; tif_ojpeg, scheme 6) call
// libjpeg: its errors and warnings become the handle's reports, every call
// is guarded so an error comes back as a failed result, the datastream is
// read from memory, and what libjpeg may spend or make up on a damaged
// datastream is bounded.  C++ only; not installed.
//
// libjpeg reports errors by calling its error exit, which must not return.
// Ours reports the message and jumps back to the point armed by the guarded
// call, so the guarded calls hold no objects with destructors, which keeps
// the jump well defined in C++.
#ifndef TESSERA_TIF_JPEG_BRIDGE_H
#define TESSERA_TIF_JPEG_BRIDGE_H

#include "tif_internal.h"

#include <setjmp.h>
#include <stdio.h>

#include <jpeglib.h>

// libjpeg's memory for one datastream: enough for any sequential decode of
// a sane segment, never the whole-frame coefficient buffers a small
// multi-scan datastream could ask for.
constexpr long kTIFFJPEGMemoryCap = 16L * 1024 * 1024;

// Samples libjpeg may make up after its data ran out: enough for a strip
// cut short by a few rows, never the whole of a huge frame claimed by a few
// bytes.
constexpr uint64_t kTIFFJPEGMaxFilledSamples = 4u * 1024 * 1024;

// A codec state holds one; the libjpeg instance's client_data points at it.
struct TIFFJPEGBridge {
    struct jpeg_error_mgr err;
    struct jpeg_source_mgr src;
    jmp_buf exit_jmpbuf;
    void (*std_emit_message)(j_common_ptr, int);
    TIFFHandle* tif;
    // libjpeg's messages are reported under `module` (the file's name when
    // null) with `format`, whose one %s is libjpeg's text.
    const char* module;
    const char* format;
    // The datastream ran out and libjpeg goes on from a fake end marker;
    // the samples it makes from nothing after that are counted.
    bool premature_end;
    uint64_t filled_samples;
};

inline TIFFJPEGBridge* _TIFFJPEGBridgeOf(j_common_ptr cinfo) {
    return static_cast<TIFFJPEGBridge*>(cinfo->client_data);
}

// Arms the return point and makes the one call; a libjpeg error comes back
// as kFailed.  The failure value is a template argument rather than a
// local, so nothing the jump returns to can have been clobbered, and the
// call (a lambda taking its arguments by reference) has no destructor the
// jump could skip.
template <auto kFailed, typename Call>
auto _TIFFJPEGGuarded(TIFFJPEGBridge* b, const Call& call) -> decltype(call()) {
    if (setjmp(b->exit_jmpbuf)) return kFailed;
    return call();
}

// A call that returns nothing: 1 once it has returned, 0 after an error.
template <typename Call> int _TIFFJPEGGuardedStep(TIFFJPEGBridge* b, const Call& call) {
    return _TIFFJPEGGuarded<0>(b, [&] {
        call();
        return 1;
    });
}

// Hands cinfo's errors and warnings to the bridge (before the instance is
// created, which keeps them); a decompressor's also note where its data
// ran out.
void _TIFFJPEGBridgeAttach(TIFFJPEGBridge* b, TIFFHandle* tif, j_common_ptr cinfo,
                           const char* module, const char* format, bool decompress);

// Creates the decompressor with the bridge attached, libjpeg's memory
// capped and the source reading from memory: 1, or 0 after an error.
int _TIFFJPEGBridgeCreateDecompress(TIFFJPEGBridge* b, TIFFHandle* tif, j_decompress_ptr d,
                                    const char* module, const char* format);

// The source reading from memory (src.next_input_byte, src.bytes_in_buffer).
// When the bytes run out it warns and hands libjpeg an end marker, so
// libjpeg finishes with what it has instead of reading on.
void _TIFFJPEGBridgeSetSource(TIFFJPEGBridge* b, j_decompress_ptr d);

// True once the source has run out and is reading the fake end marker.
bool _TIFFJPEGBridgeAtFakeEnd(const TIFFJPEGBridge* b);

// A fresh datastream: it may warn once, and has not run out.
void _TIFFJPEGBridgeNewStream(TIFFJPEGBridge* b);

// Counts samples delivered after the data ran out: false once they pass
// kTIFFJPEGMaxFilledSamples (the caller reports).
bool _TIFFJPEGBridgeWithinFillBound(TIFFJPEGBridge* b, uint64_t samples);

// A multi-scan datastream keeps the coefficients of its whole frame: false
// when their buffers would pass kTIFFJPEGMemoryCap (the caller reports
// *bytes), before anything is allocated for them.  Needs the header read.
bool _TIFFJPEGCoefficientsFit(j_decompress_ptr d, uint64_t* bytes);

// The sampling factors YCbCrSubsampling can state: 1, 2 and 4.
inline bool _TIFFJPEGIsSamplingFactor(unsigned f) { return f == 1 || f == 2 || f == 4; }

// A datastream's own sampling factors (each one of those) replace the
// directory's YCbCrSubsampling.
void _TIFFJPEGAdoptSampling(TIFFHandle* tif, unsigned h, unsigned v);

// Scanlines are full-resolution RGB when libjpeg converts YCbCr colours
// itself (JPEGCOLORMODE_RGB on contiguous data); the geometry must know, and
// the cached sizes follow the flag.
void _TIFFJPEGResetUpsampled(TIFFHandle* tif, int colormode);

// The tags that decide whether scanlines are up-sampled: TIFF_JPEGCOLORMODE
// is taken into *colormode, PhotometricInterpretation and
// PlanarConfiguration go to parent, and the flag follows.  True with the
// result in *result for these tags; false (ap untouched) for any other.
bool _TIFFJPEGSetColourTag(TIFFHandle* tif, uint32_t tag, va_list ap, TIFFVSetMethod parent,
                           int* colormode, int* result);

// What the RGBA reader asks of both JPEG schemes: YCbCr pages decoded as RGB
// by libjpeg (the colour mode set for the reads and put back after), and
// the refusal of YCbCr pages with separate planes.
int _TIFFJPEGColourModeRGB(TIFFHandle* tif, int* saved);
void _TIFFJPEGColourModeBack(TIFFHandle* tif, int saved);
extern const char _TIFFJPEGYCbCrSeparate[];
constexpr TIFFCodecTraits _TIFFJPEGColourTraits(TIFFCodecTraits traits) {
    traits.rgba_ycbcr = true;
    traits.rgba_ycbcr_separate = _TIFFJPEGYCbCrSeparate;
    traits.rgba_to_8bit = _TIFFJPEGColourModeRGB;
    traits.rgba_restore = _TIFFJPEGColourModeBack;
    return traits;
}

#endif // TESSERA_TIF_JPEG_BRIDGE_H
