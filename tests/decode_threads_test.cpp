// Strips and tiles of a page decoded on worker threads (_TIFFDecodeGroups,
// the loop under the RGBA page reader): for pages of every scheme the library
// writes, strips and tiles, contiguous and separate planes, the bytes handed
// to the consumer and the messages reported are the same with 1, 2 and 4
// threads and the same as TIFFReadEncodedStrip / TIFFReadEncodedTile give,
// read through the read procedure and through a mapping.  Failures end the
// call as the serial loop ends it; workers stay for later pages.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "report_capture.h"
#include "tessera.h"
#include "tif_internal.h"

using testsupport::ReadFileBytes;
using testsupport::ReportCapture;
using testsupport::WriteBytes;

namespace {

struct Page {
    const char* label;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t samples = 3;
    uint16_t bits = 8;
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint32_t width = 70;
    uint32_t length = 53;
    uint32_t rows_per_strip = 4;
    uint32_t tile = 0; // tile width and length; 0: strips
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t predictor = 0;
    uint16_t fillorder = 0;
    uint32_t t4options = 0;
    bool big_endian = false;
    bool ycbcr_as_rgb = false; // JPEG: YCbCr 2x2 written, read through the RGB colour mode
};

// Deterministic pixels: gradients with a little noise, or for 1-bit pages
// blocks and strokes a fax coder has work with.
uint8_t Sample(const Page& p, uint32_t x, uint32_t y, uint32_t s, uint32_t byte) {
    if (p.bits == 1) {
        const bool black = ((x / 5 + y / 3) % 4 == 0) || ((x * 7 + y * 3) % 23 == 0);
        return black ? 1 : 0;
    }
    const uint32_t noise = (x * 2654435761u ^ y * 40503u ^ s * 977u ^ byte) >> 27;
    if (p.compression == COMPRESSION_JPEG)
        return static_cast<uint8_t>(x * 3 + y * 2 + s * 60 + noise);
    return static_cast<uint8_t>(x * 5 + y * 11 + s * 70 + byte * 3 + (noise & 3));
}

// The bytes of one strip or tile of plane `plane`: rows of `width` pixels
// (the tile's width), rows from `y0`.
std::vector<uint8_t> Piece(const Page& p, uint32_t x0, uint32_t y0, uint32_t width, uint32_t rows,
                           uint16_t plane) {
    const uint32_t spp = p.planar == PLANARCONFIG_SEPARATE ? 1 : p.samples;
    if (p.bits == 1) {
        const uint32_t rowbytes = (width + 7) / 8;
        std::vector<uint8_t> out(size_t(rowbytes) * rows, 0);
        for (uint32_t r = 0; r < rows; r++)
            for (uint32_t x = 0; x < width; x++)
                if (Sample(p, x0 + x, y0 + r, 0, 0) !=
                    (p.photometric == PHOTOMETRIC_MINISWHITE ? 0 : 1))
                    out[r * rowbytes + x / 8] |= uint8_t(0x80 >> (x % 8));
        return out;
    }
    const uint32_t bytes = p.bits / 8;
    std::vector<uint8_t> out;
    for (uint32_t r = 0; r < rows; r++)
        for (uint32_t x = 0; x < width; x++)
            for (uint32_t s = 0; s < spp; s++)
                for (uint32_t b = 0; b < bytes; b++)
                    out.push_back(Sample(p, x0 + x, y0 + r, spp == 1 ? plane : s, b));
    return out;
}

bool SetTags(TIFFHandle* tif, const Page& p) {
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.length) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
    if (ok && p.ycbcr_as_rgb) {
        ok = TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR) &&
             TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2) &&
             TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    } else if (ok) {
        ok = TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
    }
    if (ok && p.tile)
        ok = TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile) &&
             TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile);
    else if (ok)
        ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip);
    if (ok && p.predictor) ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, p.predictor);
    if (ok && p.fillorder) ok = TIFFSetField(tif, TIFFTAG_FILLORDER, p.fillorder);
    if (ok && p.compression == COMPRESSION_CCITTFAX3)
        ok = TIFFSetField(tif, TIFFTAG_T4OPTIONS, p.t4options);
    return ok;
}

