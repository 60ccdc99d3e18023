// Checked multiplication and allocation, unsigned 64-bit conversions, the
// memory services' edge cases, byte swapping and bit reversal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "tif_internal.h"

namespace {

using testsupport::ReportCapture;

// Each row gives two factors, the expected result and whether an overflow report is expected; on
// overflow the product comes back as 0. For example 65536 x 65536 is 2^32, one past the 32-bit
// range, while 65535 x 65537 is 2^32 - 1 and fits exactly.
TEST(CheckedMultiply, ProductsAndOverflowReports) {
    struct Case {
        uint64_t a, b, product;
        bool overflow;
    };
    const Case c32[] = {
        {65536, 65536, 0, true},
        {65535, 65537, 4294967295u, false},
        {0, 0xFFFFFFFFu, 0, false},
        {0xFFFFFFFFu, 0, 0, false},
        {0xFFFFFFFFu, 1, 0xFFFFFFFFu, false},
        {0x80000000u, 2, 0, true},
    };
    for (const auto& c : c32) {
        SCOPED_TRACE(testing::Message() << c.a << " x " << c.b);
        // A new capture for each case, so a report left by an earlier case cannot satisfy or spoil
        // this one.
        ReportCapture cap;
        EXPECT_EQ(_TIFFMultiply32(nullptr, static_cast<uint32_t>(c.a), static_cast<uint32_t>(c.b),
                                  "Mod32"),
                  c.product);
        // A product that fits must produce no error at all, and an overflow produces exactly one
        // line, naming the module both as prefix and in the text.
        EXPECT_EQ(cap.Errors(), c.overflow
                                    ? std::vector<std::string>{"Mod32: Integer overflow in Mod32"}
                                    : std::vector<std::string>{});
    }
    // 0xFFFFFFFF x 0x100000001 is exactly 2^64 - 1, the largest product that fits; 2^32 x 2^32 and
    // UINT64_MAX x 2 each go one step past it.
    const Case c64[] = {
        {UINT64_C(1) << 32, UINT64_C(1) << 32, 0, true},
        {0xFFFFFFFFu, UINT64_C(0x100000001), UINT64_MAX, false},
        {UINT64_MAX, 0, 0, false},
        {0, UINT64_MAX, 0, false},
        {UINT64_MAX, 2, 0, true},
    };
    for (const auto& c : c64) {
        SCOPED_TRACE(testing::Message() << c.a << " x " << c.b);
        ReportCapture cap;
        EXPECT_EQ(_TIFFMultiply64(nullptr, c.a, c.b, "Mod64"), c.product);
        EXPECT_EQ(cap.Errors(), c.overflow
                                    ? std::vector<std::string>{"Mod64: Integer overflow in Mod64"}
                                    : std::vector<std::string>{});
    }
}

// With a real handle instead of null, the single report carries the handle's client data, which
// for a handle from MemOpen is the address of the MemFile it was opened on.
TEST(CheckedMultiply, ReportsCarryTheHandlesClientData) {
    testsupport::MemFile f;
    TIFFHandle* tif = testsupport::MemOpen(&f, "w", "cd.tif");
    ASSERT_NE(tif, nullptr);
    {
        ReportCapture cap;
        // 2^16 x 2^16 overflows 32 bits, so the result is 0 and the report under test is the
        // overflow error.
        EXPECT_EQ(_TIFFMultiply32(tif, 1u << 16, 1u << 16, "M"), 0u);
        ASSERT_EQ(cap.reports().size(), 1u);
        EXPECT_EQ(cap.reports()[0].client, static_cast<thandle_t>(&f));
    }
    TIFFCloseFile(tif);
}

// Zero counts, zero sizes, a product too large to be granted, and negative values are all refused
// with a null result and one error line. The line is prefixed with the handle's file name and
// echoes both values as signed numbers.
TEST(CheckedAlloc, RefusedRequestsReportAndReturnNull) {
    testsupport::MemFile f;
    TIFFHandle* tif = testsupport::MemOpen(&f, "w", "alloc.tif");
    ASSERT_NE(tif, nullptr);
    struct Case {
        tmsize_t n, size;
        const char* line;
    };
    const Case cases[] = {
        {0, 4, "alloc.tif: Failed to allocate memory for thing (0 elements of 4 bytes each)"},
        {4, 0, "alloc.tif: Failed to allocate memory for thing (4 elements of 0 bytes each)"},
        {1073741824, 2,
         "alloc.tif: Failed to allocate memory for thing (1073741824 elements of 2 bytes each)"},
        {-1, -1, "alloc.tif: Failed to allocate memory for thing (-1 elements of -1 bytes each)"},
        {-2, 8, "alloc.tif: Failed to allocate memory for thing (-2 elements of 8 bytes each)"},
    };
    for (const auto& c : cases) {
        ReportCapture cap;
        EXPECT_EQ(_TIFFCheckMalloc(tif, c.n, c.size, "thing"), nullptr);
        EXPECT_EQ(cap.Errors(), std::vector<std::string>{c.line});
    }
    TIFFCloseFile(tif);
}

// Grows a block through the checked reallocation and then asks for an impossible size, to show
// that failure leaves the old block owned by the caller.
TEST(CheckedAlloc, ReallocKeepsContentsAndFailureKeepsOldBlock) {
    // 4 elements of 2 bytes gives 8 bytes, all of which are written below.
    auto* p = static_cast<uint8_t*>(_TIFFCheckMalloc(nullptr, 4, 2, "grow"));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(i + 1);
    // 16 x 2 asks for 32 bytes; the first 8 bytes must carry over into the new block.
    auto* q = static_cast<uint8_t*>(_TIFFCheckRealloc(nullptr, p, 16, 2, "grow"));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 8; i++) EXPECT_EQ(q[i], i + 1);
    {
        ReportCapture cap;
        // 0x40000000 x 4 is 2^32 bytes, which this call must refuse with a report and a null
        // result.
        EXPECT_EQ(_TIFFCheckRealloc(nullptr, q, 0x40000000, 4, "grow"), nullptr);
        EXPECT_TRUE(cap.HasError("Failed to allocate memory for grow"));
    }
    // Still the caller's block, intact (the sanitizer catches a freed one).
    for (int i = 0; i < 8; i++) EXPECT_EQ(q[i], i + 1);
    // The failed call did not release q, so the caller frees it here.
    _TIFFFree(q);
}

