// Predictor: codes differences between neighbouring samples instead of the
// samples. It wraps the encoders (differencing before them) and decoders
// (accumulation after them) of the codec that embeds its state.
#include "tif_predict.h"

#include <bit>
#include <type_traits>

extern "C" {
// These entry points have C linkage, and the set-up functions compare the handle's methods with
// PredictorEncodeRow and PredictorDecodeRow by address to tell whether this module has already
// wrapped the codec.
int PredictorVSetField(TIFFHandle* tif, uint32_t tag, va_list ap);
int PredictorVGetField(TIFFHandle* tif, uint32_t tag, va_list ap);
void PredictorPrintDir(TIFFHandle* tif, FILE* fd, long flags);
int PredictorSetupEncode(TIFFHandle* tif);
int PredictorSetupDecode(TIFFHandle* tif);
int PredictorEncodeRow(TIFFHandle* tif, uint8_t* bp, tmsize_t cc, uint16_t s);
int PredictorEncodeTile(TIFFHandle* tif, uint8_t* bp0, tmsize_t cc0, uint16_t s);
int PredictorDecodeRow(TIFFHandle* tif, uint8_t* op0, tmsize_t occ0, uint16_t s);
int PredictorDecodeTile(TIFFHandle* tif, uint8_t* op0, tmsize_t occ0, uint16_t s);
}

