// Image data reading: scanlines, strips and tiles decoded or as stored,
// through every lossless codec, both byte orders, fill order 2, separate
// planes, mapped and unmapped files; the raw buffer, restarts and the
// refusals.  Files are written by the library's writer and staged for
// reading from an independent parse of their directory.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <functional>
#include <string>

#include "mem_writer.h"
#include "report_capture.h"
#include "staged_reader.h"
#include "tiff_inspect.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

// One test page. kLayouts fills the fields by position, so their order (what, compression, width,
// length, bits, spp, rps, planar, predictor, format, tw, th, fillorder, mode) must stay as it is.
// The defaults give a 13 x 10 gray page of 8-bit unsigned samples in contiguous strips of 4 rows,
// written little-endian.
struct Layout {
    const char* what;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t width = 13;
    uint32_t length = 10;
    uint16_t bits = 8;
    uint16_t spp = 1;
    uint32_t rps = 4;
    uint16_t planar = PLANARCONFIG_CONTIG;
    // Zero leaves the Predictor tag unset; SetTags writes it only when non-zero.
    int predictor = 0;
    uint16_t format = SAMPLEFORMAT_UINT;
    uint32_t tw = 0, th = 0; // tiled when non-zero
    uint16_t fillorder = FILLORDER_MSB2LSB;
    // Open mode handed to MemWriter; the table uses "wb" for its big-endian pages and "wb8" for
    // the BigTIFF one.
    const char* mode = "wl";
};

// Bytes in one row, rounded up to whole bytes: one sample per pixel when per_plane is set (a
// separate plane), else all spp samples interleaved. For the 1-bit page 21 wide this is (21 + 7) /
// 8 = 3; for 13 pixels of two 16-bit samples it is 416 bits, 52 bytes.
size_t RowBytes(const Layout& l, bool per_plane) {
    const uint64_t samples = per_plane ? 1 : l.spp;
    return size_t((uint64_t(l.width) * samples * l.bits + 7) / 8);
}

// Samples of plane p (or of all samples when contiguous) as the caller hands
// them over: host order, a mix of smooth runs and noise.
std::vector<uint8_t> PlaneImage(const Layout& l, uint16_t plane) {
    // Separate planes are generated one at a time at one sample per pixel; a contiguous page gets
    // all its samples in one image and plane is always 0.
    const bool sep = l.planar == PLANARCONFIG_SEPARATE;
    const size_t rb = RowBytes(l, sep);
    std::vector<uint8_t> img(rb * l.length);
    // The xorshift state is seeded from the plane, so the planes of a page differ, while the same
    // layout and plane always regenerate the same bytes; the checks rely on that to rebuild the
    // expected data instead of keeping it.
    uint32_t x = 0x9E3779B9u * (plane + 1);
    for (size_t i = 0; i < img.size(); i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Bytes fall in groups of 7: groups 0, 3, 6 and so on take noise, the others a slowly
        // rising value. Bytes 0–6 are noise and bytes 7–20 repeat each value up to five times, so
        // every codec meets both hard and easy runs.
        img[i] = (i / 7) % 3 == 0 ? uint8_t(x) : uint8_t(i / 5 + plane);
    }
    // 32-bit float pages are overwritten with real float values in host order, so the
    // floating-point predictor works on finite numbers rather than random bit patterns.
    if (l.format == SAMPLEFORMAT_IEEEFP && l.bits == 32) {
        for (size_t i = 0; i + 4 <= img.size(); i += 4) {
            // i steps by 4, so the values step by 1.48 from -11.0 and wrap with i % 97.
            const float f = float(i % 97) * 0.37f - 11.0f;
            memcpy(&img[i], &f, 4);
        }
    }
    return img;
}

// Sets the tags in order; && stops at the first refused call, so false means that tag and every
// later one were not set. Photometric is RGB only for 3 samples per pixel, otherwise min-is-black.
bool SetTags(TIFFHandle* tif, const Layout& l) {
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.length) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int(l.bits)) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, int(l.spp)) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                           l.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) == 1 &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, int(l.planar)) == 1 &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, int(l.compression)) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, int(l.format)) == 1 &&
              TIFFSetField(tif, TIFFTAG_FILLORDER, int(l.fillorder)) == 1;
    if (l.predictor) ok = ok && TIFFSetField(tif, TIFFTAG_PREDICTOR, l.predictor) == 1;
    // A tiled layout gets tile width and length and no RowsPerStrip; a stripped one gets only
    // RowsPerStrip.
    if (l.tw)
        ok = ok && TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tw) == 1 &&
             TIFFSetField(tif, TIFFTAG_TILELENGTH, l.th) == 1;
    else
        ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rps) == 1;
    return ok;
}

