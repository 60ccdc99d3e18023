// What the steps of one page's conversion share: how the page ended, what
// it owns, and how its buffers are allocated. Internal to the program.
#pragma once

#include <cstdint>

#include "bmp_reader.h"

namespace pixfold {

class OutputFile;

// How a page ended, and what that means for the run.
enum class PageResult {
    Converted,       // every row reached the output
    Failed,          // the page ended early or lost rows; the run goes on
    StopFailed,      // the run ends with a failure status
    StopWriteFailed, // a write to the output failed: the run ends at once
    StopUnopened,    // the input could not be opened: the run ends at once
};

// What a page owns; released when the page ends, on every path.
struct PageResources {
    int fd = -1;
    BmpColorMap colormap;
    uint8_t* row = nullptr;
    uint8_t* compressed = nullptr;
    uint8_t* samples = nullptr; // bit-field pages: the row unpacked into samples
    uint8_t* profile = nullptr; // the embedded colour profile, when there is one
    uint32_t profile_size = 0;
    BmpChannelTables channel_tables;
    uint8_t black[256] = {}; // bilevel pages: 1 for each palette index that is black
    // Palette pages under JPEG: each index's colour (or gray), 8 bits a
    // sample; expand_bits is the index width in stored rows (0: no expansion).
    unsigned expand_bits = 0;
    uint8_t expand_colour[256][3] = {};

    PageResources() = default;
    PageResources(const PageResources&) = delete;
    PageResources& operator=(const PageResources&) = delete;
    ~PageResources();
    static void FreeBuffer(uint8_t*& p);
};

// A buffer of n bytes from the library's allocator; null when there is none.
uint8_t* AllocBytes(uint64_t n);

inline bool IsRunLength(const BmpPageInfo& info) {
    return info.compression == 1 || info.compression == 2;
}

// A row the library did not take ends the page. A failed write to the output
// (the library has given the system's reason) ends the run as well: every
// later page would fail the same way.
PageResult RowNotWritten(const OutputFile& out, const char* name, uint32_t r);

} // namespace pixfold
