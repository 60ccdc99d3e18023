/*
 * Builds BMP files byte by byte for converter tests, and computes by separate code the output a
 * correct conversion must give. BuildBmp lays out a BmpLayout's headers, masks, palette, pixel
 * data and profile, and StoreRows, StorePixelWords and the two run-length encoders produce that
 * pixel data. MakeBmp chains a picture through them into a file. The generators give deterministic
 * inputs, and ExpectedTiffRows, ExpectedRgb and BitFieldSamples derive the expected results.
 */
#include "bmp_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

// Rows of the picture in storage order.
std::vector<uint32_t> RowOrder(const BmpPicture& pic, bool top_down) {
    std::vector<uint32_t> rows;
    for (uint32_t i = 0; i < pic.height; ++i) rows.push_back(top_down ? i : pic.height - 1 - i);
    return rows;
}

// One row's bits packed most significant bit first, padded to a byte.
void PackBits(std::vector<uint8_t>& out, const std::vector<uint32_t>& values, unsigned bits) {
    uint64_t acc = 0;
    unsigned n = 0;
    for (uint32_t v : values) {
        // The low `bits` bits of each value enter the accumulator, and whole bytes leave from its
        // top. With bits 4 and values 0xA, 0x3, 0x7, the bytes are 0xA3 and then 0x70, the
        // leftover nibble shifted up and zero-filled.
        acc = (acc << bits) | (v & ((1u << bits) - 1));
        n += bits;
        while (n >= 8) {
            n -= 8;
            out.push_back(uint8_t(acc >> n));
        }
    }
    if (n) out.push_back(uint8_t(acc << (8 - n)));
}

std::vector<uint32_t> Row(const BmpPicture& pic, uint32_t y) {
    return {pic.pixels.begin() + size_t(y) * pic.width,
            pic.pixels.begin() + size_t(y + 1) * pic.width};
}

// This scales 5 bits to 8, rounding to nearest because 15 is about half of 31: 16 gives (4080 +
// 15) / 31 = 132, and 31 gives 255.
uint8_t Scale5(uint32_t v5) { return uint8_t((v5 * 255 + 15) / 31); }

} // namespace

unsigned BmpPaletteEntrySize(uint32_t header_size) {
    return (header_size == 12 || header_size == 16 || header_size == 64) ? 3 : 4;
}

