// Directories written by other software: the JDK's javax.imageio TIFF writer
// (every compression it offers, stripped and tiled), Python's tifffile (both
// header forms and byte orders, tiles, separate planes, integer and float
// samples, several pages, SubIFDs) and Go's x/image/tiff encoder.  Each
// writer writes its files during the test and describes every directory; the
// library must find the same geometry, coding and strip or tile layout.
// Also: a pixfold file changed with "r+" and extended with "a" still reads
// with the JDK.  Each part is skipped when its writer is not installed.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "files.h"
#include "jdk_checker.h"
#include "mem_file.h"
#include "outside_readers.h"
#include "page_writer.h"
#include "report_capture.h"
#include "run_program.h"
#include "tif_internal.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

// Root of the test sources, given by the TESSERA_TEST_SOURCE_DIR macro at compile time; the
// tifffile and Go writer scripts are found under its outside directory.
const std::string kSource = TESSERA_TEST_SOURCE_DIR;

// One description line of an outside writer; "-" columns are empty strings.
struct Described {
    // Path of the written file as the writer printed it. CheckFiles groups lines by this exact
    // string and opens the file through it.
    std::string file;
    // Only the part before the slash selects a main directory; the number after it indexes the
    // SubIFD offset array of that directory.
    std::string page; // "2", or "2/1" for SubIFD 1 of page 2
    // The thirteen cells after file and page, indexed by Col. An empty cell, which was "-" in the
    // output, makes Compare take the expectation from the independent parse instead.
    std::vector<std::string> col;
};

// Turns writer output into one Described per non-empty line of tab-separated cells. A line needs
// 15 cells, or 14 when the writer leaves out the byte-count column, which is then padded with an
// empty cell. Any other count records a failure that names the line, and the line is dropped so
// that its columns cannot be shifted.
std::vector<Described> ParseDescriptions(const std::string& text) {
    std::vector<Described> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> cols;
        std::string cell;
        std::istringstream cells(line);
        while (std::getline(cells, cell, '\t')) cols.push_back(cell == "-" ? "" : cell);
        if (cols.size() == 14) cols.push_back(""); // no byte counts listed
        EXPECT_EQ(cols.size(), 15u) << line;
        if (cols.size() != 15) continue;
        // The first two cells become file and page and the remaining thirteen become col, so
        // col[kByteCounts] is cell 14.
        out.push_back({cols[0], cols[1], std::vector<std::string>(cols.begin() + 2, cols.end())});
    }
    return out;
}

// Positions within Described::col, in the order the writers print their columns after file and
// page; kByteCounts is the last and optional one.
enum Col {
    kWidth,
    kLength,
    kSamples,
    kBits,
    kPhotometric,
    kCompression,
    kPlanar,
    kTiled,
    kTileWidth,
    kTileLength,
    kRowsPerStrip,
    kChunks,
    kByteCounts
};

