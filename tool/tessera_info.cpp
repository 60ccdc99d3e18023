// tessera-info: what a TIFF file holds, page by page, as text or JSON, and
// whether every strip and tile of it decodes.  Everything is learnt through
// the library's public reading API; nothing here parses the file itself.
#include "tessera_info.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tessera.h"

namespace {

// Passed as the module name to TIFFReportError for command-line errors.
constexpr char kProgram[] = "tessera-info";

// Values kept per tag: the text shows the first kTextValues, JSON the first
// kJsonValues; both give the full count.
constexpr size_t kTextValues = 10;
constexpr size_t kJsonValues = 64;
// Bytes of an ASCII value kept; longer values are cut and marked.
constexpr size_t kMaxText = 1024;
// Sub-directories nested deeper than this are named but not read.
constexpr int kMaxDepth = 4;
// SubIFDs read per directory; a file may name thousands, and a report of
// thousands of broken ones would bury what matters.
constexpr size_t kMaxSubIfds = 64;
static_assert(kMaxSubIfds <= kJsonValues, "SubIFD offsets come from the kept values");
// No codec here expands stored bytes by more than this (LZW comes closest,
// at about 1300 to 1): a decoded strip larger than the file times this is a
// claim of the file, not data, and is not given memory.
constexpr uint64_t kMaxExpansion = 2048;
// The smallest decode buffer allowed whatever the file size, 16 << 20 bytes, so a small file with
// modest strips can still be checked. CheckPage applies it.
constexpr uint64_t kMinDecodeAllowance = 16u << 20;

// ------------------------------------------------------------ messages

// Counts the library's errors (and keeps the first since the last reset)
// while passing every report on to the reporters that were installed.
struct ReportTap {
    // Set by TapScope to the reporter that was installed before. TapError uses it to pass reports
    // on, and the scope uses it to put that reporter back.
    TIFFErrorReporter previous_error = nullptr;
    TIFFErrorReporter previous_warning = nullptr;
    unsigned errors = 0;
    bool quiet = false; // errors kept, not passed on
    // The first error message, formatted, since the field was last cleared. CheckPage clears it
    // before sizing and before each chunk, so the failure it returns names that step's cause.
    std::string first;
};
// The tap of the innermost TapScope. TapError is a plain function registered with the library, so
// it finds its tap through this pointer. While it is null, TapError drops reports without counting
// or forwarding them.
ReportTap* g_tap = nullptr;

// Every error is counted, even when quiet is set. Only the first is formatted, into at most 1023
// characters plus the NUL.
void TapError(const char* module, const char* fmt, va_list ap) {
    ReportTap* tap = g_tap;
    if (tap == nullptr) return;
    tap->errors++;
    if (tap->first.empty()) {
        char text[1024];
        va_list copy;
        // The message is formatted from a copy, so ap is still unread when it is passed on to the
        // previous reporter below.
        va_copy(copy, ap);
        std::vsnprintf(text, sizeof text, fmt, copy);
        va_end(copy);
        tap->first = module != nullptr ? std::string(module) + ": " + text : std::string(text);
    }
    if (!tap->quiet && tap->previous_error != nullptr) tap->previous_error(module, fmt, ap);
}

class TapScope {
public:
    // Installs TapError and remembers the tap that was current, so scopes nest. The destructor
    // puts back both the reporter and the outer tap.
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

// ------------------------------------------------------------ the model

enum class ValueKind { kUnsigned, kSigned, kReal, kText, kNone };

// One tag's values as the reports show them. kind says which of u, s, r or text holds them. count
// is the number the tag holds, while the vectors keep at most kJsonValues of them, so count can
// exceed their size.
struct TagValue {
    uint32_t tag = 0;
    std::string name;
    bool known = true;     // registered by name (not an anonymous "Tag n")
    std::string type;      // data type name, "" when not known
    ValueKind kind = ValueKind::kNone;
    uint64_t count = 0;    // values the tag holds
    bool single = false;   // a float kept in single precision
    std::vector<uint64_t> u;
    std::vector<int64_t> s;
    std::vector<double> r;
    std::vector<std::string> text; // ASCII (several for InkNames)
    // Set when an ASCII value was cut at kMaxText bytes, or when InkNames had more names than are
    // kept.
    bool text_cut = false;
};

// One directory of the walk, whether read or not. The status flags explain why fields are empty.
// children holds its SubIFD chain entries and its EXIF directory, in the order the walk reached
// them.
struct Directory {
    std::string label;     // "Page 0", "SubIFD 1", "EXIF directory"
    std::string key;       // JSON kind: "page", "subifd", "exif"
    std::string where;     // the labels down to it, as --check names it:
                           // "page 0, SubIFD 1.2, EXIF directory"
    uint64_t offset = 0;
    bool image = false;    // has image geometry
    bool read = false;     // the library read it
    bool repeat = false;   // shown before under another reference
    bool too_deep = false;
    uint32_t width = 0, length = 0;
    uint16_t samples = 0, bits = 0, sample_format = 0, compression = 0, planar = 0;
    bool has_photometric = false;
    uint16_t photometric = 0;
    bool tiled = false;
    // nchunks counts tiles when tiled is set and strips otherwise. FetchBuiltin uses it as the
    // length of the offset and byte-count arrays.
    uint32_t rows_per_strip = 0, tile_width = 0, tile_length = 0, nchunks = 0;
    std::vector<TagValue> tags;
    std::vector<uint64_t> subifd_offsets; // the first kMaxSubIfds of them
    // The SubIFD count the tag holds, which can exceed the number of offsets kept. The text report
    // prints the difference.
    uint64_t subifd_total = 0;
    // Zero when there is no EXIF directory, in which case Descend skips it.
    uint64_t exif_offset = 0;
    std::vector<Directory> children;
};

// failed is set when the file did not open, when the main chain ended on a reported error, or when
// a sub-directory could not be read. The JSON "ok" field and the program's exit status follow it.
struct FileReport {
    std::string name;
    bool opened = false;
    bool bigtiff = false;
    bool bigendian = false;
    bool failed = false;
};

// What the walk of a file shows: the reports (text, JSON) take each page
// once everything below it has been read, so memory holds one page's report
// at a time whatever the length of the chain; the check takes each
// directory the moment it is reached, while a handle still stands on it.
class DirectoryVisitor {
public:
    virtual ~DirectoryVisitor() = default;
    // Called once per walk, even when the file did not open; End then follows with a page count of
    // zero.
    virtual void Begin(const FileReport&) {}
    // Every directory the report shows, in the report's order.  When d.read,
    // tif holds it as its current directory and must be left so; otherwise
    // tif is null.  tap counts the library's errors.
    virtual void Visit(const Directory&, TIFFHandle*, ReportTap&) {}
    // Each page with its whole sub-tree already read, numbered from zero.
    virtual void Page(const Directory&, uint32_t) {}
    // The last call of a walk, with the final status and the number of pages.
    virtual void End(const FileReport&, uint32_t) {}
};

// ------------------------------------------------------------ names

const char* TypeName(TIFFDataType t) {
    // Names of the TIFF data types. Any other type gives "", which the JSON report writes as null.
    switch (t) {
    case TIFF_BYTE: return "BYTE";
    case TIFF_ASCII: return "ASCII";
    case TIFF_SHORT: return "SHORT";
    case TIFF_LONG: return "LONG";
    case TIFF_RATIONAL: return "RATIONAL";
    case TIFF_SBYTE: return "SBYTE";
    case TIFF_UNDEFINED: return "UNDEFINED";
    case TIFF_SSHORT: return "SSHORT";
    case TIFF_SLONG: return "SLONG";
    case TIFF_SRATIONAL: return "SRATIONAL";
    case TIFF_FLOAT: return "FLOAT";
    case TIFF_DOUBLE: return "DOUBLE";
    case TIFF_IFD: return "IFD";
    case TIFF_LONG8: return "LONG8";
    case TIFF_SLONG8: return "SLONG8";
    case TIFF_IFD8: return "IFD8";
    default: return "";
    }
}

// Null for codes not listed here, so Named prints the number alone.
const char* PhotometricName(uint16_t v) {
    switch (v) {
    case PHOTOMETRIC_MINISWHITE: return "min-is-white";
    case PHOTOMETRIC_MINISBLACK: return "min-is-black";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_MASK: return "transparency mask";
    case PHOTOMETRIC_SEPARATED: return "separated";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    default: return nullptr;
    }
}

const char* SampleFormatName(uint16_t v) {
    switch (v) {
    case SAMPLEFORMAT_UINT: return "unsigned integer";
    case SAMPLEFORMAT_INT: return "signed integer";
    case SAMPLEFORMAT_IEEEFP: return "IEEE floating point";
    case SAMPLEFORMAT_VOID: return "untyped";
    case SAMPLEFORMAT_COMPLEXINT: return "complex signed integer";
    case SAMPLEFORMAT_COMPLEXIEEEFP: return "complex IEEE floating point";
    default: return nullptr;
    }
}

const char* PlanarName(uint16_t v) {
    switch (v) {
    case PLANARCONFIG_CONTIG: return "contiguous";
    case PLANARCONFIG_SEPARATE: return "separate";
    default: return nullptr;
    }
}

// "name (n)" for a known value, "n" otherwise.
std::string Named(const char* name, unsigned v) {
    return name != nullptr ? std::string(name) + " (" + std::to_string(v) + ")" : std::to_string(v);
}

// ------------------------------------------------------------ values

// Tags whose values the summary lines already give.
bool InSummary(uint32_t tag) {
    // These tags are skipped only for directories that have the summary (d.image). The EXIF
    // directory has no summary, so it lists all of its tags.
    switch (tag) {
    case TIFFTAG_IMAGEWIDTH:
    case TIFFTAG_IMAGELENGTH:
    case TIFFTAG_BITSPERSAMPLE:
    case TIFFTAG_SAMPLESPERPIXEL:
    case TIFFTAG_SAMPLEFORMAT:
    case TIFFTAG_PHOTOMETRIC:
    case TIFFTAG_COMPRESSION:
    case TIFFTAG_PLANARCONFIG:
    case TIFFTAG_ROWSPERSTRIP:
    case TIFFTAG_TILEWIDTH:
    case TIFFTAG_TILELENGTH:
        return true;
    default:
        return false;
    }
}

// Keeps only the first kJsonValues values. The caller sets v.count, so later values are still
// counted there.
void KeepUnsigned(TagValue& v, uint64_t x) {
    if (v.u.size() < kJsonValues) v.u.push_back(x);
}

// Example: a 5000-byte string keeps its first 1024 bytes and sets text_cut. count still holds the
// full size for the report.
void KeepText(TagValue& v, const char* p, size_t n) {
    if (n > kMaxText) {
        n = kMaxText;
        v.text_cut = true;
    }
    v.text.emplace_back(p, n);
}

// Copies up to kJsonValues of a stored array into the value.
void TakeArray(TagValue& v, TIFFDataType type, const void* data, uint64_t count) {
    // count is the stored count even when fewer values are copied, so the reports can say how many
    // were left out.
    v.count = count;
    v.type = TypeName(type);
    const auto* b = static_cast<const uint8_t*>(data);
    if (type == TIFF_ASCII) {
        v.kind = ValueKind::kText;
        // A null pointer leaves an ASCII value with no strings. For other types it leaves no
        // values and kind at kNone.
        if (b == nullptr) return;
        // The stored bytes, less the NUL that ends them.
        size_t n = static_cast<size_t>(count);
        // Example: "abc" stored as 4 bytes with its NUL keeps 3 bytes. A value with no trailing
        // NUL keeps all its bytes.
        if (n > 0 && b[n - 1] == 0) n--;
        KeepText(v, reinterpret_cast<const char*>(b), n);
        return;
    }
    // kind is set inside the loop. A count of zero therefore leaves kind at kNone, and a type not
    // handled below returns with nothing copied.
    const uint64_t keep = count < kJsonValues ? count : kJsonValues;
    if (b == nullptr) return;
    for (uint64_t i = 0; i < keep; i++) {
        switch (type) {
        case TIFF_BYTE:
        case TIFF_UNDEFINED:
            v.kind = ValueKind::kUnsigned;
            v.u.push_back(b[i]);
            break;
        case TIFF_SBYTE:
            v.kind = ValueKind::kSigned;
            v.s.push_back(static_cast<int8_t>(b[i]));
            break;
        case TIFF_SHORT: {
            uint16_t x;
            // memcpy reads each element from the byte pointer whatever its alignment. The element
            // width of 2, 4 or 8 bytes sets the stride.
            std::memcpy(&x, b + 2 * i, 2);
            v.kind = ValueKind::kUnsigned;
            v.u.push_back(x);
            break;
        }
        case TIFF_SSHORT: {
            int16_t x;
            std::memcpy(&x, b + 2 * i, 2);
            v.kind = ValueKind::kSigned;
            v.s.push_back(x);
            break;
        }
        case TIFF_LONG:
        case TIFF_IFD: {
            uint32_t x;
            std::memcpy(&x, b + 4 * i, 4);
            v.kind = ValueKind::kUnsigned;
            v.u.push_back(x);
            break;
        }
        case TIFF_SLONG: {
            int32_t x;
            std::memcpy(&x, b + 4 * i, 4);
            v.kind = ValueKind::kSigned;
            v.s.push_back(x);
            break;
        }
        // These three types are read as 4-byte floats and flagged single, so DecimalText prints
        // them at float precision.
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_FLOAT: {
            float x;
            std::memcpy(&x, b + 4 * i, 4);
            v.kind = ValueKind::kReal;
            v.single = true;
            v.r.push_back(x);
            break;
        }
        case TIFF_DOUBLE: {
            double x;
            std::memcpy(&x, b + 8 * i, 8);
            v.kind = ValueKind::kReal;
            v.r.push_back(x);
            break;
        }
        case TIFF_LONG8:
        case TIFF_IFD8: {
            uint64_t x;
            std::memcpy(&x, b + 8 * i, 8);
            v.kind = ValueKind::kUnsigned;
            v.u.push_back(x);
            break;
        }
        case TIFF_SLONG8: {
            int64_t x;
            std::memcpy(&x, b + 8 * i, 8);
            v.kind = ValueKind::kSigned;
            v.s.push_back(x);
            break;
        }
        default:
            return;
        }
    }
}

// For tags fetched one or two values at a time. count is the number of values given.
void SetUnsigned(TagValue& v, const char* type, std::initializer_list<uint64_t> xs) {
    v.kind = ValueKind::kUnsigned;
    v.type = type;
    v.count = xs.size();
    for (uint64_t x : xs) KeepUnsigned(v, x);
}

// The values of a tag with a field of its own (or a codec's), fetched the
// way TIFFGetField hands each of them out.  False when the tag's value is
// not available (a table that no longer fits the directory, say).
bool FetchBuiltin(TIFFHandle* tif, TagValue& v, const Directory& d) {
    // Each group of cases passes the argument list its tags are fetched with. A tag placed in
    // another group would be fetched with the wrong argument types.
    const uint32_t tag = v.tag;
    switch (tag) {
    case TIFFTAG_SUBFILETYPE:
    case TIFFTAG_IMAGEDEPTH:
    case TIFFTAG_TILEDEPTH: {
        uint32_t x = 0;
        if (!TIFFGetField(tif, tag, &x)) return false;
        SetUnsigned(v, "LONG", {x});
        return true;
    }
    case TIFFTAG_THRESHHOLDING:
    case TIFFTAG_FILLORDER:
    case TIFFTAG_ORIENTATION:
    case TIFFTAG_MINSAMPLEVALUE:
    case TIFFTAG_MAXSAMPLEVALUE:
    case TIFFTAG_RESOLUTIONUNIT:
    case TIFFTAG_YCBCRPOSITIONING:
    case TIFFTAG_PREDICTOR: {
        uint16_t x = 0;
        if (!TIFFGetField(tif, tag, &x)) return false;
        SetUnsigned(v, "SHORT", {x});
        return true;
    }
    case TIFFTAG_XRESOLUTION:
    case TIFFTAG_YRESOLUTION:
    case TIFFTAG_XPOSITION:
    case TIFFTAG_YPOSITION: {
        float x = 0;
        if (!TIFFGetField(tif, tag, &x)) return false;
        v.kind = ValueKind::kReal;
        v.type = "RATIONAL";
        v.single = true;
        v.count = 1;
        v.r.push_back(x);
        return true;
    }
    case TIFFTAG_PAGENUMBER:
    case TIFFTAG_HALFTONEHINTS:
    case TIFFTAG_YCBCRSUBSAMPLING: {
        uint16_t a = 0, b = 0;
        if (!TIFFGetField(tif, tag, &a, &b)) return false;
        SetUnsigned(v, "SHORT", {a, b});
        return true;
    }
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_STRIPBYTECOUNTS:
    case TIFFTAG_TILEOFFSETS:
    case TIFFTAG_TILEBYTECOUNTS: {
        uint64_t* a = nullptr;
        // The arrays hold one entry per strip or tile, so their length is d.nchunks. GatherImage
        // must therefore have run on d before this.
        if (!TIFFGetField(tif, tag, &a) || a == nullptr) return false;
        TakeArray(v, TIFF_LONG8, a, d.nchunks);
        return true;
    }
    case TIFFTAG_COLORMAP:
    case TIFFTAG_TRANSFERFUNCTION: {
        // Three table pointers are offered whatever the library hands out;
        // the ones it leaves null were not handed out.
        uint16_t* t[3] = {nullptr, nullptr, nullptr};
        if (!TIFFGetField(tif, tag, &t[0], &t[1], &t[2]) || t[0] == nullptr) return false;
        // Tables hold 1 << bits entries, and more than 16 bits is not given a table here.
        if (d.bits > 16) return false;
        // Example: 8 bits gives 256 entries per table. A colour map of three tables has a count of
        // 768, of which only the first 64, all from the first table, are kept.
        const uint64_t per = uint64_t{1} << d.bits;
        const int tables = t[1] != nullptr && t[2] != nullptr ? 3 : 1;
        v.kind = ValueKind::kUnsigned;
        v.type = "SHORT";
        v.count = per * tables;
        for (int k = 0; k < tables; k++)
            for (uint64_t i = 0; i < per && v.u.size() < kJsonValues; i++) v.u.push_back(t[k][i]);
        return true;
    }
    case TIFFTAG_SUBIFD: {
        uint16_t n = 0;
        uint64_t* a = nullptr;
        if (!TIFFGetField(tif, tag, &n, &a)) return false;
        // With a null array the count passed is zero, so the tag is kept with no offsets to
        // follow.
        TakeArray(v, TIFF_IFD8, a, a != nullptr ? n : 0);
        return true;
    }
    case TIFFTAG_EXTRASAMPLES: {
        uint16_t n = 0;
        uint16_t* a = nullptr;
        if (!TIFFGetField(tif, tag, &n, &a)) return false;
        TakeArray(v, TIFF_SHORT, a, a != nullptr ? n : 0);
        return true;
    }
    case TIFFTAG_SMINSAMPLEVALUE:
    case TIFFTAG_SMAXSAMPLEVALUE: {
        double x = 0;
        if (!TIFFGetField(tif, tag, &x)) return false;
        v.kind = ValueKind::kReal;
        v.type = "DOUBLE";
        v.count = 1;
        v.r.push_back(x);
        return true;
    }
    case TIFFTAG_REFERENCEBLACKWHITE: {
        float* a = nullptr;
        if (!TIFFGetField(tif, tag, &a) || a == nullptr) return false;
        TakeArray(v, TIFF_RATIONAL, a, 6);
        return true;
    }
    case TIFFTAG_INKNAMES: {
        // One NUL-terminated name per sample, as the set operation checked.
        const char* p = nullptr;
        if (!TIFFGetField(tif, tag, &p) || p == nullptr) return false;
        v.kind = ValueKind::kText;
        v.type = "ASCII";
        // The names are read one after another from a single block, so d.samples, set by
        // GatherImage, decides how many are read.
        for (uint16_t i = 0; i < d.samples; i++) {
            const size_t n = std::strlen(p);
            if (v.text.size() < kJsonValues) KeepText(v, p, n);
            else v.text_cut = true;
            // count adds each name's bytes plus its NUL; names "a" and "bc" give 5.
            v.count += n + 1;
            p += n + 1;
        }
        return true;
    }
    case TIFFTAG_JPEGTABLES: {
        uint32_t n = 0;
        void* a = nullptr;
        if (!TIFFGetField(tif, tag, &n, &a)) return false;
        TakeArray(v, TIFF_UNDEFINED, a, a != nullptr ? n : 0);
        return true;
    }
    default:
        return false;
    }
}

// Every tag of the current directory but those of the summary, ascending.
void GatherTags(TIFFHandle* tif, Directory& d) {
    // The first call, with no buffer, is taken as the number of tags. If the second call
    // disagrees, the directory keeps no tags at all.
    const uint32_t n = TIFFGetTagList(tif, nullptr, 0);
    std::vector<uint32_t> tags(n);
    if (n > 0 && TIFFGetTagList(tif, tags.data(), n) != n) return;
    for (uint32_t tag : tags) {
        // For pages and SubIFDs GatherImage runs first, so d.image is already set when this test
        // is made.
        if (d.image && InSummary(tag)) continue;
        TagValue v;
        v.tag = tag;
        const TIFFFieldDef* fip = TIFFFieldWithTag(tif, tag);
        if (fip != nullptr && fip->field_name != nullptr) {
            v.name = fip->field_name;
            // A name starting "Tag " is one the library made up for an unregistered tag. Such tags
            // count as unknown and get a name here, and the JSON report gives null for their name.
            v.known = std::strncmp(fip->field_name, "Tag ", 4) != 0;
        }
        if (!v.known || v.name.empty()) {
            v.known = false;
            v.name = "Tag " + std::to_string(tag);
        }
        TIFFDataType type = TIFF_NOTYPE;
        uint32_t count = 0;
        const void* values = nullptr;
        // Custom fields come back as a raw array. Tags that have a field of their own fail here
        // and are fetched by FetchBuiltin. A tag neither call can give is left out of the report.
        if (TIFFGetCustomField(tif, tag, &type, &count, &values)) {
            TakeArray(v, type, values, count);
        } else if (!FetchBuiltin(tif, v, d)) {
            continue; // nothing the library can hand out
        }
        if (tag == TIFFTAG_SUBIFD) {
            // Only the kept values become offsets to follow, at most kJsonValues of them. The
            // static_assert above keeps kMaxSubIfds within that limit.
            for (uint64_t off : v.u) d.subifd_offsets.push_back(off);
            d.subifd_total = v.count;
        }
        // Only the first value is taken as the EXIF directory's offset.
        if (tag == TIFFTAG_EXIFIFD && !v.u.empty()) d.exif_offset = v.u[0];
        d.tags.push_back(std::move(v));
    }
}

// The summary of an image directory.
void GatherImage(TIFFHandle* tif, Directory& d) {
    // The results for width and length are not checked, so a missing one stays zero. The other
    // fields go through TIFFGetFieldDefaulted, so an absent one shows the library's default
    // instead of zero.
    d.image = true;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d.length);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &d.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &d.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &d.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &d.planar);
    // Photometric is read without a default. has_photometric lets the reports print "not set"
    // instead of a zero.
    d.has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &d.photometric) != 0;
    d.tiled = TIFFIsTiled(tif) != 0;
    if (d.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &d.tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &d.tile_length);
        // The chunk count is whatever the library computes for this directory, tiles here and
        // strips below.
        d.nchunks = TIFFNumberOfTiles(tif);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &d.rows_per_strip);
        d.nchunks = TIFFNumberOfStrips(tif);
    }
}

