// Outside checks of the fax schemes (CCITT RLE, RLE/W, Group 3 one- and
// two-dimensional, with and without fill bits, Group 4), both ways:
//  - pages the JDK's javax.imageio TIFF writer makes decode through the
//    library exactly to the picture the test handed the JDK;
//  - pages the library and pixfold write decode exactly in the JDK's TIFF
//    reader and in Go's golang.org/x/image/tiff.
// Neither reader takes everything: Go reads neither RLE scheme, nor Group 3
// with two-dimensional rows or fill bits; the JDK has no RLE/W and trips
// over some rows of its own. Where a reader fails on one of our pages, it
// must fail the same way on the JDK's page of the same scheme, options and
// picture (printed as a note): a fault of the reader, not of ours. Whatever
// else it decodes must be exact. Skipped where the JDK or Go is missing.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "bmp_builder.h"
#include "files.h"
#include "jdk_checker.h"
#include "outside_readers.h"
#include "report_capture.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

const std::string kSource = TESSERA_TEST_SOURCE_DIR;

// One byte per pixel, top row first: 1 black (ink), 0 white.
struct Ink {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> px;
};

uint64_t Mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A bilevel page that reaches every kind of code: all-white and all-black
// rows, runs of one pixel, lone pixels at both edges, noise of several
// densities (short runs, horizontal mode), and lines of slanted glyph-like
// strokes (vertical modes; strokes that stop give pass modes). Long white
// runs in wide pages need the make-up codes, past 2560 more than one.
Ink FaxPicture(uint32_t width, uint32_t height, uint32_t seed) {
    Ink k{width, height, std::vector<uint8_t>(size_t(width) * height, 0)};
    uint64_t rng = Mix(seed + 1);
    const uint32_t margin = width / 12, pitch = 11;
    for (uint32_t y = 0; y < height; y++) {
        uint8_t* row = &k.px[size_t(y) * width];
        const uint32_t kind = y % 24, band = y / 24;
        if (kind == 1) {
            std::fill(row, row + width, 1);
        } else if (kind == 2) {
            // Runs of one pixel; in the second band starting with black and
            // ending in a run of two.
            for (uint32_t x = 0; x < width; x++)
                row[x] = band % 2 ? (x + 1) % 2 || x + 2 >= width : x % 2;
        } else if (kind == 3) {
            row[width - 1] = 1;
        } else if (kind == 4) {
            row[0] = 1;
            row[width / 2] = 1;
        } else if (kind >= 5 && kind <= 9) {
            for (uint32_t x = 0; x < width; x++) {
                rng = Mix(rng);
                row[x] = (rng & 7) < kind - 4;
            }
        } else if (kind >= 10) {
            const uint32_t r = kind - 10; // row within the line of glyphs
            for (uint32_t x = margin; x + margin < width || (margin == 0 && x < width); x++) {
                const uint32_t g = (x - margin) / pitch, off = (x - margin) % pitch;
                const uint64_t h = Mix(uint64_t(g) * 131 + band * 7 + seed);
                if (h % 5 == 0) continue; // a space
                const uint32_t gw = 4 + uint32_t((h >> 8) % 6);
                const uint32_t s = (h >> 16) & 1 ? r / 4 : 0; // slant
                const bool left = off >= s && off < s + 2;
                const bool right = (h >> 17) & 1 && off + 2 >= s + gw && off < s + gw;
                const bool bar =
                    (h >> 18) & 1 && (r == 0 || r == 6 || r == 13) && off >= s && off < s + gw;
                row[x] = left || right || bar;
            }
        }
    }
    return k;
}

void WriteInk(const std::string& path, const Ink& k) {
    std::vector<uint8_t> b;
    for (uint32_t v : {k.width, k.height})
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    b.insert(b.end(), k.px.begin(), k.px.end());
    WriteBytes(path, b);
}

Ink ReadInk(const std::string& path) {
    const std::vector<uint8_t> b = ReadFileBytes(path);
    Ink k;
    if (b.size() < 8) return k;
    k.width = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    k.height = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
    k.px.assign(b.begin() + 8, b.end());
    return k;
}

