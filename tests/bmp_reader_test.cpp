// The BMP reader on small files and streams built by the tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "bmp_builder.h"
#include "bmp_reader.h"
#include "files.h"
#include "tessera.h"

using namespace testsupport;

namespace {

// Writes the bytes to a file and keeps it open for reading.
class OpenBmp {
public:
    // Each instance writes to a new file name taken from a counter shared by all instances, so
    // files in one test never overwrite each other. fd_ stays -1 if open fails.
    OpenBmp(const ScratchDir& dir, const std::vector<uint8_t>& bytes) {
        const std::string path = dir.file("in" + std::to_string(counter_++) + ".bmp");
        WriteBytes(path, bytes);
        fd_ = open(path.c_str(), O_RDONLY);
    }
    // Only a descriptor that was opened is closed.
    ~OpenBmp() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    static inline int counter_ = 0;
};

} // namespace

// Every header layout gives the same page description and the same colour
// map; the 16-byte and odd-sized headers never take fields from the palette
// bytes that follow them.
TEST(BmpReaderTest, HeaderLayoutsAndPalettes) {
    ScratchDir dir("hdr");
    std::vector<uint32_t> palette = TestPalette(256);
    palette[0] = 0x0102ff; // nonzero bytes where a short header's missing fields would be
    palette[1] = 0xfefdfc;
    const BmpPicture pic = PatternPicture(3, 2, 8);

    struct Case {
        uint32_t header_size;
        unsigned entry;
    };
    // Header sizes 12 and 64 use 3-byte palette entries and the others use 4 bytes. The data
    // offset is 14 + header + 256 entries; for a 40-byte header that is 14 + 40 + 1024 = 1078.
    const Case cases[] = {{12, 3}, {16, 3}, {20, 4}, {40, 4}, {52, 4}, {64, 3}, {108, 4}, {124, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE("header size " + std::to_string(c.header_size));
        BmpLayout s;
        s.header_size = c.header_size;
        s.width = 3;
        s.height = 2;
        s.bit_count = 8;
        s.palette = palette;
        s.data = StoreRows(pic, 8, false);
        const std::vector<uint8_t> bytes = BuildBmp(s);
        OpenBmp f(dir, bytes);

        BmpPageInfo info;
        ASSERT_EQ(BmpReadHeaders(f.fd(), &info), BmpHeaderStatus::Ok);
        EXPECT_EQ(info.header_size, c.header_size);
        EXPECT_EQ(info.width, 3);
        EXPECT_EQ(info.height, 2u);
        EXPECT_FALSE(info.top_down);
        EXPECT_EQ(info.bit_count, 8);
        EXPECT_EQ(info.compression, 0u);
        EXPECT_EQ(info.colors_used, 0u);
        EXPECT_EQ(info.palette_entry_size, c.entry);
        EXPECT_EQ(info.data_offset, 14 + c.header_size + 256 * c.entry);
        EXPECT_EQ(info.file_size, bytes.size());
        ASSERT_TRUE(BmpClassify(&info));

        BmpColorMap cmap;
        ASSERT_EQ(BmpReadColorMap(f.fd(), info, &cmap), BmpColorMapStatus::Ok);
        for (unsigned i = 0; i < 256; ++i) {
            // Each 8-bit palette channel is scaled to 16 bits by multiplying by 257, so 0xff
            // becomes 0xffff and 0 stays 0.
            ASSERT_EQ(cmap.red[i], ((palette[i] >> 16) & 0xff) * 257) << i;
            ASSERT_EQ(cmap.green[i], ((palette[i] >> 8) & 0xff) * 257) << i;
            ASSERT_EQ(cmap.blue[i], (palette[i] & 0xff) * 257) << i;
        }
        // Freeing also nulls the pointers, so a second free or a later check sees null.
        BmpFreeColorMap(&cmap);
        EXPECT_EQ(cmap.red, nullptr);
    }
}

// A negative height gives a top-down page and its magnitude. INT32_MIN has no int32 negation, so
// its magnitude must come out as the unsigned 0x80000000. The 12-byte header has no compression or
// colours-used fields, so those cases store and expect 0.
TEST(BmpReaderTest, SignedDimensionsAndFullFields) {
    ScratchDir dir("dims");
    struct Case {
        uint32_t header_size;
        int32_t height;
        uint32_t magnitude;
        bool top_down;
    };
    const Case cases[] = {{12, -5, 5, true},
                          {12, 7, 7, false},
                          {40, -1, 1, true},
                          {40, INT32_MIN, 0x80000000u, true},
                          {124, -300000, 300000, true}};
    for (const Case& c : cases) {
        BmpLayout s;
        s.header_size = c.header_size;
        s.width = 9;
        s.height = c.height;
        s.bit_count = 4;
        s.compression = c.header_size == 12 ? 0 : 2;
        s.colors_used = c.header_size == 12 ? 0 : 7;
        s.palette = TestPalette(16);
        OpenBmp f(dir, BuildBmp(s));
        BmpPageInfo info;
        ASSERT_EQ(BmpReadHeaders(f.fd(), &info), BmpHeaderStatus::Ok);
        EXPECT_EQ(info.height, c.magnitude);
        EXPECT_EQ(info.top_down, c.top_down);
        EXPECT_EQ(info.width, 9);
        EXPECT_EQ(info.compression, s.compression);
        EXPECT_EQ(info.colors_used, s.colors_used);
    }
}

TEST(BmpReaderTest, NotBmpTruncatedAndBadHeaders) {
    ScratchDir dir("trunc");
    BmpLayout s;
    s.width = 2;
    s.height = 2;
    s.bit_count = 24;
    // 2 x 2 pixels at 24 bits: 6 bytes per row, padded to 8, which makes 16 bytes.
    s.data = std::vector<uint8_t>(16, 7);
    const std::vector<uint8_t> good = BuildBmp(s);
    s.header_size = 12;
    const std::vector<uint8_t> core = BuildBmp(s);
    // A declared header size of 8 is below every size accepted in the header test, so the reader
    // rejects it rather than reading it.
    s.header_size = 8;
    const std::vector<uint8_t> tiny = BuildBmp(s);

    // Returns a copy cut to n bytes; the original vector is kept.
    auto cut = [](std::vector<uint8_t> v, size_t n) {
        v.resize(n);
        return v;
    };
    std::vector<uint8_t> wrong_magic = good;
    wrong_magic[1] = 'A';
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        BmpHeaderStatus want;
    };
    // Fewer than two bytes or a wrong signature give NotBmp. From the signature on, a file that
    // ends before its declared header does give Truncated. A complete 40-byte header with no pixel
    // data at all is still Ok, so the header read needs none of the data.
    const Case cases[] = {
        {"empty", {}, BmpHeaderStatus::NotBmp},
        {"one byte", cut(good, 1), BmpHeaderStatus::NotBmp},
        {"wrong magic", wrong_magic, BmpHeaderStatus::NotBmp},
        {"signature only", cut(good, 2), BmpHeaderStatus::Truncated},
        {"no header size", cut(good, 16), BmpHeaderStatus::Truncated},
        {"full header cut", cut(good, 14 + 39), BmpHeaderStatus::Truncated},
        {"core header cut", cut(core, 14 + 11), BmpHeaderStatus::Truncated},
        {"full header complete", cut(good, 14 + 40), BmpHeaderStatus::Ok},
        {"header size 8", tiny, BmpHeaderStatus::BadHeaderSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenBmp f(dir, c.bytes);
        BmpPageInfo info;
        info.width = 1234; // nothing may survive from an earlier read
        EXPECT_EQ(BmpReadHeaders(f.fd(), &info), c.want);
        if (c.want != BmpHeaderStatus::Ok) {
            EXPECT_NE(info.width, 1234);
        }
    }
}

// The palette length follows the colours-used field; entries past it are 0
// even where the file has bytes after the palette.
TEST(BmpReaderTest, ColorMapLengthAndTruncation) {
    // Each case gives the declared colours-used and how many palette entries the reader should
    // take from the file.
    ScratchDir dir("cmap");
    struct Case {
        uint16_t bit_count;
        uint32_t colors_used;
        unsigned read; // entries taken from the file
    };
    // A colours-used of 0 means the full 2^bits entries; 300 exceeds the 256 entries of an 8-bit
    // map and is capped at 256; smaller values such as 3 are taken as given.
    const Case cases[] = {{8, 16, 16}, {8, 0, 256}, {8, 300, 256}, {4, 3, 3},
                          {1, 0, 2},   {1, 1, 1},   {4, 16, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bit_count) + " bits, colours used " +
                     std::to_string(c.colors_used));
        BmpLayout s;
        s.width = 1;
        s.height = 1;
        s.bit_count = c.bit_count;
        s.colors_used = c.colors_used;
        s.palette = TestPalette(c.read);
        s.palette[0] = 0xff0080; // 0xff becomes 0xffff, 0x00 stays 0
        // What follows the palette must not leak into the map.
        s.data = std::vector<uint8_t>(1100, 0xEE);
        OpenBmp f(dir, BuildBmp(s));
        BmpPageInfo info;
        ASSERT_EQ(BmpReadHeaders(f.fd(), &info), BmpHeaderStatus::Ok);
        ASSERT_TRUE(BmpClassify(&info));
        BmpColorMap cmap;
        ASSERT_EQ(BmpReadColorMap(f.fd(), info, &cmap), BmpColorMapStatus::Ok);
        EXPECT_EQ(cmap.red[0], 0xffff);
        EXPECT_EQ(cmap.green[0], 0x0000);
        EXPECT_EQ(cmap.blue[0], 0x8080);
        // The map always has 2^bits entries; entries at or past the read count must be 0 even
        // though 0xEE bytes follow the palette.
        const size_t full = size_t(1) << c.bit_count;
        for (size_t i = 1; i < full; ++i) {
            const uint32_t want = i < c.read ? s.palette[i] : 0;
            ASSERT_EQ(cmap.red[i], ((want >> 16) & 0xff) * 257) << i;
            ASSERT_EQ(cmap.green[i], ((want >> 8) & 0xff) * 257) << i;
            ASSERT_EQ(cmap.blue[i], (want & 0xff) * 257) << i;
        }
        BmpFreeColorMap(&cmap);
    }

    // A palette cut by the end of the file is refused and leaves nothing.
    BmpLayout s;
    s.bit_count = 8;
    s.palette = TestPalette(256);
    std::vector<uint8_t> bytes = BuildBmp(s);
    // 256 entries of 4 bytes would need 1024 bytes after the 54-byte headers; 255 * 4 + 2 leaves
    // the last entry two bytes short.
    bytes.resize(14 + 40 + 255 * 4 + 2);
    OpenBmp f(dir, bytes);
    BmpPageInfo info;
    ASSERT_EQ(BmpReadHeaders(f.fd(), &info), BmpHeaderStatus::Ok);
    ASSERT_TRUE(BmpClassify(&info));
    BmpColorMap cmap;
    EXPECT_EQ(BmpReadColorMap(f.fd(), info, &cmap), BmpColorMapStatus::Truncated);
    // A refused palette leaves no allocated arrays behind.
    EXPECT_EQ(cmap.red, nullptr);
    EXPECT_EQ(cmap.blue, nullptr);
}