// Formats values as comma-separated decimals with no spaces, e.g. {8100, 2800} gives "8100,2800".
// Byte counts are compared in this form, so writer output must use it too.
std::string Join(const std::vector<uint64_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

// Reads through TIFFGetFieldDefaulted, so a tag absent from the file still yields the library's
// default, rendered as decimal text. When even that fails the result is "<unset>", which never
// equals a numeric expectation and so shows up as a mismatch. T must match the type the library
// stores for the tag.
template <typename T> std::string Field(TIFFHandle* tif, uint32_t tag) {
    T v{};
    if (TIFFGetFieldDefaulted(tif, tag, &v) != 1) return "<unset>";
    return std::to_string(v);
}

// Compares the current directory with the writer's description; columns the
// writer left open are compared with the project's own parse of the file.
void Compare(TIFFHandle* tif, const Described& d, const TiffIfd& parsed) {
    SCOPED_TRACE(d.file + " page " + d.page);
    // Compares one column with the reader's text. An empty column falls back to parsed.value(tag),
    // so the independent parser, not the library under test, supplies the expectation.
    auto expect = [&](Col c, const std::string& got, uint16_t tag) {
        std::string want = d.col[c];
        if (want.empty()) want = std::to_string(parsed.value(tag));
        EXPECT_EQ(got, want) << "column " << c;
    };
    expect(kWidth, Field<uint32_t>(tif, TIFFTAG_IMAGEWIDTH), TIFFTAG_IMAGEWIDTH);
    expect(kLength, Field<uint32_t>(tif, TIFFTAG_IMAGELENGTH), TIFFTAG_IMAGELENGTH);
    expect(kSamples, Field<uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL), TIFFTAG_SAMPLESPERPIXEL);
    expect(kBits, Field<uint16_t>(tif, TIFFTAG_BITSPERSAMPLE), TIFFTAG_BITSPERSAMPLE);
    expect(kPhotometric, Field<uint16_t>(tif, TIFFTAG_PHOTOMETRIC), TIFFTAG_PHOTOMETRIC);
    expect(kCompression, Field<uint16_t>(tif, TIFFTAG_COMPRESSION), TIFFTAG_COMPRESSION);
    expect(kPlanar, Field<uint16_t>(tif, TIFFTAG_PLANARCONFIG), TIFFTAG_PLANARCONFIG);
    // The tiled column must read exactly "1" or "0"; unlike the other columns it has no fallback
    // to the parse.
    const bool tiled = TIFFIsTiled(tif) != 0;
    EXPECT_EQ(std::string(tiled ? "1" : "0"), d.col[kTiled]);
    // Tiled and stripped directories are checked through different tags. When kChunks is open, the
    // chunk count is compared with the number of byte counts the file stores.
    if (tiled) {
        expect(kTileWidth, Field<uint32_t>(tif, TIFFTAG_TILEWIDTH), TIFFTAG_TILEWIDTH);
        expect(kTileLength, Field<uint32_t>(tif, TIFFTAG_TILELENGTH), TIFFTAG_TILELENGTH);
        EXPECT_EQ(std::to_string(TIFFNumberOfTiles(tif)),
                  d.col[kChunks].empty()
                      ? std::to_string(parsed.find(TIFFTAG_TILEBYTECOUNTS)->count)
                      : d.col[kChunks]);
    } else {
        // A rows-per-strip of UINT32_MAX is shown as the image length, e.g. "64" for a 64-row
        // single strip. This matches the fallback below, which uses ImageLength when the file has
        // no RowsPerStrip.
        const std::string rps = std::to_string(tif->tif_dir.td_rowsperstrip == UINT32_MAX
                                                   ? tif->tif_dir.td_imagelength
                                                   : tif->tif_dir.td_rowsperstrip);
        std::string want = d.col[kRowsPerStrip];
        if (want.empty())
            want = std::to_string(
                parsed.value(TIFFTAG_ROWSPERSTRIP, parsed.value(TIFFTAG_IMAGELENGTH)));
        EXPECT_EQ(rps, want);
        EXPECT_EQ(std::to_string(TIFFNumberOfStrips(tif)),
                  d.col[kChunks].empty()
                      ? std::to_string(parsed.find(TIFFTAG_STRIPBYTECOUNTS)->count)
                      : d.col[kChunks]);
    }
    uint64_t* counts = nullptr;
    // A failed fetch stops the comparison here, because the array is dereferenced below.
    ASSERT_EQ(TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts),
              1);
    // Takes td_nstrips entries for both layouts. Because the file was opened with "rc", no
    // chopping has changed this count from the one the file stores.
    const std::vector<uint64_t> got(counts, counts + tif->tif_dir.td_nstrips);
    std::string want = d.col[kByteCounts];
    // With no listed byte counts, the expectation is the raw array from the independent parse of
    // the same tag.
    if (want.empty()) {
        const TiffEntry* e = parsed.find(tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS);
        ASSERT_NE(e, nullptr);
        want = Join(e->values);
    }
    EXPECT_EQ(Join(got), want);
}

// The messages a sound file may still cause: a scheme whose codec this
// build does not carry says so when its directory is read, and the fax
// options tags (T4Options, T6Options) belong to those codecs' own tag sets.
bool Acceptable(const Report& r) {
    // Errors are tolerated only when they say a compression scheme is not configured; any other
    // error fails CheckFiles.
    if (!r.warning)
        return r.text.find("compression support is not configured") != std::string::npos;
    // rfind at position 0 is a prefix test. The trailing space keeps a tag such as 2920 from
    // matching.
    return r.text.rfind("Unknown field with tag 292 ", 0) == 0 ||
           r.text.rfind("Unknown field with tag 293 ", 0) == 0;
}

