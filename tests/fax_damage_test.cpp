// Damaged and hostile fax data: rows that do not decode, data that ends
// early, runs longer than the row, sizes no data backs.  Each case is a
// file made here from codes written out by hand, read back whole; the
// rows, the messages and the damage counts are exact, and the library's
// memory stays small whatever the file claims.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "tiff_builder.h"
#include "tif_internal.h"

using testsupport::MemFile;
using testsupport::MemOpen;
using testsupport::ReportCapture;
using testsupport::TiffBuilder;

namespace {

// Codes for rows 8 pixels wide.
const std::string kEol = "000000000001";
// Every row in these tests is 8 pixels wide and begins with a white run. So an all-black row is a
// white run of 0 followed by a black run of 8, and kWhite9 codes a run one pixel longer than the
// row.
const std::string kWhite8 = "10011", kBlack8 = "000101", kWhite0 = "00110101",
                  kBlack0 = "0000110111", kWhite9 = "10100";
const std::string kV0 = "1", kHorizontal = "001";
// Group 4 rows: a black row under a white one, black under black, white
// under black, white under white.
const std::string kG4BlackAfterWhite = kHorizontal + kWhite0 + kBlack8;
const std::string kG4BlackAfterBlack = kV0 + kV0;
const std::string kG4WhiteAfterBlack = kHorizontal + kWhite8 + kBlack0;
const std::string kG4WhiteAfterWhite = kV0;
// Eight zeros, then a one: no code of either colour, and no EOL.
const std::string kGarbage = "000000001";

// Packs '0' and '1' characters most significant bit first and pads the last byte with zero bits,
// so "101" becomes the single byte 0xA0. Any character other than '1' counts as 0, and an empty
// string gives no bytes.
std::vector<uint8_t> Bits(const std::string& bits) {
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
}

// The directory of a test file. The defaults describe a page 8 pixels wide and 4 rows long, Group
// 4, one bit per sample.
struct FaxFile {
    uint64_t width = 8;
    uint64_t length = 4;
    uint64_t rows_per_strip = 0; // 0: the whole image
    uint16_t compression = COMPRESSION_CCITTFAX4;
    int64_t t4options = -1; // -1: no tag
    uint16_t bits = 1;
};

// One strip of data for each entry of `strips`.
std::vector<uint8_t> Build(const FaxFile& f, const std::vector<std::vector<uint8_t>>& strips) {
    // The strip data is added first and its offsets recorded, so StripOffsets and StripByteCounts
    // list the entries in order. A rows_per_strip of 0 is written as the image length, one strip
    // for the whole page.
    TiffBuilder b;
    std::vector<uint64_t> offsets, counts;
    for (const std::vector<uint8_t>& data : strips) {
        offsets.push_back(b.Data(data));
        counts.push_back(data.size());
    }
    b.Long(TIFFTAG_IMAGEWIDTH, {f.width})
        .Long(TIFFTAG_IMAGELENGTH, {f.length})
        .Short(TIFFTAG_BITSPERSAMPLE, {f.bits})
        .Short(TIFFTAG_COMPRESSION, {f.compression})
        .Short(TIFFTAG_PHOTOMETRIC, {PHOTOMETRIC_MINISWHITE})
        .Long(TIFFTAG_STRIPOFFSETS, offsets)
        .Long(TIFFTAG_ROWSPERSTRIP, {f.rows_per_strip ? f.rows_per_strip : f.length})
        .Long(TIFFTAG_STRIPBYTECOUNTS, counts);
    // T4Options is written only when the field is 0 or more.
    if (f.t4options >= 0) b.Long(TIFFTAG_T4OPTIONS, {static_cast<uint64_t>(f.t4options)});
    return b.Build();
}

// Rows 8 pixels wide as bytes: 'b' black (0xFF), 'w' white (0x00).
std::vector<uint8_t> Rows(const std::string& rows) {
    std::vector<uint8_t> out;
    // Any character other than 'b' gives a white byte.
    for (char c : rows) out.push_back(c == 'b' ? 0xFF : 0x00);
    return out;
}

// One damaged file and what reading it must give: whether every strip read returns data, the bytes
// read, the warnings in order, the total of repaired rows, and (as the cases' numbers show) the
// longest run of adjacent repaired rows.
struct DamageCase {
    const char* name;
    FaxFile file;
    std::vector<std::string> strips; // the bits of each strip
    bool read_ok;
    std::string rows; // the picture read, a byte a row
    std::vector<std::string> messages;
    uint32_t bad_rows;
    uint32_t bad_run;
};

TEST(FaxDamageTest, DamagedDataGivesExactRowsMessagesAndCounts) {
    // The layouts the cases share: Group 3 one- and two-dimensional with a T4Options tag, 6-row
    // pages, CCITT RLE, and a 6-row Group 4 page in two strips of 3 rows.
    FaxFile g3_1d;
    g3_1d.compression = COMPRESSION_CCITTFAX3;
    g3_1d.t4options = 0;
    FaxFile g3_1d_long = g3_1d;
    g3_1d_long.length = 6;
    FaxFile g3_2d = g3_1d;
    g3_2d.t4options = GROUP3OPT_2DENCODING;
    FaxFile g4_long;
    g4_long.length = 6;
    FaxFile rle;
    rle.compression = COMPRESSION_CCITTRLE;
    // Damage in strip 0 of this page (row 1 repeated, row 2 white) leaves the three black rows of
    // strip 1 intact: 2 bad rows and a run of 2.
    FaxFile g4_strips;
    g4_strips.length = 6;
    g4_strips.rows_per_strip = 3;
    // In the Group 3 garbage case, rows 0 and 5 are black and row 2 is white. Rows 1, 3 and 4 do
    // not decode and copy the row above (black, white, white), giving bbwwww… bbwwwb, 3 bad rows
    // and a longest run of 2 (rows 3 and 4). In the Group 4 garbage case, row 1 repeats row 0 and
    // the 4 rows after it are white, so all 5 rows from row 1 are bad and form one run.
    const std::vector<DamageCase> cases = {
        {"intact Group 4",
         {},
         {kG4BlackAfterWhite + kG4BlackAfterBlack + kG4WhiteAfterBlack + kG4WhiteAfterWhite},
         true,
         "bbww",
         {},
         0,
         0},
        {"Group 4 that ends after two rows",
         {},
         {kG4BlackAfterWhite + kG4BlackAfterBlack},
         true,
         "bbww",
         {"mem.tif: Strip 0: the data ends before row 2; the 2 rows from there on are white"},
         2,
         2},
        {"Group 4 with an end-of-block code after one row",
         {},
         {kG4BlackAfterWhite + kEol + kEol},
         true,
         "bwww",
         {"mem.tif: Strip 0: the data ends before row 1; the 3 rows from there on are white"},
         3,
         3},
        {"Group 4 with garbage in row 1",
         g4_long,
         {kG4BlackAfterWhite + kGarbage + "1111"},
         true,
         "bbwwww",
         {"mem.tif: Strip 0: row 1 could not be decoded and repeats the row above; the rows "
          "after it cannot be found, and the 4 left are white"},
         5,
         5},
        {"Group 4 damage stays in its strip",
         g4_strips,
         {kG4BlackAfterWhite + kGarbage,
          kG4BlackAfterWhite + kG4BlackAfterBlack + kG4BlackAfterBlack},
         true,
         "bbwbbb",
         {"mem.tif: Strip 0: row 1 could not be decoded and repeats the row above; the rows "
          "after it cannot be found, and the 1 left are white"},
         2,
         2},
        {"Group 3 rows with garbage repeat the row above",
         g3_1d_long,
         {kEol + kWhite0 + kBlack8 + kEol + kGarbage + kEol + kWhite8 + kEol + kGarbage + "0101" +
          kEol + kGarbage + kEol + kWhite0 + kBlack8},
         true,
         "bbwwwb",
         {"mem.tif: Strip 0: 3 rows could not be decoded and repeat the row above (the first "
          "is row 1)"},
         3,
         2},
        {"Group 3 row longer than the row, then good ones",
         g3_1d,
         {kEol + kWhite9 + kEol + kWhite0 + kBlack8 + kEol + kWhite8 + kEol + kWhite0 + kBlack8},
         true,
         "wbwb",
         {"mem.tif: Strip 0: 1 row could not be decoded and repeats the row above (the first is "
          "row 0)"},
         1,
         1},
        {"Group 3 without EOL codes",
         g3_1d,
         {kWhite0 + kBlack8 + kWhite8 + kWhite8 + kWhite0 + kBlack8},
         true,
         "bwwb",
         {},
         0,
         0},
        {"Group 3 with fill bits and an end-of-page code after two rows",
         g3_1d,
         {"0000" + kEol + kWhite0 + kBlack8 + "000" + kEol + kWhite8 + kEol + kEol + kEol + kEol +
          kEol + kEol},
         true,
         "bwww",
         {"mem.tif: Strip 0: the data ends before row 2; the 2 rows from there on are white"},
         2,
         2},
        {"Group 3 2-D first row against a white row above",
         g3_2d,
         {kEol + "0" + kG4BlackAfterWhite + kEol + "0" + kG4BlackAfterBlack + kEol + "1" + kWhite8 +
          kEol + "0" + kG4WhiteAfterWhite},
         true,
         "bbww",
         {},
         0,
         0},
        {"CCITT RLE run longer than the row",
         rle,
         {kWhite9 + "0000000" + kWhite8},
         true,
         "wwww",
         {"mem.tif: Strip 0: row 0 could not be decoded and repeats the row above; the rows after "
          "it cannot be found, and the 3 left are white"},
         4,
         4},
        {"no data at all",
         {},
         {""},
         true,
         "wwww",
         {"mem.tif: Strip 0: the data ends before row 0; the 4 rows from there on are white"},
         4,
         4},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> strips;
        // Each string becomes one strip. The "no data at all" case packs to zero bytes.
        for (const std::string& bits : c.strips) {
            strips.push_back(Bits(bits));
            if (strips.back().empty()) strips.back().push_back(0); // one zero byte: nothing coded
        }
        MemFile f;
        f.bytes = Build(c.file, strips);
        ReportCapture capture;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint8_t> got;
        bool ok = true;
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
            // Each strip is read whole (size -1) into a buffer of TIFFStripSize bytes. Only the n
            // bytes returned are appended, and a strip returning 0 or less marks the read as
            // failed.
            std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
            const tmsize_t n = TIFFReadEncodedStrip(tif, s, strip.data(), -1);
            ok = ok && n > 0;
            if (n > 0) got.insert(got.end(), strip.begin(), strip.begin() + n);
        }
        uint32_t bad = 0, run = 0;
        // The damage counts are read after the last strip, while the file is still open.
        EXPECT_TRUE(TIFFGetField(tif, TIFF_FAXBADROWS, &bad));
        EXPECT_TRUE(TIFFGetField(tif, TIFF_FAXCONSECUTIVEBADROWS, &run));
        TIFFCloseFile(tif);
        EXPECT_EQ(ok, c.read_ok);
        EXPECT_EQ(got, Rows(c.rows));
        // Damage is reported only as warnings, so every case must leave the error list empty.
        EXPECT_EQ(capture.Warnings(), c.messages);
        EXPECT_TRUE(capture.Errors().empty()) << capture.Errors().front();
        EXPECT_EQ(bad, c.bad_rows);
        EXPECT_EQ(run, c.bad_run);
    }
}

