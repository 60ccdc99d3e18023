// tessera-info's command line: the options, the usage text and a run over
// the files given.
#include <cstdio>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_info.h"
#include "tessera_info_walk.h"

namespace {

// Prefix passed to TIFFReportError so each error message names the program.
constexpr char kProgram[] = "tessera-info";

} // namespace

void TesseraInfoPrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: tessera-info [--json | --check] file.tif ...\n"
                 "  (no option)  print every page: geometry, samples, compression, strips or\n"
                 "               tiles and every other tag, then its SubIFDs and EXIF directory\n"
                 "  --json       the same as one JSON document per file\n"
                 "  --check      decode every strip and tile of every directory the report\n"
                 "               shows: pages, SubIFD chains, nested SubIFDs, EXIF image data;\n"
                 "               exit status 0 when everything decoded, 1 when anything failed\n"
                 "  -h, --help   print this text\n"
                 "Exit status 2 for a usage error.\n");
}

// Parses every argument before reading any file, so a bad option stops the run with the usage
// status before any report is written; it then runs the chosen mode over each file in order.
int TesseraInfoRun(int argc, char** argv, std::FILE* out) {
    enum class Mode { kText, kJson, kCheck } mode = Mode::kText;
    bool chosen = false;
    std::vector<std::string> files;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // A lone "-" fails the size check and counts as a file name; after "--" every argument
        // does, even one starting with '-'.
        if (!options_end && a.size() > 1 && a[0] == '-') {
            if (a == "--") {
                options_end = true;
            } else if (a == "-h" || a == "--help") {
                // Help wins at any position, even after file names, and goes to out, while usage
                // errors go to stderr.
                TesseraInfoPrintUsage(out);
                return kInfoOk;
            } else if ((a == "--json" || a == "--check") && !chosen) {
                mode = a == "--json" ? Mode::kJson : Mode::kCheck;
                chosen = true;
            } else if (a == "--json" || a == "--check") {
                TIFFReportError(kProgram, "%s cannot be combined with another mode", a.c_str());
                TesseraInfoPrintUsage(stderr);
                return kInfoUsage;
            } else {
                TIFFReportError(kProgram, "unknown option %s", a.c_str());
                TesseraInfoPrintUsage(stderr);
                return kInfoUsage;
            }
            continue;
        }
        files.push_back(a);
    }
    // An argument list of only options, or of only "--", also lands here.
    if (files.empty()) {
        TIFFReportError(kProgram, "no input file");
        TesseraInfoPrintUsage(stderr);
        return kInfoUsage;
    }
    bool ok = true;
    // One failing file does not stop the rest; ok only records that some file failed.
    for (const std::string& f : files) {
        const bool file_ok = mode == Mode::kJson    ? tessera_info::PrintJsonReport(f, out)
                             : mode == Mode::kCheck ? tessera_info::CheckFile(f, out)
                                                    : tessera_info::PrintTextReport(f, out);
        if (!file_ok) ok = false;
        // Flushed per file so each report is written out before the next file's work and error
        // messages begin.
        std::fflush(out);
    }
    return ok ? kInfoOk : kInfoFailed;
}
