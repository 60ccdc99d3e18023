/*
 * Generates packed one-bit test pictures from a kind name and a seed, and inverts such pictures
 * while keeping each row's padding bits zero.
 */
#include "bilevel_picture.h"

#include <random>

namespace testsupport {

size_t BilevelRowBytes(uint32_t width) { return (width + 7) / 8; }

std::vector<uint8_t> BilevelPicture(const std::string& kind, uint32_t width, uint32_t height,
                                    uint32_t seed) {
    const size_t rb = BilevelRowBytes(width);
    std::vector<uint8_t> px(rb * height, 0);
    std::mt19937 rng(seed);
    // Bits are set most significant first, so x = 10 sets bit 0x20 of the row's byte 1.
    auto set = [&](uint32_t x, uint32_t y) { px[y * rb + x / 8] |= uint8_t(0x80 >> (x % 8)); };
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            bool black = false;
            // Any kind not matched below, "white" included, leaves every pixel clear.
            if (kind == "black")
                black = true;
            else if (kind == "checker")
                black = ((x + y) & 1) != 0;
            else if (kind == "noise")
                black = (rng() & 1) != 0;
            else if (kind == "text") {
                // Glyphs take rows 2-8 of each 12-row line and columns 0-5 of each 9-column cell,
                // and one cell in seven stays blank as a word gap.
                const uint32_t line = y % 12, col = x % 9;
                black = line >= 2 && line < 9 && col < 6 && ((x / 9 + y / 12) % 7) != 3 &&
                        ((x * 7 + y * 3) % 5 != 0 || line == 2 || col == 0);
            }
            if (black) set(x, y);
        }
    }
    return px;
}

std::vector<uint8_t> InvertedBilevel(std::vector<uint8_t> px, uint32_t width) {
    const size_t rb = BilevelRowBytes(width);
    for (size_t i = 0; i < px.size(); ++i) {
        px[i] = static_cast<uint8_t>(~px[i]);
        // This clears the padding bits of each row's last byte: width 3 keeps 0xFF << 5, truncated
        // to 0xE0.
        if (i % rb == rb - 1 && width % 8 != 0) px[i] &= uint8_t(0xFF << (8 - width % 8));
    }
    return px;
}

} // namespace testsupport
