// Schemes 34676 (SGILog) and 34677 (SGILog24): the LogL and LogLuv
// encodings of Larson's paper "LogLuv encoding for full gamut, high dynamic
// range images" (1998), decoding only.
//
// What a page stores, pixel by pixel:
//   LogL (Photometric 32844), scheme 34676: 16 bits, a sign bit then a
//     15-bit log luminance Le; Y = 2^((Le + 0.5)/256 - 64), and 0 when Le
//     is 0.  The sign bit makes Y negative.
//   LogLuv (Photometric 32845), scheme 34676: 32 bits, the 16 bits of LogL
//     then 8-bit ue and ve; u' = (ue + 0.5)/410, v' = (ve + 0.5)/410.
//   LogLuv, scheme 34677: 24 bits, a 10-bit log luminance and a 14-bit
//     index into the paper's table of (u', v') cells.  That table is data
//     (the first u' and the cell count of each of its rows, read off the
//     spectral locus) which this library does not carry and cannot rebuild
//     exactly, so this scheme is refused at set-up rather than decoded
//     with a guessed table.
//
// Run-length form of scheme 34676.  Each row is coded on its own: its
// pixels' codes are split into byte planes, the most significant byte first
// (two planes for LogL, four for LogLuv), and each plane, all pixels of the
// row left to right, is coded as a run of control bytes:
//   c >= 128: a run; the next byte repeats (c - 128) + 2 times (2..129);
//   c <  128: c literal bytes follow (0 is allowed and adds nothing).
// A plane ends exactly at the row's width: a run or literal count that
// would go past it is damage, and so is a strip that ends first.
//
// What the decoder delivers is chosen by the pseudo-tag TIFF_SGILOGDATAFMT:
//   SGILOGDATAFMT_FLOAT (the default): 32-bit floats in host order, Y for
//     LogL, X Y Z for LogLuv;
//   SGILOGDATAFMT_8BIT: 8-bit gray for LogL, 8-bit RGB for LogLuv.  XYZ is
//     taken relative (Y 1 is white), turned into linear sRGB with the D65
//     matrix, clipped to [0, 1], put through the sRGB transfer curve (not a
//     plain 2.2 gamma) and rounded to 8 bits.  LogL gray is Y through the
//     same clip and curve.
// The directory's BitsPerSample, SampleFormat and SamplesPerPixel describe
// the data a writer handed over, not the stored codes, so once the
// directory is read they are made to describe what the decoder delivers
// (32-bit IEEE float or 8-bit unsigned; one sample for LogL, three for
// LogLuv), and change with the pseudo-tag.  TIFFGetField, TIFFScanlineSize,
// TIFFStripSize and TIFFTileSize then all agree with the bytes written.  The
// file's own values are kept by the codec and checked at decode set-up:
// the ones writers use (8, 16 or 32 bits, float only at 32; LogL one sample,
// LogLuv three, or one 32-bit integer sample holding the packed codes) are
// accepted, anything else is refused.  A directory written again (after an
// edit in update mode) gets the file's own fields back for the write
// (DirectoryAsStored), since its strips still hold the codes.
#include "tif_internal.h"
#include "tif_codec_state.h"

#include <cmath>

