// Strip arrays that grow with the data actually written, pages that end
// before their ImageLength, pages without data, and rows that fail without
// changing the image.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <climits>

#include "mem_writer.h"
#include "page_writer.h"
#include "report_capture.h"
#include "tiff_inspect.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

// The raw buffer and the strip arrays a page holds while it is written.
struct Footprint {
    uint32_t entries = 0;
    tmsize_t rawbuf = 0;
};

Footprint Measure(TIFFHandle* tif) {
    return {_TIFFStripEntries(&tif->tif_dir), tif->tif_rawbufsize};
}

// A page claiming far more rows than are ever written: only the strips that
// arrive cost memory, and the finished directory claims only the rows written.
TEST(StripGrowth, HugeImageLengthCostsOnlyTheRowsWritten) {
    struct Case {
        const char* name;
        uint32_t length;
        uint32_t rows_per_strip; // 0: unset, one strip for the whole image
        uint32_t rows_written;
    };
    const Case cases[] = {
        {"2^28 rows, one per strip", 1u << 28, 1, 3},
        {"2^28 rows, 8 per strip", 1u << 28, 8, 3},
        {"2^28 rows, 8 per strip, strips complete", 1u << 28, 8, 16},
        {"2^28 rows in one strip", 1u << 28, 0, 3},
        {"a height of INT_MIN taken as unsigned", static_cast<uint32_t>(INT_MIN), 1, 3},
        {"nearly the largest length", UINT32_MAX - 1, 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemWriter w;
        PageLayout s;
        s.width = 64;
        s.length = c.length;
        s.rows_per_strip = c.rows_per_strip;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        ReportCapture log;
        for (uint32_t row = 0; row < c.rows_written; ++row)
            ASSERT_EQ(TIFFWriteScanline(w.tif, RowBytes(s, row, 1).data(), row, 0), 1)
                << row << testing::PrintToString(log.Errors());
        const Footprint f = Measure(w.tif);
        EXPECT_LE(f.entries, 64u);
        EXPECT_LE(f.rawbuf, tmsize_t{4} << 20);
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        EXPECT_TRUE(log.Errors().empty()) << testing::PrintToString(log.Errors());
        const std::string warning =
            "TIFFWriteDirectory: mem.tif: Only " + std::to_string(c.rows_written) + " of " +
            std::to_string(c.length) + " rows were written; ImageLength lowered to " +
            std::to_string(c.rows_written);
        EXPECT_EQ(log.Warnings(), std::vector<std::string>{warning});
        w.Close();

        // The file is as small as the rows, and describes exactly them.
        EXPECT_LT(w.file.bytes.size(), 4096u);
        const TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok()) << tf.error;
        ASSERT_EQ(tf.ifds.size(), 1u);
        const TiffIfd& d = tf.ifds[0];
        EXPECT_EQ(d.value(TIFFTAG_IMAGELENGTH), c.rows_written);
        const uint32_t rps = c.rows_per_strip ? c.rows_per_strip : UINT32_MAX;
        const uint64_t strips = (uint64_t{c.rows_written} + rps - 1) / rps;
        ASSERT_NE(d.find(TIFFTAG_STRIPOFFSETS), nullptr);
        EXPECT_EQ(d.find(TIFFTAG_STRIPOFFSETS)->count, strips);
        EXPECT_EQ(d.find(TIFFTAG_STRIPBYTECOUNTS)->count, strips);
        PageLayout written = s;
        written.length = c.rows_written;
        EXPECT_EQ(ImageBytes(w.file.bytes, tf, 0), PageBytes(written, 1));
    }
}