// "" when equal, else the size or the first differing pixel.
std::string Difference(const Ink& got, const Ink& want) {
    if (got.width != want.width || got.height != want.height || got.px.size() != want.px.size())
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) +
               ", expected " + std::to_string(want.width) + "x" + std::to_string(want.height);
    for (size_t i = 0; i < got.px.size(); i++)
        if (got.px[i] != want.px[i])
            return "first differing pixel (" + std::to_string(i % got.width) + "," +
                   std::to_string(i / got.width) + "): " + (got.px[i] ? "black" : "white") +
                   ", expected " + (want.px[i] ? "black" : "white");
    return "";
}

// The first page through the library, row by row (TIFFReadScanline) or
// strip by strip (TIFFReadEncodedStrip). `error` holds the first error or
// warning, or what went wrong; a page the decoder had to repair counts as
// failed too.
struct LibraryDecode {
    Ink ink;
    std::string error;
};

LibraryDecode DecodeWithLibrary(const std::string& path, bool by_strips) {
    LibraryDecode d;
    ReportCapture cap;
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        d.error = cap.reports().empty() ? "open failed" : cap.reports()[0].Line();
        return d;
    }
    uint32_t w = 0, h = 0, rps = 0;
    uint16_t bits = 0, photometric = 99;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    const size_t rowbytes = (size_t(w) + 7) / 8;
    std::vector<uint8_t> packed(rowbytes * h);
    bool ok = bits == 1 &&
              (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK) &&
              size_t(TIFFScanlineSize(tif)) == rowbytes;
    if (!ok)
        d.error = "not a bilevel page: bits " + std::to_string(bits) + ", photometric " +
                  std::to_string(photometric);
    if (ok && by_strips) {
        rps = std::min(rps, h);
        for (uint32_t s = 0; ok && s < TIFFNumberOfStrips(tif); s++) {
            const size_t rows = std::min<size_t>(rps, h - size_t(s) * rps);
            const tmsize_t n = TIFFReadEncodedStrip(tif, s, &packed[size_t(s) * rps * rowbytes],
                                                    tmsize_t(rows * rowbytes));
            if (n != tmsize_t(rows * rowbytes)) {
                ok = false;
                d.error = "strip " + std::to_string(s) + " gave " + std::to_string(n) + " bytes";
            }
        }
    } else if (ok) {
        for (uint32_t y = 0; ok && y < h; y++)
            if (TIFFReadScanline(tif, &packed[y * rowbytes], y, 0) != 1) {
                ok = false;
                d.error = "row " + std::to_string(y) + " failed";
            }
    }
    uint32_t bad = 0;
    if (ok && TIFFGetField(tif, TIFF_FAXBADROWS, &bad) == 1 && bad != 0)
        d.error = std::to_string(bad) + " rows repaired";
    TIFFCloseFile(tif);
    if (!cap.reports().empty()) d.error = cap.reports()[0].Line();
    if (!d.error.empty()) return d;
    d.ink.width = w;
    d.ink.height = h;
    d.ink.px.resize(size_t(w) * h);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const bool one = (packed[y * rowbytes + x / 8] >> (7 - x % 8)) & 1;
            d.ink.px[size_t(y) * w + x] = one == (photometric == PHOTOMETRIC_MINISWHITE);
        }
    return d;
}

// A one-page file written through the library's public interface; "" or
// the first thing that went wrong.
std::string WriteWithLibrary(const std::string& path, const Ink& k, uint16_t compression, int t4,
                             uint16_t photometric, uint32_t rows_per_strip) {
    ReportCapture cap;
    TIFFHandle* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return "open failed";
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, k.width) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, k.height) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) == 1 &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, compression) == 1;
    if (ok && t4 >= 0) ok = TIFFSetField(tif, TIFFTAG_T4OPTIONS, uint32_t(t4)) == 1;
    if (ok && rows_per_strip != 0)
        ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip) == 1;
    std::vector<uint8_t> row((size_t(k.width) + 7) / 8);
    for (uint32_t y = 0; ok && y < k.height; y++) {
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t x = 0; x < k.width; x++)
            if ((k.px[size_t(y) * k.width + x] != 0) == (photometric == PHOTOMETRIC_MINISWHITE))
                row[x / 8] |= uint8_t(0x80 >> (x % 8));
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    }
    ok = ok && TIFFWriteDirectory(tif) == 1;
    TIFFCloseFile(tif);
    if (!cap.Errors().empty()) return cap.Errors()[0];
    return ok ? "" : "writing failed";
}

