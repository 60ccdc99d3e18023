// Strips encoded on worker threads: the file is the same byte for byte
// whatever the number of threads, through the library call and through the
// converter's PIXFOLD_THREADS, and failures are reported once, on the
// caller's thread, without a hang.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "bmp_builder.h"
#include "files.h"
#include "mem_file.h"
#include "report_capture.h"
#include "run_program.h"
#include "tessera.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

// The cores the calling thread may run on, as the scheduler reports them.
int AllowedCores() {
    // If the affinity query fails, the machine's hardware concurrency is used instead. CPU_COUNT
    // counts the cores set in the mask.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

// ------------------------------------------------------------------ library

struct PageLayout {
    // Fields are listed in aggregate-initialisation order, as used by kLayouts: label,
    // compression, predictor, bits, samples, width, height, rows per strip, planar, quality,
    // ycbcr. A predictor of 0 or a quality below 0 leaves that tag unset.
    const char* label;
    uint16_t compression;
    uint16_t predictor = 0;
    uint16_t bits = 8;
    uint16_t samples = 3;
    uint32_t width = 97;
    uint32_t height = 83;
    uint32_t rows_per_strip = 5;
    uint16_t planar = PLANARCONFIG_CONTIG;
    int jpeg_quality = -1;
    bool ycbcr = false; // JPEG: YCbCr 2x2 from RGB rows
};

// Row bytes for a deterministic picture with runs and noise, so every codec
// has something to do.
std::vector<uint8_t> PictureRow(tmsize_t size, uint32_t row, uint32_t seed) {
    // Deterministic per row and seed. Bytes come in groups of 11, and one group in five holds
    // noise from a linear congruential generator while the rest form a ramp. For row 0, bytes 0-10
    // and 55-65 are noise and bytes 11-54 are i / 3.
    std::vector<uint8_t> out(static_cast<size_t>(size));
    uint32_t state = row * 2654435761u + seed;
    for (size_t i = 0; i < out.size(); ++i) {
        state = state * 1103515245u + 12345u;
        out[i] = (i / 11 + row) % 5 == 0 ? static_cast<uint8_t>(state >> 24)
                                         : static_cast<uint8_t>(i / 3 + row * 2);
    }
    return out;
}

bool SetPage(TIFFHandle* tif, const PageLayout& s) {
    // The calls short-circuit, so the first refused tag stops the rest. Three samples are RGB, or
    // YCbCr when requested; any other count is MinIsBlack.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<int>(s.bits)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(s.samples)) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<int>(s.planar)) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                           s.samples == 3 ? (s.ycbcr ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB)
                                          : PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<int>(s.compression)) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
    if (ok && s.predictor != 0)
        ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, static_cast<int>(s.predictor));
    if (ok && s.jpeg_quality >= 0) ok = TIFFSetField(tif, TIFF_JPEGQUALITY, s.jpeg_quality);
    // The JPEG color mode RGB makes the codec take RGB rows and convert them itself to the 2x2
    // subsampled YCbCr the tags declare.
    if (ok && s.ycbcr)
        ok = TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2) &&
             TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    return ok;
}

enum class Feed { Scanlines, Strips };

