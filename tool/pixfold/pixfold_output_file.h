// pixfold's output file, written so that a run that stops early never
// leaves half a file in the output's place. Internal to the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "tessera.h"

namespace pixfold {

// Where the pages go. A regular file, or a name nothing has yet, is written
// as a hidden file beside it (".<name>.pixfold-XXXXXX") that replaces it
// only when the run ends, flushed to disk first: a run killed at any moment
// leaves the old file or none, never half of one. A symbolic link to such a
// file is followed, and the file it ends at replaced so: the link stays.
// Anything else the name stands for (a device, a FIFO, a link of the proc
// file system such as /dev/stdout) is written through the name, as its
// owner means; one that cannot seek (a FIFO, a terminal), or a regular file
// reached so, gets the file through an unnamed spool file at the end, since
// the writer goes back to link each page's directory and the output must
// keep its bytes until there is a page. The library writes through this object's
// procedures, so the first failed write and its reason are known to the run
// without reading errno after the library has moved on.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // A run that ends without Finish drops its temporary file or spool.
    ~OutputFile();

    // Opens the output (after reporting why not: false) and starts the file:
    // BigTIFF when `big`.
    bool Open(const char* name, bool big);

    TIFFHandle* tif() const { return tif_; }
    bool write_failed() const { return write_errno_ != 0; }

    // Called after each page whose directory is in the file: everything up
    // to here is a readable file of whole pages.
    void PageComplete();

    // Ends the run. A file with pages takes the output's place (a file that
    // failed a write is first cut back to its last whole page); one without
    // is dropped, leaving the output as it was. False after reporting why
    // the pages did not reach the output.
    bool Finish(bool keep);

private:
    bool CreateTemporary(const std::string& dir, const char* base);
    bool OpenInPlace();
    bool CopySpool();
    static ssize_t WriteFully(int fd, const void* buf, size_t size);
    void Discard();

    // The library's procedures for the file.
    static OutputFile* Self(thandle_t h) { return static_cast<OutputFile*>(h); }
    static tmsize_t Read(thandle_t h, void* buf, tmsize_t size);
    static tmsize_t Write(thandle_t h, void* buf, tmsize_t size);
    static uint64_t Seek(thandle_t h, uint64_t off, int whence);
    // The descriptor outlives the handle: it is flushed and renamed after.
    static int Close(thandle_t) { return 0; }
    static uint64_t Size(thandle_t h);

    std::string name_;   // as the user gave it, for messages
    std::string target_; // the file the temporary replaces: name_, or where its links end
    std::string dir_;    // the output's directory with its slash; empty: the current one
    std::string temp_;   // the temporary file while it exists
    int fd_ = -1;        // what the library writes: the temporary file, the output or the spool
    int stream_fd_ = -1; // an output that cannot seek, given the spool at the end
    bool replace_stream_ = false; // stream_fd_ is a regular file, cut to the spool's bytes
    int write_errno_ = 0;
    off_t complete_size_ = 0;
    TIFFHandle* tif_ = nullptr;
};

} // namespace pixfold
