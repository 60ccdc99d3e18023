// Old-style JPEG (compression 6), read from files this test makes: streams
// made with libjpeg (gray, YCbCr 2x2, 2x1 and 1x1, sizes that are not whole
// MCUs, with and without a restart interval) placed in both forms:
//  - A: JPEGInterchangeFormat points at the complete stream, with or
//    without its length, the strips pointing into it;
//  - B: TIFF 6.0 section 22 tables (JPEGQTables, JPEGDCTables, JPEGACTables
//    taken out of libjpeg's stream) and strips holding only the entropy-
//    coded data, one strip per image or several strips each coded as its own
//    stream.
// Every page decodes to exactly what libjpeg's own decoding of the stream
// (or of each strip's stream) gives: YCbCr as stored (clumps), RGB through
// TIFF_JPEGCOLORMODE, rows, strips in any order, and the RGBA interface.
// The JDK's TIFF reader must give the same RGBA pixels for the same files.
// Hostile files are refused with their exact messages.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "jdk_checker.h"
#include "jpeg_reference.h"
#include "mem_file.h"
#include "report_capture.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_builder.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

// ----------------------------------------------------------------------
// Streams made with libjpeg, and their parts
// ----------------------------------------------------------------------

struct Shape {
    uint32_t width, height;
    int components; // 1 gray, 3 YCbCr
    int h, v;       // sampling of the first component
};

// Samples of a picture with gradients and some texture (YCbCr or gray).
std::vector<uint8_t> Picture(const Shape& s) {
    std::vector<uint8_t> px(size_t(s.width) * s.height * s.components);
    for (uint32_t y = 0; y < s.height; y++)
        for (uint32_t x = 0; x < s.width; x++)
            for (int c = 0; c < s.components; c++) {
                const uint32_t i = (y * s.width + x) * s.components + c;
                const int base = c == 0 ? int(x * 5 + y * 3) : 128 + int(c * 20) - int(x + y);
                px[i] = uint8_t(base + ((x * 7 + y * 13 + c * 29) % 17));
            }
    return px;
}

// Rows [y0, y0 + rows) of samples px (s.width wide) as one baseline stream
// (no JFIF marker), quality 85, standard Huffman tables, restart every
// `restart` MCUs (0: none).
std::vector<uint8_t> EncodeSamples(const std::vector<uint8_t>& px, const Shape& s, uint32_t y0,
                                   uint32_t rows, int restart) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = s.width;
    c.image_height = rows;
    c.input_components = s.components;
    c.in_color_space = s.components == 3 ? JCS_YCbCr : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, c.in_color_space);
    c.write_JFIF_header = FALSE;
    c.comp_info[0].h_samp_factor = s.h;
    c.comp_info[0].v_samp_factor = s.v;
    c.restart_interval = static_cast<unsigned>(restart);
    jpeg_set_quality(&c, 85, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < rows) {
        JSAMPROW r =
            const_cast<JSAMPROW>(&px[size_t(y0 + c.next_scanline) * s.width * s.components]);
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    free(out);
    jpeg_destroy_compress(&c);
    return bytes;
}

// The same for the test's picture.
std::vector<uint8_t> Encode(const Shape& s, uint32_t y0, uint32_t rows, int restart) {
    return EncodeSamples(Picture(s), s, y0, rows, restart);
}

// A stream taken apart: each component's quantisation table (64 bytes as
// in DQT) and Huffman tables (16 counts, then the values), and the
// entropy-coded data between the scan header and EOI.
struct Parts {
    std::vector<std::vector<uint8_t>> q, dc, ac;
    std::vector<uint8_t> entropy;
};

Parts Split(const std::vector<uint8_t>& s) {
    std::array<std::vector<uint8_t>, 4> qt;
    std::array<std::array<std::vector<uint8_t>, 4>, 2> ht;
    std::vector<int> comp_q; // per component, in frame order
    std::vector<std::pair<int, int>> comp_h;
    Parts p;
    size_t pos = 2;
    while (pos + 4 <= s.size()) {
        EXPECT_EQ(s[pos], 0xFF);
        const uint8_t m = s[pos + 1];
        const size_t len = size_t(s[pos + 2]) << 8 | s[pos + 3];
        const uint8_t* seg = &s[pos + 4];
        const size_t n = len - 2;
        if (m == 0xDB) {
            for (size_t i = 0; i < n; i += 65) qt[seg[i] & 15].assign(seg + i + 1, seg + i + 65);
        } else if (m == 0xC4) {
            for (size_t i = 0; i < n;) {
                size_t values = 0;
                for (int k = 0; k < 16; k++) values += seg[i + 1 + k];
                ht[seg[i] >> 4][seg[i] & 15].assign(seg + i + 1, seg + i + 17 + values);
                i += 17 + values;
            }
        } else if (m == 0xC0) {
            for (int c = 0; c < seg[5]; c++) comp_q.push_back(seg[6 + 3 * c + 2]);
        } else if (m == 0xDA) {
            for (int c = 0; c < seg[0]; c++)
                comp_h.push_back({seg[2 + 2 * c] >> 4, seg[2 + 2 * c] & 15});
            p.entropy.assign(s.begin() + long(pos + 2 + len), s.end() - 2); // up to EOI
            break;
        }
        pos += 2 + len;
    }
    for (size_t c = 0; c < comp_q.size(); c++) {
        p.q.push_back(qt[comp_q[c]]);
        p.dc.push_back(ht[0][comp_h[c].first]);
        p.ac.push_back(ht[1][comp_h[c].second]);
    }
    return p;
}

// ----------------------------------------------------------------------
// Files
// ----------------------------------------------------------------------

// The test's files are built with entries given in any order; they are
// written sorted by tag.
class SortedBuilder {
public:
    explicit SortedBuilder(bool big = false, bool be = false) : b_(big, be) {}
    uint64_t Data(const std::vector<uint8_t>& bytes) { return b_.Data(bytes); }
    SortedBuilder& Short(uint16_t tag, std::vector<uint64_t> v) {
        entries_[tag] = {TIFF_SHORT, std::move(v)};
        return *this;
    }
    SortedBuilder& Long(uint16_t tag, std::vector<uint64_t> v) {
        entries_[tag] = {TIFF_LONG, std::move(v)};
        return *this;
    }
    std::vector<uint8_t> Build() {
        for (const auto& [tag, e] : entries_) b_.Entry(tag, e.first, e.second);
        return b_.Build();
    }

private:
    TiffBuilder b_;
    std::map<uint16_t, std::pair<uint16_t, std::vector<uint64_t>>> entries_;
};

