// The fax schemes (CCITT RLE, RLE/W, Group 3 one- and two-dimensional,
// Group 4): round trips through files in memory, the code tables, the tags,
// and what damaged or hostile data does.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bilevel_page.h"
#include "bilevel_picture.h"
#include "mem_file.h"
#include "report_capture.h"
#include "tif_internal.h"

using testsupport::BilevelPageOptions;
using testsupport::MemFile;
using testsupport::MemOpen;
using testsupport::ReadBilevelRows;
using testsupport::ReadBilevelStrips;
using testsupport::ReportCapture;
using testsupport::WriteBilevelPage;

namespace {

// One coding set-up under test: a label for traces, the Compression value, the T4Options bits
// (which FormOptions applies only to Group 3) and the fax mode, passed through as fax_mode.
struct FaxForm {
    const char* name;
    uint16_t compression;
    uint32_t t4options;
    int mode;
};

// The tag test picks kForms[3] (Group 3 one-dimensional with fill bits) and kForms[6] (plain Group
// 4) by index, so reordering this table changes which forms it covers.
const FaxForm kForms[] = {
    {"rle", COMPRESSION_CCITTRLE, 0, 0},
    {"rlew", COMPRESSION_CCITTRLEW, 0, 0},
    {"g3-1d", COMPRESSION_CCITTFAX3, 0, 0},
    {"g3-1d-fill", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, 0},
    {"g3-2d", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, 0},
    {"g3-2d-fill-rtc", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS,
     FAXMODE_RTC},
    {"g4", COMPRESSION_CCITTFAX4, 0, 0},
    {"g4-eofb", COMPRESSION_CCITTFAX4, 0, FAXMODE_RTC},
};

std::vector<uint8_t> Picture(const std::string& kind, uint32_t width, uint32_t height,
                             uint32_t seed) {
    return testsupport::BilevelPicture(kind, width, height, seed);
}

// The page options of a form: its scheme, fax mode and (Group 3) T4Options.
BilevelPageOptions FormOptions(const FaxForm& form) {
    BilevelPageOptions o;
    o.compression = form.compression;
    o.fax_mode = form.mode;
    // For RLE, RLE/W and Group 4, t4options keeps its BilevelPageOptions default.
    if (form.compression == COMPRESSION_CCITTFAX3) o.t4options = form.t4options;
    return o;
}

std::vector<uint8_t> Inverted(std::vector<uint8_t> px, uint32_t width) {
    return testsupport::InvertedBilevel(std::move(px), width);
}

// 8 forms, 9 widths and 5 pictures make 360 pages. The widths sit on and beside byte edges (7, 8,
// 9, 31, 33), and three of them are rows wider than 1700 pixels.
TEST(FaxCodecTest, RoundTripsEveryFormWidthAndPicture) {
    const uint32_t widths[] = {1, 7, 8, 9, 31, 33, 1728, 2480, 4103};
    const char* pictures[] = {"white", "black", "checker", "noise", "text"};
    int combination = 0;
    for (const FaxForm& form : kForms) {
        for (uint32_t width : widths) {
            for (const char* kind : pictures) {
                // Photometric, fill order and strips change together with the
                // combination, so every pairing meets every form.
                const int c = combination++;
                BilevelPageOptions o = FormOptions(form);
                // Bit 0 of c picks the photometric, bit 1 the fill order and bit 2 strips of 3
                // rows or the default. For example, c = 5 gives min-is-black, MSB-first and 3-row
                // strips. Each form spans 45 consecutive values of c, so all 8 patterns occur
                // within it.
                o.photometric = (c & 1) ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE;
                o.fillorder = (c & 2) ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB;
                o.rows_per_strip = (c & 4) ? 3 : 0;
                // Widths 2480 and 4103 get 9 rows, exactly 3 strips of 3. The 23 rows of the
                // others make 7 full strips and a last one of 2 rows, so a short final strip is
                // read too.
                const uint32_t height = width > 2000 ? 9 : 23;
                const std::vector<uint8_t> px =
                    Picture(kind, width, height, static_cast<uint32_t>(c));
                MemFile f;
                SCOPED_TRACE(std::string(form.name) + " width " + std::to_string(width) + " " +
                             kind + " photometric " + std::to_string(o.photometric) +
                             " fillorder " + std::to_string(o.fillorder) + " rps " +
                             std::to_string(o.rows_per_strip));
                // Gathers the reports of the write and both reads. The message after the check is
                // only evaluated when the check fails, so front() is reached only when a report
                // exists.
                ReportCapture quiet;
                ASSERT_TRUE(WriteBilevelPage(&f, width, height, px, o));
                // The same file is read twice, once row by row and once strip by strip, and each
                // read must return the written bytes.
                EXPECT_EQ(ReadBilevelRows(&f), px);
                EXPECT_EQ(ReadBilevelStrips(&f), px);
                EXPECT_TRUE(quiet.reports().empty()) << quiet.reports().front().Line();
            }
        }
    }
}

TEST(FaxCodecTest, MinIsBlackCodesTheSameRunsAsMinIsWhite) {
    // White is the sample value the photometric names: an inverted picture
    // under min-is-black codes to exactly the bytes of the picture under
    // min-is-white.
    const uint32_t width = 100, height = 10;
    const std::vector<uint8_t> px = Picture("text", width, height, 1);
    for (const FaxForm& form : kForms) {
        MemFile white, black;
        BilevelPageOptions o = FormOptions(form);
        ASSERT_TRUE(WriteBilevelPage(&white, width, height, px, o));
        o.photometric = PHOTOMETRIC_MINISBLACK;
        ASSERT_TRUE(WriteBilevelPage(&black, width, height, Inverted(px, width), o));
        TIFFHandle* a = MemOpen(&white, "r");
        TIFFHandle* b = MemOpen(&black, "r");
        ASSERT_TRUE(a && b);
        // Only strip 0 is compared, read raw into 4096-byte buffers. Vector equality also catches
        // differing lengths na and nb.
        std::vector<uint8_t> ra(4096), rb(4096);
        const tmsize_t na = TIFFReadRawStrip(a, 0, ra.data(), 4096);
        const tmsize_t nb = TIFFReadRawStrip(b, 0, rb.data(), 4096);
        EXPECT_GT(na, 0);
        EXPECT_EQ(std::vector<uint8_t>(ra.begin(), ra.begin() + na),
                  std::vector<uint8_t>(rb.begin(), rb.begin() + nb))
            << form.name;
        TIFFCloseFile(a);
        TIFFCloseFile(b);
    }
}

} // namespace