// 1, 4 and 8 bits become one sample of that depth with photometric 3; 16 bits becomes three 5-bit
// samples and 24 or 32 bits three 8-bit samples, both with photometric 2. Every other bit count,
// including 0, 2, 15, 64 and negative values, is refused.
TEST(BmpReaderTest, Classification) {
    struct Case {
        int16_t bits;
        bool ok;
        uint16_t spp, bps, photometric;
    };
    const Case cases[] = {{1, true, 1, 1, 3},   {4, true, 1, 4, 3},  {8, true, 1, 8, 3},
                          {16, true, 3, 5, 2},  {24, true, 3, 8, 2}, {32, true, 3, 8, 2},
                          {0, false, 0, 0, 0},  {2, false, 0, 0, 0}, {15, false, 0, 0, 0},
                          {64, false, 0, 0, 0}, {-8, false, 0, 0, 0}};
    for (const Case& c : cases) {
        BmpPageInfo info;
        info.bit_count = c.bits;
        EXPECT_EQ(BmpClassify(&info), c.ok) << c.bits;
        if (c.ok) {
            EXPECT_EQ(info.samples_per_pixel, c.spp) << c.bits;
            EXPECT_EQ(info.bits_per_sample, c.bps) << c.bits;
            EXPECT_EQ(info.photometric, c.photometric) << c.bits;
        }
    }
}

