// Hostile strips: truncated data for every codec, byte counts and frames
// far beyond what the file holds, broken code streams and decompression
// bombs.  Each gives its message and result, stays within the buffers it
// was given, and the whole table costs little memory.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <functional>

#include "jpeg_reference.h"
#include "mem_writer.h"
#include "report_capture.h"
#include "staged_reader.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

// One page to encode or to hold a raw strip. Fields fill by position, so {COMPRESSION_LZW} keeps
// the rest: 16 x 16, one 8-bit gray sample, all 16 rows in one strip.
struct PageSpec {
    uint16_t compression = COMPRESSION_NONE;
    uint32_t width = 16, length = 16;
    uint16_t spp = 1;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint32_t rps = 16;
    int ss_h = 0, ss_v = 0; // YCbCr subsampling when non-zero
};

// Every page has 8 bits per sample in contiguous planes; YCbCrSubsampling is set only when ss_h is
// non-zero. False if any call is refused, the later ones then being skipped.
bool Tags(TIFFHandle* tif, const PageSpec& p) {
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.length) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, int(p.spp)) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, int(p.photometric)) == 1 &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, int(p.compression)) == 1 &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rps) == 1;
    if (p.ss_h) ok = ok && TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, p.ss_h, p.ss_v) == 1;
    return ok;
}

// A page whose strips the library encoded from smooth samples.
std::vector<uint8_t> EncodedPage(const PageSpec& p) {
    MemWriter w;
    EXPECT_TRUE(Tags(w.tif, p));
    // JPEG pages get the JPEGCOLORMODE pseudo tag set to RGB before any row is written.
    if (p.compression == COMPRESSION_JPEG) {
        EXPECT_EQ(TIFFSetField(w.tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
    }
    std::vector<uint8_t> row(size_t(p.width) * p.spp);
    for (uint32_t r = 0; r < p.length; r++) {
        // Sample i of row r is i * 3 + r * 2, wrapping at 256: smooth ramps, so row 0 of a
        // 16-pixel gray page runs 0, 3, ... 45.
        for (size_t i = 0; i < row.size(); i++) row[i] = uint8_t(i * 3 + r * 2);
        EXPECT_EQ(TIFFWriteScanline(w.tif, row.data(), r, 0), 1);
    }
    EXPECT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    return w.file.bytes;
}

// A page of one strip holding exactly `data`, as stored.
std::vector<uint8_t> RawPage(const PageSpec& p, const std::vector<uint8_t>& data) {
    MemWriter w;
    EXPECT_TRUE(Tags(w.tif, p));
    // TIFFWriteRawStrip stores the bytes as given, without the codec, so malformed streams reach
    // the file unchanged; const_cast only fits the call's non-const pointer.
    EXPECT_EQ(TIFFWriteRawStrip(w.tif, 0, const_cast<uint8_t*>(data.data()), tmsize_t(data.size())),
              tmsize_t(data.size()));
    EXPECT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();
    return w.file.bytes;
}

// Codes of `bits` bits, most significant bit first.
std::vector<uint8_t> PackCodes(const std::vector<std::pair<int, int>>& codes) {
    std::vector<uint8_t> out;
    // acc collects all bits; only its low n are not yet emitted, and older bits shifting out of
    // the top were written already. A last partial byte is padded with zero bits on the right.
    // Example: 256 then 65, both in 9 bits, give 0x80, 0x10 and 0x40 for the final two bits 01.
    uint64_t acc = 0;
    int n = 0;
    for (auto [code, bits] : codes) {
        acc = (acc << bits) | uint64_t(code);
        n += bits;
        while (n >= 8) {
            out.push_back(uint8_t(acc >> (n - 8)));
            n -= 8;
        }
    }
    if (n > 0) out.push_back(uint8_t(acc << (8 - n)));
    return out;
}

std::vector<uint8_t> DeflateZeros(size_t n) {
    std::vector<uint8_t> zeros(n, 0);
    // compressBound gives room for the worst case; compress2 at level 9 sets size to the real
    // length and the vector is cut to it. 4 MiB of zeros thus becomes a short stream that inflates
    // far beyond a 256-byte page.
    uLongf size = compressBound(uLong(n));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, zeros.data(), uLong(n), 9);
    out.resize(size);
    return out;
}

// The frame header's height and width (the first SOFn) set to w x h.
std::vector<uint8_t> ClaimFrame(std::vector<uint8_t> jpeg, uint16_t w, uint16_t h) {
    // An SOF0 (0xC0) or SOF2 (0xC2) marker is followed by a 2-byte length and a 1-byte precision,
    // so height sits at i + 5 and width at i + 7, both big-endian; i + 8 < size keeps every write
    // in range. Only the first match is changed.
    for (size_t i = 0; i + 8 < jpeg.size(); i++)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = uint8_t(h >> 8);
            jpeg[i + 6] = uint8_t(h);
            jpeg[i + 7] = uint8_t(w >> 8);
            jpeg[i + 8] = uint8_t(w);
            break;
        }
    return jpeg;
}

