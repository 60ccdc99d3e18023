// ISO JBIG (scheme 34661): round trips of bilevel pictures through files in
// memory, streams made by JBIG-KIT's own tools (pbmtojbg) decoded by the
// library, the library's strips decoded by JBIG-KIT's jbgtopbm, and what
// hostile strips do.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bilevel_page.h"
#include "bilevel_picture.h"
#include "files.h"
#include "mem_file.h"
#include "outside_readers.h"
#include "report_capture.h"
#include "run_program.h"
#include "tif_internal.h"
#include "tiff_builder.h"

#ifdef TESSERA_HAVE_JBIG

using namespace testsupport;

namespace {

// A JBIG page; the rest as BilevelPageOptions has it.
BilevelPageOptions JbigOptions() {
    // Only the compression is set here; every other field keeps the default BilevelPageOptions
    // gives it, so callers change photometric, fill order or rows per strip on the returned copy.
    BilevelPageOptions o;
    o.compression = COMPRESSION_JBIG;
    return o;
}

// The stored bytes of strip s of page 0, as they are in the file.
std::vector<uint8_t> StoredStrip(MemFile* f, uint32_t s) {
    // Rewind first, so the handle reads the header from offset 0 whatever position an earlier
    // write or read left in the in-memory file.
    f->pos = 0;
    TIFFHandle* tif = MemOpen(f, "r");
    if (tif == nullptr) return {};
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    std::vector<uint8_t> out;
    // Both arrays come back as 64-bit values, and the strip number is checked against the strip
    // count before indexing. If any step fails the result is empty. The bytes are copied straight
    // out of f->bytes, so they are the stored strip exactly: no decoding and no bit reversal for
    // fill order.
    if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) &&
        TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) && s < TIFFNumberOfStrips(tif))
        out.assign(f->bytes.begin() + static_cast<std::ptrdiff_t>(offsets[s]),
                   f->bytes.begin() + static_cast<std::ptrdiff_t>(offsets[s] + counts[s]));
    // out already holds its own copy, so the handle can be closed before returning.
    TIFFCloseFile(tif);
    return out;
}

// Reads four bytes as a big-endian 32-bit value, the byte order of the BIE header fields. For
// example, bytes 00 00 00 2D give 45. The caller must make sure at + 3 is inside b.
uint32_t Big32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// The inverse of Big32: writes the most significant byte first, so 17 becomes 00 00 00 11 at
// positions at to at + 3. The vector must already hold those four bytes.
void PutBig32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A one-page file around the given strips, made by hand.
struct HandPage {
    uint32_t width = 16;
    uint32_t height = 8;
    uint32_t rows_per_strip = 0; // 0: the height
    // Written once for each sample in the BitsPerSample tag, so samples = 3 with bits = 8 gives
    // three values of 8.
    uint16_t bits = 1;
    uint16_t samples = 1;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t fillorder = FILLORDER_MSB2LSB;
};

// The strip data goes into the builder first, so each strip's offset is known before the offset
// tag is written. The tags are then added in ascending number: width, length, bits per sample,
// compression, photometric, fill order, strip offsets, samples per pixel, rows per strip and byte
// counts. Each vector in strips becomes one strip, in order.
std::vector<uint8_t> HandFile(const HandPage& p, const std::vector<std::vector<uint8_t>>& strips) {
    TiffBuilder b;
    std::vector<uint64_t> offsets, counts;
    for (const auto& s : strips) {
        // b.Data's return value is taken as where the block sits in the file, and the block's size
        // becomes its byte count, so an empty strip gets a count of 0.
        offsets.push_back(b.Data(s));
        counts.push_back(s.size());
    }
    b.Long(256, {p.width}).Long(257, {p.height});
    b.Short(258, std::vector<uint64_t>(p.samples, p.bits)).Short(259, {COMPRESSION_JBIG});
    b.Short(262, {p.photometric}).Short(266, {p.fillorder}).Long(273, offsets);
    b.Short(277, {p.samples}).Long(278, {p.rows_per_strip ? p.rows_per_strip : p.height});
    b.Long(279, counts);
    return b.Build();
}

// ----------------------------------------------------------------------
// Round trips
// ----------------------------------------------------------------------

