// Codec traits: what the thread pools and the RGBA reader ask of a codec.
// Each built-in scheme keeps its choice of worker threads and its bound on
// decoded bytes per stored byte; a codec registered at run time, even at a
// built-in scheme's number and borrowing a built-in codec's hooks, codes on
// the caller's thread and is held to the default bound.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

enum class Rgba { None, YCbCr, Log, LogRefused };

struct SchemeTraits {
    const char* name;
    uint16_t scheme;
    bool decode_threads;
    bool encode_threads;
    uint32_t max_expansion;
    Rgba rgba = Rgba::None;
};

const SchemeTraits kSchemes[] = {
    {"none", COMPRESSION_NONE, true, false, 4096},
    {"LZW", COMPRESSION_LZW, true, true, 4096},
    {"PackBits", COMPRESSION_PACKBITS, true, false, 4096},
    {"ThunderScan", COMPRESSION_THUNDERSCAN, false, false, 4096},
    {"NeXT", COMPRESSION_NEXT, false, false, 0},
    {"JPEG", COMPRESSION_JPEG, true, true, 4096, Rgba::YCbCr},
    {"old-style JPEG", COMPRESSION_OJPEG, false, false, 4096, Rgba::YCbCr},
    {"CCITT RLE", COMPRESSION_CCITTRLE, true, false, 4096},
    {"CCITT RLE/W", COMPRESSION_CCITTRLEW, true, false, 4096},
    {"CCITT Group 3", COMPRESSION_CCITTFAX3, true, false, 4096},
    {"CCITT Group 4", COMPRESSION_CCITTFAX4, true, false, 4096},
#ifdef TESSERA_HAVE_JBIG
    {"JBIG", COMPRESSION_JBIG, false, false, 0},
#else
    {"JBIG not built", COMPRESSION_JBIG, false, false, 4096},
#endif
    {"Deflate", COMPRESSION_DEFLATE, true, true, 4096},
    {"AdobeDeflate", COMPRESSION_ADOBE_DEFLATE, true, true, 4096},
    {"PixarLog not built", COMPRESSION_PIXARLOG, false, false, 4096},
    {"SGILog", COMPRESSION_SGILOG, false, false, 4096, Rgba::Log},
    {"SGILog24", COMPRESSION_SGILOG24, false, false, 4096, Rgba::LogRefused},
    {"LZMA not built", COMPRESSION_LZMA, false, false, 4096},
#ifdef TESSERA_HAVE_ZSTD
    {"Zstandard", COMPRESSION_ZSTD, true, true, 32768},
#else
    {"Zstandard not built", COMPRESSION_ZSTD, false, false, 4096},
#endif
    {"unknown", 40000, false, false, 4096},
};

// Unregisters on scope exit so a failing test leaves the process-wide list
// as it found it.
struct Registration {
    TIFFCodecEntry* entry;
    Registration(uint16_t scheme, const char* name, TIFFInitMethod init)
        : entry(TIFFRegisterCODEC(scheme, name, init)) {}
    ~Registration() {
        if (entry != nullptr) TIFFUnRegisterCODEC(entry);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
};

// A codec registered at run time: dump mode's hooks, each coding call noted
// with the thread it ran on.
std::thread::id g_caller;
std::atomic<int> g_calls{0};
std::atomic<int> g_elsewhere{0};
TIFFCodeMethod g_encode = nullptr;
TIFFCodeMethod g_decode = nullptr;

void Note() {
    g_calls++;
    if (std::this_thread::get_id() != g_caller) g_elsewhere++;
}

int NotedEncode(TIFFHandle* tif, uint8_t* buf, tmsize_t n, uint16_t sample) {
    Note();
    return g_encode(tif, buf, n, sample);
}

int NotedDecode(TIFFHandle* tif, uint8_t* buf, tmsize_t n, uint16_t sample) {
    Note();
    return g_decode(tif, buf, n, sample);
}

int NotedInit(TIFFHandle* tif, int scheme) {
    if (!TIFFInitDumpMode(tif, scheme)) return 0;
    g_encode = tif->tif_encoderow;
    g_decode = tif->tif_decoderow;
    tif->tif_encoderow = tif->tif_encodestrip = tif->tif_encodetile = NotedEncode;
    tif->tif_decoderow = tif->tif_decodestrip = tif->tif_decodetile = NotedDecode;
    return 1;
}

void ResetNotes() {
    g_caller = std::this_thread::get_id();
    g_calls = 0;
    g_elsewhere = 0;
}

uint8_t Pixel(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 3 + y * 7); }

// A page of 8-bit gray or RGB samples in strips of `rows` rows, or in square
// tiles of side `tile`.
bool SetPage(TIFFHandle* tif, uint32_t width, uint32_t length, uint16_t samples,
             uint16_t compression, uint32_t rows, uint32_t tile = 0) {
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
           TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length) &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                        samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, compression) &&
           (tile != 0 ? TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile) &&
                            TIFFSetField(tif, TIFFTAG_TILELENGTH, tile)
                      : TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows));
}

} // namespace

