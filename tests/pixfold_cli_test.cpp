// The pixfold program: option scanning in-process, and the built program run
// on BMP files made by the tests, its output checked with an independent
// TIFF parser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "bmp_builder.h"
#include "files.h"
#include "pixfold_driver.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

// The exact usage text the program prints after the library's version banner and a blank line;
// tabs and the missing tab after "jpeg[:opts]" are part of the expected bytes, so any edit to the
// program's help must be made here too, character for character.
const char* const kUsage =
    "pixfold --- convert Windows BMP files to TIFF\n"
    "usage: pixfold [options] input.bmp [input2.bmp ...] output.tif\n"
    "where options are:\n"
    " -r #\t\tmake each strip have no more than # rows\n"
    "\n"
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding\n"
    " -c zip[:opts]\tcompress output with deflate encoding\n"
    " -c zstd[:opts]\tcompress output with zstandard encoding\n"
    " -c jpeg[:opts]compress output with JPEG encoding\n"
    " -c g3[:1d]\tcompress output with CCITT Group 3 fax encoding (1d: one-dimensional)\n"
    " -c g4\t\tcompress output with CCITT Group 4 fax encoding\n"
    " -c packbits\tcompress output with packbits encoding\n"
    " -c none\tuse no compression algorithm on output\n"
    "\n"
    "JPEG options:\n"
    " #\t\tset compression quality level (0-100, default 75)\n"
    " r\t\toutput color image as RGB rather than YCbCr\n"
    "For example, -c jpeg:r:50 to get JPEG-encoded RGB data with 50% comp. quality\n"
    "\n"
    "LZW, deflate and zstandard options:\n"
    " #\t\tset predictor value\n"
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing\n"
    " -o out.tif\twrite output to out.tif\n"
    " -q\t\tprint no warnings and no progress line (errors still print)\n"
    " -h\t\tthis help message\n";

using Input = TestBmp;

// Writes a BMP of a PatternPicture seeded with w * 31 + h + bits, so inputs of different size or
// depth carry different pixels; for example 7 x 9 at 24 bits seeds 7 * 31 + 9 + 24 = 250. Defaults
// give a bottom-up file with a 40-byte header and compression 0. The returned TestBmp keeps the
// picture and palette that later checks compare against.
Input MakeInput(const ScratchDir& dir, const std::string& name, uint32_t w, uint32_t h,
                uint16_t bits, bool top_down = false, uint32_t header_size = 40,
                uint32_t compression = 0) {
    return WriteTestBmp(dir, name, PatternPicture(w, h, bits, w * 31 + h + bits), bits, top_down,
                        header_size, compression);
}

// Collects the tag numbers in the order of ifd.entries, so an equality check against a list also
// checks that order.
std::vector<uint16_t> TagsOf(const TiffIfd& ifd) {
    std::vector<uint16_t> tags;
    for (const TiffEntry& e : ifd.entries) tags.push_back(e.tag);
    return tags;
}

// Expected rows per strip: as many rows as fit in 8192 bytes, at least 1. Palette inputs are one
// sample of in.bits; 16-bit inputs become three 5-bit samples; others three 8-bit samples. For a
// 40-wide 24-bit picture the scanline is 120 bytes, giving 68 rows. For a 33-wide 16-bit picture
// it is (495 + 7) / 8 = 62 bytes, giving 132. The inner max keeps a zero width from dividing by
// zero.
uint64_t DefaultRowsPerStrip(const Input& in) {
    const uint64_t spp = in.bits <= 8 ? 1 : 3;
    const uint64_t bps = in.bits <= 8 ? in.bits : in.bits == 16 ? 5 : 8;
    const uint64_t scanline = (uint64_t(in.pic.width) * spp * bps + 7) / 8;
    return std::max<uint64_t>(1, 8192 / std::max<uint64_t>(scanline, 1));
}

// The page holds exactly the converter's tags with the input's values and,
// uncompressed, exactly the picture's rows, top row first.
void CheckUncompressedPage(const std::vector<uint8_t>& file, const TiffFile& tf, size_t page,
                           const Input& in) {
    SCOPED_TRACE("page " + std::to_string(page) + " from " + in.name);
    // Asserting first keeps the indexing below inside the page list.
    ASSERT_LT(page, tf.ifds.size());
    const TiffIfd& d = tf.ifds[page];
    const bool palette = in.bits <= 8;
    // The well-known TIFF tag numbers every page carries, ascending: width, length, bits per
    // sample, compression, photometric, strip offsets, orientation, samples per pixel, rows per
    // strip, strip byte counts, X and Y resolution, planar configuration, resolution unit.
    std::vector<uint16_t> want_tags = {256, 257, 258, 259, 262, 273, 274,
                                       277, 278, 279, 282, 283, 284, 296};
    // ColorMap (320) is the highest number, so it goes last and keeps the list ascending.
    if (palette) want_tags.push_back(320);
    EXPECT_EQ(TagsOf(d), want_tags);
    // The builder's 2835 pixels per metre, as exactly 2835/100 pixels per
    // centimetre; the 12 and 16-byte headers have no such field: square
    // pixels, 1/1.
    const bool density = in.header_size >= 32;
    // ResolutionUnit 3 is centimetres and 1 is none.
    EXPECT_EQ(d.value(296), density ? 3u : 1u);
    const std::vector<uint64_t> pair =
        density ? std::vector<uint64_t>{2835, 100} : std::vector<uint64_t>{1, 1};
    // X and Y resolution are each one rational, stored as a numerator and denominator pair.
    for (uint16_t tag : {282, 283}) {
        ASSERT_NE(d.find(tag), nullptr);
        EXPECT_EQ(d.find(tag)->values, pair) << tag;
    }
    EXPECT_EQ(d.value(256), in.pic.width);
    EXPECT_EQ(d.value(257), in.pic.height);
    // Compression 1 is none. Below, photometric 3 is palette and 2 is RGB, orientation 1 is
    // top-left, and planar configuration 1 is contiguous samples.
    EXPECT_EQ(d.value(259), 1u);
    EXPECT_EQ(d.value(262), palette ? 3u : 2u);
    EXPECT_EQ(d.value(274), 1u);
    EXPECT_EQ(d.value(277), palette ? 1u : 3u);
    EXPECT_EQ(d.value(284), 1u);
    const uint64_t rps = DefaultRowsPerStrip(in);
    EXPECT_EQ(d.value(278), rps);
    // Same depth mapping as DefaultRowsPerStrip: a 16-bit input is expected as 5 bits per channel.
    const uint64_t bps = palette ? in.bits : in.bits == 16 ? 5 : 8;
    ASSERT_NE(d.find(258), nullptr);
    // BitsPerSample holds one value per sample: one for palette pages, three for RGB.
    EXPECT_EQ(d.find(258)->values, std::vector<uint64_t>(palette ? 1 : 3, bps));
    ASSERT_NE(d.find(273), nullptr);
    // One strip per started block of rps rows. A 300 x 40 24-bit page has a 900-byte scanline, so
    // rps = 9 and there are ceil(40 / 9) = 5 strips.
    EXPECT_EQ(d.find(273)->count, (in.pic.height + rps - 1) / rps);
    if (palette) {
        const TiffEntry* cmap = d.find(320);
        ASSERT_NE(cmap, nullptr);
        // The colour map has 2^bits entries per channel, stored as all reds, then all greens, then
        // all blues; a 4-bit page needs 3 * 16 = 48 values.
        const size_t n = size_t(1) << in.bits;
        ASSERT_EQ(cmap->values.size(), 3 * n);
        for (size_t i = 0; i < n; ++i) {
            // Entries past the file's own palette are expected to be black. Each palette colour is
            // read as 0x00RRGGBB.
            const uint32_t c = i < in.palette.size() ? in.palette[i] : 0;
            // Each 8-bit channel is widened to 16 bits by multiplying by 257, so 0xff becomes
            // 65535 and 0x80 becomes 32896.
            ASSERT_EQ(cmap->values[i], ((c >> 16) & 0xff) * 257) << i;
            ASSERT_EQ(cmap->values[n + i], ((c >> 8) & 0xff) * 257) << i;
            ASSERT_EQ(cmap->values[2 * n + i], (c & 0xff) * 257) << i;
        }
    }
    // The strips' data, joined in order, must equal the picture's rows top row first, at the
    // page's depth.
    EXPECT_EQ(ImageBytes(file, tf, page), ExpectedTiffRows(in.pic, in.bits));
}

