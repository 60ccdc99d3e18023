// Reading directories back: files the library wrote (both header forms, both
// byte orders) read back tag for tag; stepping between pages; custom and
// EXIF directories; SubIFDs; the repairs of defective files; and changing an
// existing file with "r+" and "a".
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

struct Form {
    const char* write_mode;
    bool bigtiff;
    bool bigendian;
};
const Form kForms[] = {{"w", false, false}, {"wb", false, true}, {"w8", true, false},
                       {"wb8", true, true}};

// What a page was written with, beyond its layout.
struct PageSpec {
    PageLayout layout;
    const char* software;
    float xres;
    uint16_t resunit;
    bool palette;
    bool alpha;
};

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

std::vector<uint16_t> Ramp(uint32_t n, uint32_t k) {
    std::vector<uint16_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = static_cast<uint16_t>(i * 257 * (k + 1));
    return v;
}

bool WriteSpecPage(TIFFHandle* tif, const PageSpec& p, int seed) {
    if (!SetPageTags(tif, p.layout)) return false;
    bool ok = TIFFSetField(tif, TIFFTAG_SOFTWARE, p.software) &&
              TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(p.xres)) &&
              TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(p.xres) * 2) &&
              TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, p.resunit) &&
              TIFFSetField(tif, TIFFTAG_PAGENUMBER, seed, 4);
    if (ok && p.palette) {
        const uint32_t n = 1u << p.layout.bits;
        auto r = Ramp(n, 0), g = Ramp(n, 1), b = Ramp(n, 2);
        ok = TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    if (ok && p.alpha) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    return ok && WriteRows(tif, p.layout, seed) && TIFFWriteDirectory(tif) == 1;
}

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
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &f), 1);
    EXPECT_FLOAT_EQ(f, p.xres);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_YRESOLUTION, &f), 1);
    EXPECT_FLOAT_EQ(f, p.xres * 2);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &u16), 1);
    EXPECT_EQ(u16, p.resunit);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_PAGENUMBER, &u16, &v16), 1);
    EXPECT_EQ(u16, seed);
    EXPECT_EQ(v16, 4);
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
    const uint32_t rps = l.rows_per_strip != 0 ? l.rows_per_strip : l.length;
    const uint32_t nstrips = (l.length + rps - 1) / rps;
    EXPECT_EQ(TIFFNumberOfStrips(tif), nstrips);
    EXPECT_EQ(TIFFIsTiled(tif), 0);
    uint64_t *offs = nullptr, *counts = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offs), 1);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts), 1);
    const TiffEntry* so = d.find(TIFFTAG_STRIPOFFSETS);
    const TiffEntry* sb = d.find(TIFFTAG_STRIPBYTECOUNTS);
    ASSERT_NE(so, nullptr);
    ASSERT_NE(sb, nullptr);
    ASSERT_EQ(so->values.size(), nstrips);
    for (uint32_t i = 0; i < nstrips; i++) {
        EXPECT_EQ(offs[i], so->values[i]);
        EXPECT_EQ(counts[i], sb->values[i]);
        EXPECT_LE(offs[i] + counts[i], file.size());
    }
    EXPECT_EQ(tif->tif_scanlinesize, static_cast<tmsize_t>((uint64_t{l.width} * l.samples * l.bits + 7) / 8));
    EXPECT_EQ(tif->tif_flags & TIFF_DIRTYDIR, 0u);
}

TEST(DirRead, EveryPageTheLibraryWroteReadsBackTagForTag) {
    const auto pages = Pages();
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.write_mode);
        const std::vector<uint8_t> bytes = WriteFile(form, pages);
        const TiffFile parsed = ParseTiff(bytes);
        ASSERT_TRUE(parsed.ok()) << parsed.error;
        MemFile f;
        f.bytes = bytes;
        ReportCapture cap;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr) << (cap.Errors().empty() ? "" : cap.Errors()[0]);
        EXPECT_EQ(TIFFIsByteSwapped(tif), form.bigendian ? 1 : 0);
        EXPECT_EQ((tif->tif_flags & TIFF_BIGTIFF) != 0, form.bigtiff);
        EXPECT_EQ(TIFFNumberOfDirectories(tif), pages.size());
        for (size_t i = 0; i < pages.size(); i++) {
            SCOPED_TRACE(i);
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
        EXPECT_EQ(f.writes, 0);
        TIFFCloseFile(tif);
        EXPECT_EQ(f.writes, 0);
    }
}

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
        EXPECT_EQ(TIFFSetDirectory(tif, 4), 0);
        EXPECT_EQ(cap.Errors(),
                  std::vector<std::string>{"TIFFSetDirectory: mem.tif: Directory 4 does not exist"});
        TIFFCloseFile(tif);
        EXPECT_EQ(f.bytes, bytes); // reading changed nothing, even in "r+"
    }
}

} // namespace