// Writes the page (or `pages` copies of it) with the library itself.
bool WritePages(const std::string& path, const Page& p, int pages = 1) {
    TIFFHandle* tif = TIFFOpen(path.c_str(), p.big_endian ? "wb" : "wl");
    if (tif == nullptr) return false;
    bool ok = true;
    for (int n = 0; ok && n < pages; n++) {
        ok = SetTags(tif, p);
        const uint16_t planes = p.planar == PLANARCONFIG_SEPARATE ? p.samples : 1;
        if (p.tile) {
            const uint32_t across = (p.width + p.tile - 1) / p.tile;
            const uint32_t down = (p.length + p.tile - 1) / p.tile;
            for (uint16_t plane = 0; ok && plane < planes; plane++)
                for (uint32_t t = 0; ok && t < across * down; t++) {
                    std::vector<uint8_t> d = Piece(p, (t % across) * p.tile, (t / across) * p.tile,
                                                   p.tile, p.tile, plane);
                    ok = TIFFWriteEncodedTile(tif, plane * across * down + t, d.data(),
                                              tmsize_t(d.size())) >= 0;
                }
        } else {
            const uint32_t strips = (p.length + p.rows_per_strip - 1) / p.rows_per_strip;
            for (uint16_t plane = 0; ok && plane < planes; plane++)
                for (uint32_t s = 0; ok && s < strips; s++) {
                    const uint32_t y0 = s * p.rows_per_strip;
                    const uint32_t rows = std::min(p.rows_per_strip, p.length - y0);
                    std::vector<uint8_t> d = Piece(p, 0, y0, p.width, rows, plane);
                    ok = TIFFWriteEncodedStrip(tif, plane * strips + s, d.data(),
                                               tmsize_t(d.size())) >= 0;
                }
        }
        ok = TIFFWriteDirectory(tif) && ok;
    }
    TIFFCloseFile(tif);
    return ok;
}

// Overwrites `n` bytes in the middle of piece `s` of the file's first page
// (at its start with `at_start`).
void Damage(const std::string& path, uint32_t s, uint8_t value, size_t n, bool at_start = false) {
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const uint64_t off = _TIFFStripOffset(&tif->tif_dir, s);
    const uint64_t count = _TIFFStripByteCount(&tif->tif_dir, s);
    TIFFCloseFile(tif);
    ASSERT_GT(count, n + 2);
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    const uint64_t at = at_start ? off : off + count / 2 - n / 2;
    for (size_t i = 0; i < n; i++) bytes[at + i] = value;
    WriteBytes(path, bytes);
}

// A file's bytes in memory behind the client procedures, with a mapping:
// the stored bytes of mapped handles are decoded where they lie.
struct MemSource {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
};
tmsize_t SrcRead(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemSource*>(h);
    const uint64_t left = m->pos < m->bytes.size() ? m->bytes.size() - m->pos : 0;
    const auto k = static_cast<size_t>(std::min<uint64_t>(left, uint64_t(n)));
    if (k > 0) std::memcpy(buf, m->bytes.data() + m->pos, k);
    m->pos += k;
    return tmsize_t(k);
}
tmsize_t SrcWrite(thandle_t, void*, tmsize_t) { return -1; }
uint64_t SrcSeek(thandle_t h, uint64_t off, int whence) {
    auto* m = static_cast<MemSource*>(h);
    m->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->pos + off : m->bytes.size() + off;
    return m->pos;
}
int SrcClose(thandle_t h) {
    delete static_cast<MemSource*>(h);
    return 0;
}
uint64_t SrcSize(thandle_t h) { return static_cast<MemSource*>(h)->bytes.size(); }
int SrcMap(thandle_t h, void** base, uint64_t* size) {
    auto* m = static_cast<MemSource*>(h);
    *base = m->bytes.data();
    *size = m->bytes.size();
    return 1;
}
void SrcUnmap(thandle_t, void*, uint64_t) {}

