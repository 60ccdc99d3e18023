// tessera-info end to end: the program runs on files the tests write (with
// pixfold, with the library's writer, and with the tests' TIFF builder for
// EXIF and broken files), its text and JSON reports are compared with the
// expected files under tests/expected/tessera_info/, every JSON document is
// parsed, and --check must tell sound files from damaged ones by its exit
// status and a message naming the directory (as the report names it), the
// strip and the library's reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "files.h"
#include "outside_readers.h"
#include "report_capture.h"
#include "run_program.h"
#include "tessera.h"
#include "tessera_info.h"
#include "tiff_builder.h"

using namespace testsupport;

namespace {

const std::string kExpectedDir = std::string(TESSERA_TEST_SOURCE_DIR) + "/expected/tessera_info/";

ProgramResult Info(const std::vector<std::string>& args, const ScratchDir& dir) {
    return RunProgram(TESSERA_INFO_BINARY, args, dir.path());
}

// Set TESSERA_INFO_WRITE_EXPECTED=1 to write the expected files afresh, for
// a review by eye before they are committed.
void ExpectSameAsFile(const std::string& actual, const std::string& name) {
    const std::string path = kExpectedDir + name;
    if (const char* w = std::getenv("TESSERA_INFO_WRITE_EXPECTED"); w != nullptr && *w == '1') {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    const std::string expected = ReadFileText(path);
    ASSERT_FALSE(expected.empty()) << "missing " << path;
    EXPECT_EQ(actual, expected) << "differs from " << path;
}

// Parses the standard output of a --json run: one JSON document per file,
// so a file list is checked document by document.  Returns the number of
// documents, or -1 when python is missing.
int ParseJsonDocuments(const ScratchDir& dir, const std::string& text) {
    const std::string python = PythonWith("json");
    if (python.empty()) return -1;
    WriteBytes(dir.file("out.json"), std::vector<uint8_t>(text.begin(), text.end()));
    const std::string script = "import json,sys\n"
                               "s=open(sys.argv[1],encoding='utf-8').read()\n"
                               "d=json.JSONDecoder(); i=0; n=0\n"
                               "while True:\n"
                               "    while i<len(s) and s[i].isspace(): i+=1\n"
                               "    if i==len(s): break\n"
                               "    o,i=d.raw_decode(s,i); n+=1\n"
                               "    assert isinstance(o,dict) and 'pages' in o, 'not a report'\n"
                               "print(n)\n";
    WriteBytes(dir.file("parse.py"), std::vector<uint8_t>(script.begin(), script.end()));
    const ProgramResult r = RunProgram(python, {"parse.py", "out.json"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? std::stoi(r.out) : 0;
}

// ----------------------------------------------------------- fixtures

// A file of the library's writer: page 0 is a stripped LZW grey page with
// an ASCII tag holding line breaks and a byte that is not UTF-8, a rational
// resolution, a custom tag of 20 longs, a custom ASCII tag and one SubIFD;
// page 1 is a tiled PackBits RGB page.
void WriteLibraryFile(const std::string& path, const char* mode) {
    static const TIFFFieldInfo kCustom[] = {
        {65100, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_LONG, FIELD_CUSTOM, 1, 1, "TestCounts"},
        {65101, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, "TestNote"},
    };
    TIFFHandle* tif = TIFFOpen(path.c_str(), mode);
    ASSERT_NE(tif, nullptr);
    auto grey = [&](uint32_t w, uint32_t l, uint16_t comp, uint32_t rps) {
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, comp), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps), 1);
    };
    auto rows = [&](uint32_t w, uint32_t l) {
        std::vector<uint8_t> row(w);
        for (uint32_t y = 0; y < l; y++) {
            for (uint32_t x = 0; x < w; x++) row[x] = static_cast<uint8_t>(x * 7 + y * 3);
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
        }
    };
    grey(40, 20, COMPRESSION_LZW, 8);
    ASSERT_EQ(TIFFMergeFieldInfo(tif, kCustom, 2), 0);
    const std::string desc = "two\nlines, a \"quote\", a tab\t and \xff";
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, desc.c_str()), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_XRESOLUTION, 72.5), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1.0 / 3), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH), 1);
    std::vector<uint32_t> counts(20);
    for (uint32_t i = 0; i < 20; i++) counts[i] = 1000 + i;
    ASSERT_EQ(TIFFSetField(tif, 65100, 20u, counts.data()), 1);
    ASSERT_EQ(TIFFSetField(tif, 65101, "custom \xc3\xa9t\xc3\xa9"), 1); // valid UTF-8
    std::vector<uint64_t> slot(1, 0);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SUBIFD, 1, slot.data()), 1);
    rows(40, 20);
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    // The SubIFD: a small uncompressed thumbnail.
    grey(10, 5, COMPRESSION_NONE, 5);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 1), 1);
    rows(10, 5);
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    // Page 1: RGB in 16 x 16 tiles, 3 across and 2 down.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 40), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 20), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TILELENGTH, 16), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SOFTWARE, "tessera tests"), 1);
    std::vector<uint8_t> tile(16 * 16 * 3);
    for (uint32_t t = 0; t < 6; t++) {
        for (size_t i = 0; i < tile.size(); i++) tile[i] = static_cast<uint8_t>(i / 48 + t * 40);
        ASSERT_EQ(TIFFWriteEncodedTile(tif, t, tile.data(), static_cast<tmsize_t>(tile.size())),
                  static_cast<tmsize_t>(tile.size()));
    }
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFCloseFile(tif);
}

