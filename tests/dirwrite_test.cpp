// Directory writing and entry encoding: layout byte for byte, links between
// directories, byte orders and BigTIFF, value conversions, SubIFDs, and the
// refusals that keep a directory write from stopping the program.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "mem_writer.h"
#include "page_writer.h"
#include "report_capture.h"
#include "tiff_inspect.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

// Builds an unsigned value from the n bytes at off. With be the first byte is the most
// significant; otherwise byte off + n - 1 is. For example, bytes 08 00 with n = 2 and be false
// give 8. The caller must keep off + n within b.
uint64_t ReadUint(const std::vector<uint8_t>& b, uint64_t off, unsigned n, bool be) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v = (v << 8) | b[off + (be ? i : n - 1 - i)];
    return v;
}

} // namespace

// Writes one 640 x 480 page with a single strip and two resolutions. It then reads the file back
// by offset to check every entry's tag, type, count and value, where the out-of-line rationals
// sit, and where the file ends.
TEST(DirectoryLayout, OneStripPageByteForByte) {
    MemWriter w;
    PageLayout s;
    s.width = 640;
    s.length = 480;
    s.rows_per_strip = 480;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    // 72.0 is exact as 72/1. 0.5 is not stored as 1/2: it becomes 2147483647/4294967295, as
    // checked below.
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_XRESOLUTION, 72.0));
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_YRESOLUTION, 0.5));
    ASSERT_TRUE(WriteRows(w.tif, s, 1));
    // TIFFWriteDirectory returns 1 when the directory was written.
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    const auto& b = w.file.bytes;

    // The directory sits right behind the image data (8 + 307200, even).
    const uint64_t diroff = ReadUint(b, 4, 4, false);
    // The classic header takes 8 bytes and the single strip takes 640 * 480 = 307200 bytes. That
    // is already even, so no pad byte comes before the directory.
    EXPECT_EQ(diroff, 8u + 640 * 480);
    // For each entry, value is compared only for types that fit the 4-byte field. RATIONAL entries
    // are checked by offset instead.
    struct Expect {
        uint16_t tag, type;
        uint32_t count, value; // value when inline
    };
    // The entries are in ascending tag order. Type 3 is SHORT, 4 is LONG and 5 is RATIONAL.
    // StripOffsets (273) is 8, right behind the header, and StripByteCounts (279) is the whole
    // 307200-byte image.
    const Expect entries[] = {
        {256, 3, 1, 640},       {257, 3, 1, 480}, {258, 3, 1, 8}, {259, 3, 1, 1},
        {262, 3, 1, 1},         {273, 4, 1, 8},   {277, 3, 1, 1}, {278, 3, 1, 480},
        {279, 4, 1, 640 * 480}, {282, 5, 1, 0},   {283, 5, 1, 0}, {284, 3, 1, 1},
    };
    const uint32_t n = sizeof entries / sizeof entries[0];
    // The directory opens with its 2-byte entry count, here 12.
    ASSERT_EQ(ReadUint(b, diroff, 2, false), n);
    // The next-directory link follows 2 count bytes and 12 bytes per classic entry. With n = 12
    // the first byte behind the directory is diroff + 150.
    const uint64_t behind = diroff + 2 + 12 * n + 4;
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t e = diroff + 2 + 12 * i;
        const Expect& x = entries[i];
        SCOPED_TRACE(x.tag);
        EXPECT_EQ(ReadUint(b, e, 2, false), x.tag);
        EXPECT_EQ(ReadUint(b, e + 2, 2, false), x.type);
        EXPECT_EQ(ReadUint(b, e + 4, 4, false), x.count);
        // A RATIONAL needs 8 bytes, which is more than the 4-byte value field, so the entry holds
        // an offset.
        if (x.type == 5) {
            // Out of line, directly behind the directory, 8 bytes each, in order.
            EXPECT_EQ(ReadUint(b, e + 8, 4, false), behind + (x.tag == 282 ? 0 : 8));
        } else {
            EXPECT_EQ(ReadUint(b, e + 8, 4, false), x.value);
        }
    }
    EXPECT_EQ(ReadUint(b, diroff + 2 + 12 * n, 4, false), 0u); // no next directory
    // XResolution at behind holds numerator 72 and denominator 1.
    EXPECT_EQ(ReadUint(b, behind, 4, false), 72u);
    EXPECT_EQ(ReadUint(b, behind + 4, 4, false), 1u);
    // YResolution at behind + 8 holds 0.5 encoded with the largest denominator.
    EXPECT_EQ(ReadUint(b, behind + 8, 4, false), 2147483647u);
    EXPECT_EQ(ReadUint(b, behind + 12, 4, false), 4294967295u);
    // Nothing follows the two rationals.
    EXPECT_EQ(b.size(), behind + 16);
}

