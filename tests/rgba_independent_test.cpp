// Pages written during the test run by independent TIFF writers (the JDK's
// javax.imageio, Python's tifffile, Go's golang.org/x/image/tiff) convert
// through TIFFReadRGBAPage to the pixels independent decoders give:
//  - Go's decode, each pixel through color.NRGBA64Model and rounded to 8
//    bits (tests/rgba_independent/go_rgba.go);
//  - for pages Go cannot read, or misreads (below), the JDK's raster
//    samples put through the conversion tessera.h documents
//    (tests/jdk/RgbaCheck.java);
//  - for a page neither reads (BigTIFF; predictors on samples the JDK does
//    not undo), that decoding of a twin file the same writer made of the
//    same picture.
// Go misreads the partial tiles at the right edge of gray, palette and 16-bit
// pages (blank pixels) and drops the alpha of gray pages, so tiled and gray
// with alpha pages take the JDK's reading.
//
// Tolerances, per channel:
//   0  everything exact on both sides: integer samples scaled with rounding,
//      floats clamped and rounded, palettes, CMYK, MinIsWhite, and JPEG (the
//      JDK's JPEG decoder gives libjpeg's pixels; JPEG pages are also held
//      exactly against libjpeg decoding each strip or tile on its own).
//   1  associated alpha: straight colour is the stored colour divided by
//      alpha; Go's colour model truncates the 16-bit quotient where the
//      library rounds, and a quotient near a half lands on either side.
//   1  YCbCr without JPEG, which the JDK reader converts to RGB itself,
//      rounding down where the library rounds to the nearest.
// Each converted page is also read as stored (the same for these pages, all
// of Orientation 1), strip by strip or tile by tile, and on two decoding
// threads: the same pixels every way.
//
// The second part: one picture written by the library with each of the 8
// orientations, stored so that each displays the same, converts to the same
// top-left picture, and as stored to the stored one.
//
// Skipped where a writer is not installed; rows whose reader is missing are
// named and left out (Go's rows fall back to the JDK).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "files.h"
#include "jdk_checker.h"
#include "outside_readers.h"
#include "jpeg_reference.h"
#include "report_capture.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

const std::string kSource = TESSERA_TEST_SOURCE_DIR;

void Note(const std::string& text) { std::cout << "[   NOTE   ] " << text << "\n"; }

// The first word of each line.
std::vector<std::string> FirstWords(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        if (std::string word; w >> word) out.push_back(word);
    }
    return out;
}

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// A reader's output file: big-endian width and height, then RGBA.
Image ReadRgbaFile(const std::string& path) {
    const std::vector<uint8_t> b = ReadFileBytes(path);
    Image img;
    if (b.size() < 8) return img;
    img.width = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    img.height = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
    img.rgba.assign(b.begin() + 8, b.end());
    return img;
}

// "" when the images have one size and every channel is within tol; else
// the size, or how many channels are off and the worst pixel.
std::string Compare(const Image& got, const Image& want, int tol) {
    if (got.width != want.width || got.height != want.height ||
        got.rgba.size() != want.rgba.size() ||
        got.rgba.size() != size_t(got.width) * got.height * 4)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) +
               ", expected " + std::to_string(want.width) + "x" + std::to_string(want.height);
    size_t off = 0, worst = 0;
    int worst_diff = 0;
    for (size_t i = 0; i < got.rgba.size(); i++) {
        const int d = std::abs(int(got.rgba[i]) - int(want.rgba[i]));
        if (d > tol) off++;
        if (d > worst_diff) worst_diff = d, worst = i;
    }
    if (off == 0) return "";
    const size_t p = worst / 4 * 4;
    std::ostringstream s;
    s << off << " channels differ by more than " << tol << "; the worst, by " << worst_diff
      << ", at pixel (" << (worst / 4) % got.width << "," << (worst / 4) / got.width << ") channel "
      << "RGBA"[worst % 4] << ": got";
    for (int c = 0; c < 4; c++) s << " " << int(got.rgba[p + c]);
    s << ", expected";
    for (int c = 0; c < 4; c++) s << " " << int(want.rgba[p + c]);
    return s.str();
}