std::vector<uint8_t> BuildBmp(const BmpLayout& s) {
    const unsigned entry = BmpPaletteEntrySize(s.header_size);
    // Masks follow the header only for the 40-byte header with compression 3 or 6, and larger
    // headers carry them inside.
    const bool trailing_masks = s.header_size == 40 && (s.compression == 3 || s.compression == 6);
    const size_t masks_at = 14 + size_t(s.header_size);
    const size_t palette_at = masks_at + (trailing_masks ? 4 * s.masks.size() : 0);
    // With no explicit offset the data starts right after the palette: a 40-byte header and a
    // 2-entry palette give 14 + 40 + 8 = 62.
    const size_t data_at =
        s.data_offset >= 0 ? size_t(s.data_offset) : palette_at + s.palette.size() * entry;
    // The file reaches at least the palette's end plus the data length, so an offset into the
    // headers or palette still leaves room, and the data, copied last, overwrites whatever it
    // overlaps.
    const size_t data_end =
        std::max(data_at, palette_at + s.palette.size() * entry) + s.data.size();
    std::vector<uint8_t> f(data_end + s.profile.size());
    std::copy(s.profile.begin(), s.profile.end(), f.begin() + long(data_end));
    if (trailing_masks)
        for (size_t i = 0; i < s.masks.size(); ++i) Put32(f, masks_at + 4 * i, s.masks[i]);

    f[0] = 'B';
    f[1] = 'M';
    Put32(f, 2, uint32_t(f.size()));
    Put32(f, 10, uint32_t(data_at));

    // The information header, field by field as far as its size reaches.
    std::vector<uint8_t> h(std::max<uint32_t>(s.header_size, 124));
    // The scratch header has at least 124 bytes, so every field up to the profile size at 116 can
    // be written for any header_size. Only the first header_size bytes reach the file, which is
    // how fields beyond a short header are dropped.
    Put32(h, 0, s.header_size);
    if (s.header_size == 12) {
        Put16(h, 4, uint32_t(s.width));
        Put16(h, 6, uint32_t(s.height));
        Put16(h, 8, 1);
        Put16(h, 10, s.bit_count);
    } else {
        Put32(h, 4, uint32_t(s.width));
        Put32(h, 8, uint32_t(s.height));
        Put16(h, 12, 1);
        Put16(h, 14, s.bit_count);
        Put32(h, 16, s.compression);
        Put32(h, 20, uint32_t(s.data.size()));
        Put32(h, 24, uint32_t(s.x_pixels_per_metre));
        Put32(h, 28, uint32_t(s.y_pixels_per_metre));
        Put32(h, 32, s.colors_used);
        Put32(h, 36, 0);
        // Masks written here land at byte 40 onward and reach the file only when header_size
        // covers them: 52 bytes for three masks, 56 for alpha.
        if (!trailing_masks)
            for (size_t i = 0; i < s.masks.size() && i < 4; ++i) Put32(h, 40 + 4 * i, s.masks[i]);
        Put32(h, 56, s.color_space);
        // The rendering intent and profile fields at 108-119 are written only when a colour space,
        // a profile or an explicit offset is given.
        if (s.color_space != 0 || !s.profile.empty() || s.profile_offset >= 0) {
            Put32(h, 108, 4); // rendering intent: perceptual
            Put32(h, 112,
                  uint32_t(s.profile_offset >= 0 ? uint64_t(s.profile_offset) : data_end - 14));
            Put32(h, 116,
                  uint32_t(s.profile_size >= 0 ? uint64_t(s.profile_size) : s.profile.size()));
        }
    }
    for (uint32_t i = 0; i < s.header_size && 14 + i < f.size(); ++i) f[14 + i] = h[i];

    for (size_t i = 0; i < s.palette.size(); ++i) {
        const uint32_t c = s.palette[i];
        uint8_t* e = &f[palette_at + i * entry];
        e[0] = uint8_t(c);       // blue
        e[1] = uint8_t(c >> 8);  // green
        e[2] = uint8_t(c >> 16); // red
        if (entry == 4) e[3] = 0;
    }
    std::copy(s.data.begin(), s.data.end(), f.begin() + data_at);
    return f;
}

std::vector<uint8_t> StoreRows(const BmpPicture& pic, uint16_t bit_count, bool top_down) {
    std::vector<uint8_t> out;
    for (uint32_t y : RowOrder(pic, top_down)) {
        // Padding is counted from the row's own start, so width 3 at 24 bits takes 9 bytes and is
        // padded to 12.
        const size_t start = out.size();
        const std::vector<uint32_t> row = Row(pic, y);
        // Only bit counts 1, 4, 8, 16, 24 and 32 are stored, and any other count throws
        // invalid_argument.
        switch (bit_count) {
        case 1:
        case 4:
        case 8: PackBits(out, row, bit_count); break;
        case 16:
            for (uint32_t v : row) {
                out.push_back(uint8_t(v));
                out.push_back(uint8_t(v >> 8));
            }
            break;
        case 24:
        case 32:
            for (uint32_t v : row) {
                out.push_back(uint8_t(v));
                out.push_back(uint8_t(v >> 8));
                out.push_back(uint8_t(v >> 16));
                if (bit_count == 32) out.push_back(0xA5);
            }
            break;
        default: throw std::invalid_argument("StoreRows: bit count");
        }
        while ((out.size() - start) % 4) out.push_back(0);
    }
    return out;
}

std::vector<uint32_t> RandomWords(uint32_t n, uint32_t seed) {
    std::vector<uint32_t> w;
    for (uint32_t i = 0; i < n; ++i) {
        // Each step is linear congruential, then mixed as (seed >> 3) ^ (seed << 13), because
        // shifts bind tighter than ^. The same seed always gives the same words.
        seed = seed * 1103515245u + 12345;
        w.push_back(seed >> 3 ^ seed << 13);
    }
    return w;
}

std::vector<uint8_t> StorePixelWords(const std::vector<uint32_t>& words, uint32_t width,
                                     uint32_t height, uint16_t bit_count, bool top_down) {
    std::vector<uint8_t> out;
    // Padding here counts from the start of the whole output, which works because every earlier
    // row already ends on a 4-byte boundary.
    for (uint32_t i = 0; i < height; ++i) {
        const uint32_t y = top_down ? i : height - 1 - i;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t w = words[size_t(y) * width + x];
            for (unsigned b = 0; b < bit_count / 8u; ++b) out.push_back(uint8_t(w >> (8 * b)));
        }
        while (out.size() % 4) out.push_back(0);
    }
    return out;
}