// Whole strips and separate planes: the page is cut after the last band of
// rows any plane received, and each plane keeps its own strips in order.
TEST(StripGrowth, PagesOfWholeStripsAndPlanesAreCutToTheRowsWritten) {
    {
        MemWriter w;
        PageLayout s;
        s.width = 16;
        s.length = 1u << 28;
        s.rows_per_strip = 2;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        std::vector<uint8_t> strip(32 * 2);
        for (uint32_t k = 0; k < 2; ++k) {
            for (size_t i = 0; i < strip.size(); ++i) strip[i] = static_cast<uint8_t>(k * 100 + i);
            ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, k, strip.data(), 32), 32);
        }
        EXPECT_LE(Measure(w.tif).entries, 64u);
        ReportCapture log;
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        EXPECT_EQ(log.Warnings().size(), 1u);
        w.Close();
        const TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok()) << tf.error;
        EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGELENGTH), 4u);
        EXPECT_EQ(tf.ifds[0].find(TIFFTAG_STRIPOFFSETS)->count, 2u);
        EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 1)[0], 100);
    }
    {
        MemWriter w;
        PageLayout s;
        s.width = 4;
        s.length = 1000;
        s.samples = 3;
        s.photometric = PHOTOMETRIC_RGB;
        s.rows_per_strip = 1;
        s.planar = false;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE), 1);
        // Plane 0 gets two rows, plane 2 one, plane 1 none.
        std::vector<uint8_t> row(4);
        const struct {
            uint16_t plane;
            uint32_t row;
        } writes[] = {{0, 0}, {0, 1}, {2, 0}};
        for (const auto& wr : writes) {
            for (size_t i = 0; i < row.size(); ++i)
                row[i] = static_cast<uint8_t>(wr.plane * 16 + wr.row * 4 + i);
            ASSERT_EQ(TIFFWriteScanline(w.tif, row.data(), wr.row, wr.plane), 1);
        }
        ReportCapture log;
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        EXPECT_EQ(log.Warnings().size(), 1u);
        w.Close();
        const TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok()) << tf.error;
        EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGELENGTH), 2u);
        ASSERT_EQ(tf.ifds[0].find(TIFFTAG_STRIPOFFSETS)->count, 6u);
        const std::vector<std::vector<uint8_t>> expected = {{0, 1, 2, 3}, {4, 5, 6, 7},     {},
                                                            {},           {32, 33, 34, 35}, {}};
        for (size_t k = 0; k < expected.size(); ++k)
            EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, k), expected[k]) << k;
    }
}

// Tiles: the page is cut after the last row of tiles that holds data.
TEST(StripGrowth, TiledPageIsCutAfterItsLastRowOfTiles) {
    MemWriter w;
    PageLayout s;
    s.width = 64; // four tiles across
    s.length = 1u << 20;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_TILEWIDTH, 16), 1);
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_TILELENGTH, 16), 1);
    std::vector<uint8_t> tile(16 * 16);
    for (uint32_t t = 0; t < 6; ++t) { // the second row of tiles is half written
        for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(t * 31 + i);
        ASSERT_EQ(TIFFWriteEncodedTile(w.tif, t, tile.data(), -1), 256);
    }
    EXPECT_LE(Measure(w.tif).entries, 64u);
    ReportCapture log;
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    EXPECT_EQ(log.Warnings(),
              std::vector<std::string>{"TIFFWriteDirectory: mem.tif: Only 32 of 1048576 rows were "
                                       "written; ImageLength lowered to 32"});
    w.Close();
    const TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGELENGTH), 32u);
    ASSERT_NE(tf.ifds[0].find(TIFFTAG_TILEOFFSETS), nullptr);
    EXPECT_EQ(tf.ifds[0].find(TIFFTAG_TILEOFFSETS)->count, 8u);
    EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 5)[0], static_cast<uint8_t>(5 * 31));
    EXPECT_TRUE(StripBytes(w.file.bytes, tf, 0, 6).empty());
}

// A page without data whose description would need a large table of empty
// entries is written without them, claiming no rows.
TEST(StripGrowth, LargePageWithoutDataClaimsNoRows) {
    MemWriter w;
    PageLayout s;
    s.length = 1u << 24;
    s.rows_per_strip = 1;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ReportCapture log;
    // A write is attempted (the strips are set up) but refused.
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE), 1);
    EXPECT_EQ(TIFFWriteScanline(w.tif, RowBytes(s, 0, 0).data(), s.length, 0), -1);
    log.Clear();
    EXPECT_EQ(TIFFWriteDirectory(w.tif), 0);
    EXPECT_EQ(log.Errors(),
              std::vector<std::string>{"TIFFWriteDirectory: mem.tif: No image data was written for "
                                       "this page"});
    EXPECT_EQ(log.Warnings(),
              std::vector<std::string>{"TIFFWriteDirectory: mem.tif: Only 0 of 16777216 rows were "
                                       "written; ImageLength lowered to 0"});
    w.Close();
    EXPECT_LT(w.file.bytes.size(), 1024u);
    const TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGELENGTH), 0u);
    EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGEWIDTH), s.width);
    EXPECT_EQ(tf.ifds[0].find(TIFFTAG_STRIPOFFSETS), nullptr);
}

