// The predictor, wrapped around a pass-through codec registered for these
// tests: what the pass-through writes is exactly what the predictor made of
// the rows, so the differences can be checked byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "codec_harness.h"
#include "tif_predict.h"
#include "tiff_inspect.h"

using namespace testsupport;
using Bytes = std::vector<uint8_t>;
using U = CodecHandle::Unit;

namespace {

// Compression number under which the pass-through codec is registered for the suite; Layout puts
// it in every layout, and OtherByteOrderFile sets it by hand, so every handle here encodes through
// that codec.
constexpr uint16_t kScheme = 40100;

// The handle's tif_data is allocated as this struct and zero-filled, so the predictor state is the
// only codec state and starts with all fields zero.
struct PassThroughState {
    TIFFPredictorState predict; // first, as the predictor requires
};

// Installed as tif_cleanup. The predictor is cleaned up before tif_data is freed because its state
// lives inside that block. Resetting the default hooks afterwards leaves no hook pointing at the
// freed codec, which TagIsStoredKeptAndUnchainedByCleanup checks by switching back to no
// compression.
void PassThroughCleanup(TIFFHandle* tif) {
    TIFFPredictorCleanup(tif);
    _TIFFFree(tif->tif_data);
    tif->tif_data = nullptr;
    _TIFFSetDefaultCodecHooks(tif);
}

// Returns 0 only when the state cannot be allocated. The dump-mode hooks and tif_cleanup are set
// before TIFFPredictorInit runs, so the predictor sees a codec that copies bytes through
// unchanged. That is why the encoded output equals the predictor's differences.
int PassThroughInit(TIFFHandle* tif, int scheme) {
    tif->tif_data = static_cast<uint8_t*>(_TIFFAlloc(sizeof(PassThroughState)));
    if (tif->tif_data == nullptr) return 0;
    std::memset(tif->tif_data, 0, sizeof(PassThroughState));
    TIFFInitDumpMode(tif, scheme);
    tif->tif_cleanup = PassThroughCleanup;
    TIFFPredictorInit(tif);
    return 1;
}

// Registers the pass-through codec once for the whole suite and unregisters it after the last
// test; entry_ keeps the registration handle for the unregister call.
class Predictor : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        entry_ = TIFFRegisterCODEC(kScheme, "PassThrough", PassThroughInit);
    }
    static void TearDownTestSuite() { TIFFUnRegisterCODEC(entry_); }
    static TIFFCodecEntry* entry_;
};
TIFFCodecEntry* Predictor::entry_ = nullptr;

// Fixes the scheme so tests state only the geometry and predictor; the unsupported-settings
// messages show that 2 selects horizontal differencing and 3 floating point, and the format
// defaults to unsigned integers.
ImageLayout Layout(uint32_t width, uint32_t length, uint16_t bits, uint16_t samples, int predictor,
                   uint16_t format = SAMPLEFORMAT_UINT) {
    return MakeImageLayout(kScheme, width, length, bits, samples, predictor, format);
}

// Copies the values as the host stores them, so expected bytes are in host order unless SwapEach
// turns them around.
template <typename T> Bytes AsBytes(std::initializer_list<T> values) {
    Bytes b(values.size() * sizeof(T));
    std::memcpy(b.data(), std::data(values), b.size());
    return b;
}

// Horizontal differencing by its definition, on host-order samples.
template <typename T> Bytes ReferenceDiffT(const Bytes& in, size_t rowbytes, size_t stride) {
    Bytes out(in);
    const size_t n = rowbytes / sizeof(T);
    for (size_t r = 0; r < in.size(); r += rowbytes)
        for (size_t i = stride; i < n; i++) {
            T cur, left;
            std::memcpy(&cur, &in[r + i * sizeof(T)], sizeof(T));
            std::memcpy(&left, &in[r + (i - stride) * sizeof(T)], sizeof(T));
            const T d = T(cur - left);
            std::memcpy(&out[r + i * sizeof(T)], &d, sizeof(T));
        }
    return out;
}

// Tests call this only with 1, 2 or 4 bytes per sample, so the default case handles 32-bit
// samples.
Bytes ReferenceDiff(const Bytes& in, size_t rowbytes, size_t bytes_per_sample, size_t stride) {
    switch (bytes_per_sample) {
    case 1: return ReferenceDiffT<uint8_t>(in, rowbytes, stride);
    case 2: return ReferenceDiffT<uint16_t>(in, rowbytes, stride);
    default: return ReferenceDiffT<uint32_t>(in, rowbytes, stride);
    }
}