struct Case {
    const char* name;
    Shape shape;
    uint32_t rps;
    int restart;
};

const Case kCases[] = {
    {"gray one strip", {37, 29, 1, 1, 1}, 29, 0},
    {"gray strips restart", {37, 29, 1, 1, 1}, 8, 2},
    {"ycbcr 2x2 one strip", {45, 35, 3, 2, 2}, 35, 0},
    {"ycbcr 2x2 strips restart", {45, 35, 3, 2, 2}, 16, 3},
    {"ycbcr 2x1 strips", {27, 20, 3, 2, 1}, 8, 0},
    {"ycbcr 1x1 strips restart", {30, 21, 3, 1, 1}, 8, 1},
};

uint32_t Strips(const Case& c) { return (c.shape.height + c.rps - 1) / c.rps; }

// The entries every page has.
void Common(SortedBuilder& b, const Case& c) {
    const Shape& s = c.shape;
    b.Long(256, {s.width}).Long(257, {s.height});
    b.Short(258, std::vector<uint64_t>(size_t(s.components), 8)).Short(259, {6});
    b.Short(262, {s.components == 3 ? 6u : 1u}).Short(277, {uint64_t(s.components)});
    b.Long(278, {c.rps});
    if (s.components == 3) b.Short(530, {uint64_t(s.h), uint64_t(s.v)});
}

// Form A: the stream of the whole image at JPEGInterchangeFormat; the
// strips point into it (evenly cut).  with_length: JPEGInterchangeFormatLength
// is there.
std::vector<uint8_t> FormA(const Case& c, const std::vector<uint8_t>& stream, bool with_length) {
    SortedBuilder b;
    const uint64_t off = b.Data(stream);
    Common(b, c);
    const uint32_t n = Strips(c);
    std::vector<uint64_t> offs, counts;
    for (uint32_t i = 0; i < n; i++) {
        offs.push_back(off + stream.size() * i / n);
        counts.push_back(stream.size() * (i + 1) / n - stream.size() * i / n);
    }
    b.Long(273, offs).Long(279, counts).Long(513, {off});
    if (with_length) b.Long(514, {stream.size()});
    return b.Build();
}

// The stream of each strip on its own.
std::vector<std::vector<uint8_t>> StripStreams(const Case& c) {
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t y = 0; y < c.shape.height; y += c.rps)
        out.push_back(Encode(c.shape, y, std::min(c.rps, c.shape.height - y), c.restart));
    return out;
}

// Form B: the tables of the first strip's stream (all strips share them) and
// each strip's entropy-coded data.
std::vector<uint8_t> FormB(const Case& c, const std::vector<std::vector<uint8_t>>& streams,
                           bool big = false, bool be = false) {
    SortedBuilder b(big, be);
    const Parts first = Split(streams[0]);
    std::vector<uint64_t> q, dc, ac, offs, counts;
    for (size_t k = 0; k < first.q.size(); k++) {
        q.push_back(b.Data(first.q[k]));
        dc.push_back(b.Data(first.dc[k]));
        ac.push_back(b.Data(first.ac[k]));
    }
    for (const auto& st : streams) {
        const Parts p = Split(st);
        offs.push_back(b.Data(p.entropy));
        counts.push_back(p.entropy.size());
    }
    Common(b, c);
    b.Long(273, offs).Long(279, counts).Short(512, {1});
    if (c.restart) b.Short(515, {uint64_t(c.restart)});
    b.Long(519, q).Long(520, dc).Long(521, ac);
    return b.Build();
}

// ----------------------------------------------------------------------
// What libjpeg gives
// ----------------------------------------------------------------------

// The page as the codec's output should be: raw (gray, YCbCr pixels or
// clumps) or RGB, the streams' decodings one after the other.
std::vector<uint8_t> Expected(const Case& c, const std::vector<std::vector<uint8_t>>& streams,
                              bool rgb) {
    std::vector<uint8_t> out;
    for (const auto& st : streams) {
        const bool clumps = !rgb && c.shape.components == 3 && (c.shape.h != 1 || c.shape.v != 1);
        // A gray page is the same in both modes.
        const JpegImage img = clumps ? LibjpegDecodeClumps({}, st)
                                     : LibjpegDecode({}, st, rgb && c.shape.components == 3);
        EXPECT_EQ(img.error, "");
        out.insert(out.end(), img.pixels.begin(), img.pixels.end());
    }
    return out;
}

// RGB (or gray) pixels as RGBA.
std::vector<uint8_t> AsRgba(const std::vector<uint8_t>& px, int components) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < px.size(); i += size_t(components)) {
        for (int k = 0; k < 3; k++) out.push_back(px[i + (components == 3 ? size_t(k) : 0)]);
        out.push_back(255);
    }
    return out;
}

// ----------------------------------------------------------------------
// Reading
// ----------------------------------------------------------------------

std::vector<uint8_t> ReadStrips(TIFFHandle* tif, bool reverse = false) {
    const uint32_t n = TIFFNumberOfStrips(tif);
    std::vector<std::vector<uint8_t>> parts(n);
    for (uint32_t k = 0; k < n; k++) {
        const uint32_t s = reverse ? n - 1 - k : k;
        std::vector<uint8_t> buf(size_t(TIFFStripSize(tif)));
        const tmsize_t got = TIFFReadEncodedStrip(tif, s, buf.data(), -1);
        EXPECT_GT(got, 0) << "strip " << s;
        buf.resize(got > 0 ? size_t(got) : 0);
        parts[s] = buf;
    }
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> ReadRows(TIFFHandle* tif) {
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    const tmsize_t line = TIFFScanlineSize(tif);
    std::vector<uint8_t> out(size_t(line) * height);
    // Every row once, then one row again further up (the strip starts over).
    for (uint32_t y = 0; y < height; y++)
        EXPECT_EQ(TIFFReadScanline(tif, &out[size_t(y) * size_t(line)], y, 0), 1) << "row " << y;
    std::vector<uint8_t> again(static_cast<size_t>(line));
    const uint32_t y = height / 2 + 1;
    EXPECT_EQ(TIFFReadScanline(tif, again.data(), y, 0), 1);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), out.begin() + long(y) * line));
    return out;
}