// Writes two pages of that layout (the second with another picture) and
// returns the file.
std::vector<uint8_t> WriteFile(const PageLayout& s, int threads, Feed feed,
                               const char* mode = "w") {
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, mode);
    EXPECT_NE(tif, nullptr);
    // The thread count is set once, before either page, so both pages use it.
    EXPECT_EQ(TIFFSetEncodeThreads(tif, threads), 1);
    for (uint32_t page = 0; page < 2; ++page) {
        EXPECT_TRUE(SetPage(tif, s)) << s.label;
        // With separate planes every sample is its own plane, written row by row.
        const uint32_t planes = s.planar == PLANARCONFIG_SEPARATE ? s.samples : 1;
        if (feed == Feed::Scanlines) {
            const tmsize_t line = TIFFScanlineSize(tif);
            for (uint32_t p = 0; p < planes; ++p)
                for (uint32_t r = 0; r < s.height; ++r) {
                    // The seed page * 7 + p gives each page and plane a different picture.
                    std::vector<uint8_t> row = PictureRow(line, r, page * 7 + p);
                    EXPECT_EQ(TIFFWriteScanline(tif, row.data(), r, static_cast<uint16_t>(p)), 1)
                        << s.label << " row " << r;
                }
        } else {
            // For separate planes n counts all planes' strips. k % (n / planes) is the strip's
            // index within its plane, which sets its row count. For 31 rows at 4 per strip there
            // are 8 strips per plane, and strip 7 has 31 - 28 = 3 rows.
            const uint32_t n = TIFFNumberOfStrips(tif);
            for (uint32_t k = 0; k < n; ++k) {
                const tmsize_t size =
                    TIFFVStripSize(tif, std::min(s.rows_per_strip,
                                                 s.height - (k % (n / planes)) * s.rows_per_strip));
                std::vector<uint8_t> data = PictureRow(size, k, page * 5);
                // A successful encoded write returns the byte count it was given.
                EXPECT_EQ(TIFFWriteEncodedStrip(tif, k, data.data(), size), size) << s.label;
            }
        }
        EXPECT_EQ(TIFFWriteDirectory(tif), 1) << s.label;
    }
    TIFFCloseFile(tif);
    return f.bytes;
}

// With the default height of 83 rows, "zip one strip" puts the whole image in a single strip. The
// last layout makes one strip of 1200 * 700 * 3 = 2,520,000 bytes.
const PageLayout kLayouts[] = {
    {"packbits", COMPRESSION_PACKBITS},
    {"lzw", COMPRESSION_LZW},
    {"lzw predictor", COMPRESSION_LZW, 2},
    {"lzw 16-bit predictor", COMPRESSION_LZW, 2, 16, 1, 61, 40, 3},
    {"zip", COMPRESSION_ADOBE_DEFLATE},
    {"zip predictor", COMPRESSION_ADOBE_DEFLATE, 2, 8, 3, 97, 83, 1},
    {"zip separate planes", COMPRESSION_ADOBE_DEFLATE, 0, 8, 3, 50, 31, 4, PLANARCONFIG_SEPARATE},
    {"zip one strip", COMPRESSION_ADOBE_DEFLATE, 0, 8, 3, 97, 83, 83},
    {"zstd", COMPRESSION_ZSTD},
    {"zstd predictor", COMPRESSION_ZSTD, 2, 8, 3, 97, 83, 1},
    {"zstd 16-bit predictor separate planes", COMPRESSION_ZSTD, 2, 16, 3, 50, 31, 4,
     PLANARCONFIG_SEPARATE},
    {"jpeg rgb", COMPRESSION_JPEG, 0, 8, 3, 97, 83, 16, PLANARCONFIG_CONTIG, 75},
    {"jpeg ycbcr", COMPRESSION_JPEG, 0, 8, 3, 97, 83, 16, PLANARCONFIG_CONTIG, 40, true},
    {"jpeg grey", COMPRESSION_JPEG, 0, 8, 1, 64, 70, 8},
    // Strips too large to keep several in flight go the serial way.
    {"zip strips of 2.5 MB", COMPRESSION_ADOBE_DEFLATE, 0, 8, 3, 1200, 700, 700},
};

// Every layout is written by scanlines and by whole strips with 1, 2 and 4 threads. The files must
// match byte for byte.
TEST(EncodeThreadsTest, SameFileForOneTwoAndFourThreads) {
    for (const PageLayout& s : kLayouts) {
        for (Feed feed : {Feed::Scanlines, Feed::Strips}) {
            if (feed == Feed::Strips && s.ycbcr) continue; // whole strips are raw YCbCr
            const std::vector<uint8_t> one = WriteFile(s, 1, feed);
            // The size floor makes sure the reference really holds two written pages.
            ASSERT_GT(one.size(), 1000u) << s.label;
            for (int threads : {2, 4}) {
                const std::vector<uint8_t> many = WriteFile(s, threads, feed);
                EXPECT_TRUE(many == one) << s.label << " with " << threads << " threads, "
                                         << (feed == Feed::Strips ? "strips" : "scanlines");
            }
        }
    }
}