// ------------------------------------------------------------ walking

// The one walk over a file that the text and JSON reports and --check all
// take: the main chain, each page's SubIFD chains (every directory of each,
// and their own SubIFDs, nested), and its EXIF directory.
class Walker {
public:
    // name_ is kept so that the second handle can be opened later. tap_ and visitor_ are borrowed
    // from Walk, which outlives the walker.
    Walker(const std::string& name, ReportTap* tap, DirectoryVisitor* visitor)
        : name_(name), tap_(tap), visitor_(visitor) {}
    // Closes only the sub-directory handle; the main chain's handle belongs to Walk.
    ~Walker() {
        if (sub_ != nullptr) TIFFCloseFile(sub_);
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Reads the sub-directories a directory names, into its children.
    void Descend(Directory& d, int depth) {
        // Each chain is labelled by its index among the directory's SubIFD offsets, and at most
        // kMaxSubIfds are followed. The EXIF directory, when there is one, becomes the last child.
        for (size_t k = 0; k < d.subifd_offsets.size() && k < kMaxSubIfds; k++)
            SubIfdChain(d, d.subifd_offsets[k], "SubIFD " + std::to_string(k), depth);
        if (d.exif_offset != 0) Exif(d, d.exif_offset, depth);
    }

    // The visitor sees each directory before its children are read, while tif still stands on it.
    // The text and JSON writers do not override Visit and wait for Page.
    void Reached(const Directory& d, TIFFHandle* tif) { visitor_->Visit(d, tif, *tap_); }

    bool failed() const { return failed_; }

private:
    // Sub-directories are read through a handle of their own, so the main
    // chain's handle keeps its place.
    TIFFHandle* Sub() {
        // The handle is opened on first need and kept for the whole file. A failed open is
        // remembered, so it is not retried; each sub-directory then counts as unreadable.
        if (sub_ == nullptr && !sub_failed_) {
            sub_ = TIFFOpen(name_.c_str(), "r");
            if (sub_ == nullptr) sub_failed_ = true;
        }
        return sub_;
    }

    // Each directory is shown once per file, so references that repeat or
    // loop cost nothing more than their mention.
    bool FirstVisit(uint64_t off) { return shown_.insert(off).second; }

    // Builds an unread directory under parent. where extends the parent's path; for example "page
    // 0" and "SubIFD 1" give "page 0, SubIFD 1".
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
        // The visitor is called before the move, because the move empties d.
        Reached(d, nullptr);
        parent.children.push_back(std::move(d));
    }