// Reads every described directory of every file.
void CheckFiles(const std::vector<Described>& all) {
    // std::map orders files by path and keeps each file's descriptions in output order, so pages
    // are visited in the order the writer described them.
    std::map<std::string, std::vector<const Described*>> byfile;
    for (const auto& d : all) byfile[d.file].push_back(&d);
    ASSERT_FALSE(byfile.empty());
    for (const auto& [file, pages] : byfile) {
        SCOPED_TRACE(file);
        MemFile f;
        f.bytes = ReadFileBytes(file);
        // The bytes are parsed independently of the library; ifds is indexed directly by the
        // main-page number below.
        const TiffFile parsed = ParseTiff(f.bytes);
        ASSERT_TRUE(parsed.ok()) << parsed.error;
        // The capture is created before opening, so messages from the open and from every
        // directory switch are checked at the end.
        ReportCapture cap;
        // "c": no strip chopping, so the layout is the file's own.
        TIFFHandle* tif = MemOpen(&f, "rc", file.c_str());
        ASSERT_NE(tif, nullptr) << (cap.reports().empty() ? "" : cap.reports()[0].Line());
        size_t main_pages = 0;
        for (const Described* d : pages) {
            const size_t slash = d->page.find('/');
            const int page = std::stoi(d->page.substr(0, slash));
            // Every description, SubIFD ones included, first selects its main directory, because
            // the SubIFD offsets are read from that directory.
            ASSERT_EQ(TIFFSetDirectory(tif, static_cast<uint16_t>(page)), 1);
            if (slash == std::string::npos) {
                main_pages++;
                Compare(tif, *d, parsed.ifds[static_cast<size_t>(page)]);
                continue;
            }
            const int k = std::stoi(d->page.substr(slash + 1));
            uint16_t n = 0;
            uint64_t* subs = nullptr;
            // SubIFD offsets of the current main page; k must be below their count n.
            ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SUBIFD, &n, &subs), 1);
            ASSERT_LT(k, n);
            const uint64_t off = subs[k];
            ASSERT_EQ(TIFFSetSubDirectory(tif, off), 1);
            TiffIfd sub;
            std::string err;
            // A SubIFD is not in the parsed main chain, so it is parsed on its own at the same
            // offset the library used.
            ASSERT_TRUE(ParseIfdAt(f.bytes, parsed, off, &sub, &err)) << err;
            Compare(tif, *d, sub);
        }
        // Only main-page lines are counted, so this holds only if the writer describes every main
        // directory exactly once; SubIFDs add nothing to the count.
        EXPECT_EQ(TIFFNumberOfDirectories(tif), main_pages);
        for (const auto& r : cap.reports()) EXPECT_TRUE(Acceptable(r)) << r.Line();
        TIFFCloseFile(tif);
    }
}

