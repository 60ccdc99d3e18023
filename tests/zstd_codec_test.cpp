// Zstandard (scheme 50000): strips are complete frames stating their size,
// round trips through every hook and sample layout (with both predictors),
// files of strips and tiles written and read through the library, the level
// pseudo-tag, damaged and hostile frames with their exact messages, every
// kind of pixfold input with and without the predictor, and the npm package
// geotiff (run with Node.js) decoding what pixfold writes.
#include <gtest/gtest.h>

#ifdef TESSERA_HAVE_ZSTD

#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "codec_harness.h"
#include "files.h"
#include "outside_readers.h"
#include "report_capture.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;
using Bytes = std::vector<uint8_t>;
using Unit = CodecHandle::Unit;

namespace {

ImageLayout ZstdLayout(uint32_t width, uint32_t length, uint16_t samples = 1) {
    ImageLayout s;
    s.width = width;
    s.length = length;
    s.samples = samples;
    s.compression = COMPRESSION_ZSTD;
    return s;
}

Bytes Frame(const Bytes& data, int level = 3) {
    Bytes out(ZSTD_compressBound(data.size()));
    const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// A frame put together by hand: header with the given content size (8
// bytes, single segment when asked), then one last raw block of `data`.
Bytes HandFrame(uint64_t content_size, const Bytes& data, bool single_segment) {
    Bytes f = {0x28, 0xB5, 0x2F, 0xFD};
    f.push_back(uint8_t(0xC0 | (single_segment ? 0x20 : 0))); // 8-byte content size
    if (!single_segment) f.push_back(0x58);                   // window of 2^21 bytes
    for (int i = 0; i < 8; i++) f.push_back(uint8_t(content_size >> (8 * i)));
    const uint32_t header = 1u | (0u << 1) | (uint32_t(data.size()) << 3); // last, raw
    for (int i = 0; i < 3; i++) f.push_back(uint8_t(header >> (8 * i)));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// Bytes of a frame's header (RFC 8878, 3.1.1.1): magic, descriptor, window
// descriptor unless single segment, dictionary id, content size.
size_t FrameHeaderSize(const Bytes& f) {
    const uint8_t d = f[4];
    const bool single = d >> 5 & 1;
    const size_t dict[] = {0, 1, 2, 4}, fcs[] = {single ? 1u : 0u, 2, 4, 8};
    return 5 + (single ? 0 : 1) + dict[d & 3] + fcs[d >> 6];
}

int Level(TIFFHandle* tif) {
    int level = -1;
    EXPECT_EQ(TIFFGetField(tif, TIFF_ZSTD_LEVEL, &level), 1);
    return level;
}

} // namespace

// ---------------------------------------------------------------- codec

TEST(ZstdCodec, RoundTrips) {
    ExpectLosslessRoundTrips(LosslessRoundTripCases(COMPRESSION_ZSTD, 1));
}

// Fed row by row or whole, the strip is one frame that states the strip's
// size and decodes with libzstd alone; the predictor differences first.
TEST(ZstdCodec, StripIsOneFrameWithItsSize) {
    const Bytes data = TestBytes(96 * 3 * 20, 0, 5);
    for (Unit unit : {Unit::Rows, Unit::Strip}) {
        CodecHandle h(ZstdLayout(96, 20, 3));
        ASSERT_TRUE(h.ok());
        int st = 0;
        const Bytes enc = h.Encode(data, unit, 1 << 16, &st);
        ASSERT_EQ(st, 1);
        EXPECT_EQ(ZSTD_getFrameContentSize(enc.data(), enc.size()), data.size());
        EXPECT_EQ(ZSTD_findFrameCompressedSize(enc.data(), enc.size()), enc.size());
        Bytes out(data.size());
        EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), enc.data(), enc.size()), data.size());
        EXPECT_EQ(out, data);
    }
    Bytes ramp(256 * 4);
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = uint8_t(i % 256);
    ImageLayout s = ZstdLayout(256, 4);
    s.predictor = PREDICTOR_HORIZONTAL;
    CodecHandle h(s);
    ASSERT_TRUE(h.ok());
    int st = 0;
    const Bytes enc = h.Encode(ramp, Unit::Strip, 1 << 12, &st);
    ASSERT_EQ(st, 1);
    Bytes diffs(ramp.size(), 1);
    for (size_t r = 0; r < 4; r++) diffs[r * 256] = 0;
    Bytes out(diffs.size());
    EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), enc.data(), enc.size()), diffs.size());
    EXPECT_EQ(out, diffs);
}

