// Write failures name the system's reason once, where the system gave one;
// allocation failures name what they were for, in plain words.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "tiff_inspect.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

// An in-memory file whose writes fail as a full disk does: with errno set.
tmsize_t FullDiskWrite(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    if (f->fail_writes_after >= 0 && f->written + n > f->fail_writes_after) {
        errno = ENOSPC;
        return -1;
    }
    return MemWrite(h, buf, n);
}

TIFFHandle* OpenFailing(MemFile* f, bool with_errno) {
    return TIFFClientOpen("disk.tif", "w", f, MemRead, with_errno ? FullDiskWrite : MemWrite,
                          MemSeek, MemClose, MemSize, nullptr, nullptr);
}

void SetGrayPage(TIFFHandle* tif, uint32_t width, uint32_t height, uint32_t rps) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
}

size_t Count(const std::vector<std::string>& lines, const std::string& fragment) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(fragment) != std::string::npos;
    }));
}

} // namespace

// A strip write the system refuses says why, once; a client procedure that
// only comes up short gives the message without a reason it does not have.
TEST(WriteFailureMessagesTest, StripWriteNamesTheReason) {
    for (bool with_errno : {true, false}) {
        SCOPED_TRACE(with_errno ? "errno set" : "short write");
        MemFile f;
        f.fail_writes_after = 8 + 3 * 64; // the header and three strips
        ReportCapture cap;
        TIFFHandle* tif = OpenFailing(&f, with_errno);
        ASSERT_NE(tif, nullptr);
        SetGrayPage(tif, 64, 10, 1);
        std::vector<uint8_t> row(64, 0x5a);
        int failed_at = -1;
        for (uint32_t r = 0; r < 10 && failed_at < 0; ++r)
            if (TIFFWriteScanline(tif, row.data(), r, 0) < 0) failed_at = int(r);
        // The small strips are gathered and written together with the last.
        EXPECT_EQ(failed_at, 9);
        const std::vector<std::string> errors = cap.Errors();
        ASSERT_FALSE(errors.empty());
        const std::string want = with_errno
                                     ? "TIFFAppendToStrip: Write error at scanline 9: No space "
                                       "left on device"
                                     : "TIFFAppendToStrip: Write error at scanline 9";
        EXPECT_EQ(errors.front(), want);
        EXPECT_EQ(Count(errors, "No space left on device"), with_errno ? 1u : 0u);
        TIFFCloseFile(tif);
    }
}

// Strips gathered for one write that fails are described by no entry: the
// failure is reported by the call that made the write, and a directory
// written afterwards claims none of the lost bytes.
TEST(WriteFailureMessagesTest, GatheredStripsLostInAFailedWriteAreNotDescribed) {
    struct Case {
        const char* what;
        bool last_strip_last; // strips written in order, so the last one writes them all
    };
    for (const Case& c : {Case{"in order", true}, Case{"last strip first", false}}) {
        SCOPED_TRACE(c.what);
        MemFile f;
        f.fail_writes_after = 8 + 400; // room for the directory, not for ten strips
        ReportCapture cap;
        TIFFHandle* tif = OpenFailing(&f, true);
        ASSERT_NE(tif, nullptr);
        SetGrayPage(tif, 64, 10, 1);
        std::vector<uint8_t> row(64, 0x5a);
        if (!c.last_strip_last) { // the last strip is written first, alone
            ASSERT_EQ(TIFFWriteEncodedStrip(tif, 9, row.data(), 64), 64);
        }
        int failures = 0;
        for (uint32_t s = 0; s < (c.last_strip_last ? 10u : 9u); ++s)
            failures += TIFFWriteEncodedStrip(tif, s, row.data(), 64) < 0;
        // In order the last strip's write fails; otherwise nothing has
        // tried the disk yet, and the directory is where it fails.
        EXPECT_EQ(failures, c.last_strip_last ? 1 : 0);
        const int dir = TIFFWriteDirectory(tif);
        EXPECT_EQ(dir, 0);
        EXPECT_EQ(Count(cap.Errors(), "No space left on device"), 1u);
        TIFFCloseFile(tif);

        // Whatever directory the file holds describes only bytes that
        // reached it: the lost strips have no entry left.
        const TiffFile tf = ParseTiff(f.bytes);
        ASSERT_TRUE(tf.ok()) << tf.error;
        size_t described = 0;
        for (const auto& ifd : tf.ifds) {
            const TiffEntry* counts = ifd.find(TIFFTAG_STRIPBYTECOUNTS);
            ASSERT_NE(counts, nullptr);
            for (uint64_t v : counts->values) described += v;
        }
        EXPECT_EQ(described, 0u);
    }
}

