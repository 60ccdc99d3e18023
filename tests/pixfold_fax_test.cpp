// pixfold's fax options: bilevel pages (1-bit BMPs and black-and-white
// palettes of 4 and 8 bits, stored and run-length encoded) written with
// Group 3 or Group 4 coding as 1-bit pages in the fax convention, read back
// through the library and, where a JDK is installed, through javax.imageio;
// every other page of a batch written with PackBits and one warning.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "bmp_page_info.h"
#include "files.h"
#include "jdk_checker.h"
#include "pixfold_driver.h"
#include "report_capture.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kWhite = 0xffffff;

// Ink (1 black, 0 white), top row first: single pixels alternating (the
// codes' worst case), runs of up to 90 pixels (make-up codes), rows that
// repeat the one above moved by a pixel (two-dimensional coding's vertical
// modes), blank and solid rows, and noise. With white_start every row
// starts white.
std::vector<uint8_t> InkPattern(uint32_t w, uint32_t h, uint32_t seed, bool white_start) {
    std::vector<uint8_t> ink(size_t(w) * h);
    uint32_t state = seed;
    auto rnd = [&] {
        state = state * 1103515245u + 12345;
        return state >> 16;
    };
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = &ink[size_t(y) * w];
        switch (y % 5) {
        case 0:
            for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t((x + y / 5) & 1);
            break;
        case 1: {
            uint8_t v = uint8_t(rnd() & 1);
            for (uint32_t x = 0; x < w; v ^= 1)
                for (uint32_t run = 1 + rnd() % 90; run > 0 && x < w; --run) row[x++] = v;
            break;
        }
        case 2:
            for (uint32_t x = 0; x < w; ++x) row[x] = (row - w)[(x + 1) % w];
            break;
        case 3:
            for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t((y / 5) & 1);
            break;
        default:
            for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t(rnd() & 1);
            break;
        }
        if (white_start) row[0] = 0;
    }
    return ink;
}

// A bilevel input: its palette, how it is stored, and the ink a reader must
// see, derived from the colours of the indices the file holds.
struct BilevelCase {
    std::string name;
    uint16_t bits;
    std::vector<uint32_t> palette;
    uint32_t compression; // 0 stored, 1 RLE8, 2 RLE4
    bool top_down;
    uint32_t width, height;
};

struct BilevelInput {
    BilevelCase c;
    std::vector<uint8_t> ink; // what the page must show
};

// Each pixel gets one of the indices of its ink's colour, a different one
// from pixel to pixel, so every index's mapping is exercised; a palette
// without that colour gives any index.
BilevelInput WriteBilevel(const ScratchDir& dir, const BilevelCase& c, bool white_start = false) {
    const std::vector<uint8_t> want =
        InkPattern(c.width, c.height, c.width * 7 + c.bits, white_start);
    std::vector<uint32_t> of_colour[2], all;
    for (uint32_t i = 0; i < c.palette.size(); ++i) {
        of_colour[c.palette[i] == kBlack ? 1 : 0].push_back(i);
        all.push_back(i);
    }
    BmpPicture pic{c.width, c.height, {}};
    BilevelInput in{c, {}};
    for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t x = 0; x < c.width; ++x) {
            const std::vector<uint32_t>& matching = of_colour[want[size_t(y) * c.width + x]];
            const std::vector<uint32_t>& pool = matching.empty() ? all : matching;
            const uint32_t index = pool[(x * 7 + y * 3) % pool.size()];
            pic.pixels.push_back(index);
            in.ink.push_back(c.palette[index] == kBlack ? 1 : 0);
        }
    WriteBytes(dir.file(c.name), MakeBmp(pic, c.bits, c.palette, c.top_down, 40, c.compression));
    return in;
}

// n black and white entries in an order of their own, entry 0 white.
std::vector<uint32_t> MixedBlackWhite(unsigned n) {
    std::vector<uint32_t> p;
    for (unsigned i = 0; i < n; ++i) p.push_back((i * 5) % 3 == 0 ? kWhite : kBlack);
    return p;
}

