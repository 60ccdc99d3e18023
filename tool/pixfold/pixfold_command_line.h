// pixfold's command line: the settings of a run, the options that set them,
// and the usage text.
#pragma once

#include <cstdint>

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

// Applies the argument of -c. Returns false when the usage text is due.
bool PixfoldApplyCompression(const char* arg, PixfoldSettings* settings);

// Scans the options. Returns false when the usage text is due; otherwise
// *first_operand is the index of the first argument after the options.
bool PixfoldScanOptions(int argc, char** argv, PixfoldSettings* settings, int* first_operand);

// Writes the banner and the usage text on the standard error stream.
void PixfoldPrintUsage();