// Reverses each whole unit in place; a trailing part shorter than a unit is left as it is. This
// turns host-order expectations into the opposite byte order.
Bytes SwapEach(Bytes b, size_t unit) {
    for (size_t i = 0; i + unit <= b.size(); i += unit)
        std::reverse(b.begin() + i, b.begin() + i + unit);
    return b;
}

} // namespace

// Worked cases: 3 − 5 wraps to 65534 in 16 bits. With two samples per pixel, 0 − 1 gives
// 0xFFFFFFFF and 5 − 0xFFFFFFFF wraps to 6. The floats 1.0 (3F800000) and 2.0 (40000000) are split
// into byte planes 3F 40 | 80 00 | 00 00 | 00 00. Differenced, these give 3F 01 40 80 and zeros. A
// one-pixel row has no left neighbour, so it is unchanged.
TEST_F(Predictor, KnownDifferences) {
    const struct {
        const char* what;
        ImageLayout layout;
        Bytes in, out;
    } cases[] = {
        {"8-bit RGB", Layout(2, 1, 8, 3, 2), {10, 20, 30, 11, 22, 33}, {10, 20, 30, 1, 2, 3}},
        {"16-bit wraps modulo 2^16", Layout(2, 1, 16, 1, 2), AsBytes<uint16_t>({5, 3}),
         AsBytes<uint16_t>({5, 65534})},
        {"32-bit, two samples per pixel", Layout(2, 1, 32, 2, 2),
         AsBytes<uint32_t>({1, 0xFFFFFFFFu, 0, 5}),
         AsBytes<uint32_t>({1, 0xFFFFFFFFu, 0xFFFFFFFFu, 6})},
        {"floating point 1.0, 2.0",
         Layout(2, 1, 32, 1, 3, SAMPLEFORMAT_IEEEFP),
         AsBytes<float>({1.0f, 2.0f}),
         {0x3F, 0x01, 0x40, 0x80, 0x00, 0x00, 0x00, 0x00}},
        {"a row of one pixel stays", Layout(1, 1, 16, 3, 2), AsBytes<uint16_t>({7, 8, 9}),
         AsBytes<uint16_t>({7, 8, 9})},
    };
    // A fresh handle for each unit, so row-by-row and whole-strip coding are each checked from a
    // clean state in both directions.
    for (const auto& c : cases) {
        for (U unit : {U::Rows, U::Strip}) {
            CodecHandle h(c.layout);
            ASSERT_TRUE(h.ok()) << c.what;
            int st = 0;
            EXPECT_EQ(h.Encode(c.in, unit, 1 << 16, &st), c.out) << c.what;
            EXPECT_EQ(st, 1) << c.what;
            EXPECT_EQ(h.Decode(c.out, tmsize_t(c.in.size()), unit, &st), c.in) << c.what;
            EXPECT_EQ(st, 1) << c.what;
        }
    }
}

// Every sample width and stride (the dedicated strides 1 to 4 and the wide
// path) against the definition, contiguous and separate planes, and back.
TEST_F(Predictor, HorizontalMatchesDefinitionAndRoundTrips) {
    // With separate planes each plane row holds one sample per pixel, so the difference stride is
    // 1 whatever spp is; rowbytes comes from the library so it is the per-plane size in that case.
    for (uint16_t bits : {8, 16, 32})
        for (uint16_t spp : {1, 2, 3, 4, 5, 7})
            for (uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
                ImageLayout layout = Layout(9, 3, bits, spp, 2);
                layout.planar = planar;
                CodecHandle h(layout);
                ASSERT_TRUE(h.ok());
                const size_t rowbytes = size_t(TIFFScanlineSize(h.tif()));
                const Bytes data = TestBytes(rowbytes * 3, 1, bits * 100 + spp);
                const size_t stride = planar == PLANARCONFIG_CONTIG ? spp : 1;
                const Bytes expected = ReferenceDiff(data, rowbytes, bits / 8, stride);
                for (U unit : {U::Rows, U::Strip}) {
                    int st = 0;
                    const Bytes enc = h.Encode(data, unit, 1 << 16, &st);
                    ASSERT_EQ(st, 1);
                    EXPECT_EQ(enc, expected)
                        << "bits " << bits << " spp " << spp << " planar " << planar;
                    EXPECT_EQ(h.Decode(enc, tmsize_t(data.size()), unit, &st), data)
                        << "bits " << bits << " spp " << spp << " planar " << planar;
                    EXPECT_EQ(st, 1);
                }
            }
}

