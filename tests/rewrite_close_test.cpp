// Flushing and closing, directories written again (checkpoints, rewrites),
// and single entries rewritten in place.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "mem_writer.h"
#include "page_writer.h"
#include "report_capture.h"
#include "tiff_inspect.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

// 10 pixels wide, 8 rows, 2 rows a strip: four strips, so tests can stop part way through a page.
PageLayout FourStrips() {
    PageLayout s;
    s.width = 10;
    s.length = 8;
    s.rows_per_strip = 2;
    return s;
}

// Writes rows from up to but not including to, stopping at the first failed scanline. This lets a
// test split one page's rows around another call.
bool WriteRowRange(TIFFHandle* tif, const PageLayout& s, uint32_t from, uint32_t to, int seed) {
    for (uint32_t row = from; row < to; row++) {
        auto r = RowBytes(s, row, seed);
        if (TIFFWriteScanline(tif, r.data(), row, 0) != 1) return false;
    }
    return true;
}

} // namespace

TEST(Close, EmptyHandleLeavesExactlyTheHeader) {
    struct Case {
        // "w" gives the classic little-endian header: II, 42, and a zero first-directory offset.
        // "wb8" gives a big-endian BigTIFF header: MM, 43, offset size 8, zero padding and an
        // 8-byte zero offset.
        const char* mode;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"w", {0x49, 0x49, 0x2A, 0, 0, 0, 0, 0}},
        {"wb8", {0x4D, 0x4D, 0, 0x2B, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        MemWriter w(c.mode);
        w.Close();
        EXPECT_EQ(w.file.bytes, c.bytes) << c.mode;
        EXPECT_TRUE(w.file.closed);
    }
}

TEST(Close, PageWithoutItsDirectoryGetsItOnClose) {
    MemWriter w;
    ASSERT_TRUE(WritePage(w.tif, FourStrips(), 0));
    // Page 2: rows written, directory never written.
    ASSERT_TRUE(SetPageTags(w.tif, FourStrips()));
    ASSERT_TRUE(WriteRows(w.tif, FourStrips(), 1));
    w.Close();
    // Page 1 of another file: tags only.
    MemWriter tags_only;
    // Default layout with tags set but no rows written: the close still writes a directory, with
    // the default width 8 and no strip entries.
    ASSERT_TRUE(SetPageTags(tags_only.tif, PageLayout{}));
    tags_only.Close();

    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    ASSERT_EQ(tf.ifds.size(), 2u);
    EXPECT_EQ(ImageBytes(w.file.bytes, tf, 1), PageBytes(FourStrips(), 1));
    TiffFile t2 = tags_only.Parse();
    ASSERT_TRUE(t2.ok()) << t2.error;
    ASSERT_EQ(t2.ifds.size(), 1u);
    EXPECT_EQ(t2.ifds[0].value(TIFFTAG_IMAGEWIDTH), 8u);
    EXPECT_EQ(t2.ifds[0].find(TIFFTAG_STRIPOFFSETS), nullptr); // no image data
}

TEST(Close, ReadOnlyHandleIsReleasedWithoutWritingOrSeeking) {
    MemWriter w;
    ASSERT_TRUE(SetPageTags(w.tif, PageLayout{}));
    ASSERT_TRUE(WriteRows(w.tif, PageLayout{}, 0));
    // Switching the mode to read-only makes the close skip the pending directory. The counters are
    // zeroed first so only the close's activity is counted.
    w.tif->tif_mode = O_RDONLY;
    w.file.writes = w.file.seeks = 0;
    w.Close();
    EXPECT_EQ(w.file.writes, 0);
    EXPECT_EQ(w.file.seeks, 0);
    EXPECT_TRUE(w.file.closed);
}

TEST(Checkpoint, RewrittenInPlaceOnlyWhileNothingFollows) {
    // Nothing written after the checkpoint: the directory keeps its place.
    {
        MemWriter w;
        const PageLayout s = FourStrips();
        ASSERT_TRUE(SetPageTags(w.tif, s));
        ASSERT_TRUE(WriteRows(w.tif, s, 0));
        // Flushing first puts every strip before the checkpointed directory, so nothing follows
        // it.
        ASSERT_EQ(TIFFFlushImageData(w.tif), 1);
        ASSERT_EQ(TIFFCheckpointDirectory(w.tif), 1);
        const uint64_t at = w.tif->tif_diroffset;
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        w.Close();
        TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok());
        ASSERT_EQ(tf.ifds.size(), 1u);
        // The final directory sits where the checkpoint put it.
        EXPECT_EQ(tf.ifds[0].offset, at);
        EXPECT_EQ(ImageBytes(w.file.bytes, tf, 0), PageBytes(s, 0));
    }
    // Strips written after the checkpoint lie behind it: the directory moves
    // to the end and its link follows, for the first page and a later one.
    MemWriter w;
    const PageLayout s = FourStrips();
    std::vector<uint64_t> old_offsets;
    for (int page = 0; page < 2; page++) {
        ASSERT_TRUE(SetPageTags(w.tif, s));
        // Rows 0 to 2 fill strip 0 and start strip 1.
        ASSERT_TRUE(WriteRowRange(w.tif, s, 0, 3, page)); // strip 0 flushed, strip 1 begun
        ASSERT_EQ(TIFFCheckpointDirectory(w.tif), 1);
        old_offsets.push_back(w.tif->tif_diroffset);
        const auto snapshot = w.file.bytes;
        // Rows 3 to 7 finish strips 1 to 3, which are written after the checkpointed directory.
        ASSERT_TRUE(WriteRowRange(w.tif, s, 3, 8, page));
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        // The old copy was not overwritten.
        EXPECT_TRUE(std::equal(snapshot.begin() + static_cast<long>(old_offsets.back()),
                               snapshot.end(),
                               w.file.bytes.begin() + static_cast<long>(old_offsets.back())));
    }
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    ASSERT_EQ(tf.ifds.size(), 2u);
    for (int page = 0; page < 2; page++) {
        // Each page's final directory lies beyond its checkpoint, and the chain still reaches both
        // pages in order.
        EXPECT_GT(tf.ifds[page].offset, old_offsets[page]);
        EXPECT_EQ(ImageBytes(w.file.bytes, tf, page), PageBytes(s, page));
    }
}

