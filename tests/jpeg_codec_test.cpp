// The JPEG codec's writing side, driven through the public API on in-memory
// files. The files are parsed with the independent test parser and every
// strip or tile is decoded with libjpeg itself (tables stream first, then the
// abbreviated strip), so the checks see exactly what a reader would.
#include <gtest/gtest.h>

#include <setjmp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "mem_file.h"
#include "report_capture.h"
#include "tessera.h"
#include "tif_internal.h"
#include "tiff_inspect.h"

using testsupport::MemFile;
using testsupport::MemOpen;
using testsupport::ParseTiff;
using testsupport::ReportCapture;
using testsupport::StripBytes;
using testsupport::TiffFile;
using testsupport::TiffIfd;

namespace {

// ------------------------------------------------------------------------
// Test pictures
// ------------------------------------------------------------------------

// A smooth, photograph-like RGB picture with a few hard edges.
std::vector<uint8_t> PhotoRGB(uint32_t w, uint32_t h) {
    // Pixels are stored row after row as interleaved R, G, B bytes. The size is computed in size_t
    // so that a large page such as 1600x1808 cannot overflow 32-bit arithmetic.
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // The three waves stay inside 0..255 without clamping: red spans 38..218, green
            // 48..208 and blue 60..180. lround then gives exact bytes.
            double r = 128 + 90 * std::sin(x * 0.09 + y * 0.03);
            double g = 128 + 80 * std::cos(y * 0.07 - x * 0.02);
            double b = 120 + 60 * std::sin((x + y) * 0.05);
            // The flat patch lies strictly inside the open box x in (w/3, w/2), y in (h/4, h/2),
            // which puts hard edges inside strips. For w=100, h=70 that is x 34..49, y 18..34. A
            // one-row picture (h=1) gets no patch, because y > 0 && y < 0 never holds.
            if (x > w / 3 && x < w / 2 && y > h / 4 && y < h / 2) { // a flat dark object
                r = 40;
                g = 45;
                b = 60;
            }
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<uint8_t>(std::lround(r));
            p[1] = static_cast<uint8_t>(std::lround(g));
            p[2] = static_cast<uint8_t>(std::lround(b));
        }
    return px;
}

// One channel of the picture, for grey and separate-plane pages.
std::vector<uint8_t> Channel(const std::vector<uint8_t>& rgb, int c) {
    // Output has one byte per pixel. c is 0, 1 or 2 for red, green or blue, so rgb must hold a
    // whole number of triples.
    std::vector<uint8_t> out(rgb.size() / 3);
    for (size_t i = 0; i < out.size(); i++) out[i] = rgb[i * 3 + c];
    return out;
}

// Returns 0 for mismatched or empty inputs, so any EXPECT_GE against a reference fails when a
// decode came back empty. Returns 99 for identical inputs. Otherwise the result is
// 10*log10(255^2/MSE); for example MSE 65.025 gives 10*log10(1000) = 30 dB.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); i++) {
        double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / a.size()));
}

// ------------------------------------------------------------------------
// libjpeg decoding in the test (the reference reader of the strips)
// ------------------------------------------------------------------------