// The tile of plane p at tile row ty, column tx, cut from the plane image
// (parts outside the image are zero).
std::vector<uint8_t> CutTile(const Layout& l, const std::vector<uint8_t>& img, uint32_t tx,
                             uint32_t ty) {
    // px is whole bytes per pixel; every tiled layout in the table has 8 or 16 bits, so the
    // division is exact.
    const bool sep = l.planar == PLANARCONFIG_SEPARATE;
    const size_t px = (sep ? 1 : l.spp) * l.bits / 8;
    const size_t rb = RowBytes(l, sep);
    // The full tile is allocated zero-filled, so the parts cut off by the image edge stay zero,
    // which is what CheckTiles expects the reader to return.
    std::vector<uint8_t> tile(size_t(l.tw) * l.th * px, 0);
    for (uint32_t r = 0; r < l.th; r++) {
        // Example: 40 x 20 in 16 x 16 tiles, tile (2,1) covers x 32–47 and y 16–31, so only 8
        // columns of 4 rows are copied.
        const uint32_t y = ty * l.th + r;
        if (y >= l.length) break;
        for (uint32_t c = 0; c < l.tw; c++) {
            const uint32_t x = tx * l.tw + c;
            if (x >= l.width) break;
            memcpy(&tile[(size_t(r) * l.tw + c) * px], &img[y * rb + x * px], px);
        }
    }
    return tile;
}

// Number of planes pages are written and read in: spp for separate planes, 1 otherwise; the loops
// pass the plane as the sample argument.
uint16_t Planes(const Layout& l) { return l.planar == PLANARCONFIG_SEPARATE ? l.spp : 1; }

// Writes the page; the file image is returned.
std::vector<uint8_t> WriteLayout(const Layout& l) {
    // MemWriter keeps the file in memory; its bytes are only complete after Close.
    MemWriter w(l.mode);
    EXPECT_TRUE(SetTags(w.tif, l)) << l.what;
    const bool sep = l.planar == PLANARCONFIG_SEPARATE;
    const size_t rb = RowBytes(l, sep);
    // Each plane is written completely before the next, the same order in which separate-plane
    // strips and tiles are numbered when read back.
    for (uint16_t p = 0; p < Planes(l); p++) {
        std::vector<uint8_t> img = PlaneImage(l, p);
        if (l.tw) {
            // Ceilings: 40 wide in 16-pixel tiles gives 3 across, 20 long gives 2 down.
            const uint32_t across = (l.width + l.tw - 1) / l.tw;
            const uint32_t down = (l.length + l.th - 1) / l.th;
            for (uint32_t ty = 0; ty < down; ty++)
                for (uint32_t tx = 0; tx < across; tx++) {
                    std::vector<uint8_t> t = CutTile(l, img, tx, ty);
                    // The tile is addressed by the pixel coordinates of its corner and by sample
                    // p; the whole padded tile is written, so the expected count is t.size(), e.g.
                    // 16 * 16 = 256 bytes for 8-bit gray.
                    EXPECT_EQ(TIFFWriteTile(w.tif, t.data(), tx * l.tw, ty * l.th, 0, p),
                              tmsize_t(t.size()))
                        << l.what;
                }
        } else {
            for (uint32_t r = 0; r < l.length; r++) {
                // Row r of the plane is bytes r * rb up to (r + 1) * rb of the plane image.
                std::vector<uint8_t> row(img.begin() + r * rb, img.begin() + (r + 1) * rb);
                EXPECT_EQ(TIFFWriteScanline(w.tif, row.data(), r, p), 1) << l.what << " row " << r;
            }
        }
    }
    EXPECT_EQ(TIFFWriteDirectory(w.tif), 1) << l.what;
    // Close ends the writer; the bytes returned after it are the whole file that StagedReader is
    // later given.
    w.Close();
    return w.file.bytes;
}

