// The rows of a run-length page: its data read and indexed before the page
// starts, then each row decoded on its own and written top row first.
// Internal to the program.
#pragma once

#include <optional>

#include "bmp_reader.h"
#include "bmp_rle.h"
#include "pixfold_output_file.h"
#include "pixfold_page.h"
#include "tessera.h"

namespace pixfold {

// Run-length data: one pass indexes where the rows begin (before the page
// starts, with the compressed data read and the row buffer made), then every
// row is decoded on its own and written top row first, so memory follows the
// compressed size and the width.
bool PrepareRunLengthRows(const char* name, const BmpPageInfo& info, PageResources* res,
                          std::optional<BmpRleRows>* rows);

// Writes the rows PrepareRunLengthRows indexed, after warning about data
// that went past the picture or ended early (the page then counts as failed).
PageResult WriteRunLengthRows(TIFFHandle* tif, const OutputFile& out, const char* name,
                              const BmpPageInfo& info, PageResources* res, BmpRleRows& rows);

} // namespace pixfold
