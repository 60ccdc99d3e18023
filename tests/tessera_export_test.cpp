// tessera-export end to end: every kind of page pixfold writes, under every
// compression scheme it offers, exported to PNG and decoded by Pillow's PNG
// reader to exactly the BMP's pixels (JPEG within a tolerance); --all and
// --page; the eight orientations, read whole and a strip or a row of tiles
// at a time; and the command line's failures, each with its status, one
// message line, and nothing left behind.  Without libpng the program is not
// built and these tests skip; without Pillow the pixel tests skip.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "files.h"
#include "outside_readers.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_builder.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

#ifdef TESSERA_EXPORT_BINARY
// The path of the built program, given at compile time. It is null when the program was not built,
// and the REQUIRE macros turn that into a skip.
const char* const kExport = TESSERA_EXPORT_BINARY;
#else
const char* const kExport = nullptr;
#endif

// The do/while wrapper makes the macro a single statement. GTEST_SKIP returns from the enclosing
// function, so the macro must be used in the test body itself.
#define REQUIRE_EXPORT()                                                                           \
    do {                                                                                           \
        if (kExport == nullptr) GTEST_SKIP() << "tessera-export was not built (no libpng)";        \
    } while (0)

// Checks for the program first, so a missing tessera-export skips with its own reason before
// Pillow is looked for.
#define REQUIRE_PILLOW()                                                                           \
    do {                                                                                           \
        REQUIRE_EXPORT();                                                                          \
        if (PillowPython().empty()) GTEST_SKIP() << "no Pillow for python3";                       \
    } while (0)

// Runs tessera-export with the scratch directory as its working directory, so relative names in
// args resolve inside it.
ProgramResult Export(const ScratchDir& dir, const std::vector<std::string>& args) {
    return RunProgram(kExport, args, dir.path());
}

// The lines of a message stream that are not warnings.
std::vector<std::string> ErrorLines(const std::string& err) {
    // Drops any line that contains "Warning, " anywhere; getline leaves out the newlines.
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find("Warning, ") == std::string::npos) lines.push_back(line);
    return lines;
}