// Positional fields follow the order of Layout. The bare 1s are TIFF's codes for contiguous
// planes, unsigned samples and most-significant-bit-first fill; a predictor of 2 is horizontal
// differencing and 3 the floating-point predictor. Example: "packbits rgb" keeps 13 x 10 and 8
// bits with 3 samples and 3 rows per strip, giving 4 strips, the last holding one row.
const Layout kLayouts[] = {
    {"none 8-bit gray"},
    {"none 16-bit big-endian", COMPRESSION_NONE, 13, 10, 16, 1, 4, 1, 0, 1, 0, 0, 1, "wb"},
    {"none fill order 2", COMPRESSION_NONE, 13, 10, 8, 1, 4, 1, 0, 1, 0, 0, FILLORDER_LSB2MSB},
    {"packbits rgb", COMPRESSION_PACKBITS, 13, 10, 8, 3, 3},
    {"packbits fill order 2", COMPRESSION_PACKBITS, 13, 10, 8, 3, 3, 1, 0, 1, 0, 0, 2},
    {"packbits 1-bit", COMPRESSION_PACKBITS, 21, 9, 1, 1, 4},
    {"lzw rgb separate planes", COMPRESSION_LZW, 13, 10, 8, 3, 4, PLANARCONFIG_SEPARATE},
    {"lzw predictor 16-bit big-endian", COMPRESSION_LZW, 13, 10, 16, 2, 3, 1, 2, 1, 0, 0, 1, "wb"},
    {"lzw fill order 2", COMPRESSION_LZW, 13, 10, 8, 1, 4, 1, 0, 1, 0, 0, 2},
    {"deflate predictor 8-bit rgb", COMPRESSION_DEFLATE, 13, 10, 8, 3, 4, 1, 2},
    {"deflate predictor 32-bit big-endian", COMPRESSION_ADOBE_DEFLATE, 7, 6, 32, 1, 2, 1, 2, 1, 0,
     0, 1, "wb"},
    {"deflate float predictor little-endian", COMPRESSION_DEFLATE, 9, 5, 32, 2, 2, 1, 3,
     SAMPLEFORMAT_IEEEFP},
    {"deflate float predictor big-endian", COMPRESSION_DEFLATE, 9, 5, 32, 2, 2, 1, 3,
     SAMPLEFORMAT_IEEEFP, 0, 0, 1, "wb"},
    {"none tiled", COMPRESSION_NONE, 40, 20, 8, 1, 0, 1, 0, 1, 16, 16},
    {"lzw tiled separate planes", COMPRESSION_LZW, 40, 20, 8, 3, 0, PLANARCONFIG_SEPARATE, 0, 1, 16,
     16},
    {"deflate tiled predictor 16-bit", COMPRESSION_DEFLATE, 40, 20, 16, 3, 0, 1, 2, 1, 16, 16},
    {"packbits tiled bigtiff big-endian", COMPRESSION_PACKBITS, 40, 20, 8, 1, 0, 1, 0, 1, 16, 32, 1,
     "wb8"},
};

// Reads every row of every plane in order and compares it with the regenerated plane image; an
// ASSERT failure ends only this helper, and the caller goes on.
void CheckRows(TIFFHandle* tif, const Layout& l, const std::string& what) {
    const bool sep = l.planar == PLANARCONFIG_SEPARATE;
    const size_t rb = RowBytes(l, sep);
    // With separate planes a scanline holds one sample per pixel, e.g. 13 bytes rather than 39 for
    // "lzw rgb separate planes".
    ASSERT_EQ(TIFFScanlineSize(tif), tmsize_t(rb)) << what;
    std::vector<uint8_t> row(rb);
    for (uint16_t p = 0; p < Planes(l); p++) {
        const std::vector<uint8_t> img = PlaneImage(l, p);
        for (uint32_t r = 0; r < l.length; r++) {
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, p), 1) << what << " row " << r;
            ASSERT_EQ(0, memcmp(row.data(), &img[r * rb], rb)) << what << " row " << r;
        }
    }
}

void CheckStrips(TIFFHandle* tif, const Layout& l, const std::string& what) {
    const bool sep = l.planar == PLANARCONFIG_SEPARATE;
    const size_t rb = RowBytes(l, sep);
    // Example: 10 rows at 4 per strip gives 3 strips per plane, the last holding min(4, 10 - 8) =
    // 2 rows.
    const uint32_t per_plane = (l.length + l.rps - 1) / l.rps;
    // The 16 spare bytes keep the buffer larger than any strip; with a size of -1 the whole
    // decoded strip is asked for, so the count must be exactly rows * rb.
    std::vector<uint8_t> buf(rb * l.rps + 16);
    for (uint16_t p = 0; p < Planes(l); p++) {
        const std::vector<uint8_t> img = PlaneImage(l, p);
        for (uint32_t s = 0; s < per_plane; s++) {
            const uint32_t rows = std::min(l.rps, l.length - s * l.rps);
            // Separate planes store their strips plane after plane, so strip s of plane p has
            // number p * per_plane + s.
            const tmsize_t n = TIFFReadEncodedStrip(tif, p * per_plane + s, buf.data(), -1);
            ASSERT_EQ(n, tmsize_t(rows * rb)) << what << " strip " << s;
            ASSERT_EQ(0, memcmp(buf.data(), &img[s * l.rps * rb], size_t(n)))
                << what << " strip " << s;
        }
    }
}

