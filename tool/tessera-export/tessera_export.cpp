// tessera-export: a page of a TIFF file as an 8-bit PNG.  The pixels come
// from the library's RGBA page interface only; nothing here decodes TIFF
// data itself.  A page is read whole (on every core) when its RGBA pixels
// fit the memory allowed; a larger one is read a strip or a row of tiles at
// a time and written as it goes, which covers every orientation that keeps
// rows as rows (1 to 4).  The output is written beside its final name and
// renamed over it only when complete, so a failure leaves no partial PNG.
#include "tessera_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "png_writer.h"
#include "tessera.h"

namespace {

constexpr char kProgram[] = "tessera-export";
// Read once by MemoryAllowed; its name is also quoted when a page is refused for size, so the user
// knows what to raise.
constexpr char kMemoryVariable[] = "TESSERA_EXPORT_MEMORY";

// ------------------------------------------------------------ messages

// The library's errors are kept, not printed: each failure is told in one
// line of this program's own, with the first reason the library gave.
std::string g_first_error;

// Installed as the library's error reporter by TesseraExportRun. Only the first message since the
// last TakeError is kept, so errors that follow from the first do not replace it; vsnprintf cuts a
// longer message to 1023 bytes.
void KeepError(const char* module, const char* fmt, va_list ap) {
    if (!g_first_error.empty()) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    g_first_error = module != nullptr ? std::string(module) + ": " + text : std::string(text);
}

// Returns the kept message and empties it. Callers call it once before a library call to drop
// stale text, and once after to read what that call reported.
std::string TakeError() {
    std::string e;
    e.swap(g_first_error);
    return e;
}

// One message line in the library's format: "subject: text."
void Say(const std::string& subject, std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
    // Trailing periods and newlines were stripped above, so the line ends in exactly one period:
    // "bad data.\n" prints as "subject: bad data.".
    std::fprintf(stderr, "%s: %s.\n", subject.c_str(), text.c_str());
}

// A failure of page `page` of `input`: the library's reason, without the
// file name it may start with (the line names it first).
void SayPage(const std::string& input, unsigned page, std::string reason) {
    // Without this, a failure that set no message would print an empty reason.
    if (reason.empty()) reason = "failed without a reason given";
    const std::string named = input + ": ";
    // The library's message may begin with the input's name, which is removed so the line does not
    // name the file twice: reason "in.tif: bad strip" for page 2 prints "in.tif: page 2: bad
    // strip.".
    if (reason.compare(0, named.size(), named) == 0) reason.erase(0, named.size());
    Say(input, "page " + std::to_string(page) + ": " + reason);
}

// Exact bytes below 1 MiB; from 1 MiB up, whole MiB rounded up, so 1,048,577 bytes reads "2 MiB"
// and a size is never understated.
std::string SizeText(uint64_t bytes) {
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    if (bytes < kMiB) return std::to_string(bytes) + " bytes";
    return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
}

// ------------------------------------------------------------ settings

// TESSERA_EXPORT_MEMORY: bytes, or with K, M or G after the number
// (KiB, MiB, GiB).  Anything else is ignored with a warning.
uint64_t MemoryAllowed() {
    const char* v = std::getenv(kMemoryVariable);
    if (v == nullptr || *v == '\0') return kExportDefaultMemory;
    uint64_t n = 0;
    const char* p = v;
    // The first character must be a digit, so "M", "-5" or " 5" is refused.
    bool ok = *p >= '0' && *p <= '9';
    for (; ok && *p >= '0' && *p <= '9'; p++) {
        // If n is already above (UINT64_MAX - 9) / 10, the next step could wrap. ok turns false,
        // the loop stops after this digit, and the value falls to the warning.
        if (n > (UINT64_MAX - 9) / 10) ok = false;
        n = n * 10 + uint64_t(*p - '0');
    }
    unsigned shift = 0;
    // At most one suffix letter, with nothing after it: "2G" is accepted, while "2GB" or "2 G" is
    // refused.
    if (ok && *p != '\0') {
        switch (*p++) {
        case 'K':
        case 'k': shift = 10; break;
        case 'M':
        case 'm': shift = 20; break;
        case 'G':
        case 'g': shift = 30; break;
        default: ok = false;
        }
        if (*p != '\0') ok = false;
    }
    // The shift must not push bits out: with G, any n above UINT64_MAX >> 30 is refused instead of
    // wrapping to a small amount.
    if (ok && shift > 0 && n > (UINT64_MAX >> shift)) ok = false;
    if (!ok) {
        std::fprintf(stderr, "%s: Warning, Invalid value \"%s\" ignored, using %s.\n",
                     kMemoryVariable, v, SizeText(kExportDefaultMemory).c_str());
        return kExportDefaultMemory;
    }
    // "512M" gives 512 << 20 = 536,870,912 bytes; a bare "4096" gives 4096 bytes.
    return n << shift;
}

// The umask can only be read by setting it, so it is set to 0 and restored at once. With mask 022
// the result is 0644, the mode a newly created file would get; it is applied to the temporary,
// which mkstemp creates readable by its owner only.
mode_t CreationMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// ------------------------------------------------------------ the output

// An output file written under a hidden name beside its final one and
// renamed over it by Commit(); dropped without Commit(), nothing of it
// stays.  A name that is not a regular file (a device, a FIFO) is written
// in place: there is nothing to rename over it.
class OutputFile {
public:
    explicit OutputFile(std::string name) : name_(std::move(name)) {}
    // Runs on every return path of Export. A stream still open means Commit was not reached, and
    // the temporary is unlinked unless the rename succeeded; when writing in place, temp_ is empty
    // and nothing is removed.
    ~OutputFile() {
        if (file_ != nullptr) std::fclose(file_);
        if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the file to write; false with the reason in error().
    bool Open(mode_t mode) {
        struct stat st;
        // stat follows links, so a link to a directory is refused as well. Devices and FIFOs are
        // truncated and written in place, with temp_ left empty.
        if (stat(name_.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return Fail("Is a directory");
            if (!S_ISREG(st.st_mode)) return OpenInPlace();
        }
        // A link to a file is followed: the file it names gets the PNG and
        // the link stays.
        std::string target = name_;
        struct stat lst;
        // If realpath fails, for example on a dangling link, target stays the link's own name, and
        // the rename then replaces the link itself.
        if (lstat(name_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            if (char* real = realpath(name_.c_str(), nullptr)) {
                target = real;
                std::free(real);
            }
        }
        // A file that exists but is not writable is refused here, because rename needs only the
        // directory's permission and would otherwise replace it. A file that does not exist
        // passes.
        if (access(target.c_str(), F_OK) == 0 && access(target.c_str(), W_OK) != 0)
            return Fail(std::string("Cannot open: ") + std::strerror(errno));
        // For "out/scan.png": dir "out", head "out/", base "scan.png", temporary
        // "out/.scan.png.tessera-export-XXXXXX". For "/x.png" dir is "/"; for "x.png" dir is "."
        // and head is empty. Staying in the same directory keeps the rename within one file
        // system.
        const size_t slash = target.rfind('/');
        const std::string dir = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : target.substr(0, slash);
        const std::string head = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        std::string temp = head + "." + base + ".tessera-export-XXXXXX";
        // mkstemp replaces the six X characters in the string itself and creates the file
        // exclusively, so `temp` now holds the real name to unlink.
        const int fd = mkstemp(temp.data());
        if (fd < 0)
            return Fail("Cannot create a temporary file in " + dir + ": " + std::strerror(errno));
        // These are set only once the temporary exists, so an Open that failed earlier leaves
        // temp_ empty and the destructor removes nothing.
        temp_ = temp;
        target_ = target;
        dir_ = dir;
        // Gives the temporary the mode from CreationMode before any data goes in.
        fchmod(fd, mode);
        return WriteThrough(fd);
    }

    // Flushes the file to disk and puts it in place.
    bool Commit() {
        // file_ is cleared first, so the destructor never closes this stream a second time,
        // whichever way this returns.
        std::FILE* f = file_;
        file_ = nullptr;
        // errno is cleared so that an fflush failing without setting errno is reported as EIO, not
        // as a stale error.
        errno = 0;
        bool ok = std::fflush(f) == 0;
        int e = errno;
        // Old file or new one after a crash, never a partial one.
        if (ok && !temp_.empty() && fsync(fileno(f)) != 0) {
            ok = false;
            e = errno;
        }
        // fclose runs even after a failure so the descriptor is released. Its error counts only
        // when nothing failed before, which keeps the first cause.
        if (std::fclose(f) != 0 && ok) {
            ok = false;
            e = errno;
        }
        if (!ok) return Fail(std::string("Cannot write: ") + std::strerror(e != 0 ? e : EIO));
        if (temp_.empty()) {
            committed_ = true;
            return true;
        }
        // If the rename fails, committed_ stays false and the destructor removes the temporary,
        // leaving any old target untouched.
        if (rename(temp_.c_str(), target_.c_str()) != 0)
            return Fail("Cannot rename " + temp_ + " to " + target_ + ": " + std::strerror(errno));
        committed_ = true;
        // Syncing the directory makes the rename itself durable. Its failure is not reported,
        // since the file is already in place.
        const int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
        return true;
    }

    std::FILE* file() const { return file_; }
    const std::string& error() const { return error_; }

private:
    bool OpenInPlace() {
        // There is no O_CREAT: Open has just seen that this name exists.
        const int fd = open(name_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return Fail(std::string("Cannot open: ") + std::strerror(errno));
        return WriteThrough(fd);
    }
    // Writes through fd from now on; fd is closed when no stream can be
    // put on it.
    bool WriteThrough(int fd) {
        file_ = fdopen(fd, "wb");
        if (file_ != nullptr) return true;
        const int e = errno;
        close(fd);
        return Fail(std::string("Cannot open: ") + std::strerror(e));
    }
    // Always returns false, so that callers can write return Fail(...).
    bool Fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    // target_ is the path the rename writes (a link's resolved file), dir_ is the directory synced
    // afterwards, and temp_ is the hidden name, or empty when writing in place.
    std::string name_, target_, dir_, temp_, error_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

// ------------------------------------------------------------ one page

struct Run {
    // Settings shared by each page's PageExport. input_stat is consulted only when have_input_stat
    // is true, to catch an output that is the input.
    std::string input;
    struct stat input_stat {};
    bool have_input_stat = false;
    uint64_t memory = kExportDefaultMemory;
    // Replaced by CreationMode in TesseraExportRun.
    mode_t mode = 0644;
};

// Byte counts are 64-bit and may not fit an allocation. Counts above PTRDIFF_MAX and failed
// allocations both return null, which callers report as a page failure instead of an exception.
std::unique_ptr<uint8_t[]> Allocate(uint64_t bytes) {
    if (bytes > uint64_t(PTRDIFF_MAX)) return nullptr;
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size_t(bytes)]);
}

// Rows of a band in the order the page shows them: bottom to top for
// Orientation 3 and 4, each mirrored for 2 and 3.
struct RowOrder {
    bool bottom_up = false;
    bool mirrored = false;
};

// Writes the first `rows` rows of band, each width * 4 bytes. With bottom_up and rows 3, band rows
// 2, 1 and 0 go out in that order. scratch is reused across bands, so a mirrored row does not
// allocate each time.
bool WriteBandRows(PngWriter& png, const uint8_t* band, uint32_t width, uint32_t rows,
                   const RowOrder& order, std::vector<uint8_t>& scratch) {
    const size_t row_bytes = size_t(width) * 4;
    for (uint32_t j = 0; j < rows; j++) {
        const uint32_t r = order.bottom_up ? rows - 1 - j : j;
        const uint8_t* row = band + size_t(r) * row_bytes;
        if (order.mirrored) {
            scratch.resize(row_bytes);
            for (uint32_t x = 0; x < width; x++)
                std::memcpy(&scratch[size_t(width - 1 - x) * 4], row + size_t(x) * 4, 4);
            row = scratch.data();
        }
        // False means the PNG writer failed; the caller takes the reason from png.error().
        if (!png.WriteRow(row)) return false;
    }
    return true;
}

// What reading the page costs and how: whole, or band by band.
struct Plan {
    bool whole = true;
    bool tiled = false;
    uint32_t band_rows = 0; // rows per strip, or tile length
    uint32_t tile_width = 0;
    // For tiles, (width + tile width) * tile length * 4: width 1000 with 256 x 256 tiles gives
    // 1,286,144 bytes, matching WriteTiles' two buffers.
    uint64_t band_bytes = 0; // the band, and for tiles one tile more
};

// Exports the page the handle is already set to. run_ is a reference, so the Run must outlive this
// object.
class PageExport {
public:
    PageExport(const Run& run, TIFFHandle* tif, unsigned page, std::string out)
        : run_(run), tif_(tif), page_(page), out_(std::move(out)) {}

    bool Export() {
        char reason[512] = {};
        // Asks the library whether its RGBA interface can render this page; its reason is reported
        // unchanged.
        if (!TIFFRGBAPageOK(tif_, reason, sizeof reason)) return PageFail(reason);
        // Clears any earlier error, so the text read below is this call's own.
        TakeError();
        uint32_t width = 0, height = 0;
        int alpha = 0;
        if (!TIFFRGBAPageInfo(tif_, 0, &width, &height, &alpha)) return PageFail(TakeError());
        // Empty pages and sides beyond the PNG limit are refused before any memory is allocated or
        // any output file is created.
        if (width == 0 || height == 0 || width > PngWriter::kMaxDimension ||
            height > PngWriter::kMaxDimension)
            return PageFail(std::to_string(width) + " x " + std::to_string(height) +
                            " pixels do not fit a PNG (at most " +
                            std::to_string(PngWriter::kMaxDimension) + " each way)");
        width_ = width;
        height_ = height;
        // Both checks come before OutputFile, so a page refused for size or for being the input
        // leaves no file behind and truncates no device.
        if (!MakePlan()) return false;
        if (!SameAsInputCheck()) return false;

        OutputFile out(out_);
        if (!out.Open(run_.mode)) return OutFail(out.error());
        // png is declared after out, so it is destroyed first, while out's stream is still open.
        PngWriter png(out.file());
        if (!png.Start(width_, height_, alpha != 0)) return OutFail(png.error());
        if (!(plan_.whole ? WriteWhole(png) : plan_.tiled ? WriteTiles(png) : WriteStrips(png)))
            return false;
        // The trailer must be in the stream before Commit flushes, syncs and renames it into
        // place.
        if (!png.Finish()) return OutFail(png.error());
        if (!out.Commit()) return OutFail(out.error());
        return true;
    }

private:
    // Reading failures are told under the input's name, output failures under the output's name,
    // so each line names the file at fault.
    bool PageFail(const std::string& reason) {
        SayPage(run_.input, page_, reason);
        return false;
    }
    bool OutFail(const std::string& reason) {
        Say(out_, reason);
        return false;
    }
    // A PNG error while rows are written is the output's (the rows
    // themselves are always well formed).
    bool RowFail(const PngWriter& png) { return OutFail(png.error()); }

    // Whole reading is chosen when width * height * 4 fits: 10000 x 10000 is 400,000,000 bytes,
    // under the 1 GiB default. Otherwise the Orientation decides. Those that swap rows and columns
    // are refused; the others are read band by band, with rows flipped or mirrored as order_ says.
    bool MakePlan() {
        // Both sides are at most 0x7FFFFFFF, so the product times 4 stays below 2^64.
        const uint64_t page_bytes = uint64_t(width_) * height_ * 4;
        if (page_bytes <= run_.memory) return true;
        plan_.whole = false;
        uint16_t orientation = ORIENTATION_TOPLEFT;
        // A page without the tag keeps TOPLEFT, the defaulted value.
        TIFFGetFieldDefaulted(tif_, TIFFTAG_ORIENTATION, &orientation);
        const std::string head = std::to_string(width_) + " x " + std::to_string(height_) +
                                 " pixels take " + SizeText(page_bytes) +
                                 " as RGBA, more than the " + SizeText(run_.memory) + " allowed (" +
                                 kMemoryVariable + ")";
        // In this range a band of the file's rows becomes columns of the picture, so it cannot be
        // written as PNG rows while it is read.
        if (orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT)
            return PageFail(head + ", and Orientation " + std::to_string(orientation) +
                            " turns the page, which needs all of it at once");
        // BOTRIGHT sets both flags, BOTLEFT only bottom_up, TOPRIGHT only mirrored, and TOPLEFT
        // neither.
        order_.bottom_up =
            orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT;
        order_.mirrored =
            orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_BOTRIGHT;
        plan_.tiled = TIFFIsTiled(tif_) != 0;
        if (plan_.tiled) {
            uint32_t tw = 0, tl = 0;
            TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tl);
            if (tw == 0 || tl == 0)
                return PageFail("tiles of " + std::to_string(tw) + " x " + std::to_string(tl) +
                                " pixels");
            plan_.tile_width = tw;
            plan_.band_rows = tl;
            // Tile sizes come from the file: the product may pass 64 bits.
            const unsigned __int128 bytes = (unsigned __int128)(uint64_t(width_) + tw) * tl * 4;
            // The band size saturates at UINT64_MAX, so a huge tile size fails the check below
            // instead of wrapping to a small value.
            plan_.band_bytes = bytes > UINT64_MAX ? UINT64_MAX : uint64_t(bytes);
            if (plan_.band_bytes > run_.memory)
                return PageFail(head + ", and each row of " + std::to_string(tw) + " x " +
                                std::to_string(tl) + " tiles takes " + SizeText(plan_.band_bytes));
        } else {
            uint32_t rps = 0;
            TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rps);
            // A zero or missing RowsPerStrip, or one above the height, makes the whole page a
            // single strip. rps 64 with height 100 stays 64, giving strips of 64 and 36 rows.
            if (rps == 0 || rps > height_) rps = height_;
            plan_.band_rows = rps;
            plan_.band_bytes = uint64_t(width_) * rps * 4;
            if (plan_.band_bytes > run_.memory)
                return PageFail(head + ", and each strip of " + std::to_string(rps) +
                                (rps == 1 ? " row takes " : " rows takes ") +
                                SizeText(plan_.band_bytes));
        }
        return true;
    }

    // Device and inode are compared, so another path to the same file (a link, or "./in.tif") is
    // caught as well. An output that does not exist yet never matches.
    bool SameAsInputCheck() {
        struct stat st;
        if (run_.have_input_stat && stat(out_.c_str(), &st) == 0 &&
            st.st_dev == run_.input_stat.st_dev && st.st_ino == run_.input_stat.st_ino) {
            Say(out_, "The output is the input file; it is not overwritten");
            return false;
        }
        return true;
    }

    bool WriteWhole(PngWriter& png) {
        const uint64_t bytes = uint64_t(width_) * height_ * 4;
        std::unique_ptr<uint8_t[]> pixels = Allocate(bytes);
        if (!pixels) return PageFail("cannot allocate " + SizeText(bytes) + " for its RGBA pixels");
        TakeError();
        if (!TIFFReadRGBAPage(tif_, pixels.get(), tmsize_t(bytes), 0)) return PageFail(TakeError());
        const size_t row_bytes = size_t(width_) * 4;
        for (uint32_t y = 0; y < height_; y++)
            if (!png.WriteRow(pixels.get() + y * row_bytes)) return RowFail(png);
        return true;
    }

    bool WriteStrips(PngWriter& png) {
        std::unique_ptr<uint8_t[]> band = Allocate(plan_.band_bytes);
        if (!band)
            return PageFail("cannot allocate " + SizeText(plan_.band_bytes) + " for a strip");
        const uint32_t rps = plan_.band_rows;
        // Rounded up: height 100 with rps 64 gives 2 strips.
        const uint32_t strips = uint32_t((uint64_t(height_) + rps - 1) / rps);
        std::vector<uint8_t> scratch;
        for (uint32_t k = 0; k < strips; k++) {
            // For bottom_up, strips are read last to first; with the rows inside each strip also
            // reversed, the file's bottom row reaches the PNG first.
            const uint32_t s = order_.bottom_up ? strips - 1 - k : k;
            // The last strip may be short: strip 1 of height 100 with rps 64 has 100 - 64 = 36
            // rows. Only those are written, although the buffer holds a full strip.
            const uint32_t rows = std::min<uint64_t>(rps, uint64_t(height_) - uint64_t(s) * rps);
            TakeError();
            if (!TIFFReadRGBAStrip(tif_, s, band.get(), tmsize_t(plan_.band_bytes), 0))
                return PageFail("strip " + std::to_string(s) + ": " + TakeError());
            if (!WriteBandRows(png, band.get(), width_, rows, order_, scratch)) return RowFail(png);
        }
        return true;
    }

    bool WriteTiles(PngWriter& png) {
        const uint32_t tw = plan_.tile_width, tl = plan_.band_rows;
        // The band and one tile together are the plan_.band_bytes that MakePlan checked against
        // the allowance.
        const uint64_t band_bytes = uint64_t(width_) * tl * 4;
        const uint64_t tile_bytes = uint64_t(tw) * tl * 4;
        std::unique_ptr<uint8_t[]> band = Allocate(band_bytes);
        std::unique_ptr<uint8_t[]> tile = Allocate(tile_bytes);
        if (!band || !tile)
            return PageFail("cannot allocate " + SizeText(plan_.band_bytes) +
                            " for a row of tiles");
        // Both counts round up, so partial tiles at the right and bottom edges are included.
        const uint32_t across = uint32_t((uint64_t(width_) + tw - 1) / tw);
        const uint32_t down = uint32_t((uint64_t(height_) + tl - 1) / tl);
        std::vector<uint8_t> scratch;
        for (uint32_t k = 0; k < down; k++) {
            const uint32_t ty = order_.bottom_up ? down - 1 - k : k;
            const uint32_t rows = std::min<uint64_t>(tl, uint64_t(height_) - uint64_t(ty) * tl);
            for (uint32_t tx = 0; tx < across; tx++) {
                const uint32_t x0 = tx * tw;
                // Asks the library for the index of the tile holding pixel (x0, ty * tl) instead
                // of assuming a numbering.
                const uint32_t t = TIFFComputeTile(tif_, x0, ty * tl, 0, 0);
                TakeError();
                if (!TIFFReadRGBATile(tif_, t, tile.get(), tmsize_t(tile_bytes), 0))
                    return PageFail("tile " + std::to_string(t) + ": " + TakeError());
                // The rightmost tile may extend past the page: width 1000, tw 256, tx 3 gives x0
                // 768 and only 232 columns copied.
                const uint32_t cols = std::min<uint32_t>(tw, width_ - x0);
                // Rows in the tile are tw * 4 bytes apart and in the band width * 4; only the
                // page's `rows` rows are copied, so the bottom padding is skipped.
                for (uint32_t r = 0; r < rows; r++)
                    std::memcpy(band.get() + (size_t(r) * width_ + x0) * 4,
                                tile.get() + size_t(r) * tw * 4, size_t(cols) * 4);
            }
            // Written only after every tile across has filled the band.
            if (!WriteBandRows(png, band.get(), width_, rows, order_, scratch)) return RowFail(png);
        }
        return true;
    }

    const Run& run_;
    TIFFHandle* tif_;
    unsigned page_;
    std::string out_;
    // Set by Export before MakePlan and the writers use them.
    uint32_t width_ = 0, height_ = 0;
    Plan plan_;
    RowOrder order_;
};

// ------------------------------------------------------------ command line

struct Options {
    bool all = false;
    bool page_given = false;
    uint64_t page = 0; // saturates: any number past the chain is just past it
    std::vector<std::string> operands;
};

// Prints the reason, then the usage text on stderr; the exit status is 2.
int UsageError(const std::string& text) {
    Say(kProgram, text);
    TesseraExportPrintUsage(stderr);
    return kExportUsage;
}

// Digits only, with no sign, spaces or suffix. Overflow saturates instead of failing: a 25-digit
// number becomes UINT64_MAX and is later reported as beyond the last page.
bool ParsePage(const std::string& text, uint64_t* page) {
    if (text.empty()) return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + uint64_t(c - '0');
    }
    *page = n;
    return true;
}

// Returns -1 to go on, or the exit status.
int ParseOptions(int argc, char** argv, Options* o) {
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // "-" alone, any argument not starting with '-', and everything after "--" are operands.
        if (options_end || a.size() < 2 || a[0] != '-') {
            o->operands.push_back(a);
            continue;
        }
        if (a == "--") {
            options_end = true;
        } else if (a == "-h" || a == "--help") {
            TesseraExportPrintUsage(stdout);
            return kExportOk;
        } else if (a == "--all") {
            if (o->page_given) return UsageError("--all cannot be combined with --page");
            o->all = true;
        } else if (a == "--page" || a.rfind("--page=", 0) == 0) {
            if (o->all) return UsageError("--page cannot be combined with --all");
            if (o->page_given) return UsageError("--page given twice");
            std::string value;
            if (a == "--page") {
                if (i + 1 >= argc) return UsageError("--page needs a page number");
                value = argv[++i];
            } else {
                // Drops the seven characters of "--page=", so "--page=" alone gives an empty
                // value, which ParsePage refuses.
                value = a.substr(7);
            }
            if (!ParsePage(value, &o->page))
                return UsageError("invalid page number \"" + value + "\"");
            o->page_given = true;
        } else {
            return UsageError("unknown option " + a);
        }
    }
    // Exactly two operands are required, checked after all options, so "-h" anywhere still prints
    // help.
    if (o->operands.empty()) return UsageError("no input file");
    if (o->operands.size() == 1) return UsageError("no output file");
    if (o->operands.size() > 2)
        return UsageError("one input and one output only: " + o->operands[2] + " is one too many");
    return -1;
}

