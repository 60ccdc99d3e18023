// Directory contents and field access: the default directory, the built-in
// set and get rows with their checks, the custom value list, unset, the
// array copies, the sample byte-order hooks, the extender and the way a
// refused set leaves the directory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "report_capture.h"
#include "scoped_handle.h"
#include "tif_internal.h"

using testsupport::ReportCapture;
using testsupport::ScopedHandle;

namespace {

// Each test gets a new fixture, so a write handle over memory and a report capture of its own;
// SetUp stops the test when the handle did not open, so later code may dereference h without
// checking.
class DirFields : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(h.tif, nullptr); }

    // Gives the tests the handle's directory state itself, so fields that no getter returns can be
    // checked and the raw bytes can be compared around a refused set.
    TIFFDirState& td() { return h->tif_dir; }
    // Reads the handle's mask of set bits, not the stored value: a field can hold its default
    // while its bit is clear, as Compression's neighbours do in a fresh directory.
    bool IsSet(int bit) { return TIFFFieldSet(h.tif, bit); }
    // The only error reported so far, as "module: text".
    std::string OnlyError() {
        // With no error or with several, the text returned is a count such as "(2 errors)", so an
        // equality check against the expected message fails and shows how many there were.
        const auto e = log.Errors();
        return e.size() == 1 ? e[0] : "(" + std::to_string(e.size()) + " errors)";
    }

    // Members are built in declaration order, so the handle exists before the capture does and
    // outlives it at teardown.
    ScopedHandle h{"w"};
    ReportCapture log;
};

TEST_F(DirFields, FreshDirectoryHoldsDefaults) {
    // Each of the 128 bits is compared on its own, so any stray bit is named in the failure; in a
    // fresh directory Compression is the only one set.
    for (int b = 0; b < 128; b++) EXPECT_EQ(IsSet(b), b == FIELD_COMPRESSION) << "bit " << b;
    EXPECT_EQ(h->tif_flags & (TIFF_DIRTYDIR | TIFF_ISTILED), 0u);
    EXPECT_EQ(td().td_compression, COMPRESSION_NONE);
    EXPECT_EQ(td().td_fillorder, 1);
    EXPECT_EQ(td().td_bitspersample, 1);
    EXPECT_EQ(td().td_threshholding, 1);
    EXPECT_EQ(td().td_orientation, 1);
    EXPECT_EQ(td().td_samplesperpixel, 1);
    // 0xFFFFFFFF rows per strip is the format's default, and it leaves the whole image in a single
    // strip.
    EXPECT_EQ(td().td_rowsperstrip, 0xFFFFFFFFu);
    EXPECT_EQ(td().td_tiledepth, 1u);
    EXPECT_EQ(td().td_stripbytecountsorted, 1);
    EXPECT_EQ(td().td_resolutionunit, RESUNIT_INCH);
    EXPECT_EQ(td().td_sampleformat, SAMPLEFORMAT_UINT);
    EXPECT_EQ(td().td_imagedepth, 1u);
    EXPECT_EQ(td().td_ycbcrsubsampling[0], 2);
    EXPECT_EQ(td().td_ycbcrsubsampling[1], 2);
    EXPECT_EQ(td().td_ycbcrpositioning, 1);
    EXPECT_EQ(td().td_planarconfig, PLANARCONFIG_CONTIG); // the format's default
    // A fresh handle has no post-decode hook and uses the built-in set and get methods, with no
    // codec chained in front of them.
    EXPECT_EQ(h->tif_postdecode, _TIFFNoPostDecode);
    EXPECT_EQ(h->tif_tagmethods.vsetfield, _TIFFVSetField);
    EXPECT_EQ(h->tif_tagmethods.vgetfield, _TIFFVGetField);

    uint16_t c = 0;
    // Compression reads back although nobody set it, because its bit is set by default; ImageWidth
    // has no bit, so the get returns 0 and leaves the sentinel 77 in w.
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_COMPRESSION, &c), 1);
    EXPECT_EQ(c, COMPRESSION_NONE);
    uint32_t w = 77;
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_IMAGEWIDTH, &w), 0); // not set: nothing returned
    EXPECT_EQ(w, 77u);
    EXPECT_TRUE(log.reports().empty());
}

TEST_F(DirFields, SetStoresMarksAndDirties) {
    // Width and length share FIELD_IMAGEDIMENSIONS, and the first successful set also raises
    // TIFF_DIRTYDIR.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGEWIDTH, 640u), 1);
    EXPECT_TRUE(IsSet(FIELD_IMAGEDIMENSIONS));
    EXPECT_NE(h->tif_flags & TIFF_DIRTYDIR, 0u);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGELENGTH, 480u), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), 1);
    // Both resolutions are passed as doubles and stored as floats: 72.5 is exact as a float, while
    // 1e300 is past the float range.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_XRESOLUTION, 72.5), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_YRESOLUTION, 1e300), 1); // beyond float: infinity
    // PageNumber takes two separate int arguments and hands them back through two pointers in the
    // same order.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_PAGENUMBER, 2, 5), 1);

    uint32_t w = 0, l = 0;
    uint16_t bps = 0, spp = 0, pn[2] = {0, 0};
    // The getter writes the resolutions as float, so the targets must be float and not double.
    float xr = 0, yr = 0;
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_IMAGEWIDTH, &w), 1);
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_IMAGELENGTH, &l), 1);
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_BITSPERSAMPLE, &bps), 1);
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, &spp), 1);
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_XRESOLUTION, &xr), 1);
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_YRESOLUTION, &yr), 1);
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_PAGENUMBER, &pn[0], &pn[1]), 1);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(l, 480u);
    EXPECT_EQ(bps, 8);
    EXPECT_EQ(spp, 3);
    EXPECT_EQ(xr, 72.5f);
    EXPECT_TRUE(std::isinf(yr));
    EXPECT_EQ(pn[0], 2);
    EXPECT_EQ(pn[1], 5);
    EXPECT_TRUE(log.reports().empty());
}