namespace {

// Every function below relies on tif_data pointing at a TIFFPredictorState placed there by the
// codec that embeds the predictor; nothing here checks its type.
TIFFPredictorState* PredictorState(TIFFHandle* tif) {
    return reinterpret_cast<TIFFPredictorState*>(tif->tif_data);
}

// A single Predictor tag holding one SHORT; it is flagged FIELD_CODEC so that setting it marks the
// codec field bit tested in PredictorPrintDir.
const TIFFFieldDef predictFields[] = {
    {TIFFTAG_PREDICTOR, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, TIFF_SETGET_UINT16, FIELD_CODEC, 0,
     0, "Predictor", nullptr},
};

// Samples are read and written through memcpy: rows handed over by callers
// need not be aligned for their sample width.
template <typename T> inline T Load(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> inline void Store(uint8_t* p, T v) { memcpy(p, &v, sizeof v); }

// Only 2- and 4-byte samples are reordered, the two widths the swab variants below use; any other
// width comes back as it went in.
template <typename T> inline T ByteSwap(T v) {
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(__builtin_bswap16(v));
    else if constexpr (sizeof(T) == 4)
        return static_cast<T>(__builtin_bswap32(v));
    else
        return v;
}

// A row that is not a whole number of pixels cannot be (un)differenced;
// callers inside the library never pass one, but a caller of the strip and
// tile writers may.
int CheckRowBytes(TIFFHandle* tif, const char* module, tmsize_t cc, tmsize_t unit) {
    // A unit of zero or less, such as a stride of zero samples per pixel, is rejected before the
    // modulo. Example: 16-bit RGB gives a unit of 6, so 600 bytes pass and 601 bytes fail.
    if (unit <= 0 || cc < 0 || cc % unit != 0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%lld bytes are not a whole number of %lld-byte pixels",
                              static_cast<long long>(cc), static_cast<long long>(unit));
        return 0;
    }
    return 1;
}

// Differencing runs forward holding the previous pixel's samples in locals,
// so each step still sees its left neighbour's original value.
template <typename T, int S> void DiffFixed(uint8_t* cp, tmsize_t n) {
    // The stride is a template argument so the per-pixel loops have fixed length. Example with
    // 8-bit RGB: pixels (10,20,30),(12,25,29) become (10,20,30),(2,5,255), the last wrapping
    // modulo 256.
    T prev[S];
    for (int k = 0; k < S; k++) prev[k] = Load<T>(cp + k * sizeof(T));
    for (tmsize_t i = S; i < n; i += S) {
        uint8_t* p = cp + i * static_cast<tmsize_t>(sizeof(T));
        for (int k = 0; k < S; k++) {
            const T cur = Load<T>(p + k * sizeof(T));
            Store<T>(p + k * sizeof(T), static_cast<T>(cur - prev[k]));
            prev[k] = cur;
        }
    }
}

// Wider strides: back to front, so every sample's left neighbour is still
// untouched when it is subtracted.
template <typename T> void DiffWide(uint8_t* cp, tmsize_t n, tmsize_t stride) {
    // Indices count samples, not bytes; the loop stops at stride because the first pixel stays
    // verbatim as the base the decoder starts from.
    for (tmsize_t i = n - 1; i >= stride; i--) {
        uint8_t* p = cp + i * static_cast<tmsize_t>(sizeof(T));
        const uint8_t* q = p - stride * static_cast<tmsize_t>(sizeof(T));
        Store<T>(p, static_cast<T>(Load<T>(p) - Load<T>(q)));
    }
}

// Accumulation runs forward because each sample needs its left neighbour already restored.
// Continuing the example: 10+2=12, 20+5=25, 30+255 wraps to 29. One loop serves every stride.
template <typename T> void AccFixedOrWide(uint8_t* cp, tmsize_t n, tmsize_t stride) {
    for (tmsize_t i = stride; i < n; i++) {
        uint8_t* p = cp + i * static_cast<tmsize_t>(sizeof(T));
        const uint8_t* q = p - stride * static_cast<tmsize_t>(sizeof(T));
        Store<T>(p, static_cast<T>(Load<T>(p) + Load<T>(q)));
    }
}

// n counts samples of type T, so the row must hold n*sizeof(T) bytes.
template <typename T> void SwapSamples(uint8_t* cp, tmsize_t n) {
    for (tmsize_t i = 0; i < n; i++) {
        uint8_t* p = cp + i * static_cast<tmsize_t>(sizeof(T));
        Store<T>(p, ByteSwap(Load<T>(p)));
    }
}

template <typename T> int HorizontalDiff(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    const tmsize_t stride = PredictorState(tif)->stride;
    if (!CheckRowBytes(tif, "HorizontalDiff", cc, stride * static_cast<tmsize_t>(sizeof(T))))
        return 0;
    // n is in samples; a row of one pixel or less has no neighbour to subtract and is left
    // unchanged.
    const tmsize_t n = cc / static_cast<tmsize_t>(sizeof(T));
    if (n <= stride) return 1;
    // Strides of one to four samples use the unrolled forward form; anything wider falls back to
    // the back-to-front loop.
    switch (stride) {
    case 1: DiffFixed<T, 1>(cp, n); break;
    case 2: DiffFixed<T, 2>(cp, n); break;
    case 3: DiffFixed<T, 3>(cp, n); break;
    case 4: DiffFixed<T, 4>(cp, n); break;
    default: DiffWide<T>(cp, n, stride); break;
    }
    return 1;
}

template <typename T> int HorizontalAcc(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    const tmsize_t stride = PredictorState(tif)->stride;
    if (!CheckRowBytes(tif, "HorizontalAcc", cc, stride * static_cast<tmsize_t>(sizeof(T))))
        return 0;
    const tmsize_t n = cc / static_cast<tmsize_t>(sizeof(T));
    // With a single pixel there is nothing to add, so the row is returned as decoded.
    if (n > stride) AccFixedOrWide<T>(cp, n, stride);
    return 1;
}

// The file's byte order differs from the host's: differences are formed on
// host-order samples and stored in the file's order.
template <typename T> int SwabHorizontalDiff(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    // The order matters: differencing on file-order bytes would give wrong carries, so differences
    // are taken first and only the results are swapped.
    if (!HorizontalDiff<T>(tif, cp, cc)) return 0;
    SwapSamples<T>(cp, cc / static_cast<tmsize_t>(sizeof(T)));
    return 1;
}

template <typename T> int SwabHorizontalAcc(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    const tmsize_t stride = PredictorState(tif)->stride;
    if (!CheckRowBytes(tif, "HorizontalAcc", cc, stride * static_cast<tmsize_t>(sizeof(T))))
        return 0;
    // The reverse order of the encoder: the row is first brought to host order, then accumulated.
    // The row check runs before the swap so a malformed row is left untouched.
    SwapSamples<T>(cp, cc / static_cast<tmsize_t>(sizeof(T)));
    return HorizontalAcc<T>(tif, cp, cc);
}

// These wrappers give each width and byte-order combination a plain address a TIFFPredictorFunc
// can hold, and PredictorSetupDecode compares decodepfunc against them.
int HorizontalDiff8(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    return HorizontalDiff<uint8_t>(tif, cp, cc);
}
int HorizontalDiff16(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    return HorizontalDiff<uint16_t>(tif, cp, cc);
}
int HorizontalDiff32(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    return HorizontalDiff<uint32_t>(tif, cp, cc);
}
int SwabHorizontalDiff16(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    return SwabHorizontalDiff<uint16_t>(tif, cp, cc);
}
int SwabHorizontalDiff32(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    return SwabHorizontalDiff<uint32_t>(tif, cp, cc);
}
int HorizontalAcc8(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    return HorizontalAcc<uint8_t>(tif, cp, cc);
}
int HorizontalAcc16(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    return HorizontalAcc<uint16_t>(tif, cp, cc);
}
int HorizontalAcc32(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    return HorizontalAcc<uint32_t>(tif, cp, cc);
}
int SwabHorizontalAcc16(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    return SwabHorizontalAcc<uint16_t>(tif, cp, cc);
}
int SwabHorizontalAcc32(TIFFHandle* tif, uint8_t* cp, tmsize_t cc) {
    return SwabHorizontalAcc<uint32_t>(tif, cp, cc);
}

// Index of byte plane k (0: most significant) within a host-order sample.
inline tmsize_t HostByteOfPlane(tmsize_t k, tmsize_t bps) {
    // Example: a 4-byte float on a little-endian host has plane 0 at byte 3 and plane 3 at byte 0;
    // on a big-endian host the plane index is the byte index.
    return std::endian::native == std::endian::little ? bps - 1 - k : k;
}

// What both floating-point steps work with: the row's geometry and a
// scratch copy the byte planes are reordered through (freed by the step).
struct PlaneRow {
    tmsize_t stride = 0; // samples per pixel in the row
    tmsize_t bps = 0;    // bytes per sample
    tmsize_t wc = 0;     // samples in the row
    // Set only when StartPlaneRow returns 1; the caller must then free it.
    uint8_t* tmp = nullptr;
};

// 1: ready, with the scratch copy allocated; 0: a bad row or no memory
// (reported); -1: an empty row, nothing to do.
int StartPlaneRow(TIFFHandle* tif, const char* module, tmsize_t cc, PlaneRow* row) {
    row->stride = PredictorState(tif)->stride;
    // bps comes from the directory; PredictorSetup has already required a nonzero multiple of 8
    // bits for the floating-point predictor.
    row->bps = tif->tif_dir.td_bitspersample / 8;
    if (!CheckRowBytes(tif, module, cc, row->bps * row->stride)) return 0;
    row->wc = cc / row->bps;
    // Zero bytes pass CheckRowBytes (0 is a multiple of any unit), so the empty row is caught
    // here, before any allocation.
    if (cc == 0) return -1;
    row->tmp = static_cast<uint8_t*>(_TIFFAlloc(cc));
    if (row->tmp == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Out of memory allocating %lld byte temp buffer.",
                              static_cast<long long>(cc));
        return 0;
    }
    return 1;
}

