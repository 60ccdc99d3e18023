// NeXT 2-bit and ThunderScan 4-bit decoding: strips composed by hand from
// the two formats' descriptions, read as whole strips, tiles, rows and RGBA,
// and damaged strips failing with one message.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "tessera.h"
#include "tiff_builder.h"

using testsupport::MemFile;
using testsupport::MemOpen;
using testsupport::ReportCapture;
using testsupport::TiffBuilder;

namespace {

using Bytes = std::vector<uint8_t>;
using Pixels = std::vector<std::vector<unsigned>>; // rows of sample values

// Packs rows of `bits`-bit samples, high bits first, each row to whole bytes.
Bytes Pack(const Pixels& rows, unsigned bits) {
    // Each row is padded to whole bytes, and sample values must fit in bits. For example, a
    // 10-sample 2-bit row takes (20 + 7) / 8 = 3 bytes, with its last 4 bits left zero.
    Bytes out;
    for (const auto& row : rows) {
        Bytes packed((row.size() * bits + 7) / 8, 0);
        for (size_t i = 0; i < row.size(); i++)
            packed[i * bits / 8] |= static_cast<uint8_t>(row[i] << (8 - bits - i * bits % 8));
        out.insert(out.end(), packed.begin(), packed.end());
    }
    return out;
}

// Field order matters, because the tests build a Layout with aggregate initialisers such as
// {kNeXT, 2, 10, 4, rps}. The trailing tile and samples fields keep their defaults unless given.
struct Layout {
    uint16_t compression;
    uint16_t bits;
    uint32_t width, length;
    uint32_t rows_per_strip; // 0: one tile of tile x tile
    uint32_t tile = 0;
    uint16_t samples = 1;
};

// A one-page file whose strips (or tiles) hold the given coded pieces.
std::vector<uint8_t> MakeFile(const Layout& l, const std::vector<Bytes>& pieces) {
    // The pieces are stored first so their offsets and byte counts are known when the tags are
    // written. A nonzero tile switches every piece from strip to tile tags.
    TiffBuilder b;
    std::vector<uint64_t> offsets, counts;
    for (const Bytes& p : pieces) {
        offsets.push_back(b.Data(p));
        counts.push_back(p.size());
    }
    b.Long(256, {l.width})
        .Long(257, {l.length})
        .Short(258, std::vector<uint64_t>(l.samples, l.bits));
    // Compression is tag 259, and PhotometricInterpretation (262) is 1, grey with black at zero.
    b.Short(259, {l.compression}).Short(262, {1});
    // Strip offsets (273) are emitted before SamplesPerPixel (277) so the tags stay in ascending
    // number order, as a TIFF directory lists them.
    if (l.tile == 0) b.Long(273, offsets);
    b.Short(277, {l.samples});
    if (l.tile == 0)
        b.Long(278, {l.rows_per_strip}).Long(279, counts);
    else
        b.Long(322, {l.tile}).Long(323, {l.tile}).Long(324, offsets).Long(325, counts);
    return b.Build();
}

// --------------------------------------------------------------- NeXT

constexpr uint16_t kNeXT = COMPRESSION_NEXT;

// Four rows of 10 pixels, one in each of the row forms.
const Pixels kNeXTPicture = {
    {0, 1, 2, 3, 3, 2, 1, 0, 1, 2}, // literal row
    {3, 3, 3, 3, 1, 2, 0, 3, 3, 3}, // literal span of one byte at byte 1; white elsewhere
    {1, 1, 1, 2, 2, 2, 2, 3, 3, 3}, // runs
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // one run longer than the row
};

// Row 0 is the 0x00 literal marker plus the row's three packed bytes. Row 1 is the 0x40 span
// marker, a two-byte offset 1, a two-byte count 1 and one data byte. Row 3's single byte is grey 0
// with a count of 63, far past the 10 pixels of a row.
std::vector<Bytes> NeXTRows() {
    const Bytes packed = Pack(kNeXTPicture, 2);
    Bytes row0 = {0x00};
    row0.insert(row0.end(), packed.begin(), packed.begin() + 3);
    // Row 1 begins at packed[3], so packed[4] is its byte 1, the one the span names.
    const Bytes row1 = {0x40, 0x00, 0x01, 0x00, 0x01, packed[4]};
    // grey 1 x 3, a run of no pixels (grey 2 x 0), grey 2 x 4, grey 3 x 3
    const Bytes row2 = {0x43, 0x80, 0x84, 0xc3};
    const Bytes row3 = {0x3f};
    return {row0, row1, row2, row3};
}

Bytes Join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Strips are cut at 4, 2 and 1 rows, giving 1, 2 and 4 strips. Each strip decodes to 3 bytes per
// row.
TEST(NeXTDecode, EveryRowFormInStripsAndRows) {
    const std::vector<Bytes> rows = NeXTRows();
    Bytes expected = Pack(kNeXTPicture, 2);
    // Byte 5 is row 1's last byte: pixels 8 and 9, then 4 padding bits. Pack leaves the padding
    // zero, but the decoder's white fill sets it.
    expected[5] = 0xff; // the span row's white fill covers its padding bits too
    for (uint32_t rps : {4u, 2u, 1u}) {
        SCOPED_TRACE("rows per strip " + std::to_string(rps));
        std::vector<Bytes> strips;
        for (uint32_t r = 0; r < 4; r += rps)
            strips.push_back(Join(std::vector<Bytes>(rows.begin() + r, rows.begin() + r + rps)));
        MemFile f;
        f.bytes = MakeFile({kNeXT, 2, 10, 4, rps}, strips);
        ReportCapture log;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        Bytes got;
        for (uint32_t s = 0; s < strips.size(); s++) {
            Bytes buf(static_cast<size_t>(TIFFStripSize(tif)));
            // A size of -1 asks for the whole strip. The returned byte count is compared with 3
            // bytes per row.
            const tmsize_t n = TIFFReadEncodedStrip(tif, s, buf.data(), -1);
            ASSERT_EQ(n, static_cast<tmsize_t>(3 * rps)) << "strip " << s;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        EXPECT_EQ(got, expected);
        // Row by row through the scanline interface.
        Bytes row(3);
        for (uint32_t r = 0; r < 4; r++) {
            // These scanline reads use the same handle after every strip has already been read.
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << "row " << r;
            EXPECT_EQ(row, Bytes(expected.begin() + 3 * r, expected.begin() + 3 * r + 3));
        }
        TIFFCloseFile(tif);
        // The streamed message is built only when the expectation fails, so reports()[0] is read
        // only when a report exists.
        EXPECT_TRUE(log.reports().empty()) << log.reports()[0].Line();
    }
}

TEST(NeXTDecode, TilesAndRGBA) {
    // One 16 x 16 tile over a 10 x 4 page: row r is grey r % 4 throughout.
    Bytes tile;
    Pixels picture;
    for (unsigned r = 0; r < 16; r++) {
        // Each tile row is one run byte: grey r % 4 in the top two bits and a count of 16, the
        // full tile width. For r = 2 that is 0x80 | 0x10 = 0x90.
        tile.push_back(static_cast<uint8_t>((r % 4) << 6 | 16));
        picture.push_back(std::vector<unsigned>(16, r % 4));
    }
    MemFile f;
    f.bytes = MakeFile({kNeXT, 2, 10, 4, 0, 16}, {tile});
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    Bytes buf(static_cast<size_t>(TIFFTileSize(tif)));
    // 16 rows times 16 pixels times 2 bits is 512 bits, or 64 bytes. That covers the whole tile,
    // though the page has only 4 rows of 10.
    ASSERT_EQ(TIFFReadEncodedTile(tif, 0, buf.data(), -1), 64);
    EXPECT_EQ(buf, Pack(picture, 2));
    // Gray 2-bit scales to 0, 85, 170, 255.
    std::vector<uint8_t> rgba(10 * 4 * 4);
    // The return value 1 is success. The loop then expects page row r at offset r * 10 pixels,
    // each pixel 4 bytes.
    ASSERT_EQ(TIFFReadRGBAPage(tif, rgba.data(), static_cast<tmsize_t>(rgba.size()), 0), 1);
    for (unsigned r = 0; r < 4; r++)
        for (unsigned c = 0; c < 10; c++) {
            const uint8_t* p = &rgba[(r * 10 + c) * 4];
            EXPECT_EQ(p[0], r * 85) << r << "," << c;
            EXPECT_EQ(p[3], 255);
        }
    TIFFCloseFile(tif);
}

// ---------------------------------------------------------- ThunderScan

constexpr uint16_t kThunderScan = COMPRESSION_THUNDERSCAN;

// Three rows of 7 pixels and the codes that make them.
const Pixels kThunderPicture = {
    {5, 5, 5, 5, 6, 6, 5},
    {3, 0, 15, 9, 9, 9, 9},
    {2, 2, 2, 2, 2, 2, 2},
};

// Row 0 codes 1 + 3 + 3 = 7 pixels. Row 1 codes 2 + 2 + 1 + 2 = 7 pixels, the skips adding none.
// Row 2 codes 1 + 10 = 11 pixels, 4 more than its 7 wanted.
const std::vector<Bytes> kThunderRows = {
    // raw 5; run of 3; 2-bit deltas +1, 0, -1
    {0xc5, 0x03, 0x53},
    // 3-bit deltas +3, skip; 3-bit deltas -3, -1 (0 - 1 wraps to 15); raw 9;
    // run of 2; 2-bit deltas 0, skip, skip
    {0x9c, 0xaf, 0xc9, 0x02, 0x4a},
    // raw 2; a run of 10 where 6 pixels are left: 4 are dropped
    {0xc2, 0x0a},
};

TEST(ThunderScanDecode, CodesStripsRowsAndOverlongRuns) {
    const Bytes expected = Pack(kThunderPicture, 4);
    MemFile f;
    f.bytes = MakeFile({kThunderScan, 4, 7, 3, 3}, {Join(kThunderRows)});
    ReportCapture log;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    Bytes buf(static_cast<size_t>(TIFFStripSize(tif)));
    // 7 four-bit pixels fill 28 bits, so each row takes 4 bytes and three rows take 12.
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, buf.data(), -1), 12);
    EXPECT_EQ(buf, expected);
    EXPECT_TRUE(log.Errors().empty());
    // One warning covers the strip. It names the strip's first row and counts only the overflowing
    // pixels of row 2.
    EXPECT_EQ(log.Warnings(),
              std::vector<std::string>{"mem.tif: ThunderScan data from row 0 codes 4 pixels past "
                                       "the ends of its rows; they were dropped"});
    Bytes row(4);
    for (uint32_t r = 0; r < 2; r++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1);
        EXPECT_EQ(row, Bytes(expected.begin() + 4 * r, expected.begin() + 4 * r + 4));
    }
    TIFFCloseFile(tif);
}

