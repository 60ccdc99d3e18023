// PackBits: known encodings, row boundaries, the raw-buffer flush with an
// open literal, and a decoder that stays inside its input and output.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec_harness.h"
#include "tiff_inspect.h"

using namespace testsupport;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a row of n copies of b, used for the run cases.
Bytes Repeat(size_t n, uint8_t b) { return Bytes(n, b); }

// Joins the parts in order, so an expected encoding can be built from header bytes and byte
// ranges.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Values wrap through the uint8_t cast. For example, Iota(72, 128) gives 128..199, and Iota(300)
// would repeat after 255.
Bytes Iota(size_t n, uint8_t first = 0) {
    Bytes v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(first + i);
    return v;
}

// Describes a single-row image n samples wide with PackBits compression. All other layout fields
// keep the defaults of ImageLayout.
ImageLayout OneRow(size_t n) {
    ImageLayout s;
    s.width = uint32_t(n);
    s.length = 1;
    s.compression = COMPRESSION_PACKBITS;
    return s;
}

// Encodes one row on its own handle.
Bytes EncodeRow(const Bytes& row, tmsize_t rawbufsize = 1 << 16, int* status = nullptr) {
    // Each call builds a fresh handle, so no encoder state carries from one case to the next.
    CodecHandle h(OneRow(row.size()));
    EXPECT_TRUE(h.ok());
    return h.Encode(row, CodecHandle::Unit::Rows, rawbufsize, status);
}

} // namespace

// Header bytes follow PackBits. 0x00..0x7F starts a literal of header+1 bytes. 0x81..0xFF starts a
// run of 257-header copies of the next byte. For example, 0x81 gives 128 copies, 0xD5 gives 44 and
// 0xFF gives 2, so 300 equal bytes become 128+128+44.
TEST(PackBitsEncode, KnownEncodings) {
    const struct {
        const char* what;
        Bytes in, out;
    } cases[] = {
        {"single byte", {7}, {0x00, 7}},
        {"run of two", {9, 9}, {0xFF, 9}},
        {"300 equal: runs of 128, 128, 44",
         Repeat(300, 0xAA),
         {0x81, 0xAA, 0x81, 0xAA, 0xD5, 0xAA}},
        {"129 equal: run of 128 and a literal of one", Repeat(129, 5), {0x81, 5, 0x00, 5}},
        {"130 equal: runs of 128 and 2", Repeat(130, 5), {0x81, 5, 0xFF, 5}},
        {"200 distinct: literals of 128 and 72", Iota(200),
         Concat({{0x7F}, Iota(128), {0x47}, Iota(72, 128)})},
        {"run then literal", {0x41, 0x41, 0x42}, {0xFF, 0x41, 0x00, 0x42}},
        {"literal, run of two, single: merged",
         {0x42, 0x43, 0x43, 0x44},
         {0x03, 0x42, 0x43, 0x43, 0x44}},
        {"two merges in a row",
         {'a', 'b', 'b', 'c', 'd', 'd', 'e'},
         {0x06, 'a', 'b', 'b', 'c', 'd', 'd', 'e'}},
        {"a run of three is never merged",
         {'a', 'b', 'b', 'b', 'c'},
         {0x00, 'a', 0xFE, 'b', 0x00, 'c'}},
        {"literal of 127 is too long to absorb a run of two", Concat({Iota(127), {200, 200, 201}}),
         Concat({{126}, Iota(127), {0xFF, 200, 0x00, 201}})},
        {"literal of 125 absorbs it and closes at 127 bytes",
         Concat({Iota(125), {200, 200, 201, 202}}),
         Concat({{127}, Iota(125), {200, 200, 201}, {0x00, 202}})},
    };
    // A status of 1 is the encoder's success value. The byte comparison and the status are checked
    // separately so that a failed encode with partial output is still reported.
    for (const auto& c : cases) {
        int st = 0;
        EXPECT_EQ(EncodeRow(c.in, 1 << 16, &st), c.out) << c.what;
        EXPECT_EQ(st, 1) << c.what;
    }
}

