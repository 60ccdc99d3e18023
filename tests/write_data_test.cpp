// Image data writing: the write check, strip arrays and their growth, the raw
// buffer, placement of strips in the file and the safety rules around it.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <map>

#include "mem_writer.h"
#include "page_writer.h"
#include "report_capture.h"
#include "tiff_inspect.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

std::vector<uint8_t> Filled(size_t n, int seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 13 + seed);
    return b;
}

} // namespace

TEST(WriteCheck, RefusesImagesThatCanNotBeWritten) {
    struct Case {
        const char* name;
        void (*prepare)(TIFFHandle*);
        bool tile_writer;
        const char* message;
    };
    const Case cases[] = {
        {"read-only handle",
         [](TIFFHandle* t) {
             SetPageTags(t, PageLayout{});
             t->tif_mode = O_RDONLY;
         },
         false, "TIFFWriteScanline: File not open for writing"},
        {"tiles to a stripped image", [](TIFFHandle* t) { SetPageTags(t, PageLayout{}); }, true,
         "TIFFWriteEncodedTile: Can not write tiles to a stripped image"},
        {"scanlines to a tiled image",
         [](TIFFHandle* t) {
             SetPageTags(t, PageLayout{});
             TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
             TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
         },
         false, "TIFFWriteScanline: Can not write scanlines to a tiled image"},
        {"no image dimensions", [](TIFFHandle* t) { TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8); },
         false, "TIFFWriteScanline: Must set \"ImageWidth\" before writing data"},
        {"ImageLength without ImageWidth",
         [](TIFFHandle* t) {
             TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4);
             TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
         },
         false, "TIFFWriteScanline: Must set \"ImageWidth\" before writing data"},
        {"ImageWidth unset again",
         [](TIFFHandle* t) {
             SetPageTags(t, PageLayout{});
             TIFFUnsetField(t, TIFFTAG_IMAGEWIDTH);
         },
         false, "TIFFWriteScanline: Must set \"ImageWidth\" before writing data"},
        {"no bits per sample",
         [](TIFFHandle* t) {
             SetPageTags(t, PageLayout{});
             TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 0);
         },
         false, "TIFFWriteScanline: Zero scanline size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemWriter w;
        ReportCapture log;
        c.prepare(w.tif);
        std::vector<uint8_t> row(64);
        const tmsize_t rc = c.tile_writer ? TIFFWriteEncodedTile(w.tif, 0, row.data(), -1)
                                          : TIFFWriteScanline(w.tif, row.data(), 0, 0);
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(log.HasError(c.message)) << testing::PrintToString(log.Errors());
        EXPECT_FALSE(w.tif->tif_flags & TIFF_BEENWRITING);
        w.tif->tif_mode = O_RDONLY; // nothing to flush
    }
}

TEST(WriteCheck, ImageWithoutPlanarConfigurationIsContiguousWithoutPlanarEntry) {
    // Unset PlanarConfiguration means contiguous samples, for one sample or
    // several; the directory gets no entry for it.
    for (uint16_t samples : {1, 3, 4}) {
        SCOPED_TRACE(samples);
        MemWriter w;
        PageLayout s;
        s.samples = samples;
        s.photometric = samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
        s.planar = false;
        ReportCapture log;
        ASSERT_TRUE(WritePage(w.tif, s, 1));
        EXPECT_TRUE(log.Errors().empty()) << testing::PrintToString(log.Errors());
        w.Close();
        TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok()) << tf.error;
        ASSERT_EQ(tf.ifds.size(), 1u);
        EXPECT_EQ(tf.ifds[0].find(TIFFTAG_PLANARCONFIG), nullptr);
        EXPECT_EQ(tf.ifds[0].value(TIFFTAG_SAMPLESPERPIXEL), samples);
        EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 0), PageBytes(s, 1));
    }
}