TEST_F(DirFields, BadValuesAreRefusedAndChangeNothing) {
    // The reported column is the number the error message shows, which is the argument cut to 16
    // bits: 65536 + 9 is reported as 9, and SamplesPerPixel 65536 as 0.
    struct Case {
        uint32_t tag;
        int value;
        const char* name;
        unsigned reported;
    };
    const Case cases[] = {
        {TIFFTAG_ORIENTATION, 0, "Orientation", 0},
        {TIFFTAG_ORIENTATION, 9, "Orientation", 9},
        {TIFFTAG_ORIENTATION, 65536 + 9, "Orientation", 9},
        {TIFFTAG_FILLORDER, 3, "FillOrder", 3},
        {TIFFTAG_PLANARCONFIG, 0, "PlanarConfiguration", 0},
        {TIFFTAG_PLANARCONFIG, 3, "PlanarConfiguration", 3},
        {TIFFTAG_RESOLUTIONUNIT, 4, "ResolutionUnit", 4},
        {TIFFTAG_SAMPLEFORMAT, 7, "SampleFormat", 7},
        {TIFFTAG_SAMPLEFORMAT, 0, "SampleFormat", 0},
        {TIFFTAG_SAMPLESPERPIXEL, 0, "SamplesPerPixel", 0},
        {TIFFTAG_SAMPLESPERPIXEL, 65536, "SamplesPerPixel", 0},
        {TIFFTAG_DATATYPE, 4, "DataType", 4},
    };
    // For each case the error log is cleared first, so OnlyError sees only what this one set
    // reported.
    for (const Case& c : cases) {
        log.Clear();
        // The whole directory state is copied byte for byte before the set, so the memcmp
        // afterwards catches a partial change to any field, not only to the one being set.
        std::vector<uint8_t> before(sizeof(TIFFDirState));
        std::memcpy(before.data(), &td(), before.size());
        // The flags are saved too: a refused set must not mark the directory dirty or change any
        // other flag.
        const uint32_t flags = h->tif_flags;
        EXPECT_EQ(TIFFSetField(h.tif, c.tag, c.value), 0) << c.name << " " << c.value;
        EXPECT_EQ(OnlyError(), std::string("_TIFFVSetField: mem.tif: Bad value ") +
                                   std::to_string(c.reported) + " for \"" + c.name + "\" tag");
        EXPECT_EQ(std::memcmp(before.data(), &td(), before.size()), 0) << c.name;
        EXPECT_EQ(h->tif_flags, flags) << c.name;
    }
    // uint32 arguments: zero rows per strip and zero tile depth.
    for (uint32_t tag : {uint32_t{TIFFTAG_ROWSPERSTRIP}, uint32_t{TIFFTAG_TILEDEPTH}}) {
        // RowsPerStrip and TileDepth are read as uint32, hence 0u; zero is refused for both, and
        // the defaults checked below show that nothing was stored.
        log.Clear();
        EXPECT_EQ(TIFFSetField(h.tif, tag, 0u), 0);
        EXPECT_TRUE(log.HasError("Bad value 0 for")) << tag;
    }
    EXPECT_EQ(td().td_rowsperstrip, 0xFFFFFFFFu);
    EXPECT_EQ(td().td_tiledepth, 1u);

    // Only the low 16 bits count: 65537 is Orientation 1.
    log.Clear();
    // 65537 cut to 16 bits is 1, a valid orientation, so the set succeeds without any report.
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_ORIENTATION, 65537), 1);
    EXPECT_EQ(td().td_orientation, 1);
    EXPECT_TRUE(log.reports().empty());
}

TEST_F(DirFields, RowsPerStripDoublesAsTileSizeUntilTilesAreSet) {
    // While no tile size has been set, setting rows per strip also fills tile length with 16 and
    // tile width with the image width of 100, yet the image is not marked tiled.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGEWIDTH, 100u), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_ROWSPERSTRIP, 16u), 1);
    EXPECT_EQ(td().td_rowsperstrip, 16u);
    EXPECT_EQ(td().td_tilelength, 16u);
    EXPECT_EQ(td().td_tilewidth, 100u);
    EXPECT_EQ(h->tif_flags & TIFF_ISTILED, 0u);
    EXPECT_FALSE(IsSet(FIELD_TILEDIMENSIONS));

    // Once a tile width has been set, a later RowsPerStrip of 8 changes only rows per strip: tile
    // length keeps the 16 it got before.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_TILEWIDTH, 32u), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_ROWSPERSTRIP, 8u), 1);
    EXPECT_EQ(td().td_rowsperstrip, 8u);
    EXPECT_EQ(td().td_tilelength, 16u);
    EXPECT_EQ(td().td_tilewidth, 32u);
}

TEST_F(DirFields, TileSizesMustBeMultiplesOf16WhenWriting) {
    // On a write handle, tile sizes must be multiples of 16: 100 (6 x 16 + 4) and 8 are refused,
    // 96 (6 x 16) and 16 are accepted, and only then is the handle tiled.
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_TILEWIDTH, 100u), 0);
    EXPECT_EQ(OnlyError(), "_TIFFVSetField: mem.tif: Bad value 100 for \"TileWidth\" tag");
    EXPECT_EQ(h->tif_flags & TIFF_ISTILED, 0u);
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_TILELENGTH, 8u), 0);
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_TILEWIDTH, 96u), 1);
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_TILELENGTH, 16u), 1);
    EXPECT_EQ(td().td_tilewidth, 96u);
    EXPECT_EQ(td().td_tilelength, 16u);
    EXPECT_NE(h->tif_flags & TIFF_ISTILED, 0u);
    EXPECT_TRUE(IsSet(FIELD_TILEDIMENSIONS));
}

// On a read handle the same kind of sizes are stored as given, with one warning for each and no
// error.
TEST(DirFieldsReadOnly, NonstandardTileSizeIsAcceptedWithAWarning) {
    // A header-only read handle over a valid header, given a directory.
    ScopedHandle h("rh", {0x49, 0x49, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00});
    ASSERT_NE(h.tif, nullptr);
    // A header-only open reads no directory, so one is set up explicitly before any field can be
    // set.
    ASSERT_EQ(TIFFDefaultDirectory(h.tif), 1);
    ReportCapture log;
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_TILEWIDTH, 100u), 1);
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_TILELENGTH, 7u), 1);
    EXPECT_EQ(h->tif_dir.td_tilewidth, 100u);
    EXPECT_EQ(h->tif_dir.td_tilelength, 7u);
    const auto w = log.Warnings();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "mem.tif: Nonstandard tile width 100, convert file");
    EXPECT_EQ(w[1], "mem.tif: Nonstandard tile length 7, convert file");
    EXPECT_TRUE(log.Errors().empty());
}

// CountingCleanup counts how often a codec cleanup runs; FailingInit is a codec init that always
// reports failure.
int g_cleanups = 0;
void CountingCleanup(TIFFHandle*) { g_cleanups++; }
int FailingInit(TIFFHandle*, int) { return 0; }

TEST_F(DirFields, CompressionChangesRunCleanupSameValueDoesNot) {
    g_cleanups = 0;
    h->tif_cleanup = CountingCleanup;
    // The dirty flag is cleared first, so the check at 463 shows that even a set to the same value
    // marks the directory dirty.
    h->tif_flags &= ~TIFF_DIRTYDIR;
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
    EXPECT_EQ(g_cleanups, 0);
    EXPECT_EQ(h->tif_cleanup, CountingCleanup); // codec untouched
    EXPECT_NE(h->tif_flags & TIFF_DIRTYDIR, 0u);

    // TIFF_CODERSETUP is raised by hand, so the check after the change shows that switching
    // schemes clears it and runs the old cleanup exactly once.
    h->tif_flags |= TIFF_CODERSETUP;
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS), 1);
    EXPECT_EQ(g_cleanups, 1);
    EXPECT_EQ(h->tif_flags & TIFF_CODERSETUP, 0u);
    EXPECT_EQ(td().td_compression, COMPRESSION_PACKBITS);

    // A scheme whose codec cannot be installed: the set fails, the old value stays.
    TIFFCodecEntry* entry = TIFFRegisterCODEC(40123, "Failing", FailingInit);
    ASSERT_NE(entry, nullptr);
    // The scheme is registered with FailingInit, so installing its codec fails; the old PACKBITS
    // value and its bit stay, and the scheme is unregistered before the remaining checks.
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_COMPRESSION, 40123), 0);
    TIFFUnRegisterCODEC(entry);
    EXPECT_EQ(td().td_compression, COMPRESSION_PACKBITS);
    EXPECT_TRUE(IsSet(FIELD_COMPRESSION));
}