namespace {

// The most pixels one run-length byte pair can cover.
constexpr uint64_t kLongestRun = 129;

struct LogLuvState {
    int datafmt; // SGILOGDATAFMT_FLOAT or SGILOGDATAFMT_8BIT
    // The page as the file describes it, taken when the directory was read
    // (or at the first set-up of a handle that read none).
    bool taken;
    uint16_t photometric, bps, spp, format, planar;
    // Which of BitsPerSample, SamplesPerPixel and SampleFormat the directory
    // held (kBpsSet, ...), so a directory written again holds the same.
    uint8_t fields_set;
    // Per-row scratch: the codes of one row, and one delivered row for
    // requests that end inside a row.  Sized for the row's width, and only
    // after the strip is found to hold enough bytes for a row that wide.
    uint32_t* codes;
    uint64_t ncodes;
    uint8_t* row;
    uint64_t rowsize;
    uint32_t line; // the row being decoded, for messages
    TIFFVGetMethod vgetparent;
    TIFFVSetMethod vsetparent;
};

const TIFFFieldDef sgilogFields[] = {
    {TIFF_SGILOGDATAFMT, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, TIFF_SETGET_UNDEFINED, FIELD_IGNORE,
     1, 0, "", nullptr},
};

LogLuvState* State(TIFFHandle* tif) { return reinterpret_cast<LogLuvState*>(tif->tif_data); }

bool IsLogLuv(const LogLuvState* sp) { return sp->photometric == PHOTOMETRIC_LOGLUV; }

// ----------------------------------------------------------------------
// The page's description
// ----------------------------------------------------------------------

constexpr uint8_t kBpsSet = 1, kSppSet = 2, kFormatSet = 4;

void TakeLayout(TIFFHandle* tif, LogLuvState* sp) {
    const TIFFDirState* td = &tif->tif_dir;
    sp->fields_set = static_cast<uint8_t>((TIFFFieldSet(tif, FIELD_BITSPERSAMPLE) ? kBpsSet : 0) |
                                          (TIFFFieldSet(tif, FIELD_SAMPLESPERPIXEL) ? kSppSet : 0) |
                                          (TIFFFieldSet(tif, FIELD_SAMPLEFORMAT) ? kFormatSet : 0));
    sp->photometric = td->td_photometric;
    sp->bps = td->td_bitspersample;
    sp->spp = td->td_samplesperpixel;
    sp->format = td->td_sampleformat;
    sp->planar = td->td_planarconfig;
    sp->taken = true;
}

bool IntegerFormat(uint16_t format, bool is_signed_ok) {
    return format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID ||
           (is_signed_ok && format == SAMPLEFORMAT_INT);
}

// Whether the file's BitsPerSample and SampleFormat name a data format a
// writer hands over for this photometric and sample count.
bool SamplesDescribed(const LogLuvState* sp) {
    if (sp->spp == 1 && IsLogLuv(sp)) return sp->bps == 32 && IntegerFormat(sp->format, false);
    switch (sp->bps) {
    case 32: return sp->format == SAMPLEFORMAT_IEEEFP;
    case 16: return IntegerFormat(sp->format, true);
    case 8: return IntegerFormat(sp->format, false);
    default: return false;
    }
}

// The file's layout checked; 0 after one message naming the cause.
bool CheckLayout(TIFFHandle* tif, const LogLuvState* sp, const char* module) {
    if (tif->tif_dir.td_compression == COMPRESSION_SGILOG24) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: SGILog24 (24-bit LogLuv) decoding is not supported: the "
                              "paper's table of uv cells is not built in",
                              _TIFFFileName(tif));
        return false;
    }
    if (sp->photometric != PHOTOMETRIC_LOGL && sp->photometric != PHOTOMETRIC_LOGLUV) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: SGILog compression codes Photometric LogL (32844) or LogLuv "
                              "(32845), not %u",
                              _TIFFFileName(tif), static_cast<unsigned>(sp->photometric));
        return false;
    }
    const char* kind = IsLogLuv(sp) ? "LogLuv" : "LogL";
    const bool spp_ok = IsLogLuv(sp) ? (sp->spp == 3 || sp->spp == 1) : sp->spp == 1;
    if (!spp_ok) {
        TIFFReportClientError(
            tif->tif_clientdata, module, "%s: SGILog %s pages have %s, not SamplesPerPixel %u",
            _TIFFFileName(tif), kind,
            IsLogLuv(sp) ? "three samples (or one packed 32-bit sample)" : "one sample",
            static_cast<unsigned>(sp->spp));
        return false;
    }
    if (!SamplesDescribed(sp)) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: SGILog %s pages cannot have BitsPerSample %u with "
                              "SampleFormat %u",
                              _TIFFFileName(tif), kind, static_cast<unsigned>(sp->bps),
                              static_cast<unsigned>(sp->format));
        return false;
    }
    if (sp->spp > 1 && sp->planar != PLANARCONFIG_CONTIG) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: SGILog pages are stored pixel by pixel, not as separate "
                              "planes",
                              _TIFFFileName(tif));
        return false;
    }
    return true;
}