// Lists the names directly inside path, without "." and "..". A path that cannot be opened gives
// an empty set.
std::set<std::string> DirEntries(const std::string& path) {
    std::set<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// A PNG as Pillow decoded it, and its header as the file states it.
struct Png {
    std::string mode; // Pillow's: "RGB", "RGBA"
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;          // rows of width x channels bytes
    int bit_depth = -1, colour_type = -1; // from the IHDR chunk itself
    size_t channels() const { return mode == "RGBA" ? 4 : 3; }
};

// PNG stores its header integers big-endian; this reads the four bytes starting at `at`.
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Decodes the PNG files (names inside dir) with Pillow, in one run.
std::map<std::string, Png> DecodePngs(const ScratchDir& dir,
                                      const std::vector<std::string>& names) {
    // For each file, the script writes the decoded bytes to "<name>.raw" and prints "name mode
    // width height". Its assert stops the run on a file that is not a PNG, and the status check
    // below reports that.
    const std::string script = "import sys\n"
                               "from PIL import Image\n"
                               "for p in sys.argv[1:]:\n"
                               "    with Image.open(p) as im:\n"
                               "        assert im.format == 'PNG', im.format\n"
                               "        im.load()\n"
                               "        open(p + '.raw', 'wb').write(im.tobytes())\n"
                               "        print(p, im.mode, im.size[0], im.size[1])\n";
    WriteBytes(dir.file("decode.py"), std::vector<uint8_t>(script.begin(), script.end()));
    std::vector<std::string> args = {"decode.py"};
    args.insert(args.end(), names.begin(), names.end());
    const ProgramResult r = RunProgram(PillowPython(), args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, Png> pngs;
    std::istringstream lines(r.out);
    std::string name;
    Png png;
    // Fields are split on whitespace, so file names must not contain spaces. The same Png is
    // refilled for each printed line.
    while (lines >> name >> png.mode >> png.width >> png.height) {
        png.pixels = ReadFileBytes(dir.file(name + ".raw"));
        const std::vector<uint8_t> file = ReadFileBytes(dir.file(name));
        // Signature, then IHDR: length, type, width, height, depth, colour type.
        if (file.size() >= 26 && std::string(file.begin() + 12, file.begin() + 16) == "IHDR") {
            EXPECT_EQ(Be32(file, 16), png.width) << name;
            EXPECT_EQ(Be32(file, 20), png.height) << name;
            png.bit_depth = file[24];
            png.colour_type = file[25];
        }
        pngs[name] = png;
    }
    // A file Pillow could not open stops the script, which leaves fewer entries than names.
    EXPECT_EQ(pngs.size(), names.size()) << r.out;
    return pngs;
}

// What a page must look like: 8-bit RGB or RGBA, top row first.
struct Expected {
    uint32_t width = 0, height = 0;
    bool alpha = false;
    std::vector<uint8_t> pixels;
};

// Exact comparison, or (tolerance > 0) every sample within it and the
// samples' mean difference within mean_tolerance.
void ExpectPng(const Png& png, const Expected& e, const std::string& what, int tolerance = 0,
               double mean_tolerance = 0) {
    // PNG colour type 2 is truecolour and 6 is truecolour with alpha; both must be 8 bits deep.
    EXPECT_EQ(png.mode, e.alpha ? "RGBA" : "RGB") << what;
    EXPECT_EQ(png.bit_depth, 8) << what;
    EXPECT_EQ(png.colour_type, e.alpha ? 6 : 2) << what;
    ASSERT_EQ(png.width, e.width) << what;
    ASSERT_EQ(png.height, e.height) << what;
    // The sizes must match before comparing, because the loop below indexes both vectors up to
    // e.pixels.size().
    ASSERT_EQ(png.pixels.size(), e.pixels.size()) << what;
    if (tolerance == 0) {
        if (png.pixels != e.pixels) {
            // Reports only the first differing byte. Its pixel index is the byte offset divided by
            // 3 or 4 channels; for example, byte 10 of an RGB image is pixel 3.
            const auto m = std::mismatch(png.pixels.begin(), png.pixels.end(), e.pixels.begin());
            const size_t at = size_t(m.first - png.pixels.begin());
            ADD_FAILURE() << what << ": first difference at byte " << at << " (pixel "
                          << at / png.channels() << "): " << int(*m.first) << " instead of "
                          << int(*m.second);
        }
        return;
    }
    int worst = 0;
    double total = 0;
    // worst is the largest absolute sample difference and total / size is the mean, so a single
    // outlier can pass the mean bound but not the worst-sample bound.
    for (size_t i = 0; i < e.pixels.size(); i++) {
        const int d = std::abs(int(png.pixels[i]) - int(e.pixels[i]));
        worst = std::max(worst, d);
        total += d;
    }
    EXPECT_LE(worst, tolerance) << what;
    EXPECT_LE(total / double(e.pixels.size()), mean_tolerance) << what;
}

// ----------------------------------------------------------- BMP inputs

struct Input {
    std::string name;
    Expected want;
};

Expected FromRgb(uint32_t w, uint32_t h, std::vector<uint8_t> rgb) {
    return Expected{w, h, false, std::move(rgb)};
}

// 16-bit samples come to 8 bits rounded to the nearest: v / 257.
std::vector<uint8_t> Narrow16(const std::vector<uint8_t>& host_words) {
    std::vector<uint8_t> out;
    // Reads the pairs in host byte order; a trailing odd byte is ignored.
    for (size_t i = 0; i + 1 < host_words.size(); i += 2) {
        uint16_t v;
        std::memcpy(&v, &host_words[i], 2);
        // Adding 128 rounds to the nearest: v = 128 gives 256 / 257 = 0, v = 129 gives 1, and v =
        // 65535 gives 255.
        out.push_back(uint8_t((v + 128) / 257));
    }
    return out;
}

// Every kind of BMP pixfold converts without loss: palettes of 1, 4 and 8
// bits (stored, RLE8, RLE4, top-down, the 12-byte header), 16-bit 5-5-5,
// 24 and 32 bits, and bit fields with and without alpha, 8 and 16 bits per
// sample.
std::vector<Input> WriteKinds(const ScratchDir& dir) {
    std::vector<Input> v;
    auto plain = [&](const std::string& name, uint32_t w, uint32_t h, uint16_t bits,
                     bool top_down = false, uint32_t header = 40, uint32_t compression = 0) {
        const TestBmp b = WriteTestBmp(dir, name, PatternPicture(w, h, bits, w * 7 + bits), bits,
                                       top_down, header, compression);
        v.push_back({name, FromRgb(w, h, ExpectedRgb(b.pic, bits, b.palette))});
    };
    auto fields = [&](const std::string& name, uint32_t w, uint32_t h, uint16_t bits,
                      uint32_t header, const uint32_t(&masks)[4]) {
        const std::vector<uint32_t> words = RandomWords(w * h, w * 31 + h);
        WriteBytes(dir.file(name), BuildBmp(BitFieldLayout(words, w, h, bits, header, masks)));
        // Alpha counts only with a header of 56 bytes or more and a non-zero alpha mask. So f565
        // (40 bytes) is RGB, while f4444 (108) and argb (124) are RGBA.
        const bool alpha = header >= 56 && masks[3] != 0;
        // Masks wider than 8 bits are expected as 16-bit samples narrowed by Narrow16. The 10-bit
        // fields of f1010102 take that path; the 6-bit green of f565 does not.
        const std::vector<uint8_t> samples =
            WidestMask(masks) > 8 ? Narrow16(BitFieldSamples(words, masks, 16, alpha))
                                  : BitFieldSamples(words, masks, 8, alpha);
        v.push_back({name, Expected{w, h, alpha, samples}});
    };
    plain("pal1.bmp", 29, 7, 1);
    plain("pal4.bmp", 13, 6, 4);
    plain("pal8.bmp", 20, 9, 8);
    // A header size of 12 selects the 12-byte header named above.
    plain("pal8_core.bmp", 11, 5, 8, false, 12);
    plain("pal8_topdown.bmp", 10, 4, 8, true);
    // Compression values 1 and 2 go with the RLE8 and RLE4 inputs.
    plain("rle8.bmp", 23, 8, 8, false, 40, 1);
    plain("rle4.bmp", 21, 6, 4, false, 40, 2);
    plain("x555.bmp", 14, 5, 16);
    plain("rgb24.bmp", 37, 11, 24);
    plain("rgb32.bmp", 9, 4, 32);
    fields("f565.bmp", 33, 10, 16, 40, {0xF800, 0x07E0, 0x001F, 0});
    fields("argb.bmp", 25, 12, 32, 124, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000});
    fields("f4444.bmp", 15, 7, 16, 108, {0x0F00, 0x00F0, 0x000F, 0xF000});
    fields("f1010102.bmp", 19, 8, 32, 124, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000});
    return v;
}

