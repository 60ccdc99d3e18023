// Reading directories back: files the library wrote (both header forms, both
// byte orders) read back tag for tag; stepping between pages; custom and
// EXIF directories; SubIFDs; the repairs of defective files; and changing an
// existing file with "r+" and "a".
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mem_file.h"
#include "page_writer.h"
#include "report_capture.h"
#include "tif_internal.h"
#include "tiff_builder.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

// One way of writing a file: the mode handed to MemOpen, plus the header form the read-back
// expects from it. The read-back checks those flags against TIFF_BIGTIFF and TIFFIsByteSwapped.
struct Form {
    const char* write_mode;
    bool bigtiff;
    bool bigendian;
};
// All four pairings of classic or BigTIFF with little- or big-endian order. In this table a "b" in
// the mode goes with big-endian and an "8" with BigTIFF, so every test that loops over it repeats
// each check in all four forms.
const Form kForms[] = {
    {"w", false, false}, {"wb", false, true}, {"w8", true, false}, {"wb8", true, true}};

// What a page was written with, beyond its layout.
struct PageSpec {
    PageLayout layout;
    const char* software;
    // Written as XResolution; YResolution is written as twice this value, so a mix-up of the two
    // tags shows up in ExpectPage.
    float xres;
    uint16_t resunit;
    // When set, WriteSpecPage adds a ColorMap with one entry per possible pixel value.
    bool palette;
    // When set, WriteSpecPage declares one extra sample as unassociated alpha.
    bool alpha;
};

// Four pages that differ in size, bit depth, samples per pixel, photometric and compression, so
// one file carries several layouts. The first page has 20 rows in strips of 8, giving 3 strips.
// The palette page has 7 rows in strips of 3, also 3 strips. The other two leave rows_per_strip as
// PageLayout sets it.
std::vector<PageSpec> Pages() {
    std::vector<PageSpec> pages;
    PageLayout a;
    a.width = 40;
    a.length = 20;
    a.rows_per_strip = 8;
    pages.push_back({a, "first page", 72.0f, RESUNIT_INCH, false, false});
    PageLayout b;
    b.width = 17;
    b.length = 5;
    b.bits = 16;
    b.samples = 3;
    b.photometric = PHOTOMETRIC_RGB;
    b.compression = COMPRESSION_LZW;
    pages.push_back({b, "second", 300.5f, RESUNIT_CENTIMETER, false, false});
    PageLayout c;
    c.width = 9;
    c.length = 7;
    c.bits = 4;
    c.photometric = PHOTOMETRIC_PALETTE;
    c.compression = COMPRESSION_PACKBITS;
    c.rows_per_strip = 3;
    pages.push_back({c, "palette", 1.0f, RESUNIT_NONE, true, false});
    PageLayout d;
    d.width = 6;
    d.length = 6;
    d.samples = 4;
    d.photometric = PHOTOMETRIC_RGB;
    d.compression = COMPRESSION_ADOBE_DEFLATE;
    pages.push_back({d, "with alpha", 96.0f, RESUNIT_INCH, false, true});
    return pages;
}

// Builds n 16-bit entries i*257*(k+1), kept to 16 bits by the cast, so each k gives a different
// channel and swapped colormap channels would not compare equal. For the 16-entry palette, k=2 and
// i=15 give 15*257*3 = 11565.
std::vector<uint16_t> Ramp(uint32_t n, uint32_t k) {
    std::vector<uint16_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = static_cast<uint16_t>(i * 257 * (k + 1));
    return v;
}

// Writes one page in this order: layout tags, Software, both resolutions, unit, PageNumber (seed
// of 4), the optional ColorMap and ExtraSamples, the rows, and finally the directory itself. The
// && chain stops at the first failing call, and only a directory write that returns exactly 1
// counts. WriteFile passes the page index as seed, which ExpectPage relies on to pick the matching
// parsed directory.
bool WriteSpecPage(TIFFHandle* tif, const PageSpec& p, int seed) {
    if (!SetPageTags(tif, p.layout)) return false;
    bool ok = TIFFSetField(tif, TIFFTAG_SOFTWARE, p.software) &&
              TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(p.xres)) &&
              TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(p.xres) * 2) &&
              TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, p.resunit) &&
              TIFFSetField(tif, TIFFTAG_PAGENUMBER, seed, 4);
    if (ok && p.palette) {
        // A palette needs one entry per possible pixel value: 1 << 4 gives 16 entries for the
        // 4-bit palette page.
        const uint32_t n = 1u << p.layout.bits;
        auto r = Ramp(n, 0), g = Ramp(n, 1), b = Ramp(n, 2);
        ok = TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    if (ok && p.alpha) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        // Count 1: the alpha page has four samples, one beyond the three colour samples.
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    return ok && WriteRows(tif, p.layout, seed) && TIFFWriteDirectory(tif) == 1;
}