// Reads each tile twice, by pixel position with TIFFReadTile and by number with
// TIFFReadEncodedTile, and compares both with CutTile.
void CheckTiles(TIFFHandle* tif, const Layout& l, const std::string& what) {
    const uint32_t across = (l.width + l.tw - 1) / l.tw;
    const uint32_t down = (l.length + l.th - 1) / l.th;
    for (uint16_t p = 0; p < Planes(l); p++) {
        const std::vector<uint8_t> img = PlaneImage(l, p);
        for (uint32_t ty = 0; ty < down; ty++)
            for (uint32_t tx = 0; tx < across; tx++) {
                const std::vector<uint8_t> want = CutTile(l, img, tx, ty);
                // Eight guard bytes of 0xEE follow the tile; the check after the read shows
                // nothing was written past it.
                std::vector<uint8_t> got(want.size() + 8, 0xEE);
                // The x coordinate lies one pixel inside the tile rather than at its corner, so
                // any point within a tile has to select that tile.
                ASSERT_EQ(TIFFReadTile(tif, got.data(), tx * l.tw + 1, ty * l.th, 0, p),
                          tmsize_t(want.size()))
                    << what;
                ASSERT_EQ(0, memcmp(got.data(), want.data(), want.size()))
                    << what << " tile " << tx << "," << ty;
                EXPECT_EQ(got[want.size()], 0xEE) << what << ": written past the tile";
                // Tiles are numbered row by row within a plane, planes one after another: with 3
                // across and 2 down, plane 1, tile row 1, column 2 is (1 * 2 + 1) * 3 + 2 = 11.
                const uint32_t t = (p * down + ty) * across + tx;
                std::vector<uint8_t> again(want.size());
                ASSERT_EQ(TIFFReadEncodedTile(tif, t, again.data(), -1), tmsize_t(want.size()));
                EXPECT_EQ(again, want) << what << " tile " << t;
            }
    }
}

} // namespace

// Each layout is written once and its bytes staged twice, unmapped and mapped. Stripped pages are
// read as rows, as whole strips and as rows again, so scanline reading has to reload a strip after
// whole-strip reads have used the handle.
TEST(ReadData, EveryLayoutReadsBackWhatWasWritten) {
    for (const Layout& l : kLayouts) {
        const std::vector<uint8_t> file = WriteLayout(l);
        for (bool mapped : {false, true}) {
            const std::string what = std::string(l.what) + (mapped ? " (mapped)" : "");
            ReportCapture cap;
            StagedReader r(file, 0, mapped);
            ASSERT_TRUE(r.ok()) << what << ": " << r.error();
            if (l.tw) {
                CheckTiles(r.tif(), l, what);
            } else {
                CheckRows(r.tif(), l, what);
                CheckStrips(r.tif(), l, what);
                // Rows again after whole strips: they load afresh.
                CheckRows(r.tif(), l, what);
            }
            // The streamed message calls front() only when the expectation fails, that is when the
            // list is non-empty.
            EXPECT_TRUE(cap.Errors().empty()) << what << ": " << cap.Errors().front();
        }
    }
}

// With a mapped file and fill order 1 the raw buffer is expected to point into the file's own
// bytes and not to be the library's. With fill order 2 the bytes are to be bit-reversed, and a
// buffer of the library's own, outside the file, is expected instead.
TEST(ReadData, MappedFileNeedsNoCopyUnlessBitsAreReversed) {
    for (uint16_t fo : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
        Layout l{"mapped"};
        l.fillorder = fo;
        StagedReader r(WriteLayout(l), 0, true);
        ASSERT_TRUE(r.ok());
        std::vector<uint8_t> row(l.width);
        ASSERT_EQ(TIFFReadScanline(r.tif(), row.data(), 0, 0), 1);
        const uint8_t* base = r.file.bytes.data();
        const bool inside =
            r.tif()->tif_rawbuf >= base && r.tif()->tif_rawbuf < base + r.file.bytes.size();
        EXPECT_EQ(inside, fo == FILLORDER_MSB2LSB);
        EXPECT_EQ((r.tif()->tif_flags & TIFF_MYBUFFER) != 0, fo == FILLORDER_LSB2MSB);
    }
}

// One LZW strip holds all 10 rows, so every read stays in strip 0 and tif_row names the next row,
// y + 1.
TEST(ReadData, GoingBackRestartsTheStripAndSkipsForward) {
    Layout l{"lzw", COMPRESSION_LZW, 13, 10, 8, 1, 10};
    StagedReader r(WriteLayout(l));
    ASSERT_TRUE(r.ok());
    const std::vector<uint8_t> img = PlaneImage(l, 0);
    std::vector<uint8_t> row(l.width);
    for (uint32_t y : {0u, 1u, 2u}) {
        ASSERT_EQ(TIFFReadScanline(r.tif(), row.data(), y, 0), 1);
        EXPECT_EQ(r.tif()->tif_row, y + 1);
    }
    // LZW cannot skip rows: going back restarts and the seek is refused.
    ReportCapture cap;
    // Asking for row 1 when the next row is 3 needs a step back; for LZW this must fail with -1
    // and the random-access message.
    EXPECT_EQ(TIFFReadScanline(r.tif(), row.data(), 1, 0), -1);
    EXPECT_TRUE(cap.HasError("Compression algorithm does not support random access"));
    // Row 0 restarts without a seek; the handle stays usable.
    ASSERT_EQ(TIFFReadScanline(r.tif(), row.data(), 0, 0), 1);
    // Row 0 read after the refusal matches the image, so the refused request left the decoder able
    // to restart.
    EXPECT_EQ(0, memcmp(row.data(), img.data(), l.width));

    // Dump mode seeks: row 1 again after 0, 1, 2 gives row 1.
    Layout n{"none", COMPRESSION_NONE, 13, 10, 8, 1, 10};
    // The same single 10-row strip, stored uncompressed.
    StagedReader d(WriteLayout(n));
    ASSERT_TRUE(d.ok());
    const std::vector<uint8_t> nimg = PlaneImage(n, 0);
    // The sequence steps back (2 to 1), jumps ahead (1 to 7) and back again (7 to 3); every read
    // must succeed.
    for (uint32_t y : {0u, 1u, 2u, 1u, 7u, 3u})
        ASSERT_EQ(TIFFReadScanline(d.tif(), row.data(), y, 0), 1);
    // Only the last row read, 3, is left in row, and tif_row then names row 4.
    EXPECT_EQ(0, memcmp(row.data(), &nimg[3 * n.width], n.width));
    EXPECT_EQ(d.tif()->tif_row, 4u);
}

