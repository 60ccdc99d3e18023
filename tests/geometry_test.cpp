// Strip and tile geometry on the fields of the current directory: sizes,
// counts, strip and tile numbers, range checks, default sizes, and the
// overflow and narrowing rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "tif_internal.h"

namespace {

using testsupport::MemFile;
using testsupport::ReportCapture;
using Lines = std::vector<std::string>;

// A fresh directory on an in-memory file; tests set the fields they need
// directly, so each case shows exactly which fields a size depends on.
class Geometry : public testing::Test {
protected:
    void SetUp() override {
        tif_ = testsupport::MemOpen(&file_, "w", "geo.tif");
        ASSERT_NE(tif_, nullptr);
        td_ = &tif_->tif_dir;
    }
    void TearDown() override {
        if (tif_) TIFFReleaseHandle(tif_);
    }
    void Image(uint32_t width, uint32_t length, uint16_t bps, uint16_t spp, uint16_t planar) {
        td_->td_imagewidth = width;
        td_->td_imagelength = length;
        td_->td_bitspersample = bps;
        td_->td_samplesperpixel = spp;
        td_->td_planarconfig = planar;
    }
    void Tiles(uint32_t w, uint32_t l) {
        td_->td_tilewidth = w;
        td_->td_tilelength = l;
    }
    void YCbCr(uint16_t ss0, uint16_t ss1) {
        td_->td_photometric = PHOTOMETRIC_YCBCR;
        td_->td_ycbcrsubsampling[0] = ss0;
        td_->td_ycbcrsubsampling[1] = ss1;
    }