// The pages: one picture per width, the same for every scheme and writer,
// so an outside reader's answer on our page can be set beside its answer
// on the JDK's page of the same picture. Some have a second band of rows
// (alternation starting with black, other glyphs).
struct Size {
    uint32_t width, rows;
};
const Size kSizes[] = {{1, 48}, {7, 24}, {9, 48}, {33, 24}, {1728, 48}, {2480, 24}, {4100, 24}};

std::vector<uint32_t> AllWidths() {
    std::vector<uint32_t> v;
    for (const Size& s : kSizes) v.push_back(s.width);
    return v;
}

Ink PictureFor(uint32_t width) {
    for (const Size& s : kSizes)
        if (s.width == width) return FaxPicture(width, s.rows, width);
    return Ink{};
}

// A scheme with its options; t4 -1: no T4Options tag.
struct Scheme {
    const char* name;
    uint16_t compression;
    int t4;
    const char* jdk_type; // the JDK writer's compression type, or null
};

const Scheme kSchemes[] = {
    {"rle", COMPRESSION_CCITTRLE, -1, "CCITT RLE"},
    {"rlew", COMPRESSION_CCITTRLEW, -1, nullptr},
    {"g3-1d", COMPRESSION_CCITTFAX3, 0, "CCITT T.4"},
    {"g3-1d-fill", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, "CCITT T.4"},
    {"g3-2d", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, "CCITT T.4"},
    {"g3-2d-fill", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, "CCITT T.4"},
    {"g4", COMPRESSION_CCITTFAX4, -1, "CCITT T.6"},
};

// How an outside reader fared with one file.
enum class Result { kExact, kRefused, kWrong };
struct Outcome {
    Result result = Result::kRefused;
    std::string message; // the reader's error, or what differed
};

struct Written {
    std::string tiff;    // the file
    std::string picture; // its picture as an ink file
    Ink ink;
    long compression = 0;
    long t4 = -1; // T4Options, -1 when absent
    long photometric = PHOTOMETRIC_MINISWHITE;
    // Scheme, the T4Options bits that change the coding, and width (hence
    // picture): pages with equal keys differ only in who wrote them.
    std::string Key() const {
        const long opts = compression == COMPRESSION_CCITTFAX3 ? (t4 < 0 ? 0 : t4 & 5) : -1;
        return std::to_string(compression) + "/" + std::to_string(opts) + "/" +
               std::to_string(ink.width);
    }
};

Written NewPage(const ScratchDir& dir, const std::string& name, uint32_t width) {
    Written f{dir.file(name + ".tif"), dir.file(name + ".ink"), PictureFor(width)};
    WriteInk(f.picture, f.ink);
    return f;
}

// The JDK's pages of every scheme it writes at the widths given, in one
// run, with the JDK's own reading of each. Both palettes of a binary image;
// strips of the writer's choice and of 5 rows; photometric -1 leaves the
// interpretation to the writer (WhiteIsZero). Checks that each file carries
// the tags asked for. Pages the writer fails on are left out; they and the
// pages the JDK cannot read back as it was given them are named in `notes`.
struct JdkPages {
    std::vector<Written> pages;
    std::map<std::string, Outcome> own; // key -> the JDK reading its page
    std::vector<std::string> notes;
};