std::vector<BilevelInput> WriteBilevelBatch(const ScratchDir& dir, bool white_start = false) {
    const BilevelCase cases[] = {
        {"one_bw.bmp", 1, {kBlack, kWhite}, 0, false, 37, 11},
        {"one_wb.bmp", 1, {kWhite, kBlack}, 0, true, 150, 9},
        {"one_ww.bmp", 1, {kWhite, kWhite}, 0, false, 9, 3},
        {"four.bmp", 4, MixedBlackWhite(16), 0, false, 13, 7},
        {"four_rle.bmp", 4, MixedBlackWhite(16), 2, true, 41, 10},
        // Six entries: the 250 past them are black.
        {"eight.bmp", 8, {kWhite, kBlack, kBlack, kWhite, kWhite, kBlack}, 0, true, 70, 12},
        {"eight_rle.bmp", 8, MixedBlackWhite(256), 1, false, 150, 8},
        {"column.bmp", 8, {kBlack, kWhite}, 0, false, 1, 6},
    };
    std::vector<BilevelInput> inputs;
    for (const BilevelCase& c : cases) inputs.push_back(WriteBilevel(dir, c, white_start));
    return inputs;
}

struct FaxScheme {
    const char* arg;
    uint16_t compression;
    uint32_t options; // T4Options or T6Options
};
const FaxScheme kFaxSchemes[] = {
    {"g3", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
    {"g3:1d", COMPRESSION_CCITTFAX3, 0},
    {"g4", COMPRESSION_CCITTFAX4, 0},
};

std::vector<std::string> Args(const std::vector<std::string>& head,
                              const std::vector<std::string>& names, const std::string& out) {
    std::vector<std::string> args = head;
    args.insert(args.end(), names.begin(), names.end());
    args.push_back(out);
    return args;
}

std::vector<std::string> NamesOf(const std::vector<BilevelInput>& inputs) {
    std::vector<std::string> names;
    for (const BilevelInput& in : inputs) names.push_back(in.c.name);
    return names;
}

// The current page of `tif` is the fax page of `in`: its tags, and its
// pixels through the library's decoder.
void CheckFaxPage(TIFFHandle* tif, const BilevelInput& in, const FaxScheme& scheme) {
    uint32_t width = 0, height = 0;
    uint16_t compression = 0, photometric = 9, bits = 0, samples = 0;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width), 1);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height), 1);
    EXPECT_EQ(width, in.c.width);
    ASSERT_EQ(height, in.c.height);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression), 1);
    EXPECT_EQ(compression, scheme.compression);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric), 1);
    EXPECT_EQ(photometric, PHOTOMETRIC_MINISWHITE);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits), 1);
    EXPECT_EQ(bits, 1);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples), 1);
    EXPECT_EQ(samples, 1);
    uint32_t options = 99;
    const uint32_t options_tag =
        scheme.compression == COMPRESSION_CCITTFAX3 ? TIFFTAG_T4OPTIONS : TIFFTAG_T6OPTIONS;
    ASSERT_EQ(TIFFGetField(tif, options_tag, &options), 1);
    EXPECT_EQ(options, scheme.options);
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue), 0);

    ASSERT_EQ(TIFFScanlineSize(tif), tmsize_t((width + 7) / 8));
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < height; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1) << "row " << y;
        for (uint32_t x = 0; x < width; ++x)
            ASSERT_EQ((row[x / 8] >> (7 - x % 8)) & 1, in.ink[size_t(y) * width + x])
                << "row " << y << " pixel " << x;
    }
}

// The JDK checker's expected picture: 8-bit R,G,B behind its size.
void WriteExpectedRgb(const std::string& path, const BilevelInput& in) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : {in.c.width, in.c.height})
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(v >> s));
    for (uint8_t ink : in.ink) bytes.insert(bytes.end(), 3, ink ? 0 : 255);
    WriteBytes(path, bytes);
}

// The same for a bilevel file, as the converter writes it under fax coding.
BmpPageInfo BilevelInfoOf(const std::string& path) {
    BmpPageInfo info = BmpInfoOf(path);
    info.photometric = PHOTOMETRIC_MINISWHITE;
    info.bits_per_sample = 1;
    return info;
}

void WriteChecker(const ScratchDir& dir, const std::string& name, uint32_t w, uint32_t h) {
    BmpPicture pic{w, h, {}};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) pic.pixels.push_back((x + y) & 1);
    WriteBytes(dir.file(name), MakeBmp(pic, 1, {kBlack, kWhite}));
}

} // namespace