TEST(CodecTraits, EachSchemeKeepsItsThreadsAndBound) {
    for (const SchemeTraits& s : kSchemes) {
        SCOPED_TRACE(s.name);
        MemFile f;
        ReportCapture quiet;
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_NE(tif, nullptr);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, s.scheme), 1);
        const TIFFCodecTraits* t = tif->tif_traits;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->decode_threads, s.decode_threads);
        EXPECT_EQ(t->encode_threads, s.encode_threads);
        EXPECT_EQ(t->max_expansion, s.max_expansion);
        EXPECT_EQ(t->rgba_ycbcr, s.rgba == Rgba::YCbCr);
        EXPECT_EQ(t->rgba_log, s.rgba == Rgba::Log || s.rgba == Rgba::LogRefused);
        EXPECT_STREQ(t->rgba_log_refusal, s.rgba == Rgba::LogRefused
                                              ? "Compression 34677 (SGILog24) cannot be decoded"
                                              : nullptr);
        // The hooks a generic module calls together are filled together.
        EXPECT_EQ(t->take_tally == nullptr, t->add_tally == nullptr);
        const bool converts =
            s.rgba == Rgba::YCbCr || s.rgba == Rgba::Log || s.rgba == Rgba::LogRefused;
        EXPECT_EQ(t->rgba_to_8bit != nullptr, converts);
        EXPECT_EQ(t->rgba_restore != nullptr, converts);
        EXPECT_EQ(t->rgba_ycbcr_separate != nullptr, s.rgba == Rgba::YCbCr);
        TIFFCloseFile(tif);
    }
}

// Registered at the number of a scheme whose built-in codec codes on worker
// threads, the codec's every row is still encoded and decoded on the
// caller's thread, with as many threads as there are given.
TEST(CodecTraits, RegisteredCodecCodesOnTheCallersThread) {
    Registration reg(COMPRESSION_ZSTD, "Noted", NotedInit);
    ASSERT_NE(reg.entry, nullptr);
    const uint32_t width = 64, length = 40;
    MemFile f;
    ResetNotes();
    {
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_NE(tif, nullptr);
        ASSERT_EQ(TIFFSetEncodeThreads(tif, 4), 1);
        ASSERT_TRUE(SetPage(tif, width, length, 1, COMPRESSION_ZSTD, 2));
        std::vector<uint8_t> row(width);
        for (uint32_t y = 0; y < length; y++) {
            for (uint32_t x = 0; x < width; x++) row[x] = Pixel(x, y);
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
        }
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        TIFFCloseFile(tif);
    }
    EXPECT_EQ(g_calls.load(), int(length));
    EXPECT_EQ(g_elsewhere.load(), 0);

    ResetNotes();
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFSetDecodeThreads(tif, 4), 1);
    std::vector<uint8_t> rgba(size_t{width} * length * 4);
    ASSERT_EQ(TIFFReadRGBAPage(tif, rgba.data(), tmsize_t(rgba.size()), 0), 1);
    TIFFCloseFile(tif);
    EXPECT_EQ(g_calls.load(), int(length / 2));
    EXPECT_EQ(g_elsewhere.load(), 0);
    for (uint32_t y = 0; y < length; y++)
        for (uint32_t x = 0; x < width; x++)
            ASSERT_EQ(rgba[(size_t{y} * width + x) * 4], Pixel(x, y)) << x << "," << y;
}

#ifdef TESSERA_HAVE_ZSTD
// A Zstandard tile packs more decoded bytes into each stored byte than the
// default bound allows: the built-in codec reads it as RGBA, a codec
// registered at the same number is refused it before anything is decoded.
TEST(CodecTraits, DecodeBoundIsTheCodecsOwn) {
    const uint32_t side = 2048;
    const uint64_t decoded = uint64_t{side} * side * 3;
    MemFile f;
    {
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_NE(tif, nullptr);
        ASSERT_TRUE(SetPage(tif, side, side, 3, COMPRESSION_ZSTD, 0, side));
        std::vector<uint8_t> tile(decoded, 0x40);
        ASSERT_EQ(TIFFWriteEncodedTile(tif, 0, tile.data(), tmsize_t(tile.size())),
                  tmsize_t(tile.size()));
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        TIFFCloseFile(tif);
    }
    std::vector<uint8_t> rgba(size_t{side} * side * 4);
    uint64_t stored = 0;
    {
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        stored = _TIFFStripByteCount(&tif->tif_dir, 0);
        // Within Zstandard's bound, beyond the default one.
        ASSERT_GE(stored * 32768, decoded);
        ASSERT_LT(stored * 4096, decoded);
        ReportCapture cap;
        EXPECT_EQ(TIFFReadRGBAPage(tif, rgba.data(), tmsize_t(rgba.size()), 0), 1);
        EXPECT_TRUE(cap.Errors().empty());
        EXPECT_EQ(rgba[0], 0x40);
        EXPECT_EQ(rgba[rgba.size() - 2], 0x40);
        TIFFCloseFile(tif);
    }
    Registration reg(COMPRESSION_ZSTD, "Noted", NotedInit);
    ASSERT_NE(reg.entry, nullptr);
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    ReportCapture cap;
    EXPECT_EQ(TIFFReadRGBAPage(tif, rgba.data(), tmsize_t(rgba.size()), 0), 0);
    EXPECT_EQ(cap.Errors(), std::vector<std::string>{"TIFFReadRGBAPage: mem.tif: Tile 0 claims " +
                                                     std::to_string(decoded) +
                                                     " decoded bytes but the file holds only " +
                                                     std::to_string(stored) + " bytes of it"});
    TIFFCloseFile(tif);
}
#endif
