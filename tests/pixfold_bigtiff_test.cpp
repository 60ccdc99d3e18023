// Outputs past the classic TIFF limit: the size rule that decides, before
// the first page, whether pixfold writes BigTIFF; a run with the limit made
// small so that the BigTIFF path runs on small files; and (only when
// PIXFOLD_TEST_HUGE=1 and the disk has room) a real two-page output past
// 4 GiB read back page by page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "bmp_page_info.h"
#include "files.h"
#include "outside_readers.h"
#include "pixfold_driver.h"
#include "report_capture.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

// Noise: the input every codec expands the most.
std::vector<std::string> NoiseInputs(const ScratchDir& dir) {
    std::vector<std::string> names;
    uint32_t state = 99;
    auto rnd = [&] {
        state = state * 1103515245u + 12345;
        return state >> 7 ^ state << 11;
    };
    for (const auto& [w, h, bits] : {std::tuple<uint32_t, uint32_t, uint16_t>{97, 61, 24},
                                     {64, 64, 8},
                                     {33, 40, 4},
                                     {50, 17, 32},
                                     {1, 300, 24}}) {
        BmpPicture pic{w, h, {}};
        const uint32_t mask = bits <= 8 ? (1u << bits) - 1 : 0xffffff;
        for (uint32_t i = 0; i < w * h; ++i) pic.pixels.push_back(rnd() & mask);
        const std::string name = "noise" + std::to_string(names.size()) + ".bmp";
        WriteTestBmp(dir, name, pic, bits);
        names.push_back(name);
    }
    // Bit-field noise with 16-bit samples and alpha.
    BmpLayout l;
    l.header_size = 124;
    l.width = 45;
    l.height = 23;
    l.bit_count = 32;
    l.compression = 3;
    l.masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
    for (uint32_t i = 0; i < 45 * 23; ++i) {
        const uint32_t v = rnd();
        for (int b = 0; b < 4; ++b) l.data.push_back(uint8_t(v >> (8 * b)));
    }
    WriteBytes(dir.file("noise_wide.bmp"), BuildBmp(l));
    names.push_back("noise_wide.bmp");
    return names;
}

int RunInProcess(std::vector<std::string> args, uint64_t limit) {
    args.insert(args.begin(), "pixfold");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return PixfoldRunWithLimit(int(args.size()), argv.data(), limit);
}

} // namespace

// The rule's bound holds for the worst input of every scheme: no output of
// noise is larger than the header plus the pages' worst cases.
TEST(PixfoldBigTiff, WorstCaseBoundsEveryScheme) {
    ScratchDir dir("worst");
    const std::vector<std::string> inputs = NoiseInputs(dir);
    struct Scheme {
        const char* arg;
        uint16_t number;
    };
    const Scheme schemes[] = {{"none", COMPRESSION_NONE},     {"packbits", COMPRESSION_PACKBITS},
                              {"lzw", COMPRESSION_LZW},       {"lzw:2", COMPRESSION_LZW},
                              {"zip", COMPRESSION_DEFLATE},   {"zip:2", COMPRESSION_DEFLATE},
                              {"jpeg:100", COMPRESSION_JPEG}, {"jpeg:r:100", COMPRESSION_JPEG}};
    for (const Scheme& s : schemes) {
        SCOPED_TRACE(s.arg);
        const bool jpeg = s.number == COMPRESSION_JPEG;
        std::vector<std::string> args = {"-c", s.arg, "-r", "16"};
        uint64_t bound = 8;
        for (const std::string& name : inputs) {
            BmpPageInfo info = BmpInfoOf(dir.file(name));
            if (jpeg && info.photometric == PHOTOMETRIC_PALETTE) continue; // refused by the codec
            if (jpeg) { // as the converter writes such a page
                info.alpha = false;
                info.samples_per_pixel = 3;
                info.bits_per_sample = 8;
            }
            bound += PixfoldPageWorstCase(info, s.number);
            // Every page's bound covers at least its raw samples.
            const uint64_t raw =
                (uint64_t(info.width) * info.samples_per_pixel * info.bits_per_sample + 7) / 8 *
                info.height;
            EXPECT_GE(PixfoldPageWorstCase(info, s.number), raw) << name;
            args.push_back(dir.file(name));
        }
        args.push_back(dir.file("out.tif"));
        const ProgramResult r = Pixfold(dir, args);
        ASSERT_NE(r.status, 255) << r.err;
        const std::vector<uint8_t> out = ReadFileBytes(dir.file("out.tif"));
        EXPECT_LE(out.size(), bound);
        EXPECT_FALSE(ParseTiff(out).bigtiff);
    }
}