// Values with the top bit set would come out negative through a signed conversion; here they must
// stay positive. UINT64_MAX rounds to 2^64 in a double, and 3 << 62 is 2^63 + 2^62, which a float
// holds exactly.
TEST(UInt64Conversion, TopBitValuesComeOutPositive) {
    EXPECT_EQ(_TIFFUInt64ToDouble(0), 0.0);
    EXPECT_EQ(_TIFFUInt64ToDouble(UINT64_C(1) << 63), 9223372036854775808.0);
    EXPECT_EQ(_TIFFUInt64ToDouble(UINT64_MAX), 18446744073709551616.0);
    EXPECT_EQ(_TIFFUInt64ToDouble(12345), 12345.0);
    EXPECT_EQ(_TIFFUInt64ToFloat(UINT64_MAX), 18446744073709551616.0f);
    EXPECT_EQ(_TIFFUInt64ToFloat(UINT64_C(3) << 62), 13835058055282163712.0f);
}

TEST(MemoryServices, ZeroCountsTouchNothing) {
    // A null pointer with count 0 is accepted by all three byte services.
    _TIFFFillBytes(nullptr, 0xAB, 0);
    _TIFFCopyBytes(nullptr, nullptr, 0);
    // With a count of 0 the comparison reports equal without touching either pointer.
    EXPECT_EQ(_TIFFCompareBytes(nullptr, nullptr, 0), 0);
    uint8_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 9, 4};
    // The third bytes differ (3 against 9), so a's smaller byte gives a negative result, while the
    // first two bytes alone compare equal.
    EXPECT_LT(_TIFFCompareBytes(a, b, 4), 0);
    EXPECT_EQ(_TIFFCompareBytes(a, b, 2), 0);
    _TIFFFillBytes(a, 7, 3);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 4), (std::vector<uint8_t>{7, 7, 7, 4}));
    // The first argument is the destination: b takes the first two bytes of a, which are 7 after
    // the fill above.
    _TIFFCopyBytes(b, a, 2);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{7, 7, 9, 4}));
}