// Writes all pages into an in-memory file in the given form and returns its bytes, taken only
// after TIFFCloseFile. EXPECT is used rather than ASSERT because gtest's ASSERT macros need a void
// function; a failed open returns an empty vector.
std::vector<uint8_t> WriteFile(const Form& form, const std::vector<PageSpec>& pages) {
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, form.write_mode);
    EXPECT_NE(tif, nullptr);
    if (tif == nullptr) return {};
    for (size_t i = 0; i < pages.size(); i++)
        EXPECT_TRUE(WriteSpecPage(tif, pages[i], static_cast<int>(i)));
    TIFFCloseFile(tif);
    return f.bytes;
}

// Checks every tag of the current directory against what was written.
void ExpectPage(TIFFHandle* tif, const PageSpec& p, int seed, const std::vector<uint8_t>& file,
                const TiffFile& parsed) {
    // Reads each tag back through TIFFGetField and compares it with the PageSpec. An ASSERT on
    // presence ends only this helper when a tag is missing, so no value check reads an unset
    // variable; EXPECT on values lets every mismatch be reported. Strip offsets and counts are
    // compared with parsed, an independent parse of the same bytes, and seed selects both the
    // expected PageNumber and the parsed directory.
    const PageLayout& l = p.layout;
    uint32_t u32 = 0;
    uint16_t u16 = 0, v16 = 0;
    float f = 0;
    char* s = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &u32), 1);
    EXPECT_EQ(u32, l.width);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &u32), 1);
    EXPECT_EQ(u32, l.length);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &u16), 1);
    EXPECT_EQ(u16, l.bits);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &u16), 1);
    EXPECT_EQ(u16, l.samples);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &u16), 1);
    EXPECT_EQ(u16, l.photometric);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_COMPRESSION, &u16), 1);
    EXPECT_EQ(u16, l.compression);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &u16), 1);
    EXPECT_EQ(u16, PLANARCONFIG_CONTIG);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SOFTWARE, &s), 1);
    EXPECT_STREQ(s, p.software);
    // XResolution was written as a double but is read back as a float, hence the float comparison.
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &f), 1);
    EXPECT_FLOAT_EQ(f, p.xres);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_YRESOLUTION, &f), 1);
    EXPECT_FLOAT_EQ(f, p.xres * 2);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &u16), 1);
    EXPECT_EQ(u16, p.resunit);
    // PageNumber comes back as two shorts: the seed and the total of 4 written with it.
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_PAGENUMBER, &u16, &v16), 1);
    EXPECT_EQ(u16, seed);
    EXPECT_EQ(v16, 4);
    // Pages without a palette must report ColorMap as absent, not as an empty map.
    if (p.palette) {
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b), 1);
        const uint32_t n = 1u << l.bits;
        EXPECT_EQ(std::vector<uint16_t>(r, r + n), Ramp(n, 0));
        EXPECT_EQ(std::vector<uint16_t>(g, g + n), Ramp(n, 1));
        EXPECT_EQ(std::vector<uint16_t>(b, b + n), Ramp(n, 2));
    } else {
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        EXPECT_EQ(TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b), 0);
    }
    // ExtraSamples is likewise present only on the alpha page, read as a count and an array.
    uint16_t nextra = 0;
    uint16_t* extra = nullptr;
    if (p.alpha) {
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &nextra, &extra), 1);
        ASSERT_EQ(nextra, 1);
        EXPECT_EQ(extra[0], EXTRASAMPLE_UNASSALPHA);
    } else {
        EXPECT_EQ(TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &nextra, &extra), 0);
    }
    // Strip layout and byte counts as the file holds them.
    const TiffIfd& d = parsed.ifds[static_cast<size_t>(seed)];
    // Zero rows per strip is taken as one strip holding the whole image. For the first page, rps 8
    // and length 20 give (20 + 8 - 1) / 8 = 3 strips.
    const uint32_t rps = l.rows_per_strip != 0 ? l.rows_per_strip : l.length;
    const uint32_t nstrips = (l.length + rps - 1) / rps;
    EXPECT_EQ(TIFFNumberOfStrips(tif), nstrips);
    EXPECT_EQ(TIFFIsTiled(tif), 0);
    // The library hands out strip arrays as 64-bit values in classic and BigTIFF files alike.
    uint64_t *offs = nullptr, *counts = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offs), 1);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts), 1);
    const TiffEntry* so = d.find(TIFFTAG_STRIPOFFSETS);
    const TiffEntry* sb = d.find(TIFFTAG_STRIPBYTECOUNTS);
    ASSERT_NE(so, nullptr);
    ASSERT_NE(sb, nullptr);
    // The parsed entry must hold exactly one value per strip before the loop indexes both arrays
    // by strip number. Each strip must also end inside the file.
    ASSERT_EQ(so->values.size(), nstrips);
    for (uint32_t i = 0; i < nstrips; i++) {
        EXPECT_EQ(offs[i], so->values[i]);
        EXPECT_EQ(counts[i], sb->values[i]);
        EXPECT_LE(offs[i] + counts[i], file.size());
    }
    // Bytes per row, rounded up. For the palette page, 9 * 1 * 4 = 36 bits gives 5 bytes; for the
    // 16-bit RGB page, 17 * 3 * 16 = 816 bits gives 102. The 64-bit product keeps the
    // multiplication from overflowing.
    EXPECT_EQ(tif->tif_scanlinesize,
              static_cast<tmsize_t>((uint64_t{l.width} * l.samples * l.bits + 7) / 8));
    // Reading a directory must not mark it as needing to be written back.
    EXPECT_EQ(tif->tif_flags & TIFF_DIRTYDIR, 0u);
}