std::vector<uint8_t> ReadRgba(TIFFHandle* tif) {
    uint32_t w = 0, h = 0;
    EXPECT_EQ(TIFFRGBAPageInfo(tif, 0, &w, &h, nullptr), 1);
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    EXPECT_EQ(TIFFReadRGBAPage(tif, rgba.data(), tmsize_t(rgba.size()), 0), 1);
    return rgba;
}

struct Made {
    std::string name;
    std::vector<uint8_t> file;
    std::vector<uint8_t> raw, rgb; // what the codec must deliver
    const Case* c;
};

// Every case in both forms (form A with and without its length), and form B
// of the one-strip cases also from one stream of the whole image.
std::vector<Made> AllFiles() {
    std::vector<Made> out;
    for (const Case& c : kCases) {
        const std::vector<uint8_t> whole = Encode(c.shape, 0, c.shape.height, c.restart);
        const std::vector<uint8_t> raw = Expected(c, {whole}, false);
        const std::vector<uint8_t> rgb = Expected(c, {whole}, true);
        out.push_back({std::string(c.name) + " A", FormA(c, whole, true), raw, rgb, &c});
        out.push_back({std::string(c.name) + " A no length", FormA(c, whole, false), raw, rgb, &c});
        const auto streams = StripStreams(c);
        out.push_back({std::string(c.name) + " B", FormB(c, streams), Expected(c, streams, false),
                       Expected(c, streams, true), &c});
    }
    // Byte order and BigTIFF do not matter to the codec.
    const Case& c = kCases[3];
    const auto streams = StripStreams(c);
    out.push_back({"ycbcr BigTIFF MM B", FormB(c, streams, true, true), Expected(c, streams, false),
                   Expected(c, streams, true), &c});
    return out;
}

std::string Safe(const std::string& name) {
    std::string s = name;
    for (char& ch : s)
        if (ch == ' ') ch = '_';
    return s;
}

TEST(OJpegCodec, EveryFormDecodesAsLibjpegDoes) {
    if (!TIFFIsCODECConfigured(COMPRESSION_OJPEG)) GTEST_SKIP() << "old-style JPEG not configured";
    for (const Made& m : AllFiles()) {
        SCOPED_TRACE(m.name);
        const bool subsampled =
            m.c->shape.components == 3 && (m.c->shape.h != 1 || m.c->shape.v != 1);
        MemFile f;
        f.bytes = m.file;
        ReportCapture cap;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(cap.Warnings(), std::vector<std::string>{}); // every tag is known
        EXPECT_EQ(ReadStrips(tif), m.raw);
        EXPECT_EQ(ReadStrips(tif, true), m.raw);
        if (!subsampled) {
            EXPECT_EQ(ReadRows(tif), m.raw);
        }
        ASSERT_EQ(TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
        EXPECT_EQ(ReadStrips(tif), m.rgb);
        EXPECT_EQ(ReadRows(tif), m.rgb);
        ASSERT_EQ(TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RAW), 1);
        EXPECT_EQ(ReadRgba(tif), AsRgba(m.rgb, m.c->shape.components));
        // The RGBA reads put the colour mode back.
        int mode = -1;
        ASSERT_EQ(TIFFGetField(tif, TIFF_JPEGCOLORMODE, &mode), 1);
        EXPECT_EQ(mode, JPEGCOLORMODE_RAW);
        EXPECT_EQ(ReadStrips(tif), m.raw);
        EXPECT_EQ(cap.Errors(), std::vector<std::string>{});
        TIFFCloseFile(tif);
    }
}

TEST(OJpegCodec, TagsReadBack) {
    const Case& c = kCases[3];
    const auto streams = StripStreams(c);
    MemFile f;
    f.bytes = FormB(c, streams);
    ReportCapture cap;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    uint16_t proc = 0, restart = 0;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGPROC, &proc), 1);
    EXPECT_EQ(proc, JPEGPROC_BASELINE);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGRESTARTINTERVAL, &restart), 1);
    EXPECT_EQ(restart, 3);
    for (uint32_t tag : {TIFFTAG_JPEGQTABLES, TIFFTAG_JPEGDCTABLES, TIFFTAG_JPEGACTABLES}) {
        uint32_t n = 0;
        const uint32_t* offs = nullptr;
        ASSERT_EQ(TIFFGetField(tif, tag, &n, &offs), 1) << tag;
        ASSERT_EQ(n, 3u);
        for (uint32_t k = 0; k < n; k++) {
            EXPECT_GT(offs[k], 0u);
            EXPECT_LT(offs[k], f.bytes.size());
        }
    }
    uint32_t v = 0;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_JPEGIFOFFSET, &v), 0); // not in this file
    TIFFCloseFile(tif);

    const std::vector<uint8_t> whole = Encode(c.shape, 0, c.shape.height, 0);
    f.bytes = FormA(c, whole, true);
    tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    uint32_t off = 0, len = 0;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGIFOFFSET, &off), 1);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGIFBYTECOUNT, &len), 1);
    EXPECT_EQ(len, whole.size());
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), f.bytes.begin() + off));
    TIFFCloseFile(tif);
    EXPECT_EQ(cap.reports().size(), 0u);
}