TEST(FaxDamageTest, RowByRowReadsReportOncePerStrip) {
    // Scanline reads see the same damage as whole strips, and the report
    // still comes once, when the strip's last row has been read.
    FaxFile g3;
    g3.compression = COMPRESSION_CCITTFAX3;
    g3.t4options = 0;
    g3.length = 5;
    // Row 0 is black and rows 1 and 2 do not decode, so they repeat it. Row 3 is white and row 4
    // repeats it. That gives bbbww: 3 bad rows, the first being row 1.
    const std::string bits = kEol + kWhite0 + kBlack8 + kEol + kGarbage + kEol + kGarbage + kEol +
                             kWhite8 + kEol + kGarbage;
    MemFile f;
    f.bytes = Build(g3, {Bits(bits)});
    ReportCapture capture;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    std::string rows;
    for (uint32_t y = 0; y < 5; ++y) {
        // 0x55 is neither black nor white, so a row the read did not fill shows as '?'.
        uint8_t row = 0x55;
        ASSERT_EQ(TIFFReadScanline(tif, &row, y, 0), 1);
        rows += row == 0xFF ? 'b' : row == 0x00 ? 'w' : '?';
        // No warning may appear before row 4, the strip's last.
        if (y < 4) {
            EXPECT_TRUE(capture.Warnings().empty());
        }
    }
    EXPECT_EQ(rows, "bbbww");
    EXPECT_EQ(capture.Warnings(),
              std::vector<std::string>{"mem.tif: Strip 0: 3 rows could not be decoded and repeat "
                                       "the row above (the first is row 1)"});
    TIFFCloseFile(tif);
}

