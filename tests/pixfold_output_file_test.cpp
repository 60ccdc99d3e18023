// pixfold's output file on its own: pages go to a hidden file beside the
// output, which takes the output's place only when the run commits; a run
// that ends any other way leaves the output as it was and no hidden file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "page_writer.h"
#include "pixfold_output_file.h"
#include "report_capture.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

// Every name in the directory, hidden ones too, sorted.
std::vector<std::string> Names(const ScratchDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

enum class Ending {
    Destroyed, // the object goes without Finish, as when the run is cut short
    Dropped,   // Finish(false): a run that wrote no page
    Kept,      // Finish(true): the run commits its pages
};

struct Case {
    const char* what;
    bool existing; // an output is there before the run
    bool big;      // BigTIFF asked for
    Ending ending;
};

const Case kCases[] = {
    {"existing output, run destroyed before finishing", true, false, Ending::Destroyed},
    {"existing output, run dropped", true, false, Ending::Dropped},
    {"existing output, run kept", true, false, Ending::Kept},
    {"existing output, BigTIFF run kept", true, true, Ending::Kept},
    {"no output, run destroyed before finishing", false, false, Ending::Destroyed},
    {"no output, run dropped", false, true, Ending::Dropped},
    {"no output, run kept", false, false, Ending::Kept},
};

TEST(PixfoldOutputFile, OnlyACommittedRunReplacesTheOutput) {
    const std::vector<uint8_t> old_bytes = {'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't', '\n'};
    PageLayout layout;
    layout.width = 16;
    layout.length = 5;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir("output_file");
        const std::string output = dir.file("out.tif");
        if (c.existing) WriteBytes(output, old_bytes);
        const std::vector<std::string> before = Names(dir);
        ReportCapture reports;
        {
            pixfold::OutputFile out;
            ASSERT_TRUE(out.Open(output.c_str(), c.big));
            ASSERT_NE(out.tif(), nullptr);
            ASSERT_TRUE(WritePage(out.tif(), layout, 7));
            out.PageComplete();
            EXPECT_FALSE(out.write_failed());
            // Meanwhile the pages are in one hidden file beside the output,
            // and the output is untouched.
            const std::vector<std::string> during = Names(dir);
            ASSERT_EQ(during.size(), before.size() + 1);
            const std::string& hidden = during.front();
            EXPECT_EQ(hidden.rfind(".out.tif.pixfold-", 0), 0u) << hidden;
            if (c.existing) {
                EXPECT_EQ(ReadFileBytes(output), old_bytes);
            }
            if (c.ending != Ending::Destroyed) {
                EXPECT_TRUE(out.Finish(c.ending == Ending::Kept));
            }
        }
        EXPECT_TRUE(reports.Errors().empty()) << reports.Errors().front();
        if (c.ending != Ending::Kept) {
            EXPECT_EQ(Names(dir), before);
            if (c.existing) {
                EXPECT_EQ(ReadFileBytes(output), old_bytes);
            }
            continue;
        }
        EXPECT_EQ(Names(dir), std::vector<std::string>{"out.tif"});
        const std::vector<uint8_t> bytes = ReadFileBytes(output);
        const TiffFile tf = ParseTiff(bytes);
        ASSERT_TRUE(tf.ok()) << tf.error;
        EXPECT_EQ(tf.bigtiff, c.big);
        ASSERT_EQ(tf.ifds.size(), 1u);
        EXPECT_EQ(tf.ifds[0].value(TIFFTAG_IMAGEWIDTH), layout.width);
        EXPECT_EQ(ImageBytes(bytes, tf, 0), PageBytes(layout, 7));
        // The replacement has the mode creating the output would give it.
        struct stat st;
        ASSERT_EQ(stat(output.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~CurrentUmask());
    }
}

// A device that takes no byte fails the first write (the header's): the
// object knows, and the library has said why.
TEST(PixfoldOutputFile, RemembersTheFirstFailedWrite) {
    struct stat st;
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
    ReportCapture reports;
    pixfold::OutputFile out;
    EXPECT_FALSE(out.Open("/dev/full", false));
    EXPECT_TRUE(out.write_failed());
    EXPECT_TRUE(reports.HasError("No space left on device"));
}

} // namespace
