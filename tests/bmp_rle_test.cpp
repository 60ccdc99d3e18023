// Run-length data decoded a row at a time from the row index, and the
// problems the index pass finds in malformed streams.
#include <gtest/gtest.h>

#include <random>

#include "bmp_builder.h"
#include "bmp_rle.h"

using namespace testsupport;

namespace {

std::vector<uint8_t> DecodeWholePicture(const std::vector<uint8_t>& data, uint32_t w, uint32_t h,
                                        int bits) {
    std::vector<uint8_t> out(size_t(w) * h, 0);
    if (bits == 8)
        BmpDecodeRle8(data.data(), data.size(), out.data(), w, h);
    else
        BmpDecodeRle4(data.data(), data.size(), out.data(), w, h);
    return out;
}

// Decodes every stored row through the index, in the order given, and
// returns the picture in file order. Guard bytes catch writes past a row.
std::vector<uint8_t> DecodeByRows(const std::vector<uint8_t>& data, uint32_t w, uint32_t h,
                                  int bits, const std::vector<uint32_t>& order) {
    BmpRleRows rows(data.data(), data.size(), w, h, bits);
    EXPECT_TRUE(rows.Index());
    std::vector<uint8_t> out(size_t(w) * h, 0xEE);
    std::vector<uint8_t> row(w + 8, 0xCD);
    for (uint32_t y : order) {
        rows.DecodeRow(y, row.data());
        for (size_t i = w; i < row.size(); ++i) EXPECT_EQ(row[i], 0xCD) << "written past row " << y;
        std::copy(row.begin(), row.begin() + w, out.begin() + long(size_t(y) * w));
    }
    return out;
}

std::vector<uint32_t> TopFirst(uint32_t h) {
    std::vector<uint32_t> order;
    for (uint32_t y = h; y-- > 0;) order.push_back(y);
    return order;
}

} // namespace

// Rows decoded on their own, in any order, give exactly the picture the
// one-pass decoder gives: over random streams full of escapes (runs that
// cross rows, ends of line, deltas, absolute runs cut by the data's end).
TEST(BmpRleRowsTest, RowsMatchWholeDecodeOnRandomStreams) {
    std::mt19937 rng(11);
    for (int iter = 0; iter < 3000; ++iter) {
        const int bits = (iter & 1) ? 8 : 4;
        const uint32_t w = 1 + rng() % 12, h = 1 + rng() % 9;
        std::vector<uint8_t> data(rng() % 80);
        for (auto& b : data) {
            const uint32_t k = rng() % 8;
            b = uint8_t(k < 3 ? rng() % 3 : k < 5 ? rng() % 16 : rng()); // escapes and short runs
        }
        SCOPED_TRACE("iteration " + std::to_string(iter));
        const std::vector<uint8_t> whole = DecodeWholePicture(data, w, h, bits);
        std::vector<uint32_t> order = TopFirst(h);
        ASSERT_EQ(DecodeByRows(data, w, h, bits, order), whole);
        std::shuffle(order.begin(), order.end(), rng);
        ASSERT_EQ(DecodeByRows(data, w, h, bits, order), whole);
    }
}

// Pictures the tests' encoder wrote come back row by row, bottom-up and
// top-down, with wide rows of long runs.
TEST(BmpRleRowsTest, EncodedPicturesRoundTrip) {
    for (int bits : {4, 8}) {
        for (uint32_t w : {1u, 2u, 7u, 300u, 1000u}) {
            for (bool top_down : {false, true}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, width " + std::to_string(w));
                const uint32_t h = 6;
                const BmpPicture pic = PatternPicture(w, h, uint16_t(bits), w);
                const std::vector<uint8_t> data =
                    bits == 8 ? EncodeRle8(pic, top_down) : EncodeRle4(pic, top_down);
                BmpRleRows rows(data.data(), data.size(), w, h, bits);
                ASSERT_TRUE(rows.Index());
                EXPECT_EQ(rows.problem(), BmpRleProblem::None);
                std::vector<uint8_t> row(w);
                for (uint32_t y = 0; y < h; ++y) {
                    rows.DecodeRow(top_down ? y : h - 1 - y, row.data());
                    for (uint32_t x = 0; x < w; ++x)
                        ASSERT_EQ(row[x], pic.at(x, y)) << x << "," << y;
                }
            }
        }
    }
}

