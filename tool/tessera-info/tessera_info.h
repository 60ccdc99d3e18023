// tessera-info: looks inside TIFF files through the library's reading API
// and checks that their image data decodes.  The program's logic is a
// library of its own (tessera_info_*.cpp) so tests can reach its pieces;
// this is its entry point, and tessera_info_main.cpp only calls
// TesseraInfoRun.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Exit statuses.
constexpr int kInfoOk = 0;     // every file read (and, with --check, decoded)
constexpr int kInfoFailed = 1; // a file could not be opened, read or decoded
constexpr int kInfoUsage = 2;  // bad command line

// Runs the program: reports go to out, messages to the standard error
// stream through the library's reporters.  Returns the exit status.
int TesseraInfoRun(int argc, char** argv, std::FILE* out);

// The usage text printed by -h and after a usage error.
void TesseraInfoPrintUsage(std::FILE* to);

// A JSON string literal (with its quotes) for arbitrary bytes: quotes,
// backslashes and control characters escaped, valid UTF-8 kept, and every
// byte that is not part of valid UTF-8 written as the escape of the code
// point of the same number (U+0080 to U+00FF), so the output is always
// valid JSON and UTF-8.
std::string JsonString(std::string_view bytes);

// The same bytes for a terminal line, in double quotes: printable ASCII as
// it is, quotes and backslashes escaped, everything else as \xNN (or \n, \t,
// \r, \0).
std::string QuotedText(std::string_view bytes);

// The shortest decimal text that reads back as the same float or double.
std::string DecimalText(double v, bool single_precision);