// "read": TIFFOpen (the read procedure); "mapped": the same bytes mapped.
TIFFHandle* Open(const std::string& path, const std::string& how) {
    if (how != "mapped") return TIFFOpen(path.c_str(), "r");
    auto* src = new MemSource{ReadFileBytes(path)};
    TIFFHandle* tif = TIFFClientOpen(path.c_str(), "r", src, SrcRead, SrcWrite, SrcSeek, SrcClose,
                                     SrcSize, SrcMap, SrcUnmap);
    if (tif == nullptr) delete src;
    return tif;
}

// The page's groups as _TIFFDecodeGroups would take them for a whole-page
// reader: one group per strip or tile position, a piece per plane.
struct Groups {
    int tiles;
    uint32_t count;
    uint16_t per_group;
    uint32_t stride;
};

Groups PageGroups(TIFFHandle* tif) {
    const TIFFDirState* td = &tif->tif_dir;
    Groups g{};
    g.tiles = TIFFIsTiled(tif);
    const uint32_t pieces = g.tiles ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const bool separate = td->td_planarconfig == PLANARCONFIG_SEPARATE;
    g.per_group = separate ? td->td_samplesperpixel : 1;
    g.stride = pieces / g.per_group;
    g.count = g.stride;
    return g;
}

struct Result {
    int ok = -1;
    std::vector<std::vector<std::vector<uint8_t>>> groups; // [group][piece] bytes
    std::vector<std::string> messages;                     // "W module: text" / "E ..."
    std::vector<uint32_t> used;                            // groups use() saw
    int on_workers = 0;                                    // use() calls on other threads
};

std::vector<std::string> Lines(const ReportCapture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.reports())
        out.push_back(std::string(r.warning ? "W " : "E ") + r.Line());
    return out;
}

struct Consumer {
    Result* result;
    uint16_t per_group;
    uint32_t fail_at; // use() returns 0 for this group
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
};

int Use(void* ctx, uint32_t group, uint8_t* const* data, const tmsize_t* sizes) {
    auto* c = static_cast<Consumer*>(ctx);
    if (std::this_thread::get_id() != c->caller) c->elsewhere++;
    auto& slot = c->result->groups.at(group);
    slot.resize(c->per_group);
    for (uint16_t k = 0; k < c->per_group; k++) slot[k].assign(data[k], data[k] + sizes[k]);
    return group == c->fail_at ? 0 : 1;
}

// Every group of the current page through _TIFFDecodeGroups on `threads`
// threads.
Result Decode(TIFFHandle* tif, int threads, uint32_t fail_at = UINT32_MAX) {
    Result r;
    const Groups g = PageGroups(tif);
    EXPECT_EQ(TIFFSetDecodeThreads(tif, threads), 1);
    r.groups.resize(g.count);
    Consumer c{&r, g.per_group, fail_at};
    ReportCapture cap;
    r.ok =
        _TIFFDecodeGroups(tif, g.tiles, 0, g.count, g.per_group, g.stride, Use, &c, "DecodeTest");
    r.messages = Lines(cap);
    r.on_workers = c.elsewhere.load();
    for (uint32_t i = 0; i < g.count; i++)
        if (!r.groups[i].empty()) r.used.push_back(i);
    return r;
}

// The same bytes and messages through the public whole-piece readers.
Result ReadSerially(TIFFHandle* tif) {
    Result r;
    const Groups g = PageGroups(tif);
    r.groups.resize(g.count);
    ReportCapture cap;
    r.ok = 1;
    for (uint32_t i = 0; i < g.count && r.ok; i++) {
        for (uint16_t k = 0; k < g.per_group; k++) {
            const uint32_t piece = i + k * g.stride;
            std::vector<uint8_t> buf(size_t(g.tiles ? TIFFTileSize(tif) : TIFFStripSize(tif)));
            const tmsize_t n = g.tiles ? TIFFReadEncodedTile(tif, piece, buf.data(), -1)
                                       : TIFFReadEncodedStrip(tif, piece, buf.data(), -1);
            if (n < 0) {
                r.ok = 0;
                break;
            }
            buf.resize(size_t(n));
            r.groups[i].push_back(buf);
        }
        if (r.ok) r.used.push_back(i);
    }
    r.messages = Lines(cap);
    return r;
}