std::string PagesText(unsigned count) {
    return count == 1 ? "1 page" : std::to_string(count) + " pages";
}

} // namespace

void TesseraExportPrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: tessera-export [--page N | --all] in.tif out.png\n"
                 "  (no option)  write page 0 of in.tif as an 8-bit PNG: RGBA when the page\n"
                 "               has alpha, RGB otherwise, turned as its Orientation says\n"
                 "  --page N     write page N (pages are numbered from 0)\n"
                 "  --all        write every page: out-1.png, out-2.png, ... (numbered from 1)\n"
                 "  -h, --help   print this text\n"
                 "Exit status 0 when every page asked for was written, 1 when anything\n"
                 "failed, 2 for a usage error.  %s sets the memory for a\n"
                 "page's pixels (default %s); larger pages go a strip at a time.\n",
                 kMemoryVariable, SizeText(kExportDefaultMemory).c_str());
}

// The dot counts only when it comes after the start of the base name. "a.d/out" has no extension
// and gives "a.d/out-1"; ".png" gives ".png-1".
std::string TesseraExportPageName(const std::string& out, unsigned number) {
    const size_t slash = out.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = out.rfind('.');
    const std::string n = "-" + std::to_string(number);
    if (dot == std::string::npos || dot <= base) return out + n;
    return out.substr(0, dot) + n + out.substr(dot);
}

