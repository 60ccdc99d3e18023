// In-process benchmarks: one page written through the library's public API
// into memory, for every scheme the converter offers, on both benchmark
// pictures; next to them the floors written with the compression libraries
// alone (zlib deflating the same strips at the same level, libjpeg encoding
// the same picture at the same quality and subsampling).  No file system and
// no BMP decoding are involved, so these figures isolate the codec work from
// the I/O that the side-by-side runs of scripts/bench include.
//
// Counters: bytes_per_second is uncompressed picture bytes per second;
// "ratio" is uncompressed bytes / bytes produced (whole file for the library).
#include <benchmark/benchmark.h>

#include <cstdio> // before jpeglib.h, which needs FILE
#include <jpeglib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pictures.h"
#include "tessera.h"

namespace {

constexpr uint32_t kWidth = 3000, kHeight = 2000;

struct Picture {
    const char* name;
    uint32_t w, h;
    int spp; // 3: RGB photo, 1: palette document
    std::vector<uint8_t> pixels;
    std::vector<uint16_t> cmap; // red, green, blue tables of 256 entries
    size_t scanline() const { return static_cast<size_t>(w) * spp; }
    const uint8_t* row(uint32_t y) const { return pixels.data() + y * scanline(); }
};

const Picture& photo() {
    static const Picture pic = [] {
        Picture p{"photo", kWidth, kHeight, 3, {}, {}};
        p.pixels.resize(p.scanline() * p.h);
        benchpics::PhotoRows rows(p.w, p.h);
        for (uint32_t y = 0; y < p.h; ++y) rows.row(y, p.pixels.data() + y * p.scanline());
        return p;
    }();
    return pic;
}

const Picture& document() {
    static const Picture pic = [] {
        Picture p{"document", kWidth, kHeight, 1, {}, std::vector<uint16_t>(3 * 256)};
        p.pixels.resize(p.scanline() * p.h);
        for (uint32_t y = 0; y < p.h; ++y)
            benchpics::document_row(p.w, p.h, y, p.pixels.data() + y * p.scanline());
        uint8_t pal[256][3];
        benchpics::document_palette(pal);
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 256; ++i)
                p.cmap[c * 256 + i] = static_cast<uint16_t>(pal[i][c] * 257);
        return p;
    }();
    return pic;
}

// A growing in-memory file behind the client procedures.
struct MemSink {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
};

tmsize_t sink_read(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<MemSink*>(h);
    if (s->pos >= s->bytes.size() || n <= 0) return 0;
    const size_t k = std::min<size_t>(static_cast<size_t>(n), s->bytes.size() - s->pos);
    std::memcpy(buf, s->bytes.data() + s->pos, k);
    s->pos += k;
    return static_cast<tmsize_t>(k);
}

tmsize_t sink_write(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<MemSink*>(h);
    if (n < 0) return -1;
    if (s->pos + n > s->bytes.size()) s->bytes.resize(s->pos + n);
    std::memcpy(s->bytes.data() + s->pos, buf, static_cast<size_t>(n));
    s->pos += n;
    return n;
}

uint64_t sink_seek(thandle_t h, uint64_t off, int whence) {
    auto* s = static_cast<MemSink*>(h);
    if (whence == SEEK_CUR)
        off += s->pos;
    else if (whence == SEEK_END)
        off += s->bytes.size();
    s->pos = off;
    return off;
}

int sink_close(thandle_t) { return 0; }
uint64_t sink_size(thandle_t h) { return static_cast<MemSink*>(h)->bytes.size(); }

struct Scheme {
    const char* name;
    uint16_t compression;
    uint16_t predictor;
};

const Scheme kSchemes[] = {
    {"none", COMPRESSION_NONE, 0},   {"packbits", COMPRESSION_PACKBITS, 0},
    {"lzw", COMPRESSION_LZW, 0},     {"lzw:2", COMPRESSION_LZW, 2},
    {"zip", COMPRESSION_DEFLATE, 0}, {"zip:2", COMPRESSION_DEFLATE, 2},
    {"jpeg", COMPRESSION_JPEG, 0},
};

// The converter's default rows per strip: strips of about 8192 bytes.
uint32_t default_rows(const Picture& p) {
    const uint32_t r = static_cast<uint32_t>(8192 / p.scanline());
    return r ? r : 1;
}

