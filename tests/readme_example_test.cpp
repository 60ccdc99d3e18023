// The README's minimal writer, built from the text README.md shows (the build
// extracts it), is run as a user would run it; its file must hold the
// gradient it writes, checked by inflating the strips here and by the JDK's
// TIFF reader (skipped without a JDK).  The README's minimal reader, built the
// same way, must read that file back and walk every page of a longer one.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <sstream>

#include "files.h"
#include "jdk_checker.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

constexpr uint32_t kWidth = 64, kHeight = 48;

// The pixels the example writes, RGB, top row first.
std::vector<uint8_t> ExampleRgb() {
    std::vector<uint8_t> rgb;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            rgb.push_back(static_cast<uint8_t>(x * 4));
            rgb.push_back(static_cast<uint8_t>(y * 5));
            rgb.push_back(static_cast<uint8_t>(255 - x * 2));
        }
    return rgb;
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& in, size_t expected) {
    std::vector<uint8_t> out(expected);
    uLongf n = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &n, in.data(), static_cast<uLong>(in.size())) != Z_OK) return {};
    out.resize(n);
    return out;
}

TEST(ReadmeExample, RunsAndWritesTheGradient) {
    ScratchDir dir("readme");
    const ProgramResult r = RunProgram(README_EXAMPLE_BINARY, {}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const std::vector<uint8_t> bytes = ReadFileBytes(dir.file("out.tif"));
    const TiffFile tf = ParseTiff(bytes);
    ASSERT_TRUE(tf.ok()) << tf.error;
    ASSERT_EQ(tf.ifds.size(), 1u);
    const TiffIfd& d = tf.ifds[0];
    EXPECT_EQ(d.value(TIFFTAG_IMAGEWIDTH), kWidth);
    EXPECT_EQ(d.value(TIFFTAG_IMAGELENGTH), kHeight);
    EXPECT_EQ(d.value(TIFFTAG_SAMPLESPERPIXEL), 3u);
    EXPECT_EQ(d.value(TIFFTAG_COMPRESSION), uint64_t{COMPRESSION_ADOBE_DEFLATE});
    EXPECT_EQ(d.find(TIFFTAG_PLANARCONFIG), nullptr); // left unset: contiguous

    // Every strip inflates to its rows of the gradient.
    const std::vector<uint8_t> want = ExampleRgb();
    const uint64_t rps = d.value(TIFFTAG_ROWSPERSTRIP);
    ASSERT_GT(rps, 0u);
    const TiffEntry* offsets = d.find(TIFFTAG_STRIPOFFSETS);
    ASSERT_NE(offsets, nullptr);
    std::vector<uint8_t> got;
    for (size_t s = 0; s < offsets->values.size(); ++s) {
        const uint64_t rows = std::min<uint64_t>(rps, kHeight - s * rps);
        const std::vector<uint8_t> strip = Inflate(StripBytes(bytes, tf, 0, s), rows * kWidth * 3);
        ASSERT_EQ(strip.size(), rows * kWidth * 3) << "strip " << s;
        got.insert(got.end(), strip.begin(), strip.end());
    }
    EXPECT_EQ(got, want);
}

TEST(ReadmeExample, OutputReadsBackInTheJdk) {
    if (!HaveJdk()) GTEST_SKIP() << "no JDK on this machine";
    const std::string classes = JdkCheckerClassDir();
    ASSERT_FALSE(classes.empty());
    ScratchDir dir("readmejdk");
    ASSERT_EQ(RunProgram(README_EXAMPLE_BINARY, {}, dir.path()).status, 0);

    // The checker's expected-pixels file: width and height big-endian, then RGB.
    std::vector<uint8_t> expected;
    for (uint32_t v : {kWidth, kHeight})
        for (int s = 24; s >= 0; s -= 8) expected.push_back(static_cast<uint8_t>(v >> s));
    const std::vector<uint8_t> rgb = ExampleRgb();
    expected.insert(expected.end(), rgb.begin(), rgb.end());
    std::ofstream(dir.file("expected.rgb"), std::ios::binary)
        .write(reinterpret_cast<const char*>(expected.data()),
               static_cast<std::streamsize>(expected.size()));
    // No BMP goes with this page: the checker compares with the expected
    // pixels only.
    std::ofstream(dir.file("manifest.txt"))
        << dir.file("out.tif") << "\t0\t" << dir.file("none.bmp") << "\t"
        << dir.file("expected.rgb") << "\texact\n";
    const ProgramResult r =
        RunProgram("java", {"-cp", classes, "PixfoldCheck", dir.file("manifest.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("SUMMARY pages=1 failures=0"), std::string::npos) << r.out << r.err;
}

// The reader's line for one page: "page N: W x H, S samples, sum X".
std::string ReaderLine(unsigned page, uint32_t w, uint32_t h, unsigned spp, uint64_t sum) {
    std::ostringstream os;
    os << "page " << page << ": " << w << " x " << h << ", " << spp << " samples, sum " << sum
       << "\n";
    return os.str();
}

TEST(ReadmeReader, ReadsTheWritersFileBack) {
    ScratchDir dir("readmereader");
    ASSERT_EQ(RunProgram(README_EXAMPLE_BINARY, {}, dir.path()).status, 0);
    // Without an argument the reader opens out.tif, the writer's file.
    const ProgramResult r = RunProgram(README_READER_BINARY, {}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    uint64_t sum = 0;
    for (uint8_t v : ExampleRgb()) sum += v;
    EXPECT_EQ(r.out, ReaderLine(0, kWidth, kHeight, 3, sum));
}

TEST(ReadmeReader, WalksEveryPage) {
    ScratchDir dir("readmepages");
    const std::string file = dir.file("pages.tif");
    // Page 0: 8 x 4 gray, uncompressed, samples y * 8 + x; page 1: 5 x 3 RGB,
    // LZW, every sample 7; page 2: 3 x 2 gray, PackBits, every sample 200.
    struct Page {
        uint32_t w, h;
        uint16_t spp, compression;
    };
    const Page pages[] = {
        {8, 4, 1, COMPRESSION_NONE}, {5, 3, 3, COMPRESSION_LZW}, {3, 2, 1, COMPRESSION_PACKBITS}};
    uint64_t sums[3] = {0, 0, 0};
    TIFFHandle* tif = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (int p = 0; p < 3; ++p) {
        const Page& pg = pages[p];
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, pg.w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, pg.h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, pg.spp);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                     pg.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, pg.compression);
        for (uint32_t y = 0; y < pg.h; ++y) {
            std::vector<uint8_t> row(pg.w * pg.spp);
            for (size_t i = 0; i < row.size(); ++i) {
                row[i] = static_cast<uint8_t>(p == 0 ? y * 8 + i : p == 1 ? 7 : 200);
                sums[p] += row[i];
            }
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
        }
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    }
    TIFFCloseFile(tif);

    const ProgramResult r = RunProgram(README_READER_BINARY, {file}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReaderLine(0, 8, 4, 1, sums[0]) + ReaderLine(1, 5, 3, 3, sums[1]) +
                         ReaderLine(2, 3, 2, 1, sums[2]));
}

TEST(ReadmeReader, FailsOnAFileThatIsNotTiff) {
    ScratchDir dir("readmenottiff");
    std::ofstream(dir.file("note.tif")) << "This is a text file, not a TIFF file.\n";
    const ProgramResult r = RunProgram(README_READER_BINARY, {dir.file("note.tif")}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, ""); // the library's reason, through the default reporter
}

} // namespace