// A page opened for update keeps its old-style JPEG tags when its directory
// is written again, and still decodes.
TEST(OJpegCodec, RewrittenDirectoryKeepsItsTags) {
    const Case& c = kCases[3];
    const auto streams = StripStreams(c);
    MemFile f;
    f.bytes = FormB(c, streams);
    ReportCapture cap;
    TIFFHandle* tif = MemOpen(&f, "r+");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "rewritten"), 1);
    TIFFCloseFile(tif);
    tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    char* text = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text), 1);
    EXPECT_STREQ(text, "rewritten");
    uint16_t restart = 0;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGRESTARTINTERVAL, &restart), 1);
    EXPECT_EQ(restart, 3);
    uint32_t n = 0;
    const uint32_t* offs = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGACTABLES, &n, &offs), 1);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(ReadStrips(tif), Expected(c, streams, false));
    TIFFCloseFile(tif);
    EXPECT_EQ(cap.reports().size(), 0u);
}

// The colour mode changed between two rows of one strip: form A goes on
// from the interchange stream; a form-B strip says it must be read from its
// start, and is when its row is asked for again.
TEST(OJpegCodec, ColourModeChangedInsideAStrip) {
    const Case& c = kCases[5]; // YCbCr 1x1: rows of the same size in both modes
    const auto streams = StripStreams(c);
    const std::vector<uint8_t> whole = Encode(c.shape, 0, c.shape.height, c.restart);
    for (bool form_a : {true, false}) {
        SCOPED_TRACE(form_a ? "A" : "B");
        MemFile f;
        f.bytes = form_a ? FormA(c, whole, true) : FormB(c, streams);
        const std::vector<uint8_t> rgb =
            form_a ? Expected(c, {whole}, true) : Expected(c, streams, true);
        const size_t line = size_t(c.shape.width) * 3;
        ReportCapture cap;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint8_t> row(line);
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
        if (!form_a) {
            EXPECT_EQ(TIFFReadScanline(tif, row.data(), 1, 0), -1);
            EXPECT_EQ(cap.Errors(), std::vector<std::string>{"mem.tif: Old-style JPEG strip 0 "
                                                             "cannot be continued; read it from "
                                                             "its start"});
        }
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), 1, 0), 1);
        EXPECT_TRUE(std::equal(row.begin(), row.end(), rgb.begin() + long(line)));
        TIFFCloseFile(tif);
    }
}

// Form A's stream decides the sampling when the directory leaves
// YCbCrSubsampling at its default (2,2) or says something else.
TEST(OJpegCodec, StreamSamplingWins) {
    const Case c{"2x1", {27, 20, 3, 2, 1}, 20, 0};
    const std::vector<uint8_t> whole = Encode(c.shape, 0, c.shape.height, 0);
    for (bool stated : {false, true}) {
        SCOPED_TRACE(stated);
        SortedBuilder b;
        const uint64_t off = b.Data(whole);
        b.Long(256, {27}).Long(257, {20}).Short(258, {8, 8, 8}).Short(259, {6}).Short(262, {6});
        b.Short(277, {3}).Long(278, {20}).Long(273, {off}).Long(279, {whole.size()});
        b.Long(513, {off});
        if (stated) b.Short(530, {1, 1});
        MemFile f;
        f.bytes = b.Build();
        ReportCapture cap;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(cap.Warnings(),
                  stated ? std::vector<std::string>{"mem.tif: YCbCrSubsampling 1,1 replaced by "
                                                    "the JPEG stream's sampling factors 2,1"}
                         : std::vector<std::string>{});
        uint16_t h = 0, v = 0;
        ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v), 1);
        EXPECT_EQ(h, 2);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(ReadStrips(tif), Expected(c, {whole}, false));
        TIFFCloseFile(tif);
    }
}

// A stream with a colour profile of `bytes` bytes right after its SOI, in
// APP2 segments of at most 64 KiB as profiles are carried.
std::vector<uint8_t> WithProfile(const std::vector<uint8_t>& s, size_t bytes) {
    constexpr size_t kChunk = 65519; // the most one segment holds behind its header
    const size_t chunks = (bytes + kChunk - 1) / kChunk;
    std::vector<uint8_t> out(s.begin(), s.begin() + 2);
    for (size_t k = 0; k < chunks; k++) {
        const size_t n = std::min(kChunk, bytes - k * kChunk);
        const size_t len = 2 + 12 + 2 + n;
        out.insert(out.end(), {0xFF, 0xE2, uint8_t(len >> 8), uint8_t(len)});
        const char id[] = "ICC_PROFILE"; // with its NUL
        out.insert(out.end(), id, id + sizeof id);
        out.insert(out.end(), {uint8_t(k + 1), uint8_t(chunks)});
        for (size_t i = 0; i < n; i++) out.push_back(uint8_t(i * 31 + k));
    }
    out.insert(out.end(), s.begin() + 2, s.end());
    return out;
}

// Form A's frame header behind a 100 KB colour profile still decides the
// sampling of a page that leaves YCbCrSubsampling at its default: the page
// decodes to the same pixels as without the profile, and tessera-info
// --check passes it.
TEST(OJpegCodec, StreamSamplingBehindALargeProfile) {
    struct Sampling {
        int h, v;
    };
    ScratchDir dir("ojpeg-profile");
    for (const Sampling sampling : {Sampling{1, 1}, Sampling{2, 1}})
        for (size_t profile : {size_t(0), size_t(100000)})
            for (bool with_length : {true, false}) {
                SCOPED_TRACE(testing::Message() << sampling.h << "x" << sampling.v << " profile "
                                                << profile << (with_length ? " length" : ""));
                const Case c{"page", {27, 20, 3, sampling.h, sampling.v}, 20, 0};
                const std::vector<uint8_t> plain = Encode(c.shape, 0, c.shape.height, 0);
                const std::vector<uint8_t> stream = WithProfile(plain, profile);
                SortedBuilder b;
                const uint64_t off = b.Data(stream);
                b.Long(256, {27}).Long(257, {20}).Short(258, {8, 8, 8}).Short(259, {6});
                b.Short(262, {6}).Short(277, {3}).Long(278, {20}).Long(273, {off});
                b.Long(279, {stream.size()}).Long(513, {off});
                if (with_length) b.Long(514, {stream.size()});
                MemFile f;
                f.bytes = b.Build();
                ReportCapture cap;
                TIFFHandle* tif = MemOpen(&f, "r");
                ASSERT_NE(tif, nullptr);
                uint16_t h = 0, v = 0;
                ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v), 1);
                EXPECT_EQ(h, sampling.h);
                EXPECT_EQ(v, sampling.v);
                EXPECT_EQ(ReadStrips(tif), Expected(c, {plain}, false));
                EXPECT_EQ(ReadRgba(tif), AsRgba(Expected(c, {plain}, true), 3));
                EXPECT_EQ(cap.reports().size(), 0u);
                TIFFCloseFile(tif);
                const std::string path = dir.file("page.tif");
                WriteBytes(path, f.bytes);
                const ProgramResult r = RunProgram(TESSERA_INFO_BINARY, {"--check", path});
                EXPECT_EQ(r.status, 0) << r.err;
            }
}