class DecodeThreads : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_.file(name); }

    testsupport::ScratchDir dir_{"decode_threads"};
};

const Page kPages[] = {
    {"none-strips-rgb"},
    {"packbits-gray", COMPRESSION_PACKBITS, 1, 8, PHOTOMETRIC_MINISBLACK},
    {"lzw-predictor-rgb", COMPRESSION_LZW, 3, 8, PHOTOMETRIC_RGB, 70, 53, 4, 0, PLANARCONFIG_CONTIG,
     2},
    {"lzw-separate", COMPRESSION_LZW, 3, 8, PHOTOMETRIC_RGB, 70, 53, 5, 0, PLANARCONFIG_SEPARATE},
    {"lzw-fillorder2", COMPRESSION_LZW, 1, 8, PHOTOMETRIC_MINISBLACK, 64, 40, 3, 0,
     PLANARCONFIG_CONTIG, 0, FILLORDER_LSB2MSB},
    {"deflate-predictor-16bit-bigendian", COMPRESSION_ADOBE_DEFLATE, 1, 16, PHOTOMETRIC_MINISBLACK,
     61, 47, 3, 0, PLANARCONFIG_CONTIG, 2, 0, 0, true},
    {"deflate-tiles-rgb", COMPRESSION_ADOBE_DEFLATE, 3, 8, PHOTOMETRIC_RGB, 100, 70, 0, 16},
    {"deflate-tiles-separate", COMPRESSION_DEFLATE, 3, 8, PHOTOMETRIC_RGB, 50, 40, 0, 16,
     PLANARCONFIG_SEPARATE},
    {"zstd-predictor-16bit-bigendian", COMPRESSION_ZSTD, 1, 16, PHOTOMETRIC_MINISBLACK, 61, 47, 3,
     0, PLANARCONFIG_CONTIG, 2, 0, 0, true},
    {"zstd-tiles-separate", COMPRESSION_ZSTD, 3, 8, PHOTOMETRIC_RGB, 50, 40, 0, 16,
     PLANARCONFIG_SEPARATE},
    {"jpeg-ycbcr-as-rgb", COMPRESSION_JPEG, 3, 8, PHOTOMETRIC_RGB, 96, 80, 16, 0,
     PLANARCONFIG_CONTIG, 0, 0, 0, false, true},
    {"jpeg-rgb-tiles", COMPRESSION_JPEG, 3, 8, PHOTOMETRIC_RGB, 80, 70, 0, 16},
    {"jpeg-gray-separate", COMPRESSION_JPEG, 2, 8, PHOTOMETRIC_MINISBLACK, 64, 48, 8, 0,
     PLANARCONFIG_SEPARATE},
    {"fax-rle", COMPRESSION_CCITTRLE, 1, 1, PHOTOMETRIC_MINISWHITE, 77, 60, 7},
    {"fax-rlew-fillorder2", COMPRESSION_CCITTRLEW, 1, 1, PHOTOMETRIC_MINISWHITE, 77, 60, 7, 0,
     PLANARCONFIG_CONTIG, 0, FILLORDER_LSB2MSB},
    {"fax-g3-2d", COMPRESSION_CCITTFAX3, 1, 1, PHOTOMETRIC_MINISWHITE, 90, 64, 9, 0,
     PLANARCONFIG_CONTIG, 0, 0, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
    {"fax-g4-tiles", COMPRESSION_CCITTFAX4, 1, 1, PHOTOMETRIC_MINISBLACK, 80, 64, 0, 16},
};

// Compares every thread count with the serial readers, through the read
// procedure and through a mapping.
void ExpectAlike(const std::string& path, const std::string& label) {
    for (const char* mode : {"read", "mapped"}) {
        SCOPED_TRACE(label + " " + mode);
        TIFFHandle* tif = Open(path, mode);
        ASSERT_NE(tif, nullptr);
        uint16_t compression = 0, photometric = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR) {
            ASSERT_EQ(TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
        }
        const Result serial = ReadSerially(tif);
        uint32_t bad = 0;
        const bool fax = TIFFGetField(tif, TIFF_FAXBADROWS, &bad) == 1;
        for (int threads : {1, 2, 4}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // Each count on a fresh handle, so per-page counts start alike.
            TIFFHandle* h = Open(path, mode);
            ASSERT_NE(h, nullptr);
            if (std::string(mode) == "mapped") {
                EXPECT_NE(h->tif_flags & TIFF_MAPPED, 0u);
            }
            if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR) {
                ASSERT_EQ(TIFFSetField(h, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
            }
            const Result r = Decode(h, threads);
            EXPECT_EQ(r.ok, serial.ok);
            EXPECT_EQ(r.messages, serial.messages);
            EXPECT_EQ(r.used, serial.used);
            EXPECT_TRUE(r.groups == serial.groups);
            // With threads the groups really went to the workers.
            if (threads > 1) {
                EXPECT_GT(r.on_workers, 0);
            }
            if (fax) {
                uint32_t b = 0, l = 0, sb = 0, sl = 0;
                ASSERT_EQ(TIFFGetField(h, TIFF_FAXBADROWS, &b), 1);
                ASSERT_EQ(TIFFGetField(h, TIFF_FAXCONSECUTIVEBADROWS, &l), 1);
                ASSERT_EQ(TIFFGetField(tif, TIFF_FAXBADROWS, &sb), 1);
                ASSERT_EQ(TIFFGetField(tif, TIFF_FAXCONSECUTIVEBADROWS, &sl), 1);
                EXPECT_EQ(b, sb);
                EXPECT_EQ(l, sl);
            }
            TIFFZIPEngineUse a{}, s{};
            if (_TIFFZIPGetEngineUse(h, &a) && _TIFFZIPGetEngineUse(tif, &s)) {
                EXPECT_EQ(a.inflated_libdeflate, s.inflated_libdeflate);
                EXPECT_EQ(a.inflated_zlib, s.inflated_zlib);
            }
            TIFFCloseFile(h);
        }
        TIFFCloseFile(tif);
    }
}

TEST_F(DecodeThreads, EveryLayoutDeliversTheSerialBytesAndMessages) {
    for (const Page& p : kPages) {
        const std::string path = Path(std::string(p.label) + ".tif");
        ASSERT_TRUE(WritePages(path, p)) << p.label;
        ExpectAlike(path, p.label);
    }
}

// Damaged fax data decodes with warnings, and the page's damage counts, in
// the serial order: rows repeated after garbage in a Group 3 strip, the rest
// of a Group 4 strip lost, a run of damaged rows going on from one strip
// into the next.
TEST_F(DecodeThreads, FaxDamageWarnsInStripOrder) {
    Page g3{"g3",
            COMPRESSION_CCITTFAX3,
            1,
            1,
            PHOTOMETRIC_MINISWHITE,
            90,
            64,
            8,
            0,
            PLANARCONFIG_CONTIG,
            0,
            0,
            GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS};
    const std::string a = Path("g3-damaged.tif");
    ASSERT_TRUE(WritePages(a, g3));
    Damage(a, 2, 0x00, 3);
    Damage(a, 3, 0x5A, 2);
    Damage(a, 6, 0x00, 3);
    Page g4{"g4", COMPRESSION_CCITTFAX4, 1, 1, PHOTOMETRIC_MINISWHITE, 90, 64, 8};
    const std::string b = Path("g4-damaged.tif");
    ASSERT_TRUE(WritePages(b, g4));
    Damage(b, 1, 0x00, 2);
    Damage(b, 2, 0x00, 4, true); // the run of strip 1 goes on through strip 2
    Damage(b, 5, 0x00, 2);
    for (const std::string& path : {a, b}) {
        TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        const Result serial = ReadSerially(tif);
        TIFFCloseFile(tif);
        EXPECT_EQ(serial.ok, 1);
        ASSERT_GE(serial.messages.size(), 2u) << path;
        for (const std::string& m : serial.messages)
            EXPECT_EQ(m.rfind("W " + path + ": Strip ", 0), 0u) << m;
        ExpectAlike(path, path);
    }
}

// The RGBA page reader on top: the same pixels and messages whatever the
// number of threads, for a few of the layouts above and a damaged fax page.
TEST_F(DecodeThreads, RgbaPagesAreTheSameOnEveryThreadCount) {
    std::vector<std::string> paths;
    for (const Page& p : kPages) {
        const std::string label = p.label;
        if (label != "lzw-separate" && label != "deflate-tiles-rgb" &&
            label != "jpeg-ycbcr-as-rgb" && label != "fax-g3-2d" &&
            label != "deflate-predictor-16bit-bigendian")
            continue;
        paths.push_back(Path(label + ".tif"));
        ASSERT_TRUE(WritePages(paths.back(), p)) << label;
    }
    ASSERT_EQ(paths.size(), 5u);
    Damage(Path("fax-g3-2d.tif"), 3, 0x00, 3);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> first;
        std::vector<std::string> first_messages;
        for (int threads : {1, 2, 4}) {
            TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tif, nullptr);
            ASSERT_EQ(TIFFSetDecodeThreads(tif, threads), 1);
            uint32_t w = 0, h = 0;
            ASSERT_EQ(TIFFRGBAPageInfo(tif, 0, &w, &h, nullptr), 1);
            std::vector<uint8_t> rgba(size_t(w) * h * 4, 0xA5);
            ReportCapture cap;
            EXPECT_EQ(TIFFReadRGBAPage(tif, rgba.data(), tmsize_t(rgba.size()), 0), 1) << threads;
            if (threads == 1) {
                first = rgba;
                first_messages = Lines(cap);
            } else {
                EXPECT_TRUE(rgba == first) << threads;
                EXPECT_EQ(Lines(cap), first_messages) << threads;
            }
            TIFFCloseFile(tif);
        }
    }
}

