// The defaulted get: the values the TIFF format implies for tags that hold
// none.
#include "tif_internal.h"

#include <cmath>

namespace {

// The white point handed out by the defaulted get (D50 chromaticity); kept
// writable because callers receive a plain float pointer.
float g_whitepoint[2];

const float kYCbCrCoefficients[3] = {0.299f, 0.587f, 0.114f};

// Number of TransferFunction tables the image needs: three when it has more
// than one colour channel, else one.
int TransferTableCount(const TIFFDirState* td) {
    return (static_cast<int>(td->td_samplesperpixel) - static_cast<int>(td->td_extrasamples)) > 1
               ? 3
               : 1;
}

void FreeTransferTables(TIFFDirState* td) {
    for (auto& table : td->td_transferfunction) {
        _TIFFFree(table);
        table = nullptr;
    }
    td->td_deftransfer = nullptr;
    td->td_deftransferbits = 0;
    td->td_deftransfercount = 0;
}

// Builds the default transfer function (a 2.2 power curve) into the
// directory.  Returns 0 after reporting when it cannot.
int BuildDefaultTransfer(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    static const char kNoSpace[] = "No space for \"TransferFunction\" tag";
    td->td_transferfunction[0] = td->td_transferfunction[1] = td->td_transferfunction[2] = nullptr;
    if (td->td_bitspersample >= 30) {
        TIFFReportClientError(tif->tif_clientdata, tif->tif_name, kNoSpace);
        return 0;
    }
    const tmsize_t n = static_cast<tmsize_t>(1) << td->td_bitspersample;
    const tmsize_t bytes = n * static_cast<tmsize_t>(sizeof(uint16_t));
    auto* tf = static_cast<uint16_t*>(_TIFFAlloc(bytes));
    if (tf == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, tif->tif_name, kNoSpace);
        return 0;
    }
    tf[0] = 0;
    for (tmsize_t i = 1; i < n; i++) {
        const double t = static_cast<double>(i) / static_cast<double>(n - 1);
        tf[i] = static_cast<uint16_t>(std::floor(65535.0 * std::pow(t, 2.2) + 0.5));
    }
    td->td_transferfunction[0] = tf;
    const int count = TransferTableCount(td);
    if (count > 1) {
        for (int k = 1; k < 3; k++) {
            auto* copy = static_cast<uint16_t*>(_TIFFAlloc(bytes));
            if (copy == nullptr) {
                FreeTransferTables(td);
                TIFFReportClientError(tif->tif_clientdata, tif->tif_name, kNoSpace);
                return 0;
            }
            _TIFFCopyBytes(copy, tf, bytes);
            td->td_transferfunction[k] = copy;
        }
    }
    td->td_deftransfer = tf;
    td->td_deftransferbits = td->td_bitspersample;
    td->td_deftransfercount = static_cast<uint16_t>(count);
    return 1;
}

// Tables left in the directory are reused only when this defaulted get built
// them for the current bits per sample and channel count; anything else (a
// stale build, or the tables of a TransferFunction that was unset) is
// replaced, so the caller always receives tables of 2^BitsPerSample entries.
int DefaultTransferTables(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_transferfunction[0] != nullptr && td->td_transferfunction[0] == td->td_deftransfer &&
        td->td_deftransferbits == td->td_bitspersample &&
        td->td_deftransfercount == TransferTableCount(td))
        return 1;
    FreeTransferTables(td);
    return BuildDefaultTransfer(tif);
}

int DefaultRefBlackWhite(TIFFDirState* td) {
    if (td->td_refblackwhite != nullptr) return 1;
    auto* rbw = static_cast<float*>(_TIFFAlloc(6 * static_cast<tmsize_t>(sizeof(float))));
    if (rbw == nullptr) return 0;
    if (td->td_photometric == PHOTOMETRIC_YCBCR) {
        const float v[6] = {0.0f, 255.0f, 128.0f, 255.0f, 128.0f, 255.0f};
        for (int i = 0; i < 6; i++) rbw[i] = v[i];
    } else {
        const float top = static_cast<float>(std::ldexp(1.0, td->td_bitspersample) - 1.0);
        for (int i = 0; i < 6; i += 2) {
            rbw[i] = 0.0f;
            rbw[i + 1] = top;
        }
    }
    td->td_refblackwhite = rbw;
    return 1;
}

