// A handle over an in-memory file for tests of the writers. Unlike
// ScopedHandle it is closed (and so flushed) at scope exit unless the test
// closed it itself, so the file holds everything a close adds.
#pragma once

#include "mem_file.h"
#include "tiff_inspect.h"
#include "tif_internal.h"

namespace testsupport {

struct MemWriter {
    explicit MemWriter(const char* mode = "w") { tif = MemOpen(&file, mode); }
    ~MemWriter() { Close(); }
    MemWriter(const MemWriter&) = delete;
    MemWriter& operator=(const MemWriter&) = delete;

    void Close() {
        if (tif != nullptr) TIFFCloseFile(tif);
        tif = nullptr;
    }
    TiffFile Parse() const { return ParseTiff(file.bytes); }

    MemFile file;
    TIFFHandle* tif = nullptr;
};

} // namespace testsupport
