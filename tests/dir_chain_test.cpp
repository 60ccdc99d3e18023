// Walking and editing the chain of directories in a file: stepping over one
// directory (from the file and from mapped contents), counting, unlinking,
// and stopping on chains that loop or end in the middle of a directory.
// The files are built here, in both byte orders and both header forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_capture.h"
#include "scoped_handle.h"
#include "tif_internal.h"
#include "tiff_inspect.h"

using testsupport::ReportCapture;
using testsupport::ScopedHandle;

namespace {

// Picks the byte order and the header form (classic or BigTIFF) of a built file.
struct Layout {
    bool big_endian = false;
    bool bigtiff = false;
};

// Short label such as "MM BigTIFF" for failure messages.
std::string Describe(const Layout& l) {
    return std::string(l.big_endian ? "MM" : "II") + (l.bigtiff ? " BigTIFF" : " classic");
}

// Writes the low `width` bytes of v at offset `at`, growing the buffer if needed; for example v =
// 0x1234 with width 2 is written as 12 34 big-endian and 34 12 little-endian.
void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, int width, bool big_endian) {
    if (b.size() < at + width) b.resize(at + width);
    for (int i = 0; i < width; i++) {
        const int shift = 8 * (big_endian ? width - 1 - i : i);
        b[at + i] = static_cast<uint8_t>(v >> shift);
    }
}

// Inverse of Put; it does not grow the buffer, so at + width must lie within b.
uint64_t Get(const std::vector<uint8_t>& b, size_t at, int width, bool big_endian) {
    uint64_t v = 0;
    for (int i = 0; i < width; i++) {
        const int shift = 8 * (big_endian ? width - 1 - i : i);
        v |= static_cast<uint64_t>(b[at + i]) << shift;
    }
    return v;
}

// A file whose directories hold the given numbers of (dummy) entries, one
// after the other behind the header.  loop_to >= 0 makes the last directory
// link back to that directory instead of ending the chain.
struct Chain {
    Layout layout;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> dirs;  // offset of each directory
    std::vector<uint64_t> links; // file offset of each directory's link

    // Classic uses a 2-byte entry count and 4-byte links; BigTIFF uses 8 bytes for both, and its
    // header link sits at offset 8 instead of 4.
    int CountSize() const { return layout.bigtiff ? 8 : 2; }
    int LinkSize() const { return layout.bigtiff ? 8 : 4; }
    uint64_t HeaderLink() const { return layout.bigtiff ? 8 : 4; }
    uint64_t LinkAt(uint64_t pos) const { return Get(bytes, pos, LinkSize(), layout.big_endian); }
};

// Each directory is laid out as its count, then n entries of 12 or 20 bytes, then its link.
// Classic {1, 0, 5}: directory 0 at 8 with its link at 8+2+12 = 22, directory 1 at 26 with its
// link at 28, directory 2 at 32 with its link at 32+2+60 = 94, and the file is 98 bytes long.
Chain BuildChain(Layout l, const std::vector<int>& entries, int loop_to = -1) {
    Chain c;
    c.layout = l;
    const bool be = l.big_endian;
    auto& b = c.bytes;
    // Byte-order mark "II" or "MM", then the version: 42 for classic, 43 for BigTIFF.
    b = {static_cast<uint8_t>(be ? 'M' : 'I'), static_cast<uint8_t>(be ? 'M' : 'I')};
    Put(b, 2, l.bigtiff ? 43 : 42, 2, be);
    if (l.bigtiff) {
        // The BigTIFF header continues with the offset size, 8, and a zero word, which together
        // make a 16-byte header.
        Put(b, 4, 8, 2, be);
        Put(b, 6, 0, 2, be);
    }
    const size_t header = l.bigtiff ? 16 : 8;
    const int entrysize = l.bigtiff ? 20 : 12;
    uint64_t off = header;
    for (int n : entries) {
        c.dirs.push_back(off);
        c.links.push_back(off + c.CountSize() + static_cast<uint64_t>(n) * entrysize);
        off = c.links.back() + c.LinkSize();
    }
    b.resize(off, 0xEE); // entry bytes are never looked at
    // The header link points at the first directory, or holds 0 when there are none, which makes
    // an empty chain.
    Put(b, c.HeaderLink(), c.dirs.empty() ? 0 : c.dirs[0], c.LinkSize(), be);
    for (size_t i = 0; i < entries.size(); i++) {
        Put(b, c.dirs[i], entries[i], c.CountSize(), be);
        uint64_t next = i + 1 < entries.size() ? c.dirs[i + 1] : 0;
        // loop_to replaces the terminating 0 of the last directory with a link back into the
        // chain.
        if (i + 1 == entries.size() && loop_to >= 0) next = c.dirs[loop_to];
        Put(b, c.links[i], next, c.LinkSize(), be);
    }
    return c;
}