// A strip that holds only a codec's closing bytes (its first row was refused)
// is kept with its whole band; nothing past it is. (A fuzz finding: such a
// strip once made the page keep its full claimed table.)
TEST(StripGrowth, StripWithOnlyClosingBytesIsKept) {
    MemWriter w;
    PageLayout s;
    s.length = 1u << 28;
    s.rows_per_strip = 2;
    s.compression = COMPRESSION_LZW;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ASSERT_EQ(TIFFWriteScanline(w.tif, RowBytes(s, 0, 4).data(), 0, 0), 1);
    ASSERT_EQ(TIFFWriteScanline(w.tif, RowBytes(s, 1, 4).data(), 1, 0), 1);
    {
        ReportCapture refused; // LZW can not skip row 2
        EXPECT_EQ(TIFFWriteScanline(w.tif, RowBytes(s, 3, 4).data(), 3, 0), -1);
    }
    ReportCapture log;
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    EXPECT_EQ(log.Warnings(),
              std::vector<std::string>{"TIFFWriteDirectory: mem.tif: Only 4 of 268435456 rows were "
                                       "written; ImageLength lowered to 4"});
    w.Close();
    EXPECT_LT(w.file.bytes.size(), 4096u);
    const TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGELENGTH), 4u);
    EXPECT_EQ(tf.ifds[0].find(TIFFTAG_STRIPOFFSETS)->count, 2u);
    EXPECT_FALSE(StripBytes(w.file.bytes, tf, 0, 1).empty());
}

// Rows that arrive out of order keep every strip up to the last one written;
// a page written in full is left exactly as it was described.
TEST(StripGrowth, OnlyRowsAfterTheLastWrittenAreCut) {
    struct Case {
        const char* name;
        std::vector<uint32_t> rows;
        uint32_t length;
        uint32_t expected_length;
        size_t warnings;
    };
    const Case cases[] = {
        {"a gap before the last row", {0, 1, 9}, 1u << 20, 10, 1},
        {"last row first", {5, 0}, 40, 6, 1},
        {"every row", {0, 1, 2, 3}, 4, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemWriter w;
        PageLayout s;
        s.length = c.length;
        s.rows_per_strip = 1;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        for (uint32_t row : c.rows)
            ASSERT_EQ(TIFFWriteScanline(w.tif, RowBytes(s, row, 2).data(), row, 0), 1);
        ReportCapture log;
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        EXPECT_EQ(log.Warnings().size(), c.warnings);
        w.Close();
        const TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok()) << tf.error;
        EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGELENGTH), c.expected_length);
        EXPECT_EQ(tf.ifds[0].find(TIFFTAG_STRIPBYTECOUNTS)->count, c.expected_length);
        for (uint32_t row : c.rows)
            EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, row), RowBytes(s, row, 2)) << row;
    }
}

// A page given its tags but no data is still written (its tags are kept),
// and the caller is told.
TEST(StripGrowth, PageWithoutDataIsWrittenAndReported) {
    struct Case {
        const char* name;
        void (*spoil)(TIFFHandle*, const PageLayout&);
    };
    const Case cases[] = {
        {"no row written", [](TIFFHandle*, const PageLayout&) {}},
        {"the only row refused",
         [](TIFFHandle* t, const PageLayout& s) {
             // Rows past the first strip of a separate-plane image are refused.
             TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
             EXPECT_EQ(TIFFWriteScanline(t, RowBytes(s, 0, 0).data(), s.length, 0), -1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemWriter w;
        PageLayout s;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        c.spoil(w.tif, s);
        ReportCapture log;
        EXPECT_EQ(TIFFWriteDirectory(w.tif), 0);
        EXPECT_EQ(log.Errors(),
                  std::vector<std::string>{"TIFFWriteDirectory: mem.tif: No image data was written "
                                           "for this page"});
        // The next page goes on normally.
        ASSERT_TRUE(WritePage(w.tif, s, 3));
        w.Close();
        const TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok()) << tf.error;
        ASSERT_EQ(tf.ifds.size(), 2u);
        EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGEWIDTH), s.width);
        EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGELENGTH), s.length);
        EXPECT_EQ(ImageBytes(w.file.bytes, tf, 1), PageBytes(s, 3));
    }
}