struct TestJpegError {
    // pub must stay the first member: libjpeg only holds a jpeg_error_mgr pointer, and
    // TestErrorExit casts that pointer back to the whole struct to reach jump and message.
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default exit. It formats the pending error into the struct's buffer, then
// longjmps back to the setjmp in DecodeJpegC or ReferenceC, which turn the error into a false
// return.
void TestErrorExit(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<TestJpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    longjmp(e->jump, 1);
}
// Drops libjpeg's warnings and trace output so that test logs stay clean.
void TestQuiet(j_common_ptr) {}

// h0 and v0 record the sampling factors that component 0 was coded with. Tests check them, for
// example 2,2 for the default YCbCr page.
struct JpegInfo {
    int width = 0, height = 0, components = 0;
    int h0 = 0, v0 = 0; // sampling factors of component 0
};

// Plain C style: nothing with a destructor lives in this frame, so the jump
// out of libjpeg is well defined. Decodes `data` (after reading `tables`
// when given) into `out` as `out_cs`. Returns false with `error` set.
bool DecodeJpegC(const uint8_t* tables, size_t tables_len, const uint8_t* data, size_t len,
                 J_COLOR_SPACE stream_cs, J_COLOR_SPACE out_cs, std::vector<uint8_t>* out,
                 JpegInfo* info, char* error) {
    // The error manager is installed before jpeg_create_decompress so that even creation errors
    // come back through TestErrorExit.
    jpeg_decompress_struct cinfo;
    TestJpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = TestErrorExit;
    err.pub.output_message = TestQuiet;
    err.message[0] = 0;
    // setjmp returns 0 on the first pass. It returns non-zero only when TestErrorExit jumps back,
    // and then the message is copied out and the decompressor is released.
    if (setjmp(err.jump)) {
        std::snprintf(error, JMSG_LENGTH_MAX, "%s", err.message);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // The tables stream is read with require_image FALSE. A correct JPEGTables value yields
    // JPEG_HEADER_TABLES_ONLY and leaves its quantisation and Huffman tables loaded in cinfo for
    // the strip that follows.
    if (tables != nullptr) {
        jpeg_mem_src(&cinfo, const_cast<uint8_t*>(tables), static_cast<unsigned long>(tables_len));
        if (jpeg_read_header(&cinfo, FALSE) != JPEG_HEADER_TABLES_ONLY) {
            std::snprintf(error, JMSG_LENGTH_MAX, "tables stream is not tables-only");
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
    }
    // The strip is read through the same cinfo, so an abbreviated strip without DQT or DHT uses
    // the tables loaded above. Without them libjpeg raises an error and this returns false, which
    // the default-page test relies on.
    jpeg_mem_src(&cinfo, const_cast<uint8_t*>(data), static_cast<unsigned long>(len));
    jpeg_read_header(&cinfo, TRUE);
    // The strips carry no JFIF or Adobe marker for libjpeg to infer a colour space from, so the
    // caller names the stream's colour space and the wanted output.
    cinfo.jpeg_color_space = stream_cs;
    cinfo.out_color_space = out_cs;
    // Sampling factors are taken after the header and before decompression starts, while comp_info
    // reflects the frame header.
    info->h0 = cinfo.comp_info[0].h_samp_factor;
    info->v0 = cinfo.comp_info[0].v_samp_factor;
    jpeg_start_decompress(&cinfo);
    info->width = static_cast<int>(cinfo.output_width);
    info->height = static_cast<int>(cinfo.output_height);
    info->components = cinfo.output_components;
    // The buffer holds the whole output, width x height x components bytes. Each scanline is
    // decoded straight into its own row, one row per jpeg_read_scanlines call.
    out->resize(static_cast<size_t>(info->width) * info->height * info->components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out->data() +
                       static_cast<size_t>(cinfo.output_scanline) * info->width * info->components;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Holds the C++ objects with destructors (string, vector). It stays outside the setjmp frame:
// DecodeJpegC only writes through raw pointers into it.
struct Decoded {
    bool ok = false;
    std::string error;
    JpegInfo info;
    std::vector<uint8_t> pixels;
};

// An absent tables vector is passed on as a null pointer, which makes DecodeJpegC skip the
// tables-only read.
Decoded DecodeJpeg(const std::vector<uint8_t>* tables, const std::vector<uint8_t>& data,
                   J_COLOR_SPACE stream_cs, J_COLOR_SPACE out_cs) {
    Decoded d;
    char error[JMSG_LENGTH_MAX] = {0};
    d.ok = DecodeJpegC(tables ? tables->data() : nullptr, tables ? tables->size() : 0, data.data(),
                       data.size(), stream_cs, out_cs, &d.pixels, &d.info, error);
    d.error = error;
    return d;
}

// libjpeg's own compression of a whole picture in one datastream, decoded
// again: the loss a strip-wise coding should come close to. C style, as above.
bool ReferenceC(const uint8_t* pixels, int w, int h, int comps, J_COLOR_SPACE in_cs,
                J_COLOR_SPACE jpeg_cs, int quality, int sh, int sv, std::vector<uint8_t>* out,
                JpegInfo* info, char* error) {
    // Compresses the whole picture into one memory datastream, then decodes it with jpeg_cs as the
    // stream space and in_cs as the output space. The result is the per-picture loss that
    // strip-wise coding is measured against.
    jpeg_compress_struct c;
    TestJpegError err;
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = TestErrorExit;
    err.pub.output_message = TestQuiet;
    // On a libjpeg error the compressor is destroyed and the memory destination buffer, which
    // jpeg_mem_dest allocates, is freed; buf may still be null here.
    if (setjmp(err.jump)) {
        std::snprintf(error, JMSG_LENGTH_MAX, "%s", err.message);
        jpeg_destroy_compress(&c);
        std::free(buf);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = comps;
    c.in_color_space = in_cs;
    // jpeg_set_defaults and jpeg_set_colorspace both reset the component sampling factors, so
    // component 0's factors are overridden only after both have run.
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, jpeg_cs);
    c.comp_info[0].h_samp_factor = sh;
    c.comp_info[0].v_samp_factor = sv;
    // Quality is applied with force_baseline FALSE, after the colour space, so that the tables are
    // scaled for the final components.
    jpeg_set_quality(&c, quality, FALSE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row =
            const_cast<uint8_t*>(pixels) + static_cast<size_t>(c.next_scanline) * w * comps;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The compressed buffer is decoded by the same routine the strips go through, so both sides of
    // every comparison see the same decoder.
    bool ok = DecodeJpegC(nullptr, 0, buf, len, jpeg_cs, in_cs, out, info, error);
    std::free(buf);
    return ok;
}

// libjpeg's own coding of `pixels` (comps interleaved samples) decoded again.
std::vector<uint8_t> RefDecode(const std::vector<uint8_t>& pixels, int w, int h, int comps,
                               J_COLOR_SPACE in_cs, J_COLOR_SPACE jpeg_cs, int quality = 75,
                               int sh = 2, int sv = 2) {
    // On failure this adds a test failure and returns an empty vector. Psnr then scores that as 0,
    // so the comparison against it cannot pass silently.
    std::vector<uint8_t> out;
    JpegInfo info;
    char error[JMSG_LENGTH_MAX] = {0};
    if (!ReferenceC(pixels.data(), w, h, comps, in_cs, jpeg_cs, quality, sh, sv, &out, &info,
                    error))
        ADD_FAILURE() << "reference coding failed: " << error;
    return out;
}

// PSNR of libjpeg's own coding of an RGB picture as YCbCr.
double ReferencePsnr(const std::vector<uint8_t>& rgb, int w, int h, int quality = 75, int sh = 2,
                     int sv = 2) {
    // The defaults match the codec's default page: quality 75, YCbCr, luma sampled 2x2.
    return Psnr(RefDecode(rgb, w, h, 3, JCS_RGB, JCS_YCbCr, quality, sh, sv), rgb);
}

// Strip-wise coding may lose a little at strip edges, never much more.
constexpr double kStripLossDb = 1.0;

// Marker codes of a datastream from SOI up to and including SOS or EOI.
std::vector<int> Markers(const std::vector<uint8_t>& s) {
    // Walks segment headers only. SOI has no length, SOS and EOI end the walk, and any other
    // marker skips 2 plus its big-endian length. For example, FF D8 FF DB 00 43 records D8 at 0,
    // then DB at 2, then jumps to 2+2+0x43 = 71. The walk stops at any byte that is not 0xFF.
    std::vector<int> m;
    size_t i = 0;
    while (i + 1 < s.size() && s[i] == 0xFF) {
        int code = s[i + 1];
        m.push_back(code);
        if (code == 0xD8) {
            i += 2;
            continue;
        }
        // Stops before reading a length field that would run past the buffer.
        if (code == 0xD9 || code == 0xDA || i + 3 >= s.size()) break;
        i += 2 + ((s[i + 2] << 8) | s[i + 3]);
    }
    return m;
}

// Linear search; the marker lists are short.
bool Has(const std::vector<int>& v, int x) {
    for (int e : v)
        if (e == x) return true;
    return false;
}

// First value (the DC entry) of quantisation table `id` in a datastream.
int QuantDC(const std::vector<uint8_t>& s, int id) {
    // Starts after SOI and stops at SOS, so entropy data is never parsed. One DQT segment may hold
    // several tables, each led by a byte with precision in the high nibble and id in the low. The
    // first entry is the DC value, and entries are 2 bytes when the precision is 1. Returns -1
    // when no table with that id is found, which tests use to prove a strip carries no tables.
    size_t i = 2;
    while (i + 4 < s.size() && s[i] == 0xFF && s[i + 1] != 0xDA) {
        size_t len = (s[i + 2] << 8) | s[i + 3];
        if (s[i + 1] == 0xDB) {
            size_t p = i + 4, end = i + 2 + len;
            while (p < end) {
                int pq = s[p] >> 4, tq = s[p] & 15;
                int dc = pq ? (s[p + 1] << 8) | s[p + 2] : s[p + 1];
                if (tq == id) return dc;
                p += 1 + 64 * (pq ? 2 : 1);
            }
        }
        i += 2 + len;
    }
    return -1;
}

// ------------------------------------------------------------------------
// Writing pages
// ------------------------------------------------------------------------

struct PageLayout {
    // The defaults describe a 48x40 RGB picture handed in as RGB and coded as YCbCr with 16-row
    // strips. The -1 and 0 markers leave the matching tag untouched, so the codec's own default
    // applies.
    uint32_t width = 48, length = 40;
    uint16_t samples = 3, bits = 8;
    uint16_t photometric = PHOTOMETRIC_YCBCR;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint32_t rows_per_strip = 16;      // 0: not set
    int colormode = JPEGCOLORMODE_RGB; // -1: not set
    int quality = -1;
    int tablesmode = -1;
    uint16_t ss_h = 0, ss_v = 0; // YCbCrSubsampling; 0: not set
    // A non-zero tile_w selects tiles; rows_per_strip is then ignored by SetPageTags.
    uint32_t tile_w = 0, tile_h = 0;
};

// Every TIFFSetField result is ANDed into ok, so one refused tag fails the whole setup.
// Compression is chosen before the TIFF_JPEG* pseudo-tags, which belong to the JPEG codec.
bool SetPageTags(TIFFHandle* tif, const PageLayout& s) {
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.length) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric) == 1;
    if (s.tile_w) {
        ok &= TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile_w) == 1;
        ok &= TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile_h) == 1;
    } else if (s.rows_per_strip) {
        ok &= TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip) == 1;
    }
    ok &= TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG) == 1;
    if (s.quality >= 0) ok &= TIFFSetField(tif, TIFF_JPEGQUALITY, s.quality) == 1;
    if (s.colormode >= 0) ok &= TIFFSetField(tif, TIFF_JPEGCOLORMODE, s.colormode) == 1;
    if (s.tablesmode >= 0) ok &= TIFFSetField(tif, TIFF_JPEGTABLESMODE, s.tablesmode) == 1;
    // YCbCrSubsampling takes its horizontal and vertical factors as two separate arguments.
    if (s.ss_h) ok &= TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, s.ss_h, s.ss_v) == 1;
    return ok;
}

// Writes `pixels` (interleaved, or plane after plane for separate planes)
// row by row. Returns 1, or the first failing TIFFWriteScanline result.
int WriteRows(TIFFHandle* tif, const PageLayout& s, const std::vector<uint8_t>& pixels) {
    // For separate planes each row is width bytes and the planes follow each other in pixels. Row
    // r of plane p therefore starts at (p*length + r)*rowbytes; for a 30x20 page, plane 2 row 5
    // starts at (2*20+5)*30 = 1350.
    const bool separate = s.planar == PLANARCONFIG_SEPARATE;
    const size_t rowbytes = static_cast<size_t>(s.width) * (separate ? 1 : s.samples);
    const int planes = separate ? s.samples : 1;
    std::vector<uint8_t> row(rowbytes);
    for (int p = 0; p < planes; p++)
        for (uint32_t r = 0; r < s.length; r++) {
            // A scratch row is handed to TIFFWriteScanline instead of the const source, because
            // that call takes a writable buffer.
            std::memcpy(row.data(),
                        pixels.data() + (static_cast<size_t>(p) * s.length + r) * rowbytes,
                        rowbytes);
            // Stops at the first status other than 1 and returns it, so callers can tell 0 from
            // -1.
            int st = TIFFWriteScanline(tif, row.data(), r, static_cast<uint16_t>(p));
            if (st != 1) return st;
        }
    return 1;
}

