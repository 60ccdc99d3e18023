// The pixfold converter: option scanning, the operand rule, the loop over the
// input files, the tags of each page, messages and exit status.
#pragma once

#include <cstdint>

// Settings of one run, set while the options are scanned. Nothing resets
// them between pages, and a later -c changes only what it sets itself.
struct PixfoldSettings {
    uint16_t compression = 0; // 0: not chosen (PackBits)
    int jpeg_quality = 75;
    int jpeg_color_mode = 1; // JPEGCOLORMODE_RGB: the codec converts RGB itself
    uint16_t predictor = 0;  // 0: no Predictor tag
    int rows_per_strip = -1; // requested; below 1 means the library's rule
    const char* output_name = nullptr;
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
