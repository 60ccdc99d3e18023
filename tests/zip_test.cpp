// Deflate on the zlib engine: strips are plain zlib streams at the chosen
// level (checked against zlib used on its own), the level pseudo-tag before
// and during writing, strips larger than the raw buffer, round trips with and
// without predictor (on both engines), and a decoder that fails cleanly on
// corrupt, short and random input. The libdeflate engine has its own file.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec_harness.h"

using namespace testsupport;
using Bytes = std::vector<uint8_t>;
using Unit = CodecHandle::Unit;

namespace {

ImageLayout ZipLayout(uint32_t width, uint32_t length, uint16_t scheme = COMPRESSION_DEFLATE) {
    ImageLayout s;
    s.width = width;
    s.length = length;
    s.compression = scheme;
    return s;
}

// A zlib stream of several pieces, each ended with the given flush.
Bytes ZlibPieces(const std::vector<Bytes>& pieces, int flush_between) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 6), Z_OK);
    Bytes out(1 << 20);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    for (size_t i = 0; i < pieces.size(); i++) {
        Bytes p = pieces[i];
        z.next_in = p.data();
        z.avail_in = uInt(p.size());
        EXPECT_EQ(deflate(&z, i + 1 == pieces.size() ? Z_FINISH : flush_between),
                  i + 1 == pieces.size() ? Z_STREAM_END : Z_OK);
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Puts the handle's Deflate codec on zlib alone (libdeflate makes whole
// strips by default when it is built in).
void ZlibOnly(TIFFHandle* tif) { ASSERT_EQ(_TIFFZIPUseZlibOnly(tif, 1), 1); }

int Quality(TIFFHandle* tif) {
    int q = 12345;
    EXPECT_EQ(TIFFGetField(tif, TIFF_ZIPQUALITY, &q), 1);
    return q;
}

} // namespace

// Each strip is exactly the zlib stream of its bytes at the level in force,
// fed row by row or in one piece, under either scheme number.
TEST(ZipEncode, StripsAreZlibStreamsAtTheLevel) {
    const Bytes data = TestBytes(64 * 3 * 32, 0, 21);
    for (uint16_t scheme : {uint16_t(COMPRESSION_DEFLATE), uint16_t(COMPRESSION_ADOBE_DEFLATE)}) {
        for (int level : {Z_DEFAULT_COMPRESSION, 0, 1, 6, 9}) {
            for (Unit unit : {Unit::Rows, Unit::Strip}) {
                ImageLayout s = ZipLayout(64, 32, scheme);
                s.samples = 3;
                CodecHandle h(s);
                ASSERT_TRUE(h.ok());
                ZlibOnly(h.tif());
                EXPECT_EQ(Quality(h.tif()), Z_DEFAULT_COMPRESSION);
                if (level != Z_DEFAULT_COMPRESSION) {
                    ASSERT_EQ(TIFFSetField(h.tif(), TIFF_ZIPQUALITY, level), 1);
                }
                EXPECT_EQ(Quality(h.tif()), level);
                int st = 0;
                const Bytes enc = h.Encode(data, unit, 1 << 16, &st);
                ASSERT_EQ(st, 1);
                EXPECT_EQ(enc, ZlibCompress(data, level))
                    << "scheme " << scheme << " level " << level << " rows "
                    << (unit == Unit::Rows);
            }
        }
    }
}

// A strip larger than the raw buffer leaves in full buffers, the rest at
// post-encode; the pieces put together are the same stream.
TEST(ZipEncode, WritesLargeStripsInPieces) {
    const Bytes data = TestBytes(20000, 1, 4);
    for (tmsize_t rawbuf : {1, 100, 4096}) {
        CodecHandle h(ZipLayout(200, 100));
        ASSERT_TRUE(h.ok());
        ZlibOnly(h.tif());
        int st = 0;
        EXPECT_EQ(h.Encode(data, Unit::Rows, rawbuf, &st),
                  ZlibCompress(data, Z_DEFAULT_COMPRESSION))
            << rawbuf;
        EXPECT_EQ(st, 1);
        EXPECT_GT(h.file.writes, 1) << rawbuf;
    }
}