// Writes the tiles of an interleaved picture with TIFFWriteEncodedTile.
bool WriteTiles(TIFFHandle* tif, const PageLayout& s, const std::vector<uint8_t>& pixels) {
    // Tiles are numbered left to right, then top to bottom, so t counts up across each tile row.
    // For 50x40 with 32x32 tiles there are 4 tiles, and tile 1 covers columns 32..63, of which
    // 50..63 repeat column 49.
    const size_t spp = s.samples;
    std::vector<uint8_t> tile(static_cast<size_t>(s.tile_w) * s.tile_h * spp);
    uint32_t t = 0;
    for (uint32_t ty = 0; ty < s.length; ty += s.tile_h)
        for (uint32_t tx = 0; tx < s.width; tx += s.tile_w, t++) {
            for (uint32_t y = 0; y < s.tile_h; y++)
                for (uint32_t x = 0; x < s.tile_w; x++) {
                    // Edge tiles repeat the last column and row of the picture.
                    uint32_t sx = std::min(tx + x, s.width - 1),
                             sy = std::min(ty + y, s.length - 1);
                    std::memcpy(&tile[(static_cast<size_t>(y) * s.tile_w + x) * spp],
                                &pixels[(static_cast<size_t>(sy) * s.width + sx) * spp], spp);
                }
            // A size of -1 asks for the whole tile. Any result of 0 or less counts as failure.
            if (TIFFWriteEncodedTile(tif, t, tile.data(), -1) <= 0) return false;
        }
    return true;
}

// row_status starts at 1 and dir_status at 0, so a page whose writing stopped early by an ASSERT
// still shows no directory written.
struct Page {
    MemFile file;
    TiffFile tf;
    int row_status = 1; // first failing scanline result
    int dir_status = 0;
};

// Closes a handle opened on `f` and parses what reached the file.
Page CloseAndParse(TIFFHandle* tif, const MemFile& f) {
    // The handle is closed first so that everything it buffered reaches f before the bytes are
    // copied and parsed.
    TIFFCloseFile(tif);
    Page page;
    page.file = f;
    page.tf = ParseTiff(f.bytes);
    return page;
}

// Opens, tags, writes and closes one page into `page`.
void WritePage(const PageLayout& s, const std::vector<uint8_t>& pixels, Page* page) {
    // An ASSERT failing here returns from this void helper at once, leaving page in its default
    // state for the caller's own assertions. A tile failure is recorded as -1 so it can be
    // compared like a scanline status.
    TIFFHandle* tif = MemOpen(&page->file, "w");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(SetPageTags(tif, s));
    if (s.tile_w)
        page->row_status = WriteTiles(tif, s, pixels) ? 1 : -1;
    else
        page->row_status = WriteRows(tif, s, pixels);
    // The handle is closed before parsing so that the file holds all written data.
    page->dir_status = TIFFWriteDirectory(tif);
    TIFFCloseFile(tif);
    page->tf = ParseTiff(page->file.bytes);
}

// Returns an empty vector when the page has no JPEGTables tag. DecodeStrips then decodes each
// strip on its own.
std::vector<uint8_t> TablesOf(const TiffIfd& ifd) {
    const auto* e = ifd.find(TIFFTAG_JPEGTABLES);
    return e ? e->data : std::vector<uint8_t>();
}

// Counts every entry with the tag, so checks for exactly 1 also catch a tag written twice.
int CountTag(const TiffIfd& ifd, uint16_t tag) {
    int n = 0;
    for (const auto& e : ifd.entries) n += e.tag == tag;
    return n;
}

// Decodes every strip of a stripped page into one picture (interleaved, or
// plane after plane for separate planes). Fails the test on a bad strip.
std::vector<uint8_t> DecodeStrips(const Page& page, const PageLayout& s, size_t ifd = 0) {
    // The stream colour space is grey for one component, YCbCr for YCbCr pages, and RGB otherwise.
    // The output is grey or RGB. rows_per_strip of 0, or one larger than the page, means a single
    // strip. For 100x70 at 16 rows: per_plane = 5 and the last strip holds 70-64 = 6 rows.
    const TiffIfd& dir = page.tf.ifds.at(ifd);
    std::vector<uint8_t> tables = TablesOf(dir);
    const bool separate = s.planar == PLANARCONFIG_SEPARATE;
    const int comps = separate ? 1 : s.samples;
    J_COLOR_SPACE cs = comps == 1                           ? JCS_GRAYSCALE
                       : s.photometric == PHOTOMETRIC_YCBCR ? JCS_YCbCr
                                                            : JCS_RGB;
    J_COLOR_SPACE out = comps == 1 ? JCS_GRAYSCALE : JCS_RGB;
    const uint32_t rps = std::min(s.rows_per_strip ? s.rows_per_strip : s.length, s.length);
    const uint32_t per_plane = (s.length + rps - 1) / rps;
    std::vector<uint8_t> img;
    // Separate-plane strips come plane after plane, so strip % per_plane gives the strip's place
    // within its plane. Appending each decode in turn rebuilds the plane-after-plane layout
    // WriteRows consumed.
    for (uint32_t strip = 0; strip < per_plane * (separate ? s.samples : 1); strip++) {
        Decoded d = DecodeJpeg(tables.empty() ? nullptr : &tables,
                               StripBytes(page.file.bytes, page.tf, ifd, strip), cs, out);
        EXPECT_TRUE(d.ok) << "strip " << strip << ": " << d.error;
        // An empty result makes the caller's Psnr score 0, so a bad strip also fails the quality
        // check.
        if (!d.ok) return {};
        uint32_t rows = std::min(rps, s.length - (strip % per_plane) * rps);
        EXPECT_EQ(d.info.width, static_cast<int>(s.width));
        EXPECT_EQ(d.info.height, static_cast<int>(rows)) << "strip " << strip;
        img.insert(img.end(), d.pixels.begin(), d.pixels.end());
    }
    return img;
}

// ------------------------------------------------------------------------
// Round trips
// ------------------------------------------------------------------------

TEST(JpegCodec, DefaultPageHasTablesOnceAndDecodesCloseToInput) {
    // The codec's own defaults fill everything PageLayout leaves unset.
    PageLayout s; // RGB data, colour mode RGB, YCbCr 2x2, quality 75, tables mode 3
    s.width = 100;
    // At 16 rows per strip this gives 5 strips.
    s.length = 70; // last strip partial
    auto rgb = PhotoRGB(s.width, s.length);
    Page page;
    ReportCapture log;
    WritePage(s, rgb, &page);
    ASSERT_EQ(page.row_status, 1);
    ASSERT_EQ(page.dir_status, 1);
    ASSERT_TRUE(page.tf.ok()) << page.tf.error;
    // gtest streams the message only when the check fails, and then Errors() is non-empty, so [0]
    // is valid.
    EXPECT_TRUE(log.Errors().empty()) << log.Errors()[0];
    const TiffIfd& dir = page.tf.ifds[0];

    // 7 is the JPEG compression value and 6 the YCbCr photometric value.
    EXPECT_EQ(dir.value(TIFFTAG_COMPRESSION), 7u);
    EXPECT_EQ(dir.value(TIFFTAG_PHOTOMETRIC), 6u);
    // Subsampling 2,2 either written or left to its default of 2,2.
    if (const auto* ss = dir.find(TIFFTAG_YCBCRSUBSAMPLING)) {
        ASSERT_EQ(ss->values.size(), 2u);
        EXPECT_EQ(ss->values[0], 2u);
        EXPECT_EQ(ss->values[1], 2u);
    }
    const auto* rbw = dir.find(TIFFTAG_REFERENCEBLACKWHITE);
    ASSERT_NE(rbw, nullptr);
    // Full-range luma (0..255) and chroma centred on 128, the range libjpeg's YCbCr conversion
    // produces.
    const double expect_rbw[6] = {0, 255, 128, 255, 128, 255};
    for (int i = 0; i < 6; i++) EXPECT_DOUBLE_EQ(rbw->Rational(i), expect_rbw[i]) << i;

    // One tables-only stream holding both kinds of tables ...
    EXPECT_EQ(CountTag(dir, TIFFTAG_JPEGTABLES), 1);
    std::vector<uint8_t> tables = TablesOf(dir);
    // A tables-only stream is framed by SOI at the start and EOI at the end.
    ASSERT_GE(tables.size(), 4u);
    EXPECT_EQ(tables[0], 0xFF);
    EXPECT_EQ(tables[1], 0xD8);
    EXPECT_EQ(tables[tables.size() - 2], 0xFF);
    EXPECT_EQ(tables.back(), 0xD9);
    auto tm = Markers(tables);
    EXPECT_TRUE(Has(tm, 0xDB));
    EXPECT_TRUE(Has(tm, 0xC4));
    EXPECT_EQ(QuantDC(tables, 0), 8); // quality 75 scales the luminance DC entry 16 to 8
    // YCbCr needs a second quantisation table (id 1) for the chroma components.
    EXPECT_GT(QuantDC(tables, 1), 0); // chrominance table present for YCbCr

    // ... and strips without tables, each one a 2x2-subsampled JPEG image.
    ASSERT_EQ(dir.find(TIFFTAG_STRIPOFFSETS)->count, 5u);
    for (size_t i = 0; i < 5; i++) {
        auto strip = StripBytes(page.file.bytes, page.tf, 0, i);
        auto sm = Markers(strip);
        ASSERT_FALSE(sm.empty());
        EXPECT_EQ(sm.front(), 0xD8);
        EXPECT_FALSE(Has(sm, 0xDB)) << "strip " << i;
        EXPECT_FALSE(Has(sm, 0xC4)) << "strip " << i;
        // With neither JFIF nor Adobe markers, a reader learns the colour space only from the TIFF
        // tags, which is why DecodeJpeg is told it explicitly.
        EXPECT_FALSE(Has(sm, 0xE0)) << "no JFIF marker";
        EXPECT_FALSE(Has(sm, 0xEE)) << "no Adobe marker";
        Decoded d = DecodeJpeg(&tables, strip, JCS_YCbCr, JCS_RGB);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.info.h0, 2);
        EXPECT_EQ(d.info.v0, 2);
        // Without the tables the strip cannot be decoded.
        EXPECT_FALSE(DecodeJpeg(nullptr, strip, JCS_YCbCr, JCS_RGB).ok);
    }
    // Two floors: an absolute 30 dB, and within kStripLossDb of libjpeg coding the whole picture
    // at once.
    const double psnr = Psnr(DecodeStrips(page, s), rgb);
    EXPECT_GE(psnr, 30.0);
    EXPECT_GE(psnr, ReferencePsnr(rgb, 100, 70) - kStripLossDb);
}

