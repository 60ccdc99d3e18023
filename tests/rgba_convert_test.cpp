// Pages written by the library itself, of every layout the RGBA interface
// converts, read back as RGBA and compared with pixels computed here from
// the samples by the documented rules; refusals name what they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

// One page layout to write and read back; each field becomes the header tag of the same meaning in
// Write, and the defaults give a 7 x 5 uncompressed 8-bit gray page in strips of 2 rows.
struct PageKind {
    std::string name;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t bps = 8;
    uint16_t spp = 1;
    uint16_t format = SAMPLEFORMAT_UINT;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE;
    // Kinds of the samples after the colour ones, in order; when not empty the first entry decides
    // whether Expected and the tests look for an alpha channel.
    std::vector<uint16_t> extras;
    uint32_t width = 7, length = 5;
    uint32_t rows_per_strip = 2;
    uint32_t tile = 0;           // tile width and length; 0: strips
    uint16_t subh = 1, subv = 1; // YCbCr subsampling
    bool map8 = false;           // colour map of 8-bit values
    // Called by Write after all other tags and before any data, so a case can add or override tags
    // the fields do not cover.
    std::function<void(TIFFHandle*)> more;
};

// The samples of a page, as numbers: integers as they are stored, floats
// as they are.
struct Samples {
    // Points at the PageKind the samples were made for; that PageKind must outlive the Samples,
    // since at() reads its width and spp.
    const PageKind* kind;
    std::vector<double> v; // pixel after pixel, spp samples each
    double at(uint32_t x, uint32_t y, uint16_t c) const {
        // Pixel-major, then sample: with width 7 and spp 3, sample 2 of pixel (1, 2) is v[(2 * 7 +
        // 1) * 3 + 2] = v[47].
        return v[(size_t{y} * kind->width + x) * kind->spp + c];
    }
};

// Largest integer sample of bps bits; from 32 up it is capped at the 32-bit maximum, so the shift
// never reaches 64 (float pages of 64 bits reach here only through the palette or integer paths,
// which they do not take).
uint64_t MaxOf(uint16_t bps) { return bps >= 32 ? 0xFFFFFFFFull : (uint64_t{1} << bps) - 1; }

// Values come from a fixed linear congruential sequence seeded with 12345, so each run and each
// call for the same kind gives the same samples.
Samples MakeSamples(const PageKind& s) {
    Samples out{&s, {}};
    uint32_t seed = 12345;
    for (uint32_t i = 0; i < s.width * s.length * s.spp; i++) {
        seed = seed * 1103515245u + 12345u;
        // Dropping the low bit keeps 31 bits, whose low bits vary more than those of the raw
        // sequence.
        const uint32_t r = seed >> 1;
        if (s.format == SAMPLEFORMAT_IEEEFP) {
            // Mostly inside 0..1, some outside, to see the clamping.
            out.v.push_back((r % 1400) / 1000.0 - 0.2);
        } else if (s.bps == 32) {
            // 31 random bits shifted up with the pixel parity as the low bit, so 32-bit samples
            // use the whole 0 .. 0xFFFFFFFF range.
            out.v.push_back(double((uint64_t{r} * 2 + (i & 1)) & 0xFFFFFFFFu));
        } else {
            // Reduced modulo 2^bps: for bps 4 this gives 0 .. 15.
            out.v.push_back(double(r % (MaxOf(s.bps) + 1)));
        }
    }
    // The corners take the extremes.
    if (s.format != SAMPLEFORMAT_IEEEFP) {
        // The first pixel gets all zeros and the last pixel all maxima, so both ends of every
        // depth's scale are checked; float pages keep their random values, which already fall
        // outside 0..1.
        for (uint16_t c = 0; c < s.spp; c++) {
            out.v[c] = 0;
            out.v[size_t{s.spp} * (s.width * s.length - 1) + c] = double(MaxOf(s.bps));
        }
    }
    return out;
}

// Writes the low bps bits of value most significant first from bit bitpos, counting bits from the
// top of each byte; the row must start zeroed, as bits are only OR-ed in. For bps 3, value 5 and
// bitpos 6: 0x02 goes into byte 0 and 0x80 into byte 1.
void PutBits(std::vector<uint8_t>& row, uint64_t bitpos, uint16_t bps, uint64_t value) {
    for (int b = bps - 1; b >= 0; b--, bitpos++)
        if ((value >> b) & 1) row[bitpos >> 3] |= uint8_t(0x80 >> (bitpos & 7));
}

// The bytes of samples c0 .. c0+n-1 of pixels x0 .. x0+w-1 of row y, as the
// decoded row holds them (host order for whole-byte samples); pixels beyond
// the page are zero.
std::vector<uint8_t> PackRow(const Samples& sm, uint32_t y, uint32_t x0, uint32_t w, uint16_t c0,
                             uint16_t n) {
    const PageKind& s = *sm.kind;
    // Rounded up to whole bytes: 7 pixels of 3 one-bit samples is 21 bits, so 3 bytes.
    std::vector<uint8_t> row((uint64_t{w} * n * s.bps + 7) / 8, 0);
    for (uint32_t x = 0; x < w; x++)
        for (uint16_t c = 0; c < n; c++) {
            // Skipping leaves zero bytes for the parts of edge tiles past the page's right or
            // bottom edge.
            if (x0 + x >= s.width || y >= s.length) continue;
            const double v = sm.at(x0 + x, y, uint16_t(c0 + c));
            // Position of the sample within this packed row, counted in samples, not bytes.
            const uint64_t k = uint64_t{x} * n + c;
            if (s.format == SAMPLEFORMAT_IEEEFP && s.bps == 32) {
                // 32-bit floats are narrowed here; To8 and Expected narrow the same way so they
                // see the value stored.
                const float f = float(v);
                memcpy(&row[k * 4], &f, 4);
            } else if (s.format == SAMPLEFORMAT_IEEEFP && s.bps == 64) {
                memcpy(&row[k * 8], &v, 8);
            } else if (s.bps == 16) {
                const uint16_t u = uint16_t(v);
                memcpy(&row[k * 2], &u, 2);
            } else if (s.bps == 32) {
                const uint32_t u = uint32_t(v);
                memcpy(&row[k * 4], &u, 4);
            } else {
                // Every other depth, 8 bits included, is packed bit by bit; whole bytes come out
                // the same as a byte copy.
                PutBits(row, k * s.bps, s.bps, uint64_t(v));
            }
        }
    return row;
}