JdkPages WriteWithJdk(const ScratchDir& dir, const std::string& classes, int photometric = -1,
                      const std::vector<uint32_t>& widths = AllWidths()) {
    JdkPages j;
    std::vector<Written> asked;
    std::vector<uint32_t> rps;
    std::ostringstream manifest;
    const std::string prefix =
        photometric < 0 ? "jdk-" : "jdk-p" + std::to_string(photometric) + "-";
    for (const Scheme& s : kSchemes) {
        if (s.jdk_type == nullptr) continue;
        for (uint32_t w : widths) {
            Written f = NewPage(dir, prefix + s.name + "-" + std::to_string(w), w);
            f.compression = s.compression;
            f.t4 = s.t4;
            f.photometric = photometric < 0 ? PHOTOMETRIC_MINISWHITE : photometric;
            rps.push_back(asked.size() % 2 ? 5 : 0);
            manifest << f.picture << '\t' << f.tiff << '\t' << s.jdk_type << '\t' << s.t4 << '\t'
                     << rps.back() << '\t' << (asked.size() % 3 ? "bw" : "wb") << '\t'
                     << photometric << '\n';
            asked.push_back(f);
        }
    }
    const std::string path = dir.file(prefix + "write.txt");
    std::ofstream(path) << manifest.str();
    const ProgramResult r = RunProgram("java", {"-cp", classes, "FaxCheck", "write", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // file -> compression, T4Options, RowsPerStrip, photometric
    std::map<std::string, std::vector<long>> wrote;
    std::map<std::string, std::string> failed; // file -> the exception
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string word, file;
        long c = 0, t4 = 0, strip_rows = 0, ph = 0;
        f >> word >> file;
        if (word == "WROTE" && f >> c >> t4 >> strip_rows >> ph)
            wrote[file] = {c, t4, strip_rows, ph};
        if (word == "UNREADABLE" || word == "UNWRITABLE") {
            file.pop_back(); // the colon
            failed[file] = line.substr(line.find(": ") + 2);
            j.notes.push_back(std::string(word == "UNWRITABLE" ? "the JDK cannot write "
                                                               : "the JDK cannot read its own ") +
                              file + ": " + failed[file]);
        }
    }
    for (size_t i = 0; i < asked.size(); i++) {
        const Written& f = asked[i];
        if (!wrote.count(f.tiff)) {
            EXPECT_TRUE(failed.count(f.tiff)) << f.tiff << ": no answer from the JDK\n"
                                              << r.out << r.err;
            continue;
        }
        const std::vector<long>& got = wrote[f.tiff];
        EXPECT_EQ(got[0], f.compression) << f.tiff;
        EXPECT_EQ(got[1], f.t4) << f.tiff;
        if (rps[i] != 0) {
            EXPECT_EQ(got[2], long(rps[i])) << f.tiff;
        }
        EXPECT_EQ(got[3], f.photometric) << f.tiff;
        Outcome own{Result::kRefused, failed.count(f.tiff) ? failed[f.tiff] : ""};
        if (!failed.count(f.tiff)) {
            const std::string diff = Difference(ReadInk(f.tiff + ".jdk"), f.ink);
            own = {diff.empty() ? Result::kExact : Result::kWrong, diff};
            if (!diff.empty())
                j.notes.push_back("the JDK reads its own " + f.tiff + " wrongly: " + diff);
        }
        j.own[f.Key()] = own;
        j.pages.push_back(f);
    }
    return j;
}

// The JDK's reader over the files; file -> outcome.
std::map<std::string, Outcome> ReadWithJdk(const ScratchDir& dir, const std::string& classes,
                                           const std::vector<Written>& files) {
    std::ostringstream manifest;
    for (const Written& f : files) manifest << f.tiff << "\t0\t" << f.picture << '\n';
    const std::string path = dir.file("jdk-read.txt");
    std::ofstream(path) << manifest.str();
    const ProgramResult r = RunProgram("java", {"-cp", classes, "FaxCheck", "read", path});
    std::map<std::string, Outcome> got;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string word, file;
        f >> word >> file;
        if (word == "OK") got[file] = {Result::kExact, ""};
        if (word != "FAIL") continue;
        const std::string what = line.substr(line.find(": ") + 2);
        const bool refused = what.rfind("cannot decode: ", 0) == 0;
        got[file] = {refused ? Result::kRefused : Result::kWrong, refused ? what.substr(15) : what};
    }
    EXPECT_EQ(got.size(), files.size()) << r.out << r.err;
    return got;
}