TEST(Checkpoint, OnlyStripsChangedArePatchedInPlaceOnClose) {
    MemWriter w;
    const PageLayout s = FourStrips();
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ASSERT_TRUE(WriteRowRange(w.tif, s, 0, 3, 4));
    ASSERT_EQ(TIFFCheckpointDirectory(w.tif), 1);
    const uint64_t at = w.tif->tif_diroffset;
    // As for a directory read from the file: nothing changed since.
    w.tif->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_DIRTYSTRIP);
    // Writing the remaining strips marks only the strip arrays dirty, not the directory.
    ASSERT_TRUE(WriteRowRange(w.tif, s, 3, 8, 4));
    EXPECT_EQ(w.tif->tif_flags & (TIFF_DIRTYDIR | TIFF_DIRTYSTRIP), TIFF_DIRTYSTRIP);
    // With only DIRTYSTRIP set, the close patches the strip entries of the existing directory
    // instead of writing a new one.
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    ASSERT_EQ(tf.ifds.size(), 1u);
    EXPECT_EQ(tf.ifds[0].offset, at); // patched, not written anew
    EXPECT_EQ(ImageBytes(w.file.bytes, tf, 0), PageBytes(s, 4));
}

TEST(Rewrite, DirectoryMovesToTheEndAndTheChainKeepsItsOrder) {
    // Each page is rewritten twice per pass: once with the previous link known, once with
    // tif_lastdiroff zeroed so the link must be found by walking the chain.
    for (bool search_chain : {false, true}) {
        SCOPED_TRACE(search_chain ? "link found by walking the chain" : "link recorded");
        MemWriter w;
        ASSERT_TRUE(SetPageTags(w.tif, PageLayout{}));
        ASSERT_TRUE(WriteRows(w.tif, PageLayout{}, 0));
        ASSERT_EQ(TIFFCheckpointDirectory(w.tif), 1);
        const uint64_t first_old = w.tif->tif_diroffset;
        const auto first_bytes = w.file.bytes;
        if (search_chain) w.tif->tif_lastdiroff = 0;
        // Rewriting the first directory moves it to the end, so the header's first-directory
        // offset must be updated.
        ASSERT_EQ(TIFFRewriteDirectory(w.tif), 1);

        ASSERT_TRUE(SetPageTags(w.tif, PageLayout{}));
        ASSERT_TRUE(WriteRows(w.tif, PageLayout{}, 1));
        ASSERT_EQ(TIFFCheckpointDirectory(w.tif), 1);
        if (search_chain) w.tif->tif_lastdiroff = 0;
        // The second page is rewritten after it is already linked from the first, so a link in the
        // middle of the chain is repointed.
        ASSERT_EQ(TIFFRewriteDirectory(w.tif), 1); // the middle of the chain, later
        ASSERT_TRUE(WritePage(w.tif, PageLayout{}, 2));
        w.Close();

        TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok()) << tf.error;
        ASSERT_EQ(tf.ifds.size(), 3u);
        EXPECT_GT(tf.first_ifd, first_old);
        for (int p = 0; p < 3; p++)
            EXPECT_EQ(ImageBytes(w.file.bytes, tf, p), PageBytes(PageLayout{}, p));
        // The old copy of the first directory stays as it was, unreferenced.
        EXPECT_TRUE(
            std::equal(first_bytes.begin() + 8, first_bytes.end(), w.file.bytes.begin() + 8));
    }
}