// Writes the four pages in each form, then walks the chain with TIFFReadDirectory and checks
// number, offset, last-directory flag and every tag of each page. It also checks that reading
// reports nothing and writes nothing.
TEST(DirRead, EveryPageTheLibraryWroteReadsBackTagForTag) {
    const auto pages = Pages();
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.write_mode);
        const std::vector<uint8_t> bytes = WriteFile(form, pages);
        const TiffFile parsed = ParseTiff(bytes);
        ASSERT_TRUE(parsed.ok()) << parsed.error;
        MemFile f;
        f.bytes = bytes;
        // Created before opening so that reports made during the open are captured too.
        ReportCapture cap;
        TIFFHandle* tif = MemOpen(&f, "r");
        // On failure, the first captured error, if any, explains why the open refused.
        ASSERT_NE(tif, nullptr) << (cap.Errors().empty() ? "" : cap.Errors()[0]);
        EXPECT_EQ(TIFFIsByteSwapped(tif), form.bigendian ? 1 : 0);
        EXPECT_EQ((tif->tif_flags & TIFF_BIGTIFF) != 0, form.bigtiff);
        EXPECT_EQ(TIFFNumberOfDirectories(tif), pages.size());
        for (size_t i = 0; i < pages.size(); i++) {
            SCOPED_TRACE(i);
            // Opening already reads directory 0; only later pages need TIFFReadDirectory.
            if (i > 0) {
                ASSERT_EQ(TIFFReadDirectory(tif), 1);
            }
            EXPECT_EQ(TIFFCurrentDirectory(tif), i);
            EXPECT_EQ(TIFFCurrentDirOffset(tif), parsed.ifds[i].offset);
            EXPECT_EQ(TIFFLastDirectory(tif), i + 1 == pages.size() ? 1 : 0);
            ExpectPage(tif, pages[i], static_cast<int>(i), bytes, parsed);
        }
        EXPECT_EQ(TIFFReadDirectory(tif), 0); // the end of the chain, quietly
        EXPECT_TRUE(cap.reports().empty()) << cap.reports()[0].Line();
        // Neither the read-only reading nor the close may write to the file.
        EXPECT_EQ(f.writes, 0);
        TIFFCloseFile(tif);
        EXPECT_EQ(f.writes, 0);
    }
}

// Uses the classic big-endian file of kForms[1] and jumps between pages by number in both
// read-only and read-write mode. After each jump it checks the landed page and, when there is one,
// the page that follows in the chain.
TEST(DirRead, SetDirectoryReachesAnyPageFromAnyPage) {
    const auto pages = Pages();
    const std::vector<uint8_t> bytes = WriteFile(kForms[1], pages);
    const TiffFile parsed = ParseTiff(bytes);
    ASSERT_TRUE(parsed.ok());
    for (const char* mode : {"r", "r+"}) {
        SCOPED_TRACE(mode);
        MemFile f;
        f.bytes = bytes;
        TIFFHandle* tif = MemOpen(&f, mode);
        ASSERT_NE(tif, nullptr);
        // Covers jumps forward, backward, onto the page already current (2 then 2) and from the
        // last page back to the first.
        const int order[] = {3, 0, 2, 2, 1, 3, 0, 1};
        for (int n : order) {
            SCOPED_TRACE(n);
            ASSERT_EQ(TIFFSetDirectory(tif, static_cast<uint16_t>(n)), 1);
            EXPECT_EQ(TIFFCurrentDirectory(tif), n);
            ExpectPage(tif, pages[static_cast<size_t>(n)], n, bytes, parsed);
            // Stepping on from there follows the chain.
            if (n + 1 < static_cast<int>(pages.size())) {
                ASSERT_EQ(TIFFReadDirectory(tif), 1);
                EXPECT_EQ(TIFFCurrentDirectory(tif), n + 1);
                ExpectPage(tif, pages[static_cast<size_t>(n + 1)], n + 1, bytes, parsed);
            }
        }
        ReportCapture cap;
        // With four pages the valid numbers are 0 to 3; 4 must fail with exactly this error. The
        // capture is created here so the successful jumps above cannot add to it.
        EXPECT_EQ(TIFFSetDirectory(tif, 4), 0);
        EXPECT_EQ(cap.Errors(), std::vector<std::string>{
                                    "TIFFSetDirectory: mem.tif: Directory 4 does not exist"});
        TIFFCloseFile(tif);
        EXPECT_EQ(f.bytes, bytes); // reading changed nothing, even in "r+"
    }
}

} // namespace

