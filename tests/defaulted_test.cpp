// The defaulted get: stored values win; unset tags answer with the values
// the format implies, including the built default tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "tif_internal.h"

namespace {

using testsupport::MemFile;
using testsupport::ReportCapture;

// A handle with a fresh default directory; released at scope end.
struct Fresh {
    MemFile file;
    TIFFHandle* tif = nullptr;
    Fresh() { tif = testsupport::MemOpen(&file, "w", "def.tif"); }
    ~Fresh() {
        if (tif) TIFFReleaseHandle(tif);
    }
    TIFFDirState& td() { return tif->tif_dir; }
};

// TIFFGetFieldDefaulted returns 1 when it answered (stored or default) and 0 when the tag has no
// default; each case below checks both the return value and the value written.
TEST(Defaulted, ScalarTagsOfAFreshDirectory) {
    Fresh h;
    ASSERT_NE(h.tif, nullptr);
    struct Case16 {
        uint32_t tag;
        uint16_t value;
    };
    // Each row pairs a tag with the value a directory that has never been set must report for it.
    const Case16 shorts[] = {
        {TIFFTAG_BITSPERSAMPLE, 1}, {TIFFTAG_THRESHHOLDING, 1},   {TIFFTAG_FILLORDER, 1},
        {TIFFTAG_ORIENTATION, 1},   {TIFFTAG_SAMPLESPERPIXEL, 1}, {TIFFTAG_MINSAMPLEVALUE, 0},
        {TIFFTAG_PLANARCONFIG, 1},  {TIFFTAG_RESOLUTIONUNIT, 2},  {TIFFTAG_INKSET, 1},
        {TIFFTAG_NUMBEROFINKS, 4},  {TIFFTAG_SAMPLEFORMAT, 1},    {TIFFTAG_YCBCRPOSITIONING, 1},
        {TIFFTAG_MATTEING, 0},      {TIFFTAG_DATATYPE, 0},        {TIFFTAG_PREDICTOR, 1},
    };
    for (const auto& c : shorts) {
        // The sentinel starts far from every expected default, so a call that returns 1 without
        // writing fails the value check.
        uint16_t v = 0xBEEF;
        EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, c.tag, &v), 1) << c.tag;
        EXPECT_EQ(v, c.value) << c.tag;
    }
    struct Case32 {
        uint32_t tag, value;
    };
    // The RowsPerStrip default is the largest 32-bit value, not a count derived from the image
    // length.
    const Case32 longs[] = {
        {TIFFTAG_SUBFILETYPE, 0},
        {TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFFu},
        {TIFFTAG_IMAGEDEPTH, 1},
        {TIFFTAG_TILEDEPTH, 1},
    };
    for (const auto& c : longs) {
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, c.tag, &v), 1) << c.tag;
        EXPECT_EQ(v, c.value) << c.tag;
    }
    // YCbCrSubsampling writes two outputs, one per direction, both 2 by default.
    uint16_t ss0 = 0, ss1 = 0;
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_YCBCRSUBSAMPLING, &ss0, &ss1), 1);
    EXPECT_EQ(ss0, 2);
    EXPECT_EQ(ss1, 2);
    // Both outputs start non-default (count 9, info pointing at count) so the check proves the
    // call wrote a zero count and a null array.
    uint16_t count = 9;
    uint16_t* info = reinterpret_cast<uint16_t*>(&count);
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_EXTRASAMPLES, &count, &info), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(info, nullptr);
    // A tag outside the table answers 0 and writes nothing.
    const char* text = "untouched";
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_DOCUMENTNAME, &text), 0);
    EXPECT_STREQ(text, "untouched");
}

TEST(Defaulted, StoredValuesWin) {
    Fresh h;
    ASSERT_NE(h.tif, nullptr);
    // Values set through TIFFSetField are marked set, so the defaulted get must return them rather
    // than the format defaults.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_INKSET, 2), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    uint16_t v = 0;
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_INKSET, &v), 1);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_PLANARCONFIG, &v), 1);
    EXPECT_EQ(v, PLANARCONFIG_SEPARATE);
    // With a custom tag set, other unset custom tags still get defaults.
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_NUMBEROFINKS, &v), 1);
    EXPECT_EQ(v, 4);
    // lo starts at 1 so the written 0 is visible; hi is 255 because bits per sample was set to 8
    // above, as in the {8, 255} case of DerivedScalars.
    uint16_t lo = 1, hi = 0;
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_DOTRANGE, &lo, &hi), 1);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 255);
}