// Covers four modes, 1 to 3 pages each, 12 files in all. Every directory is checked for even
// placement, entry types that depend on size and format, ascending tags, and image bytes that
// survive a round trip.
TEST(DirectoryLayout, PagesChainInEveryByteOrderAndLayout) {
    // Pages of odd data lengths, so every directory must be moved to an even
    // offset; 1, 2 and 3 pages; classic and BigTIFF; both byte orders.
    const PageLayout pages[] = {
        {3, 3, 8, 1, 2}, {37, 1, 8, 3, 0, PHOTOMETRIC_RGB}, {70000, 2, 1, 1, 1}};
    // In these modes 'b' selects big-endian and '8' selects BigTIFF, as the checks on the parsed
    // header confirm.
    for (const char* mode : {"w", "wb", "w8", "wb8"}) {
        for (size_t npages = 1; npages <= 3; npages++) {
            SCOPED_TRACE(std::string(mode) + " pages " + std::to_string(npages));
            MemWriter w(mode);
            // The page index p goes to both WritePage and PageBytes, so the bytes read back can be
            // compared with the ones written.
            for (size_t p = 0; p < npages; p++) ASSERT_TRUE(WritePage(w.tif, pages[p], int(p)));
            w.Close();
            TiffFile tf = w.Parse();
            ASSERT_TRUE(tf.ok()) << tf.error;
            const bool big = std::string(mode).find('8') != std::string::npos;
            EXPECT_EQ(tf.bigtiff, big);
            EXPECT_EQ(tf.big_endian, std::string(mode).find('b') != std::string::npos);
            ASSERT_EQ(tf.ifds.size(), npages);
            for (size_t p = 0; p < npages; p++) {
                const TiffIfd& d = tf.ifds[p];
                // Each directory must start at an even offset, even though the data before it has
                // an odd length.
                EXPECT_EQ(d.offset % 2, 0u);
                EXPECT_EQ(d.value(TIFFTAG_IMAGEWIDTH), pages[p].width);
                // A width above 65535 cannot be a SHORT, so the third page (70000 wide) must use
                // LONG.
                EXPECT_EQ(d.find(TIFFTAG_IMAGEWIDTH)->type, pages[p].width > 65535 ? 4 : 3);
                EXPECT_EQ(d.find(TIFFTAG_BITSPERSAMPLE)->count, pages[p].samples);
                // BigTIFF stores strip offsets and byte counts as LONG8 (type 16). Classic TIFF
                // uses LONG (4).
                EXPECT_EQ(d.find(TIFFTAG_STRIPOFFSETS)->type, big ? 16 : 4);
                EXPECT_EQ(d.find(TIFFTAG_STRIPBYTECOUNTS)->type, big ? 16 : 4);
                // Tags must strictly increase within a directory.
                for (size_t i = 1; i < d.entries.size(); i++)
                    EXPECT_LT(d.entries[i - 1].tag, d.entries[i].tag);
                EXPECT_EQ(ImageBytes(w.file.bytes, tf, p), PageBytes(pages[p], int(p)));
            }
        }
    }
}