// Converts the inputs into one file with pixfold, exports every page with
// --all and decodes the PNG files; checks that exactly one PNG per page
// came, named from 1, and nothing else.
std::map<std::string, Png> ConvertAndExportAll(const ScratchDir& dir,
                                               const std::vector<Input>& inputs,
                                               const std::vector<std::string>& pixfold_options,
                                               const std::string& stem,
                                               std::vector<std::string>* png_names) {
    // pixfold takes its options, then every input, and the output TIFF last.
    std::vector<std::string> args = pixfold_options;
    for (const Input& in : inputs) args.push_back(in.name);
    args.push_back(stem + ".tif");
    const ProgramResult conv = Pixfold(dir, args);
    EXPECT_EQ(conv.status, 0) << conv.err;
    // Taken after the conversion, so the new .tif is not counted as an export output.
    const std::set<std::string> before = DirEntries(dir.path());
    const ProgramResult r = Export(dir, {"--all", stem + ".tif", stem + ".png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ErrorLines(r.err), std::vector<std::string>{}) << r.err;
    png_names->clear();
    // Names number pages from 1: the stem "kinds_lzw" with three inputs gives kinds_lzw-1.png to
    // kinds_lzw-3.png.
    for (size_t i = 1; i <= inputs.size(); i++)
        png_names->push_back(stem + "-" + std::to_string(i) + ".png");
    std::set<std::string> added;
    for (const std::string& n : DirEntries(dir.path()))
        if (!before.count(n)) added.insert(n);
    // Any extra file, such as a leftover temporary, or any absent page file fails this check.
    EXPECT_EQ(added, std::set<std::string>(png_names->begin(), png_names->end()));
    return DecodePngs(dir, *png_names);
}

// ----------------------------------------------------------- TIFF inputs

// A page the tests write through the library.
struct Page {
    // By default, a 4 x 3 RGB page of 8-bit unsigned samples in one uncompressed strip.
    uint32_t width = 4, height = 3;
    uint16_t samples = 3, bits = 8;
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    uint16_t orientation = 0;    // 0: no tag
    uint16_t extra_alpha = 0;    // ExtraSamples value of the last sample, 0: none
    uint32_t rows_per_strip = 0; // 0: one strip
    uint32_t tile = 0;           // square tiles of this size, 0: strips
    uint16_t compression = COMPRESSION_NONE;
    std::vector<uint8_t> data; // rows of width x samples bytes (8 bits)
};

// Distinct 8-bit samples for every pixel of a page.
std::vector<uint8_t> Samples(const Page& p, int seed) {
    std::vector<uint8_t> d(size_t(p.width) * p.height * p.samples);
    // With seed 1 the first samples are 31, 38, 45 and so on. The i / 251 term shifts the sequence
    // once the index passes each multiple of 251.
    for (size_t i = 0; i < d.size(); i++) d[i] = uint8_t(i * 7 + seed * 31 + i / 251);
    return d;
}

// Writes one directory per page. An ASSERT inside returns only from this helper, so the calling
// test goes on after a failed write.
void WriteTiff(const std::string& path, const std::vector<Page>& pages) {
    TIFFHandle* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (const Page& p : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, p.sample_format);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
        if (p.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
        if (p.extra_alpha != 0) {
            const uint16_t extra[1] = {p.extra_alpha};
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        // A row's size is rounded up to whole bytes: the 16-pixel, 1-bit mask page gives (16 + 7)
        // / 8 = 2 bytes a row.
        const size_t row_bytes = (size_t(p.width) * p.samples * p.bits + 7) / 8;
        if (p.tile != 0) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile);
            // This counts whole bytes per pixel, so the tiled path expects 8-bit samples.
            const size_t px = size_t(p.samples) * p.bits / 8;
            std::vector<uint8_t> tile(size_t(p.tile) * p.tile * px);
            for (uint32_t ty = 0; ty < p.height; ty += p.tile)
                for (uint32_t tx = 0; tx < p.width; tx += p.tile) {
                    // Each tile is cleared first so that the part beyond the image is zero. A
                    // 37-pixel row in 16-pixel tiles fills only 5 columns of its third tile.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (uint32_t y = ty; y < std::min(p.height, ty + p.tile); y++)
                        for (uint32_t x = tx; x < std::min(p.width, tx + p.tile); x++)
                            std::memcpy(&tile[(size_t(y - ty) * p.tile + (x - tx)) * px],
                                        &p.data[(size_t(y) * p.width + x) * px], px);
                    ASSERT_EQ(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), tmsize_t(tile.size()));
                }
        } else {
            // rows_per_strip 0 means one strip holding the whole height.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                         p.rows_per_strip != 0 ? p.rows_per_strip : p.height);
            // Rows go in order from 0 with one scanline call each, taken from data in steps of
            // row_bytes.
            for (uint32_t y = 0; y < p.height; y++)
                ASSERT_EQ(
                    TIFFWriteScanline(tif, const_cast<uint8_t*>(&p.data[y * row_bytes]), y, 0), 1);
        }
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    }
    TIFFCloseFile(tif);
}