// The other byte order (rows swapped before the predictor differences them)
// and BigTIFF files: the threads' private handles take the file's form.
TEST(EncodeThreadsTest, OtherByteOrderAndBigTiff) {
    // Uses 16- and 32-bit predictors and JPEG, which depend on byte order. They are written
    // big-endian ('wb'), little-endian ('wl'), as BigTIFF ('w8') and as big-endian BigTIFF
    // ('wb8').
    const PageLayout layouts[] = {
        {"lzw 16-bit predictor", COMPRESSION_LZW, 2, 16, 3, 61, 40, 3},
        {"zip 32-bit predictor", COMPRESSION_ADOBE_DEFLATE, 2, 32, 1, 33, 30, 4},
        {"zstd 32-bit predictor", COMPRESSION_ZSTD, 2, 32, 1, 33, 30, 4},
        {"jpeg", COMPRESSION_JPEG, 0, 8, 3, 64, 40, 16, PLANARCONFIG_CONTIG, 75},
    };
    for (const PageLayout& s : layouts) {
        for (const char* mode : {"wb", "wl", "w8", "wb8"}) {
            const std::vector<uint8_t> one = WriteFile(s, 1, Feed::Scanlines, mode);
            ASSERT_GT(one.size(), 500u) << s.label << " " << mode;
            EXPECT_TRUE(WriteFile(s, 3, Feed::Scanlines, mode) == one) << s.label << " " << mode;
            EXPECT_TRUE(WriteFile(s, 2, Feed::Strips, mode) == WriteFile(s, 1, Feed::Strips, mode))
                << s.label << " " << mode;
        }
    }
}

// Rows out of order, a page ending early, a setting changed in the middle of
// a strip: the strips gathered so far go to the serial encoder, so the file
// is still the one a single thread writes.
TEST(EncodeThreadsTest, IrregularWritesMatchTheSerialPath) {
    // Each case writes one page in its own irregular way through a capture-free lambda. The page
    // is written once with one thread and once with three, and the files and every reported line
    // must be the same.
    struct Case {
        const char* label;
        void (*write)(TIFFHandle*);
    };
    static const Case cases[] = {
        {"page ends inside a strip",
         [](TIFFHandle* tif) {
             // With 8 rows per strip, stopping after row 22 leaves the third strip (rows 16-23)
             // partly filled.
             for (uint32_t r = 0; r < 23; ++r) {
                 std::vector<uint8_t> row = PictureRow(TIFFScanlineSize(tif), r, 3);
                 TIFFWriteScanline(tif, row.data(), r, 0);
             }
         }},
        {"row skipped",
         [](TIFFHandle* tif) {
             for (uint32_t r = 0; r < 40; ++r) {
                 // Row 12 lies in the second strip (rows 8-15).
                 if (r == 12) continue;
                 std::vector<uint8_t> row = PictureRow(TIFFScanlineSize(tif), r, 4);
                 TIFFWriteScanline(tif, row.data(), r, 0);
             }
         }},
        {"quality changed inside a strip",
         [](TIFFHandle* tif) {
             for (uint32_t r = 0; r < 40; ++r) {
                 // Row 19 falls inside the third strip. The return value is ignored because the
                 // same call is also made on the LZW page.
                 if (r == 19) TIFFSetField(tif, TIFF_JPEGQUALITY, 20);
                 std::vector<uint8_t> row = PictureRow(TIFFScanlineSize(tif), r, 5);
                 TIFFWriteScanline(tif, row.data(), r, 0);
             }
         }},
        {"strip written twice and raw strip between",
         [](TIFFHandle* tif) {
             // Strips 0-3 are written, then strip 1 again, then raw bytes as strip 4, then strip 2
             // with half its size.
             const tmsize_t size = TIFFStripSize(tif);
             for (uint32_t k = 0; k < 4; ++k) {
                 std::vector<uint8_t> data = PictureRow(size, k, 6);
                 TIFFWriteEncodedStrip(tif, k, data.data(), size);
             }
             std::vector<uint8_t> again = PictureRow(size, 9, 6);
             TIFFWriteEncodedStrip(tif, 1, again.data(), size);
             uint8_t raw[7] = {1, 2, 3, 4, 5, 6, 7};
             TIFFWriteRawStrip(tif, 4, raw, sizeof raw);
             std::vector<uint8_t> last = PictureRow(size, 5, 6);
             TIFFWriteEncodedStrip(tif, 2, last.data(), size / 2);
         }},
    };
    for (const Case& c : cases) {
        for (uint16_t scheme : {uint16_t(COMPRESSION_LZW), uint16_t(COMPRESSION_JPEG)}) {
            PageLayout s{c.label, scheme, 0, 8, 3, 64, 40, 8};
            std::vector<uint8_t> files[2];
            std::vector<std::string> messages[2];
            for (int i = 0; i < 2; ++i) {
                ReportCapture capture;
                MemFile f;
                TIFFHandle* tif = MemOpen(&f, "w");
                ASSERT_NE(tif, nullptr);
                ASSERT_EQ(TIFFSetEncodeThreads(tif, i == 0 ? 1 : 3), 1);
                ASSERT_TRUE(SetPage(tif, s));
                c.write(tif);
                // Return values are not checked because some cases fail. The test compares the two
                // runs, not a fixed outcome.
                TIFFWriteDirectory(tif);
                TIFFCloseFile(tif);
                files[i] = f.bytes;
                for (const Report& r : capture.reports()) messages[i].push_back(r.Line());
            }
            EXPECT_TRUE(files[0] == files[1]) << c.label << " scheme " << scheme;
            EXPECT_EQ(messages[0], messages[1]) << c.label << " scheme " << scheme;
        }
    }
}

