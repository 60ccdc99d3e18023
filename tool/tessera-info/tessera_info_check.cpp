// tessera-info --check: every strip and tile of every directory the report
// shows is decoded, one line per directory.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>

#include "tessera.h"
#include "tessera_info_model.h"
#include "tessera_info_walk.h"

namespace tessera_info {
namespace {

// No codec here expands stored bytes by more than this (LZW comes closest,
// at about 1300 to 1): a decoded strip larger than the file times this is a
// claim of the file, not data, and is not given memory.
constexpr uint64_t kMaxExpansion = 2048;
constexpr uint64_t kMinDecodeAllowance = 16u << 20;

uint64_t FileSize(const std::string& name) {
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
    tap.first.clear();
    const unsigned before = tap.errors;
    const uint64_t size = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    if (size == 0 || tap.errors != before)
        return tap.first.empty() ? std::string("cannot size its ") + what + "s" : tap.first;
    uint64_t allowance = file_size * kMaxExpansion;
    if (file_size != 0 && allowance / file_size != kMaxExpansion) allowance = UINT64_MAX;
    if (allowance < kMinDecodeAllowance) allowance = kMinDecodeAllowance;
    if (size > allowance || size > static_cast<uint64_t>(PTRDIFF_MAX))
        return std::string("a ") + what + " of " + std::to_string(size) +
               " bytes is more than a file of " + std::to_string(file_size) + " bytes can hold";
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!buf)
        return std::string("no memory for a ") + what + " of " + std::to_string(size) + " bytes";
    for (uint32_t i = 0; i < n; i++) {
        tap.first.clear();
        const unsigned errors = tap.errors;
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, i, buf.get(), -1)
                                   : TIFFReadEncodedStrip(tif, i, buf.get(), -1);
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
    tap.quiet = false;
    const bool tiled = TIFFIsTiled(tif) != 0;
    const char* unit = chunks == 1 ? (tiled ? "tile" : "strip") : (tiled ? "tiles" : "strips");
    if (why.empty()) {
        std::fprintf(out, "%s: %s: %u %s decoded\n", name.c_str(), what.c_str(), chunks, unit);
        return true;
    }
    std::fprintf(out, "%s: %s: FAILED\n", name.c_str(), what.c_str());
    TIFFReportError(name.c_str(), "%s: %s", what.c_str(), why.c_str());
    return false;
}

// EXIF directories hold image data only by exception; those that do name
// where it is.
bool HasImageData(const Directory& d) {
    for (const TagValue& v : d.tags)
        if (v.tag == TIFFTAG_STRIPOFFSETS || v.tag == TIFFTAG_TILEOFFSETS) return true;
    return false;
}

// --check: every directory the walk reaches is decoded where it stands and
// named as the report names it, one line each.  Failures of reading the
// directories themselves are the walk's; this keeps those of decoding.
class Checker : public DirectoryVisitor {
public:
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
        file_size_ = FileSize(name_);
    }

    void Visit(const Directory& d, TIFFHandle* tif, ReportTap& tap) override {
        if (d.repeat) return; // checked where it was first reached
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
            if (image_ == nullptr || !TIFFSetSubDirectory(image_, d.offset)) {
                std::fprintf(out_, "%s: %s: cannot be read as an image\n", name_.c_str(),
                             d.where.c_str());
                ok_ = false;
                return;
            }
            tif = image_;
        }
        ok_ = CheckOne(out_, name_, d.where, tif, tap, file_size_) && ok_;
    }

    void End(const FileReport&, uint32_t) override { CloseImage(); }

    bool ok() const { return ok_; }

private:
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

bool CheckFile(const std::string& name, std::FILE* out) {
    Checker check(out);
    const bool walked = Walk(name, check);
    return walked && check.ok();
}

} // namespace tessera_info