// An RGB or RGBA page of 8-bit samples as the PNG must show it with
// `orientation` applied: (X, Y) shows stored pixel (c, r) as TIFF 6.0
// defines the eight orientations.
Expected Oriented(const Page& p, uint16_t orientation) {
    // Orientations 5 to 8 swap rows and columns, so the expected image is height x width.
    const bool turned = orientation >= 5;
    Expected e;
    e.width = turned ? p.height : p.width;
    e.height = turned ? p.width : p.height;
    e.alpha = p.samples == 4;
    const uint32_t W = p.width, H = p.height;
    for (uint32_t Y = 0; Y < e.height; Y++)
        for (uint32_t X = 0; X < e.width; X++) {
            uint32_t r = 0, c = 0;
            // For orientation 6, output pixel (0, 0) takes stored row H - 1, column 0. For
            // orientation 3 it takes the last pixel of the last row.
            switch (orientation) {
            case 1:
                r = Y;
                c = X;
                break;
            case 2:
                r = Y;
                c = W - 1 - X;
                break;
            case 3:
                r = H - 1 - Y;
                c = W - 1 - X;
                break;
            case 4:
                r = H - 1 - Y;
                c = X;
                break;
            case 5:
                r = X;
                c = Y;
                break;
            case 6:
                r = H - 1 - X;
                c = Y;
                break;
            case 7:
                r = H - 1 - X;
                c = W - 1 - Y;
                break;
            case 8:
                r = X;
                c = W - 1 - Y;
                break;
            }
            // Copies every sample of the stored pixel, so RGBA pages keep their alpha.
            const uint8_t* px = &p.data[(size_t(r) * W + c) * p.samples];
            e.pixels.insert(e.pixels.end(), px, px + p.samples);
        }
    return e;
}

// A page of one strip whose Deflate data is not a Deflate stream.
std::vector<uint8_t> BrokenDeflateFile() {
    // The ten strip bytes are placed first; `off` is where they lie, and tag 279 gives their
    // count. The tags describe an 8 x 4 grey page with 8 bits, one sample and one strip of 4 rows.
    TiffBuilder b;
    const uint64_t off = b.Data({0x78, 0x9c, 0xff, 0xff, 0xff, 0xff, 0x00, 0x13, 0x77, 0x01});
    b.Long(256, {8}).Long(257, {4}).Short(258, {8}).Short(259, {COMPRESSION_ADOBE_DEFLATE});
    b.Short(262, {PHOTOMETRIC_MINISBLACK}).Long(273, {off}).Short(277, {1}).Long(278, {4});
    b.Long(279, {10});
    return b.Build();
}

} // namespace

// ----------------------------------------------------------- pixels

TEST(TesseraExport, EveryLosslessPixfoldPageIsTheBmpsPixels) {
    REQUIRE_PILLOW();
    ScratchDir dir("export_kinds");
    const std::vector<Input> inputs = WriteKinds(dir);
    // Each scheme gets its own file, named from the scheme with ':' turned into '_', for example
    // kinds_lzw_2.tif.
    for (const char* scheme : {"none", "packbits", "lzw", "lzw:2", "zip", "zip:2"}) {
        SCOPED_TRACE(scheme);
        std::string stem = std::string("kinds_") + scheme;
        std::replace(stem.begin(), stem.end(), ':', '_');
        std::vector<std::string> names;
        const auto pngs = ConvertAndExportAll(dir, inputs, {"-c", scheme}, stem, &names);
        // The loop is also bounded by names, so a short name list is never indexed past its end.
        for (size_t i = 0; i < inputs.size() && i < names.size(); i++) {
            const auto it = pngs.find(names[i]);
            ASSERT_NE(it, pngs.end()) << names[i];
            // Lossless schemes must give the exact pixels.
            ExpectPng(it->second, inputs[i].want, inputs[i].name);
        }
    }
}

TEST(TesseraExport, FaxPagesAreTheBmpsBlackAndWhite) {
    REQUIRE_PILLOW();
    ScratchDir dir("export_fax");
    std::vector<Input> inputs;
    // Bilevel pictures: 1 bit, and 4 and 8-bit palettes of black and white
    // entries only; a colour page in the batch goes with PackBits.
    auto bilevel = [&](const std::string& name, uint32_t w, uint32_t h, uint16_t bits,
                       uint32_t compression) {
        // The palette has 2^bits entries, each white or black by (i * 5 + i / 3) % 2: entry 0 is
        // black, 1 white, 2 black and 3 black.
        std::vector<uint32_t> palette(size_t(1) << bits);
        for (size_t i = 0; i < palette.size(); i++) palette[i] = (i * 5 + i / 3) % 2 ? 0xffffff : 0;
        const BmpPicture pic = PatternPicture(w, h, bits, w + h);
        WriteBytes(dir.file(name), MakeBmp(pic, bits, palette, false, 40, compression));
        inputs.push_back({name, FromRgb(w, h, ExpectedRgb(pic, bits, palette))});
    };
    bilevel("ink1.bmp", 75, 13, 1, 0);
    bilevel("ink4.bmp", 40, 9, 4, 0);
    bilevel("ink8_rle.bmp", 33, 10, 8, 1);
    // The colour page is also compared exactly under every fax scheme.
    const TestBmp colour = WriteTestBmp(dir, "colour.bmp", PatternPicture(12, 5, 24, 3), 24);
    inputs.push_back({"colour.bmp", FromRgb(12, 5, ExpectedRgb(colour.pic, 24, colour.palette))});
    for (const char* scheme : {"g3", "g3:1d", "g4"}) {
        SCOPED_TRACE(scheme);
        std::string stem = std::string("fax_") + scheme;
        std::replace(stem.begin(), stem.end(), ':', '_');
        std::vector<std::string> names;
        const auto pngs = ConvertAndExportAll(dir, inputs, {"-c", scheme}, stem, &names);
        for (size_t i = 0; i < inputs.size() && i < names.size(); i++) {
            const auto it = pngs.find(names[i]);
            ASSERT_NE(it, pngs.end()) << names[i];
            ExpectPng(it->second, inputs[i].want, inputs[i].name);
        }
    }
}