// Go's reader over the files; file -> outcome.
std::map<std::string, Outcome> ReadWithGo(const ScratchDir& dir,
                                          const std::vector<Written>& files) {
    const std::string bin = dir.file("gotiff_fax_read");
    const ProgramResult b = RunGo({"build", "-o", bin, kSource + "/outside/gotiff_fax_read.go"});
    std::map<std::string, Outcome> got;
    EXPECT_EQ(b.status, 0) << b.err;
    if (b.status != 0) return got;
    std::ostringstream manifest;
    for (const Written& f : files) manifest << f.tiff << '\t' << f.picture << '\n';
    const std::string path = dir.file("go-read.txt");
    std::ofstream(path) << manifest.str();
    const ProgramResult r = RunProgram(bin, {path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string word, file;
        f >> word >> file;
        if (word == "OK") got[file] = {Result::kExact, ""};
        if (word != "ERROR" && word != "FAIL") continue;
        file.pop_back(); // the colon
        got[file] = {word == "ERROR" ? Result::kRefused : Result::kWrong,
                     line.substr(line.find(": ") + 2)};
    }
    EXPECT_EQ(got.size(), files.size()) << r.out << r.err;
    return got;
}

// Every scheme at every width through the library's writer, with strips of
// several heights. `photometric` -1 alternates WhiteIsZero and BlackIsZero.
std::vector<Written> WriteLibraryPages(const ScratchDir& dir, int photometric,
                                       const std::vector<uint32_t>& widths = AllWidths()) {
    std::vector<Written> out;
    int n = 0;
    for (const Scheme& s : kSchemes)
        for (uint32_t w : widths) {
            Written f = NewPage(
                dir, "lib-p" + std::to_string(photometric) + "-" + s.name + "-" + std::to_string(w),
                w);
            f.compression = s.compression;
            f.t4 = s.t4;
            f.photometric = photometric >= 0 ? photometric
                            : n % 2          ? PHOTOMETRIC_MINISBLACK
                                             : PHOTOMETRIC_MINISWHITE;
            const uint32_t rps = n % 3 == 0 ? 0 : n % 3 == 1 ? 16 : 7;
            n++;
            const std::string err =
                WriteWithLibrary(f.tiff, f.ink, s.compression, s.t4, uint16_t(f.photometric), rps);
            EXPECT_EQ(err, "") << f.tiff;
            if (!err.empty()) continue;
            // The library reads its own pages back too, which tells its
            // faults apart from the outside reader's.
            const LibraryDecode own = DecodeWithLibrary(f.tiff, n % 2);
            EXPECT_EQ(own.error, "") << f.tiff;
            EXPECT_EQ(Difference(own.ink, f.ink), "") << "the library reading back " << f.tiff;
            out.push_back(f);
        }
    return out;
}

// One file per pixfold fax option and width, from 1-bit BMPs with either
// palette order, bottom-up and top-down.
std::vector<Written> WritePixfoldPages(const ScratchDir& dir) {
    std::vector<Written> out;
    int n = 0;
    const std::vector<std::vector<std::string>> options = {{"-c", "g3"},
                                                           {"-c", "g3:1d"},
                                                           {"-c", "g4"},
                                                           {"-c", "g4", "-r", "8"},
                                                           {"-c", "g3", "-r", "5"}};
    for (const auto& opts : options)
        for (uint32_t w : {1u, 9u, 33u, 1728u, 2480u}) {
            const std::string name = "pix-" + std::to_string(n);
            Written f = NewPage(dir, name, w);
            const bool black_first = n % 2;
            const bool top_down = n % 3 == 0;
            n++;
            BmpPicture pic{w, f.ink.height, {}};
            for (uint8_t v : f.ink.px) pic.pixels.push_back(v == black_first ? 0 : 1);
            const std::vector<uint32_t> palette = black_first
                                                      ? std::vector<uint32_t>{0x000000, 0xFFFFFF}
                                                      : std::vector<uint32_t>{0xFFFFFF, 0x000000};
            WriteBytes(dir.file(name + ".bmp"), MakeBmp(pic, 1, palette, top_down));
            std::vector<std::string> args = opts;
            args.push_back(name + ".bmp");
            args.push_back(name + ".tif");
            const ProgramResult r = Pixfold(dir, args);
            EXPECT_EQ(r.status, 0) << opts[1] << " " << name << ": " << r.err;
            EXPECT_EQ(r.err, "") << opts[1] << " " << name;
            const TiffFile tf = ParseTiff(ReadFileBytes(f.tiff));
            EXPECT_TRUE(tf.ok() && tf.ifds.size() == 1) << f.tiff << " " << tf.error;
            if (r.status != 0 || !tf.ok() || tf.ifds.empty()) continue;
            const TiffIfd& d = tf.ifds[0];
            f.compression = long(d.value(TIFFTAG_COMPRESSION, 1));
            f.t4 = d.find(TIFFTAG_T4OPTIONS) ? long(d.value(TIFFTAG_T4OPTIONS)) : -1;
            EXPECT_EQ(f.compression,
                      opts[1] == "g4" ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3)
                << f.tiff;
            if (opts[1] == "g3:1d") {
                EXPECT_EQ(f.t4 & GROUP3OPT_2DENCODING, 0) << f.tiff;
            }
            if (opts.size() > 2) {
                EXPECT_EQ(d.value(TIFFTAG_ROWSPERSTRIP, 0), std::stoul(opts[3])) << f.tiff;
            }
            const LibraryDecode own = DecodeWithLibrary(f.tiff, n % 2);
            EXPECT_EQ(own.error, "") << f.tiff;
            EXPECT_EQ(Difference(own.ink, f.ink), "") << "the library reading " << f.tiff;
            out.push_back(f);
        }
    return out;
}

Ink Inverted(Ink k) {
    for (uint8_t& v : k.px) v ^= 1;
    return k;
}

class FaxInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveJdk()) GTEST_SKIP() << "no JDK on this machine";
        for (const Scheme& s : kSchemes)
            ASSERT_TRUE(TIFFIsCODECConfigured(s.compression))
                << s.name << ": scheme not configured";
        classes_ = JdkClassDir("FaxCheck");
        ASSERT_FALSE(classes_.empty());
    }

    static void Note(const std::string& text) { std::cout << "[   NOTE   ] " << text << "\n"; }

    // Every page must decode exactly, except where the reader fails the same
    // way on the JDK's page of the same scheme, options and picture (refuses
    // it too, or decodes it to the same first wrong pixel): a fault of the
    // reader, printed as a note. A scheme the reader does not take at all
    // may be refused with its `unsupported` message (scheme -> message),
    // which covers RLE/W, of which the JDK writes no page.
    void Judge(const char* reader, const std::vector<Written>& pages,
               const std::map<std::string, Outcome>& got,
               const std::map<std::string, Outcome>& refs,
               const std::map<long, std::string>& unsupported) {
        std::map<std::string, std::string> notes; // one per scheme and message
        for (const Written& f : pages) {
            const auto it = got.find(f.tiff);
            if (it == got.end()) continue; // counted where read
            const Outcome& o = it->second;
            if (o.result == Result::kExact) continue;
            const auto ref = refs.find(f.Key());
            const auto uns = unsupported.find(f.compression);
            const std::string scheme = f.Key().substr(0, f.Key().rfind('/'));
            const bool alike = ref != refs.end() && ref->second.result == o.result &&
                               (o.result == Result::kRefused || ref->second.message == o.message);
            if (alike) {
                notes[scheme + ": " + o.message] = "so does the JDK's page: " + ref->second.message;
            } else if (o.result == Result::kRefused && uns != unsupported.end() &&
                       o.message == uns->second) {
                notes[scheme + ": " + o.message] = "a scheme it does not read";
            } else {
                ADD_FAILURE() << reader << " on " << f.tiff << " (compression/T4Options/width "
                              << f.Key() << "): " << o.message
                              << "; on the JDK's page of the same kind: "
                              << (ref == refs.end()                      ? "none"
                                  : ref->second.result == Result::kExact ? "exact"
                                                                         : ref->second.message);
            }
        }
        for (const auto& n : notes)
            Note(std::string(reader) + " fails " + n.first + " (" + n.second + ")");
    }

    void JdkReadsExactly(const std::vector<Written>& pages) {
        const JdkPages refs = WriteWithJdk(dir_, classes_);
        for (const std::string& n : refs.notes) Note(n);
        Judge("the JDK", pages, ReadWithJdk(dir_, classes_, pages), refs.own,
              {{COMPRESSION_CCITTRLEW,
                "javax.imageio.IIOException: Unsupported compression type (tag value = 32771)!"}});
    }

    void GoReadsExactly(const std::vector<Written>& pages) {
        const JdkPages refs = WriteWithJdk(dir_, classes_);
        std::vector<Written> all = pages;
        all.insert(all.end(), refs.pages.begin(), refs.pages.end());
        const std::map<std::string, Outcome> got = ReadWithGo(dir_, all);
        std::map<std::string, Outcome> go_refs;
        for (const Written& r : refs.pages)
            if (got.count(r.tiff)) go_refs[r.Key()] = got.at(r.tiff);
        Judge("Go", pages, got, go_refs,
              {{COMPRESSION_CCITTRLE, "tiff: unsupported feature: compression value 2"},
               {COMPRESSION_CCITTRLEW, "tiff: unsupported feature: compression value 32771"}});
    }

    ScratchDir dir_{"fax"};
    std::string classes_;
};

} // namespace

