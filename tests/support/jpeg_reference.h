// libjpeg used directly, as the reference the JPEG codec's decoding is held
// against: decoding a strip (with the tables its page keeps apart) exactly
// as libjpeg itself does it, and making small datastreams for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct JpegImage {
    uint32_t width = 0, height = 0;
    int components = 0;
    std::vector<uint8_t> pixels; // rows of width x components bytes
    std::string error;           // empty when decoding succeeded
};

// Decodes `strip` after loading the tables-only datastream `tables` (may
// be empty). rgb: YCbCr data converted to RGB; otherwise no colour
// conversion at all.
JpegImage LibjpegDecode(const std::vector<uint8_t>& tables, const std::vector<uint8_t>& strip,
                        bool rgb);

// Decodes down-sampled YCbCr data without upsampling and packs it into
// TIFF clumps (h x v luminance samples, then Cb, then Cr).
JpegImage LibjpegDecodeClumps(const std::vector<uint8_t>& tables,
                              const std::vector<uint8_t>& strip);

// A complete baseline datastream of `components` (1 or 3) components with
// the given sampling of component 0 (the others 1x1), quality 90. The
// pixels are made up from the position.
std::vector<uint8_t> LibjpegEncode(uint32_t width, uint32_t height, int components, int h = 1,
                                   int v = 1, bool progressive = false);

// Peak signal-to-noise ratio of two equal-sized 8-bit sample arrays (dB).
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

} // namespace testsupport