TEST_F(DirFields, OnlyChangeableTagsAfterDataWasWritten) {
    // TIFF_BEENWRITING is raised by hand in place of real data: BitsPerSample is then refused,
    // while ImageLength and Software may still change, and the flag is cleared again at the end.
    h->tif_flags |= TIFF_BEENWRITING;
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, 16), 0);
    EXPECT_EQ(OnlyError(),
              "TIFFSetField: mem.tif: Cannot modify tag \"BitsPerSample\" while writing");
    EXPECT_EQ(td().td_bitspersample, 1);
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGELENGTH, 99u), 1);
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_SOFTWARE, "pixfold"), 1);
    EXPECT_EQ(td().td_imagelength, 99u);
    h->tif_flags &= ~TIFF_BEENWRITING;
}

TEST_F(DirFields, UnknownAndUnsettableTags) {
    // 60000 is not registered; 70000 does not fit in 16 bits and is reported as a pseudo-tag;
    // StripOffsets and CellWidth are known but refused by the set path, and the PerSample get is
    // refused too.
    EXPECT_EQ(TIFFSetField(h.tif, 60000u, 1), 0);
    EXPECT_EQ(TIFFSetField(h.tif, 70000u, 1), 0);
    uint64_t* offsets = nullptr;
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_STRIPOFFSETS, &offsets), 0);
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_CELLWIDTH, 3), 0);
    uint16_t v = 0;
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_PERSAMPLE, &v), 0);
    const auto e = log.Errors();
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0], "TIFFSetField: mem.tif: Unknown tag 60000");
    EXPECT_EQ(e[1], "TIFFSetField: mem.tif: Unknown pseudo-tag 70000");
    EXPECT_EQ(e[2],
              "_TIFFVSetField: mem.tif: Invalid tag \"StripOffsets\" (not supported by codec)");
    EXPECT_EQ(e[3], "_TIFFVSetField: mem.tif: Invalid tag \"CellWidth\" (not supported by codec)");
    EXPECT_EQ(e[4],
              "_TIFFVGetField: mem.tif: Invalid pseudo-tag \"PerSample\" (not supported by codec)");
    // None of the five refusals marks the fresh directory dirty.
    EXPECT_EQ(h->tif_flags & TIFF_DIRTYDIR, 0u);
}

TEST_F(DirFields, ExtraSamples) {
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, 2), 1);
    uint16_t legacy[1] = {999};
    // 999 is accepted and replaced by unassociated alpha in both the stored copy and the caller's
    // array; the getter returns a pointer to the stored copy, not to legacy.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_EXTRASAMPLES, 1, legacy), 1);
    EXPECT_EQ(legacy[0], EXTRASAMPLE_UNASSALPHA); // the caller's array is corrected too
    uint16_t count = 0;
    uint16_t* info = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_EXTRASAMPLES, &count, &info), 1);
    EXPECT_EQ(count, 1);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info, legacy);
    EXPECT_EQ(info[0], EXTRASAMPLE_UNASSALPHA);

    uint16_t bad[1] = {3};
    // Value 3 is refused, and the number the message reports is the count, 1, not the bad value.
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_EXTRASAMPLES, 1, bad), 0);
    EXPECT_EQ(OnlyError(), "_TIFFVSetField: mem.tif: Bad value 1 for \"ExtraSamples\" tag");
    uint16_t three[3] = {0, 0, 0};
    // Three extra samples exceed SamplesPerPixel 2, and a null array is refused; after all three
    // failures the first accepted value remains.
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_EXTRASAMPLES, 3, three), 0); // more than samples
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_EXTRASAMPLES, 1, nullptr), 0);
    EXPECT_EQ(td().td_extrasamples, 1);
    EXPECT_EQ(td().td_sampleinfo[0], EXTRASAMPLE_UNASSALPHA);
}

TEST_F(DirFields, MatteingAndDataTypeMapOntoOtherFields) {
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, 4), 1);
    // Matteing 1 is stored as one extra sample of associated alpha; Matteing reads back as 1, and
    // as 0 after being set to 0.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_MATTEING, 1), 1);
    EXPECT_EQ(td().td_extrasamples, 1);
    EXPECT_EQ(td().td_sampleinfo[0], EXTRASAMPLE_ASSOCALPHA);
    EXPECT_TRUE(IsSet(FIELD_EXTRASAMPLES));
    uint16_t m = 0;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_MATTEING, &m), 1);
    EXPECT_EQ(m, 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_MATTEING, 0), 1);
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_MATTEING, &m), 1);
    EXPECT_EQ(m, 0);

    const struct {
        int datatype;
        uint16_t format;
    } map[] = {{0, SAMPLEFORMAT_VOID},
               {1, SAMPLEFORMAT_INT},
               {2, SAMPLEFORMAT_UINT},
               {3, SAMPLEFORMAT_IEEEFP}};
    // DataType 0 to 3 maps onto the sample formats void, signed int, unsigned int and IEEE float,
    // and the getter turns the format back into the DataType that was set.
    for (const auto& c : map) {
        ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_DATATYPE, c.datatype), 1);
        EXPECT_EQ(td().td_sampleformat, c.format);
        uint16_t back = 99;
        ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_DATATYPE, &back), 1);
        EXPECT_EQ(back, c.datatype);
    }
    // Complex formats have no DataType: nothing is written, still success.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_COMPLEXINT), 1);
    // 99 is a sentinel: the get reports success but writes nothing, so 99 is still there
    // afterwards.
    uint16_t untouched = 99;
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_DATATYPE, &untouched), 1);
    EXPECT_EQ(untouched, 99);
}

TEST_F(DirFields, InkNamesMustHoldOneNamePerSample) {
    // With two samples per pixel, InkNames must hold exactly two NUL-terminated names within the
    // length given.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, 2), 1);
    // Exactly sized heap buffers: any read past the given length is caught.
    const char both[] = {'C', 0, 'M', 0};
    auto two = std::make_unique<char[]>(4);
    std::memcpy(two.get(), both, 4);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_INKNAMES, 4, two.get()), 1);
    // The stored length is the 4 bytes given, and the getter returns a copy with the same bytes.
    EXPECT_EQ(td().td_inknameslen, 4);
    char* names = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_INKNAMES, &names), 1);
    EXPECT_EQ(std::memcmp(names, both, 4), 0);

    auto one = std::make_unique<char[]>(2);
    std::memcpy(one.get(), both, 2);
    // Two bytes hold only "C" and its NUL, so one name is found where two are expected.
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_INKNAMES, 2, one.get()), 0);
    EXPECT_EQ(OnlyError(),
              "TIFFSetField: mem.tif: Invalid InkNames value; expecting 2 names, found 1");
    log.Clear();
    auto unterminated = std::make_unique<char[]>(3);
    std::memcpy(unterminated.get(), "C\0M", 3);
    // Three bytes "C", NUL, "M": the second name has no terminator inside the length, so it is not
    // counted.
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_INKNAMES, 3, unterminated.get()), 0);
    EXPECT_TRUE(log.HasError("expecting 2 names, found 1"));
    log.Clear();
    // Length 0 finds no names; each refused set leaves the accepted 4-byte value in place.
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_INKNAMES, 0, two.get()), 0);
    EXPECT_TRUE(log.HasError("expecting 2 names, found 0"));
    EXPECT_EQ(td().td_inknameslen, 4); // the accepted value stays

    // Bytes after the last name are not kept.
    const char extra[] = {'A', 0, 'B', 0, 'X', 'Y'};
    // Six bytes are given but only the 4 up to the second NUL are kept, so the trailing "XY" is
    // dropped.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_INKNAMES, 6, extra), 1);
    EXPECT_EQ(td().td_inknameslen, 4);
}

