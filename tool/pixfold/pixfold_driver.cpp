#include "pixfold_driver.h"
#include "pixfold_progress.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "block_read_ahead.h"
#include "bmp_reader.h"
#include "tessera.h"

namespace {

const char* const kUsageLines[] = {
    "pixfold --- convert Windows BMP files to TIFF",
    "usage: pixfold [options] input.bmp [input2.bmp ...] output.tif",
    "where options are:",
    " -r #\t\tmake each strip have no more than # rows",
    "",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
    " -c zstd[:opts]\tcompress output with zstandard encoding",
    " -c jpeg[:opts]compress output with JPEG encoding",
    " -c g3[:1d]\tcompress output with CCITT Group 3 fax encoding (1d: one-dimensional)",
    " -c g4\t\tcompress output with CCITT Group 4 fax encoding",
    " -c packbits\tcompress output with packbits encoding",
    " -c none\tuse no compression algorithm on output",
    "",
    "JPEG options:",
    " #\t\tset compression quality level (0-100, default 75)",
    " r\t\toutput color image as RGB rather than YCbCr",
    "For example, -c jpeg:r:50 to get JPEG-encoded RGB data with 50% comp. quality",
    "",
    "LZW, deflate and zstandard options:",
    " #\t\tset predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    " -o out.tif\twrite output to out.tif",
    " -q\t\tprint no warnings and no progress line (errors still print)",
    " -h\t\tthis help message",
};

// How a page ended, and what that means for the run.
enum class PageResult {
    Converted,       // every row reached the output
    Failed,          // the page ended early or lost rows; the run goes on
    StopFailed,      // the run ends with a failure status
    StopWriteFailed, // a write to the output failed: the run ends at once
    StopUnopened,    // the input could not be opened: the run ends at once
};

// Silences the library's messages for a scope: after a failed write to the
// output, what the library says while the page is given up and the file
// closed only repeats that failure.
class QuietReports {
public:
    QuietReports()
        : error_(TIFFSetErrorReporter(nullptr)), warning_(TIFFSetWarningReporter(nullptr)),
          client_error_(TIFFSetClientErrorReporter(nullptr)),
          client_warning_(TIFFSetClientWarningReporter(nullptr)) {}
    QuietReports(const QuietReports&) = delete;
    QuietReports& operator=(const QuietReports&) = delete;
    ~QuietReports() {
        TIFFSetErrorReporter(error_);
        TIFFSetWarningReporter(warning_);
        TIFFSetClientErrorReporter(client_error_);
        TIFFSetClientWarningReporter(client_warning_);
    }

private:
    TIFFErrorReporter error_;
    TIFFErrorReporter warning_;
    TIFFClientReporter client_error_;
    TIFFClientReporter client_warning_;
};

// Where the pages go. A regular file, or a name nothing has yet, is written
// as a hidden file beside it (".<name>.pixfold-XXXXXX") that replaces it
// only when the run ends, flushed to disk first: a run killed at any moment
// leaves the old file or none, never half of one. Anything else the name
// stands for (a device, a FIFO, a symbolic link) is written through the name,
// as its owner means; one that cannot seek (a FIFO, a terminal) gets the
// file through an unnamed spool file at the end, since the writer goes back
// to link each page's directory. The library writes through this object's
// procedures, so the first failed write and its reason are known to the run
// without reading errno after the library has moved on.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() {
        if (tif_ != nullptr) TIFFCloseFile(tif_);
        Discard();
    }

    // Opens the output (after reporting why not: false) and starts the file.
    bool Open(const char* name, bool big) {
        name_ = name;
        // A name lstat cannot look at is opened in place, for the open to
        // say why it fails.
        struct stat st;
        const bool found = lstat(name, &st) == 0;
        const bool regular = found ? S_ISREG(st.st_mode) : errno == ENOENT;
        const char* slash = std::strrchr(name, '/');
        const char* base = slash != nullptr ? slash + 1 : name;
        if (regular && *base != '\0') {
            // A file its owner made read-only is not replaced behind its back.
            if (found && access(name, W_OK) != 0) {
                TIFFReportError(name, "Cannot open: %s", std::strerror(errno));
                return false;
            }
            if (!CreateTemporary(slash != nullptr ? std::string(name, slash + 1 - name) : "", base))
                return false;
        } else if (!OpenInPlace()) {
            return false;
        }
        tif_ = TIFFClientOpen(name, big ? "w8" : "w", this, Read, Write, Seek, Close, Size, nullptr,
                              nullptr);
        return tif_ != nullptr;
    }

    TIFFHandle* tif() const { return tif_; }
    bool write_failed() const { return write_errno_ != 0; }

    // Called after each page whose directory is in the file: everything up
    // to here is a readable file of whole pages.
    void PageComplete() {
        struct stat st;
        if (fstat(fd_, &st) == 0) complete_size_ = st.st_size;
    }

    // Ends the run. A file with pages takes the output's place (a file that
    // failed a write is first cut back to its last whole page); one without
    // is dropped, leaving the output as it was. False after reporting why
    // the pages did not reach the output.
    bool Finish(bool keep) {
        if (tif_ != nullptr) {
            std::optional<QuietReports> quiet;
            if (write_failed()) quiet.emplace();
            TIFFCloseFile(tif_);
        }
        tif_ = nullptr;
        if (!keep) {
            Discard();
            return true;
        }
        if (write_failed() && (!temp_.empty() || stream_fd_ >= 0))
            (void)ftruncate(fd_, complete_size_);
        if (stream_fd_ >= 0) return CopySpool();
        if (temp_.empty()) {
            close(fd_);
            fd_ = -1;
            return true;
        }
        if (fsync(fd_) != 0) {
            TIFFReportError(name_.c_str(), "Cannot flush the output to disk: %s",
                            std::strerror(errno));
            Discard();
            return false;
        }
        close(fd_);
        fd_ = -1;
        if (rename(temp_.c_str(), name_.c_str()) != 0) {
            TIFFReportError(name_.c_str(), "Cannot replace the output with %s: %s", temp_.c_str(),
                            std::strerror(errno));
            Discard();
            return false;
        }
        temp_.clear();
        // The new name reaches the disk with the directory.
        const int dir = open(dir_.empty() ? "." : dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)fsync(dir);
            close(dir);
        }
        return true;
    }

