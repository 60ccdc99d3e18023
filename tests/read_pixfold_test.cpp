// Every page pixfold writes reads back through the library: for every input
// kind and every -c option the rows (TIFFReadScanline) and the strips
// (TIFFReadEncodedStrip) are exactly the samples written; JPEG pages are
// exactly what libjpeg itself decodes from the same data and stay close to
// the picture.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "bmp_builder.h"
#include "files.h"
#include "jpeg_reference.h"
#include "report_capture.h"
#include "run_program.h"
#include "staged_reader.h"
#include "tiff_inspect.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

// Options come first, then each input's file name in order, then "out.tif" as the last argument,
// so page i of the output comes from inputs[i]. A nonzero exit is recorded as a failure, but the
// file's bytes are still read and returned so the caller's checks still run.
std::vector<uint8_t> RunPixfold(const ScratchDir& dir, const std::vector<std::string>& opts,
                                const std::vector<TestBmp>& inputs) {
    std::vector<std::string> args = opts;
    for (const TestBmp& in : inputs) args.push_back(in.name);
    args.push_back("out.tif");
    const ProgramResult r = Pixfold(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFileBytes(dir.file("out.tif"));
}

// The output opened for reading, stepped through page by page.
struct OpenedOutput {
    // The handle may be null if the open fails; Page then answers false, so each test stops at its
    // ASSERT before using the handle.
    explicit OpenedOutput(const std::string& path) : tif(TIFFOpen(path.c_str(), "r")) {}
    ~OpenedOutput() {
        if (tif != nullptr) TIFFCloseFile(tif);
    }
    // Page i, reached by reading the directories in order.
    bool Page(size_t i) {
        if (tif == nullptr) return false;
        // Page only moves forward, reading one directory at a time from the current one. Asking
        // for an earlier page returns false: at page 2, Page(1) skips the loop and 2 != 1. The
        // tests therefore ask for pages in increasing order.
        while (page < i) {
            // A failed read leaves page at the last directory reached, so every later call also
            // returns false.
            if (TIFFReadDirectory(tif) != 1) return false;
            page++;
        }
        return page == i;
    }
    // Owned by this object and closed in the destructor.
    TIFFHandle* tif;
    size_t page = 0;
};

// Rows of the page through TIFFReadScanline, and all its strips through
// TIFFReadEncodedStrip, each concatenated.
struct ReadBack {
    std::vector<uint8_t> rows, strips;
};

// Rows are read from sample plane 0 only, which holds every sample of a contiguous page. Both
// vectors must come out equal to the page's full sample layout when the strips cover the image top
// to bottom.
ReadBack ReadPage(TIFFHandle* tif) {
    ReadBack rb;
    const tmsize_t sls = TIFFScanlineSize(tif);
    uint32_t length = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    std::vector<uint8_t> row(static_cast<size_t>(sls));
    for (uint32_t r = 0; r < length; r++) {
        // Stopping at the first failed row keeps the rows read so far. The later equality check
        // then reports the mismatch as well.
        if (TIFFReadScanline(tif, row.data(), r, 0) != 1) {
            ADD_FAILURE() << "row " << r;
            break;
        }
        rb.rows.insert(rb.rows.end(), row.begin(), row.end());
    }
    // The buffer is sized for a full strip. Only the n bytes actually returned are appended,
    // because the last strip may hold fewer rows.
    std::vector<uint8_t> strip(size_t(TIFFStripSize(tif)));
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); s++) {
        const tmsize_t n = TIFFReadEncodedStrip(tif, s, strip.data(), -1);
        if (n <= 0) {
            ADD_FAILURE() << "strip " << s;
            break;
        }
        rb.strips.insert(rb.strips.end(), strip.begin(), strip.begin() + n);
    }
    return rb;
}

// The page through TIFFReadRGBAPage with the given decode threads.
std::vector<uint8_t> RgbaPage(TIFFHandle* tif, int threads) {
    uint32_t w = 0, h = 0;
    // Threads are set before the page size is asked for. If either call fails, an empty vector is
    // returned, and it can never equal a non-empty expected picture.
    if (!TIFFSetDecodeThreads(tif, threads) || !TIFFRGBAPageInfo(tif, 0, &w, &h, nullptr))
        return {};
    // Four bytes (R, G, B, A) per pixel. w is widened to size_t before the multiply.
    std::vector<uint8_t> px(size_t{w} * h * 4);
    if (TIFFReadRGBAPage(tif, px.data(), tmsize_t(px.size()), 0) != 1) return {};
    return px;
}