// Unsetting PlanarConfiguration makes the image contiguous at once: the tile
// size a caller computes afterwards is the one the writer then reads from
// its buffer (an exactly sized buffer, so an over-read trips the sanitizer).
TEST(WriteCheck, UnsetPlanarConfigurationGivesContiguousGeometryAtOnce) {
    MemWriter w;
    PageLayout s;
    s.width = 20;
    s.length = 12;
    s.samples = 4;
    s.photometric = PHOTOMETRIC_RGB;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_TILEWIDTH, 48), 1);
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_TILELENGTH, 48), 1);
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE), 1);
    EXPECT_EQ(TIFFTileSize(w.tif), 48 * 48);
    ASSERT_EQ(TIFFUnsetField(w.tif, TIFFTAG_PLANARCONFIG), 1);
    const tmsize_t size = TIFFTileSize(w.tif);
    EXPECT_EQ(size, 48 * 48 * 4);
    std::vector<uint8_t> tile = Filled(static_cast<size_t>(size), 5);
    EXPECT_EQ(TIFFWriteTile(w.tif, tile.data(), 0, 0, 0, 0), size);
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    EXPECT_EQ(tf.ifds[0].find(TIFFTAG_PLANARCONFIG), nullptr);
    EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 0), tile);
}

TEST(WriteScanline, ImageOfUnknownLengthGrowsStripByStrip) {
    MemWriter w;
    PageLayout s;
    s.length = 0;
    s.rows_per_strip = 8;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    TIFFDirState* td = &w.tif->tif_dir;
    std::vector<uint8_t> all;
    for (uint32_t row = 0; row < 20; row++) {
        auto r = RowBytes(s, row, 3);
        all.insert(all.end(), r.begin(), r.end());
        ASSERT_EQ(TIFFWriteScanline(w.tif, r.data(), row, 0), 1) << row;
        if (row == 0) {
            EXPECT_EQ(td->td_nstrips, 1u);
        } else if (row == 8) {
            EXPECT_EQ(td->td_stripsperimage, 2u);
        } else if (row == 16) {
            EXPECT_EQ(td->td_stripsperimage, 3u);
        }
    }
    EXPECT_EQ(td->td_imagelength, 20u);
    EXPECT_EQ(td->td_nstrips, 3u);
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGELENGTH), 20u);
    EXPECT_EQ(tf.ifds[0].find(TIFFTAG_STRIPOFFSETS)->count, 3u);
    EXPECT_EQ(ImageBytes(w.file.bytes, tf, 0), all);
}

TEST(WriteScanline, OneSeekForTheFirstStripAndAppendsWithoutSeeking) {
    // Four strips of 2 rows x 40 bytes: only the first needs a seek to the
    // end of the file, the others follow it where the file position already
    // is, and small strips at the end of the file share one write.
    MemWriter w;
    PageLayout s;
    s.width = 40;
    s.length = 8;
    s.rows_per_strip = 2;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    w.file.seeks = w.file.writes = 0;
    ASSERT_TRUE(WriteRows(w.tif, s, 5));
    EXPECT_EQ(w.file.seeks, 1);
    EXPECT_EQ(w.file.writes, 1); // all four strips, written with the last one
    ASSERT_EQ(TIFFFlushImageData(w.tif), 1);
    EXPECT_EQ(w.file.writes, 1);
    EXPECT_EQ(w.file.seeks, 1);
    // Whatever moves the file position in between makes the next strip seek.
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    ASSERT_TRUE(SetPageTags(w.tif, s));
    const int before = w.file.seeks;
    ASSERT_TRUE(WriteRows(w.tif, s, 6));
    EXPECT_EQ(w.file.seeks, before + 1);
    w.Close();
    const TiffFile pages = w.Parse();
    ASSERT_EQ(pages.ifds.size(), 2u);
    EXPECT_EQ(ImageBytes(w.file.bytes, pages, 0), PageBytes(s, 5));
    EXPECT_EQ(ImageBytes(w.file.bytes, pages, 1), PageBytes(s, 6));

    // A strip larger than a small caller-sized buffer: one seek, many appends.
    MemWriter w2;
    PageLayout big;
    big.width = 1000;
    big.length = 3;
    ASSERT_TRUE(SetPageTags(w2.tif, big));
    ASSERT_EQ(TIFFWriteBufferSetup(w2.tif, nullptr, 256), 1);
    w2.file.seeks = w2.file.writes = 0;
    ASSERT_TRUE(WriteRows(w2.tif, big, 6));
    ASSERT_EQ(TIFFFlushImageData(w2.tif), 1);
    EXPECT_EQ(w2.file.seeks, 1);
    // 3000 bytes handed on in pieces of 256, gathered: what the last row
    // completed is written with it, the piece still held by the flush.
    EXPECT_EQ(w2.file.writes, 2);
    ASSERT_EQ(TIFFWriteDirectory(w2.tif), 1);
    w2.Close();
    TiffFile tf = w2.Parse();
    ASSERT_TRUE(tf.ok());
    EXPECT_EQ(StripBytes(w2.file.bytes, tf, 0, 0), PageBytes(big, 6));
}

