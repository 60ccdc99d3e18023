// Deflate with libdeflate built in: whole strips are made by one libdeflate
// call at the level mapped from TIFF_ZIPQUALITY and read back by one call;
// zlib takes over what libdeflate can not do (huge strips, a level changed
// inside a strip, a caller's raw buffer too small, rows read one by one, any
// damaged stream), and damaged streams are reported exactly as zlib alone
// reports them. Files written by either engine decode to the same samples
// through the library (both engines), zlib's inflate and tifffile.
// Skipped (but for the first test) where the library is built without
// libdeflate.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#ifdef TESSERA_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "codec_harness.h"
#include "files.h"
#include "mem_file.h"
#include "outside_readers.h"
#include "run_program.h"
#include "tiff_inspect.h"

using namespace testsupport;
using Bytes = std::vector<uint8_t>;
using Unit = CodecHandle::Unit;

namespace {

#define REQUIRE_LIBDEFLATE()                                                                       \
    do {                                                                                           \
        if (!_TIFFZIPHasLibdeflate()) GTEST_SKIP() << "built without libdeflate";                  \
    } while (0)

ImageLayout ZipLayout(uint32_t width, uint32_t length, uint16_t samples = 1,
                      uint16_t scheme = COMPRESSION_DEFLATE) {
    ImageLayout s;
    s.width = width;
    s.length = length;
    s.samples = samples;
    s.compression = scheme;
    return s;
}

TIFFZIPEngineUse Use(TIFFHandle* tif) {
    TIFFZIPEngineUse u{};
    EXPECT_EQ(_TIFFZIPGetEngineUse(tif, &u), 1);
    return u;
}

// zlib's inflate of a whole stream, which must end exactly where `in` ends.
Bytes Inflate(const Bytes& in, size_t expect) {
    Bytes out(expect + 1);
    uLongf n = uLongf(out.size());
    uLong used = uLong(in.size());
    EXPECT_EQ(uncompress2(out.data(), &n, in.data(), &used), Z_OK);
    EXPECT_EQ(used, in.size());
    out.resize(n);
    return out;
}

// Runs the encoder hooks of strip 0 by hand: set-up, pre-encode, `feed`,
// post-encode, with the caller's raw buffer `buf` (null: one of `size` bytes
// the library owns). Returns the strip's bytes in the file.
Bytes StripFromHooks(CodecHandle& h, uint8_t* buf, tmsize_t size,
                     const std::function<void(TIFFHandle*)>& feed) {
    TIFFHandle* tif = h.tif();
    EXPECT_EQ(TIFFWriteCheck(tif, 0, "test"), 1);
    EXPECT_EQ(TIFFWriteBufferSetup(tif, buf, size), 1);
    // Each piece the codec hands on is written as it comes, so the pieces
    // can be counted.
    tif->tif_flags |= TIFF_BUFFORWRITE | TIFF_NOGATHER;
    tif->tif_curstrip = 0;
    EXPECT_EQ(tif->tif_setupencode(tif), 1);
    EXPECT_EQ(tif->tif_preencode(tif, 0), 1);
    feed(tif);
    EXPECT_EQ(tif->tif_postencode(tif), 1);
    const uint64_t off = tif->tif_dir.td_stripoffset[0];
    const uint64_t n = tif->tif_dir.td_stripbytecount[0];
    return Bytes(h.file.bytes.begin() + long(off), h.file.bytes.begin() + long(off + n));
}

#ifdef TESSERA_HAVE_LIBDEFLATE
// What libdeflate produces on its own for the whole buffer at that level.
Bytes LibdeflateCompress(const Bytes& in, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return {};
    Bytes out(libdeflate_zlib_compress_bound(c, in.size()));
    static const uint8_t nothing = 0;
    out.resize(libdeflate_zlib_compress(c, in.empty() ? &nothing : in.data(), in.size(), out.data(),
                                        out.size()));
    libdeflate_free_compressor(c);
    return out;
}
#endif

} // namespace

