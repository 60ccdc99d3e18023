// The README's minimal writer, built from the text README.md shows (the build
// extracts it), is run as a user would run it; its file must hold the
// gradient it writes, checked by inflating the strips here and by the JDK's
// TIFF reader (skipped without a JDK).
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <sstream>

#include "bmp_builder.h"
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
    if (!HaveCommand("javac") || !HaveCommand("java")) GTEST_SKIP() << "no JDK on this machine";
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
    std::ofstream(dir.file("manifest.txt")) << dir.file("out.tif") << "\t0\t"
                                            << dir.file("none.bmp") << "\t"
                                            << dir.file("expected.rgb") << "\texact\n";
    const ProgramResult r =
        RunProgram("java", {"-cp", classes, "PixfoldCheck", dir.file("manifest.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("SUMMARY pages=1 failures=0"), std::string::npos) << r.out << r.err;
}

} // namespace
