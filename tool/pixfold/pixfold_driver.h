// The pixfold converter: the operand rule, the loop over the input files
// and the steps of each page, messages and exit status.
#pragma once

#include <cstdint>

// The run's settings and options, and the size rule that picks BigTIFF.
#include "pixfold_bigtiff_estimate.h"
#include "pixfold_command_line.h"

// Exit statuses.
constexpr int kPixfoldOk = 0;
constexpr int kPixfoldFailed = 1;
constexpr int kPixfoldUsage = -1; // also an input that cannot be opened

// The whole program; returns the process exit status.
int PixfoldRun(int argc, char** argv);

// The program with another size at which the output becomes BigTIFF.
int PixfoldRunWithLimit(int argc, char** argv, uint64_t classic_limit);