// The value 9 ends row 0, fills row 1 and starts row 2, yet the output restarts at each row. Row 0
// is a literal of 4 (0x03), row 1 is a run of 4 (0xFD), and row 2 is a single 9 followed by a run
// of three 4s (0xFE).
TEST(PackBitsEncode, RunsNeverCrossRows) {
    ImageLayout layout = OneRow(4);
    layout.length = 3;
    const Bytes rows = {1, 2, 3, 9, /**/ 9, 9, 9, 9, /**/ 9, 4, 4, 4};
    const Bytes expected = {0x03, 1, 2, 3, 9, /**/ 0xFD, 9, /**/ 0x00, 9, 0xFE, 4};
    // Encoding a whole strip must split it into rows exactly as row-by-row encoding does, so both
    // units expect the same bytes.
    for (auto unit : {CodecHandle::Unit::Rows, CodecHandle::Unit::Strip}) {
        CodecHandle h(layout);
        ASSERT_TRUE(h.ok());
        int st = 0;
        EXPECT_EQ(h.Encode(rows, unit, 1 << 16, &st), expected);
        EXPECT_EQ(st, 1);
    }
}

// Small raw buffers make the encoder empty the buffer while a literal is
// open (and while a literal is followed by a run of two that may still be
// merged); the output must not change.
TEST(PackBitsEncode, SmallRawBufferGivesSameBytes) {
    // Each input is first encoded with the 64 KiB default buffer, and that output is the reference
    // for the smaller buffers.
    const Bytes inputs[] = {
        TestBytes(3000, 0, 11),
        TestBytes(3000, 1, 12),
        [] { // alternating literals and runs of two: the merge case everywhere
            // Each step of this loop adds one byte followed by a pair of equal bytes, so every
            // pair can merge into the literal before it.
            Bytes v;
            for (int i = 0; i < 600; i++) {
                v.push_back(uint8_t(i * 3));
                v.push_back(uint8_t(i * 7 + 1));
                v.push_back(uint8_t(i * 7 + 1));
            }
            return v;
        }(),
        [] { // stand-alone bytes of every length up to 300 between short runs
            Bytes v;
            for (int i = 0; i < 120; i++) {
                // The stand-alone lengths are i*5 mod 301, which covers 0 up to 300 across i <
                // 120. Each stretch is followed by a run of 1 to 4 copies of i.
                for (int k = 0; k < i * 5 % 301; k++) v.push_back(uint8_t(k * 37 + i));
                v.insert(v.end(), size_t(i % 4 + 1), uint8_t(i));
            }
            return v;
        }(),
    };
    for (const Bytes& in : inputs) {
        const Bytes big = EncodeRow(in);
        // Only the buffer size changes. The test expects byte-identical output, so flushing the
        // buffer must never close or split an item differently.
        for (tmsize_t rawbuf : {134, 135, 200, 257}) {
            int st = 0;
            EXPECT_EQ(EncodeRow(in, rawbuf, &st), big) << "raw buffer " << rawbuf;
            EXPECT_EQ(st, 1);
        }
    }
}