// Floating-point predictor: the row's samples are split into byte planes,
// most significant bytes first, and the planes are differenced as bytes.
int FloatDiff(TIFFHandle* tif, uint8_t* cp0, tmsize_t cc) {
    PlaneRow r;
    const int started = StartPlaneRow(tif, "FloatDiff", cc, &r);
    // An empty row (-1) counts as success and leaves the row unchanged; 0 propagates the reported
    // failure.
    if (started != 1) return started == 0 ? 0 : 1;
    memcpy(r.tmp, cp0, static_cast<size_t>(cc));
    // Gathers planes from the copy. Example with wc=2, bps=4 on a little-endian host: cp0 becomes
    // byte 3 of sample 0, byte 3 of sample 1, byte 2 of sample 0, and so on.
    for (tmsize_t j = 0; j < r.wc; j++)
        for (tmsize_t k = 0; k < r.bps; k++)
            cp0[k * r.wc + j] = r.tmp[j * r.bps + HostByteOfPlane(k, r.bps)];
    _TIFFFree(r.tmp);
    // Differencing runs over the whole plane buffer with a byte stride equal to the samples per
    // pixel, back to front so each left neighbour is still original; the first bytes of each plane
    // are therefore differenced against the end of the previous plane.
    for (tmsize_t i = cc - 1; i >= r.stride; i--)
        cp0[i] = static_cast<uint8_t>(cp0[i] - cp0[i - r.stride]);
    return 1;
}

