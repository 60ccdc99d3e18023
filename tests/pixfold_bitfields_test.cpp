// The BMP kinds beyond plain rows: bit-field pixels with and without alpha
// from every header that carries masks, colour profiles, pixel densities,
// the refusals of masks that cannot be read, the predictor left out of pages
// it cannot take, and no output left behind by a run that wrote nothing.
// Expected samples are computed here from the masks, bit by bit, not with
// the converter's code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "files.h"
#include "jdk_checker.h"
#include "outside_readers.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

// One bit-field input: the pixel words and the masks they are read with.
struct MaskCase {
    std::string name;
    uint16_t bits;        // 16 or 32
    uint32_t header_size; // 40 (masks behind it), 56, 108 or 124
    uint32_t compression; // 3 or 6
    uint32_t masks[4];    // red, green, blue, alpha
};

// Pixel words that take every channel through 0, its maximum and values
// between, plus the bits outside the masks set at random: they must not leak.
std::vector<uint32_t> Words(const MaskCase& c, uint32_t width, uint32_t height) {
    std::vector<uint32_t> w;
    uint32_t state = 12345 + c.bits;
    const uint32_t all = c.bits == 16 ? 0xffffu : 0xffffffffu;
    for (uint32_t i = 0; i < width * height; ++i) {
        state = state * 1103515245u + 12345;
        uint32_t v = (state >> 7 ^ state << 9) & all;
        if (i == 0) v = all;
        if (i == 1) v = 0;
        w.push_back(v);
    }
    return w;
}

std::vector<uint8_t> ExpectedSamples(const MaskCase& c, const std::vector<uint32_t>& words,
                                     unsigned out_bits, bool alpha) {
    return BitFieldSamples(words, c.masks, out_bits, alpha);
}

unsigned Widest(const MaskCase& c) { return WidestMask(c.masks); }

std::vector<uint8_t> MakeMaskBmp(const MaskCase& c, const std::vector<uint32_t>& words,
                                 uint32_t width, uint32_t height, bool top_down = false) {
    BmpLayout l;
    l.header_size = c.header_size;
    l.width = int32_t(width);
    l.height = top_down ? -int32_t(height) : int32_t(height);
    l.bit_count = c.bits;
    l.compression = c.compression;
    const bool alpha_field = c.compression == 6 || c.header_size >= 56;
    l.masks = {c.masks[0], c.masks[1], c.masks[2]};
    if (alpha_field) l.masks.push_back(c.masks[3]);
    l.data = StorePixelWords(words, width, height, c.bits, top_down);
    return BuildBmp(l);
}

const MaskCase kMaskCases[] = {
    {"565", 16, 40, 3, {0xF800, 0x07E0, 0x001F, 0}},
    {"555", 16, 40, 3, {0x7C00, 0x03E0, 0x001F, 0}},
    {"5551_v4", 16, 108, 3, {0x7C00, 0x03E0, 0x001F, 0x8000}},
    {"4444_v5", 16, 124, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}},
    {"4444_v3", 16, 56, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}},
    {"888_40", 32, 40, 3, {0x00FF0000, 0x0000FF00, 0x000000FF, 0}},
    {"8888_v4", 32, 108, 3, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}},
    {"8888_alphabitfields", 32, 40, 6, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}},
    {"bgra_v5", 32, 124, 3, {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF}},
    {"8888_v5_no_alpha", 32, 124, 3, {0x00FF0000, 0x0000FF00, 0x000000FF, 0}},
    {"1010102_v5", 32, 124, 3, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}},
    {"1924_v4", 16, 108, 3, {0x8000, 0x7FC0, 0x0030, 0x000F}},
    {"7187_v5", 32, 124, 3, {0x007F0000, 0x00008000, 0x00007F80, 0x0000007F}},
    {"wide_12_12_8", 32, 40, 3, {0xFFF00000, 0x000FFF00, 0x000000FF, 0}},
    {"wide_16_16_nothing", 32, 108, 3, {0xFFFF0000, 0x0000FFFF, 0, 0}},
    {"one_bit_each_16", 16, 40, 3, {0x0004, 0x0002, 0x0001, 0}},
    // Channels wider than 16 bits, scaled to 16-bit samples.
    {"7_18_7", 32, 40, 3, {0xFE000000, 0x01FFFF80, 0x0000007F, 0}},
    {"7_18_6_1_v5", 32, 124, 3, {0xFE000000, 0x01FFFF80, 0x0000007E, 0x00000001}},
    {"6_17_5_4_v5", 32, 124, 3, {0xFC000000, 0x03FFFE00, 0x000001F0, 0x0000000F}},
    {"6_17_5_4_alphabitfields", 32, 40, 6, {0xFC000000, 0x03FFFE00, 0x000001F0, 0x0000000F}},
    {"6_17_5_v4_no_alpha", 32, 108, 3, {0xFC000000, 0x03FFFE00, 0x000001F0, 0}},
};

} // namespace