// Row size is width x bits rounded up to whole bytes, then up to a multiple of 4. For example 33 x
// 1 bit is 33 bits, so 5 bytes, padded to 8; 5 x 16 bits is 10 bytes, padded to 12. Widths of 0 or
// below are refused. 0x05555555 x 24 bits is 0x0FFFFFFF bytes, padded to 0x10000000, and is
// accepted, while 0x0fffffff x 24 and 0x7fffffff x 32 are refused.
TEST(BmpReaderTest, RowSize) {
    struct Case {
        int32_t width;
        int16_t bits;
        bool ok;
        uint32_t size;
    };
    const Case cases[] = {
        {1, 24, true, 4},
        {33, 1, true, 8},
        {3, 4, true, 4},
        {9, 4, true, 8},
        {5, 16, true, 12},
        {7, 32, true, 28},
        {0, 24, false, 0},
        {-1, 8, false, 0},
        {0x7fffffff, 1, true, 0x10000000},
        {0x7fffffff, 32, false, 0},
        {0x0fffffff, 24, false, 0},
        {0x05555555, 24, true, 0x10000000},
    };
    for (const Case& c : cases) {
        BmpPageInfo info;
        info.width = c.width;
        info.bit_count = c.bits;
        uint32_t size = 0;
        EXPECT_EQ(BmpRowSize(info, &size), c.ok) << c.width << " x " << c.bits;
        if (c.ok) {
            EXPECT_EQ(size, c.size) << c.width << " x " << c.bits;
        }
    }
}

