// The Deflate floor: does what a BMP-to-TIFF Deflate conversion must do, with
// zlib alone and nothing else.  It reads the rows of an uncompressed 8- or
// 24-bit BMP top row first (one seek and one read per row), brings 24-bit
// pixels into R, G, B order, gathers rows into strips of the converter's
// default size (about 8192 bytes, at least one row), optionally applies
// horizontal differencing, and compresses each strip as its own zlib stream
// at the same level, written to the output with one write per strip.
//
//   bench_zlib_strips [-p PREDICTOR] [-l LEVEL] [-r ROWS] in.bmp out.bin
//
// Prints "compressed_bytes deflate_seconds strips" on standard output.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_zlib_strips [-p PREDICTOR] [-l LEVEL] [-r ROWS] in.bmp out.bin\n");
    return 2;
}

bool read_full(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool write_full(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int predictor = 1, level = Z_DEFAULT_COMPRESSION;
    long rows_req = 0;
    int opt;
    while ((opt = getopt(argc, argv, "p:l:r:")) != -1) {
        switch (opt) {
        case 'p': predictor = std::atoi(optarg); break;
        case 'l': level = std::atoi(optarg); break;
        case 'r': rows_req = std::atol(optarg); break;
        default: return usage();
        }
    }
    if (argc - optind != 2) return usage();
    const char* in_name = argv[optind];
    const char* out_name = argv[optind + 1];

    const int in = open(in_name, O_RDONLY);
    if (in < 0) {
        std::perror(in_name);
        return 1;
    }
    uint8_t hdr[54];
    if (!read_full(in, hdr, sizeof hdr) || hdr[0] != 'B' || hdr[1] != 'M') {
        std::fprintf(stderr, "%s: not a BMP file\n", in_name);
        return 1;
    }
    const uint32_t data_off = le32(hdr + 10);
    const int32_t width = static_cast<int32_t>(le32(hdr + 18));
    const int32_t sheight = static_cast<int32_t>(le32(hdr + 22));
    const int bits = hdr[28] | (hdr[29] << 8);
    const uint32_t compression = le32(hdr + 30);
    if (width <= 0 || sheight == 0 || (bits != 8 && bits != 24) || compression != 0) {
        std::fprintf(stderr, "%s: only uncompressed 8- and 24-bit BMP files\n", in_name);
        return 1;
    }
    const bool bottom_up = sheight > 0;
    const uint32_t height =
        bottom_up ? static_cast<uint32_t>(sheight) : 0u - static_cast<uint32_t>(sheight);
    const int spp = bits / 8;
    const size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
    const size_t scanline = static_cast<size_t>(width) * spp;
    uint32_t rps =
        rows_req > 0 ? static_cast<uint32_t>(rows_req) : static_cast<uint32_t>(8192 / scanline);
    if (rps == 0) rps = 1;
    if (rps > height) rps = height;

    const int out = open(out_name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) {
        std::perror(out_name);
        return 1;
    }

    z_stream zs{};
    if (deflateInit(&zs, level) != Z_OK) {
        std::fprintf(stderr, "deflateInit failed\n");
        return 1;
    }
    // The row buffer is a full stored row (with its padding), the strip holds
    // packed rows as TIFF wants them.
    std::vector<uint8_t> row(stride), strip(scanline * rps);
    std::vector<uint8_t> packed(deflateBound(&zs, static_cast<uLong>(strip.size())));
    uint64_t total = 0;
    uint32_t strips = 0;
    double deflate_s = 0;

    uint32_t in_strip = 0;
    for (uint32_t r = 0; r < height; ++r) {
        const uint32_t stored = bottom_up ? height - 1 - r : r;
        if (lseek(in, static_cast<off_t>(data_off + static_cast<uint64_t>(stored) * stride),
                  SEEK_SET) < 0 ||
            !read_full(in, row.data(), stride)) {
            std::fprintf(stderr, "%s: read error at row %u\n", in_name, r);
            return 1;
        }
        if (spp == 3)
            for (size_t x = 0; x < scanline; x += 3) std::swap(row[x], row[x + 2]);
        std::memcpy(strip.data() + in_strip * scanline, row.data(), scanline);
        ++in_strip;
        if (in_strip < rps && r + 1 < height) continue;

        const size_t len = in_strip * scanline;
        if (predictor == 2) {
            for (uint32_t k = 0; k < in_strip; ++k) {
                uint8_t* p = strip.data() + k * scanline;
                for (size_t i = scanline - 1; i >= static_cast<size_t>(spp); --i)
                    p[i] -= p[i - spp];
            }
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (deflateReset(&zs) != Z_OK) return 1;
        zs.next_in = strip.data();
        zs.avail_in = static_cast<uInt>(len);
        zs.next_out = packed.data();
        zs.avail_out = static_cast<uInt>(packed.size());
        if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
            std::fprintf(stderr, "deflate did not finish a strip\n");
            return 1;
        }
        deflate_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const size_t produced = packed.size() - zs.avail_out;
        if (!write_full(out, packed.data(), produced)) {
            std::perror(out_name);
            return 1;
        }
        total += produced;
        ++strips;
        in_strip = 0;
    }
    deflateEnd(&zs);
    close(in);
    if (close(out) != 0) {
        std::perror(out_name);
        return 1;
    }
    std::printf("%llu %.4f %u\n", static_cast<unsigned long long>(total), deflate_s, strips);
    return 0;
}
