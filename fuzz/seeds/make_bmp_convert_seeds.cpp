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
    const Seed seeds[] = {
        {"bits1", 0, 1, 11, 3, false, 40, 0},       {"bits4", 1, 4, 5, 3, true, 40, 0},
        {"bits8_core", 2, 8, 6, 2, false, 12, 0},   {"bits8_v5", 3, 8, 3, 3, true, 124, 0},
        {"bits16", 4, 16, 5, 2, false, 40, 0},      {"bits24", 5, 24, 7, 5, false, 40, 0},
        {"bits24_rgb", 6, 24, 4, 4, true, 108, 0},  {"bits32", 7, 32, 3, 2, false, 40, 0},
        {"rle8", 1, 8, 9, 4, false, 40, 1},         {"rle8_down", 17, 8, 5, 3, true, 40, 1},
        {"rle4", 1, 4, 9, 4, false, 40, 2},         {"rle4_jpeg", 13, 4, 6, 3, false, 40, 2},
        {"bits24_two", 24, 24, 17, 20, false, 40, 0},
    };
    for (const Seed& s : seeds) {
        const BmpPicture pic = PatternPicture(s.width, s.height, s.bits, s.width + s.bits);
        std::vector<uint32_t> palette;
        if (s.bits <= 8)
            palette = TestPalette(1u << s.bits);
        std::vector<uint8_t> bytes = {s.options};
        const std::vector<uint8_t> bmp =
            MakeBmp(pic, s.bits, palette, s.top_down, s.header_size, s.compression);
        bytes.insert(bytes.end(), bmp.begin(), bmp.end());
        WriteBytes(dir + "/" + s.name, bytes);
    }
    return 0;
}
