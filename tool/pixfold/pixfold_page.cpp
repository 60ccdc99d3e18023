/*
 * Frees a page's buffers, tables and input descriptor when the page ends, allocates buffers
 * through the library's allocator, and turns a row the library refused into the page's result: a
 * failed output write stops the run, any other refusal fails only the page.
 */
#include "pixfold_page.h"

#include <cstddef>

#include <unistd.h>

#include "pixfold_output_file.h"
#include "tessera.h"

namespace pixfold {

PageResources::~PageResources() {
    FreeBuffer(row);
    FreeBuffer(compressed);
    FreeBuffer(samples);
    FreeBuffer(profile);
    BmpFreeChannelTables(&channel_tables);
    BmpFreeColorMap(&colormap);
    if (fd >= 0) close(fd);
}

// The pointer is nulled after freeing, so a buffer released early is not freed again by the
// destructor.
void PageResources::FreeBuffer(uint8_t*& p) {
    if (p != nullptr) _TIFFFree(p);
    p = nullptr;
}

uint8_t* AllocBytes(uint64_t n) {
    // Size 0 still yields a buffer, so a null result always means failure.
    if (n > static_cast<uint64_t>(PTRDIFF_MAX)) return nullptr;
    return static_cast<uint8_t*>(_TIFFAlloc(static_cast<tmsize_t>(n == 0 ? 1 : n)));
}

PageResult RowNotWritten(const OutputFile& out, const char* name, uint32_t r) {
    if (out.write_failed()) return PageResult::StopWriteFailed;
    TIFFReportError(name, "scanline %lu: Write error", static_cast<unsigned long>(r));
    return PageResult::Failed;
}

} // namespace pixfold