// Whatever the build, a whole strip is made by the engine the build has:
// libdeflate when built in, else zlib, whose stream is then zlib's own.
TEST(ZipLibdeflate, TheBuildDecidesTheEngine) {
    const Bytes data = TestBytes(3000, 0, 6);
    CodecHandle h(ZipLayout(100, 30));
    ASSERT_TRUE(h.ok());
    int st = 0;
    const Bytes enc = h.Encode(data, Unit::Strip, 1 << 16, &st);
    ASSERT_EQ(st, 1);
    EXPECT_EQ(Inflate(enc, data.size()), data);
    const TIFFZIPEngineUse u = Use(h.tif());
    if (_TIFFZIPHasLibdeflate()) {
        EXPECT_EQ(u.deflated_libdeflate, 1u);
        EXPECT_EQ(u.deflated_zlib, 0u);
    } else {
        EXPECT_EQ(u.deflated_libdeflate, 0u);
        EXPECT_EQ(u.deflated_zlib, 1u);
        EXPECT_EQ(enc, ZlibCompress(data, Z_DEFAULT_COMPRESSION));
        for (int q : {Z_DEFAULT_COMPRESSION, 0, 6, 9}) EXPECT_EQ(_TIFFZIPLibdeflateLevel(q), -1);
    }
    EXPECT_EQ(DecodeExact(h, enc, data.size()), 1);
    EXPECT_EQ(Use(h.tif()).inflated_libdeflate, _TIFFZIPHasLibdeflate() ? 1u : 0u);
}

// zlib's levels keep their meaning; the default (-1) is libdeflate's 7;
// levels zlib refuses stay with zlib, which reports them.
TEST(ZipLibdeflate, LevelMapping) {
    REQUIRE_LIBDEFLATE();
    const struct {
        int quality, level;
    } cases[] = {{Z_DEFAULT_COMPRESSION, 7},
                 {0, 0},
                 {1, 1},
                 {2, 2},
                 {5, 5},
                 {6, 6},
                 {8, 8},
                 {9, 9},
                 {10, -1},
                 {12, -1},
                 {-2, -1},
                 {42, -1}};
    for (const auto& c : cases) EXPECT_EQ(_TIFFZIPLibdeflateLevel(c.quality), c.level) << c.quality;
}

// A strip handed over whole or row by row is one libdeflate call at the
// mapped level, under either scheme number; zlib reads it back.
TEST(ZipLibdeflate, StripsAreOneCallAtTheMappedLevel) {
    REQUIRE_LIBDEFLATE();
#ifdef TESSERA_HAVE_LIBDEFLATE
    const Bytes data = TestBytes(64 * 3 * 32, 0, 21);
    for (uint16_t scheme : {uint16_t(COMPRESSION_DEFLATE), uint16_t(COMPRESSION_ADOBE_DEFLATE)}) {
        for (int quality : {Z_DEFAULT_COMPRESSION, 0, 1, 6, 9}) {
            for (Unit unit : {Unit::Rows, Unit::Strip}) {
                CodecHandle h(ZipLayout(64, 32, 3, scheme));
                ASSERT_TRUE(h.ok());
                if (quality != Z_DEFAULT_COMPRESSION) {
                    ASSERT_EQ(TIFFSetField(h.tif(), TIFF_ZIPQUALITY, quality), 1);
                }
                int st = 0;
                const Bytes enc = h.Encode(data, unit, 1 << 16, &st);
                ASSERT_EQ(st, 1);
                const std::string what = "scheme " + std::to_string(scheme) + " quality " +
                                         std::to_string(quality) +
                                         (unit == Unit::Rows ? " rows" : " strip");
                EXPECT_EQ(enc, LibdeflateCompress(data, _TIFFZIPLibdeflateLevel(quality))) << what;
                EXPECT_EQ(Inflate(enc, data.size()), data) << what;
                const TIFFZIPEngineUse u = Use(h.tif());
                EXPECT_EQ(u.deflated_libdeflate, 1u) << what;
                EXPECT_EQ(u.deflated_zlib, 0u) << what;
            }
        }
    }
#endif
}

