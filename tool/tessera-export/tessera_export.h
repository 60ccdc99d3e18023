// tessera-export: writes pages of a TIFF file as 8-bit PNG files through the
// library's RGBA page interface.  tessera_export_main.cpp only calls
// TesseraExportRun.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Exit statuses, as tessera-info's.
constexpr int kExportOk = 0;     // every page asked for was written
constexpr int kExportFailed = 1; // the input, a page or an output failed
constexpr int kExportUsage = 2;  // bad command line

// Pages whose RGBA pixels take more than this many bytes are exported a
// strip or a row of tiles at a time; TESSERA_EXPORT_MEMORY sets another
// amount.
constexpr uint64_t kExportDefaultMemory = uint64_t(1) << 30;

// Runs the program; messages go to the standard error stream.  Returns the
// exit status.
int TesseraExportRun(int argc, char** argv);

// The usage text printed by -h and after a usage error.
void TesseraExportPrintUsage(std::FILE* to);

// The name --all gives page `number` (from 1) of output name `out`: the
// number after a dash, before the file name's extension ("dir/scan.png",
// 2: "dir/scan-2.png"; "scan": "scan-2").
std::string TesseraExportPageName(const std::string& out, unsigned number);
