// The raw buffer given up by every path that drops it: nothing of it may be
// left behind for a later read or write to use, and a buffer the caller
// handed over is never freed by the library.
#include <gtest/gtest.h>

#include <vector>

#include "mem_writer.h"
#include "page_writer.h"
#include "report_capture.h"
#include "tiff_inspect.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

void ExpectNoRawBuffer(const TIFFHandle* tif) {
    EXPECT_EQ(tif->tif_rawbuf, nullptr);
    EXPECT_EQ(tif->tif_rawbufsize, 0);
    EXPECT_EQ(tif->tif_rawpos, nullptr);
    EXPECT_EQ(tif->tif_rawcount, 0);
    EXPECT_EQ(tif->tif_rawbufoffset, 0);
    EXPECT_EQ(tif->tif_rawbufloaded, 0);
    EXPECT_EQ(tif->tif_rawaheadoffset, 0u);
    EXPECT_EQ(tif->tif_rawaheadcount, 0);
    // The next buffer is the library's own.
    EXPECT_NE(tif->tif_flags & TIFF_MYBUFFER, 0u);
}

PageLayout Layout() {
    PageLayout s;
    s.width = 16;
    s.length = 6;
    s.rows_per_strip = 4;
    return s;
}

TEST(RawBuffer, EveryReleaseLeavesNothingBehindAndTheHandleGoesOn) {
    struct Case {
        const char* name;
        // Brings the handle to the release; returns the seeds of the pages
        // the file holds afterwards.
        std::vector<int> (*release)(MemWriter& w);
    };
    const Case cases[] = {
        {"directory written",
         [](MemWriter& w) {
             EXPECT_TRUE(WritePage(w.tif, Layout(), 1));
             return std::vector<int>{1};
         }},
        {"directory written from a buffer the caller owns",
         [](MemWriter& w) {
             static std::vector<uint8_t> mine(4096);
             EXPECT_TRUE(SetPageTags(w.tif, Layout()));
             EXPECT_EQ(TIFFWriteBufferSetup(w.tif, mine.data(), static_cast<tmsize_t>(mine.size())),
                       1);
             EXPECT_TRUE(WriteRows(w.tif, Layout(), 1));
             EXPECT_EQ(TIFFWriteDirectory(w.tif), 1);
             return std::vector<int>{1};
         }},
        {"page given up after a failed write",
         [](MemWriter& w) {
             EXPECT_TRUE(SetPageTags(w.tif, Layout()));
             EXPECT_TRUE(WriteRows(w.tif, Layout(), 1)); // the last strip is still held
             w.file.fail_writes_after = w.file.written;
             ReportCapture refused;
             EXPECT_EQ(TIFFWriteDirectory(w.tif), 0);
             EXPECT_FALSE(refused.Errors().empty());
             w.file.fail_writes_after = -1;
             return std::vector<int>{};
         }},
        {"directory unlinked while a strip of another is loaded",
         [](MemWriter& w) {
             EXPECT_TRUE(WritePage(w.tif, Layout(), 1));
             EXPECT_TRUE(WritePage(w.tif, Layout(), 2));
             EXPECT_EQ(TIFFSetDirectory(w.tif, 0), 1);
             std::vector<uint8_t> row(16);
             EXPECT_EQ(TIFFReadScanline(w.tif, row.data(), 1, 0), 1);
             EXPECT_NE(w.tif->tif_rawpos, nullptr); // points into the loaded strip
             EXPECT_EQ(TIFFUnlinkDirectory(w.tif, 2), 1);
             return std::vector<int>{1};
         }},
        {"directory unlinked while a buffer the caller owns holds a strip",
         [](MemWriter& w) {
             EXPECT_TRUE(WritePage(w.tif, Layout(), 1));
             EXPECT_TRUE(WritePage(w.tif, Layout(), 2));
             EXPECT_EQ(TIFFSetDirectory(w.tif, 1), 1);
             static std::vector<uint8_t> mine(4096);
             EXPECT_EQ(TIFFReadBufferSetup(w.tif, mine.data(), static_cast<tmsize_t>(mine.size())),
                       1);
             std::vector<uint8_t> row(16);
             EXPECT_EQ(TIFFReadScanline(w.tif, row.data(), 0, 0), 1);
             EXPECT_EQ(w.tif->tif_rawbuf, mine.data());
             EXPECT_EQ(TIFFUnlinkDirectory(w.tif, 1), 1);
             return std::vector<int>{2};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemWriter w;
        std::vector<int> seeds = c.release(w);
        ExpectNoRawBuffer(w.tif);
        // Another page is written and everything reads back.
        ReportCapture log;
        ASSERT_TRUE(WritePage(w.tif, Layout(), 7));
        w.Close();
        EXPECT_TRUE(log.Errors().empty()) << testing::PrintToString(log.Errors());
        seeds.push_back(7);
        const TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok()) << tf.error;
        ASSERT_EQ(tf.ifds.size(), seeds.size());
        for (size_t i = 0; i < seeds.size(); ++i)
            EXPECT_EQ(ImageBytes(w.file.bytes, tf, i), PageBytes(Layout(), seeds[i]))
                << "page " << i;
    }
}

} // namespace