TEST(Defaulted, DerivedScalars) {
    Fresh h;
    ASSERT_NE(h.tif, nullptr);
    struct Case {
        uint16_t bps;
        uint16_t dot_hi;
    };
    // The high end follows the bits per sample: 1 gives 1, 8 gives 255, 15 gives 0x7FFF and 16
    // gives 0xFFFF, while 32 stays at 0xFFFF because the output is 16 bits wide.
    for (const Case c :
         {Case{1, 1}, Case{8, 255}, Case{15, 0x7FFF}, Case{16, 0xFFFF}, Case{32, 0xFFFF}}) {
        // Written straight into the directory, so the field stays unset and the DotRange default
        // is recomputed from it on every call.
        h.td().td_bitspersample = c.bps;
        uint16_t lo = 9, hi = 0;
        EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_DOTRANGE, &lo, &hi), 1);
        EXPECT_EQ(lo, 0);
        EXPECT_EQ(hi, c.dot_hi) << c.bps;
    }
    uint16_t info_alpha[1] = {EXTRASAMPLE_ASSOCALPHA}, info_other[1] = {EXTRASAMPLE_UNASSALPHA};
    uint16_t v = 9;
    // Matteing is derived from the extra samples: with one extra sample it answers 1 only when
    // that sample is associated alpha.
    h.td().td_extrasamples = 1;
    h.td().td_sampleinfo = info_alpha;
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_MATTEING, &v), 1);
    EXPECT_EQ(v, 1);
    h.td().td_sampleinfo = info_other;
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_MATTEING, &v), 1);
    EXPECT_EQ(v, 0);
    h.td().td_sampleinfo = nullptr; // not owned by the directory
    h.td().td_extrasamples = 0;
    // DataType is derived from the sample format; IEEE floating point answers 2 here.
    h.td().td_sampleformat = SAMPLEFORMAT_IEEEFP;
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_DATATYPE, &v), 1);
    EXPECT_EQ(v, 2);

    float* wp = nullptr;
    // Array-valued defaults come back as pointers to tables the library keeps, so the test reads
    // them without freeing them.
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_WHITEPOINT, &wp), 1);
    ASSERT_NE(wp, nullptr);
    EXPECT_FLOAT_EQ(wp[0], 0.3457419f);
    EXPECT_FLOAT_EQ(wp[1], 0.3585604f);
    float* coeffs = nullptr;
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_YCBCRCOEFFICIENTS, &coeffs), 1);
    ASSERT_NE(coeffs, nullptr);
    EXPECT_FLOAT_EQ(coeffs[0], 0.299f);
    EXPECT_FLOAT_EQ(coeffs[1], 0.587f);
    EXPECT_FLOAT_EQ(coeffs[2], 0.114f);
}

TEST(Defaulted, ReferenceBlackWhite) {
    struct Case {
        uint16_t photometric, bps;
        std::vector<float> expect;
    };
    // RGB ranges run from 0 to (1 << bps) - 1 per channel (255 for 8 bits, 65535 for 16), while
    // the YCbCr rows are the same for 8 and 16 bits: 0..255 for luma and 128..255 for each chroma
    // channel.
    const Case cases[] = {
        {PHOTOMETRIC_RGB, 8, {0, 255, 0, 255, 0, 255}},
        {PHOTOMETRIC_RGB, 16, {0, 65535, 0, 65535, 0, 65535}},
        {PHOTOMETRIC_YCBCR, 16, {0, 255, 128, 255, 128, 255}},
        {PHOTOMETRIC_YCBCR, 8, {0, 255, 128, 255, 128, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.photometric << "/" << c.bps);
        // A fresh handle per case, so a table cached for one shape cannot be handed to the next.
        Fresh h;
        ASSERT_NE(h.tif, nullptr);
        h.td().td_photometric = c.photometric;
        h.td().td_bitspersample = c.bps;
        float* rbw = nullptr;
        ASSERT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_REFERENCEBLACKWHITE, &rbw), 1);
        ASSERT_NE(rbw, nullptr);
        EXPECT_EQ(std::vector<float>(rbw, rbw + 6), c.expect);
        // Built once, kept in the directory, never marked as set.
        float* again = nullptr;
        // The return value is not checked; only the pointer identity matters.
        TIFFGetFieldDefaulted(h.tif, TIFFTAG_REFERENCEBLACKWHITE, &again);
        EXPECT_EQ(again, rbw);
        EXPECT_FALSE(TIFFFieldSet(h.tif, FIELD_REFBLACKWHITE));
    }
}