// A stored row, prepared in place, is the TIFF row the tags declare: for
// every bit count and widths that end mid-byte and mid-word, and (24 bits)
// widths around the 16- and 64-pixel groups that are swapped together.
TEST(BmpReaderTest, PrepareRowGivesTiffRows) {
    for (uint16_t bits : {1, 4, 8, 16, 24, 32}) {
        for (uint32_t width : {1u, 2u, 3u, 7u, 8u, 16u, 17u, 32u, 33u, 37u, 48u, 63u, 64u, 65u, 80u,
                               81u, 128u, 150u, 207u}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, width " + std::to_string(width));
            const BmpPicture pic = PatternPicture(width, 1, bits, width + bits);
            std::vector<uint8_t> row = StoreRows(pic, bits, false);
            BmpPageInfo info;
            info.width = int32_t(width);
            info.bit_count = int16_t(bits);
            uint32_t size = 0;
            ASSERT_TRUE(BmpRowSize(info, &size));
            // The stored test row must already have the padded size that the reader computes.
            ASSERT_EQ(size, row.size());
            BmpPrepareRow(row.data(), info);
            const std::vector<uint8_t> want = ExpectedTiffRows(pic, bits);
            // The prepared row can be shorter than the stored one, because padding and dropped
            // bytes are not part of it, so only its leading bytes are compared.
            ASSERT_LE(want.size(), row.size());
            EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + long(want.size())), want);
        }
    }
    // The examples in plain bytes.
    uint8_t bgra[] = {1, 2, 3, 4, 5, 6, 7, 8};
    BmpPageInfo info;
    info.width = 2;
    info.bit_count = 32;
    // Each 4-byte pixel becomes 3 bytes with the first and third swapped and the fourth dropped:
    // 1,2,3,4 gives 3,2,1.
    BmpPrepareRow(bgra, info);
    EXPECT_EQ(std::vector<uint8_t>(bgra, bgra + 6), (std::vector<uint8_t>{3, 2, 1, 7, 6, 5}));
    // 16 bits: red 31, green 0, blue 31 (0x7c1f), then white with the unused
    // top bit set (0xffff): 11111 00000 11111 11111 11111 11111 + padding.
    uint8_t w16[] = {0x1f, 0x7c, 0xff, 0xff};
    // The little-endian words 0x7c1f and 0xffff are repacked as 5-bit fields, most significant bit
    // first. Thirty bits fill four bytes, and the final two padding bits are 0, which is why the
    // last byte is 0xfc.
    BmpPack16Row(w16, 2);
    EXPECT_EQ(std::vector<uint8_t>(w16, w16 + 4), (std::vector<uint8_t>{0xf8, 0x3f, 0xff, 0xfc}));
}