// Form B tiles: a 45x35 YCbCr 2x2 page in 16x16 tiles, each tile coded as
// its own stream of the whole tile (the picture's last row and column
// repeated past its edges), and the page's RGBA pixels as libjpeg decodes
// the tiles.
struct TiledPage {
    std::vector<uint8_t> file;
    std::vector<std::vector<uint8_t>> streams;
    std::vector<uint8_t> rgba;
};
constexpr uint32_t kTilesAcross = 3, kTilesDown = 3;

TiledPage MakeTiledPage() {
    const Shape page{45, 35, 3, 2, 2};
    const Shape tile{16, 16, 3, 2, 2};
    const std::vector<uint8_t> px = Picture(page);
    TiledPage out;
    out.rgba.assign(size_t(45) * 35 * 4, 0);
    for (uint32_t ty = 0; ty < kTilesDown; ty++)
        for (uint32_t tx = 0; tx < kTilesAcross; tx++) {
            std::vector<uint8_t> t(16 * 16 * 3);
            for (uint32_t y = 0; y < 16; y++)
                for (uint32_t x = 0; x < 16; x++)
                    for (int c = 0; c < 3; c++) {
                        const uint32_t sx = std::min(tx * 16 + x, page.width - 1);
                        const uint32_t sy = std::min(ty * 16 + y, page.height - 1);
                        t[(y * 16 + x) * 3 + c] = px[(sy * page.width + sx) * 3 + c];
                    }
            out.streams.push_back(EncodeSamples(t, tile, 0, 16, 0));
            const JpegImage rgb = LibjpegDecode({}, out.streams.back(), true);
            for (uint32_t y = 0; y < 16; y++)
                for (uint32_t x = 0; x < 16; x++) {
                    const uint32_t px_x = tx * 16 + x, px_y = ty * 16 + y;
                    if (px_x >= 45 || px_y >= 35) continue;
                    for (int c = 0; c < 3; c++)
                        out.rgba[(px_y * 45 + px_x) * 4 + c] = rgb.pixels[(y * 16 + x) * 3 + c];
                    out.rgba[(px_y * 45 + px_x) * 4 + 3] = 255;
                }
        }
    SortedBuilder b;
    const Parts first = Split(out.streams[0]);
    std::vector<uint64_t> q, dc, ac, offs, counts;
    for (int k = 0; k < 3; k++) {
        q.push_back(b.Data(first.q[k]));
        dc.push_back(b.Data(first.dc[k]));
        ac.push_back(b.Data(first.ac[k]));
    }
    for (const auto& st : out.streams) {
        const Parts p = Split(st);
        offs.push_back(b.Data(p.entropy));
        counts.push_back(p.entropy.size());
    }
    b.Long(256, {45}).Long(257, {35}).Short(258, {8, 8, 8}).Short(259, {6}).Short(262, {6});
    b.Short(277, {3}).Long(322, {16}).Long(323, {16}).Long(324, offs).Long(325, counts);
    b.Short(512, {1}).Long(519, q).Long(520, dc).Long(521, ac).Short(530, {2, 2});
    out.file = b.Build();
    return out;
}

TEST(OJpegCodec, TilesDecodeAsLibjpegDoes) {
    const TiledPage page = MakeTiledPage();
    MemFile f;
    f.bytes = page.file;
    ReportCapture cap;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    for (int rgb = 0; rgb < 2; rgb++) {
        SCOPED_TRACE(rgb ? "RGB" : "raw");
        if (rgb) {
            ASSERT_EQ(TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
        }
        for (uint32_t t = 0; t < kTilesAcross * kTilesDown; t++) {
            const std::vector<uint8_t>& st = page.streams[t];
            const JpegImage want = rgb ? LibjpegDecode({}, st, true) : LibjpegDecodeClumps({}, st);
            std::vector<uint8_t> got(size_t(TIFFTileSize(tif)));
            ASSERT_EQ(TIFFReadEncodedTile(tif, t, got.data(), -1), tmsize_t(got.size()));
            EXPECT_EQ(got, want.pixels) << "tile " << t;
        }
    }
    ASSERT_EQ(TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RAW), 1);
    EXPECT_EQ(ReadRgba(tif), page.rgba);
    EXPECT_EQ(cap.reports().size(), 0u);
    TIFFCloseFile(tif);
}

// ----------------------------------------------------------------------
// The JDK's reader
// ----------------------------------------------------------------------