// Two strips' worth of rows are joined into one strip of 2 rows.
TEST(ThunderScanDecode, RGBAScalesFourBitGray) {
    MemFile f;
    f.bytes = MakeFile({kThunderScan, 4, 7, 2, 2}, {Join({kThunderRows[0], kThunderRows[1]})});
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> rgba(7 * 2 * 4);
    ASSERT_EQ(TIFFReadRGBAPage(tif, rgba.data(), static_cast<tmsize_t>(rgba.size()), 0), 1);
    for (unsigned r = 0; r < 2; r++)
        for (unsigned c = 0; c < 7; c++)
            EXPECT_EQ(rgba[(r * 7 + c) * 4 + 1], kThunderPicture[r][c] * 17) << r << "," << c;
    TIFFCloseFile(tif);
}

TEST(ThunderScanDecode, DroppedPixelsWarnOncePerStripHoweverRead) {
    // Two strips of three rows; every row codes 4 pixels too many.
    const Bytes row = kThunderRows[2];
    // Each row overflows by 4, so a strip of three overflows by 12. With 3 rows per strip, the
    // second strip starts at row 3, hence the two messages.
    const Bytes strip = Join({row, row, row});
    const std::vector<std::string> expected = {
        "mem.tif: ThunderScan data from row 0 codes 12 pixels past the ends of its rows; they "
        "were dropped",
        "mem.tif: ThunderScan data from row 3 codes 12 pixels past the ends of its rows; they "
        "were dropped"};
    enum class Way { Strips, Rows, RGBA };
    for (const Way way : {Way::Strips, Way::Rows, Way::RGBA}) {
        SCOPED_TRACE(static_cast<int>(way));
        MemFile f;
        f.bytes = MakeFile({kThunderScan, 4, 7, 6, 3}, {strip, strip});
        ReportCapture log;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        // buf is sized for a whole strip, which also covers the single rows read through it in the
        // Rows case.
        Bytes buf(static_cast<size_t>(TIFFStripSize(tif)));
        std::vector<uint8_t> rgba(7 * 6 * 4);
        switch (way) {
        case Way::Strips:
            for (uint32_t s = 0; s < 2; s++)
                ASSERT_EQ(TIFFReadEncodedStrip(tif, s, buf.data(), -1), 12);
            break;
        case Way::Rows:
            for (uint32_t r = 0; r < 6; r++) ASSERT_EQ(TIFFReadScanline(tif, buf.data(), r, 0), 1);
            break;
        case Way::RGBA:
            ASSERT_EQ(TIFFReadRGBAPage(tif, rgba.data(), static_cast<tmsize_t>(rgba.size()), 0),
                      1);
            break;
        }
        TIFFCloseFile(tif);
        EXPECT_TRUE(log.Errors().empty());
        EXPECT_EQ(log.Warnings(), expected);
    }
}