// Uncompressed rows go to the file as they come, so a row of the strip
// being written can no longer be replaced: it is refused, and the strip keeps
// the rows as first written.
TEST(WriteScanline, RowsAlreadyInTheFileAreNotTakenBack) {
    MemWriter w;
    PageLayout s;
    s.width = 40;
    s.length = 8;
    s.rows_per_strip = 4;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    for (uint32_t row = 0; row < 6; ++row)
        ASSERT_EQ(TIFFWriteScanline(w.tif, RowBytes(s, row, 3).data(), row, 0), 1);
    {
        ReportCapture log;
        EXPECT_EQ(TIFFWriteScanline(w.tif, RowBytes(s, 4, 9).data(), 4, 0), -1);
        EXPECT_TRUE(log.HasError("Rows must be written in order")) << log.Errors().size();
    }
    for (uint32_t row = 6; row < s.length; ++row)
        ASSERT_EQ(TIFFWriteScanline(w.tif, RowBytes(s, row, 3).data(), row, 0), 1);
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    const TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    EXPECT_EQ(ImageBytes(w.file.bytes, tf, 0), PageBytes(s, 3));
}

TEST(WriteBuffer, DefaultIsOneStripAndAtLeast8192Bytes) {
    struct Case {
        uint32_t width, rows_per_strip;
        tmsize_t expected;
    } cases[] = {{100, 1, 8192}, {1000, 20, 20000}, {3, 0, 8192}};
    for (const Case& c : cases) {
        MemWriter w;
        PageLayout s;
        s.width = c.width;
        s.length = 40;
        s.rows_per_strip = c.rows_per_strip;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        auto row = RowBytes(s, 0, 0);
        ASSERT_EQ(TIFFWriteScanline(w.tif, row.data(), 0, 0), 1);
        EXPECT_EQ(w.tif->tif_rawbufsize, c.expected) << c.width << "x" << c.rows_per_strip;
        // A caller's size below 1 asks for the default instead of an empty buffer.
        ASSERT_EQ(TIFFWriteBufferSetup(w.tif, row.data(), 0), 1);
        EXPECT_EQ(w.tif->tif_rawbufsize, c.expected);
        EXPECT_TRUE(w.tif->tif_flags & TIFF_MYBUFFER);
        w.tif->tif_mode = O_RDONLY;
    }
}

