// Writes the seed corpus of the dir_walk fuzz target: small valid files made
// with the library's own writer (both header forms and byte orders, several
// pages, tiles, a palette, SubIFDs) and, for an EXIF directory, with the
// tests' TIFF builder.
//
// Build and run by hand from the source tree:
//   c++ -std=c++20 -Icore -Icore/codecs -Itests/support fuzz/seeds/make_dir_walk_seeds.cpp \
//       tests/support/tiff_builder.cpp tests/support/tiff_inspect.cpp core/*.cpp \
//       core/codecs/*.cpp -lz -ljpeg -o /tmp/make_seeds && /tmp/make_seeds fuzz/corpus/dir_walk
#include <cstdio>
#include <string>
#include <vector>

#include "tessera.h"
#include "tiff_builder.h"

namespace {

// Fields fill in declaration order, so grey {8, 4, 2, 8, 1, ...} is 8 wide, 4 long, 2 rows per
// strip, 8 bits and one sample; tile and subifds default to 0, meaning strips and no SubIFD entry.
struct Page {
    uint32_t width, length, rows_per_strip;
    uint16_t bits, samples, photometric, compression;
    uint32_t tile = 0; // tile width and length when non-zero
    // When nonzero, the page gets a SubIFD entry with this many offsets, all written as zero.
    uint16_t subifds = 0;
};

// Each step runs only while ok holds, so the first failure skips the rest and the page's directory
// is not written; seed varies the pixel bytes from page to page.
bool WritePage(TIFFHandle* tif, const Page& p, int seed) {
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.length) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_SOFTWARE, "seed");
    if (ok && p.photometric == PHOTOMETRIC_PALETTE) {
        std::vector<uint16_t> map(1u << p.bits);
        // The 4-bit palette page has 16 entries; i * 4369 spreads them from 0 to 15 * 4369 =
        // 65535, and the one array serves all three channels.
        for (size_t i = 0; i < map.size(); i++) map[i] = static_cast<uint16_t>(i * 4369);
        ok = TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    if (ok && p.subifds) {
        std::vector<uint64_t> slots(p.subifds, 0);
        ok = TIFFSetField(tif, TIFFTAG_SUBIFD, static_cast<int>(p.subifds), slots.data());
    }
    // Bits per row round up to whole bytes: the palette page has 6 * 4 = 24 bits, so 3 bytes.
    const uint32_t rowbytes = (p.width * p.samples * p.bits + 7) / 8;
    if (ok && p.tile) {
        // Tile sizes are set before TIFFTileSize and TIFFNumberOfTiles are asked, so both follow
        // them; 16-pixel tiles over the 20 by 18 page give two across and two down.
        ok = TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile) &&
             TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile);
        const uint32_t tilebytes = static_cast<uint32_t>(TIFFTileSize(tif));
        std::vector<uint8_t> t(tilebytes);
        for (uint32_t n = 0; ok && n < TIFFNumberOfTiles(tif); n++) {
            for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<uint8_t>(i * 3 + n + seed);
            ok = TIFFWriteEncodedTile(tif, n, t.data(), tilebytes) >= 0;
        }
    } else if (ok) {
        // rows_per_strip is used only on this strip path, so tiled pages leave it 0.
        ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip);
        std::vector<uint8_t> row(rowbytes);
        for (uint32_t y = 0; ok && y < p.length; y++) {
            for (size_t i = 0; i < row.size(); i++) row[i] = static_cast<uint8_t>(i * 7 + y + seed);
            ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
        }
    }
    // Writing the directory ends the page, so the next call starts a new one.
    return ok && TIFFWriteDirectory(tif) == 1;
}

bool WriteFile(const std::string& path, const char* mode, const std::vector<Page>& pages) {
    TIFFHandle* tif = TIFFOpen(path.c_str(), mode);
    if (tif == nullptr) return false;
    bool ok = true;
    for (size_t i = 0; ok && i < pages.size(); i++)
        ok = WritePage(tif, pages[i], static_cast<int>(i));
    // The file is closed even after a failure; the return value still reports it.
    TIFFCloseFile(tif);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const Page grey{8, 4, 2, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE};
    const Page palette{6, 3, 3, 4, 1, PHOTOMETRIC_PALETTE, COMPRESSION_PACKBITS};
    const Page rgb_tiled{20, 18, 0, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 16};
    Page parent = grey;
    parent.subifds = 2;
    const Page small{3, 2, 1, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE};
    // The && chain stops at the first failing file, leaving the later files unwritten.
    bool ok = WriteFile(dir + "/classic_le_grey.tif", "w", {grey}) &&
              WriteFile(dir + "/classic_be_two_pages.tif", "wb", {grey, palette}) &&
              WriteFile(dir + "/bigtiff_le_tiled.tif", "w8", {rgb_tiled}) &&
              WriteFile(dir + "/bigtiff_be_subifds.tif", "wb8", {parent, small, small, palette});

    // An image directory with an EXIF directory behind it.
    for (bool big : {false, true}) {
        // Built twice because the EXIF directory's offset is known only after building: the first
        // pass uses 0, and the second uses the offset the first reported, which stays right only
        // while the entry's value does not change the layout.
        auto build = [&](uint64_t exif_off) {
            testsupport::TiffBuilder b(big, big);
            const uint64_t px = b.Data(std::vector<uint8_t>(12, 0x21));
            b.GreyImage(4, 3, px).Entry(34665, 4, {exif_off}).LinkRaw(0);
            b.NextDirectory();
            b.Entry(33434, 5, {1, 60}).Entry(34855, 3, {200});
            b.Entry(36864, 7, {'0', '2', '3', '0'})
                .Ascii(36867, std::string("2026:01:01 00:00:00\0", 20));
            b.Entry(37382, 5, {0xFFFFFFFFu, 1});
            return b;
        };
        auto first = build(0);
        first.Build();
        const auto bytes = build(first.DirectoryOffsets()[1]).Build();
        const std::string path = dir + (big ? "/bigtiff_be_exif.tif" : "/classic_le_exif.tif");
        FILE* f = std::fopen(path.c_str(), "wb");
        // Once ok is false nothing more is written, but an opened file is still closed.
        ok = ok && f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (f) std::fclose(f);
    }
    // Exit status 1 means at least one seed file was not fully written.
    return ok ? 0 : 1;
}