// Opens the same memory file three times: "w" first, then "a". Each open writes one page and
// closes. The parsed chain must hold all three pages in order, so every append has to link behind
// the last directory.
TEST(DirectoryLayout, AppendModeLinksBehindTheExistingChain) {
    MemFile f;
    for (int page = 0; page < 3; page++) {
        TIFFHandle* tif = MemOpen(&f, page == 0 ? "w" : "a");
        ASSERT_NE(tif, nullptr);
        ASSERT_TRUE(WritePage(tif, PageLayout{}, page));
        TIFFCloseFile(tif);
    }
    TiffFile tf = ParseTiff(f.bytes);
    ASSERT_TRUE(tf.ok()) << tf.error;
    ASSERT_EQ(tf.ifds.size(), 3u);
    for (int page = 0; page < 3; page++)
        EXPECT_EQ(ImageBytes(f.bytes, tf, page), PageBytes(PageLayout{}, page));
}

// Adds a second page after a first one, with two ASCII values too long to fit inline. The 5-byte
// value must be padded so the next value starts at an even offset.
TEST(DirectoryLayout, OutOfLineValuesStartAtEvenOffsets) {
    MemWriter w;
    ASSERT_TRUE(WritePage(w.tif, PageLayout{}, 0)); // page 1, to reach the chain walk
    ASSERT_TRUE(SetPageTags(w.tif, PageLayout{}));
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_IMAGEDESCRIPTION, "abcd")); // 5 bytes
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_SOFTWARE, "xyz12"));        // 6 bytes
    ASSERT_TRUE(WriteRows(w.tif, PageLayout{}, 1));
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    // Records the size and write count after the explicit directory write, to show that Close adds
    // nothing.
    const size_t size = w.file.bytes.size();
    const int writes = w.file.writes;
    w.Close();
    EXPECT_EQ(w.file.bytes.size(), size); // closing after a finished page adds nothing
    EXPECT_EQ(w.file.writes, writes);
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    ASSERT_EQ(tf.ifds.size(), 2u);
    const TiffEntry* desc = tf.ifds[1].find(TIFFTAG_IMAGEDESCRIPTION);
    const TiffEntry* soft = tf.ifds[1].find(TIFFTAG_SOFTWARE);
    ASSERT_TRUE(desc && soft);
    EXPECT_EQ(desc->AsString(), "abcd");
    EXPECT_EQ(soft->AsString(), "xyz12");
    // The 5-byte description starts at an even offset and takes one pad byte. The 6-byte software
    // string therefore follows at desc + 6.
    EXPECT_EQ(desc->value_or_offset % 2, 0u);
    EXPECT_EQ(soft->value_or_offset, desc->value_or_offset + 6);
}

// Checks three conversions: double to RATIONAL, float to RATIONAL array item, and float to
// SRATIONAL. The outputs are preset to 9 so a conversion that leaves them untouched fails.
TEST(EntryEncoding, RationalConversions) {
    struct R {
        double v;
        uint32_t num, den;
    } singles[] = {
        {72.0, 72, 1},
        {0.0, 0, 1},
        {0.5, 2147483647u, 4294967295u},
        {1.5, 4294967295u, static_cast<uint32_t>(4294967295.0 / 1.5)},
        {4294967295.0, 4294967295u, 1},
        {5e9, 4294967295u, 1}, // beyond the largest RATIONAL: no zero denominator
        {std::numeric_limits<double>::infinity(), 4294967295u, 1},
    };
    for (const R& r : singles) {
        uint32_t n = 9, d = 9;
        _TIFFDoubleToRational(r.v, &n, &d);
        EXPECT_EQ(n, r.num) << r.v;
        EXPECT_EQ(d, r.den) << r.v;
    }
    struct F {
        float v;
        uint32_t num, den;
    } items[] = {
        {0.5f, 2147483648u, 4294967295u}, {-1.0f, 0, 1}, {NAN, 0, 1}, {3.0f, 3, 1},
        {1e20f, 4294967295u, 1},
    };
    for (const F& r : items) {
        uint32_t n = 9, d = 9;
        _TIFFFloatToRationalArrayItem(r.v, &n, &d);
        EXPECT_EQ(n, r.num) << r.v;
        EXPECT_EQ(d, r.den) << r.v;
    }
    struct S {
        float v;
        int32_t num, den;
    } signeds[] = {
        {-0.5f, -1073741824, 2147483647},
        {0.25f, 536870912, 2147483647},
        {-3.0f, -3, 1},
        {-1.5f, -2147483647, 1431655765},
        {1.5f, 2147483647, 1431655765},
        {3e9f, 2147483647, 1},
        {-3e9f, std::numeric_limits<int32_t>::min(), 1},
        {NAN, 0, 1},
    };
    for (const S& r : signeds) {
        int32_t n = 9, d = 9;
        _TIFFFloatToSrational(r.v, &n, &d);
        EXPECT_EQ(n, r.num) << r.v;
        EXPECT_EQ(d, r.den) << r.v;
    }
}