TEST_F(DirFields, CustomAsciiStoresCopyWithNul) {
    char text[] = "abc";
    // Software goes into the custom value list, not into a fixed field, and so raises
    // FIELD_CUSTOM.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SOFTWARE, text), 1);
    EXPECT_TRUE(IsSet(FIELD_CUSTOM));
    ASSERT_EQ(td().td_customvaluecount, 1);
    // Four values stored for "abc": three characters plus the NUL, which the copy adds.
    EXPECT_EQ(td().td_customvalues[0].cv_count, 4);
    // The caller's buffer is changed after the set; the read-back is still "abc", so the directory
    // holds its own copy.
    text[0] = 'X';
    const char* back = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_SOFTWARE, &back), 1);
    EXPECT_STREQ(back, "abc");

    // Setting again replaces the value in its entry.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SOFTWARE, "longer text"), 1);
    // A second set of the same tag replaces the value inside its existing entry instead of adding
    // another.
    ASSERT_EQ(td().td_customvaluecount, 1);
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_SOFTWARE, &back), 1);
    EXPECT_STREQ(back, "longer text");
}

TEST_F(DirFields, CustomValuesBySeparateArgumentsAndByPointer) {
    // DotRange: two SHORT values passed and returned one by one.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_DOTRANGE, 3, 0x10005), 1);
    // 0x10005 cut to 16 bits is 5, so the second DotRange value reads back as 5.
    uint16_t lo = 0, hi = 0;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_DOTRANGE, &lo, &hi), 1);
    EXPECT_EQ(lo, 3);
    EXPECT_EQ(hi, 5);

    // Scalars of each width, and a fixed array through a pointer.
    const TIFFFieldInfo info[] = {
        {40010, 1, 1, TIFF_SBYTE, FIELD_CUSTOM, 1, 0, "OneSByte"},
        {40011, 1, 1, TIFF_SLONG, FIELD_CUSTOM, 1, 0, "OneSLong"},
        {40012, 1, 1, TIFF_RATIONAL, FIELD_CUSTOM, 1, 0, "OneRational"},
        {40013, 1, 1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 0, "OneDouble"},
        {40014, 1, 1, TIFF_LONG8, FIELD_CUSTOM, 1, 0, "OneLong8"},
        {40015, 3, 3, TIFF_SHORT, FIELD_CUSTOM, 1, 0, "ThreeShorts"},
    };
    // TIFFMergeFieldInfo returns 0 on success; all six definitions are custom fields with fixed
    // counts.
    ASSERT_EQ(TIFFMergeFieldInfo(h.tif, info, 6), 0);
    ASSERT_EQ(TIFFSetField(h.tif, 40010u, -2), 1);
    ASSERT_EQ(TIFFSetField(h.tif, 40011u, static_cast<int32_t>(-70000)), 1);
    // The rational is passed as a double and read back as a float, 0.5 in both.
    ASSERT_EQ(TIFFSetField(h.tif, 40012u, 0.5), 1);
    ASSERT_EQ(TIFFSetField(h.tif, 40013u, 1.0 / 3.0), 1);
    ASSERT_EQ(TIFFSetField(h.tif, 40014u, uint64_t{0x123456789ABCull}), 1);
    const uint16_t three[3] = {7, 8, 9};
    // The three-value field is passed by pointer only, with no count, since its count is fixed at
    // 3.
    ASSERT_EQ(TIFFSetField(h.tif, 40015u, three), 1);

    int8_t sb = 0;
    int32_t sl = 0;
    float r = 0;
    double d = 0;
    uint64_t l8 = 0;
    const uint16_t* arr = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, 40010u, &sb), 1);
    ASSERT_EQ(TIFFGetField(h.tif, 40011u, &sl), 1);
    ASSERT_EQ(TIFFGetField(h.tif, 40012u, &r), 1);
    ASSERT_EQ(TIFFGetField(h.tif, 40013u, &d), 1);
    ASSERT_EQ(TIFFGetField(h.tif, 40014u, &l8), 1);
    ASSERT_EQ(TIFFGetField(h.tif, 40015u, &arr), 1);
    EXPECT_EQ(sb, -2);
    EXPECT_EQ(sl, -70000);
    EXPECT_EQ(r, 0.5f);
    EXPECT_EQ(d, 1.0 / 3.0);
    EXPECT_EQ(l8, 0x123456789ABCull);
    ASSERT_NE(arr, nullptr);
    // The array comes back as a pointer to the stored copy, not the caller's; 987 is 7 + 10 x 8 +
    // 100 x 9, so all three values are checked in place.
    EXPECT_NE(arr, three);
    EXPECT_EQ(arr[0] + 10 * arr[1] + 100 * arr[2], 987);

    // Order of first setting is kept.
    ASSERT_EQ(td().td_customvaluecount, 7);
    // DotRange was set first and the six merged tags after it in order, giving seven entries with
    // 40015 last.
    EXPECT_EQ(td().td_customvalues[0].cv_fip->field_tag, TIFFTAG_DOTRANGE);
    EXPECT_EQ(td().td_customvalues[6].cv_fip->field_tag, 40015u);
}

TEST_F(DirFields, CustomValuesWithCount) {
    // ICC Profile: 32-bit count both ways.
    const uint8_t icc[5] = {1, 2, 3, 4, 5};
    // The ICC profile count is passed as uint32, and the getter returns it as uint32 as well.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_ICCPROFILE, 5u, icc), 1);
    uint32_t n32 = 0;
    const uint8_t* p = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_ICCPROFILE, &n32, &p), 1);
    EXPECT_EQ(n32, 5u);
    EXPECT_EQ(std::memcmp(p, icc, 5), 0);

    // A TIFF_VARIABLE read count hands the count back in 16 bits.
    const uint16_t lin[3] = {10, 20, 30};
    // Tag 50712 takes its count as an int, while the getter writes that count through a uint16
    // pointer.
    ASSERT_EQ(TIFFSetField(h.tif, 50712u, 3, lin), 1);
    uint16_t n16 = 0;
    const uint16_t* q = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, 50712u, &n16, &q), 1);
    EXPECT_EQ(n16, 3);
    EXPECT_EQ(q[2], 30);
}

TEST_F(DirFields, GettingAnUnsetCustomTagFindsNothing) {
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SOFTWARE, "x"), 1);
    const char* s = nullptr;
    // The get fails, leaves the pointer null and reports nothing, even though another custom value
    // is set.
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_ARTIST, &s), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.reports().empty());
}