// The raw buffer the library owns grows to libdeflate's bound, so even
// incompressible data leaves in one write; a caller's buffer is kept, and
// when the strip does not fit it zlib makes the strip in pieces instead.
TEST(ZipLibdeflate, RawBuffers) {
    REQUIRE_LIBDEFLATE();
    const Bytes noise = TestBytes(20000, 1, 4);
    {
        CodecHandle h(ZipLayout(200, 100));
        ASSERT_TRUE(h.ok());
        int st = 0;
        const int before = h.file.writes;
        const Bytes enc = h.Encode(noise, Unit::Rows, 100, &st);
        ASSERT_EQ(st, 1);
        EXPECT_EQ(Inflate(enc, noise.size()), noise);
        EXPECT_EQ(h.file.writes - before, 1);
        EXPECT_EQ(Use(h.tif()).deflated_libdeflate, 1u);
    }
    for (const size_t size : {size_t(4096), size_t(40000)}) {
        CodecHandle h(ZipLayout(200, 100));
        ASSERT_TRUE(h.ok());
        Bytes mine(size);
        const Bytes enc = StripFromHooks(h, mine.data(), tmsize_t(size), [&](TIFFHandle* tif) {
            Bytes copy = noise;
            EXPECT_EQ(tif->tif_encodestrip(tif, copy.data(), tmsize_t(copy.size()), 0), 1);
        });
        TIFFHandle* tif = h.tif();
        EXPECT_EQ(tif->tif_rawbuf, mine.data()) << "the caller's buffer stays in place";
        EXPECT_EQ(Inflate(enc, noise.size()), noise) << size;
        const TIFFZIPEngineUse u = Use(tif);
        if (size < noise.size()) {
            EXPECT_EQ(enc, ZlibCompress(noise, Z_DEFAULT_COMPRESSION));
            EXPECT_EQ(u.deflated_zlib, 1u);
            EXPECT_GT(h.file.writes, 1);
        } else {
            EXPECT_EQ(u.deflated_libdeflate, 1u);
        }
    }
}

