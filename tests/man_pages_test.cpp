// The manual pages: each renders without a formatter warning, and names
// every option its program's usage text lists, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

using testsupport::HaveCommand;
using testsupport::RunProgram;
using testsupport::ScopedEnv;

namespace {

const std::string kManDir = std::string(TESSERA_TEST_SOURCE_DIR) + "/../docs/man/";

// Options as a usage text lists them: each line whose first word starts with
// '-' gives the option, with the scheme name for pixfold's "-c name[...]".
std::set<std::string> UsageOptions(const std::string& usage) {
    std::set<std::string> options;
    std::istringstream lines(usage);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first.size() < 2 || first[0] != '-') continue;
        if (first == "-c") {
            std::string scheme;
            words >> scheme;
            first += " " + scheme.substr(0, scheme.find_first_of("[:"));
        }
        if (first.back() == ',') first.pop_back(); // "-h, --help"
        options.insert(first);
    }
    return options;
}

struct Page {
    const char* file;
    const char* program; // null: the program was not built
    std::vector<std::string> usage_args;
};

std::vector<Page> Pages() {
    std::vector<Page> pages = {{"pixfold.1", PIXFOLD_BINARY, {"-h"}},
                               {"tessera-info.1", TESSERA_INFO_BINARY, {"-h"}}};
#ifdef TESSERA_EXPORT_BINARY
    pages.push_back({"tessera-export.1", TESSERA_EXPORT_BINARY, {"-h"}});
#else
    pages.push_back({"tessera-export.1", nullptr, {}});
#endif
    return pages;
}

TEST(ManPages, RenderWithoutWarningsAndNameEveryOption) {
    if (!HaveCommand("groff")) GTEST_SKIP() << "groff is not installed";
    ScopedEnv locale("LC_ALL", "C.UTF-8");
    for (const Page& p : Pages()) {
        SCOPED_TRACE(p.file);
        const std::string path = kManDir + p.file;
        // -ww: every warning; -z: format only. Any diagnostic is a fault.
        const auto check = RunProgram("groff", {"-man", "-ww", "-z", path});
        EXPECT_EQ(check.status, 0);
        EXPECT_EQ(check.err, "");
        const auto text = RunProgram("groff", {"-man", "-Tascii", "-P-cbou", path});
        ASSERT_EQ(text.status, 0);
        for (const char* section :
             {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"})
            EXPECT_NE(text.out.find(std::string("\n") + section + "\n"), std::string::npos)
                << "no section " << section;
        if (p.program == nullptr) continue;
        const auto usage = RunProgram(p.program, p.usage_args);
        const std::set<std::string> options = UsageOptions(usage.out + usage.err);
        EXPECT_GE(options.size(), 3u) << "the usage text was not read: " << usage.out + usage.err;
        for (const std::string& option : options)
            EXPECT_NE(text.out.find(option), std::string::npos) << "the page lacks " << option;
    }
}

} // namespace