TEST(JbigCodecTest, RoundTripsEveryWidthPictureAndLayout) {
    // The widths fall on either side of byte and 32-bit boundaries, plus two wide pages. Each
    // width meets each picture and each strip size.
    const uint32_t widths[] = {1, 7, 8, 9, 31, 33, 1728, 2480};
    const char* pictures[] = {"white", "black", "checker", "noise", "text"};
    const uint32_t strips[] = {0, 1, 3, 64};
    // The running count gives every combination its own number. Its low two bits pick photometric
    // and fill order, and the whole number seeds the picture.
    int combination = 0;
    for (uint32_t width : widths) {
        for (const char* kind : pictures) {
            for (uint32_t rps : strips) {
                // Photometric and fill order change with the combination, so
                // every pairing meets every width and strip size.
                const int c = combination++;
                BilevelPageOptions o = JbigOptions();
                o.photometric = (c & 1) ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE;
                o.fillorder = (c & 2) ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB;
                o.rows_per_strip = rps;
                // Wide pages keep 9 rows. With 64 rows per strip the page gets 300 rows, which
                // makes 5 strips (four of 64 and one of 44). Every other case uses 23 rows.
                const uint32_t height = width > 1000 ? 9 : (rps == 64 ? 300 : 23);
                const std::vector<uint8_t> px =
                    BilevelPicture(kind, width, height, static_cast<uint32_t>(c));
                MemFile f;
                SCOPED_TRACE("width " + std::to_string(width) + " " + kind + " photometric " +
                             std::to_string(o.photometric) + " fillorder " +
                             std::to_string(o.fillorder) + " rps " + std::to_string(rps));
                // Collects every report made during the write and both reads. The message after
                // the last check calls front() only when that check fails, so it is never called
                // on an empty list.
                ReportCapture quiet;
                ASSERT_TRUE(WriteBilevelPage(&f, width, height, px, o));
                // Reading row by row and reading whole strips must each give back the written
                // pixels byte for byte.
                EXPECT_EQ(ReadBilevelRows(&f), px);
                EXPECT_EQ(ReadBilevelStrips(&f), px);
                EXPECT_TRUE(quiet.reports().empty()) << quiet.reports().front().Line();
            }
        }
    }
}

TEST(JbigCodecTest, StripIsOneSequentialBieOfTheStripsRows) {
    // 300 rows in strips of 200: a 200-row BIE and a 100-row BIE, one layer,
    // one plane, the height fixed in the header, and the samples as they are
    // whatever the photometric interpretation (a min-is-black page is not
    // inverted: readers take the decoded bits as its samples).
    const uint32_t width = 45, height = 300;
    const std::vector<uint8_t> px = BilevelPicture("text", width, height, 5);
    BilevelPageOptions o = JbigOptions();
    o.rows_per_strip = 200;
    MemFile white, black;
    ASSERT_TRUE(WriteBilevelPage(&white, width, height, px, o));
    o.photometric = PHOTOMETRIC_MINISBLACK;
    ASSERT_TRUE(WriteBilevelPage(&black, width, height, px, o));
    for (uint32_t s = 0; s < 2; ++s) {
        const std::vector<uint8_t> bie = StoredStrip(&white, s);
        // The BIE header is 20 bytes long, so this check keeps the reads up to byte 19 below
        // inside the vector.
        ASSERT_GE(bie.size(), 20u);
        EXPECT_EQ(bie[0], 0);                         // DL
        EXPECT_EQ(bie[1], 0);                         // D
        EXPECT_EQ(bie[2], 1);                         // planes
        EXPECT_EQ(Big32(bie, 4), width);              // XD
        EXPECT_EQ(Big32(bie, 8), s == 0 ? 200 : 100); // YD
        EXPECT_EQ(bie[19] & 0x20, 0);                 // no VLENGTH
        // The min-is-black file stores exactly the same bytes as the min-is-white one, which shows
        // the writer does not invert the samples.
        EXPECT_EQ(StoredStrip(&black, s), bie);
    }
}

