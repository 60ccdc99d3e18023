// Whether a run's output must be BigTIFF: the most bytes each page can add
// to the output, summed over the inputs before the first page is written.
#pragma once

#include <cstdint>

#include "bmp_reader.h"
#include "pixfold_command_line.h"

// The largest file a classic TIFF can address.
constexpr uint64_t kClassicTiffLimit = UINT32_MAX;

// The most bytes a page can add to the output under `compression` (a TIFF
// scheme number): its image data at the codec's worst expansion plus its
// directory and tag values. `info` is classified.
uint64_t PixfoldPageWorstCase(const BmpPageInfo& info, uint16_t compression);

// True when the inputs, converted with the run's settings, could make the
// output larger than `classic_limit` bytes. Inputs that cannot be read or
// will be refused count nothing.
bool PixfoldNeedsBigTiff(const char* const* inputs, int count, const PixfoldSettings& settings,
                         uint64_t classic_limit);