    // Follows one chain. Its first directory is labelled with label and later ones with label.1,
    // label.2 and so on, e.g. "SubIFD 0", "SubIFD 0.1". Each directory is admitted, read, shown to
    // the visitor, stored and descended into. The chain ends at a next offset of zero, at a
    // directory that is not admitted or cannot be read, or at a reported read error.
    void SubIfdChain(Directory& parent, uint64_t off, const std::string& label, int depth) {
        for (int j = 0; off != 0; j++) {
            Directory d =
                Below(parent, "subifd", j == 0 ? label : label + "." + std::to_string(j), off);
            // A repeated or too-deep directory is recorded, and it ends the chain. A chain that
            // loops back on itself therefore stops after one mention.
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
            // When the handle is on the chain's last directory, next stays zero and the loop ends
            // after this one.
            if (!TIFFLastDirectory(tif)) {
                const unsigned before = tap_->errors;
                if (TIFFReadDirectory(tif))
                    next = TIFFCurrentDirOffset(tif);
                else
                    broken = tap_->errors != before;
            }
            // Taken now, while the handle is still where the failed read left it, because the
            // descent below moves it.
            uint64_t broken_at = broken ? TIFFCurrentDirOffset(tif) : 0;
            // d is moved into the parent before the descent, so the descent fills the children of
            // the stored copy.
            parent.children.push_back(std::move(d));
            Descend(parent.children.back(), depth + 1);
            if (broken) {
                failed_ = true;
                const std::string after = label + "." + std::to_string(j + 1);
                // The broken link is added as an unread entry, with the chain's next label, at the
                // offset the handle was left at.
                return Unread(parent, Below(parent, "subifd", after, broken_at));
            }
            off = next;
        }
    }