// The 20-pixel image uses 16-pixel tiles, so differencing runs over tile rows of 16 × 3 samples ×
// 2 bytes = 96 bytes, not image rows.
TEST_F(Predictor, TilesUseTileRows) {
    ImageLayout layout = Layout(20, 20, 16, 3, 2);
    layout.tile_width = layout.tile_length = 16;
    CodecHandle h(layout);
    ASSERT_TRUE(h.ok());
    const size_t tilebytes = size_t(TIFFTileSize(h.tif()));
    const size_t rowbytes = size_t(TIFFTileRowSize(h.tif()));
    ASSERT_EQ(rowbytes, 16u * 3 * 2);
    const Bytes data = TestBytes(tilebytes, 0, 5);
    int st = 0;
    const Bytes enc = h.Encode(data, U::Tile, 1 << 16, &st);
    ASSERT_EQ(st, 1);
    EXPECT_EQ(enc, ReferenceDiff(data, rowbytes, 2, 3));
    EXPECT_EQ(h.Decode(enc, tmsize_t(tilebytes), U::Tile, &st), data);
    EXPECT_EQ(st, 1);
}

// The fixed seed keeps the values reproducible. EXPECT_NE shows the predictor actually rearranged
// the bytes, and byte-exact decoding shows the float predictor loses nothing.
TEST_F(Predictor, FloatingPointRoundTrips) {
    std::mt19937 rng(99);
    for (uint16_t bits : {32, 64})
        for (uint16_t spp : {1, 3}) {
            CodecHandle h(Layout(11, 4, bits, spp, 3, SAMPLEFORMAT_IEEEFP));
            ASSERT_TRUE(h.ok());
            Bytes data(size_t(TIFFStripSize(h.tif())));
            for (size_t i = 0; i < data.size(); i += bits / 8) {
                const double v = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
                if (bits == 32) {
                    const float f = float(v);
                    std::memcpy(&data[i], &f, 4);
                } else {
                    std::memcpy(&data[i], &v, 8);
                }
            }
            for (U unit : {U::Rows, U::Strip}) {
                int st = 0;
                const Bytes enc = h.Encode(data, unit, 1 << 16, &st);
                ASSERT_EQ(st, 1);
                EXPECT_NE(enc, data);
                EXPECT_EQ(h.Decode(enc, tmsize_t(data.size()), unit, &st), data)
                    << bits << "/" << spp;
                EXPECT_EQ(st, 1);
            }
        }
}

// The write check, buffer setup, flag, current strip and pre-encode step put the handle where a
// real write would be before the hooks are called directly.
TEST_F(Predictor, RowWriteDifferencesCallerRowStripWriteLeavesItAlone) {
    CodecHandle h(Layout(3, 2, 8, 1, 2));
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    ASSERT_TRUE(TIFFWriteCheck(tif, 0, "test"));
    ASSERT_TRUE(TIFFWriteBufferSetup(tif, nullptr, -1));
    tif->tif_flags |= TIFF_BUFFORWRITE;
    tif->tif_curstrip = 0;
    ASSERT_EQ(tif->tif_setupencode(tif), 1);
    ASSERT_EQ(tif->tif_preencode(tif, 0), 1);

    // A row write differences the caller's buffer in place: 15 − 10 = 5 and 12 − 15 wraps to 253.
    Bytes row = {10, 15, 12};
    ASSERT_EQ(tif->tif_encoderow(tif, row.data(), 3, 0), 1);
    EXPECT_EQ(row, (Bytes{10, 5, 253}));

    // A strip write differences a copy: the caller's strip is unchanged while the raw buffer,
    // after the earlier row, receives 10 5 253 1 1 1.
    Bytes strip = {10, 15, 12, 1, 2, 3};
    ASSERT_EQ(tif->tif_encodestrip(tif, strip.data(), 6, 0), 1);
    EXPECT_EQ(strip, (Bytes{10, 15, 12, 1, 2, 3}));
    EXPECT_EQ(Bytes(tif->tif_rawbuf, tif->tif_rawbuf + tif->tif_rawcount),
              (Bytes{10, 5, 253, 10, 5, 253, 1, 1, 1}));
}

