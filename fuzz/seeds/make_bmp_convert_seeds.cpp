// Writes the seed corpus of the bmp_convert fuzz target: small BMP files of
// every kind the converter reads, made by the tests' own BMP builder, each
// behind the target's leading options byte.
//
//   g++ -std=c++20 -Itests/support fuzz/seeds/make_bmp_convert_seeds.cpp \
//       tests/support/bmp_builder.cpp -o /tmp/seeds && /tmp/seeds fuzz/corpus/bmp_convert
#include <cstdio>
#include <string>
#include <vector>

#include "bmp_builder.h"

using namespace testsupport;

int main(int argc, char** argv) {
    // Takes exactly one argument, the directory the seed files go into; any other count prints
    // usage and returns 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    struct Seed {
        const char* name;
        uint8_t options; // see the target: compression, rows per strip, two pages
        uint16_t bits;
        uint32_t width, height;
        bool top_down;
        uint32_t header_size;
        uint32_t compression;
    };
    // Options bytes follow the target's decoding: 13 is 8 + 5, scheme 5 (jpeg in the target's
    // list) with small strips; 17 is 16 + 1, scheme 1 read as two pages; 24 is 16 + 8, scheme 0
    // with both. The last field is the BMP compression value handed to MakeBmp.
    const Seed seeds[] = {
        {"bits1", 0, 1, 11, 3, false, 40, 0},         {"bits4", 1, 4, 5, 3, true, 40, 0},
        {"bits8_core", 2, 8, 6, 2, false, 12, 0},     {"bits8_v5", 3, 8, 3, 3, true, 124, 0},
        {"bits16", 4, 16, 5, 2, false, 40, 0},        {"bits24", 5, 24, 7, 5, false, 40, 0},
        {"bits24_rgb", 6, 24, 4, 4, true, 108, 0},    {"bits32", 7, 32, 3, 2, false, 40, 0},
        {"rle8", 1, 8, 9, 4, false, 40, 1},           {"rle8_down", 17, 8, 5, 3, true, 40, 1},
        {"rle4", 1, 4, 9, 4, false, 40, 2},           {"rle4_jpeg", 13, 4, 6, 3, false, 40, 2},
        {"bits24_two", 24, 24, 17, 20, false, 40, 0},
    };
    for (const Seed& s : seeds) {
        // The last argument differs from seed to seed, for example 11 + 1 = 12 for bits1.
        const BmpPicture pic = PatternPicture(s.width, s.height, s.bits, s.width + s.bits);
        std::vector<uint32_t> palette;
        // Depths of 8 bits or fewer get a palette of 1 << bits entries, 2 for bits1 and 16 for
        // bits4; deeper seeds pass an empty one.
        if (s.bits <= 8) palette = TestPalette(1u << s.bits);
        // The options byte comes first, so the target takes it as byte 0 and sees the BMP from
        // byte 1.
        std::vector<uint8_t> bytes = {s.options};
        const std::vector<uint8_t> bmp =
            MakeBmp(pic, s.bits, palette, s.top_down, s.header_size, s.compression);
        bytes.insert(bytes.end(), bmp.begin(), bmp.end());
        WriteBytes(dir + "/" + s.name, bytes);
    }

    // Bit-field pixels, alpha, colour profiles and densities.
    struct FieldSeed {
        const char* name;
        uint8_t options;
        uint16_t bits;
        uint32_t header_size;
        uint32_t compression;
        std::vector<uint32_t> masks;
        uint32_t color_space;
        int32_t pixels_per_metre;
    };
    const FieldSeed fields[] = {
        {"fields565", 0, 16, 40, 3, {0xF800, 0x07E0, 0x001F}, 0, 2835},
        {"fields5551_v4", 3, 16, 108, 3, {0x7C00, 0x03E0, 0x001F, 0x8000}, 0, 3780},
        {"fields4444_v5", 12, 16, 124, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, 0, 0},
        {"fields8888_alpha6", 1, 32, 40, 6, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 0, 2835},
        {"fields1010102_v5", 4, 32, 124, 3, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}, 0, 11811},
        {"fields1924_jpeg", 5, 16, 108, 3, {0x8000, 0x7FC0, 0x0030, 0x000F}, 0, 0},
        {"fields_icc_v5", 2, 32, 124, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 0x4D424544, 2835},
        {"fields_linked_v5", 7, 32, 124, 3, {0xFF0000, 0xFF00, 0xFF, 0}, 0x4C494E4B, 2835},
    };
    for (const FieldSeed& f : fields) {
        BmpLayout l;
        l.header_size = f.header_size;
        l.width = 7;
        l.height = 5;
        l.bit_count = f.bits;
        l.compression = f.compression;
        l.masks = f.masks;
        l.color_space = f.color_space;
        l.x_pixels_per_metre = l.y_pixels_per_metre = f.pixels_per_metre;
        // This colour-space value gets 64 embedded profile bytes counting up by 5 and wrapping at
        // 256.
        if (f.color_space == 0x4D424544)
            for (int i = 0; i < 64; ++i) l.profile.push_back(uint8_t(i * 5));
        // The other tested value gets a short zero-terminated name as its profile instead.
        if (f.color_space == 0x4C494E4B) l.profile = {'p', '.', 'i', 'c', 'c', 0};
        // Seeding from the options byte gives each seed its own pixel bytes.
        uint32_t state = f.options + 1u;
        // Rows are padded to four bytes: 7 pixels of 16 bits are 14 bytes padded to 16, 80 in all
        // for the 5 rows; at 32 bits a row is 28 bytes with no pad, 140 in all.
        for (uint32_t i = 0; i < 5 * ((7 * f.bits / 8 + 3) & ~3u); ++i) {
            // Linear congruential step; bits 16 to 23 of the state become the next byte.
            state = state * 1103515245u + 12345;
            l.data.push_back(uint8_t(state >> 16));
        }
        std::vector<uint8_t> bytes = {f.options};
        const std::vector<uint8_t> bmp = BuildBmp(l);
        bytes.insert(bytes.end(), bmp.begin(), bmp.end());
        WriteBytes(dir + "/" + f.name, bytes);
    }
    return 0;
}