namespace {

TEST(FaxCodecTest, FaxTagsRoundTripWithoutWarnings) {
    // The codec's tags are written when set and read back as known fields.
    const std::vector<uint8_t> px = Picture("text", 40, 6, 3);
    // The tags are checked for one Group 3 form with fill bits and for plain Group 4.
    for (const FaxForm& form : {kForms[3], kForms[6]}) {
        SCOPED_TRACE(form.name);
        MemFile f;
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_NE(tif, nullptr);
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 40u) &&
                    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 6u) &&
                    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) &&
                    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
                    TIFFSetField(tif, TIFFTAG_COMPRESSION, form.compression) &&
                    TIFFSetField(tif, TIFFTAG_BADFAXLINES, 2u) &&
                    TIFFSetField(tif, TIFFTAG_CLEANFAXDATA, CLEANFAXDATA_REGENERATED) &&
                    TIFFSetField(tif, TIFFTAG_CONSECUTIVEBADFAXLINES, 1u));
        // Group 3 carries its options in T4Options and Group 4 in T6Options. For the Group 4 form,
        // form.t4options is 0, so T6Options is written as 0.
        const uint32_t tag =
            form.compression == COMPRESSION_CCITTFAX3 ? TIFFTAG_T4OPTIONS : TIFFTAG_T6OPTIONS;
        ASSERT_TRUE(TIFFSetField(tif, tag, form.t4options));
        for (uint32_t y = 0; y < 6; ++y)
            ASSERT_EQ(TIFFWriteScanline(tif, const_cast<uint8_t*>(px.data()) + y * 5, y, 0), 1);
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        TIFFCloseFile(tif);

        ReportCapture capture;
        EXPECT_EQ(ReadBilevelRows(&f), px);
        // The memory file's position goes back to the start before the second open.
        f.pos = 0;
        tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        // options starts at 99, so a call that leaves it unchanged cannot pass for a stored 0.
        uint32_t options = 99, bad = 0, run = 0;
        uint16_t clean = 0;
        EXPECT_TRUE(TIFFGetField(tif, tag, &options));
        EXPECT_EQ(options, form.t4options);
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_BADFAXLINES, &bad));
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_CLEANFAXDATA, &clean));
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_CONSECUTIVEBADFAXLINES, &run));
        EXPECT_EQ(bad, 2u);
        EXPECT_EQ(clean, CLEANFAXDATA_REGENERATED);
        EXPECT_EQ(run, 1u);
        TIFFCloseFile(tif);
        EXPECT_TRUE(capture.reports().empty()) << capture.reports().front().Line();
    }
}

} // namespace