// Strips: 13 x 10 at 4 rows gives 3 strips, 0–2; tiles: 40 x 20 in 16 x 16 gives 3 x 2 = 6 tiles,
// 0–5. Strip 3 and tile 6 are thus the first out of range and the "max" in each message is the
// count; row 10 is one past the last of 10 rows.
TEST(ReadData, OrganisationMismatchesAndRangesAreRefused) {
    Layout strips{"strips"};
    Layout tiles{"tiles", COMPRESSION_NONE, 40, 20, 8, 1, 0, 1, 0, 1, 16, 16};
    StagedReader s(WriteLayout(strips));
    StagedReader t(WriteLayout(tiles));
    ASSERT_TRUE(s.ok() && t.ok());
    std::vector<uint8_t> buf(4096);
    struct Case {
        const char* what;
        std::function<tmsize_t()> call;
        const char* message;
    };
    // Each message is matched whole, including the handle name "staged.tif" or the function
    // prefix; strip and scanline reads of a tiled page share one message.
    const Case cases[] = {
        {"scanline of tiles", [&] { return tmsize_t(TIFFReadScanline(t.tif(), buf.data(), 0, 0)); },
         "staged.tif: Can not read scanlines from a tiled image"},
        {"strip of tiles", [&] { return TIFFReadEncodedStrip(t.tif(), 0, buf.data(), -1); },
         "staged.tif: Can not read scanlines from a tiled image"},
        {"tile of strips", [&] { return TIFFReadEncodedTile(s.tif(), 0, buf.data(), -1); },
         "staged.tif: Can not read tiles from a stripped image"},
        {"raw tile of strips", [&] { return TIFFReadRawTile(s.tif(), 0, buf.data(), -1); },
         "staged.tif: Can not read tiles from a stripped image"},
        {"row out of range", [&] { return tmsize_t(TIFFReadScanline(s.tif(), buf.data(), 10, 0)); },
         "staged.tif: 10: Row out of range, max 10"},
        {"strip out of range", [&] { return TIFFReadEncodedStrip(s.tif(), 3, buf.data(), -1); },
         "TIFFReadEncodedStrip: 3: Strip out of range, max 3"},
        {"raw strip out of range", [&] { return TIFFReadRawStrip(s.tif(), 7, buf.data(), -1); },
         "TIFFReadRawStrip: 7: Strip out of range, max 3"},
        {"tile out of range", [&] { return TIFFReadEncodedTile(t.tif(), 6, buf.data(), -1); },
         "TIFFReadEncodedTile: 6: Tile out of range, max 6"},
        {"raw tile out of range", [&] { return TIFFReadRawTile(t.tif(), 9, buf.data(), -1); },
         "TIFFReadRawTile: 9: Tile out of range, max 6"},
        {"null handle", [&] { return tmsize_t(TIFFReadScanline(nullptr, buf.data(), 0, 0)); },
         "TIFFReadScanline: Null handle"},
        {"null buffer", [&] { return TIFFReadEncodedStrip(s.tif(), 0, nullptr, -1); },
         "TIFFReadEncodedStrip: Null buffer"},
        {"null tile buffer", [&] { return TIFFReadTile(t.tif(), nullptr, 0, 0, 0, 0); },
         "TIFFReadTile: Null buffer"},
        {"negative count", [&] { return TIFFReadEncodedStrip(s.tif(), 0, buf.data(), -2); },
         "TIFFReadEncodedStrip: Invalid byte count -2"},
        {"negative raw count", [&] { return TIFFReadRawTile(t.tif(), 0, buf.data(), -7); },
         "TIFFReadRawTile: Invalid byte count -7"},
    };
    // Every case must return -1 and give exactly its message as the first error reported.
    for (const Case& c : cases) {
        ReportCapture cap;
        EXPECT_EQ(c.call(), -1) << c.what;
        ASSERT_FALSE(cap.Errors().empty()) << c.what;
        EXPECT_EQ(cap.Errors().front(), c.message) << c.what;
    }
    ReportCapture cap;
    // With null handles TIFFFillStrip and TIFFReadBufferSetup both fail with 0, and together give
    // exactly two error reports.
    EXPECT_EQ(TIFFFillStrip(nullptr, 0), 0);
    EXPECT_EQ(TIFFReadBufferSetup(nullptr, nullptr, 10), 0);
    EXPECT_EQ(cap.Errors().size(), 2u);
    // Separate planes: a sample beyond the samples per pixel.
    Layout sep{"sep", COMPRESSION_NONE, 13, 10, 8, 3, 4, PLANARCONFIG_SEPARATE};
    // With 3 separate samples the sample numbers are 0–2, so 3 is refused with "max 3".
    StagedReader p(WriteLayout(sep));
    ASSERT_TRUE(p.ok());
    // Clearing drops the two null-handle reports, so HasError sees only this read.
    cap.Clear();
    EXPECT_EQ(TIFFReadScanline(p.tif(), buf.data(), 0, 3), -1);
    EXPECT_TRUE(cap.HasError("staged.tif: 3: Sample out of range, max 3"));
}