int FloatAcc(TIFFHandle* tif, uint8_t* cp0, tmsize_t cc) {
    PlaneRow r;
    const int started = StartPlaneRow(tif, "FloatAcc", cc, &r);
    if (started != 1) return started == 0 ? 0 : 1;
    // The differences are undone on the plane buffer first, forward, and only then are the planes
    // scattered back into samples.
    for (tmsize_t i = r.stride; i < cc; i++)
        cp0[i] = static_cast<uint8_t>(cp0[i] + cp0[i - r.stride]);
    memcpy(r.tmp, cp0, static_cast<size_t>(cc));
    for (tmsize_t j = 0; j < r.wc; j++)
        for (tmsize_t k = 0; k < r.bps; k++)
            cp0[j * r.bps + HostByteOfPlane(k, r.bps)] = r.tmp[k * r.wc + j];
    _TIFFFree(r.tmp);
    return 1;
}

// Validates the predictor against the directory and computes the row
// geometry the steps work with.
int PredictorSetup(TIFFHandle* tif) {
    static const char module[] = "PredictorSetup";
    TIFFPredictorState* sp = PredictorState(tif);
    const TIFFDirState* td = &tif->tif_dir;

    // PREDICTOR_NONE returns before stride and rowsize are computed; nothing downstream uses them
    // in that case.
    switch (sp->predictor) {
    case PREDICTOR_NONE: return 1;
    case PREDICTOR_HORIZONTAL:
        if (td->td_bitspersample != 8 && td->td_bitspersample != 16 && td->td_bitspersample != 32) {
            TIFFReportClientError(
                tif->tif_clientdata, module,
                "Horizontal differencing \"Predictor\" not supported with %d-bit samples",
                td->td_bitspersample);
            return 0;
        }
        break;
    case PREDICTOR_FLOATINGPOINT:
        if (td->td_sampleformat != SAMPLEFORMAT_IEEEFP) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "Floating point \"Predictor\" not supported with %d data format",
                                  td->td_sampleformat);
            return 0;
        }
        // Byte planes need samples made of whole bytes.
        if (td->td_bitspersample == 0 || td->td_bitspersample % 8 != 0) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "Floating point \"Predictor\" not supported with %d-bit samples",
                                  td->td_bitspersample);
            return 0;
        }
        break;
    default:
        TIFFReportClientError(tif->tif_clientdata, module, "\"Predictor\" value %d not supported",
                              sp->predictor);
        return 0;
    }
    // Example: contiguous RGB gives a stride of 3 samples; separate planes hold one sample per
    // pixel, so the stride is 1.
    sp->stride = (td->td_planarconfig == PLANARCONFIG_CONTIG) ? td->td_samplesperpixel : 1;
    sp->rowsize = isTiled(tif) ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
    // A row size of zero counts as a failed set-up.
    return sp->rowsize != 0;
}

// Applies the step to every row of a strip or tile.
int ForEachRow(TIFFHandle* tif, TIFFPredictorFunc step, uint8_t* bp, tmsize_t cc,
               const char* module) {
    const tmsize_t rowsize = PredictorState(tif)->rowsize;
    // rowsize is the one PredictorSetup stored. Example: rowsize 300 and cc 900 give three calls
    // to step; cc 901 is refused before any row is touched.
    if (rowsize <= 0 || cc % rowsize != 0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%lld bytes are not a whole number of %lld-byte rows",
                              static_cast<long long>(cc), static_cast<long long>(rowsize));
        return 0;
    }
    for (; cc > 0; cc -= rowsize, bp += rowsize)
        if (!(*step)(tif, bp, rowsize)) return 0;
    return 1;
}

} // namespace