// Rows y0 .. y0+h-1 of a subsampled YCbCr page as blocks: h x v luma codes,
// then Cb and Cr of the block's first pixel.
std::vector<uint8_t> PackBlocks(const Samples& sm, uint32_t y0, uint32_t x0, uint32_t w,
                                uint32_t h) {
    const PageKind& s = *sm.kind;
    std::vector<uint8_t> out;
    // Blocks always cover subv rows and subh columns even where h or w is not a multiple; val then
    // repeats the last column or row. With width 11 and subh 4 the third block covers x 8 .. 11,
    // and x 11 reads column 10.
    for (uint32_t by = 0; by < h; by += s.subv)
        for (uint32_t bx = 0; bx < w; bx += s.subh) {
            auto val = [&](uint32_t x, uint32_t y, uint16_t c) -> uint8_t {
                x = std::min(x, s.width - 1);
                y = std::min(y, s.length - 1);
                return uint8_t(sm.at(x, y, c));
            };
            for (uint32_t j = 0; j < s.subv; j++)
                for (uint32_t i = 0; i < s.subh; i++)
                    out.push_back(val(x0 + bx + i, y0 + by + j, 0));
            // The block's chroma is that of its top-left pixel; Expected reads chroma from the
            // same pixel.
            out.push_back(val(x0 + bx, y0 + by, 1));
            out.push_back(val(x0 + bx, y0 + by, 2));
        }
    return out;
}

std::vector<uint16_t> ColourMap(const PageKind& s, int c) {
    // One entry per index value: 2 for 1-bit, 65536 for 16-bit pages.
    std::vector<uint16_t> m(size_t{1} << s.bps);
    for (size_t i = 0; i < m.size(); i++) {
        // A different multiplier and offset per channel c gives three different maps, all in
        // 0..255.
        const uint16_t v8 = uint16_t((i * (37 + 11 * c) + 7 * c) & 0xFF);
        // 16-bit maps scale by 257 and add 100 to every third entry, so some entries are not exact
        // multiples of 257 and Expected must round: 10 becomes 2670, read back as Round(2670 /
        // 257.0) = 10.
        m[i] = s.map8 ? v8 : uint16_t(v8 * 257 + (i % 3 == 0 ? 100 : 0));
    }
    return m;
}

bool Write(MemFile* f, const PageKind& s, const Samples& sm) {
    TIFFHandle* tif = MemOpen(f, "w");
    if (tif == nullptr) return false;
    // Each setter runs only while the earlier ones succeeded; the first failure stops the rest and
    // makes Write return false.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.length) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bps) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.spp) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.format) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
    if (!s.extras.empty())
        ok = ok &&
             TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(s.extras.size()), s.extras.data());
    if (s.photometric == PHOTOMETRIC_PALETTE) {
        auto r = ColourMap(s, 0), g = ColourMap(s, 1), b = ColourMap(s, 2);
        ok = ok && TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    // JPEG pages get no subsampling tag here; their subsampling is left to the codec.
    if (s.photometric == PHOTOMETRIC_YCBCR && s.compression != COMPRESSION_JPEG)
        ok = ok && TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, s.subh, s.subv);
    if (s.tile)
        ok = ok && TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile) &&
             TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
    else
        ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
    if (s.more) s.more(tif);
    // Subsampled YCbCr data is written as blocks from PackBlocks rather than rows; the layouts in
    // these tests pair it only with contiguous samples.
    const bool sub = s.subh != 1 || s.subv != 1;
    const bool sep = s.planar == PLANARCONFIG_SEPARATE;
    // Separate planes write the whole page once per sample, each pass carrying one sample (c0 = p,
    // n = 1); contiguous data writes one pass with all spp samples.
    const uint16_t planes = sep ? s.spp : 1;
    for (uint16_t p = 0; ok && p < planes; p++) {
        const uint16_t c0 = sep ? p : 0, n = sep ? 1 : s.spp;
        if (s.tile) {
            for (uint32_t ty = 0; ok && ty < s.length; ty += s.tile)
                for (uint32_t tx = 0; ok && tx < s.width; tx += s.tile) {
                    std::vector<uint8_t> buf;
                    if (sub) {
                        // A full tile of blocks; positions past the page edge repeat edge pixels
                        // rather than being zero.
                        buf = PackBlocks(sm, ty, tx, s.tile, s.tile);
                    } else {
                        // A tile is always tile x tile pixels; rows and columns past the page are
                        // zero-filled by PackRow.
                        for (uint32_t y = 0; y < s.tile; y++) {
                            auto r = PackRow(sm, ty + y, tx, s.tile, c0, n);
                            buf.insert(buf.end(), r.begin(), r.end());
                        }
                    }
                    ok = TIFFWriteTile(tif, buf.data(), tx, ty, 0, p) > 0;
                }
        } else if (sub) {
            for (uint32_t y = 0, strip = 0; ok && y < s.length; y += s.rows_per_strip, strip++) {
                // The last strip may be short: 9 rows in strips of 4 leaves 1 row, which
                // PackBlocks still fills to a whole block row.
                const uint32_t rows = std::min(s.rows_per_strip, s.length - y);
                auto buf = PackBlocks(sm, y, 0, s.width, rows);
                ok = TIFFWriteEncodedStrip(tif, strip, buf.data(), tmsize_t(buf.size())) > 0;
            }
        } else {
            for (uint32_t y = 0; ok && y < s.length; y++) {
                auto r = PackRow(sm, y, 0, s.width, c0, n);
                // Scanlines are written in order, row after row, plane after plane.
                ok = TIFFWriteScanline(tif, r.data(), y, p) == 1;
            }
        }
    }
    // The directory is written even after a failed data write, and the result joins ok in this
    // order so the write always happens.
    ok = TIFFWriteDirectory(tif) && ok;
    TIFFCloseFile(tif);
    return ok;
}