// The decision adds up the inputs' worst cases and compares them with the
// limit; inputs that will be refused add nothing.
TEST(PixfoldBigTiff, DecisionAddsUpTheInputs) {
    ScratchDir dir("decide");
    WriteTestBmp(dir, "a.bmp", PatternPicture(40, 30, 24), 24);
    WriteTestBmp(dir, "b.bmp", PatternPicture(20, 10, 8), 8);
    WriteBytes(dir.file("junk.bmp"), {'N', 'O'});
    const std::string a = dir.file("a.bmp"), b = dir.file("b.bmp");
    const std::string junk = dir.file("junk.bmp"), missing = dir.file("missing.bmp");
    PixfoldSettings s;
    for (uint16_t scheme : {uint16_t(0), uint16_t(COMPRESSION_NONE), uint16_t(COMPRESSION_LZW),
                            uint16_t(COMPRESSION_DEFLATE), uint16_t(COMPRESSION_JPEG)}) {
        SCOPED_TRACE(scheme);
        s.compression = scheme;
        const uint16_t effective = scheme == 0 ? COMPRESSION_PACKBITS : scheme;
        const uint64_t total = 8 + PixfoldPageWorstCase(BmpInfoOf(a), effective) +
                               PixfoldPageWorstCase(BmpInfoOf(b), effective);
        const char* both[] = {a.c_str(), junk.c_str(), b.c_str(), missing.c_str()};
        EXPECT_FALSE(PixfoldNeedsBigTiff(both, 4, s, total));
        EXPECT_TRUE(PixfoldNeedsBigTiff(both, 4, s, total - 1));
        EXPECT_FALSE(PixfoldNeedsBigTiff(both, 1, s, total - 1)); // a alone fits
        EXPECT_FALSE(PixfoldNeedsBigTiff(both, 4, s, kClassicTiffLimit));
    }
    // A compression that expands more never asks for less room.
    const BmpPageInfo info = BmpInfoOf(a);
    const uint64_t none = PixfoldPageWorstCase(info, COMPRESSION_NONE);
    for (uint16_t scheme :
         {COMPRESSION_PACKBITS, COMPRESSION_LZW, COMPRESSION_DEFLATE, COMPRESSION_JPEG})
        EXPECT_GT(PixfoldPageWorstCase(info, scheme), none) << scheme;
}

