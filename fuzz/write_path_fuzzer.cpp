// The library's write path driven by a script decoded from the fuzz input:
// the open mode, up to three pages, each with image tags from small menus
// (so most inputs describe a sensible image) followed by arbitrary tag
// settings, then a sequence of writes (scanlines, encoded and raw strips,
// encoded and raw tiles, whole tiles, flushes, checkpoints) into an in-memory
// client file, and the directory.
//
// Besides the sanitizers, the file is checked afterwards: when every call
// that writes a directory and the close reported success, the file must parse
// as a chain of at least as many directories as were written, each with strip (or
// tile) arrays of equal length whose bytes lie inside the file (a flush in the
// middle of a page writes its directory, so there may be more directories).
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "mem_file.h"
#include "tessera.h"
#include "tiff_inspect.h"

namespace {

using fuzzsupport::ByteReader;

// FUZZ_VERBOSE=1 traces the script as it runs.
#define TRACE(...)                                                                                 \
    do {                                                                                           \
        if (fuzzsupport::Verbose()) std::fprintf(stderr, __VA_ARGS__);                             \
    } while (0)

// Row, strip and tile buffers the harness is willing to pass: a caller hands
// over buffers of the sizes the image describes, so images whose strips or
// tiles are larger are still set up and written as directories, just without
// data.
constexpr uint64_t kMaxBuffer = 1u << 18;
// Image data one input may hand over in all, so an input stays quick to run
// (a strip moved after a checkpoint is copied again, for example).
constexpr uint64_t kDataBudget = 4u << 20;

const uint16_t kBits[] = {1, 2, 4, 8, 8, 8, 16, 16, 32, 64, 12, 0};
const uint16_t kSchemes[] = {COMPRESSION_NONE,     COMPRESSION_LZW,      COMPRESSION_ADOBE_DEFLATE,
                             COMPRESSION_DEFLATE,  COMPRESSION_PACKBITS, COMPRESSION_JPEG,
                             COMPRESSION_JPEG,     COMPRESSION_LZW,      COMPRESSION_CCITTFAX3,
                             COMPRESSION_CCITTFAX4};

template <size_t N> uint16_t Pick(ByteReader& in, const uint16_t (&menu)[N]) {
    return menu[in.U8() % N];
}

uint32_t Get32(TIFFHandle* tif, uint32_t tag) {
    uint32_t v = 0;
    TIFFGetFieldDefaulted(tif, tag, &v);
    return v;
}

unsigned Get16(TIFFHandle* tif, uint32_t tag) {
    uint16_t v = 0;
    TIFFGetFieldDefaulted(tif, tag, &v);
    return v;
}

// A strip, tile or row index: usually small, at most 2^16. Writing at index
// n needs strip table entries up to n, which is the caller's own cost.
uint32_t Index(ByteReader& in, uint32_t small) {
    return in.U8() < 220 ? in.Below(small) : in.Below(1u << 16);
}

// A number that is usually small but can be anything.
uint32_t Count(ByteReader& in, uint32_t small) {
    const uint8_t how = in.U8();
    if (how < 200) return in.Below(small);
    if (how < 240) return in.U16();
    return in.U32();
}

void SetImageTags(TIFFHandle* tif, ByteReader& in, bool tiled) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1 + Count(in, 96));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, Count(in, 96));
    const uint16_t bps = Pick(in, kBits);
    if (bps != 0) TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<int>(bps));
    const uint16_t spp = static_cast<uint16_t>(1 + in.U8() % 5);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(spp));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<int>(in.U8() % 8));
    const uint8_t planar = in.U8() % 3; // 0: left unset
    if (planar != 0) TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<int>(planar));
    const uint16_t scheme = Pick(in, kSchemes);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<int>(scheme));
    if (in.Flag()) TIFFSetField(tif, TIFFTAG_PREDICTOR, static_cast<int>(in.U8() % 4));
    if (scheme == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFF_JPEGQUALITY, static_cast<int>(in.U8() % 120));
        TIFFSetField(tif, TIFF_JPEGCOLORMODE, static_cast<int>(in.U8() % 2));
        if (in.Flag()) TIFFSetField(tif, TIFF_JPEGTABLESMODE, static_cast<int>(in.U8() % 4));
    } else if (scheme == COMPRESSION_ADOBE_DEFLATE || scheme == COMPRESSION_DEFLATE) {
        TIFFSetField(tif, TIFF_ZIPQUALITY, static_cast<int>(in.U8() % 12) - 1);
    } else if (scheme == COMPRESSION_CCITTFAX3 || scheme == COMPRESSION_CCITTFAX4) {
        if (scheme == COMPRESSION_CCITTFAX3)
            TIFFSetField(tif, TIFFTAG_T4OPTIONS, static_cast<uint32_t>(in.U8() % 8));
        TIFFSetField(tif, TIFF_FAXMODE, static_cast<int>(in.U8() % 16));
    }
    if (tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16 * (1 + Count(in, 8)));
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16 * (1 + Count(in, 8)));
    } else if (in.Flag()) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, Count(in, 40));
    }
}