// Silent form of the check, for deciding whether the directory's fields
// may be made to describe the delivered data.
bool LayoutUsable(TIFFHandle* tif, const LogLuvState* sp) {
    const bool spp_ok = IsLogLuv(sp) ? (sp->spp == 3 || sp->spp == 1) : sp->spp == 1;
    return tif->tif_dir.td_compression == COMPRESSION_SGILOG &&
           (sp->photometric == PHOTOMETRIC_LOGL || sp->photometric == PHOTOMETRIC_LOGLUV) &&
           spp_ok && SamplesDescribed(sp) && (sp->spp == 1 || sp->planar == PLANARCONFIG_CONTIG);
}

// Bytes of one delivered pixel.
uint32_t PixelBytes(const LogLuvState* sp) {
    const uint32_t samples = IsLogLuv(sp) ? 3 : 1;
    return sp->datafmt == SGILOGDATAFMT_8BIT ? samples : 4 * samples;
}

// The directory's sample fields made to describe the delivered data, and
// the sizes the reader keeps brought up to date.  Pages the codec refuses
// keep the file's fields.
void DescribeDelivered(TIFFHandle* tif, LogLuvState* sp) {
    if (!sp->taken || !LayoutUsable(tif, sp)) return;
    TIFFDirState* td = &tif->tif_dir;
    const bool eight = sp->datafmt == SGILOGDATAFMT_8BIT;
    td->td_bitspersample = eight ? 8 : 32;
    td->td_sampleformat = eight ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_IEEEFP;
    td->td_samplesperpixel = IsLogLuv(sp) ? 3 : 1;
    TIFFSetFieldBit(tif, FIELD_BITSPERSAMPLE);
    TIFFSetFieldBit(tif, FIELD_SAMPLEFORMAT);
    TIFFSetFieldBit(tif, FIELD_SAMPLESPERPIXEL);
    // The decoder writes host-order floats: nothing is to be swapped after.
    tif->tif_postdecode = _TIFFNoPostDecode;
    if (tif->tif_tilesize > 0)
        tif->tif_tilesize = isTiled(tif) ? TIFFTileSize(tif) : static_cast<tmsize_t>(-1);
    if (tif->tif_scanlinesize > 0) tif->tif_scanlinesize = TIFFScanlineSize(tif);
}

// The directory writer's question: while the entries are written the
// fields are the file's (the stored codes are what the strips hold; a
// directory describing floats over them could not be decoded again), and
// after it they describe the delivered data once more.
void DirectoryAsStored(TIFFHandle* tif, int as_stored) {
    LogLuvState* sp = State(tif);
    if (sp == nullptr || !sp->taken || !LayoutUsable(tif, sp)) return;
    if (!as_stored) {
        DescribeDelivered(tif, sp);
        return;
    }
    TIFFDirState* td = &tif->tif_dir;
    td->td_bitspersample = sp->bps;
    td->td_samplesperpixel = sp->spp;
    td->td_sampleformat = sp->format;
    const auto keep = [&](int bit, uint8_t set) {
        if (sp->fields_set & set)
            TIFFSetFieldBit(tif, bit);
        else
            TIFFClrFieldBit(tif, bit);
    };
    keep(FIELD_BITSPERSAMPLE, kBpsSet);
    keep(FIELD_SAMPLESPERPIXEL, kSppSet);
    keep(FIELD_SAMPLEFORMAT, kFormatSet);
}

// ----------------------------------------------------------------------
// Codes to delivered values
// ----------------------------------------------------------------------