// More data after a whole strip handed to the strip hook: the frame made at
// once is taken up again, and the strip still ends as one frame of all the
// bytes that states its size.
TEST(ZstdCodec, MoreDataAfterAWholeStrip) {
    const Bytes first = TestBytes(3000, 0, 3), more = TestBytes(1000, 1, 4);
    CodecHandle h(ZstdLayout(100, 40));
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    // Every piece the codec hands on is written as it comes.
    tif->tif_flags |= TIFF_BUFFORWRITE | TIFF_NOGATHER;
    ASSERT_EQ(TIFFWriteCheck(tif, 0, "test"), 1);
    ASSERT_EQ(TIFFWriteBufferSetup(tif, nullptr, 1 << 16), 1);
    tif->tif_curstrip = 0;
    ASSERT_EQ(tif->tif_setupencode(tif), 1);
    ASSERT_EQ(tif->tif_preencode(tif, 0), 1);
    Bytes a = first, b = more;
    EXPECT_EQ(tif->tif_encodestrip(tif, a.data(), tmsize_t(a.size()), 0), 1);
    EXPECT_EQ(tif->tif_encoderow(tif, b.data(), tmsize_t(b.size()), 0), 1);
    ASSERT_EQ(tif->tif_postencode(tif), 1);
    const auto off = long(tif->tif_dir.td_stripoffset[0]);
    const Bytes enc(h.file.bytes.begin() + off,
                    h.file.bytes.begin() + off + long(tif->tif_dir.td_stripbytecount[0]));
    Bytes all = first;
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(ZSTD_getFrameContentSize(enc.data(), enc.size()), all.size());
    Bytes out(all.size());
    EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), enc.data(), enc.size()), all.size());
    EXPECT_EQ(out, all);
}

// A raw buffer far smaller than the frame: the frame goes out in pieces.
TEST(ZstdCodec, FrameLargerThanTheRawBuffer) {
    const Bytes data = TestBytes(200 * 300, 1, 9);
    for (Unit unit : {Unit::Rows, Unit::Strip}) {
        CodecHandle h(ZstdLayout(200, 300));
        ASSERT_TRUE(h.ok());
        int st = 0;
        const Bytes enc = h.Encode(data, unit, 100, &st);
        ASSERT_EQ(st, 1);
        ASSERT_GT(enc.size(), 10000u);
        Bytes out(data.size());
        EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), enc.data(), enc.size()), data.size());
        EXPECT_EQ(out, data);
    }
}