private:
    bool CreateTemporary(const std::string& dir, const char* base) {
        dir_ = dir;
        // The name stays within a directory entry's 255 bytes however long
        // the output's is.
        temp_ = dir + "." + std::string(base).substr(0, 200) + ".pixfold-XXXXXX";
        fd_ = mkostemp(&temp_[0], O_CLOEXEC);
        if (fd_ < 0) {
            const int err = errno;
            temp_.clear();
            const std::string shown = dir.empty()       ? std::string("the current directory")
                                      : dir.size() == 1 ? dir
                                                        : dir.substr(0, dir.size() - 1);
            TIFFReportError(name_.c_str(), "Cannot create a temporary file in %s: %s",
                            shown.c_str(), std::strerror(err));
            return false;
        }
        // mkostemp gives 0600; the output gets what creating it would give.
        const mode_t mask = umask(0);
        umask(mask);
        (void)fchmod(fd_, 0666 & ~mask);
        return true;
    }

    bool OpenInPlace() {
        struct stat st;
        // A FIFO is opened for writing alone: the open waits for its reader
        // and the reader sees the end of the file when the run ends.
        const bool fifo = stat(name_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        fd_ = open(name_.c_str(), (fifo ? O_WRONLY : O_RDWR) | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            TIFFReportError(name_.c_str(), "Cannot open: %s", std::strerror(errno));
            return false;
        }
        if (lseek(fd_, 0, SEEK_CUR) != static_cast<off_t>(-1)) return true;
        stream_fd_ = fd_;
        fd_ = -1;
        const char* tmpdir = std::getenv("TMPDIR");
        const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
        fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            std::string spool = dir + "/pixfold-spool-XXXXXX";
            fd_ = mkostemp(&spool[0], O_CLOEXEC);
            if (fd_ >= 0) unlink(spool.c_str());
        }
        if (fd_ < 0) {
            TIFFReportError(name_.c_str(), "Cannot create a spool file in %s: %s", dir.c_str(),
                            std::strerror(errno));
            return false;
        }
        return true;
    }

    // The spooled file, written to the stream from its start.
    bool CopySpool() {
        static constexpr size_t kChunk = size_t{1} << 18;
        std::vector<uint8_t> buffer(kChunk);
        off_t at = 0;
        int err = 0;
        for (;;) {
            const ssize_t n = pread(fd_, buffer.data(), kChunk, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n < 0 ? errno : 0;
                break;
            }
            at += n;
            if (WriteFully(stream_fd_, buffer.data(), static_cast<size_t>(n)) < 0) {
                err = errno;
                break;
            }
        }
        if (err != 0) TIFFReportError(name_.c_str(), "Write error: %s", std::strerror(err));
        close(stream_fd_);
        stream_fd_ = -1;
        close(fd_);
        fd_ = -1;
        return err == 0;
    }

    // Writes every byte, or returns -1 with the reason in errno.
    static ssize_t WriteFully(int fd, const void* buf, size_t size) {
        const auto* p = static_cast<const uint8_t*>(buf);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, p + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;
                return -1;
            }
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

    // Drops what this run made: the temporary file, or the spool.
    void Discard() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (stream_fd_ >= 0) close(stream_fd_);
        stream_fd_ = -1;
        if (!temp_.empty()) unlink(temp_.c_str());
        temp_.clear();
    }

    static OutputFile* Self(thandle_t h) { return static_cast<OutputFile*>(h); }
    static tmsize_t Read(thandle_t h, void* buf, tmsize_t size) {
        if (size < 0) {
            errno = EINVAL;
            return -1;
        }
        return static_cast<tmsize_t>(::read(Self(h)->fd_, buf, static_cast<size_t>(size)));
    }
    // The file takes nothing after its first failed write: the run ends
    // there, and bytes the disk happened to take later would follow a gap.
    static tmsize_t Write(thandle_t h, void* buf, tmsize_t size) {
        OutputFile* self = Self(h);
        if (size < 0 || self->write_errno_ != 0) {
            errno = size < 0 ? EINVAL : self->write_errno_;
            return -1;
        }
        const ssize_t n = WriteFully(self->fd_, buf, static_cast<size_t>(size));
        if (n < 0) self->write_errno_ = errno;
        return static_cast<tmsize_t>(n);
    }
    static uint64_t Seek(thandle_t h, uint64_t off, int whence) {
        const auto soff = static_cast<int64_t>(off);
        if (whence == SEEK_SET && soff < 0) {
            errno = EINVAL;
            return UINT64_MAX;
        }
        return static_cast<uint64_t>(static_cast<int64_t>(lseek(Self(h)->fd_, soff, whence)));
    }
    // The descriptor outlives the handle: it is flushed and renamed after.
    static int Close(thandle_t) { return 0; }
    static uint64_t Size(thandle_t h) {
        struct stat st;
        return fstat(Self(h)->fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

    std::string name_;
    std::string dir_;    // the output's directory with its slash; empty: the current one
    std::string temp_;   // the temporary file while it exists
    int fd_ = -1;        // what the library writes: the temporary file, the output or the spool
    int stream_fd_ = -1; // an output that cannot seek, given the spool at the end
    int write_errno_ = 0;
    off_t complete_size_ = 0;
    TIFFHandle* tif_ = nullptr;
};

// What a page owns; released when the page ends, on every path.
struct PageResources {
    int fd = -1;
    BmpColorMap colormap;
    uint8_t* row = nullptr;
    uint8_t* compressed = nullptr;
    uint8_t* samples = nullptr; // bit-field pages: the row unpacked into samples
    uint8_t* profile = nullptr; // the embedded colour profile, when there is one
    uint32_t profile_size = 0;
    BmpChannelTables channel_tables;
    uint8_t black[256] = {}; // bilevel pages: 1 for each palette index that is black
    // Palette pages under JPEG: each index's colour (or gray), 8 bits a
    // sample; expand_bits is the index width in stored rows (0: no expansion).
    unsigned expand_bits = 0;
    uint8_t expand_colour[256][3] = {};

    PageResources() = default;
    PageResources(const PageResources&) = delete;
    PageResources& operator=(const PageResources&) = delete;
    ~PageResources() {
        FreeBuffer(row);
        FreeBuffer(compressed);
        FreeBuffer(samples);
        FreeBuffer(profile);
        BmpFreeChannelTables(&channel_tables);
        BmpFreeColorMap(&colormap);
        if (fd >= 0) close(fd);
    }
    static void FreeBuffer(uint8_t*& p) {
        if (p != nullptr) _TIFFFree(p);
        p = nullptr;
    }
};

uint8_t* AllocBytes(uint64_t n) {
    // Size 0 still yields a buffer, so a null result always means failure.
    if (n > static_cast<uint64_t>(PTRDIFF_MAX)) return nullptr;
    return static_cast<uint8_t*>(_TIFFAlloc(static_cast<tmsize_t>(n == 0 ? 1 : n)));
}

bool IsRunLength(const BmpPageInfo& info) { return info.compression == 1 || info.compression == 2; }

const char* const kChannelNames[4] = {"red", "green", "blue", "alpha"};

// Bit-field masks the page cannot be read with are refused, naming the mask.
bool CheckMasks(const char* name, BmpPageInfo* info) {
    int c = 0;
    const BmpMaskStatus status = BmpClassifyMasks(info, &c);
    const unsigned long mask = info->masks[c];
    switch (status) {
    case BmpMaskStatus::Ok: return true;
    case BmpMaskStatus::AllZero:
        TIFFReportError(name, "Cannot process bit-field BMP file whose colour masks are all zero");
        break;
    case BmpMaskStatus::NotContiguous:
        TIFFReportError(name,
                        "Cannot process bit-field BMP file: the %s mask 0x%08lx is not "
                        "contiguous",
                        kChannelNames[c], mask);
        break;
    case BmpMaskStatus::OutsidePixel:
        TIFFReportError(name,
                        "Cannot process bit-field BMP file: the %s mask 0x%08lx does not "
                        "fit in %d-bit pixels",
                        kChannelNames[c], mask, info->bit_count);
        break;
    case BmpMaskStatus::Overlap:
        TIFFReportError(name,
                        "Cannot process bit-field BMP file: the %s mask 0x%08lx overlaps "
                        "another mask",
                        kChannelNames[c], mask);
        break;
    }
    return false;
}

// JPEG holds neither alpha nor more than 8 bits per sample: such a page is
// written without its alpha and with its channels scaled to 8 bits.
void FitToJpeg(const char* name, BmpPageInfo* info, const PixfoldSettings& s, bool warn) {
    if (s.compression != COMPRESSION_JPEG) return;
    // Plain 16-bit pixels are the 5-5-5 bit fields: read as such, their
    // channels come out scaled to 8 bits like any other bit-field page's.
    if (info->bit_count == 16 && info->compression == 0) {
        if (warn)
            TIFFReportWarning(name, "JPEG compression keeps 8 bits per sample; the 5-bit "
                                    "channels are scaled to 8 bits");
        info->compression = BmpPageInfo::kBmpBitFields;
        info->masks[0] = 0x7C00;
        info->masks[1] = 0x03E0;
        info->masks[2] = 0x001F;
        info->masks[3] = 0;
        int which = 0;
        (void)BmpClassifyMasks(info, &which); // these masks are always fine
        return;
    }
    if (!info->bit_fields()) return;
    if (info->alpha) {
        if (warn)
            TIFFReportWarning(name, "JPEG compression keeps no alpha; the alpha channel is "
                                    "dropped");
        info->alpha = false;
        info->samples_per_pixel = 3;
    }
    if (info->bits_per_sample > 8) {
        if (warn)
            TIFFReportWarning(name, "JPEG compression keeps 8 bits per sample; the channels are "
                                    "scaled to 8 bits");
        info->bits_per_sample = 8;
    }
}

// JPEG holds no colour map: under JPEG a palette page is written as its
// colours, 8-bit gray when every colour of the map is gray (entries the
// picture may not use count too, as for fax), RGB otherwise.
void FitPaletteToJpeg(const char* name, BmpPageInfo* info, PageResources* res,
                      const PixfoldSettings& s) {
    if (s.compression != COMPRESSION_JPEG || info->photometric != PHOTOMETRIC_PALETTE) return;
    const uint32_t entries = 1u << info->bit_count; // 1, 4 or 8 bits here
    bool gray = true;
    for (uint32_t i = 0; i < entries; ++i) {
        // Map entries are 8-bit values times 257.
        const uint8_t rgb[3] = {static_cast<uint8_t>(res->colormap.red[i] >> 8),
                                static_cast<uint8_t>(res->colormap.green[i] >> 8),
                                static_cast<uint8_t>(res->colormap.blue[i] >> 8)};
        std::memcpy(res->expand_colour[i], rgb, 3);
        gray = gray && rgb[0] == rgb[1] && rgb[1] == rgb[2];
    }
    TIFFReportWarning(name, gray ? "JPEG compression keeps no colour map; the palette page is "
                                   "written as 8-bit gray"
                                 : "JPEG compression keeps no colour map; the palette page is "
                                   "written as RGB");
    res->expand_bits = static_cast<unsigned>(info->bit_count);
    info->photometric = gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
    info->samples_per_pixel = gray ? 1 : 3;
    info->bits_per_sample = 8;
}

// A row of palette indexes (`bits` wide, packed from the high bits) as the
// colours FitPaletteToJpeg chose, into out.
void ExpandPaletteRow(const uint8_t* row, uint32_t width, unsigned bits, const BmpPageInfo& info,
                      const PageResources& res, uint8_t* out) {
    const unsigned samples = info.samples_per_pixel;
    const unsigned mask = (1u << bits) - 1;
    for (uint32_t x = 0; x < width; ++x) {
        const uint64_t bit = uint64_t{x} * bits;
        const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & mask;
        std::memcpy(out + size_t{x} * samples, res.expand_colour[index], samples);
    }
}

bool IsFax(uint16_t compression) {
    return compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

// A page FitToFax made a fax page of.
bool IsBilevel(const BmpPageInfo& info) { return info.photometric == PHOTOMETRIC_MINISWHITE; }

// Fax coding takes bilevel pages only: palette pages whose colour map is
// nothing but black and white. Every entry counts, used or not (entries past
// the palette's length are black), so deciding never needs the pixels. Under
// a fax scheme such a page becomes a 1-bit page in the fax convention (0
// white, 1 black) and black[] gets each index's bit; any other page stays
// as it is, to be written with PackBits.
void FitToFax(BmpPageInfo* info, const BmpColorMap& map, const PixfoldSettings& s,
              uint8_t black[256]) {
    if (!IsFax(s.compression) || info->photometric != PHOTOMETRIC_PALETTE) return;
    const uint32_t entries = 1u << info->bit_count; // 1, 4 or 8 bits here
    for (uint32_t i = 0; i < entries; ++i) {
        const uint16_t r = map.red[i], g = map.green[i], b = map.blue[i];
        if (r == 0 && g == 0 && b == 0)
            black[i] = 1;
        else if (r == 0xffff && g == 0xffff && b == 0xffff)
            black[i] = 0;
        else
            return;
    }
    info->photometric = PHOTOMETRIC_MINISWHITE;
    info->bits_per_sample = 1;
}

// The embedded colour profile of a version 5 header, read whole after a
// check against the file's size; a linked one names a file elsewhere, which
// a converter cannot vouch for.
bool ReadProfile(const char* name, const BmpPageInfo& info, PageResources* res) {
    if (info.header_size < 124) return true;
    if (info.color_space == kBmpProfileLinked) {
        TIFFReportWarning(name, "Linked colour profile ignored");
        return true;
    }
    if (info.color_space != kBmpProfileEmbedded) return true;
    if (info.profile_size == 0) {
        TIFFReportWarning(name, "Embedded colour profile is empty; ignored");
        return true;
    }
    const uint64_t at = 14 + static_cast<uint64_t>(info.profile_offset);
    if (at >= info.file_size || info.profile_size > info.file_size - at) {
        TIFFReportError(name,
                        "File is truncated; the embedded colour profile of %lu bytes at offset "
                        "%llu lies past the end of the file (%llu bytes)",
                        static_cast<unsigned long>(info.profile_size),
                        static_cast<unsigned long long>(at),
                        static_cast<unsigned long long>(info.file_size));
        return false;
    }
    if ((res->profile = AllocBytes(info.profile_size)) == nullptr) {
        TIFFReportError(name, "Can't allocate space for the colour profile");
        return false;
    }
    if (lseek(res->fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(-1) ||
        BmpReadFully(res->fd, res->profile, info.profile_size) !=
            static_cast<long long>(info.profile_size)) {
        TIFFReportError(name, "Cannot read the embedded colour profile");
        return false;
    }
    res->profile_size = info.profile_size;
    return true;
}

// Sets the page's tags in their fixed order. Returns false when the library
// refused any of them (it has said why).
bool SetPageTags(TIFFHandle* tif, const char* name, const BmpPageInfo& info,
                 const PageResources& res, PixfoldSettings* s) {
    const BmpColorMap& cmap = res.colormap;
    bool ok = true;
    auto set = [&](int r) { ok = ok && r == 1; };

    if (s->compression == 0) s->compression = COMPRESSION_PACKBITS;
    uint16_t compression = s->compression;
    if (IsFax(compression) && !IsBilevel(info)) {
        // A batch may mix a colour cover with text pages: the cover is still
        // worth writing, losslessly.
        TIFFReportWarning(name, "not bilevel, written with PackBits");
        compression = COMPRESSION_PACKBITS;
    }

    uint16_t photometric = info.photometric;
    if (photometric == PHOTOMETRIC_RGB && compression == COMPRESSION_JPEG &&
        s->jpeg_color_mode == JPEGCOLORMODE_RGB)
        photometric = PHOTOMETRIC_YCBCR;

    set(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(info.width)));
    set(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, info.height));
    set(TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT));
    set(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(info.samples_per_pixel)));
    if (info.alpha) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        set(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra));
    }
    set(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<int>(info.bits_per_sample)));
    set(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG));
    set(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<int>(photometric)));
    const uint32_t request = static_cast<uint32_t>(s->rows_per_strip);
    set(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, request)));
    // Baseline readers need all three. Pixels per metre are pixels per
    // centimetre times 100, written as the exact fraction ppm/100 (left
    // unreduced, so the file shows the BMP's own number); a BMP that states
    // no density (or a nonsensical negative one) gets square pixels without
    // an absolute size.
    if (info.x_pixels_per_metre > 0 && info.y_pixels_per_metre > 0) {
        set(TIFFSetFieldRational(tif, TIFFTAG_XRESOLUTION,
                                 static_cast<uint32_t>(info.x_pixels_per_metre), 100));
        set(TIFFSetFieldRational(tif, TIFFTAG_YRESOLUTION,
                                 static_cast<uint32_t>(info.y_pixels_per_metre), 100));
        set(TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER));
    } else {
        set(TIFFSetFieldRational(tif, TIFFTAG_XRESOLUTION, 1, 1));
        set(TIFFSetFieldRational(tif, TIFFTAG_YRESOLUTION, 1, 1));
        set(TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE));
    }
    if (res.profile != nullptr)
        set(TIFFSetField(tif, TIFFTAG_ICCPROFILE, res.profile_size, res.profile));
    if (photometric == PHOTOMETRIC_PALETTE && cmap.red != nullptr && cmap.green != nullptr &&
        cmap.blue != nullptr)
        set(TIFFSetField(tif, TIFFTAG_COLORMAP, cmap.red, cmap.green, cmap.blue));
    const bool codec_set =
        TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<int>(compression)) == 1;
    ok = ok && codec_set;

    switch (compression) {
    case COMPRESSION_LZW:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ZSTD:
        if (s->predictor == PREDICTOR_HORIZONTAL && info.bits_per_sample != 8 &&
            info.bits_per_sample != 16 && info.bits_per_sample != 32) {
            // Differencing works on whole-byte samples only; such a page in
            // a batch is still worth writing, just without it.
            TIFFReportWarning(name,
                              "Horizontal differencing does not apply to %u-bit samples; "
                              "this page is written without a predictor",
                              static_cast<unsigned>(info.bits_per_sample));
        } else if (s->predictor != 0) {
            set(TIFFSetField(tif, TIFFTAG_PREDICTOR, static_cast<int>(s->predictor)));
        }
        break;
    case COMPRESSION_JPEG:
        set(TIFFSetField(tif, TIFF_JPEGQUALITY, s->jpeg_quality));
        set(TIFFSetField(tif, TIFF_JPEGCOLORMODE, s->jpeg_color_mode));
        // 2,2 is the format's default, but stating it lets readers that do
        // not apply defaults decode the page too.
        if (photometric == PHOTOMETRIC_YCBCR)
            set(TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2));
        // The rows per strip above came from the library's rule before the
        // codec was installed, and JPEG strips need a multiple of its block
        // height; without an explicit request, ask again now that the codec's
        // own rule is in place.
        if (codec_set && s->rows_per_strip < 1)
            set(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, request)));
        break;
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        // The codec registers its option tags when it is installed, so they
        // can only be set now; its strip rule (large strips) is asked for
        // again as for JPEG.
        if (compression == COMPRESSION_CCITTFAX3)
            set(TIFFSetField(tif, TIFFTAG_T4OPTIONS, s->t4_options));
        else
            set(TIFFSetField(tif, TIFFTAG_T6OPTIONS, uint32_t{0}));
        if (codec_set && s->rows_per_strip < 1)
            set(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, request)));
        break;
    default: break;
    }
    return ok;
}