// Rows reads with TIFFReadScanline, Strips with TIFFReadEncodedStrip and Raw with
// TIFFReadRawStrip.
enum class How { Rows, Strips, Raw };

// One hostile case: file builds the bytes, tweak (possibly empty) edits the staged directory, how
// picks the read path; error and warning are substrings searched for in the reports.
struct Hostile {
    const char* what;
    std::function<std::vector<uint8_t>()> file;
    std::function<void(TIFFHandle*)> tweak; // after the directory is staged
    How how;
    int result;          // 1: everything read; -1: a read failed
    const char* error;   // expected in an error report ("" for none)
    const char* warning; // expected in a warning report ("" for none)
};

// Reads as `how` says; 1 when every read succeeded, else -1 at the first
// failure.  Buffers are exact, so any write past them is caught.
int ReadAll(TIFFHandle* tif, How how) {
    if (how == How::Rows) {
        // The row buffer is exactly TIFFScanlineSize; after Huge that is 65000 bytes.
        std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
        for (uint32_t r = 0; r < tif->tif_dir.td_imagelength; r++)
            if (TIFFReadScanline(tif, row.data(), r, 0) != 1) return -1;
        return 1;
    }
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); s++) {
        // Encoded strips get exactly TIFFStripSize bytes; raw reads get a fixed 4096.
        std::vector<uint8_t> buf(size_t(how == How::Raw ? 4096 : TIFFStripSize(tif)));
        const tmsize_t n = how == How::Raw ? TIFFReadRawStrip(tif, s, buf.data(), -1)
                                           : TIFFReadEncodedStrip(tif, s, buf.data(), -1);
        if (n < 0) return -1;
    }
    return 1;
}

// For the 16 x 16 uncompressed page this halves 256 to 128, the numbers in the "truncated none"
// message.
void Halve(TIFFHandle* tif) { tif->tif_dir.td_stripbytecount[0] /= 2; }

PageSpec Jpeg(uint32_t w = 16, uint32_t h = 16) {
    PageSpec p;
    p.compression = COMPRESSION_JPEG;
    p.width = w;
    p.length = h;
    p.rps = h;
    return p;
}

PageSpec JpegYCbCr(int ss_h, int ss_v) {
    PageSpec p = Jpeg();
    p.spp = 3;
    p.photometric = PHOTOMETRIC_YCBCR;
    p.ss_h = ss_h;
    p.ss_v = ss_v;
    return p;
}

// Writes the directory fields directly rather than through TIFFSetField, so nothing else changes
// with them.
void SetSubsampling(TIFFHandle* tif, uint16_t h, uint16_t v) {
    tif->tif_dir.td_ycbcrsubsampling[0] = h;
    tif->tif_dir.td_ycbcrsubsampling[1] = v;
}

// Only the directory's numbers grow; the file still holds a 16 x 16 page. tif_scanlinesize is
// refreshed from the new width, since its stored value would still describe 16 pixels.
void Huge(TIFFHandle* tif) {
    tif->tif_dir.td_imagewidth = 65000;
    tif->tif_dir.td_imagelength = 65000;
    tif->tif_dir.td_rowsperstrip = 65000;
    tif->tif_scanlinesize = TIFFScanlineSize(tif);
}

} // namespace

