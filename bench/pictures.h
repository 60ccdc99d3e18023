// Synthetic test pictures shared by the picture generator and the in-process
// benchmarks, so every measurement runs on the same pixels.
//
// photo:    24-bit RGB, smooth shading with objects and sensor-like noise; it
//           compresses about as poorly as a real photograph does.
// document: 8-bit palette page, white paper with lines of text, headings,
//           flat coloured table cells and one grey-ramp figure: large flat
//           areas, the kind of page the lossless schemes are made for.
//
// Every row is a pure function of (width, height, row), so rows can be made in
// any order (BMP files are stored bottom-up, PPM files top-down).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace benchpics {

inline uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// One row of the photographic picture as R, G, B bytes (width * 3 bytes).
class PhotoRows {
public:
    PhotoRows(uint32_t width, uint32_t height) : w_(width), h_(height), sx1_(width), sx2_(width) {
        const double two_pi = 6.283185307179586;
        for (uint32_t x = 0; x < w_; ++x) {
            sx1_[x] = static_cast<float>(std::sin(two_pi * 2.5 * x / w_));
            sx2_[x] = static_cast<float>(std::sin(two_pi * 11.0 * x / w_ + 0.7));
        }
    }

    void row(uint32_t y, uint8_t* rgb) const {
        const double two_pi = 6.283185307179586;
        const float cy1 = static_cast<float>(std::cos(two_pi * 1.5 * y / h_));
        const float cy2 = static_cast<float>(std::cos(two_pi * 7.0 * y / h_ + 1.3));
        const float fy = static_cast<float>(y) / static_cast<float>(h_ ? h_ : 1);
        // Three discs stand in for objects with hard edges.
        const double cxs[3] = {0.25 * w_, 0.6 * w_, 0.8 * w_};
        const double cys[3] = {0.3 * h_, 0.65 * h_, 0.2 * h_};
        const double rs[3] = {0.12 * h_, 0.2 * h_, 0.08 * h_};
        uint64_t rng = mix64(0x9e3779b97f4a7c15ULL ^ (static_cast<uint64_t>(y) * 0x2545f4914f6cdd1dULL));
        for (uint32_t x = 0; x < w_; ++x) {
            float base = 70.0f * sx1_[x] * cy1 + 25.0f * sx2_[x] * cy2;
            int r = static_cast<int>(120.0f + base + 60.0f * fy);
            int g = static_cast<int>(110.0f + 0.8f * base + 30.0f * (1.0f - fy));
            int b = static_cast<int>(100.0f - 0.6f * base + 50.0f * fy);
            for (int k = 0; k < 3; ++k) {
                const double dx = x - cxs[k], dy = y - cys[k];
                if (dx * dx + dy * dy < rs[k] * rs[k]) {
                    r += k == 0 ? 60 : -30;
                    g += k == 1 ? 50 : -20;
                    b += k == 2 ? 70 : 10;
                }
            }
            if ((x & 7) == 0) rng = mix64(rng + x);
            // Noise of about +-4 per sample, like a camera sensor.
            const unsigned n = static_cast<unsigned>(rng >> ((x & 7) * 8));
            rgb[3 * x + 0] = clamp8(r + static_cast<int>(n & 7) - 4);
            rgb[3 * x + 1] = clamp8(g + static_cast<int>((n >> 3) & 7) - 4);
            rgb[3 * x + 2] = clamp8(b + static_cast<int>((n >> 5) & 7) - 4);
        }
    }

private:
    uint32_t w_, h_;
    std::vector<float> sx1_, sx2_;
};