TEST(StripPlacement, RewritesNeverOverwriteWhatFollows) {
    MemWriter w;
    PageLayout s;
    s.width = 100;
    s.length = 2;
    s.rows_per_strip = 1;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    auto a = Filled(100, 1), b = Filled(100, 2);
    ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 0, a.data(), 100), 100);
    ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 1, b.data(), 100), 100);
    uint64_t* off = w.tif->tif_dir.td_stripoffset;
    const uint64_t off0 = off[0];

    // Same size: rewritten in its old place.
    auto a2 = Filled(100, 3);
    ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 0, a2.data(), 100), 100);
    EXPECT_EQ(off[0], off0);

    // Larger, encoded through a buffer smaller than the old strip so the codec
    // flushes several times: the first piece fits the old place, the rest
    // would run into strip 1, so the strip moves to the end of the file.
    ASSERT_EQ(TIFFWriteBufferSetup(w.tif, nullptr, 64), 1);
    auto a3 = Filled(150, 4);
    ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 0, a3.data(), 150), 150);
    EXPECT_GT(off[0], off[1]);
    EXPECT_EQ(w.tif->tif_dir.td_stripbytecount[0], 150u);

    // Raw appends to a strip that is not the last one written: each strip is
    // moved to the end first and stays one contiguous run.
    auto b2 = Filled(7, 6), c = Filled(10, 5);
    ASSERT_EQ(TIFFWriteRawStrip(w.tif, 1, b2.data(), 7), 7);
    ASSERT_EQ(TIFFWriteRawStrip(w.tif, 0, c.data(), 10), 10);

    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    auto expect0 = a3;
    expect0.insert(expect0.end(), c.begin(), c.end());
    EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 0), expect0);
    auto expect1 = b;
    expect1.insert(expect1.end(), b2.begin(), b2.end());
    EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 1), expect1);
}

TEST(StripPlacement, ScanlineRewriteOfAStripGoesToTheEnd) {
    MemWriter w;
    PageLayout s;
    s.width = 16;
    s.length = 4;
    s.rows_per_strip = 2;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ASSERT_TRUE(WriteRows(w.tif, s, 1));
    ASSERT_EQ(TIFFFlushImageData(w.tif), 1);
    const uint64_t end_before = w.file.bytes.size();
    // Strip 0 again, with other content.
    for (uint32_t row = 0; row < 2; row++) {
        auto r = RowBytes(s, row, 9);
        ASSERT_EQ(TIFFWriteScanline(w.tif, r.data(), row, 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok());
    EXPECT_EQ(tf.ifds[0].find(TIFFTAG_STRIPOFFSETS)->values[0], end_before);
    auto first = PageBytes(PageLayout{16, 2, 8, 1, 2}, 9);
    EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 0), first);
}

TEST(StripArrays, IndexMoreThanOneBeyondIsRefused) {
    MemWriter w;
    PageLayout s;
    s.length = 0;
    s.rows_per_strip = 1;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ReportCapture log;
    auto r = RowBytes(s, 0, 0);
    ASSERT_EQ(TIFFWriteScanline(w.tif, r.data(), 0, 0), 1);
    EXPECT_EQ(TIFFWriteScanline(w.tif, r.data(), 5, 0), -1);
    EXPECT_EQ(TIFFWriteEncodedStrip(w.tif, 7, r.data(), 8), -1);
    EXPECT_EQ(TIFFWriteRawStrip(w.tif, 9, r.data(), 8), -1);
    EXPECT_TRUE(log.HasError("TIFFWriteScanline: Strip 5 out of range, max 1"));
    EXPECT_TRUE(log.HasError("TIFFWriteEncodedStrip: Strip 7 out of range"));
    EXPECT_TRUE(log.HasError("TIFFWriteRawStrip: Strip 9 out of range"));
    EXPECT_EQ(w.tif->tif_dir.td_nstrips, 1u);
    EXPECT_EQ(w.tif->tif_dir.td_imagelength, 1u);
    // The next strip in turn is still accepted.
    EXPECT_EQ(TIFFWriteScanline(w.tif, r.data(), 1, 0), 1);
    EXPECT_EQ(w.tif->tif_dir.td_nstrips, 2u);
}

TEST(StripArrays, StripCountRoundedUpPast32BitsStillFits) {
    // 2^31 rows per strip: 2^31 + 1 rows passes 32 bits while the strip
    // count is rounded up, but the count itself is 2, so the row goes into
    // the second strip.
    MemWriter w;
    PageLayout s;
    s.length = 0;
    s.rows_per_strip = 0x80000000u;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ReportCapture log;
    auto r = RowBytes(s, 0, 0);
    ASSERT_EQ(TIFFWriteScanline(w.tif, r.data(), 0, 0), 1);
    EXPECT_EQ(TIFFWriteScanline(w.tif, r.data(), 0x80000000u, 0), 1);
    EXPECT_TRUE(log.Errors().empty()) << testing::PrintToString(log.Errors());
    EXPECT_EQ(w.tif->tif_dir.td_imagelength, 0x80000001u);
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    const TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGELENGTH), 0x80000001u);
    ASSERT_NE(tf.ifds[0].find(TIFFTAG_STRIPBYTECOUNTS), nullptr);
    EXPECT_EQ(tf.ifds[0].find(TIFFTAG_STRIPBYTECOUNTS)->count, 2u);
    EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 1), r);
}