TEST(ReadData, LastStripAndShortCountsDecodeOnlyWhatIsThere) {
    // Deflate, 13 x 10 at 4 rows: strip 2 holds rows 8–9, 2 * 13 = 26 bytes, though the buffer
    // below has room for 52.
    Layout l{"deflate", COMPRESSION_DEFLATE, 13, 10, 8, 1, 4};
    StagedReader r(WriteLayout(l));
    ASSERT_TRUE(r.ok());
    const std::vector<uint8_t> img = PlaneImage(l, 0);
    // The 0xAA fill shows where decoding stopped.
    std::vector<uint8_t> buf(13 * 4, 0xAA);
    EXPECT_EQ(TIFFReadEncodedStrip(r.tif(), 2, buf.data(), -1), 26);
    EXPECT_EQ(0, memcmp(buf.data(), &img[8 * 13], 26));
    EXPECT_EQ(buf[26], 0xAA);
    buf.assign(buf.size(), 0xAA);
    // A size of 20 limits the decode to the first 20 bytes of strip 1, which starts at row 4, and
    // byte 20 stays untouched.
    EXPECT_EQ(TIFFReadEncodedStrip(r.tif(), 1, buf.data(), 20), 20);
    EXPECT_EQ(0, memcmp(buf.data(), &img[4 * 13], 20));
    EXPECT_EQ(buf[20], 0xAA);
}

TEST(ReadData, RawStripsAndTilesComeAsStored) {
    Layout l{"fill order 2 packbits", COMPRESSION_PACKBITS, 13, 10, 8, 1, 4, 1, 0, 1, 0, 0, 2};
    const std::vector<uint8_t> file = WriteLayout(l);
    const TiffFile tf = ParseTiff(file);
    StagedReader r(file);
    ASSERT_TRUE(r.ok());
    // The stored bytes of directory 0, strip 1 come from an independent parse, not from the
    // library.
    const std::vector<uint8_t> stored = StripBytes(file, tf, 0, 1);
    std::vector<uint8_t> buf(stored.size() + 4);
    // A raw read returns the stored bytes unchanged, still in fill order 2, and a limit of 3
    // returns just 3 of them.
    EXPECT_EQ(TIFFReadRawStrip(r.tif(), 1, buf.data(), -1), tmsize_t(stored.size()));
    EXPECT_EQ(0, memcmp(buf.data(), stored.data(), stored.size()));
    EXPECT_EQ(TIFFReadRawStrip(r.tif(), 1, buf.data(), 3), 3);
    // The decoder got the bytes bit-reversed back: the rows are right.
    std::vector<uint8_t> row(13);
    // Row 4 is the first of strip 1; read through the decoder it is the original row again.
    ASSERT_EQ(TIFFReadScanline(r.tif(), row.data(), 4, 0), 1);
    EXPECT_EQ(0, memcmp(row.data(), &PlaneImage(l, 0)[4 * 13], 13));

    // A stored byte count of 0.
    r.tif()->tif_dir.td_stripbytecount[2] = 0;
    // With a stored count of 0, both the raw read and the decoded read of strip 2 fail with -1,
    // each giving its own message, in that order.
    ReportCapture cap;
    EXPECT_EQ(TIFFReadRawStrip(r.tif(), 2, buf.data(), -1), -1);
    EXPECT_EQ(cap.Errors().at(0), "TIFFReadRawStrip: 0: Invalid strip byte count, strip 2");
    EXPECT_EQ(TIFFReadEncodedStrip(r.tif(), 2, buf.data(), -1), -1);
    EXPECT_EQ(cap.Errors().at(1), "TIFFFillStrip: Invalid strip byte count 0, strip 2");

    Layout t{"tiles", COMPRESSION_NONE, 40, 20, 8, 1, 0, 1, 0, 1, 16, 16};
    StagedReader tr(WriteLayout(t));
    ASSERT_TRUE(tr.ok());
    // Tile byte counts are kept in td_stripbytecount too. A raw read of tile 4 with a count of 0
    // returns 0 bytes without an error, while the decoded read of the same tile is refused.
    tr.tif()->tif_dir.td_stripbytecount[4] = 0;
    cap.Clear();
    EXPECT_EQ(TIFFReadRawTile(tr.tif(), 4, buf.data(), -1), 0);
    EXPECT_TRUE(cap.Errors().empty());
    std::vector<uint8_t> tile(256);
    EXPECT_EQ(TIFFReadEncodedTile(tr.tif(), 4, tile.data(), -1), -1);
    EXPECT_EQ(cap.Errors().at(0), "TIFFFillTile: 0: Invalid tile byte count, tile 4");
}