TEST(ZstdLevel, GetSetRefuseAndEffect) {
    CodecHandle h(ZstdLayout(64, 64));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(Level(h.tif()), 1);
    for (int level : {1, 22, 5}) {
        EXPECT_EQ(TIFFSetField(h.tif(), TIFF_ZSTD_LEVEL, level), 1);
        EXPECT_EQ(Level(h.tif()), level);
    }
    for (int level : {0, -1, 23}) {
        ReportCapture cap;
        EXPECT_EQ(TIFFSetField(h.tif(), TIFF_ZSTD_LEVEL, level), 0);
        ASSERT_EQ(cap.Errors().size(), 1u) << level;
        EXPECT_EQ(cap.Errors()[0], "ZSTDVSetField: Zstandard level " + std::to_string(level) +
                                       " is out of range (1 to 22)");
        EXPECT_EQ(Level(h.tif()), 5);
    }

    // A compressible picture (a page of repeated words): a higher level never
    // gives a larger strip.
    Bytes data(256 * 256);
    for (size_t i = 0; i < data.size(); i++) {
        const size_t x = i % 256, y = i / 256;
        data[i] = uint8_t((x / 7 * 13 + y / 3 * 5) ^ (x % 11 == 0 ? 0x40 : 0) ^ (y % 9 ? 0 : x));
    }
    size_t previous = SIZE_MAX, first = 0;
    for (int level : {1, 3, 9, 19}) {
        CodecHandle l(ZstdLayout(256, 256));
        ASSERT_TRUE(l.ok());
        ASSERT_EQ(TIFFSetField(l.tif(), TIFF_ZSTD_LEVEL, level), 1);
        int st = 0;
        const Bytes enc = l.Encode(data, Unit::Strip, 1 << 16, &st);
        ASSERT_EQ(st, 1);
        EXPECT_LE(enc.size(), previous) << "level " << level;
        EXPECT_LT(enc.size(), data.size() / 4) << "level " << level;
        if (level == 19) {
            EXPECT_LT(enc.size(), first) << "no gain over level 1";
        }
        if (level == 1) first = enc.size();
        previous = enc.size();
    }
}

// ---------------------------------------------------------------- hostile

// Each damaged frame gives exactly one error naming the cause; what was
// decoded before the damage stays.
TEST(ZstdDecode, HostileFramesGiveOneClearError) {
    const Bytes data = TestBytes(64 * 8, 1, 11); // a 64 x 8 strip
    const Bytes good = Frame(data);
    Bytes bad_magic = good;
    bad_magic[0] ^= 0xFF;
    Bytes reserved_block = good; // block type 3 is reserved
    const size_t header = FrameHeaderSize(good);
    reserved_block[header] |= 0x06;
    Bytes trailing = good;
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
    const Bytes long_frame = Frame(TestBytes(600, 1, 11));
    const Bytes short_frame = Frame(Bytes(data.begin(), data.begin() + 400));
    const struct {
        const char* what;
        Bytes in;
        const char* error;  // empty: decodes cleanly
        size_t good_prefix; // bytes that must have been decoded
    } cases[] = {
        {"good frame", good, "", 512},
        {"truncated frame", Bytes(good.begin(), good.end() - 20),
         "ZSTDDecode: Not enough data at scanline 0 (short 20 bytes)", 492},
        {"frame header only", Bytes(good.begin(), good.begin() + header),
         "ZSTDDecode: Not enough data at scanline 0 (short 512 bytes)", 0},
        {"not a frame", bad_magic,
         "ZSTDDecode: Decoding error at scanline 0, Unknown frame descriptor", 0},
        {"reserved block type", reserved_block,
         "ZSTDDecode: Decoding error at scanline 0, Data corruption detected", 0},
        {"frame decodes to more", long_frame,
         "ZSTDDecode: Zstandard frame holds more than the 512 bytes of the strip", 0},
        {"frame decodes to fewer", short_frame,
         "ZSTDDecode: Not enough data at scanline 0 (short 112 bytes)", 400},
        {"trailing garbage", trailing,
         "ZSTDDecode: 4 bytes of trailing data after the Zstandard frame of the strip", 512},
        {"empty strip", {}, "ZSTDDecode: Not enough data at scanline 0 (short 512 bytes)", 0},
        {"content size larger than the strip",
         HandFrame(uint64_t{1} << 40, Bytes(data.begin(), data.begin() + 100), true),
         "ZSTDDecode: Zstandard frame holds more than the 512 bytes of the strip", 0},
        {"raw block larger than the strip", HandFrame(600, Bytes(600, 7), false),
         "ZSTDDecode: Zstandard frame holds more than the 512 bytes of the strip", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReportCapture cap;
        CodecHandle h(ZstdLayout(64, 8));
        ASSERT_TRUE(h.ok());
        Bytes out;
        const int st = DecodeExact(h, c.in, data.size(), &out);
        if (*c.error == '\0') {
            EXPECT_EQ(st, 1);
            EXPECT_TRUE(cap.Errors().empty());
        } else {
            EXPECT_EQ(st, 0);
            ASSERT_EQ(cap.Errors().size(), 1u);
            EXPECT_EQ(cap.Errors()[0].rfind(c.error, 0), 0u) << cap.Errors()[0];
        }
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + long(c.good_prefix), out.begin()));
    }
}

