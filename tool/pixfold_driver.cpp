#include "pixfold_driver.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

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
    " -c jpeg[:opts]compress output with JPEG encoding",
    " -c packbits\tcompress output with packbits encoding",
    " -c none\tuse no compression algorithm on output",
    "",
    "JPEG options:",
    " #\t\tset compression quality level (0-100, default 75)",
    " r\t\toutput color image as RGB rather than YCbCr",
    "For example, -c jpeg:r:50 to get JPEG-encoded RGB data with 50% comp. quality",
    "",
    "LZW and deflate options:",
    " #\t\tset predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    " -o out.tif\twrite output to out.tif",
    " -h\t\tthis help message",
};

// How a page ended, and what that means for the run.
enum class PageResult {
    Converted,    // every row reached the output
    Failed,       // the page ended early or lost rows; the run goes on
    StopFailed,   // the run ends with a failure status
    StopUnopened, // the input could not be opened: the run ends at once
};

// What a page owns; released when the page ends, on every path.
struct PageResources {
    int fd = -1;
    BmpColorMap colormap;
    uint8_t* row = nullptr;
    uint8_t* compressed = nullptr;

    PageResources() = default;
    PageResources(const PageResources&) = delete;
    PageResources& operator=(const PageResources&) = delete;
    ~PageResources() {
        FreeBuffer(row);
        FreeBuffer(compressed);
        BmpFreeColorMap(&colormap);
        if (fd >= 0)
            close(fd);
    }
    static void FreeBuffer(uint8_t*& p) {
        if (p != nullptr)
            _TIFFFree(p);
        p = nullptr;
    }
};

uint8_t* AllocBytes(uint64_t n) {
    // Size 0 still yields a buffer, so a null result always means failure.
    if (n > static_cast<uint64_t>(PTRDIFF_MAX))
        return nullptr;
    return static_cast<uint8_t*>(_TIFFAlloc(static_cast<tmsize_t>(n == 0 ? 1 : n)));
}

// Sets the page's tags in their fixed order. Returns false when the library
// refused any of them (it has said why).
bool SetPageTags(TIFFHandle* tif, const BmpPageInfo& info, const BmpColorMap& cmap,
                 PixfoldSettings* s) {
    bool ok = true;
    auto set = [&](int r) { ok = ok && r == 1; };

    uint16_t photometric = info.photometric;
    if (photometric == PHOTOMETRIC_RGB && s->compression == COMPRESSION_JPEG &&
        s->jpeg_color_mode == JPEGCOLORMODE_RGB)
        photometric = PHOTOMETRIC_YCBCR;

    set(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(info.width)));
    set(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, info.height));
    set(TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT));
    set(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(info.samples_per_pixel)));
    set(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<int>(info.bits_per_sample)));
    set(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG));
    set(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<int>(photometric)));
    const uint32_t request = static_cast<uint32_t>(s->rows_per_strip);
    set(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, request)));
    if (cmap.red != nullptr && cmap.green != nullptr && cmap.blue != nullptr)
        set(TIFFSetField(tif, TIFFTAG_COLORMAP, cmap.red, cmap.green, cmap.blue));
    if (s->compression == 0)
        s->compression = COMPRESSION_PACKBITS;
    const bool codec_set = TIFFSetField(tif, TIFFTAG_COMPRESSION,
                                        static_cast<int>(s->compression)) == 1;
    ok = ok && codec_set;

    switch (s->compression) {
    case COMPRESSION_LZW:
    case COMPRESSION_DEFLATE:
        if (s->predictor != 0)
            set(TIFFSetField(tif, TIFFTAG_PREDICTOR, static_cast<int>(s->predictor)));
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
    default:
        break;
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
    return true;
}