TEST(PixfoldFaxTest, CompressionArgument) {
    struct Case {
        const char* arg;
        bool ok;
        uint16_t compression;
        uint32_t t4_options;
    };
    const Case cases[] = {
        {"g3", true, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
        {"g3:1d", true, COMPRESSION_CCITTFAX3, 0},
        {"g4", true, COMPRESSION_CCITTFAX4, 5},
        {"g3:2d", false, 0, 0},
        {"g3:", false, 0, 0},
        {"g3:1d:x", false, 0, 0},
        {"g3:1D", false, 0, 0},
        {"g3x", false, 0, 0},
        {"g4:1d", false, 0, 0},
        {"g5", false, 0, 0},
        {"G4", false, 0, 0},
        {"g", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        PixfoldSettings s;
        ASSERT_EQ(PixfoldApplyCompression(c.arg, &s), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(s.compression, c.compression);
        EXPECT_EQ(s.t4_options, c.t4_options);
    }
    // Each -c g3 states its coding in full.
    PixfoldSettings s;
    ASSERT_TRUE(PixfoldApplyCompression("g3:1d", &s));
    ASSERT_TRUE(PixfoldApplyCompression("g3", &s));
    EXPECT_EQ(s.t4_options, uint32_t{GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS});
}

// Every bilevel kind, under every fax scheme, reads back with the scheme's
// tags, in the fax convention, pixel for pixel.
TEST(PixfoldFaxTest, BilevelPagesRoundTrip) {
    ScratchDir dir("fax");
    const std::vector<BilevelInput> inputs = WriteBilevelBatch(dir);
    for (const FaxScheme& scheme : kFaxSchemes) {
        SCOPED_TRACE(scheme.arg);
        const ProgramResult r = Pixfold(dir, Args({"-c", scheme.arg}, NamesOf(inputs), "out.tif"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        TIFFHandle* tif = TIFFOpen(dir.file("out.tif").c_str(), "r");
        ASSERT_NE(tif, nullptr);
        for (size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(inputs[i].c.name);
            if (i > 0 && TIFFReadDirectory(tif) != 1) {
                ADD_FAILURE() << "no such page";
                break;
            }
            CheckFaxPage(tif, inputs[i], scheme);
            if (HasFatalFailure()) break;
        }
        EXPECT_EQ(TIFFReadDirectory(tif), 0);
        TIFFCloseFile(tif);
    }
}

// An outside reader sees the same pictures. The JDK's Group 3 reader
// overflows on a row that changes colour at every pixel (its own files
// too), which only a row starting black can do: here every row starts white.
TEST(PixfoldFaxTest, JdkReadsFaxPages) {
    if (!HaveJdk()) GTEST_SKIP() << "no JDK on this machine";
    const std::string classes = JdkCheckerClassDir();
    ASSERT_FALSE(classes.empty());
    ScratchDir dir("faxjdk");
    const std::vector<BilevelInput> inputs = WriteBilevelBatch(dir, true);
    std::ostringstream manifest;
    for (const BilevelInput& in : inputs) WriteExpectedRgb(dir.file(in.c.name + ".rgb"), in);
    int n = 0;
    for (const FaxScheme& scheme : kFaxSchemes) {
        const std::string out = "out" + std::to_string(n++) + ".tif";
        const ProgramResult r = Pixfold(dir, Args({"-c", scheme.arg}, NamesOf(inputs), out));
        ASSERT_EQ(r.status, 0) << r.err;
        for (size_t i = 0; i < inputs.size(); ++i)
            manifest << dir.file(out) << '\t' << i << '\t' << dir.file(inputs[i].c.name) << '\t'
                     << dir.file(inputs[i].c.name + ".rgb") << "\texact\n";
    }
    std::ofstream(dir.file("manifest.txt")) << manifest.str();
    const ProgramResult r =
        RunProgram("java", {"-cp", classes, "PixfoldCheck", dir.file("manifest.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const size_t pages = inputs.size() * (sizeof kFaxSchemes / sizeof kFaxSchemes[0]);
    EXPECT_NE(r.out.find("SUMMARY pages=" + std::to_string(pages) + " failures=0"),
              std::string::npos)
        << r.out;
}

// A batch that mixes a colour cover and other pages fax cannot code with
// text pages converts completely: each such page exactly as -c packbits
// writes it, with one warning naming it; the text pages with fax coding.
TEST(PixfoldFaxTest, PagesNotBilevelAreWrittenWithPackBits) {
    ScratchDir dir("faxmixed");
    WriteTestBmp(dir, "cover.bmp", PatternPicture(30, 20, 24, 5), 24);
    WriteBytes(dir.file("blue_yellow.bmp"),
               MakeBmp(PatternPicture(19, 6, 1, 3), 1, {0x0000ff, 0xffff00}));
    WriteBytes(dir.file("gray.bmp"),
               MakeBmp(PatternPicture(11, 5, 8, 4), 8, {kBlack, kWhite, 0x808080}));
    // A single entry off white by one step.
    WriteBytes(dir.file("near.bmp"),
               MakeBmp(PatternPicture(9, 4, 4, 6), 4, {kBlack, kWhite, 0xfffffe}, false, 40, 2));
    const BilevelInput text = WriteBilevel(dir, {"text.bmp", 1, {kBlack, kWhite}, 0, false, 40, 9});
    const BilevelInput text8 =
        WriteBilevel(dir, {"text8.bmp", 8, {kWhite, kBlack}, 1, false, 23, 5});
    const std::vector<std::string> names = {"cover.bmp", "text.bmp", "blue_yellow.bmp",
                                            "gray.bmp",  "near.bmp", "text8.bmp"};
    const std::vector<bool> bilevel = {false, true, false, false, false, true};

    const ProgramResult ref = Pixfold(dir, Args({"-c", "packbits"}, names, "packbits.tif"));
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::vector<uint8_t> ref_bytes = ReadFileBytes(dir.file("packbits.tif"));
    const TiffFile ref_tf = ParseTiff(ref_bytes);
    ASSERT_EQ(ref_tf.ifds.size(), names.size());

    for (const char* scheme : {"g3", "g4"}) {
        SCOPED_TRACE(scheme);
        const ProgramResult r = Pixfold(dir, Args({"-c", scheme}, names, "fax.tif"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "cover.bmp: Warning, not bilevel, written with PackBits.\n"
                         "blue_yellow.bmp: Warning, not bilevel, written with PackBits.\n"
                         "gray.bmp: Warning, not bilevel, written with PackBits.\n"
                         "near.bmp: Warning, not bilevel, written with PackBits.\n");
        const std::vector<uint8_t> bytes = ReadFileBytes(dir.file("fax.tif"));
        const TiffFile tf = ParseTiff(bytes);
        ASSERT_TRUE(tf.ok()) << tf.error;
        ASSERT_EQ(tf.ifds.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            const TiffIfd& d = tf.ifds[i];
            if (bilevel[i]) {
                EXPECT_EQ(d.value(259), scheme[1] == '3' ? 3u : 4u);
                EXPECT_EQ(d.value(262, 9), 0u);
                EXPECT_EQ(d.value(258), 1u);
                EXPECT_EQ(d.find(320), nullptr);
                continue;
            }
            const TiffIfd& want = ref_tf.ifds[i];
            ASSERT_EQ(d.entries.size(), want.entries.size());
            for (size_t e = 0; e < d.entries.size(); ++e) {
                EXPECT_EQ(d.entries[e].tag, want.entries[e].tag);
                EXPECT_EQ(d.entries[e].type, want.entries[e].type);
                if (d.entries[e].tag != 273) { // strip offsets
                    EXPECT_EQ(d.entries[e].values, want.entries[e].values) << d.entries[e].tag;
                }
            }
            EXPECT_EQ(ImageBytes(bytes, tf, i), ImageBytes(ref_bytes, ref_tf, i));
        }
    }
    // The fax pages' pixels too, from the last run (g4).
    TIFFHandle* tif = TIFFOpen(dir.file("fax.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
    CheckFaxPage(tif, text, kFaxSchemes[2]);
    ASSERT_EQ(TIFFSetDirectory(tif, 5), 1);
    CheckFaxPage(tif, text8, kFaxSchemes[2]);
    TIFFCloseFile(tif);
}

// Without -r a fax page gets the codec's own strip rule, asked for once the
// codec is in place; -r still sets the rows.
TEST(PixfoldFaxTest, RowsPerStrip) {
    ScratchDir dir("faxstrips");
    // 100 bytes a row: the general rule would give 81 rows a strip.
    WriteBilevel(dir, {"wide.bmp", 1, {kBlack, kWhite}, 0, false, 800, 200});
    uint32_t codec_rule = 0;
    {
        ReportCapture quiet;
        TIFFHandle* probe = TIFFOpen(dir.file("probe.tif").c_str(), "w");
        ASSERT_NE(probe, nullptr);
        TIFFSetField(probe, TIFFTAG_IMAGEWIDTH, 800u);
        TIFFSetField(probe, TIFFTAG_IMAGELENGTH, 200u);
        TIFFSetField(probe, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(probe, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(probe, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        ASSERT_EQ(TIFFSetField(probe, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4), 1);
        codec_rule = TIFFDefaultStripSize(probe, 0);
        TIFFCloseFile(probe);
    }
    ASSERT_NE(codec_rule, 81u); // otherwise this test could not tell the rules apart
    struct Case {
        std::vector<std::string> opts;
        uint64_t rows;
    };
    const Case cases[] = {
        {{"-c", "g4"}, codec_rule},
        {{"-c", "g3", "-r", "0"}, codec_rule},
        {{"-c", "g3:1d", "-r", "7"}, 7},
        {{"-r", "30", "-c", "g4"}, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opts[1] + " " + std::to_string(c.rows));
        const ProgramResult r = Pixfold(dir, Args(c.opts, {"wide.bmp"}, "out.tif"));
        ASSERT_EQ(r.status, 0) << r.err;
        const TiffFile tf = ParseTiff(ReadFileBytes(dir.file("out.tif")));
        ASSERT_EQ(tf.ifds.size(), 1u);
        EXPECT_EQ(tf.ifds[0].value(278), c.rows);
        ASSERT_NE(tf.ifds[0].find(273), nullptr);
        EXPECT_EQ(tf.ifds[0].find(273)->count,
                  (200 + std::min<uint64_t>(c.rows, 200) - 1) / std::min<uint64_t>(c.rows, 200));
    }
}

// The size rule knows the fax schemes: a bilevel page's bound holds for the
// codes' worst pictures, one strip a row; a page that is not bilevel costs
// what PackBits may; and the decision reads the palettes to tell them apart.
TEST(PixfoldFaxTest, WorstCaseBound) {
    ScratchDir dir("faxworst");
    // Large enough for the image data to outweigh the directory's allowance.
    WriteChecker(dir, "checker.bmp", 1000, 120);
    WriteChecker(dir, "pair.bmp", 2, 200);
    WriteBilevel(dir, {"pattern.bmp", 1, {kBlack, kWhite}, 0, false, 1500, 100});
    WriteBilevel(dir, {"column.bmp", 1, {kWhite, kBlack}, 0, false, 1, 300});
    const std::vector<std::string> names = {"checker.bmp", "pair.bmp", "pattern.bmp", "column.bmp"};
    for (const FaxScheme& scheme : kFaxSchemes) {
        SCOPED_TRACE(scheme.arg);
        uint64_t bound = 8;
        for (const std::string& name : names)
            bound += PixfoldPageWorstCase(BilevelInfoOf(dir.file(name)), scheme.compression);
        const ProgramResult r = Pixfold(dir, Args({"-c", scheme.arg, "-r", "1"}, names, "out.tif"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_LE(ReadFileBytes(dir.file("out.tif")).size(), bound);
    }

    WriteTestBmp(dir, "photo.bmp", PatternPicture(40, 30, 24), 24);
    WriteBytes(dir.file("pal.bmp"), MakeBmp(PatternPicture(20, 10, 8), 8, TestPalette(256)));
    const std::string photo = dir.file("photo.bmp"), pal = dir.file("pal.bmp");
    const std::string text = dir.file("checker.bmp");
    for (const FaxScheme& scheme : kFaxSchemes) {
        SCOPED_TRACE(scheme.arg);
        const uint64_t fax_page = PixfoldPageWorstCase(BilevelInfoOf(text), scheme.compression);
        EXPECT_GT(fax_page, PixfoldPageWorstCase(BmpInfoOf(text), COMPRESSION_PACKBITS));
        for (const std::string& other : {photo, pal})
            EXPECT_EQ(PixfoldPageWorstCase(BmpInfoOf(other), scheme.compression),
                      PixfoldPageWorstCase(BmpInfoOf(other), COMPRESSION_PACKBITS));
        const uint64_t total = 8 + fax_page +
                               PixfoldPageWorstCase(BmpInfoOf(photo), COMPRESSION_PACKBITS) +
                               PixfoldPageWorstCase(BmpInfoOf(pal), COMPRESSION_PACKBITS);
        PixfoldSettings s;
        ASSERT_TRUE(PixfoldApplyCompression(scheme.arg, &s));
        const char* inputs[] = {photo.c_str(), text.c_str(), pal.c_str()};
        EXPECT_FALSE(PixfoldNeedsBigTiff(inputs, 3, s, total));
        EXPECT_TRUE(PixfoldNeedsBigTiff(inputs, 3, s, total - 1));
    }
}