// Shapes and colour set-ups that each must survive a round trip.
TEST(JpegCodec, RoundTripsAcrossShapesAndColourSetups) {
    // colormode 1 (RGB) makes the codec convert RGB input to YCbCr itself. colormode 0 leaves the
    // data as handed in, for RGB, grey and separate planes.
    struct Case {
        const char* name;
        uint32_t w, h, rps;
        uint16_t samples, photometric, planar;
        int colormode;
    };
    const Case cases[] = {
        {"one row", 37, 1, 16, 3, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG, 1},
        {"15 rows, one strip", 15, 15, 16, 3, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG, 1},
        {"17 rows, odd width", 33, 17, 16, 3, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG, 1},
        {"strip longer than image", 20, 30, 1000, 3, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG, 1},
        {"RGB kept as RGB", 41, 25, 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, 0},
        {"grey", 29, 19, 8, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, 0},
        {"separate planes", 30, 20, 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageLayout s;
        s.width = c.w;
        s.length = c.h;
        s.rows_per_strip = c.rps;
        s.samples = c.samples;
        s.photometric = c.photometric;
        s.planar = c.planar;
        s.colormode = c.colormode;
        auto rgb = PhotoRGB(c.w, c.h);
        const int w = static_cast<int>(c.w), h = static_cast<int>(c.h);
        std::vector<uint8_t> pixels, ref;
        // Each reference is coded the way the page should be. Grey is one component. Separate
        // planes code each plane as its own grey image. RGB is kept as RGB at 1x1. YCbCr uses the
        // default 2x2.
        if (c.samples == 1) {
            pixels = Channel(rgb, 1);
            ref = RefDecode(pixels, w, h, 1, JCS_GRAYSCALE, JCS_GRAYSCALE);
        } else if (c.planar == PLANARCONFIG_SEPARATE) {
            for (int p = 0; p < 3; p++) {
                auto ch = Channel(rgb, p);
                pixels.insert(pixels.end(), ch.begin(), ch.end());
                auto r = RefDecode(ch, w, h, 1, JCS_GRAYSCALE, JCS_GRAYSCALE);
                ref.insert(ref.end(), r.begin(), r.end());
            }
        } else if (c.photometric == PHOTOMETRIC_RGB) {
            pixels = rgb;
            ref = RefDecode(pixels, w, h, 3, JCS_RGB, JCS_RGB, 75, 1, 1);
        } else {
            pixels = rgb;
            ref = RefDecode(pixels, w, h, 3, JCS_RGB, JCS_YCbCr);
        }
        Page page;
        ReportCapture log;
        WritePage(s, pixels, &page);
        ASSERT_EQ(page.row_status, 1);
        ASSERT_EQ(page.dir_status, 1);
        ASSERT_TRUE(page.tf.ok());
        EXPECT_TRUE(log.Errors().empty());
        // The photometric value is written as given, and ReferenceBlackWhite appears only on YCbCr
        // pages.
        EXPECT_EQ(page.tf.ifds[0].value(TIFFTAG_PHOTOMETRIC), c.photometric);
        EXPECT_EQ(CountTag(page.tf.ifds[0], TIFFTAG_JPEGTABLES), 1);
        EXPECT_EQ(page.tf.ifds[0].find(TIFFTAG_REFERENCEBLACKWHITE) != nullptr,
                  c.photometric == PHOTOMETRIC_YCBCR);
        // Strip-wise coding may lose at most kStripLossDb against libjpeg's single-stream coding
        // of the same layout.
        EXPECT_GE(Psnr(DecodeStrips(page, s), pixels), Psnr(ref, pixels) - kStripLossDb);
    }
}

// 50x40 in 32x32 tiles gives a 2x2 grid. Tile t sits at column t%2 and row t/2, and only the
// decoded pixels that fall inside the picture are copied back.
TEST(JpegCodec, TiledPageDecodesTileByTile) {
    PageLayout s;
    s.width = 50;
    s.length = 40;
    s.tile_w = 32;
    s.tile_h = 32;
    auto rgb = PhotoRGB(s.width, s.length);
    Page page;
    ReportCapture log;
    WritePage(s, rgb, &page);
    ASSERT_EQ(page.row_status, 1);
    ASSERT_EQ(page.dir_status, 1);
    ASSERT_TRUE(page.tf.ok());
    auto tables = TablesOf(page.tf.ifds[0]);
    ASSERT_FALSE(tables.empty());
    std::vector<uint8_t> img(rgb.size());
    for (uint32_t t = 0; t < 4; t++) {
        Decoded d =
            DecodeJpeg(&tables, StripBytes(page.file.bytes, page.tf, 0, t), JCS_YCbCr, JCS_RGB);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.info.width, 32); // tiles are always whole
        ASSERT_EQ(d.info.height, 32);
        uint32_t tx = (t % 2) * 32, ty = (t / 2) * 32;
        for (uint32_t y = 0; y < 32 && ty + y < s.length; y++)
            for (uint32_t x = 0; x < 32 && tx + x < s.width; x++)
                std::memcpy(&img[((ty + y) * s.width + tx + x) * 3], &d.pixels[(y * 32 + x) * 3],
                            3);
    }
    EXPECT_GE(Psnr(img, rgb), ReferencePsnr(rgb, 50, 40) - kStripLossDb);
}

// Colour mode 0 with YCbCr: the caller hands over stored clumps (Y block,
// then Cb and Cr), which the codec feeds to libjpeg as raw down-sampled data.
std::vector<uint8_t> ClumpStrip(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h,
                                uint32_t row0, uint32_t rows, int sh, int sv) {
    // Builds raw YCbCr data the way it is stored. For each sh x sv clump it writes sh*sv luma
    // bytes row by row, then one Cb and one Cr averaged over the clump, using full-range BT.601
    // coefficients. Pixels past the right or bottom edge repeat the last column or row. For 33x37
    // with 2x2 and 16 rows: 17 clumps x 8 clump rows x 6 bytes = 816.
    std::vector<uint8_t> out;
    auto at = [&](uint32_t x, uint32_t y, int c) {
        x = std::min(x, w - 1);
        y = std::min(y, h - 1);
        return double(rgb[(static_cast<size_t>(y) * w + x) * 3 + c]);
    };
    auto clamp = [](double v) {
        return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
    };
    // A strip with an odd row count still gets a last clump row. For example, rows 32..36 of 37
    // give clump rows at 32, 34 and 36, where row 37 clamps to 36.
    for (uint32_t y = row0; y < row0 + rows; y += sv)
        for (uint32_t x = 0; x < w; x += sh) {
            double cb = 0, cr = 0;
            for (int j = 0; j < sv; j++)
                for (int i = 0; i < sh; i++) {
                    double r = at(x + i, y + j, 0), g = at(x + i, y + j, 1),
                           b = at(x + i, y + j, 2);
                    out.push_back(clamp(0.299 * r + 0.587 * g + 0.114 * b));
                    cb += 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
                    cr += 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
                }
            out.push_back(clamp(cb / (sh * sv)));
            out.push_back(clamp(cr / (sh * sv)));
        }
    return out;
}