// Lets the handle read the file as mapped contents (the in-memory file
// stands in for a mapping).
void MapContents(ScopedHandle& h) {
    // Points the map base into h.file.bytes, so it stays valid only while that vector is not
    // reallocated; tests clear the flag again before the handle ends.
    h->tif_flags |= TIFF_MAPPED;
    h->tif_mapbase = h.file.bytes.data();
    h->tif_size = static_cast<tmsize_t>(h.file.bytes.size());
}

const Layout kLayouts[] = {{false, false}, {true, false}, {false, true}, {true, true}};

TEST(DirChain, CountsDirectoriesInEveryLayout) {
    for (const Layout& l : kLayouts) {
        // A directory with zero entries still counts, so {1, 0, 5} gives three.
        const Chain c = BuildChain(l, {1, 0, 5});
        ScopedHandle h("a", c.bytes);
        ASSERT_NE(h.tif, nullptr) << Describe(l);
        ReportCapture log;
        EXPECT_EQ(TIFFNumberOfDirectories(h.tif), 3) << Describe(l);
        EXPECT_TRUE(log.reports().empty()) << Describe(l);

        // A header link of 0 counts as no directories at all.
        const Chain empty = BuildChain(l, {});
        ScopedHandle e("a", empty.bytes);
        ASSERT_NE(e.tif, nullptr);
        EXPECT_EQ(TIFFNumberOfDirectories(e.tif), 0) << Describe(l);
    }
}

TEST(DirChain, StepsOverOneDirectoryFromFileAndFromMap) {
    for (const Layout& l : kLayouts) {
        const Chain c = BuildChain(l, {2, 3});
        ScopedHandle h("a", c.bytes);
        ASSERT_NE(h.tif, nullptr);
        // The same handle is stepped first by reading the file, then through the mapped contents.
        for (bool mapped : {false, true}) {
            if (mapped) MapContents(h);
            // off is both input and output: it starts at the first directory and receives the next
            // one, while linkpos receives the file offset the link was read from.
            uint64_t off = c.dirs[0], linkpos = 0;
            ASSERT_EQ(TIFFAdvanceDirectory(h.tif, &off, &linkpos), 1) << Describe(l);
            EXPECT_EQ(off, c.dirs[1]) << Describe(l) << " mapped " << mapped;
            EXPECT_EQ(linkpos, c.links[0]) << Describe(l) << " mapped " << mapped;
            // linkpos may be null; the second step reads the final link and returns 1 with off =
            // 0.
            ASSERT_EQ(TIFFAdvanceDirectory(h.tif, &off, nullptr), 1);
            EXPECT_EQ(off, 0u);
        }
        h->tif_flags &= ~TIFF_MAPPED;
        h->tif_mapbase = nullptr;
    }
}