// The row buffer of an uncompressed page, made before the page starts.
bool PrepareStoredRows(const char* name, const BmpPageInfo& info, PageResources* res) {
    uint32_t row_size = 0;
    if (!BmpRowSize(info, &row_size)) {
        TIFFReportError(name, "Wrong image parameters; can't allocate space for scanline buffer");
        return false;
    }
    if ((res->row = AllocBytes(row_size)) == nullptr) {
        TIFFReportError(name, "Can't allocate space for scanline buffer");
        return false;
    }
    if (info.bit_fields() || res->expand_bits != 0) {
        const uint64_t bytes =
            static_cast<uint64_t>(info.width) * info.samples_per_pixel * (info.bits_per_sample / 8);
        if ((res->samples = AllocBytes(bytes)) == nullptr ||
            (info.bit_fields() &&
             !BmpMakeChannelTables(info, info.bits_per_sample, info.alpha, &res->channel_tables))) {
            TIFFReportError(name, "Can't allocate space for scanline buffer");
            return false;
        }
    }
    return true;
}

// Stored rows come from the file in blocks of at most this many bytes: a read
// per block instead of a seek and a read per row, with memory bounded
// whatever the picture's size.
constexpr uint64_t kStoredReadBlock = uint64_t{1} << 18;
// Reading ahead on a second thread pays for starting the thread only on pages
// of at least this many bytes; smaller pages are read as they are served.
constexpr uint64_t kReadAheadMinimum = uint64_t{4} << 20;