TEST(FaxDamageTest, HostileSizesAndOptionsStayCheapOrAreRefused) {
    struct Hostile {
        const char* name;
        FaxFile file;
        std::string bits;
        tmsize_t request; // bytes asked of strip 0
        tmsize_t got;     // what the read returns
        std::string message;
    };
    FaxFile wide;
    // 2^31 pixels a row: one row alone is 2^28 bytes (256 MiB) of packed bits.
    wide.width = uint64_t{1} << 31;
    wide.length = 3;
    FaxFile tall;
    tall.length = 0x7FFFFFFFu; // one strip: RowsPerStrip 2^32-1
    tall.rows_per_strip = 0xFFFFFFFFu;
    FaxFile uncompressed;
    uncompressed.compression = COMPRESSION_CCITTFAX3;
    uncompressed.t4options = GROUP3OPT_UNCOMPRESSED;
    FaxFile gray;
    gray.bits = 8;
    const std::vector<Hostile> cases = {
        // White rows of 2^31 pixels cost a bit each; only what is asked for
        // is written out.
        {"a width of 2^31", wide, "111", 64, 64, ""},
        {"two billion rows", tall, kG4BlackAfterWhite + kG4BlackAfterBlack, 6, 6, ""},
        {"uncompressed mode", uncompressed, kEol + kWhite8, 1, -1,
         "FaxSetupDecode: mem.tif: Fax uncompressed mode (T4Options bit 1) is not supported"},
        {"eight bits per sample", gray, "1111", 1, -1,
         "FaxSetupDecode: mem.tif: Fax compression codes 1-bit pages of one sample, not "
         "BitsPerSample 8 with SamplesPerPixel 1"},
    };
    TIFFMemoryStats before;
    _TIFFGetMemoryStats(&before);
    // before.live is the live heap at the start. After the peak is reset, after.peak is the
    // highest level reached during the loop.
    _TIFFResetMemoryPeak();
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        MemFile f;
        f.bytes = Build(c.file, {Bits(c.bits)});
        ASSERT_LT(f.bytes.size(), 1024u);
        ReportCapture capture;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr) << capture.Errors().front();
        // The buffer is pre-filled with 0x55, so buf[0] checks a byte the decoder must have
        // written.
        std::vector<uint8_t> buf(static_cast<size_t>(c.request), 0x55);
        // The wide page asks for 64 bytes of its first row and the tall page for 6 bytes, six
        // 8-pixel rows. The two refused set-ups ask for 1 byte and must get -1.
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, buf.data(), c.request), c.got);
        if (c.message.empty()) {
            EXPECT_TRUE(capture.Errors().empty()) << capture.Errors().front();
            // White rows from the start: the wide page's; the tall page's
            // first rows are black (0xFF) as coded.
            EXPECT_EQ(buf[0], c.file.length == 3 ? 0x00 : 0xFF);
        } else {
            // A refusal gives exactly one error, naming the setting that cannot be decoded.
            EXPECT_EQ(capture.Errors(), std::vector<std::string>{c.message});
        }
        TIFFCloseFile(tif);
    }
    TIFFMemoryStats after;
    _TIFFGetMemoryStats(&after);
    // 256 << 10 is 262144 bytes, far below the 2^28 bytes a single wide row would take.
    EXPECT_LT(after.peak - before.live, uint64_t{256} << 10);
}

