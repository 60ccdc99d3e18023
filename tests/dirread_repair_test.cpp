// What the directory reader makes of defective or unusual directories that
// it can still read: the ASCII rule, per-sample values, stored types other
// than the tag's own, missing or bogus strip byte counts, short strip
// arrays, strip chopping, palette images without a colour map, old-style
// JPEG guesses and tags the registry does not know.  Files are built here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "tif_internal.h"
#include "tiff_builder.h"

using namespace testsupport;

namespace {

// One directory case. name labels the trace and mode is passed to MemOpen. opens says whether
// MemOpen must succeed. errors and warnings list the captured messages exactly and in order. check
// runs only on an opened handle and is nullptr for the refused cases.
struct Repair {
    const char* name;
    const char* mode;
    std::function<void(TiffBuilder&)> build; // entries of the one directory
    bool opens;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::function<void(TIFFHandle*)> check;
};

// Strip data of the 4x3 8-bit grey page: 12 bytes, one per pixel.
const std::vector<uint8_t> kGrey(4 * 3, 0x11);

// A 4x3 8-bit grey page whose entries are all given by the case, with the
// strip data in place.
uint64_t g_px = 0;

// Adds width 4, length 3, 8 bits, Photometric 1 and the single offset g_px. Passing false leaves
// StripByteCounts for the case to give or omit. g_px must already hold this builder's data offset,
// since the case lambdas capture nothing.
void Base(TiffBuilder& b, bool with_counts = true) {
    b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(262, {1}).Long(273, {g_px});
    if (with_counts) b.Long(279, {12});
}

// "<unset>" covers both a failed get and a null string, so a case can tell an ignored tag from an
// empty one.
std::string Text(TIFFHandle* tif, uint32_t tag) {
    char* s = nullptr;
    if (TIFFGetField(tif, tag, &s) != 1 || s == nullptr) return "<unset>";
    return s;
}

// Records a failure when the get fails but still returns the zero-initialised value, so the
// caller's own expectation also runs.
template <typename T> T Get(TIFFHandle* tif, uint32_t tag) {
    T v{};
    EXPECT_EQ(TIFFGetField(tif, tag, &v), 1) << tag;
    return v;
}

// An old-style JPEG page whose strip holds no JPEG stream nor tables.
void ExpectStripRefused(TIFFHandle* tif) {
    // Buffer for one decoded strip. The size passed is -1, and the expected result of -1 means the
    // read is refused.
    std::vector<uint8_t> buf(static_cast<size_t>(TIFFStripSize(tif)));
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, buf.data(), -1), -1);
}

std::vector<uint64_t> Counts(TIFFHandle* tif) {
    uint64_t* c = nullptr;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &c), 1);
    // Empty when no array came back; otherwise td_nstrips entries, so chopping or padding shows up
    // in the length.
    return c ? std::vector<uint64_t>(c, c + tif->tif_dir.td_nstrips) : std::vector<uint64_t>{};
}

std::vector<uint64_t> Offsets(TIFFHandle* tif) {
    uint64_t* c = nullptr;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &c), 1);
    return c ? std::vector<uint64_t>(c, c + tif->tif_dir.td_nstrips) : std::vector<uint64_t>{};
}

// Gives the bit pattern of a double so the builder can store it as a TIFF_DOUBLE value; memcpy
// copies its 8 bytes. Bits(150.25), for example, feeds XResolution below.
uint64_t Bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