// Raw colour mode means the caller supplies stored clumps, so the page must not be upsampled. Each
// strip's length is asserted equal to TIFFVStripSize, which ties ClumpStrip's layout to the
// library's size rule. For 4x2 at 45x16: 12 clumps x 8 rows x 10 bytes = 960.
TEST(JpegCodec, RawYCbCrClumpsAreEncodedAsDownsampledData) {
    struct Case {
        int sh, sv;
        uint32_t w, h, rps;
    };
    // Odd sizes leave partial clumps and a partial block row for post-encode.
    const Case cases[] = {{2, 2, 33, 37, 16}, {2, 1, 40, 20, 8}, {4, 2, 45, 16, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sh) + "x" + std::to_string(c.sv));
        PageLayout s;
        s.width = c.w;
        s.length = c.h;
        s.rows_per_strip = c.rps;
        s.colormode = JPEGCOLORMODE_RAW;
        s.ss_h = static_cast<uint16_t>(c.sh);
        s.ss_v = static_cast<uint16_t>(c.sv);
        auto rgb = PhotoRGB(c.w, c.h);
        MemFile f;
        ReportCapture log;
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_TRUE(SetPageTags(tif, s));
        EXPECT_EQ(TIFFIsUpsampled(tif), 0);
        // Rounded up, so a partial last strip is included: 37 rows at 16 rows per strip give 3
        // strips.
        uint32_t strips = (c.h + c.rps - 1) / c.rps;
        for (uint32_t k = 0; k < strips; k++) {
            uint32_t rows = std::min(c.rps, c.h - k * c.rps);
            auto data = ClumpStrip(rgb, c.w, c.h, k * c.rps, rows, c.sh, c.sv);
            ASSERT_EQ(static_cast<tmsize_t>(data.size()), TIFFVStripSize(tif, rows));
            ASSERT_EQ(
                TIFFWriteEncodedStrip(tif, k, data.data(), static_cast<tmsize_t>(data.size())),
                static_cast<tmsize_t>(data.size()));
        }
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        Page page = CloseAndParse(tif, f);
        EXPECT_TRUE(log.Errors().empty()) << log.Errors()[0];
        EXPECT_TRUE(log.Warnings().empty()) << log.Warnings()[0];
        ASSERT_TRUE(page.tf.ok());
        auto tables = TablesOf(page.tf.ifds[0]);
        // Only the first strip is decoded here, to read back the sampling factors the codec put in
        // the frame header.
        Decoded d0 = DecodeJpeg(&tables, StripBytes(f.bytes, page.tf, 0, 0), JCS_YCbCr, JCS_RGB);
        ASSERT_TRUE(d0.ok) << d0.error;
        EXPECT_EQ(d0.info.h0, c.sh);
        EXPECT_EQ(d0.info.v0, c.sv);
        EXPECT_GE(Psnr(DecodeStrips(page, s), rgb),
                  ReferencePsnr(rgb, static_cast<int>(c.w), static_cast<int>(c.h), 75, c.sh, c.sv) -
                      kStripLossDb);
    }
}

// Scanlines of down-sampled data are half clumplines: refused, not dropped.
TEST(JpegCodec, RawYCbCrScanlineWritesAreRefused) {
    // The default layout is YCbCr 2x2. In raw mode one scanline is only half a clump row, so the
    // write must return 0 and report why.
    PageLayout s;
    s.colormode = JPEGCOLORMODE_RAW;
    MemFile f;
    ReportCapture log;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_TRUE(SetPageTags(tif, s));
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
    EXPECT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), 0);
    EXPECT_TRUE(log.HasError("scanline oriented access is not supported for downsampled JPEG"));
    TIFFCloseFile(tif);
}

// ------------------------------------------------------------------------
// Quality and tables
// ------------------------------------------------------------------------

TEST(JpegCodec, QualityReachesTablesAndStrips) {
    // libjpeg scales the base luma DC entry 16 by 200-2q percent for q >= 50 and by 5000/q below,
    // rounding to nearest with a minimum of 1. Quality 90 gives (16*20+50)/100 = 3, and quality
    // 100 gives 0, raised to 1.
    auto rgb = PhotoRGB(64, 32);
    struct Case {
        int quality; // -1: default
        int dc;      // expected luminance DC quantiser
    };
    const Case cases[] = {{-1, 8}, {90, 3}, {50, 16}, {100, 1}};
    double prev_psnr = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        PageLayout s;
        s.width = 64;
        s.length = 32;
        s.quality = c.quality;
        Page page;
        WritePage(s, rgb, &page);
        ASSERT_EQ(page.row_status, 1);
        ASSERT_TRUE(page.tf.ok());
        EXPECT_EQ(QuantDC(TablesOf(page.tf.ifds[0]), 0), c.dc);
        double p = Psnr(DecodeStrips(page, s), rgb);
        // Cases run in order, so prev_psnr holds the default quality 75 result when quality 90 is
        // checked.
        EXPECT_GE(p, ReferencePsnr(rgb, 64, 32, c.quality < 0 ? 75 : c.quality) - kStripLossDb);
        if (c.quality == 90) {
            EXPECT_GT(p, prev_psnr); // better than quality 75
        }
        prev_psnr = p;
    }
}

TEST(JpegCodec, TablesModeDecidesWhereTablesGo) {
    struct Case {
        int mode;
        bool tag, quant_in_strip, huff_in_strip;
    };
    // Mode 0 leaves no JPEGTables tag and puts every table in the strips. Each mode bit moves its
    // kind of table from the strips into the tag.
    const Case cases[] = {{0, false, true, true},
                          {JPEGTABLESMODE_QUANT, true, false, true},
                          {JPEGTABLESMODE_HUFF, true, true, false},
                          {JPEGTABLESMODE_QUANT | JPEGTABLESMODE_HUFF, true, false, false}};
    auto rgb = PhotoRGB(40, 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        PageLayout s;
        s.width = 40;
        s.length = 32;
        s.tablesmode = c.mode;
        Page page;
        WritePage(s, rgb, &page);
        ASSERT_EQ(page.row_status, 1);
        ASSERT_TRUE(page.tf.ok());
        const TiffIfd& dir = page.tf.ifds[0];
        EXPECT_EQ(dir.find(TIFFTAG_JPEGTABLES) != nullptr, c.tag);
        if (c.tag) {
            auto tm = Markers(TablesOf(dir));
            EXPECT_EQ(Has(tm, 0xDB), !c.quant_in_strip);
            EXPECT_EQ(Has(tm, 0xC4), !c.huff_in_strip);
        }
        // A 40x32 page at 16 rows per strip has two strips, and both are checked.
        for (size_t i = 0; i < 2; i++) {
            auto sm = Markers(StripBytes(page.file.bytes, page.tf, 0, i));
            EXPECT_EQ(Has(sm, 0xDB), c.quant_in_strip) << "strip " << i;
            EXPECT_EQ(Has(sm, 0xC4), c.huff_in_strip) << "strip " << i;
        }
        EXPECT_GE(Psnr(DecodeStrips(page, s), rgb), ReferencePsnr(rgb, 40, 32) - kStripLossDb);
    }
}