// A row that fails leaves ImageLength (and the strips) as they were, whether
// it would have grown the image or not.
TEST(StripGrowth, FailedRowLeavesImageLengthAlone) {
    struct Case {
        const char* name;
        uint16_t compression;
        uint32_t rows_per_strip;
        int64_t fail_writes_after; // -1: the file takes every write
        uint32_t bad_row;
    };
    const Case cases[] = {
        // LZW can not skip rows: row 5 after row 0 is refused.
        {"row out of order", COMPRESSION_LZW, 8, -1, 5},
        // A new strip flushes the old one first, and that write fails.
        {"the file refuses the previous strip", COMPRESSION_NONE, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemWriter w;
        PageLayout s;
        s.length = 0; // the image grows with its rows
        s.rows_per_strip = c.rows_per_strip;
        s.compression = c.compression;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        w.tif->tif_flags |= TIFF_NOGATHER; // a strip's write fails as it is made
        ASSERT_EQ(TIFFWriteScanline(w.tif, RowBytes(s, 0, 0).data(), 0, 0), 1);
        ASSERT_EQ(w.tif->tif_dir.td_imagelength, 1u);
        if (c.fail_writes_after >= 0)
            w.file.fail_writes_after = w.file.written + c.fail_writes_after;
        ReportCapture log;
        EXPECT_EQ(TIFFWriteScanline(w.tif, RowBytes(s, c.bad_row, 0).data(), c.bad_row, 0), -1);
        EXPECT_FALSE(log.Errors().empty());
        EXPECT_EQ(w.tif->tif_dir.td_imagelength, 1u);
        w.tif->tif_mode = O_RDONLY; // nothing more to write
    }
}

// Strip and tile counts are exact up to the 32 bits a strip number has: a
// count rounded up past 32 bits on the way still fits, and a count that does
// not fit is refused by name before anything is set up.
TEST(StripGrowth, StripCountsUpTo32BitsAreWrittenAndLargerOnesRefusedByName) {
    struct Case {
        const char* name;
        uint32_t width, length;
        uint16_t planes;         // more than 1: separate planes
        uint32_t rows_per_strip; // 0: tiles of 16 x 16
        const char* error;       // null: the first row (or tile) is written
    };
    const Case cases[] = {
        {"2^32 - 1 rows in strips of 2: 2^31 strips", 8, 0xFFFFFFFFu, 1, 2, nullptr},
        {"3 planes of 0x55555555 strips: 2^32 - 1 strips", 8, 0x55555555u, 3, 1, nullptr},
        {"2^32 - 15 rows in tiles 16 high: 2^28 tiles", 16, 0xFFFFFFF1u, 1, 0, nullptr},
        {"2 planes of 2^31 strips", 8, 0x80000000u, 2, 1,
         "mem.tif: 4294967296 strips are too many for one image (at most 4294967295)"},
        {"65536 x 65536 tiles", 0x100000u, 0x100000u, 1, 0,
         "mem.tif: 4294967296 tiles are too many for one image (at most 4294967295)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemWriter w;
        PageLayout s;
        s.width = c.width;
        s.length = c.length;
        s.rows_per_strip = c.rows_per_strip;
        s.samples = c.planes;
        s.planar = c.planes == 1;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        if (c.planes > 1) {
            ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE), 1);
        }
        const bool tiled = c.rows_per_strip == 0;
        if (tiled) {
            ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_TILEWIDTH, 16), 1);
            ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_TILELENGTH, 16), 1);
        }
        ReportCapture log;
        const std::vector<uint8_t> data(16 * 16, 7);
        const tmsize_t written =
            tiled ? TIFFWriteEncodedTile(w.tif, 0, const_cast<uint8_t*>(data.data()), -1)
                  : TIFFWriteScanline(w.tif, const_cast<uint8_t*>(data.data()), 0, 0);
        if (c.error != nullptr) {
            EXPECT_EQ(written, -1);
            const std::string module = tiled ? "TIFFWriteEncodedTile: " : "TIFFWriteScanline: ";
            EXPECT_EQ(log.Errors(), std::vector<std::string>{module + c.error});
            w.tif->tif_mode = O_RDONLY; // the page stays unwritten
            continue;
        }
        ASSERT_GT(written, 0) << testing::PrintToString(log.Errors());
        EXPECT_EQ(TIFFWriteDirectory(w.tif), 1);
        EXPECT_TRUE(log.Errors().empty()) << testing::PrintToString(log.Errors());
        w.Close();
        const TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok()) << tf.error;
        EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGELENGTH), tiled ? 16u : 1u);
        const TiffEntry* counts =
            tf.ifds[0].find(tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS);
        ASSERT_NE(counts, nullptr);
        EXPECT_EQ(counts->count, c.planes);
        EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 0),
                  std::vector<uint8_t>(data.begin(), data.begin() + (tiled ? 256 : c.width)));
    }
}