// Arbitrary settings after the image tags: any of them may contradict what
// was set before.
void SetMoreTags(TIFFHandle* tif, ByteReader& in) {
    const unsigned n = in.U8() % 12;
    for (unsigned i = 0; i < n; ++i) {
        switch (in.U8() % 20) {
        case 0: TIFFSetField(tif, TIFFTAG_IMAGELENGTH, Count(in, 1000)); break;
        case 1: TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, Count(in, 1000)); break;
        case 2: TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<int>(in.U16())); break;
        case 3:
            // Few samples: with separate planes every band of rows written
            // needs an entry per sample, the caller's own cost again.
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(in.U8() % 20));
            break;
        case 4: TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, Count(in, 64)); break;
        case 5: TIFFSetField(tif, TIFFTAG_FILLORDER, static_cast<int>(in.U8() % 3)); break;
        case 6: {
            uint16_t extra[8];
            const uint16_t count = static_cast<uint16_t>(in.U8() % 9);
            for (uint16_t k = 0; k < count; ++k) extra[k] = static_cast<uint16_t>(in.U8() % 3);
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<int>(count), extra);
            break;
        }
        case 7: TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, static_cast<int>(in.U8() % 7)); break;
        case 8:
            TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, static_cast<int>(1 << (in.U8() % 4)),
                         static_cast<int>(1 << (in.U8() % 4)));
            break;
        case 9: {
            uint16_t bps = 8;
            TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
            if (bps > 16) break;
            std::vector<uint16_t> map(size_t{3} << bps);
            for (size_t k = 0; k < map.size(); ++k) map[k] = static_cast<uint16_t>(k * 257);
            const size_t n1 = size_t{1} << bps;
            TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n1, map.data() + 2 * n1);
            break;
        }
        case 10: TIFFSetField(tif, TIFFTAG_XRESOLUTION, in.U16() / 7.0); break;
        case 11: TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, static_cast<int>(in.U8() % 4)); break;
        case 12: {
            char text[40];
            const size_t len = in.U8() % sizeof text;
            in.Fill(reinterpret_cast<uint8_t*>(text), len, len);
            for (size_t k = 0; k < len; ++k)
                if (text[k] == 0) text[k] = 'x';
            text[len] = 0;
            TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, text);
            break;
        }
        case 13: TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<int>(in.U16())); break;
        case 14: TIFFSetField(tif, TIFFTAG_PREDICTOR, static_cast<int>(in.U16())); break;
        case 15: TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<int>(in.U8() % 4)); break;
        case 16: TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<int>(in.U8() % 10)); break;
        case 17: TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<int>(in.U8()), 3); break;
        case 18: TIFFUnsetField(tif, in.Flag() ? TIFFTAG_PLANARCONFIG : TIFFTAG_IMAGEWIDTH); break;
        default:
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16 * (1 + in.U8() % 8));
            TIFFSetField(tif, TIFFTAG_TILELENGTH, 16 * (1 + in.U8() % 8));
            break;
        }
    }
}

