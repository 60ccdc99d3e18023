// Volumes (ImageDepth or TileDepth above 1): the strip and tile geometry is
// that of images one slice deep, so their data is refused by name on both
// sides instead of being written or decoded as the wrong rows.  Raw tiles
// still read as stored.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mem_writer.h"
#include "page_writer.h"
#include "report_capture.h"
#include "tiff_builder.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

// One case per row: tiled chooses tile or strip calls, and error is a printf format whose %s takes
// "written" or "read".
struct Depths {
    const char* name;
    bool tiled;
    uint32_t image_depth;
    uint32_t tile_depth; // 0: tag not set
    const char* error;   // the text after "module: file: "; null when flat
};

// The two flat rows must succeed and each volume row must log one refusal; the text names
// TileDepth only for tiled rows, even when that tag is unset and reported as 1.
const Depths kDepths[] = {
    {"flat tiles", true, 1, 1, nullptr},
    {"flat strips", false, 1, 0, nullptr},
    {"tiles of a 4-slice volume", true, 4, 0,
     "Only flat images can be %s, not ImageDepth 4 with TileDepth 1"},
    {"tiles 2 slices deep", true, 1, 2,
     "Only flat images can be %s, not ImageDepth 1 with TileDepth 2"},
    {"tiles 2 deep of a 4-slice volume", true, 4, 2,
     "Only flat images can be %s, not ImageDepth 4 with TileDepth 2"},
    {"strips of a 3-slice volume", false, 3, 0, "Only flat images can be %s, not ImageDepth 3"},
};

// Builds the full logged line, e.g. module "TIFFWriteScanline", file "mem.tif", row "strips of a
// 3-slice volume" and verb "written" give "TIFFWriteScanline: mem.tif: Only flat images can be
// written, not ImageDepth 3"; text past 159 characters is cut.
std::string Expected(const char* module, const char* file, const char* format, const char* verb) {
    char text[160];
    snprintf(text, sizeof text, format, verb);
    return std::string(module) + ": " + file + ": " + text;
}

TEST(FlatImages, VolumesAreNotWritten) {
    for (const Depths& d : kDepths) {
        SCOPED_TRACE(d.name);
        MemWriter w;
        PageLayout s;
        s.width = 16;
        s.length = 16;
        ASSERT_TRUE(SetPageTags(w.tif, s));
        if (d.tiled) {
            ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_TILEWIDTH, 16), 1);
            ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_TILELENGTH, 16), 1);
        }
        // ImageDepth is set even when it is 1, so the flat rows also prove an explicit depth of 1
        // is accepted.
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_IMAGEDEPTH, d.image_depth), 1);
        if (d.tile_depth != 0) {
            ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_TILEDEPTH, d.tile_depth), 1);
        }
        std::vector<uint8_t> data(16 * 16, 9);
        ReportCapture log;
        // Writes the tile at x, y, z 0 of sample 0, or row 0 of sample 0, from one 16 x 16 buffer
        // of 8-bit samples.
        const tmsize_t done = d.tiled ? TIFFWriteTile(w.tif, data.data(), 0, 0, 0, 0)
                                      : TIFFWriteScanline(w.tif, data.data(), 0, 0);
        if (d.error == nullptr) {
            // A tile write returns its byte count, 16 * 16 = 256, while a scanline write returns 1
            // on success.
            EXPECT_EQ(done, d.tiled ? 256 : 1);
            EXPECT_TRUE(log.Errors().empty()) << testing::PrintToString(log.Errors());
            // The handle is switched to read-only here and after a refusal alike before w goes out
            // of scope.
            w.tif->tif_mode = O_RDONLY;
            continue;
        }
        // A refused write returns -1 and must log exactly one error, from the encoded-tile writer
        // for tiles.
        EXPECT_EQ(done, -1);
        const char* module = d.tiled ? "TIFFWriteEncodedTile" : "TIFFWriteScanline";
        EXPECT_EQ(log.Errors(),
                  std::vector<std::string>{Expected(module, "mem.tif", d.error, "written")});
        w.tif->tif_mode = O_RDONLY; // nothing was written
    }
}

