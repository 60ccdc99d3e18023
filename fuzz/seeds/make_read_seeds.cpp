// Writes the seed corpora of the read_* fuzz targets with the library's own
// writer: small pages of every layout the reader handles (strips and
// tiles, contiguous and separate planes, both byte orders, BigTIFF, fill
// order 2, predictors, JPEG with tables, gray and YCbCr), each into the
// corpus of the target for its compression.
//
// usage: make_read_seeds CORPUSDIR   (writes CORPUSDIR/read_<family>/...)
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tessera.h"

namespace {

// Fields fill in order: none_gray is compression 1, 13 by 9, 8 bits, one sample, photometric 1,
// planar 1, 4 rows per strip, no tiles, no predictor, format 1 and fill order 1; the last four
// fields take their defaults when a row stops early.
struct Seed {
    const char* family;
    const char* name;
    const char* mode;
    uint16_t compression;
    uint32_t width, length;
    uint16_t bits, spp, photometric, planar;
    uint32_t rps, tile; // tile > 0: tiled, square tiles
    int predictor;
    uint16_t format;
    uint16_t fillorder;
    uint32_t t4options = 0; // Group 3 pages
    int faxmode = 0;
    uint16_t extra = 0; // ExtraSamples of the last sample (0: none)
    uint16_t orientation = 1;
};

// family picks the corpus directory read_<family>, so each seed lands with the target for its
// compression; g3_2d_rtc adds t4options 5 and faxmode 1, and none_cmyka_sep adds extra sample 2
// and orientation 3.
const Seed kSeeds[] = {
    {"raw", "none_gray", "wl", 1, 13, 9, 8, 1, 1, 1, 4, 0, 0, 1, 1},
    {"raw", "none_rgb_be_sep", "wb", 1, 11, 6, 16, 3, 2, 2, 3, 0, 0, 1, 1},
    {"raw", "none_tiled_bigtiff", "wl8", 1, 40, 20, 8, 1, 1, 1, 0, 16, 0, 1, 1},
    {"raw", "packbits_rgb", "wl", 32773, 13, 9, 8, 3, 2, 1, 4, 0, 0, 1, 1},
    {"raw", "packbits_bilevel_fill2", "wl", 32773, 21, 7, 1, 1, 1, 1, 3, 0, 0, 1, 2},
    {"lzw", "lzw_gray", "wl", 5, 13, 9, 8, 1, 1, 1, 4, 0, 0, 1, 1},
    {"lzw", "lzw_pred_16_be", "wb", 5, 12, 8, 16, 2, 1, 1, 4, 0, 2, 1, 1},
    {"lzw", "lzw_tiled_sep", "wl", 5, 40, 20, 8, 3, 2, 2, 0, 16, 0, 1, 1},
    {"deflate", "zip_pred_rgb", "wl", 32946, 13, 9, 8, 3, 2, 1, 4, 0, 2, 1, 1},
    {"deflate", "zip_float_pred_be", "wb", 32946, 9, 5, 32, 1, 1, 1, 2, 0, 3, 3, 1},
    {"deflate", "adobe_tiled_pred32", "wl", 8, 40, 20, 32, 1, 1, 1, 0, 16, 2, 1, 1},
    {"zstd", "zstd_gray", "wl", 50000, 13, 9, 8, 1, 1, 1, 4, 0, 0, 1, 1},
    {"zstd", "zstd_pred_rgb_sep", "wb", 50000, 13, 9, 16, 3, 2, 2, 4, 0, 2, 1, 1},
    {"zstd", "zstd_float_pred_tiled", "wl", 50000, 40, 20, 32, 1, 1, 1, 0, 16, 3, 3, 1},
    {"jpeg", "jpeg_gray", "wl", 7, 24, 20, 8, 1, 1, 1, 8, 0, 0, 1, 1},
    {"jpeg", "jpeg_ycbcr", "wl", 7, 37, 20, 8, 3, 6, 1, 16, 0, 0, 1, 1},
    {"jpeg", "jpeg_rgb_tiled", "wb", 7, 40, 20, 8, 3, 2, 1, 0, 16, 0, 1, 1},
    {"fax", "g4_minwhite", "wl", 4, 45, 9, 1, 1, 0, 1, 9, 0, 0, 1, 1},
    {"fax", "g4_minblack_fill2_eofb", "wb", 4, 33, 8, 1, 1, 1, 1, 3, 0, 0, 1, 2, 0, 1},
    {"fax", "g4_tiled", "wl", 4, 40, 20, 1, 1, 0, 1, 0, 16, 0, 1, 1},
    {"fax", "g3_1d_fill", "wl", 3, 45, 9, 1, 1, 0, 1, 9, 0, 0, 1, 1, 4},
    {"fax", "g3_2d_rtc", "wl", 3, 45, 9, 1, 1, 0, 1, 4, 0, 0, 1, 1, 5, 1},
    {"fax", "g3_2d_noeol", "wb", 3, 21, 6, 1, 1, 0, 1, 6, 0, 0, 1, 1, 1, 2},
    {"fax", "rle", "wl", 2, 45, 9, 1, 1, 0, 1, 9, 0, 0, 1, 1},
    {"fax", "rlew", "wl", 32771, 45, 9, 1, 1, 0, 1, 5, 0, 0, 1, 1},
    // Layouts the RGBA reader converts in ways of their own.
    {"raw", "none_palette4_rot", "wl", 1, 13, 9, 4, 1, 3, 1, 4, 0, 0, 1, 1, 0, 0, 0, 6},
    {"raw", "none_cmyka_sep", "wb", 1, 11, 6, 8, 5, 5, 2, 3, 0, 0, 1, 1, 0, 0, 2, 3},
    {"raw", "none_rgba16_assoc_rot", "wl", 1, 9, 7, 16, 4, 2, 1, 4, 0, 0, 1, 1, 0, 0, 1, 7},
    {"raw", "none_ycbcr_sub22", "wl", 1, 13, 9, 8, 3, 6, 1, 4, 0, 0, 1, 1},
    {"raw", "none_lab", "wl", 1, 7, 5, 8, 3, 8, 1, 5, 0, 0, 1, 1},
    {"raw", "none_gray12_minwhite", "wb", 1, 13, 9, 12, 1, 0, 1, 4, 0, 0, 1, 1},
};

// Writes one page: fields, then pixel data, then the directory. The file is closed on every path
// once opened, and any failed step makes the result false.
bool WriteSeed(const Seed& s, const std::string& path) {
    TIFFHandle* tif = TIFFOpen(path.c_str(), s.mode);
    if (tif == nullptr) return false;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.length) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int(s.bits)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, int(s.spp)) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, int(s.photometric)) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, int(s.planar)) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, int(s.compression)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, int(s.format)) &&
              TIFFSetField(tif, TIFFTAG_FILLORDER, int(s.fillorder));
    // Predictor, fax mode, extra samples and orientation are set only when they differ from the
    // table's 0 or 1 defaults.
    if (s.predictor) ok = ok && TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor);
    // T4 options go only on Group 3 pages; other fax seeds leave t4options 0.
    if (s.compression == COMPRESSION_CCITTFAX3)
        ok = ok && TIFFSetField(tif, TIFFTAG_T4OPTIONS, s.t4options);
    if (s.faxmode) ok = ok && TIFFSetField(tif, TIFF_FAXMODE, s.faxmode);
    // YCbCr stored without JPEG gets no conversion, so its data is written already subsampled
    // below; with JPEG the codec takes RGB rows.
    const bool raw_ycbcr = s.photometric == 6 && s.compression != COMPRESSION_JPEG;
    if (s.photometric == 6) {
        // Every YCbCr seed uses 2 by 2 subsampling.
        ok = ok && TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
        if (!raw_ycbcr) ok = ok && TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (s.photometric == 3) {
        // Three channels of 1 << bits entries each, 16 per channel and 48 in all for the 4-bit
        // palette seed; the cast keeps the low 16 bits of i * 4099, so the channels differ.
        std::vector<uint16_t> map(size_t{3} << s.bits);
        for (size_t i = 0; i < map.size(); i++) map[i] = uint16_t(i * 4099);
        const size_t n = size_t{1} << s.bits;
        ok = ok &&
             TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    if (s.extra) ok = ok && TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &s.extra);
    if (s.orientation != 1) ok = ok && TIFFSetField(tif, TIFFTAG_ORIENTATION, int(s.orientation));
    // A seed is tiled or striped, never both; rps is ignored when tile is set.
    if (s.tile)
        ok = ok && TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile) &&
             TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
    else
        ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rps);
    // Separate planes write each sample as its own one-sample plane, so none_rgb_be_sep writes 3
    // planes; contiguous pages write one plane of spp samples.
    const uint16_t planes = s.planar == 2 ? s.spp : 1;
    const uint16_t per = s.planar == 2 ? 1 : s.spp;
    // RGB input for YCbCr pages: the codec converts.
    const uint16_t in_per = s.photometric == 6 ? 3 : per;
    if (ok && raw_ycbcr) {
        // Subsampled blocks are written strip by strip as they are stored.
        const tmsize_t n = TIFFStripSize(tif);
        // A size of 0 or less gives an empty buffer.
        std::vector<uint8_t> t(size_t(n > 0 ? n : 0));
        for (uint32_t i = 0; ok && i < TIFFNumberOfStrips(tif); i++) {
            for (size_t k = 0; k < t.size(); k++) t[k] = uint8_t(k * 5 + i * 11);
            // The last strip may be short: none_ycbcr_sub22 has 9 rows at 4 per strip, so its
            // strips hold 4, 4 and 1 rows, and TIFFVStripSize gives the stored size for that
            // count.
            const uint32_t rows = std::min(s.rps, s.length - i * s.rps);
            const tmsize_t size = TIFFVStripSize(tif, rows);
            ok = TIFFWriteEncodedStrip(tif, i, t.data(), size) == size;
        }
    } else if (ok && s.tile) {
        const tmsize_t n = TIFFTileSize(tif);
        std::vector<uint8_t> t(size_t(n > 0 ? n : 0));
        // After a failure the loop keeps going, but ok && skips every further write.
        for (uint32_t i = 0; i < TIFFNumberOfTiles(tif); i++) {
            for (size_t k = 0; k < t.size(); k++) t[k] = uint8_t(k * 7 + i * 3);
            ok = ok && TIFFWriteEncodedTile(tif, i, t.data(), n) == n;
        }
    } else if (ok) {
        // Row bytes round up: jpeg_ycbcr is 37 * 3 * 8 bits = 111 bytes, and none_gray12_minwhite
        // is 13 * 12 = 156 bits, so 20 bytes.
        std::vector<uint8_t> row((size_t(s.width) * in_per * s.bits + 7) / 8);
        // Each plane is written top to bottom before the next plane starts.
        for (uint16_t p = 0; p < planes; p++)
            for (uint32_t r = 0; r < s.length; r++) {
                for (size_t k = 0; k < row.size(); k++) row[k] = uint8_t(k / 2 + r * 5 + p);
                // Float seeds overwrite each whole 4-byte group with a float in host byte order,
                // for example 2.0 at k = 8 of row 0; a trailing partial group keeps its integer
                // bytes.
                if (s.format == 3)
                    for (size_t k = 0; k + 4 <= row.size(); k += 4) {
                        const float f = float(k) * 0.25f - float(r);
                        std::memcpy(&row[k], &f, 4);
                    }
                ok = ok && TIFFWriteScanline(tif, row.data(), r, p) == 1;
            }
    }
    // The directory is written only if every earlier step succeeded.
    ok = ok && TIFFWriteDirectory(tif);
    TIFFCloseFile(tif);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_read_seeds CORPUSDIR\n");
        return 2;
    }
    int failed = 0;
    for (const Seed& s : kSeeds) {
        const std::string dir = std::string(argv[1]) + "/read_" + s.family;
        // The result is ignored, so an existing directory is fine; a directory that cannot be made
        // shows up as a failed seed.
        mkdir(dir.c_str(), 0777);
        const std::string path = dir + "/" + s.name + ".tif";
        // A failure is reported and remembered, and the remaining seeds are still written.
        if (!WriteSeed(s, path)) {
            std::fprintf(stderr, "make_read_seeds: %s failed\n", path.c_str());
            failed = 1;
        }
    }
    return failed;
}