TEST_F(DirFields, RefusedCustomSetLeavesListAsItWas) {
    const uint32_t iptc[2] = {9, 8};
    // 33723 passes a uint32 count with a uint32 array; two values are stored first, so the refusal
    // below has something to keep.
    ASSERT_EQ(TIFFSetField(h.tif, 33723u /* RichTIFFIPTC */, 2u, iptc), 1);

    // 2^31 bytes cannot be allocated: reported, the old value kept.
    EXPECT_EQ(TIFFSetField(h.tif, 33723u, 0x20000000u, iptc), 0);
    // The refused size is reported and the earlier 2 values are still read back intact.
    EXPECT_TRUE(log.HasError("custom tag binary object"));
    uint32_t n = 0;
    const uint32_t* p = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, 33723u, &n, &p), 1);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(p[0], 9u);

    // Zero count: reported with the definition's columns; no entry appears.
    log.Clear();
    // The message lists the definition's type 1, write count -3 and pass count 1 alongside the tag
    // name.
    EXPECT_EQ(TIFFSetField(h.tif, 343u /* ClipPath */, 0u, iptc), 0);
    EXPECT_EQ(OnlyError(), "_TIFFVSetField: mem.tif: Null count for \"ClipPath\" "
                           "(type 1, writecount -3, passcount 1)");
    // A null array pointer is refused rather than copied from.
    log.Clear();
    EXPECT_EQ(TIFFSetField(h.tif, 343u, 2u, nullptr), 0);
    EXPECT_EQ(OnlyError(), "_TIFFVSetField: mem.tif: Null pointer for \"ClipPath\" tag");
    // Neither refusal for ClipPath leaves an entry behind; only the 33723 entry is in the list.
    EXPECT_EQ(td().td_customvaluecount, 1);

    // A custom definition without a memory size.
    const TIFFFieldInfo untyped[] = {{40020, 1, 1, TIFF_NOTYPE, FIELD_CUSTOM, 1, 0, "Untyped"}};
    ASSERT_EQ(TIFFMergeFieldInfo(h.tif, untyped, 1), 0);
    log.Clear();
    // A definition of type TIFF_NOTYPE has no size in memory, so setting it is refused with "Bad
    // field type 0", and no entry is added.
    EXPECT_EQ(TIFFSetField(h.tif, 40020u, 1), 0);
    EXPECT_EQ(OnlyError(), "_TIFFVSetField: mem.tif: Bad field type 0 for \"Untyped\"");
    EXPECT_EQ(td().td_customvaluecount, 1);
}

TEST_F(DirFields, UnsetClearsBitOrRemovesEntry) {
    const uint16_t red[2] = {1, 2}, green[2] = {3, 4}, blue[2] = {5, 6};
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_COLORMAP, red, green, blue), 1);
    // The dirty flag is cleared, so the check at 740 shows that an unset marks the directory
    // dirty.
    h->tif_flags &= ~TIFF_DIRTYDIR;
    EXPECT_EQ(TIFFUnsetField(h.tif, TIFFTAG_COLORMAP), 1);
    EXPECT_FALSE(IsSet(FIELD_COLORMAP));
    EXPECT_NE(h->tif_flags & TIFF_DIRTYDIR, 0u);
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_COLORMAP, &r, &g, &b), 0);
    // The next set replaces the arrays still held (the leak checker watches).
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_COLORMAP, blue, green, red), 1);
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_COLORMAP, &r, &g, &b), 1);
    EXPECT_EQ(r[0], 5);

    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_ARTIST, "a"), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SOFTWARE, "s"), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_COPYRIGHT, "c"), 1);
    // Removing the middle custom entry keeps the other two in order, and FIELD_CUSTOM stays set
    // while any entry remains.
    EXPECT_EQ(TIFFUnsetField(h.tif, TIFFTAG_SOFTWARE), 1);
    ASSERT_EQ(td().td_customvaluecount, 2);
    EXPECT_EQ(td().td_customvalues[0].cv_fip->field_tag, TIFFTAG_ARTIST);
    EXPECT_EQ(td().td_customvalues[1].cv_fip->field_tag, TIFFTAG_COPYRIGHT);
    EXPECT_TRUE(IsSet(FIELD_CUSTOM));
    const char* s = nullptr;
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_SOFTWARE, &s), 0);
    // Unsetting a custom tag that has no entry succeeds and changes nothing.
    EXPECT_EQ(TIFFUnsetField(h.tif, TIFFTAG_SOFTWARE), 1); // no entry: still fine

    // An unregistered tag fails with an internal error; since the log was never cleared in this
    // test, OnlyError also proves that nothing before it reported.
    EXPECT_EQ(TIFFUnsetField(h.tif, 0xBEEF), 0);
    EXPECT_EQ(OnlyError(), "TIFFFieldWithTag: Internal error, unknown tag 0xbeef");
}

TEST_F(DirFields, ColorMapCopiesAndRefusesWhereItCannotHold) {
    // Two bits per sample gives 1 << 2 = 4 entries in each colour table.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, 2), 1);
    uint16_t red[4] = {1, 2, 3, 4}, green[4] = {5, 6, 7, 8}, blue[4] = {9, 10, 11, 12};
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_COLORMAP, red, green, blue), 1);
    // The caller's table is changed after the set; the read-back r[3] is still 4, so the tables
    // were copied.
    red[3] = 0;
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_COLORMAP, &r, &g, &b), 1);
    EXPECT_EQ(r[3], 4);
    EXPECT_EQ(g[0], 5);
    EXPECT_EQ(b[3], 12);
    EXPECT_EQ(td().td_colormapcount, 4u);

    // More bits per sample than the stored tables cover: no pointers handed out.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_COLORMAP, &r, &g, &b), 0);
    EXPECT_TRUE(log.HasError("\"ColorMap\" was set for another BitsPerSample"));

    // Depths beyond 16 bits have no colour map; null tables are refused.
    log.Clear();
    // Thirty-two bits per sample is past the 16 a colour map allows, so the set is refused.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, 32), 1);
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_COLORMAP, red, green, blue), 0);
    EXPECT_EQ(
        OnlyError(),
        "_TIFFVSetField: mem.tif: Cannot set \"ColorMap\" with 32 bits per sample (at most 16)");
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, 2), 1);
    // A null green table is refused, and r[3] still reads 4, not the 0 now in red, so the failed
    // set copied nothing.
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_COLORMAP, red, nullptr, blue), 0);
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_COLORMAP, &r, &g, &b), 1);
    EXPECT_EQ(r[3], 4);
}

TEST_F(DirFields, TransferFunctionTablesFollowTheChannelCount) {
    // One bit per sample: each transfer table has 1 << 1 = 2 entries, and with one channel only
    // the first table pointer is filled.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, 1), 1);
    const uint16_t t0[2] = {0, 100}, t1[2] = {0, 200}, t2[2] = {0, 300};
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_TRANSFERFUNCTION, t0), 1);
    EXPECT_EQ(td().td_transferfunction[1], nullptr);
    const uint16_t *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_TRANSFERFUNCTION, &a), 1);
    EXPECT_EQ(a[1], 100);

    // Three channels now: one stored table does not answer for three.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_TRANSFERFUNCTION, &a, &b, &c), 0);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_TRANSFERFUNCTION, t0, t1, t2), 1);
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_TRANSFERFUNCTION, &a, &b, &c), 1);
    EXPECT_EQ(b[1], 200);
    EXPECT_EQ(c[1], 300);
    // The count stays 2, matching 1 << BitsPerSample, not the number of tables.
    EXPECT_EQ(td().td_transferfunctioncount, 2u);

    // An extra sample brings it back to one colour channel: one table again.
    uint16_t alpha[1] = {EXTRASAMPLE_ASSOCALPHA};
    // Two samples with one of them marked extra leaves one colour channel, so the first table
    // answers again.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, 2), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_EXTRASAMPLES, 1, alpha), 1);
    a = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_TRANSFERFUNCTION, &a), 1);
    EXPECT_EQ(a[1], 100);

    // Deeper samples than the tables were made for.
    log.Clear();
    // Four bits need 16 entries per table and only 2 are stored, so the get is refused with a
    // report.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, 4), 1);
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_TRANSFERFUNCTION, &a), 0);
    EXPECT_TRUE(log.HasError("\"TransferFunction\" was set for another"));
}

