// Pages that lie about their size or their colours, read as RGBA: each is
// refused with one message or read with bounded memory, never a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "tiff_builder.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

struct Outcome {
    int ok = -1;
    std::vector<std::string> errors, warnings;
    TIFFMemoryStats before{}, after{};
};

// Opens the bytes and reads the page whole into a caller's buffer of the
// size the page claims (when that is under 64 MiB), or tile 0 / strip 0.
Outcome ReadBytes(const std::vector<uint8_t>& bytes, bool piece = false) {
    Outcome o;
    MemFile f;
    f.bytes = bytes;
    ReportCapture cap;
    TIFFHandle* tif = MemOpen(&f, "r");
    if (tif == nullptr) {
        o.errors = cap.Errors();
        return o;
    }
    _TIFFGetMemoryStats(&o.before);
    _TIFFResetMemoryPeak();
    uint32_t w = 0, h = 0;
    if (TIFFRGBAPageInfo(tif, 0, &w, &h, nullptr)) {
        if (piece) {
            std::vector<uint8_t> buf(size_t{4} << 20);
            o.ok = TIFFIsTiled(tif)
                       ? TIFFReadRGBATile(tif, 0, buf.data(), tmsize_t(buf.size()), 0)
                       : TIFFReadRGBAStrip(tif, 0, buf.data(), tmsize_t(buf.size()), 0);
        } else if (uint64_t{w} * h * 4 <= (uint64_t{64} << 20)) {
            std::vector<uint8_t> buf(size_t{w} * h * 4);
            o.ok = TIFFReadRGBAPage(tif, buf.data(), tmsize_t(buf.size()), 0);
        }
    } else {
        o.ok = 0;
    }
    _TIFFGetMemoryStats(&o.after);
    TIFFCloseFile(tif);
    o.errors = cap.Errors();
    o.warnings = cap.Warnings();
    return o;
}

// A page of 8-bit samples whose single strip or tile holds a few bytes.
std::vector<uint8_t> Claiming(uint32_t width, uint32_t length, uint16_t spp, uint16_t planar,
                              uint32_t tile, uint16_t compression) {
    TiffBuilder b;
    const uint16_t planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
    std::vector<uint64_t> offsets, counts;
    for (uint16_t p = 0; p < planes; p++) {
        offsets.push_back(b.Data(std::vector<uint8_t>(100, uint8_t(0x5A + p))));
        counts.push_back(100);
    }
    b.Long(256, {width}).Long(257, {length}).Short(258, std::vector<uint64_t>(spp, 8));
    b.Short(259, {compression}).Short(262, {spp == 3 ? 2u : 1u}).Short(277, {spp});
    b.Short(284, {planar});
    if (tile) {
        b.Long(322, {tile}).Long(323, {tile}).Long(324, offsets).Long(325, counts);
    } else {
        b.Long(273, offsets).Long(278, {length}).Long(279, counts);
    }
    return b.Build();
}

TEST(RGBAHostile, HugeClaimsAreRefusedBeforeAnythingIsAllocated) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool piece;
        std::string error;
    };
    const Case cases[] = {
        {"a gigantic tile", Claiming(16384, 16, 3, 1, 16384, COMPRESSION_ADOBE_DEFLATE), false,
         "TIFFReadRGBAPage: mem.tif: Tile 0 decodes to 805306368 bytes, more than the 268435456 "
         "a page reader holds at once"},
        {"planes of a huge strip", Claiming(4096, 4096, 3, 2, 0, COMPRESSION_ADOBE_DEFLATE), false,
         "TIFFReadRGBAPage: mem.tif: Strip 0 claims 50331648 decoded bytes but the file holds "
         "only 300 bytes of it"},
        {"a big tile of a few bytes", Claiming(2048, 2048, 3, 1, 2048, COMPRESSION_LZW), false,
         "TIFFReadRGBAPage: mem.tif: Tile 0 claims 12582912 decoded bytes but the file holds "
         "only 100 bytes of it"},
        // Pages in one huge strip are read a row at a time, but even a row
        // is held to the bounds.
        {"rows wider than a reader holds", Claiming(65536, 4, 4097, 1, 0, COMPRESSION_NONE), false,
         "TIFFReadRGBAPage: mem.tif: Strip 0 has rows of 268500992 bytes, more than the "
         "268435456 a page reader holds at once"},
        {"a big row of a few bytes", Claiming(1 << 20, 1, 9, 1, 0, COMPRESSION_ADOBE_DEFLATE),
         false,
         "TIFFReadRGBAPage: mem.tif: Strip 0 claims rows of 9437184 bytes but the file holds "
         "only 100 bytes of it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = ReadBytes(c.bytes, c.piece);
        EXPECT_EQ(o.ok, 0);
        ASSERT_EQ(o.errors.size(), 1u) << o.errors[0] << " / " << o.errors.back();
        EXPECT_EQ(o.errors[0], c.error);
        EXPECT_LT(o.after.largest, uint64_t{1} << 20) << "largest single request";
        EXPECT_LT(o.after.peak - o.before.live, uint64_t{2} << 20) << "peak bytes held";
    }
}

