// The SGILog scheme (LogL and LogLuv of Larson's LogLuv paper): pages made
// here from luminances and chromaticities encoded by the paper's formulas,
// run-length coded by hand and wrapped into files, read back as floats, as
// 8-bit gray or RGB, row by row and through the RGBA reader; and what
// damaged or hostile pages do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "files.h"
#include "mem_file.h"
#include "report_capture.h"
#include "run_program.h"
#include "tiff_builder.h"
#include "tiff_inspect.h"
#include "tif_internal.h"

using testsupport::MemFile;
using testsupport::MemOpen;
using testsupport::ProgramResult;
using testsupport::ReportCapture;
using testsupport::RunProgram;
using testsupport::ScratchDir;
using testsupport::TiffBuilder;

namespace {

// ----------------------------------------------------------------------
// The paper's encoding, done here independently of the decoder
// ----------------------------------------------------------------------

// 16-bit LogL code: sign bit and Le = floor(256 (log2 |Y| + 64)).
uint32_t EncodeL16(double y) {
    // Both 0.0 and -0.0 compare equal to zero here, so either one gives code 0 with no sign bit,
    // which the decoding below reads back as exactly zero.
    if (y == 0.0) return 0;
    // Worked numbers: Y = 1 gives log2 0, so 256 * 64 = 16384; Y = 1e-18 gives log2 about -59.79,
    // so floor(256 * 4.21) = 1076; Y = 3e18 gives log2 about 61.38, so 32097.
    const double le = std::floor(256.0 * (std::log2(std::fabs(y)) + 64.0));
    // The clamp keeps any nonzero luminance off code 0, which means black, and keeps the magnitude
    // out of bit 15, which holds the sign. Values below 2^-64 give 1 and values far above give
    // 32767.
    const auto code = static_cast<uint32_t>(std::clamp(le, 1.0, 32767.0));
    // The sign goes in bit 15 and the magnitude code stays the same, so -1.0 encodes as 0x8000 |
    // 16384.
    return y < 0 ? code | 0x8000 : code;
}

// u' and v' of a chromaticity (x, y).
void XyToUv(double x, double y, double* u, double* v) {
    // This is the shared denominator of u' = 4x/d and v' = 9y/d. For D65 (0.3127, 0.3290), d is
    // about 6.3226, giving u' 0.19783 and v' 0.46832.
    const double d = -2.0 * x + 12.0 * y + 3.0;
    *u = 4.0 * x / d;
    *v = 9.0 * y / d;
}

// 32-bit LogLuv code of luminance Y at chromaticity (x, y): ue, ve =
// floor(410 u'), floor(410 v').
uint32_t EncodeLuv32(double Y, double x, double y) {
    double u, v;
    XyToUv(x, y, &u, &v);
    // Flooring 410 u' picks the cell that holds u'. For D65, 410 * 0.19783 = 81.1 gives 81, and
    // 410 * 0.46832 = 192.0 gives 192.
    const auto ue = static_cast<uint32_t>(std::floor(410.0 * u));
    const auto ve = static_cast<uint32_t>(std::floor(410.0 * v));
    // The 32-bit layout is the 16-bit luminance code in the top half, then the u cell in bits 8 to
    // 15 and the v cell in bits 0 to 7.
    return EncodeL16(Y) << 16 | ue << 8 | ve;
}

// What the paper's decoding gives for a code.
double DecodeL16(uint32_t code) {
    // Bit 15 is masked off so the magnitude is decoded first and the sign is applied last.
    const uint32_t le = code & 0x7FFF;
    if (le == 0) return 0.0;
    // Adding 0.5 decodes to the centre of the code's step. Code 16384 gives 2^(0.5/256), about
    // 1.001355, so an encoded value comes back within a relative 0.00136, the tolerance the tests
    // use.
    const double y = std::pow(2.0, (le + 0.5) / 256.0 - 64.0);
    return (code & 0x8000) ? -y : y;
}

// This inverts EncodeLuv32 into XYZ, taking the centre of each u and v cell, and is the reference
// the decoder's float and 8-bit outputs are checked against.
void DecodeLuv32(uint32_t code, double xyz[3]) {
    const double Y = DecodeL16(code >> 16);
    const double u = (((code >> 8) & 0xFF) + 0.5) / 410.0, v = ((code & 0xFF) + 0.5) / 410.0;
    // This is the inverse projection: x = 9u / (6u - 16v + 12) and y = 4v / (6u - 16v + 12).
    const double d = 6.0 * u - 16.0 * v + 12.0;
    const double x = 9.0 * u / d, y = 4.0 * v / d;
    // X = x/y * Y and Z = (1 - x - y)/y * Y. For zero luminance, X and Z are set to 0 directly,
    // whatever chromaticity cell the code carries.
    xyz[0] = Y == 0.0 ? 0.0 : x / y * Y;
    xyz[1] = Y;
    xyz[2] = Y == 0.0 ? 0.0 : (1.0 - x - y) / y * Y;
}

// Linear sRGB from XYZ (D65), clipped, through the sRGB curve, rounded.
uint8_t Srgb8(double c) {
    // Values below 0 and above 1 clip first. Negative channels from the matrix and luminances
    // beyond white therefore become 0 and 255.
    c = std::clamp(c, 0.0, 1.0);
    // This is the piecewise sRGB curve. For 0.2 the power branch gives 1.055 * 0.2^(1/2.4) -
    // 0.055, about 0.4845, and 0.4845 * 255 = 123.6 rounds to 124. For 0.0031 the linear branch
    // gives 0.0400, which becomes 10.
    const double e = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::lround(e * 255.0));
}

void Rgb8(const double xyz[3], uint8_t rgb[3]) {
    // This is the XYZ to linear sRGB matrix for the D65 white point. Each row yields one channel,
    // in the order R, G, B.
    static const double m[3][3] = {{3.2404542, -1.5371385, -0.4985314},
                                   {-0.9692660, 1.8760108, 0.0415560},
                                   {0.0556434, -0.2040259, 1.0572252}};
    // Each channel is one matrix row dotted with XYZ, then clipped and put through the curve by
    // Srgb8.
    for (int c = 0; c < 3; c++)
        rgb[c] = Srgb8(m[c][0] * xyz[0] + m[c][1] * xyz[1] + m[c][2] * xyz[2]);
}