// Serves the stored rows of an uncompressed page in the order that yields the
// top row first. A bottom-up file is read block by block from its end, each
// block served from its last row back to its first. A row is handed out
// where it lies in the block when its prepared form fits in the stored bytes
// (in_place), and copied to the caller's row buffer otherwise. With
// read_ahead, a large page of a regular file is read one block ahead on a
// second thread, into a second block.
class StoredRowReader {
public:
    StoredRowReader(int fd, const BmpPageInfo& info, uint32_t row_size, bool in_place,
                    bool read_ahead)
        : fd_(fd), info_(info), row_size_(row_size), in_place_(in_place) {
        // A row longer than a block is read on its own into the caller's
        // row buffer, so memory stays one row as before; so are all rows
        // when there is no room for a block.
        const uint64_t rows = std::min<uint64_t>(kStoredReadBlock / row_size, info.height);
        if (rows > 1) block_[0] = AllocBytes(rows * row_size);
        block_rows_ = block_[0] != nullptr ? static_cast<uint32_t>(rows) : 1;
        struct stat st;
        if (read_ahead && block_[0] != nullptr && info.height > block_rows_ &&
            uint64_t{info.height} * row_size >= kReadAheadMinimum && fstat(fd, &st) == 0 &&
            S_ISREG(st.st_mode)) {
            block_[1] = AllocBytes(rows * row_size);
            if (block_[1] != nullptr && !ahead_.Start(fd)) {
                PageResources::FreeBuffer(block_[1]);
                block_[1] = nullptr;
            }
        }
    }
    StoredRowReader(const StoredRowReader&) = delete;
    StoredRowReader& operator=(const StoredRowReader&) = delete;
    ~StoredRowReader() {
        ahead_.Stop(); // it may be reading into a block
        PageResources::FreeBuffer(block_[0]);
        PageResources::FreeBuffer(block_[1]);
    }

    // The stored bytes of output row r (rows asked for in ascending order),
    // in the block or copied to out; null after reporting why the row is not
    // there. The row may be changed in place until the next call.
    uint8_t* Fetch(const char* name, uint32_t r, uint8_t* out) {
        const uint32_t stored = info_.top_down ? r : info_.height - 1 - r;
        if (!loaded_ || stored < lo_ || stored >= hi_) {
            if (!Load(name, r, stored, out)) return nullptr;
        }
        // The file shrank after its size was checked: the rows past its end
        // are missing.
        if (stored >= lo_ + present_) {
            TIFFReportError(name, "scanline %lu: Read error", static_cast<unsigned long>(r));
            return nullptr;
        }
        if (block_[0] == nullptr) return out;
        uint8_t* row = block_[current_] + static_cast<size_t>(stored - lo_) * row_size_;
        if (in_place_) return row;
        std::memcpy(out, row, row_size_);
        return out;
    }

private:
    // The rows of the block that holds stored row `stored`, in the order
    // blocks are served.
    void BlockOf(uint32_t stored, uint32_t* lo, uint32_t* hi) const {
        if (info_.top_down) {
            *lo = stored;
            *hi = static_cast<uint32_t>(
                std::min<uint64_t>(info_.height, uint64_t{stored} + block_rows_));
        } else {
            *hi = stored + 1;
            *lo = *hi > block_rows_ ? *hi - block_rows_ : 0;
        }
    }