TEST_F(FaxInterop, JdkPagesDecodeThroughTheLibraryExactly) {
    const JdkPages jdk = WriteWithJdk(dir_, classes_);
    for (const std::string& n : jdk.notes) Note(n);
    // Whatever the JDK fails to write, every scheme it offers is there.
    std::set<std::string> schemes;
    for (const Written& f : jdk.pages) schemes.insert(f.Key().substr(0, f.Key().rfind('/')));
    EXPECT_EQ(schemes.size(), 6u);
    EXPECT_GE(jdk.pages.size(), 6 * std::size(kSizes) - 2);
    for (const Written& f : jdk.pages)
        for (bool by_strips : {false, true}) {
            const LibraryDecode d = DecodeWithLibrary(f.tiff, by_strips);
            EXPECT_EQ(d.error, "") << f.tiff << (by_strips ? " by strips" : " by rows");
            EXPECT_EQ(Difference(d.ink, f.ink), "")
                << f.tiff << (by_strips ? " by strips" : " by rows");
        }
}

TEST_F(FaxInterop, LibraryPagesDecodeInTheJdkExactly) {
    const std::vector<Written> pages = WriteLibraryPages(dir_, PHOTOMETRIC_MINISWHITE);
    ASSERT_EQ(pages.size(), std::size(kSchemes) * std::size(kSizes));
    JdkReadsExactly(pages);
}

