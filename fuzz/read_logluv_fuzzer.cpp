// Reading a file from memory: SGILog (LogL and LogLuv) and SGILog24 strips
// and tiles, decoded every way the library offers.  The shared harness reads
// them as floats (the default data format) and through the RGBA reader (which
// asks for 8-bit data); a second pass here reads rows and whole strips or
// tiles with SGILOGDATAFMT_8BIT set, so both formats meet every read path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "mem_file.h"
#include "read_harness.h"
#include "tessera.h"

namespace {

constexpr uint64_t kMaxBuffer = 4u << 20;
constexpr uint32_t kMaxRows = 4096;
constexpr int kMaxPages = 8;

void ReadEightBit(TIFFHandle* tif) {
    if (TIFFSetField(tif, TIFF_SGILOGDATAFMT, SGILOGDATAFMT_8BIT) != 1) return;
    std::vector<uint8_t> buf;
    if (TIFFIsTiled(tif)) {
        const tmsize_t size = TIFFTileSize(tif);
        if (size <= 0 || uint64_t(size) > kMaxBuffer) return;
        buf.resize(size_t(size));
        const uint32_t n = std::min<uint32_t>(TIFFNumberOfTiles(tif), 64);
        for (uint32_t t = 0; t < n; t++) TIFFReadEncodedTile(tif, t, buf.data(), -1);
        return;
    }
    const tmsize_t line = TIFFScanlineSize(tif);
    uint32_t length = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    if (line > 0 && uint64_t(line) <= kMaxBuffer) {
        buf.resize(size_t(line));
        // Every other row, so the decoder skips rows too.
        for (uint32_t r = 0; r < std::min(length, kMaxRows); r += 2)
            if (TIFFReadScanline(tif, buf.data(), r, 0) < 0) break;
    }
    const tmsize_t size = TIFFStripSize(tif);
    if (size <= 0 || uint64_t(size) > kMaxBuffer) return;
    buf.resize(size_t(size));
    const uint32_t n = std::min<uint32_t>(TIFFNumberOfStrips(tif), 64);
    for (uint32_t s = 0; s < n; s++) TIFFReadEncodedStrip(tif, s, buf.data(), -1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::ReadEveryImage(data, size, {34676, 34677});

    testsupport::MemFile f;
    f.bytes.assign(data, data + size);
    TIFFHandle* tif = testsupport::MemOpen(&f, "r", "fuzz.tif");
    if (tif == nullptr) return 0;
    int pages = 0;
    do {
        uint16_t scheme = 1;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &scheme);
        if (scheme == 34676 || scheme == 34677) ReadEightBit(tif);
    } while (++pages < kMaxPages && TIFFReadDirectory(tif) == 1);
    TIFFCloseFile(tif);
    return 0;
}