// A resolution of -72 or NaN, placed straight into the directory, must make TIFFWriteDirectory
// return 0 and report an error rather than stop the program. No directory offset may reach the
// header.
TEST(EntryEncoding, NegativeOrNaNResolutionFailsTheWriteWithoutStopping) {
    for (float bad : {-72.0f, NAN}) {
        MemWriter w;
        ASSERT_TRUE(SetPageTags(w.tif, PageLayout{}));
        ASSERT_TRUE(WriteRows(w.tif, PageLayout{}, 0));
        // Stored directly: whatever the set operation accepts, the writer
        // must cope with it.
        w.tif->tif_dir.td_xresolution = bad;
        // The Y resolution is valid and the field bit is set, so the writer emits both resolution
        // tags and reaches the bad X value.
        w.tif->tif_dir.td_yresolution = 1;
        TIFFSetFieldBit(w.tif, FIELD_RESOLUTION);
        ReportCapture log;
        EXPECT_EQ(TIFFWriteDirectory(w.tif), 0);
        EXPECT_TRUE(log.HasError("TIFFWriteDirectoryTagCheckedRational: Can not write negative or "
                                 "not-a-number value"));
        EXPECT_EQ(ReadUint(w.file.bytes, 4, 4, false), 0u); // nothing linked
        // In read-only mode a directory write changes nothing, as ReadOnlyAndCustomDirectories
        // shows. No further write is then made for this failed page.
        w.tif->tif_mode = O_RDONLY;
    }
}

// Custom tag 65000 is declared LONG8. In a classic file a small value is written as LONG, a value
// above 32 bits is refused, and a strip offset of 2^32 is refused. BigTIFF keeps both as 64-bit
// values.
TEST(EntryEncoding, SixtyFourBitValuesInClassicAndBigTiff) {
    // The fields are tag, read count, write count, type, field bit, ok-to-change, pass-count and
    // name. With pass-count 0 the value is set without a count.
    static const TIFFFieldInfo info[] = {
        {65000, 1, 1, TIFF_LONG8, FIELD_CUSTOM, 1, 0, "Long8Test"},
    };
    struct Case {
        const char* mode;
        uint64_t custom;
        uint64_t strip0;
        const char* error; // null: written
        uint16_t custom_type;
    } cases[] = {
        {"w", 5, 0, nullptr, TIFF_LONG},
        {"w", uint64_t{1} << 33, 0, "value larger than 0xFFFFFFFF in Classic TIFF file.", 0},
        {"w", 5, uint64_t{1} << 32,
         "TIFFWriteDirectoryTagLongLong8Array: Attempt to write value "
         "larger than 0xFFFFFFFF in Classic TIFF file.",
         0},
        {"w8", uint64_t{1} << 33, uint64_t{1} << 32, nullptr, TIFF_LONG8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.custom));
        MemWriter w(c.mode);
        // TIFFMergeFieldInfo returns 0 when the field was added.
        ASSERT_EQ(TIFFMergeFieldInfo(w.tif, info, 1), 0);
        ASSERT_TRUE(SetPageTags(w.tif, PageLayout{}));
        ASSERT_TRUE(TIFFSetField(w.tif, 65000, c.custom));
        ASSERT_TRUE(WriteRows(w.tif, PageLayout{}, 0));
        // Flushing writes the strip and fills td_stripoffset, so the first offset can then be
        // replaced before the directory is written.
        ASSERT_EQ(TIFFFlushImageData(w.tif), 1);
        if (c.strip0 != 0) w.tif->tif_dir.td_stripoffset[0] = c.strip0;
        ReportCapture log;
        const int rc = TIFFWriteDirectory(w.tif);
        if (c.error != nullptr) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(log.HasError(c.error)) << testing::PrintToString(log.Errors());
            // The failed page is left alone: the handle becomes read-only and the file is not
            // parsed.
            w.tif->tif_mode = O_RDONLY;
            continue;
        }
        ASSERT_EQ(rc, 1) << testing::PrintToString(log.Errors());
        w.Close();
        TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok()) << tf.error;
        const TiffEntry* e = tf.ifds[0].find(65000);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, c.custom_type);
        EXPECT_EQ(e->values[0], c.custom);
        const uint64_t strip0 = tf.ifds[0].find(TIFFTAG_STRIPOFFSETS)->values[0];
        // Unless it was overridden, the only strip starts right after the 8-byte classic header.
        // This default case occurs only in classic mode.
        EXPECT_EQ(strip0, c.strip0 != 0 ? c.strip0 : 8u);
    }
}

