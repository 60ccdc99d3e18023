// The test-side TIFF parser must be right before other tests can trust it:
// check it on hand-assembled files in both byte orders and both layouts.
#include <gtest/gtest.h>

#include "tiff_inspect.h"

using namespace testsupport;

namespace {

// Appends an unsigned number in the chosen byte order.
void Put(std::vector<uint8_t>& b, uint64_t v, unsigned n, bool be) {
    for (unsigned i = 0; i < n; i++) {
        unsigned shift = be ? 8 * (n - 1 - i) : 8 * i;
        b.push_back(static_cast<uint8_t>(v >> shift));
    }
}

// A two-directory file: IFD 0 has ImageWidth (SHORT, inline), XResolution
// (RATIONAL, out of line) and one strip of 3 bytes; IFD 1 has a single LONG.
std::vector<uint8_t> TwoPageFile(bool be, bool big) {
    std::vector<uint8_t> b;
    const unsigned cnt = big ? 8 : 2, fld = big ? 8 : 4, ent = big ? 20 : 12;
    b.push_back(be ? 'M' : 'I');
    b.push_back(be ? 'M' : 'I');
    Put(b, big ? 43 : 42, 2, be);
    const uint64_t hdr = big ? 16 : 8;
    if (big) {
        Put(b, 8, 2, be);
        Put(b, 0, 2, be);
    }
    // strip data at hdr, 3 bytes, then pad to even
    const uint64_t strip = hdr;
    const uint64_t ifd0 = hdr + 4;
    const uint64_t n0 = 4;
    const uint64_t rat = ifd0 + cnt + n0 * ent + fld;
    const uint64_t ifd1 = rat + 8;
    Put(b, ifd0, big ? 8 : 4, be);
    b.insert(b.end(), {0xAA, 0xBB, 0xCC, 0x00});
    Put(b, n0, cnt, be);
    auto entry = [&](uint16_t tag, uint16_t type, uint64_t count, uint64_t field, unsigned fbytes) {
        Put(b, tag, 2, be);
        Put(b, type, 2, be);
        Put(b, count, big ? 8 : 4, be);
        Put(b, field, fbytes, be);
        for (unsigned i = fbytes; i < fld; i++) b.push_back(0);
    };
    entry(256, 3, 1, 640, 2);
    entry(273, 4, 1, strip, 4);
    entry(279, 4, 1, 3, 4);
    if (big) { // 8 value bytes fit the entry
        Put(b, 282, 2, be);
        Put(b, 5, 2, be);
        Put(b, 1, 8, be);
        Put(b, 72, 4, be);
        Put(b, 1, 4, be);
    } else {
        entry(282, 5, 1, rat, fld);
    }
    Put(b, ifd1, fld, be);
    Put(b, big ? 0 : 72, 4, be); // out-of-line rational (unused filler in BigTIFF)
    Put(b, 1, 4, be);
    Put(b, 1, cnt, be);
    entry(254, 4, 1, 0xDEADBEEF, 4);
    Put(b, 0, fld, be);
    return b;
}

} // namespace

TEST(TiffInspect, ReadsBothByteOrdersAndLayouts) {
    for (bool be : {false, true}) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(be ? "MM" : "II") + (big ? " big" : " classic"));
            auto bytes = TwoPageFile(be, big);
            TiffFile tf = ParseTiff(bytes);
            ASSERT_TRUE(tf.ok()) << tf.error;
            EXPECT_EQ(tf.big_endian, be);
            EXPECT_EQ(tf.bigtiff, big);
            ASSERT_EQ(tf.ifds.size(), 2u);
            const TiffIfd& d0 = tf.ifds[0];
            ASSERT_EQ(d0.entries.size(), 4u);
            EXPECT_EQ(d0.value(256), 640u);
            EXPECT_TRUE(d0.find(256)->inline_value);
            const TiffEntry* xr = d0.find(282);
            ASSERT_NE(xr, nullptr);
            EXPECT_EQ(xr->inline_value, big); // 8 bytes fit a BigTIFF entry only
            EXPECT_DOUBLE_EQ(xr->Rational(0), 72.0);
            EXPECT_EQ(StripBytes(bytes, tf, 0, 0), (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
            EXPECT_TRUE(StripBytes(bytes, tf, 0, 1).empty());
            EXPECT_EQ(tf.ifds[1].value(254), 0xDEADBEEFu);
            EXPECT_EQ(tf.ifds[1].next, 0u);
        }
    }
}

TEST(TiffInspect, ReportsFaultsInsteadOfReadingOutside) {
    auto bytes = TwoPageFile(false, false);
    // Next link of IFD 1 pointing back at IFD 0: a loop.
    auto looped = bytes;
    uint64_t ifd0 = looped[4];
    looped[looped.size() - 4] = static_cast<uint8_t>(ifd0);
    TiffFile tf = ParseTiff(looped);
    EXPECT_NE(tf.error.find("loops"), std::string::npos) << tf.error;
    EXPECT_EQ(tf.ifds.size(), 2u);

    // Truncated inside the first directory.
    auto cut = bytes;
    cut.resize(20);
    EXPECT_FALSE(ParseTiff(cut).ok());

    // Bad magic.
    auto bad = bytes;
    bad[0] = 'X';
    EXPECT_FALSE(ParseTiff(bad).ok());
}

TEST(TiffInspect, SignedAndRealValuesDecode) {
    // One IFD with SSHORT -2, SRATIONAL -1/2 (out of line) and FLOAT 1.5.
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    Put(b, 3, 2, false);
    uint64_t srat = 8 + 2 + 3 * 12 + 4;
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
        Put(b, tag, 2, false);
        Put(b, type, 2, false);
        Put(b, count, 4, false);
        Put(b, field, 4, false);
    };
    entry(1000, 8, 1, 0xFFFE);
    entry(1001, 10, 1, static_cast<uint32_t>(srat));
    entry(1002, 11, 1, 0x3FC00000);
    Put(b, 0, 4, false);
    Put(b, 0xFFFFFFFF, 4, false);
    Put(b, 2, 4, false);
    TiffFile tf = ParseTiff(b);
    ASSERT_TRUE(tf.ok()) << tf.error;
    const TiffIfd& d = tf.ifds[0];
    EXPECT_EQ(static_cast<int64_t>(d.value(1000)), -2);
    EXPECT_DOUBLE_EQ(d.find(1001)->Rational(0), -0.5);
    EXPECT_DOUBLE_EQ(d.find(1002)->Real(0), 1.5);
}