// What libdeflate can not do goes to zlib, whose stream is then exactly
// zlib's own: a strip of rows beyond the gathering limit, the engine chosen
// by hand, and a level changed inside a strip.
TEST(ZipLibdeflate, ZlibTakesOver) {
    REQUIRE_LIBDEFLATE();
    // 4 MiB and a little more, gathered row by row, at level 1.
    {
        const uint32_t width = 4096, length = 1025;
        const Bytes data = TestBytes(size_t(width) * length, 0, 5);
        CodecHandle h(ZipLayout(width, length));
        ASSERT_TRUE(h.ok());
        ASSERT_EQ(TIFFSetField(h.tif(), TIFF_ZIPQUALITY, 1), 1);
        int st = 0;
        EXPECT_EQ(h.Encode(data, Unit::Rows, 1 << 16, &st), ZlibCompress(data, 1));
        EXPECT_EQ(st, 1);
        EXPECT_EQ(Use(h.tif()).deflated_zlib, 1u);
        EXPECT_EQ(Use(h.tif()).deflated_libdeflate, 0u);
    }
    // Chosen by hand, from the next strip on.
    {
        const Bytes data = TestBytes(3000, 0, 8);
        CodecHandle h(ZipLayout(100, 30));
        ASSERT_TRUE(h.ok());
        int st = 0;
        h.Encode(data, Unit::Strip, 1 << 16, &st);
        ASSERT_EQ(st, 1);
        ASSERT_EQ(_TIFFZIPUseZlibOnly(h.tif(), 1), 1);
        EXPECT_EQ(h.Encode(data, Unit::Strip, 1 << 16, &st),
                  ZlibCompress(data, Z_DEFAULT_COMPRESSION));
        EXPECT_EQ(Use(h.tif()).deflated_libdeflate, 1u);
        EXPECT_EQ(Use(h.tif()).deflated_zlib, 1u);
        ASSERT_EQ(_TIFFZIPUseZlibOnly(h.tif(), 0), 1);
        h.Encode(data, Unit::Strip, 1 << 16, &st);
        EXPECT_EQ(Use(h.tif()).deflated_libdeflate, 2u);
    }
    // A level set inside a strip: zlib deflates the rows gathered so far at
    // the old level and the rest at the new one, as zlib alone would.
    for (const bool whole_first : {false, true}) {
        const Bytes a = TestBytes(2000, 0, 1), b = TestBytes(2000, 0, 2);
        CodecHandle h(ZipLayout(100, 40));
        ASSERT_TRUE(h.ok());
        TIFFHandle* tif = h.tif();
        ASSERT_EQ(TIFFSetField(tif, TIFF_ZIPQUALITY, 1), 1);
        const Bytes enc = StripFromHooks(h, nullptr, 1 << 16, [&](TIFFHandle* t) {
            Bytes ca = a, cb = b;
            // The first part arrives as rows, or as a whole strip that
            // libdeflate finishes at once and must take up again.
            if (whole_first) {
                EXPECT_EQ(t->tif_encodestrip(t, ca.data(), tmsize_t(ca.size()), 0), 1);
            } else {
                for (size_t r = 0; r < 20; r++)
                    EXPECT_EQ(t->tif_encoderow(t, ca.data() + r * 100, 100, 0), 1);
            }
            EXPECT_EQ(TIFFSetField(t, TIFF_ZIPQUALITY, 9), 1);
            EXPECT_EQ(t->tif_encoderow(t, cb.data(), tmsize_t(cb.size()), 0), 1);
        });

        z_stream z{};
        ASSERT_EQ(deflateInit(&z, 1), Z_OK);
        Bytes want(8192), all = a;
        all.insert(all.end(), b.begin(), b.end());
        Bytes za = a, zb = b;
        z.next_out = want.data();
        z.avail_out = uInt(want.size());
        z.next_in = za.data();
        z.avail_in = uInt(za.size());
        ASSERT_EQ(deflate(&z, Z_NO_FLUSH), Z_OK);
        ASSERT_EQ(deflateParams(&z, 9, Z_DEFAULT_STRATEGY), Z_OK);
        z.next_in = zb.data();
        z.avail_in = uInt(zb.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        want.resize(z.total_out);
        deflateEnd(&z);
        EXPECT_EQ(enc, want) << whole_first;
        EXPECT_EQ(Inflate(enc, all.size()), all);
        EXPECT_EQ(Use(tif).deflated_zlib, 1u);
    }
}

// Setting the level in force again inside a strip changes nothing: the strip
// stays with libdeflate.
TEST(ZipLibdeflate, SameLevelInsideAStripKeepsLibdeflate) {
    REQUIRE_LIBDEFLATE();
#ifdef TESSERA_HAVE_LIBDEFLATE
    const Bytes data = TestBytes(4000, 0, 4);
    CodecHandle h(ZipLayout(100, 40));
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(TIFFSetField(h.tif(), TIFF_ZIPQUALITY, 3), 1);
    const Bytes enc = StripFromHooks(h, nullptr, 1 << 16, [&](TIFFHandle* t) {
        Bytes c = data;
        EXPECT_EQ(t->tif_encoderow(t, c.data(), 2000, 0), 1);
        EXPECT_EQ(TIFFSetField(t, TIFF_ZIPQUALITY, 3), 1);
        EXPECT_EQ(t->tif_encoderow(t, c.data() + 2000, 2000, 0), 1);
    });
    EXPECT_EQ(enc, LibdeflateCompress(data, 3));
    EXPECT_EQ(Use(h.tif()).deflated_libdeflate, 1u);
    EXPECT_EQ(Use(h.tif()).deflated_zlib, 0u);
#endif
}

// A good whole strip is read by one libdeflate call, and so are the rows of
// a strip, inflated together at the first; both give the same bytes and
// leave the same bytes unread behind the stream.
TEST(ZipLibdeflate, DecodesWholeStripsInOneCall) {
    REQUIRE_LIBDEFLATE();
    const Bytes data = TestBytes(5000, 0, 3);
    Bytes stream = ZlibCompress(data, 6);
    stream.push_back(0xEE); // padding behind the stream
    for (const bool zlib_only : {false, true}) {
        CodecHandle h(ZipLayout(50, 100));
        ASSERT_TRUE(h.ok());
        if (zlib_only) {
            ASSERT_EQ(_TIFFZIPUseZlibOnly(h.tif(), 1), 1);
        }
        Bytes out;
        ReportCapture log;
        // poke_again: one more request after the strip's end finds nothing.
        EXPECT_EQ(DecodeExact(h, stream, data.size(), &out, true), 1);
        EXPECT_EQ(out, data);
        EXPECT_TRUE(log.HasError("ZIPDecode: Not enough data at scanline 0 (short 3 bytes)"));
        const TIFFZIPEngineUse u = Use(h.tif());
        EXPECT_EQ(u.inflated_libdeflate, zlib_only ? 0u : 1u);

        // Rows: the harness's row decoder path.
        int st = 0;
        EXPECT_EQ(h.Decode(stream, tmsize_t(data.size()), Unit::Rows, &st), data);
        EXPECT_EQ(st, 1);
        EXPECT_EQ(Use(h.tif()).inflated_libdeflate, u.inflated_libdeflate + (zlib_only ? 0 : 1));
        EXPECT_EQ(Use(h.tif()).inflated_zlib > u.inflated_zlib, zlib_only);
    }
}

// Rows of good, damaged, short and long strips: the same status, bytes and
// messages on both engines; only the good strip goes to libdeflate.
TEST(ZipLibdeflate, RowsOfHostileStripsReportAsZlibDoes) {
    REQUIRE_LIBDEFLATE();
    const Bytes data = TestBytes(3000, 0, 21); // 30 rows of 100 bytes
    const Bytes good = ZlibCompress(data, 6);
    Bytes bad_adler = good;
    bad_adler.back() ^= 0x01;
    Bytes bad_block = good;
    bad_block[2] |= 0x06;
    const struct {
        const char* what;
        Bytes in;
        int status;
        bool libdeflate;
    } cases[] = {
        {"good", good, 1, true},
        {"truncated", Bytes(good.begin(), good.end() - 40), 0, false},
        {"adler mismatch", bad_adler, 0, false},
        {"invalid block type", bad_block, 0, false},
        {"stream shorter than the strip", ZlibCompress(Bytes(data.begin(), data.end() - 100), 6), 0,
         false},
        {"stream longer than the strip", ZlibCompress(TestBytes(3100, 0, 21), 6), 1, false},
        {"nothing", {}, 0, false},
    };
    for (const auto& c : cases) {
        Bytes outs[2];
        std::vector<std::string> errors[2];
        int status[2] = {-1, -1};
        for (int zlib_only = 0; zlib_only < 2; zlib_only++) {
            ReportCapture log;
            CodecHandle h(ZipLayout(100, 30));
            ASSERT_TRUE(h.ok());
            ASSERT_EQ(_TIFFZIPUseZlibOnly(h.tif(), zlib_only), 1);
            outs[zlib_only] = h.Decode(c.in, 3000, Unit::Rows, &status[zlib_only]);
            errors[zlib_only] = log.Errors();
            if (!zlib_only) {
                EXPECT_EQ(Use(h.tif()).inflated_libdeflate, c.libdeflate ? 1u : 0u) << c.what;
            }
        }
        EXPECT_EQ(status[0], c.status) << c.what;
        EXPECT_EQ(status[1], c.status) << c.what;
        EXPECT_EQ(errors[0], errors[1]) << c.what;
        EXPECT_EQ(outs[0], outs[1]) << c.what;
        if (c.status == 1) {
            EXPECT_EQ(outs[0], data) << c.what;
        }
    }
}

// The rows of a strip too large to inflate at once stream through zlib, so
// a file's claims never size a buffer.
TEST(ZipLibdeflate, RowsOfAHugeStripStreamThroughZlib) {
    REQUIRE_LIBDEFLATE();
    const Bytes data(size_t(9000) * 1000, 0x33); // one strip of 9 MB
    CodecHandle h(ZipLayout(9000, 1000));
    ASSERT_TRUE(h.ok());
    int st = 0;
    EXPECT_TRUE(h.Decode(ZlibCompress(data, 6), tmsize_t(data.size()), Unit::Rows, &st) == data);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(Use(h.tif()).inflated_libdeflate, 0u);
    EXPECT_GE(Use(h.tif()).inflated_zlib, 1u);
}

// Damaged streams through the whole-strip decoder: the same result, the same
// output bytes and the same messages as zlib alone.
TEST(ZipLibdeflate, HostileStripsReportAsZlibDoes) {
    REQUIRE_LIBDEFLATE();
    const Bytes data = TestBytes(3000, 0, 13);
    const Bytes good = ZlibCompress(data, 6);
    Bytes bad_adler = good;
    bad_adler.back() ^= 0x01;
    Bytes bad_header = good;
    bad_header[1] ^= 0x01; // header check fails
    Bytes dict = good;
    dict[1] |= 0x20; // preset dictionary asked for
    Bytes bad_block = good;
    bad_block[2] |= 0x06; // block type 3
    Bytes bomb = ZlibCompress(Bytes(1 << 20, 0), 9);
    const struct {
        const char* what;
        Bytes in;
        size_t out;
        int status;
        const char* error; // null: nothing reported
    } cases[] = {
        {"bomb stops at the buffer end", bomb, 4096, 1, nullptr},
        {"stream ends before the request", good, 3100, 0,
         "ZIPDecode: Not enough data at scanline 0 (short 100 bytes)"},
        {"truncated", Bytes(good.begin(), good.end() - 40), 3000, 0,
         "ZIPDecode: Not enough data at scanline 0 (short"},
        {"truncated in the checksum", Bytes(good.begin(), good.end() - 2), 3000, 1, nullptr},
        {"bad header", bad_header, 3000, 0,
         "ZIPDecode: Decoding error at scanline 0, incorrect header check"},
        {"preset dictionary", dict, 3000, 0, "ZIPDecode: "},
        {"invalid block type", bad_block, 3000, 0,
         "ZIPDecode: Decoding error at scanline 0, invalid block type"},
        {"adler mismatch", bad_adler, 3000, 0,
         "ZIPDecode: Decoding error at scanline 0, incorrect data check"},
        {"nothing", {}, 10, 0, "ZIPDecode: Not enough data at scanline 0 (short 10 bytes)"},
    };
    for (const auto& c : cases) {
        Bytes outs[2];
        std::vector<std::string> errors[2];
        int status[2];
        for (int zlib_only = 0; zlib_only < 2; zlib_only++) {
            ReportCapture log;
            CodecHandle h(ZipLayout(8, 8));
            ASSERT_TRUE(h.ok());
            if (zlib_only) {
                ASSERT_EQ(_TIFFZIPUseZlibOnly(h.tif(), 1), 1);
            }
            status[zlib_only] = DecodeExact(h, c.in, c.out, &outs[zlib_only], true);
            errors[zlib_only] = log.Errors();
            if (!zlib_only) {
                EXPECT_EQ(Use(h.tif()).inflated_libdeflate, 0u) << c.what;
                EXPECT_GE(Use(h.tif()).inflated_zlib, 1u) << c.what;
            }
        }
        EXPECT_EQ(status[0], c.status) << c.what;
        EXPECT_EQ(status[0], status[1]) << c.what;
        EXPECT_EQ(errors[0], errors[1]) << c.what;
        if (status[0] == 1) {
            EXPECT_EQ(outs[0], outs[1]) << c.what;
        }
        if (c.error != nullptr) {
            ASSERT_FALSE(errors[0].empty()) << c.what;
            EXPECT_EQ(errors[0].front().rfind(c.error, 0), 0u)
                << c.what << ": got " << errors[0].front();
        }
    }
}

namespace {

// A 3-sample image written through the public writer, row by row or strip by
// strip, on one engine; with or without the predictor.
Bytes WriteImage(const std::string& path, const Bytes& samples, uint32_t width, uint32_t length,
                 bool zlib_only, bool predictor, bool by_rows) {
    TIFFHandle* tif = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tif, nullptr);
    if (tif == nullptr) return {};
    EXPECT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
                TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length) &&
                TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
                TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) &&
                TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
                TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 7u) &&
                TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE));
    if (predictor) {
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL), 1);
    }
    if (zlib_only) {
        EXPECT_EQ(_TIFFZIPUseZlibOnly(tif, 1), 1);
    }
    const size_t row = size_t(width) * 3;
    Bytes copy = samples;
    if (by_rows) {
        for (uint32_t r = 0; r < length; r++)
            EXPECT_EQ(TIFFWriteScanline(tif, copy.data() + r * row, r, 0), 1);
    } else {
        for (uint32_t s = 0, r = 0; r < length; s++, r += 7) {
            const size_t n = std::min<uint32_t>(7, length - r) * row;
            EXPECT_EQ(TIFFWriteEncodedStrip(tif, s, copy.data() + r * row, tmsize_t(n)),
                      tmsize_t(n));
        }
    }
    TIFFZIPEngineUse u{};
    EXPECT_EQ(_TIFFZIPGetEngineUse(tif, &u), 1);
    const uint64_t strips = (length + 6) / 7;
    // The last strip is finished by the directory write, after this count.
    if (zlib_only) {
        EXPECT_EQ(u.deflated_libdeflate, 0u);
    } else {
        EXPECT_GE(u.deflated_libdeflate + 1, strips);
        EXPECT_EQ(u.deflated_zlib, 0u);
    }
    EXPECT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFCloseFile(tif);
    return ReadFileBytes(path);
}