int PredictorSetupEncode(TIFFHandle* tif) {
    TIFFPredictorState* sp = PredictorState(tif);
    const TIFFDirState* td = &tif->tif_dir;

    // The codec's own set-up runs first; if it or the predictor check fails, nothing below is
    // rewired.
    if (!(*sp->setupencode)(tif) || !PredictorSetup(tif)) return 0;

    const bool swab = _TIFFNeedsSwab(tif);
    // The switch needs no default: PredictorSetup has admitted only 8, 16 and 32 bits. 8-bit
    // samples have no byte order, so they have no swab variant.
    if (sp->predictor == PREDICTOR_HORIZONTAL) {
        switch (td->td_bitspersample) {
        case 8: sp->encodepfunc = HorizontalDiff8; break;
        case 16: sp->encodepfunc = swab ? SwabHorizontalDiff16 : HorizontalDiff16; break;
        case 32: sp->encodepfunc = swab ? SwabHorizontalDiff32 : HorizontalDiff32; break;
        }
    } else if (sp->predictor == PREDICTOR_FLOATINGPOINT) {
        sp->encodepfunc = FloatDiff;
    }
    // Restoring here unhooks the wrappers when the same handle is set up again with no predictor,
    // so rows reach the codec unchanged.
    if (sp->predictor == PREDICTOR_NONE) {
        // An earlier set-up may have wrapped the encoders.
        if (tif->tif_encoderow == PredictorEncodeRow) {
            tif->tif_encoderow = sp->encoderow;
            tif->tif_encodestrip = sp->encodestrip;
            tif->tif_encodetile = sp->encodetile;
        }
        return 1;
    }
    {
        // The steps take host-order samples and produce the file's bytes
        // themselves, so the writer must not swap the rows beforehand.
        if (swab) tif->tif_postdecode = _TIFFNoPostDecode;
        // The guard keeps a second set-up from saving the wrappers themselves as the inner
        // methods, which would make them call themselves.
        if (tif->tif_encoderow != PredictorEncodeRow) {
            sp->encoderow = tif->tif_encoderow;
            sp->encodestrip = tif->tif_encodestrip;
            sp->encodetile = tif->tif_encodetile;
            tif->tif_encoderow = PredictorEncodeRow;
            tif->tif_encodestrip = PredictorEncodeTile;
            tif->tif_encodetile = PredictorEncodeTile;
        }
    }
    return 1;
}

int PredictorSetupDecode(TIFFHandle* tif) {
    TIFFPredictorState* sp = PredictorState(tif);
    const TIFFDirState* td = &tif->tif_dir;

    if (!(*sp->setupdecode)(tif) || !PredictorSetup(tif)) return 0;

    // Decoding picks host-order steps here; the swab substitutes are chosen further down, once
    // wrapping is settled.
    if (sp->predictor == PREDICTOR_HORIZONTAL) {
        switch (td->td_bitspersample) {
        case 8: sp->decodepfunc = HorizontalAcc8; break;
        case 16: sp->decodepfunc = HorizontalAcc16; break;
        case 32: sp->decodepfunc = HorizontalAcc32; break;
        }
    } else if (sp->predictor == PREDICTOR_FLOATINGPOINT) {
        sp->decodepfunc = FloatAcc;
    }
    if (sp->predictor == PREDICTOR_NONE) {
        if (tif->tif_decoderow == PredictorDecodeRow) {
            tif->tif_decoderow = sp->decoderow;
            tif->tif_decodestrip = sp->decodestrip;
            tif->tif_decodetile = sp->decodetile;
        }
        return 1;
    }
    {
        // Same guard as in encoding: the inner decoders are saved only once.
        if (tif->tif_decoderow != PredictorDecodeRow) {
            sp->decoderow = tif->tif_decoderow;
            sp->decodestrip = tif->tif_decodestrip;
            sp->decodetile = tif->tif_decodetile;
            tif->tif_decoderow = PredictorDecodeRow;
            tif->tif_decodestrip = PredictorDecodeTile;
            tif->tif_decodetile = PredictorDecodeTile;
        }
        // Accumulation delivers host order; no further swapping.
        if (_TIFFNeedsSwab(tif)) {
            // 16- and 32-bit rows arrive in file order, so the swab variants bring them to host
            // order before accumulating.
            if (sp->decodepfunc == HorizontalAcc16)
                sp->decodepfunc = SwabHorizontalAcc16;
            else if (sp->decodepfunc == HorizontalAcc32)
                sp->decodepfunc = SwabHorizontalAcc32;
            // Every step except the 8-bit one now leaves host-order samples (FloatAcc through
            // HostByteOfPlane), so a later post-decode swap would reverse them again.
            if (sp->decodepfunc != HorizontalAcc8) tif->tif_postdecode = _TIFFNoPostDecode;
        }
    }
    return 1;
}

