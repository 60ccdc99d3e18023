// An in-memory file behind the client procedures of TIFFClientOpen, so tests
// can open, write and inspect TIFF files without touching the disk.
#pragma once

#include <cstdint>
#include <vector>

#include "tessera.h"

namespace testsupport {

struct MemFile {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
    bool closed = false;
    // Fault injection: writes fail once this many bytes have been written in
    // total (negative: never).
    int64_t fail_writes_after = -1;
    int64_t written = 0;
    int writes = 0; // number of write calls
    int seeks = 0;  // number of seek calls
    int reads = 0;  // number of read calls
};

// Opens a handle over the in-memory file with the given mode ("w", "r+", ...).
TIFFHandle* MemOpen(MemFile* f, const char* mode, const char* name = "mem.tif");

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n);
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n);
uint64_t MemSeek(thandle_t h, uint64_t off, int whence);
int MemClose(thandle_t h);
uint64_t MemSize(thandle_t h);
// The whole file as the mapping (its bytes stay where they are); unmapping
// has nothing to do. MemOpen maps nothing: tests that want a mapping pass
// these to TIFFClientOpen themselves.
int MemMap(thandle_t h, void** base, uint64_t* size);
void MemUnmap(thandle_t h, void* base, uint64_t size);

} // namespace testsupport