// Optimised Huffman tables need the whole strip's coefficients in memory;
// a strip past that budget is coded with the standard tables instead.
TEST(JpegCodec, HugeStripsUseStandardHuffmanTablesInsteadOfBufferingTheStrip) {
    // Code counts of the standard luminance DC table, as a DHT segment holds them.
    const std::vector<uint8_t> standard_dc = {0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01,
                                              0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The leading 0x00 is the DHT class-and-identifier byte of luminance DC. The 16 bytes after it
    // are the standard code counts. Finding that run in the strip means the standard table was
    // used.
    struct Case {
        uint32_t w, h;
        bool standard;
    };
    // The 48x32 strip is small enough to get optimised tables. The 1600x1808 single strip is
    // expected to fall back to the standard ones.
    const Case cases[] = {{48, 32, false}, {1600, 1808, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        PageLayout s;
        s.width = c.w;
        s.length = c.h;
        s.rows_per_strip = c.h;
        s.tablesmode = 0; // tables per strip, optimised where affordable
        auto rgb = PhotoRGB(c.w, c.h);
        Page page;
        WritePage(s, rgb, &page);
        ASSERT_EQ(page.row_status, 1);
        ASSERT_TRUE(page.tf.ok());
        const auto strip = StripBytes(page.file.bytes, page.tf, 0, 0);
        const bool has_standard = std::search(strip.begin(), strip.end(), standard_dc.begin(),
                                              standard_dc.end()) != strip.end();
        EXPECT_EQ(has_standard, c.standard);
        // Even with standard Huffman tables the quantisation is unchanged, so quality must still
        // pass 30 dB.
        EXPECT_GE(Psnr(DecodeStrips(page, s), rgb), 30.0);
    }
}

// Quality may change while writing; strips coded with other tables than
// those in JPEGTables must carry their own, or a reader would use the wrong ones.
TEST(JpegCodec, QualityChangedMidImageKeepsStripsDecodable) {
    // The first 16 rows fill strip 0 at quality 90. Quality 10 then applies from strip 1 onward,
    // so strips 1 and 2 hold the remaining 32 rows.
    PageLayout s;
    s.width = 48;
    s.length = 48;
    s.quality = 90;
    auto rgb = PhotoRGB(s.width, s.length);
    MemFile f;
    ReportCapture log; // quality 10 draws a libjpeg note on coarse tables
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_TRUE(SetPageTags(tif, s));
    const size_t rowbytes = s.width * 3u;
    for (uint32_t r = 0; r < s.length; r++) {
        // Row 16 is the first row of strip 1, so the change falls exactly on a strip boundary.
        if (r == 16) {
            ASSERT_EQ(TIFFSetField(tif, TIFF_JPEGQUALITY, 10), 1);
        }
        ASSERT_EQ(TIFFWriteScanline(tif, &rgb[r * rowbytes], r, 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    Page page = CloseAndParse(tif, f);
    ASSERT_TRUE(page.tf.ok());
    // The tag keeps the quality-90 tables, with DC (16*20+50)/100 = 3.
    EXPECT_EQ(QuantDC(TablesOf(page.tf.ifds[0]), 0), 3);
    auto s0 = StripBytes(f.bytes, page.tf, 0, 0), s1 = StripBytes(f.bytes, page.tf, 0, 1);
    EXPECT_EQ(QuantDC(s0, 0), -1); // the tables' own quality: left out
    EXPECT_EQ(QuantDC(s1, 0), 80); // quality 10 scales 16 by 5
    auto img = DecodeStrips(page, s);
    ASSERT_EQ(img.size(), rgb.size());
    std::vector<uint8_t> top(img.begin(), img.begin() + 16 * rowbytes),
        top_in(rgb.begin(), rgb.begin() + 16 * rowbytes);
    std::vector<uint8_t> rest(img.begin() + 16 * rowbytes, img.end()),
        rest_in(rgb.begin() + 16 * rowbytes, rgb.end());
    // The top 16 rows are measured against libjpeg's quality-90 coding of the same 48x16 band.
    EXPECT_GE(Psnr(top, top_in), ReferencePsnr(top_in, 48, 16, 90) - kStripLossDb);
    // Quality 10, decoded with its own tables (with the quality-90 ones it
    // would come out far worse).
    EXPECT_GE(Psnr(rest, rest_in), ReferencePsnr(rest_in, 48, 32, 10) - kStripLossDb);
}

// Tables written by a separate libjpeg compressor, as a caller would supply.
bool MakeTablesC(int quality, std::vector<uint8_t>* out) {
    // jpeg_write_tables emits an abbreviated stream holding only the tables, framed by SOI and
    // EOI. Quality 10 is forced to baseline. libjpeg's standard error manager is used here, with
    // no jump back on error.
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.in_color_space = JCS_RGB;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &buf, &len);
    jpeg_write_tables(&c);
    out->assign(buf, buf + len);
    jpeg_destroy_compress(&c);
    std::free(buf);
    return Markers(*out).size() >= 3; // SOI, at least one table, EOI
}

// The caller's tables are quality 10 and the page is coded at 90. The tag must keep the caller's
// bytes unchanged, and each strip must carry its own DQT and DHT.
TEST(JpegCodec, CallerTablesAreKeptAndStripsCarryTheirOwn) {
    std::vector<uint8_t> caller;
    ASSERT_TRUE(MakeTablesC(10, &caller));
    PageLayout s;
    s.width = 32;
    s.length = 32;
    s.quality = 90;
    auto rgb = PhotoRGB(s.width, s.length);
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_TRUE(SetPageTags(tif, s));
    ASSERT_EQ(
        TIFFSetField(tif, TIFFTAG_JPEGTABLES, static_cast<uint32_t>(caller.size()), caller.data()),
        1);
    ASSERT_EQ(WriteRows(tif, s, rgb), 1);
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    Page page = CloseAndParse(tif, f);
    ASSERT_TRUE(page.tf.ok());
    EXPECT_EQ(TablesOf(page.tf.ifds[0]), caller);
    for (size_t i = 0; i < 2; i++) {
        auto sm = Markers(StripBytes(f.bytes, page.tf, 0, i));
        EXPECT_TRUE(Has(sm, 0xDB) && Has(sm, 0xC4)) << "strip " << i;
    }
    EXPECT_GE(Psnr(DecodeStrips(page, s), rgb), ReferencePsnr(rgb, 32, 32, 90) - kStripLossDb);
}

// ------------------------------------------------------------------------
// Tag methods and size rules
// ------------------------------------------------------------------------

TEST(JpegCodec, PseudoTagsAndJPEGTablesThroughTheTagMethods) {
    // The codec's defaults are quality 75, raw colour mode, and tables mode 3 (quantisation and
    // Huffman both in the tag). Raw being the default is why PageLayout sets RGB explicitly.
    MemFile f;
    ReportCapture log;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG), 1);
    int v = -1;
    ASSERT_EQ(TIFFGetField(tif, TIFF_JPEGQUALITY, &v), 1);
    EXPECT_EQ(v, 75);
    ASSERT_EQ(TIFFGetField(tif, TIFF_JPEGCOLORMODE, &v), 1);
    EXPECT_EQ(v, JPEGCOLORMODE_RAW);
    ASSERT_EQ(TIFFGetField(tif, TIFF_JPEGTABLESMODE, &v), 1);
    EXPECT_EQ(v, 3);
    ASSERT_EQ(TIFFSetField(tif, TIFF_JPEGQUALITY, 42), 1);
    ASSERT_EQ(TIFFGetField(tif, TIFF_JPEGQUALITY, &v), 1);
    EXPECT_EQ(v, 42);

    // The init placeholder is not a set tag.
    uint32_t n = 0;
    void* p = nullptr;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &n, &p), 0);
    const uint8_t bytes[] = {0xFF, 0xD8, 0xFF, 0xD9};
    // A zero count is refused with an error, and the tag stays unset.
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_JPEGTABLES, 0u, bytes), 0);
    EXPECT_FALSE(log.Errors().empty());
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &n, &p), 0);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_JPEGTABLES, 4u, bytes), 1);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &n, &p), 1);
    ASSERT_EQ(n, 4u);
    // The stored value is a copy, not a pointer to the caller's array.
    EXPECT_NE(p, static_cast<const void*>(bytes)); // a copy
    EXPECT_EQ(std::memcmp(p, bytes, 4), 0);

    // Setting the same scheme again keeps the codec and its settings.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG), 1);
    ASSERT_EQ(TIFFGetField(tif, TIFF_JPEGQUALITY, &v), 1);
    EXPECT_EQ(v, 42);
    TIFFCloseFile(tif);
}

