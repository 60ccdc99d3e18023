// Synthetic test pictures shared by the picture generator and the in-process
// benchmarks, so every measurement runs on the same pixels.
//
// photo:    24-bit RGB, smooth shading with objects and sensor-like noise; it
//           compresses about as poorly as a real photograph does.
// document: 8-bit palette page, white paper with lines of text, headings,
//           flat coloured table cells and one grey-ramp figure: large flat
//           areas, the kind of page the lossless schemes are made for.
// textpage: 1-bit page like a scanned page of text (A4 at 300 dpi is
//           2480 x 3508): margins, a heading, paragraphs of lines of
//           glyph-like strokes with ragged edges, a page number; the kind of
//           page the fax schemes are made for.
//
// Every row is a pure function of (width, height, row), so rows can be made in
// any order (BMP files are stored bottom-up, PPM files top-down).
#pragma once

#include <algorithm>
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
        uint64_t rng =
            mix64(0x9e3779b97f4a7c15ULL ^ (static_cast<uint64_t>(y) * 0x2545f4914f6cdd1dULL));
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
    const uint8_t fixed[8][3] = {{255, 255, 255}, {0, 0, 0},     {20, 40, 140}, {220, 220, 220},
                                 {255, 250, 200}, {200, 30, 30}, {30, 150, 60}, {120, 120, 120}};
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
                    const bool bar = (shape & 2 ? ly < 3 : false) ||
                                     (ly >= 11 && ly < 14 && shape) || ly + 3 >= glyph_h;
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

// One row of the text page, one byte per pixel: 1 black, 0 white. Sizes
// are those of 11-point text at 300 dpi, scaled to the page width.
inline void textpage_row(uint32_t w, uint32_t h, uint32_t y, uint8_t* out) {
    std::memset(out, 0, w);
    const double k = w / 2480.0;
    const uint32_t margin = static_cast<uint32_t>(295 * k), top = static_cast<uint32_t>(h / 12);
    const uint32_t pitch = std::max<uint32_t>(8, static_cast<uint32_t>(50 * k)); // line pitch
    const uint32_t xh = pitch * 9 / 20, asc = pitch * 13 / 20; // x-height, ascender height
    const uint32_t stroke = std::max<uint32_t>(1, static_cast<uint32_t>(4 * k));
    if (w < 4 * margin + 8 || y < top || y + top >= h) return;
    const uint32_t page_no_y = h - top / 2;
    uint32_t line = (y - top) / pitch, ly = (y - top) % pitch;
    if (y >= page_no_y && y < page_no_y + xh) { // the page number, centred
        line = 100000;
        ly = y - page_no_y + (asc - xh);
    } else if (y + top + pitch >= h) {
        return;
    }
    const bool heading = line == 0;
    const uint64_t lh = mix64(0x7e47ULL * (line + 1));
    // Paragraph breaks (blank lines) and short last lines of paragraphs.
    if (!heading && line != 100000 && (line == 1 || lh % 9 == 0)) return;
    const bool last_of_para = mix64(0x7e47ULL * (line + 2)) % 9 == 0;
    uint32_t x = margin + (line > 1 && mix64(lh) % 9 == 0 ? pitch : 0); // indented first line
    uint32_t x1 = w - margin - static_cast<uint32_t>(lh % (4 * pitch)); // ragged right
    if (last_of_para) x1 = margin + (x1 - margin) * static_cast<uint32_t>(30 + lh % 60) / 100;
    if (heading) x1 = margin + (w - 2 * margin) / 2;
    if (line == 100000) {
        x = w / 2 - pitch;
        x1 = w / 2 + pitch;
    }
    const uint32_t scale = heading ? 2 : 1;
    if (ly >= asc * scale + pitch / 5 * scale) return;
    uint64_t rng = lh;
    while (x < x1) {
        rng = mix64(rng);
        const uint32_t letters = 1 + static_cast<uint32_t>(rng % 9);
        for (uint32_t c = 0; c < letters && x < x1; ++c) {
            const uint64_t g = mix64(rng + c);
            const uint32_t gw = (pitch * (7 + g % 6) / 20) * scale; // glyph width
            const bool tall = (g >> 8) % 3 == 0, descender = (g >> 10) % 7 == 0;
            const uint32_t base = asc * scale, top_y = base - (tall ? asc : xh) * scale;
            const uint32_t bottom = base + (descender ? pitch / 5 * scale : 0);
            const uint32_t sw = stroke * scale;
            if (ly >= top_y && ly < bottom) {
                const uint32_t gy = ly - top_y, gh = bottom - top_y;
                const unsigned shape = static_cast<unsigned>(g >> 16);
                for (uint32_t gx = 0; gx < gw && x + gx < x1; ++gx) {
                    bool on = gx < sw;                     // left stem
                    if (shape & 1) on |= gx + sw >= gw;    // right stem
                    if (shape & 2) on |= gy < sw && !tall; // top bar
                    if (shape & 4)
                        on |= gy + sw >= gh - (descender ? pitch / 5 * scale : 0) &&
                              gy < gh - (descender ? pitch / 5 * scale : 0); // base
                    if (shape & 8) on |= gy >= gh / 2 && gy < gh / 2 + sw;   // middle bar
                    if (shape & 16) {                                        // diagonal
                        const uint32_t d = gy * gw / (gh ? gh : 1);
                        on |= gx + sw > d && gx < d + sw;
                    }
                    if (on) out[x + gx] = 1;
                }
            }
            x += gw + stroke * 2 * scale; // letter space
        }
        x += pitch * 2 / 5 * scale; // word space
    }
    // Ragged edges, as a scanner leaves them: some edge pixels flip.
    uint64_t n = mix64(0x5ca7ULL + y);
    for (uint32_t i = 1; i + 1 < w; ++i) {
        if (out[i] == out[i - 1] && out[i] == out[i + 1]) continue;
        n = mix64(n + i);
        if ((n & 7) == 0) out[i] ^= 2; // marked, so the neighbours still see the old value
    }
    for (uint32_t i = 0; i < w; ++i) out[i] = (out[i] & 1) ^ (out[i] >> 1);
}

} // namespace benchpics