namespace {

// A main page declares two SubIFD slots. The test expects the next two pages written (widths 15
// and 7) to fill them, and the page after (width 11) to become directory 1 of the main chain.
TEST(DirRead, SubIfdsAreReachedThroughSetSubDirectory) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.write_mode);
        MemFile f;
        TIFFHandle* tif = MemOpen(&f, form.write_mode);
        ASSERT_NE(tif, nullptr);
        PageLayout main;
        main.width = 30;
        ASSERT_TRUE(SetPageTags(tif, main));
        // Zero offsets as placeholders; the count of 2 sets how many of the following pages the
        // test expects to land in the slots.
        std::vector<uint64_t> slots(2, 0);
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SUBIFD, 2, slots.data()));
        ASSERT_TRUE(WriteRows(tif, main, 0));
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        PageLayout sub;
        for (uint32_t w : {15u, 7u}) {
            sub.width = w;
            ASSERT_TRUE(WritePage(tif, sub, static_cast<int>(w)));
        }
        PageLayout second;
        second.width = 11;
        ASSERT_TRUE(WritePage(tif, second, 3));
        TIFFCloseFile(tif);

        ReportCapture cap;
        tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        // SubIFDs are not part of the main chain, so only the two main pages are counted.
        EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);
        uint16_t n = 0;
        uint64_t* offs = nullptr;
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SUBIFD, &n, &offs), 1);
        ASSERT_EQ(n, 2);
        // Copied before switching directories: the array came from the main directory's fields,
        // and the loop makes other directories current.
        const std::vector<uint64_t> subs(offs, offs + n);
        const uint32_t widths[] = {15, 7};
        // Visits the second SubIFD first, so reaching it cannot depend on having passed through
        // the first.
        for (int k : {1, 0}) {
            ASSERT_EQ(TIFFSetSubDirectory(tif, subs[static_cast<size_t>(k)]), 1);
            // Inside a SubIFD the directory number is still reported as 0.
            EXPECT_EQ(TIFFCurrentDirectory(tif), 0);
            EXPECT_EQ(TIFFCurrentDirOffset(tif), subs[static_cast<size_t>(k)]);
            uint32_t w = 0;
            ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w), 1);
            EXPECT_EQ(w, widths[k]);
            EXPECT_EQ(TIFFLastDirectory(tif), 1);
            EXPECT_EQ(TIFFReadDirectory(tif), 0); // a SubIFD ends its own chain
        }
        // Back to the main chain from a SubIFD.
        ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
        uint32_t w = 0;
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w), 1);
        // Width 11 shows the number was counted along the main chain, not onward from the SubIFD
        // that was current.
        EXPECT_EQ(w, 11u);
        ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w), 1);
        EXPECT_EQ(w, 30u);
        EXPECT_TRUE(cap.reports().empty()) << cap.reports()[0].Line();
        TIFFCloseFile(tif);
    }
}

TEST(DirRead, SubIfdThatLoopsBackIsReadOnce) {
    // A SubIFD whose link points back at itself: read once, then the chain
    // ends with a warning instead of going round.
    TiffBuilder b;
    const uint64_t px = b.Data(std::vector<uint8_t>(12, 1));
    // The first directory ends the main chain with link 0. The second is reachable only by its
    // offset, and it links to directory 1, which is itself. Both images share the same 12 data
    // bytes: 4x3 and 2x6 pixels.
    b.GreyImage(4, 3, px).LinkRaw(0).NextDirectory().GreyImage(2, 6, px).LinkTo(1);
    const std::vector<uint8_t> bytes = b.Build();
    MemFile f;
    f.bytes = bytes;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    ReportCapture cap;
    // Reached as a SubIFD because the main chain never leads to this directory.
    ASSERT_EQ(TIFFSetSubDirectory(tif, b.DirectoryOffsets()[1]), 1);
    EXPECT_EQ(TIFFReadDirectory(tif), 0);
    EXPECT_EQ(cap.Warnings(),
              std::vector<std::string>{"TIFFReadDirectory: mem.tif: Directory chain loops back to "
                                       "offset " +
                                       std::to_string(b.DirectoryOffsets()[1]) +
                                       "; no further directories read"});
    TIFFCloseFile(tif);
}