// Writes a big-endian 16-bit RGB page with a transfer function, signed sample format,
// SMinSampleValue and ReferenceBlackWhite. It checks that a checkpoint leaves the in-memory arrays
// in host order and that equal tables collapse to one.
TEST(EntryEncoding, TablesAndPerSampleValues) {
    MemWriter w("wb");
    PageLayout s;
    s.samples = 3;
    s.bits = 16;
    s.photometric = PHOTOMETRIC_RGB;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    // TransferFunction: tables 0 and 2 equal, 1 different: two tables.
    std::vector<uint16_t> t0(65536), t1(65536);
    for (size_t i = 0; i < t0.size(); i++) {
        // t0 is the identity ramp and t1 is the same ramp reversed.
        t0[i] = static_cast<uint16_t>(i);
        t1[i] = static_cast<uint16_t>(65535 - i);
    }
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_TRANSFERFUNCTION, t0.data(), t1.data(), t0.data()));
    // With a signed sample format, SMinSampleValue is written as SSHORT.
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT));
    // One value is given, but it is written once per sample, and -300.7 becomes -300.
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_SMINSAMPLEVALUE, -300.7));
    const float refbw[6] = {0, 0.5f, 0, 255, 128, 255};
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_REFERENCEBLACKWHITE, refbw));
    ASSERT_TRUE(WriteRows(w.tif, s, 0));
    // A checkpoint leaves the directory's own arrays in host order.
    ASSERT_EQ(TIFFCheckpointDirectory(w.tif), 1);
    uint16_t *g0 = nullptr, *g1 = nullptr, *g2 = nullptr;
    ASSERT_TRUE(TIFFGetField(w.tif, TIFFTAG_TRANSFERFUNCTION, &g0, &g1, &g2));
    // 65535 - 1 = 65534 read unchanged, so the table was not byte-swapped in place for the
    // big-endian file.
    EXPECT_EQ(g1[1], 65534);
    EXPECT_EQ(w.tif->tif_dir.td_refblackwhite[1], 0.5f);
    // Now all three tables equal: one table.
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_TRANSFERFUNCTION, t0.data(), t0.data(), t0.data()));
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok()) << tf.error;
    ASSERT_EQ(tf.ifds.size(), 1u);
    const TiffIfd& d = tf.ifds[0];
    const TiffEntry* tfn = d.find(TIFFTAG_TRANSFERFUNCTION);
    ASSERT_NE(tfn, nullptr);
    // With 16-bit samples a table has 2^16 entries. Only one table is written because all three
    // are equal.
    EXPECT_EQ(tfn->count, 65536u);
    // Entry 2 of the identity ramp is 2.
    EXPECT_EQ(tfn->values[2], 2u);
    const TiffEntry* smin = d.find(TIFFTAG_SMINSAMPLEVALUE);
    ASSERT_NE(smin, nullptr);
    EXPECT_EQ(smin->type, TIFF_SSHORT);
    EXPECT_EQ(smin->count, 3u);
    // The cast to a signed type shows the stored SSHORT as -300.
    EXPECT_EQ(static_cast<int64_t>(smin->values[2]), -300);
    const TiffEntry* rbw = d.find(TIFFTAG_REFERENCEBLACKWHITE);
    ASSERT_NE(rbw, nullptr);
    // Entries 2 and 3 are the second item's numerator and denominator. They match the float
    // conversion of 0.5f tested above.
    EXPECT_EQ(rbw->values[2], 2147483648u);
    EXPECT_EQ(rbw->values[3], 4294967295u);
}