TEST(FaxDamageTest, StoredDamageCountsAsShortAreRead) {
    // TIFF 6.0 allows SHORT as well as LONG for the counts other writers
    // record; either reads back without an unknown-field warning.
    std::vector<uint8_t> data =
        Bits(kG4WhiteAfterWhite + kG4WhiteAfterWhite + kG4WhiteAfterWhite + kG4WhiteAfterWhite);
    TiffBuilder b;
    const uint64_t at = b.Data(data);
    b.Long(TIFFTAG_IMAGEWIDTH, {8})
        .Long(TIFFTAG_IMAGELENGTH, {4})
        .Short(TIFFTAG_BITSPERSAMPLE, {1})
        .Short(TIFFTAG_COMPRESSION, {COMPRESSION_CCITTFAX4})
        .Short(TIFFTAG_PHOTOMETRIC, {PHOTOMETRIC_MINISWHITE})
        .Long(TIFFTAG_STRIPOFFSETS, {at})
        .Long(TIFFTAG_ROWSPERSTRIP, {4})
        .Long(TIFFTAG_STRIPBYTECOUNTS, {data.size()})
        .Long(TIFFTAG_T6OPTIONS, {0})
        .Short(TIFFTAG_BADFAXLINES, {3})
        .Short(TIFFTAG_CLEANFAXDATA, {CLEANFAXDATA_UNCLEAN})
        .Short(TIFFTAG_CONSECUTIVEBADFAXLINES, {2});
    MemFile f;
    f.bytes = b.Build();
    ReportCapture capture;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    uint32_t bad = 0, run = 0;
    uint16_t clean = 0;
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_BADFAXLINES, &bad));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_CLEANFAXDATA, &clean));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_CONSECUTIVEBADFAXLINES, &run));
    EXPECT_EQ(bad, 3u);
    EXPECT_EQ(clean, CLEANFAXDATA_UNCLEAN);
    EXPECT_EQ(run, 2u);
    TIFFCloseFile(tif);
    EXPECT_TRUE(capture.reports().empty()) << capture.reports().front().Line();
}