// Rows and partial strips are served from the strip decoded once; a huge
// strip that a tiny frame claims to hold costs no buffer of its size (the
// buffer is bounded by what the stored bytes can expand to), and gives one
// error.
TEST(ZstdDecode, RowsOfAHugeClaimedStripOnTinyInput) {
    ImageLayout s = ZstdLayout(60000, 60000, 3); // 10.8 GB in one strip
    ReportCapture cap;
    CodecHandle h(s);
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    const Bytes row0 = TestBytes(180000, 0, 2);
    const Bytes frame =
        HandFrame(uint64_t{60000} * 60000 * 3, Bytes(row0.begin(), row0.begin() + 1000), false);
    Bytes raw = frame;
    tif->tif_rawpos = raw.data();
    tif->tif_rawcount = tmsize_t(raw.size());
    tif->tif_row = 0;
    tif->tif_curstrip = 0;
    ASSERT_EQ(tif->tif_setupdecode(tif), 1);
    ASSERT_EQ(tif->tif_predecode(tif, 0), 1);
    Bytes row(180000);
    EXPECT_EQ(tif->tif_decoderow(tif, row.data(), tmsize_t(row.size()), 0), 0);
    ASSERT_EQ(cap.Errors().size(), 1u);
    EXPECT_EQ(cap.Errors()[0], "ZSTDDecode: Not enough data at scanline 0 (short 180000 bytes)");
    tif->tif_rawpos = nullptr;
    tif->tif_rawcount = 0;
}

// Read through the library, row by row and whole: a strip whose frame is
// followed by stray bytes gives its rows and then one error; the other
// strips read cleanly.
TEST(ZstdDecode, DamagedStripInAFile) {
    ScratchDir dir("zstd_damaged");
    const std::string path = dir.file("d.tif");
    const uint32_t w = 16, h = 8, rps = 4;
    const Bytes strip0 = TestBytes(w * rps, 0, 1), strip1 = TestBytes(w * rps, 0, 2);
    {
        TIFFHandle* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ZSTD);
        Bytes f0 = Frame(strip0), f1 = Frame(strip1);
        f0.insert(f0.end(), {1, 2, 3});
        ASSERT_EQ(TIFFWriteRawStrip(tif, 0, f0.data(), tmsize_t(f0.size())), tmsize_t(f0.size()));
        ASSERT_EQ(TIFFWriteRawStrip(tif, 1, f1.data(), tmsize_t(f1.size())), tmsize_t(f1.size()));
        TIFFCloseFile(tif);
    }
    ReportCapture cap;
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    Bytes row(w);
    for (uint32_t r = 0; r < rps - 1; r++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << r;
        EXPECT_TRUE(std::equal(row.begin(), row.end(), strip0.begin() + r * w));
    }
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), rps - 1, 0), -1);
    ASSERT_EQ(cap.Errors().size(), 1u);
    EXPECT_EQ(cap.Errors()[0],
              "ZSTDDecode: 3 bytes of trailing data after the Zstandard frame of the strip");
    cap.Clear();
    Bytes whole(w * rps);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, whole.data(), -1), -1);
    EXPECT_EQ(cap.Errors().size(), 1u);
    EXPECT_EQ(whole, strip0); // decoded before the stray bytes were found
    cap.Clear();
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 1, whole.data(), -1), tmsize_t(whole.size()));
    EXPECT_EQ(whole, strip1);
    // A part of a strip is a request like any other.
    Bytes part(20);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 1, part.data(), 20), 20);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), strip1.begin()));
    EXPECT_TRUE(cap.Errors().empty());
    TIFFCloseFile(tif);
}