// The built-in codecs that embed the predictor state at the start of their
// private block (LZW and the two Deflate numbers).
bool CodecHasPredictorState(TIFFHandle* tif) {
    const uint16_t scheme = tif->tif_dir.td_compression;
    if (tif->tif_data == nullptr) return false;
    if (scheme != COMPRESSION_LZW && scheme != COMPRESSION_ADOBE_DEFLATE &&
        scheme != COMPRESSION_DEFLATE)
        return false;
    TIFFCodecFound found;
    if (!_TIFFLookupCODEC(scheme, &found) || found.init == nullptr ||
        found.init == TIFFInitNotConfigured)
        return false;
    // A codec registered at run time under the same number keeps a state of
    // its own whose layout is unknown here.
    return found.builtin;
}

} // namespace

extern "C" {

int TIFFVGetFieldDefaulted(TIFFHandle* tif, uint32_t tag, va_list ap) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFVGetFieldDefaulted", 0);
    {
        va_list copy;
        va_copy(copy, ap);
        const int found = TIFFVGetField(tif, tag, copy);
        va_end(copy);
        if (found) return 1;
    }
    TIFFDirState* td = &tif->tif_dir;
    switch (tag) {
    // Tags whose unset value is the one the directory reset stored: the
    // built-in get reads them the same way, set or not.
    case TIFFTAG_SUBFILETYPE:
    case TIFFTAG_BITSPERSAMPLE:
    case TIFFTAG_THRESHHOLDING:
    case TIFFTAG_FILLORDER:
    case TIFFTAG_ORIENTATION:
    case TIFFTAG_SAMPLESPERPIXEL:
    case TIFFTAG_ROWSPERSTRIP:
    case TIFFTAG_MINSAMPLEVALUE:
    case TIFFTAG_MAXSAMPLEVALUE:
    case TIFFTAG_PLANARCONFIG:
    case TIFFTAG_RESOLUTIONUNIT:
    case TIFFTAG_EXTRASAMPLES:
    case TIFFTAG_SAMPLEFORMAT:
    case TIFFTAG_YCBCRSUBSAMPLING:
    case TIFFTAG_YCBCRPOSITIONING:
    case TIFFTAG_MATTEING:
    case TIFFTAG_IMAGEDEPTH:
    case TIFFTAG_TILEDEPTH: return _TIFFVGetField(tif, tag, ap);
    case TIFFTAG_TRANSFERFUNCTION:
        if (!DefaultTransferTables(tif)) return 0;
        *va_arg(ap, uint16_t**) = td->td_transferfunction[0];
        if (TransferTableCount(td) > 1) {
            *va_arg(ap, uint16_t**) = td->td_transferfunction[1];
            *va_arg(ap, uint16_t**) = td->td_transferfunction[2];
        }
        return 1;
    case TIFFTAG_PREDICTOR:
        // Without a codec that keeps a predictor state no prediction is
        // applied, which is what the value 1 says.
        *va_arg(ap, uint16_t*) =
            CodecHasPredictorState(tif)
                ? static_cast<uint16_t>(*reinterpret_cast<const int*>(tif->tif_data))
                : static_cast<uint16_t>(PREDICTOR_NONE);
        return 1;
    case TIFFTAG_WHITEPOINT:
        g_whitepoint[0] = 0.3457419f;
        g_whitepoint[1] = 0.3585604f;
        *va_arg(ap, float**) = g_whitepoint;
        return 1;
    case TIFFTAG_INKSET: *va_arg(ap, uint16_t*) = 1; return 1;
    case TIFFTAG_NUMBEROFINKS: *va_arg(ap, uint16_t*) = 4; return 1;
    case TIFFTAG_DOTRANGE:
        *va_arg(ap, uint16_t*) = 0;
        // 2^bps - 1 kept to 16 bits: all ones from 16 bits per sample up.
        *va_arg(ap, uint16_t*) = td->td_bitspersample >= 16
                                     ? static_cast<uint16_t>(0xFFFF)
                                     : static_cast<uint16_t>((1u << td->td_bitspersample) - 1);
        return 1;
    case TIFFTAG_YCBCRCOEFFICIENTS:
        // Callers pass a plain float pointer's address; they only read.
        *va_arg(ap, float**) = const_cast<float*>(kYCbCrCoefficients);
        return 1;
    case TIFFTAG_REFERENCEBLACKWHITE:
        if (!DefaultRefBlackWhite(td)) return 0;
        *va_arg(ap, float**) = td->td_refblackwhite;
        return 1;
    case TIFFTAG_DATATYPE:
        *va_arg(ap, uint16_t*) = static_cast<uint16_t>(td->td_sampleformat - 1);
        return 1;
    default: return 0;
    }
}

int TIFFGetFieldDefaulted(TIFFHandle* tif, uint32_t tag, ...) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetFieldDefaulted", 0);
    va_list ap;
    va_start(ap, tag);
    const int ok = TIFFVGetFieldDefaulted(tif, tag, ap);
    va_end(ap);
    return ok;
}

} // extern "C"