// One row of a separate-plane image: plane p, row r.
std::vector<uint8_t> PlaneRow(uint32_t width, uint16_t plane, uint32_t row) {
    std::vector<uint8_t> bytes(width);
    for (uint32_t x = 0; x < width; ++x) bytes[x] = static_cast<uint8_t>(plane * 85 + row * 7 + x);
    return bytes;
}

// A plane started far down the strip arrays costs entries only for the strips
// that plane actually reached, not for every strip of the planes before it.
TEST(StripGrowth, StartingALaterPlaneCostsOnlyItsOwnStrips) {
    for (const uint32_t length : {1u << 20, 0x55555555u}) {
        SCOPED_TRACE(length);
        MemWriter w;
        PageLayout s;
        s.width = 8;
        s.length = length;
        s.samples = 3;
        s.photometric = PHOTOMETRIC_RGB;
        s.rows_per_strip = 1;
        s.planar = false;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE), 1);
        ReportCapture log;
        TIFFMemoryStats before;
        _TIFFGetMemoryStats(&before);
        _TIFFResetMemoryPeak();
        ASSERT_EQ(TIFFWriteScanline(w.tif, PlaneRow(8, 1, 0).data(), 0, 1), 1)
            << testing::PrintToString(log.Errors());
        TIFFMemoryStats after;
        _TIFFGetMemoryStats(&after);
        // The raw buffer and the bytes gathered for one write, no more.
        EXPECT_LT(after.peak - before.live, 512u * 1024) << "peak bytes held";
        EXPECT_LT(after.largest, 512u * 1024) << "largest single request";
        EXPECT_LE(_TIFFStripEntries(&w.tif->tif_dir), 64u);

        // The other planes follow, out of order; the page ends after row 1.
        const struct {
            uint16_t plane;
            uint32_t row;
        } writes[] = {{1, 1}, {2, 0}, {0, 0}, {0, 1}, {2, 1}};
        for (const auto& wr : writes)
            ASSERT_EQ(
                TIFFWriteScanline(w.tif, PlaneRow(8, wr.plane, wr.row).data(), wr.row, wr.plane),
                1);
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        EXPECT_TRUE(log.Errors().empty()) << testing::PrintToString(log.Errors());
        w.Close();
        const TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok()) << tf.error;
        EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGELENGTH), 2u);
        ASSERT_EQ(tf.ifds[0].find(TIFFTAG_STRIPOFFSETS)->count, 6u);
        for (uint16_t p = 0; p < 3; ++p)
            for (uint32_t r = 0; r < 2; ++r)
                EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, p * 2u + r), PlaneRow(8, p, r))
                    << "plane " << p << " row " << r;
    }
}

// While a page is written, strips its data never reached have no entries:
// reading one through the same handle reports it as never written.
TEST(StripGrowth, StripsNotYetWrittenReadAsMissing) {
    MemWriter w;
    PageLayout s;
    s.width = 8;
    s.length = 300;
    s.samples = 3;
    s.photometric = PHOTOMETRIC_RGB;
    s.rows_per_strip = 1;
    s.planar = false;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE), 1);
    ASSERT_EQ(TIFFWriteScanline(w.tif, PlaneRow(8, 2, 0).data(), 0, 2), 1);
    ASSERT_EQ(TIFFFlushImageData(w.tif), 1);
    ASSERT_LT(_TIFFStripEntries(&w.tif->tif_dir), 300u);
    std::vector<uint8_t> row(8);
    ReportCapture log;
    for (const uint32_t strip : {250u, 299u, 550u}) {
        EXPECT_EQ(TIFFReadEncodedStrip(w.tif, strip, row.data(), -1), -1) << strip;
        EXPECT_EQ(TIFFReadRawStrip(w.tif, strip, row.data(), -1), -1) << strip;
    }
    std::vector<std::string> expected;
    for (const char* strip : {"250", "299", "550"}) {
        expected.push_back(std::string("TIFFFillStrip: Invalid strip byte count 0, strip ") +
                           strip);
        expected.push_back(std::string("TIFFReadRawStrip: 0: Invalid strip byte count, strip ") +
                           strip);
    }
    EXPECT_EQ(log.Errors(), expected);
    // The strip written reads back.
    ASSERT_EQ(TIFFReadEncodedStrip(w.tif, 600, row.data(), -1), 8);
    EXPECT_EQ(row, PlaneRow(8, 2, 0));
}