    // The EXIF directory is read with the EXIF field set, so only its tags are gathered. It gets
    // no image summary, and no sub-directories below it are followed.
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

    // Depth is tested before the offset is recorded, so a directory refused as too deep is not
    // marked as seen. Pages descend at depth 1, so with kMaxDepth at 4, three levels below a page
    // are read.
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
    // Offsets of every sub-directory admitted so far in this file, across all pages and chains.
    std::set<uint64_t> shown_;
};

// Walks the file for the visitor; false when the file or one of its
// directories could not be read.
bool Walk(const std::string& name, DirectoryVisitor& v) {
    // The order of visitor calls is Begin, then for each page Visit for the page and for each
    // directory below it, then Page, and End last. The tap counts the library's errors for the
    // whole walk.
    FileReport rep;
    rep.name = name;
    ReportTap tap;
    TapScope scope(&tap);
    TIFFHandle* tif = TIFFOpen(name.c_str(), "r");
    // A file that does not open still gets Begin and End, so every visitor can report it.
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
        // The main handle stands on the current page here, the first page right after TIFFOpen and
        // later ones after each TIFFReadDirectory.
        d.offset = TIFFCurrentDirOffset(tif);
        d.read = true;
        GatherImage(tif, d);
        GatherTags(tif, d);
        walker.Reached(d, tif);
        // Sub-directories are read through the walker's own handle, so the main handle stays on
        // this page for the next TIFFReadDirectory.
        walker.Descend(d, 1);
        // Page receives the tree once the descent is done. d is then dropped at the end of the
        // iteration, so only one page's tree is held at a time.
        v.Page(d, page++);
        const unsigned before = tap.errors;
        // A read that fails without a new error is the normal end of the chain. A new error means
        // the chain is broken.
        if (!TIFFReadDirectory(tif)) {
            if (tap.errors != before) rep.failed = true;
            break;
        }
    }
    if (walker.failed()) rep.failed = true;
    TIFFCloseFile(tif);
    // The page count passed equals the number of Page calls made.
    v.End(rep, page);
    return !rep.failed;
}