// The caller's row is differenced in place: no copy per scanline.
int PredictorEncodeRow(TIFFHandle* tif, uint8_t* bp, tmsize_t cc, uint16_t s) {
    TIFFPredictorState* sp = PredictorState(tif);
    // A failed step gives -1 without calling the codec; otherwise the codec's own result is
    // returned.
    if (!(*sp->encodepfunc)(tif, bp, cc)) return -1;
    return (*sp->encoderow)(tif, bp, cc, s);
}

// Strips and tiles are differenced in a working copy so that the caller's
// buffer survives the write.
int PredictorEncodeTile(TIFFHandle* tif, uint8_t* bp0, tmsize_t cc0, uint16_t s) {
    static const char module[] = "PredictorEncodeTile";
    TIFFPredictorState* sp = PredictorState(tif);
    // With no bytes there is nothing to difference, so the request goes to the codec unchanged and
    // nothing is allocated.
    if (cc0 <= 0) return (*sp->encodetile)(tif, bp0, cc0, s);
    auto* working = static_cast<uint8_t*>(_TIFFAlloc(cc0));
    if (working == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Out of memory allocating %ld byte temp buffer.",
                              static_cast<long>(cc0));
        return 0;
    }
    memcpy(working, bp0, static_cast<size_t>(cc0));
    int result = 0;
    // If any row is rejected the codec is not called and 0 is returned after the copy is freed.
    if (ForEachRow(tif, sp->encodepfunc, working, cc0, module))
        result = (*sp->encodetile)(tif, working, cc0, s);
    _TIFFFree(working);
    return result;
}

int PredictorDecodeRow(TIFFHandle* tif, uint8_t* op0, tmsize_t occ0, uint16_t s) {
    TIFFPredictorState* sp = PredictorState(tif);
    // The codec fills the row first; accumulation only runs on its successful output, and any
    // result of zero or less becomes 0.
    if ((*sp->decoderow)(tif, op0, occ0, s) <= 0) return 0;
    return (*sp->decodepfunc)(tif, op0, occ0) ? 1 : 0;
}

int PredictorDecodeTile(TIFFHandle* tif, uint8_t* op0, tmsize_t occ0, uint16_t s) {
    TIFFPredictorState* sp = PredictorState(tif);
    if ((*sp->decodetile)(tif, op0, occ0, s) <= 0) return 0;
    // The whole decoded strip or tile is accumulated row by row, so its size must be a whole
    // number of rows.
    return ForEachRow(tif, sp->decodepfunc, op0, occ0, "PredictorDecodeTile");
}

int PredictorVSetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    TIFFPredictorState* sp = PredictorState(tif);
    if (tag != TIFFTAG_PREDICTOR) return (*sp->vsetparent)(tif, tag, ap);
    // A uint16_t passed through varargs is promoted to int, so it is read as int and narrowed
    // back.
    sp->predictor = static_cast<uint16_t>(va_arg(ap, int));
    // Marks the tag as set, for PredictorPrintDir, and the directory as changed, so it is written
    // out again.
    TIFFSetFieldBit(tif, FIELD_CODEC);
    tif->tif_flags |= TIFF_DIRTYDIR;
    return 1;
}

int PredictorVGetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    TIFFPredictorState* sp = PredictorState(tif);
    // The caller passes a uint16_t pointer for the predictor value.
    if (tag != TIFFTAG_PREDICTOR) return (*sp->vgetparent)(tif, tag, ap);
    *va_arg(ap, uint16_t*) = static_cast<uint16_t>(sp->predictor);
    return 1;
}

void PredictorPrintDir(TIFFHandle* tif, FILE* fd, long flags) {
    TIFFPredictorState* sp = PredictorState(tif);
    if (TIFFFieldSet(tif, FIELD_CODEC)) {
        fprintf(fd, "  Predictor: ");
        // Values other than 1 to 3 print no name, only the number in decimal and hex.
        switch (sp->predictor) {
        case 1: fprintf(fd, "none "); break;
        case 2: fprintf(fd, "horizontal differencing "); break;
        case 3: fprintf(fd, "floating point predictor "); break;
        }
        fprintf(fd, "%u (0x%x)\n", static_cast<unsigned>(sp->predictor),
                static_cast<unsigned>(sp->predictor));
    }
    // The codec's own directory printing, saved at init, runs after the predictor line.
    if (sp->printdir != nullptr) (*sp->printdir)(tif, fd, flags);
}

int TIFFPredictorInit(TIFFHandle* tif) {
    TIFFPredictorState* sp = PredictorState(tif);
    // tif_data must already hold the embedding codec's predictor state when this is called.
    assert(sp != 0);

    sp->predictor = PREDICTOR_NONE;
    sp->encodepfunc = nullptr;
    sp->decodepfunc = nullptr;
    // Until chaining succeeds the saved methods are the current ones, so the
    // codec's cleanup restores exactly what is installed now.
    sp->vgetparent = tif->tif_tagmethods.vgetfield;
    sp->vsetparent = tif->tif_tagmethods.vsetfield;
    sp->printdir = tif->tif_tagmethods.printdir;
    sp->setupdecode = tif->tif_setupdecode;
    sp->setupencode = tif->tif_setupencode;

    // The codec's current setup and tag hooks must be installed before this call, since those are
    // what get saved as the inner methods.
    if (!_TIFFMergeFields(tif, predictFields, sizeof predictFields / sizeof predictFields[0])) {
        TIFFReportClientError(tif->tif_clientdata, "TIFFPredictorInit",
                              "Merging Predictor codec-specific tags failed");
        return 0;
    }
    // Each hook is saved and then replaced, so the predictor's versions handle the Predictor tag
    // and forward every other tag to the saved ones.
    sp->vgetparent = tif->tif_tagmethods.vgetfield;
    tif->tif_tagmethods.vgetfield = PredictorVGetField;
    sp->vsetparent = tif->tif_tagmethods.vsetfield;
    tif->tif_tagmethods.vsetfield = PredictorVSetField;
    sp->printdir = tif->tif_tagmethods.printdir;
    tif->tif_tagmethods.printdir = PredictorPrintDir;

    sp->setupdecode = tif->tif_setupdecode;
    tif->tif_setupdecode = PredictorSetupDecode;
    sp->setupencode = tif->tif_setupencode;
    tif->tif_setupencode = PredictorSetupEncode;
    return 1;
}

int TIFFPredictorCleanup(TIFFHandle* tif) {
    TIFFPredictorState* sp = PredictorState(tif);
    assert(sp != 0);

    // Puts back the tag methods and set-up hooks saved at init.
    tif->tif_tagmethods.vgetfield = sp->vgetparent;
    tif->tif_tagmethods.vsetfield = sp->vsetparent;
    tif->tif_tagmethods.printdir = sp->printdir;
    tif->tif_setupdecode = sp->setupdecode;
    tif->tif_setupencode = sp->setupencode;
    return 1;
}