// JPEG is lossy, so its pages are compared within a tolerance: a smooth
// picture at quality 90 comes back within 18 levels of each sample and 1.7
// on average with YCbCr (chroma halved each way), 13 and 0.6 with RGB.  The
// bounds (24, and 3 on average) leave room for another sound decoder and
// stay far below what a wrong colour conversion, a channel swap or a
// mirrored row gives.
TEST(TesseraExport, JpegPagesAreCloseToTheBmp) {
    REQUIRE_PILLOW();
    ScratchDir dir("export_jpeg");
    std::vector<Input> inputs;
    // The same 67 x 45 photo-like picture is stored at 24 and at 32 bits per pixel.
    for (uint16_t bits : {24, 32}) {
        const std::string name = "photo" + std::to_string(bits) + ".bmp";
        const TestBmp b = WriteTestBmp(dir, name, PhotoPicture(67, 45), bits);
        inputs.push_back({name, FromRgb(67, 45, ExpectedRgb(b.pic, bits, b.palette))});
    }
    for (const char* scheme : {"jpeg:90", "jpeg:r:90"}) {
        SCOPED_TRACE(scheme);
        std::string stem = std::string("photo_") + scheme;
        std::replace(stem.begin(), stem.end(), ':', '_');
        std::vector<std::string> names;
        const auto pngs = ConvertAndExportAll(dir, inputs, {"-c", scheme}, stem, &names);
        for (size_t i = 0; i < inputs.size() && i < names.size(); i++) {
            const auto it = pngs.find(names[i]);
            ASSERT_NE(it, pngs.end()) << names[i];
            ExpectPng(it->second, inputs[i].want, inputs[i].name, 24, 3.0);
        }
    }
}

TEST(TesseraExport, PageOptionPicksOnePageAndDefaultIsTheFirst) {
    REQUIRE_PILLOW();
    ScratchDir dir("export_page");
    std::vector<Input> inputs;
    // The widths are 9 + bits, that is 17, 33 and 13 pixels, so each page also differs from the
    // others in size.
    for (uint16_t bits : {8, 24, 4}) {
        const std::string name = "p" + std::to_string(bits) + ".bmp";
        const TestBmp b = WriteTestBmp(dir, name, PatternPicture(9 + bits, 5, bits, bits), bits);
        inputs.push_back({name, FromRgb(9 + bits, 5, ExpectedRgb(b.pic, bits, b.palette))});
    }
    ASSERT_EQ(Pixfold(dir, {"-c", "lzw", "p8.bmp", "p24.bmp", "p4.bmp", "three.tif"}).status, 0);
    const struct {
        std::vector<std::string> args;
        size_t page;
    } cases[] = {
        {{"three.tif", "first.png"}, 0},
        {{"--page", "0", "three.tif", "zero.png"}, 0},
        {{"--page", "2", "three.tif", "last.png"}, 2},
        {{"--page=1", "three.tif", "middle.png"}, 1},
        {{"three.tif", "--page", "1", "after.png"}, 1},
    };
    std::vector<std::string> names;
    // Each run must add exactly its named output and write nothing to stderr, not even a warning.
    for (const auto& c : cases) {
        const std::set<std::string> before = DirEntries(dir.path());
        const ProgramResult r = Export(dir, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::set<std::string> added;
        for (const std::string& n : DirEntries(dir.path()))
            if (!before.count(n)) added.insert(n);
        EXPECT_EQ(added, std::set<std::string>{c.args.back()});
        names.push_back(c.args.back());
    }
    const auto pngs = DecodePngs(dir, names);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto it = pngs.find(names[i]);
        ASSERT_NE(it, pngs.end()) << names[i];
        // cases[i].page picks the input the file must match; the run without --page must match
        // page 0.
        ExpectPng(it->second, inputs[cases[i].page].want, names[i]);
    }
}

// ----------------------------------------------------------- orientation

