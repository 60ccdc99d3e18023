// The scheme table, run-time registration, scheme installation and its
// failure modes, the default hooks, and the no-compression codec.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_harness.h"

using namespace testsupport;

namespace {

// Process-wide counters that the codec hooks below bump; a test zeroes them before it reads them,
// because other tests also install the counting codec.
int g_init_calls = 0;
int g_cleanup_calls = 0;

// Frees the state block from CountingInit and clears the pointer, so nothing can free it a second
// time. It then puts the default hooks back, so no hook of the removed codec stays installed on
// the handle.
void CountingCleanup(TIFFHandle* tif) {
    g_cleanup_calls++;
    _TIFFFree(tif->tif_data);
    tif->tif_data = nullptr;
    _TIFFSetDefaultCodecHooks(tif);
}

// A codec with a state block, so that re-installation would be visible.
int CountingInit(TIFFHandle* tif, int) {
    // Counted so a test can tell whether setting the same scheme again ran the init a second time.
    g_init_calls++;
    // The block's size does not matter; tests compare only the pointer, to see whether the state
    // survived a re-installation.
    tif->tif_data = static_cast<uint8_t*>(_TIFFAlloc(16));
    // Installing a cleanup hook makes a later change of scheme call CountingCleanup, which is how
    // the test sees the old codec being torn down.
    tif->tif_cleanup = CountingCleanup;
    return 1;
}

// A zero return marks a failed init; TIFFSetField then fails too, as
// FailedInitKeepsOldValueWithDefaultHooks expects.
int FailingInit(TIFFHandle*, int) { return 0; }

// Unregisters on scope exit so a failing test leaves the process-wide list
// as it found it.
struct Registration {
    // Null once Release has run, and also if registration returned null; the destructor
    // unregisters only a non-null entry.
    TIFFCodecEntry* entry;
    Registration(uint16_t scheme, const char* name, TIFFInitMethod init)
        : entry(TIFFRegisterCODEC(scheme, name, init)) {}
    ~Registration() {
        if (entry) TIFFUnRegisterCODEC(entry);
    }
    // Removes the registration in the middle of a test and clears the entry. Otherwise the
    // destructor would unregister it a second time, which reports the error checked in
    // SecondUnregistrationIsReported.
    void Release() {
        TIFFUnRegisterCODEC(entry);
        entry = nullptr;
    }
};

} // namespace

// The built-in table must list exactly these rows in this order, ending with a row whose name,
// scheme and init are all empty.
TEST(CodecTable, RowsInOrderWithTheirInits) {
    struct Row {
        const char* name;
        uint16_t scheme;
    };
    const Row rows[] = {{"None", 1},
                        {"LZW", 5},
                        {"PackBits", 32773},
                        {"ThunderScan", 32809},
                        {"NeXT", 32766},
                        {"JPEG", 7},
                        {"Old-style JPEG", 6},
                        {"CCITT RLE", 2},
                        {"CCITT RLE/W", 32771},
                        {"CCITT Group 3", 3},
                        {"CCITT Group 4", 4},
                        {"ISO JBIG", 34661},
                        {"Deflate", 32946},
                        {"AdobeDeflate", 8},
                        {"PixarLog", 32909},
                        {"SGILog", 34676},
                        {"SGILog24", 34677},
                        {"LZMA", 34925},
                        {"ZSTD", 50000}};
    size_t i = 0;
    for (; _TIFFBuiltinCodecTable[i].name != nullptr; i++) {
        // Stops before rows[i] is read past its end if the table has more rows than expected.
        ASSERT_LT(i, std::size(rows));
        EXPECT_STREQ(_TIFFBuiltinCodecTable[i].name, rows[i].name) << "row " << i;
        EXPECT_EQ(_TIFFBuiltinCodecTable[i].scheme, rows[i].scheme) << "row " << i;
    }
    EXPECT_EQ(i, std::size(rows));
    EXPECT_EQ(_TIFFBuiltinCodecTable[i].scheme, 0);
    EXPECT_EQ(_TIFFBuiltinCodecTable[i].init, nullptr);

    // Spot checks of init functions: Deflate and AdobeDeflate share TIFFInitZIP, PixarLog and LZMA
    // are rows without a codec, and the two SGILog rows share one init.
    EXPECT_EQ(_TIFFBuiltinCodecTable[0].init, TIFFInitDumpMode);
    EXPECT_EQ(_TIFFBuiltinCodecTable[1].init, TIFFInitLZW);
    EXPECT_EQ(_TIFFBuiltinCodecTable[2].init, TIFFInitPackBits);
    EXPECT_EQ(_TIFFBuiltinCodecTable[5].init, TIFFInitJPEG);
    EXPECT_EQ(_TIFFBuiltinCodecTable[12].init, TIFFInitZIP);
    EXPECT_EQ(_TIFFBuiltinCodecTable[13].init, TIFFInitZIP);
    EXPECT_EQ(_TIFFBuiltinCodecTable[17].init, TIFFInitNotConfigured);
    EXPECT_EQ(_TIFFBuiltinCodecTable[14].init, TIFFInitNotConfigured); // PixarLog
    EXPECT_EQ(_TIFFBuiltinCodecTable[15].init, _TIFFBuiltinCodecTable[16].init);
}