// A grey page whose EXIF directory holds rationals, a count-passed array,
// an UNDEFINED version and a date; built twice so the EXIF offset is known.
std::vector<uint8_t> ExifFile(bool big, bool be) {
    auto build = [&](uint64_t exif_off, std::vector<uint64_t>* offs) {
        TiffBuilder b(big, be);
        const uint64_t px = b.Data(std::vector<uint8_t>(12, 9));
        b.GreyImage(4, 3, px).Entry(34665, TIFF_LONG, {exif_off}).LinkRaw(0);
        b.NextDirectory();
        b.Entry(33434, TIFF_RATIONAL, {1, 250});                        // ExposureTime
        b.Entry(33437, TIFF_RATIONAL, {28, 10});                        // FNumber
        b.Entry(34855, TIFF_SHORT, {100, 200});                         // ISOSpeedRatings
        b.Entry(36864, TIFF_UNDEFINED, {'0', '2', '3', '0'});           // ExifVersion
        b.Ascii(36867, std::string("2026:12:13 22:00:00\0", 20));       // DateTimeOriginal
        b.Entry(37380, TIFF_SRATIONAL, {uint64_t(-2) & 0xFFFFFFFF, 3}); // ExposureBiasValue
        b.LinkRaw(0);
        std::vector<uint8_t> bytes = b.Build();
        *offs = b.DirectoryOffsets();
        return bytes;
    };
    std::vector<uint64_t> offs;
    build(0, &offs);
    const uint64_t exif = offs[1];
    std::vector<uint8_t> bytes = build(exif, &offs);
    EXPECT_EQ(offs[1], exif);
    return bytes;
}

// A PackBits 8 x 4 grey strip stored at the very end of the file and cut
// there: its byte count claims the whole literal run of 32 bytes, the file
// ends after `kept` of them.
std::vector<uint8_t> TruncatedStripFile(size_t kept) {
    auto build = [](uint64_t off) {
        TiffBuilder b;
        b.Long(256, {8}).Long(257, {4}).Short(258, {8}).Short(259, {COMPRESSION_PACKBITS});
        b.Short(262, {1}).Long(273, {off}).Short(277, {1}).Long(278, {4}).Long(279, {33});
        return b.Build();
    };
    std::vector<uint8_t> bytes = build(build(0).size());
    bytes.push_back(0x1F); // a literal run of 32 bytes
    for (size_t i = 0; i < kept; i++) bytes.push_back(static_cast<uint8_t>(i));
    return bytes;
}

// One 8 x 4 grey strip of the given compression whose stored bytes are
// `data`, with a byte count that may claim more than is there.
std::vector<uint8_t> OneStripFile(uint16_t compression, uint16_t photometric, uint16_t samples,
                                  const std::vector<uint8_t>& data, uint64_t claimed) {
    TiffBuilder b;
    const uint64_t off = b.Data(data);
    b.Long(256, {8}).Long(257, {4});
    b.Short(258, std::vector<uint64_t>(samples, 8));
    b.Short(259, {compression}).Short(262, {photometric}).Long(273, {off});
    b.Short(277, {samples}).Long(278, {4}).Long(279, {claimed});
    return b.Build();
}