// 48 x 32 in 16 x 16 tiles: tile 5 is 5 / 3 = 1 down and 5 % 3 = 2 across, so filling it sets
// column 32 and row 16.
TEST(ReadData, TilePositionsFollowTheGrid) {
    // 3 tiles across, 2 down: tile 5 is in the second tile row, third column.
    Layout t{"grid", COMPRESSION_NONE, 48, 32, 8, 1, 0, 1, 0, 1, 16, 16};
    StagedReader r(WriteLayout(t));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(TIFFFillTile(r.tif(), 5), 1);
    EXPECT_EQ(r.tif()->tif_col, 32u);
    EXPECT_EQ(r.tif()->tif_row, 16u);
    EXPECT_EQ(r.tif()->tif_curtile, 5u);
}

TEST(ReadBuffer, CallersBufferSizesAndRounding) {
    Layout l{"none", COMPRESSION_NONE, 13, 10, 8, 1, 4};
    StagedReader r(WriteLayout(l));
    ASSERT_TRUE(r.ok());
    ReportCapture cap;
    // Without a caller buffer the library allocates one: 1500 is rounded up to 2048 while 1024 is
    // kept, and TIFF_MYBUFFER marks it as the library's.
    ASSERT_EQ(TIFFReadBufferSetup(r.tif(), nullptr, 1500), 1);
    EXPECT_EQ(r.tif()->tif_rawbufsize, 2048);
    EXPECT_TRUE(r.tif()->tif_flags & TIFF_MYBUFFER);
    ASSERT_EQ(TIFFReadBufferSetup(r.tif(), nullptr, 1024), 1);
    EXPECT_EQ(r.tif()->tif_rawbufsize, 1024);
    // A size of 0 fails, names the current scanline in its message and leaves no buffer size
    // behind.
    EXPECT_EQ(TIFFReadBufferSetup(r.tif(), nullptr, 0), 0);
    EXPECT_EQ(cap.Errors().at(0), "TIFFReadBufferSetup: No space for data buffer at scanline " +
                                      std::to_string(r.tif()->tif_row));
    EXPECT_EQ(r.tif()->tif_rawbufsize, 0);

    // Strip 0 holds 4 rows of 13 bytes, 52 in all; a 16-byte caller buffer is too small, and the
    // read fails rather than replacing it.
    uint8_t small[16];
    ASSERT_EQ(TIFFReadBufferSetup(r.tif(), small, sizeof small), 1);
    std::vector<uint8_t> row(13);
    cap.Clear();
    EXPECT_EQ(TIFFReadScanline(r.tif(), row.data(), 0, 0), -1);
    EXPECT_EQ(cap.Errors().at(0), "TIFFFillStrip: Data buffer too small to hold strip 0");
    // A caller's buffer large enough is used as it is.
    std::vector<uint8_t> big(64);
    // 64 bytes hold the 52-byte strip, so the caller's buffer itself becomes tif_rawbuf; row 6
    // lies in strip 1.
    ASSERT_EQ(TIFFReadBufferSetup(r.tif(), big.data(), tmsize_t(big.size())), 1);
    ASSERT_EQ(TIFFReadScanline(r.tif(), row.data(), 6, 0), 1);
    EXPECT_EQ(r.tif()->tif_rawbuf, big.data());
    EXPECT_EQ(0, memcmp(row.data(), &PlaneImage(l, 0)[6 * 13], 13));
}

TEST(ReadData, EmptyGeometryIsRefusedWithAMessage) {
    Layout l{"none", COMPRESSION_NONE, 13, 10, 8, 1, 4};
    StagedReader r(WriteLayout(l));
    ASSERT_TRUE(r.ok());
    std::vector<uint8_t> buf(256);
    // The directory is changed after staging: with zero rows strip 0 cannot be read.
    r.tif()->tif_dir.td_imagelength = 0;
    ReportCapture cap;
    EXPECT_EQ(TIFFReadEncodedStrip(r.tif(), 0, buf.data(), -1), -1);
    EXPECT_TRUE(cap.HasError("TIFFReadEncodedStrip: Cannot read strip 0: the image has 0 rows"));

    Layout t{"tiles", COMPRESSION_NONE, 40, 20, 8, 1, 0, 1, 0, 1, 16, 16};
    StagedReader tr(WriteLayout(t));
    ASSERT_TRUE(tr.ok());
    // A tile width of 0 leaves no tile grid, and TIFFFillTile returns 0 with its message.
    tr.tif()->tif_dir.td_tilewidth = 0;
    cap.Clear();
    EXPECT_EQ(TIFFFillTile(tr.tif(), 1), 0);
    EXPECT_TRUE(cap.HasError("TIFFFillTile: Cannot locate tiles"));
}