// The JDK's TIFF reader decodes old-style JPEG in both forms; its RGBA
// pixels (tests/jdk/RgbaCheck.java) must be the library's.  Measured: they
// are identical (both decode through the same JPEG decoding and the same
// YCbCr conversion), so no tolerance is allowed.
TEST(OJpegCodec, JdkReadsTheSamePixels) {
    if (!HaveJdk()) GTEST_SKIP() << "no JDK on this machine";
    const std::string classes = JdkClassDir("RgbaCheck");
    ASSERT_FALSE(classes.empty());
    ScratchDir dir("ojpeg-jdk");
    // The JDK reads form A only when the page is one strip, and no BigTIFF.
    std::vector<Made> files;
    for (Made& m : AllFiles())
        if (m.name.find("BigTIFF") == std::string::npos &&
            (m.name.find(" B") != std::string::npos || Strips(*m.c) == 1))
            files.push_back(std::move(m));
    std::vector<std::string> args = {"-cp", classes, "RgbaCheck", "read"};
    for (const Made& m : files) {
        const std::string path = dir.file(Safe(m.name) + ".tif");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(m.file.data()), std::streamsize(m.file.size()));
        args.push_back(path);
    }
    const TiledPage tiled = MakeTiledPage();
    const std::string tiled_path = dir.file("tiles.tif");
    std::ofstream(tiled_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(tiled.file.data()),
               std::streamsize(tiled.file.size()));
    args.push_back(tiled_path);
    const ProgramResult r = RunProgram("java", args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The JDK's RGBA file of `path` against the library's pixels.
    auto check = [&](const std::string& path, uint32_t width, uint32_t height,
                     const std::vector<uint8_t>& ours) {
        const std::vector<uint8_t> b = ReadFileBytes(path + ".jdk.rgba");
        ASSERT_GE(b.size(), 8u) << r.out;
        const uint32_t w = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        const uint32_t h = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
        const std::vector<uint8_t> jdk(b.begin() + 8, b.end());
        ASSERT_EQ(jdk.size(), ours.size());
        int worst = 0;
        for (size_t i = 0; i < jdk.size(); i++) worst = std::max(worst, std::abs(jdk[i] - ours[i]));
        EXPECT_EQ(worst, 0);
    };
    for (const Made& m : files) {
        SCOPED_TRACE(m.name);
        check(dir.file(Safe(m.name) + ".tif"), m.c->shape.width, m.c->shape.height,
              AsRgba(m.rgb, m.c->shape.components));
    }
    SCOPED_TRACE("tiles");
    check(tiled_path, 45, 35, tiled.rgba);
}

// ----------------------------------------------------------------------
// Hostile files
// ----------------------------------------------------------------------

// A form-A file of stream `s` with the directory of case c (length given).
std::vector<uint8_t> WithStream(const Case& c, const std::vector<uint8_t>& s) {
    return FormA(c, s, true);
}

// The one-strip YCbCr case's stream, with byte k set to value.
std::vector<uint8_t> Patched(std::vector<uint8_t> s, size_t k, uint8_t value) {
    s[k] = value;
    return s;
}

// Offset of the frame header's marker byte (0xC0) in a stream.
size_t FrameMarker(const std::vector<uint8_t>& s) {
    size_t pos = 2;
    while (s[pos + 1] != 0xC0) pos += 2 + (size_t(s[pos + 2]) << 8 | s[pos + 3]);
    return pos + 1;
}

// The Huffman tables of a form-B file.
void Huff(SortedBuilder& b, const Parts& p) {
    std::vector<uint64_t> dc, ac;
    for (int k = 0; k < 3; k++) dc.push_back(b.Data(p.dc[k])), ac.push_back(b.Data(p.ac[k]));
    b.Long(520, dc).Long(521, ac);
}

// A form-B file whose third quantisation table lies at `third`.
std::vector<uint8_t> ThirdTableAt(const Case& c, const std::vector<uint8_t>& stream,
                                  uint64_t third) {
    SortedBuilder b;
    const Parts p = Split(stream);
    const uint64_t q0 = b.Data(p.q[0]), q1 = b.Data(p.q[1]);
    Huff(b, p);
    const uint64_t data = b.Data(p.entropy);
    Common(b, c);
    b.Long(273, {data}).Long(279, {p.entropy.size()}).Long(519, {q0, q1, third});
    return b.Build();
}

struct Hostile {
    const char* name;
    std::function<std::vector<uint8_t>()> build;
    bool rgb;                                  // read in RGB mode
    bool reads;                                // strip 0 decodes (with warnings)
    std::vector<std::string> errors, warnings; // "{size}": the file's size
};

// "{size}" and "{size-20}" become the file's size and 20 less.
std::string Fill(std::string s, size_t size) {
    for (const auto& [key, value] : {std::pair<std::string, size_t>{"{size}", size},
                                     std::pair<std::string, size_t>{"{size-20}", size - 20}}) {
        const size_t k = s.find(key);
        if (k != std::string::npos) s.replace(k, key.size(), std::to_string(value));
    }
    return s;
}