TEST_F(FaxInterop, LibraryPagesDecodeInGoExactlyWhereGoReadsTheScheme) {
    if (!HaveGoTiff()) GTEST_SKIP() << "no Go with golang.org/x/image/tiff";
    const std::vector<Written> pages = WriteLibraryPages(dir_, -1);
    ASSERT_EQ(pages.size(), std::size(kSchemes) * std::size(kSizes));
    GoReadsExactly(pages);
}

TEST_F(FaxInterop, PixfoldPagesDecodeInTheJdkAndGoExactly) {
    const std::vector<Written> pages = WritePixfoldPages(dir_);
    ASSERT_EQ(pages.size(), 25u);
    JdkReadsExactly(pages);
    if (!HaveGoTiff()) GTEST_SKIP() << "no Go with golang.org/x/image/tiff";
    GoReadsExactly(pages);
}

// BlackIsZero pages: the JDK codes and reads runs as colours (a white run
// is white whatever the interpretation), where the library and Go code runs
// of bits (a white run is 0 bits, which BlackIsZero shows black). Each side
// reads the other's BlackIsZero pages exactly inverted, and nothing else
// differs. (The JDK does not read all of its own BlackIsZero pages back;
// those are printed as notes.)
TEST_F(FaxInterop, BlackIsZeroPagesTheJdkAndTheLibraryReadInvertedOnly) {
    const std::vector<uint32_t> widths = {7, 33, 2480};
    const JdkPages jdk = WriteWithJdk(dir_, classes_, PHOTOMETRIC_MINISBLACK, widths);
    ASSERT_EQ(jdk.pages.size(), 6 * widths.size());
    for (const std::string& n : jdk.notes) Note(n);
    for (const Written& f : jdk.pages) {
        const LibraryDecode d = DecodeWithLibrary(f.tiff, false);
        EXPECT_EQ(d.error, "") << f.tiff;
        EXPECT_EQ(Difference(d.ink, Inverted(f.ink)), "")
            << f.tiff << " against the inverted picture";
    }
    std::vector<Written> ours = WriteLibraryPages(dir_, PHOTOMETRIC_MINISBLACK, widths);
    std::vector<Written> inverted;
    for (Written f : ours) {
        if (f.compression == COMPRESSION_CCITTRLEW) continue; // the JDK does not read it
        f.ink = Inverted(f.ink);
        f.picture += ".inverted";
        WriteInk(f.picture, f.ink);
        inverted.push_back(f);
    }
    for (const auto& [file, o] : ReadWithJdk(dir_, classes_, inverted))
        EXPECT_EQ(o.result, Result::kExact)
            << file << " against the inverted picture: " << o.message;
    if (!HaveGoTiff()) GTEST_SKIP() << "no Go with golang.org/x/image/tiff";
    // Go sides with the library: ours exactly, the JDK's inverted.
    std::vector<Written> go = ours;
    for (Written f : jdk.pages) {
        f.ink = Inverted(f.ink);
        f.picture += ".inverted";
        WriteInk(f.picture, f.ink);
        go.push_back(f);
    }
    int exact = 0;
    for (const auto& [file, o] : ReadWithGo(dir_, go)) {
        EXPECT_NE(o.result, Result::kWrong) << file << ": " << o.message;
        exact += o.result == Result::kExact;
    }
    // Group 4 and one-dimensional Group 3 without fill bits, both sides.
    EXPECT_GE(exact, int(4 * widths.size()));
}
