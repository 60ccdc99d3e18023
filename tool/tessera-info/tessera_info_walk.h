// The one walk over a file that tessera-info's text and JSON reports and its
// check all take, and the tap on the library's error reports it counts
// failures with.  Internal to the program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tessera.h"
#include "tessera_info_model.h"

namespace tessera_info {

// Counts the library's errors (and keeps the first since the last reset)
// while passing every report on to the reporters that were installed.
struct ReportTap {
    TIFFErrorReporter previous_error = nullptr;
    unsigned errors = 0;
    bool quiet = false; // errors kept, not passed on
    std::string first;
};

// What the walk of a file shows: the reports (text, JSON) take each page
// once everything below it has been read, so memory holds one page's report
// at a time whatever the length of the chain; the check takes each
// directory the moment it is reached, while a handle still stands on it.
class DirectoryVisitor {
public:
    virtual ~DirectoryVisitor() = default;
    virtual void Begin(const FileReport&) {}
    // Every directory the report shows, in the report's order.  When d.read,
    // tif holds it as its current directory and must be left so; otherwise
    // tif is null.  tap counts the library's errors.
    virtual void Visit(const Directory&, TIFFHandle*, ReportTap&) {}
    virtual void Page(const Directory&, uint32_t) {}
    virtual void End(const FileReport&, uint32_t) {}
};

// Walks the file for the visitor: the main chain, each page's SubIFD chains
// (every directory of each, and their own SubIFDs, nested), and its EXIF
// directory.  False when the file or one of its directories could not be
// read.
bool Walk(const std::string& name, DirectoryVisitor& v);

// The program's three modes, each a visitor of the walk over one file,
// writing to out; false when the file (or, for the check, its image data)
// could not be read.
bool PrintTextReport(const std::string& name, std::FILE* out);
bool PrintJsonReport(const std::string& name, std::FILE* out);
bool CheckFile(const std::string& name, std::FILE* out);

} // namespace tessera_info