TEST(FaxDamageTest, CountsFollowEachStripsLatestReadingWhateverTheThreads) {
    // Eight one-row strips; 2, 3 and 6 have no data and are all damage.
    FaxFile g4;
    g4.length = 8;
    g4.rows_per_strip = 1;
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t s = 0; s < 8; ++s)
        strips.push_back(s == 2 || s == 3 || s == 6 ? std::vector<uint8_t>{0}
                                                    : Bits(kG4BlackAfterWhite));
    // kPage reads all eight strips at once through TIFFReadRGBAPage into an 8x8 RGBA buffer.
    constexpr int kPage = -1; // the whole page through the RGBA reader
    // Strips 2, 3 and 6 each decode to one damaged white row. The counts follow the latest reading
    // of each strip, not the number of reads. So {2, 6, 2} gives 2 bad rows with a run of 1, since
    // strips 2 and 6 are not adjacent, and {3, 2} gives 2 and 2. Reading every strip gives 3 bad
    // rows and the run of 2 formed by strips 2 and 3, however often and on however many threads.
    const struct Case {
        const char* name;
        int threads;
        std::vector<int> reads; // strips, in order, or kPage
        uint32_t bad_rows, bad_run;
    } cases[] = {
        {"every strip once", 1, {0, 1, 2, 3, 4, 5, 6, 7}, 3, 2},
        {"every strip twice", 1, {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7}, 3, 2},
        {"one strip three times", 1, {3, 3, 3}, 1, 1},
        {"two damaged strips apart", 1, {2, 6, 2}, 2, 1},
        {"two damaged strips in a row", 1, {3, 2}, 2, 2},
        {"an intact strip", 1, {4, 4}, 0, 0},
        {"the page three times, 1 thread", 1, {kPage, kPage, kPage}, 3, 2},
        {"the page three times, 2 threads", 2, {kPage, kPage, kPage}, 3, 2},
        {"the page three times, 4 threads", 4, {kPage, kPage, kPage}, 3, 2},
        {"a strip, then the page, 4 threads", 4, {3, kPage, 6}, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemFile f;
        f.bytes = Build(g4, strips);
        ReportCapture capture;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        // TIFFSetDecodeThreads must accept 1, 2 and 4 threads.
        ASSERT_EQ(TIFFSetDecodeThreads(tif, c.threads), 1);
        std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
        std::vector<uint32_t> rgba(8 * 8);
        for (const int r : c.reads) {
            if (r == kPage)
                ASSERT_EQ(TIFFReadRGBAPage(tif, rgba.data(),
                                           static_cast<tmsize_t>(rgba.size() * sizeof(uint32_t)),
                                           0),
                          1);
            else
                ASSERT_EQ(TIFFReadEncodedStrip(tif, static_cast<uint32_t>(r), strip.data(), -1),
                          1);
        }
        uint32_t bad = 0, run = 0;
        EXPECT_TRUE(TIFFGetField(tif, TIFF_FAXBADROWS, &bad));
        EXPECT_TRUE(TIFFGetField(tif, TIFF_FAXCONSECUTIVEBADROWS, &run));
        TIFFCloseFile(tif);
        EXPECT_EQ(bad, c.bad_rows);
        EXPECT_EQ(run, c.bad_run);
    }
}

