// Exact numerator/denominator pairs of the single RATIONAL fields
// (XResolution, YResolution, XPosition, YPosition): set and got back as
// given, written as given instead of the float conversion, kept when a
// directory is read and written again, forgotten by a plain TIFFSetField,
// and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mem_writer.h"
#include "page_writer.h"
#include "report_capture.h"
#include "scoped_handle.h"
#include "tiff_builder.h"
#include "tiff_inspect.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

struct Pair {
    uint32_t num, den;
};

std::vector<uint64_t> Values(Pair p) { return {p.num, p.den}; }

// What TIFFSetField keeps for the value num/den.
float StoredFloat(Pair p) { return static_cast<float>(static_cast<double>(p.num) / p.den); }

// The directory writer's conversion of a stored float, worked out here:
// whole numbers over 1, values below 1 over 2^32-1, others as
// (2^32-1)/(the largest whole denominator that keeps the quotient).
Pair Converted(float f) {
    const double v = f;
    const double max = 4294967295.0;
    if (v == std::floor(v)) return {static_cast<uint32_t>(v), 1};
    if (v < 1.0) return {static_cast<uint32_t>(v * max), 0xFFFFFFFFu};
    return {0xFFFFFFFFu, static_cast<uint32_t>(max / v)};
}

Pair GetPair(TIFFHandle* tif, uint32_t tag) {
    Pair p{0xDEADu, 0xBEEFu};
    EXPECT_EQ(TIFFGetFieldRational(tif, tag, &p.num, &p.den), 1) << tag;
    return p;
}

float GetFloat(TIFFHandle* tif, uint32_t tag) {
    float f = -1;
    EXPECT_EQ(TIFFGetField(tif, tag, &f), 1) << tag;
    return f;
}

struct TagPair {
    uint32_t tag;
    Pair pair;
};

// Pairs that the float conversion would not give back: unreduced, thirds,
// the extremes of 32 bits, zero over something.
const TagPair kPairs[] = {
    {TIFFTAG_XRESOLUTION, {2835, 100}},
    {TIFFTAG_YRESOLUTION, {72, 1}},
    {TIFFTAG_XPOSITION, {1, 3}},
    {TIFFTAG_YPOSITION, {10, 4}},
    {TIFFTAG_XRESOLUTION, {0xFFFFFFFFu, 1}},
    {TIFFTAG_YRESOLUTION, {1, 0xFFFFFFFFu}},
    {TIFFTAG_XPOSITION, {0, 7}},
    {TIFFTAG_YPOSITION, {0xFFFFFFFFu, 0xFFFFFFFEu}},
};

} // namespace

TEST(ExactRational, SetThenGetGivesThePairAndTheUsualFloat) {
    for (const TagPair& c : kPairs) {
        SCOPED_TRACE(std::to_string(c.tag) + ": " + std::to_string(c.pair.num) + "/" +
                     std::to_string(c.pair.den));
        ScopedHandle h("w");
        ASSERT_NE(h.tif, nullptr);
        uint32_t num = 0, den = 0;
        EXPECT_EQ(TIFFGetFieldRational(h.tif, c.tag, &num, &den), 0) << "not set yet";
        h.tif->tif_flags &= ~TIFF_DIRTYDIR;
        ReportCapture log;
        ASSERT_EQ(TIFFSetFieldRational(h.tif, c.tag, c.pair.num, c.pair.den), 1);
        EXPECT_TRUE(log.Errors().empty()) << testing::PrintToString(log.Errors());
        EXPECT_NE(h.tif->tif_flags & TIFF_DIRTYDIR, 0u);
        const Pair got = GetPair(h.tif, c.tag);
        EXPECT_EQ(got.num, c.pair.num);
        EXPECT_EQ(got.den, c.pair.den);
        EXPECT_EQ(GetFloat(h.tif, c.tag), StoredFloat(c.pair));
    }
}