TEST(StripArrays, FailedAllocationsLeaveNoHalfState) {
    // Arrays for 2^31-1 strips can not be allocated. Writing needs entries
    // only for the strips written; filling the arrays out for a caller that
    // asks for them fails, twice alike, and both arrays stay in place.
    {
        MemWriter w;
        PageLayout s;
        s.length = 0x7FFFFFFF;
        s.rows_per_strip = 1;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        ReportCapture log;
        auto r = RowBytes(s, 0, 0);
        EXPECT_EQ(TIFFWriteScanline(w.tif, r.data(), 0, 0), 1);
        for (int attempt = 0; attempt < 2; attempt++) {
            uint64_t* offsets = nullptr;
            EXPECT_EQ(TIFFGetField(w.tif, TIFFTAG_STRIPOFFSETS, &offsets), 0);
            EXPECT_NE(w.tif->tif_dir.td_stripoffset, nullptr);
            EXPECT_NE(w.tif->tif_dir.td_stripbytecount, nullptr);
        }
        EXPECT_TRUE(log.HasError("TIFFGetField: No space for strip arrays"));
        w.tif->tif_mode = O_RDONLY;
    }
    // Growth that can not be allocated: reported, the arrays stay owned once
    // (the sanitizer checks the release).
    MemWriter w;
    PageLayout s;
    s.length = 0;
    s.rows_per_strip = 1;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    auto r = RowBytes(s, 0, 0);
    ASSERT_EQ(TIFFWriteScanline(w.tif, r.data(), 0, 0), 1);
    ReportCapture log;
    w.tif->tif_dir.td_nstrips = 0x10000000; // one more would pass the allocation limit
    EXPECT_EQ(TIFFGrowStrips(w.tif, "test"), 0);
    EXPECT_TRUE(log.HasError("test: No space to expand strip arrays"));
    EXPECT_EQ(w.tif->tif_dir.td_nstrips, 0u);
    EXPECT_NE(w.tif->tif_dir.td_stripoffset, nullptr);
    w.tif->tif_mode = O_RDONLY;
}

TEST(Encoders, ResultsAreHandedOnAndFailuresLeaveNothingBehind) {
    MemWriter w;
    PageLayout s;
    s.width = 8;
    s.length = 2;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    auto r = RowBytes(s, 0, 0);
    ASSERT_EQ(TIFFWriteScanline(w.tif, r.data(), 0, 0), 1);
    // A row encoder's result goes to the caller unchanged, negative included.
    w.tif->tif_encoderow = [](TIFFHandle*, uint8_t*, tmsize_t, uint16_t) { return -7; };
    EXPECT_EQ(TIFFWriteScanline(w.tif, r.data(), 1, 0), -7);
    EXPECT_EQ(w.tif->tif_row, 2u);

    // A strip encoder that put bytes in the buffer and then failed with -1:
    // the writer fails and nothing of it reaches the file, then or later.
    w.tif->tif_encodestrip = [](TIFFHandle* t, uint8_t*, tmsize_t, uint16_t) {
        std::memset(t->tif_rawpos, 0xEE, 5);
        t->tif_rawpos += 5;
        t->tif_rawcount += 5;
        return -1;
    };
    ASSERT_EQ(TIFFFlushImageData(w.tif), 1);
    const size_t size = w.file.bytes.size();
    EXPECT_EQ(TIFFWriteEncodedStrip(w.tif, 0, r.data(), 8), -1);
    EXPECT_EQ(w.file.bytes.size(), size);
    EXPECT_EQ(w.tif->tif_rawcount, 0);
    w.tif->tif_encodestrip = [](TIFFHandle*, uint8_t*, tmsize_t, uint16_t) { return 0; };
    EXPECT_EQ(TIFFWriteEncodedStrip(w.tif, 0, r.data(), 8), 0);
    w.tif->tif_mode = O_RDONLY;
}