TEST_F(DirFields, SampleValueExtremesPerSampleOrSingle) {
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    // A single value with three samples per pixel is stored three times, once per sample.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SMINSAMPLEVALUE, -1.5), 1);
    EXPECT_EQ(td().td_sminsamplecount, 3);
    EXPECT_EQ(td().td_sminsamplevalue[2], -1.5);

    // PerSample sets TIFF_PERSAMPLE, under which SMaxSampleValue is passed and returned as an
    // array; the getter returns a copy of it.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_PERSAMPLE, 1), 1);
    EXPECT_NE(h->tif_flags & TIFF_PERSAMPLE, 0u);
    const double maxv[3] = {4.0, 9.0, 2.0};
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SMAXSAMPLEVALUE, maxv), 1);
    double* arr = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_SMAXSAMPLEVALUE, &arr), 1);
    ASSERT_NE(arr, nullptr);
    EXPECT_NE(arr, maxv);
    EXPECT_EQ(arr[1], 9.0);
    // With the flag cleared the same field is read as one double, 9.0 here, taken from the three
    // stored values.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_PERSAMPLE, 0), 1);
    EXPECT_EQ(h->tif_flags & TIFF_PERSAMPLE, 0u);
    double v = 0;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_SMAXSAMPLEVALUE, &v), 1);
    EXPECT_EQ(v, 9.0);

    // More samples than were stored: the single value comes from what is
    // stored, the per-sample array is not handed out.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, 5), 1);
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_SMAXSAMPLEVALUE, &v), 1);
    EXPECT_EQ(v, 9.0);
    h->tif_flags |= TIFF_PERSAMPLE;
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_SMINSAMPLEVALUE, &arr), 0);
    h->tif_flags &= ~TIFF_PERSAMPLE;
}

TEST_F(DirFields, PointerFieldsAreCopied) {
    const float rbw[6] = {0, 255, 128, 255, 128, 255};
    // ReferenceBlackWhite takes a pointer to six floats, and the getter returns a copy, not the
    // caller's array.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_REFERENCEBLACKWHITE, rbw), 1);
    float* back = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_REFERENCEBLACKWHITE, &back), 1);
    EXPECT_NE(back, rbw);
    EXPECT_EQ(back[5], 255.0f);
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_REFERENCEBLACKWHITE, nullptr), 0);

    const uint64_t subs[2] = {1000, 2000};
    // SubIFD takes a count and uint64 offsets; the getter writes the count as uint16.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SUBIFD, 2, subs), 1);
    uint16_t n = 0;
    uint64_t* offs = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_SUBIFD, &n, &offs), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(offs[1], 2000u);
    // TIFF_INSUBIFD is raised by hand to act as if this directory were itself a SubIFD, where
    // setting SubIFD is refused; the flag is cleared afterwards.
    h->tif_flags |= TIFF_INSUBIFD;
    log.Clear();
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_SUBIFD, 2, subs), 0);
    EXPECT_EQ(OnlyError(), "_TIFFVSetField: mem.tif: Sorry, cannot nest SubIFDs");
    h->tif_flags &= ~TIFF_INSUBIFD;
}

// The tags the converter sets for a page, in its order, for each kind of
// BMP page it produces.
TEST(DirConverterPages, PageTagsInConverterOrder) {
    struct Page {
        int bitcount;
        uint16_t spp, bps, photometric;
        bool palette;
    };
    // Each BMP bit count maps onto samples per pixel, bits per sample and photometric; palette
    // pages use 1, 4 or 8 bits.
    const Page pages[] = {
        {1, 1, 1, PHOTOMETRIC_PALETTE, true}, {4, 1, 4, PHOTOMETRIC_PALETTE, true},
        {8, 1, 8, PHOTOMETRIC_PALETTE, true}, {16, 3, 5, PHOTOMETRIC_RGB, false},
        {24, 3, 8, PHOTOMETRIC_RGB, false},   {32, 3, 8, PHOTOMETRIC_RGB, false}};
    for (const Page& p : pages) {
        ScopedHandle h("w");
        ASSERT_NE(h.tif, nullptr);
        ReportCapture log;
        std::vector<uint16_t> red, green, blue;
        if (p.palette) {
            // A palette holds 1 << bps entries: 2, 16 or 256; red uses i x 257, so 255 maps to
            // 65535.
            const size_t n = size_t{1} << p.bps;
            for (size_t i = 0; i < n; i++) {
                red.push_back(static_cast<uint16_t>(i * 257));
                green.push_back(static_cast<uint16_t>(i));
                blue.push_back(static_cast<uint16_t>(65535 - i));
            }
        }
        // Tags are set in the converter's order with Compression last, and none of these sets may
        // report anything.
        EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGEWIDTH, 33u), 1);
        EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGELENGTH, 7u), 1);
        EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT), 1);
        EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, p.spp), 1);
        EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, p.bps), 1);
        EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), 1);
        EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_PHOTOMETRIC, p.photometric), 1);
        EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_ROWSPERSTRIP, 7u), 1);
        if (p.palette) {
            EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data()),
                      1);
        }
        EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS), 1);
        EXPECT_TRUE(log.reports().empty()) << p.bitcount;

        const TIFFDirState& td = h->tif_dir;
        EXPECT_EQ(td.td_imagewidth, 33u);
        EXPECT_EQ(td.td_samplesperpixel, p.spp);
        EXPECT_EQ(td.td_bitspersample, p.bps);
        EXPECT_EQ(td.td_photometric, p.photometric);
        EXPECT_EQ(td.td_compression, COMPRESSION_PACKBITS);
        // Every tag the converter set must have its bit raised; the colour map bit must be raised
        // only on palette pages.
        for (int bit :
             {FIELD_IMAGEDIMENSIONS, FIELD_ORIENTATION, FIELD_SAMPLESPERPIXEL, FIELD_BITSPERSAMPLE,
              FIELD_PLANARCONFIG, FIELD_PHOTOMETRIC, FIELD_ROWSPERSTRIP, FIELD_COMPRESSION})
            EXPECT_TRUE(TIFFFieldSet(h.tif, bit)) << "bit " << bit;
        EXPECT_EQ(TIFFFieldSet(h.tif, FIELD_COLORMAP), p.palette);
        if (p.palette) {
            uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_COLORMAP, &r, &g, &b), 1);
            EXPECT_EQ(std::vector<uint16_t>(r, r + red.size()), red);
            EXPECT_EQ(std::vector<uint16_t>(b, b + blue.size()), blue);
        }
    }
}