TEST(ExactRational, GetWithoutAPairGivesWhatTheWriterWouldWrite) {
    ScopedHandle h("w");
    ASSERT_NE(h.tif, nullptr);
    const double values[] = {28.35, 72.0, 1.0 / 3, 0.0, 300.5, 1e12};
    for (double v : values) {
        SCOPED_TRACE(v);
        ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_XRESOLUTION, v), 1);
        const Pair got = GetPair(h.tif, TIFFTAG_XRESOLUTION);
        const float f = static_cast<float>(v);
        const Pair want = f > 4294967295.0f ? Pair{0xFFFFFFFFu, 1} : Converted(f);
        EXPECT_EQ(got.num, want.num);
        EXPECT_EQ(got.den, want.den);
    }
    // A value no RATIONAL holds has no pair, as the writer refuses it.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_YRESOLUTION, -2.0), 1);
    ReportCapture log;
    uint32_t num = 5, den = 6;
    EXPECT_EQ(TIFFGetFieldRational(h.tif, TIFFTAG_YRESOLUTION, &num, &den), 0);
    EXPECT_EQ(log.Errors(), std::vector<std::string>{
                                "TIFFGetFieldRational: mem.tif: Value -2 of \"YResolution\" has "
                                "no RATIONAL form"});
    EXPECT_EQ(num, 5u);
    EXPECT_EQ(den, 6u);
}

TEST(ExactRational, PlainSetOrUnsetForgetsThePair) {
    ScopedHandle h("w");
    ASSERT_NE(h.tif, nullptr);
    ASSERT_EQ(TIFFSetFieldRational(h.tif, TIFFTAG_XRESOLUTION, 2835, 100), 1);
    ASSERT_EQ(TIFFSetFieldRational(h.tif, TIFFTAG_YRESOLUTION, 2835, 100), 1);
    // The same value through TIFFSetField: the conversion's pair again.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_XRESOLUTION, 28.35), 1);
    Pair x = GetPair(h.tif, TIFFTAG_XRESOLUTION);
    const Pair conv = Converted(28.35f);
    EXPECT_EQ(x.num, conv.num);
    EXPECT_EQ(x.den, conv.den);
    // The other tag of the pair keeps its own.
    Pair y = GetPair(h.tif, TIFFTAG_YRESOLUTION);
    EXPECT_EQ(y.num, 2835u);
    EXPECT_EQ(y.den, 100u);

    // Unsetting drops the field and both pairs with it.
    ASSERT_EQ(TIFFSetFieldRational(h.tif, TIFFTAG_XRESOLUTION, 2835, 100), 1);
    ASSERT_EQ(TIFFUnsetField(h.tif, TIFFTAG_YRESOLUTION), 1);
    uint32_t num = 0, den = 0;
    ReportCapture log;
    EXPECT_EQ(TIFFGetFieldRational(h.tif, TIFFTAG_XRESOLUTION, &num, &den), 0);
    EXPECT_TRUE(log.Errors().empty()) << testing::PrintToString(log.Errors());
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_XRESOLUTION, 3.0), 1);
    x = GetPair(h.tif, TIFFTAG_XRESOLUTION);
    y = GetPair(h.tif, TIFFTAG_YRESOLUTION);
    EXPECT_EQ(x.num, 3u);
    EXPECT_EQ(x.den, 1u);
    // Y keeps its float (as any unset field's storage does) but not its pair.
    EXPECT_EQ(y.num, conv.num);
    EXPECT_EQ(y.den, conv.den);

    // A fresh directory starts without pairs.
    ASSERT_EQ(TIFFSetFieldRational(h.tif, TIFFTAG_XPOSITION, 1, 3), 1);
    TIFFCreateDirectory(h.tif);
    EXPECT_EQ(TIFFGetFieldRational(h.tif, TIFFTAG_XPOSITION, &num, &den), 0);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_XPOSITION, 0.5), 1);
    const Pair half = GetPair(h.tif, TIFFTAG_XPOSITION);
    EXPECT_EQ(half.num, Converted(0.5f).num);
    EXPECT_EQ(half.den, Converted(0.5f).den);
}