// ----------------------------------------------------------- reports

TEST(TesseraInfo, LibraryFileTextReport) {
    ScratchDir dir("info_text");
    WriteLibraryFile(dir.file("lib.tif"), "wl");
    const ProgramResult r = Info({"lib.tif"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectSameAsFile(r.out, "library_le.txt");
    // The custom tags are not registered when the file is read: the library
    // warns about them, and the report names them by number.
    EXPECT_NE(r.err.find("Unknown field with tag 65100"), std::string::npos) << r.err;
}

TEST(TesseraInfo, BigTiffBigEndianJsonReport) {
    ScratchDir dir("info_json");
    WriteLibraryFile(dir.file("big.tif"), "w8b");
    const ProgramResult r = Info({"--json", "big.tif"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectSameAsFile(r.out, "library_big_be.json");
    const int docs = ParseJsonDocuments(dir, r.out);
    if (docs < 0) GTEST_SKIP() << "no python3 to parse JSON";
    EXPECT_EQ(docs, 1);
}

TEST(TesseraInfo, ExifDirectoryTextAndJson) {
    ScratchDir dir("info_exif");
    const std::vector<uint8_t> bytes = ExifFile(false, true);
    WriteBytes(dir.file("exif.tif"), bytes);
    const ProgramResult text = Info({"exif.tif"}, dir);
    EXPECT_EQ(text.status, 0) << text.err;
    ExpectSameAsFile(text.out, "exif.txt");
    const ProgramResult json = Info({"--json", "exif.tif"}, dir);
    EXPECT_EQ(json.status, 0) << json.err;
    ExpectSameAsFile(json.out, "exif.json");
    // An EXIF directory without image data leaves the check nothing to decode.
    const ProgramResult check = Info({"--check", "exif.tif"}, dir);
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "exif.tif: page 0: 1 strip decoded\n");
    const int docs = ParseJsonDocuments(dir, json.out);
    if (docs < 0) GTEST_SKIP() << "no python3 to parse JSON";
    EXPECT_EQ(docs, 1);
}

TEST(TesseraInfo, PixfoldPagesTextReport) {
    ScratchDir dir("info_pixfold");
    WriteTestBmp(dir, "pal.bmp", PatternPicture(9, 5, 4, 3), 4);
    WriteTestBmp(dir, "rgb.bmp", PatternPicture(7, 6, 24, 5), 24);
    const ProgramResult conv = Pixfold(dir, {"-c", "packbits", "pal.bmp", "rgb.bmp", "out.tif"});
    ASSERT_EQ(conv.status, 0) << conv.err;
    const ProgramResult r = Info({"out.tif"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectSameAsFile(r.out, "pixfold_packbits.txt");
}

// ----------------------------------------------------------- --check

TEST(TesseraInfo, CheckPassesEveryPixfoldCompression) {
    ScratchDir dir("info_check");
    WriteTestBmp(dir, "pal.bmp", PatternPicture(33, 17, 8, 2), 8);
    WriteTestBmp(dir, "bw.bmp", PatternPicture(21, 9, 1, 4), 1);
    WriteTestBmp(dir, "rgb.bmp", PatternPicture(45, 70, 24, 6), 24);
    std::vector<std::string> options = {"none",  "packbits", "lzw",     "lzw:2", "zip",
                                        "zip:2", "jpeg",     "jpeg:40", "jpeg:r"};
    if (TIFFIsCODECConfigured(COMPRESSION_ZSTD)) {
        options.push_back("zstd");
        options.push_back("zstd:2");
    }
    std::vector<std::string> outputs;
    for (const std::string& c : options) {
        SCOPED_TRACE(c);
        const std::string out = "out_" + std::to_string(outputs.size()) + ".tif";
        std::vector<std::string> args = {"-c", c};
        // Palette and bilevel pages do not go to JPEG, nor bilevel pages to
        // the predictor.
        const bool jpeg = c.rfind("jpeg", 0) == 0, predictor = c.back() == '2';
        if (!jpeg) args.push_back("pal.bmp");
        if (!jpeg && !predictor) args.push_back("bw.bmp");
        args.push_back("rgb.bmp");
        args.push_back(out);
        const ProgramResult conv = Pixfold(dir, args);
        ASSERT_EQ(conv.status, 0) << conv.err;
        outputs.push_back(out);

        const ProgramResult r = Info({"--check", out}, dir);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        const size_t pages = args.size() - 3;
        for (size_t p = 0; p < pages; p++)
            EXPECT_NE(r.out.find(out + ": page " + std::to_string(p) + ": "), std::string::npos)
                << r.out;
        EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    }
    // All files at once, and their JSON reports, which must parse.
    std::vector<std::string> all = {"--json"};
    all.insert(all.end(), outputs.begin(), outputs.end());
    const ProgramResult json = Info(all, dir);
    EXPECT_EQ(json.status, 0) << json.err;
    const int docs = ParseJsonDocuments(dir, json.out);
    if (docs >= 0) {
        EXPECT_EQ(docs, static_cast<int>(outputs.size()));
    }
}

TEST(TesseraInfo, CheckPassesLibraryFilesDespiteWarnings) {
    ScratchDir dir("info_check_lib");
    WriteLibraryFile(dir.file("le.tif"), "wl");
    WriteLibraryFile(dir.file("big.tif"), "w8b");
    const ProgramResult r = Info({"--check", "le.tif", "big.tif"}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "le.tif: page 0: 3 strips decoded\n"
                     "le.tif: page 0, SubIFD 0: 1 strip decoded\n"
                     "le.tif: page 1: 6 tiles decoded\n"
                     "big.tif: page 0: 3 strips decoded\n"
                     "big.tif: page 0, SubIFD 0: 1 strip decoded\n"
                     "big.tif: page 1: 6 tiles decoded\n");
    // The unknown tags were warned about, which does not fail the check.
    EXPECT_NE(r.err.find("Warning, Unknown field with tag 65100"), std::string::npos) << r.err;
}

struct Damaged {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason; // part of the library's message
};

TEST(TesseraInfo, CheckFailsOnDamagedStrips) {
    // LZW: a clear code, then codes the table does not hold yet.
    const std::vector<uint8_t> bad_lzw = {0x80, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // JPEG: not a JPEG stream at all.
    const std::vector<uint8_t> bad_jpeg = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    const std::vector<Damaged> cases = {
        {"truncated.tif", TruncatedStripFile(10), "PackBitsDecode: Not enough data"},
        {"lzw.tif", OneStripFile(COMPRESSION_LZW, 1, 1, bad_lzw, bad_lzw.size()), "LZW"},
        {"jpeg.tif", OneStripFile(COMPRESSION_JPEG, PHOTOMETRIC_RGB, 3, bad_jpeg, bad_jpeg.size()),
         "JPEG"},
    };
    ScratchDir dir("info_damaged");
    for (const Damaged& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir.file(c.name), c.bytes);
        const ProgramResult r = Info({"--check", c.name}, dir);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, std::string(c.name) + ": page 0: FAILED\n");
        // One error line for the page: the file, the page, the strip and
        // the library's own reason, in the library's message format.  The
        // library's warnings may come before it.
        std::vector<std::string> errors;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            if (line.find("Warning, ") == std::string::npos) errors.push_back(line);
        ASSERT_EQ(errors.size(), 1u) << r.err;
        const std::string head = std::string(c.name) + ": page 0: strip 0: ";
        EXPECT_EQ(errors[0].rfind(head, 0), 0u) << r.err;
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(errors[0].back(), '.');
    }
    // A sound file among damaged ones: each gets its verdict, the status is 1.
    WriteBytes(dir.file("good.tif"),
               OneStripFile(COMPRESSION_NONE, 1, 1, std::vector<uint8_t>(32, 5), 32));
    const ProgramResult r = Info({"--check", "good.tif", "lzw.tif"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "good.tif: page 0: 1 strip decoded\nlzw.tif: page 0: FAILED\n");
}

// LZW codes for `bytes`, one literal each: a sound if unthrifty stream (the
// table never outgrows 9-bit codes), so sound strips need no encoder here.
std::vector<uint8_t> LzwLiterals(const std::vector<uint8_t>& bytes) {
    std::vector<uint16_t> codes = {256}; // clear
    codes.insert(codes.end(), bytes.begin(), bytes.end());
    codes.push_back(257); // end of information
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (uint16_t c : codes) {
        acc = (acc << 9) | c;
        for (bits += 9; bits >= 8; bits -= 8)
            out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
        acc &= (1u << bits) - 1;
    }
    if (bits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
    return out;
}

enum class Damage { kNone, kCorruptLzw, kOffsetPastEnd };

// Page 0 (directory 0) with one SubIFD chain of two directories (1 and 2);
// directory 2 has a SubIFD of its own (3) and an EXIF directory holding an
// image (4).  Directories 1 to 4 each hold one 4 x 2 LZW strip; the one at
// `damaged` gets the damage.  *offs receives the directories' offsets.
std::vector<uint8_t> NestedSubIfdFile(int damaged, Damage damage, std::vector<uint64_t>* offs) {
    const std::vector<uint8_t> good = LzwLiterals({1, 2, 3, 4, 5, 6, 7, 8});
    const std::vector<uint8_t> bad = {0x80, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto build = [&](const std::vector<uint64_t>& at, std::vector<uint64_t>* got) {
        TiffBuilder b;
        const uint64_t px = b.Data(std::vector<uint8_t>(12, 1));
        const uint64_t good_off = b.Data(good), bad_off = b.Data(bad);
        auto strip = [&](int dir) {
            uint64_t off = good_off, count = good.size();
            if (dir == damaged && damage == Damage::kCorruptLzw) off = bad_off, count = bad.size();
            if (dir == damaged && damage == Damage::kOffsetPastEnd) off = 1u << 20;
            b.Long(256, {4}).Long(257, {2}).Short(258, {8}).Short(259, {COMPRESSION_LZW});
            b.Short(262, {1}).Long(273, {off}).Short(277, {1}).Long(278, {2}).Long(279, {count});
        };
        b.GreyImage(4, 3, px).Entry(330, TIFF_IFD, {at[1]}).LinkRaw(0);
        b.NextDirectory();
        strip(1); // linked to the next: the chain's second directory
        b.NextDirectory();
        strip(2);
        b.Entry(330, TIFF_IFD, {at[3]}).Entry(34665, TIFF_IFD, {at[4]}).LinkRaw(0);
        b.NextDirectory();
        strip(3);
        b.LinkRaw(0).NextDirectory();
        strip(4);
        std::vector<uint8_t> bytes = b.Build();
        *got = b.DirectoryOffsets();
        return bytes;
    };
    std::vector<uint64_t> first;
    build(std::vector<uint64_t>(5, 1), &first);
    std::vector<uint8_t> bytes = build(first, offs);
    EXPECT_EQ(*offs, first);
    return bytes;
}

TEST(TesseraInfo, CheckDecodesEveryDirectoryTheReportShows) {
    // Directory k of NestedSubIfdFile as the check names it; the report
    // shows the last label, indented once per comma.
    const std::vector<std::string> where = {"page 0", "page 0, SubIFD 0", "page 0, SubIFD 0.1",
                                            "page 0, SubIFD 0.1, SubIFD 0",
                                            "page 0, SubIFD 0.1, EXIF directory"};
    ScratchDir dir("info_check_sub");
    std::vector<uint64_t> offs;
    WriteBytes(dir.file("sound.tif"), NestedSubIfdFile(-1, Damage::kNone, &offs));
    const ProgramResult sound = Info({"--check", "sound.tif"}, dir);
    EXPECT_EQ(sound.status, 0) << sound.out << sound.err;
    std::string listing;
    for (const std::string& w : where) listing += "sound.tif: " + w + ": 1 strip decoded\n";
    EXPECT_EQ(sound.out, listing);
    const ProgramResult text = Info({"sound.tif"}, dir);
    EXPECT_EQ(text.status, 0) << text.err;
    for (size_t k = 0; k < where.size(); k++) {
        const size_t depth = static_cast<size_t>(std::count(where[k].begin(), where[k].end(), ','));
        const size_t cut = where[k].rfind(", ");
        const std::string label = k == 0 ? "Page 0" : where[k].substr(cut + 2);
        const std::string line =
            std::string(2 * depth, ' ') + label + " at offset " + std::to_string(offs[k]) + ":\n";
        EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
    }

    const struct {
        int dir;
        Damage damage;
        const char* reason; // part of the library's message
    } cases[] = {
        {1, Damage::kCorruptLzw, "LZW"},
        {2, Damage::kCorruptLzw, "LZW"},
        {2, Damage::kOffsetPastEnd, "beyond the end of the file"},
        {3, Damage::kCorruptLzw, "LZW"},
        {4, Damage::kCorruptLzw, "LZW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(where[static_cast<size_t>(c.dir)]);
        std::vector<uint64_t> at;
        WriteBytes(dir.file("bad.tif"), NestedSubIfdFile(c.dir, c.damage, &at));
        ASSERT_EQ(at, offs); // the damage moves no directory
        const ProgramResult r = Info({"--check", "bad.tif"}, dir);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::string expected;
        for (size_t k = 0; k < where.size(); k++)
            expected += "bad.tif: " + where[k] +
                        (static_cast<int>(k) == c.dir ? ": FAILED\n" : ": 1 strip decoded\n");
        EXPECT_EQ(r.out, expected);
        std::vector<std::string> errors;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            if (line.find("Warning, ") == std::string::npos) errors.push_back(line);
        ASSERT_EQ(errors.size(), 1u) << r.err;
        const std::string head = "bad.tif: " + where[static_cast<size_t>(c.dir)] + ": strip 0: ";
        EXPECT_EQ(errors[0].rfind(head, 0), 0u) << r.err;
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << r.err;
    }
}

TEST(TesseraInfo, CheckRefusesAStripLargerThanTheFileCanHold) {
    // 2^16 x 2^14 grey pixels in one strip, claimed by a file of a few
    // hundred bytes: no memory is given to that claim.
    TiffBuilder b;
    const uint64_t off = b.Data({0x00, 0x00});
    b.Long(256, {1u << 16})
        .Long(257, {1u << 14})
        .Short(258, {8})
        .Short(259, {COMPRESSION_PACKBITS});
    b.Short(262, {1}).Long(273, {off}).Short(277, {1}).Long(278, {1u << 14}).Long(279, {2});
    ScratchDir dir("info_huge");
    WriteBytes(dir.file("huge.tif"), b.Build());
    const ProgramResult r = Info({"--check", "huge.tif"}, dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("huge.tif: page 0: a strip of 1073741824 bytes is more than a file of"),
              std::string::npos)
        << r.err;
}

TEST(TesseraInfo, FilesThatCannotBeOpenedFail) {
    ScratchDir dir("info_missing");
    WriteBytes(dir.file("junk.tif"), {'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f'});
    for (const char* mode : {"", "--json", "--check"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args;
        if (*mode) args.push_back(mode);
        for (const char* f : {"missing.tif", "junk.tif"}) {
            args.push_back(f);
            const ProgramResult r = Info(args, dir);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find(f), std::string::npos) << r.err;
            if (std::string(mode) == "--json") {
                // Still a document, which says so.
                EXPECT_NE(r.out.find("\"opened\": false"), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("\"ok\": false"), std::string::npos) << r.out;
                EXPECT_NE(ParseJsonDocuments(dir, r.out), 0);
            }
            args.pop_back();
        }
    }
}

TEST(TesseraInfo, UsageErrorsAndHelp) {
    ScratchDir dir("info_usage");
    const ProgramResult help = Info({"-h"}, dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: tessera-info", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--check"), std::string::npos);
    const std::vector<std::vector<std::string>> bad = {{},
                                                       {"--json"},
                                                       {"-x", "a.tif"},
                                                       {"--json", "--check", "a.tif"},
                                                       {"--check", "--check", "a.tif"}};
    for (const auto& args : bad) {
        const ProgramResult r = Info(args, dir);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("tessera-info: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("usage: tessera-info"), std::string::npos) << r.err;
    }
}

// ----------------------------------------------------------- hostile files

TEST(TesseraInfo, SubIfdsThatRepeatOrLoopAreShownOnce) {
    // Page 0 names its own offset and page 1's twice as SubIFDs; page 1's
    // SubIFD chain links back to itself.
    auto build = [](const std::vector<uint64_t>& offs, std::vector<uint64_t>* got) {
        TiffBuilder b;
        const uint64_t px = b.Data(std::vector<uint8_t>(12, 1));
        b.GreyImage(4, 3, px);
        b.Entry(330, TIFF_IFD, {offs[0], offs[1], offs[1]});
        b.NextDirectory().GreyImage(2, 6, px).Entry(330, TIFF_LONG, {offs[1]}).LinkTo(1);
        std::vector<uint8_t> bytes = b.Build();
        *got = b.DirectoryOffsets();
        return bytes;
    };
    std::vector<uint64_t> offs = {1, 1};
    build(offs, &offs);
    std::vector<uint64_t> again;
    const std::vector<uint8_t> bytes = build(offs, &again);
    ASSERT_EQ(again, offs);
    ScratchDir dir("info_loop");
    WriteBytes(dir.file("loop.tif"), bytes);
    const ProgramResult r = Info({"loop.tif"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string p0 = std::to_string(offs[0]), p1 = std::to_string(offs[1]);
    for (const std::string& line :
         {"  SubIFD 0 at offset " + p0 + ":\n", "  SubIFD 1 at offset " + p1 + ":\n",
          "  SubIFD 2 at offset " + p1 + ": shown above\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // Each directory's report appears a bounded number of times.
    size_t sizes = 0;
    for (size_t at = r.out.find("Size: "); at != std::string::npos;
         at = r.out.find("Size: ", at + 1))
        sizes++;
    EXPECT_LE(sizes, 4u) << r.out;
    const ProgramResult json = Info({"--json", "loop.tif"}, dir);
    EXPECT_EQ(json.status, 0);
    ParseJsonDocuments(dir, json.out);
}

TEST(TesseraInfo, ManyBrokenSubIfdsGiveABoundedReport) {
    // 500 SubIFD offsets, all beyond the end of the file: 64 are tried, each
    // with one message, the rest are counted, and the status says so.
    TiffBuilder b;
    const uint64_t px = b.Data(std::vector<uint8_t>(12, 1));
    std::vector<uint64_t> offs(500);
    for (size_t i = 0; i < offs.size(); i++) offs[i] = 1000000 + 2 * i;
    b.GreyImage(4, 3, px).Entry(330, TIFF_LONG, offs);
    ScratchDir dir("info_many");
    WriteBytes(dir.file("many.tif"), b.Build());
    const ProgramResult r = Info({"many.tif"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  SubIFD 63 at offset 1000126: cannot be read\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("SubIFD 64 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  (436 more SubIFDs not read)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SubIFD (330): 1000000 1000002 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("... (500 values)"), std::string::npos) << r.out;
    const size_t lines = static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
    EXPECT_GE(lines, 64u);
    EXPECT_LE(lines, 2 * 64u) << r.err;
}

// ----------------------------------------------------------- text helpers

TEST(TesseraInfoText, JsonStringEscapes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\t\r", "\"\\n\\t\\r\""},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},                             // é kept
        {"\xe2\x82\xac", "\"\xe2\x82\xac\""},                     // € kept
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},             // emoji kept
        {"\xff", "\"\\u00ff\""},                                  // never valid
        {"\xc3", "\"\\u00c3\""},                                  // cut short
        {"\xc3x", "\"\\u00c3x\""},                                // bad continuation
        {"\xc0\x80", "\"\\u00c0\\u0080\""},                       // overlong NUL
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},            // surrogate
        {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""}, // beyond U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

TEST(TesseraInfoText, QuotedTextAndDecimals) {
    EXPECT_EQ(QuotedText(std::string("a\"b\\\n\0\xff", 7)), "\"a\\\"b\\\\\\n\\0\\xff\"");
    EXPECT_EQ(DecimalText(72.0, true), "72");
    EXPECT_EQ(DecimalText(0.1f, true), "0.1");
    EXPECT_EQ(DecimalText(1.0 / 3, false), "0.3333333333333333");
    EXPECT_EQ(DecimalText(1.0f / 3, true), "0.33333334");
    EXPECT_EQ(DecimalText(-2.0 / 3, true), "-0.6666667");
}

} // namespace