// Schemes 9, 0 and 65535 are in no table, so they report 0; PixarLog and LZMA are listed but not
// configured; JBIG and Zstandard depend on the build macros.
TEST(CodecTable, ConfiguredSchemes) {
    const struct {
        uint16_t scheme;
        int configured;
    } cases[] = {
        {1, 1},     {5, 1},     {7, 1},     {8, 1},     {32773, 1}, {32946, 1}, {2, 1},
        {3, 1},     {4, 1},     {32771, 1}, {34925, 0}, {32909, 0}, {9, 0},     {0, 0},
        {65535, 0}, {32809, 1}, {32766, 1}, {6, 1},     {34676, 1}, {34677, 1},
#ifdef TESSERA_HAVE_JBIG
        {34661, 1},
#else
        {34661, 0},
#endif
#ifdef TESSERA_HAVE_ZSTD
        {50000, 1},
#else
        {50000, 0},
#endif
    };
    for (const auto& c : cases)
        EXPECT_EQ(TIFFIsCODECConfigured(c.scheme), c.configured) << "scheme " << c.scheme;

    // The returned array is allocated for the caller and is released with _TIFFFree below.
    // Unconfigured rows such as PixarLog and LZMA are left out of it.
    TIFFCodecEntry* list = TIFFGetConfiguredCODECs();
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    for (TIFFCodecEntry* e = list; e->name != nullptr; e++) names.push_back(e->name);
    std::vector<std::string> expected{
        "None",           "LZW",          "PackBits",    "ThunderScan",   "NeXT",          "JPEG",
        "Old-style JPEG", "CCITT RLE",    "CCITT RLE/W", "CCITT Group 3", "CCITT Group 4",
#ifdef TESSERA_HAVE_JBIG
        "ISO JBIG",
#endif
        "Deflate",        "AdobeDeflate", "SGILog",      "SGILog24",
#ifdef TESSERA_HAVE_ZSTD
        "ZSTD",
#endif
    };
    EXPECT_EQ(names, expected);
    _TIFFFree(list);
}

// Built-in rows with a codec: 15, and JBIG and Zstandard with their libraries.
constexpr size_t expected_builtin = 15
#ifdef TESSERA_HAVE_JBIG
                                    + 1
#endif
#ifdef TESSERA_HAVE_ZSTD
                                    + 1
#endif
    ;