TEST(DirReadInterop, JdkWriterEveryCompressionStrippedAndTiled) {
    // The skip happens before anything runs.
    if (!HaveJdk()) GTEST_SKIP() << "no JDK on this machine";
    const std::string classes = JdkClassDir("TiffDirCheck");
    ASSERT_FALSE(classes.empty());
    ScratchDir dir("jdkwrite");
    // The Java helper writes its files into the scratch directory and prints one description line
    // per directory. A non-zero status fails the test and shows its stderr.
    const ProgramResult r =
        RunProgram("java", {"-cp", classes, "TiffDirCheck", "write", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto described = ParseDescriptions(r.out);
    // Every compression the writer offers (less its Exif-only one) turns up.
    std::map<std::string, int> schemes;
    // Counts descriptions per compression column. operator[] below yields 0 for a scheme never
    // seen, and that makes its expectation fail.
    for (const auto& d : described) schemes[d.col[kCompression]]++;
    for (const char* scheme : {"2", "3", "4", "5", "7", "8", "32773", "32946"})
        EXPECT_GT(schemes[scheme], 0) << scheme;
    CheckFiles(described);
}

TEST(DirReadInterop, TifffileWriterFormsPlanesSampleTypesAndSubIfds) {
    const std::string python = TifffilePython();
    // An empty interpreter path means the test is skipped.
    if (python.empty()) GTEST_SKIP() << "no tifffile for python3";
    ScratchDir dir("tifffile");
    const ProgramResult r =
        RunProgram(python, {kSource + "/outside/tifffile_write.py", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto described = ParseDescriptions(r.out);
    // Coverage counters: each must be positive, so the script must produce at least one SubIFD,
    // one separate-plane page, one tiled page and one page with 32 in the bits column.
    int subifds = 0, separate = 0, tiled = 0, floats = 0;
    for (const auto& d : described) {
        subifds += d.page.find('/') != std::string::npos;
        separate += d.col[kPlanar] == "2";
        tiled += d.col[kTiled] == "1";
        floats += d.col[kBits] == "32";
    }
    EXPECT_GT(subifds, 0);
    EXPECT_GT(separate, 0);
    EXPECT_GT(tiled, 0);
    EXPECT_GT(floats, 0);
    CheckFiles(described);
}

TEST(DirReadInterop, GoWriterImageKinds) {
    // The Go output gets no coverage checks; every directory it describes is still compared.
    if (!HaveGoTiff()) GTEST_SKIP() << "no Go with golang.org/x/image/tiff";
    ScratchDir dir("gotiff");
    const ProgramResult r = RunGo({"run", kSource + "/outside/gotiff_write.go", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    CheckFiles(ParseDescriptions(r.out));
}

// pixfold output, one page changed with "r+" and one page appended with "a":
// the JDK reads every page and sees the change.
class PixfoldUpdate : public ::testing::TestWithParam<const char*> {};

// Runs once per scheme from the instantiation below. It converts three BMPs with pixfold, rewrites
// page 1 with an Artist in "r+", and appends a fourth page in "a". All four pages are then checked
// with this library and, when a JDK is present, with the JDK.
TEST_P(PixfoldUpdate, FileChangedInPlaceAndAppendedStillReads) {
    ScratchDir dir("update");
    std::vector<TestBmp> inputs;
    // Three 24-bit pictures whose sizes differ per page, so each page's width identifies it.
    for (int i = 0; i < 3; i++)
        inputs.push_back(WriteTestBmp(dir, "in" + std::to_string(i) + ".bmp",
                                      PatternPicture(20 + 5 * i, 9 + i, 24, 7 * i + 1), 24));
    std::vector<std::string> args = {"-c", GetParam()};
    for (const auto& in : inputs) args.push_back(in.name);
    args.push_back("out.tif");
    const ProgramResult conv = Pixfold(dir, args);
    ASSERT_EQ(conv.status, 0) << conv.err;
    const std::string path = dir.file("out.tif");

    // One capture spans both the "r+" and the "a" session, and neither may report anything.
    ReportCapture cap;
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r+");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 3);
    ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
    // Only page 1 gains an Artist. TIFFRewriteDirectory writes that changed directory before the
    // file is closed and reopened for appending.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ARTIST, "changed in place"), 1);
    ASSERT_EQ(TIFFRewriteDirectory(tif), 1);
    TIFFCloseFile(tif);

    tif = TIFFOpen(path.c_str(), "a");
    ASSERT_NE(tif, nullptr);
    PageLayout extra;
    extra.width = 12;
    extra.length = 5;
    ASSERT_TRUE(SetPageTags(tif, extra));
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ARTIST, "appended"), 1);
    ASSERT_TRUE(WriteRows(tif, extra, 4));
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFCloseFile(tif);
    // The streamed message indexes [0] only when the expectation fails, that is, when at least one
    // report exists.
    EXPECT_TRUE(cap.reports().empty()) << cap.reports()[0].Line();

    // Our own reading.
    tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFNumberOfDirectories(tif), 4);
    // Expected Artist per page: only page 1 (rewritten) and page 3 (appended) carry one, and for
    // the others TIFFGetField must return 0.
    const char* artists[] = {nullptr, "changed in place", nullptr, "appended"};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(TIFFSetDirectory(tif, static_cast<uint16_t>(i)), 1);
        char* a = nullptr;
        EXPECT_EQ(TIFFGetField(tif, TIFFTAG_ARTIST, &a), artists[i] ? 1 : 0);
        if (artists[i]) {
            EXPECT_STREQ(a, artists[i]);
        }
        uint32_t w = 0;
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w), 1);
        // Pages 0 to 2 keep their input widths; page 3 has the 12 set in extra.
        EXPECT_EQ(w, i < 3 ? inputs[static_cast<size_t>(i)].pic.width : extra.width);
    }
    TIFFCloseFile(tif);

    // The checks this library made above still count when no JDK is present.
    if (!HaveJdk()) GTEST_SKIP() << "no JDK to read the result";
    const std::string classes = JdkClassDir("TiffDirCheck");
    ASSERT_FALSE(classes.empty());
    const ProgramResult r = RunProgram("java", {"-cp", classes, "TiffDirCheck", "read", path});
    ASSERT_EQ(r.status, 0) << r.err;
    // The JDK helper prints "PAGE index width height artist" for each page, with "-" for no
    // Artist; e.g. the appended page must read "PAGE 3 12 5 appended".
    std::ostringstream want;
    for (int i = 0; i < 3; i++)
        want << "PAGE " << i << " " << inputs[static_cast<size_t>(i)].pic.width << " "
             << inputs[static_cast<size_t>(i)].pic.height << " "
             << (i == 1 ? "changed in place" : "-") << "\n";
    want << "PAGE 3 12 5 appended\n";
    EXPECT_EQ(r.out, want.str());
}