// A null handle gives 0 and one error per call. A handle starts at 1 thread. -1 is refused and
// leaves the count unchanged. 1000 is capped to 64. 0 means one thread per allowed core, kept
// within 1-64.
TEST(EncodeThreadsTest, CallRefusesNullHandleAndBadCounts) {
    ReportCapture capture;
    EXPECT_EQ(TIFFSetEncodeThreads(nullptr, 2), 0);
    EXPECT_EQ(TIFFGetEncodeThreads(nullptr), 0);
    EXPECT_EQ(capture.Errors(), (std::vector<std::string>{"TIFFSetEncodeThreads: Null handle",
                                                          "TIFFGetEncodeThreads: Null handle"}));
    capture.Clear();
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFGetEncodeThreads(tif), 1);
    EXPECT_EQ(TIFFSetEncodeThreads(tif, -1), 0);
    EXPECT_EQ(
        capture.Errors(),
        (std::vector<std::string>{"TIFFSetEncodeThreads: mem.tif: Invalid number of threads -1"}));
    EXPECT_EQ(TIFFGetEncodeThreads(tif), 1);
    EXPECT_EQ(TIFFSetEncodeThreads(tif, 3), 1);
    EXPECT_EQ(TIFFGetEncodeThreads(tif), 3);
    EXPECT_EQ(TIFFSetEncodeThreads(tif, 1000), 1);
    EXPECT_EQ(TIFFGetEncodeThreads(tif), 64);
    EXPECT_EQ(TIFFSetEncodeThreads(tif, 0), 1);
    EXPECT_EQ(TIFFGetEncodeThreads(tif), std::clamp(AllowedCores(), 1, 64));
    EXPECT_EQ(TIFFSetEncodeThreads(tif, 1), 1);
    EXPECT_EQ(TIFFGetEncodeThreads(tif), 1);
    TIFFCloseFile(tif);
}

// "One per core" counts the cores the process may run on, not the
// machine's: pinned to one core, it encodes on the caller's thread.
TEST(EncodeThreadsTest, OnePerCoreFollowsTheAffinity) {
    // Pins the process to its lowest allowed core and asks for one thread per core, which must
    // give 1. The original mask is restored at the end.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    // Setting 3 first shows that the later 1 comes from the count of 0, not from the default.
    EXPECT_EQ(TIFFSetEncodeThreads(tif, 3), 1);
    EXPECT_EQ(TIFFSetEncodeThreads(tif, 0), 1);
    EXPECT_EQ(TIFFGetEncodeThreads(tif), 1);
    TIFFCloseFile(tif);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

// The thread count may change between strips and pages; strips in flight
// are written first.
TEST(EncodeThreadsTest, CountChangesInTheMiddleOfAPage) {
    // 60 rows at 4 per strip. The second run changes the count while rows are written; the first
    // keeps the default, and both files must match.
    PageLayout s{"lzw", COMPRESSION_LZW, 0, 8, 3, 64, 60, 4};
    std::vector<uint8_t> files[2];
    for (int i = 0; i < 2; ++i) {
        MemFile f;
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_NE(tif, nullptr);
        ASSERT_TRUE(SetPage(tif, s));
        for (uint32_t r = 0; r < s.height; ++r) {
            // At rows 0, 9, 18, ... 54 the count cycles through 1, 2, 3. Because 9 is not a
            // multiple of 4, most changes land inside a strip.
            if (i == 1 && r % 9 == 0) TIFFSetEncodeThreads(tif, 1 + static_cast<int>(r / 9) % 3);
            std::vector<uint8_t> row = PictureRow(TIFFScanlineSize(tif), r, 1);
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), r, 0), 1);
        }
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        TIFFCloseFile(tif);
        files[i] = f.bytes;
    }
    EXPECT_TRUE(files[0] == files[1]);
}