struct LibraryPage {
    Image img;
    int alpha = -1;
    std::string error; // the first error reported, or what failed
};

// The first page through TIFFRGBAPageInfo and TIFFReadRGBAPage.
LibraryPage ReadWithLibrary(const std::string& path, int flags, int threads = 1) {
    LibraryPage p;
    ReportCapture cap;
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
    auto fail = [&](const std::string& what) {
        p.error = cap.Errors().empty() ? what : cap.Errors().front();
        if (tif != nullptr) TIFFCloseFile(tif);
        return p;
    };
    if (tif == nullptr) return fail("open failed");
    if (threads != 1 && TIFFSetDecodeThreads(tif, threads) != 1) return fail("threads refused");
    if (TIFFRGBAPageInfo(tif, flags, &p.img.width, &p.img.height, &p.alpha) != 1)
        return fail("TIFFRGBAPageInfo failed");
    p.img.rgba.assign(size_t(p.img.width) * p.img.height * 4, 0);
    if (TIFFReadRGBAPage(tif, p.img.rgba.data(), tmsize_t(p.img.rgba.size()), flags) != 1)
        return fail("TIFFReadRGBAPage failed");
    TIFFCloseFile(tif);
    if (!cap.Errors().empty()) p.error = cap.Errors().front();
    return p;
}

// The page put together from TIFFReadRGBAStrip or TIFFReadRGBATile, whose
// tiles must hold 0 beyond the image's edge; "" when it equals `page`.
std::string StitchedDifference(const std::string& path, const Image& page) {
    ReportCapture cap;
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return "open failed";
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    Image img{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0)};
    std::string problem;
    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        std::vector<uint8_t> tile(size_t(tw) * th * 4);
        for (uint32_t y0 = 0; problem.empty() && y0 < h; y0 += th)
            for (uint32_t x0 = 0; problem.empty() && x0 < w; x0 += tw) {
                const uint32_t t = TIFFComputeTile(tif, x0, y0, 0, 0);
                std::fill(tile.begin(), tile.end(), 0xA5);
                if (TIFFReadRGBATile(tif, t, tile.data(), tmsize_t(tile.size()), 0) != 1) {
                    problem = "tile " + std::to_string(t) + " failed";
                    break;
                }
                for (uint32_t r = 0; r < th; r++)
                    for (uint32_t c = 0; c < tw; c++) {
                        const uint8_t* px = &tile[(size_t(r) * tw + c) * 4];
                        if (y0 + r < h && x0 + c < w)
                            std::copy(px, px + 4, &img.rgba[((size_t(y0) + r) * w + x0 + c) * 4]);
                        else if (px[0] | px[1] | px[2] | px[3])
                            problem = "tile " + std::to_string(t) + " has a pixel past the edge";
                    }
            }
    } else {
        uint32_t rps = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        rps = std::min(rps, h);
        std::vector<uint8_t> strip(size_t(w) * rps * 4);
        for (uint32_t s = 0; problem.empty() && size_t(s) * rps < h; s++) {
            if (TIFFReadRGBAStrip(tif, s, strip.data(), tmsize_t(strip.size()), 0) != 1) {
                problem = "strip " + std::to_string(s) + " failed";
                break;
            }
            const size_t rows = std::min<size_t>(rps, h - size_t(s) * rps);
            std::copy(strip.begin(), strip.begin() + rows * w * 4,
                      img.rgba.begin() + size_t(s) * rps * w * 4);
        }
    }
    TIFFCloseFile(tif);
    if (!cap.Errors().empty()) return cap.Errors().front();
    if (!problem.empty()) return problem;
    const std::string d = Compare(img, page, 0);
    return d.empty() ? "" : "the strips or tiles put together: " + d;
}

