// Uncompressed BMP rows are read in blocks (bottom-up files block by block
// from the end), with more than one thread one block ahead on a second
// thread: the pages come out exactly as the picture's rows, top row first,
// for pictures of one block, of several blocks with a remainder, and of rows
// longer than a block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmp_builder.h"
#include "files.h"
#include "run_program.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

TEST(PixfoldStoredRows, BlocksGiveThePictureRowForRow) {
    struct Case {
        uint16_t bits;
        uint32_t width;
        uint32_t height;
    };
    // Rows of 3004, 1004 and 2068 bytes do not divide a block; a row of
    // 1050000 bytes is larger than one. The first picture (4.5 MB) is large
    // enough to be read ahead.
    const std::vector<Case> cases = {
        {24, 1001, 1500}, {8, 1001, 1200}, {32, 517, 700}, {24, 350000, 3},
        {1, 33, 7},       {4, 3, 5},       {16, 77, 19},   {24, 1, 1},
    };
    ScratchDir dir("blocks");
    for (const Case& c : cases) {
        for (bool top_down : {false, true}) {
            SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width) + " x " +
                         std::to_string(c.height) + (top_down ? " top-down" : " bottom-up"));
            const BmpPicture pic = PatternPicture(c.width, c.height, c.bits, c.width + c.height);
            const TestBmp in = WriteTestBmp(dir, "in.bmp", pic, c.bits, top_down);
            // Large enough to be read ahead: also read without, and with
            // PackBits, which is read the same way.
            const bool ahead = uint64_t{c.width} * c.height * c.bits / 8 >= (uint64_t{4} << 20);
            std::vector<uint8_t> packbits;
            for (const char* threads : {"2", "1"}) {
                if (!ahead && threads[0] == '1') break;
                SCOPED_TRACE(std::string(threads) + " threads");
                ScopedEnv env("PIXFOLD_THREADS", threads);
                ProgramResult r = Pixfold(dir, {"-c", "none", in.name, "out.tif"});
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                const std::vector<uint8_t> bytes = ReadFileBytes(dir.file("out.tif"));
                const TiffFile tf = ParseTiff(bytes);
                ASSERT_TRUE(tf.ok()) << tf.error;
                ASSERT_EQ(tf.ifds.size(), 1u);
                EXPECT_EQ(ImageBytes(bytes, tf, 0), ExpectedTiffRows(pic, c.bits));
                if (!ahead) continue;
                r = Pixfold(dir, {"-c", "packbits", in.name, "out.tif"});
                ASSERT_EQ(r.status, 0) << r.err;
                if (packbits.empty())
                    packbits = ReadFileBytes(dir.file("out.tif"));
                else
                    EXPECT_TRUE(ReadFileBytes(dir.file("out.tif")) == packbits);
            }
        }
    }
}

// Pages of several inputs in one run each read their own rows.
TEST(PixfoldStoredRows, SeveralInputsInOneRun) {
    ScratchDir dir("blockpages");
    const BmpPicture a = PatternPicture(700, 900, 24, 1);
    const BmpPicture b = PatternPicture(1300, 1100, 8, 2);
    WriteTestBmp(dir, "a.bmp", a, 24, false);
    WriteTestBmp(dir, "b.bmp", b, 8, true);
    const ProgramResult r = Pixfold(dir, {"-c", "none", "a.bmp", "b.bmp", "a.bmp", "out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> bytes = ReadFileBytes(dir.file("out.tif"));
    const TiffFile tf = ParseTiff(bytes);
    ASSERT_EQ(tf.ifds.size(), 3u);
    EXPECT_EQ(ImageBytes(bytes, tf, 0), ExpectedTiffRows(a, 24));
    EXPECT_EQ(ImageBytes(bytes, tf, 1), ExpectedTiffRows(b, 8));
    EXPECT_EQ(ImageBytes(bytes, tf, 2), ExpectedTiffRows(a, 24));
}

} // namespace