// A registered codec hides the built-in codec of the same number for lookups, yet both appear in
// the configured list until the registration is removed.
TEST(CodecRegistry, RegistrationOverridesBuiltinUntilRemoved) {
    char name[] = "MyLZW";
    Registration reg(COMPRESSION_LZW, name, CountingInit);
    ASSERT_NE(reg.entry, nullptr);
    // Overwriting the caller's buffer after registering leaves the entry's name unchanged.
    std::strcpy(name, "XXXXX"); // the registry keeps its own copy of the name
    EXPECT_STREQ(reg.entry->name, "MyLZW");

    // The newest registration of a number wins.
    Registration later(COMPRESSION_LZW, "NewerLZW", CountingInit);
    // With two registrations for LZW, lookup returns the newer one; once that is released, lookup
    // falls back to the older one.
    EXPECT_EQ(_TIFFFindCODEC(COMPRESSION_LZW), later.entry);
    later.Release();
    EXPECT_EQ(_TIFFFindCODEC(COMPRESSION_LZW), reg.entry);

    // Registered codecs come before the built-in ones. The count is one more than the built-in
    // count because NewerLZW has already been released.
    TIFFCodecEntry* list = TIFFGetConfiguredCODECs();
    ASSERT_NE(list, nullptr);
    ASSERT_STREQ(list[0].name, "MyLZW");
    EXPECT_EQ(list[0].init, CountingInit);
    bool builtin_listed = false;
    size_t n = 0;
    for (; list[n].name != nullptr; n++)
        if (std::string(list[n].name) == "LZW" && list[n].init == TIFFInitLZW)
            builtin_listed = true;
    EXPECT_TRUE(builtin_listed);
    EXPECT_EQ(n, 1 + expected_builtin);
    _TIFFFree(list);

    // With no registration left, LZW lookup finds the built-in row again.
    reg.Release();
    const TIFFCodecEntry* builtin = _TIFFFindCODEC(COMPRESSION_LZW);
    ASSERT_NE(builtin, nullptr);
    EXPECT_STREQ(builtin->name, "LZW");
}

// Scheme 40000 is in no table, so after removal its lookup must return null. The second removal of
// the same entry fails and logs an error that names the scheme.
TEST(CodecRegistry, SecondUnregistrationIsReported) {
    ReportCapture log;
    TIFFCodecEntry* e = TIFFRegisterCODEC(40000, "Mine", CountingInit);
    ASSERT_NE(e, nullptr);
    TIFFUnRegisterCODEC(e);
    EXPECT_TRUE(log.Errors().empty());
    TIFFUnRegisterCODEC(e);
    EXPECT_EQ(log.Errors(),
              std::vector<std::string>{
                  "TIFFUnRegisterCODEC: Cannot remove compression scheme Mine; not registered"});
    EXPECT_EQ(_TIFFFindCODEC(40000), nullptr);
}

// Setting the scheme already in force neither re-runs init nor clears the codec's state and its
// TIFF_CODERSETUP flag. Changing to another scheme runs the old cleanup once and clears both.
TEST(CodecInstall, SameSchemeKeepsCodecAndChangeCleansUp) {
    Registration reg(40001, "Counting", CountingInit);
    CodecHandle h(ImageLayout{});
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    // Zeroed after the handle exists, so only the calls made by the TIFFSetField lines below are
    // counted.
    g_init_calls = g_cleanup_calls = 0;

    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, 40001));
    uint8_t* state = tif->tif_data;
    ASSERT_NE(state, nullptr);
    // Set by hand so the test can see whether the unchanged scheme clears it (it must not) and
    // whether the change to PackBits clears it (it must).
    tif->tif_flags |= TIFF_CODERSETUP;
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, 40001));
    EXPECT_EQ(g_init_calls, 1);
    EXPECT_EQ(g_cleanup_calls, 0);
    EXPECT_EQ(tif->tif_data, state);
    EXPECT_TRUE(tif->tif_flags & TIFF_CODERSETUP);

    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS));
    EXPECT_EQ(g_cleanup_calls, 1);
    EXPECT_EQ(tif->tif_data, nullptr);
    EXPECT_FALSE(tif->tif_flags & TIFF_CODERSETUP);
}