// ------------------------------------------------------------ text output

std::string UnsignedText(uint64_t x) { return std::to_string(x); }

std::string ValueText(const TagValue& v) {
    std::string out;
    if (v.kind == ValueKind::kText) {
        for (size_t i = 0; i < v.text.size(); i++) {
            if (i > 0) out += ", ";
            out += QuotedText(v.text[i]);
        }
        if (v.text_cut) out += " ... (" + std::to_string(v.count) + " bytes)";
        return out;
    }
    // kNone falls through to the r vector, which is empty, so a tag with no decoded values prints
    // only its count, such as "... (5 values)".
    const size_t kept = v.kind == ValueKind::kUnsigned ? v.u.size()
                        : v.kind == ValueKind::kSigned ? v.s.size()
                                                       : v.r.size();
    const size_t shown = kept < kTextValues ? kept : kTextValues;
    for (size_t i = 0; i < shown; i++) {
        if (i > 0) out += " ";
        if (v.kind == ValueKind::kUnsigned)
            out += UnsignedText(v.u[i]);
        else if (v.kind == ValueKind::kSigned)
            out += std::to_string(v.s[i]);
        else
            out += DecimalText(v.r[i], v.single);
    }
    // Example: 64 values kept of 300 print ten numbers, then " ... (300 values)".
    if (v.count > shown) out += (shown > 0 ? " ..." : "...") + std::string(" (") +
                                std::to_string(v.count) + " values)";
    return out;
}

void PrintDirectory(std::FILE* out, const Directory& d, int indent) {
    const std::string pad(static_cast<size_t>(indent) * 2, ' ');
    const std::string in = pad + "  ";
    std::fprintf(out, "%s%s at offset %llu", pad.c_str(), d.label.c_str(),
                 static_cast<unsigned long long>(d.offset));
    // The status checks come in this order. A directory flagged too deep or repeated was never
    // read, so it has no fields to print.
    if (d.too_deep) {
        std::fprintf(out, ": nested too deep, not read\n");
        return;
    }
    if (d.repeat) {
        std::fprintf(out, ": shown above\n");
        return;
    }
    if (!d.read) {
        std::fprintf(out, ": cannot be read\n");
        return;
    }
    std::fprintf(out, ":\n");
    if (d.image) {
        std::fprintf(out, "%sSize: %u x %u\n", in.c_str(), d.width, d.length);
        std::fprintf(out, "%sSamples: %u per pixel, %u bits each\n", in.c_str(), d.samples, d.bits);
        std::fprintf(out, "%sSample format: %s\n", in.c_str(),
                     Named(SampleFormatName(d.sample_format), d.sample_format).c_str());
        // Photometric is the only summary field that can be absent.
        std::fprintf(out, "%sPhotometric: %s\n", in.c_str(),
                     d.has_photometric ? Named(PhotometricName(d.photometric), d.photometric).c_str()
                                       : "not set");
        std::fprintf(out, "%sCompression: %s\n", in.c_str(),
                     Named(TIFFGetCompressionName(d.compression), d.compression).c_str());
        std::fprintf(out, "%sPlanar configuration: %s\n", in.c_str(),
                     Named(PlanarName(d.planar), d.planar).c_str());
        if (d.tiled)
            std::fprintf(out, "%sTiles: %u of %u x %u\n", in.c_str(), d.nchunks, d.tile_width,
                         d.tile_length);
        else
            std::fprintf(out, "%sStrips: %u of %u rows\n", in.c_str(), d.nchunks, d.rows_per_strip);
    }
    for (const TagValue& v : d.tags) {
        std::fprintf(out, "%s%s (%u): %s\n", in.c_str(), v.name.c_str(), v.tag,
                     ValueText(v).c_str());
    }
    for (const Directory& c : d.children) PrintDirectory(out, c, indent + 1);
    // Example: a directory naming 70 SubIFDs prints "(6 more SubIFDs not read)" after its
    // children.
    if (d.subifd_total > kMaxSubIfds)
        std::fprintf(out, "%s(%llu more SubIFDs not read)\n", in.c_str(),
                     static_cast<unsigned long long>(d.subifd_total - kMaxSubIfds));
}