// Clamps to 0..255 and rounds halves up: 127.5 gives 128, -3 gives 0, 300 gives 255.
uint8_t Round(double v) { return v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(std::floor(v + 0.5)); }

// A sample as 8 bits, the way the header says.
uint8_t To8(const PageKind& s, double v) {
    if (s.format == SAMPLEFORMAT_IEEEFP) {
        if (s.bps == 32) v = double(float(v));
        // Floats are clamped to 0..1 before scaling: -0.2 gives 0, 0.5 gives Round(127.5) = 128.
        return Round(std::min(1.0, std::max(0.0, v)) * 255);
    }
    // Integer samples scale linearly from 0..max to 0..255: 4-bit 7 gives Round(119) = 119, and
    // 12-bit 2048 gives Round(127.53) = 128.
    return Round(v * 255.0 / double(MaxOf(s.bps)));
}

// Builds the RGBA page the reader should give for these samples and flags, four bytes per pixel,
// row after row from the top, starting each pixel as opaque black.
std::vector<uint8_t> Expected(const PageKind& s, const Samples& sm, int flags) {
    std::vector<uint8_t> out;
    // Only an unspecified first extra sample leaves the page without alpha; further extras are
    // never read.
    const bool alpha = !s.extras.empty() && s.extras[0] != EXTRASAMPLE_UNSPECIFIED;
    const bool assoc = alpha && s.extras[0] == EXTRASAMPLE_ASSOCALPHA;
    std::vector<uint16_t> map[3];
    if (s.photometric == PHOTOMETRIC_PALETTE)
        for (int c = 0; c < 3; c++) map[c] = ColourMap(s, c);
    for (uint32_t y = 0; y < s.length; y++)
        for (uint32_t x = 0; x < s.width; x++) {
            uint8_t px[4] = {0, 0, 0, 255};
            // Index of the alpha sample, one past the colour samples; gray and palette pages keep
            // 1.
            int nc = 1;
            // Associated alpha is divided out of gray, RGB and CMYK samples
            // at their own precision first.
            const bool divide =
                assoc && !(flags & TIFFRGBA_PREMULTIPLIED) && s.photometric != PHOTOMETRIC_PALETTE;
            const int alpha_at = s.photometric == PHOTOMETRIC_RGB         ? 3
                                 : s.photometric == PHOTOMETRIC_SEPARATED ? 4
                                                                          : 1;
            auto sample = [&](uint16_t c) {
                const double v = sm.at(x, y, c);
                if (!divide) return v;
                const double a = sm.at(x, y, uint16_t(alpha_at));
                if (s.format == SAMPLEFORMAT_IEEEFP)
                    return a > 0 ? std::min(1.0, double(float(v)) / double(float(a))) : 0.0;
                const double max = double(MaxOf(s.bps));
                // The quotient is rounded and capped at the sample maximum: 8-bit v 50 with a 100
                // gives floor(127.5 + 0.5) = 128; zero alpha gives 0.
                return a == 0 ? 0.0 : std::min(max, std::floor(v * max / a + 0.5));
            };
            switch (s.photometric) {
            case PHOTOMETRIC_MINISBLACK:
            case PHOTOMETRIC_MINISWHITE: {
                double v = sample(0);
                // Min-is-white inverts before scaling, at the sample's own precision: 4-bit 3
                // becomes 12.
                if (s.photometric == PHOTOMETRIC_MINISWHITE)
                    v = s.format == SAMPLEFORMAT_IEEEFP ? 1.0 - double(float(v))
                                                        : double(MaxOf(s.bps)) - v;
                px[0] = px[1] = px[2] = To8(s, v);
                break;
            }
            case PHOTOMETRIC_PALETTE:
                for (int c = 0; c < 3; c++) {
                    // Palette samples are indexes; the map entry, not the sample, gives the
                    // colour.
                    const uint16_t e = map[c][size_t(sm.at(x, y, 0))];
                    // 8-bit maps are taken as they stand, 16-bit ones are scaled down by 257 with
                    // rounding.
                    px[c] = s.map8 ? uint8_t(e) : Round(e / 257.0);
                }
                break;
            case PHOTOMETRIC_RGB:
                nc = 3;
                for (int c = 0; c < 3; c++) px[c] = To8(s, sample(uint16_t(c)));
                break;
            case PHOTOMETRIC_SEPARATED: {
                nc = 4;
                // K and each ink are first brought to 8 bits; each channel is then (255 - ink) *
                // (255 - K) / 255, so no ink and no black give 255 and full ink gives 0.
                const double k = To8(s, sample(3));
                for (int c = 0; c < 3; c++)
                    px[c] = Round((255 - To8(s, sample(uint16_t(c)))) * (255 - k) / 255.0);
                break;
            }
            case PHOTOMETRIC_YCBCR: {
                nc = 3;
                // Origin of the pixel's subsampling block, whose Cb and Cr it shares: x 6 with
                // subh 4 reads chroma from x 4.
                const uint32_t bx = x / s.subh * s.subh, by = y / s.subv * s.subv;
                const double Y = sm.at(x, y, 0), Cb = sm.at(bx, by, 1) - 128,
                             Cr = sm.at(bx, by, 2) - 128;
                // Default full-range conversion with Cb and Cr centred on 128; green is solved
                // from Y = 0.299 R + 0.587 G + 0.114 B, using the unrounded R and B.
                const double r = Y + 1.402 * Cr, b = Y + 1.772 * Cb;
                px[0] = Round(r);
                px[2] = Round(b);
                px[1] = Round((Y - 0.114 * b - 0.299 * r) / 0.587);
                break;
            }
            }
            if (alpha) {
                px[3] = To8(s, sm.at(x, y, uint16_t(nc)));
                // Palette colours only exist after lookup, so their alpha is divided out here at 8
                // bits: 100 with alpha 200 gives floor(127.5 + 0.5) = 128.
                if (assoc && !(flags & TIFFRGBA_PREMULTIPLIED) &&
                    s.photometric == PHOTOMETRIC_PALETTE) {
                    for (int c = 0; c < 3; c++)
                        px[c] =
                            px[3] == 0
                                ? 0
                                : uint8_t(std::min(255.0, std::floor(px[c] * 255.0 / px[3] + 0.5)));
                }
            }
            out.insert(out.end(), px, px + 4);
        }
    return out;
}