TEST(JbigCodecTest, TilesRoundTrip) {
    // 70 by 40 in 32 by 16 tiles makes 3 tiles across (x 0, 32, 64) and 3 down (y 0, 16, 32). The
    // right and bottom tiles reach past the image.
    const uint32_t width = 70, height = 40, tw = 32, tl = 16;
    const std::vector<uint8_t> px = BilevelPicture("noise", width, height, 9);
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
                TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
                TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) &&
                TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
                TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JBIG) &&
                TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw) &&
                TIFFSetField(tif, TIFFTAG_TILELENGTH, tl));
    // Each tile's pixels cut from the picture (white past the image).
    auto tile_of = [&](uint32_t x0, uint32_t y0) {
        // tw is a multiple of 8, so each tile row is tw / 8 = 4 bytes and a tile is 64 bytes. The
        // tile starts all zero, and pixels outside the image stay 0.
        std::vector<uint8_t> t(tw / 8 * tl, 0);
        for (uint32_t y = 0; y < tl && y0 + y < height; ++y)
            for (uint32_t x = 0; x < tw && x0 + x < width; ++x) {
                const uint32_t sx = x0 + x, sy = y0 + y;
                // Pixel sx is bit sx % 8 of byte sx / 8, with the first pixel in the top bit. For
                // example, sx = 13 is in byte 1 under mask 0x80 >> 5 = 0x04. The same rule places
                // it in the tile at column x.
                if (px[sy * BilevelRowBytes(width) + sx / 8] & (0x80 >> (sx % 8)))
                    t[y * (tw / 8) + x / 8] |= uint8_t(0x80 >> (x % 8));
            }
        return t;
    };
    for (uint32_t y = 0; y < height; y += tl)
        for (uint32_t x = 0; x < width; x += tw) {
            std::vector<uint8_t> t = tile_of(x, y);
            // TIFFWriteTile returns the number of bytes written, so any positive value counts as
            // success.
            ASSERT_GT(TIFFWriteTile(tif, t.data(), x, y, 0, 0), 0);
        }
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFCloseFile(tif);

    ReportCapture quiet;
    f.pos = 0;
    tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    // The buffer size comes from the reading handle's tile size, 64 bytes here. Every read,
    // including the partly outside tiles, must fill it completely.
    std::vector<uint8_t> t(static_cast<size_t>(TIFFTileSize(tif)));
    for (uint32_t y = 0; y < height; y += tl)
        for (uint32_t x = 0; x < width; x += tw) {
            ASSERT_EQ(TIFFReadTile(tif, t.data(), x, y, 0, 0), static_cast<tmsize_t>(t.size()));
            EXPECT_EQ(t, tile_of(x, y)) << x << "," << y;
        }
    TIFFCloseFile(tif);
    EXPECT_TRUE(quiet.reports().empty()) << quiet.reports().front().Line();
}

TEST(JbigCodecTest, RowsReadOutOfOrderAndAgain) {
    const uint32_t width = 50, height = 200;
    const std::vector<uint8_t> px = BilevelPicture("text", width, height, 2);
    MemFile f;
    BilevelPageOptions o = JbigOptions();
    // 150 rows per strip splits the 200 rows into strip 0 (rows 0 to 149) and strip 1 (rows 150 to
    // 199).
    o.rows_per_strip = 150;
    ASSERT_TRUE(WriteBilevelPage(&f, width, height, px, o));
    ReportCapture quiet;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    const size_t rb = BilevelRowBytes(width);
    std::vector<uint8_t> row(rb);
    // The order goes backward inside strip 0 (7 after 120), crosses into strip 1 at 150, returns
    // to strip 0 at 0, and reads row 120 a second time. Each row must still match the picture.
    for (uint32_t y : {120u, 7u, 149u, 150u, 199u, 0u, 151u, 120u}) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1) << y;
        EXPECT_EQ(row, std::vector<uint8_t>(px.begin() + y * rb, px.begin() + (y + 1) * rb)) << y;
    }
    TIFFCloseFile(tif);
    EXPECT_TRUE(quiet.reports().empty()) << quiet.reports().front().Line();
}

TEST(JbigCodecTest, InfoToolNamesTheSchemeAndChecksThePage) {
    ScratchDir dir("jbig_info");
    const std::vector<uint8_t> px = BilevelPicture("text", 40, 30, 1);
    MemFile f;
    ASSERT_TRUE(WriteBilevelPage(&f, 40, 30, px, JbigOptions()));
    WriteBytes(dir.file("page.tif"), f.bytes);
    // The info tool runs inside the scratch directory, so the plain file name resolves there. Its
    // listing must name the scheme with its number, and its check mode must exit 0 without
    // printing FAILED.
    const ProgramResult r = RunProgram(TESSERA_INFO_BINARY, {"page.tif"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Compression: ISO JBIG (34661)"), std::string::npos) << r.out;
    const ProgramResult check =
        RunProgram(TESSERA_INFO_BINARY, {"--check", "page.tif"}, dir.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out.find("FAILED"), std::string::npos) << check.out;
}

// ----------------------------------------------------------------------
// JBIG-KIT's tools
// ----------------------------------------------------------------------

// A raw PBM (P4) of the picture: 1 is black, rows padded to bytes.
std::vector<uint8_t> Pbm(const std::vector<uint8_t>& px, uint32_t width, uint32_t height) {
    // The pixels are appended unchanged, so px must already be in P4 layout: rows padded to whole
    // bytes, 1 for black, and the first pixel in the top bit.
    const std::string head = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), px.begin(), px.end());
    return out;
}