// Each orientation on an RGB page and an RGBA page, stripped and tiled,
// read whole; with TESSERA_EXPORT_MEMORY too small for the page, those
// that keep rows as rows (1 to 4) are read a strip or a row of tiles at a
// time to the same pixels, and the others are refused by size.
TEST(TesseraExport, OrientationIsAppliedWholeAndStreamed) {
    REQUIRE_PILLOW();
    ScratchDir dir("export_orient");
    struct Layout {
        const char* name;
        uint16_t samples;
        uint32_t rows_per_strip, tile;
        uint16_t compression;
    };
    const Layout layouts[] = {
        {"rgb_strips", 3, 4, 0, COMPRESSION_LZW},
        {"rgba_strips", 4, 1, 0, COMPRESSION_NONE},
        {"rgb_one_strip", 3, 0, 0, COMPRESSION_PACKBITS},
        {"rgb_tiles", 3, 0, 16, COMPRESSION_ADOBE_DEFLATE},
        {"rgba_tiles", 4, 0, 16, COMPRESSION_NONE},
    };
    std::vector<std::string> names;
    std::vector<Expected> wants;
    // Five layouts times eight orientations give 40 files, each exported whole and then again
    // under a small memory limit.
    for (const Layout& l : layouts) {
        for (uint16_t o = 1; o <= 8; o++) {
            Page p;
            p.width = 37;
            p.height = 41;
            p.samples = l.samples;
            p.extra_alpha = l.samples == 4 ? EXTRASAMPLE_UNASSALPHA : 0;
            p.rows_per_strip = l.rows_per_strip;
            p.tile = l.tile;
            p.compression = l.compression;
            p.orientation = o;
            p.data = Samples(p, o);
            const std::string stem = std::string(l.name) + "_o" + std::to_string(o);
            WriteTiff(dir.file(stem + ".tif"), {p});
            SCOPED_TRACE(stem);
            // Whole page.
            ProgramResult r = Export(dir, {stem + ".tif", stem + ".png"});
            // This export ran before the ScopedEnv below, so it had no memory limit.
            EXPECT_EQ(r.status, 0) << r.err;
            names.push_back(stem + ".png");
            wants.push_back(Oriented(p, o));
            // The page's pixels are 37 x 41 x 4 = 6068 bytes; a strip or a
            // row of tiles (at most (37 + 16) x 16 x 4 = 3392) fits 4000.
            const bool one_band = l.tile == 0 && l.rows_per_strip == 0;
            // A single strip of all 41 rows cannot be split, so that layout is refused even for
            // orientations 1 to 4. The variable is unset when the iteration ends, so the next
            // file's whole export runs without a limit.
            ScopedEnv small("TESSERA_EXPORT_MEMORY", "4000");
            r = Export(dir, {stem + ".tif", stem + "_streamed.png"});
            if (o <= 4 && !one_band) {
                EXPECT_EQ(r.status, 0) << r.err;
                names.push_back(stem + "_streamed.png");
                wants.push_back(Oriented(p, o));
            } else {
                // A refusal means status 1, one message line and no output file.
                EXPECT_EQ(r.status, 1);
                const std::vector<std::string> lines = ErrorLines(r.err);
                ASSERT_EQ(lines.size(), 1u) << r.err;
                // The size as the PNG would show it.
                const std::string size = o >= 5 ? "41 x 37" : "37 x 41";
                EXPECT_EQ(lines[0].rfind(
                              stem + ".tif: page 0: " + size +
                                  " pixels take 6068 bytes as RGBA, "
                                  "more than the 4000 bytes allowed (TESSERA_EXPORT_MEMORY), and ",
                              0),
                          0u)
                    << lines[0];
                // The stated cause differs: a single-strip page names its strip size, while a
                // turned page names its Orientation.
                EXPECT_NE(lines[0].find(one_band && o <= 4
                                            ? "each strip of 41 rows takes 6068 bytes"
                                            : "Orientation " + std::to_string(o)),
                          std::string::npos)
                    << lines[0];
                EXPECT_FALSE(FileExists(dir.file(stem + "_streamed.png")));
            }
        }
    }
    // All the PNG files are decoded at the end, in a single Pillow run.
    const auto pngs = DecodePngs(dir, names);
    for (size_t i = 0; i < names.size(); i++) {
        const auto it = pngs.find(names[i]);
        ASSERT_NE(it, pngs.end()) << names[i];
        ExpectPng(it->second, wants[i], names[i]);
    }
}