// Every mask layout: the samples are exactly the scaled channel values, the
// page has alpha exactly when the header gives an alpha mask, 16 bits per
// sample exactly when a channel is wider than 8 bits.
TEST(PixfoldBitFields, SamplesFromEveryMaskLayout) {
    ScratchDir dir("masks");
    const uint32_t width = 13, height = 7;
    for (const MaskCase& c : kMaskCases) {
        for (bool top_down : {false, true}) {
            SCOPED_TRACE(c.name + (top_down ? " top-down" : ""));
            const std::vector<uint32_t> words = Words(c, width, height);
            WriteBytes(dir.file("in.bmp"), MakeMaskBmp(c, words, width, height, top_down));
            const ProgramResult r = Pixfold(dir, {"-c", "none", "in.bmp", "out.tif"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const std::vector<uint8_t> file = ReadFileBytes(dir.file("out.tif"));
            const TiffFile tf = ParseTiff(file);
            ASSERT_TRUE(tf.ok()) << tf.error;
            ASSERT_EQ(tf.ifds.size(), 1u);
            const TiffIfd& d = tf.ifds[0];
            const bool alpha = c.masks[3] != 0;
            const unsigned out_bits = Widest(c) > 8 ? 16 : 8;
            EXPECT_EQ(d.value(277), alpha ? 4u : 3u);
            EXPECT_EQ(d.value(262), 2u);
            ASSERT_NE(d.find(258), nullptr);
            EXPECT_EQ(d.find(258)->values, std::vector<uint64_t>(alpha ? 4 : 3, out_bits));
            if (alpha) {
                ASSERT_NE(d.find(338), nullptr);
                EXPECT_EQ(d.find(338)->values, std::vector<uint64_t>{2});
            } else {
                EXPECT_EQ(d.find(338), nullptr);
            }
            EXPECT_EQ(ImageBytes(file, tf, 0), ExpectedSamples(c, words, out_bits, alpha));
        }
    }
}

// A channel as wide as the pixel (the JDK's BMP reader, which the table
// above is also checked against, reads such a file wrongly).
TEST(PixfoldBitFields, ChannelAsWideAsThePixel) {
    ScratchDir dir("mask32");
    const MaskCase c{"red_32", 32, 40, 3, {0xFFFFFFFF, 0, 0, 0}};
    const std::vector<uint32_t> words = Words(c, 9, 3);
    WriteBytes(dir.file("in.bmp"), MakeMaskBmp(c, words, 9, 3));
    const ProgramResult r = Pixfold(dir, {"-c", "none", "in.bmp", "out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> file = ReadFileBytes(dir.file("out.tif"));
    const TiffFile tf = ParseTiff(file);
    ASSERT_TRUE(tf.ok()) << tf.error;
    EXPECT_EQ(ImageBytes(file, tf, 0), ExpectedSamples(c, words, 16, false));
}

// The JDK decodes every mask layout's page to the same colours, and its BMP
// reader (where it takes the file) agrees with the page.
TEST(PixfoldBitFields, JdkDecodesEveryMaskLayout) {
    if (!HaveJdk()) GTEST_SKIP() << "no JDK on this machine";
    const std::string classes = JdkCheckerClassDir();
    ASSERT_FALSE(classes.empty());
    ScratchDir dir("masksjdk");
    const uint32_t width = 11, height = 6;
    std::vector<std::string> args = {"-c", "none"};
    std::ostringstream manifest;
    size_t page = 0;
    for (const MaskCase& c : kMaskCases) {
        const std::vector<uint32_t> words = Words(c, width, height);
        const std::string name = c.name + ".bmp";
        WriteBytes(dir.file(name), MakeMaskBmp(c, words, width, height));
        args.push_back(name);
        std::vector<uint8_t> expected;
        for (uint32_t v : {width, height})
            for (int sh = 24; sh >= 0; sh -= 8) expected.push_back(uint8_t(v >> sh));
        const std::vector<uint8_t> rgb = BitFieldSamples(words, c.masks, 8, false);
        expected.insert(expected.end(), rgb.begin(), rgb.end());
        WriteBytes(dir.file(name + ".rgb"), expected);
        // 16-bit samples come back through the JDK's own scaling to 8 bits.
        manifest << dir.file("out.tif") << '\t' << page++ << '\t' << dir.file(name) << '\t'
                 << dir.file(name + ".rgb") << '\t' << (Widest(c) > 8 ? "tol:1" : "exact") << '\n';
    }
    args.push_back("out.tif");
    const ProgramResult conv = Pixfold(dir, args);
    ASSERT_EQ(conv.status, 0) << conv.err;
    std::ofstream(dir.file("manifest.txt")) << manifest.str();
    const ProgramResult r =
        RunProgram("java", {"-cp", classes, "PixfoldCheck", dir.file("manifest.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("SUMMARY pages=" + std::to_string(page) + " failures=0"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("565.bmp) bmp:jdk"), std::string::npos) << r.out;
}

// The same samples through every lossless scheme, the predictor included.
TEST(PixfoldBitFields, EveryLosslessSchemeKeepsTheSamples) {
    ScratchDir dir("maskschemes");
    const uint32_t width = 40, height = 9;
    const MaskCase& wide = kMaskCases[10]; // 10-10-10-2: 16-bit samples with alpha
    const MaskCase& small = kMaskCases[0]; // 5-6-5: 8-bit samples
    const std::vector<uint32_t> wide_words = Words(wide, width, height);
    const std::vector<uint32_t> small_words = Words(small, width, height);
    WriteBytes(dir.file("wide.bmp"), MakeMaskBmp(wide, wide_words, width, height));
    WriteBytes(dir.file("small.bmp"), MakeMaskBmp(small, small_words, width, height));
    const ProgramResult none = Pixfold(dir, {"-c", "none", "wide.bmp", "small.bmp", "none.tif"});
    ASSERT_EQ(none.status, 0) << none.err;
    const std::vector<uint8_t> ref = ReadFileBytes(dir.file("none.tif"));
    const TiffFile ref_tf = ParseTiff(ref);
    ASSERT_EQ(ref_tf.ifds.size(), 2u);
    EXPECT_EQ(ImageBytes(ref, ref_tf, 0), ExpectedSamples(wide, wide_words, 16, true));
    EXPECT_EQ(ImageBytes(ref, ref_tf, 1), ExpectedSamples(small, small_words, 8, false));

    // Each scheme's pages decode (by the library's reader) to the same rows.
    for (const char* scheme : {"packbits", "lzw", "lzw:2", "zip", "zip:2"}) {
        SCOPED_TRACE(scheme);
        const ProgramResult r = Pixfold(dir, {"-c", scheme, "wide.bmp", "small.bmp", "c.tif"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        TIFFHandle* tif = TIFFOpen(dir.file("c.tif").c_str(), "r");
        ASSERT_NE(tif, nullptr);
        for (int page = 0; page < 2; ++page) {
            const std::vector<uint8_t> want = ImageBytes(ref, ref_tf, size_t(page));
            const tmsize_t line = TIFFScanlineSize(tif);
            ASSERT_EQ(size_t(line) * height, want.size());
            std::vector<uint8_t> row(static_cast<size_t>(line));
            for (uint32_t y = 0; y < height; ++y) {
                ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1) << y;
                ASSERT_TRUE(std::equal(row.begin(), row.end(), want.begin() + long(y * line)))
                    << "page " << page << " row " << y;
            }
            if (page == 0) {
                ASSERT_EQ(TIFFReadDirectory(tif), 1);
            }
        }
        TIFFCloseFile(tif);
    }
}

// A version 4 or 5 header without bit-field compression is read as it
// always was: 32-bit pixels lose their fourth byte and 16-bit pixels keep
// three 5-bit samples, whatever masks the header holds.
TEST(PixfoldBitFields, PlainRowsIgnoreHeaderMasks) {
    ScratchDir dir("plainv5");
    for (uint16_t bits : {16, 32}) {
        for (uint32_t hs : {108u, 124u}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, header " + std::to_string(hs));
            const BmpPicture pic = PatternPicture(9, 4, bits, 77);
            BmpLayout l;
            l.header_size = hs;
            l.width = 9;
            l.height = 4;
            l.bit_count = bits;
            l.masks = {0xF800, 0x07E0, 0x001F, 0xFF000000};
            l.data = StoreRows(pic, bits, false);
            WriteBytes(dir.file("in.bmp"), BuildBmp(l));
            const ProgramResult r = Pixfold(dir, {"-c", "none", "in.bmp", "out.tif"});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<uint8_t> file = ReadFileBytes(dir.file("out.tif"));
            const TiffFile tf = ParseTiff(file);
            ASSERT_EQ(tf.ifds.size(), 1u);
            EXPECT_EQ(tf.ifds[0].value(277), 3u);
            EXPECT_EQ(tf.ifds[0].find(338), nullptr);
            EXPECT_EQ(ImageBytes(file, tf, 0), ExpectedTiffRows(pic, bits));
        }
    }
}

// Masks that cannot be read, and the compressions still out of reach, are
// refused with the input's name; nothing of the page reaches the output.
TEST(PixfoldBitFields, RefusalsNameTheInput) {
    ScratchDir dir("refuse");
    struct Case {
        std::string name;
        uint16_t bits;
        uint32_t header_size;
        uint32_t compression;
        std::vector<uint32_t> masks;
        std::string message;
    };
    const Case cases[] = {
        {"overlap.bmp",
         16,
         40,
         3,
         {0xF800, 0x0FE0, 0x001F},
         "Cannot process bit-field BMP file: the green mask 0x00000fe0 overlaps another mask"},
        {"alpha_overlap.bmp",
         32,
         108,
         3,
         {0xFF0000, 0xFF00, 0xFF, 0xFF800000},
         "Cannot process bit-field BMP file: the alpha mask 0xff800000 overlaps another mask"},
        {"gap.bmp",
         16,
         40,
         3,
         {0xF0F0, 0x0F00, 0x000F},
         "Cannot process bit-field BMP file: the red mask 0x0000f0f0 is not contiguous"},
        {"gap_alpha.bmp",
         32,
         124,
         3,
         {0xFF0000, 0xFF00, 0xFF, 0x81000000},
         "Cannot process bit-field BMP file: the alpha mask 0x81000000 is not contiguous"},
        {"zero.bmp",
         32,
         40,
         3,
         {0, 0, 0},
         "Cannot process bit-field BMP file whose colour masks are all zero"},
        {"zero_v4.bmp",
         16,
         108,
         3,
         {0, 0, 0, 0x8000},
         "Cannot process bit-field BMP file whose colour masks are all zero"},
        {"outside.bmp",
         16,
         40,
         3,
         {0x1F0000, 0x07E0, 0x001F},
         "Cannot process bit-field BMP file: the red mask 0x001f0000 does not fit in 16-bit "
         "pixels"},
        {"bits24.bmp",
         24,
         40,
         3,
         {0xFF0000, 0xFF00, 0xFF},
         "Cannot process bit-field BMP file with bit count 24"},
        {"bits8.bmp",
         8,
         40,
         6,
         {0xE0, 0x1C, 0x03, 0},
         "Cannot process bit-field BMP file with bit count 8"},
        {"jpeg.bmp", 24, 40, 4, {}, "Cannot process BMP file with compression 4"},
        {"png.bmp", 32, 124, 5, {}, "Cannot process BMP file with compression 5"},
        {"seven.bmp", 32, 40, 7, {}, "Cannot process BMP file with compression 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpLayout l;
        l.header_size = c.header_size;
        l.width = 4;
        l.height = 2;
        l.bit_count = c.bits;
        l.compression = c.compression;
        for (uint32_t m : c.masks) l.masks.push_back(uint32_t(m));
        l.data.assign(4 * 4 * 2, 0x5A);
        WriteBytes(dir.file(c.name), BuildBmp(l));
        const ProgramResult r = Pixfold(dir, {c.name, "out.tif"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.name + ": " + c.message + ".\n");
        EXPECT_FALSE(FileExists(dir.file("out.tif")));
    }
}

// Masks behind a 40-byte header that the file cuts off.
TEST(PixfoldBitFields, MasksCutOffAreATruncatedHeader) {
    ScratchDir dir("cutmasks");
    BmpLayout l;
    l.width = 1;
    l.height = 1;
    l.bit_count = 16;
    l.compression = 3;
    l.masks = {0xF800, 0x07E0, 0x001F};
    std::vector<uint8_t> bytes = BuildBmp(l);
    bytes.resize(14 + 40 + 8); // the blue mask is missing
    WriteBytes(dir.file("cut.bmp"), bytes);
    const ProgramResult r = Pixfold(dir, {"cut.bmp", "out.tif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cut.bmp: File is truncated; cannot read the BMP headers.\n");
}

// Pixels per metre become pixels per centimetre, as the exact fraction
// ppm/100; no density gives square pixels of no absolute size (1/1). Every
// page carries all three tags.
TEST(PixfoldBitFields, ResolutionOfEveryPage) {
    ScratchDir dir("res");
    struct Case {
        std::string name;
        uint32_t header_size;
        int32_t x, y;
        uint64_t unit;
        uint64_t xnum, xden, ynum, yden;
    };
    const Case cases[] = {
        {"r2835.bmp", 40, 2835, 2835, 3, 2835, 100, 2835, 100},
        {"r3780_1890.bmp", 124, 3780, 1890, 3, 3780, 100, 1890, 100},
        {"r11811.bmp", 108, 11811, 11811, 3, 11811, 100, 11811, 100},
        {"rmax.bmp", 40, INT32_MAX, 1, 3, 2147483647, 100, 1, 100},
        {"r0.bmp", 40, 0, 0, 1, 1, 1, 1, 1},
        {"r0_x.bmp", 40, 0, 2835, 1, 1, 1, 1, 1},
        {"negative.bmp", 40, -2835, -2835, 1, 1, 1, 1, 1},
        {"core.bmp", 12, 0, 0, 1, 1, 1, 1, 1}, // no such fields
    };
    std::vector<std::string> args = {"-c", "none"};
    for (const Case& c : cases) {
        BmpLayout l;
        l.header_size = c.header_size;
        l.width = 2;
        l.height = 2;
        l.bit_count = 24;
        l.x_pixels_per_metre = c.x;
        l.y_pixels_per_metre = c.y;
        l.data.assign(16, 0x33);
        WriteBytes(dir.file(c.name), BuildBmp(l));
        args.push_back(c.name);
    }
    args.push_back("out.tif");
    const ProgramResult r = Pixfold(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const TiffFile tf = ParseTiff(ReadFileBytes(dir.file("out.tif")));
    ASSERT_EQ(tf.ifds.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const TiffIfd& d = tf.ifds[i];
        ASSERT_NE(d.find(282), nullptr);
        ASSERT_NE(d.find(283), nullptr);
        ASSERT_NE(d.find(296), nullptr);
        EXPECT_EQ(d.find(282)->type, TIFF_RATIONAL);
        EXPECT_EQ(d.find(283)->type, TIFF_RATIONAL);
        EXPECT_EQ(d.value(296), c.unit);
        // The numerator and denominator as stored, not a near value.
        EXPECT_EQ(d.find(282)->values, (std::vector<uint64_t>{c.xnum, c.xden}));
        EXPECT_EQ(d.find(283)->values, (std::vector<uint64_t>{c.ynum, c.yden}));
    }
    // The library reads back the very pair it wrote.
    const std::string out = dir.file("out.tif");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        TIFFHandle* tif = TIFFOpen(out.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        ASSERT_EQ(TIFFSetDirectory(tif, static_cast<uint16_t>(i)), 1);
        uint32_t num = 0, den = 0;
        EXPECT_EQ(TIFFGetFieldRational(tif, TIFFTAG_XRESOLUTION, &num, &den), 1);
        EXPECT_EQ(num, c.xnum);
        EXPECT_EQ(den, c.xden);
        TIFFCloseFile(tif);
    }
    // tifffile, where installed, reads the same numerators and denominators.
    const std::string python = TifffilePython();
    if (python.empty()) return;
    const std::string script =
        "import sys, tifffile\n"
        "for p in tifffile.TiffFile(sys.argv[1]).pages:\n"
        "    print(*p.tags['XResolution'].value, *p.tags['YResolution'].value,\n"
        "          int(p.tags['ResolutionUnit'].value))\n";
    const ProgramResult py = RunProgram(python, {"-c", script, "out.tif"}, dir.path());
    ASSERT_EQ(py.status, 0) << py.err;
    std::ostringstream want;
    for (const Case& c : cases)
        want << c.xnum << ' ' << c.xden << ' ' << c.ynum << ' ' << c.yden << ' ' << c.unit << '\n';
    EXPECT_EQ(py.out, want.str());
}

// A version 5 header's embedded profile goes into the ICC profile tag byte
// for byte; a linked one and an empty one are left out with a warning; one
// past the end of the file is refused.
TEST(PixfoldBitFields, ColourProfiles) {
    ScratchDir dir("icc");
    std::vector<uint8_t> profile(300);
    for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 7 + 3);
    auto make = [&](const std::string& name, uint32_t space, const std::vector<uint8_t>& bytes,
                    int64_t offset, int64_t size, uint32_t header_size = 124) {
        BmpLayout l;
        l.header_size = header_size;
        l.width = 3;
        l.height = 2;
        l.bit_count = 32;
        l.compression = 3;
        l.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
        l.color_space = space;
        l.profile = bytes;
        l.profile_offset = offset;
        l.profile_size = size;
        l.data.assign(3 * 4 * 2, 0x80);
        WriteBytes(dir.file(name), BuildBmp(l));
    };
    make("embedded.bmp", kBmpEmbedded, profile, -1, -1);
    make("linked.bmp", kBmpLinked, {'C', ':', '\\', 'p', '.', 'i', 'c', 'c', 0}, -1, -1);
    make("empty.bmp", kBmpEmbedded, {}, -1, 0);
    make("srgb.bmp", kBmpSrgb, {}, -1, -1);
    make("v4.bmp", kBmpEmbedded, profile, -1, -1, 108); // no profile fields

    const ProgramResult r =
        Pixfold(dir, {"embedded.bmp", "linked.bmp", "empty.bmp", "srgb.bmp", "v4.bmp", "out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "linked.bmp: Warning, Linked colour profile ignored.\n"
                     "empty.bmp: Warning, Embedded colour profile is empty; ignored.\n");
    const TiffFile tf = ParseTiff(ReadFileBytes(dir.file("out.tif")));
    ASSERT_EQ(tf.ifds.size(), 5u);
    const TiffEntry* icc = tf.ifds[0].find(34675);
    ASSERT_NE(icc, nullptr);
    EXPECT_EQ(icc->type, TIFF_UNDEFINED);
    EXPECT_EQ(icc->data, profile);
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(tf.ifds[i].find(34675), nullptr) << i;

    // Offsets and sizes that reach past the end of the file.
    struct Bad {
        std::string name;
        int64_t offset, size;
    };
    const uint64_t data_end = 14 + 124 + 3 * 4 * 2; // where make() puts the profile
    const Bad bad[] = {
        {"long.bmp", -1, 301},
        {"far.bmp", int64_t(data_end), 300},
        {"huge.bmp", -1, 0xFFFFFFFF},
        {"wrapping.bmp", 0xFFFFFFFF, 300},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        make(b.name, kBmpEmbedded, profile, b.offset, b.size);
        const uint64_t file_size = data_end + profile.size();
        const uint64_t at = 14 + (b.offset >= 0 ? uint64_t(b.offset) : data_end - 14);
        const ProgramResult f = Pixfold(dir, {"embedded.bmp", b.name, "bad.tif"});
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.err, b.name + ": File is truncated; the embedded colour profile of " +
                             std::to_string(b.size) + " bytes at offset " + std::to_string(at) +
                             " lies past the end of the file (" + std::to_string(file_size) +
                             " bytes).\n");
        // The good page before it stays.
        EXPECT_EQ(ParseTiff(ReadFileBytes(dir.file("bad.tif"))).ifds.size(), 1u);
    }
}

// JPEG holds neither alpha nor 16-bit samples: such pages are written with
// three 8-bit samples and a warning each.
TEST(PixfoldBitFields, JpegDropsAlphaAndWideSamples) {
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "JPEG codec not configured";
    ScratchDir dir("jpegalpha");
    const uint32_t width = 24, height = 16;
    WriteBytes(dir.file("alpha.bmp"),
               MakeMaskBmp(kMaskCases[6], Words(kMaskCases[6], width, height), width, height));
    WriteBytes(dir.file("wide.bmp"),
               MakeMaskBmp(kMaskCases[10], Words(kMaskCases[10], width, height), width, height));
    const ProgramResult r =
        Pixfold(dir, {"-c", "jpeg", "-r", "16", "alpha.bmp", "wide.bmp", "out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "alpha.bmp: Warning, JPEG compression keeps no alpha; the alpha channel is "
              "dropped.\n"
              "wide.bmp: Warning, JPEG compression keeps no alpha; the alpha channel is "
              "dropped.\n"
              "wide.bmp: Warning, JPEG compression keeps 8 bits per sample; the channels are "
              "scaled to 8 bits.\n");
    const TiffFile tf = ParseTiff(ReadFileBytes(dir.file("out.tif")));
    ASSERT_EQ(tf.ifds.size(), 2u);
    for (const TiffIfd& d : tf.ifds) {
        EXPECT_EQ(d.value(277), 3u);
        EXPECT_EQ(d.find(258)->values, std::vector<uint64_t>(3, 8));
        EXPECT_EQ(d.find(338), nullptr);
        EXPECT_EQ(d.value(259), 7u);
    }
}

// With horizontal differencing asked for, pages of 1, 4 or 5-bit samples are
// written without it (one warning each), the others keep it.
TEST(PixfoldBitFields, PredictorLeftOutWherePagesCannotTakeIt) {
    ScratchDir dir("mixedpred");
    const TestBmp one = WriteTestBmp(dir, "one.bmp", PatternPicture(10, 3, 1, 5), 1);
    const TestBmp four = WriteTestBmp(dir, "four.bmp", PatternPicture(10, 3, 4, 6), 4);
    const TestBmp five = WriteTestBmp(dir, "five.bmp", PatternPicture(10, 3, 16, 7), 16);
    const TestBmp rgb = WriteTestBmp(dir, "rgb.bmp", PatternPicture(10, 3, 24, 8), 24);
    const TestBmp pal = WriteTestBmp(dir, "pal.bmp", PatternPicture(10, 3, 8, 9), 8);
    const std::vector<TestBmp> inputs = {one, rgb, four, pal, five};
    for (const auto& [scheme, number] : {std::pair<const char*, uint16_t>{"lzw:2", COMPRESSION_LZW},
                                         {"zip:2", COMPRESSION_DEFLATE}}) {
        SCOPED_TRACE(scheme);
        std::vector<std::string> args = {"-c", scheme};
        for (const TestBmp& b : inputs) args.push_back(b.name);
        args.push_back("out.tif");
        const ProgramResult r = Pixfold(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto warning = [](const std::string& name, int bits) {
            return name + ": Warning, Horizontal differencing does not apply to " +
                   std::to_string(bits) +
                   "-bit samples; this page is written without a "
                   "predictor.\n";
        };
        EXPECT_EQ(r.err, warning("one.bmp", 1) + warning("four.bmp", 4) + warning("five.bmp", 5));
        const TiffFile tf = ParseTiff(ReadFileBytes(dir.file("out.tif")));
        ASSERT_EQ(tf.ifds.size(), inputs.size());
        const bool predicted[] = {false, true, false, true, false};
        for (size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_EQ(tf.ifds[i].value(259), number) << i;
            EXPECT_EQ(tf.ifds[i].value(317, 1), predicted[i] ? 2u : 1u) << i;
        }
        // The pages decode to the pictures, with and without the predictor.
        TIFFHandle* tif = TIFFOpen(dir.file("out.tif").c_str(), "r");
        ASSERT_NE(tif, nullptr);
        for (size_t i = 0; i < inputs.size(); ++i) {
            const std::vector<uint8_t> want = ExpectedTiffRows(inputs[i].pic, inputs[i].bits);
            const tmsize_t line = TIFFScanlineSize(tif);
            std::vector<uint8_t> got;
            std::vector<uint8_t> row(static_cast<size_t>(line));
            for (uint32_t y = 0; y < inputs[i].pic.height; ++y) {
                ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
                got.insert(got.end(), row.begin(), row.end());
            }
            EXPECT_EQ(got, want) << inputs[i].name;
            if (i + 1 < inputs.size()) {
                ASSERT_EQ(TIFFReadDirectory(tif), 1);
            }
        }
        TIFFCloseFile(tif);
    }
}

// A failed run that wrote no page leaves the output as it found it: no new
// file, an old one untouched; a run that wrote a page keeps it.
TEST(PixfoldBitFields, NoLeftoverOutput) {
    ScratchDir dir("leftover");
    WriteTestBmp(dir, "good.bmp", PatternPicture(3, 2, 24), 24);
    WriteBytes(dir.file("bad.bmp"), {'X', 'Y', 0, 0});

    ProgramResult r = Pixfold(dir, {"bad.bmp", "fresh.tif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(FileExists(dir.file("fresh.tif")));

    r = Pixfold(dir, {"good.bmp", "bad.bmp", "one.tif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ParseTiff(ReadFileBytes(dir.file("one.tif"))).ifds.size(), 1u);

    WriteBytes(dir.file("old.tif"), {1, 2, 3});
    r = Pixfold(dir, {"bad.bmp", "old.tif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFileBytes(dir.file("old.tif")), (std::vector<uint8_t>{1, 2, 3}));

    // So does an input that cannot be opened.
    r = Pixfold(dir, {"missing.bmp", "gone.tif"});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(FileExists(dir.file("gone.tif")));
}