// A strip in the middle that does not decode ends the call with the serial
// path's one error, whatever the thread count.
TEST_F(DecodeThreads, CorruptStripFailsTheCallWithTheSerialError) {
    for (const uint16_t compression :
         {uint16_t{COMPRESSION_ADOBE_DEFLATE}, uint16_t{COMPRESSION_LZW}}) {
        Page p{"corrupt", compression, 3, 8, PHOTOMETRIC_RGB, 70, 80, 4};
        const std::string path = Path("corrupt-" + std::to_string(compression) + ".tif");
        ASSERT_TRUE(WritePages(path, p));
        Damage(path, 9, 0xFF, 40);
        TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        const Result serial = ReadSerially(tif);
        TIFFCloseFile(tif);
        ASSERT_EQ(serial.ok, 0);
        ASSERT_EQ(serial.used.size(), 9u);
        std::vector<std::string> errors;
        for (const std::string& m : serial.messages)
            if (m[0] == 'E') errors.push_back(m);
        ASSERT_EQ(errors.size(), 1u);
        for (int threads : {1, 2, 4}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            TIFFHandle* h = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(h, nullptr);
            const Result r = Decode(h, threads);
            EXPECT_EQ(r.ok, 0);
            EXPECT_EQ(r.messages, serial.messages);
            // Groups before the failure are all delivered, as the serial
            // path delivers them.
            for (uint32_t g = 0; g < 9; g++) EXPECT_TRUE(r.groups[g] == serial.groups[g]) << g;
            TIFFCloseFile(h);
        }
    }
}