// Samples through the library, by whole strips or row by row (libdeflate
// unless zlib_only).
Bytes ReadImage(const std::string& path, bool by_rows, bool zlib_only) {
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tif, nullptr);
    if (tif == nullptr) return {};
    if (zlib_only) {
        EXPECT_EQ(_TIFFZIPUseZlibOnly(tif, 1), 1);
    }
    uint32_t width = 0, length = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    const size_t row = size_t(width) * 3;
    Bytes out(row * length);
    if (by_rows) {
        for (uint32_t r = 0; r < length; r++)
            EXPECT_EQ(TIFFReadScanline(tif, out.data() + r * row, r, 0), 1);
    } else {
        for (uint32_t s = 0, r = 0; r < length; s++, r += 7)
            EXPECT_GT(TIFFReadEncodedStrip(tif, s, out.data() + r * row, -1), 0);
    }
    TIFFZIPEngineUse u{};
    EXPECT_EQ(_TIFFZIPGetEngineUse(tif, &u), 1);
    if (zlib_only) {
        EXPECT_EQ(u.inflated_libdeflate, 0u);
    } else {
        EXPECT_EQ(u.inflated_libdeflate, (length + 6) / 7);
        EXPECT_EQ(u.inflated_zlib, 0u);
    }
    TIFFCloseFile(tif);
    return out;
}

} // namespace