// TESSERA_EXPORT_MEMORY takes bytes or K, M, G; a page turned by its
// orientation is read whole when it fits and refused when not.
TEST(TesseraExport, MemoryVariable) {
    REQUIRE_EXPORT();
    ScratchDir dir("export_memvar");
    Page p;
    p.width = 37;
    p.height = 41;
    p.orientation = ORIENTATION_RIGHTTOP;
    p.data = Samples(p, 1); // 6068 bytes as RGBA
    WriteTiff(dir.file("turned.tif"), {p});
    enum class Then { kWritten, kRefused, kWarned };
    // 6K is 6144 bytes and 6068 is the exact need, so both fit; 5K is 5120 and 6067 is one byte
    // short, so both are refused. Suffixes work in either case, as "1m" shows. A bad suffix,
    // trailing characters, a sign, or a size that overflows gives a warning and the 1024 MiB
    // default, which fits.
    const struct {
        const char* value;
        Then then;
        const char* allowed; // as the refusal names it
    } cases[] = {
        {"6K", Then::kWritten, ""},
        {"6068", Then::kWritten, ""},
        {"1m", Then::kWritten, ""},
        {"1G", Then::kWritten, ""},
        {"5K", Then::kRefused, "5120 bytes"},
        {"6067", Then::kRefused, "6067 bytes"},
        {"lots", Then::kWarned, ""},
        {"12X", Then::kWarned, ""},
        {"5G7", Then::kWarned, ""},
        {"-5", Then::kWarned, ""},
        {"99999999999999999999", Then::kWarned, ""},
        {"99999999999G", Then::kWarned, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv env("TESSERA_EXPORT_MEMORY", c.value);
        const ProgramResult r = Export(dir, {"turned.tif", "turned.png"});
        std::string err;
        if (c.then == Then::kRefused)
            err = std::string("turned.tif: page 0: 41 x 37 pixels take 6068 bytes as RGBA, more "
                              "than the ") +
                  c.allowed +
                  " allowed (TESSERA_EXPORT_MEMORY), and Orientation 6 turns the page, which "
                  "needs all of it at once.\n";
        if (c.then == Then::kWarned)
            err = std::string("TESSERA_EXPORT_MEMORY: Warning, Invalid value \"") + c.value +
                  "\" ignored, using 1024 MiB.\n";
        // A refused page gives status 1 and no file; the written and warned cases give 0.
        EXPECT_EQ(r.status, c.then == Then::kRefused ? 1 : 0) << r.err;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(FileExists(dir.file("turned.png")), c.then != Then::kRefused);
        // The output is removed after each case so the next FileExists sees only that case's file.
        std::remove(dir.file("turned.png").c_str());
    }
}

// ----------------------------------------------------------- failures

TEST(TesseraExport, CommandLineFailuresGiveStatusAndOneLine) {
    REQUIRE_EXPORT();
    ScratchDir dir("export_cli");
    Page good;
    good.data = Samples(good, 1);
    Page mask;
    mask.samples = 1;
    mask.bits = 1;
    mask.width = 16;
    mask.photometric = PHOTOMETRIC_MASK;
    // 16 x 3 pixels of 1 bit take 2 bytes a row, 6 bytes in all.
    mask.data.assign(2 * 3, 0xA5);
    Page signed_grey;
    signed_grey.samples = 1;
    signed_grey.photometric = PHOTOMETRIC_MINISBLACK;
    signed_grey.sample_format = SAMPLEFORMAT_INT;
    signed_grey.data = Samples(signed_grey, 2);
    WriteTiff(dir.file("good.tif"), {good, good});
    WriteTiff(dir.file("mask.tif"), {mask});
    WriteTiff(dir.file("signed.tif"), {signed_grey});
    WriteBytes(dir.file("broken.tif"), BrokenDeflateFile());
    // Starts with "BM", which is not a TIFF byte-order mark.
    WriteBytes(dir.file("not.tif"), {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // An existing PNG that a failing export must leave as it was.
    WriteBytes(dir.file("keep.png"), {'o', 'l', 'd'});
    // Taken after all inputs are written; every case must leave the directory exactly as it is
    // here.
    const std::set<std::string> fixtures = DirEntries(dir.path());
    // The usage text as --help prints it, compared below with what follows each usage error.
    const std::string usage = Export(dir, {"--help"}).out;
    ASSERT_EQ(usage.rfind("usage: tessera-export", 0), 0u) << usage;

    // Status 2 marks command-line errors and 1 marks failures with files or pages. A page number
    // too large for 64 bits is expected to be reported as 18446744073709551615, the largest 64-bit
    // value.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string line;  // the message line starts so
        std::string cause; // and holds this
    } cases[] = {
        {{}, 2, "tessera-export: no input file.", ""},
        {{"good.tif"}, 2, "tessera-export: no output file.", ""},
        {{"good.tif", "o.png", "x.png"},
         2,
         "tessera-export: one input and one output only",
         "x.png"},
        {{"--bogus", "good.tif", "o.png"}, 2, "tessera-export: unknown option --bogus.", ""},
        {{"good.tif", "o.png", "--page"}, 2, "tessera-export: --page needs a page number.", ""},
        {{"--page", "one", "good.tif", "o.png"},
         2,
         "tessera-export: invalid page number \"one\".",
         ""},
        {{"--page", "-1", "good.tif", "o.png"},
         2,
         "tessera-export: invalid page number \"-1\".",
         ""},
        {{"--page", "1", "--all", "good.tif", "o.png"},
         2,
         "tessera-export: --all cannot be combined",
         ""},
        {{"--page", "1", "--page", "0", "good.tif", "o.png"},
         2,
         "tessera-export: --page given twice.",
         ""},
        {{"missing.tif", "o.png"}, 1, "TIFFOpen: missing.tif: ", "No such file or directory"},
        {{"not.tif", "o.png"}, 1, "not.tif: ", ""},
        {{"--page", "2", "good.tif", "o.png"},
         1,
         "good.tif: page 2 is beyond the last page (the file has 2 pages, numbered from 0).",
         ""},
        {{"--page", "123456789012345678901234", "good.tif", "o.png"},
         1,
         "good.tif: page 18446744073709551615 is beyond the last page",
         ""},
        {{"mask.tif", "o.png"}, 1, "mask.tif: page 0: ", "Photometric 4"},
        {{"signed.tif", "o.png"}, 1, "signed.tif: page 0: ", "signed"},
        {{"broken.tif", "o.png"}, 1, "broken.tif: page 0: ", ""},
        {{"broken.tif", "keep.png"}, 1, "broken.tif: page 0: ", ""},
        {{"good.tif", "nodir/o.png"},
         1,
         "nodir/o.png: Cannot create a temporary file in nodir: No such file or directory.",
         ""},
        {{"good.tif", "/dev/full"}, 1, "/dev/full: Cannot write: No space left on device.", ""},
        {{"good.tif", "good.tif"}, 1, "good.tif: The output is the input file", ""},
        {{"good.tif", "."}, 1, ".: Is a directory.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ProgramResult r = Export(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> lines = ErrorLines(r.err);
        ASSERT_FALSE(lines.empty()) << r.err;
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        // An empty cause is found at position 0, so it matches any line.
        EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].back(), '.') << lines[0];
        // Skipping lines[0].size() + 1 drops the first line and its newline; the rest of stderr
        // must be exactly the usage text.
        if (c.status == 2) {
            // The usage text follows, nothing else.
            EXPECT_EQ(r.err.substr(lines[0].size() + 1), usage);
        } else {
            EXPECT_EQ(lines.size(), 1u) << r.err;
        }
        EXPECT_EQ(r.out, "");
        // Nothing written, nothing left behind, the old PNG untouched.
        EXPECT_EQ(DirEntries(dir.path()), fixtures);
        EXPECT_EQ(ReadFileBytes(dir.file("keep.png")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    }
    // The signed page's reason is the one the library gives for it.
    char reason[256] = {};
    TIFFHandle* tif = TIFFOpen(dir.file("signed.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // TIFFRGBAPageOK returns 0 for the signed page and writes its reason into the buffer.
    EXPECT_EQ(TIFFRGBAPageOK(tif, reason, sizeof reason), 0);
    TIFFCloseFile(tif);
    const ProgramResult r = Export(dir, {"signed.tif", "o.png"});
    // The export's message must contain that reason word for word.
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err << "\nreason: " << reason;
}

TEST(TesseraExport, HelpGoesToStandardOutput) {
    REQUIRE_EXPORT();
    ScratchDir dir("export_help");
    for (const char* flag : {"-h", "--help"}) {
        const ProgramResult r = Export(dir, {flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The usage line must open stdout.
        EXPECT_EQ(r.out.rfind("usage: tessera-export [--page N | --all] in.tif out.png\n", 0), 0u)
            << r.out;
    }
}

// --all goes on past a page that cannot be converted: the others are
// written, that one is not, and the status says something failed.
TEST(TesseraExport, AllSkipsAnUnconvertiblePageAndFails) {
    REQUIRE_PILLOW();
    ScratchDir dir("export_all_bad");
    Page first;
    first.data = Samples(first, 1);
    Page mask;
    mask.samples = 1;
    mask.bits = 1;
    mask.width = 8;
    mask.photometric = PHOTOMETRIC_MASK;
    // 8 x 3 pixels of 1 bit take one byte a row.
    mask.data.assign(3, 0x0F);
    Page third;
    third.width = 6;
    third.samples = 4;
    third.extra_alpha = EXTRASAMPLE_UNASSALPHA;
    third.data = Samples(third, 3);
    WriteTiff(dir.file("mixed.tif"), {first, mask, third});
    // Three error lines show that --all reports every page and keeps going instead of stopping at
    // the first failure.
    const ProgramResult r = Export(dir, {"--all", "mixed.tif", "out/../mixed.png"});
    EXPECT_EQ(r.status, 1);
    // The out/ directory does not exist: every page fails on its output.
    EXPECT_EQ(ErrorLines(r.err).size(), 3u) << r.err;

    // With a usable output, only page 1 (the mask) fails, and the status is still 1.
    const ProgramResult ok = Export(dir, {"--all", "mixed.tif", "mixed.png"});
    EXPECT_EQ(ok.status, 1);
    const std::vector<std::string> lines = ErrorLines(ok.err);
    ASSERT_EQ(lines.size(), 1u) << ok.err;
    EXPECT_EQ(lines[0].rfind("mixed.tif: page 1: ", 0), 0u) << lines[0];
    // Output names count from 1, so page 1's file would have been mixed-2.png.
    EXPECT_TRUE(FileExists(dir.file("mixed-1.png")));
    EXPECT_FALSE(FileExists(dir.file("mixed-2.png")));
    EXPECT_TRUE(FileExists(dir.file("mixed-3.png")));
    // Nothing else may remain in the directory: no file from the first run and no temporaries.
    EXPECT_EQ(DirEntries(dir.path()),
              (std::set<std::string>{"mixed.tif", "mixed-1.png", "mixed-3.png"}));
    const auto pngs = DecodePngs(dir, {"mixed-1.png", "mixed-3.png"});
    // Pages 0 and 2 have no Orientation tag, so Oriented(..., 1) gives their stored pixels.
    ExpectPng(pngs.at("mixed-1.png"), Oriented(first, 1), "page 0");
    ExpectPng(pngs.at("mixed-3.png"), Oriented(third, 1), "page 2");
}

TEST(TesseraExport, AllNamesPagesBeforeTheExtension) {
    REQUIRE_EXPORT();
    ScratchDir dir("export_names");
    Page p;
    p.data = Samples(p, 4);
    WriteTiff(dir.file("two.tif"), {p, p});
    ASSERT_EQ(mkdir(dir.file("sub.d").c_str(), 0755), 0);
    // The page suffix goes before the last dot of the file name only. "a.b.png" becomes
    // "a.b-1.png", while the dot in the directory "sub.d" and the leading dot of ".hidden" are not
    // taken as extensions.
    const struct {
        std::string out;
        std::vector<std::string> written;
    } cases[] = {
        {"scan.png", {"scan-1.png", "scan-2.png"}},
        {"scan", {"scan-1", "scan-2"}},
        {"sub.d/page", {"sub.d/page-1", "sub.d/page-2"}},
        {"sub.d/a.b.png", {"sub.d/a.b-1.png", "sub.d/a.b-2.png"}},
        {".hidden", {".hidden-1", ".hidden-2"}},
    };
    for (const auto& c : cases) {
        const ProgramResult r = Export(dir, {"--all", "two.tif", c.out});
        EXPECT_EQ(r.status, 0) << c.out << r.err;
        for (const std::string& w : c.written)
            EXPECT_TRUE(FileExists(dir.file(w))) << c.out << " -> " << w;
    }
}