// Y of a 15-bit log luminance with its sign bit (bit 15).
double LogL16ToY(uint32_t code) {
    const uint32_t le = code & 0x7FFF;
    if (le == 0) return 0.0;
    const double y = std::exp2((le + 0.5) / 256.0 - 64.0);
    return (code & 0x8000) ? -y : y;
}

// X Y Z of a 32-bit LogLuv code.
void LogLuv32ToXYZ(uint32_t code, double xyz[3]) {
    const double y = LogL16ToY(code >> 16);
    if (y == 0.0) {
        xyz[0] = xyz[1] = xyz[2] = 0.0;
        return;
    }
    const double u = (((code >> 8) & 0xFF) + 0.5) / 410.0;
    const double v = ((code & 0xFF) + 0.5) / 410.0;
    // x = 9u'/(6u' - 16v' + 12), y = 4v'/(6u' - 16v' + 12), so X = Y x/y and
    // Z = Y (1 - x - y)/y reduce to these; v' is never 0.
    xyz[0] = y * 9.0 * u / (4.0 * v);
    xyz[1] = y;
    xyz[2] = y * (12.0 - 3.0 * u - 20.0 * v) / (4.0 * v);
}

uint8_t ToSRGB8(double linear) {
    if (!(linear > 0.0)) return 0; // also NaN
    if (linear >= 1.0) return 255;
    const double c =
        linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::floor(c * 255.0 + 0.5));
}

void XYZToRGB8(const double xyz[3], uint8_t* out) {
    const double x = xyz[0], y = xyz[1], z = xyz[2];
    out[0] = ToSRGB8(3.2404542 * x - 1.5371385 * y - 0.4985314 * z);
    out[1] = ToSRGB8(-0.9692660 * x + 1.8760108 * y + 0.0415560 * z);
    out[2] = ToSRGB8(0.0556434 * x - 0.2040259 * y + 1.0572252 * z);
}

// One row of codes written as the data format asks.
void Deliver(const LogLuvState* sp, const uint32_t* codes, uint64_t n, uint8_t* out) {
    const bool eight = sp->datafmt == SGILOGDATAFMT_8BIT;
    if (!IsLogLuv(sp)) {
        for (uint64_t i = 0; i < n; i++) {
            const double y = LogL16ToY(codes[i]);
            if (eight) {
                out[i] = ToSRGB8(y);
            } else {
                const float f = static_cast<float>(y);
                memcpy(out + 4 * i, &f, 4);
            }
        }
        return;
    }
    for (uint64_t i = 0; i < n; i++) {
        double xyz[3];
        LogLuv32ToXYZ(codes[i], xyz);
        if (eight) {
            XYZToRGB8(xyz, out + 3 * i);
        } else {
            const float f[3] = {static_cast<float>(xyz[0]), static_cast<float>(xyz[1]),
                                static_cast<float>(xyz[2])};
            memcpy(out + 12 * i, f, 12);
        }
    }
}

// ----------------------------------------------------------------------
// Decoder
// ----------------------------------------------------------------------

uint32_t RowWidth(const TIFFHandle* tif) {
    return isTiled(tif) ? tif->tif_dir.td_tilewidth : tif->tif_dir.td_imagewidth;
}

int Planes(const LogLuvState* sp) { return IsLogLuv(sp) ? 4 : 2; }