// When a new scheme's init fails, TIFFSetField returns 0 and the compression tag keeps its old
// value. The old codec is still removed, its flags are cleared and the default hooks are left in
// place.
TEST(CodecInstall, FailedInitKeepsOldValueWithDefaultHooks) {
    Registration reg(40002, "Failing", FailingInit);
    CodecHandle h(ImageLayout{});
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS));
    // Set before the failing change, so the test can check that tearing down the old codec clears
    // them.
    tif->tif_flags |= TIFF_NOBITREV | TIFF_NOREADRAW;

    ReportCapture log;
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, 40002), 0);
    uint16_t c = 0;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_COMPRESSION, &c));
    EXPECT_EQ(c, COMPRESSION_PACKBITS);
    EXPECT_EQ(tif->tif_flags & (TIFF_NOBITREV | TIFF_NOREADRAW), 0u);
    // The old codec is gone: its encoder is now the not-implemented default.
    uint8_t row[8] = {};
    // The default encoder returns -1, and its message names the scheme the tag still holds,
    // PackBits.
    EXPECT_EQ(tif->tif_encoderow(tif, row, 8, 0), -1);
    EXPECT_TRUE(log.HasError("mem.tif: PackBits scanline encoding is not implemented"));
}

// Scheme 9 has no codec, so every hook is a default. Each coding hook returns -1 and reports that
// the scheme number is not implemented, seek returns 0, and the strip and tile size hooks are the
// library defaults.
TEST(CodecDefaults, NotImplementedHooksNameSchemeOrNumber) {
    CodecHandle h(ImageLayout{});
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, 9)); // in no table: accepted

    struct Hook {
        TIFFCodeMethod fn;
        const char* text;
    };
    const Hook hooks[] = {
        {tif->tif_encoderow, "Compression scheme 9 scanline encoding is not implemented"},
        {tif->tif_encodestrip, "Compression scheme 9 strip encoding is not implemented"},
        {tif->tif_encodetile, "Compression scheme 9 tile encoding is not implemented"},
        {tif->tif_decoderow, "Compression scheme 9 scanline decoding is not implemented"},
        {tif->tif_decodestrip, "Compression scheme 9 strip decoding is not implemented"},
        {tif->tif_decodetile, "Compression scheme 9 tile decoding is not implemented"},
    };
    uint8_t buf[8] = {};
    for (const Hook& k : hooks) {
        // A fresh capture for each hook, so every list of errors holds only the message of that
        // one call.
        ReportCapture log;
        EXPECT_EQ(k.fn(tif, buf, 8, 0), -1) << k.text;
        EXPECT_EQ(log.Errors(), std::vector<std::string>{std::string("mem.tif: ") + k.text});
    }
    ReportCapture log;
    EXPECT_EQ(tif->tif_seek(tif, 1), 0);
    EXPECT_TRUE(log.HasError("mem.tif: Compression algorithm does not support random access"));
    EXPECT_EQ(tif->tif_defstripsize, _TIFFDefaultStripSize);
    EXPECT_EQ(tif->tif_deftilesize, _TIFFDefaultTileSize);
}

// A fresh handle for each case, so the failure comes from the first write. Any strip-write result
// below 1 counts as failure, since the test does not fix whether it is 0 or -1.
TEST(CodecDefaults, UnknownSchemeFailsAtFirstScanlineAndStripWrite) {
    for (int strip : {0, 1}) {
        CodecHandle h(ImageLayout{});
        ASSERT_TRUE(h.ok());
        ASSERT_TRUE(TIFFSetField(h.tif(), TIFFTAG_COMPRESSION, 9));
        std::vector<uint8_t> data(32, 1);
        ReportCapture log;
        if (strip) {
            EXPECT_LT(TIFFWriteEncodedStrip(h.tif(), 0, data.data(), 32), 1);
            EXPECT_TRUE(log.HasError("Compression scheme 9 strip encoding is not implemented"));
        } else {
            EXPECT_EQ(TIFFWriteScanline(h.tif(), data.data(), 0, 0), -1);
            EXPECT_TRUE(log.HasError("Compression scheme 9 scanline encoding is not implemented"));
        }
    }
}