namespace {

// The value of a channel: the mask's bits of the word, gathered one by one.
uint32_t Field(uint32_t word, uint32_t mask, unsigned* width) {
    // Mask bits are taken low to high and packed together, so non-contiguous masks work too: word
    // 0xAB5 with mask 0x0F0 gives 0xB and width 4.
    uint32_t v = 0;
    unsigned n = 0;
    for (unsigned b = 0; b < 32; ++b)
        if (mask >> b & 1) v |= (word >> b & 1) << n++;
    *width = n;
    return v;
}

} // namespace

unsigned WidestMask(const uint32_t masks[4]) {
    unsigned widest = 0;
    for (int c = 0; c < 4; ++c) {
        unsigned w = 0;
        Field(0, masks[c], &w);
        widest = std::max(widest, w);
    }
    return widest;
}

BmpLayout BitFieldLayout(const std::vector<uint32_t>& words, uint32_t width, uint32_t height,
                         uint16_t bit_count, uint32_t header_size, const uint32_t masks[4]) {
    BmpLayout l;
    l.header_size = header_size;
    l.width = int32_t(width);
    l.height = int32_t(height);
    l.bit_count = bit_count;
    l.compression = 3;
    // A 40-byte header gets three masks, and BuildBmp writes them after the header.
    l.masks.assign(masks, masks + (header_size >= 56 ? 4 : 3));
    l.data = StorePixelWords(words, width, height, bit_count, false);
    return l;
}

std::vector<uint8_t> BitFieldSamples(const std::vector<uint32_t>& words, const uint32_t masks[4],
                                     unsigned out_bits, bool alpha) {
    std::vector<uint8_t> out;
    const double top = out_bits == 16 ? 65535 : 255;
    for (uint32_t word : words)
        for (int ch = 0; ch < (alpha ? 4 : 3); ++ch) {
            unsigned width = 0;
            const uint32_t v = Field(word, masks[ch], &width);
            // max is the channel's full value 2^width - 1, computed in double so that a 32-bit
            // mask does not overflow.
            const double max = std::ldexp(1.0, int(width)) - 1;
            // A zero mask gives 0 without a division. Any other mask scales v to the nearest
            // value: a 5-bit 16 at 8 bits gives 16 * 255 / 31 = 131.6, rounded to 132.
            const uint32_t s = width == 0 ? 0 : uint32_t(std::lround(v * top / max));
            if (out_bits == 16) {
                const uint16_t s16 = uint16_t(s);
                const auto* p = reinterpret_cast<const uint8_t*>(&s16);
                out.insert(out.end(), p, p + 2);
            } else {
                out.push_back(uint8_t(s));
            }
        }
    return out;
}

std::vector<uint8_t> EncodeRle8(const BmpPicture& pic, bool top_down) {
    std::vector<uint8_t> out;
    for (uint32_t y : RowOrder(pic, top_down)) {
        const std::vector<uint32_t> p = Row(pic, y);
        size_t x = 0;
        while (x < p.size()) {
            // Two or more equal pixels, up to 255 of them, become an encoded pair of count and
            // value.
            size_t run = 1;
            while (x + run < p.size() && run < 255 && p[x + run] == p[x]) ++run;
            if (run >= 2) {
                out.push_back(uint8_t(run));
                out.push_back(uint8_t(p[x]));
                x += run;
                continue;
            }
            // A stretch without repeats goes into an absolute run.
            size_t lit = 1;
            // An absolute run grows until the next two pixels are equal, where an encoded run can
            // start, or until it holds 255 pixels or meets the row's end. Row 5 5 5 1 2 3 3 gives
            // (3,5), then (1,1) (1,2), then (2,3).
            while (x + lit < p.size() && lit < 255 &&
                   !(x + lit + 1 < p.size() && p[x + lit] == p[x + lit + 1]))
                ++lit;
            // Absolute mode needs a count of 3 or more, because counts 0, 1 and 2 after a zero
            // byte are escapes, so one or two lone pixels become runs of 1.
            if (lit < 3) {
                for (size_t i = 0; i < lit; ++i) {
                    out.push_back(1);
                    out.push_back(uint8_t(p[x + i]));
                }
            } else {
                out.push_back(0);
                out.push_back(uint8_t(lit));
                for (size_t i = 0; i < lit; ++i) out.push_back(uint8_t(p[x + i]));
                if (lit & 1) out.push_back(0);
            }
            x += lit;
        }
        out.push_back(0);
        out.push_back(0); // end of line
    }
    out.push_back(0);
    out.push_back(1); // end of bitmap
    return out;
}

