// The pixfold converter: option scanning, the operand rule, the loop over the
// input files, the tags of each page, messages and exit status.
#pragma once

#include <cstdint>

#include "bmp_reader.h"

// Settings of one run, set while the options are scanned. Nothing resets
// them between pages, and a later -c changes only what it sets itself.
struct PixfoldSettings {
    uint16_t compression = 0; // 0: not chosen (PackBits)
    int jpeg_quality = 75;
    int jpeg_color_mode = 1; // JPEGCOLORMODE_RGB: the codec converts RGB itself
    uint16_t predictor = 0;  // 0: no Predictor tag
    // Group 3 T4Options: two-dimensional, EOLs byte-aligned with fill bits
    // (GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS); -c g3:1d leaves out 2D.
    uint32_t t4_options = 5;
    int rows_per_strip = -1; // requested; below 1 means the library's rule
    const char* output_name = nullptr;
    bool quiet = false; // -q: no warnings, no progress line
};

// Exit statuses.
constexpr int kPixfoldOk = 0;
constexpr int kPixfoldFailed = 1;
constexpr int kPixfoldUsage = -1; // also an input that cannot be opened

// Applies the argument of -c. Returns false when the usage text is due.
bool PixfoldApplyCompression(const char* arg, PixfoldSettings* settings);

// Scans the options. Returns false when the usage text is due; otherwise
// *first_operand is the index of the first argument after the options.
bool PixfoldScanOptions(int argc, char** argv, PixfoldSettings* settings, int* first_operand);

// Writes the banner and the usage text on the standard error stream.
void PixfoldPrintUsage();

// The whole program; returns the process exit status.
int PixfoldRun(int argc, char** argv);

// The largest file a classic TIFF can address.
constexpr uint64_t kClassicTiffLimit = UINT32_MAX;

// The program with another size at which the output becomes BigTIFF.
int PixfoldRunWithLimit(int argc, char** argv, uint64_t classic_limit);

// The most bytes a page can add to the output under `compression` (a TIFF
// scheme number): its image data at the codec's worst expansion plus its
// directory and tag values. `info` is classified.
uint64_t PixfoldPageWorstCase(const BmpPageInfo& info, uint16_t compression);

// True when the inputs, converted with the run's settings, could make the
// output larger than `classic_limit` bytes. Inputs that cannot be read or
// will be refused count nothing.
bool PixfoldNeedsBigTiff(const char* const* inputs, int count, const PixfoldSettings& settings,
                         uint64_t classic_limit);