    uint64_t OffsetOf(uint32_t row) const { return info_.data_offset + uint64_t{row} * row_size_; }

    bool Load(const char* name, uint32_t r, uint32_t stored, uint8_t* out) {
        BlockOf(stored, &lo_, &hi_);
        loaded_ = true;
        present_ = 0;
        const uint64_t offset = OffsetOf(lo_);
        const size_t want = static_cast<size_t>(uint64_t{hi_ - lo_} * row_size_);
        long long got;
        int error = 0;
        if (ahead_.started()) {
            const int next = 1 - current_;
            if (!ahead_.pending_is(offset, want)) {
                if (ahead_.pending()) (void)ahead_.Collect(&error); // a block no longer wanted
                ahead_.Request(offset, block_[next], want);
            }
            got = ahead_.Collect(&error);
            current_ = next;
            // The block served after this one is read meanwhile.
            const bool last = info_.top_down ? hi_ >= info_.height : lo_ == 0;
            if (got == static_cast<long long>(want) && !last) {
                uint32_t lo, hi;
                BlockOf(info_.top_down ? hi_ : lo_ - 1, &lo, &hi);
                ahead_.Request(OffsetOf(lo), block_[1 - current_],
                               static_cast<size_t>(uint64_t{hi - lo} * row_size_));
            }
        } else {
            if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
                loaded_ = false;
                TIFFReportError(name, "scanline %lu: Seek error", static_cast<unsigned long>(r));
                return false;
            }
            got = BmpReadFully(fd_, block_[0] != nullptr ? block_[0] : out, want);
            error = errno;
        }
        if (got < 0) {
            loaded_ = false;
            TIFFReportError(name, "scanline %lu: Read error: %s", static_cast<unsigned long>(r),
                            std::strerror(error));
            return false;
        }
        present_ = static_cast<uint32_t>(static_cast<uint64_t>(got) / row_size_);
        return true;
    }

    int fd_;
    const BmpPageInfo& info_;
    uint32_t row_size_;
    bool in_place_;
    uint8_t* block_[2] = {nullptr, nullptr};
    int current_ = 0; // the block rows are served from
    uint32_t block_rows_ = 1;
    BlockReadAhead ahead_;
    bool loaded_ = false;
    uint32_t lo_ = 0; // stored rows [lo_, hi_) are in the block
    uint32_t hi_ = 0;
    uint32_t present_ = 0; // of them, rows the file still held
};

// Palette indices to the bits of a bilevel page, packed most significant bit
// first with the pad bits 0, in place: each output byte lies at or before
// the indices it comes from. index_bits is 8 for one index a byte (stored
// 8-bit rows, decoded run-length rows) and 4 for stored 4-bit rows.
void PackBilevelRow(uint8_t* row, uint32_t width, unsigned index_bits, const uint8_t* black) {
    unsigned acc = 0;
    for (uint32_t x = 0; x < width; ++x) {
        const unsigned index = index_bits == 8 ? row[x] : (row[x / 2] >> ((x & 1) ? 0 : 4)) & 0x0f;
        acc = acc << 1 | black[index];
        if ((x & 7) == 7) {
            row[x / 8] = static_cast<uint8_t>(acc);
            acc = 0;
        }
    }
    if ((width & 7) != 0) row[width / 8] = static_cast<uint8_t>(acc << (8 - (width & 7)));
}

// Stored 1-bit rows already have a bit a pixel: each becomes its colour's bit
// (for the usual black-then-white palette, the row inverted). The coder
// reads no further than the width, so the pad bits may be anything.
void MapBilevelBits(uint8_t* row, uint32_t width, const uint8_t* black) {
    const uint8_t when_set = black[1] ? 0xff : 0x00;
    const uint8_t when_clear = black[0] ? 0xff : 0x00;
    const uint32_t bytes = (width + 7) / 8;
    for (uint32_t i = 0; i < bytes; ++i)
        row[i] = static_cast<uint8_t>((row[i] & when_set) | (~row[i] & when_clear));
}

// One stored row brought into the page's sample layout; returns the buffer
// that holds it: the row itself, prepared in place, or the page's sample
// buffer for bit-field pixels.
uint8_t* PrepareRowSamples(uint8_t* row, const BmpPageInfo& info, PageResources* res) {
    if (IsBilevel(info)) {
        const uint32_t width = static_cast<uint32_t>(info.width);
        if (info.bit_count == 1)
            MapBilevelBits(row, width, res->black);
        else
            PackBilevelRow(row, width, static_cast<unsigned>(info.bit_count), res->black);
        return row;
    }
    if (info.bit_fields()) {
        BmpUnpackBitFieldsRow(row, res->samples, info, res->channel_tables, info.bits_per_sample,
                              info.alpha);
        return res->samples;
    }
    if (res->expand_bits != 0) {
        ExpandPaletteRow(row, static_cast<uint32_t>(info.width), res->expand_bits, info, *res,
                         res->samples);
        return res->samples;
    }
    BmpPrepareRow(row, info);
    return row;
}

// A row the library did not take ends the page. A failed write to the output
// (the library has given the system's reason) ends the run as well: every
// later page would fail the same way.
PageResult RowNotWritten(const OutputFile& out, const char* name, uint32_t r) {
    if (out.write_failed()) return PageResult::StopWriteFailed;
    TIFFReportError(name, "scanline %lu: Write error", static_cast<unsigned long>(r));
    return PageResult::Failed;
}

// Uncompressed rows, read in blocks, written top row first.
PageResult WriteStoredRows(TIFFHandle* tif, const OutputFile& out, const char* name,
                           const BmpPageInfo& info, PageResources* res) {
    uint32_t row_size = 0;
    BmpRowSize(info, &row_size); // succeeded when the buffer was made
    // A row is prepared where it was read, saving a copy of every byte, when
    // its prepared form (in the layout the page's tags declare) is no longer
    // than the stored row; bit-field rows are only read, into separate
    // samples.
    const uint64_t prepared =
        (static_cast<uint64_t>(info.width) * info.samples_per_pixel * info.bits_per_sample + 7) / 8;
    // The second core reads the next block while this one is converted and
    // written, when the page is encoded on this thread (no compression,
    // PackBits); the other schemes keep every core busy encoding, and a
    // reading thread beside them only slows them.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    const bool read_ahead = TIFFGetEncodeThreads(tif) > 1 && (compression == COMPRESSION_NONE ||
                                                              compression == COMPRESSION_PACKBITS);
    StoredRowReader reader(res->fd, info, row_size,
                           info.bit_fields() || res->expand_bits != 0 || prepared <= row_size,
                           read_ahead);
    for (uint32_t r = 0; r < info.height; ++r) {
        // The size was checked before the page began; a short read means
        // the file shrank meanwhile.
        uint8_t* row = reader.Fetch(name, r, res->row);
        if (row == nullptr) return PageResult::Failed;
        if (TIFFWriteScanline(tif, PrepareRowSamples(row, info, res), r, 0) <= 0)
            return RowNotWritten(out, name, r);
        PixfoldProgressAdd(row_size);
    }
    return PageResult::Converted;
}