// The pixels of a raw PBM, or empty when it is not one of that size.
std::vector<uint8_t> PbmPixels(const std::vector<uint8_t>& pbm, uint32_t width, uint32_t height) {
    // Parses the header by whitespace. Any other magic or a different size returns an empty
    // vector, so the comparison in the caller fails.
    std::istringstream in(std::string(pbm.begin(), pbm.end()));
    std::string magic;
    uint32_t w = 0, h = 0;
    in >> magic >> w >> h;
    if (magic != "P4" || w != width || h != height) return {};
    // P4 allows exactly one whitespace byte after the height. Skipping it makes tellg point at the
    // first pixel byte. For example, "P4\n131 200\n" gives at = 11.
    in.get(); // the single white space before the pixels
    const auto at = static_cast<size_t>(in.tellg());
    const size_t n = BilevelRowBytes(width) * height;
    // A file shorter than its header promises gives an empty result rather than a read past the
    // end.
    if (pbm.size() < at + n) return {};
    return std::vector<uint8_t>(pbm.begin() + static_cast<std::ptrdiff_t>(at),
                                pbm.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// pbmtojbg's BIE for the picture, with the options given.
std::vector<uint8_t> Pbmtojbg(const ScratchDir& dir, const std::vector<uint8_t>& px, uint32_t width,
                              uint32_t height, const std::vector<std::string>& options) {
    // pbmtojbg gets the options first and then the input and output names, all relative to the
    // scratch directory. The output file is read whatever the exit status; the status is only
    // checked with a non-fatal expectation.
    WriteBytes(dir.file("in.pbm"), Pbm(px, width, height));
    std::vector<std::string> args = options;
    args.push_back("in.pbm");
    args.push_back("out.jbg");
    const ProgramResult r = RunProgram("pbmtojbg", args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFileBytes(dir.file("out.jbg"));
}

// Takes its copy by value and reverses the bit order inside each byte. This turns a stream stored
// with the first bit in the top position into the LSB2MSB fill order form, and back again.
std::vector<uint8_t> Reversed(std::vector<uint8_t> b) {
    TIFFReverseBits(b.data(), static_cast<tmsize_t>(b.size()));
    return b;
}

TEST(JbigInteropTest, DecodesPbmtojbgStreams) {
    // Skips the test, rather than failing it, when the tool is not on the system.
    if (!HaveJbigKitTool("pbmtojbg")) GTEST_SKIP() << "pbmtojbg (jbigkit-bin) is not installed";
    ScratchDir dir("jbig_pbmtojbg");
    const uint32_t width = 203, height = 157;
    const std::vector<uint8_t> px = BilevelPicture("text", width, height, 4);
    const std::vector<std::vector<std::string>> forms = {
        {"-q"},                                 // sequential, the tool's default stripes
        {"-q", "-s", "5"},                      // stripes of 5 rows
        {"-q", "-p", "64"},                     // two-line template
        {"-q", "-p", "0", "-m", "0"},           // no typical prediction, no adaptive template
        {"-q", "-r"},                           // stripes ended by SDRST
        {"-q", "-C", "a comment"},              // a comment marker segment
        {"-q", "-s", "16", "-Y", "4294967295"}, // variable height: NEWLEN
        {"-f"},                                 // the T.85 fax profile
    };
    for (const auto& form : forms) {
        std::string name;
        for (const auto& a : form) name += a + " ";
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bie = Pbmtojbg(dir, px, width, height, form);
        ASSERT_GT(bie.size(), 20u);
        // The same BIE is stored unchanged under MSB2LSB and bit-reversed under LSB2MSB. Both
        // pages must decode to the same pixels, so the reader has to undo the reversal.
        for (uint16_t fillorder : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
            // With the HandPage defaults the page is min-is-white and held in one strip of the
            // full height, so the tool's whole BIE is strip 0.
            HandPage p;
            p.width = width;
            p.height = height;
            p.fillorder = fillorder;
            MemFile f;
            f.bytes = HandFile(p, {fillorder == FILLORDER_MSB2LSB ? bie : Reversed(bie)});
            ReportCapture quiet;
            EXPECT_EQ(ReadBilevelRows(&f), px);
            EXPECT_EQ(ReadBilevelStrips(&f), px);
            EXPECT_TRUE(quiet.reports().empty()) << quiet.reports().front().Line();
        }
    }
}

TEST(JbigInteropTest, DecodesPbmtojbgStrips) {
    // Two strips, each its own BIE made by the tool, on a min-is-black page:
    // the decoded bits are the samples.
    if (!HaveJbigKitTool("pbmtojbg")) GTEST_SKIP() << "pbmtojbg (jbigkit-bin) is not installed";
    ScratchDir dir("jbig_pbmtojbg_strips");
    const uint32_t width = 77, height = 50, rps = 32;
    const std::vector<uint8_t> px = BilevelPicture("noise", width, height, 8);
    // 77 pixels make 10 bytes per row, so the cut falls at 320 bytes. The bottom strip keeps the
    // remaining 18 rows, and the tool encodes each half as a BIE of its own size.
    const size_t cut = BilevelRowBytes(width) * rps;
    const std::vector<uint8_t> top(px.begin(), px.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::vector<uint8_t> bottom(px.begin() + static_cast<std::ptrdiff_t>(cut), px.end());
    HandPage p;
    p.width = width;
    p.height = height;
    p.rows_per_strip = rps;
    p.photometric = PHOTOMETRIC_MINISBLACK;
    MemFile f;
    f.bytes = HandFile(p, {Pbmtojbg(dir, top, width, rps, {"-q"}),
                           Pbmtojbg(dir, bottom, width, height - rps, {"-q"})});
    ReportCapture quiet;
    EXPECT_EQ(ReadBilevelRows(&f), px);
    EXPECT_EQ(ReadBilevelStrips(&f), px);
    EXPECT_TRUE(quiet.reports().empty()) << quiet.reports().front().Line();
}

TEST(JbigInteropTest, JbgtopbmDecodesTheLibrarysStrips) {
    if (!HaveJbigKitTool("jbgtopbm")) GTEST_SKIP() << "jbgtopbm (jbigkit-bin) is not installed";
    ScratchDir dir("jbig_jbgtopbm");
    // 290 rows in strips of 200 gives a 200-row strip and a 90-row strip. The loop below checks
    // both for each photometric and fill order pair.
    const uint32_t width = 131, height = 290, rps = 200;
    const std::vector<uint8_t> px = BilevelPicture("text", width, height, 6);
    for (uint16_t photometric : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK}) {
        for (uint16_t fillorder : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
            SCOPED_TRACE("photometric " + std::to_string(photometric) + " fillorder " +
                         std::to_string(fillorder));
            BilevelPageOptions o = JbigOptions();
            o.photometric = photometric;
            o.fillorder = fillorder;
            o.rows_per_strip = rps;
            MemFile f;
            ASSERT_TRUE(WriteBilevelPage(&f, width, height, px, o));
            for (uint32_t s = 0; s < 2; ++s) {
                std::vector<uint8_t> bie = StoredStrip(&f, s);
                // jbgtopbm expects the first bit in the top position, so LSB2MSB strips are
                // reversed back before they are written out.
                if (fillorder == FILLORDER_LSB2MSB) bie = Reversed(bie);
                WriteBytes(dir.file("strip.jbg"), bie);
                const ProgramResult r =
                    RunProgram("jbgtopbm", {"strip.jbg", "strip.pbm"}, dir.path());
                ASSERT_EQ(r.status, 0) << r.err;
                const uint32_t rows = s == 0 ? rps : height - rps;
                // 131 pixels make 17 bytes per row, so strip 1's rows start at 17 × 200 = 3400
                // bytes into the picture.
                const size_t from = BilevelRowBytes(width) * rps * s;
                const std::vector<uint8_t> want(
                    px.begin() + static_cast<std::ptrdiff_t>(from),
                    px.begin() + static_cast<std::ptrdiff_t>(from + BilevelRowBytes(width) * rows));
                // PbmPixels also checks that the tool wrote a P4 file of exactly width by rows.
                EXPECT_EQ(PbmPixels(ReadFileBytes(dir.file("strip.pbm")), width, rows), want);
            }
        }
    }
}

// ----------------------------------------------------------------------
// Hostile strips
// ----------------------------------------------------------------------

// A valid BIE of a 16 x 8 page made by the library, to damage.
std::vector<uint8_t> SmallBie() {
    // A 16 by 8 page in one strip: 2 bytes per row, a 20-byte header followed by the coded data.
    const std::vector<uint8_t> px = BilevelPicture("checker", 16, 8, 1);
    MemFile f;
    EXPECT_TRUE(WriteBilevelPage(&f, 16, 8, px, JbigOptions()));
    return StoredStrip(&f, 0);
}

// Builds a 20-byte BIE header with DL, D and planes in bytes 0 to 2, then XD, YD and L0 big-endian
// at 4, 8 and 12. Byte 16 is set to 8, bytes 3, 17 and 18 stay 0, and byte 19 holds the options.
std::vector<uint8_t> Header(uint8_t dl, uint8_t d, uint8_t planes, uint32_t xd, uint32_t yd,
                            uint32_t l0, uint8_t options) {
    std::vector<uint8_t> h(20, 0);
    h[0] = dl;
    h[1] = d;
    h[2] = planes;
    PutBig32(&h, 4, xd);
    PutBig32(&h, 8, yd);
    PutBig32(&h, 12, l0);
    h[16] = 8;
    h[19] = options;
    return h;
}

// Returns a followed by b; a is taken by value, so the caller's vector is not changed.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(JbigCodecTest, HostileStripsGiveOneClearError) {
    // Each copy changes one header field of a valid BIE: XD to 17, YD to 9, planes to 2, and D to
    // 1 (a second resolution layer).
    std::vector<uint8_t> wide = SmallBie(), tall = wide, planes = wide, layers = wide;
    PutBig32(&wide, 4, 17);
    PutBig32(&tall, 8, 9);
    planes[2] = 2;
    layers[1] = 1;
    const std::vector<uint8_t> small = SmallBie();
    // The coded data after the 20-byte header, reused behind the forged headers below.
    const std::vector<uint8_t> tail(small.begin() + 20, small.end());
    struct Case {
        const char* name;
        HandPage page;
        std::vector<uint8_t> strip;
        std::string error;
    };
    const HandPage base;
    HandPage eight_bit = base, three_samples = base, huge = base;
    eight_bit.bits = 8;
    three_samples.samples = 3;
    three_samples.bits = 8;
    huge.width = 100000;
    // At 1 bit per pixel, 100000 pixels make 12500 bytes per row. Over 10000 rows that is
    // 125000000 bytes, larger than the 67108864-byte limit named in the expected error.
    huge.height = 10000;
    const std::vector<Case> cases = {
        {"wrong width", base, wide,
         "mem.tif: Strip 0: the JBIG data is 17x8 pixels, the strip 16x8"},
        {"wrong height", base, tall,
         "mem.tif: Strip 0: the JBIG data is 16x9 pixels, the strip 16x8"},
        {"two planes", base, planes, "mem.tif: Strip 0: the JBIG data has 2 bit planes, not 1"},
        {"progressive", base, layers,
         "mem.tif: Strip 0: the JBIG data has resolution layers 0 to 1, not the single layer a "
         "TIFF strip holds"},
        {"huge claim", base, Cat(Header(0, 0, 1, 0xffffffff, 0xffffffff, 128, 0), tail),
         "mem.tif: Strip 0: the JBIG data is 4294967295x4294967295 pixels, the strip 16x8"},
        {"variable height without NEWLEN", base,
         Cat(Header(0, 0, 1, 16, 0xffffffff, 128, 0x20), tail),
         "mem.tif: Strip 0: the JBIG data is 16x4294967295 pixels, the strip 16x8"},
        {"huge strip", huge, Cat(Header(0, 0, 1, 100000, 10000, 128, 0), {0xff, 0x02}),
         "mem.tif: Strip 0: 100000x10000 JBIG pixels take 125000000 bytes to decode, more than "
         "the 67108864 this reader allows"},
        {"short",
         base,
         {0, 0, 1, 0, 0},
         "mem.tif: Strip 0: 5 stored bytes are too few for a JBIG header (20 bytes)"},
        {"garbage header", base, std::vector<uint8_t>(64, 0xab),
         "mem.tif: Strip 0: the JBIG data has resolution layers 171 to 171, not the single layer "
         "a TIFF strip holds"},
        {"garbage data", base, Cat(Header(0, 0, 1, 16, 8, 128, 0), {0x12, 0xff, 0x09, 0x44}),
         "mem.tif: Strip 0: the JBIG data cannot be decoded after row 0 of 8: Unknown marker "
         "segment encountered"},
        {"no stripe height", base, Cat(Header(0, 0, 1, 16, 8, 0, 0), tail),
         "mem.tif: Strip 0: the JBIG data cannot be decoded after row 0 of 8: Input data stream "
         "contains invalid data"},
        {"header only", base, Header(0, 0, 1, 16, 8, 128, 0),
         "mem.tif: Strip 0: the JBIG data ends after row 0 of 8"},
        {"empty strip", base, {}, "TIFFFillStrip: Invalid strip byte count 0, strip 0"},
        {"8-bit page", eight_bit, SmallBie(),
         "mem.tif: JBIG compression codes 1-bit pages of one sample; this page has "
         "BitsPerSample 8"},
        {"3 samples", three_samples, SmallBie(),
         "mem.tif: JBIG compression codes 1-bit pages of one sample; this page has "
         "BitsPerSample 8 and SamplesPerPixel 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemFile f;
        f.bytes = HandFile(c.page, {c.strip});
        ReportCapture capture;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        // Reports made while opening are dropped, so each case checks only what the strip read
        // reports.
        capture.Clear();
        // A strip too large to decode is asked for one row only.
        const tmsize_t size = TIFFStripSize(tif) > (1 << 20) ? TIFFScanlineSize(tif) : -1;
        // When size is -1 the buffer gets the whole strip size: 16 bytes for the base page,
        // through max(-1, 16). When size is set, the product with (size < 0) becomes 0, so the
        // buffer is the scanline size. The outer max keeps at least 1 byte.
        std::vector<uint8_t> buf(static_cast<size_t>(
            std::max<tmsize_t>(std::max(size, TIFFStripSize(tif) * (size < 0)), 1)));
        // Every case must fail with -1, report exactly its one error, and give no warning.
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, buf.data(), size), -1);
        TIFFCloseFile(tif);
        EXPECT_EQ(capture.Errors(), std::vector<std::string>{c.error});
        EXPECT_TRUE(capture.Warnings().empty()) << capture.Warnings().front();
    }
}

TEST(JbigCodecTest, RefusedStripAfterADecodedOneShowsNothingOfIt) {
    // Found by fuzzing: a strip whose header the decoder refuses (stripes of
    // 0 rows), read after a strip decoded on the same handle, used the
    // freed image of the first.  It reads white with one error.
    const std::vector<uint8_t> px = BilevelPicture("checker", 16, 4, 1);
    MemFile g;
    ASSERT_TRUE(WriteBilevelPage(&g, 16, 4, px, JbigOptions()));
    // A 16 by 4 page is 8 bytes in a single strip. The refused strip reuses its coded data behind
    // a header with L0 set to 0.
    const std::vector<uint8_t> four_rows = StoredStrip(&g, 0);
    const std::vector<uint8_t> tail(four_rows.begin() + 20, four_rows.end());
    const std::vector<uint8_t> refused = Cat(Header(0, 0, 1, 16, 4, 0, 0), tail);
    HandPage p;
    p.rows_per_strip = 4;
    MemFile f;
    f.bytes = HandFile(p, {four_rows, refused});
    ReportCapture capture;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    // Prefilled with 0x55 so that any byte the reads leave alone would show up in the comparisons.
    std::vector<uint8_t> strip(8, 0x55);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), 8);
    EXPECT_EQ(strip, px);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 1, strip.data(), -1), -1);
    // After the refusal the buffer holds all zeros, white on this min-is-white page, and no byte
    // of the earlier strip's image.
    EXPECT_EQ(strip, std::vector<uint8_t>(8, 0));
    TIFFCloseFile(tif);
    EXPECT_EQ(capture.Errors(),
              std::vector<std::string>{"mem.tif: Strip 1: the JBIG data cannot be decoded after "
                                       "row 0 of 4: Input data stream contains invalid data"});
}