// LZMA is a row without a codec: the first scanline write fails with a message naming LZMA, and
// setupdecode and fixuptags each fail with one error.
TEST(CodecDefaults, NotConfiguredSchemeFailsAtSetup) {
    CodecHandle h(ImageLayout{});
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZMA));
    std::vector<uint8_t> row(8, 0);
    {
        ReportCapture log;
        EXPECT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), -1);
        EXPECT_TRUE(log.HasError("mem.tif: LZMA compression support is not configured"));
    }
    {
        ReportCapture log;
        EXPECT_EQ(tif->tif_setupdecode(tif), 0);
        EXPECT_EQ(tif->tif_fixuptags(tif), 0);
        EXPECT_EQ(log.Errors().size(), 2u);
    }
    // A scheme that can no longer be looked up is named by its number.
    Registration reg(40003, "Gone", TIFFInitNotConfigured);
    CodecHandle h2(ImageLayout{});
    ASSERT_TRUE(TIFFSetField(h2.tif(), TIFFTAG_COMPRESSION, 40003));
    EXPECT_EQ(TIFFIsCODECConfigured(40003), 0);
    reg.Release();
    ReportCapture log;
    EXPECT_EQ(h2.tif()->tif_setupencode(h2.tif()), 0);
    EXPECT_EQ(log.Errors(),
              std::vector<std::string>{"mem.tif: 40003 compression support is not configured"});
}

// --------------------------------------------------------------------------
// No compression

TEST(DumpMode, EncodeLargerThanRawBufferIsWrittenInFullPieces) {
    // One row of 35 one-byte pixels; encoding through a 10-byte raw buffer forces the strip out in
    // several pieces.
    ImageLayout layout;
    layout.width = 35;
    layout.length = 1;
    CodecHandle h(layout);
    ASSERT_TRUE(h.ok());
    const std::vector<uint8_t> data = TestBytes(35, 1);
    // Taken after the handle is built, so only writes made while encoding are counted.
    const int writes_before = h.file.writes;
    int status = 0;
    std::vector<uint8_t> out = h.Encode(data, CodecHandle::Unit::Strip, 10, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, data);
    // 10 + 10 + 10 handed on while encoding, the last 5 by the final flush;
    // the pieces follow each other at the end of the file and share a write.
    EXPECT_EQ(h.file.writes - writes_before, 1);
}

// A full buffer that the flush does not empty (it holds no bytes marked for
// writing) leaves no room: the encoder fails instead of looping.
TEST(DumpMode, EncodeWithNoRoomFailsInsteadOfLooping) {
    CodecHandle h(ImageLayout{});
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    uint8_t small[4];
    tif->tif_rawbuf = small;
    tif->tif_rawbufsize = 4;
    tif->tif_rawpos = small;
    tif->tif_rawcount = 0;
    // Without TIFF_BUFFORWRITE the flush finds nothing to write and the 4 bytes stay, so no room
    // ever opens.
    tif->tif_flags &= ~(TIFF_BUFFORWRITE | TIFF_MYBUFFER);
    uint8_t row[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ReportCapture log;
    EXPECT_EQ(tif->tif_encoderow(tif, row, 8, 0), -1);
    EXPECT_TRUE(log.HasError("DumpModeEncode: No room left in the raw output buffer"));
    // The encoder filled all 4 bytes of room with the start of the row before it gave up.
    EXPECT_EQ(std::vector<uint8_t>(small, small + 4), std::vector<uint8_t>(row, row + 4));
    // Clears the handle's pointers to the stack array before it goes out of scope at the end of
    // the test.
    tif->tif_rawbuf = tif->tif_rawpos = nullptr;
    tif->tif_rawbufsize = tif->tif_rawcount = 0;
}

TEST(DumpMode, DecodeChecksRequestAgainstBytesLeft) {
    CodecHandle h(ImageLayout{});
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    uint8_t raw[5] = {1, 2, 3, 4, 5};
    uint8_t out[8] = {};
    tif->tif_rawpos = raw;
    tif->tif_rawcount = 5;
    // The row number is set so the error message can be checked to quote it.
    tif->tif_row = 3;
    {
        ReportCapture log;
        // A request for 6 bytes when only 5 are held fails with 0 and leaves the raw position and
        // count as they were.
        EXPECT_EQ(tif->tif_decoderow(tif, out, 6, 0), 0);
        EXPECT_EQ(log.Errors(), std::vector<std::string>{
                                    "DumpModeDecode: Not enough data for scanline 3, expected a "
                                    "request for at most 5 bytes, got a request for 6 bytes"});
        EXPECT_EQ(tif->tif_rawpos, raw); // nothing consumed
        EXPECT_EQ(tif->tif_rawcount, 5);
    }
    // A strip of 2 and a tile of 3 use exactly the 5 held bytes and copy them in order, leaving a
    // count of 0.
    EXPECT_EQ(tif->tif_decodestrip(tif, out, 2, 0), 1);
    EXPECT_EQ(tif->tif_decodetile(tif, out + 2, 3, 0), 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), std::vector<uint8_t>(raw, raw + 5));
    EXPECT_EQ(tif->tif_rawcount, 0);
    // Cleared so the handle no longer points at the stack array.
    tif->tif_rawpos = nullptr;
}

