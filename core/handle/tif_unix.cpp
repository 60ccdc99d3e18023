// The file-descriptor backend: client procedures over POSIX descriptors, and
// opening by name or by descriptor.  The descriptor travels as the client
// handle.
#include "tif_internal.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

int Fd(thandle_t h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

} // namespace

extern "C" {

tmsize_t _TIFFFdRead(thandle_t fd, void* buf, tmsize_t size) {
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<tmsize_t>(::read(Fd(fd), buf, static_cast<size_t>(size)));
}

tmsize_t _TIFFFdWrite(thandle_t fd, void* buf, tmsize_t size) {
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    // A short write (the disk filling up, a signal) is continued, so that a
    // request ends either complete or with the system's reason in errno.
    const auto* p = static_cast<const char*>(buf);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(Fd(fd), p + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<tmsize_t>(n);
    }
    return done;
}

// Offsets are file positions of up to 63 bits (the host's off_t); an
// absolute offset with the top bit set names no position and is refused
// without moving.  Relative offsets are read as signed, so callers can seek
// backwards from the current position or the end.
uint64_t _TIFFFdSeek(thandle_t fd, uint64_t off, int whence) {
    static_assert(sizeof(off_t) >= sizeof(int64_t), "64-bit file offsets are required");
    const auto soff = static_cast<int64_t>(off);
    if (whence == SEEK_SET && soff < 0) {
        errno = EINVAL;
        return UINT64_MAX;
    }
    const off_t result = ::lseek(Fd(fd), static_cast<off_t>(soff), whence);
    return static_cast<uint64_t>(static_cast<int64_t>(result));
}

int _TIFFFdClose(thandle_t fd) { return ::close(Fd(fd)); }

uint64_t _TIFFFdSize(thandle_t fd) {
    struct stat sb;
    if (::fstat(Fd(fd), &sb) < 0) return 0;
    return static_cast<uint64_t>(static_cast<int64_t>(sb.st_size));
}

// This backend never maps; every file is read through _TIFFFdRead.
int _TIFFFdMap(thandle_t, void**, uint64_t*) { return 0; }

void _TIFFFdUnmap(thandle_t, void*, uint64_t) {}

TIFFHandle* TIFFOpenDescriptor(int fd, const char* name, const char* mode) {
    auto client = reinterpret_cast<thandle_t>(static_cast<intptr_t>(fd));
    TIFFHandle* tif = TIFFClientOpen(name, mode, client, _TIFFFdRead, _TIFFFdWrite, _TIFFFdSeek,
                                     _TIFFFdClose, _TIFFFdSize, _TIFFFdMap, _TIFFFdUnmap);
    if (tif != nullptr) tif->tif_fd = fd;
    return tif;
}

TIFFHandle* TIFFOpen(const char* name, const char* mode) {
    static const char module[] = "TIFFOpen";
    TIFF_REFUSE_NULL_BUFFER(name == nullptr, module, nullptr); // a null mode is a bad mode
    const int openflags = _TIFFParseOpenMode(mode, module);
    if (openflags == -1) return nullptr;
    errno = 0;
    const int fd = name != nullptr ? ::open(name, openflags | O_BINARY, 0666) : -1;
    if (fd < 0) {
        TIFFReportClientError(nullptr, module, "%s: Cannot open%s", name != nullptr ? name : "",
                              _TIFFIOReason(name != nullptr ? errno : 0));
        return nullptr;
    }
    TIFFHandle* tif = TIFFOpenDescriptor(fd, name, mode);
    if (tif == nullptr) ::close(fd);
    return tif;
}

} // extern "C"