// Scratch for rows of n pixels, once the strip's remaining bytes could hold
// such a row at all: every plane needs a control byte pair per 129 pixels,
// so a hostile width costs nothing beyond the bytes the file holds.
bool Scratch(TIFFHandle* tif, LogLuvState* sp, uint64_t n, const char* module) {
    const uint64_t least = uint64_t(Planes(sp)) * 2 * ((n + kLongestRun - 1) / kLongestRun);
    const uint64_t left = tif->tif_rawcount > 0 ? static_cast<uint64_t>(tif->tif_rawcount) : 0;
    if (left < least) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Not enough data at scanline %lu: a row of %llu pixels needs at "
                              "least %llu bytes, %llu are left",
                              _TIFFFileName(tif), static_cast<unsigned long>(sp->line),
                              static_cast<unsigned long long>(n),
                              static_cast<unsigned long long>(least),
                              static_cast<unsigned long long>(left));
        return false;
    }
    if (sp->ncodes < n) {
        void* p = _TIFFCheckRealloc(tif, sp->codes, static_cast<tmsize_t>(n), sizeof(uint32_t),
                                    "SGILog row codes");
        if (p == nullptr) return false;
        sp->codes = static_cast<uint32_t*>(p);
        sp->ncodes = n;
    }
    return true;
}

// One row of n pixels decoded from the stored bytes into sp->codes.
bool DecodeCodes(TIFFHandle* tif, LogLuvState* sp, uint64_t n, const char* module) {
    if (!Scratch(tif, sp, n, module)) return false;
    uint32_t* codes = sp->codes;
    memset(codes, 0, n * sizeof(uint32_t));
    const uint8_t* p = tif->tif_rawpos;
    uint64_t left = tif->tif_rawcount > 0 ? static_cast<uint64_t>(tif->tif_rawcount) : 0;
    const int planes = Planes(sp);
    const auto row = static_cast<unsigned long>(sp->line);
    for (int plane = 0; plane < planes; plane++) {
        const unsigned shift = 8u * static_cast<unsigned>(planes - 1 - plane);
        uint64_t i = 0;
        while (i < n) {
            if (left == 0) {
                TIFFReportClientError(tif->tif_clientdata, module,
                                      "%s: Not enough data at scanline %lu: byte plane %d ends "
                                      "at pixel %llu of %llu",
                                      _TIFFFileName(tif), row, plane,
                                      static_cast<unsigned long long>(i),
                                      static_cast<unsigned long long>(n));
                return false;
            }
            const uint8_t c = *p++;
            left--;
            if (c & 0x80) {
                const uint64_t count = (c & 0x7Fu) + 2;
                if (count > n - i) {
                    TIFFReportClientError(tif->tif_clientdata, module,
                                          "%s: A run of %llu bytes at pixel %llu overruns "
                                          "scanline %lu of %llu pixels (byte plane %d)",
                                          _TIFFFileName(tif),
                                          static_cast<unsigned long long>(count),
                                          static_cast<unsigned long long>(i), row,
                                          static_cast<unsigned long long>(n), plane);
                    return false;
                }
                if (left == 0) {
                    TIFFReportClientError(tif->tif_clientdata, module,
                                          "%s: Not enough data at scanline %lu: the run at "
                                          "pixel %llu has no byte to repeat (byte plane %d)",
                                          _TIFFFileName(tif), row,
                                          static_cast<unsigned long long>(i), plane);
                    return false;
                }
                const uint32_t b = uint32_t{*p++} << shift;
                left--;
                for (uint64_t k = 0; k < count; k++) codes[i++] |= b;
            } else {
                const uint64_t count = c;
                if (count > n - i) {
                    TIFFReportClientError(tif->tif_clientdata, module,
                                          "%s: %llu literal bytes at pixel %llu overrun "
                                          "scanline %lu of %llu pixels (byte plane %d)",
                                          _TIFFFileName(tif),
                                          static_cast<unsigned long long>(count),
                                          static_cast<unsigned long long>(i), row,
                                          static_cast<unsigned long long>(n), plane);
                    return false;
                }
                if (count > left) {
                    TIFFReportClientError(tif->tif_clientdata, module,
                                          "%s: Not enough data at scanline %lu: %llu literal "
                                          "bytes at pixel %llu, %llu left (byte plane %d)",
                                          _TIFFFileName(tif), row,
                                          static_cast<unsigned long long>(count),
                                          static_cast<unsigned long long>(i),
                                          static_cast<unsigned long long>(left), plane);
                    return false;
                }
                for (uint64_t k = 0; k < count; k++) codes[i++] |= uint32_t{*p++} << shift;
                left -= count;
            }
        }
    }
    tif->tif_rawcount -= static_cast<tmsize_t>(static_cast<uint64_t>(p - tif->tif_rawpos));
    tif->tif_rawpos = const_cast<uint8_t*>(p);
    sp->line++;
    return true;
}