std::vector<Hostile> Hostiles() {
    static const Case one = kCases[2]; // YCbCr 2x2, 45x35, one strip
    static const Case gray = kCases[0];
    static const std::vector<uint8_t> stream = Encode(one.shape, 0, one.shape.height, 0);
    static const std::vector<std::vector<uint8_t>> streams = StripStreams(one);
    std::vector<Hostile> h;
    // Form B with entries changed by `edit` after the common ones.
    auto form_b =
        [](std::function<void(SortedBuilder&, const Parts&, std::vector<uint64_t>*)> edit) {
            return [edit] {
                SortedBuilder b;
                const Parts p = Split(streams[0]);
                std::vector<uint64_t> offs(3);
                for (int k = 0; k < 3; k++) offs[k] = b.Data(p.q[k]);
                const uint64_t data = b.Data(p.entropy);
                Common(b, one);
                b.Long(273, {data}).Long(279, {p.entropy.size()});
                edit(b, p, &offs);
                return b.Build();
            };
        };
    h.push_back({"lossless process",
                 form_b([](SortedBuilder& b, const Parts& p, std::vector<uint64_t>* q) {
                     Huff(b, p);
                     b.Long(519, *q).Short(512, {14});
                 }),
                 false,
                 false,
                 {"mem.tif: Old-style JPEG lossless process (JPEGProc 14) is not supported"},
                 {}});
    h.push_back({"unknown process",
                 form_b([](SortedBuilder& b, const Parts& p, std::vector<uint64_t>* q) {
                     Huff(b, p);
                     b.Long(519, *q).Short(512, {3});
                 }),
                 false,
                 false,
                 {"mem.tif: Old-style JPEG process 3 is unknown (JPEGProc 1 is baseline)"},
                 {}});
    h.push_back({"no DC tables",
                 form_b([](SortedBuilder& b, const Parts& p, std::vector<uint64_t>* q) {
                     std::vector<uint64_t> ac;
                     for (int k = 0; k < 3; k++) ac.push_back(b.Data(p.ac[k]));
                     b.Long(519, *q).Long(521, ac);
                 }),
                 false,
                 false,
                 {"mem.tif: Old-style JPEG data without JPEGInterchangeFormat needs JPEGDCTables"},
                 {}});
    h.push_back({"one quantisation table for three components",
                 form_b([](SortedBuilder& b, const Parts& p, std::vector<uint64_t>* q) {
                     Huff(b, p);
                     b.Long(519, {(*q)[0]});
                 }),
                 false,
                 false,
                 {"mem.tif: JPEGQTables has 1 entries; SamplesPerPixel is 3"},
                 {}});
    h.push_back({"quantisation table beyond the file",
                 form_b([](SortedBuilder& b, const Parts& p, std::vector<uint64_t>* q) {
                     Huff(b, p);
                     (*q)[1] = 1000000;
                     b.Long(519, *q);
                 }),
                 false,
                 false,
                 {"mem.tif: JPEGQTables offset 1000000 of component 1 lies outside the file "
                  "({size} bytes)"},
                 {}});
    h.push_back({"quantisation table cut short",
                 [] {
                     // The table starts 20 bytes before the end of the file
                     // (the size does not depend on the offset's value).
                     const size_t size = ThirdTableAt(one, streams[0], 8).size();
                     return ThirdTableAt(one, streams[0], size - 20);
                 },
                 false,
                 false,
                 {"mem.tif: JPEGQTables table of component 2 at offset {size-20} is cut short by "
                  "the end of the file"},
                 {}});
    h.push_back({"Huffman table of too many codes",
                 form_b([](SortedBuilder& b, const Parts& p, std::vector<uint64_t>* q) {
                     std::vector<uint8_t> bad(16 + 300, 0);
                     for (int k = 0; k < 16; k++) bad[k] = 20; // 320 codes
                     const uint64_t t = b.Data(bad);
                     std::vector<uint64_t> ac;
                     for (int k = 0; k < 3; k++) ac.push_back(b.Data(p.ac[k]));
                     b.Long(519, *q).Long(520, {t, t, t}).Long(521, ac);
                 }),
                 false,
                 false,
                 {"mem.tif: JPEGDCTables table of component 0 counts 320 codes; at most 256 exist"},
                 {}});
    h.push_back({"strip data cut short",
                 [] {
                     SortedBuilder b;
                     const Parts p = Split(streams[0]);
                     std::vector<uint64_t> q, dc, ac;
                     for (int k = 0; k < 3; k++) {
                         q.push_back(b.Data(p.q[k]));
                         dc.push_back(b.Data(p.dc[k]));
                         ac.push_back(b.Data(p.ac[k]));
                     }
                     const uint64_t data = b.Data(p.entropy);
                     Common(b, one);
                     b.Long(273, {data}).Long(279, {p.entropy.size() / 3});
                     b.Long(519, q).Long(520, dc).Long(521, ac);
                     return b.Build();
                 },
                 false,
                 true,
                 {},
                 {"mem.tif: Old-style JPEG data: Corrupt JPEG data: premature end of data "
                  "segment"}});
    h.push_back({"interchange format beyond the file",
                 [] {
                     SortedBuilder b;
                     const uint64_t off = b.Data(stream);
                     Common(b, one);
                     b.Long(273, {off}).Long(279, {stream.size()}).Long(513, {99999});
                     return b.Build();
                 },
                 false,
                 false,
                 {"mem.tif: JPEGInterchangeFormat offset 99999 lies beyond the end of the file "
                  "({size} bytes)"},
                 {}});
    h.push_back({"interchange stream without SOI",
                 [] { return WithStream(one, Patched(stream, 1, 0x00)); },
                 false,
                 false,
                 {"mem.tif: Old-style JPEG stream at offset 8 does not start with an SOI marker"},
                 {}});
    h.push_back(
        {"interchange stream cut inside its tables",
         [] { return WithStream(one, std::vector<uint8_t>(stream.begin(), stream.begin() + 40)); },
         false,
         false,
         {"mem.tif: Old-style JPEG stream at offset 8 ends inside a marker segment"},
         {}});
    h.push_back({"interchange stream cut inside its data",
                 [] {
                     return WithStream(
                         one, std::vector<uint8_t>(stream.begin(),
                                                   stream.begin() + long(stream.size() * 2 / 3)));
                 },
                 true,
                 true,
                 {},
                 {"mem.tif: Old-style JPEG data: Premature end of JPEG file"}});
    for (const auto& [marker, kind] :
         std::vector<std::pair<uint8_t, std::string>>{{0xC2, "progressive"},
                                                      {0xC3, "lossless"},
                                                      {0xC5, "hierarchical"},
                                                      {0xC9, "arithmetic-coded"}}) {
        char text[200];
        snprintf(text, sizeof text,
                 "mem.tif: Old-style JPEG stream has a %s frame (marker 0x%02X); only sequential "
                 "Huffman-coded frames are supported",
                 kind.c_str(), marker);
        h.push_back({"frame kind",
                     [marker = marker] {
                         return WithStream(one, Patched(stream, FrameMarker(stream), marker));
                     },
                     false,
                     false,
                     {text},
                     {}});
    }
    h.push_back({"gray stream for a YCbCr directory",
                 [] {
                     const std::vector<uint8_t> g = Encode({45, 35, 1, 1, 1}, 0, 35, 0);
                     return WithStream(one, g);
                 },
                 false,
                 false,
                 {"mem.tif: Old-style JPEG stream has 1 components; SamplesPerPixel is 3"},
                 {}});
    h.push_back({"frame smaller than the image",
                 [] {
                     Case tall = one;
                     tall.shape.height = 70;
                     tall.rps = 70;
                     return WithStream(tall, stream);
                 },
                 false,
                 false,
                 {"mem.tif: Old-style JPEG stream's frame of 45x35 does not match the image's "
                  "45x70"},
                 {}});
    h.push_back({"huge frame claimed by a small stream",
                 [] {
                     const size_t k = FrameMarker(stream);
                     std::vector<uint8_t> s = Patched(Patched(stream, k + 4, 0xEA), k + 5, 0x60);
                     return WithStream(one, s);
                 },
                 false,
                 false,
                 {"mem.tif: Old-style JPEG stream's frame of 45x60000 does not match the image's "
                  "45x35"},
                 {}});
    h.push_back({"gray page in separate planes of two samples",
                 [] {
                     SortedBuilder b;
                     const std::vector<uint8_t> g = Encode(gray.shape, 0, gray.shape.height, 0);
                     const uint64_t off = b.Data(g);
                     b.Long(256, {37}).Long(257, {29}).Short(258, {8, 8}).Short(259, {6});
                     b.Short(262, {1}).Short(277, {2}).Short(284, {2}).Long(278, {29});
                     b.Long(273, {off, off}).Long(279, {g.size(), g.size()}).Long(513, {off});
                     return b.Build();
                 },
                 false,
                 false,
                 {"mem.tif: Old-style JPEG data in separate planes is not supported"},
                 {}});
    return h;
}