// Writes the picture as one page, the way the converter does (same tags in the
// same order, rows handed over top row first). Returns the file size, 0 on failure.
uint64_t write_page(const Picture& p, const Scheme& s, MemSink& sink) {
    sink.bytes.clear();
    sink.pos = 0;
    TIFFHandle* tif = TIFFClientOpen("bench.tif", "w", &sink, sink_read, sink_write, sink_seek,
                                     sink_close, sink_size, nullptr, nullptr);
    if (!tif) return 0;
    const bool jpeg = s.compression == COMPRESSION_JPEG;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.h);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 p.spp == 1 ? PHOTOMETRIC_PALETTE
                 : jpeg     ? PHOTOMETRIC_YCBCR
                            : PHOTOMETRIC_RGB);
    uint32_t rows = TIFFDefaultStripSize(tif, 0);
    if (jpeg) rows = (rows + 15) / 16 * 16; // YCbCr 2x2 needs whole MCU rows
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    if (p.spp == 1)
        TIFFSetField(tif, TIFFTAG_COLORMAP, p.cmap.data(), p.cmap.data() + 256,
                     p.cmap.data() + 512);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
    if (s.predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor);
    if (jpeg) {
        TIFFSetField(tif, TIFF_JPEGQUALITY, 75);
        TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    // Rows go through a scratch buffer, as the converter's row buffer: an
    // encoder may work in place on what it is handed.
    std::vector<uint8_t> row(p.scanline());
    bool ok = true;
    for (uint32_t y = 0; y < p.h && ok; ++y) {
        std::memcpy(row.data(), p.row(y), row.size());
        ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
    }
    ok = TIFFWriteDirectory(tif) && ok;
    TIFFCloseFile(tif);
    return ok ? sink.bytes.size() : 0;
}

void BM_Library(benchmark::State& state, const Picture* p, Scheme s) {
    MemSink sink;
    uint64_t size = 0;
    for (auto _ : state) {
        size = write_page(*p, s, sink);
        if (size == 0) {
            state.SkipWithError("the library failed to write the page");
            return;
        }
        benchmark::DoNotOptimize(sink.bytes.data());
    }
    const double raw = static_cast<double>(p->pixels.size());
    state.SetBytesProcessed(static_cast<int64_t>(raw) * state.iterations());
    state.counters["ratio"] = raw / static_cast<double>(size);
}

// zlib on its own: the same strips at the same (default) level, one stream a strip.
void BM_Zlib(benchmark::State& state, const Picture* p, int predictor) {
    const uint32_t rps = default_rows(*p);
    const size_t strip_max = p->scanline() * rps;
    std::vector<uint8_t> strip(strip_max);
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
        state.SkipWithError("deflateInit failed");
        return;
    }
    std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(strip_max)));
    uint64_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (uint32_t y0 = 0; y0 < p->h; y0 += rps) {
            const uint32_t n = std::min(rps, p->h - y0);
            const size_t len = n * p->scanline();
            std::memcpy(strip.data(), p->row(y0), len);
            if (predictor == 2) {
                for (uint32_t k = 0; k < n; ++k) {
                    uint8_t* r = strip.data() + k * p->scanline();
                    for (size_t i = p->scanline() - 1; i >= static_cast<size_t>(p->spp); --i)
                        r[i] -= r[i - p->spp];
                }
            }
            deflateReset(&zs);
            zs.next_in = strip.data();
            zs.avail_in = static_cast<uInt>(len);
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
                state.SkipWithError("deflate did not finish a strip");
                deflateEnd(&zs);
                return;
            }
            total += out.size() - zs.avail_out;
        }
        benchmark::DoNotOptimize(out.data());
    }
    deflateEnd(&zs);
    const double raw = static_cast<double>(p->pixels.size());
    state.SetBytesProcessed(static_cast<int64_t>(raw) * state.iterations());
    state.counters["ratio"] = raw / static_cast<double>(total);
}

// libjpeg on its own: the whole picture as one baseline stream, quality 75,
// YCbCr with 2x2 subsampling (the library's defaults for RGB input).
void BM_Libjpeg(benchmark::State& state, const Picture* p) {
    unsigned long size = 0;
    for (auto _ : state) {
        jpeg_compress_struct cinfo;
        jpeg_error_mgr jerr;
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_compress(&cinfo);
        unsigned char* mem = nullptr;
        size = 0;
        jpeg_mem_dest(&cinfo, &mem, &size);
        cinfo.image_width = p->w;
        cinfo.image_height = p->h;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 75, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW r = const_cast<JSAMPROW>(p->row(cinfo.next_scanline));
            jpeg_write_scanlines(&cinfo, &r, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        benchmark::DoNotOptimize(mem);
        std::free(mem);
    }
    const double raw = static_cast<double>(p->pixels.size());
    state.SetBytesProcessed(static_cast<int64_t>(raw) * state.iterations());
    state.counters["ratio"] = raw / static_cast<double>(size);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const Picture* pics[] = {&photo(), &document()};
    for (const Picture* p : pics) {
        for (const Scheme& s : kSchemes) {
            if (s.compression == COMPRESSION_JPEG && p->spp != 3)
                continue; // palette pages are refused
            const std::string suffix = std::string(p->name) + "/" + s.name;
            benchmark::RegisterBenchmark(("tessera/" + suffix).c_str(), BM_Library, p, s)
                ->Unit(benchmark::kMillisecond);
            if (s.compression == COMPRESSION_DEFLATE)
                benchmark::RegisterBenchmark(("zlib/" + suffix).c_str(), BM_Zlib, p, s.predictor)
                    ->Unit(benchmark::kMillisecond);
            if (s.compression == COMPRESSION_JPEG)
                benchmark::RegisterBenchmark(("libjpeg/" + suffix).c_str(), BM_Libjpeg, p)
                    ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