TEST(DirChain, ReportsDirectoriesCutShort) {
    struct Case {
        bool bigtiff;
        bool mapped;
        uint64_t cut;  // file size after cutting (0: no cut)
        uint64_t from; // offset to step from (0: first directory)
        std::string error;
    };
    // One directory with two entries: classic has it at 8 with its link at 8+2+24 = 34, and
    // BigTIFF has it at 16 with its link at 16+8+40 = 64.
    const Chain classic = BuildChain({false, false}, {2});
    const Chain big = BuildChain({false, true}, {2});
    const std::string head = "TIFFAdvanceDirectory: ";
    const std::string count = head + "mem.tif: Error fetching directory count";
    const std::string link = head + "mem.tif: Error fetching directory link";
    // Unlike the other two messages, the sanity-check message carries no file name.
    const std::string entries = head + "Sanity check on directory count failed, this is probably "
                                       "not a valid IFD offset";
    // Read or mapped, a step gives the same message for the same cut.
    // clang-format off
    const Case cases[] = {
        {false, false, 0,                    4096,           count},
        {false, false, classic.dirs[0] + 1,  0,              count},
        {false, false, classic.links[0] - 1, 0,              entries},
        {false, false, classic.links[0] + 2, 0,              link},
        {false, true,  0,                    4096,           count},
        {false, true,  classic.dirs[0] + 1,  0,              count},
        {false, true,  classic.links[0] - 1, 0,              entries},
        {false, true,  classic.links[0] + 3, 0,              link},
        {true,  false, big.links[0] - 19,    0,              entries},
        {true,  false, big.links[0] + 7,     0,              link},
        {true,  true,  big.links[0] + 7,     0,              link},
        {true,  true,  0,                    UINT64_MAX - 2, count},
    };
    // clang-format on
    for (const Case& k : cases) {
        // A copy, so resizing it leaves the shared chains intact for later cases.
        Chain c = k.bigtiff ? big : classic;
        if (k.cut) c.bytes.resize(k.cut);
        ScopedHandle h("a", c.bytes);
        ASSERT_NE(h.tif, nullptr);
        if (k.mapped) MapContents(h);
        ReportCapture log;
        // A zero `from` means the first directory.
        uint64_t off = k.from ? k.from : c.dirs[0];
        EXPECT_EQ(TIFFAdvanceDirectory(h.tif, &off, nullptr), 0) << k.error;
        ASSERT_EQ(log.Errors().size(), 1u) << k.error;
        EXPECT_EQ(log.Errors()[0], k.error) << "cut " << k.cut << " mapped " << k.mapped;
        h->tif_flags &= ~TIFF_MAPPED;
    }
}

// Any entry count is taken while its entries are in the file (BigTIFF has no
// 16-bit limit); cut one entry short, the same directory is refused.
TEST(DirChain, EntryCountsAreTakenWhileTheFileHoldsTheEntries) {
    const std::string refusal = "Sanity check on directory count failed, this is probably not "
                                "a valid IFD offset";
    for (const Layout& l : kLayouts) {
        // Classic counts are 16 bits, so 65535 entries is the most it can hold; BigTIFF goes past
        // that with 70000.
        const int most = l.bigtiff ? 70000 : 65535;
        const Chain whole = BuildChain(l, {most});
        for (bool cut : {false, true}) {
            std::vector<uint8_t> bytes = whole.bytes;
            // Dropping one entry size from the end removes the link and part of the last entry,
            // leaving the file 8 (classic) or 12 (BigTIFF) bytes short of the end of the entries.
            if (cut) bytes.resize(bytes.size() - (l.bigtiff ? 20 : 12));
            for (bool mapped : {false, true}) {
                SCOPED_TRACE(Describe(l) + (cut ? " cut" : "") + (mapped ? " mapped" : ""));
                ScopedHandle h("a", bytes);
                ASSERT_NE(h.tif, nullptr);
                if (mapped) MapContents(h);
                ReportCapture log;
                uint64_t off = whole.dirs[0], linkpos = 0;
                EXPECT_EQ(TIFFAdvanceDirectory(h.tif, &off, &linkpos), cut ? 0 : 1);
                // Counting hits the same refusal, so the cut file reports no directories and logs
                // a second error.
                EXPECT_EQ(TIFFNumberOfDirectories(h.tif), cut ? 0 : 1);
                if (cut) {
                    EXPECT_EQ(log.Errors(),
                              (std::vector<std::string>{"TIFFAdvanceDirectory: " + refusal,
                                                        "TIFFNumberOfDirectories: " + refusal}));
                } else {
                    EXPECT_EQ(off, 0u);
                    EXPECT_EQ(linkpos, whole.links[0]);
                    EXPECT_TRUE(log.reports().empty());
                }
                h->tif_flags &= ~TIFF_MAPPED;
                h->tif_mapbase = nullptr;
            }
        }
    }
}