// The document's palette: index 0 white paper, 1 black ink, 2..7 flat colours,
// 16..255 a grey ramp for the figure.
inline void document_palette(uint8_t rgb[256][3]) {
    std::memset(rgb, 0, 256 * 3);
    const uint8_t fixed[8][3] = {{255, 255, 255}, {0, 0, 0},       {20, 40, 140},  {220, 220, 220},
                                 {255, 250, 200}, {200, 30, 30},    {30, 150, 60},  {120, 120, 120}};
    for (int i = 0; i < 8; ++i) std::memcpy(rgb[i], fixed[i], 3);
    for (int i = 16; i < 256; ++i) {
        const uint8_t v = static_cast<uint8_t>((i - 16) * 255 / 239);
        rgb[i][0] = rgb[i][1] = rgb[i][2] = v;
    }
}

// One row of the document as palette indices (width bytes).
inline void document_row(uint32_t w, uint32_t h, uint32_t y, uint8_t* out) {
    std::memset(out, 0, w);
    const uint32_t margin = w / 12;
    const uint32_t line_h = 40, glyph_h = 24;
    const uint32_t top = h / 16;
    if (y < top || y >= h - h / 16 || w < 4 * margin) return;
    const uint32_t yy = y - top;
    const uint32_t body_h = h - 2 * top;

    // A figure (grey ramp with a soft gradient) on the right of the second fifth.
    const bool in_fig_rows = yy >= body_h / 5 && yy < 2 * body_h / 5;
    const uint32_t fig_x0 = w / 2, fig_x1 = w - margin;
    // A table with flat coloured cells in the fourth fifth.
    const bool in_table = yy >= 3 * body_h / 5 && yy < 4 * body_h / 5;

    if (in_table) {
        const uint32_t cell_h = 120, cell_w = (w - 2 * margin) / 5;
        const uint32_t ty = yy - 3 * body_h / 5;
        const uint32_t row_i = ty / cell_h;
        for (uint32_t x = margin; x < w - margin; ++x) {
            const uint32_t col_i = (x - margin) / (cell_w ? cell_w : 1);
            const bool rule = (ty % cell_h) < 2 || ((x - margin) % (cell_w ? cell_w : 1)) < 2;
            out[x] = rule ? 1 : static_cast<uint8_t>(row_i == 0 ? 2 : 3 + ((row_i + col_i) & 1));
        }
        return;
    }

    const uint32_t line = yy / line_h, ly = yy % line_h;
    const bool heading = line % 17 == 0;
    const uint32_t text_x1 = in_fig_rows ? fig_x0 - margin / 2 : w - margin;
    if (ly < glyph_h) {
        uint64_t rng = mix64(0x51ed27ULL + line);
        uint32_t x = margin;
        while (x < text_x1) {
            rng = mix64(rng);
            const uint32_t word = 4 + static_cast<uint32_t>(rng % 9); // letters per word
            for (uint32_t c = 0; c < word && x < text_x1; ++c) {
                const uint32_t gw = 10 + static_cast<uint32_t>((rng >> (8 + c % 40)) % 8);
                const uint32_t shape = static_cast<uint32_t>((rng >> (c % 48)) & 3);
                for (uint32_t gx = 0; gx < gw && x + gx < text_x1; ++gx) {
                    // Strokes: stems at the glyph edges, bars at top/middle/bottom.
                    const bool stem = gx < 3 || (shape & 1 ? gx + 3 >= gw : false);
                    const bool bar = (shape & 2 ? ly < 3 : false) || (ly >= 11 && ly < 14 && shape) ||
                                     ly + 3 >= glyph_h;
                    if (stem || bar) out[x + gx] = heading ? 2 : 1;
                }
                x += gw + 3;
            }
            x += 18; // word space
        }
    }
    if (in_fig_rows) {
        const uint32_t fy = yy - body_h / 5, fh = body_h / 5;
        for (uint32_t x = fig_x0; x < fig_x1; ++x) {
            const uint32_t fx = x - fig_x0, fw = fig_x1 - fig_x0;
            const bool frame = fy < 3 || fy + 3 >= fh || fx < 3 || fx + 3 >= fw;
            out[x] = frame ? 1 : static_cast<uint8_t>(16 + (fx * 120 / fw + fy * 119 / fh));
        }
    }
}

} // namespace benchpics