// A caller's raw buffer too small to keep an open literal still gives a
// valid stream (the literal is closed early); one that cannot hold a single
// item fails. Neither is ever overrun (ASan watches).
TEST(PackBitsEncode, SmallCallerBuffers) {
    // The input is 290 bytes: a long literal, a run of 40 and a shorter literal. Early flushes can
    // therefore land inside both kinds of item.
    const Bytes in = Concat({Iota(200), Repeat(40, 3), Iota(50)});
    for (tmsize_t rawbuf : {3, 4, 20, 133}) {
        CodecHandle h(OneRow(in.size()));
        ASSERT_TRUE(h.ok());
        int st = 0;
        const Bytes enc = h.Encode(in, CodecHandle::Unit::Rows, rawbuf, &st);
        // Small buffers may change the bytes but must still succeed. The decode on the next line
        // proves the stream is still valid.
        ASSERT_EQ(st, 1) << rawbuf;
        EXPECT_EQ(h.Decode(enc, tmsize_t(in.size()), CodecHandle::Unit::Rows, &st), in) << rawbuf;
        EXPECT_EQ(st, 1);
    }
    // These two sizes are expected to fail with status -1 and a named error rather than by writing
    // past the buffer.
    for (tmsize_t rawbuf : {1, 2}) {
        ReportCapture log;
        int st = 0;
        EncodeRow(in, rawbuf, &st);
        EXPECT_EQ(st, -1) << rawbuf;
        EXPECT_TRUE(log.HasError("PackBitsEncode: Raw output buffer of")) << rawbuf;
    }
}

TEST(PackBitsEncode, ZeroRowSizeFailsInsteadOfLooping) {
    CodecHandle h(OneRow(8));
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    // The write-check and buffer setup are run by hand because the codec hooks below are called
    // directly, not through the writing API.
    ASSERT_TRUE(TIFFWriteCheck(tif, 0, "test"));
    ASSERT_TRUE(TIFFWriteBufferSetup(tif, nullptr, -1));
    tif->tif_dir.td_imagewidth = 0; // makes the row size computation give 0
    ReportCapture log;
    // Pre-encoding accepts the zero width. The problem only shows up when the strip is encoded.
    ASSERT_EQ(tif->tif_preencode(tif, 0), 1);
    Bytes data(8, 1);
    // With a row size of 0, a strip of 8 bytes cannot be split into rows. The encoder must report
    // -1 here instead of looping forever.
    EXPECT_EQ(tif->tif_encodestrip(tif, data.data(), 8, 0), -1);
    EXPECT_TRUE(log.HasError("PackBitsEncodeChunk"));
    // Post-encoding still succeeds afterwards, and the test expects the codec's state pointer to
    // be cleared.
    EXPECT_EQ(tif->tif_postencode(tif), 1);
    EXPECT_EQ(tif->tif_data, nullptr);
}

TEST(PackBitsRoundTrip, RowsStripsAndTiles) {
    struct Case {
        uint16_t bits, samples;
        uint32_t width, length, rps, tile;
        CodecHandle::Unit unit;
        int kind;
    };
    using U = CodecHandle::Unit;
    const Case cases[] = {
        {1, 1, 13, 9, 0, 0, U::Rows, 0},   {4, 1, 31, 7, 0, 0, U::Strip, 1},
        {8, 1, 300, 5, 0, 0, U::Rows, 0},  {8, 3, 50, 6, 0, 0, U::Strip, 0},
        {16, 1, 70, 4, 0, 0, U::Rows, 1},  {32, 2, 33, 3, 0, 0, U::Strip, 0},
        {8, 1, 40, 40, 0, 32, U::Tile, 0}, {16, 3, 17, 17, 0, 16, U::Tile, 1},
    };
    for (const Case& c : cases) {
        ImageLayout layout =
            MakeImageLayout(COMPRESSION_PACKBITS, c.width, c.length, c.bits, c.samples);
        layout.tile_width = layout.tile_length = c.tile;
        CodecHandle h(layout);
        ASSERT_TRUE(h.ok());
        const tmsize_t size = c.tile ? TIFFTileSize(h.tif()) : TIFFStripSize(h.tif());
        const Bytes data = TestBytes(size_t(size), c.kind, c.width);
        // The 140-byte buffer forces flushes in the middle of rows. Each buffer size must
        // round-trip to the original data.
        for (tmsize_t rawbuf : {tmsize_t(1 << 16), tmsize_t(140)}) {
            int st = 0;
            // One handle encodes and then decodes, so the decoder has to work after the encoder
            // has already used the handle.
            const Bytes enc = h.Encode(data, c.unit, rawbuf, &st);
            ASSERT_EQ(st, 1) << "bits " << c.bits << " width " << c.width;
            const Bytes dec = h.Decode(enc, size, c.unit, &st);
            EXPECT_EQ(st, 1);
            EXPECT_EQ(dec, data) << "bits " << c.bits << " width " << c.width << " raw " << rawbuf;
        }
    }
}