// A contiguous page in one huge strip is read a row at a time: the page
// converts whole with little memory of the library's own, and data that
// ends early fails with one message.
TEST(RGBAHostile, OneHugeStripIsReadRowByRow) {
    const uint32_t width = 8192, length = 2048;
    MemFile f;
    {
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, length);
        std::vector<uint8_t> row(width);
        for (uint32_t y = 0; y < length; y++) {
            for (uint32_t x = 0; x < width; x++) row[x] = uint8_t(x + y);
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
        }
        ASSERT_TRUE(TIFFWriteDirectory(tif));
        TIFFCloseFile(tif);
    }
    {
        const Outcome o = ReadBytes(f.bytes);
        EXPECT_EQ(o.ok, 1);
        EXPECT_TRUE(o.errors.empty());
        EXPECT_LT(o.after.peak - o.before.live, uint64_t{1} << 20) << "peak bytes held";
    }
    // The same strip's first tenth alone, in a file of its own.
    MemFile probe;
    probe.bytes = f.bytes;
    TIFFHandle* tif = MemOpen(&probe, "r");
    ASSERT_NE(tif, nullptr);
    const uint64_t off = tif->tif_dir.td_stripoffset[0], count = tif->tif_dir.td_stripbytecount[0];
    TIFFCloseFile(tif);
    TiffBuilder b;
    const uint64_t at = b.Data(std::vector<uint8_t>(f.bytes.begin() + long(off),
                                                    f.bytes.begin() + long(off + count / 10)));
    b.Long(256, {width}).Long(257, {length}).Short(258, {8}).Short(259, {8}).Short(262, {1});
    b.Long(273, {at}).Long(278, {length}).Long(279, {count / 10});
    const Outcome o = ReadBytes(b.Build());
    EXPECT_EQ(o.ok, 0);
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_NE(o.errors[0].find("Not enough data"), std::string::npos) << o.errors[0];
    EXPECT_LT(o.after.peak - o.before.live, uint64_t{1} << 20) << "peak bytes held";
}

TEST(RGBAHostile, ColourMapsAndSubsamplingThatDoNotFit) {
    // A 4-bit palette page handed 8 bits per sample after its map was set:
    // the map has 16 entries where 256 are needed.
    MemFile f;
    {
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 4);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        std::vector<uint16_t> map(48, 0x8080);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + 16, map.data() + 32);
        uint8_t row[2] = {0x12, 0x34};
        ASSERT_EQ(TIFFWriteScanline(tif, row, 0, 0), 1);
        ASSERT_TRUE(TIFFWriteDirectory(tif));
        TIFFCloseFile(tif);
    }
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    char reason[200];
    EXPECT_EQ(TIFFRGBAPageOK(tif, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "The colour map has 16 entries; 8-bit indexes need 256");
    TIFFCloseFile(tif);

    // A subsampled YCbCr page whose PackBits strip decodes to half the
    // blocks it needs fails with the decoder's one clear error.
    TiffBuilder b;
    const uint32_t w = 10, h = 6; // 5 x 3 blocks of 2 x 2, 6 bytes each
    std::vector<uint8_t> packed = {44};
    packed.insert(packed.end(), 45, 200);
    const uint64_t off = b.Data(packed);
    b.Long(256, {w}).Long(257, {h}).Short(258, {8, 8, 8}).Short(259, {COMPRESSION_PACKBITS});
    b.Short(262, {6}).Long(273, {off}).Short(277, {3}).Long(278, {h}).Long(279, {packed.size()});
    b.Short(530, {2, 2});
    MemFile g;
    g.bytes = b.Build();
    ReportCapture cap;
    tif = MemOpen(&g, "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> px(w * h * 4, 0xEE);
    EXPECT_EQ(TIFFReadRGBAPage(tif, px.data(), tmsize_t(px.size()), 0), 0);
    TIFFCloseFile(tif);
    ASSERT_EQ(cap.Errors().size(), 1u);
    EXPECT_NE(cap.Errors()[0].find("PackBitsDecode"), std::string::npos) << cap.Errors()[0];
}

} // namespace