// Run-length data: one pass indexes where the rows begin (before the page
// starts, with the compressed data read and the row buffer made), then every
// row is decoded on its own and written top row first, so memory follows the
// compressed size and the width.
bool PrepareRunLengthRows(const char* name, const BmpPageInfo& info, PageResources* res,
                          std::optional<BmpRleRows>* rows) {
    const uint32_t width = static_cast<uint32_t>(info.width);  // checked positive
    const uint64_t length = info.file_size - info.data_offset; // checked positive
    if ((res->compressed = AllocBytes(length)) == nullptr) {
        TIFFReportError(name, "Can't allocate space for compressed scanline buffer");
        return false;
    }
    long long got = -1;
    if (lseek(res->fd, static_cast<off_t>(info.data_offset), SEEK_SET) != static_cast<off_t>(-1))
        got = BmpReadFully(res->fd, res->compressed, length);
    if (got < 0) {
        TIFFReportError(name, "Cannot read the run-length data: %s", std::strerror(errno));
        return false;
    }
    PixfoldProgressAdd(static_cast<uint64_t>(got));
    rows->emplace(res->compressed, static_cast<size_t>(got), width, info.height,
                  info.bit_count == 8 ? 8 : 4);
    if (!(*rows)->Index() || (res->row = AllocBytes(width)) == nullptr ||
        (res->expand_bits != 0 &&
         (res->samples = AllocBytes(uint64_t{width} * info.samples_per_pixel)) == nullptr)) {
        TIFFReportError(name, "Can't allocate space for uncompressed scanline buffer");
        return false;
    }
    return true;
}

PageResult WriteRunLengthRows(TIFFHandle* tif, const OutputFile& out, const char* name,
                              const BmpPageInfo& info, PageResources* res, BmpRleRows& rows) {
    const uint32_t width = static_cast<uint32_t>(info.width);

    PageResult result = PageResult::Converted;
    switch (rows.problem()) {
    case BmpRleProblem::None: break;
    case BmpRleProblem::PastEnd:
        TIFFReportWarning(name, "Run-length data go past the end of the picture; the excess "
                                "is ignored");
        result = PageResult::Failed;
        break;
    case BmpRleProblem::DataEnded:
        TIFFReportWarning(name,
                          "Run-length data end without an end-of-bitmap code; %llu of %lu "
                          "rows are incomplete and left at index 0",
                          static_cast<unsigned long long>(info.height - rows.problem_row()),
                          static_cast<unsigned long>(info.height));
        result = PageResult::Failed;
        break;
    }

    for (uint32_t r = 0; r < info.height; ++r) {
        const uint32_t stored = info.top_down ? r : info.height - 1 - r;
        rows.DecodeRow(stored, res->row);
        uint8_t* samples = res->row;
        if (res->expand_bits != 0) {
            // Decoded rows hold one index a byte.
            ExpandPaletteRow(res->row, width, 8, info, *res, res->samples);
            samples = res->samples;
        } else if (IsBilevel(info)) {
            PackBilevelRow(res->row, width, 8, res->black);
        } else if (info.bit_count == 4) {
            BmpPackRle4Row(res->row, res->row, width);
        }
        // The same failure would repeat on every row: end the page.
        if (TIFFWriteScanline(tif, samples, r, 0) <= 0) return RowNotWritten(out, name, r);
    }
    return result;
}

// Work a run-length page may cost, in pixels written, per byte of its data
// and at least: the data can legitimately leave most of a picture empty (an
// end of bitmap, ends of line, deltas), but a few bytes that declare billions
// of empty pixels are refused rather than converted for minutes. Every row
// costs as much as this many pixels besides its own.
constexpr uint64_t kRleWorkPerByte = uint64_t{1} << 12;
constexpr uint64_t kRleWorkFloor = uint64_t{1} << 21;
constexpr uint64_t kRleRowCost = 64;

// Pixel data that cannot be in the file are refused before the page starts.
bool CheckPixelData(const char* name, const BmpPageInfo& info) {
    if (info.data_offset >= info.file_size) {
        TIFFReportError(name,
                        "File is truncated; the pixel data offset %lu lies at or past the end "
                        "of the file (%llu bytes)",
                        static_cast<unsigned long>(info.data_offset),
                        static_cast<unsigned long long>(info.file_size));
        return false;
    }
    const uint64_t present = info.file_size - info.data_offset;
    if (!IsRunLength(info)) {
        uint32_t row_size = 0;
        if (!BmpRowSize(info, &row_size)) {
            TIFFReportError(name,
                            "Wrong image parameters; can't allocate space for scanline buffer");
            return false;
        }
        const uint64_t need = static_cast<uint64_t>(info.height) * row_size;
        if (need > present) {
            TIFFReportError(
                name,
                "File is truncated; %lu rows of %lu bytes need %llu bytes of pixel "
                "data, only %llu are present",
                static_cast<unsigned long>(info.height), static_cast<unsigned long>(row_size),
                static_cast<unsigned long long>(need), static_cast<unsigned long long>(present));
            return false;
        }
        return true;
    }
    const uint64_t work = static_cast<uint64_t>(info.height) * (info.width + kRleRowCost);
    const uint64_t budget =
        std::max(kRleWorkFloor,
                 present > UINT64_MAX / kRleWorkPerByte ? UINT64_MAX : present * kRleWorkPerByte);
    if (work > budget) {
        TIFFReportError(name,
                        "Image of %d x %lu pixels is too large for its %llu bytes of run-length "
                        "data",
                        info.width, static_cast<unsigned long>(info.height),
                        static_cast<unsigned long long>(present));
        return false;
    }
    return true;
}