// Colour mode RGB makes scanlines full RGB; raw mode keeps stored clumps.
TEST(JpegCodec, ColourModeAndPhotometricSwitchUpsampling) {
    // colormode -1 keeps the raw default. 10x5 YCbCr with the default 2x2 subsampling gives 5
    // clumps of 6 bytes per two rows.
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    PageLayout s;
    s.width = 10;
    s.length = 5;
    s.colormode = -1;
    ASSERT_TRUE(SetPageTags(tif, s));
    EXPECT_EQ(TIFFScanlineSize(tif), 15); // 5 clumps of 6 samples per 2 rows
    ASSERT_EQ(TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
    EXPECT_EQ(TIFFIsUpsampled(tif), 1);
    // Upsampled RGB scanlines are 10 pixels x 3 bytes.
    EXPECT_EQ(TIFFScanlineSize(tif), 30);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB), 1);
    // Upsampling needs both YCbCr photometric and contiguous planes. Either RGB photometric or
    // separate planes switches it off.
    EXPECT_EQ(TIFFIsUpsampled(tif), 0);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR), 1);
    EXPECT_EQ(TIFFIsUpsampled(tif), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE), 1);
    EXPECT_EQ(TIFFIsUpsampled(tif), 0);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), 1);
    EXPECT_EQ(TIFFIsUpsampled(tif), 1);
    // Leaving the codec drops its colour conversion.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
    EXPECT_EQ(TIFFIsUpsampled(tif), 0);
    // Back to the stored-clump size: photometric and subsampling are still YCbCr 2x2 once the
    // codec is gone.
    EXPECT_EQ(TIFFScanlineSize(tif), 15);
    TIFFCloseFile(tif);
}

TEST(JpegCodec, DefaultStripAndTileSizesFitTheMCU) {
    struct Case {
        uint32_t width, length;
        uint16_t ss_v;
        uint32_t expect_rows;   // for no request
        uint32_t expect_rows20; // for a request of 20 rows
    };
    // 100 RGB pixels: 8192 / 300 = 27 rows by the plain rule.
    const Case cases[] = {{100, 1000, 2, 32, 32},
                          {100, 1000, 1, 32, 24},
                          {100, 1000, 4, 32, 32},
                          {100, 20, 2, 27, 20}, // one strip holds the image: left alone
                          {3000, 1000, 2, 16, 32}};
    for (const Case& c : cases) {
        MemFile f;
        TIFFHandle* tif = MemOpen(&f, "w");
        PageLayout s;
        s.width = c.width;
        s.length = c.length;
        s.rows_per_strip = 0;
        s.ss_h = 2;
        s.ss_v = c.ss_v;
        ASSERT_TRUE(SetPageTags(tif, s));
        EXPECT_EQ(TIFFDefaultStripSize(tif, 0), c.expect_rows) << c.width << "x" << c.length;
        EXPECT_EQ(TIFFDefaultStripSize(tif, 20), c.expect_rows20);
        TIFFCloseFile(tif);
    }
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 4, 2), 1);
    uint32_t tw = 100, th = 100;
    // With 4x2 subsampling an MCU is 32x16. A request of 100x100 is expected as 128x112. A request
    // of 0x0 gets the 256x256 default.
    TIFFDefaultTileSize(tif, &tw, &th);
    EXPECT_EQ(tw, 128u); // 112 rounded up to 32
    EXPECT_EQ(th, 112u);
    tw = th = 0;
    TIFFDefaultTileSize(tif, &tw, &th);
    EXPECT_EQ(tw, 256u);
    EXPECT_EQ(th, 256u);
    TIFFCloseFile(tif);
}

// ------------------------------------------------------------------------
// Refusals and libjpeg errors
// ------------------------------------------------------------------------

TEST(JpegCodec, PagesTheCodecRefusesKeepTheirTags) {
    struct Case {
        const char* name;
        PageLayout layout;
        const char* message;
    };
    // Each push_back copies the current layout, so later edits to s leave earlier cases unchanged.
    std::vector<Case> cases;
    {
        PageLayout s;
        s.samples = 1;
        s.photometric = PHOTOMETRIC_PALETTE;
        s.colormode = -1;
        cases.push_back(
            {"palette", s, "JPEGSetupEncode: PhotometricInterpretation 3 not allowed for JPEG"});
        s.photometric = PHOTOMETRIC_MASK;
        s.bits = 8;
        cases.push_back(
            {"mask", s, "JPEGSetupEncode: PhotometricInterpretation 4 not allowed for JPEG"});
    }
    {
        PageLayout s;
        s.bits = 16;
        cases.push_back({"16 bits", s, "JPEGSetupEncode: BitsPerSample 16 not allowed for JPEG"});
        s.bits = 8;
        s.rows_per_strip = 24;
        // 2x2 subsampling makes the MCU 16 rows high, so 24 rows cut an MCU in half.
        cases.push_back({"rows 24 with 2x2", s,
                         "JPEGSetupEncode: RowsPerStrip must be multiple of 16 for JPEG"});
        s.photometric = PHOTOMETRIC_RGB;
        s.colormode = 0;
        // RGB at 1x1 has 8-row MCUs, so 12 rows are refused.
        s.rows_per_strip = 12;
        cases.push_back(
            {"rows 12 RGB", s, "JPEGSetupEncode: RowsPerStrip must be multiple of 8 for JPEG"});
    }
    {
        PageLayout s;
        s.ss_h = 3;
        s.ss_v = 3;
        cases.push_back(
            {"subsampling 3", s, "JPEGSetupEncode: YCbCrSubsampling 3,3 not allowed for JPEG"});
        // 4x4 subsampling makes the MCU 32x32, and both tile sides must be multiples of it.
        s.ss_h = s.ss_v = 4;
        s.tile_w = 32;
        s.tile_h = 16;
        cases.push_back(
            {"tile height", s, "JPEGSetupEncode: JPEG tile height must be multiple of 32"});
        s.tile_h = 32;
        s.tile_w = 16;
        cases.push_back(
            {"tile width", s, "JPEGSetupEncode: JPEG tile width must be multiple of 32"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PageLayout& s = c.layout;
        MemFile f;
        ReportCapture log;
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_TRUE(SetPageTags(tif, s));
        // A palette page gets a colormap so that the refusal comes from the JPEG codec and not
        // from a missing colormap.
        if (s.photometric == PHOTOMETRIC_PALETTE) {
            std::vector<uint16_t> map(256, 0);
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data()), 1);
        }
        // The buffer is larger than one scanline or one 32x32 tile in every case, so the write is
        // never short of input.
        std::vector<uint8_t> buf(static_cast<size_t>(s.width) * s.samples * 4 * s.length);
        if (s.tile_w)
            EXPECT_EQ(TIFFWriteEncodedTile(tif, 0, buf.data(), -1), -1);
        else
            EXPECT_EQ(TIFFWriteScanline(tif, buf.data(), 0, 0), -1);
        ASSERT_FALSE(log.Errors().empty());
        EXPECT_EQ(log.Errors()[0], c.message);
        // The page is written with its tags, and its emptiness is reported.
        ASSERT_EQ(TIFFWriteDirectory(tif), 0);
        EXPECT_EQ(log.Errors().back(),
                  "TIFFWriteDirectory: mem.tif: No image data was written for this page");
        TIFFCloseFile(tif);
        TiffFile tf = ParseTiff(f.bytes);
        ASSERT_TRUE(tf.ok());
        EXPECT_EQ(tf.ifds[0].value(TIFFTAG_PHOTOMETRIC), s.photometric);
        EXPECT_EQ(tf.ifds[0].value(TIFFTAG_COMPRESSION), 7u);
        // Refused pages never set up the codec, so no JPEGTables tag is written.
        EXPECT_EQ(tf.ifds[0].find(TIFFTAG_JPEGTABLES), nullptr);
        EXPECT_EQ(tf.ifds[0].find(TIFFTAG_COLORMAP) != nullptr,
                  s.photometric == PHOTOMETRIC_PALETTE);
    }
}

// Errors raised inside libjpeg come back as reported failures.
TEST(JpegCodec, LibjpegErrorsBecomeReportedFailures) {
    struct Case {
        const char* name;
        uint32_t width;
        uint16_t samples;
        const char* message;
    };
    // The first two messages come from libjpeg, prefixed JPEGLib, at its dimension limit of 65500
    // and component limit of 10. The 65536-wide strip is stopped by the codec before libjpeg.
    const Case cases[] = {
        {"wider than libjpeg allows", 65501, 1,
         "JPEGLib: Maximum supported image dimension is 65500 pixels"},
        {"too many components", 8, 11, "JPEGLib: Too many color components: 11, max 10"},
        {"wider than a strip may be", 65536, 1, "JPEGPreEncode: Strip/tile too large for JPEG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageLayout s;
        s.width = c.width;
        s.length = 2;
        s.samples = c.samples;
        s.photometric = PHOTOMETRIC_MINISBLACK;
        s.colormode = -1;
        MemFile f;
        ReportCapture log;
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_TRUE(SetPageTags(tif, s));
        std::vector<uint8_t> row(static_cast<size_t>(c.width) * c.samples, 100);
        EXPECT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), -1);
        ASSERT_FALSE(log.Errors().empty());
        EXPECT_EQ(log.Errors()[0], c.message);
        // The failed first scanline leaves the page with no data, so writing the directory returns
        // 0.
        EXPECT_EQ(TIFFWriteDirectory(tif), 0); // a page without data
        TIFFCloseFile(tif);
    }
}