TEST(DirChain, CountingStopsOnLoopsAndBrokenLinks) {
    struct Case {
        std::vector<int> entries;
        int loop_to;
        uint16_t count;
        std::string error;
    };
    // Built only for its offsets, so the expected message can name directory 1's offset; {} means
    // little-endian classic.
    const Chain probe = BuildChain({}, {1, 2, 3});
    // Three directories with the last linking back to the second are counted as 3 before the loop
    // is reported; a single directory linking to itself loops back to offset 8, the classic header
    // size.
    const Case cases[] = {
        {{1, 2, 3},
         1,
         3,
         "TIFFNumberOfDirectories: mem.tif: Directory chain loops back to offset " +
             std::to_string(probe.dirs[1])},
        {{4}, 0, 1, "TIFFNumberOfDirectories: mem.tif: Directory chain loops back to offset 8"},
    };
    for (const Case& k : cases) {
        const Chain c = BuildChain({}, k.entries, k.loop_to);
        ScopedHandle h("a", c.bytes);
        ASSERT_NE(h.tif, nullptr);
        ReportCapture log;
        EXPECT_EQ(TIFFNumberOfDirectories(h.tif), k.count);
        ASSERT_EQ(log.Errors().size(), 1u);
        EXPECT_EQ(log.Errors()[0], k.error);
    }
    // A link into nowhere ends the count after the directories that exist.
    Chain broken = BuildChain({}, {1, 1});
    // The second directory's link now points at 1 << 20, far past the end of the file, written as
    // 4 little-endian bytes to match the classic layout.
    Put(broken.bytes, broken.links[1], 1u << 20, 4, false);
    ScopedHandle h("a", broken.bytes);
    ReportCapture log;
    EXPECT_EQ(TIFFNumberOfDirectories(h.tif), 2);
    EXPECT_TRUE(log.HasError("Error fetching directory count"));
}

TEST(DirChain, UnlinksMiddleAndFirstDirectory) {
    for (const Layout& l : kLayouts) {
        const Chain c = BuildChain(l, {1, 2, 3});
        ScopedHandle h("a", c.bytes);
        ASSERT_NE(h.tif, nullptr);
        ReportCapture log;
        // State of a page being written, which the unlink discards.
        ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGEWIDTH, 5u), 1);
        h->tif_rawbuf = static_cast<uint8_t*>(_TIFFAlloc(64));
        h->tif_flags |= TIFF_MYBUFFER | TIFF_BUFFERSETUP | TIFF_BEENWRITING;
        h->tif_diroffset = 999;

        // Directories are numbered from 1, so 2 is the middle one; afterwards the first
        // directory's link skips straight to the third.
        ASSERT_EQ(TIFFUnlinkDirectory(h.tif, 2), 1) << Describe(l);
        // Copies the offsets and layout of c, but reads the bytes the handle has rewritten.
        Chain now = c;
        now.bytes = h.file.bytes;
        EXPECT_EQ(now.LinkAt(c.links[0]), c.dirs[2]) << Describe(l);
        EXPECT_EQ(h->tif_rawbuf, nullptr);
        EXPECT_EQ(h->tif_flags & (TIFF_BUFFERSETUP | TIFF_BEENWRITING | TIFF_DIRTYDIR), 0u);
        EXPECT_FALSE(TIFFFieldSet(h.tif, FIELD_IMAGEDIMENSIONS));
        // Compression stays set because the directory is reset to defaults, not emptied.
        EXPECT_TRUE(TIFFFieldSet(h.tif, FIELD_COMPRESSION));
        EXPECT_EQ(TIFFCurrentDirOffset(h.tif), 0u);
        EXPECT_EQ(TIFFLastDirectory(h.tif), 1);
        // The row position is reset to 0xFFFFFFFF rather than 0.
        EXPECT_EQ(h->tif_row, 0xFFFFFFFFu);
        EXPECT_EQ(TIFFNumberOfDirectories(h.tif), 2);

        // The first one: the header link changes, in the file and in the handle.
        ASSERT_EQ(TIFFUnlinkDirectory(h.tif, 1), 1) << Describe(l);
        now.bytes = h.file.bytes;
        EXPECT_EQ(now.LinkAt(c.HeaderLink()), c.dirs[2]) << Describe(l);
        const uint64_t first =
            l.bigtiff ? h->tif_header.big.tiff_diroff : h->tif_header.classic.tiff_diroff;
        EXPECT_EQ(first, c.dirs[2]);
        EXPECT_EQ(TIFFNumberOfDirectories(h.tif), 1);
        EXPECT_TRUE(log.reports().empty()) << Describe(l);
    }
}