// Prints each page in full as it arrives and flushes it. Visit is not overridden.
class TextWriter : public DirectoryVisitor {
public:
    explicit TextWriter(std::FILE* out) : out_(out) {}
    void Begin(const FileReport& rep) override {
        if (rep.opened)
            std::fprintf(out_, "%s: %s, %s\n", rep.name.c_str(),
                         rep.bigtiff ? "BigTIFF" : "classic TIFF",
                         rep.bigendian ? "big-endian" : "little-endian");
    }
    void Page(const Directory& d, uint32_t) override {
        PrintDirectory(out_, d, 0);
        std::fflush(out_);
    }
    void End(const FileReport&, uint32_t) override {}

private:
    std::FILE* out_;
};

// ------------------------------------------------------------ JSON output

class Json {
public:
    // Writes text exactly as given. Line adds only the indentation, two spaces per level, and
    // callers supply the newlines and commas.
    explicit Json(std::FILE* out) : out_(out) {}
    void Raw(const std::string& s) { std::fputs(s.c_str(), out_); }
    void Line(int indent, const std::string& s) {
        Raw(std::string(static_cast<size_t>(indent) * 2, ' ') + s);
    }

private:
    std::FILE* out_;
};

std::string JsonNumber(double v, bool single) {
    // JSON has no NaN or infinity, so such values become null. Finite values use the same shortest
    // form as the text report.
    if (!std::isfinite(v)) return "null";
    return DecimalText(v, single);
}

// Writes only the kept values, never the full count. For text, each kept string is one element.
std::string JsonValues(const TagValue& v) {
    std::string out = "[";
    const size_t n = v.kind == ValueKind::kUnsigned ? v.u.size()
                     : v.kind == ValueKind::kSigned ? v.s.size()
                     : v.kind == ValueKind::kReal   ? v.r.size()
                                                    : v.text.size();
    for (size_t i = 0; i < n; i++) {
        if (i > 0) out += ", ";
        switch (v.kind) {
        case ValueKind::kUnsigned: out += std::to_string(v.u[i]); break;
        case ValueKind::kSigned: out += std::to_string(v.s[i]); break;
        case ValueKind::kReal: out += JsonNumber(v.r[i], v.single); break;
        case ValueKind::kText: out += JsonString(v.text[i]); break;
        case ValueKind::kNone: break;
        }
    }
    return out + "]";
}

std::string JsonOrNull(const char* s) { return s != nullptr ? JsonString(s) : "null"; }

// Writes one directory object. The caller has already written the indentation before the opening
// brace, and writes the comma or newline after the closing one. A directory that was not shown
// stops after its status. A read one goes on to its summary, tags, SubIFDs and EXIF directory, the
// last two written recursively.
void JsonDirectory(Json& j, const Directory& d, int ind) {
    auto field = [&](const std::string& k, const std::string& v, bool last = false) {
        j.Line(ind + 1, "\"" + k + "\": " + v + (last ? "\n" : ",\n"));
    };
    j.Raw("{\n");
    field("kind", JsonString(d.key));
    field("label", JsonString(d.label));
    // shown is true only for a directory that was read here, was not seen before and is within the
    // depth limit.
    const bool shown = d.read && !d.repeat && !d.too_deep;
    field("offset", std::to_string(d.offset));
    if (!shown) {
        // The status order matches the text report: too deep first, then shown before, then
        // unreadable.
        field("status", JsonString(d.too_deep ? "too deep" : d.repeat ? "shown before" : "unreadable"),
              true);
        j.Line(ind, "}");
        return;
    }
    field("status", JsonString("read"));
    if (d.image) {
        field("width", std::to_string(d.width));
        field("length", std::to_string(d.length));
        field("samples_per_pixel", std::to_string(d.samples));
        field("bits_per_sample", std::to_string(d.bits));
        field("sample_format", std::to_string(d.sample_format));
        field("sample_format_name", JsonOrNull(SampleFormatName(d.sample_format)));
        field("photometric", d.has_photometric ? std::to_string(d.photometric) : "null");
        field("photometric_name",
              d.has_photometric ? JsonOrNull(PhotometricName(d.photometric)) : "null");
        field("compression", std::to_string(d.compression));
        field("compression_name", JsonOrNull(TIFFGetCompressionName(d.compression)));
        field("planar_configuration", std::to_string(d.planar));
        field("planar_configuration_name", JsonOrNull(PlanarName(d.planar)));
        if (d.tiled)
            field("tiles", "{\"width\": " + std::to_string(d.tile_width) + ", \"length\": " +
                               std::to_string(d.tile_length) +
                               ", \"count\": " + std::to_string(d.nchunks) + "}");
        else
            field("strips", "{\"count\": " + std::to_string(d.nchunks) +
                                ", \"rows_per_strip\": " + std::to_string(d.rows_per_strip) + "}");
    }
    j.Line(ind + 1, "\"tags\": [");
    for (size_t i = 0; i < d.tags.size(); i++) {
        const TagValue& v = d.tags[i];
        // An unknown tag gets a null name and an untyped one a null type, so readers never see the
        // made-up "Tag n" as a name.
        std::string t = "{\"tag\": " + std::to_string(v.tag) + ", \"name\": " +
                        (v.known ? JsonString(v.name) : "null") +
                        ", \"type\": " + (v.type.empty() ? "null" : JsonString(v.type)) +
                        ", \"count\": " + std::to_string(v.count) +
                        ", \"values\": " + JsonValues(v);
        const size_t kept = v.kind == ValueKind::kText ? 0
                            : v.kind == ValueKind::kUnsigned ? v.u.size()
                            : v.kind == ValueKind::kSigned   ? v.s.size()
                                                             : v.r.size();
        // truncated means fewer values were kept than the tag holds. Text uses text_cut instead,
        // because count is then a byte count.
        const bool cut = v.kind == ValueKind::kText ? v.text_cut : kept < v.count;
        t += std::string(", \"truncated\": ") + (cut ? "true" : "false") + "}";
        // Each element's separator is written before it, so the last element needs no trailing
        // comma.
        j.Raw(std::string(i == 0 ? "\n" : ",\n"));
        j.Line(ind + 2, t);
    }
    // An empty array closes on the same line, as "[],".
    j.Raw(d.tags.empty() ? "],\n" : "\n" + std::string(static_cast<size_t>(ind + 1) * 2, ' ') + "],\n");
    std::vector<const Directory*> subs, exif;
    // Children are split by kind: every non-EXIF child goes under subifds in walk order, and only
    // the first EXIF child is written.
    for (const Directory& c : d.children) (c.key == "exif" ? exif : subs).push_back(&c);
    j.Line(ind + 1, "\"subifds\": [");
    for (size_t i = 0; i < subs.size(); i++) {
        j.Raw(i == 0 ? "\n" : ",\n");
        j.Line(ind + 2, "");
        JsonDirectory(j, *subs[i], ind + 2);
    }
    j.Raw(subs.empty() ? "],\n" : "\n" + std::string(static_cast<size_t>(ind + 1) * 2, ' ') + "],\n");
    // No newline follows, so the nested object or null comes on the same line.
    j.Line(ind + 1, "\"exif\": ");
    if (exif.empty())
        j.Raw("null");
    else
        JsonDirectory(j, *exif[0], ind + 1);
    j.Raw("\n");
    j.Line(ind, "}");
}