TEST(ReadData, StripsBeyondTheEndOfTheFileLoadOnlyWhatIsThere) {
    // All 10 rows in one uncompressed strip of 130 bytes, staged unmapped and then mapped.
    Layout l{"none", COMPRESSION_NONE, 13, 10, 8, 1, 10};
    std::vector<uint8_t> file = WriteLayout(l);
    for (bool mapped : {false, true}) {
        StagedReader r(file, 0, mapped);
        ASSERT_TRUE(r.ok());
        // Claims 4 GiB: loading takes what the file holds and warns.
        r.tif()->tif_dir.td_stripbytecount[0] = 0x100000000ull;
        ReportCapture cap;
        std::vector<uint8_t> row(13);
        ASSERT_EQ(TIFFReadScanline(r.tif(), row.data(), 9, 0), 1);
        EXPECT_EQ(0, memcmp(row.data(), &PlaneImage(l, 0)[9 * 13], 13));
        // The claim is named, and so are the bytes behind the strip that
        // the last row left unused.
        ASSERT_EQ(cap.Warnings().size(), 2u);
        EXPECT_NE(cap.Warnings()[0].find("Strip 0 claims 4294967296 bytes"), std::string::npos);
        EXPECT_NE(cap.Warnings()[1].find("stored bytes left after its data"), std::string::npos);
        // The raw buffer stays below the file size plus 1024, so the 4 GiB claim did not size the
        // allocation.
        EXPECT_LT(r.tif()->tif_rawbufsize, tmsize_t(file.size() + 1024));
        // An offset beyond the end.
        r.tif()->tif_dir.td_stripoffset[0] = file.size() + 10;
        cap.Clear();
        // Strip 0 is still the loaded strip, so the new offset is not read and row 0 comes from
        // the buffer.
        EXPECT_EQ(TIFFReadScanline(r.tif(), row.data(), 0, 0), 1) << "still loaded";
        // A current strip number that matches no strip forces the next read to load strip 0
        // afresh, now from past the end, which yields 0 bytes.
        r.tif()->tif_curstrip = 0xFFFFFFFFu;
        EXPECT_EQ(TIFFReadScanline(r.tif(), row.data(), 0, 0), -1);
        EXPECT_TRUE(cap.HasError("TIFFFillStrip: Read error on strip 0; got 0 bytes"));
    }
}

TEST(ReadData, SmallStripsFollowingEachOtherAreLoadedTogether) {
    // 200 strips of one 13-byte row each, read forwards and then backwards, each direction on a
    // freshly staged reader.
    Layout l{"one row per strip", COMPRESSION_NONE, 13, 200, 8, 1, 1};
    const std::vector<uint8_t> img = PlaneImage(l, 0);
    for (bool backwards : {false, true}) {
        StagedReader r(WriteLayout(l));
        ASSERT_TRUE(r.ok());
        // Seeks are counted from after staging, so only the reads are measured.
        const int seeks_before = r.file.seeks;
        std::vector<uint8_t> row(13);
        for (uint32_t i = 0; i < l.length; i++) {
            const uint32_t y = backwards ? l.length - 1 - i : i;
            ASSERT_EQ(TIFFReadScanline(r.tif(), row.data(), y, 0), 1) << y;
            ASSERT_EQ(0, memcmp(row.data(), &img[y * 13], 13)) << y;
        }
        // Forwards, one read brings all 200 strips; backwards every strip
        // is read on its own, and still right.
        if (backwards)
            EXPECT_GE(r.file.seeks - seeks_before, 200);
        else
            EXPECT_LE(r.file.seeks - seeks_before, 2);
    }
    // A handle that may write never reads ahead: its buffer is the writer's too.
    StagedReader w(WriteLayout(l));
    ASSERT_TRUE(w.ok());
    // With tif_mode set to O_RDWR the handle counts as writable: 20 rows must then take at least
    // 20 seeks, one per strip. The mode is set back before the reader goes away.
    w.tif()->tif_mode = O_RDWR;
    const int seeks_before = w.file.seeks;
    std::vector<uint8_t> row(13);
    for (uint32_t y = 0; y < 20; y++) ASSERT_EQ(TIFFReadScanline(w.tif(), row.data(), y, 0), 1);
    EXPECT_GE(w.file.seeks - seeks_before, 20);
    w.tif()->tif_mode = O_RDONLY;
}
