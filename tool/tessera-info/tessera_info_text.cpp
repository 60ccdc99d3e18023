// tessera-info's text report: each page as indented lines, its
// sub-directories below it.
#include <cstdio>
#include <string>

#include "tessera.h"
#include "tessera_info.h"
#include "tessera_info_model.h"
#include "tessera_info_walk.h"

namespace tessera_info {
namespace {

// Values shown per tag (the JSON report shows more); the count is always
// given.
constexpr size_t kTextValues = 10;

// "name (n)" for a known value, "n" otherwise.
std::string Named(const char* name, unsigned v) {
    // Example: Named("RGB", 2) gives "RGB (2)" and Named(nullptr, 9) gives "9", so a code with no
    // name still shows its number.
    return name != nullptr ? std::string(name) + " (" + std::to_string(v) + ")" : std::to_string(v);
}

std::string UnsignedText(uint64_t x) { return std::to_string(x); }

// Text values are joined by ", " and, when cut, followed by the total byte count. Numbers are
// joined by spaces, at most kTextValues of the kept ones, and followed by the full count when not
// all of them were printed.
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
    const size_t kept = KeptNumbers(v);
    // Example: 64 values kept of a count of 300 print the first 10, then " ... (300 values)". With
    // none kept, only "... (300 values)" is printed.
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
    if (v.count > shown)
        out +=
            (shown > 0 ? " ..." : "...") + std::string(" (") + std::to_string(v.count) + " values)";
    return out;
}

// Each directory gets a header line indented two spaces per level, with its summary and tags two
// spaces further in. Its children follow recursively one level deeper. The three status checks end
// the entry early, so a directory that was not read shows no fields and no children.
void PrintDirectory(std::FILE* out, const Directory& d, int indent) {
    const std::string pad(static_cast<size_t>(indent) * 2, ' ');
    const std::string in = pad + "  ";
    std::fprintf(out, "%s%s at offset %llu", pad.c_str(), d.label.c_str(),
                 static_cast<unsigned long long>(d.offset));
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
        const std::string photometric =
            d.has_photometric ? Named(PhotometricName(d.photometric), d.photometric) : "not set";
        std::fprintf(out, "%sPhotometric: %s\n", in.c_str(), photometric.c_str());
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
    // Only the first kMaxSubIfds SubIFD offsets are followed, so the remainder is counted here
    // instead of listed.
    if (d.subifd_total > kMaxSubIfds)
        std::fprintf(out, "%s(%llu more SubIFDs not read)\n", in.c_str(),
                     static_cast<unsigned long long>(d.subifd_total - kMaxSubIfds));
}

class TextWriter : public DirectoryVisitor {
public:
    explicit TextWriter(std::FILE* out) : out_(out) {}
    // Nothing is printed for a file that did not open. Otherwise the header gives the container
    // form and the byte order.
    void Begin(const FileReport& rep) override {
        if (rep.opened)
            std::fprintf(out_, "%s: %s, %s\n", rep.name.c_str(),
                         rep.bigtiff ? "BigTIFF" : "classic TIFF",
                         rep.bigendian ? "big-endian" : "little-endian");
    }
    // The page arrives with its whole sub-tree already read. The flush makes each page appear as
    // soon as it is done.
    void Page(const Directory& d, uint32_t) override {
        PrintDirectory(out_, d, 0);
        std::fflush(out_);
    }
    void End(const FileReport&, uint32_t) override {}

private:
    std::FILE* out_;
};

} // namespace

// Returns what the walk returns: false when the file, or any directory the walk reached, could not
// be read.
bool PrintTextReport(const std::string& name, std::FILE* out) {
    TextWriter text(out);
    return Walk(name, text);
}

} // namespace tessera_info