// With the limit made small, the same inputs give a BigTIFF file whose pages
// hold exactly the image data of the classic run.
TEST(PixfoldBigTiff, SmallLimitWritesBigTiff) {
    ScratchDir dir("smalllimit");
    const std::vector<std::string> names = NoiseInputs(dir);
    for (const char* scheme : {"none", "packbits", "zip:2"}) {
        SCOPED_TRACE(scheme);
        std::vector<std::string> args = {"-c", scheme};
        for (const std::string& n : names) args.push_back(dir.file(n));
        std::vector<std::string> classic_args = args, big_args = args;
        classic_args.push_back(dir.file("classic.tif"));
        big_args.push_back(dir.file("big.tif"));
        {
            ReportCapture cap;
            ASSERT_EQ(RunInProcess(classic_args, kClassicTiffLimit), 0);
            ASSERT_EQ(RunInProcess(big_args, 1000), 0);
            EXPECT_TRUE(cap.Errors().empty());
        }
        const std::vector<uint8_t> classic = ReadFileBytes(dir.file("classic.tif"));
        const std::vector<uint8_t> big = ReadFileBytes(dir.file("big.tif"));
        const TiffFile ct = ParseTiff(classic), bt = ParseTiff(big);
        ASSERT_TRUE(ct.ok()) << ct.error;
        ASSERT_TRUE(bt.ok()) << bt.error;
        EXPECT_FALSE(ct.bigtiff);
        EXPECT_TRUE(bt.bigtiff);
        ASSERT_EQ(bt.ifds.size(), names.size());
        ASSERT_EQ(ct.ifds.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(ImageBytes(big, bt, i), ImageBytes(classic, ct, i)) << names[i];
    }
    const std::string python = TifffilePython();
    if (python.empty())
        GTEST_SKIP() << "no tifffile for python3; the BigTIFF was read by the test's own parser";
    // tifffile decodes both files to the same pages (all but the 4-bit one,
    // which it decodes only with a codec package that may be missing).
    const std::string script =
        "import sys, tifffile, numpy\n"
        "a = tifffile.TiffFile(sys.argv[1]); b = tifffile.TiffFile(sys.argv[2])\n"
        "assert b.is_bigtiff and not a.is_bigtiff\n"
        "assert len(a.pages) == len(b.pages)\n"
        "n = 0\n"
        "for p, q in zip(a.pages, b.pages):\n"
        "    if p.bitspersample == 4: continue\n"
        "    assert numpy.array_equal(p.asarray(), q.asarray())\n"
        "    n += 1\n"
        "print(n)\n";
    WriteBytes(dir.file("cmp.py"), std::vector<uint8_t>(script.begin(), script.end()));
    const ProgramResult r = RunProgram(python, {"cmp.py", "classic.tif", "big.tif"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(names.size() - 1) + "\n");
}

// Two pages of over 2 GiB each from sparse inputs: several minutes of disk
// traffic, so it runs only when asked for with PIXFOLD_TEST_HUGE=1.
TEST(PixfoldBigTiff, TwoPagesPastFourGiB) {
    const char* on = std::getenv("PIXFOLD_TEST_HUGE");
    if (on == nullptr || std::string(on) != "1")
        GTEST_SKIP() << "set PIXFOLD_TEST_HUGE=1 to write a file past 4 GiB";
    ScratchDir dir("huge");
    const uint32_t width = 32768, height = 22000;
    const uint64_t row = uint64_t(width) * 3;
    const uint64_t data = row * height;
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
    const uint64_t free_bytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    if (free_bytes < 2 * data + (uint64_t(1) << 30))
        GTEST_SKIP() << "the disk has " << free_bytes << " bytes free";

    // Sparse files: headers, a marker pixel in the top and bottom rows, and
    // holes for everything else.
    for (int page = 0; page < 2; ++page) {
        BmpLayout l;
        l.width = int32_t(width);
        l.height = int32_t(height);
        l.bit_count = 24;
        std::vector<uint8_t> head = BuildBmp(l); // 1 x 1 of data: cut below
        head.resize(54);
        const std::string path = dir.file("p" + std::to_string(page) + ".bmp");
        WriteBytes(path, head);
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(54 + data)), 0);
        const uint8_t top[3] = {uint8_t(10 + page), 20, 30};              // blue, green, red
        const uint8_t bottom[3] = {40, 50, uint8_t(60 + page)};           // of the last pixel
        ASSERT_EQ(pwrite(fd, top, 3, off_t(54 + (height - 1) * row)), 3); // stored last
        ASSERT_EQ(pwrite(fd, bottom, 3, off_t(54 + row - 3)), 3);         // stored first
        close(fd);
    }
    const ProgramResult r = Pixfold(dir, {"-c", "none", "p0.bmp", "p1.bmp", "out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream f(dir.file("out.tif"), std::ios::binary | std::ios::ate);
    const uint64_t size = uint64_t(f.tellg());
    EXPECT_GT(size, uint64_t(1) << 32);
    f.seekg(0);
    char header[4];
    f.read(header, 4);
    EXPECT_EQ(header[2], 43); // BigTIFF
    f.close();
    const std::string python = TifffilePython();
    if (python.empty()) GTEST_SKIP() << "no tifffile for python3 to read the pages back";
    const std::string script =
        "import sys, tifffile\n"
        "t = tifffile.TiffFile(sys.argv[1])\n"
        "assert t.is_bigtiff\n"
        "for i, p in enumerate(t.pages):\n"
        "    a = tifffile.memmap(sys.argv[1], page=i, mode='r')\n"
        "    print(i, a.shape[0], a.shape[1], *a[0, 0], *a[-1, -1], int(a[1000, 1000].sum()))\n";
    WriteBytes(dir.file("read.py"), std::vector<uint8_t>(script.begin(), script.end()));
    const ProgramResult rd = RunProgram(python, {"read.py", "out.tif"}, dir.path());
    EXPECT_EQ(rd.status, 0) << rd.err;
    EXPECT_EQ(rd.out, "0 22000 32768 30 20 10 60 50 40 0\n"
                      "1 22000 32768 30 20 11 61 50 40 0\n");
}