// ---------------------------------------------------------------- files

namespace {

struct FileCase {
    const char* what;
    uint16_t bits, samples, format, predictor, planar;
    uint32_t tile;    // 0: strips of 5 rows
    const char* mode; // byte order and form
};

Bytes Samples(const FileCase& c, uint32_t w, uint32_t h) {
    const size_t n = size_t(w) * h * c.samples;
    Bytes b(n * (c.bits / 8));
    for (size_t i = 0; i < n; i++) {
        const double v = 100.0 * std::sin(double(i) * 0.01) + double(i % 7);
        if (c.format == SAMPLEFORMAT_IEEEFP && c.bits == 32) {
            const float f = float(v);
            std::memcpy(&b[i * 4], &f, 4);
        } else if (c.format == SAMPLEFORMAT_IEEEFP) {
            std::memcpy(&b[i * 8], &v, 8);
        } else {
            const uint64_t u = uint64_t(int64_t(v * 1000.0) + (int64_t{1} << 40));
            std::memcpy(&b[i * (c.bits / 8)], &u, c.bits / 8);
        }
    }
    return b;
}

} // namespace

// Files of strips and tiles, 8 to 64 bits, both predictors, separate
// planes, either byte order: written through the library and read back row
// by row and whole, with no warning about the Predictor tag or any other.
TEST(ZstdFile, RoundTripsThroughTheLibrary) {
    const FileCase cases[] = {
        {"8-bit rgb, predictor 2", 8, 3, SAMPLEFORMAT_UINT, 2, PLANARCONFIG_CONTIG, 0, "w"},
        {"8-bit grey, none", 8, 1, SAMPLEFORMAT_UINT, 1, PLANARCONFIG_CONTIG, 0, "w"},
        {"16-bit grey, predictor 2, big-endian", 16, 1, SAMPLEFORMAT_UINT, 2, PLANARCONFIG_CONTIG,
         0, "wb"},
        {"32-bit, predictor 2", 32, 2, SAMPLEFORMAT_UINT, 2, PLANARCONFIG_CONTIG, 0, "wl"},
        {"float, predictor 3", 32, 1, SAMPLEFORMAT_IEEEFP, 3, PLANARCONFIG_CONTIG, 0, "w"},
        {"float rgb, predictor 3, big-endian", 32, 3, SAMPLEFORMAT_IEEEFP, 3, PLANARCONFIG_CONTIG,
         0, "wb"},
        {"double, predictor 3, tiles", 64, 1, SAMPLEFORMAT_IEEEFP, 3, PLANARCONFIG_CONTIG, 16, "w"},
        {"8-bit rgb, separate planes, predictor 2", 8, 3, SAMPLEFORMAT_UINT, 2,
         PLANARCONFIG_SEPARATE, 0, "w"},
        {"16-bit rgb tiles, predictor 2", 16, 3, SAMPLEFORMAT_UINT, 2, PLANARCONFIG_CONTIG, 16,
         "w8"},
        {"8-bit tiles, separate planes", 8, 2, SAMPLEFORMAT_UINT, 1, PLANARCONFIG_SEPARATE, 16,
         "w"},
    };
    ScratchDir dir("zstd_files");
    const uint32_t w = 37, h = 23;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("f.tif");
        const Bytes data = Samples(c, w, h);
        const size_t bps = c.bits / 8, pixel = bps * c.samples;
        ReportCapture cap;
        {
            TIFFHandle* tif = TIFFOpen(path.c_str(), c.mode);
            ASSERT_NE(tif, nullptr);
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.format);
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.planar);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                         c.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ZSTD), 1);
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor), 1);
            if (c.tile) {
                TIFFSetField(tif, TIFFTAG_TILEWIDTH, c.tile);
                TIFFSetField(tif, TIFFTAG_TILELENGTH, c.tile);
            } else {
                TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
            }
            const uint16_t planes = c.planar == PLANARCONFIG_SEPARATE ? c.samples : 1;
            const size_t unit = c.planar == PLANARCONFIG_SEPARATE ? bps : pixel;
            for (uint16_t p = 0; p < planes; p++) {
                // The rows of plane p (or of the pixels), as the file holds them.
                auto sample_at = [&](uint32_t x, uint32_t y, uint8_t* out) {
                    const size_t at = (size_t(y) * w + x) * pixel + (planes > 1 ? p * bps : 0);
                    std::memcpy(out, &data[at], unit);
                };
                if (c.tile) {
                    Bytes tile(size_t(c.tile) * c.tile * unit);
                    for (uint32_t ty = 0; ty < h; ty += c.tile)
                        for (uint32_t tx = 0; tx < w; tx += c.tile) {
                            std::fill(tile.begin(), tile.end(), 0);
                            for (uint32_t y = ty; y < std::min(h, ty + c.tile); y++)
                                for (uint32_t x = tx; x < std::min(w, tx + c.tile); x++)
                                    sample_at(x, y, &tile[((y - ty) * c.tile + (x - tx)) * unit]);
                            const uint32_t t = TIFFComputeTile(tif, tx, ty, 0, p);
                            ASSERT_EQ(
                                TIFFWriteEncodedTile(tif, t, tile.data(), tmsize_t(tile.size())),
                                tmsize_t(tile.size()));
                        }
                } else {
                    Bytes row(w * unit);
                    for (uint32_t y = 0; y < h; y++) {
                        for (uint32_t x = 0; x < w; x++) sample_at(x, y, &row[x * unit]);
                        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, p), 1);
                    }
                }
            }
            TIFFCloseFile(tif);
        }
        TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint16_t compression = 0, predictor = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
        EXPECT_EQ(compression, COMPRESSION_ZSTD);
        EXPECT_EQ(predictor, c.predictor);
        const uint16_t planes = c.planar == PLANARCONFIG_SEPARATE ? c.samples : 1;
        const size_t unit = c.planar == PLANARCONFIG_SEPARATE ? bps : pixel;
        Bytes got(data.size()), rows;
        for (uint16_t p = 0; p < planes; p++) {
            auto put = [&](uint32_t x, uint32_t y, const uint8_t* in) {
                const size_t at = (size_t(y) * w + x) * pixel + (planes > 1 ? p * bps : 0);
                std::memcpy(&got[at], in, unit);
            };
            if (c.tile) {
                Bytes tile(size_t(TIFFTileSize(tif)));
                for (uint32_t ty = 0; ty < h; ty += c.tile)
                    for (uint32_t tx = 0; tx < w; tx += c.tile) {
                        const uint32_t t = TIFFComputeTile(tif, tx, ty, 0, p);
                        ASSERT_EQ(TIFFReadEncodedTile(tif, t, tile.data(), -1),
                                  tmsize_t(tile.size()));
                        for (uint32_t y = ty; y < std::min(h, ty + c.tile); y++)
                            for (uint32_t x = tx; x < std::min(w, tx + c.tile); x++)
                                put(x, y, &tile[((y - ty) * c.tile + (x - tx)) * unit]);
                    }
            } else {
                Bytes row(size_t(TIFFScanlineSize(tif)));
                for (uint32_t y = 0; y < h; y++) {
                    ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, p), 1);
                    for (uint32_t x = 0; x < w; x++) put(x, y, &row[x * unit]);
                    rows.insert(rows.end(), row.begin(), row.end());
                }
            }
        }
        EXPECT_TRUE(got == data);
        if (!c.tile) {
            // Whole strips, and parts of them, give the same bytes as the rows.
            Bytes strips;
            for (uint32_t k = 0; k < TIFFNumberOfStrips(tif); k++) {
                Bytes whole(size_t(TIFFStripSize(tif)));
                const tmsize_t n = TIFFReadEncodedStrip(tif, k, whole.data(), -1);
                ASSERT_GT(n, 0) << k;
                strips.insert(strips.end(), whole.begin(), whole.begin() + n);
            }
            EXPECT_TRUE(strips == rows);
            // A row's worth, as the predictor works on whole rows.
            Bytes part(size_t(TIFFScanlineSize(tif)));
            ASSERT_EQ(TIFFReadEncodedStrip(tif, 1, part.data(), tmsize_t(part.size())),
                      tmsize_t(part.size()));
            EXPECT_TRUE(std::equal(part.begin(), part.end(), rows.begin() + TIFFStripSize(tif)));
        }
        TIFFCloseFile(tif);
        EXPECT_TRUE(cap.reports().empty()) << cap.reports().front().Line();
    }
}