// Every refusal of a writer says why: a call that fails must have reported
// an error.
template <typename R> R Said(const char* what, R result, R failure, unsigned long errors_before) {
    if (result == failure && fuzzsupport::ErrorCount() == errors_before) {
        std::fprintf(stderr, "write_path: %s failed without a message\n", what);
        std::abort();
    }
    return result;
}
// (The count is taken before the call: argument order is unspecified.)
#define CHECKED(call, failure)                                                                     \
    [&] {                                                                                          \
        const unsigned long errors_before = fuzzsupport::ErrorCount();                             \
        const auto result = (call);                                                                \
        return Said(#call, result, decltype(result)(failure), errors_before);                      \
    }()

// A checkpoint writes the page as described so far, every strip or tile of
// it, since more data may follow; describing a page of billions of strips and
// asking for that is the caller's own cost, so the harness does not. The same
// holds for writing into a later plane of a separate-plane image: its strips
// come after all strips of the planes before it, so the strip table must
// reach that far.
bool ClaimIsSmall(TIFFHandle* tif) {
    const uint64_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    return n <= (1u << 20);
}

// One row of tiles of a very wide image needs an entry per tile and plane in
// any directory written for it, however little data comes; such an image is
// the caller's own cost, so the harness narrows it.
void KeepRowOfTilesSmall(TIFFHandle* tif) {
    if (!TIFFIsTiled(tif)) return;
    const uint64_t tw = Get32(tif, TIFFTAG_TILEWIDTH);
    const uint64_t across = tw ? (uint64_t{Get32(tif, TIFFTAG_IMAGEWIDTH)} + tw - 1) / tw : 0;
    if (across * std::max(1u, Get16(tif, TIFFTAG_SAMPLESPERPIXEL)) > (1u << 16))
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(tw * 16));
}

// A buffer for one call: the size asked for, filled from the input.
uint64_t g_data_given = 0;

uint8_t* Data(std::vector<uint8_t>& buf, ByteReader& in, uint64_t size) {
    g_data_given += size;
    buf.assign(size + 1, 0);
    in.Fill(buf.data(), size, in.U8());
    return buf.data();
}