// A JPEG page decoded strip by strip (or tile by tile) by libjpeg itself,
// with the page's tables, YCbCr to RGB by libjpeg's colour conversion.
Image LibjpegPage(const std::string& path, std::string* error) {
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    const TiffFile tf = ParseTiff(bytes);
    Image img;
    if (!tf.ok() || tf.ifds.empty()) {
        *error = "unparsable: " + tf.error;
        return img;
    }
    const TiffIfd& d = tf.ifds[0];
    img.width = uint32_t(d.value(TIFFTAG_IMAGEWIDTH));
    img.height = uint32_t(d.value(TIFFTAG_IMAGELENGTH));
    img.rgba.assign(size_t(img.width) * img.height * 4, 255);
    const TiffEntry* tables = d.find(TIFFTAG_JPEGTABLES);
    const bool rgb = d.value(TIFFTAG_PHOTOMETRIC) == PHOTOMETRIC_YCBCR;
    const bool tiled = d.find(TIFFTAG_TILEWIDTH) != nullptr;
    const uint32_t bw = tiled ? uint32_t(d.value(TIFFTAG_TILEWIDTH)) : img.width;
    const uint64_t rps = std::min<uint64_t>(d.value(TIFFTAG_ROWSPERSTRIP, img.height), img.height);
    const uint32_t bh = tiled ? uint32_t(d.value(TIFFTAG_TILELENGTH)) : uint32_t(rps);
    size_t index = 0;
    for (uint32_t y0 = 0; y0 < img.height; y0 += bh)
        for (uint32_t x0 = 0; x0 < img.width; x0 += bw, index++) {
            const JpegImage j = LibjpegDecode(tables ? tables->data : std::vector<uint8_t>{},
                                              StripBytes(bytes, tf, 0, index), rgb);
            if (!j.error.empty()) {
                *error = "block " + std::to_string(index) + ": " + j.error;
                return img;
            }
            for (uint32_t r = 0; r < j.height && y0 + r < img.height; r++)
                for (uint32_t c = 0; c < j.width && x0 + c < img.width; c++)
                    for (int k = 0; k < 3; k++)
                        img.rgba[((size_t(y0) + r) * img.width + x0 + c) * 4 + k] =
                            j.pixels[(size_t(r) * j.width + c) * j.components +
                                     (j.components == 1 ? 0 : k)];
        }
    return img;
}

// Whether the first page carries alpha: its first extra sample associated
// or unassociated alpha.
bool FileHasAlpha(const std::string& path) {
    const TiffFile tf = ParseTiff(ReadFileBytes(path));
    if (!tf.ok() || tf.ifds.empty()) return false;
    const TiffEntry* e = tf.ifds[0].find(TIFFTAG_EXTRASAMPLES);
    return e != nullptr && !e->values.empty() && (e->values[0] == 1 || e->values[0] == 2);
}

enum class Reader { kGo, kJdk, kRefused };

const char* ReaderName(Reader r) {
    return r == Reader::kGo ? "Go" : r == Reader::kJdk ? "the JDK" : "none";
}

// Per-channel tolerances (see the top of the file).
constexpr int kExact = 0;
constexpr int kUnpremultiplied = 1;
constexpr int kJdkYCbCr = 1;

// One written file: the expectation's reader, the tolerance, and the twin
// file (same writer, same picture) the reader decodes instead, if any.
struct Case {
    Case(std::string n, Reader r, int tol = kExact, std::string t = "")
        : name(std::move(n)), reader(r), tolerance(tol), twin(std::move(t)) {}
    std::string name;
    Reader reader;
    int tolerance;
    std::string twin; // empty: the file itself
};