// Outcome of one RGBA page read; alpha stays -1 and rgba empty when the page info call fails.
struct Read {
    bool ok = false;
    uint32_t width = 0, length = 0;
    int alpha = -1;
    std::vector<uint8_t> rgba;
    std::vector<std::string> errors;
};

// Reads the page of f as RGBA with the given flags and decode thread count, capturing every report
// made while the handle is open.
Read ReadPage(MemFile* f, int flags, int threads = 1) {
    Read r;
    ReportCapture cap;
    // Reading starts from the beginning of the in-memory file whatever earlier use left its
    // position at.
    f->pos = 0;
    TIFFHandle* tif = MemOpen(f, "r");
    if (tif == nullptr) return r;
    TIFFSetDecodeThreads(tif, threads);
    if (TIFFRGBAPageInfo(tif, flags, &r.width, &r.length, &r.alpha)) {
        // Filled with 0xEE, so any byte the reader leaves untouched shows as a mismatch.
        r.rgba.assign(size_t{r.width} * r.length * 4, 0xEE);
        r.ok = TIFFReadRGBAPage(tif, r.rgba.data(), tmsize_t(r.rgba.size()), flags) == 1;
    }
    TIFFCloseFile(tif);
    r.errors = cap.Errors();
    return r;
}

// The largest difference of any channel, and where.
std::string Compare(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int tol,
                    uint32_t width) {
    // Returns "" on a match, so EXPECT_EQ(..., "") prints the message on failure.
    if (got.size() != want.size()) return "sizes differ";
    for (size_t i = 0; i < got.size(); i++)
        if (std::abs(int(got[i]) - int(want[i])) > tol) {
            // Byte i belongs to pixel i / 4 and channel i % 4 (R, G, B, A); with width 7, byte 30
            // is pixel 7, at (0, 1), channel 2.
            const size_t p = i / 4;
            return "pixel (" + std::to_string(p % width) + ", " + std::to_string(p / width) +
                   ") channel " + std::to_string(i % 4) + ": got " + std::to_string(got[i]) +
                   ", want " + std::to_string(want[i]);
        }
    return "";
}

