// The inspection calls: the list of tags a directory holds, the stored
// values of custom tags, the BigTIFF flag and compression scheme names, with
// their refusals of null arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mem_file.h"
#include "page_writer.h"
#include "report_capture.h"
#include "scoped_handle.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

// Asks for the count first with a null array and size 0, then fills an array of that size. The
// second call must return the same count.
std::vector<uint32_t> TagList(TIFFHandle* tif) {
    const uint32_t n = TIFFGetTagList(tif, nullptr, 0);
    std::vector<uint32_t> tags(n);
    if (n > 0) {
        EXPECT_EQ(TIFFGetTagList(tif, tags.data(), n), n);
    }
    return tags;
}

TEST(TagList, ListsWhatTheDirectoryHoldsInAscendingOrder) {
    ScopedHandle h("w");
    ASSERT_NE(h.tif, nullptr);
    // A fresh directory holds only the Compression its reset set.
    EXPECT_EQ(TagList(h.tif), std::vector<uint32_t>{TIFFTAG_COMPRESSION});
    // Set out of order: a custom ASCII tag, geometry, a codec tag, the
    // resolution pair (one bit for two tags) and a pseudo-tag.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SOFTWARE, "x"), 1);
    // Length is set before width, and Software before both, so any ordering in the list has to
    // come from the library.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGELENGTH, 4u), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGEWIDTH, 8u), 1);
    // Compression is already on the list after the reset; setting it again must not list it twice.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_PREDICTOR, 2), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_XRESOLUTION, 72.0), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SUBFILETYPE, 1u), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT), 1);
    // The tag numbers are SubfileType 254, ImageWidth 256, ImageLength 257, Compression 259,
    // XResolution 282, YResolution 283, Software 305, Predictor 317 and SampleFormat 339, so
    // `want` ascends whatever order the fields were set in.
    const std::vector<uint32_t> want = {
        TIFFTAG_SUBFILETYPE, // not OldSubfileType, which shares its bit
        TIFFTAG_IMAGEWIDTH,   TIFFTAG_IMAGELENGTH, TIFFTAG_COMPRESSION, TIFFTAG_XRESOLUTION,
        TIFFTAG_YRESOLUTION, // the pair is set as one
        TIFFTAG_SOFTWARE,     TIFFTAG_PREDICTOR,
        TIFFTAG_SAMPLEFORMAT, // not DataType
    };
    EXPECT_EQ(TagList(h.tif), want);
    // A short array gets the first entries and the full count back.
    uint32_t two[2] = {0, 0};
    // Nine tags are listed, so the call returns 9 while writing only two[0] and two[1].
    EXPECT_EQ(TIFFGetTagList(h.tif, two, 2), want.size());
    EXPECT_EQ(two[0], TIFFTAG_SUBFILETYPE);
    EXPECT_EQ(two[1], TIFFTAG_IMAGEWIDTH);
    // Unsetting takes a tag off the list.
    ASSERT_EQ(TIFFUnsetField(h.tif, TIFFTAG_SOFTWARE), 1);
    // After Software is unset, 9 - 1 = 8 tags remain.
    EXPECT_EQ(TIFFGetTagList(h.tif, nullptr, 0), want.size() - 1);
}

// Runs once with strips and once with tiles, and reads the tag list back from the written file
// rather than from the handle that wrote it.
TEST(TagList, StripOrTileArraysFollowTheLayout) {
    for (bool tiled : {false, true}) {
        SCOPED_TRACE(tiled);
        MemFile f;
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_NE(tif, nullptr);
        PageLayout page;
        page.width = 32;
        page.length = 32;
        ASSERT_TRUE(SetPageTags(tif, page));
        if (tiled) {
            // A 32 x 32 page in 16 x 16 tiles needs 2 x 2 = 4 tiles, numbered 0 to 3 below.
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u), 1);
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u), 1);
            std::vector<uint8_t> tile(256, 3);
            for (uint32_t t = 0; t < 4; t++)
                ASSERT_EQ(TIFFWriteEncodedTile(tif, t, tile.data(), 256), 256);
        } else {
            ASSERT_TRUE(WriteRows(tif, page, 1));
        }
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        TIFFCloseFile(tif);
        // Reopening in "r" mode makes the list describe the directory as it was read from the
        // file.
        tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        const std::vector<uint32_t> tags = TagList(tif);
        auto has = [&](uint32_t t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); };
        EXPECT_EQ(has(TIFFTAG_STRIPOFFSETS), !tiled);
        EXPECT_EQ(has(TIFFTAG_STRIPBYTECOUNTS), !tiled);
        EXPECT_EQ(has(TIFFTAG_TILEOFFSETS), tiled);
        EXPECT_EQ(has(TIFFTAG_TILEBYTECOUNTS), tiled);
        EXPECT_EQ(has(TIFFTAG_TILEWIDTH), tiled);
        // Sorted with no equal neighbours means strictly ascending, so no tag appears twice.
        EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
        EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end());
        TIFFCloseFile(tif);
    }
}

