// Reading benchmarks, one command per run (timed from outside by
// bench_measure), each printing a checksum of what it decoded so no run can
// skip work:
//
//   bench_read rows FILE [nomap]    every row through TIFFReadScanline (YCbCr
//                                   JPEG as RGB); nomap reads through the
//                                   read procedure instead of the mapping
//   bench_read strips FILE          every strip through TIFFReadEncodedStrip
//   bench_read strips-loop FILE N   the same N times in one process, each
//                                   from opening the file to closing it;
//                                   prints "first_ms F best_ms B" (the
//                                   in-process time, beside a JVM's warmed one)
//   bench_read zlib FILE            the Deflate floor: each strip's stored
//                                   bytes read from the file (one pread) and
//                                   inflated by zlib alone into a strip buffer
//   bench_read libjpeg FILE         the JPEG floor: each strip read the same
//                                   way and decoded by libjpeg alone (tables
//                                   from JPEGTables, RGB output, row by row)
//   bench_read bytes FILE           the I/O floor: the file's bytes read in
//                                   1 MiB pieces
//   bench_read rgba FILE T          the first page as 8-bit RGBA through
//                                   TIFFReadRGBAPage, decoded on T threads
//   bench_read rgba-loop FILE T N   the same N times in one process, each from
//                                   opening the file to closing it; prints
//                                   "first_ms F best_ms B"
//
// The floors take the strip offsets from the library (opening costs a few
// milliseconds, not counted apart); the work timed is theirs.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "tessera.h"

namespace {

uint64_t g_sum = 0;

void Account(const uint8_t* p, size_t n) {
    // Sparse, so the checksum costs nothing next to decoding.
    for (size_t i = 0; i < n; i += 61) g_sum += p[i];
}

struct Strips {
    std::vector<uint64_t> offsets, counts;
    uint32_t width = 0, length = 0, rps = 0;
    uint16_t spp = 1, photometric = 1;
    std::vector<uint8_t> tables;
    tmsize_t stripsize = 0;
};

bool LoadStrips(const char* path, Strips* s) {
    TIFFHandle* tif = TIFFOpen(path, "r");
    if (tif == nullptr) return false;
    uint64_t* off = nullptr;
    uint64_t* cnt = nullptr;
    TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &off);
    TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &cnt);
    const uint32_t n = TIFFNumberOfStrips(tif);
    s->offsets.assign(off, off + n);
    s->counts.assign(cnt, cnt + n);
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &s->width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &s->length);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &s->rps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &s->spp);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &s->photometric);
    uint32_t tlen = 0;
    void* tdata = nullptr;
    if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tlen, &tdata) && tdata != nullptr)
        s->tables.assign(static_cast<uint8_t*>(tdata), static_cast<uint8_t*>(tdata) + tlen);
    s->stripsize = TIFFStripSize(tif);
    TIFFCloseFile(tif);
    return true;
}

int Rows(const char* path, bool nomap) {
    TIFFHandle* tif = TIFFOpen(path, nomap ? "rm" : "r");
    if (tif == nullptr) return 1;
    uint16_t compression = 1, photometric = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    uint32_t length = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
    for (uint32_t r = 0; r < length; r++) {
        if (TIFFReadScanline(tif, row.data(), r, 0) != 1) return 1;
        Account(row.data(), row.size());
    }
    TIFFCloseFile(tif);
    return 0;
}

int WholeStrips(const char* path) {
    TIFFHandle* tif = TIFFOpen(path, "r");
    if (tif == nullptr) return 1;
    std::vector<uint8_t> buf(static_cast<size_t>(TIFFStripSize(tif)));
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); s++) {
        const tmsize_t n = TIFFReadEncodedStrip(tif, s, buf.data(), -1);
        if (n < 0) return 1;
        Account(buf.data(), size_t(n));
    }
    TIFFCloseFile(tif);
    return 0;
}

int Rgba(const char* path, int threads) {
    TIFFHandle* tif = TIFFOpen(path, "r");
    if (tif == nullptr) return 1;
    uint32_t width = 0, height = 0;
    if (!TIFFSetDecodeThreads(tif, threads) || !TIFFRGBAPageInfo(tif, 0, &width, &height, nullptr))
        return 1;
    const size_t size = size_t(width) * height * 4;
    // Pages the RGBA reader fills from end to end: no need to clear them.
    auto* rgba = static_cast<uint8_t*>(std::malloc(size));
    if (rgba == nullptr) return 1;
    const int ok = TIFFReadRGBAPage(tif, rgba, tmsize_t(size), 0);
    if (ok) Account(rgba, size);
    std::free(rgba);
    TIFFCloseFile(tif);
    return ok ? 0 : 1;
}