// Calling setup twice must not wrap the coding hooks twice: {1,2,3,4} differenced once gives
// {1,1,1,1}.
TEST_F(Predictor, SetupTwiceWrapsOnceAndNoneWrapsNothing) {
    {
        CodecHandle h(Layout(4, 1, 8, 1, 2));
        ASSERT_TRUE(h.ok());
        TIFFHandle* tif = h.tif();
        ASSERT_EQ(tif->tif_setupencode(tif), 1);
        ASSERT_EQ(tif->tif_setupencode(tif), 1);
        int st = 0;
        // Differenced twice would give 1 1 0 0.
        EXPECT_EQ(h.Encode({1, 2, 3, 4}, U::Rows, 1 << 16, &st), (Bytes{1, 1, 1, 1}));
        EXPECT_EQ(st, 1);
    }
    {
        // Predictor 1 means no prediction, so setup must leave the encode and decode hooks exactly
        // as the codec set them.
        CodecHandle h(Layout(4, 1, 8, 1, 1));
        ASSERT_TRUE(h.ok());
        TIFFHandle* tif = h.tif();
        const TIFFCodeMethod row = tif->tif_encoderow, strip = tif->tif_encodestrip;
        const TIFFCodeMethod drow = tif->tif_decoderow;
        ASSERT_EQ(tif->tif_setupencode(tif), 1);
        ASSERT_EQ(tif->tif_setupdecode(tif), 1);
        EXPECT_EQ(tif->tif_encoderow, row);
        EXPECT_EQ(tif->tif_encodestrip, strip);
        EXPECT_EQ(tif->tif_decoderow, drow);
    }
}

// The settings are accepted when set and refused only at the first write, which returns −1 and
// reports the setup error. A 64-byte row covers any case's 8 pixels. The "1 data format" case is
// 32-bit floating-point prediction with the default unsigned format.
TEST_F(Predictor, UnsupportedSettingsFailTheFirstWrite) {
    const struct {
        ImageLayout layout;
        const char* message;
    } cases[] = {
        {Layout(8, 2, 4, 1, 2),
         "PredictorSetup: Horizontal differencing \"Predictor\" not supported with 4-bit samples"},
        {Layout(8, 2, 1, 1, 2),
         "PredictorSetup: Horizontal differencing \"Predictor\" not supported with 1-bit samples"},
        {Layout(8, 2, 32, 1, 3),
         "PredictorSetup: Floating point \"Predictor\" not supported with 1 data format"},
        {Layout(8, 2, 8, 1, 5), "PredictorSetup: \"Predictor\" value 5 not supported"},
        {Layout(8, 2, 4, 1, 3, SAMPLEFORMAT_IEEEFP),
         "PredictorSetup: Floating point \"Predictor\" not supported with 4-bit samples"},
    };
    for (const auto& c : cases) {
        CodecHandle h(c.layout);
        ASSERT_TRUE(h.ok()) << c.message;
        Bytes row(64, 1);
        ReportCapture log;
        EXPECT_EQ(TIFFWriteScanline(h.tif(), row.data(), 0, 0), -1) << c.message;
        EXPECT_TRUE(log.HasError(c.message)) << c.message;
    }
}

// Predictor 0 in the layout leaves the tag unset. The tag methods and setup hook are saved under
// no compression, as the baseline the final switch back must restore.
TEST_F(Predictor, TagIsStoredKeptAndUnchainedByCleanup) {
    CodecHandle h(Layout(4, 1, 8, 1, 0));
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE));
    const TIFFTagMethods before = tif->tif_tagmethods;
    const TIFFBoolMethod setup_before = tif->tif_setupencode;

    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, kScheme));
    const TIFFFieldDef* fip = TIFFFieldWithTag(tif, TIFFTAG_PREDICTOR);
    ASSERT_NE(fip, nullptr);
    EXPECT_STREQ(fip->field_name, "Predictor");
    EXPECT_EQ(fip->field_type, TIFF_SHORT);
    EXPECT_EQ(fip->field_bit, FIELD_CODEC);
    EXPECT_EQ(fip->field_oktochange, 0);

    // Unset, the tag reads only through the defaulted getter, as 1, and no codec field bit is set.
    // Clearing the dirty flag first shows that setting the tag marks the directory dirty.
    uint16_t p = 0;
    EXPECT_FALSE(TIFFGetField(tif, TIFFTAG_PREDICTOR, &p)); // not set yet
    ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &p));
    EXPECT_EQ(p, 1);
    EXPECT_FALSE(TIFFFieldSet(tif, FIELD_CODEC));
    tif->tif_flags &= ~TIFF_DIRTYDIR;
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PREDICTOR, 2));
    EXPECT_TRUE(TIFFFieldSet(tif, FIELD_CODEC));
    EXPECT_TRUE(tif->tif_flags & TIFF_DIRTYDIR);
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, kScheme)); // same scheme: state kept
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_PREDICTOR, &p));
    EXPECT_EQ(p, 2);

    // printdir writes to a temporary file so its first line can be compared exactly.
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    tif->tif_tagmethods.printdir(tif, fp, 0);
    std::rewind(fp);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, fp), nullptr);
    std::fclose(fp);
    EXPECT_STREQ(line, "  Predictor: horizontal differencing 2 (0x2)\n");

    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE));
    EXPECT_EQ(tif->tif_tagmethods.vsetfield, before.vsetfield);
    EXPECT_EQ(tif->tif_tagmethods.vgetfield, before.vgetfield);
    EXPECT_EQ(tif->tif_tagmethods.printdir, before.printdir);
    EXPECT_EQ(tif->tif_setupencode, setup_before);
}