INSTANTIATE_TEST_SUITE_P(Schemes, PixfoldUpdate, ::testing::Values("lzw", "none", "jpeg", "zip:2"));

} // namespace

namespace {

// Every entry of a directory as the library reads it, against the entry as
// the file holds it (parsed independently).
void ExpectEntriesRead(TIFFHandle* tif, const TiffIfd& d) {
    // Walks the entries the independent parser found, so every tag the file holds is checked. The
    // default branch fails on any tag this switch does not handle, so a new tag written by pixfold
    // needs a case here.
    for (const TiffEntry& e : d.entries) {
        SCOPED_TRACE(e.tag);
        switch (e.tag) {
        case TIFFTAG_IMAGEWIDTH:
        case TIFFTAG_IMAGELENGTH:
        case TIFFTAG_ROWSPERSTRIP: {
            uint32_t v = 0;
            ASSERT_EQ(TIFFGetField(tif, e.tag, &v), 1);
            EXPECT_EQ(v, e.values[0]);
            break;
        }
        case TIFFTAG_BITSPERSAMPLE:
        case TIFFTAG_COMPRESSION:
        case TIFFTAG_PHOTOMETRIC:
        case TIFFTAG_ORIENTATION:
        case TIFFTAG_SAMPLESPERPIXEL:
        case TIFFTAG_PLANARCONFIG:
        case TIFFTAG_RESOLUTIONUNIT:
        case TIFFTAG_PREDICTOR:
        case TIFFTAG_SAMPLEFORMAT: {
            uint16_t v = 0;
            ASSERT_EQ(TIFFGetField(tif, e.tag, &v), 1);
            // The library keeps one value for these tags, and every stored per-sample value, e.g.
            // 8,8,8 for RGB, must equal it.
            for (uint64_t x : e.values) EXPECT_EQ(v, x); // per-sample values agree
            break;
        }
        case TIFFTAG_XRESOLUTION:
        case TIFFTAG_YRESOLUTION: {
            float v = 0;
            ASSERT_EQ(TIFFGetField(tif, e.tag, &v), 1);
            // The parsed rational is converted to float, the type the library returns.
            EXPECT_FLOAT_EQ(v, static_cast<float>(e.Rational(0)));
            break;
        }
        case TIFFTAG_STRIPOFFSETS:
        case TIFFTAG_STRIPBYTECOUNTS: {
            uint64_t* v = nullptr;
            ASSERT_EQ(TIFFGetField(tif, e.tag, &v), 1);
            // The strip count must equal the stored array length; opening with "rc" keeps chopping
            // from changing it.
            ASSERT_EQ(tif->tif_dir.td_nstrips, e.values.size());
            EXPECT_EQ(std::vector<uint64_t>(v, v + e.values.size()), e.values);
            break;
        }
        case TIFFTAG_COLORMAP: {
            uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            ASSERT_EQ(TIFFGetField(tif, e.tag, &r, &g, &b), 1);
            // The file stores the map as three equal runs, red then green then blue; e.g. an 8-bit
            // palette stores 768 values and n = 256. The library's three arrays are concatenated
            // in the same order for the comparison.
            const size_t n = e.values.size() / 3;
            std::vector<uint64_t> got;
            for (const uint16_t* t : {r, g, b}) got.insert(got.end(), t, t + n);
            EXPECT_EQ(got, e.values);
            break;
        }
        case TIFFTAG_YCBCRSUBSAMPLING: {
            uint16_t h = 0, v = 0;
            ASSERT_EQ(TIFFGetField(tif, e.tag, &h, &v), 1);
            EXPECT_EQ(h, e.values[0]);
            EXPECT_EQ(v, e.values[1]);
            break;
        }
        case TIFFTAG_REFERENCEBLACKWHITE: {
            float* v = nullptr;
            ASSERT_EQ(TIFFGetField(tif, e.tag, &v), 1);
            for (size_t i = 0; i < 6; i++) EXPECT_FLOAT_EQ(v[i], static_cast<float>(e.Rational(i)));
            break;
        }
        case TIFFTAG_JPEGTABLES: {
            uint32_t n = 0;
            uint8_t* v = nullptr;
            ASSERT_EQ(TIFFGetField(tif, e.tag, &n, &v), 1);
            // Raw table bytes compared with the entry's stored data.
            EXPECT_EQ(std::vector<uint8_t>(v, v + n), e.data);
            break;
        }
        case TIFFTAG_SOFTWARE: {
            char* v = nullptr;
            ASSERT_EQ(TIFFGetField(tif, e.tag, &v), 1);
            EXPECT_EQ(std::string(v), e.AsString());
            break;
        }
        default: ADD_FAILURE() << "tag " << e.tag << " is not compared yet";
        }
    }
}

TEST(DirReadInterop, EveryPixfoldFileReadsBackTagForTag) {
    ScratchDir dir("pixfold_read");
    std::vector<TestBmp> inputs;
    // One input per BMP bit depth. k numbers them in0.bmp to in5.bmp and also varies the picture
    // size.
    for (uint16_t bits : {1, 4, 8, 16, 24, 32}) {
        const uint32_t k = static_cast<uint32_t>(inputs.size());
        inputs.push_back(WriteTestBmp(dir, "in" + std::to_string(k) + ".bmp",
                                      PatternPicture(13 + bits, 7 + k, bits, bits * 5u + 3), bits));
    }
    const std::vector<std::vector<std::string>> option_sets = {
        {"-c", "none"},  {"-c", "packbits", "-r", "3"},
        {"-c", "lzw:2"}, {"-c", "zip"},
        {"-c", "jpeg"},  {"-c", "jpeg:r:90"}};
    for (const auto& opts : option_sets) {
        std::string label;
        for (const auto& o : opts) label += o + " ";
        SCOPED_TRACE(label);
        std::vector<std::string> args = opts;
        // JPEG takes 8-bit RGB pages only and the predictor 8-bit samples
        // only: the other inputs stay out of those files.
        const bool jpeg = opts[1].rfind("jpeg", 0) == 0;
        // Only an option containing ":2" counts as the predictor; "jpeg:r:90" does not.
        const bool predictor = opts[1].find(":2") != std::string::npos;
        std::vector<const TestBmp*> used;
        for (const auto& in : inputs)
            if ((!jpeg || in.bits >= 24) && (!predictor || in.bits == 8 || in.bits >= 24))
                used.push_back(&in);
        for (const TestBmp* in : used) args.push_back(in->name);
        args.push_back("out.tif");
        const ProgramResult conv = Pixfold(dir, args);
        ASSERT_EQ(conv.status, 0) << conv.err;
        MemFile f;
        f.bytes = ReadFileBytes(dir.file("out.tif"));
        const TiffFile parsed = ParseTiff(f.bytes);
        ASSERT_TRUE(parsed.ok()) << parsed.error;
        ReportCapture cap;
        // "rc" keeps the strip arrays at the counts the file stores, so ExpectEntriesRead can
        // compare them entry by entry.
        TIFFHandle* tif = MemOpen(&f, "rc", "out.tif");
        ASSERT_NE(tif, nullptr);
        ASSERT_EQ(TIFFNumberOfDirectories(tif), used.size());
        for (size_t p = 0; p < used.size(); p++) {
            SCOPED_TRACE(p);
            // Directory 0 is current after the open; later pages are reached by stepping along the
            // chain.
            if (p > 0) {
                ASSERT_EQ(TIFFReadDirectory(tif), 1);
            }
            ExpectEntriesRead(tif, parsed.ifds[p]);
        }
        // After the last page the chain ends and TIFFReadDirectory returns 0.
        EXPECT_EQ(TIFFReadDirectory(tif), 0);
        EXPECT_TRUE(cap.reports().empty()) << cap.reports()[0].Line();
        TIFFCloseFile(tif);
    }
}

} // namespace