// Every layout the RGBA reader is expected to convert, each with a distinct name for the trace,
// followed by tiled copies of six of them.
std::vector<PageKind> ConvertingKinds() {
    std::vector<PageKind> v;
    for (uint16_t bps : {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 32})
        for (uint16_t ph : {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISWHITE}) {
            PageKind s;
            // Min-is-black is photometric 1 and min-is-white 0, so a nonzero value gives the
            // "black" name.
            s.name = std::string(ph ? "black" : "white") + "-gray" + std::to_string(bps);
            s.photometric = ph;
            s.bps = bps;
            v.push_back(s);
        }
    for (uint16_t bps : {32, 64})
        for (uint16_t ph : {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISWHITE}) {
            PageKind s;
            s.name = std::string(ph ? "black" : "white") + "-float" + std::to_string(bps);
            s.photometric = ph;
            s.bps = bps;
            s.format = SAMPLEFORMAT_IEEEFP;
            v.push_back(s);
        }
    for (uint16_t e : {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_ASSOCALPHA, EXTRASAMPLE_UNSPECIFIED})
        for (uint16_t bps : {8, 16}) {
            PageKind s;
            // The name carries the ExtraSamples code: 0 unspecified, 1 associated, 2 unassociated
            // alpha.
            s.name = "gray-extra" + std::to_string(e) + "-" + std::to_string(bps);
            s.bps = bps;
            s.spp = 2;
            s.extras = {e};
            v.push_back(s);
        }
    // Associated alpha of other depths: divided at the samples' precision.
    for (uint16_t bps : {4, 12, 32}) {
        PageKind s;
        s.name = "gray-assoc" + std::to_string(bps);
        s.bps = bps;
        s.spp = 2;
        s.extras = {EXTRASAMPLE_ASSOCALPHA};
        v.push_back(s);
    }
    {
        PageKind s;
        s.name = "rgba-float-assoc";
        s.photometric = PHOTOMETRIC_RGB;
        s.bps = 32;
        s.format = SAMPLEFORMAT_IEEEFP;
        s.spp = 4;
        s.extras = {EXTRASAMPLE_ASSOCALPHA};
        v.push_back(s);
    }
    for (uint16_t bps : {1, 2, 4, 8, 16})
        for (bool map8 : {false, true}) {
            PageKind s;
            s.name = "palette" + std::to_string(bps) + (map8 ? "-map8" : "");
            s.photometric = PHOTOMETRIC_PALETTE;
            s.bps = bps;
            s.map8 = map8;
            v.push_back(s);
        }
    for (uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
        const std::string p = planar == PLANARCONFIG_CONTIG ? "" : "-planes";
        for (uint16_t bps : {8, 16, 32}) {
            PageKind s;
            s.name = "rgb" + std::to_string(bps) + p;
            s.photometric = PHOTOMETRIC_RGB;
            s.bps = bps;
            s.spp = 3;
            s.planar = planar;
            v.push_back(s);
        }
        PageKind f;
        f.name = "rgb-float" + p;
        f.photometric = PHOTOMETRIC_RGB;
        f.bps = 32;
        f.format = SAMPLEFORMAT_IEEEFP;
        f.spp = 3;
        f.planar = planar;
        v.push_back(f);
        for (uint16_t e : {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_ASSOCALPHA})
            for (uint16_t bps : {8, 16}) {
                PageKind s;
                s.name = "rgba" + std::to_string(e) + "-" + std::to_string(bps) + p;
                s.photometric = PHOTOMETRIC_RGB;
                s.bps = bps;
                s.spp = 4;
                s.extras = {e};
                s.planar = planar;
                v.push_back(s);
            }
        // Five samples: the first extra is alpha, the unspecified second must be ignored.
        PageKind x;
        x.name = "rgba-and-more" + p;
        x.photometric = PHOTOMETRIC_RGB;
        x.spp = 5;
        x.extras = {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED};
        x.planar = planar;
        v.push_back(x);
        for (uint16_t bps : {8, 16}) {
            PageKind s;
            s.name = "cmyk" + std::to_string(bps) + p;
            s.photometric = PHOTOMETRIC_SEPARATED;
            s.bps = bps;
            s.spp = 4;
            s.planar = planar;
            v.push_back(s);
        }
        // 8-bit CMYK with alpha, unassociated and associated.
        for (uint16_t e : {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_ASSOCALPHA}) {
            PageKind a;
            a.name = "cmyka" + std::to_string(e) + p;
            a.photometric = PHOTOMETRIC_SEPARATED;
            a.spp = 5;
            a.extras = {e};
            a.planar = planar;
            v.push_back(a);
        }
    }
    for (uint16_t h : {1, 2, 4})
        for (uint16_t vv : {1, 2, 4}) {
            PageKind s;
            s.name = "ycbcr" + std::to_string(h) + "x" + std::to_string(vv);
            s.photometric = PHOTOMETRIC_YCBCR;
            s.spp = 3;
            s.subh = h;
            s.subv = vv;
            s.width = 11; // divides by none of them
            s.length = 9;
            // A multiple of every vertical subsampling, so only the last strip is cut short.
            s.rows_per_strip = 4;
            v.push_back(s);
        }
    // Tiles, with edge tiles, for a few of the layouts above.
    std::vector<PageKind> tiled;
    // Picks layouts by name; each copy gets 16-pixel tiles on a 37 x 20 page, so 3 x 2 tiles, and
    // the right and bottom tiles reach past the page.
    for (const PageKind& s : v) {
        if (s.name != "gray-extra1-16" && s.name != "rgb8-planes" && s.name != "palette4" &&
            s.name != "ycbcr2x2" && s.name != "white-gray12" && s.name != "cmyk16")
            continue;
        PageKind t = s;
        t.name += "-tiled";
        t.tile = 16;
        t.width = 37;
        t.length = 20;
        tiled.push_back(t);
    }
    v.insert(v.end(), tiled.begin(), tiled.end());
    return v;
}

TEST(RGBAConvert, EveryLayoutGivesTheDocumentedPixels) {
    for (const PageKind& s : ConvertingKinds()) {
        SCOPED_TRACE(s.name);
        const Samples sm = MakeSamples(s);
        MemFile f;
        ASSERT_TRUE(Write(&f, s, sm));
        // YCbCr is allowed one code of difference per channel for the reader's own rounding of the
        // conversion; every other layout must match exactly.
        const int tol = s.photometric == PHOTOMETRIC_YCBCR ? 1 : 0;
        // Each page is read twice, with and without premultiplied output, which changes only pages
        // with associated alpha.
        for (int flags : {0, TIFFRGBA_PREMULTIPLIED}) {
            const Read r = ReadPage(&f, flags);
            ASSERT_TRUE(r.ok) << (r.errors.empty() ? "" : r.errors[0]);
            EXPECT_TRUE(r.errors.empty()) << r.errors[0];
            EXPECT_EQ(r.width, s.width);
            EXPECT_EQ(r.length, s.length);
            // The reported alpha flag must be 1 exactly when the first extra sample is alpha of
            // either kind.
            EXPECT_EQ(r.alpha, !s.extras.empty() && s.extras[0] != EXTRASAMPLE_UNSPECIFIED);
            EXPECT_EQ(Compare(r.rgba, Expected(s, sm, flags), tol, s.width), "");
        }
    }
}

// Every scheme the library reads gives the pixels of the uncompressed page.
TEST(RGBAConvert, EveryLosslessSchemeGivesThePixelsOfTheStoredPage) {
    struct Case {
        uint16_t compression;
        uint16_t photometric, bps, spp;
    };
    // One case per compression scheme, each written and read by the library, on a 45 x 13 page in
    // strips of 5 rows, the last strip holding 3.
    const Case cases[] = {
        {COMPRESSION_PACKBITS, PHOTOMETRIC_RGB, 8, 3},
        {COMPRESSION_LZW, PHOTOMETRIC_RGB, 16, 3},
        {COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_PALETTE, 8, 1},
        {COMPRESSION_DEFLATE, PHOTOMETRIC_MINISBLACK, 4, 1},
        {COMPRESSION_CCITTRLE, PHOTOMETRIC_MINISWHITE, 1, 1},
        {COMPRESSION_CCITTRLEW, PHOTOMETRIC_MINISBLACK, 1, 1},
        {COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE, 1, 1},
        {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compression);
        PageKind s;
        s.name = "scheme";
        s.photometric = c.photometric;
        s.bps = c.bps;
        s.spp = c.spp;
        s.width = 45;
        s.length = 13;
        s.rows_per_strip = 5;
        s.compression = c.compression;
        const Samples sm = MakeSamples(s);
        MemFile f;
        ASSERT_TRUE(Write(&f, s, sm));
        const Read r = ReadPage(&f, 0);
        ASSERT_TRUE(r.ok) << (r.errors.empty() ? "" : r.errors[0]);
        // Lossless schemes must match the layouts' expected pixels exactly.
        EXPECT_EQ(Compare(r.rgba, Expected(s, sm, 0), 0, s.width), "");
    }
}