int SetupDecode(TIFFHandle* tif) {
    static const char module[] = "SGILogSetupDecode";
    LogLuvState* sp = State(tif);
    if (sp == nullptr) return 0;
    if (!sp->taken) {
        TakeLayout(tif, sp);
        DescribeDelivered(tif, sp);
    }
    return CheckLayout(tif, sp, module) ? 1 : 0;
}

int PreDecode(TIFFHandle* tif, uint16_t) {
    LogLuvState* sp = State(tif);
    if (sp == nullptr) return 0;
    sp->line = tif->tif_row;
    tif->tif_postdecode = _TIFFNoPostDecode;
    return 1;
}

// Rows, strips and tiles: whole rows are delivered straight into the
// caller's buffer; a request that ends inside a row gets the row's first
// bytes through the scratch row.
int Decode(TIFFHandle* tif, uint8_t* op, tmsize_t occ, uint16_t) {
    static const char module[] = "SGILogDecode";
    LogLuvState* sp = State(tif);
    if (sp == nullptr || occ < 0) return 0;
    const uint64_t n = RowWidth(tif);
    const uint64_t rowbytes = n * PixelBytes(sp);
    if (rowbytes == 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Rows of %llu pixels",
                              _TIFFFileName(tif), static_cast<unsigned long long>(n));
        return 0;
    }
    auto left = static_cast<uint64_t>(occ);
    while (left >= rowbytes) {
        if (!DecodeCodes(tif, sp, n, module)) return 0;
        Deliver(sp, sp->codes, n, op);
        op += rowbytes;
        left -= rowbytes;
    }
    if (left == 0) return 1;
    if (!DecodeCodes(tif, sp, n, module)) return 0;
    if (sp->rowsize < rowbytes) {
        void* p = _TIFFCheckRealloc(tif, sp->row, static_cast<tmsize_t>(rowbytes), 1, "SGILog row");
        if (p == nullptr) return 0;
        sp->row = static_cast<uint8_t*>(p);
        sp->rowsize = rowbytes;
    }
    Deliver(sp, sp->codes, n, sp->row);
    memcpy(op, sp->row, left);
    return 1;
}

// Rows skipped to reach a later row of the strip are decoded and dropped.
int Seek(TIFFHandle* tif, uint32_t nrows) {
    static const char module[] = "SGILogSeek";
    LogLuvState* sp = State(tif);
    if (sp == nullptr) return 0;
    const uint64_t n = RowWidth(tif);
    for (uint32_t r = 0; r < nrows; r++)
        if (!DecodeCodes(tif, sp, n, module)) return 0;
    return 1;
}

int FixupTags(TIFFHandle* tif) {
    LogLuvState* sp = State(tif);
    if (sp == nullptr) return 1;
    TakeLayout(tif, sp);
    DescribeDelivered(tif, sp);
    return 1;
}

int SetupEncode(TIFFHandle* tif) {
    TIFFReportClientError(tif->tif_clientdata, "SGILogSetupEncode",
                          "%s: SGILog encoding is not supported; the codec only decodes",
                          _TIFFFileName(tif));
    return 0;
}

// ----------------------------------------------------------------------
// Tag methods and cleanup
// ----------------------------------------------------------------------

int VSetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    LogLuvState* sp = State(tif);
    if (tag != TIFF_SGILOGDATAFMT) return (*sp->vsetparent)(tif, tag, ap);
    const int fmt = va_arg(ap, int);
    if (fmt != SGILOGDATAFMT_FLOAT && fmt != SGILOGDATAFMT_8BIT) {
        TIFFReportClientError(tif->tif_clientdata, "SGILogVSetField",
                              "%s: SGILog data format %d is not supported (0 float, 3 8-bit)",
                              _TIFFFileName(tif), fmt);
        return 0;
    }
    sp->datafmt = fmt;
    DescribeDelivered(tif, sp);
    return 1;
}

int VGetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    LogLuvState* sp = State(tif);
    if (tag == TIFF_SGILOGDATAFMT) {
        *va_arg(ap, int*) = sp->datafmt;
        return 1;
    }
    return (*sp->vgetparent)(tif, tag, ap);
}

void Cleanup(TIFFHandle* tif) {
    LogLuvState* sp = State(tif);
    assert(sp != nullptr);
    _TIFFUnchainTagMethods(tif, sp);
    if (sp->codes != nullptr) _TIFFFree(sp->codes);
    if (sp->row != nullptr) _TIFFFree(sp->row);
    _TIFFFree(sp);
    tif->tif_data = nullptr;
    _TIFFSetDefaultCodecHooks(tif);
}

// The RGBA reader takes LogL and LogLuv pages as 8-bit gray and RGB
// (SGILOGDATAFMT_8BIT), whatever data format the handle is set to otherwise.
int RGBATo8Bit(TIFFHandle* tif, int* saved) {
    return TIFFGetField(tif, TIFF_SGILOGDATAFMT, saved) && *saved != SGILOGDATAFMT_8BIT &&
           TIFFSetField(tif, TIFF_SGILOGDATAFMT, SGILOGDATAFMT_8BIT);
}

void RGBARestore(TIFFHandle* tif, int saved) { TIFFSetField(tif, TIFF_SGILOGDATAFMT, saved); }

constexpr TIFFCodecTraits kSGILogTraits{.rgba_log = true,
                                        .rgba_to_8bit = RGBATo8Bit,
                                        .rgba_restore = RGBARestore,
                                        .directory_as_stored = DirectoryAsStored};
// Scheme 34677 is refused at set-up (see the top of the file).
constexpr TIFFCodecTraits kSGILog24Traits{.rgba_log = true,
                                          .rgba_log_refusal =
                                              "Compression 34677 (SGILog24) cannot be decoded",
                                          .rgba_to_8bit = RGBATo8Bit,
                                          .rgba_restore = RGBARestore};

} // namespace

int TIFFInitSGILog(TIFFHandle* tif, int scheme) {
    static const char module[] = "TIFFInitSGILog";
    assert(scheme == COMPRESSION_SGILOG || scheme == COMPRESSION_SGILOG24);
    if (!_TIFFMergeFields(tif, sgilogFields, sizeof sgilogFields / sizeof sgilogFields[0])) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Merging SGILog codec-specific tags failed");
        return 0;
    }
    auto* sp = static_cast<LogLuvState*>(_TIFFAlloc(sizeof(LogLuvState)));
    if (sp == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "No space for SGILog state block");
        return 0;
    }
    _TIFFFillBytes(sp, 0, sizeof(LogLuvState));
    tif->tif_data = reinterpret_cast<uint8_t*>(sp);
    sp->datafmt = SGILOGDATAFMT_FLOAT;
    _TIFFChainTagMethods(tif, sp, VGetField, VSetField);

    tif->tif_fixuptags = FixupTags;
    tif->tif_setupdecode = SetupDecode;
    tif->tif_predecode = PreDecode;
    tif->tif_decoderow = Decode;
    tif->tif_decodestrip = Decode;
    tif->tif_decodetile = Decode;
    tif->tif_seek = Seek;
    tif->tif_setupencode = SetupEncode;
    tif->tif_cleanup = Cleanup;
    tif->tif_traits = scheme == COMPRESSION_SGILOG24 ? &kSGILog24Traits : &kSGILogTraits;
    return 1;
}