// Files from both engines, with and without the predictor, written by rows
// and by strips, decode to the samples given: through the library by strips
// and by rows, through zlib's inflate strip by strip (without the
// predictor), and through tifffile where it is installed.
TEST(ZipLibdeflate, BothEnginesDecodeEverywhere) {
    REQUIRE_LIBDEFLATE();
    ScratchDir dir("zip-engines");
    const uint32_t width = 97, length = 61;
    const Bytes samples = TestBytes(size_t(width) * length * 3, 0, 17);
    const std::string python = TifffilePython();
    const bool tifffile = !python.empty();
    for (const bool zlib_only : {false, true}) {
        for (const bool predictor : {false, true}) {
            for (const bool by_rows : {false, true}) {
                const std::string what = std::string(zlib_only ? "zlib" : "libdeflate") +
                                         (predictor ? ", predictor" : "") +
                                         (by_rows ? ", rows" : ", strips");
                const std::string path = dir.file("f.tif");
                const Bytes file =
                    WriteImage(path, samples, width, length, zlib_only, predictor, by_rows);
                const TiffFile tf = ParseTiff(file);
                ASSERT_TRUE(tf.ok()) << what;
                if (!predictor) {
                    EXPECT_EQ(ImageBytes(file, tf, 0).size() > 0, true);
                    Bytes all;
                    for (size_t s = 0, r = 0; r < length; s++, r += 7) {
                        const size_t n = std::min<size_t>(7, length - r) * width * 3;
                        const Bytes got = Inflate(StripBytes(file, tf, 0, s), n);
                        all.insert(all.end(), got.begin(), got.end());
                    }
                    EXPECT_EQ(all, samples) << what;
                }
                for (const bool read_rows : {false, true}) {
                    for (const bool read_zlib : {false, true}) {
                        EXPECT_EQ(ReadImage(path, read_rows, read_zlib), samples)
                            << what << (read_rows ? ", read by rows" : ", read by strips")
                            << (read_zlib ? " on zlib" : "");
                    }
                }
                if (tifffile) {
                    const ProgramResult r = RunProgram(
                        python, {"-c",
                                 "import sys, tifffile; "
                                 "sys.stdout.buffer.write(tifffile.imread(sys.argv[1]).tobytes())",
                                 path});
                    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
                    EXPECT_EQ(r.out, std::string(samples.begin(), samples.end())) << what;
                }
            }
        }
    }
    if (!tifffile) GTEST_SKIP() << "checked without tifffile (not installed)";
}