// After a strip that does not decode, the caller's buffer holds what the
// serial read leaves, every time: the groups before it converted and nothing
// of the groups after it, however the workers happen to be scheduled.
TEST_F(DecodeThreads, FailedRgbaReadLeavesTheSerialBuffer) {
    const Page p{"damaged-middle", COMPRESSION_ADOBE_DEFLATE, 3, 8, PHOTOMETRIC_RGB, 256, 96, 2};
    const std::string path = Path("damaged-middle.tif");
    ASSERT_TRUE(WritePages(path, p));
    // The last strip of a worker's run, so the runs after it are decoded
    // while it still is.
    Damage(path, 23, 0xFF, 40);
    auto read = [&](int threads) {
        TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
        std::vector<uint8_t> rgba(size_t(p.width) * p.length * 4, 0xA5);
        if (tif == nullptr) return rgba;
        EXPECT_EQ(TIFFSetDecodeThreads(tif, threads), 1);
        ReportCapture cap;
        EXPECT_EQ(TIFFReadRGBAPage(tif, rgba.data(), tmsize_t(rgba.size()), 0), 0) << threads;
        TIFFCloseFile(tif);
        return rgba;
    };
    const std::vector<uint8_t> serial = read(1);
    // The serial read stops in the damaged strip's place: its rows and the
    // rows after it are untouched, the rows before it converted.
    const size_t row = size_t(p.width) * 4;
    ASSERT_NE(serial[0], 0xA5);
    ASSERT_EQ(serial[23 * 2 * row], 0xA5);
    ASSERT_EQ(serial.back(), 0xA5);
    for (int threads : {2, 4})
        for (int run = 0; run < 50; run++) {
            const std::vector<uint8_t> rgba = read(threads);
            ASSERT_TRUE(rgba == serial) << threads << " threads, run " << run;
        }
}