PageResult ConvertPage(const OutputFile& out, const char* name, PixfoldSettings* settings,
                       bool* directory_written) {
    TIFFHandle* tif = out.tif();
    *directory_written = false;
    PageResources res;
    res.fd = open(name, O_RDONLY);
    // A directory opens for reading on this system but reads nothing.
    struct stat st;
    int open_errno = 0;
    if (res.fd < 0 || fstat(res.fd, &st) != 0)
        open_errno = errno;
    else if (S_ISDIR(st.st_mode))
        open_errno = EISDIR;
    if (open_errno != 0) {
        TIFFReportError(name, "Cannot open input file: %s", std::strerror(open_errno));
        return PageResult::StopUnopened;
    }

    BmpPageInfo info;
    switch (BmpReadHeaders(res.fd, &info)) {
    case BmpHeaderStatus::Ok: break;
    case BmpHeaderStatus::NotBmp:
        TIFFReportError(name, "File is not BMP");
        return PageResult::StopFailed;
    case BmpHeaderStatus::Truncated:
        TIFFReportError(name, "File is truncated; cannot read the BMP headers");
        return PageResult::StopFailed;
    case BmpHeaderStatus::BadHeaderSize:
        TIFFReportError(name, "Cannot process BMP file with header size %u", info.header_size);
        return PageResult::StopFailed;
    }
    if (!BmpClassify(&info)) {
        TIFFReportError(name, "Cannot process BMP file with bit count %d", info.bit_count);
        return PageResult::StopFailed;
    }
    // Refusals that must come before any tag of the page is set, so that
    // nothing is left in the output that claims rows it does not hold. A
    // negative width would become an ImageWidth of about four billion.
    if (info.width <= 0) {
        TIFFReportError(name, "Wrong image parameters; can't allocate space for scanline buffer");
        return PageResult::StopFailed;
    }
    if (info.height == 0) {
        TIFFReportError(name, "Cannot process BMP file with height 0");
        return PageResult::StopFailed;
    }
    if (info.compression > 2 && !info.bit_fields()) {
        TIFFReportError(name, "Cannot process BMP file with compression %u", info.compression);
        return PageResult::StopFailed;
    }
    if (info.bit_fields()) {
        if (info.bit_count != 16 && info.bit_count != 32) {
            TIFFReportError(name, "Cannot process bit-field BMP file with bit count %d",
                            info.bit_count);
            return PageResult::StopFailed;
        }
        if (!CheckMasks(name, &info)) return PageResult::StopFailed;
    }
    FitToJpeg(name, &info, *settings, true);
    if (IsRunLength(info)) {
        if (info.bit_count != 4 && info.bit_count != 8) {
            TIFFReportError(name, "Cannot process run-length encoded BMP file with bit count %d",
                            info.bit_count);
            return PageResult::StopFailed;
        }
        if (static_cast<uint64_t>(info.width) * info.height > UINT32_MAX) {
            TIFFReportError(name, "Image of %d x %u pixels is too large to decode", info.width,
                            info.height);
            return PageResult::StopFailed;
        }
    }

    if (info.photometric == PHOTOMETRIC_PALETTE) {
        switch (BmpReadColorMap(res.fd, info, &res.colormap)) {
        case BmpColorMapStatus::Ok: break;
        case BmpColorMapStatus::NoPaletteBuffer:
            TIFFReportError(name, "Can't allocate space for color table");
            return PageResult::StopFailed;
        case BmpColorMapStatus::NoRed:
            TIFFReportError(name, "Can't allocate space for red component table");
            return PageResult::StopFailed;
        case BmpColorMapStatus::NoGreen:
            TIFFReportError(name, "Can't allocate space for green component table");
            return PageResult::StopFailed;
        case BmpColorMapStatus::NoBlue:
            TIFFReportError(name, "Can't allocate space for blue component table");
            return PageResult::StopFailed;
        case BmpColorMapStatus::Truncated:
            TIFFReportError(name, "File is truncated; cannot read the color palette");
            return PageResult::StopFailed;
        }
        FitToFax(&info, res.colormap, *settings, res.black);
        FitPaletteToJpeg(name, &info, &res, *settings);
    }
    if (!CheckPixelData(name, info) || !ReadProfile(name, info, &res))
        return PageResult::StopFailed;

    // Everything that can fail without the output's help is done before the
    // first tag is set, so a refused page leaves nothing behind.
    std::optional<BmpRleRows> rle_rows;
    const bool prepared = !IsRunLength(info) ? PrepareStoredRows(name, info, &res)
                                             : PrepareRunLengthRows(name, info, &res, &rle_rows);
    if (!prepared) return PageResult::StopFailed;

    const bool tags_ok = SetPageTags(tif, name, info, res, settings);

    const PageResult data = !IsRunLength(info)
                                ? WriteStoredRows(tif, out, name, info, &res)
                                : WriteRunLengthRows(tif, out, name, info, &res, *rle_rows);
    if (data == PageResult::StopWriteFailed) {
        // The library gives up a page whose directory it cannot write, so
        // closing adds nothing; the failure itself has been told.
        QuietReports quiet;
        (void)TIFFWriteDirectory(tif);
        return data;
    }

    const bool dir_ok = TIFFWriteDirectory(tif) == 1;
    if (!dir_ok && out.write_failed()) return PageResult::StopWriteFailed;
    *directory_written = dir_ok;
    return (data == PageResult::Converted && tags_ok && dir_ok) ? PageResult::Converted
                                                                : PageResult::Failed;
}

// The number at the start of `s` as atoi reads it (blanks, a sign, digits),
// but held at the ends of the range instead of overflowing.
long long LeadingNumber(const char* s) {
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*s)); ++s)
        v = v > (LLONG_MAX - 9) / 10 ? LLONG_MAX : v * 10 + (*s - '0');
    return negative ? -v : v;
}

// True when the two names are the same file, through any path or link.
bool SameFile(const char* a, const struct stat& b) {
    struct stat st;
    return stat(a, &st) == 0 && st.st_dev == b.st_dev && st.st_ino == b.st_ino;
}

// Encoding threads for the output: the PIXFOLD_THREADS environment variable
// when it holds a whole number (0 or unset: one per core, 1: encode on the
// main thread alone); anything else is ignored with a warning, so a stray
// setting never stops a conversion.
int EncodeThreadsWanted() {
    const char* value = std::getenv("PIXFOLD_THREADS");
    if (value == nullptr || *value == '\0') return 0;
    const char* p = value;
    while (*p == ' ' || *p == '\t') ++p;
    long long n = 0;
    bool digits = false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        digits = true;
        n = std::min<long long>(n * 10 + (*p - '0'), INT_MAX);
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (!digits || *p != '\0') {
        TIFFReportWarning("PIXFOLD_THREADS",
                          "Invalid value \"%s\" ignored, using one thread per core", value);
        return 0;
    }
    return static_cast<int>(n);
}

// After a failed write to the output, which inputs never reached it: the
// one whose page failed and all after it.
void ReportNotConverted(const char* output, char* const* inputs, int count, int total) {
    if (count == 1)
        TIFFReportError(output, "1 of %d inputs was not converted: %s", total, inputs[0]);
    else
        TIFFReportError(output, "%d of %d inputs were not converted: %s to %s", count, total,
                        inputs[0], inputs[count - 1]);
}

// The page description of one input as far as the size rule needs it, or
// nothing when the page will be refused anyway.
std::optional<BmpPageInfo> ScanInput(const char* name, const PixfoldSettings& s) {
    // A pipe among the inputs is for the page loop alone: not even opened
    // here, since opening a FIFO's reading end lets a waiting writer start
    // writing into a pipe this scan would then close. Without blocking, in
    // case the name changed to a FIFO meanwhile.
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    BmpPageInfo info;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              BmpReadHeaders(fd, &info) == BmpHeaderStatus::Ok && BmpClassify(&info) &&
              info.width > 0;
    if (ok && IsFax(s.compression) && info.photometric == PHOTOMETRIC_PALETTE) {
        // Whether the page is bilevel decides its scheme, and so its bound.
        BmpColorMap map;
        uint8_t black[256] = {};
        ok = BmpReadColorMap(fd, info, &map) == BmpColorMapStatus::Ok;
        if (ok) FitToFax(&info, map, s, black);
        BmpFreeColorMap(&map);
    }
    close(fd);
    if (ok && info.bit_fields()) {
        int which = 0;
        ok = (info.bit_count == 16 || info.bit_count == 32) &&
             BmpClassifyMasks(&info, &which) == BmpMaskStatus::Ok;
        if (ok) FitToJpeg(name, &info, s, false);
    }
    if (!ok) return std::nullopt;
    return info;
}

} // namespace

uint64_t PixfoldPageWorstCase(const BmpPageInfo& info, uint16_t compression) {
    const uint64_t width = info.width > 0 ? static_cast<uint64_t>(info.width) : 0;
    const uint64_t height = info.height;
    const uint64_t row = (width * info.samples_per_pixel * info.bits_per_sample + 7) / 8;
    const uint64_t raw = row * height;
    // The directory and its values: a strip offset and byte count of 8 bytes
    // each for at most one strip a row, the colour map, the profile, the
    // JPEG tables, with room to spare.
    uint64_t total = 8192 + 16 * height;
    if (info.header_size >= 124 && info.color_space == kBmpProfileEmbedded)
        total += info.profile_size;
    switch (compression) {
    case COMPRESSION_NONE: return total + raw;
    case COMPRESSION_LZW:
        // At most one code of at most 12 bits per input byte, a clear code
        // per 4093 codes and the end code of every strip.
        return total + raw + raw / 2 + raw / 2048 + 4 * height;
    case COMPRESSION_DEFLATE:
        // Stored blocks at worst, bounded more loosely still than the
        // library's own bound.
        return total + raw + raw / 8 + raw / 64 + 16 * height;
    case COMPRESSION_ZSTD:
        // Raw blocks at worst: a 3-byte header per 128 KiB block, and a
        // frame header per strip (one a row at worst).
        return total + raw + raw / 1024 + 32 * height;
    case COMPRESSION_JPEG: {
        // A block of 64 samples codes at most one 16-bit code with up to 11
        // extra bits per coefficient, 1665 bits; every byte may be stuffed
        // with a zero after it: 417 bytes. Without subsampling, over the
        // picture padded to whole 16-pixel blocks, three components.
        const uint64_t blocks = ((width + 15) / 16) * ((height + 15) / 16) * 4 * 3;
        return total + blocks * 417 + 2048 * ((height + 7) / 8);
    }
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        // A pixel starts at most one run. A run's codes take at most 6 bits
        // per pixel of it (a white run of one; longer runs cost less), a
        // vertical-mode code at most 7, horizontal mode 3 more per two runs,
        // pass codes 4 bits per two changes of the row above: under 10 bits
        // a pixel. A row adds a zero-length first run and an EOL with its
        // tag and fill bits, a strip (one a row at worst) its end code and
        // last byte: under 16 bytes. Two bytes a pixel leave room to spare.
        if (IsBilevel(info)) return total + 2 * width * height + 16 * height;
        break; // written with PackBits
    default: break;
    }
    // PackBits: one count byte per 128 bytes of each row at worst.
    return total + raw + height * (row / 128 + 1);
}