// A codec that adds pseudo-tags stacks its own set and get methods in
// front of the built-in ones: its tags reach it, every other tag the
// directory, and a new directory drops its methods again.
TEST(DirConverterPages, CodecMethodsChainToTheDirectory) {
    ScopedHandle h("w");
    ASSERT_NE(h.tif, nullptr);
    ReportCapture log;
    // Choosing LZW installs the codec's own set method in front of the built-in one.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW), 1);
    EXPECT_NE(h->tif_tagmethods.vsetfield, _TIFFVSetField);
    // Predictor is handled by the codec, while Software and ImageWidth pass through it to the
    // directory.
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL), 1);
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_SOFTWARE, "chain"), 1);
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGEWIDTH, 12u), 1);
    uint16_t pred = 0;
    const char* sw = nullptr;
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_PREDICTOR, &pred), 1);
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_SOFTWARE, &sw), 1);
    EXPECT_EQ(pred, PREDICTOR_HORIZONTAL);
    EXPECT_STREQ(sw, "chain");
    EXPECT_EQ(h->tif_dir.td_imagewidth, 12u);
    EXPECT_TRUE(log.reports().empty());

    (*h->tif_cleanup)(h.tif);
    // The codec's cleanup, then free and create, in that order; afterwards the built-in set method
    // is back and Predictor, tag 317, is unknown again.
    TIFFFreeDirectory(h.tif);
    TIFFCreateDirectory(h.tif);
    EXPECT_EQ(h->tif_tagmethods.vsetfield, _TIFFVSetField);
    EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL), 0);
    EXPECT_TRUE(log.HasError("Unknown tag 317"));
}

// Arrays sized by BitsPerSample or SamplesPerPixel when they were set are
// never read past their end when those change before the directory is
// written: the write is refused instead.
TEST(DirStoredCounts, DirectoryWriterStaysWithinStoredArrays) {
    // Three ways to store an array and then grow the size it must have: colour map and transfer
    // tables made for 2 bits and then 8, and one SMinSampleValue for one sample and then three.
    enum Kind { kColorMap, kTransfer, kSMin };
    for (Kind kind : {kColorMap, kTransfer, kSMin}) {
        testsupport::MemFile f;
        TIFFHandle* tif = testsupport::MemOpen(&f, "w");
        ASSERT_NE(tif, nullptr);
        ReportCapture log;
        const uint16_t table[4] = {1, 2, 3, 4};
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1u), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 2), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE), 1);
        if (kind == kColorMap) {
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COLORMAP, table, table, table), 1);
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
        } else if (kind == kTransfer) {
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, table), 1);
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
        } else {
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SMINSAMPLEVALUE, 0.0), 1);
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
        }
        // The write must be refused with at least one error instead of reading past the stored
        // arrays.
        EXPECT_EQ(TIFFWriteDirectory(tif), 0) << kind;
        EXPECT_FALSE(log.Errors().empty()) << kind;
        tif->tif_mode = O_RDONLY; // release without another attempt
        // The handle is closed directly, not through a scoped wrapper.
        TIFFCloseFile(tif);
    }
}

TEST(DirArrayCopies, OverflowKeepsTheOwnedArray) {
    uint16_t* owned = nullptr;
    const uint16_t src[3] = {1, 2, 3};
    // The helpers return 1 on success and own the array they allocate into owned.
    ASSERT_EQ(_TIFFSetShortArray(&owned, src, 3), 1);
    uint16_t* kept = owned;
    // When the byte size overflows, 0 is returned and the previous array pointer stays in place.
    EXPECT_EQ(_TIFFSetShortArray(&owned, src, 0x80000000u), 0); // 2^32 bytes
    EXPECT_EQ(owned, kept);
    double* d = nullptr;
    ASSERT_EQ(_TIFFSetDoubleArrayOneValue(&d, 2.5, 4), 1);
    EXPECT_EQ(d[3], 2.5);
    double* dk = d;
    // 0x20000000 doubles would be 2^32 bytes, so this is refused in the same way and d is left as
    // it was.
    EXPECT_EQ(_TIFFSetDoubleArrayOneValue(&d, 1.0, 0x20000000u), 0);
    EXPECT_EQ(d, dk);
    uint64_t* l8 = nullptr;
    // With no source nothing is allocated, even for a count whose size would overflow, and 1 is
    // returned.
    EXPECT_EQ(_TIFFSetLong8Array(&l8, nullptr, 0x20000000u), 1); // no source: no copy
    EXPECT_EQ(l8, nullptr);

    // A null source or zero count releases the array.
    EXPECT_EQ(_TIFFSetShortArray(&owned, nullptr, 3), 1);
    // Both the null source and the zero count release the array and leave the pointer null, so
    // nothing remains for the test to free except s.
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(_TIFFSetDoubleArrayOneValue(&d, 1.0, 0), 1);
    EXPECT_EQ(d, nullptr);

    char* s = nullptr;
    ASSERT_EQ(_TIFFSetString(&s, "hi"), 1);
    EXPECT_STREQ(s, "hi");
    // Only the first 2 bytes are copied into s, replacing "hi".
    ASSERT_EQ(_TIFFSetNString(&s, "xyz", 2), 1);
    EXPECT_EQ(std::memcmp(s, "xy", 2), 0);
    // s is owned by the caller once the helpers are done with it, so it is released here.
    _TIFFFree(s);
}

TEST(DirSwapHooks, ChosenByBitsAndFormatOnlyForSwappedFiles) {
    // The test requires "wb" to give a swapped handle; the "w" handle must never get a swap hook.
    ScopedHandle big("wb");
    ScopedHandle little("w");
    ASSERT_TRUE(big.tif && little.tif);
    ASSERT_NE(big->tif_flags & TIFF_SWAB, 0u);
    const struct {
        int bits;
        TIFFPostMethod hook;
    } byBits[] = {{16, _TIFFSwab16BitData}, {24, _TIFFSwab24BitData},  {32, _TIFFSwab32BitData},
                  {64, _TIFFSwab64BitData}, {128, _TIFFSwab64BitData}, {8, _TIFFNoPostDecode},
                  {12, _TIFFNoPostDecode} /* unchanged from the 8-bit choice */};
    for (const auto& c : byBits) {
        ASSERT_EQ(TIFFSetField(big.tif, TIFFTAG_BITSPERSAMPLE, c.bits), 1);
        EXPECT_EQ(big->tif_postdecode, c.hook) << c.bits;
        ASSERT_EQ(TIFFSetField(little.tif, TIFFTAG_BITSPERSAMPLE, c.bits), 1);
        EXPECT_EQ(little->tif_postdecode, _TIFFNoPostDecode) << c.bits;
    }
    // Complex samples swap their halves.
    ASSERT_EQ(TIFFSetField(big.tif, TIFFTAG_BITSPERSAMPLE, 32), 1);
    // Complex samples pick the swapper for half their width: 32-bit complex integers swap 16-bit
    // halves, 64-bit complex floats swap 32-bit halves, plain 64-bit floats whole units.
    ASSERT_EQ(TIFFSetField(big.tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_COMPLEXINT), 1);
    EXPECT_EQ(big->tif_postdecode, _TIFFSwab16BitData);
    ASSERT_EQ(TIFFSetField(big.tif, TIFFTAG_BITSPERSAMPLE, 64), 1);
    ASSERT_EQ(TIFFSetField(big.tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_COMPLEXIEEEFP), 1);
    EXPECT_EQ(big->tif_postdecode, _TIFFSwab32BitData);
    ASSERT_EQ(TIFFSetField(big.tif, TIFFTAG_BITSPERSAMPLE, 64), 1);
    ASSERT_EQ(TIFFSetField(big.tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP), 1);
    EXPECT_EQ(big->tif_postdecode, _TIFFSwab64BitData);
}

