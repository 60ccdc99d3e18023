// A handle over an in-memory file for tests of the tag model and the
// directory chain.  It is released on scope exit without flushing: these
// tests look at the directory in memory or at bytes the operation under test
// wrote itself, never at what a close would add.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "mem_file.h"
#include "tif_internal.h"

namespace testsupport {

class ScopedHandle {
public:
    explicit ScopedHandle(const char* mode, std::vector<uint8_t> initial = {},
                          const char* name = "mem.tif") {
        file.bytes = std::move(initial);
        tif = MemOpen(&file, mode, name);
    }
    ~ScopedHandle() { Release(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    void Release() {
        if (tif == nullptr) return;
        tif->tif_mode = O_RDONLY; // release only; nothing more is written
        TIFFReleaseHandle(tif);
        tif = nullptr;
    }

    TIFFHandle* operator->() const { return tif; }

    MemFile file;
    TIFFHandle* tif = nullptr;
};

} // namespace testsupport
