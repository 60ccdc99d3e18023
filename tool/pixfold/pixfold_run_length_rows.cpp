/*
 * Converts run-length coded pages. PrepareRunLengthRows reads the compressed data, from the data
 * offset to the recorded file size, into res->compressed. It builds a BmpRleRows that indexes
 * where the rows start, and it allocates the row buffer and, when needed, the sample buffer.
 * WriteRunLengthRows then decodes each row through that index, converts it for the page's kind and
 * writes it. WriteRunLengthRows needs the rows that a successful PrepareRunLengthRows produced.
 */
#include "pixfold_run_length_rows.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "pixfold_page_policy.h"
#include "pixfold_progress.h"
#include "pixfold_row_samples.h"

namespace pixfold {

bool PrepareRunLengthRows(const char* name, const BmpPageInfo& info, PageResources* res,
                          std::optional<BmpRleRows>* rows) {
    const uint32_t width = static_cast<uint32_t>(info.width);  // checked positive
    const uint64_t length = info.file_size - info.data_offset; // checked positive
    if ((res->compressed = AllocBytes(length)) == nullptr) {
        TIFFReportError(name, "Can't allocate space for compressed scanline buffer");
        return false;
    }
    long long got = -1;
    // A failed seek leaves got at -1, so it is reported like a failed read, with errno from lseek.
    if (lseek(res->fd, static_cast<off_t>(info.data_offset), SEEK_SET) != static_cast<off_t>(-1))
        got = BmpReadFully(res->fd, res->compressed, length);
    if (got < 0) {
        TIFFReportError(name, "Cannot read the run-length data: %s", std::strerror(errno));
        return false;
    }
    // Progress counts the compressed bytes once, here, not as rows are written.
    PixfoldProgressAdd(static_cast<uint64_t>(got));
    // Only the bytes actually read are given to the decoder. Depth 8 means one index a byte, and
    // every other depth is decoded as 4-bit.
    rows->emplace(res->compressed, static_cast<size_t>(got), width, info.height,
                  info.bit_count == 8 ? 8 : 4);
    // Decoded rows hold one index a byte, so the row buffer is width bytes; the sample buffer
    // holds width times samples_per_pixel bytes for JPEG expansion.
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
    // Problems found while indexing are reported before any row is written. The page is still
    // written in full, but it counts as failed.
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
        // Output row 0 is the top row; in a bottom-up file that is stored row height-1.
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
            // Decoded 4-bit indexes are packed back to two a byte in place, matching the layout of
            // a stored 4-bit row.
            BmpPackRle4Row(res->row, res->row, width);
        }
        // The same failure would repeat on every row: end the page.
        if (TIFFWriteScanline(tif, samples, r, 0) <= 0) return RowNotWritten(out, name, r);
    }
    // The result can be Failed even when every row was written, because of the warnings above.
    return result;
}

} // namespace pixfold