// The run-length form: per row, byte planes most significant first, each
// coded as runs (128 + n - 2, byte: n copies, n = 2..129) and literals (n < 128,
// then n bytes).
std::vector<uint8_t> RunLength(const std::vector<uint32_t>& codes, size_t width, int planes) {
    // Codes are taken width at a time as rows. Each row emits all its byte planes before the next
    // row starts, which is the order the decoder reads.
    std::vector<uint8_t> out;
    for (size_t r = 0; r * width < codes.size(); r++) {
        for (int plane = 0; plane < planes; plane++) {
            // The most significant byte comes first. With 2 planes (LogL) the shifts are 8 then 0;
            // with 4 planes (LogLuv) they are 24, 16, 8 and 0.
            const int shift = 8 * (planes - 1 - plane);
            std::vector<uint8_t> b(width);
            for (size_t i = 0; i < width; i++) b[i] = uint8_t(codes[r * width + i] >> shift);
            size_t i = 0;
            while (i < width) {
                size_t j = i;
                while (j < width && b[j] == b[i] && j - i < 129) j++;
                // Two or more equal bytes make a run. For example 0x82 0x40 is four copies of
                // 0x40, so {0x82, 0x40, 0x82, 0x00} codes four pixels of 0x4000 = 1.0 in a 16-bit
                // LogL row.
                if (j - i >= 2) {
                    out.push_back(uint8_t(128 + (j - i - 2)));
                    out.push_back(b[i]);
                    i = j;
                    continue;
                }
                // A literal always takes at least one byte, because a byte equal to its successor
                // would already have been coded as a run above.
                const size_t start = i;
                while (i < width && i - start < 127 && !(i + 1 < width && b[i + 1] == b[i])) i++;
                out.push_back(uint8_t(i - start));
                out.insert(out.end(), b.begin() + long(start), b.begin() + long(i));
            }
        }
    }
    return out;
}

// ----------------------------------------------------------------------
// Pages
// ----------------------------------------------------------------------

struct Page {
    // By default a page is one row of four 16-bit LogL pixels in one sample, compressed with
    // SGILog.
    uint32_t width = 4, length = 1;
    uint32_t rows_per_strip = 0; // 0: the whole page
    uint32_t tile = 0;           // square tiles of this size instead of strips
    uint16_t photometric = PHOTOMETRIC_LOGL;
    uint16_t compression = COMPRESSION_SGILOG;
    uint16_t bps = 16, spp = 1;
    uint16_t format = 0; // SampleFormat, 0: not written
    uint16_t planar = 0; // PlanarConfiguration, 0: not written
    // This selects the file's byte order. The run-length pieces are byte streams, so the same
    // pieces serve either order.
    bool bigendian = false;
    // These are the coded bytes of each strip, or each tile, in the order their offsets are
    // written.
    std::vector<std::vector<uint8_t>> pieces;
};

// Build turns a Page into TIFF bytes with the standard tag numbers: 256/257 for the size, 258
// BitsPerSample, 259 Compression, 262 Photometric, 277 SamplesPerPixel, strips through
// 273/278/279, or tiles through 322 to 325.
std::vector<uint8_t> Build(const Page& p) {
    TiffBuilder b(false, p.bigendian);
    std::vector<uint64_t> offsets, counts;
    for (const auto& s : p.pieces) {
        // The value Data returns for each piece is recorded as that piece's offset, and the
        // piece's size is recorded as its byte count.
        offsets.push_back(b.Data(s));
        counts.push_back(s.size());
    }
    b.Long(256, {p.width}).Long(257, {p.length});
    // BitsPerSample is written once per sample, for example three 32s for a LogLuv page.
    b.Short(258, std::vector<uint64_t>(p.spp, p.bps)).Short(259, {p.compression});
    b.Short(262, {p.photometric});
    // Strip tags are written only for untiled pages and tile tags only for tiled ones, so the
    // reader never sees both layouts.
    if (p.tile == 0) b.Long(273, offsets);
    b.Short(277, {p.spp});
    if (p.tile == 0)
        b.Long(278, {p.rows_per_strip ? p.rows_per_strip : p.length}).Long(279, counts);
    // Optional fields left at 0 are not written, so the reader falls back to its own defaults for
    // them.
    if (p.planar) b.Short(284, {p.planar});
    if (p.tile) b.Long(322, {p.tile}).Long(323, {p.tile}).Long(324, offsets).Long(325, counts);
    if (p.format) b.Short(339, {p.format});
    return b.Build();
}

// A page of codes, coded strip by strip (or tile by tile, tiles padded with
// code 0).
Page CodedPage(uint16_t photometric, uint32_t width, uint32_t length,
               const std::vector<uint32_t>& codes, uint32_t rows_per_strip, uint32_t tile = 0) {
    Page p;
    p.width = width;
    p.length = length;
    p.photometric = photometric;
    // LogL codes are 16 bits, so 2 byte planes; LogLuv codes are 32 bits, so 4 planes.
    const int planes = photometric == PHOTOMETRIC_LOGLUV ? 4 : 2;
    // A LogLuv page declares three 32-bit float samples, while the stored pieces still hold one
    // 32-bit code per pixel.
    if (photometric == PHOTOMETRIC_LOGLUV) {
        p.bps = 32;
        p.spp = 3;
        p.format = SAMPLEFORMAT_IEEEFP;
    }
    if (tile) {
        p.tile = tile;
        // Tiles go left to right, then top to bottom, which is the order their offsets are listed.
        for (uint32_t ty = 0; ty < length; ty += tile)
            for (uint32_t tx = 0; tx < width; tx += tile) {
                // Tile positions past the page edge stay code 0, which decodes to 0.0.
                std::vector<uint32_t> t(size_t{tile} * tile, 0);
                for (uint32_t y = 0; y < tile && ty + y < length; y++)
                    for (uint32_t x = 0; x < tile && tx + x < width; x++)
                        t[y * tile + x] = codes[(ty + y) * width + tx + x];
                // Each tile is coded as tile rows of tile pixels, so the padding is coded too.
                p.pieces.push_back(RunLength(t, tile, planes));
            }
        return p;
    }
    p.rows_per_strip = rows_per_strip;
    // rows_per_strip must be above zero here because the loop steps by it.
    for (uint32_t y = 0; y < length; y += rows_per_strip) {
        // The last strip can be short. Five rows in strips of 3 give strips of 3 rows and 2 rows.
        const uint32_t rows = std::min(rows_per_strip, length - y);
        std::vector<uint32_t> s(codes.begin() + long(y) * width,
                                codes.begin() + long(y + rows) * width);
        p.pieces.push_back(RunLength(s, width, planes));
    }
    return p;
}