// Setting a damage count is refused with an error, even on a handle open for writing with Group 4
// set.
TEST(FaxDamageTest, DamageCountsAreReadOnly) {
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4));
    ReportCapture capture;
    EXPECT_FALSE(TIFFSetField(tif, TIFF_FAXBADROWS, 3u));
    EXPECT_EQ(
        capture.Errors(),
        std::vector<std::string>{"FaxVSetField: mem.tif: The fax damage counts can only be read"});
    TIFFCloseFile(tif);
}

} // namespace

namespace {

TEST(FaxDamageTest, RowsBeforeAnyStripStartAreRefusedNotLoopedOver) {
    // A caller's rows can reach the encoder after its set-up failed (the
    // write-path fuzz target found one): without a strip there is no row
    // size, and the rows must be refused at once.
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4));
    uint8_t row[16] = {0};
    ReportCapture capture;
    // The row encoder is called directly through the handle's function pointer, before any strip
    // has been set up. It must return 0 with one error for the 16-byte row.
    EXPECT_EQ((*tif->tif_encoderow)(tif, row, sizeof row, 0), 0);
    EXPECT_EQ(capture.Errors(), std::vector<std::string>{
                                    "FaxEncode: mem.tif: Fax encoder is not set up for a strip"});
    TIFFCloseFile(tif);
}

} // namespace