TEST(ReadHostile, EveryHostileStripGivesItsMessageAndResult) {
    // Default 16 x 16 one-strip gray pages that differ only in compression.
    const PageSpec none{};
    const PageSpec packbits{COMPRESSION_PACKBITS};
    const PageSpec lzw{COMPRESSION_LZW};
    const PageSpec deflate{COMPRESSION_DEFLATE};
    const Hostile cases[] = {
        {"truncated none", [&] { return EncodedPage(none); }, Halve, How::Strips, -1,
         "DumpModeDecode: Not enough data for scanline 0, expected a request for at most 128 "
         "bytes, got a request for 256 bytes",
         ""},
        {"truncated packbits", [&] { return EncodedPage(packbits); }, Halve, How::Rows, -1,
         "PackBitsDecode: Not enough data for scanline", ""},
        {"truncated lzw", [&] { return EncodedPage(lzw); }, Halve, How::Strips, -1,
         "LZWDecode: Not enough data at scanline 0", "not terminated with EOI code"},
        {"truncated deflate", [&] { return EncodedPage(deflate); }, Halve, How::Rows, -1,
         "ZIPDecode: Not enough data at scanline", ""},
        {"truncated jpeg", [&] { return EncodedPage(Jpeg(64, 64)); }, Halve, How::Rows, 1, "",
         "JPEGLib: Premature end of JPEG file"},
        {"byte count of 4 GiB in a small file", [&] { return EncodedPage(none); },
         [](TIFFHandle* t) { t->tif_dir.td_stripbytecount[0] = 0x100000000ull; }, How::Rows, 1, "",
         "Strip 0 claims 4294967296 bytes but the file holds only"},
        {"raw read of a byte count of 4 GiB", [&] { return EncodedPage(none); },
         [](TIFFHandle* t) { t->tif_dir.td_stripbytecount[0] = 0x100000000ull; }, How::Raw, -1,
         "TIFFReadRawStrip: Integer overflow", ""},
        {"strip offset beyond the end", [&] { return EncodedPage(none); },
         [](TIFFHandle* t) { t->tif_dir.td_stripoffset[0] = 1u << 30; }, How::Strips, -1,
         "TIFFFillStrip: Read error on strip 0; got 0 bytes", ""},
        {"frame of 65000 x 65000 uncompressed in a small file", [&] { return EncodedPage(none); },
         Huge, How::Rows, -1, "DumpModeDecode: Not enough data for scanline 0", ""},
        {"lzw code beyond the table",
         [&] {
             // 256 and 257 are the TIFF LZW Clear and EndOfInformation codes; after Clear and the
             // literal 65, code 500 refers to no entry made so far.
             return RawPage(lzw, PackCodes({{256, 9}, {65, 9}, {500, 9}, {257, 9}}));
         },
         nullptr, How::Strips, -1,
         "LZWDecode: Wrong length of decoded string: data probably corrupted at scanline 0", ""},
        {"lzw first code not a literal",
         [&] {
             // After Clear the first code must be a literal, and 300 is not one.
             return RawPage(lzw, PackCodes({{256, 9}, {300, 9}, {257, 9}}));
         },
         nullptr, How::Rows, -1, "Corrupted LZW table at scanline 0", ""},
        {"deflate bomb", [&] { return RawPage(deflate, DeflateZeros(4u << 20)); }, nullptr,
         How::Strips, 1, "", "stored bytes left after its data was decoded; ignored"},
        {"deflate bomb read by rows", [&] { return RawPage(deflate, DeflateZeros(4u << 20)); },
         nullptr, How::Rows, 1, "", "stored bytes left after its data was decoded; ignored"},
        {"packbits bomb",
         [&] {
             // Each pair 0x81, 0x55 is a PackBits run repeating 0x55 128 times, so 40000 stored
             // bytes would expand to 2,560,000 against a strip of 256.
             std::vector<uint8_t> runs;
             for (int i = 0; i < 20000; i++) runs.insert(runs.end(), {0x81, 0x55});
             return RawPage(packbits, runs);
         },
         nullptr, How::Strips, 1, "", "stored bytes left after its data was decoded; ignored"},
        {"jpeg strip claiming 65000 x 65000",
         [&] { return RawPage(Jpeg(), ClaimFrame(LibjpegEncode(16, 16, 1), 65000, 65000)); },
         nullptr, How::Strips, -1,
         "JPEGPreDecode: JPEG strip/tile size exceeds expected dimensions, expected 16x16, got "
         "65000x65000",
         ""},
        {"jpeg 65000 x 65000 everywhere, made up from nothing",
         [&] { return RawPage(Jpeg(), ClaimFrame(LibjpegEncode(16, 16, 1), 65000, 65000)); }, Huge,
         How::Rows, -1, "ended early; refusing to make up more than",
         "premature end of data segment"},
        {"multi-scan jpeg 65000 x 65000 everywhere",
         [&] {
             return RawPage(Jpeg(), ClaimFrame(LibjpegEncode(16, 16, 1, 1, 1, true), 65000, 65000));
         },
         Huge, How::Rows, -1, "JPEGPreDecode: Multi-scan JPEG strip/tile of 65000x65000 needs", ""},
        {"jpegtables that are not tables-only", [&] { return EncodedPage(Jpeg()); },
         [](TIFFHandle* t) {
             // A complete 8 x 8 JPEG stream is given as JPEGTables, where a tables-only stream is
             // expected.
             const std::vector<uint8_t> full = LibjpegEncode(8, 8, 1);
             TIFFSetField(t, TIFFTAG_JPEGTABLES, uint32_t(full.size()), full.data());
         },
         How::Strips, -1, "JPEGSetupDecode: Bogus JPEGTables field", ""},
        {"jpegtables of garbage", [&] { return EncodedPage(Jpeg()); },
         [](TIFFHandle* t) {
             // Five bytes that form no JPEG stream.
             const uint8_t junk[] = {1, 2, 3, 4, 5};
             TIFFSetField(t, TIFFTAG_JPEGTABLES, uint32_t(sizeof junk), junk);
         },
         How::Rows, -1, "JPEGSetupDecode: Bogus JPEGTables field", ""},
        {"jpeg subsampling 2,1 under a tag of 2,2: corrected",
         [&] { return RawPage(JpegYCbCr(2, 2), LibjpegEncode(16, 16, 3, 2, 1)); },
         [](TIFFHandle* t) { TIFFSetField(t, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB); }, How::Rows,
         1, "",
         "Auto-corrected former TIFF subsampling values [2,2] to match subsampling values inside "
         "JPEG compressed data [2,1]"},
        {"jpeg subsampling 1,1 under 2,2 without correction",
         [&] { return RawPage(JpegYCbCr(2, 2), LibjpegEncode(16, 16, 3, 1, 1)); },
         [](TIFFHandle* t) {
             SetSubsampling(t, 2, 2);
             TIFFSetField(t, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
         },
         How::Rows, 1, "", "Decompressor will try reading with sampling 1,1."},
        {"jpeg subsampling 2,2 exceeding a tag of 1,1",
         [&] { return RawPage(JpegYCbCr(1, 1), LibjpegEncode(16, 16, 3, 2, 2)); },
         [](TIFFHandle* t) { SetSubsampling(t, 1, 1); }, How::Strips, -1,
         "Cannot honour JPEG sampling factors that exceed those specified.",
         "Improper JPEG sampling factors 2,2"},
        {"jpeg subsampling 3,1 in the data",
         [&] {
             PageSpec p = JpegYCbCr(2, 2);
             // Width 24 for data encoded with a horizontal factor of 3.
             p.width = 24;
             return RawPage(p, LibjpegEncode(24, 16, 3, 3, 1));
         },
         nullptr, How::Strips, -1,
         "Cannot honour JPEG sampling factors that exceed those specified.",
         "Subsampling values inside JPEG compressed data have no TIFF equivalent"},
        {"jpeg with one component for three samples",
         [&] { return RawPage(JpegYCbCr(1, 1), LibjpegEncode(16, 16, 1)); }, nullptr, How::Strips,
         -1, "JPEGPreDecode: Improper JPEG component count", ""},
        {"jpeg strip of garbage",
         [&] {
             // Four bytes without the JPEG start-of-image marker.
             return RawPage(Jpeg(), {0x12, 0x34, 0x56, 0x78});
         },
         nullptr, How::Rows, -1, "JPEGLib: Not a JPEG file", ""},
    };

    // live and peak come from the library's own allocation accounting; the baseline is taken and
    // the peak reset before any case runs.
    TIFFMemoryStats stats;
    _TIFFGetMemoryStats(&stats);
    const uint64_t base = stats.live;
    _TIFFResetMemoryPeak();
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = c.file();
        // Each file is staged unmapped and mapped, and the tweak is applied to each staging.
        for (bool mapped : {false, true}) {
            SCOPED_TRACE(mapped ? "mapped" : "unmapped");
            ReportCapture cap;
            StagedReader r(file, 0, mapped);
            ASSERT_TRUE(r.ok()) << r.error();
            // The tweak runs after staging and before any read, so it changes only the in-memory
            // directory.
            if (c.tweak) c.tweak(r.tif());
            EXPECT_EQ(ReadAll(r.tif(), c.how), c.result);
            std::string all;
            // Every report is joined into one text for the failure messages.
            for (const Report& rep : cap.reports()) all += rep.Line() + "\n";
            // An empty error string means no error may be reported at all; a warning is looked for
            // only when one is given.
            if (*c.error) {
                EXPECT_TRUE(cap.HasError(c.error)) << all;
            } else {
                EXPECT_TRUE(cap.Errors().empty()) << all;
            }
            if (*c.warning) {
                bool found = false;
                for (const std::string& w : cap.Warnings())
                    found |= w.find(c.warning) != std::string::npos;
                EXPECT_TRUE(found) << all;
            }
            // One clear story per read, never a flood.
            EXPECT_LE(cap.reports().size(), 6u) << all;
            // The handle stays usable: a plain request after the failure
            // is answered (or refused) again without harm.
            (void)ReadAll(r.tif(), How::Strips);
        }
    }
    // Every table entry together never held more than a little memory
    // through the library (libjpeg's own is capped at 16 MiB per instance).
    _TIFFGetMemoryStats(&stats);
    // Across every case and both stagings, the peak since the reset stays under 2 MiB above the
    // baseline and no single allocation reaches 1 MiB.
    EXPECT_LT(stats.peak - base, uint64_t(2) << 20);
    EXPECT_LT(stats.largest, uint64_t(1) << 20);
}