void WriteData(TIFFHandle* tif, ByteReader& in, const testsupport::MemFile& file) {
    std::vector<uint8_t> buf;
    uint32_t next_row = 0;
    uint32_t next_strip = 0;
    const unsigned ops = in.U8() % 48;
    for (unsigned i = 0; i < ops; ++i) {
        TRACE("  (file %zu bytes)\n", file.bytes.size());
        if (g_data_given > kDataBudget) break;
        const uint64_t line = TIFFScanlineSize64(tif);
        const bool tiled = TIFFIsTiled(tif) != 0;
        const uint64_t chunk = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
        switch (in.U8() % 10) {
        case 0:
        case 1:
        case 2: { // scanlines, mostly in order
            if (line == 0 || line > kMaxBuffer) break;
            const uint32_t row = in.U8() < 220 ? next_row : Index(in, 200);
            const uint16_t sample = static_cast<uint16_t>(in.U8() < 200 ? 0 : in.U8() % 6);
            const unsigned rows = 1 + in.U8() % 16;
            if (sample > 0 && !ClaimIsSmall(tif)) break; // see ClaimIsSmall
            TRACE("scanlines %u.. x%u sample %u\n", row, rows, sample);
            for (unsigned r = 0; r < rows && g_data_given <= kDataBudget; ++r)
                if (CHECKED(TIFFWriteScanline(tif, Data(buf, in, line), row + r, sample), -1) != 1)
                    break;
            next_row = row + rows;
            break;
        }
        case 3:
        case 4: { // whole encoded strips
            if (tiled || chunk == 0 || chunk > kMaxBuffer) break;
            const uint32_t strip = in.U8() < 220 ? next_strip++ : Index(in, 20);
            const uint64_t cc = in.Flag() ? chunk : in.Below(static_cast<uint32_t>(chunk) + 2);
            TRACE("encoded strip %u, %llu bytes\n", strip, static_cast<unsigned long long>(cc));
            CHECKED(TIFFWriteEncodedStrip(tif, strip, Data(buf, in, cc), static_cast<tmsize_t>(cc)),
                    -1);
            break;
        }
        case 5: { // raw strips or tiles
            const uint32_t index = Index(in, 20);
            const uint32_t cc = in.U8();
            TRACE("raw %s %u, %u bytes\n", tiled ? "tile" : "strip", index, cc);
            if (tiled)
                CHECKED(TIFFWriteRawTile(tif, index, Data(buf, in, cc), cc), -1);
            else
                CHECKED(TIFFWriteRawStrip(tif, index, Data(buf, in, cc), cc), -1);
            break;
        }
        case 6: { // encoded tiles by index or by position
            if (!tiled || chunk == 0 || chunk > kMaxBuffer) break;
            uint8_t* data = Data(buf, in, chunk);
            if (in.Flag()) {
                const uint32_t tile = Index(in, 20);
                TRACE("encoded tile %u\n", tile);
                CHECKED(TIFFWriteEncodedTile(tif, tile, data, in.Flag() ? -1 : in.Below(5000)), -1);
            } else {
                const uint32_t x = Index(in, 300), y = Index(in, 300);
                TRACE("tile at %u,%u\n", x, y);
                if (!ClaimIsSmall(tif)) break; // a later plane: see ClaimIsSmall
                CHECKED(TIFFWriteTile(tif, data, x, y, 0, static_cast<uint16_t>(in.U8() % 5)), -1);
            }
            break;
        }
        case 7:
            TRACE("flush image data\n");
            TIFFFlushImageData(tif);
            break;
        case 8:
            if (in.U8() < 40 && ClaimIsSmall(tif)) {
                TRACE("checkpoint\n");
                TIFFCheckpointDirectory(tif);
            }
            break;
        default:
            if (in.U8() < 20) {
                TRACE("flush file\n");
                TIFFFlushFile(tif);
            }
            break;
        }
    }
}

[[noreturn]] void Fail(const char* what, uint64_t a, uint64_t b) {
    std::fprintf(stderr, "write_path: %s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
                 static_cast<unsigned long long>(b));
    std::abort();
}