// With 8-bit RGB each table has 256 entries. Tables 0 and 2 are equal but table 1 differs, so two
// tables are written: 512 values, with the second table starting at index 256.
TEST(EntryEncoding, TwoDifferentTransferTablesAreWrittenAsTwo) {
    MemWriter w;
    PageLayout s;
    s.samples = 3;
    s.photometric = PHOTOMETRIC_RGB;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    std::vector<uint16_t> a(256, 1), b(256, 2);
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_TRANSFERFUNCTION, a.data(), b.data(), a.data()));
    ASSERT_TRUE(WriteRows(w.tif, s, 0));
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok());
    const TiffEntry* e = tf.ifds[0].find(TIFFTAG_TRANSFERFUNCTION);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->count, 512u);
    EXPECT_EQ(e->values[0], 1u);
    EXPECT_EQ(e->values[256], 2u);
}

// LZW with a horizontal predictor. Predictor must be written as a SHORT of 2, and Compression as
// 5, the LZW code.
TEST(DirectoryWriter, CodecTagsComeFromTheRegistry) {
    MemWriter w;
    PageLayout s;
    s.compression = COMPRESSION_LZW;
    ASSERT_TRUE(SetPageTags(w.tif, s));
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL));
    ASSERT_TRUE(WriteRows(w.tif, s, 0));
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok());
    const TiffEntry* p = tf.ifds[0].find(TIFFTAG_PREDICTOR);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, TIFF_SHORT);
    EXPECT_EQ(p->values[0], 2u);
    EXPECT_EQ(tf.ifds[0].value(TIFFTAG_COMPRESSION), 5u);
}

// Runs in classic and BigTIFF with one or two SubIFDs. After the parent, the next nsub pages
// become SubIFDs that each end their own chain. Page 9 then becomes the main chain's second
// directory.
TEST(DirectoryWriter, SubIfdChains) {
    // One SubIFD: the next directory goes into the parent's entry, the one
    // after continues the main chain. Two SubIFDs: an out-of-line array.
    for (const char* mode : {"w", "w8"}) {
        for (uint16_t nsub : {1, 2}) {
            SCOPED_TRACE(std::string(mode) + " subifds " + std::to_string(nsub));
            MemWriter w(mode);
            ASSERT_TRUE(SetPageTags(w.tif, PageLayout{}));
            // The zero offsets are placeholders, filled in as the following directories are
            // written.
            std::vector<uint64_t> placeholders(nsub, 0);
            ASSERT_TRUE(
                TIFFSetField(w.tif, TIFFTAG_SUBIFD, static_cast<int>(nsub), placeholders.data()));
            ASSERT_TRUE(WriteRows(w.tif, PageLayout{}, 0));
            ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
            for (int i = 1; i <= nsub; i++) ASSERT_TRUE(WritePage(w.tif, PageLayout{}, i));
            ASSERT_TRUE(WritePage(w.tif, PageLayout{}, 9));
            w.Close();
            TiffFile tf = w.Parse();
            ASSERT_TRUE(tf.ok()) << tf.error;
            ASSERT_EQ(tf.ifds.size(), 2u); // parent, then the page after the SubIFDs
            EXPECT_EQ(ImageBytes(w.file.bytes, tf, 1), PageBytes(PageLayout{}, 9));
            const TiffEntry* e = tf.ifds[0].find(TIFFTAG_SUBIFD);
            ASSERT_NE(e, nullptr);
            // One offset fits the entry's value field. Two offsets need 8 bytes in classic (4-byte
            // field) and 16 in BigTIFF (8-byte field), so they go out of line.
            EXPECT_EQ(e->inline_value, nsub == 1);
            ASSERT_EQ(e->values.size(), nsub);
            for (int i = 0; i < nsub; i++) {
                TiffIfd sub;
                std::string err;
                ASSERT_TRUE(ParseIfdAt(w.file.bytes, tf, e->values[i], &sub, &err)) << err;
                EXPECT_EQ(sub.next, 0u);
                // A copy of the parsed file, holding only the SubIFD, lets ImageBytes read that
                // directory's strip.
                TiffFile one = tf;
                one.ifds = {sub};
                EXPECT_EQ(ImageBytes(w.file.bytes, one, 0), PageBytes(PageLayout{}, i + 1));
            }
        }
    }
}