// 8-bit R,G,B triples with an opaque alpha after each.
std::vector<uint8_t> Opaque(const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> out;
    out.reserve(rgb.size() / 3 * 4);
    // i + 2 < size stops at the last complete triple, so leftover bytes are dropped. For example,
    // 7 bytes give two pixels and 8 output bytes.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        out.insert(out.end(), rgb.begin() + long(i), rgb.begin() + long(i) + 3);
        out.push_back(255);
    }
    return out;
}

// Builds 15 inputs: each of the six depths at 37x23 and again at 5x3 with the true flag, two with
// a nonzero compression argument, and one 300x90 picture. The third PatternPicture argument
// differs per input; for 37x23 at 8 bits it is 37*7+23+8 = 290.
std::vector<TestBmp> EveryInputKind(const ScratchDir& dir) {
    std::vector<TestBmp> inputs;
    // Numbers the files in0.bmp, in1.bmp and so on in the order they are added.
    int n = 0;
    auto add = [&](uint32_t w, uint32_t h, uint16_t bits, bool td = false, uint32_t comp = 0) {
        inputs.push_back(WriteTestBmp(dir, "in" + std::to_string(n++) + ".bmp",
                                      PatternPicture(w, h, bits, w * 7 + h + bits), bits, td, 40,
                                      comp));
    };
    for (uint16_t bits : {1, 4, 8, 16, 24, 32}) {
        add(37, 23, bits);
        add(5, 3, bits, true);
    }
    add(33, 7, 8, false, 1); // run-length encoded
    add(33, 7, 4, false, 2);
    add(300, 90, 24); // several strips
    return inputs;
}

} // namespace

TEST(ReadPixfold, EveryLosslessOptionReadsBackTheSamplesWritten) {
    ScratchDir dir("read-lossless");
    const std::vector<TestBmp> all = EveryInputKind(dir);
    // From EveryInputKind this keeps 8 inputs: three at 8 bits (37x23, 5x3, 33x7), three at 24
    // bits (37x23, 5x3, 300x90) and two at 32 bits.
    std::vector<TestBmp> predictable; // kinds a predictor accepts: 8-bit samples
    for (const TestBmp& in : all)
        if (in.bits == 8 || in.bits == 24 || in.bits == 32) predictable.push_back(in);
    struct Case {
        std::vector<std::string> opts;
        bool predictor;
    };
    const Case cases[] = {
        {{"-c", "none"}, false},
        {{"-c", "packbits"}, false},
        {{}, false},
        {{"-c", "lzw"}, false},
        {{"-c", "zip"}, false},
        {{"-c", "lzw:2"}, true},
        {{"-c", "zip:2"}, true},
        {{"-c", "lzw", "-r", "5"}, false},
        {{"-c", "packbits", "-r", "1"}, false},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.opts) joined += a + " ";
        SCOPED_TRACE(joined);
        const std::vector<TestBmp>& inputs = c.predictor ? predictable : all;
        (void)RunPixfold(dir, c.opts, inputs);
        ReportCapture cap;
        OpenedOutput out(dir.file("out.tif"));
        for (size_t i = 0; i < inputs.size(); i++) {
            SCOPED_TRACE("page " + std::to_string(i) + " bits " + std::to_string(inputs[i].bits));
            // ASSERT ends the test here, because Page cannot go back once a directory is missed.
            ASSERT_TRUE(out.Page(i));
            const ReadBack rb = ReadPage(out.tif);
            // The page has one sample plane, so the same bytes are expected from the rows and from
            // the strips.
            const std::vector<uint8_t> want = ExpectedTiffRows(inputs[i].pic, inputs[i].bits);
            EXPECT_EQ(rb.rows, want);
            EXPECT_EQ(rb.strips, want);
            // The message after << is built only when the expectation fails, so front() is called
            // only on a non-empty list.
            EXPECT_TRUE(cap.reports().empty()) << cap.reports().front().Line();
        }
    }
}