TEST(DumpMode, SeekSkipsWholeRowsWithinTheHeldBytes) {
    ImageLayout layout;
    layout.width = 4;
    CodecHandle h(layout);
    ASSERT_TRUE(h.ok());
    TIFFHandle* tif = h.tif();
    ASSERT_TRUE(TIFFWriteCheck(tif, 0, "test")); // sets the scanline size
    ASSERT_EQ(tif->tif_scanlinesize, 4);
    uint8_t raw[12] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2};
    tif->tif_rawpos = raw;
    tif->tif_rawcount = 12;
    // Each row is 4 bytes, so seeking 2 rows moves 8 bytes and leaves 4 held.
    EXPECT_EQ(tif->tif_seek(tif, 2), 1);
    EXPECT_EQ(tif->tif_rawpos, raw + 8);
    EXPECT_EQ(tif->tif_rawcount, 4);
    ReportCapture log;
    // Another 2 rows would need 8 bytes with only 4 held, so the seek fails, reports an error and
    // leaves the position at raw + 8.
    EXPECT_EQ(tif->tif_seek(tif, 2), 0); // would leave the data
    EXPECT_EQ(tif->tif_rawpos, raw + 8);
    EXPECT_FALSE(log.Errors().empty());
    tif->tif_rawpos = nullptr;
    tif->tif_rawcount = 0;
}

// With no compression the encoded bytes must equal the input, and decoding must give them back
// unchanged, for each bit depth and sample count and for rows, strips and tiles. A tile of 0 means
// strips; the 16 by 16 tile of 8-bit single samples is 256 bytes.
TEST(DumpMode, RoundTripsRowsStripsAndTiles) {
    struct Case {
        uint16_t bits, samples;
        uint32_t width, length, tile;
        CodecHandle::Unit unit;
    };
    const Case cases[] = {
        {1, 1, 13, 5, 0, CodecHandle::Unit::Rows},   {8, 3, 7, 4, 0, CodecHandle::Unit::Strip},
        {16, 1, 9, 3, 0, CodecHandle::Unit::Rows},   {32, 2, 5, 2, 0, CodecHandle::Unit::Strip},
        {8, 1, 20, 20, 16, CodecHandle::Unit::Tile},
    };
    for (const Case& c : cases) {
        ImageLayout layout =
            MakeImageLayout(COMPRESSION_NONE, c.width, c.length, c.bits, c.samples);
        layout.tile_width = layout.tile_length = c.tile;
        CodecHandle h(layout);
        ASSERT_TRUE(h.ok());
        // The data size follows the layout: one tile when tiled, otherwise one strip, as the
        // library computes it.
        const tmsize_t size = c.tile ? TIFFTileSize(h.tif()) : TIFFStripSize(h.tif());
        const std::vector<uint8_t> data = TestBytes(size_t(size), 1, c.bits);
        int st = 0;
        // 1 << 16 bytes of raw buffer is more than any case here needs, so each unit passes
        // through in a single piece.
        std::vector<uint8_t> enc = h.Encode(data, c.unit, 1 << 16, &st);
        ASSERT_EQ(st, 1);
        EXPECT_EQ(enc, data);
        EXPECT_EQ(h.Decode(enc, size, c.unit, &st), data) << "bits " << c.bits;
        EXPECT_EQ(st, 1);
    }
}