// The file the library said it wrote must be one a reader can walk.
void CheckFile(const std::vector<uint8_t>& bytes, size_t pages) {
    const testsupport::TiffFile tf = testsupport::ParseTiff(bytes);
    if (!tf.ok()) {
        std::fprintf(stderr, "write_path: %s\n", tf.error.c_str());
        Fail("the file does not parse", bytes.size(), pages);
    }
    // A flush in the middle of a page finishes it too, so there may be more.
    if (tf.ifds.size() < pages)
        Fail("directories in the file, pages written", tf.ifds.size(), pages);
    for (const testsupport::TiffIfd& ifd : tf.ifds) {
        const bool tiled = ifd.find(TIFFTAG_TILEOFFSETS) != nullptr;
        const testsupport::TiffEntry* off =
            ifd.find(tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS);
        const testsupport::TiffEntry* cnt =
            ifd.find(tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS);
        if ((off == nullptr) != (cnt == nullptr)) Fail("offsets without byte counts", 0, 0);
        if (off == nullptr) continue;
        if (off->values.size() != cnt->values.size())
            Fail("offsets and byte counts differ in number", off->values.size(),
                 cnt->values.size());
        for (size_t k = 0; k < off->values.size(); ++k) {
            const uint64_t o = off->values[k], c = cnt->values[k];
            if (c != 0 && (o > bytes.size() || c > bytes.size() - o))
                Fail("strip bytes outside the file", o, c);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::QuietReporters();
    g_data_given = 0;
    ByteReader in(data, size);
    const uint8_t flags = in.U8();
    char mode[8] = "w";
    size_t m = 1;
    if (flags & 1) mode[m++] = 'b';
    if (flags & 2) mode[m++] = '8';
    if (flags & 4) mode[m++] = 'L';
    testsupport::MemFile file;
    TIFFHandle* tif = testsupport::MemOpen(&file, mode, "fuzz.tif");
    if (tif == nullptr) return 0;

    bool all_ok = true;
    size_t pages_written = 0;
    const unsigned pages = 1 + in.U8() % 3;
    for (unsigned p = 0; p < pages; ++p) {
        const bool tiled = (in.U8() & 1) != 0;
        SetImageTags(tif, in, tiled);
        TRACE("page %u%s: %ux%u, %u bits x %u, scheme %u, planar %u\n", p, tiled ? " (tiled)" : "",
              Get32(tif, TIFFTAG_IMAGEWIDTH), Get32(tif, TIFFTAG_IMAGELENGTH),
              Get16(tif, TIFFTAG_BITSPERSAMPLE), Get16(tif, TIFFTAG_SAMPLESPERPIXEL),
              Get16(tif, TIFFTAG_COMPRESSION), Get16(tif, TIFFTAG_PLANARCONFIG));
        SetMoreTags(tif, in);
        KeepRowOfTilesSmall(tif);
        TRACE("  then %ux%u, %u bits x %u, scheme %u, planar %u, photometric %u, tiles %ux%u, "
              "rows per strip %u\n",
              Get32(tif, TIFFTAG_IMAGEWIDTH), Get32(tif, TIFFTAG_IMAGELENGTH),
              Get16(tif, TIFFTAG_BITSPERSAMPLE), Get16(tif, TIFFTAG_SAMPLESPERPIXEL),
              Get16(tif, TIFFTAG_COMPRESSION), Get16(tif, TIFFTAG_PLANARCONFIG),
              Get16(tif, TIFFTAG_PHOTOMETRIC), Get32(tif, TIFFTAG_TILEWIDTH),
              Get32(tif, TIFFTAG_TILELENGTH), Get32(tif, TIFFTAG_ROWSPERSTRIP));
        WriteData(tif, in, file);
        const uint8_t how = in.U8();
        int ok;
        if (how < 16 && ClaimIsSmall(tif)) {
            TRACE("checkpoint and write directory\n");
            ok = CHECKED(TIFFCheckpointDirectory(tif), 0);
            TRACE("  (file %zu bytes)\n", file.bytes.size());
            ok = ok && CHECKED(TIFFWriteDirectory(tif), 0);
        } else if (how < 24 && pages_written > 0) {
            TRACE("rewrite directory\n");
            ok = TIFFRewriteDirectory(tif);
        } else {
            TRACE("write directory\n");
            ok = CHECKED(TIFFWriteDirectory(tif), 0);
        }
        if (ok)
            ++pages_written;
        else
            all_ok = false;
    }
    all_ok = TIFFFlushFile(tif) && all_ok;
    TIFFCloseFile(tif);
    if (fuzzsupport::Verbose())
        std::fprintf(stderr, "mode %s: %zu of %u pages written, %zu bytes, %s\n", mode,
                     pages_written, pages, file.bytes.size(),
                     all_ok ? "all calls succeeded" : "some failed");
    if (const char* out = std::getenv("FUZZ_OUT")) { // keep the file for inspection
        if (FILE* f = std::fopen(out, "wb")) {
            std::fwrite(file.bytes.data(), 1, file.bytes.size(), f);
            std::fclose(f);
        }
    }
    if (all_ok) CheckFile(file.bytes, pages_written);
    return 0;
}
