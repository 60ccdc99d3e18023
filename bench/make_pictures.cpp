// Writes the benchmark pictures as BMP files (and the photo also as a binary
// PPM holding the same pixels, the input of a stand-alone JPEG encoder).
//
//   bench_make_pictures photo WIDTH HEIGHT out.bmp [out.ppm]
//   bench_make_pictures document WIDTH HEIGHT out.bmp
//   bench_make_pictures textpage WIDTH HEIGHT out.bmp   (1 bit, index 0 white)
//
// BMP files are written bottom-up with a 40-byte information header, the way
// most programs store them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pictures.h"

namespace {

// Fields of a BMP are little-endian, so the low byte goes first: 0x0B13 is pushed as 0x13, then
// 0x0B.
void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Two little-endian halves, low half first, give the four bytes least significant first.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

// Builds the 14-byte file header and the 40-byte information header only; callers append the
// colour table (colours entries of 4 bytes each) and then the pixel rows. The pixel offset counts
// that table: 8 bits with 256 colours gives 14 + 40 + 1024 = 1078.
std::vector<uint8_t> bmp_headers(uint32_t w, uint32_t h, int bits, uint32_t colours,
                                 uint32_t data_size) {
    const uint32_t off = 14 + 40 + colours * 4;
    std::vector<uint8_t> b;
    b.push_back('B');
    b.push_back('M');
    // The whole file size is the pixel offset plus the pixel data.
    put32(b, off + data_size);
    put32(b, 0);
    put32(b, off);
    put32(b, 40);
    put32(b, w);
    put32(b, h); // positive: bottom-up
    put16(b, 1);
    put16(b, static_cast<uint32_t>(bits));
    put32(b, 0); // no compression
    put32(b, data_size);
    // Resolution in pixels per metre for both axes; 2835 is about 72 dpi.
    put32(b, 2835);
    put32(b, 2835);
    // Colours used; the following zero marks every colour as important.
    put32(b, colours);
    put32(b, 0);
    return b;
}

bool write_all(FILE* f, const void* p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

// Returns 1 so callers can hand the result straight back as the exit status.
int fail(const std::string& what) {
    std::fprintf(stderr, "bench_make_pictures: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

int make_photo(uint32_t w, uint32_t h, const char* bmp_name, const char* ppm_name) {
    // Rows are padded to a multiple of 4 bytes: w = 3001 gives 9003 bytes, rounded up to 9004.
    const uint32_t stride = (w * 3 + 3) & ~3u;
    FILE* bmp = std::fopen(bmp_name, "wb");
    if (!bmp) return fail(bmp_name);
    FILE* ppm = nullptr;
    long ppm_header = 0;
    if (ppm_name) {
        ppm = std::fopen(ppm_name, "wb");
        if (!ppm) return fail(ppm_name);
        // fprintf returns the number of characters it wrote, which is the header length, so row y
        // of the top-down PPM starts at ppm_header + y * w * 3.
        ppm_header = std::fprintf(ppm, "P6\n%u %u\n255\n", w, h);
    }
    const auto hdr = bmp_headers(w, h, 24, 0, stride * h);
    if (!write_all(bmp, hdr.data(), hdr.size())) return fail(bmp_name);

    benchpics::PhotoRows rows(w, h);
    std::vector<uint8_t> rgb(w * 3), bgr(stride, 0);
    // Stored order of a bottom-up BMP: last picture row first.
    for (uint32_t s = 0; s < h; ++s) {
        const uint32_t y = h - 1 - s;
        rows.row(y, rgb.data());
        for (uint32_t x = 0; x < w; ++x) {
            // BMP pixels are stored blue, green, red, so the R and B bytes swap.
            bgr[3 * x + 0] = rgb[3 * x + 2];
            bgr[3 * x + 1] = rgb[3 * x + 1];
            bgr[3 * x + 2] = rgb[3 * x + 0];
        }
        // The padding bytes of bgr are never written after construction, so they stay zero.
        if (!write_all(bmp, bgr.data(), stride)) return fail(bmp_name);
        if (ppm) {
            // Rows arrive bottom-up but the PPM is top-down, so each row is placed with a seek.
            // The cast to off_t comes before the multiply, so the offset is computed in off_t
            // rather than 32-bit arithmetic.
            if (fseeko(ppm, ppm_header + static_cast<off_t>(y) * w * 3, SEEK_SET) != 0 ||
                !write_all(ppm, rgb.data(), rgb.size()))
                return fail(ppm_name);
        }
    }
    if (std::fclose(bmp) != 0) return fail(bmp_name);
    if (ppm && std::fclose(ppm) != 0) return fail(ppm_name);
    return 0;
}

int make_document(uint32_t w, uint32_t h, const char* bmp_name) {
    // One byte per pixel, padded to 4 bytes: w = 3001 gives a stride of 3004.
    const uint32_t stride = (w + 3) & ~3u;
    FILE* bmp = std::fopen(bmp_name, "wb");
    if (!bmp) return fail(bmp_name);
    auto hdr = bmp_headers(w, h, 8, 256, stride * h);
    uint8_t pal[256][3];
    benchpics::document_palette(pal);
    for (int i = 0; i < 256; ++i) {
        // Each colour table entry is blue, green, red, then a reserved zero byte.
        hdr.push_back(pal[i][2]);
        hdr.push_back(pal[i][1]);
        hdr.push_back(pal[i][0]);
        hdr.push_back(0);
    }
    if (!write_all(bmp, hdr.data(), hdr.size())) return fail(bmp_name);
    std::vector<uint8_t> row(stride, 0);
    for (uint32_t s = 0; s < h; ++s) {
        // document_row fills only w bytes, so the padding bytes at the end of row keep the zeros
        // from construction.
        benchpics::document_row(w, h, h - 1 - s, row.data());
        if (!write_all(bmp, row.data(), stride)) return fail(bmp_name);
    }
    if (std::fclose(bmp) != 0) return fail(bmp_name);
    return 0;
}

int make_textpage(uint32_t w, uint32_t h, const char* bmp_name) {
    // One bit per pixel, rounded up to whole 32-bit words: w = 2480 gives (2480 + 31) / 32 = 78
    // words, which is 312 bytes.
    const uint32_t stride = (w + 31) / 32 * 4;
    FILE* bmp = std::fopen(bmp_name, "wb");
    if (!bmp) return fail(bmp_name);
    auto hdr = bmp_headers(w, h, 1, 2, stride * h);
    for (uint8_t v : {255, 255, 255, 0, 0, 0, 0, 0}) hdr.push_back(v); // white, black
    if (!write_all(bmp, hdr.data(), hdr.size())) return fail(bmp_name);
    std::vector<uint8_t> px(w), row(stride);
    for (uint32_t s = 0; s < h; ++s) {
        benchpics::textpage_row(w, h, h - 1 - s, px.data());
        // Bits are only ever ORed in, so each row must start cleared.
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t x = 0; x < w; ++x)
            if (px[x]) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        if (!write_all(bmp, row.data(), stride)) return fail(bmp_name);
    }
    if (std::fclose(bmp) != 0) return fail(bmp_name);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: bench_make_pictures photo WIDTH HEIGHT out.bmp [out.ppm]\n"
                         "       bench_make_pictures document WIDTH HEIGHT out.bmp\n"
                         "       bench_make_pictures textpage WIDTH HEIGHT out.bmp\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) return usage();
    const std::string kind = argv[1];
    const long w = std::strtol(argv[2], nullptr, 10), h = std::strtol(argv[3], nullptr, 10);
    // Keep rows and the whole data size within the BMP's 32-bit fields.
    if (w <= 0 || h <= 0 || w > 100000 || h > 100000 || static_cast<double>(w) * h * 3 > 4.0e9)
        return usage();
    if (kind == "photo")
        return make_photo(static_cast<uint32_t>(w), static_cast<uint32_t>(h), argv[4],
                          argc > 5 ? argv[5] : nullptr);
    // Only photo takes the extra PPM argument; the other kinds require exactly five arguments.
    if (kind == "document" && argc == 5)
        return make_document(static_cast<uint32_t>(w), static_cast<uint32_t>(h), argv[4]);
    if (kind == "textpage" && argc == 5)
        return make_textpage(static_cast<uint32_t>(w), static_cast<uint32_t>(h), argv[4]);
    return usage();
}