// The layout asks for 3 rows but the strip codes only two. Only row 0 is decoded before closing,
// so the warning counts its 4 dropped pixels, not 8.
TEST(ThunderScanDecode, RowsLeftBeforeTheStripEndsStillWarnOnce) {
    // Reading stops after the first row: the drop is named when the file
    // closes, once.
    MemFile f;
    f.bytes = MakeFile({kThunderScan, 4, 7, 3, 3}, {Join({kThunderRows[2], kThunderRows[2]})});
    ReportCapture log;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    Bytes row(4);
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
    // Nothing is reported while the strip is unfinished. The warning is held back until the handle
    // closes.
    EXPECT_TRUE(log.Warnings().empty());
    TIFFCloseFile(tif);
    EXPECT_EQ(log.Warnings(),
              std::vector<std::string>{"mem.tif: ThunderScan data from row 0 codes 4 pixels past "
                                       "the ends of its rows; they were dropped"});
}

// ---------------------------------------------------------- damaged data

TEST(NeXTThunderScanHostile, OneMessagePerDamagedStrip) {
    // Each case is one strip read whole. It must fail with -1 and leave exactly one error naming
    // the row the data broke in.
    const std::vector<Bytes> next = NeXTRows();
    const struct Case {
        const char* name;
        Layout layout;
        Bytes strip;
        const char* error;
    } cases[] = {
        {"NeXT literal row cut short",
         {kNeXT, 2, 10, 2, 2},
         {0x00, 1, 2, 3, 0x00, 1},
         "mem.tif: NeXT data at row 1: the data ends within the row"},
        {"NeXT span past the row",
         {kNeXT, 2, 10, 1, 1},
         {0x40, 0x00, 0x02, 0x00, 0x02, 1, 2},
         "mem.tif: NeXT data at row 0: a literal span reaches past the end of the row"},
        {"NeXT span header cut short",
         {kNeXT, 2, 10, 1, 1},
         {0x40, 0x00},
         "mem.tif: NeXT data at row 0: the data ends within the row"},
        {"NeXT span data cut short",
         {kNeXT, 2, 10, 1, 1},
         {0x40, 0x00, 0x00, 0x00, 0x03, 1},
         "mem.tif: NeXT data at row 0: the data ends within the row"},
        {"NeXT runs end before the row",
         {kNeXT, 2, 10, 2, 2},
         Join({next[2], {0xc4, 0x80}}),
         "mem.tif: NeXT data at row 1: the data ends within the row"},
        {"NeXT on 8-bit gray",
         {kNeXT, 8, 4, 1, 1},
         {0x00, 1, 2, 3, 4},
         "mem.tif: NeXT compression codes 2-bit gray with one sample per pixel, not 8-bit "
         "with 1 samples"},
        {"NeXT on two samples",
         {kNeXT, 2, 4, 1, 1, 0, 2},
         {0x00, 1, 2},
         "mem.tif: NeXT compression codes 2-bit gray with one sample per pixel, not 2-bit "
         "with 2 samples"},
        {"ThunderScan data ends in a row",
         {kThunderScan, 4, 7, 2, 2},
         {0xc5, 0x06, 0xc1},
         "mem.tif: ThunderScan data at row 1: the data ends within the row"},
        {"ThunderScan only skips",
         {kThunderScan, 4, 7, 1, 1},
         {0x6a, 0xa4},
         "mem.tif: ThunderScan data at row 0: the data ends within the row"},
        {"ThunderScan on 8-bit gray",
         {kThunderScan, 8, 4, 1, 1},
         {0xc1, 0x03},
         "mem.tif: ThunderScan compression codes 4-bit gray with one sample per pixel, not "
         "8-bit with 1 samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemFile f;
        // The cases with unsupported bit depths or sample counts still open. They are refused only
        // when the strip is read.
        f.bytes = MakeFile(c.layout, {c.strip});
        ReportCapture log;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        Bytes buf(static_cast<size_t>(TIFFStripSize(tif)));
        // The output buffer is sized from the layout, so a failure here comes from the data rather
        // than from a short buffer.
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, buf.data(), -1), -1);
        // The vector compare checks there is one error and no more. Warnings are not checked here.
        EXPECT_EQ(log.Errors(), std::vector<std::string>{c.error});
        TIFFCloseFile(tif);
    }
}

} // namespace