// The level can change while an image is being written: between strips it
// applies to the next strip; inside a strip from the next data on.
TEST(ZipEncode, LevelChangesWhileWriting) {
    const Bytes data = TestBytes(100 * 40, 0, 9);
    CodecHandle h(ZipLayout(100, 40));
    ASSERT_TRUE(h.ok());
    ZlibOnly(h.tif());
    ASSERT_EQ(TIFFSetField(h.tif(), TIFF_ZIPQUALITY, 9), 1);
    int st = 0;
    EXPECT_EQ(h.Encode(data, Unit::Rows, 1 << 16, &st), ZlibCompress(data, 9));
    ASSERT_EQ(st, 1);
    ASSERT_EQ(TIFFSetField(h.tif(), TIFF_ZIPQUALITY, 1), 1);
    EXPECT_EQ(Quality(h.tif()), 1);
    EXPECT_EQ(h.Encode(data, Unit::Rows, 1 << 16, &st), ZlibCompress(data, 1));
    ASSERT_EQ(st, 1);

    // Inside a strip, through the public writer: stored (level 0) for the
    // first half, then level 9; the result is one valid stream, smaller than
    // a stored one. (On the default engine: zlib takes over the rows
    // gathered for libdeflate when the level changes.)
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 100u) &&
                TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 40u) &&
                TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
                TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 40u) &&
                TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE) &&
                TIFFSetField(tif, TIFF_ZIPQUALITY, 0));
    Bytes row(100);
    for (uint32_t r = 0; r < 40; r++) {
        if (r == 20) {
            ASSERT_EQ(TIFFSetField(tif, TIFF_ZIPQUALITY, 9), 1);
        }
        std::copy(data.begin() + long(r) * 100, data.begin() + long(r + 1) * 100, row.begin());
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), r, 0), 1) << r;
    }
    ASSERT_EQ(TIFFFlushImageData(tif), 1);
    const uint64_t off = tif->tif_dir.td_stripoffset[0];
    const uint64_t n = tif->tif_dir.td_stripbytecount[0];
    const Bytes strip(f.bytes.begin() + long(off), f.bytes.begin() + long(off + n));
    TIFFReleaseHandle(tif);
    EXPECT_LT(strip.size(), ZlibCompress(data, 0).size() - 1000);
    Bytes out(data.size());
    uLongf outn = uLongf(out.size());
    ASSERT_EQ(uncompress(out.data(), &outn, strip.data(), uLong(strip.size())), Z_OK);
    EXPECT_EQ(out, data);
}

TEST(ZipCodec, RoundTrips) {
    ExpectLosslessRoundTrips(LosslessRoundTripCases(COMPRESSION_DEFLATE, 3));
    ExpectLosslessRoundTrips(LosslessRoundTripCases(COMPRESSION_DEFLATE, 3),
                             [](TIFFHandle* tif) { _TIFFZIPUseZlibOnly(tif, 1); });
}

// The predictor sits in front of the codec: a ramp's strip holds the
// zlib stream of its differences.
TEST(ZipCodec, PredictorDifferencesBeforeDeflate) {
    Bytes ramp(256 * 4);
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = uint8_t(i % 256);
    ImageLayout s = ZipLayout(256, 4);
    s.predictor = PREDICTOR_HORIZONTAL;
    CodecHandle h(s);
    ASSERT_TRUE(h.ok());
    ZlibOnly(h.tif());
    int st = 0;
    const Bytes enc = h.Encode(ramp, Unit::Strip, 1 << 12, &st);
    ASSERT_EQ(st, 1);
    Bytes diffs(ramp.size(), 1);
    for (size_t r = 0; r < 4; r++) diffs[r * 256] = 0;
    EXPECT_EQ(enc, ZlibCompress(diffs, Z_DEFAULT_COMPRESSION));
}