// Uncompressed rows, read one by one in the order that yields the top row
// first.
PageResult WriteStoredRows(TIFFHandle* tif, const char* name, const BmpPageInfo& info,
                           PageResources* res) {
    uint32_t row_size = 0;
    BmpRowSize(info, &row_size); // succeeded when the buffer was made
    for (uint32_t r = 0; r < info.height; ++r) {
        const uint64_t stored = info.top_down ? r : info.height - 1 - r;
        const uint64_t offset = info.data_offset + stored * row_size;
        if (lseek(res->fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
            TIFFReportError(name, "scanline %lu: Seek error", static_cast<unsigned long>(r));
            return PageResult::Failed;
        }
        // The size was checked before the page began; a short read means
        // the file shrank meanwhile.
        const long long got = BmpReadFully(res->fd, res->row, row_size);
        if (got != static_cast<long long>(row_size)) {
            if (got < 0)
                TIFFReportError(name, "scanline %lu: Read error: %s",
                                static_cast<unsigned long>(r), std::strerror(errno));
            else
                TIFFReportError(name, "scanline %lu: Read error", static_cast<unsigned long>(r));
            return PageResult::Failed;
        }
        BmpPrepareRow(res->row, info);
        if (TIFFWriteScanline(tif, res->row, r, 0) <= 0) {
            TIFFReportError(name, "scanline %lu: Write error", static_cast<unsigned long>(r));
            return PageResult::Failed;
        }
    }
    return PageResult::Converted;
}

// Run-length data: one pass indexes where the rows begin (before the page
// starts, with the compressed data read and the row buffer made), then every
// row is decoded on its own and written top row first, so memory follows the
// compressed size and the width.
bool PrepareRunLengthRows(const char* name, const BmpPageInfo& info, PageResources* res,
                          std::optional<BmpRleRows>* rows) {
    const uint32_t width = static_cast<uint32_t>(info.width); // checked positive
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
    rows->emplace(res->compressed, static_cast<size_t>(got), width, info.height,
                  info.bit_count == 8 ? 8 : 4);
    if (!(*rows)->Index() || (res->row = AllocBytes(width)) == nullptr) {
        TIFFReportError(name, "Can't allocate space for uncompressed scanline buffer");
        return false;
    }
    return true;
}

PageResult WriteRunLengthRows(TIFFHandle* tif, const char* name, const BmpPageInfo& info,
                              PageResources* res, BmpRleRows& rows) {
    const uint32_t width = static_cast<uint32_t>(info.width);

    PageResult result = PageResult::Converted;
    switch (rows.problem()) {
    case BmpRleProblem::None:
        break;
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
        if (info.bit_count == 4)
            BmpPackRle4Row(res->row, res->row, width);
        if (TIFFWriteScanline(tif, res->row, r, 0) <= 0) {
            // The same failure would repeat on every row: end the page.
            TIFFReportError(name, "scanline %lu: Write error", static_cast<unsigned long>(r));
            return PageResult::Failed;
        }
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
    if (info.compression == 0) {
        uint32_t row_size = 0;
        if (!BmpRowSize(info, &row_size)) {
            TIFFReportError(name,
                            "Wrong image parameters; can't allocate space for scanline buffer");
            return false;
        }
        const uint64_t need = static_cast<uint64_t>(info.height) * row_size;
        if (need > present) {
            TIFFReportError(name,
                            "File is truncated; %lu rows of %lu bytes need %llu bytes of pixel "
                            "data, only %llu are present",
                            static_cast<unsigned long>(info.height),
                            static_cast<unsigned long>(row_size),
                            static_cast<unsigned long long>(need),
                            static_cast<unsigned long long>(present));
            return false;
        }
        return true;
    }
    const uint64_t work = static_cast<uint64_t>(info.height) * (info.width + kRleRowCost);
    const uint64_t budget =
        std::max(kRleWorkFloor, present > UINT64_MAX / kRleWorkPerByte ? UINT64_MAX
                                                                       : present * kRleWorkPerByte);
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

PageResult ConvertPage(TIFFHandle* tif, const char* name, PixfoldSettings* settings) {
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
    case BmpHeaderStatus::Ok:
        break;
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
    if (info.compression > 2) {
        TIFFReportError(name, "Cannot process BMP file with compression %u", info.compression);
        return PageResult::StopFailed;
    }
    if (info.compression != 0) {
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
        case BmpColorMapStatus::Ok:
            break;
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
    }
    if (!CheckPixelData(name, info))
        return PageResult::StopFailed;

    // Everything that can fail without the output's help is done before the
    // first tag is set, so a refused page leaves nothing behind.
    std::optional<BmpRleRows> rle_rows;
    const bool prepared = info.compression == 0
                              ? PrepareStoredRows(name, info, &res)
                              : PrepareRunLengthRows(name, info, &res, &rle_rows);
    if (!prepared)
        return PageResult::StopFailed;

    const bool tags_ok = SetPageTags(tif, info, res.colormap, settings);

    const PageResult data = info.compression == 0
                                ? WriteStoredRows(tif, name, info, &res)
                                : WriteRunLengthRows(tif, name, info, &res, *rle_rows);

    const bool dir_ok = TIFFWriteDirectory(tif) == 1;
    return (data == PageResult::Converted && tags_ok && dir_ok) ? PageResult::Converted
                                                                : PageResult::Failed;
}

// The number at the start of `s` as atoi reads it (blanks, a sign, digits),
// but held at the ends of the range instead of overflowing.
long long LeadingNumber(const char* s) {
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        ++s;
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
    if (value == nullptr || *value == '\0')
        return 0;
    const char* p = value;
    while (*p == ' ' || *p == '\t')
        ++p;
    long long n = 0;
    bool digits = false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        digits = true;
        n = std::min<long long>(n * 10 + (*p - '0'), INT_MAX);
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!digits || *p != '\0') {
        TIFFReportWarning("PIXFOLD_THREADS", "Invalid value \"%s\" ignored, using one thread per core",
                          value);
        return 0;
    }
    return static_cast<int>(n);
}

} // namespace

void PixfoldPrintUsage() {
    std::fprintf(stderr, "%s\n\n", TIFFGetVersionText());
    for (const char* line : kUsageLines)
        std::fprintf(stderr, "%s\n", line);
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
    } else if (std::strncmp(arg, "lzw", 3) == 0 || std::strncmp(arg, "zip", 3) == 0) {
        s->compression = arg[0] == 'l' ? COMPRESSION_LZW : COMPRESSION_DEFLATE;
        if (const char* cp = std::strchr(arg, ':')) {
            // The Predictor tag holds 16 bits; a larger value is not wrapped.
            const long long predictor = LeadingNumber(cp + 1);
            if (predictor < 0 || predictor > UINT16_MAX)
                return false;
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
    while ((c = getopt(argc, argv, "+c:r:o:h")) != -1) {
        switch (c) {
        case 'c':
            if (!PixfoldApplyCompression(optarg, s))
                return false;
            break;
        case 'r':
            s->rows_per_strip = std::atoi(optarg);
            break;
        case 'o':
            s->output_name = optarg;
            break;
        case 'h':
            return false;
        default:
            break; // the scanner has reported it; the option is ignored
        }
    }
    *first_operand = optind;
    return true;
}

int PixfoldRun(int argc, char** argv) {
    PixfoldSettings settings;
    int first = 0;
    if (!PixfoldScanOptions(argc, argv, &settings, &first) || argc - first < 2) {
        PixfoldPrintUsage();
        return kPixfoldUsage;
    }
    // With -o the last operand is neither an input nor the output.
    const int last_input = argc - 2;
    const char* output = settings.output_name ? settings.output_name : argv[argc - 1];

    // Opening the output truncates it, so an input that is the same file
    // must be caught before that.
    struct stat out_st;
    if (stat(output, &out_st) == 0) {
        for (int i = first; i <= last_input; ++i) {
            if (SameFile(argv[i], out_st)) {
                TIFFReportError(argv[i], "Input file is the same file as the output %s", output);
                return kPixfoldFailed;
            }
        }
    }

    TIFFHandle* tif = TIFFOpen(output, "w");
    if (tif == nullptr) {
        TIFFReportError(nullptr, "Cannot open file %s for output", output);
        return kPixfoldFailed;
    }
    (void)TIFFSetEncodeThreads(tif, EncodeThreadsWanted());

    int status = kPixfoldOk;
    for (int i = first; i <= last_input; ++i) {
        const PageResult r = ConvertPage(tif, argv[i], &settings);
        if (r == PageResult::Converted)
            continue;
        if (r == PageResult::Failed) {
            status = kPixfoldFailed;
            continue;
        }
        // Pages already finished are complete in the output; a refused
        // input set no tags, so closing adds nothing.
        TIFFCloseFile(tif);
        return r == PageResult::StopUnopened ? kPixfoldUsage : kPixfoldFailed;
    }
    TIFFCloseFile(tif);
    return status;
}