// --------------------------------------------------------------------------
// Decoder

namespace {

struct DecodeResult {
    int status;
    Bytes out;
    // This is tif_rawcount after the call. It is 0 when every input byte was consumed.
    tmsize_t left; // raw bytes not consumed
};

// Feeds the bytes straight to the row decoder by setting the raw position and count. tif_row is
// set to 2 so that error messages name scanline 2.
DecodeResult DecodeBytes(const Bytes& in, tmsize_t want, ReportCapture* log = nullptr) {
    CodecHandle h(OneRow(8));
    EXPECT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    Bytes raw(in);
    raw.push_back(0xEE);               // a byte just past the input that must never be read as data
    Bytes out(size_t(want) + 4, 0xCC); // guard bytes after the room given
    tif->tif_rawpos = raw.data();
    // The count excludes the 0xEE sentinel, so decoding that byte would go past the count.
    tif->tif_rawcount = tmsize_t(in.size());
    tif->tif_row = 2;
    DecodeResult r;
    r.status = tif->tif_decoderow(tif, out.data(), want, 0);
    // The decoder must advance the position and the count together. Their sum stays at the end of
    // the input whatever is consumed.
    EXPECT_EQ(tif->tif_rawpos + tif->tif_rawcount, raw.data() + in.size())
        << "position and count disagree";
    EXPECT_GE(tif->tif_rawcount, 0);
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xCC)) << "wrote past the room given";
    r.out.assign(out.begin(), out.begin() + want);
    r.left = tif->tif_rawcount;
    // Clears the raw fields so the handle keeps no pointer into the local buffer after return.
    tif->tif_rawpos = nullptr;
    tif->tif_rawcount = 0;
    (void)log;
    return r;
}

} // namespace

// 0x80 is a no-op header. When an item is longer than the room left, it is cut with a warning. A
// run's extra copies cost no input, but a literal's unused bytes stay unread. For example, 0x03
// with room 2 leaves 'c' and 'd', so left is 2.
TEST(PackBitsDecode, ItemsAndLimits) {
    const struct {
        const char* what;
        Bytes in;
        tmsize_t want;
        int status;
        Bytes out;
        tmsize_t left;
        const char* warning;
    } cases[] = {
        {"no-op item is skipped", {0x80, 0x00, 0x41}, 1, 1, {0x41}, 0, nullptr},
        {"run", {0xFD, 7}, 4, 1, {7, 7, 7, 7}, 0, nullptr},
        {"run cut to the room", {0xFE, 'x'}, 2, 1, {'x', 'x'}, 0, "Discarding 1 bytes"},
        {"literal cut to the room; rest stays unread",
         {0x03, 'a', 'b', 'c', 'd'},
         2,
         1,
         {'a', 'b'},
         2,
         "Discarding 2 bytes"},
        {"stops when the room is filled", {0x00, 'a', 0x00, 'b'}, 1, 1, {'a'}, 2, nullptr},
        {"literal then run", {0x01, 'a', 'b', 0xFF, 'c'}, 4, 1, {'a', 'b', 'c', 'c'}, 0, nullptr},
    };
    for (const auto& c : cases) {
        ReportCapture log;
        DecodeResult r = DecodeBytes(c.in, c.want);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.left, c.left) << c.what;
        // Warnings carry the "PackBitsDecode: " prefix. A case with no expected warning must
        // produce none at all.
        if (c.warning)
            EXPECT_TRUE(log.HasWarning(std::string("PackBitsDecode: ") + c.warning)) << c.what;
        else
            EXPECT_TRUE(log.Warnings().empty()) << c.what;
        EXPECT_TRUE(log.Errors().empty()) << c.what;
    }
}

