// Interoperability: every page pixfold writes is decoded by the JDK's
// javax.imageio TIFF reader and compared with the same BMP decoded by
// javax.imageio's BMP reader (where it takes the header variant) and with the
// pixels the test put into the BMP. Skipped without a JDK.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bmp_builder.h"
#include "files.h"
#include "jdk_checker.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

struct Page {
    std::string tiff;
    size_t page;
    TestBmp bmp;
    std::string mode;
};

class JdkInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveJdk()) GTEST_SKIP() << "no JDK on this machine";
        classes_ = JdkCheckerClassDir();
        ASSERT_FALSE(classes_.empty());
    }

    // Writes the expected pixels of a BMP for the checker.
    std::string Expected(const TestBmp& b) {
        const std::string path = dir_.file(b.name + ".rgb");
        std::vector<uint8_t> bytes;
        for (uint32_t v : {b.pic.width, b.pic.height})
            for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(v >> s));
        const std::vector<uint8_t> rgb = ExpectedRgb(b.pic, b.bits, b.palette);
        bytes.insert(bytes.end(), rgb.begin(), rgb.end());
        WriteBytes(path, bytes);
        return path;
    }

    // Converts the inputs into one file and queues its pages for checking.
    void Convert(const std::vector<std::string>& opts, const std::vector<TestBmp>& inputs,
                 const std::string& mode_override = "") {
        const std::string out = "out" + std::to_string(outputs_++) + ".tif";
        std::vector<std::string> args = opts;
        for (const TestBmp& b : inputs) args.push_back(b.name);
        args.push_back(out);
        const ProgramResult r = Pixfold(dir_, args);
        std::string joined;
        for (const auto& a : opts) joined += a + " ";
        ASSERT_EQ(r.status, 0) << joined << "\n" << r.err;
        const TiffFile tf = ParseTiff(ReadFileBytes(dir_.file(out)));
        ASSERT_EQ(tf.ifds.size(), inputs.size()) << joined << tf.error;
        for (size_t i = 0; i < inputs.size(); ++i) {
            std::string mode = mode_override;
            if (mode.empty()) mode = inputs[i].bits == 16 ? "tol:8" : "exact";
            pages_.push_back({dir_.file(out), i, inputs[i], mode});
        }
    }

    // Runs the checker over every queued page.
    void Check() {
        std::ostringstream manifest;
        for (const Page& p : pages_)
            manifest << p.tiff << '\t' << p.page << '\t' << dir_.file(p.bmp.name) << '\t'
                     << Expected(p.bmp) << '\t' << p.mode << '\n';
        const std::string path = dir_.file("manifest.txt");
        std::ofstream(path) << manifest.str();
        const ProgramResult r = RunProgram("java", {"-cp", classes_, "PixfoldCheck", path});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::istringstream lines(r.out);
        std::string line, summary;
        while (std::getline(lines, line)) {
            if (line.rfind("FAIL", 0) == 0) ADD_FAILURE() << line;
            if (line.rfind("SUMMARY", 0) == 0) summary = line;
        }
        ASSERT_FALSE(summary.empty()) << r.out << r.err;
        EXPECT_NE(summary.find("pages=" + std::to_string(pages_.size()) + " failures=0"),
                  std::string::npos)
            << summary;
        // The JDK's BMP reader must really have taken part.
        const size_t at = summary.find("bmp_by_jdk=");
        ASSERT_NE(at, std::string::npos);
        bmp_by_jdk_ = std::stoul(summary.substr(at + 11));
    }

    ScratchDir dir_{"jdk"};
    std::string classes_;
    std::vector<Page> pages_;
    int outputs_ = 0;
    size_t bmp_by_jdk_ = 0;
};

// Every kind of input in scope.
std::vector<TestBmp> AllKinds(const ScratchDir& dir) {
    std::vector<TestBmp> v;
    int n = 0;
    auto add = [&](uint32_t w, uint32_t h, uint16_t bits, bool td = false, uint32_t hs = 40,
                   uint32_t comp = 0) {
        v.push_back(WriteTestBmp(dir, "k" + std::to_string(n++) + ".bmp",
                                 PatternPicture(w, h, bits, w * 7 + h + bits), bits, td, hs, comp));
    };
    for (uint16_t bits : {1, 4, 8, 16, 24, 32})
        for (uint32_t w : {1u, 3u, 33u, 37u}) {
            add(w, 6, bits);
            add(w, 5, bits, true);
        }
    for (uint16_t bits : {1, 4, 8, 16, 24, 32}) add(29, 1, bits); // a single row
    for (uint32_t hs : {12u, 16u, 20u, 64u, 108u, 124u}) {
        add(9, 3, 8, false, hs);
        add(11, 4, 24, true, hs);
    }
    for (uint32_t w : {1u, 3u, 33u, 37u}) {
        add(w, 7, 8, false, 40, 1);
        add(w, 7, 4, false, 40, 2);
    }
    add(5, 4, 8, true, 40, 1);
    add(5, 4, 4, true, 40, 2);
    add(200, 90, 24); // several strips
    add(200, 90, 8);
    return v;
}

} // namespace