class JsonWriter : public DirectoryVisitor {
public:
    // Writes one JSON object per file as the walk goes. Begin opens the object and its pages
    // array, each Page appends one element, and End closes both with the overall ok flag.
    explicit JsonWriter(std::FILE* out) : j_(out) {}
    void Begin(const FileReport& rep) override {
        j_.Raw("{\n");
        j_.Line(1, "\"file\": " + JsonString(rep.name) + ",\n");
        // bigtiff and byte_order appear only for a file that opened.
        j_.Line(1, std::string("\"opened\": ") + (rep.opened ? "true" : "false") + ",\n");
        if (rep.opened) {
            j_.Line(1, std::string("\"bigtiff\": ") + (rep.bigtiff ? "true" : "false") + ",\n");
            j_.Line(1, std::string("\"byte_order\": ") +
                           JsonString(rep.bigendian ? "big-endian" : "little-endian") + ",\n");
        }
        j_.Line(1, "\"pages\": [");
    }
    void Page(const Directory& d, uint32_t index) override {
        // A comma goes only before pages after the first, going by the index the walk passes in.
        j_.Raw(index == 0 ? "\n" : ",\n");
        j_.Line(2, "");
        JsonDirectory(j_, d, 2);
    }
    void End(const FileReport& rep, uint32_t pages) override {
        // With no pages, the array closes right after its opening bracket, as "[],".
        j_.Raw(pages == 0 ? "],\n" : "\n  ],\n");
        j_.Line(1, std::string("\"ok\": ") + (rep.failed ? "false" : "true") + "\n");
        j_.Raw("}\n");
    }

private:
    Json j_;
};

// ------------------------------------------------------------ checking

uint64_t FileSize(const std::string& name) {
    // Returns zero when stat fails or reports a negative size. CheckPage then allows only the
    // minimum buffer.
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Decodes every strip or tile of the current page, in order, into one
// buffer of one strip or tile.  Returns the empty string when all decoded,
// else the first failure.
std::string CheckPage(TIFFHandle* tif, ReportTap& tap, uint64_t file_size, uint32_t* chunks) {
    const bool tiled = TIFFIsTiled(tif) != 0;
    const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    *chunks = n;
    const char* what = tiled ? "tile" : "strip";
    // Cleared so that the message returned is this page's first error, not one from an earlier
    // step.
    tap.first.clear();
    const unsigned before = tap.errors;
    const uint64_t size = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    // A zero size, or any error raised while sizing, fails the page before any buffer is made.
    if (size == 0 || tap.errors != before)
        return tap.first.empty() ? std::string("cannot size its ") + what + "s" : tap.first;
    // Example: a 1000-byte file allows 2,048,000 bytes, which is raised to the 16 MiB minimum. If
    // the product overflows, dividing it no longer gives kMaxExpansion back, and the limit is
    // lifted to UINT64_MAX.
    uint64_t allowance = file_size * kMaxExpansion;
    if (file_size != 0 && allowance / file_size != kMaxExpansion) allowance = UINT64_MAX;
    if (allowance < kMinDecodeAllowance) allowance = kMinDecodeAllowance;
    // The PTRDIFF_MAX bound also limits the size before it is cast to size_t for the allocation.
    if (size > allowance || size > static_cast<uint64_t>(PTRDIFF_MAX))
        return std::string("a ") + what + " of " + std::to_string(size) +
               " bytes is more than a file of " + std::to_string(file_size) + " bytes can hold";
    // nothrow new returns null instead of throwing, so a failed allocation is reported as this
    // page's failure.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!buf) return std::string("no memory for a ") + what + " of " + std::to_string(size) + " bytes";
    for (uint32_t i = 0; i < n; i++) {
        tap.first.clear();
        const unsigned errors = tap.errors;
        // A size of -1 asks for the whole strip or tile. The buffer holds one chunk and is reused
        // for every chunk in turn.
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, i, buf.get(), -1)
                                   : TIFFReadEncodedStrip(tif, i, buf.get(), -1);
        // An error report counts as a failure even when bytes came back, so a partial decode fails
        // too.
        if (got < 0 || tap.errors != errors) {
            const std::string why = tap.first.empty() ? "does not decode" : tap.first;
            return std::string(what) + " " + std::to_string(i) + ": " + why;
        }
    }
    return std::string();
}

// Checks the current directory of tif, named `what` in the report; false
// when it does not decode.
bool CheckOne(std::FILE* out, const std::string& name, const std::string& what, TIFFHandle* tif,
              ReportTap& tap, uint64_t file_size) {
    uint32_t chunks = 0;
    // Decoding errors are kept and reported once per directory, below.
    tap.quiet = true;
    const std::string why = CheckPage(tif, tap, file_size, &chunks);
    // quiet is reset before reporting, so the single summary error below reaches the previous
    // reporter.
    tap.quiet = false;
    const bool tiled = TIFFIsTiled(tif) != 0;
    // Example: one tile gives "1 tile decoded", and three strips give "3 strips decoded".
    const char* unit = chunks == 1 ? (tiled ? "tile" : "strip") : (tiled ? "tiles" : "strips");
    if (why.empty()) {
        std::fprintf(out, "%s: %s: %u %s decoded\n", name.c_str(), what.c_str(), chunks, unit);
        return true;
    }
    std::fprintf(out, "%s: %s: FAILED\n", name.c_str(), what.c_str());
    // The cause goes through the library's error reporter, under the file's name, not into out.
    TIFFReportError(name.c_str(), "%s: %s", what.c_str(), why.c_str());
    return false;
}