// JPEG YCbCr pages come through the codec's RGB mode: the pixels are what
// the codec gives in that mode, and the caller's mode is left as it was.
TEST(RGBAConvert, JpegYCbCrPagesAreTheCodecsRGB) {
    for (uint32_t tile : {0u, 16u}) {
        PageKind s;
        s.name = "jpeg";
        s.photometric = PHOTOMETRIC_YCBCR;
        s.spp = 3;
        s.width = 40;
        s.length = 24;
        s.rows_per_strip = 16;
        s.tile = tile;
        s.compression = COMPRESSION_JPEG;
        // With RGB colour mode on the writing handle, the codec takes RGB rows and does the YCbCr
        // conversion itself.
        s.more = [](TIFFHandle* t) { TIFFSetField(t, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB); };
        // A smooth gray picture, so the lossy round trip stays close to it
        // (and YCbCr taken for RGB would be far from it).
        Samples sm = MakeSamples(s);
        // Replaces the random samples with equal R, G and B along a gradient of x * 3 + y * 5,
        // wrapping at 256.
        for (size_t i = 0; i < sm.v.size(); i++) {
            const size_t p = i / 3, x = p % s.width, y = p / s.width;
            sm.v[i] = double((x * 3 + y * 5) % 256);
        }
        // Expected and the comparison use these RGB samples, while the writer gets a copy still
        // marked YCbCr.
        s.photometric = PHOTOMETRIC_RGB; // the samples are handed over as RGB
        MemFile f;
        {
            PageKind w = s;
            w.photometric = PHOTOMETRIC_YCBCR;
            ASSERT_TRUE(Write(&f, w, sm));
        }
        const Read r = ReadPage(&f, 0);
        ASSERT_TRUE(r.ok) << (r.errors.empty() ? "" : r.errors[0]);
        // The codec's own RGB, piece by piece.
        f.pos = 0;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        // A separate handle with the codec in RGB mode gives the reference pixels the RGBA page
        // must equal.
        ASSERT_TRUE(TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB));
        std::vector<uint8_t> want(size_t{s.width} * s.length * 4);
        if (tile) {
            std::vector<uint8_t> buf(size_t(TIFFTileSize(tif)));
            for (uint32_t ty = 0; ty < s.length; ty += tile)
                for (uint32_t tx = 0; tx < s.width; tx += tile) {
                    ASSERT_GT(TIFFReadTile(tif, buf.data(), tx, ty, 0, 0), 0);
                    for (uint32_t y = ty; y < std::min(s.length, ty + tile); y++)
                        for (uint32_t x = tx; x < std::min(s.width, tx + tile); x++) {
                            // Tile buffers hold tile x tile pixels of three bytes; only the part
                            // inside the page is copied.
                            const uint8_t* p = &buf[((y - ty) * tile + (x - tx)) * 3];
                            uint8_t* q = &want[(size_t{y} * s.width + x) * 4];
                            q[0] = p[0], q[1] = p[1], q[2] = p[2], q[3] = 255;
                        }
                }
        } else {
            std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
            for (uint32_t y = 0; y < s.length; y++) {
                ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
                for (uint32_t x = 0; x < s.width; x++) {
                    uint8_t* q = &want[(size_t{y} * s.width + x) * 4];
                    q[0] = row[x * 3], q[1] = row[x * 3 + 1], q[2] = row[x * 3 + 2], q[3] = 255;
                }
            }
        }
        TIFFCloseFile(tif);
        EXPECT_EQ(Compare(r.rgba, want, 0, s.width), "");
        // And close to what was written.
        EXPECT_EQ(Compare(r.rgba, Expected(s, sm, 0), 12, s.width), "");

        // A fresh handle without RGB mode set: after an RGBA page read the codec's mode must still
        // read back as raw.
        f.pos = 0;
        tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint8_t> page(size_t{s.width} * s.length * 4);
        ASSERT_EQ(TIFFReadRGBAPage(tif, page.data(), tmsize_t(page.size()), 0), 1);
        int mode = -1;
        ASSERT_TRUE(TIFFGetField(tif, TIFF_JPEGCOLORMODE, &mode));
        EXPECT_EQ(mode, JPEGCOLORMODE_RAW);
        TIFFCloseFile(tif);
    }
}

TEST(RGBAConvert, LabGoesThroughD65ToSRGB) {
    // Stored 8-bit L*a*b* codes of one pixel and the sRGB codes expected for it.
    struct Case {
        uint8_t L, a, b;
        uint8_t r, g, bl;
    };
    // White, black, mid gray (L* 53.39 is sRGB 128), and sRGB red
    // (L* 53.24, a* 80.09, b* 67.20).
    const Case cases[] = {{255, 0, 0, 255, 255, 255},
                          {0, 0, 0, 0, 0, 0},
                          {136, 0, 0, 128, 128, 128},
                          {136, 80, 67, 255, 0, 0}};
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    // A single row of four pixels, one per case, written as one scanline with the default strip
    // layout.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CIELAB);
    uint8_t row[12];
    for (int i = 0; i < 4; i++) {
        row[i * 3] = cases[i].L;
        row[i * 3 + 1] = cases[i].a;
        row[i * 3 + 2] = cases[i].b;
    }
    ASSERT_EQ(TIFFWriteScanline(tif, row, 0, 0), 1);
    ASSERT_TRUE(TIFFWriteDirectory(tif));
    TIFFCloseFile(tif);
    const Read r = ReadPage(&f, 0);
    ASSERT_TRUE(r.ok);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        // The red's codes are the nearest 8-bit ones, a little off sRGB red.
        const int tol = i == 3 ? 3 : 1;
        EXPECT_NEAR(r.rgba[i * 4], cases[i].r, tol);
        EXPECT_NEAR(r.rgba[i * 4 + 1], cases[i].g, tol);
        EXPECT_NEAR(r.rgba[i * 4 + 2], cases[i].bl, tol);
        EXPECT_EQ(r.rgba[i * 4 + 3], 255);
    }
}