// Every short case consumes all of its input (left 0) and fails with status 0. The output keeps
// what came before the shortfall. For example, 0xFF 'z' yields two 'z's out of 5 wanted.
TEST(PackBitsDecode, ShortDataFailsWithRowNumber) {
    const struct {
        const char* what;
        Bytes in;
        tmsize_t want;
        Bytes out_prefix; // what was delivered before the data ran out
    } cases[] = {
        {"empty input", {}, 1, {}},
        {"only a no-op", {0x80}, 1, {}},
        {"literal missing bytes", {0x02, 'a'}, 3, {'a'}},
        {"run missing its data byte", {0xFE}, 3, {}},
        {"too few items", {0xFF, 'z'}, 5, {'z', 'z'}},
    };
    for (const auto& c : cases) {
        ReportCapture log;
        DecodeResult r = DecodeBytes(c.in, c.want);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.left, 0) << c.what;
        EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + c.out_prefix.size()), c.out_prefix)
            << c.what;
        EXPECT_EQ(log.Errors(),
                  std::vector<std::string>{"PackBitsDecode: Not enough data for scanline 2"})
            << c.what;
    }
}

TEST(PackBitsDecode, RandomInputStaysInBounds) {
    // The fixed seed makes the 2000 inputs the same on every run. Inputs are 0 to 39 bytes long,
    // and 0 to 299 bytes are wanted.
    std::mt19937 rng(1234);
    int failures = 0, successes = 0;
    for (int i = 0; i < 2000; i++) {
        Bytes in(rng() % 40);
        for (auto& b : in) b = uint8_t(rng());
        const tmsize_t want = tmsize_t(rng() % 300);
        ReportCapture log;
        DecodeResult r = DecodeBytes(in, want); // bounds are checked inside
        ASSERT_TRUE(r.status == 0 || r.status == 1);
        // Status 0 must occur exactly when an error was logged, never silently.
        EXPECT_EQ(r.status == 0, !log.Errors().empty());
        (r.status ? successes : failures)++;
    }
    // Both outcomes must have been exercised for the loop to mean anything.
    EXPECT_GT(failures, 0);
    EXPECT_GT(successes, 0);
}

// --------------------------------------------------------------------------
// Through the writer: the strip in the file holds the row encodings.

TEST(PackBitsFile, ScanlinesBecomeOneStripOfRowEncodings) {
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 6u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK));
    // Two rows per strip puts both scanlines in strip 0, so the strip holds both row encodings
    // back to back.
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS));
    Bytes r0 = {5, 5, 5, 5, 5, 5}, r1 = {1, 2, 3, 3, 4, 4};
    ASSERT_EQ(TIFFWriteScanline(tif, r0.data(), 0, 0), 1);
    ASSERT_EQ(TIFFWriteScanline(tif, r1.data(), 1, 0), 1);
    ASSERT_TRUE(TIFFWriteDirectory(tif));
    TIFFCloseFile(tif);

    TiffFile t = ParseTiff(f.bytes);
    ASSERT_TRUE(t.error.empty()) << t.error;
    ASSERT_EQ(t.ifds.size(), 1u);
    const TiffEntry* comp = t.ifds[0].find(TIFFTAG_COMPRESSION);
    ASSERT_NE(comp, nullptr);
    EXPECT_EQ(comp->values.at(0), COMPRESSION_PACKBITS);
    // Row 0 is a run of six 5s (0xFB). Row 1 is a literal "1 2" (0x01), then runs of two 3s and
    // two 4s (0xFF each). Here the pair of 3s stays a run.
    EXPECT_EQ(StripBytes(f.bytes, t, 0, 0), (Bytes{0xFB, 5, /**/ 0x01, 1, 2, 0xFF, 3, 0xFF, 4}));
}