// In an EXIF directory, numbers of the main tag set (TransferFunction,
// ImageWidth, ColorMap) are unknown tags of their own: they are kept as
// custom values of the entry's type, never handed to the fixed fields with
// the wrong argument types (a fuzzed file crashed this way).
TEST(DirRead, ExifDirectoryKeepsMainTagNumbersAsItsOwnValues) {
    // Builds the image directory with an EXIF pointer (tag 34665) and, as directory 1, an EXIF
    // directory holding tag numbers of the main set. The first call, with 0, learns where
    // directory 1 lands; the second writes that offset into the pointer.
    auto build = [](uint64_t exif_off, TiffBuilder* out) {
        TiffBuilder b(false, false);
        const uint64_t px = b.Data(std::vector<uint8_t>(12, 1));
        b.GreyImage(4, 3, px).Entry(34665, TIFF_LONG, {exif_off}).LinkRaw(0);
        b.NextDirectory();
        b.Entry(256, TIFF_SHORT, {7});
        b.Entry(301, TIFF_RATIONAL, {3, 2});
        b.Entry(320, TIFF_SHORT, {1, 2, 3});
        b.Entry(33434, TIFF_RATIONAL, {1, 250});
        *out = b;
    };
    TiffBuilder first;
    build(0, &first);
    // Built only for its directory offsets; these bytes are discarded.
    first.Build();
    TiffBuilder b;
    build(first.DirectoryOffsets()[1], &b);
    MemFile f;
    f.bytes = b.Build();

    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    ReportCapture cap;
    ASSERT_EQ(TIFFReadEXIFDirectory(tif, b.DirectoryOffsets()[1]), 1);
    uint32_t n = 0;
    uint16_t* shorts = nullptr;
    // Tag 256 is an unknown tag here. It is read in the count-and-array form with a 32-bit count,
    // not as ImageWidth's single value.
    ASSERT_EQ(TIFFGetField(tif, 256, &n, &shorts), 1);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(shorts[0], 7);
    float* rationals = nullptr;
    // A RATIONAL of 3/2 comes back as the float 1.5 in a one-element array.
    ASSERT_EQ(TIFFGetField(tif, 301, &n, &rationals), 1);
    ASSERT_EQ(n, 1u);
    EXPECT_FLOAT_EQ(rationals[0], 1.5f);
    ASSERT_EQ(TIFFGetField(tif, 320, &n, &shorts), 1);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(shorts[2], 3);
    EXPECT_TRUE(cap.Errors().empty()) << cap.Errors()[0];
    // The image directory still has its own fields.
    ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
    uint32_t width = 0;
    // Making directory 0 current again restores ImageWidth as the fixed field, read into a plain
    // uint32_t.
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width), 1);
    EXPECT_EQ(width, 4u);
    TIFFCloseFile(tif);
}