// Each layout of the file (byte order, classic or BigTIFF, where the 8 bytes
// of a RATIONAL stand in the entry) gets the pairs as given.
TEST(ExactRational, WriterPutsThePairInTheFile) {
    for (const char* mode : {"w", "wb", "w8", "wb8"}) {
        SCOPED_TRACE(mode);
        MemWriter w(mode);
        ASSERT_NE(w.tif, nullptr);
        ASSERT_TRUE(SetPageTags(w.tif, PageLayout{}));
        ASSERT_EQ(TIFFSetFieldRational(w.tif, TIFFTAG_XRESOLUTION, 2835, 100), 1);
        ASSERT_EQ(TIFFSetFieldRational(w.tif, TIFFTAG_YRESOLUTION, 72, 1), 1);
        ASSERT_EQ(TIFFSetFieldRational(w.tif, TIFFTAG_XPOSITION, 1, 3), 1);
        ASSERT_EQ(TIFFSetFieldRational(w.tif, TIFFTAG_YPOSITION, 10, 4), 1);
        ASSERT_TRUE(WriteRows(w.tif, PageLayout{}, 1));
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        // The next page sets the same values as floats: the conversion.
        ASSERT_TRUE(SetPageTags(w.tif, PageLayout{}));
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_XRESOLUTION, 28.35), 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_YRESOLUTION, 72.0), 1);
        ASSERT_TRUE(WriteRows(w.tif, PageLayout{}, 2));
        w.Close();

        const TiffFile tf = w.Parse();
        ASSERT_TRUE(tf.ok()) << tf.error;
        ASSERT_EQ(tf.ifds.size(), 2u);
        const TiffIfd& d0 = tf.ifds[0];
        const TagPair want[] = {{282, {2835, 100}}, {283, {72, 1}}, {286, {1, 3}}, {287, {10, 4}}};
        for (const TagPair& c : want) {
            const TiffEntry* e = d0.find(static_cast<uint16_t>(c.tag));
            ASSERT_NE(e, nullptr) << c.tag;
            EXPECT_EQ(e->type, TIFF_RATIONAL);
            EXPECT_EQ(e->count, 1u);
            EXPECT_EQ(e->values, Values(c.pair)) << c.tag;
        }
        const TiffIfd& d1 = tf.ifds[1];
        ASSERT_NE(d1.find(282), nullptr);
        EXPECT_EQ(d1.find(282)->values, Values(Converted(28.35f)));
        EXPECT_EQ(d1.find(283)->values, Values({72, 1}));
        EXPECT_EQ(d1.find(286), nullptr);
    }
}

// A directory read and written again keeps the pairs of the file, byte for
// byte, even where they differ from what the float conversion would give.
TEST(ExactRational, ReadAndRewriteKeepsThePair) {
    for (const char* mode : {"w", "wb8"}) {
        SCOPED_TRACE(mode);
        MemWriter w(mode);
        ASSERT_TRUE(SetPageTags(w.tif, PageLayout{}));
        ASSERT_EQ(TIFFSetFieldRational(w.tif, TIFFTAG_XRESOLUTION, 2835, 100), 1);
        ASSERT_EQ(TIFFSetFieldRational(w.tif, TIFFTAG_YRESOLUTION, 5670, 200), 1);
        ASSERT_EQ(TIFFSetFieldRational(w.tif, TIFFTAG_XPOSITION, 2, 6), 1);
        ASSERT_TRUE(WriteRows(w.tif, PageLayout{}, 1));
        w.Close();

        MemFile f;
        f.bytes = w.file.bytes;
        TIFFHandle* tif = MemOpen(&f, "r+");
        ASSERT_NE(tif, nullptr);
        Pair x = GetPair(tif, TIFFTAG_XRESOLUTION);
        EXPECT_EQ(x.num, 2835u);
        EXPECT_EQ(x.den, 100u);
        EXPECT_EQ(GetFloat(tif, TIFFTAG_XRESOLUTION), 28.35f);
        // A change elsewhere makes the directory go out again.
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "again"), 1);
        ASSERT_EQ(TIFFRewriteDirectory(tif), 1);
        TIFFCloseFile(tif);

        const TiffFile tf = ParseTiff(f.bytes);
        ASSERT_TRUE(tf.ok()) << tf.error;
        ASSERT_EQ(tf.ifds.size(), 1u);
        const TiffIfd& d = tf.ifds[0];
        EXPECT_NE(d.offset, ParseTiff(w.file.bytes).ifds[0].offset) << "not written anew";
        ASSERT_NE(d.find(TIFFTAG_IMAGEDESCRIPTION), nullptr);
        ASSERT_NE(d.find(282), nullptr);
        EXPECT_EQ(d.find(282)->data, ParseTiff(w.file.bytes).ifds[0].find(282)->data);
        EXPECT_EQ(d.find(282)->values, Values({2835, 100}));
        EXPECT_EQ(d.find(283)->values, Values({5670, 200}));
        EXPECT_EQ(d.find(286)->values, Values({2, 6}));
        EXPECT_EQ(d.find(287)->values, Values({0, 1})); // unset, written with the pair
    }
}