TEST(DirChain, UnlinkRefusals) {
    // Big-endian classic file with two directories.
    const Chain two = BuildChain({true, false}, {1, 1});
    struct Case {
        const Chain* chain;
        const char* mode;
        uint16_t dirn;
        int64_t fail_writes_after;
        std::string error;
    };
    // The second directory links back to the first at offset 8, so looking for directory 5 walks
    // into the loop.
    const Chain loop = BuildChain({}, {1, 1}, 0);
    const Case cases[] = {
        {&two, "a", 3, -1, "TIFFUnlinkDirectory: Directory 3 does not exist"},
        {&two, "a", 0, -1, "TIFFUnlinkDirectory: Directory 0 does not exist"},
        {&two, "rh", 1, -1, "TIFFUnlinkDirectory: Can not unlink directory in read-only file"},
        {&two, "a", 2, 0, "TIFFUnlinkDirectory: Error writing directory link"},
        {&loop, "a", 5, -1, "TIFFUnlinkDirectory: mem.tif: Directory chain loops back to offset 8"},
    };
    for (const Case& k : cases) {
        ScopedHandle h(k.mode, k.chain->bytes);
        ASSERT_NE(h.tif, nullptr) << k.error;
        h.file.fail_writes_after = k.fail_writes_after;
        ReportCapture log;
        EXPECT_EQ(TIFFUnlinkDirectory(h.tif, k.dirn), 0) << k.error;
        ASSERT_EQ(log.Errors().size(), 1u) << k.error;
        EXPECT_EQ(log.Errors()[0], k.error);
        // Every refusal leaves the file bytes exactly as they were built.
        EXPECT_EQ(h.file.bytes, k.chain->bytes) << k.error;
    }
}

// Walking the chain moves the file position; data written afterwards must
// still land in its strip.  A raw buffer smaller than a row makes the writer
// append to a strip it has already begun.
TEST(DirChain, WalkingBetweenScanlinesKeepsTheDataInPlace) {
    testsupport::MemFile f;
    TIFFHandle* tif = testsupport::MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    ReportCapture log;
    // A row of 10000 bytes is more than the 4096-byte raw buffer set up below.
    const uint32_t width = 10000;
    std::vector<uint8_t> image(2 * width);
    // The byte pattern changes along the rows, so data that lands at a wrong offset shows up in
    // the comparison.
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7 + i / 251);
    for (int page = 0; page < 2; page++) {
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u), 1);
        ASSERT_EQ(TIFFWriteBufferSetup(tif, nullptr, 4096), 1);
        ASSERT_EQ(TIFFWriteScanline(tif, image.data(), 0, 0), 1);
        // Counting between the two scanlines walks the chain and moves the file position; page 0
        // has no directory written yet, and page 1 has one.
        EXPECT_EQ(TIFFNumberOfDirectories(tif), page);
        ASSERT_EQ(TIFFWriteScanline(tif, image.data() + width, 1, 0), 1);
        EXPECT_EQ(TIFFWriteDirectory(tif), 1);
    }
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);
    TIFFCloseFile(tif);
    EXPECT_EQ(log.Errors(), std::vector<std::string>{});

    // Parses the bytes independently of the library, then checks that each page has both IFDs and
    // that its strip equals the image.
    const testsupport::TiffFile tf = testsupport::ParseTiff(f.bytes);
    ASSERT_TRUE(tf.ok()) << tf.error;
    ASSERT_EQ(tf.ifds.size(), 2u);
    for (size_t i = 0; i < 2; i++) EXPECT_EQ(testsupport::ImageBytes(f.bytes, tf, i), image) << i;
}

} // namespace