// Strips that reached the file before a gathered write failed keep their
// place, and the page is cut to the rows they hold, with the usual warning.
TEST(WriteFailureMessagesTest, PageIsCutWhereGatheredStripsWereLost) {
    MemFile f;
    ReportCapture cap;
    TIFFHandle* tif = OpenFailing(&f, true);
    ASSERT_NE(tif, nullptr);
    SetGrayPage(tif, 64, 10, 1);
    const std::vector<uint8_t> row(64, 0x5a);
    for (uint32_t s = 0; s < 5; ++s)
        ASSERT_EQ(TIFFWriteEncodedStrip(tif, s, const_cast<uint8_t*>(row.data()), 64), 64);
    ASSERT_EQ(TIFFFlushImageData(tif), 1); // strips 0..4 reach the file
    f.fail_writes_after = f.written;       // and nothing more fits
    int failures = 0;
    for (uint32_t s = 5; s < 10; ++s)
        failures += TIFFWriteEncodedStrip(tif, s, const_cast<uint8_t*>(row.data()), 64) < 0;
    EXPECT_EQ(failures, 1);   // the last strip's call writes the gathered five
    f.fail_writes_after = -1; // room again for the directory
    EXPECT_EQ(TIFFWriteDirectory(tif), 1);
    EXPECT_EQ(Count(cap.Warnings(), "Only 5 of 10 rows were written; ImageLength lowered to 5"),
              1u);
    TIFFCloseFile(tif);

    const TiffFile tf = ParseTiff(f.bytes);
    ASSERT_TRUE(tf.ok()) << tf.error;
    ASSERT_EQ(tf.ifds.size(), 1u);
    EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGELENGTH), 5u);
    const TiffEntry* offsets = tf.ifds[0].find(TIFFTAG_STRIPOFFSETS);
    const TiffEntry* counts = tf.ifds[0].find(TIFFTAG_STRIPBYTECOUNTS);
    ASSERT_NE(offsets, nullptr);
    ASSERT_NE(counts, nullptr);
    ASSERT_EQ(counts->values.size(), 5u);
    for (size_t k = 0; k < 5; ++k) {
        ASSERT_EQ(counts->values[k], 64u) << k;
        EXPECT_EQ(std::vector<uint8_t>(f.bytes.begin() + long(offsets->values[k]),
                                       f.bytes.begin() + long(offsets->values[k]) + 64),
                  row)
            << k;
    }
}

// The header and the directory say why too.
TEST(WriteFailureMessagesTest, HeaderAndDirectoryNameTheReason) {
    {
        ReportCapture cap;
        EXPECT_EQ(TIFFOpen("/dev/full", "w"), nullptr);
        ASSERT_FALSE(cap.Errors().empty());
        EXPECT_EQ(cap.Errors().front(),
                  "/dev/full: Error writing TIFF header: No space left on device");
    }
    MemFile f;
    ReportCapture cap;
    TIFFHandle* tif = OpenFailing(&f, true);
    ASSERT_NE(tif, nullptr);
    SetGrayPage(tif, 4, 2, 2);
    std::vector<uint8_t> row(4, 1);
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), 1);
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), 1, 0), 1);
    f.fail_writes_after = f.written + 8; // the strip fits, the directory does not
    EXPECT_EQ(TIFFWriteDirectory(tif), 0);
    const std::vector<std::string> errors = cap.Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), "TIFFWriteDirectorySec: IO error writing directory: No space left "
                              "on device");
    EXPECT_EQ(Count(errors, "No space left on device"), 1u);
    TIFFCloseFile(tif);
}