// ---------------------------------------------------------------------------
// The JDK's files. Go reads every stripped page but JPEG, YCbCr, CMYK,
// floats, palettes of 2 and 4 bits and CCITT RLE; it also fails on the
// JDK's T.4 pages (its fax decoder overruns the row).
// ---------------------------------------------------------------------------
std::vector<Case> JdkTable() {
    std::vector<Case> table;
    for (const char* scheme : {"none", "packbits", "lzw", "deflate", "zlib"})
        for (const char* kind : {"gray8", "rgb8"}) {
            const std::string base = std::string(kind) + "_" + scheme;
            table.push_back({base + "_strips", Reader::kGo});
            table.push_back({base + "_tiled", Reader::kJdk});
        }
    const std::vector<Case> rest = {
        {"gray8_jpeg_strips", Reader::kJdk},
        {"gray8_jpeg_tiled", Reader::kJdk},
        {"rgb8_jpeg_strips", Reader::kJdk},
        {"rgb8_jpeg_tiled", Reader::kJdk},
        {"rgb8_lzw_pred2", Reader::kGo},
        {"rgb8_deflate_pred2", Reader::kGo},
        {"rgb8_zlib_pred2", Reader::kGo},
        {"gray16_lzw_pred2", Reader::kGo},
        {"rgb16_deflate_pred2", Reader::kGo},
        {"gray16_none_strips", Reader::kGo},
        {"gray16_lzw_tiled", Reader::kJdk},
        {"rgb16_none_strips", Reader::kGo},
        {"rgb16_lzw_tiled", Reader::kJdk},
        {"rgba8_unassoc_none_strips", Reader::kGo},
        {"rgba8_unassoc_lzw_tiled", Reader::kJdk},
        {"rgba8_assoc_none_strips", Reader::kGo, kUnpremultiplied},
        {"rgba8_assoc_lzw_tiled", Reader::kJdk, kUnpremultiplied},
        {"rgba16_unassoc_none_strips", Reader::kGo},
        {"rgba16_unassoc_lzw_tiled", Reader::kJdk},
        {"rgba16_assoc_none_strips", Reader::kGo, kUnpremultiplied},
        {"rgba16_assoc_lzw_tiled", Reader::kJdk, kUnpremultiplied},
        {"palette8_none_strips", Reader::kGo},
        {"palette8_lzw_tiled", Reader::kJdk},
        {"palette4_none_strips", Reader::kJdk},
        {"palette4_lzw_tiled", Reader::kJdk},
        {"palette2_none_strips", Reader::kJdk},
        {"palette2_lzw_tiled", Reader::kJdk},
        {"bilevel_none_strips", Reader::kGo},
        {"bilevel_lzw_tiled", Reader::kJdk},
        {"float32_gray_none_strips", Reader::kJdk},
        {"float32_gray_lzw_tiled", Reader::kJdk},
        {"float32_rgb_none_strips", Reader::kJdk},
        {"float32_rgb_lzw_tiled", Reader::kJdk},
        {"cmyk8_none_strips", Reader::kJdk},
        {"cmyk8_lzw_tiled", Reader::kJdk},
        {"cmyk16_none_strips", Reader::kJdk},
        {"cmyk16_lzw_tiled", Reader::kJdk},
        {"int32_gray_none_strips", Reader::kRefused},
        {"int32_gray_lzw_tiled", Reader::kRefused},
        {"miniswhite8_none_strips", Reader::kGo},
        {"ycbcr8_none_strips", Reader::kJdk, kJdkYCbCr},
        {"ycbcr8_lzw_strips", Reader::kJdk, kJdkYCbCr},
        {"bilevel_ccittrle", Reader::kJdk},
        {"bilevel_t4", Reader::kJdk},
        {"bilevel_t6", Reader::kGo},
    };
    table.insert(table.end(), rest.begin(), rest.end());
    return table;
}