// A single run that spans many rows, and a delta that skips many rows: the
// rows in between decode without replaying the whole stream.
TEST(BmpRleRowsTest, RunsAndDeltasAcrossRows) {
    // Width 1: one run of 255 pixels fills 255 rows, then a delta up 200
    // rows, then one pixel.
    const std::vector<uint8_t> data = {255, 7, 0, 2, 0, 200, 1, 9, 0, 1};
    const uint32_t h = 500;
    BmpRleRows rows(data.data(), data.size(), 1, h, 8);
    ASSERT_TRUE(rows.Index());
    EXPECT_EQ(rows.problem(), BmpRleProblem::None);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t px = 0xEE;
        rows.DecodeRow(y, &px);
        const uint8_t want = y < 255 ? 7 : y == 455 ? 9 : 0;
        ASSERT_EQ(px, want) << y;
    }
}

TEST(BmpRleRowsTest, Problems) {
    struct Case {
        const char* name;
        int bits;
        uint32_t w, h;
        std::vector<uint8_t> data;
        BmpRleProblem want;
        uint64_t row; // where it showed (file order), for problems
    };
    const Case cases[] = {
        // Legitimate streams.
        {"every row and an end of bitmap",
         8,
         2,
         2,
         {2, 1, 0, 0, 2, 3, 0, 0, 0, 1},
         BmpRleProblem::None,
         0},
        {"every row, no end of bitmap", 8, 2, 2, {2, 1, 0, 0, 2, 3}, BmpRleProblem::None, 0},
        {"every row, then end of line only", 8, 2, 2, {4, 1, 0, 0}, BmpRleProblem::None, 0},
        {"end of bitmap leaves rows empty", 8, 3, 4, {3, 1, 0, 1}, BmpRleProblem::None, 0},
        {"end of bitmap at once", 4, 3, 4, {0, 1}, BmpRleProblem::None, 0},
        {"delta to the very end", 8, 2, 2, {0, 2, 0, 2}, BmpRleProblem::None, 0},
        {"bytes after the end of bitmap", 8, 1, 1, {1, 1, 0, 1, 9, 9}, BmpRleProblem::None, 0},
        // Past the end of the picture.
        {"run past the end", 8, 2, 2, {5, 4}, BmpRleProblem::PastEnd, 2},
        {"run4 past the end", 4, 3, 1, {200, 0xf1}, BmpRleProblem::PastEnd, 1},
        {"absolute run past the end", 8, 2, 2, {0, 6, 1, 2, 3, 4, 5, 6}, BmpRleProblem::PastEnd, 2},
        {"delta past the end", 8, 2, 2, {0, 2, 200, 200, 3, 3}, BmpRleProblem::PastEnd, 0},
        {"delta up past the top", 4, 2, 2, {2, 0x11, 0, 2, 0, 2}, BmpRleProblem::PastEnd, 1},
        {"run after a complete picture", 8, 2, 1, {2, 1, 0, 0, 1, 1}, BmpRleProblem::PastEnd, 1},
        // The data end with pixels still to come.
        {"data end early", 8, 2, 3, {2, 1}, BmpRleProblem::DataEnded, 1},
        {"no data at all", 8, 2, 3, {}, BmpRleProblem::DataEnded, 0},
        {"run without its value", 8, 3, 1, {1, 3, 4}, BmpRleProblem::DataEnded, 0},
        {"delta cut short", 4, 3, 2, {1, 3, 0, 2, 1}, BmpRleProblem::DataEnded, 0},
        {"absolute run cut short", 8, 5, 1, {0, 5, 1, 2}, BmpRleProblem::DataEnded, 0},
        {"end of line as the last code", 8, 2, 3, {2, 1, 0, 0}, BmpRleProblem::DataEnded, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpRleRows rows(c.data.data(), c.data.size(), c.w, c.h, c.bits);
        ASSERT_TRUE(rows.Index());
        EXPECT_EQ(rows.problem(), c.want);
        if (c.want != BmpRleProblem::None) {
            EXPECT_EQ(rows.problem_row(), c.row);
        }
    }
}
