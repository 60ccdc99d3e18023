// A file pixfold writes holds the header, the strips and the directories with
// their out-of-line values, and nothing else but the pad byte that puts a
// directory or a value on an even offset: no strip left behind by a move, no
// space reserved and never used.  Checked with the independent parser over
// every compression option and several strip sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "files.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

struct Part {
    uint64_t start = 0;
    uint64_t end = 0;
    bool aligned = false; // starts on an even offset when the writer pads
    std::string what;
};

// Every byte range the file's structures account for.
std::vector<Part> PartsOf(const std::vector<uint8_t>& bytes, const TiffFile& tf) {
    std::vector<Part> parts = {{0, tf.bigtiff ? 16u : 8u, false, "header"}};
    for (size_t i = 0; i < tf.ifds.size(); i++) {
        const TiffIfd& d = tf.ifds[i];
        const std::string page = "page " + std::to_string(i);
        parts.push_back({d.offset, d.offset + d.size, true, page + " directory"});
        for (const TiffEntry& e : d.entries)
            if (!e.inline_value)
                parts.push_back({e.value_or_offset, e.value_or_offset + e.data.size(), true,
                                 page + " value of tag " + std::to_string(e.tag)});
        const TiffEntry* offsets = d.find(TIFFTAG_STRIPOFFSETS);
        const TiffEntry* counts = d.find(TIFFTAG_STRIPBYTECOUNTS);
        if (offsets == nullptr || counts == nullptr ||
            offsets->values.size() != counts->values.size()) {
            ADD_FAILURE() << page << ": no usable strip arrays";
            continue;
        }
        for (size_t s = 0; s < offsets->values.size(); s++)
            if (counts->values[s] != 0)
                parts.push_back({offsets->values[s], offsets->values[s] + counts->values[s], false,
                                 page + " strip " + std::to_string(s)});
    }
    (void)bytes;
    std::sort(parts.begin(), parts.end(),
              [](const Part& a, const Part& b) { return a.start < b.start; });
    return parts;
}

// The parts cover the file exactly, apart from single pad bytes before parts
// that the writer puts on an even offset.
void ExpectNoHoles(const std::vector<uint8_t>& bytes) {
    const TiffFile tf = ParseTiff(bytes);
    ASSERT_TRUE(tf.ok()) << tf.error;
    const std::vector<Part> parts = PartsOf(bytes, tf);
    uint64_t pos = 0;
    uint64_t pads = 0;
    for (const Part& p : parts) {
        ASSERT_GE(p.start, pos) << p.what << " overlaps what comes before it";
        const uint64_t gap = p.start - pos;
        if (gap != 0) {
            ASSERT_EQ(gap, 1u) << "a hole of " << gap << " bytes at offset " << pos << " before "
                               << p.what;
            ASSERT_TRUE(p.aligned && p.start % 2 == 0)
                << "a stray byte at offset " << pos << " before " << p.what;
            pads++;
        }
        pos = p.end;
    }
    EXPECT_EQ(pos, bytes.size()) << "bytes after the last part";
    // Sum of the parts plus the pads is the file's size.
    uint64_t sum = pads;
    for (const Part& p : parts) sum += p.end - p.start;
    EXPECT_EQ(sum, bytes.size());
}

TEST(PixfoldFileLayout, NothingButHeaderStripsAndDirectories) {
    ScratchDir dir("layout");
    // Rows wider than the smallest output buffer of PackBits, of data it
    // cannot shorten, so a strip comes out larger than its buffer; a palette
    // page with its colour map; a small top-down palette page; a single-row
    // page.
    const std::vector<TestBmp> rgb = {
        WriteTestBmp(dir, "wide.bmp", PatternPicture(3000, 13, 24, 5), 24),
        WriteTestBmp(dir, "photo.bmp", PhotoPicture(333, 61), 24, true),
        WriteTestBmp(dir, "row.bmp", PatternPicture(50, 1, 24, 9), 24),
    };
    const TestBmp palette =
        WriteTestBmp(dir, "pal.bmp", PatternPicture(37, 29, 8, 3), 8, false, 40, 0);
    const TestBmp small = WriteTestBmp(dir, "small.bmp", PatternPicture(5, 3, 8, 7), 8, true);

    struct Case {
        std::string option;
        std::vector<std::string> strips; // -r values ("" for the default)
    };
    const std::vector<Case> cases = {
        {"none", {"", "1", "7", "64"}}, {"packbits", {"", "1", "7", "64"}},
        {"lzw", {"", "1", "7", "64"}},  {"lzw:2", {"", "3", "64"}},
        {"zip", {"", "1", "7", "64"}},  {"zip:2", {"", "3", "64"}},
        {"jpeg", {"", "16", "32"}},
    };
    for (const Case& c : cases) {
        if (c.option == "jpeg" && !TIFFIsCODECConfigured(COMPRESSION_JPEG)) continue;
        for (const std::string& r : c.strips) {
            SCOPED_TRACE("-c " + c.option + (r.empty() ? "" : " -r " + r));
            std::vector<std::string> args = {"-c", c.option};
            if (!r.empty()) args.insert(args.end(), {"-r", r});
            for (const TestBmp& b : rgb) args.push_back(b.name);
            if (c.option != "jpeg") {
                args.push_back(palette.name);
                args.push_back(small.name);
            }
            args.push_back("out.tif");
            const ProgramResult run = Pixfold(dir, args);
            ASSERT_EQ(run.status, 0) << run.err;
            const std::vector<uint8_t> bytes = ReadFileBytes(dir.file("out.tif"));
            const TiffFile tf = ParseTiff(bytes);
            ASSERT_EQ(tf.ifds.size(), args.size() - (r.empty() ? 3 : 5));
            ExpectNoHoles(bytes);
            if (c.option == "none") {
                EXPECT_EQ(ImageBytes(bytes, tf, 0), ExpectedTiffRows(rgb[0].pic, 24));
            }
        }
    }
}

} // namespace
