// libjpeg as the two JPEG codecs call it (see tif_jpeg_bridge.h).
#include "tif_jpeg_bridge.h"

#include <jerror.h>

namespace {

const char* MessageModule(const TIFFJPEGBridge* b) {
    return b->module != nullptr ? b->module : _TIFFFileName(b->tif);
}

// Formats libjpeg's pending message, reports it as an error, then jumps to the return point armed
// by _TIFFJPEGGuarded, so that guarded call returns its failure value. Every libjpeg call that can
// fail must run inside a guarded call, so that exit_jmpbuf holds a live return point.
[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    TIFFJPEGBridge* b = _TIFFJPEGBridgeOf(cinfo);
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    TIFFReportClientError(b->tif->tif_clientdata, MessageModule(b), b->format, buffer);
    jpeg_abort(cinfo); // back to a state where the instance can be reused
    longjmp(b->exit_jmpbuf, 1);
}

// libjpeg calls this for messages it chooses to show. They become warnings and never stop the
// decode.
void OutputMessage(j_common_ptr cinfo) {
    TIFFJPEGBridge* b = _TIFFJPEGBridgeOf(cinfo);
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    TIFFReportClientWarning(b->tif->tif_clientdata, MessageModule(b), b->format, buffer);
}

// Warnings that the entropy-coded data ran out (the end of the data or a
// marker reached early) mean that libjpeg goes on making rows from
// nothing; the decoders bound how many.
void EmitMessage(j_common_ptr cinfo, int msg_level) {
    TIFFJPEGBridge* b = _TIFFJPEGBridgeOf(cinfo);
    // A negative level is a warning. The standard emitter, called afterwards, passes only a
    // stream's first warning on to OutputMessage and counts it in num_warnings, which is why each
    // new stream resets that count.
    if (msg_level < 0 &&
        (cinfo->err->msg_code == JWRN_HIT_MARKER || cinfo->err->msg_code == JWRN_JPEG_EOF))
        b->premature_end = true;
    (*b->std_emit_message)(cinfo, msg_level);
}

// The end marker handed to libjpeg when a datastream ends early.
const JOCTET kFakeEOI[2] = {0xFF, JPEG_EOI};

// Both the init and term hooks do nothing, because the caller sets next_input_byte and
// bytes_in_buffer directly.
void SrcInit(j_decompress_ptr) {}

// libjpeg calls this when bytes_in_buffer reaches zero. Returning TRUE means libjpeg never
// suspends, and _TIFFJPEGBridgeAtFakeEnd recognises the substituted bytes by their address.
boolean SrcFill(j_decompress_ptr cinfo) {
    TIFFJPEGBridge* b = _TIFFJPEGBridgeOf(reinterpret_cast<j_common_ptr>(cinfo));
    // The data ran out: warn, and end the datastream so libjpeg finishes
    // with what it has instead of reading on.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    b->src.next_input_byte = kFakeEOI;
    b->src.bytes_in_buffer = 2;
    return TRUE;
}

void SrcSkip(j_decompress_ptr cinfo, long num_bytes) {
    TIFFJPEGBridge* b = _TIFFJPEGBridgeOf(reinterpret_cast<j_common_ptr>(cinfo));
    if (num_bytes <= 0) return;
    // A skip past the remaining bytes drops them and feeds the fake end marker instead. For
    // example, with 10 bytes left, a skip of 20 leaves FF D9 as the next input.
    if (static_cast<size_t>(num_bytes) > b->src.bytes_in_buffer) {
        (void)SrcFill(cinfo);
    } else {
        b->src.next_input_byte += static_cast<size_t>(num_bytes);
        b->src.bytes_in_buffer -= static_cast<size_t>(num_bytes);
    }
}

void SrcTerm(j_decompress_ptr) {}

} // namespace

// This must run before the create call, which keeps err and client_data. jpeg_std_error fills in
// the defaults and some of them are then replaced. Only a decompressor's emit_message is replaced,
// with the original saved so it can be chained.
void _TIFFJPEGBridgeAttach(TIFFJPEGBridge* b, TIFFHandle* tif, j_common_ptr cinfo,
                           const char* module, const char* format, bool decompress) {
    b->tif = tif;
    b->module = module;
    b->format = format;
    cinfo->err = jpeg_std_error(&b->err);
    b->err.error_exit = ErrorExit;
    b->err.output_message = OutputMessage;
    if (decompress) {
        b->std_emit_message = b->err.emit_message;
        b->err.emit_message = EmitMessage;
    }
    cinfo->client_data = b; // kept by the create call
}

int _TIFFJPEGBridgeCreateDecompress(TIFFJPEGBridge* b, TIFFHandle* tif, j_decompress_ptr d,
                                    const char* module, const char* format) {
    _TIFFJPEGBridgeAttach(b, tif, reinterpret_cast<j_common_ptr>(d), module, format, true);
    if (!_TIFFJPEGGuardedStep(b, [&] {
            jpeg_CreateDecompress(d, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct));
        }))
        return 0;
    // The create call sets up libjpeg's memory manager, so the cap can only be set after it
    // succeeds.
    d->mem->max_memory_to_use = kTIFFJPEGMemoryCap;
    _TIFFJPEGBridgeSetSource(b, d);
    return 1;
}