TEST(WriteScanline, RowsOutOfOrderAreRefusedWithoutLosingRows) {
    // PackBits has no seek: the codec's own message. No compression would
    // skip by moving its read position: refused by the writer, and the rows
    // already written stay intact.
    struct Case {
        uint16_t compression;
        const char* message;
    } cases[] = {{COMPRESSION_PACKBITS, "Compression algorithm does not support random access"},
                 {COMPRESSION_NONE, "3: Rows must be written in order"}};
    for (const Case& c : cases) {
        MemWriter w;
        PageLayout s;
        s.width = 8;
        s.length = 12;
        s.compression = c.compression;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        ReportCapture log;
        for (uint32_t row = 0; row < 10; row++) {
            auto r = RowBytes(s, row, 2);
            ASSERT_EQ(TIFFWriteScanline(w.tif, r.data(), row, 0), 1);
        }
        auto r = RowBytes(s, 3, 2);
        EXPECT_EQ(TIFFWriteScanline(w.tif, r.data(), 3, 0), -1);
        EXPECT_TRUE(log.HasError(c.message)) << testing::PrintToString(log.Errors());
        auto skip = RowBytes(s, 11, 2);
        EXPECT_EQ(TIFFWriteScanline(w.tif, skip.data(), 11, 0), -1); // skipping row 10
        for (uint32_t row = 10; row < 12; row++) {
            auto rr = RowBytes(s, row, 2);
            ASSERT_EQ(TIFFWriteScanline(w.tif, rr.data(), row, 0), 1);
        }
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        w.Close();
        if (c.compression == COMPRESSION_NONE) {
            TiffFile tf = w.Parse();
            ASSERT_TRUE(tf.ok());
            EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 0), PageBytes(s, 2));
        }
    }
}

TEST(Encoders, FillOrderReversesEncodedBytesButNotRawOnes) {
    MemWriter w;
    PageLayout s;
    s.width = 16;
    s.length = 2;
    s.bits = 1;
    s.rows_per_strip = 1;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB));
    auto enc = Bytes({0x01, 0x0F});
    auto raw = Bytes({0x01, 0xA4});
    ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 0, enc.data(), 2), 2);
    ASSERT_EQ(TIFFWriteRawStrip(w.tif, 1, raw.data(), 2), 2);
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok());
    EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 0), Bytes({0x80, 0xF0}));
    EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 1), Bytes({0x01, 0xA4}));
}

TEST(Encoders, SixteenBitRowsAreSwappedInPlaceForTheOtherByteOrder) {
    MemWriter w("wb"); // big-endian file
    PageLayout s;
    s.width = 2;
    s.length = 1;
    s.bits = 16;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    uint16_t row[2] = {0x1234, 0xABCD};
    ASSERT_EQ(TIFFWriteScanline(w.tif, row, 0, 0), 1);
    const bool host_big = TIFFIsByteSwapped(w.tif) == 0;
    EXPECT_EQ(row[0], host_big ? 0x1234 : 0x3412);
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok());
    EXPECT_TRUE(tf.big_endian);
    EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 0), Bytes({0x12, 0x34, 0xAB, 0xCD}));
}

