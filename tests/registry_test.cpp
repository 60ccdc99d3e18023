// The tag definition registry: type sizes, set/get kinds, the constant tag
// sets, ordering and lookups with the cache, merges, anonymous definitions
// and their ownership, the legacy merge interface and the printout.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "report_capture.h"
#include "scoped_handle.h"
#include "tif_internal.h"

using testsupport::ReportCapture;
using testsupport::ScopedHandle;

namespace {

// Each row gives a type code, the width of one element as stored in a file, and the size the
// library uses in memory. The two rational codes, 5 and 10, take 8 bytes in a file but 4 in
// memory. Codes 14, 15 and 19, and anything outside the table's range such as 255 or -1, give 0
// for both.
TEST(Registry, DataWidthAndMemorySizeByTypeCode) {
    struct Case {
        int code, width, size;
    };
    const Case cases[] = {
        {0, 1, 0},  {1, 1, 1},  {2, 1, 1},   {3, 2, 2},  {4, 4, 4},  {5, 8, 4},
        {6, 1, 1},  {7, 1, 1},  {8, 2, 2},   {9, 4, 4},  {10, 8, 4}, {11, 4, 4},
        {12, 8, 8}, {13, 4, 4}, {14, 0, 0},  {15, 0, 0}, {16, 8, 8}, {17, 8, 8},
        {18, 8, 8}, {19, 0, 0}, {255, 0, 0}, {-1, 0, 0},
    };
    for (const Case& c : cases) {
        // Casting -1 and 255 into the enum checks that both functions accept any int without
        // indexing past their tables.
        const auto t = static_cast<TIFFDataType>(c.code);
        EXPECT_EQ(TIFFDataWidth(t), c.width) << "type " << c.code;
        EXPECT_EQ(_TIFFDataSize(t), c.size) << "type " << c.code;
    }
}

// The rules the table pins down: a count of 1 gives a scalar kind. A fixed count above 1 without
// passcount gives a FIXED_ kind, for example RATIONAL with 6 gives FIXED_FLOAT. With passcount,
// TIFF_VARIABLE gives a COUNT16_ kind and TIFF_VARIABLE2 a COUNT32_ kind. ASCII with TIFF_VARIABLE
// and no passcount is plain ASCII.
TEST(Registry, SetGetKindFromTypeCountAndPasscount) {
    struct Case {
        TIFFDataType type;
        int16_t count;
        uint8_t pass;
        TIFFSetGetFieldType want;
    };
    // Undefined results come from a count of 0, TIFF_SPP, TIFF_VARIABLE without passcount on a
    // non-ASCII type, passcount on a fixed count, a passcount value other than 0 or 1, and types
    // with no element type.
    const Case cases[] = {
        {TIFF_RATIONAL, 6, 0, TIFF_SETGET_FIXED_FLOAT},
        {TIFF_ASCII, TIFF_VARIABLE, 1, TIFF_SETGET_COUNT16_ASCII},
        {TIFF_SHORT, TIFF_SPP, 0, TIFF_SETGET_UNDEFINED},
        {TIFF_ASCII, TIFF_VARIABLE, 0, TIFF_SETGET_ASCII},
        {TIFF_SHORT, TIFF_VARIABLE, 0, TIFF_SETGET_UNDEFINED},
        {TIFF_SHORT, 1, 0, TIFF_SETGET_UINT16},
        {TIFF_SSHORT, 1, 0, TIFF_SETGET_SINT16},
        {TIFF_IFD, 1, 0, TIFF_SETGET_IFD8},
        {TIFF_SRATIONAL, 1, 0, TIFF_SETGET_FLOAT},
        {TIFF_SLONG8, 3, 0, TIFF_SETGET_FIXED_SINT64},
        {TIFF_BYTE, 0, 0, TIFF_SETGET_UNDEFINED},
        {TIFF_LONG, TIFF_VARIABLE2, 1, TIFF_SETGET_COUNT32_UINT32},
        {TIFF_UNDEFINED, TIFF_VARIABLE2, 1, TIFF_SETGET_COUNT32_UINT8},
        {TIFF_DOUBLE, TIFF_VARIABLE, 1, TIFF_SETGET_COUNT16_DOUBLE},
        {TIFF_SHORT, 2, 1, TIFF_SETGET_UNDEFINED},
        {TIFF_SHORT, 1, 2, TIFF_SETGET_UNDEFINED},
        {TIFF_NOTYPE, 1, 0, TIFF_SETGET_UNDEFINED},
        {static_cast<TIFFDataType>(14), 1, 0, TIFF_SETGET_UNDEFINED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_TIFFSetGetType(c.type, c.count, c.pass), c.want)
            << "type " << c.type << " count " << c.count << " pass " << int(c.pass);
}

TEST(Registry, ConstantTagSets) {
    // Both getters return the static sets themselves, not copies, so pointer comparisons against
    // TIFFMainTagSet and TIFFExifTagSet hold.
    const TIFFFieldDefArray* main = _TIFFGetFields();
    const TIFFFieldDefArray* exif = _TIFFGetExifFields();
    ASSERT_EQ(main, &TIFFMainTagSet);
    ASSERT_EQ(exif, &TIFFExifTagSet);
    // fa_kind tells the sets apart: 0 for the main set and 1 for Exif. The legacy merge below
    // produces kind 2.
    EXPECT_EQ(main->fa_kind, 0);
    EXPECT_EQ(main->fa_count, 139u);
    EXPECT_EQ(main->fa_allocated, 0u);
    EXPECT_EQ(exif->fa_kind, 1);
    EXPECT_EQ(exif->fa_count, 56u);

    // Pseudo-tags never reach a file and carry no field-set bit.
    for (uint32_t i = 0; i < main->fa_count; i++) {
        const TIFFFieldDef& d = main->fa_fields[i];
        if (d.field_tag > 65535) {
            EXPECT_EQ(d.field_bit, FIELD_IGNORE) << d.field_name;
        }
        // Every main row keeps field_reserved at zero, whatever its tag.
        EXPECT_EQ(d.field_reserved, 0u);
    }
    // Every Exif row has equal read and write counts, the custom bit, and may be changed. Each
    // leaves its get kind undefined.
    for (uint32_t i = 0; i < exif->fa_count; i++) {
        const TIFFFieldDef& d = exif->fa_fields[i];
        EXPECT_EQ(d.field_readcount, d.field_writecount) << d.field_name;
        EXPECT_EQ(d.field_bit, FIELD_CUSTOM) << d.field_name;
        EXPECT_EQ(d.field_oktochange, 1) << d.field_name;
        EXPECT_EQ(d.get_field_type, TIFF_SETGET_UNDEFINED) << d.field_name;
    }
    // Rows whose exact columns the converter and the writers rely on.
    const TIFFFieldDef& first = main->fa_fields[0];
    EXPECT_EQ(first.field_tag, 254u);
    EXPECT_STREQ(first.field_name, "SubfileType");
    // Index 138 is the last of the 139 rows, so this pins both the sort order and the count.
    const TIFFFieldDef& last = main->fa_fields[138];
    EXPECT_EQ(last.field_tag, 65563u);
    EXPECT_STREQ(last.field_name, "PerSample");
    EXPECT_STREQ(exif->fa_fields[0].field_name, "ExposureTime");
    // The last Exif row, index 55 of 56, is tag 42016 with a fixed read count of 33.
    EXPECT_EQ(exif->fa_fields[55].field_tag, 42016u);
    EXPECT_EQ(exif->fa_fields[55].field_readcount, 33);
}

TEST(Registry, ResetInstallsMainSetWithoutSecondXClipPathUnits) {
    ScopedHandle h("w");
    ASSERT_NE(h.tif, nullptr);
    // 138 definitions against the main set's 139 rows: one XClipPathUnits row is not installed.
    EXPECT_EQ(h->tif_nfields, 138u);
    // Strictly increasing tags mean the registry is sorted and holds no duplicate tag after a
    // reset.
    for (uint32_t i = 1; i < h->tif_nfields; i++)
        EXPECT_LT(h->tif_fields[i - 1]->field_tag, h->tif_fields[i]->field_tag);

    // TIFF_NOTYPE matches a definition of any type; the one installed for XClipPathUnits is the
    // SLONG row.
    const TIFFFieldDef* any = _TIFFFindField(h.tif, TIFFTAG_XCLIPPATHUNITS, TIFF_NOTYPE);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->field_type, TIFF_SLONG);
    // An SBYTE lookup finds nothing, so no SBYTE definition of this tag is registered.
    EXPECT_EQ(_TIFFFindField(h.tif, TIFFTAG_XCLIPPATHUNITS, TIFF_SBYTE), nullptr);
    EXPECT_EQ(_TIFFFindField(h.tif, TIFFTAG_XCLIPPATHUNITS, TIFF_SLONG), any);

    // Sub-directory tag sets and a get kind survive registration untouched.
    EXPECT_EQ(TIFFFieldWithTag(h.tif, TIFFTAG_SUBIFD)->field_subfields, &TIFFMainTagSet);
    EXPECT_EQ(TIFFFieldWithTag(h.tif, TIFFTAG_EXIFIFD)->field_subfields, &TIFFExifTagSet);
    EXPECT_EQ(TIFFFieldWithTag(h.tif, 34908)->get_field_type, TIFF_SETGET_UINT32);
    // The stored name contains a space, so by-name lookups must use it exactly.
    EXPECT_STREQ(TIFFFieldWithTag(h.tif, TIFFTAG_ICCPROFILE)->field_name, "ICC Profile");
}

TEST(Registry, LookupByTagHonoursTypeEvenWhenCached) {
    ScopedHandle h("w");
    const TIFFFieldDef* width = _TIFFFindField(h.tif, TIFFTAG_IMAGEWIDTH, TIFF_NOTYPE);
    ASSERT_NE(width, nullptr);
    // A successful lookup leaves its result in tif_lastfield as a one-entry cache.
    EXPECT_EQ(h->tif_lastfield, width);
    // A type mismatch on the cached tag returns null and clears the cache instead of handing back
    // the cached row.
    EXPECT_EQ(_TIFFFindField(h.tif, TIFFTAG_IMAGEWIDTH, TIFF_SHORT), nullptr);
    EXPECT_EQ(h->tif_lastfield, nullptr);
    EXPECT_EQ(_TIFFFindField(h.tif, TIFFTAG_IMAGEWIDTH, TIFF_LONG), width);
    // Tag 1 and the largest 32-bit value are both absent, which exercises the search at both ends
    // of the sorted array.
    EXPECT_EQ(_TIFFFindField(h.tif, 1, TIFF_NOTYPE), nullptr);
    EXPECT_EQ(_TIFFFindField(h.tif, 0xFFFFFFFFu, TIFF_NOTYPE), nullptr);

    // By name: first match in registry order, the type filters.
    EXPECT_EQ(_TIFFFindFieldByName(h.tif, "ImageWidth", TIFF_NOTYPE), width);
    EXPECT_EQ(_TIFFFindFieldByName(h.tif, "ImageWidth", TIFF_LONG), width);
    EXPECT_EQ(_TIFFFindFieldByName(h.tif, "ImageWidth", TIFF_SHORT), nullptr);
    EXPECT_EQ(_TIFFFindFieldByName(h.tif, "NoSuchTag", TIFF_NOTYPE), nullptr);
}

// The public lookups differ from the internal ones only in that a miss is also reported through
// the error handler.
TEST(Registry, PublicLookupsReportUnknownTags) {
    ScopedHandle h("w");
    ReportCapture log;
    EXPECT_NE(TIFFFieldWithTag(h.tif, TIFFTAG_COMPRESSION), nullptr);
    EXPECT_NE(TIFFFieldWithName(h.tif, "Compression"), nullptr);
    // Successful lookups report nothing.
    EXPECT_TRUE(log.Errors().empty());

    EXPECT_EQ(TIFFFieldWithTag(h.tif, 0xBEEF), nullptr);
    EXPECT_EQ(TIFFFieldWithName(h.tif, "Bogus"), nullptr);
    const auto errors = log.Errors();
    ASSERT_EQ(errors.size(), 2u);
    // The tag is printed in lowercase hex with a 0x prefix; the name is printed as given.
    EXPECT_EQ(errors[0], "TIFFFieldWithTag: Internal error, unknown tag 0xbeef");
    EXPECT_EQ(errors[1], "TIFFFieldWithName: Internal error, unknown tag Bogus");
    // The report carries the handle's client data, so a per-handle reporter can tell which handle
    // failed.
    EXPECT_EQ(log.reports()[0].client, h->tif_clientdata);
}

// Codec-style definitions: two new pseudo-tags (the second given twice) and
// one tag the main set already has.
const TIFFFieldDef kExtraDefs[] = {
    {70001, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, TIFF_SETGET_UINT16, FIELD_CODEC, 1, 0,
     "ExtraA", nullptr},
    {70000, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, TIFF_SETGET_UINT32, FIELD_CODEC + 1, 1, 0,
     "ExtraB", nullptr},
    {70000, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, TIFF_SETGET_UINT16, FIELD_CODEC + 2, 1, 0,
     "ExtraBAgain", nullptr},
    {TIFFTAG_IMAGEWIDTH, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, TIFF_SETGET_UINT16, FIELD_CODEC,
     1, 0, "NotTheWidth", nullptr},
};

TEST(Registry, MergeSkipsKnownTagsKeepsFirstRowAndSorts) {
    ScopedHandle h("w");
    const uint32_t n = sizeof kExtraDefs / sizeof kExtraDefs[0];
    // The return value is the array length, 4, even though only two rows are added. The second
    // 70000 row and the ImageWidth row are skipped because those tags are already registered.
    EXPECT_EQ(_TIFFMergeFields(h.tif, kExtraDefs, n), static_cast<int>(n));
    // 138 installed plus 70000 and 70001 gives 140.
    EXPECT_EQ(h->tif_nfields, 140u);
    // Merging clears the lookup cache, because the array may have been reordered.
    EXPECT_EQ(h->tif_lastfield, nullptr);
    // 70000 is given after 70001 but ends up before it, so the merge re-sorts the pointer array.
    for (uint32_t i = 1; i < h->tif_nfields; i++)
        EXPECT_LT(h->tif_fields[i - 1]->field_tag, h->tif_fields[i]->field_tag);
    // For the duplicated 70000, the first row (ExtraB, LONG) wins and ExtraBAgain is never
    // registered.
    EXPECT_EQ(_TIFFFindField(h.tif, 70000, TIFF_NOTYPE), &kExtraDefs[1]);
    EXPECT_EQ(_TIFFFindField(h.tif, 70001, TIFF_SHORT), &kExtraDefs[0]);
    EXPECT_STREQ(TIFFFieldWithTag(h.tif, TIFFTAG_IMAGEWIDTH)->field_name, "ImageWidth");

    // The same array again adds nothing and still reports its length.
    EXPECT_EQ(_TIFFMergeFields(h.tif, kExtraDefs, n), static_cast<int>(n));
    EXPECT_EQ(h->tif_nfields, 140u);
    // So does the main set over itself.
    EXPECT_EQ(_TIFFMergeFields(h.tif, TIFFMainTagSet.fa_fields, TIFFMainTagSet.fa_count), 139);
    EXPECT_EQ(h->tif_nfields, 140u);

    // A reset drops merged definitions from the registry.
    TIFFCreateDirectory(h.tif);
    // Back to 138: the reset drops both merged codec rows.
    EXPECT_EQ(h->tif_nfields, 138u);
    EXPECT_EQ(_TIFFFindField(h.tif, 70000, TIFF_NOTYPE), nullptr);
}

TEST(Registry, AnonymousDefinitionForUnknownTag) {
    ScopedHandle h("w");
    // An anonymous definition takes variable counts with passcount. By the rules above, SHORT with
    // TIFF_VARIABLE2 and passcount 1 gives COUNT32_UINT16.
    TIFFFieldDef* fip = _TIFFCreateAnonField(h.tif, 40000, TIFF_SHORT);
    ASSERT_NE(fip, nullptr);
    EXPECT_STREQ(fip->field_name, "Tag 40000");
    EXPECT_EQ(fip->field_tag, 40000u);
    EXPECT_EQ(fip->field_readcount, TIFF_VARIABLE2);
    EXPECT_EQ(fip->field_writecount, TIFF_VARIABLE2);
    EXPECT_EQ(fip->field_type, TIFF_SHORT);
    EXPECT_EQ(fip->set_field_type, TIFF_SETGET_COUNT32_UINT16);
    EXPECT_EQ(fip->get_field_type, TIFF_SETGET_COUNT32_UINT16);
    EXPECT_EQ(fip->field_bit, FIELD_CUSTOM);
    EXPECT_EQ(fip->field_oktochange, 1);
    EXPECT_EQ(fip->field_passcount, 1);
    EXPECT_EQ(fip->field_subfields, nullptr);
    // Registered, it belongs to the registry and goes at the next reset
    // (the leak checker sees it otherwise).
    ASSERT_EQ(_TIFFMergeFields(h.tif, fip, 1), 1);
    // Once merged, the very pointer returned by _TIFFCreateAnonField is what lookups return;
    // nothing is copied.
    EXPECT_EQ(_TIFFFindField(h.tif, 40000, TIFF_SHORT), fip);

    // The name is the tag as a signed decimal; types without an element
    // type get no kind.
    TIFFFieldDef* big = _TIFFCreateAnonField(h.tif, 0x80000001u, TIFF_NOTYPE);
    ASSERT_NE(big, nullptr);
    EXPECT_STREQ(big->field_name, "Tag -2147483647");
    EXPECT_EQ(big->set_field_type, TIFF_SETGET_UNDEFINED);
    ASSERT_EQ(_TIFFMergeFields(h.tif, big, 1), 1);
    // This reset must release both anonymous definitions merged above. The leak checker, not an
    // assertion, catches a miss.
    TIFFCreateDirectory(h.tif);
    EXPECT_EQ(_TIFFFindField(h.tif, 40000, TIFF_NOTYPE), nullptr);
}

TEST(Registry, FindOrRegister) {
    ScopedHandle h("w");
    // A known tag asked for with its registered type returns the existing definition and registers
    // nothing.
    const TIFFFieldDef* known = _TIFFFindOrRegisterField(h.tif, TIFFTAG_IMAGEWIDTH, TIFF_LONG);
    EXPECT_EQ(known, TIFFFieldWithTag(h.tif, TIFFTAG_IMAGEWIDTH));

    // An unknown tag gets a fresh anonymous definition. ASCII with TIFF_VARIABLE2 and passcount
    // gives COUNT32_ASCII.
    const TIFFFieldDef* fresh = _TIFFFindOrRegisterField(h.tif, 40001, TIFF_ASCII);
    ASSERT_NE(fresh, nullptr);
    EXPECT_STREQ(fresh->field_name, "Tag 40001");
    EXPECT_EQ(fresh->set_field_type, TIFF_SETGET_COUNT32_ASCII);
    EXPECT_EQ(_TIFFFindField(h.tif, 40001, TIFF_NOTYPE), fresh);
    // Asking again returns the same pointer, so the tag is not registered twice.
    EXPECT_EQ(_TIFFFindOrRegisterField(h.tif, 40001, TIFF_ASCII), fresh);

    // A tag registered with another type cannot get a second definition:
    // nothing is registered and nothing is left behind.
    EXPECT_EQ(_TIFFFindOrRegisterField(h.tif, TIFFTAG_IMAGEWIDTH, TIFF_SHORT), nullptr);
    // 139 is 138 plus tag 40001; the failed ImageWidth request added nothing.
    EXPECT_EQ(h->tif_nfields, 139u);
}

// The definition's name begins with "Tag ", as anonymous names do. The test expects the reset to
// release both the definition and its name.
TEST(Registry, HeapDefinitionNamedLikeAnonymousIsFreedAtReset) {
    ScopedHandle h("w");
    auto* def = static_cast<TIFFFieldDef*>(_TIFFAlloc(sizeof(TIFFFieldDef)));
    auto* name = static_cast<char*>(_TIFFAlloc(16));
    ASSERT_TRUE(def && name);
    // Zeroing the whole struct leaves counts, kinds and subfields at zero or null; only tag, type,
    // bit and name are set.
    std::memset(def, 0, sizeof *def);
    std::strcpy(name, "Tag of mine");
    def->field_tag = 40002;
    def->field_type = TIFF_BYTE;
    def->field_bit = FIELD_CUSTOM;
    def->field_name = name;
    ASSERT_EQ(_TIFFMergeFields(h.tif, def, 1), 1);
    // No explicit free: the reset (and the leak checker) take care of it.
    TIFFCreateDirectory(h.tif);
    EXPECT_EQ(_TIFFFindField(h.tif, 40002, TIFF_NOTYPE), nullptr);
}

TEST(Registry, LegacyMergeConvertsAndKeepsCallerNames) {
    ScopedHandle h("w");
    ReportCapture log;
    // The custom-bit row named like an anonymous definition lives inside the
    // merged array and must never be freed on its own.
    static const char kName[] = "Tag 40003";
    // Rows are tag, read count, write count, type, bit, oktochange, passcount and name, as the
    // checks below show.
    const TIFFFieldInfo info[] = {
        {40003, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_UNDEFINED, FIELD_CUSTOM, 1, 1, kName},
        {40004, 3, 3, TIFF_RATIONAL, FIELD_CUSTOM, 0, 0, "Triple"},
        {40005, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, "Text"},
    };
    // Unlike _TIFFMergeFields, the legacy merge returns 0 on success rather than a count.
    ASSERT_EQ(TIFFMergeFieldInfo(h.tif, info, 3), 0);
    ASSERT_EQ(h->tif_nfieldarrays, 1u);
    // The converted rows live in one array the handle records, with three rows allocated and three
    // used.
    const TIFFFieldDefArray& fa = h->tif_fieldarrays[0];
    EXPECT_EQ(fa.fa_kind, 2);
    EXPECT_EQ(fa.fa_allocated, 3u);
    EXPECT_EQ(fa.fa_count, 3u);

    const TIFFFieldDef* a = TIFFFieldWithName(h.tif, kName);
    ASSERT_NE(a, nullptr);
    // Pointer equality: the caller's name string is kept, not copied.
    EXPECT_EQ(a->field_name, kName);
    // UNDEFINED with TIFF_VARIABLE2 and passcount gives COUNT32_UINT8, by the same rule as
    // _TIFFSetGetType.
    EXPECT_EQ(a->set_field_type, TIFF_SETGET_COUNT32_UINT8);
    EXPECT_EQ(a->field_passcount, 1);
    const TIFFFieldDef* b = TIFFFieldWithTag(h.tif, 40004);
    ASSERT_NE(b, nullptr);
    // RATIONAL with a fixed count of 3 and no passcount gives FIXED_FLOAT for both set and get.
    EXPECT_EQ(b->set_field_type, TIFF_SETGET_FIXED_FLOAT);
    EXPECT_EQ(b->get_field_type, TIFF_SETGET_FIXED_FLOAT);
    EXPECT_EQ(b->field_oktochange, 0);
    EXPECT_EQ(TIFFFieldWithTag(h.tif, 40005)->set_field_type, TIFF_SETGET_ASCII);

    // Two resets: the merged array stays owned by the handle.
    TIFFCreateDirectory(h.tif);
    TIFFCreateDirectory(h.tif);
    EXPECT_EQ(_TIFFFindField(h.tif, 40003, TIFF_NOTYPE), nullptr);
    EXPECT_TRUE(log.Errors().empty());
}

TEST(Registry, LegacyMergeOfNothingFails) {
    ScopedHandle h("w");
    ReportCapture log;
    // An empty merge fails with -1, reports why, and leaves the registry at its 138 definitions.
    EXPECT_EQ(TIFFMergeFieldInfo(h.tif, nullptr, 0), -1);
    const auto errors = log.Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "TIFFMergeFieldInfo: Setting up field info failed");
    EXPECT_EQ(h->tif_nfields, 138u);
}

TEST(Registry, PrintsOneLinePerDefinition) {
    // The file name given here heads the printout.
    ScopedHandle h("w", {}, "print.tif");
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    _TIFFPrintFieldInfo(h.tif, out);
    std::fclose(out);
    const std::string s(text, size);
    std::free(text);
    // rfind with position 0 matches only at the start, so this checks the printout's first three
    // lines exactly.
    EXPECT_EQ(s.rfind("print.tif: \n"
                      "field[ 0]   254,  1,  1, 4,  5,  TRUE, FALSE, SubfileType\n"
                      "field[ 1]   255,  1,  1, 3,  5,  TRUE, FALSE, OldSubfileType\n",
                      0),
              0u);
    // With 138 rows, the last, PerSample, prints as field[137]. StripOffsets shows variable counts
    // printed as -1.
    EXPECT_NE(s.find("field[137] 65563,  0,  0, 3,  0,  TRUE, FALSE, PerSample\n"),
              std::string::npos);
    EXPECT_NE(s.find("field[15]   273, -1, -1, 16, 25, FALSE, FALSE, StripOffsets\n"),
              std::string::npos);
}

} // namespace
