// The rows of an uncompressed page: read from the file in blocks (the next
// one on a second thread on large pages), prepared and written top row
// first. Internal to the program.
#pragma once

#include "bmp_reader.h"
#include "pixfold_output_file.h"
#include "pixfold_page.h"
#include "tessera.h"

namespace pixfold {

// The row buffer of an uncompressed page, made before the page starts.
bool PrepareStoredRows(const char* name, const BmpPageInfo& info, PageResources* res);

// Uncompressed rows, read in blocks, written top row first.
PageResult WriteStoredRows(TIFFHandle* tif, const OutputFile& out, const char* name,
                           const BmpPageInfo& info, PageResources* res);

} // namespace pixfold