// Runs in all four header forms, and each EXIF entry tests one rule. Correct values come back, a
// wrong type drops the tag, a count that is too long is trimmed, and a count that is too short
// drops the tag.
TEST(DirRead, ExifDirectoryReadsWithItsOwnTagSet) {
    for (bool big : {false, true}) {
        for (bool be : {false, true}) {
            SCOPED_TRACE(testing::Message() << big << be);
            // Built twice: the first build tells where the EXIF directory lands.
            auto build = [&](uint64_t exif_off, TiffBuilder* out) {
                TiffBuilder b(big, be);
                const uint64_t px = b.Data(std::vector<uint8_t>(12, 1));
                b.GreyImage(4, 3, px).Entry(34665, TIFF_LONG, {exif_off}).LinkRaw(0);
                b.NextDirectory();
                b.Entry(33434, TIFF_RATIONAL, {1, 250});                   // ExposureTime
                b.Entry(33437, TIFF_SHORT, {8});                           // FNumber, wrong type
                b.Entry(34855, TIFF_SHORT, {100, 200});                    // ISOSpeedRatings
                b.Entry(36864, TIFF_UNDEFINED, {'0', '2', '3', '0', '!'}); // ExifVersion, 5
                b.Ascii(36867, std::string("2026:12:13 22:00:00\0", 20));
                b.Entry(37121, TIFF_UNDEFINED, {1, 2});          // ComponentsConfiguration, 2
                b.Entry(37382, TIFF_RATIONAL, {0xFFFFFFFFu, 1}); // SubjectDistance
                b.Entry(40961, TIFF_SHORT, {1});                 // ColorSpace
                *out = b;
            };
            TiffBuilder first;
            build(0, &first);
            first.Build();
            // Taken from the first build and written into the pointer by the second.
            const uint64_t exif_off = first.DirectoryOffsets()[1];
            TiffBuilder b;
            build(exif_off, &b);
            MemFile f;
            f.bytes = b.Build();
            // The pointer's value must not move the EXIF directory, or the pointer just written
            // would miss it.
            ASSERT_EQ(b.DirectoryOffsets()[1], exif_off);

            TIFFHandle* tif = MemOpen(&f, "r");
            ASSERT_NE(tif, nullptr);
            uint64_t exif = 0;
            ASSERT_EQ(TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif), 1);
            EXPECT_EQ(exif, exif_off);
            ReportCapture cap;
            ASSERT_EQ(TIFFReadEXIFDirectory(tif, exif), 1);
            float d = 0; // single RATIONAL values are kept as floats
            ASSERT_EQ(TIFFGetField(tif, 33434, &d), 1);
            EXPECT_FLOAT_EQ(d, 1.0f / 250);
            // FNumber was written as SHORT, which the warning below shows is refused, so the tag
            // was dropped.
            EXPECT_EQ(TIFFGetField(tif, 33437, &d), 0);
            // ISOSpeedRatings reads with a 16-bit count, unlike the unknown tags of the previous
            // EXIF test.
            uint16_t n = 0;
            uint16_t* iso = nullptr;
            ASSERT_EQ(TIFFGetField(tif, 34855, &n, &iso), 1);
            ASSERT_EQ(n, 2);
            EXPECT_EQ(iso[1], 200);
            uint8_t* version = nullptr;
            // ExifVersion was written with 5 bytes and trimmed to the 4 its definition expects.
            ASSERT_EQ(TIFFGetField(tif, 36864, &version), 1);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(version), 4), "0230");
            uint8_t* comp = nullptr;
            // ComponentsConfiguration had 2 bytes against the 4 expected. A count that is too
            // short cannot be trimmed, so the tag is dropped.
            EXPECT_EQ(TIFFGetField(tif, 37121, &comp), 0);
            char* when = nullptr;
            // The ASCII value was stored with its terminating NUL, giving 20 bytes.
            ASSERT_EQ(TIFFGetField(tif, 36867, &when), 1);
            EXPECT_STREQ(when, "2026:12:13 22:00:00");
            ASSERT_EQ(TIFFGetField(tif, 37382, &d), 1);
            EXPECT_EQ(d, -1.0f); // numerator 0xFFFFFFFF: infinitely far
            uint16_t cs = 0;
            ASSERT_EQ(TIFFGetField(tif, 40961, &cs), 1);
            EXPECT_EQ(cs, 1);
            EXPECT_TRUE(cap.Errors().empty()) << cap.Errors()[0];
            // The warnings come in the same order as the entries were added.
            EXPECT_EQ(cap.Warnings(),
                      (std::vector<std::string>{
                          "TIFFReadCustomDirectory: Wrong data type 3 for \"FNumber\"; tag ignored",
                          "mem.tif: incorrect count for field \"ExifVersion\" (5, expecting 4); "
                          "tag trimmed",
                          "mem.tif: incorrect count for field \"ComponentsConfiguration\" (2, "
                          "expecting 4); tag ignored"}));
            // Back to the image directory.
            ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
            uint32_t w = 0;
            ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w), 1);
            EXPECT_EQ(w, 4u);
            TIFFCloseFile(tif);
        }
    }
}

// A chain of n minimal directories (4 entries each), classic little-endian.
std::vector<uint8_t> LongChain(uint32_t n) {
    // Header: "II", 42, first directory at offset 10; bytes 8 and 9 hold one pixel value and a pad
    // byte. Each directory is 2 + 4*12 + 4 = 54 bytes: width 1, length 1, strip offset 8 and byte
    // count 1, all single LONGs, so every directory points at the same pixel. Directory d starts
    // at 10 + 54*d.
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 10, 0, 0, 0, 0x5A, 0}; // one pixel at 8
    auto put = [&](uint64_t v, int width) {
        for (int i = 0; i < width; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (uint32_t d = 0; d < n; d++) {
        const uint64_t here = b.size();
        put(4, 2);
        const uint16_t tags[] = {256, 257, 273, 279};
        const uint32_t vals[] = {1, 1, 8, 1};
        for (int e = 0; e < 4; e++) {
            put(tags[e], 2);
            put(TIFF_LONG, 2);
            put(1, 4);
            put(vals[e], 4);
        }
        // The link is the last field, so the next directory starts exactly 54 bytes after this
        // one. The final directory links to 0.
        put(d + 1 < n ? here + 54 : 0, 4);
    }
    return b;
}

TEST(DirRead, ChainsBeyond65535DirectoriesStopWithAMessage) {
    // Directory numbers are 16 bits wide and 0xFFFF means "none": 65535
    // directories are read, the next is refused aloud, nothing wraps.
    MemFile f;
    // 65536 directories, one more than the 16-bit numbering allows. The file is 10 + 65536*54 =
    // 3538954 bytes.
    f.bytes = LongChain(65536);
    ReportCapture cap;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr) << cap.reports().at(0).Line();
    // Counting stops at 65535 with a warning.
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 65535);
    ASSERT_EQ(TIFFSetDirectory(tif, 65534), 1);
    EXPECT_EQ(TIFFCurrentDirectory(tif), 65534);
    EXPECT_EQ(TIFFLastDirectory(tif), 0);
    // The directory past the last numbered one starts 54 bytes further on, and its offset appears
    // in the error.
    const uint64_t last = TIFFCurrentDirOffset(tif) + 54;
    // Stepping past directory 65534 fails and leaves the current directory unchanged.
    EXPECT_EQ(TIFFReadDirectory(tif), 0);
    EXPECT_EQ(TIFFCurrentDirectory(tif), 65534);
    EXPECT_EQ(TIFFSetDirectory(tif, 65535), 0);
    EXPECT_EQ(cap.Errors(),
              (std::vector<std::string>{
                  "TIFFReadDirectory: mem.tif: More than 65535 directories in the chain; "
                  "directory at offset " +
                      std::to_string(last) + " and those after it are not read",
                  "TIFFSetDirectory: mem.tif: Cannot reach directory 65535; directory numbers "
                  "end at 65534"}));
    EXPECT_EQ(cap.Warnings(),
              std::vector<std::string>{
                  "TIFFNumberOfDirectories: mem.tif: More than 65535 directories; counting "
                  "stopped"});
    // Stepping back still works.
    ASSERT_EQ(TIFFSetDirectory(tif, 70), 1);
    EXPECT_EQ(TIFFCurrentDirectory(tif), 70);
    TIFFCloseFile(tif);
}