// ---------------------------------------------------------------- pixfold

namespace {

struct Kind {
    const char* name;
    uint16_t bits;
    uint32_t compression; // BMP run-length: 1 RLE8, 2 RLE4
};

// Every kind of BMP pixfold takes with a palette or plain samples.
const Kind kKinds[] = {
    {"pal1.bmp", 1, 0},   {"pal4.bmp", 4, 0},   {"pal8.bmp", 8, 0}, {"rgb16.bmp", 16, 0},
    {"rgb24.bmp", 24, 0}, {"rgb32.bmp", 32, 0}, {"rle8.bmp", 8, 1}, {"rle4.bmp", 4, 2},
};

std::vector<TestBmp> WriteKinds(const ScratchDir& dir) {
    std::vector<TestBmp> v;
    uint32_t seed = 3;
    for (const Kind& k : kKinds) {
        v.push_back(WriteTestBmp(dir, k.name, PatternPicture(41 + seed, 19, k.bits, seed), k.bits,
                                 false, 40, k.compression));
        seed++;
    }
    return v;
}

// Every page's rows as the library reads them.
std::vector<Bytes> ReadPages(const std::string& path, uint16_t want_compression,
                             std::vector<uint16_t>* predictors = nullptr) {
    std::vector<Bytes> pages;
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tif, nullptr) << path;
    if (tif == nullptr) return pages;
    do {
        uint16_t compression = 0, predictor = 1;
        uint32_t h = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        EXPECT_EQ(compression, want_compression) << path;
        if (predictors) predictors->push_back(predictor);
        Bytes page, row(size_t(TIFFScanlineSize(tif)));
        for (uint32_t y = 0; y < h; y++) {
            EXPECT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1) << path << " row " << y;
            page.insert(page.end(), row.begin(), row.end());
        }
        pages.push_back(page);
    } while (TIFFReadDirectory(tif));
    TIFFCloseFile(tif);
    return pages;
}