// Returns the object's bytes in memory order, so the checks below hold on hosts of either byte
// order.
template <typename T> std::vector<uint8_t> Bytes(const T& v) {
    std::vector<uint8_t> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

// Builds a value from bytes in memory order; the list must hold at least sizeof(T) bytes.
template <typename T> T FromBytes(std::initializer_list<uint8_t> bytes) {
    T v;
    std::memcpy(&v, bytes.begin(), sizeof v);
    return v;
}

// Each swab reverses the value's bytes in memory, and a second call restores the original.
TEST(Swab, SingleValuesReverseTheirBytesAndTwiceRestores) {
    auto s = FromBytes<uint16_t>({0x12, 0x34});
    TIFFSwabShort(&s);
    EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{0x34, 0x12}));
    TIFFSwabShort(&s);
    EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{0x12, 0x34}));

    auto l = FromBytes<uint32_t>({1, 2, 3, 4});
    TIFFSwabLong(&l);
    EXPECT_EQ(Bytes(l), (std::vector<uint8_t>{4, 3, 2, 1}));
    TIFFSwabLong(&l);
    EXPECT_EQ(Bytes(l), (std::vector<uint8_t>{1, 2, 3, 4}));

    auto l8 = FromBytes<uint64_t>({1, 2, 3, 4, 5, 6, 7, 8});
    TIFFSwabLong8(&l8);
    EXPECT_EQ(Bytes(l8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    TIFFSwabLong8(&l8);
    EXPECT_EQ(Bytes(l8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Floats and doubles are moved as bytes; a pattern that is a signalling
    // NaN once swapped must come back bit for bit.
    auto f = FromBytes<float>({0x01, 0x00, 0x80, 0x7F});
    TIFFSwabFloat(&f);
    EXPECT_EQ(Bytes(f), (std::vector<uint8_t>{0x7F, 0x80, 0x00, 0x01}));
    TIFFSwabFloat(&f);
    EXPECT_EQ(Bytes(f), (std::vector<uint8_t>{0x01, 0x00, 0x80, 0x7F}));
    // The double is swapped only once; the check compares bytes, so it does not rely on NaN
    // comparison.
    auto d = FromBytes<double>({0x01, 0, 0, 0, 0, 0, 0xF0, 0x7F});
    TIFFSwabDouble(&d);
    EXPECT_EQ(Bytes(d), (std::vector<uint8_t>{0x7F, 0xF0, 0, 0, 0, 0, 0, 0x01}));
}

// Every array swapper must leave the buffer unchanged for counts of 0 or below, reverse each
// element within itself, and touch only the counted elements.
TEST(Swab, ArraysSwapEveryElementAndIgnoreNonPositiveCounts) {
    std::vector<uint8_t> buf(24);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i + 1);
    const std::vector<uint8_t> orig = buf;

    // width is the element size in bytes; each lambda adapts a typed swapper to a plain byte
    // pointer so that every case can share the same buffer.
    struct Case {
        const char* name;
        void (*swab)(uint8_t*, tmsize_t);
        size_t width;
    };
    const Case cases[] = {
        {"short",
         [](uint8_t* p, tmsize_t n) { TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(p), n); },
         2},
        {"triples", [](uint8_t* p, tmsize_t n) { TIFFSwabArrayOfTriples(p, n); }, 3},
        {"long",
         [](uint8_t* p, tmsize_t n) { TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(p), n); }, 4},
        {"long8",
         [](uint8_t* p, tmsize_t n) { TIFFSwabArrayOfLong8(reinterpret_cast<uint64_t*>(p), n); },
         8},
        {"float",
         [](uint8_t* p, tmsize_t n) { TIFFSwabArrayOfFloat(reinterpret_cast<float*>(p), n); }, 4},
        {"double",
         [](uint8_t* p, tmsize_t n) { TIFFSwabArrayOfDouble(reinterpret_cast<double*>(p), n); }, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Aligned to 8 so that the casts to 64-bit and double pointers in the lambdas are aligned.
        alignas(8) uint8_t work[24];
        std::memcpy(work, orig.data(), 24);
        // Counts of 0 and -3 must both be no-ops.
        c.swab(work, 0);
        c.swab(work, -3);
        EXPECT_EQ(std::vector<uint8_t>(work, work + 24), orig);

        // Two elements: each reversed within itself, the rest untouched.
        c.swab(work, 2);
        // Expected bytes: the first two elements reversed in place. With width 3, bytes 1..6
        // become 3,2,1,6,5,4, and bytes 7 onward stay as they were.
        std::vector<uint8_t> expect = orig;
        for (size_t e = 0; e < 2; e++)
            std::reverse(expect.begin() + e * c.width, expect.begin() + (e + 1) * c.width);
        EXPECT_EQ(std::vector<uint8_t>(work, work + 24), expect);
        // Swapping the same two elements again must give back the original buffer.
        c.swab(work, 2);
        EXPECT_EQ(std::vector<uint8_t>(work, work + 24), orig);
    }
    uint8_t t[6] = {1, 2, 3, 4, 5, 6};
    TIFFSwabArrayOfTriples(t, 2);
    EXPECT_EQ(std::vector<uint8_t>(t, t + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
}

// Reference bit reversal: bit k of b is shifted in k-th, so after eight shifts it sits at bit 7 -
// k. For example 0x01 gives 0x80.
uint8_t ReverseSlowly(uint8_t b) {
    uint8_t r = 0;
    for (int k = 0; k < 8; k++) r = static_cast<uint8_t>((r << 1) | ((b >> k) & 1));
    return r;
}

// Argument 1 returns the exported reversing table and 0 the exported identity table; all 256
// entries are checked against the slow reference.
TEST(BitOrder, TablesMatchTheirRules) {
    const unsigned char* rev = TIFFGetBitRevTable(1);
    const unsigned char* id = TIFFGetBitRevTable(0);
    EXPECT_EQ(rev, TIFFBitRevTable);
    EXPECT_EQ(id, TIFFNoBitRevTable);
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(rev[i], ReverseSlowly(static_cast<uint8_t>(i))) << i;
        EXPECT_EQ(id[i], i);
    }
    EXPECT_EQ(rev[0x01], 0x80);
    EXPECT_EQ(rev[0x03], 0xC0);
    EXPECT_EQ(rev[0x0F], 0xF0);
    EXPECT_EQ(rev[0xFF], 0xFF);
}

// Lengths 0, 1, 8, 9 and 17 include multiples of 8 and lengths with leftover bytes. One extra byte
// after the counted ones must keep its value.
TEST(BitOrder, ReverseBitsCoversBlockAndTail) {
    for (size_t n : {0u, 1u, 8u, 9u, 17u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> buf(n + 1);
        // 0x01 + 37 * i wraps modulo 256, which gives varied bit patterns.
        for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(0x01 + 37 * i);
        const uint8_t sentinel = buf[n];
        std::vector<uint8_t> expect(buf);
        for (size_t i = 0; i < n; i++) expect[i] = ReverseSlowly(expect[i]);
        TIFFReverseBits(buf.data(), static_cast<tmsize_t>(n));
        EXPECT_EQ(buf, expect);
        EXPECT_EQ(buf[n], sentinel); // nothing past the count
    }
    uint8_t two[2] = {0x01, 0xA5};
    // 0x01 becomes 0x80; 0xA5 (10100101) reads the same in reverse, so it stays 0xA5.
    TIFFReverseBits(two, 2);
    EXPECT_EQ(two[0], 0x80);
    EXPECT_EQ(two[1], 0xA5);
    // A negative count leaves the buffer unchanged, so the 0x80 from the previous call stays.
    TIFFReverseBits(two, -1);
    EXPECT_EQ(two[0], 0x80);
}

} // namespace