// ---------------------------------------------------------------------------
// tifffile's files (without its optional codec package it compresses with
// Deflate only). Go reads contiguous stripped gray, RGB(A) and 8-bit
// palette pages of 8 and 16 bits; the JDK reads the rest but BigTIFF and
// the horizontal predictor on samples of more than 8 bits, for which a
// twin stands in.
// ---------------------------------------------------------------------------
std::vector<Case> TifffileTable() {
    return {
        {"gray8_none_strips7", Reader::kGo},
        {"gray8_deflate", Reader::kGo},
        {"gray8_deflate_pred2_be", Reader::kGo},
        {"gray8_deflate32946", Reader::kGo},
        {"gray8_deflate_tiled", Reader::kJdk},
        {"miniswhite8_none", Reader::kGo},
        {"bilevel_miniswhite", Reader::kGo},
        {"gray16_none_le", Reader::kGo},
        {"gray16_deflate_pred2_be", Reader::kGo},
        {"gray32_none_le", Reader::kJdk},
        {"gray32_deflate_pred2_be", Reader::kJdk, kExact, "gray32_none_le"},
        {"float32_gray_le", Reader::kJdk},
        {"float32_gray_deflate_be", Reader::kJdk},
        {"float64_gray_be", Reader::kJdk},
        {"float32_rgb_separate", Reader::kJdk},
        {"rgb8_deflate_pred2", Reader::kGo},
        {"rgb8_separate_be", Reader::kJdk},
        {"rgb8_separate_tiled_deflate", Reader::kJdk},
        {"rgb16_none_be", Reader::kGo},
        {"rgb16_separate_tiled_pred2", Reader::kJdk, kExact, "rgb16_separate_tiled"},
        {"rgb16_separate_tiled", Reader::kJdk},
        {"rgb32_none", Reader::kJdk},
        {"rgb8_extra_unspecified", Reader::kJdk},
        {"rgba8_unassoc", Reader::kGo},
        {"rgba8_assoc_deflate", Reader::kGo, kUnpremultiplied},
        {"rgba8_unassoc_separate", Reader::kJdk},
        {"rgba8_assoc_separate_tiled", Reader::kJdk, kUnpremultiplied},
        {"rgba16_unassoc_be", Reader::kGo},
        {"rgba16_assoc_separate", Reader::kJdk, kUnpremultiplied},
        {"graya8_unassoc", Reader::kJdk},
        {"graya16_assoc_separate", Reader::kJdk, kUnpremultiplied},
        {"palette8_deflate", Reader::kGo},
        {"palette16_none", Reader::kJdk},
        {"cmyk8_none", Reader::kJdk},
        {"cmyk8_separate_deflate", Reader::kJdk},
        {"cmyk16_pred2_be", Reader::kJdk, kExact, "cmyk16_none"},
        {"cmyk16_none", Reader::kJdk},
        {"cmyka8_unassoc", Reader::kJdk},
        {"ycbcr8_none", Reader::kJdk, kJdkYCbCr},
        {"rgb8_tiled_deflate", Reader::kJdk},
        {"bigtiff_rgb8_tiled_deflate", Reader::kJdk, kExact, "rgb8_tiled_deflate"},
        {"bigtiff_gray16_be", Reader::kGo, kExact, "gray16_none_le"},
        {"int16_gray", Reader::kRefused},
        {"float16_gray", Reader::kRefused},
    };
}

// ---------------------------------------------------------------------------
// Go's files: every image type its encoder takes as it is, uncompressed,
// Deflate and Deflate with horizontal differencing; Go reads them all.
// ---------------------------------------------------------------------------
std::vector<Case> GoTable() {
    std::vector<Case> table;
    for (const char* kind : {"gray8", "gray16", "palette8", "rgb8", "rgba8_unassoc", "rgba8_assoc",
                             "rgba16_unassoc", "rgba16_assoc"})
        for (const char* scheme : {"none", "deflate", "deflate_pred2"}) {
            const std::string k = kind;
            const bool assoc = k.find("_assoc") != std::string::npos;
            table.push_back({k + "_" + scheme, Reader::kGo, assoc ? kUnpremultiplied : kExact});
        }
    return table;
}

enum class Writer { kJdk, kTifffile, kGo };

struct Written {
    std::vector<std::string> names;   // the files written (NAME.tif)
    std::vector<std::string> skipped; // the cases the writer said it could not write
};

class RgbaIndependent : public ::testing::Test {
protected:
    // "" when the writer is installed, else what is missing.
    static std::string Missing(Writer w) {
        switch (w) {
        case Writer::kJdk: return HaveJdk() ? "" : "no JDK on this machine";
        case Writer::kTifffile:
            return TifffilePython().empty() ? "no tifffile on this machine" : "";
        case Writer::kGo:
            return HaveGoTiff() ? "" : "no Go with golang.org/x/image/tiff on this machine";
        }
        return "";
    }

    // The Go program in the scratch directory ("" with a failure added).
    std::string GoProgram() {
        if (!go_.empty()) return go_;
        const std::string bin = dir_.file("go_rgba");
        const ProgramResult b =
            RunGo({"build", "-o", bin, kSource + "/rgba_independent/go_rgba.go"});
        EXPECT_EQ(b.status, 0) << b.err;
        if (b.status == 0) go_ = bin;
        return go_;
    }