std::string ConvertAll(const ScratchDir& dir, const std::vector<TestBmp>& inputs,
                       const std::string& scheme, const std::string& out) {
    std::vector<std::string> args = {"-c", scheme};
    for (const TestBmp& b : inputs) args.push_back(b.name);
    args.push_back(out);
    const ProgramResult r = Pixfold(dir, args);
    EXPECT_EQ(r.status, 0) << scheme << ": " << r.err;
    return dir.file(out);
}

} // namespace

// Every kind of input, with and without the predictor: the pages decode to
// exactly the rows the converter hands over, and the predictor is recorded
// where it applies.
TEST(ZstdPixfold, EveryInputKindRoundTrips) {
    ScratchDir dir("zstd_pixfold");
    const std::vector<TestBmp> inputs = WriteKinds(dir);
    for (const char* scheme : {"zstd", "zstd:2"}) {
        SCOPED_TRACE(scheme);
        std::vector<uint16_t> predictors;
        const std::vector<Bytes> pages =
            ReadPages(ConvertAll(dir, inputs, scheme, "out.tif"), COMPRESSION_ZSTD, &predictors);
        ASSERT_EQ(pages.size(), inputs.size());
        for (size_t i = 0; i < inputs.size(); i++) {
            SCOPED_TRACE(inputs[i].name);
            EXPECT_EQ(pages[i], ExpectedTiffRows(inputs[i].pic, inputs[i].bits));
            // Differencing takes whole-byte samples: not 1-, 4- or 5-bit ones.
            const bool applies = scheme[4] == ':' && (inputs[i].bits == 8 || inputs[i].bits >= 24);
            EXPECT_EQ(predictors[i], applies ? 2 : 1);
        }
    }
}

