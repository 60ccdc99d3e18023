// The README's recipe for many outputs (one TIFF per folder with xargs -P),
// taken from the README itself and run on a small tree of folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "files.h"
#include "run_program.h"
#include "tessera.h"

using namespace testsupport;

namespace {

// The first ```sh block after the heading that starts with `heading`.
std::string ShellBlockAfter(const std::string& heading) {
    const std::string text = ReadFileText(std::string(TESSERA_TEST_SOURCE_DIR) + "/../README.md");
    const size_t at = text.find("\n" + heading);
    if (at == std::string::npos) return "";
    const size_t open = text.find("```sh\n", at);
    const size_t close = text.find("\n```", open + 6);
    if (open == std::string::npos || close == std::string::npos) return "";
    return text.substr(open + 6, close - open - 6);
}

void WriteBmp(const std::string& path, int width) {
    BmpLayout l;
    l.width = width;
    l.height = 2;
    const size_t row = (size_t(width) * 3 + 3) / 4 * 4;
    l.data.assign(row * 2, 0x80);
    WriteBytes(path, BuildBmp(l));
}

// The widths of a file's pages, in order.
std::vector<uint32_t> PageWidths(const std::string& path) {
    std::vector<uint32_t> widths;
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return widths;
    do {
        uint32_t w = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        widths.push_back(w);
    } while (TIFFReadDirectory(tif));
    TIFFCloseFile(tif);
    return widths;
}

TEST(ReadmeBatch, XargsRecipeWritesOneTiffPerFolder) {
    if (!HaveCommand("xargs") || !HaveCommand("find")) GTEST_SKIP() << "no xargs or find";
    const std::string recipe = ShellBlockAfter("### Many outputs");
    ASSERT_NE(recipe.find("xargs"), std::string::npos) << "recipe not found in the README";

    const ScratchDir scratch("readme_batch");
    const std::string& dir = scratch.path();
    // Folders with their pages' widths in name order; one name has a space.
    const std::vector<std::pair<std::string, std::vector<int>>> folders = {
        {"a", {3, 5}}, {"b c", {7}}, {"d", {2, 4, 6}}};
    mkdir((dir + "/scans").c_str(), 0755);
    for (const auto& [name, widths] : folders) {
        mkdir((dir + "/scans/" + name).c_str(), 0755);
        for (size_t i = 0; i < widths.size(); i++)
            WriteBmp(dir + "/scans/" + name + "/p" + std::to_string(i) + ".bmp", widths[i]);
    }
    // pixfold is found on PATH, as a user's would be.
    const std::string bin = PIXFOLD_BINARY;
    const std::string path = bin.substr(0, bin.rfind('/')) + ":" + std::getenv("PATH");
    ScopedEnv env("PATH", path.c_str());
    const ProgramResult r = RunProgram("sh", {"-c", recipe}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& [name, widths] : folders) {
        SCOPED_TRACE(name);
        const std::vector<uint32_t> got = PageWidths(dir + "/scans/" + name + ".tif");
        EXPECT_EQ(got, std::vector<uint32_t>(widths.begin(), widths.end()));
    }
}

} // namespace