// The caller's row is left as it was handed over: the predictor works on
// the library's copy.
TEST(EncodeThreadsTest, CallersRowIsNotChanged) {
    // Writes with a predictor on two threads and checks that each row handed in still matches its
    // copy after the call.
    PageLayout s{"lzw predictor", COMPRESSION_LZW, 2, 8, 3, 64, 16, 4};
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFSetEncodeThreads(tif, 2), 1);
    ASSERT_TRUE(SetPage(tif, s));
    for (uint32_t r = 0; r < s.height; ++r) {
        std::vector<uint8_t> row = PictureRow(TIFFScanlineSize(tif), r, 2);
        const std::vector<uint8_t> before = row;
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), r, 0), 1);
        EXPECT_TRUE(row == before) << "row " << r;
    }
    EXPECT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFCloseFile(tif);
}

// A write failing on the caller's thread while workers hold strips: one
// message, the page fails, later writes fail without another message, and
// the next page is written normally.
TEST(EncodeThreadsTest, WriteFailureWithWorkersBusy) {
    // 200 x 300 RGB at 2 rows per strip gives 150 strips of 1200 raw bytes each. With the file's
    // fail_writes_after set to 20000, some writes fail partway through the page, as the failed-row
    // count shows.
    PageLayout s{"zip", COMPRESSION_ADOBE_DEFLATE, 0, 8, 3, 200, 300, 2};
    for (int threads : {2, 4}) {
        ReportCapture capture;
        MemFile f;
        f.fail_writes_after = 20000;
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_NE(tif, nullptr);
        ASSERT_EQ(TIFFSetEncodeThreads(tif, threads), 1);
        ASSERT_TRUE(SetPage(tif, s));
        int failed_rows = 0;
        for (uint32_t r = 0; r < s.height; ++r) {
            std::vector<uint8_t> row = PictureRow(TIFFScanlineSize(tif), r, 8);
            if (TIFFWriteScanline(tif, row.data(), r, 0) != 1) ++failed_rows;
        }
        EXPECT_GT(failed_rows, 0);
        EXPECT_EQ(TIFFWriteDirectory(tif), 0);
        const std::vector<std::string> errors = capture.Errors();
        ASSERT_FALSE(errors.empty());
        // The first error must be the strip append's write error. Only one such message may
        // appear, however many strips were in flight.
        EXPECT_NE(errors[0].find("TIFFAppendToStrip: Write error"), std::string::npos) << errors[0];
        size_t write_errors = 0;
        for (const std::string& e : errors)
            if (e.find("TIFFAppendToStrip") != std::string::npos) ++write_errors;
        EXPECT_EQ(write_errors, 1u);
        TIFFCloseFile(tif);
    }
}