TEST(OJpegCodec, HostileFilesAreRefusedWithTheirMessages) {
    for (const Hostile& c : Hostiles()) {
        SCOPED_TRACE(c.name);
        MemFile f;
        f.bytes = c.build();
        const size_t size = f.bytes.size();
        ReportCapture cap;
        TIFFHandle* tif = MemOpen(&f, "r");
        ASSERT_NE(tif, nullptr) << (cap.Errors().empty() ? "" : cap.Errors()[0]);
        if (c.rgb) {
            ASSERT_EQ(TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
        }
        std::vector<uint8_t> buf(size_t(TIFFStripSize(tif)));
        const tmsize_t got = TIFFReadEncodedStrip(tif, 0, buf.data(), -1);
        EXPECT_EQ(got > 0, c.reads);
        std::vector<std::string> errors, warnings;
        for (const auto& e : c.errors) errors.push_back(Fill(e, size));
        for (const auto& w : c.warnings) warnings.push_back(Fill(w, size));
        EXPECT_EQ(cap.Errors(), errors);
        EXPECT_EQ(cap.Warnings(), warnings);
        TIFFCloseFile(tif);
    }
}

// A directory and a stream that agree on a huge frame the file cannot hold:
// libjpeg makes up rows from nothing, and the codec stops it early.
TEST(OJpegCodec, HugeFrameInATinyFileIsBounded) {
    const Case c{"huge", {45, 35, 3, 2, 2}, 35, 0};
    std::vector<uint8_t> s = Encode(c.shape, 0, c.shape.height, 0);
    const size_t k = FrameMarker(s);
    s[k + 4] = 0xEA; // height 60000
    s[k + 5] = 0x60;
    s[k + 6] = 0xEA; // width 60000
    s[k + 7] = 0x60;
    Case huge = c;
    huge.shape.width = huge.shape.height = 60000;
    huge.rps = 16;
    MemFile f;
    f.bytes = FormA(huge, s, true);
    ReportCapture cap;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr) << (cap.Errors().empty() ? "" : cap.Errors()[0]);
    ASSERT_EQ(TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
    uint32_t y = 0;
    while (y < 1000 && TIFFReadScanline(tif, row.data(), y, 0) == 1) y++;
    EXPECT_LT(y, 1000u);
    EXPECT_EQ(cap.Errors(), std::vector<std::string>{
                                "mem.tif: Old-style JPEG data ended early; refusing to make up "
                                "more than 4194304 samples from nothing"});
    EXPECT_EQ(cap.Warnings(), std::vector<std::string>{"mem.tif: Old-style JPEG data: Corrupt "
                                                       "JPEG data: premature end of data segment"});
    TIFFCloseFile(tif);
}

// ----------------------------------------------------------------------
// Strips without byte counts
// ----------------------------------------------------------------------

// A form-B gray page, 8 pixels wide, of n one-row strips (every strip the
// same entropy-coded data), the strips stored back to front so each one's
// data ends where the strip before it starts; with or without
// StripByteCounts.
std::vector<uint8_t> ManyStrips(uint32_t n, bool counts) {
    const Shape row{8, 1, 1, 1, 1};
    const Parts p = Split(Encode(row, 0, 1, 0));
    SortedBuilder b;
    const uint64_t q = b.Data(p.q[0]), dc = b.Data(p.dc[0]), ac = b.Data(p.ac[0]);
    std::vector<uint64_t> offs(n), sizes(n, p.entropy.size());
    for (uint32_t k = n; k-- > 0;) offs[k] = b.Data(p.entropy);
    b.Long(256, {8}).Long(257, {n}).Short(258, {8}).Short(259, {6}).Short(262, {1});
    b.Short(277, {1}).Long(278, {1}).Long(273, offs);
    if (counts) b.Long(279, sizes);
    b.Short(512, {1}).Long(519, {q}).Long(520, {dc}).Long(521, {ac});
    return b.Build();
}

// CPU time of this thread, in seconds: what other work on the machine does
// not add to.
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Each strip's end, when it has no byte count, is the next strip's start in
// the file: found from one index of the page, not by a scan of every
// offset per strip.  40,000 strips read in at most 3 times what they take
// with byte counts (the best of three tries each, in CPU time), and to the
// same pixels; a scan of every offset per strip made it about twenty
// times as much.
TEST(OJpegCodec, StripsWithoutByteCountsReadInLinearTime) {
    constexpr uint32_t kStrips = 40000;
    std::vector<uint8_t> pixels[2];
    double best[2] = {1e9, 1e9};
    for (int round = 0; round < 3; round++)
        for (int counts = 0; counts < 2; counts++) {
            SCOPED_TRACE(counts ? "with byte counts" : "without byte counts");
            MemFile f;
            f.bytes = ManyStrips(kStrips, counts != 0);
            ReportCapture cap;
            TIFFHandle* tif = MemOpen(&f, "r");
            ASSERT_NE(tif, nullptr);
            const double t0 = ThreadSeconds();
            pixels[counts] = ReadStrips(tif);
            best[counts] = std::min(best[counts], ThreadSeconds() - t0);
            TIFFCloseFile(tif);
            EXPECT_EQ(cap.reports().size(), 0u);
        }
    ASSERT_EQ(pixels[1].size(), size_t(kStrips) * 8);
    EXPECT_EQ(pixels[0], pixels[1]);
    EXPECT_LE(best[0], 3 * best[1]) << "with counts " << best[1] << " s";
}

} // namespace
