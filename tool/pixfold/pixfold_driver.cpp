#include "pixfold_driver.h"
#include "pixfold_progress.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bmp_reader.h"
#include "pixfold_output_file.h"
#include "pixfold_page.h"
#include "pixfold_page_policy.h"
#include "pixfold_quiet_reports.h"
#include "pixfold_run_length_rows.h"
#include "pixfold_stored_rows.h"
#include "tessera.h"

namespace pixfold {

namespace {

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

} // namespace

} // namespace pixfold

int PixfoldRun(int argc, char** argv) { return PixfoldRunWithLimit(argc, argv, kClassicTiffLimit); }

int PixfoldRunWithLimit(int argc, char** argv, uint64_t classic_limit) {
    using namespace pixfold;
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