// A 16 x 16 page of 8-bit samples: one tile (or strip) per slab of the
// volume, each holding its slab's slices.
std::vector<uint8_t> PageFile(const Depths& d) {
    TiffBuilder b;
    const uint32_t image_depth = d.image_depth;
    // An absent TileDepth counts as one slice per tile.
    const uint32_t tile_depth = d.tile_depth == 0 ? 1 : d.tile_depth;
    // Tiles hold ceil(depth / tile depth) slabs, e.g. ImageDepth 4 with TileDepth 2 gives (4 + 1)
    // / 2 = 2; strips always give one.
    const uint32_t slabs = d.tiled ? (image_depth + tile_depth - 1) / tile_depth : 1;
    // E.g. tiles 2 deep give 512 bytes per tile, and strips of a 3-slice volume give 768 in their
    // single strip.
    const uint32_t slab_bytes = 256 * (d.tiled ? tile_depth : image_depth);
    std::vector<uint64_t> offsets, counts;
    for (uint32_t k = 0; k < slabs; ++k) {
        // Slab k is filled with k + 1, so data from the first tile or strip reads as 1.
        offsets.push_back(b.Data(std::vector<uint8_t>(slab_bytes, static_cast<uint8_t>(k + 1))));
        counts.push_back(slab_bytes);
    }
    // Standard TIFF tags: width, length, bits per sample and photometric; 322 to 325 are tile
    // width, length, offsets and byte counts, 273, 278 and 279 strip offsets, rows per strip and
    // strip byte counts.
    b.Long(256, {16}).Long(257, {16}).Short(258, {8}).Short(262, {1});
    if (d.tiled) {
        b.Long(322, {16}).Long(323, {16}).Long(324, offsets).Long(325, counts);
    } else {
        b.Long(273, offsets).Long(278, {16}).Long(279, counts);
    }
    if (d.image_depth != 1) b.Long(TIFFTAG_IMAGEDEPTH, {d.image_depth});
    if (d.tile_depth != 0) b.Long(TIFFTAG_TILEDEPTH, {d.tile_depth});
    return b.Build();
}

TEST(FlatImages, VolumesAreNotDecodedButRawTilesRead) {
    for (const Depths& d : kDepths) {
        SCOPED_TRACE(d.name);
        MemFile f;
        f.bytes = PageFile(d);
        ReportCapture log;
        TIFFHandle* tif = MemOpen(&f, "r", "deep.tif");
        ASSERT_NE(tif, nullptr) << testing::PrintToString(log.Errors());
        std::vector<uint8_t> buf(4096);
        // Only the bytes the call fills are checked: a whole tile, or one 16-sample row.
        const uint32_t first_bytes = d.tiled ? 256 : 16;
        const tmsize_t got = d.tiled ? TIFFReadTile(tif, buf.data(), 0, 0, 0, 0)
                                     : TIFFReadScanline(tif, buf.data(), 0, 0);
        if (d.error == nullptr) {
            EXPECT_EQ(got, d.tiled ? 256 : 1);
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + first_bytes),
                      std::vector<uint8_t>(first_bytes, 1));
            EXPECT_TRUE(log.Errors().empty()) << testing::PrintToString(log.Errors());
        } else {
            EXPECT_EQ(got, -1);
            const char* module = d.tiled ? "TIFFReadEncodedTile" : "TIFFReadScanline";
            const char* direct = d.tiled ? "TIFFFillTile" : "TIFFFillStrip";
            // Filling directly must refuse too, so two errors are expected in order: the read
            // call's, then the fill call's.
            EXPECT_EQ(d.tiled ? TIFFFillTile(tif, 0) : TIFFFillStrip(tif, 0), 0);
            EXPECT_EQ(log.Errors(),
                      (std::vector<std::string>{Expected(module, "deep.tif", d.error, "read"),
                                                Expected(direct, "deep.tif", d.error, "read")}));
        }
        if (d.tiled) {
            // The stored bytes of the first tile, whatever they describe.
            const tmsize_t stored =
                256 * static_cast<tmsize_t>(d.tile_depth == 0 ? 1 : d.tile_depth);
            // A size of -1 reads the whole stored tile, e.g. 512 bytes for tiles 2 deep, whose
            // last byte still belongs to the first slab.
            EXPECT_EQ(TIFFReadRawTile(tif, 0, buf.data(), -1), stored);
            EXPECT_EQ(buf[static_cast<size_t>(stored) - 1], 1);
        }
        TIFFCloseFile(tif);
    }
}

} // namespace