// A strip the encoder refuses on a worker: the serial path's message, once,
// from the call that meets it; the page fails; nothing hangs or leaks.
TEST(EncodeThreadsTest, EncodeFailureOnAWorker) {
    // 40 x 64 RGB at 4 rows per strip makes 16 strips. The one-thread run goes first and records
    // the only error. The two-thread run must report exactly the same messages.
    PageLayout s{"lzw predictor", COMPRESSION_LZW, 2, 8, 3, 40, 64, 4};
    std::vector<std::string> serial_errors;
    for (int threads : {1, 2}) {
        ReportCapture capture;
        MemFile f;
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_NE(tif, nullptr);
        ASSERT_EQ(TIFFSetEncodeThreads(tif, threads), 1);
        ASSERT_TRUE(SetPage(tif, s));
        const tmsize_t size = TIFFStripSize(tif);
        std::vector<uint8_t> good = PictureRow(size, 1, 1);
        bool refused = false;
        for (uint32_t k = 0; k < 16; ++k) {
            // Strip 3 is not a whole number of rows: the predictor refuses it.
            const tmsize_t cc = k == 3 ? size - 1 : size;
            if (TIFFWriteEncodedStrip(tif, k, good.data(), cc) != cc) refused = true;
        }
        const int dir = TIFFWriteDirectory(tif);
        if (threads == 1) {
            EXPECT_TRUE(refused);
            serial_errors = capture.Errors();
            ASSERT_EQ(serial_errors.size(), 1u);
        } else {
            // With workers the refusal may come back from the strip call or only from the
            // directory write, so either one failing is accepted.
            EXPECT_TRUE(refused || dir == 0);
            EXPECT_EQ(capture.Errors(), serial_errors);
        }
        TIFFCloseFile(tif);
    }
}

// Messages of the codecs on the workers reach the reporters on the caller's
// thread, with the handle's client data, in the order the serial path gives.
TEST(EncodeThreadsTest, WorkerMessagesReachTheCallersThread) {
    // 64 x 64 JPEG at 8 rows per strip makes 8 strips, one of them too long. Each report must
    // arrive on the calling thread with the MemFile as client data. With three threads the lines
    // must match the serial run in content and order.
    PageLayout s{"jpeg", COMPRESSION_JPEG, 0, 8, 3, 64, 64, 8};
    std::vector<std::string> lines[2];
    for (int i = 0; i < 2; ++i) {
        ReportCapture cap;
        MemFile f;
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_NE(tif, nullptr);
        ASSERT_EQ(TIFFSetEncodeThreads(tif, i == 0 ? 1 : 3), 1);
        ASSERT_TRUE(SetPage(tif, s));
        const tmsize_t size = TIFFStripSize(tif);
        for (uint32_t k = 0; k < 8; ++k) {
            // A part of a row too much: the codec warns and drops it.
            const tmsize_t cc = k == 2 ? size + 5 : size;
            std::vector<uint8_t> data = PictureRow(cc, k, 9);
            TIFFWriteEncodedStrip(tif, k, data.data(), cc);
        }
        TIFFWriteDirectory(tif);
        TIFFCloseFile(tif);
        ASSERT_FALSE(cap.reports().empty());
        for (const Report& r : cap.reports()) {
            EXPECT_EQ(r.thread, std::this_thread::get_id()) << r.Line();
            EXPECT_EQ(r.client, static_cast<thandle_t>(&f)) << r.Line();
            lines[i].push_back(r.Line());
        }
    }
    EXPECT_EQ(lines[1], lines[0]);
}

// ------------------------------------------------------------------ converter

std::vector<TestBmp> ConverterInputs(const ScratchDir& dir) {
    // Seven BMP inputs. Their bits field decides which of them the JPEG option lists take.
    std::vector<TestBmp> in;
    in.push_back(WriteTestBmp(dir, "photo.bmp", PhotoPicture(181, 97), 24));
    in.push_back(WriteTestBmp(dir, "pal8.bmp", PatternPicture(77, 61, 8, 3), 8));
    in.push_back(WriteTestBmp(dir, "rgb16.bmp", PatternPicture(65, 43, 16, 4), 16, true));
    in.push_back(WriteTestBmp(dir, "rle8.bmp", PatternPicture(90, 50, 8, 5), 8, false, 40, 1));
    in.push_back(WriteTestBmp(dir, "rle4.bmp", PatternPicture(59, 33, 4, 6), 4, false, 40, 2));
    in.push_back(WriteTestBmp(dir, "bits1.bmp", PatternPicture(130, 40, 1, 7), 1));
    in.push_back(WriteTestBmp(dir, "rgb32.bmp", PatternPicture(70, 66, 32, 8), 32));
    return in;
}