// use() returning 0 ends the call with 0 and nothing reported by the loop.
TEST_F(DecodeThreads, ConsumerRefusalStops) {
    const Page p{"stop", COMPRESSION_ADOBE_DEFLATE, 3, 8, PHOTOMETRIC_RGB, 60, 90, 2};
    const std::string path = Path("stop.tif");
    ASSERT_TRUE(WritePages(path, p));
    for (int threads : {1, 2, 4}) {
        TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        const Result r = Decode(tif, threads, 17);
        EXPECT_EQ(r.ok, 0) << threads;
        EXPECT_TRUE(r.messages.empty()) << threads;
        for (uint32_t g = 0; g <= 17; g++) EXPECT_FALSE(r.groups[g].empty()) << threads << " " << g;
        TIFFCloseFile(tif);
    }
}

TEST_F(DecodeThreads, ThreadCountSetting) {
    const std::string path = Path("count.tif");
    ASSERT_TRUE(WritePages(path, Page{"count"}));
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFGetDecodeThreads(tif), 1);
    {
        ReportCapture cap;
        EXPECT_EQ(TIFFSetDecodeThreads(tif, -1), 0);
        ASSERT_EQ(cap.Errors().size(), 1u);
        EXPECT_NE(cap.Errors()[0].find("Invalid number of threads -1"), std::string::npos);
    }
    EXPECT_EQ(TIFFGetDecodeThreads(tif), 1);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(TIFFSetDecodeThreads(tif, 0), 1);
    EXPECT_EQ(TIFFGetDecodeThreads(tif), std::min(CPU_COUNT(&set), 64));
    EXPECT_EQ(TIFFSetDecodeThreads(tif, 1000), 1);
    EXPECT_EQ(TIFFGetDecodeThreads(tif), 64);
    // Workers start with the first parallel call, stay for the next, and
    // another count replaces them.
    EXPECT_EQ(TIFFSetDecodeThreads(tif, 3), 1);
    EXPECT_EQ(tif->tif_decodepool, nullptr);
    EXPECT_EQ(Decode(tif, 3).ok, 1);
    TIFFDecodePool* pool = tif->tif_decodepool;
    EXPECT_NE(pool, nullptr);
    EXPECT_EQ(Decode(tif, 3).ok, 1);
    EXPECT_EQ(tif->tif_decodepool, pool);
    EXPECT_EQ(TIFFSetDecodeThreads(tif, 2), 1);
    EXPECT_EQ(tif->tif_decodepool, nullptr);
    EXPECT_EQ(Decode(tif, 2).ok, 1);
    EXPECT_NE(tif->tif_decodepool, nullptr);
    TIFFCloseFile(tif);
    ReportCapture cap;
    EXPECT_EQ(TIFFSetDecodeThreads(nullptr, 2), 0);
    EXPECT_EQ(TIFFGetDecodeThreads(nullptr), 0);
    EXPECT_EQ(cap.Errors(), (std::vector<std::string>{"TIFFSetDecodeThreads: Null handle",
                                                      "TIFFGetDecodeThreads: Null handle"}));
}