TEST(DirSwapHooks, SwapWholeUnitsOnly) {
    struct Case {
        TIFFPostMethod hook;
        std::vector<uint8_t> in, out;
    };
    // Each case ends with bytes that do not fill a unit: five bytes in 16-bit units swap two pairs
    // and keep the fifth, and three bytes never fill a 32-bit unit, so they stay as they are.
    const Case cases[] = {
        {_TIFFSwab16BitData, {1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}},
        {_TIFFSwab24BitData, {1, 2, 3, 4, 5}, {3, 2, 1, 4, 5}},
        {_TIFFSwab32BitData, {1, 2, 3, 4, 5, 6, 7}, {4, 3, 2, 1, 5, 6, 7}},
        {_TIFFSwab64BitData, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {8, 7, 6, 5, 4, 3, 2, 1, 9}},
        {_TIFFNoPostDecode, {1, 2, 3}, {1, 2, 3}},
        {_TIFFSwab32BitData, {1, 2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        // Aligned storage; the bytes after the last whole unit must stay.
        std::vector<uint64_t> store((c.in.size() + 7) / 8 + 1);
        // The buffer lives in uint64 storage, so it is aligned for the 64-bit swapper; (n + 7) / 8
        // + 1 words, three for nine bytes.
        auto* buf = reinterpret_cast<uint8_t*>(store.data());
        std::memcpy(buf, c.in.data(), c.in.size());
        // Only a null handle, the buffer and its length are given to the hook.
        c.hook(nullptr, buf, static_cast<tmsize_t>(c.in.size()));
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.in.size()), c.out);
    }
}

// g_previous_extender keeps whatever extender was installed before, so Extender can call it and
// the test can put it back.
int g_extender_calls = 0;
TIFFTagExtender g_previous_extender = nullptr;
const TIFFFieldDef kExtendedDef[] = {{40100, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32,
                                      TIFF_SETGET_UINT32, FIELD_CUSTOM, 1, 0, "Extended", nullptr}};
void Extender(TIFFHandle* tif) {
    g_extender_calls++;
    // Runs before Compression is set: only the registry exists so far.
    EXPECT_FALSE(TIFFFieldSet(tif, FIELD_COMPRESSION));
    // Merges the one LONG definition for tag 40100, then runs the earlier extender so its own tags
    // are still added.
    _TIFFMergeFields(tif, kExtendedDef, 1);
    if (g_previous_extender != nullptr) (*g_previous_extender)(tif);
}

TEST(DirExtender, RunsAtEveryResetAndChains) {
    g_extender_calls = 0;
    // Installing returns the previous extender, which Extender then chains to.
    g_previous_extender = TIFFSetTagExtender(Extender);
    {
        ScopedHandle h("w");
        ASSERT_NE(h.tif, nullptr);
        // Opening the handle ran the extender once, so tag 40100 can be set and read at once.
        EXPECT_EQ(g_extender_calls, 1);
        ASSERT_EQ(TIFFSetField(h.tif, 40100u, 12345u), 1);
        uint32_t v = 0;
        ASSERT_EQ(TIFFGetField(h.tif, 40100u, &v), 1);
        EXPECT_EQ(v, 12345u);
        TIFFFreeDirectory(h.tif);
        TIFFCreateDirectory(h.tif);
        // Freeing and creating the directory runs the extender again, and tag 40100 is registered
        // once more.
        EXPECT_EQ(g_extender_calls, 2);
        EXPECT_NE(_TIFFFindField(h.tif, 40100, TIFF_LONG), nullptr);
    }
    // Putting the previous extender back returns the one that was installed, which must be
    // Extender.
    EXPECT_EQ(TIFFSetTagExtender(g_previous_extender), Extender);
}

// A set method installed by hand only so the reset can be seen to replace it; nothing calls it in
// this test.
int CapturingVSet(TIFFHandle*, uint32_t, va_list) { return 7; }

TEST_F(DirFields, ResetRestoresMethodsAndReleasesWhatTheDirectoryHeld) {
    const uint16_t map[2] = {1, 2};
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_COLORMAP, map, map, map), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SOFTWARE, "held"), 1);
    // Tag 40200 is registered on the fly as LONG, then set with a count and an array.
    const TIFFFieldDef* anon = _TIFFFindOrRegisterField(h.tif, 40200, TIFF_LONG);
    ASSERT_NE(anon, nullptr);
    const uint32_t anonvalue[1] = {5};
    ASSERT_EQ(TIFFSetField(h.tif, 40200u, 1u, anonvalue), 1);
    // The method and the tiled flag are changed so the reset can be seen to restore both.
    h->tif_tagmethods.vsetfield = CapturingVSet;
    h->tif_flags |= TIFF_ISTILED;
    // Reset without a free first: nothing may leak.
    ASSERT_EQ(TIFFDefaultDirectory(h.tif), 1);
    EXPECT_EQ(h->tif_tagmethods.vsetfield, _TIFFVSetField);
    EXPECT_EQ(h->tif_flags & (TIFF_ISTILED | TIFF_DIRTYDIR), 0u);
    EXPECT_EQ(td().td_customvaluecount, 0);
    EXPECT_EQ(td().td_colormap[0], nullptr);
    // Besides the colour map and the custom values, the reset drops the tag that was registered on
    // the fly.
    EXPECT_EQ(_TIFFFindField(h.tif, 40200, TIFF_NOTYPE), nullptr);

    // Offset and row are given non-default values so the check below shows that
    // TIFFCreateDirectory resets them; it returns 0 here.
    h->tif_diroffset = 1234;
    h->tif_row = 5;
    EXPECT_EQ(TIFFCreateDirectory(h.tif), 0);
    EXPECT_EQ(h->tif_diroffset, 0u);
    EXPECT_EQ(h->tif_nextdiroffset, 0u);
    // Row and current strip are both reset to 0xFFFFFFFF.
    EXPECT_EQ(h->tif_row, 0xFFFFFFFFu);
    EXPECT_EQ(h->tif_curstrip, 0xFFFFFFFFu);
}

TEST_F(DirFields, FreeDirectoryReleasesArraysKeepsScalars) {
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGEWIDTH, 9u), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, 2), 1);
    const uint16_t one[1] = {0};
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_EXTRASAMPLES, 1, one), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SMINSAMPLEVALUE, 1.0), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_ARTIST, "me"), 1);
    // Freeing clears every set bit and releases the arrays and the custom list, while scalars such
    // as width 9 and the extra-sample count 1 keep their values.
    TIFFFreeDirectory(h.tif);
    for (uint32_t w : td().td_fieldsset) EXPECT_EQ(w, 0u);
    EXPECT_EQ(td().td_sampleinfo, nullptr);
    EXPECT_EQ(td().td_sminsamplevalue, nullptr);
    EXPECT_EQ(td().td_customvalues, nullptr);
    EXPECT_EQ(td().td_customvaluecount, 0);
    EXPECT_EQ(td().td_imagewidth, 9u);
    EXPECT_EQ(td().td_extrasamples, 1);
    TIFFFreeDirectory(h.tif); // twice is harmless
    // A directory is set up again so the fixture releases a handle in its usual state.
    TIFFCreateDirectory(h.tif);
}

} // namespace
