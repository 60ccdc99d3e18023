#include "pixfold_driver.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Every JPEG strip is a stream of its own whose working buffers the JPEG
    // library frees at its end; without this, each strip hands those pages
    // back to the kernel and faults them in again. Keeping a few MiB around
    // between strips costs nothing in peak memory.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
    return PixfoldRun(argc, argv);
}