// Open owns both the in-memory file and the handle reading from it. The handle is closed in the
// destructor body, before the file's bytes are destroyed.
struct Open {
    MemFile file;
    TIFFHandle* tif = nullptr;
    explicit Open(const std::vector<uint8_t>& bytes) {
        file.bytes = bytes;
        // tif stays null when opening fails, and the tests check for that before any use.
        tif = MemOpen(&file, "r");
    }
    ~Open() {
        if (tif != nullptr) TIFFCloseFile(tif);
    }
};

// The floats are reinterpreted in the host's byte order, as the decoder delivers them, and any
// bytes beyond a multiple of 4 are dropped.
std::vector<float> Floats(const std::vector<uint8_t>& bytes) {
    std::vector<float> f(bytes.size() / 4);
    memcpy(f.data(), bytes.data(), f.size() * 4);
    return f;
}

// Every strip (or tile) read whole into one buffer of the page's pixels,
// strip after strip.
std::vector<uint8_t> ReadStrips(TIFFHandle* tif) {
    std::vector<uint8_t> all;
    // This is the size of a full strip in the delivered format, so it changes when
    // TIFF_SGILOGDATAFMT switches between float and 8-bit.
    const tmsize_t size = TIFFStripSize(tif);
    EXPECT_GT(size, 0);
    std::vector<uint8_t> buf(size_t(size > 0 ? size : 0));
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); s++) {
        // A short last strip returns fewer bytes than size, and only those n bytes are appended.
        const tmsize_t n = TIFFReadEncodedStrip(tif, s, buf.data(), size);
        EXPECT_GT(n, 0) << "strip " << s;
        // The first failing strip ends the read with an empty result, so a comparison against
        // decoded data fails too.
        if (n <= 0) return {};
        all.insert(all.end(), buf.begin(), buf.begin() + n);
    }
    return all;
}

template <typename T> T Get(TIFFHandle* tif, uint32_t tag) {
    // v is value-initialised, so a field that cannot be read yields zero as well as a failed
    // expectation.
    T v{};
    EXPECT_EQ(TIFFGetField(tif, tag, &v), 1) << "tag " << tag;
    return v;
}

// Luminances from black to far beyond white, both ends of LogL's range and
// a negative one.
const std::vector<double> kLuminances = {0.0, 1.0, 0.2, -0.5, 1e-18, 3e18, 0.0031, 65.0};

// Chromaticities (x, y) with luminances: white D65, the sRGB primaries, a
// saturated spectral green, black, very dark and very bright.
struct Colour {
    double x, y, Y;
};
// The 12 colours make a 4 by 3 page in the tests, in row order. Index 4 is D65 white at 0.2, index
// 6 is black, and index 8 is the brightest.
const std::vector<Colour> kColours = {
    {0.3127, 0.3290, 1.0},  {0.64, 0.33, 0.2126}, {0.30, 0.60, 0.7152},  {0.15, 0.06, 0.0722},
    {0.3127, 0.3290, 0.2},  {0.08, 0.83, 0.5},    {0.3127, 0.3290, 0.0}, {0.45, 0.41, 1e-15},
    {0.3127, 0.3290, 1e15}, {0.25, 0.20, 0.05},   {0.40, 0.35, 0.6},     {0.33, 0.33, 4.0},
};

// The codes come in kLuminances order, so code i belongs to luminance i.
std::vector<uint32_t> LCodes() {
    std::vector<uint32_t> c;
    for (double y : kLuminances) c.push_back(EncodeL16(y));
    return c;
}

std::vector<uint32_t> LuvCodes() {
    std::vector<uint32_t> c;
    for (const Colour& k : kColours) c.push_back(EncodeLuv32(k.Y, k.x, k.y));
    return c;
}

// ----------------------------------------------------------------------
// Decoding
// ----------------------------------------------------------------------

TEST(SGILog, EncodingFormulasGiveThePaperCodes) {
    // Le = floor(256 (log2 Y + 64)): 1.0 is 64 * 256, 0.5 one octave below.
    EXPECT_EQ(EncodeL16(1.0), 16384u);
    // 0.5 is log2 -1, so 256 * 63 = 16128.
    EXPECT_EQ(EncodeL16(0.5), 16128u);
    EXPECT_EQ(EncodeL16(-1.0), 0x8000u | 16384u);
    // D65 white: u' 0.1978, v' 0.4683 give cells 81 and 192.
    EXPECT_EQ(EncodeLuv32(1.0, 0.3127, 0.3290), 16384u << 16 | 81u << 8 | 192u);
}

TEST(SGILog, LogLStripsDecodeToTheirLuminances) {
    // 5 rows of the luminances, strips of 3 rows: two strips, the last short.
    std::vector<uint32_t> codes;
    // The same eight codes are repeated on each of the five rows, so pixel i holds luminance i mod
    // 8.
    for (int r = 0; r < 5; r++)
        for (uint32_t c : LCodes()) codes.push_back(c);
    const uint32_t width = uint32_t(kLuminances.size());
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "big-endian file" : "little-endian file");
        Page p = CodedPage(PHOTOMETRIC_LOGL, width, 5, codes, 3);
        p.bigendian = be;
        ReportCapture cap;
        Open o(Build(p));
        ASSERT_NE(o.tif, nullptr);
        // By default the decoder delivers floats. It then reports 32 bits of IEEE float in one
        // sample, even though the file stores 16-bit codes.
        EXPECT_EQ(Get<int>(o.tif, TIFF_SGILOGDATAFMT), SGILOGDATAFMT_FLOAT);
        EXPECT_EQ(Get<uint16_t>(o.tif, TIFFTAG_BITSPERSAMPLE), 32);
        EXPECT_EQ(Get<uint16_t>(o.tif, TIFFTAG_SAMPLEFORMAT), SAMPLEFORMAT_IEEEFP);
        EXPECT_EQ(Get<uint16_t>(o.tif, TIFFTAG_SAMPLESPERPIXEL), 1);
        // A strip is 3 rows of 8 pixels at 4 bytes each, 96 bytes.
        EXPECT_EQ(TIFFStripSize(o.tif), tmsize_t{3} * width * 4);
        EXPECT_EQ(TIFFScanlineSize(o.tif), tmsize_t{width} * 4);
        const std::vector<float> f = Floats(ReadStrips(o.tif));
        ASSERT_EQ(f.size(), codes.size());
        for (size_t i = 0; i < f.size(); i++) {
            const double want = kLuminances[i % width];
            // The decoded float matches the centre of the code's step exactly. The check below
            // bounds its distance from the value that was encoded, which must be exactly 0 for the
            // zero luminance.
            EXPECT_FLOAT_EQ(f[i], float(DecodeL16(codes[i]))) << i;
            // Within half a step of 2^(1/256) of what was encoded.
            EXPECT_NEAR(f[i], want, std::fabs(want) * 0.00136) << i;
        }
        // The report is streamed only when the expectation fails, that is, when the list is not
        // empty.
        EXPECT_TRUE(cap.reports().empty()) << cap.reports()[0].Line();
    }
}

