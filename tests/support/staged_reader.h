// A handle prepared for reading image data without the directory reader:
// the directory of a file image is parsed by the independent test parser
// and its values are put into a handle the way reading a directory leaves
// them (tags set, strip arrays, cached sizes, byte order, optional mapping).
// Lets the data reader and the decoders be tested on their own.
#pragma once

#include <cstdint>
#include <vector>

#include "mem_file.h"
#include "tiff_inspect.h"
#include "tif_internal.h"

namespace testsupport {

class StagedReader {
public:
    // `ifd` indexes the file's main chain; `mapped` points the handle's
    // mapping at the file image.  ok() is false when the directory could not
    // be staged (the reason is in error()).
    StagedReader(std::vector<uint8_t> bytes, size_t ifd = 0, bool mapped = false);
    ~StagedReader();
    StagedReader(const StagedReader&) = delete;
    StagedReader& operator=(const StagedReader&) = delete;

    bool ok() const { return tif_ != nullptr; }
    const std::string& error() const { return error_; }
    TIFFHandle* tif() const { return tif_; }

    MemFile file;

private:
    TIFFHandle* tif_ = nullptr;
    std::string error_;
};

} // namespace testsupport