std::vector<Repair> Repairs() {
    std::vector<Repair> r;
    // Each case runs four times, classic and BigTIFF in both byte orders, and its messages must
    // match in all four.
    r.push_back({"ASCII without NUL",
                 "r",
                 [](TiffBuilder& b) {
                     Base(b);
                     b.Ascii(305, "abc");
                 },
                 true,
                 {},
                 {"TIFFFetchNormalTag: ASCII value for tag \"Software\" does not end in null byte"},
                 [](TIFFHandle* tif) { EXPECT_EQ(Text(tif, TIFFTAG_SOFTWARE), "abc"); }});
    r.push_back({"ASCII with an inner NUL",
                 "r",
                 [](TiffBuilder& b) {
                     Base(b);
                     // With the inner NUL the library keeps only "a".
                     b.Ascii(305, std::string("a\0cd", 4));
                 },
                 true,
                 {},
                 {"TIFFFetchNormalTag: ASCII value for tag \"Software\" contains null byte in "
                  "value; value incorrectly truncated during reading due to implementation "
                  "limitations"},
                 [](TIFFHandle* tif) { EXPECT_EQ(Text(tif, TIFFTAG_SOFTWARE), "a"); }});
    r.push_back({"ASCII ending in NUL",
                 "r",
                 [](TiffBuilder& b) {
                     Base(b);
                     b.Ascii(305, std::string("abc\0", 4));
                 },
                 true,
                 {},
                 {},
                 [](TIFFHandle* tif) { EXPECT_EQ(Text(tif, TIFFTAG_SOFTWARE), "abc"); }});
    r.push_back({"ASCII of count 0",
                 "r",
                 [](TiffBuilder& b) {
                     Base(b);
                     // An empty string reads back as "" yet still warns that no NUL ends the
                     // value.
                     b.Ascii(305, "");
                 },
                 true,
                 {},
                 {"TIFFFetchNormalTag: ASCII value for tag \"Software\" does not end in null byte"},
                 [](TIFFHandle* tif) { EXPECT_EQ(Text(tif, TIFFTAG_SOFTWARE), ""); }});
    r.push_back({"equal BitsPerSample per sample",
                 "r",
                 [](TiffBuilder& b) {
                     // 36 bytes: 4 x 3 pixels x 3 samples at 8 bits.
                     const uint64_t px = b.Data(std::vector<uint8_t>(36, 2));
                     b.Long(256, {4}).Long(257, {3}).Short(258, {8, 8, 8}).Short(262, {2});
                     b.Long(273, {px}).Short(277, {3}).Long(279, {36});
                 },
                 true,
                 {},
                 {},
                 [](TIFFHandle* tif) {
                     EXPECT_EQ(Get<uint16_t>(tif, TIFFTAG_BITSPERSAMPLE), 8);
                     // The scanline is 4 pixels x 3 samples x 1 byte = 12, consistent with the
                     // three 8s collapsing to one 8.
                     EXPECT_EQ(tif->tif_scanlinesize, 12);
                 }});
    r.push_back({"other stored types convert",
                 "r",
                 [](TiffBuilder& b) {
                     // Each entry uses a stored type other than the one asserted in check, yet the
                     // page opens without a message and reads back with the asserted types.
                     b.Entry(256, TIFF_BYTE, {4}).Entry(257, TIFF_SSHORT, {3});
                     b.Entry(258, TIFF_LONG, {8}).Short(262, {1}).Long(273, {g_px});
                     b.Entry(279, TIFF_SHORT, {12});
                     b.Entry(282, TIFF_DOUBLE, {Bits(150.25)}).Entry(283, TIFF_SHORT, {300});
                     // This 3 reads back as RESUNIT_CENTIMETER.
                     b.Entry(296, TIFF_BYTE, {3});
                 },
                 true,
                 {},
                 {},
                 [](TIFFHandle* tif) {
                     EXPECT_EQ(Get<uint32_t>(tif, TIFFTAG_IMAGEWIDTH), 4u);
                     EXPECT_EQ(Get<uint32_t>(tif, TIFFTAG_IMAGELENGTH), 3u);
                     EXPECT_EQ(Get<uint16_t>(tif, TIFFTAG_BITSPERSAMPLE), 8);
                     EXPECT_FLOAT_EQ(Get<float>(tif, TIFFTAG_XRESOLUTION), 150.25f);
                     EXPECT_FLOAT_EQ(Get<float>(tif, TIFFTAG_YRESOLUTION), 300.0f);
                     EXPECT_EQ(Get<uint16_t>(tif, TIFFTAG_RESOLUTIONUNIT), RESUNIT_CENTIMETER);
                     EXPECT_EQ(Counts(tif), std::vector<uint64_t>{12});
                 }});
    r.push_back({"negative ImageWidth",
                 "r",
                 [](TiffBuilder& b) {
                     // Read as SSHORT, 0xFFFB is -5, which the reader refuses as a width.
                     b.Entry(256, TIFF_SSHORT, {0xFFFB}).Long(257, {3}).Long(273, {g_px});
                     b.Long(279, {12});
                 },
                 false,
                 {"TIFFFetchNormalTag: Incorrect value for \"ImageWidth\""},
                 {},
                 nullptr});
    r.push_back({"resolution of a tolerated wrong type",
                 "r",
                 [](TiffBuilder& b) {
                     Base(b);
                     // A text value where a resolution is expected is dropped with a warning; the
                     // page itself still opens.
                     b.Ascii(282, "7");
                 },
                 true,
                 {},
                 {"TIFFFetchNormalTag: Incompatible type for \"XResolution\"; tag ignored"},
                 [](TIFFHandle* tif) {
                     float x = 0;
                     EXPECT_EQ(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x), 0);
                 }});
    r.push_back({"zero StripByteCounts of one strip",
                 "r",
                 [](TiffBuilder& b) {
                     Base(b, false);
                     // A zero count for the only strip is replaced by the computed 4 x 3 x 1 = 12
                     // bytes.
                     b.Long(279, {0});
                 },
                 true,
                 {},
                 {"TIFFReadDirectory: Bogus \"StripByteCounts\" field, ignoring and calculating "
                  "from imagelength"},
                 [](TIFFHandle* tif) { EXPECT_EQ(Counts(tif), std::vector<uint64_t>{12}); }});
    r.push_back({"StripByteCounts beyond the end",
                 "r",
                 [](TiffBuilder& b) {
                     Base(b, false);
                     // 5000 bytes would run past the end of this small file, so the count is again
                     // replaced by 12.
                     b.Long(279, {5000});
                 },
                 true,
                 {},
                 {"TIFFReadDirectory: Bogus \"StripByteCounts\" field, ignoring and calculating "
                  "from imagelength"},
                 [](TIFFHandle* tif) { EXPECT_EQ(Counts(tif), std::vector<uint64_t>{12}); }});
    r.push_back({"missing StripByteCounts, one strip",
                 "r",
                 [](TiffBuilder& b) { Base(b, false); },
                 true,
                 {},
                 {"TIFFReadDirectory: TIFF directory is missing required \"StripByteCounts\" "
                  "field, calculating from imagelength"},
                 [](TIFFHandle* tif) {
                     EXPECT_EQ(Counts(tif), std::vector<uint64_t>{12});
                     // With no RowsPerStrip, the whole 3-row image is one strip.
                     EXPECT_EQ(tif->tif_dir.td_rowsperstrip, 3u); // the one strip's rows
                 }});
    r.push_back({"missing StripByteCounts, three strips",
                 "r",
                 [](TiffBuilder& b) {
                     b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(262, {1});
                     // Three one-row strips with no counts: unlike the single-strip case, the
                     // reader refuses the page instead of computing counts.
                     b.Long(273, {g_px, g_px + 4, g_px + 8}).Long(278, {1});
                 },
                 false,
                 {"MissingRequired: TIFF directory is missing required \"StripByteCounts\" field"},
                 {},
                 nullptr});
    r.push_back({"first two byte counts differ",
                 "r",
                 [](TiffBuilder& b) {
                     b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(262, {1});
                     // For one-row strips of 4 bytes, the counts 4,3,4 are rejected and all three
                     // are recomputed as 4.
                     b.Long(273, {g_px, g_px + 4, g_px + 8}).Long(278, {1}).Long(279, {4, 3, 4});
                 },
                 true,
                 {},
                 {"TIFFReadDirectory: Wrong \"StripByteCounts\" field, ignoring and calculating "
                  "from imagelength"},
                 [](TIFFHandle* tif) {
                     EXPECT_EQ(Counts(tif), (std::vector<uint64_t>{4, 4, 4}));
                 }});
    r.push_back({"fewer StripOffsets than strips",
                 "r",
                 [](TiffBuilder& b) {
                     b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(262, {1});
                     // Two offsets for three strips: the missing one reads as 0 with no message,
                     // and the sorted flag reads 0.
                     b.Long(273, {g_px, g_px + 4}).Long(278, {1}).Long(279, {4, 4, 4});
                 },
                 true,
                 {},
                 {},
                 [](TIFFHandle* tif) {
                     EXPECT_EQ(Offsets(tif), (std::vector<uint64_t>{g_px, g_px + 4, 0}));
                     EXPECT_EQ(tif->tif_dir.td_stripbytecountsorted, 0);
                 }});
    r.push_back({"missing StripOffsets",
                 "r",
                 [](TiffBuilder& b) {
                     b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(262, {1});
                     b.Long(279, {12});
                 },
                 false,
                 {"MissingRequired: TIFF directory is missing required \"StripOffsets\" field"},
                 {},
                 nullptr});
    r.push_back({"missing image dimensions",
                 "r",
                 [](TiffBuilder& b) { b.Short(258, {8}).Long(273, {g_px}).Long(279, {12}); },
                 false,
                 {"MissingRequired: TIFF directory is missing required \"ImageLength\" field"},
                 {},
                 nullptr});
    r.push_back({"width without length",
                 "r",
                 [](TiffBuilder& b) { b.Long(256, {4}).Long(273, {g_px}).Long(279, {12}); },
                 false,
                 {"TIFFReadDirectory: Cannot handle zero strip size"},
                 {},
                 nullptr});
    r.push_back({"zero rows",
                 "r",
                 [](TiffBuilder& b) {
                     // A length of 0 gives zero strips.
                     b.Long(256, {4}).Long(257, {0}).Long(273, {g_px}).Long(278, {1});
                     b.Long(279, {12});
                 },
                 false,
                 {"TIFFReadDirectory: Cannot handle zero number of strips"},
                 {},
                 nullptr});
    r.push_back({"8-bit palette without ColorMap",
                 "r",
                 [](TiffBuilder& b) {
                     // An 8-bit palette page with no map opens without any message and reads as
                     // min-is-black.
                     b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(262, {3});
                     b.Long(273, {g_px}).Long(279, {12});
                 },
                 true,
                 {},
                 {},
                 [](TIFFHandle* tif) {
                     EXPECT_EQ(Get<uint16_t>(tif, TIFFTAG_PHOTOMETRIC), PHOTOMETRIC_MINISBLACK);
                 }});
    r.push_back({"4-bit palette without ColorMap",
                 "r",
                 [](TiffBuilder& b) {
                     // At 4 bits the same defect refuses the page. The byte count 6 is 4 x 3
                     // pixels at half a byte each.
                     b.Long(256, {4}).Long(257, {3}).Short(258, {4}).Short(262, {3});
                     b.Long(273, {g_px}).Long(279, {6});
                 },
                 false,
                 {"MissingRequired: TIFF directory is missing required \"Colormap\" field"},
                 {},
                 nullptr});
    r.push_back({"ColorMap of the wrong size",
                 "r",
                 [](TiffBuilder& b) {
                     b.Long(256, {4}).Long(257, {3}).Short(258, {4}).Short(262, {3});
                     b.Long(273, {g_px}).Long(279, {6});
                     // A 4-bit map needs 3 x 2^4 = 48 values. The 47 given are dropped with one
                     // error, and the page then fails as having no map.
                     b.Short(320, std::vector<uint64_t>(47, 9));
                 },
                 false,
                 {"TIFFReadDirectory: Incorrect count for \"ColorMap\"; tag ignored",
                  "MissingRequired: TIFF directory is missing required \"Colormap\" field"},
                 {},
                 nullptr});
    r.push_back({"one TransferFunction table for RGB",
                 "r",
                 [](TiffBuilder& b) {
                     const uint64_t px = b.Data(std::vector<uint8_t>(9, 3));
                     b.Long(256, {1}).Long(257, {3}).Short(258, {1, 1, 1}).Short(262, {2});
                     b.Long(273, {px}).Short(277, {3}).Long(279, {3});
                     // One table of 2^1 = 2 entries for 1-bit samples; all three channels must
                     // read back the same 100 and 200.
                     b.Short(301, {100, 200});
                 },
                 true,
                 {},
                 {},
                 [](TIFFHandle* tif) {
                     uint16_t *t0 = nullptr, *t1 = nullptr, *t2 = nullptr;
                     ASSERT_EQ(TIFFGetField(tif, TIFFTAG_TRANSFERFUNCTION, &t0, &t1, &t2), 1);
                     for (uint16_t* t : {t0, t1, t2}) {
                         EXPECT_EQ(t[0], 100);
                         EXPECT_EQ(t[1], 200);
                     }
                 }});
    r.push_back({"SMinSampleValue per sample",
                 "r",
                 [](TiffBuilder& b) {
                     const uint64_t px = b.Data(std::vector<uint8_t>(24, 3));
                     b.Long(256, {4}).Long(257, {3}).Short(258, {8, 8}).Short(262, {1});
                     b.Long(273, {px}).Short(277, {2}).Long(279, {24});
                     // Two SMinSampleValue doubles for two samples draw no message. The single
                     // SMaxSampleValue value fails its count and refuses the page.
                     b.Entry(340, TIFF_DOUBLE, {Bits(-1.5), Bits(2.5)});
                     b.Entry(341, TIFF_SHORT, {7});
                 },
                 false,
                 {"TIFFReadDirectory: Incorrect count for \"SMaxSampleValue\""},
                 {},
                 nullptr});
    r.push_back({"OldSubfileType 2",
                 "r",
                 [](TiffBuilder& b) {
                     // OldSubfileType 2 is reported through SubfileType as 1.
                     b.Short(255, {2});
                     Base(b);
                 },
                 true,
                 {},
                 {},
                 [](TIFFHandle* tif) { EXPECT_EQ(Get<uint32_t>(tif, TIFFTAG_SUBFILETYPE), 1u); }});
    r.push_back({"unknown tag kept as a custom value",
                 "r",
                 [](TiffBuilder& b) {
                     Base(b);
                     // Three SSHORT values. 0xFFFF reads back as -1 through the custom field named
                     // "Tag 65000".
                     b.Entry(65000, TIFF_SSHORT, {0xFFFF, 5, 6});
                 },
                 true,
                 {},
                 {"TIFFReadDirectory: Unknown field with tag 65000 (0xfde8) encountered"},
                 [](TIFFHandle* tif) {
                     const TIFFFieldDef* fip = TIFFFieldWithTag(tif, 65000);
                     ASSERT_NE(fip, nullptr);
                     EXPECT_STREQ(fip->field_name, "Tag 65000");
                     uint32_t n = 0;
                     int16_t* v = nullptr;
                     ASSERT_EQ(TIFFGetField(tif, 65000, &n, &v), 1);
                     ASSERT_EQ(n, 3u);
                     EXPECT_EQ(v[0], -1);
                     EXPECT_EQ(v[2], 6);
                 }});
    r.push_back({"old-style JPEG without Photometric",
                 "r",
                 [](TiffBuilder& b) {
                     // Without Photometric, BitsPerSample or SamplesPerPixel, the reader assumes
                     // YCbCr, 8 bits and 3 samples, with one warning each in that order. Errors
                     // are compared after check has run, so the expected error covers both the
                     // open and the strip read.
                     b.Long(256, {4}).Long(257, {3}).Short(259, {6}).Long(273, {g_px});
                     b.Long(279, {12});
                 },
                 true,
                 // Opens quietly; its data has neither a JPEG stream nor tables.
                 {"mem.tif: Old-style JPEG data without JPEGInterchangeFormat needs JPEGQTables"},
                 {"TIFFReadDirectory: Photometric tag is missing, assuming data is YCbCr",
                  "TIFFReadDirectory: BitsPerSample tag is missing, assuming 8 bits per sample",
                  "TIFFReadDirectory: SamplesPerPixel tag is missing, applying correct "
                  "SamplesPerPixel value of 3"},
                 [](TIFFHandle* tif) {
                     EXPECT_EQ(Get<uint16_t>(tif, TIFFTAG_PHOTOMETRIC), PHOTOMETRIC_YCBCR);
                     EXPECT_EQ(Get<uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL), 3);
                     ExpectStripRefused(tif);
                 }});
    r.push_back({"old-style JPEG saying separate planes",
                 "r",
                 [](TiffBuilder& b) {
                     b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(259, {6});
                     b.Short(262, {6}).Long(273, {g_px}).Short(277, {3}).Long(279, {12});
                     // PlanarConfig 2 on an old-style JPEG page is overridden to contiguous, with
                     // a warning.
                     b.Short(284, {2});
                 },
                 true,
                 {"mem.tif: Old-style JPEG data without JPEGInterchangeFormat needs JPEGQTables"},
                 {"TIFFReadDirectory: Planarconfig tag value assumed incorrect, assuming data is "
                  "contig instead of chunky"},
                 [](TIFFHandle* tif) {
                     EXPECT_EQ(Get<uint16_t>(tif, TIFFTAG_PLANARCONFIG), PLANARCONFIG_CONTIG);
                     ExpectStripRefused(tif);
                 }});
    return r;
}