TEST(ZipDecode, ReportsBadStreams) {
    const Bytes data = TestBytes(3000, 1, 13);
    const Bytes good = ZlibCompress(data, 6);
    Bytes bad_block = good;
    bad_block[2] |= 0x06; // block type 3 does not exist
    const struct {
        const char* what;
        Bytes in;
        size_t out;
        const char* error;
    } cases[] = {
        {"stream ends before the request", good, 3100,
         "ZIPDecode: Not enough data at scanline 0 (short 100 bytes)"},
        {"stream cut short", Bytes(good.begin(), good.end() - 40), 3000,
         "ZIPDecode: Not enough data at scanline 0 (short"},
        {"no data at all", {}, 10, "ZIPDecode: Not enough data at scanline 0 (short 10 bytes)"},
        {"invalid block type", bad_block, 3000,
         "ZIPDecode: Decoding error at scanline 0, invalid block type"},
        {"not a zlib header", Bytes(good.begin() + 2, good.end()), 3000,
         "ZIPDecode: Decoding error at scanline 0, "},
    };
    for (const auto& c : cases) {
        ReportCapture log;
        CodecHandle h(ZipLayout(8, 8));
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(DecodeExact(h, c.in, c.out), 0) << c.what;
        EXPECT_TRUE(log.HasError(c.error))
            << c.what << ": got " << (log.Errors().empty() ? "nothing" : log.Errors().front());
    }
}

// After a data error the decoder looks for the next full-flush point and
// goes on from there.
TEST(ZipDecode, ResynchronisesAfterCorruptBlock) {
    const Bytes a(500, 'a'), b = TestBytes(700, 0, 1), c = TestBytes(300, 1, 2);
    Bytes stream = ZlibPieces({a, b, c}, Z_FULL_FLUSH);
    stream[2] |= 0x06; // ruin the first block
    ReportCapture log;
    CodecHandle h(ZipLayout(8, 8));
    Bytes out;
    EXPECT_EQ(DecodeExact(h, stream, b.size(), &out), 1);
    EXPECT_EQ(out, b);
    EXPECT_TRUE(log.HasError("ZIPDecode: Decoding error at scanline 0, invalid block type"));
}

TEST(ZipDecode, SurvivesRandomAndTruncatedInput) {
    ReportCapture quiet;
    std::mt19937 rng(4321);
    for (int i = 0; i < 400; i++) {
        Bytes in(rng() % 300);
        for (auto& b : in) b = uint8_t(rng());
        if (in.size() >= 2 && i % 2 == 0) in[0] = 0x78, in[1] = 0x9C; // a proper header
        CodecHandle h(ZipLayout(8, 8));
        ASSERT_TRUE(h.ok());
        const int st = DecodeExact(h, in, rng() % 2000);
        EXPECT_TRUE(st == 0 || st == 1);
    }
    const Bytes data = TestBytes(4000, 0, 6);
    const Bytes good = ZlibCompress(data, 6);
    CodecHandle h(ZipLayout(8, 8));
    for (size_t cut = 0; cut < good.size(); cut++) {
        Bytes out;
        if (DecodeExact(h, Bytes(good.begin(), good.begin() + long(cut)), data.size(), &out) == 1) {
            EXPECT_EQ(out, data) << cut;
        }
    }
}

TEST(ZipEncode, EmptyInputAndFailedWrites) {
    CodecHandle h(ZipLayout(8, 8));
    ASSERT_TRUE(h.ok());
    ZlibOnly(h.tif());
    int st = 0;
    EXPECT_EQ(h.Encode({}, Unit::Strip, 1 << 12, &st), ZlibCompress({}, Z_DEFAULT_COMPRESSION));
    EXPECT_EQ(st, 1);

    // Bytes lost to a failing write make the encoder fail, not succeed.
    ReportCapture log;
    CodecHandle failing(ZipLayout(100, 100));
    failing.file.fail_writes_after = 0;
    failing.Encode(TestBytes(10000, 1), Unit::Rows, 64, &st);
    EXPECT_EQ(st, 0);

    // A level zlib does not know fails at the first set-up, with zlib's text.
    log.Clear();
    CodecHandle odd(ZipLayout(8, 8));
    ASSERT_EQ(TIFFSetField(odd.tif(), TIFF_ZIPQUALITY, 42), 1);
    odd.Encode(Bytes(64, 1), Unit::Strip, 1 << 12, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(log.HasError("ZIPSetupEncode: stream error"));
}