// EXIF directories hold image data only by exception; those that do name
// where it is.
bool HasImageData(const Directory& d) {
    // Only the offset tags are tested. The byte counts and geometry are left to the decode.
    for (const TagValue& v : d.tags)
        if (v.tag == TIFFTAG_STRIPOFFSETS || v.tag == TIFFTAG_TILEOFFSETS) return true;
    return false;
}

// --check: every directory the walk reaches is decoded where it stands and
// named as the report names it, one line each.  Failures of reading the
// directories themselves are the walk's; this keeps those of decoding.
class Checker : public DirectoryVisitor {
public:
    // The check's result is ok_, kept apart from the walk's result; TesseraInfoRun counts a file
    // as failed when either is false.
    explicit Checker(std::FILE* out) : out_(out) {}
    ~Checker() override { CloseImage(); }
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;

    void Begin(const FileReport& rep) override {
        name_ = rep.name;
        if (!rep.opened) {
            std::fprintf(out_, "%s: cannot be opened\n", name_.c_str());
            return;
        }
        // Read only for a file that opened. It sets the decode allowance for every directory of
        // that file.
        file_size_ = FileSize(name_);
    }

    void Visit(const Directory& d, TIFFHandle* tif, ReportTap& tap) override {
        if (d.repeat) return; // checked where it was first reached
        // Too-deep and unreadable directories are named but leave ok_ unchanged. The walk's own
        // result already marks an unreadable directory as a failure.
        if (d.too_deep) {
            std::fprintf(out_, "%s: %s: nested too deep, not checked\n", name_.c_str(),
                         d.where.c_str());
            return;
        }
        if (!d.read) {
            std::fprintf(out_, "%s: %s: cannot be read\n", name_.c_str(), d.where.c_str());
            return;
        }
        if (d.key == "exif") {
            if (!HasImageData(d)) return;
            // The walk read it with the EXIF tags, which know no strips; it
            // is read again as an image, through a handle of this check's
            // own so the walk's stays where it was.
            if (image_ == nullptr) image_ = TIFFOpen(name_.c_str(), "r");
            // TIFFSetSubDirectory moves the check's own handle to the directory at that offset,
            // read this time with the image fields.
            if (image_ == nullptr || !TIFFSetSubDirectory(image_, d.offset)) {
                std::fprintf(out_, "%s: %s: cannot be read as an image\n", name_.c_str(),
                             d.where.c_str());
                ok_ = false;
                return;
            }
            tif = image_;
        }
        // CheckOne is evaluated first, so every directory is still checked after a failure. ok_
        // stays false once any directory has failed.
        ok_ = CheckOne(out_, name_, d.where, tif, tap, file_size_) && ok_;
    }

    // Closes the extra handle at the end of each file.
    void End(const FileReport&, uint32_t) override { CloseImage(); }

    bool ok() const { return ok_; }

private:
    // Nulls the pointer after closing, so the destructor's later call does nothing.
    void CloseImage() {
        if (image_ != nullptr) TIFFCloseFile(image_);
        image_ = nullptr;
    }

    std::FILE* out_;
    std::string name_;
    uint64_t file_size_ = 0;
    TIFFHandle* image_ = nullptr;
    bool ok_ = true;
};

} // namespace

// ------------------------------------------------------------ text helpers

std::string JsonString(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    auto escape = [&](unsigned cp) {
        out += "\\u00";
        out += hex[(cp >> 4) & 0xF];
        out += hex[cp & 0xF];
    };
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else if (c == '\n') out += "\\n";
            else if (c == '\t') out += "\\t";
            else if (c == '\r') out += "\\r";
            else if (c < 0x20 || c == 0x7F) escape(c);
            else out += static_cast<char>(c);
            i++;
            continue;
        }
        // A well-formed UTF-8 sequence (no overlongs, no surrogates, at
        // most U+10FFFF) is kept as it is.
        size_t len = 0;
        uint32_t cp = 0, min = 0;
        // Lead bytes C0, C1 and F5 to FF get len 0 and are escaped. min is the smallest code point
        // each length may encode, and is used to reject overlong forms.
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, min = 0x10000;
        bool good = len > 0 && i + len <= bytes.size();
        for (size_t k = 1; good && k < len; k++) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) good = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
        if (good) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            escape(c);
            i++;
        }
    }
    return out + "\"";
}

// Used by the text report. Printable ASCII is kept, the usual escapes are used, and every other
// byte, including all of 0x7F and above, shows as \xNN, so the output is plain ASCII. Example: é
// in UTF-8 prints as \xc3\xa9.
std::string QuotedText(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == 0) out += "\\0";
        else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

// to_chars without a precision gives the shortest text that reads back to the same value.
// Single-precision values are cast back to float first, so 0.1f prints "0.1" instead of its longer
// double digits.
std::string DecimalText(double v, bool single_precision) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const auto r = single_precision
                       ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                       : std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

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

// Parses the options, then walks each file in turn with the visitor of the chosen mode. Returns
// kInfoOk when every file succeeded, kInfoFailed when any failed, and kInfoUsage for a bad command
// line.
int TesseraInfoRun(int argc, char** argv, std::FILE* out) {
    enum class Mode { kText, kJson, kCheck } mode = Mode::kText;
    bool chosen = false;
    std::vector<std::string> files;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // A lone "-" is taken as a file name, and so is every argument after "--".
        if (!options_end && a.size() > 1 && a[0] == '-') {
            if (a == "--") {
                options_end = true;
            } else if (a == "-h" || a == "--help") {
                // Help takes effect at once, even after files or other options.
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
    if (files.empty()) {
        TIFFReportError(kProgram, "no input file");
        TesseraInfoPrintUsage(stderr);
        return kInfoUsage;
    }
    bool ok = true;
    for (const std::string& f : files) {
        // One visitor of each kind is built for each file, and only the chosen one is walked. The
        // unused Checker's ok() stays true, so testing it in the other modes changes nothing.
        TextWriter text(out);
        JsonWriter json(out);
        Checker check(out);
        DirectoryVisitor& v = mode == Mode::kJson    ? static_cast<DirectoryVisitor&>(json)
                              : mode == Mode::kCheck ? static_cast<DirectoryVisitor&>(check)
                                                     : text;
        // Every file is walked even after one fails. The flush writes out each file's output
        // before the next walk starts.
        if (!Walk(f, v) || !check.ok()) ok = false;
        std::fflush(out);
    }
    return ok ? kInfoOk : kInfoFailed;
}