std::vector<uint8_t> EncodeRle4(const BmpPicture& pic, bool top_down) {
    std::vector<uint8_t> out;
    for (uint32_t y : RowOrder(pic, top_down)) {
        const std::vector<uint32_t> p = Row(pic, y);
        size_t x = 0;
        while (x < p.size()) {
            // An encoded run repeats a pair of pixels a, b, a, b, ...
            const uint32_t a = p[x] & 15;
            const uint32_t b = (x + 1 < p.size() ? p[x + 1] : p[x]) & 15;
            size_t run = 1;
            while (x + run < p.size() && run < 255 && (p[x + run] & 15) == (run % 2 ? b : a)) ++run;
            // b comes from the next pixel, so run is at least 2 whenever two pixels remain. A tail
            // of one or two pixels therefore always ends as an encoded run, and every absolute run
            // has 3 pixels or more. Pixels 1 2 1 2 1 give the pair 05 12.
            if (run >= 3 || x + run == p.size()) {
                out.push_back(uint8_t(run));
                out.push_back(uint8_t(a << 4 | b));
                x += run;
                continue;
            }
            size_t lit = std::min<size_t>(p.size() - x, 3);
            // The absolute run stops before a pixel that equals the one two places on, where an
            // alternating pair could begin, or at 254 pixels.
            while (x + lit < p.size() && lit < 254 &&
                   !(x + lit + 2 < p.size() && p[x + lit] == p[x + lit + 2]))
                ++lit;
            out.push_back(0);
            out.push_back(uint8_t(lit));
            std::vector<uint32_t> vals(p.begin() + long(x), p.begin() + long(x + lit));
            const size_t before = out.size();
            PackBits(out, vals, 4);
            // Packed nibbles are padded to an even byte count: 3 pixels take 2 bytes, and 5 pixels
            // take 3 bytes plus a zero.
            if ((out.size() - before) & 1) out.push_back(0);
            x += lit;
        }
        out.push_back(0);
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(1);
    return out;
}

std::vector<uint8_t> MakeBmp(const BmpPicture& pic, uint16_t bit_count,
                             const std::vector<uint32_t>& palette, bool top_down,
                             uint32_t header_size, uint32_t compression) {
    BmpLayout s;
    s.header_size = header_size;
    s.width = int32_t(pic.width);
    s.height = top_down ? -int32_t(pic.height) : int32_t(pic.height);
    s.bit_count = bit_count;
    s.compression = compression;
    s.palette = palette;
    // colors_used is set only for a palette shorter than 2^bit_count and a header that reaches the
    // field at 32-35, so 16 entries at 8 bits give 16.
    if (bit_count <= 8 && palette.size() < (1u << bit_count) && header_size >= 36)
        s.colors_used = uint32_t(palette.size());
    // Compression 1 and 2 take run-length streams, and any other value, 3 included, gets plain
    // stored rows.
    if (compression == 1)
        s.data = EncodeRle8(pic, top_down);
    else if (compression == 2)
        s.data = EncodeRle4(pic, top_down);
    else
        s.data = StoreRows(pic, bit_count, top_down);
    return BuildBmp(s);
}

BmpPicture PatternPicture(uint32_t width, uint32_t height, uint16_t bit_count, uint32_t seed) {
    BmpPicture pic{width, height, {}};
    uint32_t state = seed * 2654435761u + 12345;
    auto rnd = [&] {
        state = state * 1103515245u + 12345;
        return state >> 8;
    };
    // The value range depends on the bit count: 2^bits - 1 for palette indices, 0x7fff for 15-bit
    // words, and 0xffffff for RGB.
    const uint32_t mask = bit_count <= 8    ? (1u << bit_count) - 1
                          : bit_count == 16 ? 0x7fffu
                                            : 0xffffffu;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t v;
            if ((x / 5 + y) % 3 == 0)
                v = (y * 7 + x / 5) & mask; // runs of equal pixels
            else
                v = rnd() & mask; // a change at every pixel
            pic.pixels.push_back(v);
        }
    // Make sure the extremes of the range appear.
    if (!pic.pixels.empty()) {
        pic.pixels.front() = mask;
        pic.pixels.back() = 0;
    }
    return pic;
}