int TesseraExportRun(int argc, char** argv) {
    Options opt;
    // ParseOptions returns -1 to continue; 0 after --help and 2 after a usage error end the run.
    if (const int status = ParseOptions(argc, argv, &opt); status >= 0) return status;

    Run run;
    run.input = opt.operands[0];
    const std::string& out = opt.operands[1];
    run.memory = MemoryAllowed();
    run.mode = CreationMode();
    // Taken before any output exists. If stat fails, the same-file check is skipped.
    run.have_input_stat = stat(run.input.c_str(), &run.input_stat) == 0;

    // Installed before TIFFOpen, so an open failure's message is kept rather than printed.
    TIFFSetErrorReporter(KeepError);
    TIFFHandle* tif = TIFFOpen(run.input.c_str(), "r");
    if (tif == nullptr) {
        std::string why = TakeError();
        // Used when the library gave no reason at all.
        if (why.empty()) why = run.input + ": Cannot open";
        // The library's message names the file already.
        if (why.find(run.input) == std::string::npos) why = run.input + ": " + why;
        while (!why.empty() && why.back() == '.') why.pop_back();
        // Trailing periods were stripped, so the line ends in exactly one.
        std::fprintf(stderr, "%s.\n", why.c_str());
        return kExportFailed;
    }
    // Closes the handle on every return below.
    std::unique_ptr<TIFFHandle, void (*)(TIFFHandle*)> closer(tif, TIFFCloseFile);
    TIFFSetDecodeThreads(tif, 0);

    // Skips the library call when the handle is already on that page, as for page 0 right after
    // opening. A failure is told as that page's.
    auto go_to = [&](unsigned page) {
        if (TIFFCurrentDirectory(tif) == page) return true;
        TakeError();
        if (TIFFSetDirectory(tif, uint16_t(page))) return true;
        SayPage(run.input, page, TakeError());
        return false;
    };

    if (!opt.all) {
        // Page 0 needs no count, so the chain is not walked and a file with a broken chain further
        // on still exports its first page.
        if (opt.page > 0) {
            TakeError();
            const unsigned count = TIFFNumberOfDirectories(tif);
            // Counting walks the whole chain. A reported error means the count stopped where the
            // chain breaks.
            const std::string chain_error = TakeError();
            // A file of 3 pages with --page 5 prints "page 5 is beyond the last page (the file has
            // 3 pages, numbered from 0)".
            if (opt.page >= count) {
                if (!chain_error.empty())
                    SayPage(run.input, unsigned(std::min<uint64_t>(opt.page, UINT32_MAX)),
                            "the chain of pages breaks before it: " + chain_error);
                else
                    Say(run.input, "page " + std::to_string(opt.page) +
                                       " is beyond the last page (the file has " +
                                       PagesText(count) + ", numbered from 0)");
                return kExportFailed;
            }
        }
        // Here opt.page is 0 or below count, so it fits in unsigned.
        const unsigned page = unsigned(opt.page);
        if (!go_to(page)) return kExportFailed;
        return PageExport(run, tif, page, out).Export() ? kExportOk : kExportFailed;
    }

    TakeError();
    const unsigned count = TIFFNumberOfDirectories(tif);
    const std::string chain_error = TakeError();
    bool ok = true;
    // A failing page does not stop the others; ok records whether any page failed.
    for (unsigned page = 0; page < count; page++) {
        if (!go_to(page) ||
            !PageExport(run, tif, page, TesseraExportPageName(out, page + 1)).Export())
            ok = false;
    }
    // Pages before the break are exported first; the break is then told as a failure at page index
    // count.
    if (!chain_error.empty()) {
        SayPage(run.input, count, "the chain of pages breaks before it: " + chain_error);
        ok = false;
    }
    return ok ? kExportOk : kExportFailed;
}
