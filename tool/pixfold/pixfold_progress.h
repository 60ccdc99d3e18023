// The progress line of a long pixfold run: when standard error is a terminal
// and the run has lasted more than a second, one line (page k of n, the
// input's name, MB/s) is drawn and redrawn in place, and cleared at the end
// or before any message is printed. Nothing is drawn when standard error is
// not a terminal, so scripts and logs see only the messages.
#pragma once

#include <cstdint>

// Starts the line's clock (and its drawing thread, when standard error is a
// terminal and `enabled`) for a run of `pages` inputs, and puts reporters in
// front of the library's that clear the line before a message; with `quiet`
// they drop warnings. Undone by PixfoldProgressEnd.
void PixfoldProgressBegin(int pages, bool enabled, bool quiet);
// The input now being converted, 1-based. The name must outlive the page.
void PixfoldProgressPage(int page, const char* name);
// Input bytes converted since the last call (for the rate).
void PixfoldProgressAdd(uint64_t bytes);
// Stops the thread, clears the line and puts the previous reporters back.
void PixfoldProgressEnd();