// ---------------------------------------------------------------- geotiff

namespace {

// The samples of rows packed at `bits` per sample, one byte each.
Bytes Unpack(const Bytes& rows, uint32_t width, uint32_t height, unsigned samples, unsigned bits) {
    if (bits == 8) return rows;
    Bytes out;
    const size_t row_bytes = (size_t(width) * samples * bits + 7) / 8;
    for (uint32_t y = 0; y < height; y++)
        for (size_t s = 0; s < size_t(width) * samples; s++) {
            unsigned v = 0;
            for (unsigned b = 0; b < bits; b++) {
                const size_t bit = s * bits + b;
                v = v << 1 | (rows[y * row_bytes + bit / 8] >> (7 - bit % 8) & 1);
            }
            out.push_back(uint8_t(v));
        }
    return out;
}

} // namespace

// The npm package geotiff, run with Node.js, decodes every page pixfold
// writes with -c zstd and -c zstd:2 to exactly the library's samples, and to
// what it decodes from the same pages stored without compression. (geotiff
// unpacks the 5-bit samples of 16-bit BMP pages in a way of its own, so
// those pages are held to the uncompressed file alone.)
TEST(ZstdOutside, GeotiffDecodesPixfoldPages) {
    const std::string modules = GeotiffModules();
    if (modules.empty())
        GTEST_SKIP() << "node or the npm package geotiff is not installed (scripts/test installs "
                        "it under build/npm)";
    ScratchDir dir("zstd_geotiff");
    const std::vector<TestBmp> inputs = WriteKinds(dir);
    const std::string script = std::string(TESSERA_TEST_SOURCE_DIR) + "/outside/geotiff_read.cjs";
    const std::string plain = ConvertAll(dir, inputs, "none", "plain.tif");
    ASSERT_EQ(RunProgram("/bin/mkdir", {"plain"}, dir.path()).status, 0);
    const ProgramResult pr =
        RunProgram("/usr/bin/env", {"node", script, modules, plain, "plain"}, dir.path());
    ASSERT_EQ(pr.status, 0) << pr.err;
    for (const char* scheme : {"zstd", "zstd:2"}) {
        SCOPED_TRACE(scheme);
        const std::string file = ConvertAll(dir, inputs, scheme, "g.tif");
        const std::vector<Bytes> pages = ReadPages(file, COMPRESSION_ZSTD);
        const ProgramResult r =
            RunProgram("/usr/bin/env", {"node", script, modules, file, "."}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        std::string word;
        unsigned n = 0, width = 0, height = 0, samples = 0, bits = 0, compression = 0,
                 predictor = 0;
        size_t seen = 0;
        while (lines >> word >> n >> width >> height >> samples >> bits >> compression >>
               predictor) {
            ASSERT_LT(n, pages.size());
            SCOPED_TRACE(inputs[n].name);
            seen++;
            EXPECT_EQ(compression, 50000u);
            EXPECT_EQ(predictor, scheme[4] == ':' && bits == 8 ? 2u : 1u);
            const std::string page = "page_" + std::to_string(n) + ".bin";
            const Bytes got = ReadFileBytes(dir.file(page));
            EXPECT_TRUE(got == ReadFileBytes(dir.file("plain/" + page)));
            if (bits != 5) {
                EXPECT_TRUE(got == Unpack(pages[n], width, height, samples, bits))
                    << width << "x" << height << " " << samples << " x " << bits << " bits";
            }
        }
        EXPECT_EQ(seen, inputs.size()) << r.out;
    }
}

#endif // TESSERA_HAVE_ZSTD
