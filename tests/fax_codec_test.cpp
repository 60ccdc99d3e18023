// The fax schemes (CCITT RLE, RLE/W, Group 3 one- and two-dimensional,
// Group 4): round trips through files in memory, the code tables, the tags,
// and what damaged or hostile data does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bilevel_picture.h"
#include "mem_file.h"
#include "report_capture.h"
#include "tif_internal.h"

using testsupport::MemFile;
using testsupport::MemOpen;
using testsupport::ReportCapture;

namespace {

struct FaxForm {
    const char* name;
    uint16_t compression;
    uint32_t t4options;
    int mode;
};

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

size_t RowBytes(uint32_t width) { return testsupport::BilevelRowBytes(width); }

std::vector<uint8_t> Picture(const std::string& kind, uint32_t width, uint32_t height,
                             uint32_t seed) {
    return testsupport::BilevelPicture(kind, width, height, seed);
}

struct PageOptions {
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t fillorder = FILLORDER_MSB2LSB;
    uint32_t rows_per_strip = 0; // 0: the codec's rule
};

bool WriteFaxPage(MemFile* f, const FaxForm& form, uint32_t width, uint32_t height,
                  const std::vector<uint8_t>& px, const PageOptions& o) {
    TIFFHandle* tif = MemOpen(f, "w");
    if (tif == nullptr) return false;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, o.photometric) &&
              TIFFSetField(tif, TIFFTAG_FILLORDER, o.fillorder) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, form.compression) &&
              TIFFSetField(tif, TIFF_FAXMODE, form.mode);
    if (ok && form.compression == COMPRESSION_CCITTFAX3)
        ok = TIFFSetField(tif, TIFFTAG_T4OPTIONS, form.t4options);
    ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                            o.rows_per_strip ? o.rows_per_strip : TIFFDefaultStripSize(tif, 0));
    std::vector<uint8_t> row(RowBytes(width));
    for (uint32_t y = 0; ok && y < height; ++y) {
        std::memcpy(row.data(), px.data() + y * row.size(), row.size());
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    }
    ok = ok && TIFFWriteDirectory(tif) == 1;
    TIFFCloseFile(tif);
    return ok;
}

// Every row of page 0 read back, or an empty vector when a read failed.
std::vector<uint8_t> ReadRows(MemFile* f) {
    f->pos = 0;
    TIFFHandle* tif = MemOpen(f, "r");
    if (tif == nullptr) return {};
    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    std::vector<uint8_t> out(RowBytes(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tif, out.data() + y * RowBytes(width), y, 0) != 1) {
            TIFFCloseFile(tif);
            return {};
        }
    }
    TIFFCloseFile(tif);
    return out;
}

// Every strip of page 0 read whole.
std::vector<uint8_t> ReadStrips(MemFile* f) {
    f->pos = 0;
    TIFFHandle* tif = MemOpen(f, "r");
    if (tif == nullptr) return {};
    std::vector<uint8_t> out;
    const tmsize_t size = TIFFStripSize(tif);
    std::vector<uint8_t> strip(static_cast<size_t>(size));
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        const tmsize_t n = TIFFReadEncodedStrip(tif, s, strip.data(), -1);
        if (n <= 0) {
            TIFFCloseFile(tif);
            return {};
        }
        out.insert(out.end(), strip.begin(), strip.begin() + n);
    }
    TIFFCloseFile(tif);
    return out;
}

std::vector<uint8_t> Inverted(std::vector<uint8_t> px, uint32_t width) {
    return testsupport::InvertedBilevel(std::move(px), width);
}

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
                PageOptions o;
                o.photometric = (c & 1) ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE;
                o.fillorder = (c & 2) ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB;
                o.rows_per_strip = (c & 4) ? 3 : 0;
                const uint32_t height = width > 2000 ? 9 : 23;
                const std::vector<uint8_t> px =
                    Picture(kind, width, height, static_cast<uint32_t>(c));
                MemFile f;
                SCOPED_TRACE(std::string(form.name) + " width " + std::to_string(width) + " " +
                             kind + " photometric " + std::to_string(o.photometric) +
                             " fillorder " + std::to_string(o.fillorder) + " rps " +
                             std::to_string(o.rows_per_strip));
                ReportCapture quiet;
                ASSERT_TRUE(WriteFaxPage(&f, form, width, height, px, o));
                EXPECT_EQ(ReadRows(&f), px);
                EXPECT_EQ(ReadStrips(&f), px);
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
        PageOptions o;
        ASSERT_TRUE(WriteFaxPage(&white, form, width, height, px, o));
        o.photometric = PHOTOMETRIC_MINISBLACK;
        ASSERT_TRUE(WriteFaxPage(&black, form, width, height, Inverted(px, width), o));
        TIFFHandle* a = MemOpen(&white, "r");
        TIFFHandle* b = MemOpen(&black, "r");
        ASSERT_TRUE(a && b);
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
        const uint32_t tag =
            form.compression == COMPRESSION_CCITTFAX3 ? TIFFTAG_T4OPTIONS : TIFFTAG_T6OPTIONS;
        ASSERT_TRUE(TIFFSetField(tif, tag, form.t4options));
        for (uint32_t y = 0; y < 6; ++y)
            ASSERT_EQ(TIFFWriteScanline(tif, const_cast<uint8_t*>(px.data()) + y * 5, y, 0), 1);
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        TIFFCloseFile(tif);

        ReportCapture capture;
        EXPECT_EQ(ReadRows(&f), px);
        f.pos = 0;
        tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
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