    std::string JdkClasses() {
        if (jdk_.empty()) jdk_ = JdkClassDir("RgbaCheck");
        return jdk_;
    }

    // Runs the writer into its own folder of the scratch directory.
    Written Write(Writer w) {
        const char* sub = w == Writer::kJdk ? "jdk" : w == Writer::kGo ? "go" : "tifffile";
        out_ = dir_.file(sub);
        std::filesystem::create_directory(out_);
        ProgramResult r;
        if (w == Writer::kJdk) {
            if (!JdkClasses().empty())
                r = RunProgram("java", {"-cp", JdkClasses(), "RgbaCheck", "write", out_});
        } else if (w == Writer::kGo) {
            if (!GoProgram().empty()) r = RunProgram(GoProgram(), {"write", out_});
        } else {
            r = RunProgram(TifffilePython(),
                           {kSource + "/rgba_independent/tifffile_rgba.py", out_});
        }
        EXPECT_EQ(r.status, 0) << sub << ": " << r.err;
        Written written{FirstWords(r.out), {}};
        std::istringstream in(r.err);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("skipped ", 0) == 0) {
                written.skipped.push_back(line.substr(8, line.find(':') - 8));
                Note(std::string(sub) + " skipped " + line.substr(8));
            }
        return written;
    }

    std::string File(const std::string& name) const { return out_ + "/" + name + ".tif"; }

    // Runs a reader over the files, noting the ones it refuses.
    void RunReader(Reader reader, const std::vector<std::string>& files) {
        std::vector<std::string> args;
        std::string program;
        if (reader == Reader::kGo) {
            program = GoProgram();
            args = {"read"};
        } else {
            program = "java";
            args = {"-cp", JdkClasses(), "RgbaCheck", "read"};
        }
        if (program.empty() || files.empty()) return;
        args.insert(args.end(), files.begin(), files.end());
        const ProgramResult r = RunProgram(program, args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("ERROR ", 0) == 0) {
                const size_t colon = line.find(": ");
                refused_[reader][line.substr(6, colon - 6)] = line.substr(colon + 2);
            }
    }

    // The writer's files through the table: every file has a row and every
    // row a file (or the writer's word why not).
    void CheckWriter(Writer w) {
        const std::vector<Case> table = w == Writer::kJdk  ? JdkTable()
                                        : w == Writer::kGo ? GoTable()
                                                           : TifffileTable();
        const Written written = Write(w);
        const std::set<std::string> made(written.names.begin(), written.names.end());
        const std::set<std::string> left(written.skipped.begin(), written.skipped.end());
        {
            std::set<std::string> rows;
            for (const Case& c : table) rows.insert(c.name);
            for (const std::string& n : written.names)
                EXPECT_TRUE(rows.count(n)) << n << ": written, but the table has no row for it";
        }
        const bool go = HaveGoTiff(), jdk = HaveJdk();
        std::vector<std::pair<Case, Reader>> rows;
        std::map<Reader, std::vector<std::string>> to_read;
        for (const Case& c : table) {
            if (!made.count(c.name)) {
                EXPECT_TRUE(left.count(c.name)) << c.name << ": not written, and no reason given";
                Note(c.name + ": not written on this machine");
                continue;
            }
            Reader reader = c.reader;
            if (reader == Reader::kGo && !go && jdk) reader = Reader::kJdk;
            if ((reader == Reader::kGo && !go) || (reader == Reader::kJdk && !jdk)) {
                Note(c.name + ": " + ReaderName(reader) + " not installed, not checked");
                continue;
            }
            rows.push_back({c, reader});
            if (reader != Reader::kRefused)
                to_read[reader].push_back(File(c.twin.empty() ? c.name : c.twin));
        }
        for (const auto& [reader, files] : to_read) RunReader(reader, files);
        for (const auto& [c, reader] : rows) {
            SCOPED_TRACE(c.name);
            CheckCase(c, reader);
        }
        EXPECT_FALSE(rows.empty());
    }

    void CheckCase(const Case& c, Reader reader) {
        const std::string path = File(c.name);
        if (reader == Reader::kRefused) {
            ReportCapture cap;
            TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tif, nullptr);
            char reason[200] = "";
            EXPECT_EQ(TIFFRGBAPageOK(tif, reason, sizeof reason), 0);
            EXPECT_STRNE(reason, "");
            uint32_t w = 0, h = 0;
            TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
            TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
            std::vector<uint8_t> buf(size_t(w) * h * 4); // room enough: refused for its kind
            EXPECT_EQ(TIFFReadRGBAPage(tif, buf.data(), tmsize_t(buf.size()), 0), 0);
            EXPECT_FALSE(cap.Errors().empty());
            TIFFCloseFile(tif);
            return;
        }
        const std::string source = File(c.twin.empty() ? c.name : c.twin);
        const auto refused = refused_[reader].find(source);
        ASSERT_TRUE(refused == refused_[reader].end())
            << ReaderName(reader) << " cannot read " << source << ": " << refused->second;
        const Image want =
            ReadRgbaFile(source + (reader == Reader::kGo ? ".go.rgba" : ".jdk.rgba"));
        const LibraryPage page = ReadWithLibrary(path, 0);
        ASSERT_EQ(page.error, "");
        const std::string against = std::string("against ") + ReaderName(reader) +
                                    (c.twin.empty() ? "" : " reading " + c.twin);
        const std::string diff = Compare(page.img, want, c.tolerance);
        EXPECT_EQ(diff, "") << against;
        EXPECT_EQ(page.alpha, FileHasAlpha(path) ? 1 : 0);

        const LibraryPage stored = ReadWithLibrary(path, TIFFRGBA_ASSTORED);
        EXPECT_EQ(stored.error, "");
        EXPECT_EQ(Compare(stored.img, page.img, 0), "") << "read as stored";
        const LibraryPage threads = ReadWithLibrary(path, 0, 2);
        EXPECT_EQ(threads.error, "");
        EXPECT_EQ(Compare(threads.img, page.img, 0), "") << "on two decoding threads";
        EXPECT_EQ(StitchedDifference(path, page.img), "");

        const TiffFile tf = ParseTiff(ReadFileBytes(path));
        if (tf.ok() && !tf.ifds.empty() &&
            tf.ifds[0].value(TIFFTAG_COMPRESSION) == COMPRESSION_JPEG) {
            std::string error;
            const Image ref = LibjpegPage(path, &error);
            ASSERT_EQ(error, "");
            EXPECT_EQ(Compare(page.img, ref, 0), "") << "against libjpeg's own decoding";
        }
    }

    ScratchDir dir_{"rgba-independent"};
    std::string out_; // the current writer's folder
    std::string go_, jdk_;
    std::map<Reader, std::map<std::string, std::string>> refused_;
};

} // namespace

