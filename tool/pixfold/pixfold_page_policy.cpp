#include "pixfold_page_policy.h"

#include <cstring>

#include <unistd.h>

namespace pixfold {

namespace {

const char* const kChannelNames[4] = {"red", "green", "blue", "alpha"};

} // namespace

bool CheckMasks(const char* name, BmpPageInfo* info) {
    int c = 0;
    const BmpMaskStatus status = BmpClassifyMasks(info, &c);
    const unsigned long mask = info->masks[c];
    switch (status) {
    case BmpMaskStatus::Ok: return true;
    case BmpMaskStatus::AllZero:
        TIFFReportError(name, "Cannot process bit-field BMP file whose colour masks are all zero");
        break;
    case BmpMaskStatus::NotContiguous:
        TIFFReportError(name,
                        "Cannot process bit-field BMP file: the %s mask 0x%08lx is not "
                        "contiguous",
                        kChannelNames[c], mask);
        break;
    case BmpMaskStatus::OutsidePixel:
        TIFFReportError(name,
                        "Cannot process bit-field BMP file: the %s mask 0x%08lx does not "
                        "fit in %d-bit pixels",
                        kChannelNames[c], mask, info->bit_count);
        break;
    case BmpMaskStatus::Overlap:
        TIFFReportError(name,
                        "Cannot process bit-field BMP file: the %s mask 0x%08lx overlaps "
                        "another mask",
                        kChannelNames[c], mask);
        break;
    }
    return false;
}

void FitToJpeg(const char* name, BmpPageInfo* info, const PixfoldSettings& s, bool warn) {
    if (s.compression != COMPRESSION_JPEG) return;
    // Plain 16-bit pixels are the 5-5-5 bit fields: read as such, their
    // channels come out scaled to 8 bits like any other bit-field page's.
    if (info->bit_count == 16 && info->compression == 0) {
        if (warn)
            TIFFReportWarning(name, "JPEG compression keeps 8 bits per sample; the 5-bit "
                                    "channels are scaled to 8 bits");
        info->compression = BmpPageInfo::kBmpBitFields;
        info->masks[0] = 0x7C00;
        info->masks[1] = 0x03E0;
        info->masks[2] = 0x001F;
        info->masks[3] = 0;
        int which = 0;
        (void)BmpClassifyMasks(info, &which); // these masks are always fine
        return;
    }
    if (!info->bit_fields()) return;
    if (info->alpha) {
        if (warn)
            TIFFReportWarning(name, "JPEG compression keeps no alpha; the alpha channel is "
                                    "dropped");
        info->alpha = false;
        info->samples_per_pixel = 3;
    }
    if (info->bits_per_sample > 8) {
        if (warn)
            TIFFReportWarning(name, "JPEG compression keeps 8 bits per sample; the channels are "
                                    "scaled to 8 bits");
        info->bits_per_sample = 8;
    }
}

void FitPaletteToJpeg(const char* name, BmpPageInfo* info, PageResources* res,
                      const PixfoldSettings& s) {
    if (s.compression != COMPRESSION_JPEG || info->photometric != PHOTOMETRIC_PALETTE) return;
    const uint32_t entries = 1u << info->bit_count; // 1, 4 or 8 bits here
    bool gray = true;
    for (uint32_t i = 0; i < entries; ++i) {
        // Map entries are 8-bit values times 257.
        const uint8_t rgb[3] = {static_cast<uint8_t>(res->colormap.red[i] >> 8),
                                static_cast<uint8_t>(res->colormap.green[i] >> 8),
                                static_cast<uint8_t>(res->colormap.blue[i] >> 8)};
        std::memcpy(res->expand_colour[i], rgb, 3);
        gray = gray && rgb[0] == rgb[1] && rgb[1] == rgb[2];
    }
    TIFFReportWarning(name, gray ? "JPEG compression keeps no colour map; the palette page is "
                                   "written as 8-bit gray"
                                 : "JPEG compression keeps no colour map; the palette page is "
                                   "written as RGB");
    res->expand_bits = static_cast<unsigned>(info->bit_count);
    info->photometric = gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
    info->samples_per_pixel = gray ? 1 : 3;
    info->bits_per_sample = 8;
}

void FitToFax(BmpPageInfo* info, const BmpColorMap& map, const PixfoldSettings& s,
              uint8_t black[256]) {
    if (!IsFax(s.compression) || info->photometric != PHOTOMETRIC_PALETTE) return;
    const uint32_t entries = 1u << info->bit_count; // 1, 4 or 8 bits here
    for (uint32_t i = 0; i < entries; ++i) {
        const uint16_t r = map.red[i], g = map.green[i], b = map.blue[i];
        if (r == 0 && g == 0 && b == 0)
            black[i] = 1;
        else if (r == 0xffff && g == 0xffff && b == 0xffff)
            black[i] = 0;
        else
            return;
    }
    info->photometric = PHOTOMETRIC_MINISWHITE;
    info->bits_per_sample = 1;
}

bool ReadProfile(const char* name, const BmpPageInfo& info, PageResources* res) {
    if (info.header_size < 124) return true;
    if (info.color_space == kBmpProfileLinked) {
        TIFFReportWarning(name, "Linked colour profile ignored");
        return true;
    }
    if (info.color_space != kBmpProfileEmbedded) return true;
    if (info.profile_size == 0) {
        TIFFReportWarning(name, "Embedded colour profile is empty; ignored");
        return true;
    }
    const uint64_t at = 14 + static_cast<uint64_t>(info.profile_offset);
    if (at >= info.file_size || info.profile_size > info.file_size - at) {
        TIFFReportError(name,
                        "File is truncated; the embedded colour profile of %lu bytes at offset "
                        "%llu lies past the end of the file (%llu bytes)",
                        static_cast<unsigned long>(info.profile_size),
                        static_cast<unsigned long long>(at),
                        static_cast<unsigned long long>(info.file_size));
        return false;
    }
    if ((res->profile = AllocBytes(info.profile_size)) == nullptr) {
        TIFFReportError(name, "Can't allocate space for the colour profile");
        return false;
    }
    if (lseek(res->fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(-1) ||
        BmpReadFully(res->fd, res->profile, info.profile_size) !=
            static_cast<long long>(info.profile_size)) {
        TIFFReportError(name, "Cannot read the embedded colour profile");
        return false;
    }
    res->profile_size = info.profile_size;
    return true;
}

bool SetPageTags(TIFFHandle* tif, const char* name, const BmpPageInfo& info,
                 const PageResources& res, PixfoldSettings* s) {
    const BmpColorMap& cmap = res.colormap;
    bool ok = true;
    auto set = [&](int r) { ok = ok && r == 1; };

    if (s->compression == 0) s->compression = COMPRESSION_PACKBITS;
    uint16_t compression = s->compression;
    if (IsFax(compression) && !IsBilevel(info)) {
        // A batch may mix a colour cover with text pages: the cover is still
        // worth writing, losslessly.
        TIFFReportWarning(name, "not bilevel, written with PackBits");
        compression = COMPRESSION_PACKBITS;
    }

    uint16_t photometric = info.photometric;
    if (photometric == PHOTOMETRIC_RGB && compression == COMPRESSION_JPEG &&
        s->jpeg_color_mode == JPEGCOLORMODE_RGB)
        photometric = PHOTOMETRIC_YCBCR;

    set(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(info.width)));
    set(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, info.height));
    set(TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT));
    set(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(info.samples_per_pixel)));
    if (info.alpha) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        set(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra));
    }
    set(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<int>(info.bits_per_sample)));
    set(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG));
    set(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<int>(photometric)));
    const uint32_t request = static_cast<uint32_t>(s->rows_per_strip);
    set(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, request)));
    // Baseline readers need all three. Pixels per metre are pixels per
    // centimetre times 100, written as the exact fraction ppm/100 (left
    // unreduced, so the file shows the BMP's own number); a BMP that states
    // no density (or a nonsensical negative one) gets square pixels without
    // an absolute size.
    if (info.x_pixels_per_metre > 0 && info.y_pixels_per_metre > 0) {
        set(TIFFSetFieldRational(tif, TIFFTAG_XRESOLUTION,
                                 static_cast<uint32_t>(info.x_pixels_per_metre), 100));
        set(TIFFSetFieldRational(tif, TIFFTAG_YRESOLUTION,
                                 static_cast<uint32_t>(info.y_pixels_per_metre), 100));
        set(TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER));
    } else {
        set(TIFFSetFieldRational(tif, TIFFTAG_XRESOLUTION, 1, 1));
        set(TIFFSetFieldRational(tif, TIFFTAG_YRESOLUTION, 1, 1));
        set(TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE));
    }
    if (res.profile != nullptr)
        set(TIFFSetField(tif, TIFFTAG_ICCPROFILE, res.profile_size, res.profile));
    if (photometric == PHOTOMETRIC_PALETTE && cmap.red != nullptr && cmap.green != nullptr &&
        cmap.blue != nullptr)
        set(TIFFSetField(tif, TIFFTAG_COLORMAP, cmap.red, cmap.green, cmap.blue));
    const bool codec_set =
        TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<int>(compression)) == 1;
    ok = ok && codec_set;

    switch (compression) {
    case COMPRESSION_LZW:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ZSTD:
        if (s->predictor == PREDICTOR_HORIZONTAL && info.bits_per_sample != 8 &&
            info.bits_per_sample != 16 && info.bits_per_sample != 32) {
            // Differencing works on whole-byte samples only; such a page in
            // a batch is still worth writing, just without it.
            TIFFReportWarning(name,
                              "Horizontal differencing does not apply to %u-bit samples; "
                              "this page is written without a predictor",
                              static_cast<unsigned>(info.bits_per_sample));
        } else if (s->predictor != 0) {
            set(TIFFSetField(tif, TIFFTAG_PREDICTOR, static_cast<int>(s->predictor)));
        }
        break;
    case COMPRESSION_JPEG:
        set(TIFFSetField(tif, TIFF_JPEGQUALITY, s->jpeg_quality));
        set(TIFFSetField(tif, TIFF_JPEGCOLORMODE, s->jpeg_color_mode));
        // 2,2 is the format's default, but stating it lets readers that do
        // not apply defaults decode the page too.
        if (photometric == PHOTOMETRIC_YCBCR)
            set(TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2));
        // The rows per strip above came from the library's rule before the
        // codec was installed, and JPEG strips need a multiple of its block
        // height; without an explicit request, ask again now that the codec's
        // own rule is in place.
        if (codec_set && s->rows_per_strip < 1)
            set(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, request)));
        break;
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        // The codec registers its option tags when it is installed, so they
        // can only be set now; its strip rule (large strips) is asked for
        // again as for JPEG.
        if (compression == COMPRESSION_CCITTFAX3)
            set(TIFFSetField(tif, TIFFTAG_T4OPTIONS, s->t4_options));
        else
            set(TIFFSetField(tif, TIFFTAG_T6OPTIONS, uint32_t{0}));
        if (codec_set && s->rows_per_strip < 1)
            set(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, request)));
        break;
    default: break;
    }
    return ok;
}

} // namespace pixfold