// Rewriting a directory link on a full disk names the reason too.
TEST(WriteFailureMessagesTest, DirectoryLinkNamesTheReason) {
    MemFile f;
    {
        TIFFHandle* tif = OpenFailing(&f, true);
        ASSERT_NE(tif, nullptr);
        std::vector<uint8_t> row(4, 1);
        for (int page = 0; page < 2; ++page) {
            SetGrayPage(tif, 4, 1, 1);
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), 1);
            ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        }
        TIFFCloseFile(tif);
    }
    MemFile full;
    full.bytes = f.bytes;
    full.fail_writes_after = 0; // nothing more fits
    ReportCapture cap;
    TIFFHandle* tif = TIFFClientOpen("disk.tif", "a", &full, MemRead, FullDiskWrite, MemSeek,
                                     MemClose, MemSize, nullptr, nullptr);
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFUnlinkDirectory(tif, 2), 0);
    EXPECT_EQ(cap.Errors(), std::vector<std::string>{"TIFFUnlinkDirectory: Error writing directory "
                                                     "link: No space left on device"});
    TIFFCloseFile(tif);
    EXPECT_EQ(full.bytes, f.bytes);
}

// Allocation failures read "memory for strip offsets array", never "for for".
TEST(WriteFailureMessagesTest, AllocationMessageNamesWhatItWasFor) {
    MemFile f;
    ReportCapture cap;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    // Four billion one-row strips: arrays for all of them cannot be had.
    SetGrayPage(tif, 4, 0xFFFFFFFEu, 1);
    std::vector<uint8_t> row(4, 1);
    const int written = TIFFWriteScanline(tif, row.data(), 0, 0);
    const std::vector<std::string> errors = cap.Errors();
    EXPECT_EQ(Count(errors, "for for"), 0u) << ::testing::PrintToString(errors);
    // Arrays that grow with the strips written need no such allocation.
    if (written < 0) {
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), "mem.tif: Failed to allocate memory for strip offsets array "
                                  "(4294967294 elements of 8 bytes each)");
    }
    TIFFCloseFile(tif);
}

// A page whose writing failed is given up by TIFFWriteDirectory: the next
// page starts on a fresh directory (its tags are accepted, nothing of the
// broken page is retried), and the pages before and after it read back.
TEST(WriteFailureMessagesTest, FailedPageIsDroppedAndTheNextStartsClean) {
    MemFile f;
    ReportCapture cap;
    TIFFHandle* tif = OpenFailing(&f, true);
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> row(64, 0x11);
    auto page = [&](uint32_t height, uint8_t value) {
        SetGrayPage(tif, 64, height, 2);
        std::fill(row.begin(), row.end(), value);
        for (uint32_t r = 0; r < height; ++r)
            if (TIFFWriteScanline(tif, row.data(), r, 0) < 0) return false;
        return true;
    };
    ASSERT_TRUE(page(4, 0x11));
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    f.fail_writes_after = f.written + 100; // the disk fills during the second page
    EXPECT_FALSE(page(8, 0x22));
    EXPECT_EQ(TIFFWriteDirectory(tif), 0);
    f.fail_writes_after = -1; // room again
    cap.Clear();
    ASSERT_TRUE(page(2, 0x33));
    EXPECT_TRUE(cap.Errors().empty()) << cap.Errors().front();
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFCloseFile(tif);
    EXPECT_TRUE(cap.Errors().empty()) << cap.Errors().front();

    const TiffFile tf = ParseTiff(f.bytes);
    ASSERT_TRUE(tf.ok()) << tf.error;
    ASSERT_EQ(tf.ifds.size(), 2u);
    EXPECT_EQ(tf.ifds[0].value(257), 4u);
    EXPECT_EQ(tf.ifds[1].value(257), 2u);
    EXPECT_EQ(ImageBytes(f.bytes, tf, 0), std::vector<uint8_t>(4 * 64, 0x11));
    EXPECT_EQ(ImageBytes(f.bytes, tf, 1), std::vector<uint8_t>(2 * 64, 0x33));
}