    MemFile file_;
    TIFFHandle* tif_ = nullptr;
    TIFFDirState* td_ = nullptr;
};

TEST(GeometryHelpers, CeilDivAndBitsToBytes) {
    struct Div {
        uint32_t x, y, q;
    };
    const Div divs[] = {
        {10, 3, 4},
        {9, 3, 3},
        {0, 5, 0},
        {1, 0xFFFFFFFFu, 1},
        {0xFFFFFFFFu, 1, 0xFFFFFFFFu},
        {0xFFFFFFE0u, 0x20, 0x7FFFFFFu},
        // x + y - 1 past 32 bits: the quotient still fits.
        {2, 0xFFFFFFFFu, 1},
        {0xFFFFFFE1u, 0x20, 0x8000000u},
        {0xFFFFFFFFu, 2, 0x80000000u},
        // A zero divisor has no answer: 0, not a crash.
        {7, 0, 0},
    };
    for (const auto& d : divs) EXPECT_EQ(TIFFCeilDiv32(d.x, d.y), d.q) << d.x << "/" << d.y;
    EXPECT_EQ(TIFFBitsToBytes64(0), 0u);
    EXPECT_EQ(TIFFBitsToBytes64(1), 1u);
    EXPECT_EQ(TIFFBitsToBytes64(8), 1u);
    EXPECT_EQ(TIFFBitsToBytes64(9), 2u);
    EXPECT_EQ(TIFFBitsToBytes64(UINT64_MAX), UINT64_C(1) << 61);
}

TEST_F(Geometry, ScanlineAndRasterSizes) {
    struct Case {
        uint32_t width;
        uint16_t bps, spp, planar;
        uint64_t scanline, raster;
    };
    const Case cases[] = {
        {100, 8, 3, PLANARCONFIG_CONTIG, 300, 300},
        {100, 8, 3, PLANARCONFIG_SEPARATE, 100, 300},
        {9, 1, 1, PLANARCONFIG_CONTIG, 2, 2},
        {9, 1, 3, PLANARCONFIG_SEPARATE, 2, 6}, // each plane's row rounded
        {9, 1, 3, PLANARCONFIG_CONTIG, 4, 4},
        {7, 16, 2, PLANARCONFIG_CONTIG, 28, 28},
        // Planar configuration unset (0): not contiguous for these sizes.
        {10, 8, 3, 0, 10, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << "x" << c.bps << "x" << c.spp << " p" << c.planar);
        Image(c.width, 5, c.bps, c.spp, c.planar);
        EXPECT_EQ(TIFFScanlineSize64(tif_), c.scanline);
        EXPECT_EQ(TIFFScanlineSize(tif_), static_cast<tmsize_t>(c.scanline));
        EXPECT_EQ(TIFFRasterScanlineSize64(tif_), c.raster);
        EXPECT_EQ(TIFFRasterScanlineSize(tif_), static_cast<tmsize_t>(c.raster));
    }
}

TEST_F(Geometry, StripSizesAndCounts) {
    Image(100, 10, 8, 3, PLANARCONFIG_CONTIG);
    td_->td_rowsperstrip = 3;
    EXPECT_EQ(TIFFNumberOfStrips(tif_), 4u);
    EXPECT_EQ(TIFFStripSize64(tif_), 900u);
    EXPECT_EQ(TIFFVStripSize64(tif_, 1), 300u);
    EXPECT_EQ(TIFFVStripSize(tif_, 0xFFFFFFFFu), 3000); // all ones: the whole image
    td_->td_planarconfig = PLANARCONFIG_SEPARATE;
    EXPECT_EQ(TIFFNumberOfStrips(tif_), 12u);
    EXPECT_EQ(TIFFStripSize(tif_), 300);
    td_->td_planarconfig = PLANARCONFIG_CONTIG;
    // One strip for all ones, and rows per strip above the length are capped.
    for (uint32_t rps : {0xFFFFFFFFu, 11u, 1000u}) {
        td_->td_rowsperstrip = rps;
        EXPECT_EQ(TIFFStripSize(tif_), 3000) << rps;
    }
    td_->td_rowsperstrip = 0xFFFFFFFFu;
    EXPECT_EQ(TIFFNumberOfStrips(tif_), 1u);
    td_->td_rowsperstrip = 1000;
    EXPECT_EQ(TIFFNumberOfStrips(tif_), 1u);
}

TEST_F(Geometry, ComputeStrip) {
    Image(10, 10, 8, 3, PLANARCONFIG_CONTIG);
    td_->td_rowsperstrip = 3;
    td_->td_stripsperimage = 4;
    EXPECT_EQ(TIFFComputeStrip(tif_, 7, 0), 2u);
    EXPECT_EQ(TIFFComputeStrip(tif_, 7, 5), 2u); // contiguous: sample ignored
    td_->td_planarconfig = PLANARCONFIG_SEPARATE;
    EXPECT_EQ(TIFFComputeStrip(tif_, 7, 1), 6u);
    EXPECT_EQ(TIFFComputeStrip(tif_, 9, 2), 11u);
    ReportCapture cap;
    EXPECT_EQ(TIFFComputeStrip(tif_, 7, 3), 0u);
    EXPECT_EQ(cap.Errors(), Lines{"TIFFComputeStrip: 3: Sample out of range, max 2"});
    EXPECT_EQ(cap.reports()[0].client, static_cast<thandle_t>(&file_));
}

TEST_F(Geometry, RawStripSize) {
    td_->td_nstrips = 3;
    td_->td_stripbytecount = static_cast<uint64_t*>(_TIFFAlloc(3 * sizeof(uint64_t)));
    td_->td_stripbytecount[0] = 1234;
    td_->td_stripbytecount[1] = 0;
    td_->td_stripbytecount[2] = UINT64_C(0x80000000);
    EXPECT_EQ(TIFFRawStripSize64(tif_, 0), 1234u);
    EXPECT_EQ(TIFFRawStripSize(tif_, 0), 1234);
    {
        ReportCapture cap;
        EXPECT_EQ(TIFFRawStripSize64(tif_, 1), UINT64_MAX);
        EXPECT_EQ(TIFFRawStripSize(tif_, 1), -1);
        EXPECT_EQ(cap.Errors(),
                  (Lines{"TIFFRawStripSize64: 0: Invalid strip byte count, strip 1",
                         "TIFFRawStripSize64: 0: Invalid strip byte count, strip 1"}));
    }
    {
        ReportCapture cap;
        EXPECT_EQ(TIFFRawStripSize64(tif_, 2), UINT64_C(0x80000000));
        EXPECT_EQ(TIFFRawStripSize(tif_, 2), 0);
        EXPECT_EQ(cap.Errors(), Lines{"TIFFRawStripSize: Integer overflow"});
    }
    {
        // A strip past the array is refused instead of read.
        ReportCapture cap;
        EXPECT_EQ(TIFFRawStripSize64(tif_, 3), UINT64_MAX);
        EXPECT_EQ(TIFFRawStripSize(tif_, 100), -1);
        EXPECT_EQ(cap.Errors(), (Lines{"TIFFRawStripSize64: 3: Strip out of range, 3 strips",
                                       "TIFFRawStripSize64: 100: Strip out of range, 3 strips"}));
    }
}

TEST_F(Geometry, YCbCrSubsampledSizes) {
    Image(10, 5, 8, 3, PLANARCONFIG_CONTIG);
    YCbCr(2, 2);
    td_->td_rowsperstrip = 5;
    Tiles(16, 16);
    // 5 blocks across of 6 samples: 30 bytes per block row, 3 block rows.
    EXPECT_EQ(TIFFScanlineSize(tif_), 15);
    EXPECT_EQ(TIFFStripSize(tif_), 90);
    EXPECT_EQ(TIFFVStripSize64(tif_, 4), 60u);
    // Tiles: 8 blocks across the tile (48 bytes), 8 block rows.
    EXPECT_EQ(TIFFTileSize(tif_), 384);
    EXPECT_EQ(TIFFVTileSize64(tif_, 3), 96u);
    // The stored pair is used when set, here 4 by 1.
    YCbCr(4, 1);
    EXPECT_EQ(TIFFScanlineSize(tif_), 18); // 3 blocks x 6 samples
    EXPECT_EQ(TIFFStripSize(tif_), 90);
    // Delivered upsampled, or not contiguous: the plain formulas.
    YCbCr(2, 2);
    tif_->tif_flags |= TIFF_UPSAMPLED;
    EXPECT_EQ(TIFFScanlineSize(tif_), 30);
    EXPECT_EQ(TIFFStripSize(tif_), 150);
    EXPECT_EQ(TIFFTileSize(tif_), 16 * 48);
    tif_->tif_flags &= ~TIFF_UPSAMPLED;
    td_->td_planarconfig = PLANARCONFIG_SEPARATE;
    EXPECT_EQ(TIFFScanlineSize(tif_), 10);
    EXPECT_EQ(TIFFStripSize(tif_), 50);
}

TEST_F(Geometry, YCbCrRefusals) {
    Image(10, 5, 8, 3, PLANARCONFIG_CONTIG);
    Tiles(16, 16);
    td_->td_rowsperstrip = 5;
    for (uint16_t bad : {0, 3, 8}) {
        SCOPED_TRACE(bad);
        YCbCr(2, bad);
        ReportCapture cap;
        EXPECT_EQ(TIFFScanlineSize(tif_), 0);
        EXPECT_EQ(TIFFStripSize(tif_), 0);
        EXPECT_EQ(TIFFTileSize(tif_), 0);
        EXPECT_EQ(cap.Errors(), (Lines{"TIFFScanlineSize64: Invalid YCbCr subsampling",
                                       "TIFFVStripSize64: Invalid YCbCr subsampling",
                                       "TIFFVTileSize64: Invalid YCbCr subsampling"}));
    }
    // Four samples: the scanline uses the plain formula, the strip fails.
    YCbCr(2, 2);
    td_->td_samplesperpixel = 4;
    ReportCapture cap;
    EXPECT_EQ(TIFFScanlineSize(tif_), 40);
    EXPECT_EQ(TIFFStripSize(tif_), 0);
    EXPECT_EQ(TIFFTileSize(tif_), 16 * 64);
    EXPECT_EQ(cap.Errors(), Lines{"TIFFVStripSize64: Invalid td_samplesperpixel value"});
}

TEST_F(Geometry, OverflowAndNarrowing) {
    {
        // Rows of nearly 2^61 bytes: 16 of them pass 64 bits.
        Image(0xFFFFFFFFu, 1, 0xFFFF, 0xFFFF, PLANARCONFIG_CONTIG);
        ReportCapture cap;
        EXPECT_GT(TIFFScanlineSize64(tif_), UINT64_C(1) << 60);
        EXPECT_EQ(TIFFVStripSize64(tif_, 16), 0u);
        EXPECT_EQ(cap.Errors(), Lines{"TIFFVStripSize64: Integer overflow in TIFFVStripSize64"});
    }
    {
        // 2^31 bytes fit 64 bits but not the narrowed form.
        Image(0x80000000u, 4, 8, 1, PLANARCONFIG_CONTIG);
        td_->td_rowsperstrip = 1;
        Tiles(0x80000000u, 1);
        ReportCapture cap;
        EXPECT_EQ(TIFFScanlineSize64(tif_), UINT64_C(0x80000000));
        EXPECT_EQ(TIFFScanlineSize(tif_), 0);
        EXPECT_EQ(TIFFRasterScanlineSize(tif_), 0);
        EXPECT_EQ(TIFFStripSize(tif_), 0);
        EXPECT_EQ(TIFFVStripSize(tif_, 1), 0);
        EXPECT_EQ(TIFFTileRowSize(tif_), 0);
        EXPECT_EQ(TIFFTileSize(tif_), 0);
        EXPECT_EQ(TIFFVTileSize(tif_, 1), 0);
        EXPECT_EQ(cap.Errors(),
                  (Lines{"TIFFScanlineSize: Integer arithmetic overflow",
                         "TIFFRasterScanlineSize: Integer arithmetic overflow",
                         "TIFFStripSize: Integer overflow", "TIFFVStripSize: Integer overflow",
                         "TIFFTileRowSize: Integer overflow", "TIFFTileSize: Integer overflow",
                         "TIFFVTileSize: Integer overflow"}));
        // Just inside the limit.
        td_->td_imagewidth = 0x7FFFFFFFu;
        EXPECT_EQ(TIFFScanlineSize(tif_), 0x7FFFFFFF);
    }
    {
        Image(10, 0xFFFFFFF0u, 8, 2, PLANARCONFIG_SEPARATE);
        td_->td_rowsperstrip = 1;
        ReportCapture cap;
        EXPECT_EQ(TIFFNumberOfStrips(tif_), 0u);
        EXPECT_EQ(cap.Errors(),
                  Lines{"TIFFNumberOfStrips: Integer overflow in TIFFNumberOfStrips"});
    }
    {
        Image(0x10000, 0x10000, 8, 1, PLANARCONFIG_CONTIG);
        Tiles(16, 16);
        td_->td_imagedepth = 0x100;
        td_->td_tiledepth = 1;
        ReportCapture cap;
        EXPECT_EQ(TIFFNumberOfTiles(tif_), 0u); // 4096 x 4096 x 256 = 2^32
        EXPECT_EQ(cap.Errors(), Lines{"TIFFNumberOfTiles: Integer overflow in TIFFNumberOfTiles"});
    }
}

TEST_F(Geometry, DefaultStripSize) {
    struct Case {
        uint32_t width, request, rows;
    };
    const Case cases[] = {
        {3000, 0, 2},           // 3000-byte rows
        {10000, 0, 1},          // at least one row
        {0, 0, 8192},           // a zero scanline counts as 1
        {3000, 16, 16},         // a request is returned unchanged
        {3000, 0xFFFFFFFBu, 2}, // negative as signed: the rule
        {3000, 0x7FFFFFFFu, 0x7FFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " request " << c.request);
        Image(c.width, 100, 8, 1, PLANARCONFIG_CONTIG);
        EXPECT_EQ(_TIFFDefaultStripSize(tif_, c.request), c.rows);
        EXPECT_EQ(TIFFDefaultStripSize(tif_, c.request), c.rows);
    }
    // The public form asks the handle's hook.
    tif_->tif_defstripsize = [](TIFFHandle*, uint32_t r) { return r + 1000; };
    EXPECT_EQ(TIFFDefaultStripSize(tif_, 5), 1005u);
}

TEST_F(Geometry, DefaultTileSize) {
    struct Case {
        uint32_t w, h, ew, eh;
    };
    const Case cases[] = {
        {0, 100, 256, 112},
        {16, 17, 16, 32},
        {0x80000000u, 0xFFFFFFFFu, 256, 256}, // below 1 as signed
        {1, 0x7FFFFFF1u, 16, 0x80000000u},
    };
    for (const auto& c : cases) {
        uint32_t w = c.w, h = c.h;
        TIFFDefaultTileSize(tif_, &w, &h);
        EXPECT_EQ(w, c.ew) << c.w;
        EXPECT_EQ(h, c.eh) << c.h;
    }
}

TEST_F(Geometry, TileSizesCountsAndNumbers) {
    Image(100, 50, 8, 3, PLANARCONFIG_CONTIG);
    Tiles(16, 16);
    EXPECT_EQ(TIFFTileRowSize(tif_), 48);
    EXPECT_EQ(TIFFTileSize(tif_), 768);
    EXPECT_EQ(TIFFVTileSize(tif_, 2), 96);
    EXPECT_EQ(TIFFNumberOfTiles(tif_), 28u); // 7 across, 4 down
    EXPECT_EQ(TIFFComputeTile(tif_, 0, 0, 0, 0), 0u);
    EXPECT_EQ(TIFFComputeTile(tif_, 20, 17, 0, 2), 8u);
    EXPECT_EQ(TIFFComputeTile(tif_, 99, 49, 0, 0), 27u);
    td_->td_planarconfig = PLANARCONFIG_SEPARATE;
    EXPECT_EQ(TIFFTileRowSize(tif_), 16);
    EXPECT_EQ(TIFFNumberOfTiles(tif_), 84u);
    EXPECT_EQ(TIFFComputeTile(tif_, 20, 17, 0, 2), 64u); // plane 2 starts at 56
    // Depth: 3 slices of depth 2 tiles; z counts only when the image is deep.
    td_->td_planarconfig = PLANARCONFIG_CONTIG;
    td_->td_imagedepth = 5;
    td_->td_tiledepth = 2;
    EXPECT_EQ(TIFFNumberOfTiles(tif_), 84u);
    EXPECT_EQ(TIFFComputeTile(tif_, 0, 0, 4, 0), 56u);
    td_->td_imagedepth = 1;
    td_->td_tiledepth = 1;
    EXPECT_EQ(TIFFComputeTile(tif_, 0, 0, 4, 0), 0u);
    // All ones stands for the image's extent.
    Tiles(0xFFFFFFFFu, 0xFFFFFFFFu);
    EXPECT_EQ(TIFFNumberOfTiles(tif_), 1u);
    EXPECT_EQ(TIFFComputeTile(tif_, 99, 49, 0, 0), 0u);
    // A zero tile width: no tile bytes, and tile 1 for every pixel.
    Tiles(0, 16);
    EXPECT_EQ(TIFFTileRowSize(tif_), 0);
    EXPECT_EQ(TIFFTileSize(tif_), 0);
    EXPECT_EQ(TIFFNumberOfTiles(tif_), 0u);
    EXPECT_EQ(TIFFComputeTile(tif_, 5, 5, 0, 0), 1u);
    Tiles(16, 16);
    td_->td_tiledepth = 0;
    EXPECT_EQ(TIFFTileSize(tif_), 0);
}

TEST_F(Geometry, CheckTileReportsEachCoordinate) {
    Image(100, 50, 8, 3, PLANARCONFIG_SEPARATE);
    Tiles(16, 16);
    td_->td_imagedepth = 2;
    struct Case {
        uint32_t x, y, z;
        uint16_t s;
        const char* error; // null: inside
    };
    const Case cases[] = {
        {99, 49, 1, 2, nullptr},
        {100, 0, 0, 0, "geo.tif: 100: Col out of range, max 99"},
        {0, 50, 0, 0, "geo.tif: 50: Row out of range, max 49"},
        {0, 0, 2, 0, "geo.tif: 2: Depth out of range, max 1"},
        {0, 0, 0, 3, "geo.tif: 3: Sample out of range, max 2"},
        {100, 50, 2, 3, "geo.tif: 100: Col out of range, max 99"}, // first failure only
    };
    for (const auto& c : cases) {
        ReportCapture cap;
        EXPECT_EQ(TIFFCheckTile(tif_, c.x, c.y, c.z, c.s), c.error ? 0 : 1);
        EXPECT_EQ(cap.Errors(), c.error ? Lines{c.error} : Lines{});
    }
    td_->td_planarconfig = PLANARCONFIG_CONTIG; // samples checked only when separate
    EXPECT_EQ(TIFFCheckTile(tif_, 0, 0, 0, 7), 1);
}

} // namespace