// Rows are 4 pixels × 3 samples × 1 byte = 12 bytes, so a 13-byte strip is refused with 0 and a
// message. An 11-byte row is not whole 3-byte pixels and returns −1.
TEST_F(Predictor, StripNotWholeRowsIsRefused) {
    CodecHandle h(Layout(4, 2, 8, 3, 2));
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    ASSERT_TRUE(TIFFWriteCheck(tif, 0, "test"));
    ASSERT_TRUE(TIFFWriteBufferSetup(tif, nullptr, -1));
    ASSERT_EQ(tif->tif_setupencode(tif), 1);
    Bytes strip(13, 7); // rows are 12 bytes
    ReportCapture log;
    EXPECT_EQ(tif->tif_encodestrip(tif, strip.data(), 13, 0), 0);
    EXPECT_TRUE(
        log.HasError("PredictorEncodeTile: 13 bytes are not a whole number of 12-byte rows"));
    Bytes row(12, 7);
    log.Clear();
    EXPECT_EQ(tif->tif_encoderow(tif, row.data(), 11, 0), -1); // not whole pixels
    EXPECT_FALSE(log.Errors().empty());
}

// Files in the other byte order: differences are formed on the samples'
// values and stored in the file's order; floating-point byte planes do not
// depend on the byte order at all.
TEST_F(Predictor, OtherByteOrderFile) {
    // The mode asks for the byte order opposite to the host's, so the handle must swap. For 16-bit
    // samples, 0x0305 − 0x0102 = 0x0203 and 0x0300 − 0x0305 wraps to 0xFFFB. For floats 1, 2, 1,
    // the planes are 3F 40 3F | 80 00 80 | zeros, and differencing continues across plane
    // boundaries: 3F 01 FF 41 80 80 80.
    const bool little_host = std::endian::native == std::endian::little;
    const char* mode = little_host ? "wb" : "wl";
    struct Case {
        uint16_t bits, format;
        int predictor;
        Bytes host_row;
        Bytes stored;
    };
    const Case cases[] = {
        {16, SAMPLEFORMAT_UINT, 2, AsBytes<uint16_t>({0x0102, 0x0305, 0x0300}),
         SwapEach(AsBytes<uint16_t>({0x0102, 0x0203, 0xFFFB}), 2)},
        {32, SAMPLEFORMAT_UINT, 2, AsBytes<uint32_t>({0x01020304, 0x01020305, 0}),
         SwapEach(AsBytes<uint32_t>({0x01020304, 1, 0xFEFDFCFB}), 4)},
        {32,
         SAMPLEFORMAT_IEEEFP,
         3,
         AsBytes<float>({1.0f, 2.0f, 1.0f}),
         {0x3F, 0x01, 0xFF, 0x41, 0x80, 0x80, 0x80, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        MemFile f;
        TIFFHandle* tif = MemOpen(&f, mode);
        ASSERT_NE(tif, nullptr);
        ASSERT_TRUE(tif->tif_flags & TIFF_SWAB);
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 3u));
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u));
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int(c.bits)));
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, int(c.format)));
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK));
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u));
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, kScheme));
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor));
        // A copy, since a row write differences the buffer it is given.
        Bytes row = c.host_row;
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), 1);
        ASSERT_TRUE(TIFFWriteDirectory(tif));
        TIFFCloseFile(tif);
        TiffFile t = ParseTiff(f.bytes);
        ASSERT_TRUE(t.ok()) << t.error;
        EXPECT_EQ(StripBytes(f.bytes, t, 0, 0), c.stored) << "bits " << c.bits;
    }
    // Decoding the stored differences gives host-order samples, with no
    // further swap afterwards.
    for (const Case& c : cases) {
        ImageLayout layout = Layout(3, 1, c.bits, 1, c.predictor, c.format);
        CodecHandle h(layout, mode);
        ASSERT_TRUE(h.ok());
        int st = 0;
        EXPECT_EQ(h.Decode(c.stored, tmsize_t(c.stored.size()), U::Rows, &st), c.host_row)
            << "bits " << c.bits;
        EXPECT_EQ(st, 1);
        EXPECT_EQ(h.tif()->tif_postdecode, _TIFFNoPostDecode);
    }
}