TEST(DirReadRepairs, EachDefectIsRepairedOrRefusedWithItsMessages) {
    for (const Repair& c : Repairs()) {
        for (bool big : {false, true}) {
            for (bool be : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << (big ? " BigTIFF" : " classic") << (be ? " MM" : " II"));
                TiffBuilder b(big, be);
                // g_px must be set here, before build runs, because Base and several cases read
                // it.
                g_px = b.Data(kGrey);
                c.build(b);
                MemFile f;
                f.bytes = b.Build();
                ReportCapture cap;
                // The capture is live during both the open and check, so messages from either
                // count.
                TIFFHandle* tif = MemOpen(&f, c.mode);
                EXPECT_EQ(tif != nullptr, c.opens);
                if (tif != nullptr && c.check) c.check(tif);
                // Exact vector equality, so an extra, missing or reordered message fails.
                EXPECT_EQ(cap.Errors(), c.errors);
                EXPECT_EQ(cap.Warnings(), c.warnings);
                if (tif != nullptr) TIFFCloseFile(tif);
            }
        }
    }
}

TEST(DirReadRepairs, OneBigUncompressedStripIsChoppedWhenAsked) {
    // 1000 rows of 100 bytes in one strip: 13 strips of 81 rows (8100 bytes),
    // the last one of 28 rows.
    TiffBuilder b;
    const uint64_t px = b.Data(std::vector<uint8_t>(100000, 0x42));
    b.Long(256, {100}).Long(257, {1000}).Short(258, {8}).Short(262, {1});
    b.Long(273, {px}).Long(278, {1000}).Long(279, {100000});
    const std::vector<uint8_t> bytes = b.Build();
    // Every mode except "rc" chops the single strip, and "r+" shows that chopping also applies
    // when the file is opened for update.
    for (const char* mode : {"r", "rC", "rc", "r+"}) {
        SCOPED_TRACE(mode);
        MemFile f;
        f.bytes = bytes;
        ReportCapture cap;
        TIFFHandle* tif = MemOpen(&f, mode);
        ASSERT_NE(tif, nullptr);
        EXPECT_TRUE(cap.reports().empty());
        // "rc" disables chopping, so the stored single strip and its 100000-byte count remain.
        if (std::string(mode) == "rc") {
            EXPECT_EQ(TIFFNumberOfStrips(tif), 1u);
            EXPECT_EQ(Counts(tif), std::vector<uint64_t>{100000});
        } else {
            ASSERT_EQ(TIFFNumberOfStrips(tif), 13u);
            EXPECT_EQ(Get<uint32_t>(tif, TIFFTAG_ROWSPERSTRIP), 81u);
            const auto counts = Counts(tif);
            const auto offs = Offsets(tif);
            for (size_t i = 0; i < 12; i++) {
                EXPECT_EQ(counts[i], 8100u);
                // Chopped strips are consecutive slices of the original data, each starting 8100
                // bytes after the previous one from px.
                EXPECT_EQ(offs[i], px + 8100 * i);
            }
            // 28 rows x 100 bytes.
            EXPECT_EQ(counts[12], 2800u);
            // TIFFStripSize reports a full chopped strip, 81 x 100 bytes.
            EXPECT_EQ(TIFFStripSize(tif), 8100);
        }
        TIFFCloseFile(tif);
        EXPECT_EQ(f.bytes, bytes); // chopping is a reading aid, never written back
    }
}

} // namespace