TEST(EncodeThreadsCliTest, SameOutputForOneTwoAndFourThreads) {
    ScratchDir dir("encode_threads_cli");
    const std::vector<TestBmp> inputs = ConverterInputs(dir);
    // The converter's options: the compression after "-c", with an optional ":" suffix, and a
    // rows-per-strip value after "-r".
    const std::vector<std::string> options[] = {
        {},
        {"-c", "none"},
        {"-c", "packbits"},
        {"-c", "packbits", "-r", "1"},
        {"-c", "lzw"},
        {"-c", "lzw:2", "-r", "7"},
        {"-c", "zip"},
        {"-c", "zip:2", "-r", "3"},
        {"-c", "zip", "-r", "1000"},
        {"-c", "zstd"},
        {"-c", "zstd:2", "-r", "3"},
        {"-c", "jpeg"},
        {"-c", "jpeg:r", "-r", "8"},
        {"-c", "jpeg:40", "-r", "32"},
    };
    for (const auto& opts : options) {
        // For a non-empty list opts[1] is the compression name. rfind with position 0 tests
        // whether it starts with "jpeg".
        const bool jpeg = !opts.empty() && opts[1].rfind("jpeg", 0) == 0;
        std::vector<std::string> args = opts;
        for (const TestBmp& in : inputs) {
            // JPEG takes the pages it can code: the 24- and 32-bit ones.
            if (jpeg && in.bits != 24 && in.bits != 32) continue;
            args.push_back(in.name);
        }
        // All inputs go into a single output file, after the input names.
        args.push_back("out.tif");
        std::string label;
        for (const std::string& a : opts) label += a + " ";
        std::vector<uint8_t> one;
        ProgramResult first;
        // The thread count reaches the converter only through PIXFOLD_THREADS. The first run's
        // file, status and messages are the reference for the 2- and 4-thread runs.
        for (const char* threads : {"1", "2", "4"}) {
            ScopedEnv env("PIXFOLD_THREADS", threads);
            const ProgramResult r = Pixfold(dir, args);
            const std::vector<uint8_t> bytes = ReadFileBytes(dir.file("out.tif"));
            if (one.empty()) {
                // Pages a predictor does not suit fail alike for any count.
                if (opts.size() < 2 || opts[1].find(":2") == std::string::npos) {
                    EXPECT_EQ(r.status, 0) << label << r.err;
                }
                one = bytes;
                first = r;
                ASSERT_GT(one.size(), 1000u) << label;
            } else {
                EXPECT_TRUE(bytes == one) << label << "with " << threads << " threads";
                EXPECT_EQ(r.status, first.status) << label;
                EXPECT_EQ(r.err, first.err) << label;
            }
        }
    }
}

// Converts the same BMP with LZW under different PIXFOLD_THREADS values. The output must match the
// one-thread file every time. Only values that are not numbers, or are negative, print the
// fallback warning.
TEST(EncodeThreadsCliTest, ThreadsVariable) {
    ScratchDir dir("encode_threads_env");
    WriteTestBmp(dir, "in.bmp", PhotoPicture(120, 90), 24);
    std::vector<uint8_t> reference;
    {
        ScopedEnv env("PIXFOLD_THREADS", "1");
        ASSERT_EQ(Pixfold(dir, {"-c", "lzw", "in.bmp", "out.tif"}).status, 0);
        reference = ReadFileBytes(dir.file("out.tif"));
    }
    struct Case {
        const char* value; // null: unset
        const char* warning;
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {"0", nullptr},
        {"3", nullptr},
        {" 2 ", nullptr},
        {"100000", nullptr},
        {"two",
         "PIXFOLD_THREADS: Warning, Invalid value \"two\" ignored, using one thread per core.\n"},
        {"-2",
         "PIXFOLD_THREADS: Warning, Invalid value \"-2\" ignored, using one thread per core.\n"},
        {"4x",
         "PIXFOLD_THREADS: Warning, Invalid value \"4x\" ignored, using one thread per core.\n"},
    };
    for (const Case& c : cases) {
        // A null value leaves the variable unset for this run.
        ScopedEnv env("PIXFOLD_THREADS", c.value);
        const ProgramResult r = Pixfold(dir, {"-c", "lzw", "in.bmp", "out.tif"});
        const std::string label = c.value ? c.value : "(unset)";
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(r.err, c.warning ? c.warning : "") << label;
        EXPECT_TRUE(ReadFileBytes(dir.file("out.tif")) == reference) << label;
    }
}

} // namespace