TEST(Rewrite, CheckpointedSubIfdIsRelinkedInItsSlot) {
    MemWriter w;
    ASSERT_TRUE(SetPageTags(w.tif, PageLayout{}));
    uint64_t slot = 0;
    // One SubIFD slot holding 0: the next directory written after this page fills that slot rather
    // than joining the main chain.
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_SUBIFD, 1, &slot));
    ASSERT_TRUE(WriteRows(w.tif, PageLayout{}, 0));
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    const PageLayout s = FourStrips();
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ASSERT_TRUE(WriteRowRange(w.tif, s, 0, 3, 7));
    ASSERT_EQ(TIFFCheckpointDirectory(w.tif), 1);
    // The checkpoint puts the sub-IFD at this offset; strips written afterwards force it to move.
    const uint64_t old = w.tif->tif_diroffset;
    ASSERT_TRUE(WriteRowRange(w.tif, s, 3, 8, 7));
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    ASSERT_TRUE(WritePage(w.tif, PageLayout{}, 8));
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    ASSERT_EQ(tf.ifds.size(), 2u);
    // The slot in page 0 now points past the old copy, so relinking followed the move.
    const uint64_t sub_off = tf.ifds[0].find(TIFFTAG_SUBIFD)->values[0];
    EXPECT_GT(sub_off, old);
    TiffIfd sub;
    std::string err;
    ASSERT_TRUE(ParseIfdAt(w.file.bytes, tf, sub_off, &sub, &err)) << err;
    // A copy holding only the sub-IFD lets ImageBytes read it as page 0.
    TiffFile one = tf;
    one.ifds = {sub};
    EXPECT_EQ(ImageBytes(w.file.bytes, one, 0), PageBytes(s, 7));
    // The page written after the sub-IFD is the second page of the main chain, seed 8.
    EXPECT_EQ(ImageBytes(w.file.bytes, tf, 1), PageBytes(PageLayout{}, 8));
}

TEST(ResetField, RewritesOneEntry) {
    for (const char* mode : {"w", "wb8"}) {
        SCOPED_TRACE(mode);
        MemWriter w(mode);
        const bool big = std::string(mode) == "wb8";
        const PageLayout s = FourStrips();
        ASSERT_TRUE(SetPageTags(w.tif, s));
        ASSERT_TRUE(WriteRows(w.tif, s, 0));
        ReportCapture log;
        uint64_t v[4] = {1, 2, 3, 4};
        // Before any checkpoint the directory has no place on disk, so the reset fails with 0.
        EXPECT_EQ(TIFFResetField(w.tif, 999, TIFF_LONG8, 1, v), 0);
        EXPECT_TRUE(log.HasError(
            "TIFFResetField: Attempt to reset field on directory not already on disk."));
        ASSERT_EQ(TIFFCheckpointDirectory(w.tif), 1);

        // Tag 999 is not in the written directory, so the reset fails and the report names the
        // file mem.tif.
        EXPECT_EQ(TIFFResetField(w.tif, 999, TIFF_LONG8, 1, v), 0);
        EXPECT_TRUE(log.HasError("TIFFResetField: mem.tif: Could not find tag 999."));

        // Same shape: values overwritten where they are, the file does not grow.
        const size_t size = w.file.bytes.size();
        // Four values for four strips match the entry's count, so they overwrite the old values in
        // place.
        uint64_t counts[4] = {20, 20, 20, 21};
        ASSERT_EQ(TIFFResetField(w.tif, TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG8, 4, counts), 1);
        EXPECT_EQ(w.file.bytes.size(), size);
        // Another count: the entry is rebuilt, its values go to the end.
        ASSERT_EQ(TIFFResetField(w.tif, TIFFTAG_ROWSPERSTRIP, TIFF_LONG8, 3, v), 1);
        EXPECT_EQ(w.file.bytes.size(), size + (big ? 24 : 12));
        uint64_t huge = uint64_t{1} << 32;
        // 2^32 does not fit a 32-bit LONG, so classic files refuse it with an error; BigTIFF takes
        // it.
        const int rc = TIFFResetField(w.tif, TIFFTAG_IMAGEWIDTH, TIFF_LONG8, 1, &huge);
        EXPECT_EQ(rc, big ? 1 : 0);
        EXPECT_EQ(log.HasError("Value exceeds 32bit range of output type."), !big);

        TiffFile tf = ParseTiff(w.file.bytes);
        ASSERT_TRUE(tf.ok()) << tf.error;
        const TiffIfd& d = tf.ifds[0];
        EXPECT_EQ(d.find(TIFFTAG_STRIPBYTECOUNTS)->values, (std::vector<uint64_t>{20, 20, 20, 21}));
        // LONG8 values are written as LONG in a classic file and kept as LONG8 in BigTIFF.
        EXPECT_EQ(d.find(TIFFTAG_STRIPBYTECOUNTS)->type, big ? TIFF_LONG8 : TIFF_LONG);
        EXPECT_EQ(d.find(TIFFTAG_ROWSPERSTRIP)->values, (std::vector<uint64_t>{1, 2, 3}));
        // The rebuilt entry points at the old end of file, where its appended values went.
        EXPECT_EQ(d.find(TIFFTAG_ROWSPERSTRIP)->value_or_offset, size);
        // Marked read-only so a later close writes and seeks nothing, as shown for read-only
        // handles above.
        w.tif->tif_mode = O_RDONLY;
    }
}