// Many small pages of mixed schemes on one handle: the same workers serve
// each page, and each page comes out as its serial read.
TEST_F(DecodeThreads, ManySmallPagesReuseTheWorkers) {
    const Page kinds[] = {
        {"p-lzw", COMPRESSION_LZW, 3, 8, PHOTOMETRIC_RGB, 20, 12, 3},
        {"p-fax", COMPRESSION_CCITTFAX4, 1, 1, PHOTOMETRIC_MINISWHITE, 33, 12, 3},
        {"p-jpeg", COMPRESSION_JPEG, 1, 8, PHOTOMETRIC_MINISBLACK, 24, 32, 8},
        {"p-zip-tiles", COMPRESSION_ADOBE_DEFLATE, 1, 8, PHOTOMETRIC_MINISBLACK, 40, 40, 0, 16},
        {"p-zstd", COMPRESSION_ZSTD, 3, 8, PHOTOMETRIC_RGB, 20, 12, 3},
    };
    const std::string path = Path("pages.tif");
    TIFFHandle* w = TIFFOpen(path.c_str(), "wl");
    ASSERT_NE(w, nullptr);
    for (int n = 0; n < 10; n++)
        for (const Page& p : kinds) {
            ASSERT_TRUE(SetTags(w, p));
            const uint32_t across = p.tile ? (p.width + p.tile - 1) / p.tile : 1;
            const uint32_t pieces = p.tile ? across * ((p.length + p.tile - 1) / p.tile)
                                           : (p.length + p.rows_per_strip - 1) / p.rows_per_strip;
            for (uint32_t s = 0; s < pieces; s++) {
                const uint32_t y0 = p.tile ? (s / across) * p.tile : s * p.rows_per_strip;
                std::vector<uint8_t> d =
                    p.tile ? Piece(p, (s % across) * p.tile, y0, p.tile, p.tile, 0)
                           : Piece(p, 0, y0, p.width, std::min(p.rows_per_strip, p.length - y0), 0);
                ASSERT_GE(p.tile ? TIFFWriteEncodedTile(w, s, d.data(), tmsize_t(d.size()))
                                 : TIFFWriteEncodedStrip(w, s, d.data(), tmsize_t(d.size())),
                          0);
            }
            ASSERT_EQ(TIFFWriteDirectory(w), 1);
        }
    TIFFCloseFile(w);

    TIFFHandle* serial = TIFFOpen(path.c_str(), "r");
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(serial, nullptr);
    ASSERT_NE(tif, nullptr);
    TIFFDecodePool* pool = nullptr;
    int pages = 0;
    int more = 1;
    while (more) {
        SCOPED_TRACE("page " + std::to_string(pages));
        const Result expected = ReadSerially(serial);
        const Result r = Decode(tif, 4);
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.messages, expected.messages);
        EXPECT_TRUE(r.groups == expected.groups);
        if (pool == nullptr) pool = tif->tif_decodepool;
        EXPECT_NE(pool, nullptr);
        EXPECT_EQ(tif->tif_decodepool, pool);
        pages++;
        more = TIFFReadDirectory(serial);
        ASSERT_EQ(TIFFReadDirectory(tif), more);
    }
    EXPECT_EQ(pages, int(10 * std::size(kinds)));
    TIFFCloseFile(serial);
    TIFFCloseFile(tif);
}

} // namespace