// Makes the second directory's link point back to the first. Writing a third page must walk that
// chain to find where to link, detect the loop, return 0 and report the looping offset.
TEST(DirectoryWriter, ChainThatLoopsFailsInsteadOfLooping) {
    MemWriter w;
    ASSERT_TRUE(WritePage(w.tif, PageLayout{}, 0));
    ASSERT_TRUE(WritePage(w.tif, PageLayout{}, 1));
    TiffFile tf = ParseTiff(w.file.bytes);
    ASSERT_EQ(tf.ifds.size(), 2u);
    // Point the second directory back at the first.
    const uint64_t link = tf.ifds[1].offset + 2 + 12 * tf.ifds[1].entries.size();
    const auto first = static_cast<uint32_t>(tf.ifds[0].offset);
    std::memcpy(&w.file.bytes[link], &first, 4);
    ReportCapture log;
    ASSERT_TRUE(SetPageTags(w.tif, PageLayout{}));
    ASSERT_TRUE(WriteRows(w.tif, PageLayout{}, 2));
    EXPECT_EQ(TIFFWriteDirectory(w.tif), 0);
    EXPECT_TRUE(log.HasError("TIFFLinkDirectory: mem.tif: Directory chain loops back to offset " +
                             std::to_string(tf.ifds[0].offset)));
    // The handle is made read-only so the failed third page is not written again.
    w.tif->tif_mode = O_RDONLY;
}

// A read-only handle accepts TIFFWriteDirectory with 1 and leaves the bytes alone. Back in
// read-write mode, TIFFWriteCustomDirectory writes the current fields without linking them and
// returns their offset.
TEST(DirectoryWriter, ReadOnlyAndCustomDirectories) {
    MemWriter w;
    ASSERT_TRUE(WritePage(w.tif, PageLayout{}, 0));
    const auto before = w.file.bytes;
    ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_SOFTWARE, "custom"));
    w.tif->tif_mode = O_RDONLY;
    EXPECT_EQ(TIFFWriteDirectory(w.tif), 1);
    EXPECT_EQ(w.file.bytes, before);

    w.tif->tif_mode = O_RDWR;
    uint64_t off = 0;
    ASSERT_EQ(TIFFWriteCustomDirectory(w.tif, &off), 1);
    // The offset is the old end rounded up to even. For example, 1001 bytes give 1002.
    EXPECT_EQ(off, (before.size() + 1) & ~size_t{1});
    EXPECT_EQ(ReadUint(w.file.bytes, off, 2, false), 1u); // the custom value only
    EXPECT_EQ(ReadUint(w.file.bytes, off + 2, 2, false), TIFFTAG_SOFTWARE);
    TiffFile tf = w.Parse();
    ASSERT_TRUE(tf.ok());
    // The custom directory is not in the main chain, which still has one page.
    EXPECT_EQ(tf.ifds.size(), 1u); // linked nowhere
    w.tif->tif_mode = O_RDONLY;
}