// The YCbCr tags change the arithmetic: full-range coefficients of another
// standard and a reference range with headroom.
TEST(RGBAConvert, YCbCrCoefficientsAndReferenceBlackWhiteApply) {
    PageKind s;
    s.name = "ycbcr-tags";
    s.photometric = PHOTOMETRIC_YCBCR;
    s.spp = 3;
    s.width = 4;
    s.length = 2;
    s.more = [](TIFFHandle* t) {
        // Luma weights of another standard replace the default ones used by Expected.
        float luma[3] = {0.2126f, 0.7152f, 0.0722f};
        // Y black at 16 and white at 235; Cb and Cr centred on 128 with 240 as their top code.
        float ref[6] = {16, 235, 128, 240, 128, 240};
        TIFFSetField(t, TIFFTAG_YCBCRCOEFFICIENTS, luma);
        TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, ref);
        // Default 1 x 1 subsampling is still written by Write, so each pixel carries its own Cb
        // and Cr.
        TIFFSetField(t, TIFFTAG_YCBCRPOSITIONING, YCBCRPOSITION_COSITED);
    };
    const Samples sm = MakeSamples(s);
    MemFile f;
    ASSERT_TRUE(Write(&f, s, sm));
    const Read r = ReadPage(&f, 0);
    ASSERT_TRUE(r.ok);
    for (uint32_t y = 0; y < s.length; y++)
        for (uint32_t x = 0; x < s.width; x++) {
            // Y 16 gives 0 and 235 gives 255; codes outside that range, such as the 0 and 255
            // corners, go past 0..255 and Round clamps them.
            const double Y = (sm.at(x, y, 0) - 16) * 255 / 219;
            // The chroma range 128 .. 240 is stretched to 0 .. 127: Cb 240 gives 127.
            const double Cb = (sm.at(x, y, 1) - 128) * 127 / 112;
            const double Cr = (sm.at(x, y, 2) - 128) * 127 / 112;
            // R = Y + Cr (2 - 2 Kr) and B = Y + Cb (2 - 2 Kb), with Kr 0.2126 and Kb 0.0722; G
            // comes from the luma equation.
            const double R = Y + Cr * (2 - 2 * 0.2126), B = Y + Cb * (2 - 2 * 0.0722);
            const double G = (Y - 0.0722 * B - 0.2126 * R) / 0.7152;
            const uint8_t* p = &r.rgba[(y * s.width + x) * 4];
            EXPECT_NEAR(p[0], Round(R), 1);
            EXPECT_NEAR(p[1], Round(G), 1);
            EXPECT_NEAR(p[2], Round(B), 1);
        }
}

// One strip or one tile at a time gives the rows of the whole page.
TEST(RGBAConvert, StripsAndTilesAloneMatchThePage) {
    // The same LZW page with associated alpha, once in 4-row strips (six, the last of one row) and
    // once in 16-pixel tiles (3 across, 2 down).
    for (uint32_t tile : {0u, 16u}) {
        PageKind s;
        s.name = "pieces";
        s.photometric = PHOTOMETRIC_RGB;
        s.spp = 4;
        s.extras = {EXTRASAMPLE_ASSOCALPHA};
        s.width = 37;
        s.length = 21;
        s.rows_per_strip = 4;
        s.tile = tile;
        s.compression = COMPRESSION_LZW;
        const Samples sm = MakeSamples(s);
        MemFile f;
        ASSERT_TRUE(Write(&f, s, sm));
        // Flags 0, so the expected page has the alpha divided out.
        const auto want = Expected(s, sm, 0);
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        if (tile) {
            // Every tile read fills a whole tile of pixels, whatever part of it lies on the page.
            std::vector<uint8_t> buf(size_t{tile} * tile * 4);
            for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); t++) {
                ASSERT_EQ(TIFFReadRGBATile(tif, t, buf.data(), tmsize_t(buf.size()), 0), 1);
                const uint32_t across = (s.width + tile - 1) / tile;
                // Tiles are numbered row by row: tile 4 with 3 across starts at x 16, y 16.
                const uint32_t x0 = t % across * tile, y0 = t / across * tile;
                for (uint32_t y = 0; y < tile; y++)
                    for (uint32_t x = 0; x < tile; x++) {
                        const uint8_t* p = &buf[(y * tile + x) * 4];
                        if (x0 + x >= s.width || y0 + y >= s.length) {
                            // Tile pixels past the page must be all zero, alpha included.
                            EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0);
                            continue;
                        }
                        const uint8_t* q = &want[((y0 + y) * s.width + x0 + x) * 4];
                        ASSERT_EQ(memcmp(p, q, 4), 0) << t << " " << x << "," << y;
                    }
            }
        } else {
            // Sized for a full strip; a short last strip uses only its first rows.
            std::vector<uint8_t> buf(size_t{s.width} * s.rows_per_strip * 4);
            for (uint32_t st = 0; st < TIFFNumberOfStrips(tif); st++) {
                ASSERT_EQ(TIFFReadRGBAStrip(tif, st, buf.data(), tmsize_t(buf.size()), 0), 1);
                // Only the strip's real rows are compared: strip 5 of a 21-row page holds 1 row.
                const uint32_t rows = std::min(s.rows_per_strip, s.length - st * s.rows_per_strip);
                EXPECT_EQ(memcmp(buf.data(), &want[size_t{st} * s.rows_per_strip * s.width * 4],
                                 size_t{rows} * s.width * 4),
                          0)
                    << st;
            }
        }
        TIFFCloseFile(tif);
    }
}