// Runs `once` n times, printing the first and the best in-process time.
template <typename F> int Loop(int n, F once) {
    double first = 0, best = 0;
    for (int i = 0; i < n; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        if (once() != 0) return 1;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        if (i == 0) first = best = ms;
        best = std::min(best, ms);
    }
    std::printf("first_ms %.3f best_ms %.3f\n", first, best);
    return 0;
}

int StripsLoop(const char* path, int n) {
    return Loop(n, [path] { return WholeStrips(path); });
}

bool ReadStrip(int fd, const Strips& s, uint32_t i, std::vector<uint8_t>* raw) {
    raw->resize(s.counts[i]);
    return pread(fd, raw->data(), raw->size(), off_t(s.offsets[i])) == ssize_t(raw->size());
}

int Zlib(const char* path) {
    Strips s;
    if (!LoadStrips(path, &s)) return 1;
    const int fd = open(path, O_RDONLY);
    std::vector<uint8_t> raw, out(size_t(s.stripsize));
    z_stream z{};
    inflateInit(&z);
    for (uint32_t i = 0; i < s.offsets.size(); i++) {
        if (!ReadStrip(fd, s, i, &raw)) return 1;
        inflateReset(&z);
        z.next_in = raw.data();
        z.avail_in = uInt(raw.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        const int r = inflate(&z, Z_FINISH);
        if (r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) return 1;
        Account(out.data(), out.size() - z.avail_out);
    }
    inflateEnd(&z);
    close(fd);
    return 0;
}

int Libjpeg(const char* path) {
    Strips s;
    if (!LoadStrips(path, &s)) return 1;
    const int fd = open(path, O_RDONLY);
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    if (!s.tables.empty()) {
        jpeg_mem_src(&d, s.tables.data(), static_cast<unsigned long>(s.tables.size()));
        jpeg_read_header(&d, FALSE);
    }
    std::vector<uint8_t> raw, row(size_t(s.width) * 3);
    for (uint32_t i = 0; i < s.offsets.size(); i++) {
        if (!ReadStrip(fd, s, i, &raw)) return 1;
        jpeg_mem_src(&d, raw.data(), static_cast<unsigned long>(raw.size()));
        jpeg_read_header(&d, TRUE);
        if (s.photometric == PHOTOMETRIC_YCBCR) {
            d.jpeg_color_space = JCS_YCbCr;
            d.out_color_space = JCS_RGB;
        } else {
            d.jpeg_color_space = JCS_UNKNOWN;
            d.out_color_space = JCS_UNKNOWN;
        }
        jpeg_start_decompress(&d);
        while (d.output_scanline < d.output_height) {
            JSAMPROW p = row.data();
            jpeg_read_scanlines(&d, &p, 1);
            Account(row.data(), row.size());
        }
        jpeg_finish_decompress(&d);
    }
    jpeg_destroy_decompress(&d);
    close(fd);
    return 0;
}

int Bytes(const char* path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return 1;
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) return 1;
        if (n == 0) break;
        Account(buf.data(), size_t(n));
    }
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_read rows|strips|zlib|libjpeg|bytes FILE [nomap]\n"
                             "       bench_read strips-loop FILE N\n"
                             "       bench_read rgba FILE THREADS\n"
                             "       bench_read rgba-loop FILE THREADS N\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char* path = argv[2];
    int status = 2;
    if (mode == "rows")
        status = Rows(path, argc > 3 && std::strcmp(argv[3], "nomap") == 0);
    else if (mode == "strips")
        status = WholeStrips(path);
    else if (mode == "strips-loop" && argc > 3)
        status = StripsLoop(path, std::atoi(argv[3]));
    else if (mode == "zlib")
        status = Zlib(path);
    else if (mode == "libjpeg")
        status = Libjpeg(path);
    else if (mode == "bytes")
        status = Bytes(path);
    else if (mode == "rgba" && argc > 3)
        status = Rgba(path, std::atoi(argv[3]));
    else if (mode == "rgba-loop" && argc > 4) {
        const int threads = std::atoi(argv[3]);
        status = Loop(std::atoi(argv[4]), [path, threads] { return Rgba(path, threads); });
    }
    std::printf("%llu\n", static_cast<unsigned long long>(g_sum));
    return status;
}