bool PixfoldNeedsBigTiff(const char* const* inputs, int count, const PixfoldSettings& s,
                         uint64_t classic_limit) {
    const uint16_t compression = s.compression != 0 ? s.compression : COMPRESSION_PACKBITS;
    uint64_t total = 8; // the classic header
    for (int i = 0; i < count; ++i) {
        if (const std::optional<BmpPageInfo> info = ScanInput(inputs[i], s)) {
            const uint64_t page = PixfoldPageWorstCase(*info, compression);
            total = page > UINT64_MAX - total ? UINT64_MAX : total + page;
        }
        if (total > classic_limit) return true;
    }
    return false;
}

void PixfoldPrintUsage() {
    std::fprintf(stderr, "%s\n\n", TIFFGetVersionText());
    for (const char* line : kUsageLines) std::fprintf(stderr, "%s\n", line);
}

bool PixfoldApplyCompression(const char* arg, PixfoldSettings* s) {
    if (std::strcmp(arg, "none") == 0) {
        s->compression = COMPRESSION_NONE;
    } else if (std::strcmp(arg, "packbits") == 0) {
        s->compression = COMPRESSION_PACKBITS;
    } else if (std::strncmp(arg, "jpeg", 4) == 0) {
        s->compression = COMPRESSION_JPEG;
        for (const char* cp = std::strchr(arg, ':'); cp != nullptr; cp = std::strchr(cp + 1, ':')) {
            if (std::isdigit(static_cast<unsigned char>(cp[1])))
                s->jpeg_quality =
                    static_cast<int>(std::min<long long>(LeadingNumber(cp + 1), INT_MAX));
            else if (cp[1] == 'r')
                s->jpeg_color_mode = JPEGCOLORMODE_RAW;
            else
                return false;
        }
    } else if (std::strcmp(arg, "g3") == 0 || std::strcmp(arg, "g3:1d") == 0) {
        s->compression = COMPRESSION_CCITTFAX3;
        // One-dimensional rows go without fill bits, the form the most
        // readers take; the 2-D form aligns its EOLs, as fax archives do.
        s->t4_options = arg[2] == ':' ? 0 : GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS;
    } else if (std::strcmp(arg, "g4") == 0) {
        s->compression = COMPRESSION_CCITTFAX4;
    } else if (std::strncmp(arg, "lzw", 3) == 0 || std::strncmp(arg, "zip", 3) == 0 ||
               std::strncmp(arg, "zstd", 4) == 0) {
        s->compression = arg[0] == 'l'   ? COMPRESSION_LZW
                         : arg[1] == 'i' ? COMPRESSION_DEFLATE
                                         : COMPRESSION_ZSTD;
        if (const char* cp = std::strchr(arg, ':')) {
            // The Predictor tag holds 16 bits; a larger value is not wrapped.
            const long long predictor = LeadingNumber(cp + 1);
            if (predictor < 0 || predictor > UINT16_MAX) return false;
            s->predictor = static_cast<uint16_t>(predictor);
        }
    } else {
        return false;
    }
    return true;
}

bool PixfoldScanOptions(int argc, char** argv, PixfoldSettings* s, int* first_operand) {
    // "+": stop at the first operand, never reorder the arguments. optind 0
    // restarts the scanner, so the driver can run more than once in a process.
    optind = 0;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "+c:r:o:qh")) != -1) {
        switch (c) {
        case 'c':
            if (!PixfoldApplyCompression(optarg, s)) return false;
            break;
        case 'r': s->rows_per_strip = std::atoi(optarg); break;
        case 'o': s->output_name = optarg; break;
        case 'q': s->quiet = true; break;
        case 'h': return false;
        default: break; // the scanner has reported it; the option is ignored
        }
    }
    *first_operand = optind;
    return true;
}

int PixfoldRun(int argc, char** argv) { return PixfoldRunWithLimit(argc, argv, kClassicTiffLimit); }

int PixfoldRunWithLimit(int argc, char** argv, uint64_t classic_limit) {
    PixfoldSettings settings;
    int first = 0;
    if (!PixfoldScanOptions(argc, argv, &settings, &first) || argc - first < 2) {
        PixfoldPrintUsage();
        return kPixfoldUsage;
    }
    // With -o the last operand is neither an input nor the output.
    const int last_input = argc - 2;
    // The progress line, and -q's silence, last until the run returns.
    struct ProgressScope {
        ProgressScope(int pages, bool quiet) { PixfoldProgressBegin(pages, true, quiet); }
        ~ProgressScope() { PixfoldProgressEnd(); }
    } progress(last_input - first + 1, settings.quiet);
    const char* output = settings.output_name ? settings.output_name : argv[argc - 1];

    // An input that is the output would be read while its replacement is
    // written, or truncated under the reader when the output is written in
    // place: it is refused before anything is opened.
    struct stat out_st;
    if (stat(output, &out_st) == 0) {
        for (int i = first; i <= last_input; ++i) {
            if (SameFile(argv[i], out_st)) {
                TIFFReportError(argv[i], "Input file is the same file as the output %s", output);
                return kPixfoldFailed;
            }
        }
    }

    // Classic TIFF offsets end at 4 GiB: a batch that could pass them is
    // written as BigTIFF from the start, since the format cannot change once
    // the first page is out.
    const bool big =
        PixfoldNeedsBigTiff(argv + first, last_input - first + 1, settings, classic_limit);
    OutputFile out;
    if (!out.Open(output, big)) {
        TIFFReportError(nullptr, "Cannot open file %s for output", output);
        return kPixfoldFailed;
    }
    (void)TIFFSetEncodeThreads(out.tif(), EncodeThreadsWanted());

    int status = kPixfoldOk;
    int pages = 0;
    for (int i = first; i <= last_input; ++i) {
        bool written = false;
        PixfoldProgressPage(i - first + 1, argv[i]);
        const PageResult r = ConvertPage(out, argv[i], &settings, &written);
        if (written) {
            ++pages;
            out.PageComplete();
        }
        if (r == PageResult::Converted) continue;
        if (r == PageResult::Failed) {
            status = kPixfoldFailed;
            continue;
        }
        if (r == PageResult::StopWriteFailed)
            ReportNotConverted(output, argv + i, last_input - i + 1, last_input - first + 1);
        // Pages already finished are complete in the output; a refused
        // input set no tags, so closing adds nothing.
        status = r == PageResult::StopUnopened ? kPixfoldUsage : kPixfoldFailed;
        break;
    }
    // A file with a header and no page opens in no reader: a run that wrote
    // no page leaves the output as it found it.
    if (!out.Finish(pages > 0)) status = kPixfoldFailed;
    return status;
}