// Values of one nibble per byte are packed two per byte, high nibble first; an odd count leaves a
// 0 low nibble (0xe0). Packing in place, with the same buffer as input and output, must also work.
TEST(BmpReaderTest, PackRle4Row) {
    const uint8_t in[] = {1, 2, 3, 0xf, 0xe};
    uint8_t out[3] = {0xAA, 0xAA, 0xAA};
    BmpPackRle4Row(in, out, 5);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0x12, 0x3f, 0xe0}));
    uint8_t same[] = {9, 8, 7};
    BmpPackRle4Row(same, same, 3);
    EXPECT_EQ(same[0], 0x98);
    EXPECT_EQ(same[1], 0x70);
}

namespace {

struct RleCase {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t width, height;
    std::vector<uint8_t> want; // file order, width x height
};

// n is width x height; 16 guard bytes of 0xCD follow the picture. A decoder may fill only the
// first n bytes, and pixels it never writes must stay 0.
void CheckRle(const RleCase& c, bool four_bit) {
    SCOPED_TRACE(c.name);
    const size_t n = size_t(c.width) * c.height;
    std::vector<uint8_t> out(n + 16, 0);
    for (size_t i = n; i < out.size(); ++i) out[i] = 0xCD; // guard bytes behind the buffer
    if (four_bit)
        BmpDecodeRle4(c.data.data(), c.data.size(), out.data(), c.width, c.height);
    else
        BmpDecodeRle8(c.data.data(), c.data.size(), out.data(), c.width, c.height);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + long(n)), c.want);
    for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCD) << "written past the buffer";
}

} // namespace

TEST(BmpReaderTest, DecodeRle8) {
    // After a 0 byte, a second byte of 0 ends the line, 1 ends the bitmap, 2 is a delta move by
    // the next two bytes, and 3 or more is an absolute run, padded to an even byte count. For
    // example 0,3,1,2,3 is followed by one pad byte, then 2,9 writes two 9s. Runs carry on into
    // the next row, and input that runs out or goes past the picture stops without writing beyond
    // it.
    const RleCase cases[] = {
        {"encoded run", {3, 5, 0, 0, 0, 1}, 3, 1, {5, 5, 5}},
        {"absolute run with pad", {0, 3, 1, 2, 3, 0, 2, 9}, 5, 1, {1, 2, 3, 9, 9}},
        {"even absolute run", {0, 4, 1, 2, 3, 4, 1, 9}, 5, 1, {1, 2, 3, 4, 9}},
        {"delta", {0, 2, 2, 1, 2, 7}, 4, 2, {0, 0, 0, 0, 0, 0, 7, 7}},
        {"short row then end of line", {2, 1, 0, 0, 4, 2}, 4, 2, {1, 1, 0, 0, 2, 2, 2, 2}},
        {"filled row keeps its end of line", {2, 1, 0, 0, 2, 2, 0, 0, 0, 1}, 2, 2, {1, 1, 2, 2}},
        {"empty rows", {0, 0, 0, 0, 2, 3}, 2, 3, {0, 0, 0, 0, 3, 3}},
        {"width 1, end of line after each pixel",
         {1, 4, 0, 0, 1, 5, 0, 0, 1, 6, 0, 0},
         1,
         3,
         {4, 5, 6}},
        {"run goes on into the next row", {5, 4}, 3, 2, {4, 4, 4, 4, 4, 0}},
        {"run longer than the picture", {255, 8}, 2, 2, {8, 8, 8, 8}},
        {"end of bitmap stops", {1, 3, 0, 1, 2, 9}, 4, 1, {3, 0, 0, 0}},
        {"run without its value", {1, 3, 4}, 3, 1, {3, 0, 0}},
        {"delta cut short", {1, 3, 0, 2, 1}, 3, 1, {3, 0, 0}},
        {"absolute run cut short", {0, 5, 1, 2}, 5, 1, {1, 2, 0, 0, 0}},
        {"absolute run past the end", {0, 6, 1, 2, 3, 4, 5, 6}, 2, 2, {1, 2, 3, 4}},
        {"delta past the end", {0, 2, 200, 200, 3, 3}, 2, 2, {0, 0, 0, 0}},
    };
    for (const RleCase& c : cases) CheckRle(c, false);
}