BmpPicture PhotoPicture(uint32_t width, uint32_t height) {
    BmpPicture pic{width, height, {}};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // Coordinates fall in [0, 1), and the max with 1 keeps a zero width or height from
            // dividing by zero.
            const double fx = double(x) / std::max<uint32_t>(width, 1);
            const double fy = double(y) / std::max<uint32_t>(height, 1);
            // d is the distance from the point (0.6, 0.4). Blue peaks at 255 there, and green's
            // swing is halved within 0.3 of that point.
            const double d = std::hypot(fx - 0.6, fy - 0.4);
            const int r = int(128 + 100 * std::sin(6.0 * fx + 2.0 * fy));
            const int g = int(128 + 90 * std::cos(5.0 * fy - 3.0 * fx) * (d < 0.3 ? 0.5 : 1.0));
            const int b = int(255 * std::exp(-4.0 * d * d));
            auto c = [](int v) { return uint32_t(std::clamp(v, 0, 255)); };
            pic.pixels.push_back(c(r) << 16 | c(g) << 8 | c(b));
        }
    return pic;
}

std::vector<uint32_t> TestPalette(unsigned n) {
    std::vector<uint32_t> pal;
    for (unsigned i = 0; i < n; ++i) {
        const uint32_t r = (i * 37 + 11) & 0xff, g = (i * 91 + 200) & 0xff, b = (255 - i) & 0xff;
        pal.push_back(r << 16 | g << 8 | b);
    }
    // For n of 2 or more, the first entry becomes black and the last white, overwriting the
    // computed values.
    if (n >= 2) {
        pal[0] = 0x000000;
        pal[n - 1] = 0xffffff;
    }
    return pal;
}

std::vector<uint8_t> ExpectedTiffRows(const BmpPicture& pic, uint16_t bit_count) {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < pic.height; ++y) {
        const std::vector<uint32_t> row = Row(pic, y);
        // Each row is packed on its own, so rows end on a byte boundary without BMP's 4-byte
        // padding.
        if (bit_count <= 8) {
            PackBits(out, row, bit_count);
        } else if (bit_count == 16) {
            std::vector<uint32_t> samples;
            for (uint32_t v : row) {
                samples.push_back(v >> 10 & 31);
                samples.push_back(v >> 5 & 31);
                samples.push_back(v & 31);
            }
            // Three 5-bit samples per pixel are packed across the row, so one pixel takes 15 bits,
            // padded to 2 bytes.
            PackBits(out, samples, 5);
        } else {
            for (uint32_t v : row) {
                out.push_back(uint8_t(v >> 16));
                out.push_back(uint8_t(v >> 8));
                out.push_back(uint8_t(v));
            }
        }
    }
    return out;
}

std::vector<uint8_t> ExpectedRgb(const BmpPicture& pic, uint16_t bit_count,
                                 const std::vector<uint32_t>& palette) {
    std::vector<uint8_t> out;
    for (uint32_t v : pic.pixels) {
        uint32_t rgb;
        // An index outside the palette maps to black.
        if (bit_count <= 8)
            rgb = v < palette.size() ? palette[v] : 0;
        else if (bit_count == 16)
            rgb = uint32_t(Scale5(v >> 10 & 31)) << 16 | uint32_t(Scale5(v >> 5 & 31)) << 8 |
                  Scale5(v & 31);
        else
            rgb = v;
        out.push_back(uint8_t(rgb >> 16));
        out.push_back(uint8_t(rgb >> 8));
        out.push_back(uint8_t(rgb));
    }
    return out;
}

TestBmp WriteTestBmp(const ScratchDir& dir, const std::string& name, const BmpPicture& pic,
                     uint16_t bits, bool top_down, uint32_t header_size, uint32_t compression) {
    TestBmp t;
    t.name = name;
    t.pic = pic;
    t.bits = bits;
    if (bits <= 8) t.palette = TestPalette(1u << bits);
    t.top_down = top_down;
    t.header_size = header_size;
    t.compression = compression;
    WriteBytes(dir.file(name), MakeBmp(pic, bits, t.palette, top_down, header_size, compression));
    return t;
}

} // namespace testsupport