// Separate-plane pages of many strips or tiles, written plane after plane or
// row by row across the planes, in any scheme, read back exactly.
TEST(StripGrowth, SeparatePlanesReadBackExactly) {
    struct Case {
        const char* name;
        uint16_t compression;
        uint32_t rows_per_strip; // 0: tiles of 16 x 16
        bool plane_by_plane;
    };
    const Case cases[] = {
        {"strips of one row, plane by plane", COMPRESSION_NONE, 1, true},
        {"strips of one row, across the planes", COMPRESSION_NONE, 1, false},
        {"LZW strips of one row, across the planes", COMPRESSION_LZW, 1, false},
        {"LZW strips of 3 rows, plane by plane", COMPRESSION_LZW, 3, true},
        {"Deflate strips of 2 rows, plane by plane", COMPRESSION_ADOBE_DEFLATE, 2, true},
        {"tiles, plane by plane", COMPRESSION_NONE, 0, true},
        {"PackBits tiles, across the planes", COMPRESSION_PACKBITS, 0, false},
    };
    const uint32_t width = 48, length = 40;
    const uint16_t planes = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemWriter w;
        PageLayout s;
        s.width = width;
        s.length = length;
        s.samples = planes;
        s.photometric = PHOTOMETRIC_RGB;
        s.compression = c.compression;
        s.rows_per_strip = c.rows_per_strip;
        s.planar = false;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE), 1);
        const bool tiled = c.rows_per_strip == 0;
        const uint32_t across = width / 16, down = (length + 15) / 16;
        if (tiled) {
            ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_TILEWIDTH, 16), 1);
            ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_TILELENGTH, 16), 1);
        }
        // Tile (tx, ty) of plane p, taken from the plane's rows.
        const auto tile_of = [&](uint16_t p, uint32_t tx, uint32_t ty) {
            std::vector<uint8_t> t(16 * 16, 0);
            for (uint32_t y = 0; y < 16 && ty * 16 + y < length; ++y) {
                const auto row = PlaneRow(width, p, ty * 16 + y);
                std::copy_n(row.begin() + tx * 16, 16, t.begin() + y * 16);
            }
            return t;
        };
        ReportCapture log;
        const uint32_t bands = tiled ? down : length;
        for (uint32_t outer = 0; outer < (c.plane_by_plane ? planes : bands); ++outer) {
            for (uint32_t inner = 0; inner < (c.plane_by_plane ? bands : planes); ++inner) {
                const auto p = static_cast<uint16_t>(c.plane_by_plane ? outer : inner);
                const uint32_t band = c.plane_by_plane ? inner : outer;
                if (!tiled) {
                    ASSERT_EQ(TIFFWriteScanline(w.tif, PlaneRow(width, p, band).data(), band, p),
                              1);
                    continue;
                }
                for (uint32_t tx = 0; tx < across; ++tx) {
                    auto t = tile_of(p, tx, band);
                    ASSERT_EQ(TIFFWriteTile(w.tif, t.data(), tx * 16, band * 16, 0, p), 256);
                }
            }
        }
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        EXPECT_TRUE(log.reports().empty()) << testing::PrintToString(log.Errors());
        w.Close();

        MemFile copy;
        copy.bytes = w.file.bytes;
        TIFFHandle* r = MemOpen(&copy, "r");
        ASSERT_NE(r, nullptr);
        if (tiled) {
            std::vector<uint8_t> t(16 * 16);
            for (uint16_t p = 0; p < planes; ++p)
                for (uint32_t ty = 0; ty < down; ++ty)
                    for (uint32_t tx = 0; tx < across; ++tx) {
                        ASSERT_EQ(TIFFReadTile(r, t.data(), tx * 16, ty * 16, 0, p), 256);
                        EXPECT_EQ(t, tile_of(p, tx, ty)) << p << " " << tx << " " << ty;
                    }
        } else {
            std::vector<uint8_t> row(width);
            for (uint16_t p = 0; p < planes; ++p)
                for (uint32_t y = 0; y < length; ++y) {
                    ASSERT_EQ(TIFFReadScanline(r, row.data(), y, p), 1);
                    EXPECT_EQ(row, PlaneRow(width, p, y)) << p << " " << y;
                }
        }
        TIFFCloseFile(r);
    }
}

} // namespace