// An encoded run alternates its byte's two nibbles, high nibble first. An absolute run of n
// nibbles takes ceil(n/2) bytes, padded to an even count: 5 nibbles take 3 bytes plus a pad byte,
// while 3 or 4 nibbles take 2 bytes and no pad.
TEST(BmpReaderTest, DecodeRle4) {
    const RleCase cases[] = {
        {"encoded run, even", {4, 0x12}, 4, 1, {1, 2, 1, 2}},
        {"encoded run, odd", {3, 0x12}, 3, 1, {1, 2, 1}},
        {"absolute run, odd pixels and bytes",
         {0, 5, 0x12, 0x34, 0x50, 0, 2, 0x66},
         7,
         1,
         {1, 2, 3, 4, 5, 6, 6}},
        {"absolute run, even bytes", {0, 4, 0x12, 0x34, 1, 0x70}, 5, 1, {1, 2, 3, 4, 7}},
        {"absolute run, odd pixels, even bytes",
         {0, 3, 0xab, 0xc0, 2, 0x11},
         5,
         1,
         {10, 11, 12, 1, 1}},
        {"delta", {0, 2, 2, 1, 2, 0x77}, 4, 2, {0, 0, 0, 0, 0, 0, 7, 7}},
        {"short row then end of line", {1, 0x90, 0, 0, 3, 0x45}, 3, 2, {9, 0, 0, 4, 5, 4}},
        {"filled row keeps its end of line", {2, 0x12, 0, 0, 2, 0x34, 0, 1}, 2, 2, {1, 2, 3, 4}},
        {"run longer than the picture", {200, 0xf1}, 3, 1, {15, 1, 15}},
        {"absolute run cut short", {0, 7, 0x12}, 4, 1, {1, 2, 0, 0}},
    };
    for (const RleCase& c : cases) CheckRle(c, true);
}

// Pictures encoded by the test's own encoder decode back to the picture.
TEST(BmpReaderTest, RleRoundTrip) {
    for (uint32_t width : {1u, 3u, 33u, 37u, 300u}) {
        for (uint16_t bits : {4, 8}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, width " + std::to_string(width));
            const BmpPicture pic = PatternPicture(width, 5, bits, width);
            const std::vector<uint8_t> data = bits == 8 ? EncodeRle8(pic) : EncodeRle4(pic);
            std::vector<uint8_t> out(size_t(width) * 5, 0);
            if (bits == 8)
                BmpDecodeRle8(data.data(), data.size(), out.data(), width, 5);
            else
                BmpDecodeRle4(data.data(), data.size(), out.data(), width, 5);
            for (uint32_t y = 0; y < 5; ++y)
                for (uint32_t x = 0; x < width; ++x)
                    ASSERT_EQ(out[size_t(4 - y) * width + x], pic.at(x, y)) << x << "," << y;
        }
    }
}

// Arbitrary bytes never make a decoder write outside its buffer.
TEST(BmpReaderTest, RleRandomInputStaysInBounds) {
    // A fixed seed makes any failing iteration reproducible.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 400; ++iter) {
        const uint32_t w = 1 + rng() % 9, h = 1 + rng() % 5;
        std::vector<uint8_t> data(rng() % 40);
        // One byte in four is 0 to 3, the values that act as escapes after a 0.
        for (auto& b : data) b = uint8_t(rng() % 4 == 0 ? rng() % 4 : rng()); // plenty of escapes
        const size_t n = size_t(w) * h;
        std::vector<uint8_t> out(n + 8, 0xCD);
        // Odd iterations use the 8-bit decoder and even ones the 4-bit decoder.
        if (iter & 1)
            BmpDecodeRle8(data.data(), data.size(), out.data(), w, h);
        else
            BmpDecodeRle4(data.data(), data.size(), out.data(), w, h);
        for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCD) << "iteration " << iter;
    }
}