TEST(Encoders, WholeTileWithCountMinusOne) {
    MemWriter w;
    PageLayout s;
    s.width = 20;
    s.length = 20;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_TILEWIDTH, 16));
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_TILELENGTH, 16));
    auto tile = Filled(256, 7);
    EXPECT_EQ(TIFFWriteEncodedTile(w.tif, 3, tile.data(), -1), 256);
    EXPECT_EQ(w.tif->tif_col, 16u);
    EXPECT_EQ(w.tif->tif_row, 16u);
    EXPECT_EQ(TIFFWriteTile(w.tif, tile.data(), 0, 0, 0, 0), 256);
    ReportCapture log;
    EXPECT_EQ(TIFFWriteEncodedTile(w.tif, 4, tile.data(), -1), -1);
    EXPECT_TRUE(log.HasError("TIFFWriteEncodedTile: Tile 4 out of range, max 4"));
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok());
    EXPECT_EQ(tf.ifds[0].find(TIFFTAG_TILEOFFSETS)->count, 4u);
    EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 3), tile);
    EXPECT_EQ(StripBytes(w.file.bytes, tf, 0, 0), tile);
}

namespace {

// A file that pretends to be large: writes are kept by offset, the end of the
// file can be moved anywhere without storing the bytes below it.
struct SparseFile {
    std::map<uint64_t, std::vector<uint8_t>> chunks;
    uint64_t size = 0;
    uint64_t pos = 0;

    static tmsize_t Read(thandle_t, void*, tmsize_t) { return -1; }
    static tmsize_t Write(thandle_t h, void* buf, tmsize_t n) {
        auto* f = static_cast<SparseFile*>(h);
        auto* p = static_cast<uint8_t*>(buf);
        f->chunks[f->pos].assign(p, p + n);
        f->pos += static_cast<uint64_t>(n);
        if (f->pos > f->size) f->size = f->pos;
        return n;
    }
    static uint64_t Seek(thandle_t h, uint64_t off, int whence) {
        auto* f = static_cast<SparseFile*>(h);
        f->pos = (whence == SEEK_END ? f->size : whence == SEEK_CUR ? f->pos : 0) + off;
        return f->pos;
    }
    static int Close(thandle_t) { return 0; }
    static uint64_t Size(thandle_t h) { return static_cast<SparseFile*>(h)->size; }
};

} // namespace

TEST(StripPlacement, ClassicFileStopsAt4GiBBigTiffGoesOn) {
    for (const char* mode : {"w", "w8"}) {
        SCOPED_TRACE(mode);
        SparseFile f;
        TIFFHandle* tif =
            TIFFClientOpen("big.tif", mode, &f, SparseFile::Read, SparseFile::Write,
                           SparseFile::Seek, SparseFile::Close, SparseFile::Size, nullptr, nullptr);
        ASSERT_NE(tif, nullptr);
        PageLayout s;
        s.width = 512;
        s.length = 1;
        ASSERT_TRUE(SetPageTags(tif, s));
        f.size = 0xFFFFFF00u; // the next strip would end beyond 4294967295
        ReportCapture log;
        auto row = RowBytes(s, 0, 0);
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), 1);
        const int rc = TIFFWriteDirectory(tif);
        if (std::string(mode) == "w") {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(log.HasError("TIFFAppendToStrip: Maximum TIFF file size exceeded"));
            EXPECT_EQ(f.size, 0xFFFFFF00u);
        } else {
            EXPECT_EQ(rc, 1) << testing::PrintToString(log.Errors());
            EXPECT_EQ(f.chunks[0xFFFFFF00u], row);
        }
        tif->tif_mode = O_RDONLY;
        TIFFCloseFile(tif);
    }
    // A directory that would end beyond 4294967295 is neither written nor
    // linked: the header is the only thing in the file.
    SparseFile f;
    TIFFHandle* tif =
        TIFFClientOpen("big.tif", "w", &f, SparseFile::Read, SparseFile::Write, SparseFile::Seek,
                       SparseFile::Close, SparseFile::Size, nullptr, nullptr);
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(SetPageTags(tif, PageLayout{}));
    f.size = 0xFFFFFFF0u;
    ReportCapture log;
    EXPECT_EQ(TIFFWriteDirectory(tif), 0);
    EXPECT_TRUE(log.HasError("TIFFWriteDirectorySec: Maximum TIFF file size exceeded"));
    EXPECT_EQ(f.chunks.size(), 1u);
    tif->tif_mode = O_RDONLY;
    TIFFCloseFile(tif);
}