// Every page of every input kind, whatever the scheme, is the BMP's picture
// as RGBA, with one decode thread or two.
TEST(ReadPixfold, EveryPageConvertsToTheBmpPixels) {
    ScratchDir dir("read-rgba");
    const std::vector<TestBmp> all = EveryInputKind(dir);
    const std::vector<std::vector<std::string>> cases = {
        {"-c", "none"}, {"-c", "packbits"}, {"-c", "lzw:2", "-r", "5"}, {"-c", "zip"}, {"-c", "g3"},
        {"-c", "g4"},   {"-c", "g3:1d"}};
    for (const auto& opts : cases) {
        SCOPED_TRACE(opts[1]);
        std::vector<TestBmp> inputs;
        // opts[1] is the scheme name, since every case starts with "-c". As in the lossless test,
        // the lzw:2 case keeps only the 8, 24 and 32-bit inputs.
        for (const TestBmp& in : all)
            if (opts[1] != "lzw:2" || in.bits == 8 || in.bits == 24 || in.bits == 32)
                inputs.push_back(in);
        (void)RunPixfold(dir, opts, inputs);
        ReportCapture cap;
        OpenedOutput out(dir.file("out.tif"));
        for (size_t i = 0; i < inputs.size(); i++) {
            SCOPED_TRACE("page " + std::to_string(i) + " bits " + std::to_string(inputs[i].bits));
            ASSERT_TRUE(out.Page(i));
            const auto want = Opaque(ExpectedRgb(inputs[i].pic, inputs[i].bits, inputs[i].palette));
            // The same page is converted twice, once per thread count, and both results must equal
            // the BMP's pixels.
            EXPECT_EQ(RgbaPage(out.tif, 1), want);
            EXPECT_EQ(RgbaPage(out.tif, 2), want);
        }
        EXPECT_TRUE(cap.reports().empty()) << cap.reports().front().Line();
    }
}

