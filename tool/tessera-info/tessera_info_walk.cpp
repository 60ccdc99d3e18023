// tessera-info's walk over a file: the directories it reaches, read into
// the model and handed to a visitor, with the library's errors counted on
// the way.
#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "tessera.h"
#include "tessera_info_model.h"
#include "tessera_info_walk.h"

namespace tessera_info {
namespace {

// Sub-directories nested deeper than this are named but not read.
constexpr int kMaxDepth = 4;

ReportTap* g_tap = nullptr;

void TapError(const char* module, const char* fmt, va_list ap) {
    ReportTap* tap = g_tap;
    if (tap == nullptr) return;
    tap->errors++;
    if (tap->first.empty()) {
        char text[1024];
        va_list copy;
        va_copy(copy, ap);
        std::vsnprintf(text, sizeof text, fmt, copy);
        va_end(copy);
        tap->first = module != nullptr ? std::string(module) + ": " + text : std::string(text);
    }
    if (!tap->quiet && tap->previous_error != nullptr) tap->previous_error(module, fmt, ap);
}

class TapScope {
public:
    explicit TapScope(ReportTap* tap) : tap_(tap), outer_(g_tap) {
        tap->previous_error = TIFFSetErrorReporter(TapError);
        g_tap = tap;
    }
    ~TapScope() {
        TIFFSetErrorReporter(tap_->previous_error);
        g_tap = outer_;
    }
    TapScope(const TapScope&) = delete;
    TapScope& operator=(const TapScope&) = delete;

private:
    ReportTap* tap_;
    ReportTap* outer_;
};

// The walk below the pages: each page's SubIFD chains, nested, and its EXIF
// directory, each directory shown once however often it is named.
class Walker {
public:
    Walker(const std::string& name, ReportTap* tap, DirectoryVisitor* visitor)
        : name_(name), tap_(tap), visitor_(visitor) {}
    ~Walker() {
        if (sub_ != nullptr) TIFFCloseFile(sub_);
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Reads the sub-directories a directory names, into its children.
    void Descend(Directory& d, int depth) {
        for (size_t k = 0; k < d.subifd_offsets.size() && k < kMaxSubIfds; k++)
            SubIfdChain(d, d.subifd_offsets[k], "SubIFD " + std::to_string(k), depth);
        if (d.exif_offset != 0) Exif(d, d.exif_offset, depth);
    }

    void Reached(const Directory& d, TIFFHandle* tif) { visitor_->Visit(d, tif, *tap_); }

    bool failed() const { return failed_; }

private:
    // Sub-directories are read through a handle of their own, so the main
    // chain's handle keeps its place.
    TIFFHandle* Sub() {
        if (sub_ == nullptr && !sub_failed_) {
            sub_ = TIFFOpen(name_.c_str(), "r");
            if (sub_ == nullptr) sub_failed_ = true;
        }
        return sub_;
    }

    // Each directory is shown once per file, so references that repeat or
    // loop cost nothing more than their mention.
    bool FirstVisit(uint64_t off) { return shown_.insert(off).second; }

    static Directory Below(const Directory& parent, const char* key, const std::string& label,
                           uint64_t off) {
        Directory d;
        d.key = key;
        d.label = label;
        d.where = parent.where + ", " + label;
        d.offset = off;
        return d;
    }

    // Hands a directory that was not read to the visitor and the report.
    void Unread(Directory& parent, Directory&& d) {
        Reached(d, nullptr);
        parent.children.push_back(std::move(d));
    }

    void SubIfdChain(Directory& parent, uint64_t off, const std::string& label, int depth) {
        for (int j = 0; off != 0; j++) {
            Directory d =
                Below(parent, "subifd", j == 0 ? label : label + "." + std::to_string(j), off);
            if (!Admit(d, depth)) return Unread(parent, std::move(d));
            TIFFHandle* tif = Sub();
            if (tif == nullptr || !TIFFSetSubDirectory(tif, off)) {
                failed_ = true; // the library said why
                return Unread(parent, std::move(d));
            }
            d.read = true;
            GatherImage(tif, d);
            GatherTags(tif, d);
            Reached(d, tif);
            // The next directory of the chain is learnt before the
            // descent below moves the handle elsewhere.
            uint64_t next = 0;
            bool broken = false;
            if (!TIFFLastDirectory(tif)) {
                const unsigned before = tap_->errors;
                if (TIFFReadDirectory(tif))
                    next = TIFFCurrentDirOffset(tif);
                else
                    broken = tap_->errors != before;
            }
            uint64_t broken_at = broken ? TIFFCurrentDirOffset(tif) : 0;
            parent.children.push_back(std::move(d));
            Descend(parent.children.back(), depth + 1);
            if (broken) {
                failed_ = true;
                const std::string after = label + "." + std::to_string(j + 1);
                return Unread(parent, Below(parent, "subifd", after, broken_at));
            }
            off = next;
        }
    }

    void Exif(Directory& parent, uint64_t off, int depth) {
        Directory d = Below(parent, "exif", "EXIF directory", off);
        if (!Admit(d, depth)) return Unread(parent, std::move(d));
        TIFFHandle* tif = Sub();
        if (tif == nullptr || !TIFFReadEXIFDirectory(tif, off)) {
            failed_ = true;
            return Unread(parent, std::move(d));
        }
        d.read = true;
        GatherTags(tif, d);
        Reached(d, tif);
        parent.children.push_back(std::move(d));
    }

    bool Admit(Directory& d, int depth) {
        if (depth >= kMaxDepth) {
            d.too_deep = true;
            return false;
        }
        if (!FirstVisit(d.offset)) {
            d.repeat = true;
            return false;
        }
        return true;
    }

    std::string name_;
    ReportTap* tap_;
    DirectoryVisitor* visitor_;
    TIFFHandle* sub_ = nullptr;
    bool sub_failed_ = false;
    bool failed_ = false;
    std::set<uint64_t> shown_;
};

} // namespace

bool Walk(const std::string& name, DirectoryVisitor& v) {
    FileReport rep;
    rep.name = name;
    ReportTap tap;
    TapScope scope(&tap);
    TIFFHandle* tif = TIFFOpen(name.c_str(), "r");
    if (tif == nullptr) {
        rep.failed = true;
        v.Begin(rep);
        v.End(rep, 0);
        return false;
    }
    rep.opened = true;
    rep.bigtiff = TIFFIsBigTIFF(tif) != 0;
    rep.bigendian = TIFFIsBigEndianFile(tif) != 0;
    v.Begin(rep);
    Walker walker(name, &tap, &v);
    uint32_t page = 0;
    for (;;) {
        Directory d;
        d.key = "page";
        d.label = "Page " + std::to_string(page);
        d.where = "page " + std::to_string(page);
        d.offset = TIFFCurrentDirOffset(tif);
        d.read = true;
        GatherImage(tif, d);
        GatherTags(tif, d);
        walker.Reached(d, tif);
        walker.Descend(d, 1);
        v.Page(d, page++);
        const unsigned before = tap.errors;
        if (!TIFFReadDirectory(tif)) {
            if (tap.errors != before) rep.failed = true;
            break;
        }
    }
    if (walker.failed()) rep.failed = true;
    TIFFCloseFile(tif);
    v.End(rep, page);
    return !rep.failed;
}

} // namespace tessera_info