TEST(JbigCodecTest, DamagedDataKeepsTheRowsDecodedBeforeIt) {
    // 300 rows in stripes of 128: data cut inside the third stripe, or
    // broken there by a marker no BIE has, keeps the first 256 rows; the
    // rest is white, and the read fails with one error.
    const uint32_t width = 40, height = 300;
    const std::vector<uint8_t> px = BilevelPicture("noise", width, height, 3);
    for (uint16_t photometric : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK}) {
        MemFile good;
        BilevelPageOptions o = JbigOptions();
        o.photometric = photometric;
        ASSERT_TRUE(WriteBilevelPage(&good, width, height, px, o));
        const std::vector<uint8_t> bie = StoredStrip(&good, 0);
        // The end of the second stripe: the second end-of-stripe marker.
        size_t second_end = 0;
        // The search starts after the 20-byte header and looks for the 0xFF 0x02 pair. second_end
        // ends up just past the second pair, where the third 128-row stripe begins.
        for (size_t i = 20, seen = 0; i + 1 < bie.size(); ++i)
            if (bie[i] == 0xff && bie[i + 1] == 0x02 && ++seen == 2) {
                second_end = i + 2;
                break;
            }
        ASSERT_GT(second_end, 0u);
        std::vector<uint8_t> broken = bie;
        // Writes 0xFF 0x01 a few bytes into the third stripe, which the decoder rejects as an
        // unknown marker.
        broken[second_end + 3] = 0xff;
        broken[second_end + 4] = 0x01;
        struct Case {
            const char* name;
            std::vector<uint8_t> strip;
            std::string error;
        };
        const Case cases[] = {
            {"truncated", std::vector<uint8_t>(bie.begin(), bie.begin() + second_end + 10),
             "mem.tif: Strip 0: the JBIG data ends after row 256 of 300"},
            {"corrupt", broken,
             "mem.tif: Strip 0: the JBIG data cannot be decoded after row 256 of 300: Unknown "
             "marker segment encountered"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " photometric " + std::to_string(photometric));
            HandPage p;
            p.width = width;
            p.height = height;
            p.photometric = photometric;
            MemFile f;
            f.bytes = HandFile(p, {c.strip});
            // 40 pixels make 5 bytes per row, so the kept part is 5 × 256 = 1280 bytes.
            const size_t rb = BilevelRowBytes(width), kept = rb * 256;
            std::vector<uint8_t> want(px.begin(), px.begin() + static_cast<std::ptrdiff_t>(kept));
            // The rows not decoded read white: 0 on a min-is-white page and 0xff on a min-is-black
            // one, where a 1 sample is white.
            want.resize(px.size(), photometric == PHOTOMETRIC_MINISBLACK ? 0xff : 0);

            ReportCapture capture;
            TIFFHandle* tif = MemOpen(&f, "r");
            ASSERT_NE(tif, nullptr);
            std::vector<uint8_t> strip(px.size(), 0x55);
            EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), -1);
            EXPECT_EQ(strip, want);
            EXPECT_EQ(capture.Errors(), std::vector<std::string>{c.error});

            // Rows: those decoded read, the first after them fails.
            capture.Clear();
            std::vector<uint8_t> row(rb);
            // Rows 0 to 255 all come from the strip's decoded part; row 256 is the first one past
            // it and must fail.
            for (uint32_t y = 0; y < 256; ++y) {
                ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1) << y;
                ASSERT_EQ(0, std::memcmp(row.data(), px.data() + y * rb, rb)) << y;
            }
            EXPECT_EQ(TIFFReadScanline(tif, row.data(), 256, 0), -1);
            EXPECT_EQ(capture.Errors(), std::vector<std::string>{c.error});
            EXPECT_TRUE(capture.Warnings().empty()) << capture.Warnings().front();
            TIFFCloseFile(tif);
        }
    }
}

TEST(JbigCodecTest, WriterRefusesPagesThatAreNotOneBit) {
    MemFile f;
    ReportCapture capture;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u) &&
                TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u) &&
                TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) &&
                TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 2) &&
                TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
                TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JBIG));
    // A 4-byte zero row; the write is refused before any of its content matters.
    uint8_t row[4] = {0};
    // Only the scanline write's reports are checked, not those from setting the fields.
    capture.Clear();
    EXPECT_EQ(TIFFWriteScanline(tif, row, 0, 0), -1);
    EXPECT_TRUE(
        capture.HasError("mem.tif: JBIG compression codes 1-bit pages of one sample; this page has "
                         "SamplesPerPixel 2"))
        << (capture.Errors().empty() ? "" : capture.Errors().front());
    TIFFCloseFile(tif);
}

} // namespace

#endif