TEST(ReadPixfold, JpegPagesMatchLibjpegAndStayCloseToThePicture) {
    ScratchDir dir("read-jpeg");
    std::vector<TestBmp> inputs;
    // Five sizes at two depths give ten pages. 8x1 and 1x40 are the single-row and single-column
    // pictures that the threshold below treats separately.
    const uint32_t sizes[][2] = {{37, 23}, {100, 70}, {8, 1}, {45, 17}, {1, 40}};
    int n = 0;
    for (uint16_t bits : {24, 32})
        for (const auto& s : sizes)
            inputs.push_back(WriteTestBmp(dir, "p" + std::to_string(n++) + ".bmp",
                                          PhotoPicture(s[0], s[1]), bits));
    struct Case {
        std::vector<std::string> opts;
        bool ycbcr;
    };
    // ycbcr is true for the two plain jpeg cases. It decides whether the reader switches on RGB
    // colour mode and how LibjpegDecode converts its output.
    const Case cases[] = {
        {{"-c", "jpeg"}, true},
        {{"-c", "jpeg:90", "-r", "16"}, true},
        {{"-c", "jpeg:r"}, false},
        {{"-c", "jpeg:r:50", "-r", "8"}, false},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.opts) joined += a + " ";
        SCOPED_TRACE(joined);
        const std::vector<uint8_t> file = RunPixfold(dir, c.opts, inputs);
        // The file's directories are parsed straight from its bytes, one per input. From them the
        // test takes each page's tables and strip data.
        const TiffFile tf = ParseTiff(file);
        ASSERT_EQ(tf.ifds.size(), inputs.size());
        ReportCapture cap;
        OpenedOutput out(dir.file("out.tif"));
        for (size_t i = 0; i < inputs.size(); i++) {
            SCOPED_TRACE("page " + std::to_string(i));
            ASSERT_TRUE(out.Page(i));
            if (c.ycbcr) {
                // RGB mode is set before any row is read, so rows and strips come back as full RGB
                // samples rather than subsampled data.
                ASSERT_EQ(TIFFSetField(out.tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
            }
            const ReadBack rb = ReadPage(out.tif);

            // libjpeg's own decode of every strip, with the page's tables.
            const TiffEntry* tables = tf.ifds[i].find(TIFFTAG_JPEGTABLES);
            ASSERT_NE(tables, nullptr);
            std::vector<uint8_t> ref;
            // The strip count is the number of StripOffsets values in the page's directory.
            const size_t strips = tf.ifds[i].find(TIFFTAG_STRIPOFFSETS)->values.size();
            for (size_t s = 0; s < strips; s++) {
                const JpegImage img =
                    LibjpegDecode(tables->data, StripBytes(file, tf, i, s), c.ycbcr);
                ASSERT_EQ(img.error, "") << "strip " << s;
                ref.insert(ref.end(), img.pixels.begin(), img.pixels.end());
            }
            EXPECT_EQ(rb.rows, ref);
            EXPECT_EQ(rb.strips, ref);
            // As RGBA: libjpeg's pixels exactly, the YCbCr pages through the
            // codec's RGB mode.
            if (c.ycbcr) {
                // Raw mode is set back before the RGBA read. For the YCbCr pages, the RGBA result
                // must still equal libjpeg's RGB pixels exactly.
                ASSERT_EQ(TIFFSetField(out.tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RAW), 1);
            }
            EXPECT_EQ(RgbaPage(out.tif, 2), Opaque(ref));
            const std::vector<uint8_t> bmp =
                ExpectedRgb(inputs[i].pic, inputs[i].bits, inputs[i].palette);
            // A photograph-like picture survives within 30 dB; pictures of a
            // row or a column are all edge, which chroma subsampling blurs.
            if (inputs[i].pic.width >= 16 && inputs[i].pic.height >= 16)
                EXPECT_GE(Psnr(rb.rows, bmp), 30.0);
            else
                EXPECT_GE(Psnr(rb.rows, bmp), 20.0);
            EXPECT_TRUE(cap.reports().empty()) << cap.reports().front().Line();
        }
    }
}

// With no colour mode set, a YCbCr JPEG page refuses scanline reads, and each strip comes back as
// the stored clumps that LibjpegDecodeClumps produces from the same bytes.
TEST(ReadPixfold, YCbCrStripsReadRawDeliverTheStoredClumps) {
    ScratchDir dir("read-clumps");
    std::vector<TestBmp> inputs = {WriteTestBmp(dir, "a.bmp", PhotoPicture(45, 37), 24),
                                   WriteTestBmp(dir, "b.bmp", PhotoPicture(16, 16), 24)};
    const std::vector<uint8_t> file = RunPixfold(dir, {"-c", "jpeg", "-r", "16"}, inputs);
    const TiffFile tf = ParseTiff(file);
    OpenedOutput out(dir.file("out.tif"));
    for (size_t i = 0; i < inputs.size(); i++) {
        ASSERT_TRUE(out.Page(i));
        TIFFHandle* tif = out.tif;
        const TiffEntry* tables = tf.ifds[i].find(TIFFTAG_JPEGTABLES);
        ASSERT_NE(tables, nullptr);
        // Colour mode 0: rows are refused, strips come as clumps.
        ReportCapture cap;
        std::vector<uint8_t> buf(size_t(TIFFStripSize(tif)));
        // The failed row read returns -1 and reports exactly the message checked below.
        EXPECT_EQ(TIFFReadScanline(tif, buf.data(), 0, 0), -1);
        EXPECT_TRUE(cap.HasError(
            "TIFFReadScanline: scanline oriented access is not supported for downsampled JPEG "
            "compressed images, consider enabling TIFF_JPEGCOLORMODE as JPEGCOLORMODE_RGB."));
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); s++) {
            const tmsize_t got = TIFFReadEncodedStrip(tif, s, buf.data(), -1);
            const JpegImage ref = LibjpegDecodeClumps(tables->data, StripBytes(file, tf, i, s));
            ASSERT_EQ(ref.error, "");
            // The lengths are compared first, so the memcmp that follows reads no more bytes than
            // the reference holds. buf itself is sized for a full strip.
            ASSERT_EQ(got, tmsize_t(ref.pixels.size())) << "strip " << s;
            EXPECT_EQ(0, memcmp(buf.data(), ref.pixels.data(), ref.pixels.size())) << s;
        }
    }
}
