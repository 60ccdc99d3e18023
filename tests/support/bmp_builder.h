// A small BMP writer for tests: every header layout, every bit count the
// converter takes, bottom-up and top-down rows, run-length streams given as
// bytes or encoded from a picture, palettes, and (by cutting the result)
// truncated files. Also the rows and colours a correct conversion yields,
// computed independently of the converter's code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"

namespace testsupport {

// A picture as the BMP rows store it, top row first: a palette index for bit
// counts 1, 4 and 8; a 15-bit word (red in bits 14-10, green 9-5, blue 4-0)
// for 16; 0xRRGGBB for 24 and 32.
struct BmpPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};

// The raw ingredients of a file. Header fields that do not fit in
// header_size are left out (the 12-byte layout has 16-bit width and height).
struct BmpLayout {
    uint32_t header_size = 40;
    int32_t width = 1;
    int32_t height = 1; // negative: rows stored top-down
    uint16_t bit_count = 24;
    uint32_t compression = 0;
    uint32_t colors_used = 0;
    std::vector<uint32_t> palette; // 0xRRGGBB, exactly the entries written
    std::vector<uint8_t> data;     // stored rows or a run-length stream
    int64_t data_offset = -1;      // -1: right after the palette
    int32_t x_pixels_per_metre = 2835;
    int32_t y_pixels_per_metre = 2835;
    // Red, green, blue and alpha masks. With a header of 52 bytes or more
    // they go into the header (alpha from 56 bytes on); with 40 bytes and
    // compression 3 or 6, three or four of them follow the header.
    std::vector<uint32_t> masks;
    uint32_t color_space = 0; // version 4 and 5 headers (e.g. kBmpEmbedded)
    // Version 5 headers: profile bytes placed after the pixel data, and the
    // header's offset (from the header's start) and size fields; -1 means
    // where and how long the bytes really are.
    std::vector<uint8_t> profile;
    int64_t profile_offset = -1;
    int64_t profile_size = -1;
};

constexpr uint32_t kBmpLinked = 0x4C494E4B;   // colour space "LINK"
constexpr uint32_t kBmpEmbedded = 0x4D424544; // colour space "MBED"
constexpr uint32_t kBmpSrgb = 0x73524742;     // colour space "sRGB"

// Palette entry size for a header size: 3 bytes for 12, 16 and 64, else 4.
unsigned BmpPaletteEntrySize(uint32_t header_size);

std::vector<uint8_t> BuildBmp(const BmpLayout& layout);

// Stored rows of a picture: padded to 4 bytes, blue-green-red byte order,
// bottom row first unless top_down. 32-bit pixels get 0xA5 in the fourth
// byte, which the converter must drop.
std::vector<uint8_t> StoreRows(const BmpPicture& pic, uint16_t bit_count, bool top_down);

// n pseudo-random pixel words from the seed, all 32 bits in play, for
// bit-field pages.
std::vector<uint32_t> RandomWords(uint32_t n, uint32_t seed);

// Stored rows of whole pixel words (bit-field pages: 2 or 4 bytes a pixel,
// little-endian), `words` top row first, padded to 4 bytes, bottom row first
// unless top_down.
std::vector<uint8_t> StorePixelWords(const std::vector<uint32_t>& words, uint32_t width,
                                     uint32_t height, uint16_t bit_count, bool top_down);

// A bit-field page (compression 3) of `words`, top row first, stored
// bottom-up: the red, green and blue masks, and the alpha one where the
// header has room for it (56 bytes on).
BmpLayout BitFieldLayout(const std::vector<uint32_t>& words, uint32_t width, uint32_t height,
                         uint16_t bit_count, uint32_t header_size, const uint32_t masks[4]);

// The TIFF samples bit-field pixel words must give, computed from the masks
// bit by bit: R,G,B (and A with `alpha`) per word, each channel scaled to
// the nearest of 0..255 (out_bits 8) or 0..65535 (out_bits 16, host byte
// order); a zero mask gives 0.
std::vector<uint8_t> BitFieldSamples(const std::vector<uint32_t>& words, const uint32_t masks[4],
                                     unsigned out_bits, bool alpha);
// The widest of the four masks, in bits.
unsigned WidestMask(const uint32_t masks[4]);

// Run-length streams (encoded and absolute runs, end of line per row, end of
// bitmap), bottom row first unless top_down.
std::vector<uint8_t> EncodeRle8(const BmpPicture& pic, bool top_down = false);
std::vector<uint8_t> EncodeRle4(const BmpPicture& pic, bool top_down = false);

// A whole file for a picture. compression 1 or 2 stores the picture
// run-length encoded (bit count 8 or 4).
std::vector<uint8_t> MakeBmp(const BmpPicture& pic, uint16_t bit_count,
                             const std::vector<uint32_t>& palette, bool top_down = false,
                             uint32_t header_size = 40, uint32_t compression = 0);

// A deterministic picture that uses the whole value range of the bit count,
// with runs of equal pixels as well as changes at every pixel.
BmpPicture PatternPicture(uint32_t width, uint32_t height, uint16_t bit_count, uint32_t seed = 1);
// A smooth, photograph-like 24-bit picture (gradients and soft shapes).
BmpPicture PhotoPicture(uint32_t width, uint32_t height);
// A palette of n distinct colours.
std::vector<uint32_t> TestPalette(unsigned n);

// What the converter must hand to the TIFF writer, top row first: indices
// packed most significant bit first (rows padded to a byte), three 5-bit
// samples for 16 bits, R,G,B bytes for 24 and 32.
std::vector<uint8_t> ExpectedTiffRows(const BmpPicture& pic, uint16_t bit_count);

// The picture as 8-bit R,G,B, top row first (5-bit samples scaled to 0-255).
std::vector<uint8_t> ExpectedRgb(const BmpPicture& pic, uint16_t bit_count,
                                 const std::vector<uint32_t>& palette);

// A BMP file a test wrote, with what it holds.
struct TestBmp {
    std::string name; // file name inside the test's directory
    BmpPicture pic;
    uint16_t bits = 24;
    std::vector<uint32_t> palette; // TestPalette(2^bits) for palette pages
    bool top_down = false;
    uint32_t header_size = 40;
    uint32_t compression = 0;
};

// Writes `pic` as dir/name with MakeBmp.
TestBmp WriteTestBmp(const ScratchDir& dir, const std::string& name, const BmpPicture& pic,
                     uint16_t bits, bool top_down = false, uint32_t header_size = 40,
                     uint32_t compression = 0);

} // namespace testsupport
