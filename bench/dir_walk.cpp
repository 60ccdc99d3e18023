// Directory walking speed: a file of many small pages, opened and walked to
// its last page with TIFFReadDirectory, and TIFFSetDirectory to the last page
// repeated, both on a fresh handle (the chain walked from the header) and on
// one handle (the chain known from an earlier walk).
//
// Usage: bench_dir_walk <file> [pages] [repeats]
//   Writes <file> with the library first when it does not exist (pages small
//   8-bit pages, default 1000), then prints one line per measurement:
//   "<name> <best milliseconds> <runs>".
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tessera.h"

namespace {

bool WriteFile(const char* path, int pages) {
    TIFFHandle* tif = TIFFOpen(path, "w");
    if (tif == nullptr) return false;
    std::vector<uint8_t> row(16);
    for (int p = 0; p < pages; p++) {
        bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16u) &&
                  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8u) &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
                  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
                  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS) &&
                  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4u) &&
                  TIFFSetField(tif, TIFFTAG_SOFTWARE, "bench_dir_walk") &&
                  TIFFSetField(tif, TIFFTAG_PAGENUMBER, p, pages);
        for (uint32_t y = 0; ok && y < 8; y++) {
            for (size_t i = 0; i < row.size(); i++) row[i] = static_cast<uint8_t>(i + y + p);
            ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
        }
        if (!ok || TIFFWriteDirectory(tif) != 1) {
            TIFFCloseFile(tif);
            return false;
        }
    }
    TIFFCloseFile(tif);
    return true;
}

template <typename F> double BestMs(int runs, F&& f) {
    double best = 1e300;
    for (int r = 0; r < runs; r++) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file> [pages] [repeats]\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    const int pages = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 1000;
    struct stat st;
    if (stat(path, &st) != 0 && !WriteFile(path, pages)) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    const uint16_t last = static_cast<uint16_t>(pages - 1);
    int failures = 0;

    // Open, then every page in turn to the last.
    const double walk = BestMs(10, [&] {
        TIFFHandle* tif = TIFFOpen(path, "r");
        if (tif == nullptr) {
            failures++;
            return;
        }
        int n = 1;
        while (TIFFReadDirectory(tif)) n++;
        if (n != pages) failures++;
        TIFFCloseFile(tif);
    });
    // Open, then straight to the last page (the chain walked from the header).
    const double open_set = BestMs(10, [&] {
        TIFFHandle* tif = TIFFOpen(path, "r");
        if (tif == nullptr || !TIFFSetDirectory(tif, last)) failures++;
        if (tif) TIFFCloseFile(tif);
    });
    // One handle: the last page made current again and again, coming from the first.
    TIFFHandle* tif = TIFFOpen(path, "r");
    double repeated = 0;
    if (tif != nullptr) {
        TIFFSetDirectory(tif, last);
        repeated = BestMs(3,
                          [&] {
                              for (int i = 0; i < repeats; i++) {
                                  if (!TIFFSetDirectory(tif, 0) || !TIFFSetDirectory(tif, last))
                                      failures++;
                              }
                          }) /
                   repeats;
        TIFFCloseFile(tif);
    }
    std::printf("walk_to_last %.4f 10\n", walk);
    std::printf("open_set_last %.4f 10\n", open_set);
    std::printf("set_first_then_last %.5f %d\n", repeated, repeats);
    if (failures) std::fprintf(stderr, "%d failures\n", failures);
    return failures ? 1 : 0;
}