// Entries the reader does not keep as pairs: a zero denominator, another
// type, more than one value. Their values read as before and are written
// with the conversion.
TEST(ExactRational, ReaderKeepsOnlySoundSingleRationals) {
    TiffBuilder b;
    const uint64_t data = b.Data(std::vector<uint8_t>(32, 7));
    b.GreyImage(4, 8, data)
        .Entry(TIFFTAG_XRESOLUTION, TIFF_RATIONAL, {5, 0})
        .Entry(TIFFTAG_YRESOLUTION, TIFF_LONG, {300})
        .Entry(TIFFTAG_XPOSITION, TIFF_RATIONAL, {3, 2, 5, 2})
        .Entry(TIFFTAG_YPOSITION, TIFF_RATIONAL, {6, 4});
    ReportCapture log;
    ScopedHandle h("r", b.Build());
    ASSERT_NE(h.tif, nullptr);
    // (the reader reports a wrong count as an error, and goes on)
    EXPECT_EQ(log.Errors(),
              std::vector<std::string>{"TIFFFetchNormalTag: Incorrect count for \"XPosition\"; tag "
                                       "ignored"});
    const Pair x = GetPair(h.tif, TIFFTAG_XRESOLUTION);
    EXPECT_EQ(GetFloat(h.tif, TIFFTAG_XRESOLUTION), INFINITY);
    EXPECT_EQ(x.num, 0xFFFFFFFFu);
    EXPECT_EQ(x.den, 1u);
    const Pair y = GetPair(h.tif, TIFFTAG_YRESOLUTION);
    EXPECT_EQ(y.num, 300u);
    EXPECT_EQ(y.den, 1u);
    const Pair yp = GetPair(h.tif, TIFFTAG_YPOSITION);
    EXPECT_EQ(yp.num, 6u);
    EXPECT_EQ(yp.den, 4u);
    // Two values where one belongs: ignored, so neither value nor pair.
    EXPECT_EQ(GetFloat(h.tif, TIFFTAG_XPOSITION), 0.0f);
    const Pair xp = GetPair(h.tif, TIFFTAG_XPOSITION);
    EXPECT_EQ(xp.num, 0u);
    EXPECT_EQ(xp.den, 1u);
}

TEST(ExactRational, Refusals) {
    ScopedHandle h("w");
    ASSERT_NE(h.tif, nullptr);
    ASSERT_EQ(TIFFSetFieldRational(h.tif, TIFFTAG_XRESOLUTION, 2835, 100), 1);
    uint32_t num = 1, den = 1;
    struct Case {
        std::function<int()> call;
        std::string error;
    };
    const Case cases[] = {
        {[&] { return TIFFSetFieldRational(h.tif, TIFFTAG_XRESOLUTION, 3, 0); },
         "TIFFSetFieldRational: mem.tif: Zero denominator for \"XResolution\" (3/0)"},
        {[&] { return TIFFSetFieldRational(h.tif, TIFFTAG_IMAGEWIDTH, 3, 1); },
         "TIFFSetFieldRational: mem.tif: Tag 256 (\"ImageWidth\") has no exact rational value; "
         "only XResolution, YResolution, XPosition and YPosition have one"},
        {[&] { return TIFFSetFieldRational(h.tif, TIFFTAG_WHITEPOINT, 3, 1); },
         "TIFFSetFieldRational: mem.tif: Tag 318 (\"WhitePoint\") has no exact rational value; "
         "only XResolution, YResolution, XPosition and YPosition have one"},
        {[&] { return TIFFGetFieldRational(h.tif, 65000, &num, &den); },
         "TIFFGetFieldRational: mem.tif: Tag 65000 (\"Unknown\") has no exact rational value; "
         "only XResolution, YResolution, XPosition and YPosition have one"},
        {[&] { return TIFFSetFieldRational(nullptr, TIFFTAG_XRESOLUTION, 3, 1); },
         "TIFFSetFieldRational: Null handle"},
        {[&] { return TIFFGetFieldRational(nullptr, TIFFTAG_XRESOLUTION, &num, &den); },
         "TIFFGetFieldRational: Null handle"},
        {[&] { return TIFFGetFieldRational(h.tif, TIFFTAG_XRESOLUTION, nullptr, &den); },
         "TIFFGetFieldRational: Null buffer"},
        {[&] { return TIFFGetFieldRational(h.tif, TIFFTAG_XRESOLUTION, &num, nullptr); },
         "TIFFGetFieldRational: Null buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ReportCapture log;
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(log.Errors(), std::vector<std::string>{c.error});
    }
    // Nothing was changed by the refused calls.
    const Pair x = GetPair(h.tif, TIFFTAG_XRESOLUTION);
    EXPECT_EQ(x.num, 2835u);
    EXPECT_EQ(x.den, 100u);
    EXPECT_EQ(TIFFGetFieldRational(h.tif, TIFFTAG_WHITEPOINT, &num, &den), 0);
}