void _TIFFJPEGBridgeSetSource(TIFFJPEGBridge* b, j_decompress_ptr d) {
    b->src.init_source = SrcInit;
    b->src.fill_input_buffer = SrcFill;
    b->src.skip_input_data = SrcSkip;
    b->src.resync_to_restart = jpeg_resync_to_restart;
    b->src.term_source = SrcTerm;
    d->src = &b->src;
}

bool _TIFFJPEGBridgeAtFakeEnd(const TIFFJPEGBridge* b) {
    const JOCTET* p = b->src.next_input_byte;
    // The upper bound includes the position after both marker bytes have been consumed.
    return p >= kFakeEOI && p <= kFakeEOI + 2;
}

void _TIFFJPEGBridgeNewStream(TIFFJPEGBridge* b) {
    b->err.num_warnings = 0; // each datastream may warn once
    b->premature_end = false;
}

// Samples count only after the data has run out, and filled_samples is not reset by
// _TIFFJPEGBridgeNewStream. For example, with rows of 3000 samples, row 1399 brings the total to
// 4197000, which passes 4194304, so this returns false.
bool _TIFFJPEGBridgeWithinFillBound(TIFFJPEGBridge* b, uint64_t samples) {
    if (!b->premature_end) return true;
    b->filled_samples += samples;
    return b->filled_samples <= kTIFFJPEGMaxFilledSamples;
}

// A single-scan stream needs no coefficient buffers, so this returns true with 0 bytes. One
// component of 512×512 blocks needs 512·512·64·sizeof(JCOEF) bytes, and the first factor is
// widened to 64 bits so the product cannot wrap.
bool _TIFFJPEGCoefficientsFit(j_decompress_ptr d, uint64_t* bytes) {
    *bytes = 0;
    if (!jpeg_has_multiple_scans(d)) return true;
    for (int ci = 0; ci < d->num_components; ci++)
        *bytes += static_cast<uint64_t>(d->comp_info[ci].width_in_blocks) *
                  d->comp_info[ci].height_in_blocks * DCTSIZE2 * sizeof(JCOEF);
    return *bytes <= static_cast<uint64_t>(kTIFFJPEGMemoryCap);
}

void _TIFFJPEGAdoptSampling(TIFFHandle* tif, unsigned h, unsigned v) {
    tif->tif_dir.td_ycbcrsubsampling[0] = static_cast<uint16_t>(h);
    tif->tif_dir.td_ycbcrsubsampling[1] = static_cast<uint16_t>(v);
}

// The flag is settled before the sizes are recomputed, because those sizes depend on it. Only
// sizes already cached (above 0) are recomputed, and an untiled page gets a tile size of -1.
void _TIFFJPEGResetUpsampled(TIFFHandle* tif, int colormode) {
    const TIFFDirState* td = &tif->tif_dir;
    tif->tif_flags &= ~TIFF_UPSAMPLED;
    if (td->td_planarconfig == PLANARCONFIG_CONTIG && td->td_photometric == PHOTOMETRIC_YCBCR &&
        colormode == JPEGCOLORMODE_RGB)
        tif->tif_flags |= TIFF_UPSAMPLED;
    if (tif->tif_tilesize > 0)
        tif->tif_tilesize = isTiled(tif) ? TIFFTileSize(tif) : static_cast<tmsize_t>(-1);
    if (tif->tif_scanlinesize > 0) tif->tif_scanlinesize = TIFFScanlineSize(tif);
}

bool _TIFFJPEGSetColourTag(TIFFHandle* tif, uint32_t tag, va_list ap, TIFFVSetMethod parent,
                           int* colormode, int* result) {
    switch (tag) {
    // The colour mode is kept in *colormode and never reaches parent. Photometric and planar tags
    // go to parent first, so the flag is recomputed from their new values.
    case TIFF_JPEGCOLORMODE:
        *colormode = va_arg(ap, int);
        *result = 1;
        break;
    case TIFFTAG_PHOTOMETRIC:
    case TIFFTAG_PLANARCONFIG: *result = (*parent)(tif, tag, ap); break;
    default: return false;
    }
    _TIFFJPEGResetUpsampled(tif, *colormode);
    return true;
}

// The YCbCr pages the RGBA reader takes are decoded as RGB by the codec
// (both JPEG schemes).
int _TIFFJPEGColourModeRGB(TIFFHandle* tif, int* saved) {
    // Returns 0 when the mode cannot be read or is already RGB, which leaves nothing to restore.
    // Returns 1 when the caller must later pass saved to _TIFFJPEGColourModeBack.
    if (!TIFFGetField(tif, TIFF_JPEGCOLORMODE, saved) || *saved == JPEGCOLORMODE_RGB) return 0;
    TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    return 1;
}

void _TIFFJPEGColourModeBack(TIFFHandle* tif, int saved) {
    TIFFSetField(tif, TIFF_JPEGCOLORMODE, saved);
}

const char _TIFFJPEGYCbCrSeparate[] =
    "JPEG YCbCr pages with separate planes cannot be converted to RGBA";