TEST(JpegCodec, FailingOutputFileFailsTheStripInsteadOfDroppingData) {
    // The first block proves that a 256-byte raw buffer flushes several times within one 64-row
    // strip and still decodes. The second block then shows that a failure during those flushes
    // reaches the caller.
    auto rgb = PhotoRGB(64, 64);
    PageLayout s;
    s.width = 64;
    s.length = 64;
    s.rows_per_strip = 64;
    // A small raw buffer makes libjpeg flush several times within the strip;
    // first check that this path writes a good strip ...
    {
        MemFile f;
        TIFFHandle* tif = MemOpen(&f, "w");
        ASSERT_TRUE(SetPageTags(tif, s));
        ASSERT_EQ(TIFFWriteBufferSetup(tif, nullptr, 256), 1);
        ASSERT_EQ(WriteRows(tif, s, rgb), 1);
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        Page page = CloseAndParse(tif, f);
        ASSERT_TRUE(page.tf.ok());
        // More than 4 writes to the file show that the small buffer flushed within the strip.
        EXPECT_GT(page.file.writes, 4);
        EXPECT_GE(Psnr(DecodeStrips(page, s), rgb), ReferencePsnr(rgb, 64, 64) - kStripLossDb);
    }
    // ... then let the file refuse writes after the header.
    MemFile f;
    f.fail_writes_after = 100;
    ReportCapture log;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_TRUE(SetPageTags(tif, s));
    ASSERT_EQ(TIFFWriteBufferSetup(tif, nullptr, 256), 1);
    tif->tif_flags |= TIFF_NOGATHER; // each piece is written, and fails, as it is made
    int first_fail = -1;
    // Rows are written until the first status other than 1, which is the row that hit the refused
    // write.
    for (uint32_t r = 0; r < s.length; r++)
        if (TIFFWriteScanline(tif, &rgb[r * 64 * 3], r, 0) != 1) {
            first_fail = static_cast<int>(r);
            break;
        }
    ASSERT_GE(first_fail, 0) << "the write failure must reach the caller";
    EXPECT_TRUE(log.HasError("JPEGLib: Output file write error"));
    // The rest of the broken datastream fails without a flood of messages.
    log.Clear();
    ASSERT_LT(first_fail + 1, static_cast<int>(s.length));
    // After the failure the next row returns 0, not -1, and adds no new error.
    EXPECT_EQ(TIFFWriteScanline(tif, &rgb[(first_fail + 1) * 64 * 3], first_fail + 1, 0), 0);
    EXPECT_TRUE(log.Errors().empty()) << log.Errors()[0];
    EXPECT_NE(TIFFWriteDirectory(tif), 1);
    TIFFCloseFile(tif);
}

TEST(JpegCodec, FractionalStripIsWarnedAndWholeRowsEncoded) {
    // RGB at 1x1 with two 16-pixel rows is 96 bytes. The 10 extra bytes are a fraction of a row:
    // the write reports the full length, warns once, and codes only the 2 whole rows.
    PageLayout s;
    s.width = 16;
    s.length = 2;
    s.photometric = PHOTOMETRIC_RGB;
    s.colormode = 0;
    auto rgb = PhotoRGB(16, 2);
    MemFile f;
    ReportCapture log;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_TRUE(SetPageTags(tif, s));
    std::vector<uint8_t> data = rgb;
    data.resize(rgb.size() + 10, 0); // 2 rows and a fraction
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, data.data(), static_cast<tmsize_t>(data.size())),
              static_cast<tmsize_t>(data.size()));
    EXPECT_EQ(log.Warnings(), std::vector<std::string>{"mem.tif: fractional scanline discarded"});
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    Page page = CloseAndParse(tif, f);
    ASSERT_TRUE(page.tf.ok());
    EXPECT_GE(Psnr(DecodeStrips(page, s), rgb),
              Psnr(RefDecode(rgb, 16, 2, 3, JCS_RGB, JCS_RGB, 75, 1, 1), rgb) - kStripLossDb);
}

// One handle writes three pages in turn. Tags are set afresh for each page, and each page's tables
// must follow that page's quality.
TEST(JpegCodec, EveryPageGetsItsOwnTables) {
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    auto rgb = PhotoRGB(32, 32);
    const int qualities[] = {75, 95, 30};
    for (int q : qualities) {
        PageLayout s;
        s.width = 32;
        s.length = 32;
        s.quality = q;
        ASSERT_TRUE(SetPageTags(tif, s));
        ASSERT_EQ(WriteRows(tif, s, rgb), 1);
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    }
    Page page = CloseAndParse(tif, f);
    ASSERT_TRUE(page.tf.ok());
    ASSERT_EQ(page.tf.ifds.size(), 3u);
    const int dcs[] = {8, 2, 27}; // 16 scaled by 50%, 10%, 167%
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(CountTag(page.tf.ifds[i], TIFFTAG_JPEGTABLES), 1);
        EXPECT_EQ(QuantDC(TablesOf(page.tf.ifds[i]), 0), dcs[i]);
        PageLayout s;
        s.width = 32;
        s.length = 32;
        EXPECT_GE(Psnr(DecodeStrips(page, s, i), rgb),
                  ReferencePsnr(rgb, 32, 32, qualities[i]) - kStripLossDb);
    }
}

} // namespace

// An image growing row by row past the rows its strip's JPEG stream was
// started with, in YCbCr sampled 2x1 (rows go one by one to the raw encoder):
// libjpeg takes no more rows once the stream is complete. Every row it
// refuses fails with the error saying so, and the rows after it start again
// at the first row of the sample arrays instead of past their ends.
TEST(JpegCodec, RowsPastACompleteYCbCrStreamFailWithAMessageEach) {
    // Skipped when the JPEG codec is not configured.
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "JPEG codec not configured";
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 96u), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 1), 1);
    // Image length is never set, and one strip holds every row.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 0xffffffffu), 1);
    // The row is one byte longer than a scanline and filled with 77; only the pixel values matter.
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)) + 1, 77);
    ReportCapture log;
    int failed = 0;
    // failed counts every status other than 1.
    for (uint32_t r = 0; r < 60; ++r) failed += TIFFWriteScanline(tif, row.data(), r, 0) != 1;
    int stops = 0;
    for (const std::string& e : log.Errors())
        stops += e.find("More rows than the strip or tile holds") != std::string::npos;
    EXPECT_GT(failed, 0);
    // stops counts the matching messages. The equality demands exactly one message per refused
    // row.
    EXPECT_EQ(stops, failed) << testing::PrintToString(log.Errors());
    TIFFCloseFile(tif);
}

// A tile whose data holds more rows than libjpeg expects (YCbCr sizes for a
// two-sample image) makes libjpeg stop taking rows with only a warning; the
// write fails with an error saying so instead of silently.
TEST(JpegCodec, RowsLibjpegDoesNotTakeAreAReportedFailure) {
    // Skipped when the JPEG codec is not configured.
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "JPEG codec not configured";
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 65u), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 40u), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 2), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u), 1);
    // The tile buffer is TIFFTileSize bytes, every sample 90. A 65-wide page has 5 tile columns,
    // so tile 2 lies in the first tile row.
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)), 90);
    ASSERT_FALSE(tile.empty());
    {
        ReportCapture log;
        const tmsize_t rc = TIFFWriteEncodedTile(tif, 2, tile.data(), -1);
        // Any result of 0 or less counts as the write failing, as long as the error message is
        // present.
        EXPECT_LE(rc, 0);
        EXPECT_TRUE(log.HasError("More rows than the strip or tile holds"))
            << testing::PrintToString(log.Errors());
    }
    // Captures whatever closing the handle reports, which the test does not check.
    ReportCapture quiet;
    TIFFCloseFile(tif);
}