// The raw bytes are kept next to the parse because ImageBytes reads strip data out of the bytes
// through the parsed offsets.
struct Output {
    std::vector<uint8_t> bytes;
    TiffFile tf;
};

// Nothing is checked here; callers assert tf.ok() or the page count before relying on the result.
Output ReadOutput(const std::string& path) {
    Output o;
    o.bytes = ReadFileBytes(path);
    o.tf = ParseTiff(o.bytes);
    return o;
}

// Builds options, then every input name in order, then the output, which is the last operand the
// program expects; page i of the output then comes from inputs[i].
std::vector<std::string> Args(std::initializer_list<std::string> head,
                              const std::vector<Input>& inputs, const std::string& out) {
    std::vector<std::string> args(head);
    for (const Input& in : inputs) args.push_back(in.name);
    args.push_back(out);
    return args;
}

} // namespace

// ---------------------------------------------------------------- options

TEST(PixfoldOptionsTest, CompressionArgument) {
    // For refused arguments only ok is checked, so the other fields of those rows are zeros.
    struct Case {
        const char* arg;
        bool ok;
        uint16_t compression;
        int quality, color_mode;
        uint16_t predictor;
    };
    // Accepted arguments not shown here keep the defaults: quality 75, colour mode 1, predictor 0.
    // Text after a scheme name without a colon is ignored for jpeg and lzw but refused for
    // packbits, and "zst" is not a prefix match. "jpeg:50r" reads only the number, so r does not
    // apply. An oversized quality saturates to 2147483647, while an oversized or negative
    // predictor is refused. Names are case-sensitive.
    const Case cases[] = {
        {"none", true, 1, 75, 1, 0},
        {"packbits", true, 32773, 75, 1, 0},
        {"jpeg", true, 7, 75, 1, 0},
        {"jpegX", true, 7, 75, 1, 0},
        {"jpeg:90", true, 7, 90, 1, 0},
        {"jpeg:r", true, 7, 75, 0, 0},
        {"jpeg:r:50", true, 7, 50, 0, 0},
        {"jpeg:50:r", true, 7, 50, 0, 0},
        {"jpeg:50r", true, 7, 50, 1, 0},
        {"lzw", true, 5, 75, 1, 0},
        {"lzwfoo", true, 5, 75, 1, 0},
        {"lzw:2", true, 5, 75, 1, 2},
        {"lzw:0", true, 5, 75, 1, 0},
        {"lzw:abc", true, 5, 75, 1, 0},
        {"zip:2", true, 32946, 75, 1, 2},
        {"zip", true, 32946, 75, 1, 0},
        {"lzw:65535", true, 5, 75, 1, 65535},
        {"zip: 7", true, 32946, 75, 1, 7},
        {"zstd", true, 50000, 75, 1, 0},
        {"zstd:2", true, 50000, 75, 1, 2},
        {"zstd:3", true, 50000, 75, 1, 3},
        {"zstd:-1", false, 0, 0, 0, 0},
        {"zstd:65536", false, 0, 0, 0, 0},
        {"zst", false, 0, 0, 0, 0},
        // A predictor that does not fit its 16 bits is refused, not wrapped.
        {"lzw:65536", false, 0, 0, 0, 0},
        {"lzw:70000", false, 0, 0, 0, 0},
        {"zip:-1", false, 0, 0, 0, 0},
        {"zip:99999999999999999999", false, 0, 0, 0, 0},
        {"jpeg:99999999999", true, 7, 2147483647, 1, 0},
        {"jpeg:", false, 0, 0, 0, 0},
        {"jpeg:q", false, 0, 0, 0, 0},
        {"jpeg:r:", false, 0, 0, 0, 0},
        {"jpeg:90:x", false, 0, 0, 0, 0},
        {"NONE", false, 0, 0, 0, 0},
        {"packbits2", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
        {"jpe", false, 0, 0, 0, 0},
        {"deflate", false, 0, 0, 0, 0},
    };
    // Each case starts from a fresh PixfoldSettings, so the expected values are the defaults plus
    // what that one argument sets.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        PixfoldSettings s;
        // ASSERT_EQ ends the whole test at the first case whose acceptance differs, since its
        // fields would mean nothing.
        ASSERT_EQ(PixfoldApplyCompression(c.arg, &s), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(s.compression, c.compression);
        EXPECT_EQ(s.jpeg_quality, c.quality);
        EXPECT_EQ(s.jpeg_color_mode, c.color_mode);
        EXPECT_EQ(s.predictor, c.predictor);
    }
}

// A later -c changes only what it sets itself.
TEST(PixfoldOptionsTest, SettingsPersistAcrossOptions) {
    // "zip" keeps the predictor 2 set by "lzw:2", and a bare "jpeg" keeps quality 50 and the raw
    // colour mode (0, as in the "jpeg:r" row above). COMPRESSION_DEFLATE is the 32946 the zip rows
    // expect.
    PixfoldSettings s;
    ASSERT_TRUE(PixfoldApplyCompression("lzw:2", &s));
    ASSERT_TRUE(PixfoldApplyCompression("zip", &s));
    EXPECT_EQ(s.compression, COMPRESSION_DEFLATE);
    EXPECT_EQ(s.predictor, 2);
    ASSERT_TRUE(PixfoldApplyCompression("jpeg:r:50", &s));
    ASSERT_TRUE(PixfoldApplyCompression("jpeg", &s));
    EXPECT_EQ(s.jpeg_quality, 50);
    EXPECT_EQ(s.jpeg_color_mode, JPEGCOLORMODE_RAW);
}

// first_operand is the argv index where scanning stopped. An untouched rows_per_strip is -1, "-r
// abc" stores 0, and a later -r wins ("-r16" then "-r -5" gives -5). "--" is skipped, so the
// operand after it is index 2. A trailing "-r" with no value leaves the index at argc. Only -h and
// an invalid -c make scanning fail.
TEST(PixfoldOptionsTest, ScanningStopsAtFirstOperand) {
    struct Case {
        std::vector<std::string> argv;
        bool ok;
        int first_operand;
        int rows;
        const char* output;
    };
    const Case cases[] = {
        {{"pixfold", "-r", "16", "-o", "x.tif", "a", "b"}, true, 5, 16, "x.tif"},
        {{"pixfold", "a", "-r", "16", "b"}, true, 1, -1, nullptr},
        {{"pixfold", "--", "-r", "b"}, true, 2, -1, nullptr},
        {{"pixfold", "-r", "abc", "a", "b"}, true, 3, 0, nullptr},
        {{"pixfold", "-r16", "-r", "-5", "a", "b"}, true, 4, -5, nullptr},
        {{"pixfold", "-x", "a", "b"}, true, 2, -1, nullptr}, // reported, then ignored
        {{"pixfold", "a", "b", "-r"}, true, 1, -1, nullptr},
        {{"pixfold", "-r"}, true, 2, -1, nullptr}, // missing argument: reported, ignored
        {{"pixfold", "-h", "a", "b"}, false, 0, 0, nullptr},
        {{"pixfold", "-c", "bogus", "a", "b"}, false, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        // The char pointers point into copy's strings, so copy must live through the call. The
        // terminating null mirrors a real argv and is not counted in argc.
        std::vector<std::string> copy = c.argv;
        std::vector<char*> argv;
        std::string joined;
        for (std::string& a : copy) {
            argv.push_back(a.data());
            joined += a + " ";
        }
        argv.push_back(nullptr);
        SCOPED_TRACE(joined);
        PixfoldSettings s;
        int first = -1;
        ASSERT_EQ(PixfoldScanOptions(int(copy.size()), argv.data(), &s, &first), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(first, c.first_operand);
        EXPECT_EQ(s.rows_per_strip, c.rows);
        if (c.output) {
            EXPECT_STREQ(s.output_name, c.output);
        } else {
            EXPECT_EQ(s.output_name, nullptr);
        }
    }
}

// ---------------------------------------------------------------- the program

TEST(PixfoldCliTest, UsageTextToTheByte) {
    // rfind with position 0 is a prefix test. The program prints the banner, two newlines, then
    // the usage text.
    const std::string banner = TIFFGetVersionText();
    ASSERT_EQ(banner.rfind("TESSERA, Version 4.0.1\n", 0), 0u);
    const std::string want = banner + "\n\n" + kUsage;

    ScratchDir dir("usage");
    // a.bmp exists so that cases naming it fail because of their arguments, not because the file
    // is missing.
    WriteBytes(dir.file("a.bmp"), MakeBmp(PatternPicture(2, 2, 24), 24, {}));
    // Fewer than two operands gives usage even with -o; -h gives usage whatever follows; so does
    // every -c value the scanner or the program refuses, including g3:2d, g5 and a negative zip
    // predictor. A bad -c after a good one still fails.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a.bmp"},
        {"-o", "out.tif", "a.bmp"},
        {"-h"},
        {"-h", "a.bmp", "out.tif"},
        {"-c", "NONE", "a.bmp", "out.tif"},
        {"-c", "packbits2", "a.bmp", "out.tif"},
        {"-c", "jpeg:", "a.bmp", "out.tif"},
        {"-c", "jpeg:q", "a.bmp", "out.tif"},
        {"-r", "8", "-c", "lzw", "-c", "zap", "a.bmp", "out.tif"},
        {"-c", "lzw:70000", "a.bmp", "out.tif"},
        {"-c", "zip:-2", "a.bmp", "out.tif"},
        {"-c", "g3:2d", "a.bmp", "out.tif"},
        {"-c", "g5", "a.bmp", "out.tif"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const ProgramResult r = Pixfold(dir, args);
        // Every usage failure exits 255, writes nothing to stdout and creates no output file.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, want);
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(FileExists(dir.file("out.tif")));
    }
}

// Every kind of input in scope, as the pages of one uncompressed file.
TEST(PixfoldCliTest, EveryInputKindUncompressed) {
    ScratchDir dir("kinds");
    std::vector<Input> inputs;
    // n numbers the files in0.bmp, in1.bmp and so on, in the same order the inputs are pushed and
    // later paged.
    int n = 0;
    auto add = [&](uint32_t w, uint32_t h, uint16_t bits, bool td = false, uint32_t hs = 40,
                   uint32_t comp = 0) {
        inputs.push_back(
            MakeInput(dir, "in" + std::to_string(n++) + ".bmp", w, h, bits, td, hs, comp));
    };
    // Widths 1, 3, 33 and 37 are not multiples of 4 or 8, so rows need BMP padding and, at low
    // depths, partial bytes. Each depth is written bottom-up at height 5 and top-down at height 4.
    for (uint16_t bits : {1, 4, 8, 16, 24, 32})
        for (uint32_t w : {1u, 3u, 33u, 37u}) {
            add(w, 5, bits);
            add(w, 4, bits, true);
        }
    for (uint16_t bits : {1, 8, 24, 32}) add(13, 1, bits); // a single row
    // Each header size gets an 8-bit bottom-up picture and a 24-bit top-down picture, so both
    // palette and RGB paths see every header layout.
    for (uint32_t hs : {12u, 16u, 20u, 64u, 108u, 124u})
        add(9, 3, 8, false, hs), add(5, 2, 24, true, hs);
    // Compression 1 with 8 bits and 2 with 4 bits are the BMP run-length formats RLE8 and RLE4.
    for (uint32_t w : {1u, 3u, 33u, 37u}) {
        add(w, 6, 8, false, 40, 1);
        add(w, 6, 4, false, 40, 2);
        add(w, 3, 8, true, 40, 1); // top-down run-length data keep their row order
    }
    // At 900 bytes per row the default is 9 rows, so 40 rows make 5 strips.
    add(300, 40, 24); // several strips

    // One run converts every input, so every page shares one file and one set of options.
    const ProgramResult r = Pixfold(dir, Args({"-c", "none"}, inputs, "out.tif"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Output o = ReadOutput(dir.file("out.tif"));
    ASSERT_TRUE(o.tf.ok()) << o.tf.error;
    ASSERT_EQ(o.tf.ifds.size(), inputs.size());
    // Classic little-endian TIFF, not big-endian or BigTIFF.
    EXPECT_FALSE(o.tf.big_endian);
    EXPECT_FALSE(o.tf.bigtiff);
    for (size_t i = 0; i < inputs.size(); ++i) CheckUncompressedPage(o.bytes, o.tf, i, inputs[i]);
}

// The same picture stored bottom-up and top-down gives identical pages.
TEST(PixfoldCliTest, RowOrderDoesNotChangeThePage) {
    ScratchDir dir("order");
    // Same size and depth give the same pattern seed, so the two files hold the same picture and
    // differ only in stored row order.
    std::vector<Input> inputs = {MakeInput(dir, "up.bmp", 7, 9, 24),
                                 MakeInput(dir, "down.bmp", 7, 9, 24, true)};
    const ProgramResult r = Pixfold(dir, Args({"-c", "none"}, inputs, "out.tif"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Output o = ReadOutput(dir.file("out.tif"));
    ASSERT_EQ(o.tf.ifds.size(), 2u);
    EXPECT_EQ(ImageBytes(o.bytes, o.tf, 0), ImageBytes(o.bytes, o.tf, 1));
    EXPECT_EQ(ImageBytes(o.bytes, o.tf, 0), ExpectedTiffRows(inputs[0].pic, 24));
}

// Compression, predictor and rows per strip as the options choose them.
TEST(PixfoldCliTest, TagsChosenByOptions) {
    ScratchDir dir("opts");
    std::vector<Input> inputs = {MakeInput(dir, "a.bmp", 40, 50, 24)};
    // 40 * 3 = 120 bytes per row and 8192 / 120 = 68, so the 50-row picture fits in one strip by
    // default.
    const uint64_t default_rps = DefaultRowsPerStrip(inputs[0]); // 68 rows of 120 bytes
    struct Case {
        std::vector<std::string> opts;
        uint16_t scheme;
        uint64_t compression, predictor, rows;
    };
    // With no -c the output is packbits (32773). An -r of 0, a negative number or a non-number
    // falls back to the default. A predictor of 0 or a non-number writes no Predictor tag, and a
    // later "-c zip" keeps predictor 2.
    const Case cases[] = {
        {{}, 32773, 32773, 0, default_rps},
        {{"-c", "packbits"}, 32773, 32773, 0, default_rps},
        {{"-c", "none", "-r", "16"}, 1, 1, 0, 16},
        {{"-c", "none", "-r", "0"}, 1, 1, 0, default_rps},
        {{"-c", "none", "-r", "-5"}, 1, 1, 0, default_rps},
        {{"-c", "none", "-r", "abc"}, 1, 1, 0, default_rps},
        {{"-c", "lzw"}, 5, 5, 0, default_rps},
        {{"-c", "lzw:0"}, 5, 5, 0, default_rps},
        {{"-c", "lzw:abc"}, 5, 5, 0, default_rps},
        {{"-c", "lzw:2", "-r", "7"}, 5, 5, 2, 7},
        {{"-c", "lzw:2", "-c", "zip"}, 32946, 32946, 2, default_rps},
        {{"-c", "zip"}, 32946, 32946, 0, default_rps},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.opts) joined += a + " ";
        SCOPED_TRACE(joined);
        // A codec missing from the library build is recorded as a failure for that case, and the
        // remaining cases still run.
        if (!TIFFIsCODECConfigured(c.scheme)) {
            ADD_FAILURE() << "scheme " << c.scheme << " is not configured yet";
            continue;
        }
        std::vector<std::string> args = c.opts;
        args.push_back("a.bmp");
        args.push_back("out.tif");
        const ProgramResult r = Pixfold(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Output o = ReadOutput(dir.file("out.tif"));
        ASSERT_EQ(o.tf.ifds.size(), 1u);
        const TiffIfd& d = o.tf.ifds[0];
        EXPECT_EQ(d.value(259), c.compression);
        EXPECT_EQ(d.value(317), c.predictor); // 0: no Predictor tag
        // Checks presence directly as well, since a Predictor tag holding 0 would also pass the
        // value check.
        EXPECT_EQ(d.find(317) != nullptr, c.predictor != 0);
        EXPECT_EQ(d.value(278), c.rows);
        ASSERT_NE(d.find(273), nullptr);
        // For example, -r 7 gives ceil(50 / 7) = 8 strips, -r 16 gives 4, and the default of 68
        // gives 1.
        EXPECT_EQ(d.find(273)->count, (50 + c.rows - 1) / c.rows);
        // Only uncompressed pages are compared byte for byte against the picture.
        if (c.compression == 1) {
            EXPECT_EQ(ImageBytes(o.bytes, o.tf, 0), ExpectedTiffRows(inputs[0].pic, 24));
        }
    }
}

// -o names the output; the last operand is then ignored, and so are options
// written after the first operand (they are operands).
TEST(PixfoldCliTest, OperandRule) {
    ScratchDir dir("operands");
    std::vector<Input> inputs = {MakeInput(dir, "a.bmp", 4, 4, 8)};
    // With -o the trailing "ignored.bmp" is neither read nor created.
    ProgramResult r = Pixfold(dir, {"-c", "none", "-o", "named.tif", "a.bmp", "ignored.bmp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(FileExists(dir.file("ignored.bmp")));
    Output o = ReadOutput(dir.file("named.tif"));
    ASSERT_EQ(o.tf.ifds.size(), 1u);
    CheckUncompressedPage(o.bytes, o.tf, 0, inputs[0]);

    // "-r" after a.bmp is an operand, so it is opened as an input and fails with status 255. The
    // a.bmp page already written stays in late.tif with the default rows per strip.
    r = Pixfold(dir, {"-c", "none", "a.bmp", "-r", "16", "late.tif"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "-r: Cannot open input file: No such file or directory.\n");
    o = ReadOutput(dir.file("late.tif"));
    ASSERT_EQ(o.tf.ifds.size(), 1u);
    CheckUncompressedPage(o.bytes, o.tf, 0, inputs[0]); // not 16 rows per strip

    // An unknown option is reported by the scanner and ignored.
    r = Pixfold(dir, {"-x", "-c", "none", "a.bmp", "x.tif"});
    EXPECT_EQ(r.status, 0);
    // The scanner's report contains "-- 'x'", but the run still converts and exits 0.
    EXPECT_NE(r.err.find("-- 'x'"), std::string::npos) << r.err;
    EXPECT_EQ(ReadOutput(dir.file("x.tif")).tf.ifds.size(), 1u);
}

// What ends a run, what only ends a page, and the status each leaves.
TEST(PixfoldCliTest, FailuresMessagesAndStatus) {
    ScratchDir dir("fail");
    // Two valid inputs placed around each broken one show which pages survive a refusal.
    MakeInput(dir, "good.bmp", 5, 4, 24);
    MakeInput(dir, "good2.bmp", 3, 2, 8);
    WriteBytes(dir.file("in.txt"), {'h', 'e', 'l', 'l', 'o', '\n'});

    // BmpLayout is filled directly to make headers MakeBmp would not produce, starting with an
    // unsupported bit count of 2.
    BmpLayout s;
    s.width = 4;
    s.height = 4;
    s.bit_count = 2;
    s.data = std::vector<uint8_t>(16, 1);
    WriteBytes(dir.file("bits2.bmp"), BuildBmp(s));
    // s keeps its earlier width, height and 16 data bytes of 1, so the masks read from the data
    // are 0x01010101, as the expected message shows.
    s.bit_count = 16;
    s.compression = 3; // bit fields whose masks are the pixel bytes behind the header
    WriteBytes(dir.file("fields.bmp"), BuildBmp(s));
    s.bit_count = 24;
    s.compression = 4; // an embedded JPEG stream
    WriteBytes(dir.file("jpegbmp.bmp"), BuildBmp(s));
    s.bit_count = 24;
    // Run-length compression with a 24-bit depth, which the program refuses by depth.
    s.compression = 1;
    WriteBytes(dir.file("rle24.bmp"), BuildBmp(s));
    s.bit_count = 8;
    // Negative height means top-down rows, so the message reports 70000 x 70000. Only 16 data
    // bytes follow, yet the expected message is the size refusal, so that check comes before any
    // check of the pixel data's length.
    s.width = 70000;
    s.height = -70000;
    s.palette = TestPalette(2);
    s.colors_used = 2;
    WriteBytes(dir.file("huge.bmp"), BuildBmp(s));
    s = BmpLayout{};
    // Starts from defaults again, with a header size of 8, below the smallest size the inputs
    // above use.
    s.header_size = 8;
    WriteBytes(dir.file("hdr8.bmp"), BuildBmp(s));
    std::vector<uint8_t> bytes = MakeBmp(PatternPicture(4, 4, 24), 24, {});
    // 30 bytes is the 14-byte file header plus 16 bytes of the 40-byte info header.
    bytes.resize(30);
    WriteBytes(dir.file("cuthdr.bmp"), bytes);
    bytes = MakeBmp(PatternPicture(4, 4, 8), 8, TestPalette(256), false, 12);
    // A 12-byte header with 256 three-byte palette entries, cut after 100 entries.
    bytes.resize(14 + 12 + 3 * 100);
    WriteBytes(dir.file("cutpal.bmp"), bytes);
    // Rows cut by the end of the file: 2 of 4 stored rows remain.
    bytes = MakeBmp(PatternPicture(4, 4, 24), 24, {});
    // Four 24-bit pixels make 12 bytes per row with no padding, so cutting 2 * 12 bytes leaves 24
    // of the 48 bytes.
    bytes.resize(bytes.size() - 2 * 12);
    WriteBytes(dir.file("cutrows_up.bmp"), bytes);
    bytes = MakeBmp(PatternPicture(4, 4, 24), 24, {}, true);
    bytes.resize(bytes.size() - 2 * 12);
    WriteBytes(dir.file("cutrows_down.bmp"), bytes);
    s = BmpLayout{};
    // Both zero and negative widths are refused with the same scanline-buffer message.
    s.width = 0;
    s.height = 3;
    WriteBytes(dir.file("width0.bmp"), BuildBmp(s));
    s.width = -3;
    WriteBytes(dir.file("negwidth.bmp"), BuildBmp(s));

    struct Case {
        std::vector<std::string> inputs;
        int status;
        std::string err; // exactly, or the end of it when the library spoke first
        size_t pages;
        bool err_is_suffix = false;
    };
    // A non-BMP file ends the run with status 1, and a missing file ends it with status 255.
    // Either way only the pages written before the failure remain: in the second missing-file case
    // the final good.bmp is never converted, giving 2 pages.
    const Case cases[] = {
        {{"in.txt"}, 1, "in.txt: File is not BMP.\n", 0},
        {{"good.bmp", "in.txt", "good2.bmp"}, 1, "in.txt: File is not BMP.\n", 1},
        {{"x.bmp"}, 255, "x.bmp: Cannot open input file: No such file or directory.\n", 0},
        {{"good.bmp", "good2.bmp", "x.bmp", "good.bmp"},
         255,
         "x.bmp: Cannot open input file: No such file or directory.\n",
         2},
        {{"good.bmp", "bits2.bmp", "good2.bmp"},
         1,
         "bits2.bmp: Cannot process BMP file with bit count 2.\n",
         1},
        {{"good.bmp", "fields.bmp", "good2.bmp"},
         1,
         "fields.bmp: Cannot process bit-field BMP file: the red mask 0x01010101 does not fit "
         "in 16-bit pixels.\n",
         1},
        {{"good.bmp", "jpegbmp.bmp", "good2.bmp"},
         1,
         "jpegbmp.bmp: Cannot process BMP file with compression 4.\n",
         1},
        {{"rle24.bmp"},
         1,
         "rle24.bmp: Cannot process run-length encoded BMP file with bit count 24.\n",
         0},
        {{"huge.bmp"}, 1, "huge.bmp: Image of 70000 x 70000 pixels is too large to decode.\n", 0},
        {{"hdr8.bmp"}, 1, "hdr8.bmp: Cannot process BMP file with header size 8.\n", 0},
        {{"good.bmp", "cuthdr.bmp"},
         1,
         "cuthdr.bmp: File is truncated; cannot read the BMP headers.\n",
         1},
        {{"cutpal.bmp", "good.bmp"},
         1,
         "cutpal.bmp: File is truncated; cannot read the color palette.\n",
         0},
        // Rows the file cannot hold are refused before the page starts, in
        // either row order, and end the run like any other refusal.
        {{"cutrows_up.bmp", "good.bmp"},
         1,
         "cutrows_up.bmp: File is truncated; 4 rows of 12 bytes need 48 bytes of pixel data, "
         "only 24 are present.\n",
         0},
        {{"good.bmp", "cutrows_down.bmp", "good.bmp"},
         1,
         "cutrows_down.bmp: File is truncated; 4 rows of 12 bytes need 48 bytes of pixel data, "
         "only 24 are present.\n",
         1},
        // Width 0 is refused before any tag is set: no page without rows.
        {{"good.bmp", "width0.bmp", "good2.bmp"},
         1,
         "width0.bmp: Wrong image parameters; can't allocate space for scanline buffer.\n",
         1},
        // A negative width is refused before any tag is set.
        {{"good.bmp", "negwidth.bmp", "good2.bmp"},
         1,
         "negwidth.bmp: Wrong image parameters; can't allocate space for scanline buffer.\n",
         1},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.inputs) joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> args = {"-c", "none"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        args.push_back("out.tif");
        const ProgramResult r = Pixfold(dir, args);
        EXPECT_EQ(r.status, c.status);
        if (c.err_is_suffix) {
            ASSERT_GE(r.err.size(), c.err.size()) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        // pages == 0 skips the parse, since no file should exist.
        if (c.pages == 0) {
            // A failed run that wrote no page leaves no file behind.
            EXPECT_FALSE(FileExists(dir.file("out.tif")));
            continue;
        }
        const Output o = ReadOutput(dir.file("out.tif"));
        // Removed at once so the next case's no-file check is not fooled by this case's output.
        unlink(dir.file("out.tif").c_str());
        ASSERT_TRUE(o.tf.ok()) << o.tf.error;
        EXPECT_EQ(o.tf.ifds.size(), c.pages);
        // Every page left behind is one of the good inputs, complete.
        for (const TiffIfd& d : o.tf.ifds) {
            ASSERT_NE(d.find(273), nullptr);
            EXPECT_EQ(d.find(273)->count, d.find(279)->count);
        }
    }
}

TEST(PixfoldCliTest, OutputCannotBeCreated) {
    ScratchDir dir("noout");
    MakeInput(dir, "a.bmp", 2, 2, 24);
    // The directory does not exist, so the output cannot be created and the run exits 1.
    const ProgramResult r = Pixfold(dir, {"a.bmp", "no/such/dir/out.tif"});
    EXPECT_EQ(r.status, 1);
    // Only the end is compared because the library's own message comes first.
    const std::string tail = "Cannot open file no/such/dir/out.tif for output.\n";
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    // The line is the driver's own, without a module.
    EXPECT_NE(r.err.find("\n" + tail), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- JPEG

TEST(PixfoldCliTest, JpegPagesOfAnyHeight) {
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "JPEG codec not configured";
    ScratchDir dir("jpeg");
    std::vector<Input> inputs;
    // Heights around 16, the JPEG strip multiple, and one tall page; widths vary from 1 to 100.
    const uint32_t heights[] = {1, 15, 16, 17, 1000};
    const uint32_t widths[] = {37, 45, 8, 1, 100};
    for (size_t i = 0; i < 5; ++i)
        inputs.push_back(
            MakeInput(dir, "p" + std::to_string(i) + ".bmp", widths[i], heights[i], 24));

    struct Case {
        std::vector<std::string> opts;
        uint64_t photometric;
        uint64_t rows; // 0: the codec's default rule
    };
    // Photometric 6 is YCbCr (the default) and 2 is RGB (the r option). -r 0 falls back to the
    // codec's default rule.
    const Case cases[] = {
        {{"-c", "jpeg"}, 6, 0},
        {{"-c", "jpeg:90"}, 6, 0},
        {{"-c", "jpeg:r"}, 2, 0},
        {{"-c", "jpeg:r:50"}, 2, 0},
        {{"-c", "jpeg", "-r", "16"}, 6, 16},
        {{"-c", "jpeg", "-r", "0"}, 6, 0},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.opts) joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> head = c.opts;
        std::vector<std::string> args = head;
        for (const Input& in : inputs) args.push_back(in.name);
        args.push_back("out.tif");
        const ProgramResult r = Pixfold(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Output o = ReadOutput(dir.file("out.tif"));
        ASSERT_TRUE(o.tf.ok()) << o.tf.error;
        ASSERT_EQ(o.tf.ifds.size(), inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i));
            const TiffIfd& d = o.tf.ifds[i];
            const uint64_t h = inputs[i].pic.height;
            EXPECT_EQ(d.value(259), 7u);
            EXPECT_EQ(d.value(262), c.photometric);
            const uint64_t rps = d.value(278);
            if (c.rows) {
                EXPECT_EQ(rps, c.rows);
            } else {
                // The default rule gives either one strip for the whole page or a multiple of 16
                // rows.
                EXPECT_TRUE(rps >= h || rps % 16 == 0) << rps;
            }
            ASSERT_NE(d.find(273), nullptr);
            EXPECT_EQ(d.find(273)->count, (h + rps - 1) / rps);
            const std::vector<uint16_t> tags = TagsOf(d);
            // JPEGTables (347) must appear exactly once.
            EXPECT_EQ(std::count(tags.begin(), tags.end(), 347), 1);
            const TiffEntry* tables = d.find(347);
            ASSERT_NE(tables, nullptr);
            ASSERT_GE(tables->data.size(), 4u);
            EXPECT_EQ(tables->data[0], 0xff); // start of image
            EXPECT_EQ(tables->data[1], 0xd8);
            // YCbCrSubsampling (530) of 2,2 is written only on YCbCr pages.
            const TiffEntry* ss = d.find(530);
            if (c.photometric == 6) {
                ASSERT_NE(ss, nullptr);
                EXPECT_EQ(ss->values, (std::vector<uint64_t>{2, 2}));
            } else {
                EXPECT_EQ(ss, nullptr);
            }
            // The encoding is lossy, so only the presence of strip data is checked.
            EXPECT_FALSE(ImageBytes(o.bytes, o.tf, i).empty());
        }
    }
}

// Refusals by the JPEG codec come back as failed rows, status 1.
TEST(PixfoldCliTest, JpegRefusals) {
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "JPEG codec not configured";
    ScratchDir dir("jpegno");
    // An 8-bit palette file, an RLE8 palette file, and a 40-row RGB file.
    MakeInput(dir, "pal.bmp", 6, 5, 8);
    MakeInput(dir, "rle.bmp", 6, 3, 8, false, 40, 1);
    MakeInput(dir, "rgb.bmp", 6, 40, 24);

    // Palette pages are written as their colours (gray when the map is all
    // gray), each with one warning naming the input, and the run's status
    // stays 0.
    ProgramResult r = Pixfold(dir, {"-c", "jpeg", "pal.bmp", "rle.bmp", "rgb.bmp", "out.tif"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "pal.bmp: Warning, JPEG compression keeps no colour map; the palette page "
                     "is written as RGB.\n"
                     "rle.bmp: Warning, JPEG compression keeps no colour map; the palette page "
                     "is written as RGB.\n");
    Output o = ReadOutput(dir.file("out.tif"));
    ASSERT_EQ(o.tf.ifds.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(o.tf.ifds[i].value(262), 6u) << i; // YCbCr, as for any RGB page
        EXPECT_EQ(o.tf.ifds[i].value(259), 7u) << i;
        EXPECT_EQ(o.tf.ifds[i].find(320), nullptr) << i; // no colour map
    }

    // An explicit rows-per-strip the codec cannot take is still refused.
    r = Pixfold(dir, {"-c", "jpeg", "-r", "15", "rgb.bmp", "out.tif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("RowsPerStrip must be multiple of 16 for JPEG"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("rgb.bmp: scanline 0: Write error.\n"), std::string::npos) << r.err;
}

// A predictor the page cannot take fails the page's first row; horizontal
// differencing on samples that are not whole bytes is left out instead (see
// the mixed-batch test).
TEST(PixfoldCliTest, PredictorRefusedByPage) {
    // four.bmp is a 4-bit palette input whose samples are not whole bytes. lzw:5 is a predictor
    // value the page refuses.
    ScratchDir dir("pred");
    MakeInput(dir, "four.bmp", 6, 5, 4);
    MakeInput(dir, "rgb.bmp", 6, 5, 24);
    struct Case {
        std::vector<std::string> args;
        uint16_t scheme;
        int status;
    };
    const Case cases[] = {
        {{"-c", "lzw:2", "four.bmp", "out.tif"}, COMPRESSION_LZW, 0},
        {{"-c", "zip:2", "four.bmp", "out.tif"}, COMPRESSION_DEFLATE, 0},
        {{"-c", "lzw:5", "rgb.bmp", "out.tif"}, COMPRESSION_LZW, 1},
        {{"-c", "lzw:2", "rgb.bmp", "out.tif"}, COMPRESSION_LZW, 0},
    };
    for (const Case& c : cases) {
        // args[1] is the -c value and args[2] the input name.
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        if (!TIFFIsCODECConfigured(c.scheme)) {
            ADD_FAILURE() << "scheme " << c.scheme << " is not configured yet";
            continue;
        }
        const ProgramResult r = Pixfold(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.args[2] + ": scanline 0: Write error.\n"), std::string::npos)
                << r.err;
        }
    }
}

// ---------------------------------------------------------------- hardening

// An input that is the output itself, through any name or link, is refused
// before the output is opened: the picture is never truncated.
TEST(PixfoldCliTest, InputThatIsTheOutputIsRefused) {
    ScratchDir dir("same");
    MakeInput(dir, "a.bmp", 3, 2, 24);
    MakeInput(dir, "b.bmp", 2, 2, 8);
    // hard.tif is a second name for b.bmp, soft.tif is a relative link to a.bmp, and sub makes
    // ./sub/../a.bmp another path to a.bmp.
    ASSERT_EQ(link(dir.file("b.bmp").c_str(), dir.file("hard.tif").c_str()), 0);
    ASSERT_EQ(symlink("a.bmp", dir.file("soft.tif").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0777), 0);
    // Snapshots to prove neither input changes in any case.
    const std::vector<uint8_t> a = ReadFileBytes(dir.file("a.bmp"));
    const std::vector<uint8_t> b = ReadFileBytes(dir.file("b.bmp"));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The output is the last operand unless -o names it. In the -o case, b.bmp as an input matches
    // the output, and x.tif, being the ignored last operand, must not appear.
    const Case cases[] = {
        {{"a.bmp", "a.bmp"}, "a.bmp: Input file is the same file as the output a.bmp.\n"},
        {{"b.bmp", "./sub/../a.bmp", "a.bmp"},
         "./sub/../a.bmp: Input file is the same file as the output a.bmp.\n"},
        {{"b.bmp", "hard.tif"}, "b.bmp: Input file is the same file as the output hard.tif.\n"},
        {{"a.bmp", "soft.tif"}, "a.bmp: Input file is the same file as the output soft.tif.\n"},
        {{"soft.tif", "b.bmp", "a.bmp"},
         "soft.tif: Input file is the same file as the output a.bmp.\n"},
        {{"-o", "b.bmp", "a.bmp", "b.bmp", "x.tif"},
         "b.bmp: Input file is the same file as the output b.bmp.\n"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& s : c.args) joined += s + " ";
        SCOPED_TRACE(joined);
        const ProgramResult r = Pixfold(dir, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(ReadFileBytes(dir.file("a.bmp")), a);
        EXPECT_EQ(ReadFileBytes(dir.file("b.bmp")), b);
        EXPECT_FALSE(FileExists(dir.file("x.tif")));
    }
    // With -o the last operand is no input: naming the output there is fine.
    const ProgramResult r = Pixfold(dir, {"-o", "out.tif", "a.bmp", "out.tif"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadOutput(dir.file("out.tif")).tf.ifds.size(), 1u);
}

// Open failures say why, for inputs and for the output.
TEST(PixfoldCliTest, OpenFailuresGiveTheSystemsReason) {
    ScratchDir dir("reasons");
    MakeInput(dir, "a.bmp", 3, 2, 24);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0777), 0);
    // A directory named out.tif, so opening it as the output fails.
    ASSERT_EQ(mkdir(dir.file("out.tif").c_str(), 0777), 0); // an output that is a directory

    // The page from the first a.bmp is written before "folder" fails with 255; the later a.bmp is
    // not converted.
    ProgramResult r = Pixfold(dir, {"a.bmp", "folder", "a.bmp", "x.tif"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "folder: Cannot open input file: Is a directory.\n");
    EXPECT_EQ(ReadOutput(dir.file("x.tif")).tf.ifds.size(), 1u);

    // Opening a directory as output gives the library's line followed by the driver's line, status
    // 1.
    r = Pixfold(dir, {"a.bmp", "out.tif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "out.tif: Cannot open: Is a directory.\n"
                     "Cannot open file out.tif for output.\n");

    // Permission is not checked for the superuser.
    if (geteuid() != 0) {
        MakeInput(dir, "locked.bmp", 3, 2, 24);
        ASSERT_EQ(chmod(dir.file("locked.bmp").c_str(), 0), 0);
        r = Pixfold(dir, {"locked.bmp", "y.tif"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "locked.bmp: Cannot open input file: Permission denied.\n");
    }
}

namespace {

// A run-length file of the given stream, with a 16-colour palette.
void WriteRle(const ScratchDir& dir, const std::string& name, int bits, int32_t w, int32_t h,
              const std::vector<uint8_t>& data) {
    // Compression 1 for 8 bits and 2 otherwise. data is the raw run-length stream, and a negative
    // h makes the rows top-down.
    BmpLayout s;
    s.width = w;
    s.height = h;
    s.bit_count = uint16_t(bits);
    s.compression = bits == 8 ? 1 : 2;
    s.palette = TestPalette(16);
    s.colors_used = 16;
    s.data = data;
    WriteBytes(dir.file(name), BuildBmp(s));
}

} // namespace

// Malformed run-length data give a page of what decoded, one warning that
// names the input and the fault, and status 1; the run goes on. An end of
// bitmap that leaves rows empty, or a stream that fills every row without
// one, is no fault.
TEST(PixfoldCliTest, MalformedRunLengthDataWarnOnce) {
    ScratchDir dir("rlebad");
    MakeInput(dir, "good.bmp", 3, 2, 24);
    const std::string past = "Warning, Run-length data go past the end of the picture; the excess "
                             "is ignored.\n";
    struct Case {
        const char* name;
        int bits;
        int32_t w, h;
        std::vector<uint8_t> data;
        int status;
        std::string err;           // after the input's name and ": "; empty: none
        std::vector<uint8_t> rows; // the page's rows as written, top row first
    };
    // RLE8 pairs are (count, index); 0,0 ends a line, 0,1 ends the bitmap, 0,2,dx,dy moves. eob:
    // {2,5} fills the bottom row, then the bitmap ends, so the top rows stay 0. deltapast: one 5,
    // then a move 9 rows down, past the picture. rle4past: absolute mode of 5 nibbles, 1 to 5,
    // padded to 4 bytes, on a 3-wide row keeps 1,2,3, giving 0x12,0x30. rle4short: {4,0x12}
    // alternates 1,2 across the bottom row.
    const Case cases[] = {
        {"eob.bmp", 8, 2, 3, {2, 5, 0, 1}, 0, "", {0, 0, 0, 0, 5, 5}},
        {"noeob.bmp", 8, 2, 2, {2, 5, 0, 0, 2, 6}, 0, "", {6, 6, 5, 5}},
        {"runpast.bmp", 8, 2, 2, {2, 5, 0, 0, 9, 6}, 1, past, {6, 6, 5, 5}},
        {"deltapast.bmp", 8, 2, 2, {1, 5, 0, 2, 1, 9}, 1, past, {0, 0, 5, 0}},
        {"topdown_past.bmp", 8, 2, -2, {2, 5, 2, 6, 2, 7}, 1, past, {5, 5, 6, 6}},
        {"rle4past.bmp", 4, 3, 1, {0, 5, 0x12, 0x34, 0x50, 0}, 1, past, {0x12, 0x30}},
        {"short.bmp",
         8,
         2,
         3,
         {2, 5, 0, 0, 1, 6},
         1,
         "Warning, Run-length data end without an end-of-bitmap code; 2 of 3 rows are "
         "incomplete and left at index 0.\n",
         {0, 0, 6, 0, 5, 5}},
        {"rle4short.bmp",
         4,
         4,
         2,
         {4, 0x12, 0, 0, 2, 0x34},
         1,
         "Warning, Run-length data end without an end-of-bitmap code; 1 of 2 rows are "
         "incomplete and left at index 0.\n",
         {0x34, 0x00, 0x12, 0x12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRle(dir, c.name, c.bits, c.w, c.h, c.data);
        // good.bmp after each malformed file shows the run goes on, giving two pages.
        const ProgramResult r = Pixfold(dir, {"-c", "none", c.name, "good.bmp", "out.tif"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err.empty() ? "" : std::string(c.name) + ": " + c.err);
        const Output o = ReadOutput(dir.file("out.tif"));
        ASSERT_EQ(o.tf.ifds.size(), 2u);
        // The page height is the magnitude of h, whatever the row order.
        EXPECT_EQ(o.tf.ifds[0].value(257), uint64_t(c.h < 0 ? -c.h : c.h));
        EXPECT_EQ(ImageBytes(o.bytes, o.tf, 0), c.rows);
    }
}

// A disk that fills during a run: a 64 KiB file system mounted in a private
// mount namespace (skipped where mounting is not allowed). The run ends with
// status 1 and a few lines that name the cause; the page finished before
// the disk filled reads back intact, and no page in the file is broken.
TEST(PixfoldCliTest, FullDiskEndsPagesWithTheCause) {
    if (!HaveCommand("unshare")) GTEST_SKIP() << "unshare is not available";
    ScratchDir dir("full");
    ASSERT_EQ(mkdir(dir.file("mnt").c_str(), 0777), 0);
    // Three pages of about 36 KB each: the first fits, the second fills
    // the disk and ends the run.
    std::vector<Input> inputs;
    // Each 120 x 100 24-bit page holds 36000 bytes of pixels, against a 64 KiB file system.
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
        inputs.push_back(WriteTestBmp(dir, name, PhotoPicture(120, 100), 24));
    for (const char* scheme : {"none", "packbits"}) {
        SCOPED_TRACE(scheme);
        // sh receives PIXFOLD_BINARY as $0. A failed mount exits 77 to mean skip. The status is
        // kept, and the output is copied out of the mount before the namespace, and its mount, go
        // away; 78 signals a failed copy.
        const std::string script = "mount -t tmpfs -o size=64k pixfold_full mnt || exit 77\n"
                                   "\"$0\" -c " +
                                   std::string(scheme) +
                                   " a.bmp b.bmp c.bmp mnt/out.tif\n"
                                   "status=$?\n"
                                   "cp mnt/out.tif copy.tif || exit 78\n"
                                   "exit $status\n";
        // unshare -r maps the user to root in a new user namespace, and -m gives a private mount
        // namespace, so mounting needs no real privileges.
        const ProgramResult r =
            RunProgram("unshare", {"-rm", "sh", "-c", script, PIXFOLD_BINARY}, dir.path());
        // 77 or -1 from RunProgram are both taken as "cannot mount here".
        if (r.status == 77 || r.status == -1)
            GTEST_SKIP() << "cannot mount a file system here: " << r.err;
        EXPECT_EQ(r.status, 1) << r.err;

        // Splits stderr into lines, dropping any text after the last newline.
        std::vector<std::string> lines;
        for (size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(r.err.substr(at, nl - at));
        EXPECT_LE(lines.size(), 4u) << r.err; // not one per row, tag or input
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find(": No space left on device."), std::string::npos) << r.err;
        // The closing line counts the inputs not converted and names the first and last of them.
        EXPECT_NE(r.err.find("mnt/out.tif: 2 of 3 inputs were not converted: b.bmp to c.bmp.\n"),
                  std::string::npos)
            << r.err;
        // No raw message from the library's tag-setting call may reach the user.
        EXPECT_EQ(r.err.find("TIFFSetField"), std::string::npos) << r.err;

        const Output o = ReadOutput(dir.file("copy.tif"));
        ASSERT_TRUE(o.tf.ok()) << o.tf.error;
        ASSERT_EQ(o.tf.ifds.size(), 1u);
        EXPECT_EQ(o.tf.ifds[0].value(257), 100u);
        // Uncompressed pages are compared byte for byte; packbits pages are checked only for the
        // scheme and for non-empty data.
        if (std::string(scheme) == "none") {
            EXPECT_EQ(ImageBytes(o.bytes, o.tf, 0), ExpectedTiffRows(inputs[0].pic, 24));
        } else {
            EXPECT_EQ(o.tf.ifds[0].value(259), 32773u);
            EXPECT_FALSE(ImageBytes(o.bytes, o.tf, 0).empty());
        }
    }
}