// Calls each directory entry point with a null handle. All of them return 0 except
// TIFFCurrentDirectory, which returns 0xFFFF, and each reports one error, in call order.
TEST(DirRead, NullHandlesAreRefused) {
    ReportCapture cap;
    EXPECT_EQ(TIFFReadDirectory(nullptr), 0);
    EXPECT_EQ(TIFFReadCustomDirectory(nullptr, 8, &TIFFExifTagSet), 0);
    EXPECT_EQ(TIFFReadEXIFDirectory(nullptr, 8), 0);
    EXPECT_EQ(TIFFSetDirectory(nullptr, 0), 0);
    EXPECT_EQ(TIFFSetSubDirectory(nullptr, 8), 0);
    EXPECT_EQ(TIFFCurrentDirectory(nullptr), 0xFFFF);
    EXPECT_EQ(cap.Errors(),
              (std::vector<std::string>{
                  "TIFFReadDirectory: Null handle", "TIFFReadCustomDirectory: Null handle",
                  "TIFFReadEXIFDirectory: Null handle", "TIFFSetDirectory: Null handle",
                  "TIFFSetSubDirectory: Null handle", "TIFFCurrentDirectory: Null handle"}));
}

} // namespace

namespace {

// Opens "r" with the MemMap and MemUnmap callbacks supplied, so the library may read the contents
// through a mapping instead of reads and seeks. The position is reset so the open starts at offset
// 0.
TIFFHandle* OpenMapped(MemFile* f) {
    f->pos = 0;
    return TIFFClientOpen("mapped.tif", "r", f, MemRead, MemWrite, MemSeek, MemClose, MemSize,
                          MemMap, MemUnmap);
}

TEST(DirRead, MappedContentsReadLikeTheFile) {
    const auto pages = Pages();
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.write_mode);
        MemFile f;
        f.bytes = WriteFile(form, pages);
        const TiffFile parsed = ParseTiff(f.bytes);
        ReportCapture cap;
        TIFFHandle* tif = OpenMapped(&f);
        ASSERT_NE(tif, nullptr);
        // The open must have taken the mapping.
        EXPECT_NE(tif->tif_flags & TIFF_MAPPED, 0u);
        // Seeks made during the open form the baseline; none may follow while directories are
        // read.
        const int seeks = f.seeks;
        for (size_t i = 0; i < pages.size(); i++) {
            if (i > 0) {
                ASSERT_EQ(TIFFReadDirectory(tif), 1);
            }
            ExpectPage(tif, pages[i], static_cast<int>(i), f.bytes, parsed);
        }
        // A jump back must also be served from the mapping.
        ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
        ExpectPage(tif, pages[1], 1, f.bytes, parsed);
        EXPECT_EQ(f.seeks, seeks); // everything came from the mapping
        EXPECT_TRUE(cap.reports().empty()) << cap.reports()[0].Line();
        TIFFCloseFile(tif);
    }
}