TEST(TagList, CustomFieldGivesTypeCountAndStoredValues) {
    ScopedHandle h("w");
    ASSERT_NE(h.tif, nullptr);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_ARTIST, "ab"), 1);
    const float white[2] = {0.25f, 0.5f};
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_WHITEPOINT, white), 1);
    TIFFDataType type = TIFF_NOTYPE;
    uint32_t count = 0;
    const void* values = nullptr;
    // On success the call returns 1 and fills the type, the count and a pointer to the stored
    // values.
    ASSERT_EQ(TIFFGetCustomField(h.tif, TIFFTAG_ARTIST, &type, &count, &values), 1);
    EXPECT_EQ(type, TIFF_ASCII);
    ASSERT_EQ(count, 3u); // with the NUL
    // Comparing 3 bytes checks the terminating NUL as well.
    EXPECT_EQ(std::memcmp(values, "ab", 3), 0);
    ASSERT_EQ(TIFFGetCustomField(h.tif, TIFFTAG_WHITEPOINT, &type, &count, &values), 1);
    // The white point was passed as floats but is reported as RATIONAL; the values behind the
    // pointer are still read as floats.
    EXPECT_EQ(type, TIFF_RATIONAL);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(static_cast<const float*>(values)[1], 0.5f);
    // Tags without a custom value: not set, or kept in a field of their own.
    EXPECT_EQ(TIFFGetCustomField(h.tif, TIFFTAG_COPYRIGHT, &type, &count, &values), 0);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGEWIDTH, 8u), 1);
    // ImageWidth is set here, yet the call still returns 0.
    EXPECT_EQ(TIFFGetCustomField(h.tif, TIFFTAG_IMAGEWIDTH, &type, &count, &values), 0);
}

TEST(TagList, BigTiffFlagAndSchemeNames) {
    // Only the modes containing '8' must give a BigTIFF handle; 'b' alone leaves the flag at 0.
    for (const char* mode : {"w", "w8", "wb", "w8b"}) {
        ScopedHandle h(mode);
        ASSERT_NE(h.tif, nullptr);
        EXPECT_EQ(TIFFIsBigTIFF(h.tif), std::strchr(mode, '8') != nullptr ? 1 : 0) << mode;
    }
    const struct {
        uint16_t scheme;
        const char* name;
    } names[] = {{COMPRESSION_NONE, "None"},         {COMPRESSION_LZW, "LZW"},
                 {COMPRESSION_PACKBITS, "PackBits"}, {COMPRESSION_ADOBE_DEFLATE, "AdobeDeflate"},
                 {COMPRESSION_JPEG, "JPEG"},         {COMPRESSION_CCITTFAX4, "CCITT Group 4"}};
    for (const auto& n : names) {
        ASSERT_NE(TIFFGetCompressionName(n.scheme), nullptr) << n.scheme;
        EXPECT_STREQ(TIFFGetCompressionName(n.scheme), n.name);
    }
    // An unknown scheme number gives a null pointer, not an empty name.
    EXPECT_EQ(TIFFGetCompressionName(12345), nullptr);
}

TEST(TagList, NullArgumentsAreRefused) {
    // ReportCapture records error messages in order. The expected list matches the six refused
    // calls one to one.
    ReportCapture cap;
    uint32_t tags[1];
    EXPECT_EQ(TIFFGetTagList(nullptr, tags, 1), 0u);
    EXPECT_EQ(TIFFIsBigTIFF(nullptr), 0);
    TIFFDataType type;
    uint32_t count;
    const void* values;
    EXPECT_EQ(TIFFGetCustomField(nullptr, TIFFTAG_ARTIST, &type, &count, &values), 0);
    ScopedHandle h("w");
    ASSERT_NE(h.tif, nullptr);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_ARTIST, "ab"), 1);
    // A null buffer with size 0 is the count query that TagList uses. With size 1 the same call is
    // refused and returns 0.
    EXPECT_EQ(TIFFGetTagList(h.tif, nullptr, 1), 0u);
    // A null type pointer and a null values pointer are refused with the same message, which is
    // why it appears twice in the list.
    EXPECT_EQ(TIFFGetCustomField(h.tif, TIFFTAG_ARTIST, nullptr, &count, &values), 0);
    EXPECT_EQ(TIFFGetCustomField(h.tif, TIFFTAG_ARTIST, &type, &count, nullptr), 0);
    EXPECT_EQ(cap.Errors(),
              (std::vector<std::string>{
                  "TIFFGetTagList: Null handle", "TIFFIsBigTIFF: Null handle",
                  "TIFFGetCustomField: Null handle", "TIFFGetTagList: Null buffer",
                  "TIFFGetCustomField: Null buffer", "TIFFGetCustomField: Null buffer"}));
}

} // namespace