TEST(SGILog, LogLAsEightBitGray) {
    const std::vector<uint32_t> codes = LCodes();
    Open o(Build(CodedPage(PHOTOMETRIC_LOGL, uint32_t(codes.size()), 1, codes, 1)));
    ASSERT_NE(o.tif, nullptr);
    // After the switch, each pixel is one byte, so BitsPerSample reads 8, SampleFormat reads
    // unsigned, and the strip is 8 bytes.
    ASSERT_EQ(TIFFSetField(o.tif, TIFF_SGILOGDATAFMT, SGILOGDATAFMT_8BIT), 1);
    EXPECT_EQ(Get<uint16_t>(o.tif, TIFFTAG_BITSPERSAMPLE), 8);
    EXPECT_EQ(Get<uint16_t>(o.tif, TIFFTAG_SAMPLEFORMAT), SAMPLEFORMAT_UINT);
    EXPECT_EQ(TIFFStripSize(o.tif), tmsize_t(codes.size()));
    const std::vector<uint8_t> g = ReadStrips(o.tif);
    // 0, 1, 0.2, -0.5, 1e-18, 3e18, 0.0031 (the curve's linear part), 65.
    const std::vector<uint8_t> want = {0, 255, 124, 0, 0, 255, 10, 255};
    EXPECT_EQ(g, want);
    for (size_t i = 0; i < codes.size(); i++) EXPECT_EQ(g[i], Srgb8(DecodeL16(codes[i]))) << i;
    // Back to floats: the sizes follow.
    ASSERT_EQ(TIFFSetField(o.tif, TIFF_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT), 1);
    EXPECT_EQ(TIFFStripSize(o.tif), tmsize_t(codes.size() * 4));
    EXPECT_EQ(Get<uint16_t>(o.tif, TIFFTAG_BITSPERSAMPLE), 32);
}

TEST(SGILog, LogLuvDecodesToXYZ) {
    const std::vector<uint32_t> codes = LuvCodes();
    // The 12 colours make 3 rows of 4. Strips of 2 rows give a full strip and a strip of one row.
    const uint32_t width = 4, length = uint32_t(codes.size() / width);
    ReportCapture cap;
    Open o(Build(CodedPage(PHOTOMETRIC_LOGLUV, width, length, codes, 2)));
    ASSERT_NE(o.tif, nullptr);
    EXPECT_EQ(Get<uint16_t>(o.tif, TIFFTAG_SAMPLESPERPIXEL), 3);
    // Each pixel delivers three floats, 12 bytes, so a 2-row strip is 96 bytes.
    EXPECT_EQ(TIFFStripSize(o.tif), tmsize_t{2} * width * 12);
    const std::vector<float> f = Floats(ReadStrips(o.tif));
    ASSERT_EQ(f.size(), codes.size() * 3);
    for (size_t i = 0; i < codes.size(); i++) {
        SCOPED_TRACE("pixel " + std::to_string(i));
        double xyz[3];
        DecodeLuv32(codes[i], xyz);
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(f[3 * i + c], xyz[c], std::fabs(xyz[c]) * 1e-6 + 1e-30);
        const Colour& k = kColours[i];
        EXPECT_NEAR(f[3 * i + 1], k.Y, k.Y * 0.00136);
        // Black has no chromaticity to check, because its X and Z are 0.
        if (k.Y == 0.0) continue;
        // The chromaticity comes back within a cell of 1/410.
        const double sum = double(f[3 * i]) + f[3 * i + 1] + f[3 * i + 2];
        double u, v, u0, v0;
        XyToUv(f[3 * i] / sum, f[3 * i + 1] / sum, &u, &v);
        XyToUv(k.x, k.y, &u0, &v0);
        EXPECT_NEAR(u, u0, 1.0 / 410);
        EXPECT_NEAR(v, v0, 1.0 / 410);
    }
    EXPECT_TRUE(cap.reports().empty());
}