// Three defective files, each made by its own lambda, which also fills in the errors expected.
// With the mapping in use, offsets beyond the end must be refused, not read.
TEST(DirRead, MappedContentsRefuseWhatLiesOutside) {
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(std::vector<std::string>*)> make;
    };
    const Case cases[] = {
        {"directory past the end",
         [](std::vector<std::string>* errors) {
             TiffBuilder b;
             b.GreyImage(4, 3, 8);
             auto bytes = b.Build();
             // Overwrites the low two bytes of the first-directory offset: 0xF0 + 0xFF * 256 =
             // 65520, beyond this small file.
             bytes[4] = 0xF0;
             bytes[5] = 0xFF;
             *errors = {"TIFFFetchDirectory: Can not read TIFF directory count",
                        "TIFFReadDirectory: Failed to read directory at offset 65520"};
             return bytes;
         }},
        {"entries past the end",
         [](std::vector<std::string>* errors) {
             TiffBuilder b;
             // The directory claims 400 entries, far more than the bytes after it hold.
             b.GreyImage(4, 3, 8).CountRaw(400);
             auto bytes = b.Build();
             *errors = {"TIFFFetchDirectory: Sanity check on directory count failed, this is "
                        "probably not a valid IFD offset",
                        "TIFFReadDirectory: Failed to read directory at offset " +
                            std::to_string(b.DirectoryOffsets()[0])};
             return bytes;
         }},
        {"strip offsets past the end",
         [](std::vector<std::string>* errors) {
             TiffBuilder b;
             b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(262, {1});
             // Three LONG offsets do not fit in the entry, so its value field is an offset, here
             // one far past the end of the file.
             b.Raw(273, TIFF_LONG, 3, 0x7FFFFF00u).Long(278, {1}).Long(279, {4, 4, 4});
             *errors = {"TIFFFetchStripThing: IO error during reading of \"StripOffsets\""};
             return b.Build();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> errors;
        MemFile f;
        f.bytes = c.make(&errors);
        ReportCapture cap;
        // Each defect must make the open fail with exactly its listed errors.
        EXPECT_EQ(OpenMapped(&f), nullptr);
        EXPECT_EQ(cap.Errors(), errors);
    }
}

} // namespace

namespace {

// The second directory's StripOffsets claims 0xFFFFFFFF values. Reading it must fail without
// leaving strip offsets behind or marking the directory dirty. In "r+" as in "r", nothing may be
// written to the file.
TEST(DirRead, AFailedDirectoryIsNeitherWrittenBackNorClaimsStrips) {
    TiffBuilder b;
    const uint64_t px = b.Data(std::vector<uint8_t>(12, 1));
    b.GreyImage(4, 3, px).NextDirectory();
    b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(262, {1});
    b.Raw(273, TIFF_LONG, 0xFFFFFFFFu, 8).Long(279, {12});
    const std::vector<uint8_t> bytes = b.Build();
    for (const char* mode : {"r", "r+"}) {
        SCOPED_TRACE(mode);
        MemFile f;
        f.bytes = bytes;
        TIFFHandle* tif = MemOpen(&f, mode);
        ASSERT_NE(tif, nullptr);
        ReportCapture cap;
        EXPECT_EQ(TIFFReadDirectory(tif), 0);
        EXPECT_EQ(cap.Errors(),
                  std::vector<std::string>{"TIFFFetchStripThing: Sanity check on size "
                                           "of \"StripOffsets\" value failed"});
        uint64_t* offsets = nullptr;
        // The failed directory's strip offsets must not stay readable.
        EXPECT_EQ(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets), 0);
        EXPECT_EQ(tif->tif_flags & TIFF_DIRTYDIR, 0u);
        TIFFCloseFile(tif);
        EXPECT_EQ(f.writes, 0);
        EXPECT_EQ(f.bytes, bytes);
    }
}

} // namespace

namespace {

// Asks for an EXIF directory at 1 << 20 = 1048576, past the end of the small file, then for a
// custom directory with no tag set. Each call fails with its own errors, in that order.
TEST(DirRead, CustomDirectoryFailuresAreReported) {
    TiffBuilder b(true);
    const uint64_t px = b.Data(std::vector<uint8_t>(12, 1));
    b.GreyImage(4, 3, px);
    MemFile f;
    f.bytes = b.Build();
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    ReportCapture cap;
    EXPECT_EQ(TIFFReadEXIFDirectory(tif, 1u << 20), 0);
    // Only one error follows for this call, so the null tag set is refused before any directory is
    // fetched.
    EXPECT_EQ(TIFFReadCustomDirectory(tif, 16, nullptr), 0);
    EXPECT_EQ(cap.Errors(),
              (std::vector<std::string>{
                  "TIFFFetchDirectory: mem.tif: Can not read TIFF directory count",
                  "TIFFReadCustomDirectory: Failed to read custom directory at offset 1048576",
                  "TIFFReadCustomDirectory: Null tag set"}));
    // The image directory can still be made current again.
    ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
    uint32_t w = 0;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w), 1);
    EXPECT_EQ(w, 4u);
    TIFFCloseFile(tif);
}

} // namespace