TEST_F(RgbaIndependent, JdkPagesMatchTheDecoders) {
    if (!Missing(Writer::kJdk).empty()) GTEST_SKIP() << Missing(Writer::kJdk);
    CheckWriter(Writer::kJdk);
}

TEST_F(RgbaIndependent, TifffilePagesMatchTheDecoders) {
    if (!Missing(Writer::kTifffile).empty()) GTEST_SKIP() << Missing(Writer::kTifffile);
    CheckWriter(Writer::kTifffile);
}

TEST_F(RgbaIndependent, GoPagesMatchTheDecoders) {
    if (!Missing(Writer::kGo).empty()) GTEST_SKIP() << Missing(Writer::kGo);
    CheckWriter(Writer::kGo);
}

// ---------------------------------------------------------------------------
// Orientation: one picture stored 8 ways.
// ---------------------------------------------------------------------------

namespace {

// The picture as displayed: every pixel its own colour.
constexpr uint32_t kShowWidth = 37, kShowHeight = 21;

Image ShownPicture() {
    Image img{kShowWidth, kShowHeight, {}};
    for (uint32_t y = 0; y < kShowHeight; y++)
        for (uint32_t x = 0; x < kShowWidth; x++)
            img.rgba.insert(img.rgba.end(), {uint8_t(x * 6), uint8_t(y * 12),
                                             uint8_t((x * 7 + y * 29) % 256), 255});
    return img;
}

// The stored image that displays `shown` under orientation o, from the
// definitions of Orientation: where row 0 and column 0 of the stored image
// lie in the picture shown.
Image StoredFor(const Image& shown, int o) {
    const uint32_t w = shown.width, h = shown.height;
    Image s{o <= 4 ? w : h, o <= 4 ? h : w, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t sx = x, sy = y;
            switch (o) {
            case 2: sx = w - 1 - x; break;                 // top, right
            case 3: sx = w - 1 - x, sy = h - 1 - y; break; // bottom, right
            case 4: sy = h - 1 - y; break;                 // bottom, left
            case 5: sx = y, sy = x; break;                 // left, top
            case 6: sx = y, sy = w - 1 - x; break;         // right, top
            case 7: sx = h - 1 - y, sy = w - 1 - x; break; // right, bottom
            case 8: sx = h - 1 - y, sy = x; break;         // left, bottom
            }
            std::copy_n(&shown.rgba[(size_t(y) * w + x) * 4], 4,
                        &s.rgba[(size_t(sy) * s.width + sx) * 4]);
        }
    return s;
}

// An RGB page of `stored` with the orientation, in strips of 4 rows or
// 16 x 16 tiles; "" or what went wrong.
std::string WriteOriented(const std::string& path, const Image& stored, int o, bool tiled) {
    ReportCapture cap;
    TIFFHandle* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return "open failed";
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, stored.width) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, stored.height) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) == 1 &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1 &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, o) == 1;
    auto rgb = [&](uint32_t x, uint32_t y, int c) {
        return stored.rgba[(size_t(y) * stored.width + x) * 4 + c];
    };
    if (tiled) {
        ok = ok && TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16) == 1 &&
             TIFFSetField(tif, TIFFTAG_TILELENGTH, 16) == 1;
        std::vector<uint8_t> tile(16 * 16 * 3);
        for (uint32_t y0 = 0; ok && y0 < stored.height; y0 += 16)
            for (uint32_t x0 = 0; ok && x0 < stored.width; x0 += 16) {
                std::fill(tile.begin(), tile.end(), 0);
                for (uint32_t r = 0; r < 16 && y0 + r < stored.height; r++)
                    for (uint32_t c = 0; c < 16 && x0 + c < stored.width; c++)
                        for (int k = 0; k < 3; k++)
                            tile[(r * 16 + c) * 3 + k] = rgb(x0 + c, y0 + r, k);
                ok = TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0) > 0;
            }
    } else {
        ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4) == 1;
        std::vector<uint8_t> row(size_t(stored.width) * 3);
        for (uint32_t y = 0; ok && y < stored.height; y++) {
            for (uint32_t x = 0; x < stored.width; x++)
                for (int k = 0; k < 3; k++) row[x * 3 + k] = rgb(x, y, k);
            ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
        }
    }
    ok = ok && TIFFWriteDirectory(tif) == 1;
    TIFFCloseFile(tif);
    if (!cap.Errors().empty()) return cap.Errors().front();
    return ok ? "" : "writing failed";
}

} // namespace

TEST(RgbaOrientation, EveryOrientationShowsTheSamePictureTopLeftFirst) {
    ScratchDir dir("rgba-orientation");
    const Image shown = ShownPicture();
    for (bool tiled : {false, true})
        for (int o = 1; o <= 8; o++) {
            SCOPED_TRACE("orientation " + std::to_string(o) + (tiled ? ", tiles" : ", strips"));
            const std::string path =
                dir.file("o" + std::to_string(o) + (tiled ? "-tiles" : "-strips") + ".tif");
            const Image stored = StoredFor(shown, o);
            ASSERT_EQ(WriteOriented(path, stored, o, tiled), "");
            const LibraryPage page = ReadWithLibrary(path, 0);
            ASSERT_EQ(page.error, "");
            EXPECT_EQ(Compare(page.img, shown, 0), "");
            EXPECT_EQ(page.alpha, 0);
            const LibraryPage as_stored = ReadWithLibrary(path, TIFFRGBA_ASSTORED);
            ASSERT_EQ(as_stored.error, "");
            EXPECT_EQ(Compare(as_stored.img, stored, 0), "") << "as stored";
            EXPECT_EQ(StitchedDifference(path, stored), "");
        }
}