TEST(SGILog, LogLuvAsEightBitRGB) {
    const std::vector<uint32_t> codes = LuvCodes();
    const uint32_t width = 4, length = uint32_t(codes.size() / width);
    // The whole page is one strip.
    Open o(Build(CodedPage(PHOTOMETRIC_LOGLUV, width, length, codes, length)));
    ASSERT_NE(o.tif, nullptr);
    ASSERT_EQ(TIFFSetField(o.tif, TIFF_SGILOGDATAFMT, SGILOGDATAFMT_8BIT), 1);
    EXPECT_EQ(Get<uint16_t>(o.tif, TIFFTAG_BITSPERSAMPLE), 8);
    // In 8-bit mode each pixel is three bytes of RGB.
    EXPECT_EQ(TIFFStripSize(o.tif), tmsize_t(codes.size() * 3));
    const std::vector<uint8_t> rgb = ReadStrips(o.tif);
    ASSERT_EQ(rgb.size(), codes.size() * 3);
    for (size_t i = 0; i < codes.size(); i++) {
        double xyz[3];
        DecodeLuv32(codes[i], xyz);
        uint8_t want[3];
        Rgb8(xyz, want);
        for (int c = 0; c < 3; c++) EXPECT_EQ(rgb[3 * i + c], want[c]) << i << "/" << c;
    }
    // Anchors: D65 white is white, its fifth a mid gray, the sRGB primaries
    // come out as themselves within the cells' precision (a cell of 1/410 in
    // u' and v' moves a channel near 0 by up to a few thousandths, which
    // the sRGB curve's steep foot makes up to 20 codes), black and the
    // darkest stay black, the brightest white.
    auto px = [&](size_t i) {
        return std::vector<int>{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
    };
    auto near = [](std::vector<int> got, std::vector<int> want, int tol) {
        for (int c = 0; c < 3; c++)
            if (std::abs(got[c] - want[c]) > tol) return false;
        return true;
    };
    // Index 0 is D65 at Y 1 and index 4 is D65 at Y 0.2. Its gray 124 is the same value the LogL
    // gray test gets for 0.2.
    EXPECT_TRUE(near(px(0), {255, 255, 255}, 2));
    EXPECT_TRUE(near(px(1), {255, 0, 0}, 20));
    EXPECT_TRUE(near(px(2), {0, 255, 0}, 20));
    EXPECT_TRUE(near(px(3), {0, 0, 255}, 20));
    EXPECT_TRUE(near(px(4), {124, 124, 124}, 2));
    // Black and 1e-15 give zero in every channel, and 1e15 clips to full white.
    EXPECT_EQ(px(6), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(px(7), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(px(8), (std::vector<int>{255, 255, 255}));
}

TEST(SGILog, ScanlinesMatchTheStrips) {
    const std::vector<uint32_t> codes = LuvCodes();
    // Only the first 12 codes are used, as 4 rows of 3. Strips of 3 rows give one strip of 3 rows
    // and one of 1 row.
    const uint32_t width = 3, length = 4;
    Open o(Build(CodedPage(PHOTOMETRIC_LOGLUV, width, length, codes, 3)));
    ASSERT_NE(o.tif, nullptr);
    ASSERT_EQ(TIFFSetField(o.tif, TIFF_SGILOGDATAFMT, SGILOGDATAFMT_8BIT), 1);
    const std::vector<uint8_t> strips = ReadStrips(o.tif);
    ASSERT_EQ(strips.size(), size_t{width} * length * 3);
    const tmsize_t line = TIFFScanlineSize(o.tif);
    ASSERT_EQ(line, tmsize_t{width} * 3);
    std::vector<uint8_t> row(static_cast<size_t>(line));
    // In order; then skipping into a strip, and back to its start.
    for (uint32_t r : {0u, 1u, 2u, 3u, 2u, 0u, 3u, 1u}) {
        ASSERT_EQ(TIFFReadScanline(o.tif, row.data(), r, 0), 1) << r;
        EXPECT_EQ(0, memcmp(row.data(), strips.data() + size_t(r) * line, size_t(line))) << r;
    }
    // A buffer that ends inside a row gets the row's first bytes.
    std::vector<uint8_t> part(size_t(line) + 2);
    EXPECT_EQ(TIFFReadEncodedStrip(o.tif, 0, part.data(), tmsize_t(part.size())),
              tmsize_t(part.size()));
    EXPECT_EQ(0, memcmp(part.data(), strips.data(), part.size()));
}

TEST(SGILog, TilesDecode) {
    std::vector<uint32_t> codes;
    for (int r = 0; r < 3; r++)
        for (uint32_t c : LCodes()) codes.push_back(c);
    const uint32_t width = uint32_t(kLuminances.size());
    // An 8 by 3 page goes into one 16 by 16 tile, and the rows_per_strip argument is not used for
    // tiles.
    Open o(Build(CodedPage(PHOTOMETRIC_LOGL, width, 3, codes, 0, 16)));
    ASSERT_NE(o.tif, nullptr);
    EXPECT_EQ(TIFFTileSize(o.tif), tmsize_t{16} * 16 * 4);
    std::vector<uint8_t> tile(size_t(TIFFTileSize(o.tif)));
    // A size of -1 asks for the whole tile.
    ASSERT_EQ(TIFFReadEncodedTile(o.tif, 0, tile.data(), -1), TIFFTileSize(o.tif));
    const std::vector<float> f = Floats(tile);
    for (uint32_t y = 0; y < 3; y++)
        for (uint32_t x = 0; x < width; x++)
            EXPECT_FLOAT_EQ(f[y * 16 + x], float(DecodeL16(codes[y * width + x])));
    EXPECT_EQ(f[16 * 16 - 1], 0.0f); // the tile's padding
}

TEST(SGILog, RGBAReaderShowsTheEightBitColours) {
    for (uint16_t photometric : {PHOTOMETRIC_LOGL, PHOTOMETRIC_LOGLUV}) {
        SCOPED_TRACE(photometric);
        const bool luv = photometric == PHOTOMETRIC_LOGLUV;
        const std::vector<uint32_t> codes = luv ? LuvCodes() : LCodes();
        // The 8 LogL codes make 2 rows of 4 and the 12 LogLuv codes make 3 rows of 4, with one row
        // per strip.
        const uint32_t width = 4, length = uint32_t(codes.size() / width);
        Open o(Build(CodedPage(photometric, width, length, codes, 1)));
        ASSERT_NE(o.tif, nullptr);
        char reason[200] = "x";
        EXPECT_EQ(TIFFRGBAPageOK(o.tif, reason, sizeof reason), 1) << reason;
        std::vector<uint8_t> rgba(size_t{width} * length * 4);
        ASSERT_EQ(TIFFReadRGBAPage(o.tif, rgba.data(), tmsize_t(rgba.size()), 0), 1);
        // The data format the caller had is back.
        EXPECT_EQ(Get<int>(o.tif, TIFF_SGILOGDATAFMT), SGILOGDATAFMT_FLOAT);
        EXPECT_EQ(Get<uint16_t>(o.tif, TIFFTAG_BITSPERSAMPLE), 32);
        for (size_t i = 0; i < codes.size(); i++) {
            uint8_t want[3];
            if (luv) {
                double xyz[3];
                DecodeLuv32(codes[i], xyz);
                Rgb8(xyz, want);
            } else {
                // LogL has only luminance, so each of the three channels gets the same gray value.
                want[0] = want[1] = want[2] = Srgb8(DecodeL16(codes[i]));
            }
            // The expected RGBA pixels come in the same order as the codes, and alpha is always
            // 255.
            for (int c = 0; c < 3; c++) EXPECT_EQ(rgba[4 * i + c], want[c]) << i;
            EXPECT_EQ(rgba[4 * i + 3], 255);
        }
        std::vector<uint8_t> strip(size_t{width} * 4);
        // With one row per strip, RGBA strip 1 is row 1, which is the second width * 4 bytes of
        // the page.
        ASSERT_EQ(TIFFReadRGBAStrip(o.tif, 1, strip.data(), tmsize_t(strip.size()), 0), 1);
        EXPECT_EQ(0, memcmp(strip.data(), rgba.data() + width * 4, strip.size()));
    }
}

// A page opened for update and its directory rewritten after an edit keeps
// the file's own BitsPerSample, SampleFormat and SamplesPerPixel on disk,
// whatever the decoder was set to deliver, and still decodes as before.
TEST(SGILog, RewrittenDirectoryKeepsTheStoredSamples) {
    // Each case is a stored page, plus the data format set on the handle before the directory is
    // rewritten.
    struct Case {
        const char* name;
        Page page;
        int datafmt; // set before the edit
    };
    const std::vector<uint32_t> l = LCodes(), luv = LuvCodes();
    Page logl = CodedPage(PHOTOMETRIC_LOGL, uint32_t(l.size()), 1, l, 1);
    Page logl_int = logl;
    // This is the same LogL page, declared as signed 16-bit samples.
    logl_int.format = SAMPLEFORMAT_INT;
    Page logluv = CodedPage(PHOTOMETRIC_LOGLUV, 4, uint32_t(luv.size() / 4), luv, 1);
    // Three float samples are what floats deliver: only 8-bit output differs.
    Page packed = logluv; // one 32-bit integer sample holding the codes
    // The packed case has the same coded pieces as logluv, but declares one unsigned 32-bit sample
    // per pixel.
    packed.spp = 1;
    packed.format = SAMPLEFORMAT_UINT;
    const std::vector<Case> cases = {
        {"LogL 16-bit, floats delivered", logl, SGILOGDATAFMT_FLOAT},
        {"LogL 16-bit signed, 8-bit delivered", logl_int, SGILOGDATAFMT_8BIT},
        {"LogLuv 3 x 32-bit float, 8-bit delivered", logluv, SGILOGDATAFMT_8BIT},
        {"LogLuv packed 32-bit, floats delivered", packed, SGILOGDATAFMT_FLOAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> original = Build(c.page);
        std::vector<uint8_t> before;
        {
            Open o(original);
            ASSERT_NE(o.tif, nullptr);
            ASSERT_EQ(TIFFSetField(o.tif, TIFF_SGILOGDATAFMT, c.datafmt), 1);
            before = ReadStrips(o.tif);
            ASSERT_FALSE(before.empty());
        }
        MemFile f;
        f.bytes = original;
        TIFFHandle* tif = MemOpen(&f, "r+");
        ASSERT_NE(tif, nullptr);
        // Setting the 8-bit or float format before the rewrite is what could otherwise change the
        // sample fields written to disk.
        ASSERT_EQ(TIFFSetField(tif, TIFF_SGILOGDATAFMT, c.datafmt), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "edited"), 1);
        ASSERT_EQ(TIFFRewriteDirectory(tif), 1);
        // The handle still delivers what it was set to.
        ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
        // The format is set again after reloading directory 0, so the comparison uses the same
        // delivered format as before.
        ASSERT_EQ(TIFFSetField(tif, TIFF_SGILOGDATAFMT, c.datafmt), 1);
        EXPECT_EQ(ReadStrips(tif), before);
        TIFFCloseFile(tif);

        const testsupport::TiffFile tf = testsupport::ParseTiff(f.bytes);
        ASSERT_TRUE(tf.ok()) << tf.error;
        ASSERT_EQ(tf.ifds.size(), 1u);
        const testsupport::TiffIfd& d = tf.ifds[0];
        ASSERT_NE(d.find(TIFFTAG_IMAGEDESCRIPTION), nullptr);
        EXPECT_EQ(d.find(TIFFTAG_IMAGEDESCRIPTION)->AsString(), "edited");
        const testsupport::TiffEntry* bps = d.find(TIFFTAG_BITSPERSAMPLE);
        ASSERT_NE(bps, nullptr);
        // BitsPerSample must be the stored value for each sample, such as 16, or three 32s, and
        // not the delivered 8 or 32.
        EXPECT_EQ(bps->values, std::vector<uint64_t>(c.page.spp, c.page.bps));
        EXPECT_EQ(d.value(TIFFTAG_SAMPLESPERPIXEL), c.page.spp);
        const testsupport::TiffEntry* format = d.find(TIFFTAG_SAMPLEFORMAT);
        // Pages written without SampleFormat must stay without it. The streamed value is read only
        // when the check fails, which means the entry exists.
        if (c.page.format == 0) {
            EXPECT_EQ(format, nullptr) << "SampleFormat " << format->values[0];
        } else {
            ASSERT_NE(format, nullptr);
            EXPECT_EQ(format->values, std::vector<uint64_t>(c.page.spp, c.page.format));
        }
        // A new handle on the rewritten file decodes the same values.
        Open again(f.bytes);
        ASSERT_NE(again.tif, nullptr);
        ASSERT_EQ(TIFFSetField(again.tif, TIFF_SGILOGDATAFMT, c.datafmt), 1);
        EXPECT_EQ(ReadStrips(again.tif), before);
    }
}

// ----------------------------------------------------------------------
// Damage, hostile pages and refusals
// ----------------------------------------------------------------------

struct Hostile {
    std::string name;
    Page page;
    // This is the exact and only error text expected from reading strip 0.
    std::string error; // the one error reading strip 0 gives
};

// A LogL page of width pixels with these stored bytes as its one strip.
Page LogLBytes(uint32_t width, std::vector<uint8_t> bytes) {
    // The other fields keep the Page defaults: 16-bit LogL, one row, one strip.
    Page p;
    p.width = width;
    p.pieces = {std::move(bytes)};
    return p;
}

std::vector<Hostile> HostileCases() {
    const std::string decode = "SGILogDecode: mem.tif: ";
    const std::string setup = "SGILogSetupDecode: mem.tif: ";
    // Each of the two planes is a run of 4: high bytes 0x40 and low bytes 0x00 give code 0x4000,
    // which is 1.0.
    const std::vector<uint8_t> good = {0x82, 0x40, 0x82, 0x00}; // 4 pixels of 1.0
    std::vector<Hostile> cases;
    // 0x83 is a run of 5 in a 4-pixel row.
    cases.push_back({"run overruns the row", LogLBytes(4, {0x83, 0x40, 0x82, 0x00}),
                     decode + "A run of 5 bytes at pixel 0 overruns scanline 0 of 4 pixels "
                              "(byte plane 0)"});
    // Plane 0 is a run of 4. In plane 1, a literal of one 0x00 fills pixel 0, and then a literal
    // of 5 starts at pixel 1.
    cases.push_back({"literal overruns the row",
                     LogLBytes(4, {0x82, 0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5}),
                     decode + "5 literal bytes at pixel 1 overrun scanline 0 of 4 pixels (byte "
                              "plane 1)"});
    // In plane 1, a literal of 4 has only its two following bytes left in the strip.
    cases.push_back({"literal count beyond the data", LogLBytes(4, {0x82, 0x40, 0x04, 0x00, 0x00}),
                     decode + "Not enough data at scanline 0: 4 literal bytes at pixel 0, 2 "
                              "left (byte plane 1)"});
    // 0x80 is a run of 2, covering pixels 0 and 1 of plane 1, and then the strip ends.
    cases.push_back({"strip ends inside a plane", LogLBytes(4, {0x82, 0x40, 0x80, 0x00}),
                     decode + "Not enough data at scanline 0: byte plane 1 ends at pixel 2 of 4"});
    // The literal fills pixel 0, and then 0x81, a run of 3, is the last byte.
    cases.push_back({"run without its byte", LogLBytes(4, {0x82, 0x40, 0x01, 0x00, 0x81}),
                     decode + "Not enough data at scanline 0: the run at pixel 1 has no byte "
                              "to repeat (byte plane 1)"});
    {
        Page p = LogLBytes(4, good);
        // There is data for only one row, so row 1 starts with no bytes left.
        p.length = 2; // the second row is missing
        cases.push_back({"truncated strip", p,
                         decode + "Not enough data at scanline 1: a row of 4 pixels needs at "
                                  "least 4 bytes, 0 are left"});
    }
    {
        // 2^28 pixels a row from 4 bytes: refused before any row memory.
        Page p = LogLBytes(1u << 28, good);
        cases.push_back({"width far beyond the data", p,
                         decode + "Not enough data at scanline 0: a row of 268435456 pixels "
                                  "needs at least 8323584 bytes, 4 are left"});
    }
    {
        Page p = LogLBytes(4, good);
        // The photometric is changed to MinIsBlack, whose value 1 appears in the expected message.
        p.photometric = PHOTOMETRIC_MINISBLACK;
        cases.push_back({"photometric not LogL or LogLuv", p,
                         setup + "SGILog compression codes Photometric LogL (32844) or LogLuv "
                                 "(32845), not 1"});
    }
    {
        Page p = LogLBytes(4, good);
        // A LogL page declares 12 bits while the pieces still hold 16-bit codes.
        p.bps = 12;
        cases.push_back({"LogL of 12 bits", p,
                         setup + "SGILog LogL pages cannot have BitsPerSample 12 with "
                                 "SampleFormat 1"});
    }
    {
        Page p = LogLBytes(4, good);
        p.bps = 16;
        // 16 bits of float is also refused, so each BitsPerSample and SampleFormat pair is checked
        // together.
        p.format = SAMPLEFORMAT_IEEEFP;
        cases.push_back({"LogL of 16-bit floats", p,
                         setup + "SGILog LogL pages cannot have BitsPerSample 16 with "
                                 "SampleFormat 3"});
    }
    {
        Page p = LogLBytes(4, good);
        p.spp = 3;
        cases.push_back({"LogL of three samples", p,
                         setup + "SGILog LogL pages have one sample, not SamplesPerPixel 3"});
    }
    {
        Page p = LogLBytes(4, good);
        p.photometric = PHOTOMETRIC_LOGLUV;
        p.spp = 2;
        cases.push_back({"LogLuv of two samples", p,
                         setup + "SGILog LogLuv pages have three samples (or one packed 32-bit "
                                 "sample), not SamplesPerPixel 2"});
    }
    {
        Page p = LogLBytes(4, good);
        p.photometric = PHOTOMETRIC_LOGLUV;
        p.spp = 1;
        // A single LogLuv sample is accepted only as a packed 32-bit value, so one of 16 bits is
        // refused.
        p.bps = 16;
        cases.push_back({"LogLuv of one 16-bit sample", p,
                         setup + "SGILog LogLuv pages cannot have BitsPerSample 16 with "
                                 "SampleFormat 1"});
    }
    {
        Page p = LogLBytes(4, good);
        p.photometric = PHOTOMETRIC_LOGLUV;
        p.spp = 3;
        p.bps = 32;
        p.format = SAMPLEFORMAT_IEEEFP;
        p.planar = PLANARCONFIG_SEPARATE;
        // There is one piece per plane, since a separate-planes page has a strip for each sample.
        p.pieces = {good, good, good};
        cases.push_back({"LogLuv in separate planes", p,
                         setup + "SGILog pages are stored pixel by pixel, not as separate "
                                 "planes"});
    }
    {
        Page p = LogLBytes(4, {0x40, 0x00, 0x00, 0x40, 0x00, 0x00});
        p.photometric = PHOTOMETRIC_LOGLUV;
        // This case uses 24-bit LogLuv compression.
        p.compression = COMPRESSION_SGILOG24;
        p.spp = 3;
        p.bps = 32;
        p.format = SAMPLEFORMAT_IEEEFP;
        cases.push_back({"24-bit LogLuv", p,
                         setup + "SGILog24 (24-bit LogLuv) decoding is not supported: the "
                                 "paper's table of uv cells is not built in"});
    }
    return cases;
}

TEST(SGILog, HostilePagesFailWithOneMessageAndLittleMemory) {
    // The live allocation count is kept from before the loop, and the peak is reset, so every case
    // counts towards the largest single request.
    TIFFMemoryStats before;
    _TIFFGetMemoryStats(&before);
    _TIFFResetMemoryPeak();
    for (const Hostile& c : HostileCases()) {
        SCOPED_TRACE(c.name);
        ReportCapture cap;
        Open o(Build(c.page));
        ASSERT_NE(o.tif, nullptr);
        EXPECT_TRUE(cap.reports().empty()) << cap.reports()[0].Line();
        const tmsize_t size = TIFFStripSize(o.tif);
        // The test's own buffer is capped at 1 MiB, since the 2^28-pixel page would need 1 GiB of
        // floats for one strip.
        std::vector<uint8_t> buf(size > 0 && size < (1 << 20) ? size_t(size) : 1 << 20);
        // Each case must fail its first strip outright, with exactly one error recorded.
        EXPECT_EQ(TIFFReadEncodedStrip(o.tif, 0, buf.data(), tmsize_t(buf.size())), -1);
        EXPECT_EQ(cap.Errors(), std::vector<std::string>{c.error});
    }
    TIFFMemoryStats after;
    _TIFFGetMemoryStats(&after);
    // A limit of 256 KiB shows the wide page was refused before any row buffer was allocated for
    // it.
    EXPECT_LT(after.largest, 256u * 1024) << "largest single request";
    // Every allocation made while the cases were read has been freed again.
    EXPECT_EQ(after.live, before.live) << "everything released";
}

TEST(SGILog, ZeroWidthPageIsRefusedAtOpen) {
    ReportCapture cap;
    // With width 0 the scanline size is 0, so the directory read fails and no handle is returned.
    Open o(Build(LogLBytes(0, {0x82, 0x40, 0x82, 0x00})));
    EXPECT_EQ(o.tif, nullptr);
    EXPECT_EQ(cap.Errors(),
              std::vector<std::string>{"TIFFReadDirectory: Cannot handle zero scanline size"});
}

TEST(SGILog, RefusedSettingsAndEncoding) {
    const std::vector<uint8_t> good = {0x82, 0x40, 0x82, 0x00};
    Open o(Build(LogLBytes(4, good)));
    ASSERT_NE(o.tif, nullptr);
    {
        ReportCapture cap;
        // Only 0 (float) and 3 (8-bit) are accepted. A refused value leaves the format as it was.
        EXPECT_EQ(TIFFSetField(o.tif, TIFF_SGILOGDATAFMT, 2), 0);
        EXPECT_EQ(cap.Errors(),
                  std::vector<std::string>{"SGILogVSetField: mem.tif: SGILog data format 2 is not "
                                           "supported (0 float, 3 8-bit)"});
        EXPECT_EQ(Get<int>(o.tif, TIFF_SGILOGDATAFMT), SGILOGDATAFMT_FLOAT);
    }
    {
        ReportCapture cap;
        MemFile f;
        // A write handle is given a LogL float page, and the first scanline written is refused.
        TIFFHandle* w = MemOpen(&f, "w");
        ASSERT_NE(w, nullptr);
        TIFFSetField(w, TIFFTAG_IMAGEWIDTH, 4u);
        TIFFSetField(w, TIFFTAG_IMAGELENGTH, 1u);
        TIFFSetField(w, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(w, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(w, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_LOGL);
        TIFFSetField(w, TIFFTAG_COMPRESSION, COMPRESSION_SGILOG);
        float row[4] = {1, 2, 3, 4};
        EXPECT_EQ(TIFFWriteScanline(w, row, 0, 0), -1);
        EXPECT_TRUE(cap.HasError("SGILog encoding is not supported; the codec only decodes"));
        TIFFCloseFile(w);
    }
}

// Pages the codec refuses are refused by the RGBA reader before anything
// is read, even when their geometry claims far more than the file holds
// (the second came from fuzzing: its strip size, taken from the file's
// sample fields, was gigabytes).
TEST(SGILog, RGBAReaderRefusesPagesTheCodecRefuses) {
    // This page uses 24-bit LogLuv compression (34677).
    Page p24 = LogLBytes(4, {0x40, 0x00, 0x00});
    p24.photometric = PHOTOMETRIC_LOGLUV;
    p24.compression = COMPRESSION_SGILOG24;
    p24.spp = 3;
    p24.bps = 32;
    p24.format = SAMPLEFORMAT_IEEEFP;
    Page many = LogLBytes(4, {0x82, 0x40, 0x82, 0x00});
    many.photometric = PHOTOMETRIC_LOGLUV;
    // A tall page with five 32-bit samples and no SampleFormat, which the reason message gives as
    // 1.
    many.length = 131072;
    many.spp = 5;
    many.bps = 32;
    const struct {
        Page page;
        std::string reason;
    } cases[] = {
        {p24, "Compression 34677 (SGILog24) cannot be decoded"},
        {many, "Photometric 32845 (LogLuv) with 5 samples of 32 bits (SampleFormat 1) cannot be "
               "decoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Open o(Build(c.page));
        ASSERT_NE(o.tif, nullptr);
        // The reason buffer starts empty, so the text compared is whatever TIFFRGBAPageOK writes
        // into it.
        char reason[200] = "";
        EXPECT_EQ(TIFFRGBAPageOK(o.tif, reason, sizeof reason), 0);
        EXPECT_EQ(std::string(reason), c.reason);
        ReportCapture cap;
        TIFFMemoryStats stats;
        // The peak is reset after opening, so only what the RGBA reader allocates is measured
        // against the 64 KiB limit.
        _TIFFResetMemoryPeak();
        std::vector<uint8_t> rgba(16);
        EXPECT_EQ(TIFFReadRGBAPage(o.tif, rgba.data(), tmsize_t(rgba.size()), 0), 0);
        // The page read reports the same reason as TIFFRGBAPageOK, prefixed by the reader's name
        // and the file name.
        EXPECT_EQ(cap.Errors(), std::vector<std::string>{"TIFFReadRGBAPage: mem.tif: " + c.reason});
        _TIFFGetMemoryStats(&stats);
        EXPECT_LT(stats.largest, 64u * 1024);
    }
}

// ----------------------------------------------------------------------
// tessera-info
// ----------------------------------------------------------------------

TEST(SGILog, InfoNamesThePhotometricAndChecksThePage) {
    ScratchDir dir("sgilog_info");
    const std::vector<uint32_t> codes = LuvCodes();
    // A 4 by 3 LogLuv page in strips of 2 rows gives 2 strips, the count the check output names.
    const std::vector<uint8_t> bytes = Build(CodedPage(PHOTOMETRIC_LOGLUV, 4, 3, codes, 2));
    std::ofstream(dir.file("luv.tif"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // The program runs inside the scratch directory, so the relative name luv.tif resolves and is
    // echoed as given.
    const ProgramResult r = RunProgram(TESSERA_INFO_BINARY, {"luv.tif"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Photometric: LogLuv (32845)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Compression: SGILog (34676)"), std::string::npos) << r.out;
    // With --check the program decodes every strip of the page. It must print one summary line and
    // nothing on stderr.
    const ProgramResult check = RunProgram(TESSERA_INFO_BINARY, {"--check", "luv.tif"}, dir.path());
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "luv.tif: page 0: 2 strips decoded\n");
    EXPECT_EQ(check.err, "");
}

} // namespace