TEST_F(JdkInteropTest, EveryInputKindEveryLosslessScheme) {
    const std::vector<TestBmp> all = AllKinds(dir_);
    std::vector<TestBmp> byte_samples; // the pages a predictor can take
    for (const TestBmp& b : all)
        if (b.bits == 8 || b.bits == 24 || b.bits == 32) byte_samples.push_back(b);

    Convert({"-c", "none"}, all);
    const struct {
        const char* arg;
        uint16_t scheme;
        bool predictor;
    } schemes[] = {{"packbits", COMPRESSION_PACKBITS, false},
                   {"lzw", COMPRESSION_LZW, false},
                   {"lzw:2", COMPRESSION_LZW, true},
                   {"zip", COMPRESSION_DEFLATE, false},
                   {"zip:2", COMPRESSION_DEFLATE, true}};
    for (const auto& s : schemes) {
        if (!TIFFIsCODECConfigured(s.scheme)) {
            ADD_FAILURE() << s.arg << ": scheme not configured yet";
            continue;
        }
        Convert({"-c", s.arg}, s.predictor ? byte_samples : all);
    }
    Convert({}, all); // the default scheme
    Check();

    // The plain 40-byte files of every converted page went through the JDK's
    // BMP reader as well.
    size_t plain = 0;
    for (const Page& p : pages_)
        plain += p.bmp.header_size == 40 && p.bmp.compression == 0 && !p.bmp.top_down;
    EXPECT_GE(bmp_by_jdk_, plain);
}

// JPEG pages within JPEG's loss of a photograph-like picture.
TEST_F(JdkInteropTest, JpegWithinLoss) {
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "JPEG codec not configured";
    std::vector<TestBmp> photos;
    const uint32_t sizes[][2] = {{37, 1}, {45, 15}, {40, 16}, {50, 17}, {123, 300}};
    int n = 0;
    for (const auto& s : sizes)
        photos.push_back(
            WriteTestBmp(dir_, "ph" + std::to_string(n++) + ".bmp", PhotoPicture(s[0], s[1]), 24));
    photos.push_back(WriteTestBmp(dir_, "ph_down.bmp", PhotoPicture(61, 33), 24, true));
    photos.push_back(WriteTestBmp(dir_, "ph_32.bmp", PhotoPicture(61, 33), 32));

    for (const char* opt : {"jpeg", "jpeg:90", "jpeg:r", "jpeg:r:50", "jpeg:50:r"})
        Convert({"-c", opt}, photos, "psnr:30");
    Convert({"-c", "jpeg", "-r", "16"}, photos, "psnr:30");
    Check();
}

// Every input kind the converter reads becomes a JPEG page, with status 0:
// palette pages as RGB (or gray when the whole map is gray), 5-bit samples
// scaled to 8 bits; each decodes within JPEG's loss of the BMP.
TEST_F(JdkInteropTest, JpegTakesEveryInputKind) {
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "JPEG codec not configured";
    // Indexes in diagonal bands, so neighbouring pixels have neighbouring
    // colours, over maps whose neighbouring entries are near in colour.
    auto bands = [](uint32_t w, uint32_t h, uint32_t levels) {
        BmpPicture pic{w, h, {}};
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                pic.pixels.push_back(std::min(levels - 1, (x + y) * levels / (w + h)));
        return pic;
    };
    auto ramp = [](uint32_t n, bool gray) {
        std::vector<uint32_t> pal;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t v = i * 255 / (n - 1);
            pal.push_back(gray ? v << 16 | v << 8 | v : v << 16 | (v * 3 / 4) << 8 | (255 - v));
        }
        return pal;
    };
    std::vector<TestBmp> inputs;
    auto add = [&](const BmpPicture& pic, uint16_t bits, std::vector<uint32_t> palette,
                   uint32_t compression = 0, bool top_down = false) {
        TestBmp t;
        t.name = "kind" + std::to_string(inputs.size()) + ".bmp";
        t.pic = pic;
        t.bits = bits;
        t.palette = std::move(palette);
        t.top_down = top_down;
        t.compression = compression;
        WriteBytes(dir_.file(t.name), MakeBmp(pic, bits, t.palette, top_down, 40, compression));
        inputs.push_back(t);
    };
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{48, 40}, {37, 21}}) {
        // Bilevel in squares of 16 pixels: block-aligned edges, which JPEG
        // keeps; a diagonal edge in black and white costs it about 24 dB.
        BmpPicture squares{w, h, {}};
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) squares.pixels.push_back((x / 16 + y / 16) % 2);
        add(squares, 1, {0x000000, 0xffffff});
        add(bands(w, h, 16), 4, ramp(16, false));
        add(bands(w, h, 256), 8, ramp(256, false));
        add(bands(w, h, 256), 8, ramp(256, true), 0, true);
        add(bands(w, h, 256), 8, ramp(256, false), 1); // RLE8
        add(bands(w, h, 16), 4, ramp(16, true), 2);    // RLE4
        BmpPicture photo555 = PhotoPicture(w, h);      // as 5-5-5 pixel words
        for (uint32_t& v : photo555.pixels)
            v = (v >> 19 & 31) << 10 | (v >> 11 & 31) << 5 | (v >> 3 & 31);
        add(photo555, 16, {});
        add(PhotoPicture(w, h), 24, {});
        add(PhotoPicture(w, h), 32, {});
    }
    Convert({"-c", "jpeg"}, inputs, "psnr:30");
    Convert({"-c", "jpeg:r"}, inputs, "psnr:30");
    Check();
}

// A long chain of pages, linked one after the other without walking the
// chain, is read page by page by the JDK.
TEST_F(JdkInteropTest, LongChainOfPages) {
    std::vector<TestBmp> inputs;
    for (int i = 0; i < 4; i++)
        inputs.push_back(WriteTestBmp(dir_, "p" + std::to_string(i) + ".bmp",
                                      PatternPicture(9 + i, 4 + i, i % 2 ? 8 : 24, i),
                                      i % 2 ? 8 : 24, i == 3));
    std::vector<TestBmp> pages;
    for (int i = 0; i < 400; i++) pages.push_back(inputs[static_cast<size_t>(i) % inputs.size()]);
    Convert({"-c", "lzw"}, pages);
    Check();
}