TEST(Defaulted, TransferFunctionTables) {
    struct Case {
        uint16_t spp, extras;
        bool three;
    };
    // Color channels are samples minus extras: 3-0 and 4-1 leave three and expect three tables,
    // while 1-0 and 2-1 leave one and expect one.
    const Case cases[] = {{1, 0, false}, {3, 0, true}, {4, 1, true}, {2, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.spp << " samples, " << c.extras << " extra");
        Fresh h;
        ASSERT_NE(h.tif, nullptr);
        h.td().td_bitspersample = 8;
        h.td().td_samplesperpixel = c.spp;
        h.td().td_extrasamples = c.extras;
        uint16_t marker = 0;
        // t1 and t2 start at the marker so the test can tell whether the call wrote them at all.
        uint16_t *t0 = nullptr, *t1 = &marker, *t2 = &marker;
        ASSERT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_TRANSFERFUNCTION, &t0, &t1, &t2), 1);
        ASSERT_NE(t0, nullptr);
        // With 8 bits per sample the table has 256 entries, running from 0 at index 0 to 65535 at
        // index 255.
        EXPECT_EQ(t0[0], 0);
        EXPECT_EQ(t0[1], 0);
        EXPECT_EQ(t0[128], 14386);
        EXPECT_EQ(t0[200], 38402);
        EXPECT_EQ(t0[255], 65535);
        if (c.three) {
            ASSERT_NE(t1, &marker);
            ASSERT_NE(t2, &marker);
            // The three tables are distinct arrays that hold the same values.
            EXPECT_NE(t1, t0);
            EXPECT_NE(t2, t1);
            EXPECT_EQ(std::vector<uint16_t>(t1, t1 + 256), std::vector<uint16_t>(t0, t0 + 256));
            EXPECT_EQ(std::vector<uint16_t>(t2, t2 + 256), std::vector<uint16_t>(t0, t0 + 256));
        } else {
            EXPECT_EQ(t1, &marker); // only one table handed out
            EXPECT_EQ(t2, &marker);
        }
        EXPECT_FALSE(TIFFFieldSet(h.tif, FIELD_TRANSFERFUNCTION));
        // Reused while the image keeps its shape.
        uint16_t *r0 = nullptr, *r1 = nullptr, *r2 = nullptr;
        TIFFGetFieldDefaulted(h.tif, TIFFTAG_TRANSFERFUNCTION, &r0, &r1, &r2);
        EXPECT_EQ(r0, t0);
    }
}

TEST(Defaulted, TransferFunctionFollowsTheImageShape) {
    Fresh h;
    ASSERT_NE(h.tif, nullptr);
    // Four bits give a 16-entry table, so index 15 is its last entry and holds 65535.
    h.td().td_bitspersample = 4;
    uint16_t *t0 = nullptr, *t1 = nullptr, *t2 = nullptr;
    // Only one output is passed, which is enough for a single-channel image.
    ASSERT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_TRANSFERFUNCTION, &t0), 1);
    EXPECT_EQ(t0[8], 16439);
    EXPECT_EQ(t0[15], 65535);
    // More bits per sample later: the tables handed out must have 256
    // entries now (the sanitizer catches a 16-entry table read at 255).
    h.td().td_bitspersample = 8;
    ASSERT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_TRANSFERFUNCTION, &t0), 1);
    EXPECT_EQ(t0[128], 14386);
    EXPECT_EQ(t0[255], 65535);
    // More channels later: three tables, none of them missing.
    h.td().td_samplesperpixel = 3;
    ASSERT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_TRANSFERFUNCTION, &t0, &t1, &t2), 1);
    ASSERT_NE(t1, nullptr);
    ASSERT_NE(t2, nullptr);
    EXPECT_EQ(t1[255], 65535);
    EXPECT_EQ(t2[128], 14386);
}

TEST(Defaulted, TransferFunctionRefusedForHugeSamples) {
    Fresh h;
    ASSERT_NE(h.tif, nullptr);
    // A 30-bit sample would need a table of 1 << 30 entries per channel; the call refuses it with
    // an error.
    h.td().td_bitspersample = 30;
    ReportCapture cap;
    uint16_t marker = 0;
    // t0 starts at the marker so the test sees that the failed call wrote nothing.
    uint16_t* t0 = &marker;
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_TRANSFERFUNCTION, &t0), 0);
    EXPECT_EQ(t0, &marker);
    EXPECT_EQ(cap.Errors(),
              std::vector<std::string>{"def.tif: No space for \"TransferFunction\" tag"});
    // Nothing was cached in the directory after the refusal.
    EXPECT_EQ(h.td().td_transferfunction[0], nullptr);
}

TEST(Defaulted, PredictorOfTheCurrentCodec) {
    Fresh h;
    ASSERT_NE(h.tif, nullptr);
    uint16_t v = 0;
    // Codecs without a predictor: no prediction.
    for (int scheme : {COMPRESSION_NONE, COMPRESSION_PACKBITS}) {
        ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_COMPRESSION, scheme), 1);
        EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_PREDICTOR, &v), 1);
        EXPECT_EQ(v, PREDICTOR_NONE) << scheme;
    }
    // The rest needs a codec that has a predictor, so it is skipped when LZW is not built in.
    if (!TIFFIsCODECConfigured(COMPRESSION_LZW)) GTEST_SKIP() << "LZW not configured";
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW), 1);
    v = 0;
    // LZW with no Predictor set still defaults to none; once the tag is set, the stored value is
    // returned.
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_PREDICTOR, &v), 1);
    EXPECT_EQ(v, PREDICTOR_NONE);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL), 1);
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_PREDICTOR, &v), 1);
    EXPECT_EQ(v, PREDICTOR_HORIZONTAL);
}

} // namespace
