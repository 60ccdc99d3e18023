// Bilevel test pictures shared by the tests of the 1-bit schemes (fax,
// JBIG): one bit a pixel, most significant bit first, rows padded with zero
// bits to whole bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Bytes in a row of `width` pixels.
size_t BilevelRowBytes(uint32_t width);

// A picture of the given kind: "white", "black", "checker", "noise" (random
// from the seed) or "text" (glyph-like blocks on lines, gaps between words).
std::vector<uint8_t> BilevelPicture(const std::string& kind, uint32_t width, uint32_t height,
                                    uint32_t seed);

// Every pixel inverted, the padding bits staying zero.
std::vector<uint8_t> InvertedBilevel(std::vector<uint8_t> px, uint32_t width);

} // namespace testsupport