TEST(RGBAConvert, RefusalsNameWhatTheyRefuse) {
    struct Case {
        PageKind kind;
        std::string reason;
    };
    // Builds a page of the default 7 x 5 size with the given photometric, depth, sample count and
    // format.
    auto make = [](uint16_t ph, uint16_t bps, uint16_t spp, uint16_t fmt) {
        PageKind s;
        s.photometric = ph;
        s.bps = bps;
        s.spp = spp;
        s.format = fmt;
        return s;
    };
    std::vector<Case> cases = {
        {make(PHOTOMETRIC_MASK, 1, 1, SAMPLEFORMAT_UINT),
         "Photometric 4 (transparency mask) cannot be converted to RGBA"},
        {make(PHOTOMETRIC_MINISBLACK, 16, 1, SAMPLEFORMAT_INT),
         "SampleFormat 2 (signed integer) cannot be converted to RGBA"},
        {make(PHOTOMETRIC_MINISBLACK, 24, 1, SAMPLEFORMAT_UINT),
         "24-bit integer samples of Photometric 1 (min-is-black) cannot be converted to RGBA"},
        {make(PHOTOMETRIC_RGB, 16, 3, SAMPLEFORMAT_IEEEFP),
         "16-bit float samples of Photometric 2 (RGB) cannot be converted to RGBA"},
        {make(PHOTOMETRIC_CIELAB, 16, 3, SAMPLEFORMAT_UINT),
         "16-bit integer samples of Photometric 8 (CIE L*a*b*) cannot be converted to RGBA"},
        {make(PHOTOMETRIC_SEPARATED, 8, 4, SAMPLEFORMAT_UINT),
         "InkSet 2 (not CMYK) cannot be converted to RGBA"},
        {make(PHOTOMETRIC_YCBCR, 8, 3, SAMPLEFORMAT_UINT),
         "YCbCr subsampling 3 x 1 cannot be converted to RGBA (1, 2 or 4 in each direction)"},
        {make(PHOTOMETRIC_RGB, 8, 2, SAMPLEFORMAT_UINT),
         "SamplesPerPixel 2 is too few for Photometric 2 (RGB), which needs 3"},
        {make(32844, 16, 1, SAMPLEFORMAT_UINT),
         "Photometric 32844 (LogL) cannot be converted to RGBA"},
    };
    // Index 5 is the CMYK case; a multi-ink ink set makes it refused. The index must follow the
    // order of cases.
    cases[5].kind.more = [](TIFFHandle* t) { TIFFSetField(t, TIFFTAG_INKSET, INKSET_MULTIINK); };
    // Not writable: set on the handle that reads the page.
    std::vector<std::function<void(TIFFHandle*)>> on_read(cases.size());
    // Index 6, the YCbCr case, gets 3 x 1 subsampling on the reading handle only; the page itself
    // is written with the default 1 x 1.
    on_read[6] = [](TIFFHandle* t) { TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 3, 1); };
    for (size_t i = 0; i < cases.size(); i++) {
        Case& c = cases[i];
        SCOPED_TRACE(c.reason);
        c.kind.name = "refused";
        const Samples sm = MakeSamples(c.kind);
        MemFile f;
        ASSERT_TRUE(Write(&f, c.kind, sm));
        ReportCapture cap;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        if (on_read[i]) on_read[i](tif);
        // Reports from opening are cleared, so only the checks below are counted.
        cap.Clear();
        // Starts as "x", so the check shows the reason was written over.
        char reason[200] = "x";
        EXPECT_EQ(TIFFRGBAPageOK(tif, reason, sizeof reason), 0);
        EXPECT_EQ(std::string(reason), c.reason);
        // The check itself reports nothing; the reason only comes back through the buffer.
        EXPECT_TRUE(cap.reports().empty());
        std::vector<uint8_t> buf(size_t{c.kind.width} * c.kind.length * 4);
        EXPECT_EQ(TIFFReadRGBAPage(tif, buf.data(), tmsize_t(buf.size()), 0), 0);
        ASSERT_EQ(cap.Errors().size(), 1u);
        // The page read refuses with exactly one error: the function name, the file name and the
        // same reason.
        EXPECT_EQ(cap.Errors()[0], "TIFFReadRGBAPage: mem.tif: " + c.reason);
        TIFFCloseFile(tif);
    }
}

TEST(RGBAConvert, CallerMistakesAreReported) {
    PageKind s;
    s.name = "args";
    const Samples sm = MakeSamples(s);
    MemFile f;
    ASSERT_TRUE(Write(&f, s, sm));
    ReportCapture cap;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    // The default 7 x 5 page needs 7 * 5 * 4 = 140 bytes, so one byte less is refused.
    std::vector<uint8_t> buf(size_t{s.width} * s.length * 4);
    EXPECT_EQ(TIFFReadRGBAPage(tif, buf.data(), tmsize_t(buf.size()) - 1, 0), 0);
    EXPECT_TRUE(cap.HasError("The buffer of 139 bytes is smaller than the 140 needed"));
    EXPECT_EQ(TIFFReadRGBAPage(tif, nullptr, 140, 0), 0);
    EXPECT_TRUE(cap.HasError("Null buffer"));
    EXPECT_EQ(TIFFReadRGBAStrip(tif, 3, buf.data(), tmsize_t(buf.size()), 0), 0);
    // Five rows in strips of 2 make strips 0 to 2, so 3 is out of range.
    EXPECT_TRUE(cap.HasError("Strip 3 out of range, max 2"));
    EXPECT_EQ(TIFFReadRGBATile(tif, 0, buf.data(), tmsize_t(buf.size()), 0), 0);
    EXPECT_TRUE(cap.HasError("Can not read tiles from a stripped image"));
    // A null handle is refused with 0 for both calls.
    EXPECT_EQ(TIFFReadRGBAPage(nullptr, buf.data(), 140, 0), 0);
    EXPECT_EQ(TIFFRGBAPageOK(nullptr, nullptr, 0), 0);
    TIFFCloseFile(tif);
}

} // namespace
