#include "pixfold_output_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "pixfold_quiet_reports.h"

namespace pixfold {

namespace {

// Where a chain of symbolic links ends when that is a regular file or a name
// nothing has yet: the file to replace. None when it ends at anything else
// (a device, a FIFO, a directory), loops or cannot be read, or passes a
// link of the proc file system (/dev/stdout's /proc/self/fd/1): such a link
// names an open file, not a path, so the output is written through it.
std::optional<std::string> LinkedFile(const std::string& name) {
    std::string path = name;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return errno == ENOENT ? std::optional<std::string>(path) : std::nullopt;
        if (S_ISREG(st.st_mode)) return path;
        if (!S_ISLNK(st.st_mode)) return std::nullopt;
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        struct statfs fs;
        if (statfs(dir.empty() ? "." : dir.c_str(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC)
            return std::nullopt;
        std::vector<char> target(4096);
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
        const std::string next(target.data(), static_cast<size_t>(n));
        // A relative target is found from the link's own directory.
        path = next[0] == '/' ? next : dir + next;
    }
    return std::nullopt;
}

} // namespace

OutputFile::~OutputFile() {
    if (tif_ != nullptr) TIFFCloseFile(tif_);
    Discard();
}

bool OutputFile::Open(const char* name, bool big) {
    name_ = name;
    target_ = name;
    // A name lstat cannot look at is opened in place, for the open to
    // say why it fails.
    struct stat st;
    const bool found = lstat(name, &st) == 0;
    bool regular = found ? S_ISREG(st.st_mode) : errno == ENOENT;
    bool exists = found;
    if (found && S_ISLNK(st.st_mode)) {
        // A link to a file is followed: the file gets replaced beside
        // itself and the link, left alone, names the new one.
        if (std::optional<std::string> file = LinkedFile(name_)) {
            target_ = *file;
            regular = true;
            exists = lstat(target_.c_str(), &st) == 0;
        }
    }
    const size_t slash = target_.rfind('/');
    const std::string base = slash != std::string::npos ? target_.substr(slash + 1) : target_;
    if (regular && !base.empty()) {
        // A file its owner made read-only is not replaced behind its back.
        if (exists && access(target_.c_str(), W_OK) != 0) {
            TIFFReportError(name, "Cannot open: %s", std::strerror(errno));
            return false;
        }
        if (!CreateTemporary(slash != std::string::npos ? target_.substr(0, slash + 1) : "",
                             base.c_str()))
            return false;
    } else if (!OpenInPlace()) {
        return false;
    }
    tif_ = TIFFClientOpen(name, big ? "w8" : "w", this, Read, Write, Seek, Close, Size, nullptr,
                          nullptr);
    return tif_ != nullptr;
}

void OutputFile::PageComplete() {
    struct stat st;
    if (fstat(fd_, &st) == 0) complete_size_ = st.st_size;
}

bool OutputFile::Finish(bool keep) {
    if (tif_ != nullptr) {
        std::optional<QuietReports> quiet;
        if (write_failed()) quiet.emplace();
        TIFFCloseFile(tif_);
    }
    tif_ = nullptr;
    if (!keep) {
        Discard();
        return true;
    }
    if (write_failed() && (!temp_.empty() || stream_fd_ >= 0)) (void)ftruncate(fd_, complete_size_);
    if (stream_fd_ >= 0) return CopySpool();
    if (temp_.empty()) {
        close(fd_);
        fd_ = -1;
        return true;
    }
    if (fsync(fd_) != 0) {
        TIFFReportError(name_.c_str(), "Cannot flush the output to disk: %s", std::strerror(errno));
        Discard();
        return false;
    }
    close(fd_);
    fd_ = -1;
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
        TIFFReportError(name_.c_str(), "Cannot replace the output with %s: %s", temp_.c_str(),
                        std::strerror(errno));
        Discard();
        return false;
    }
    temp_.clear();
    // The new name reaches the disk with the directory.
    const int dir = open(dir_.empty() ? "." : dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
    return true;
}

bool OutputFile::CreateTemporary(const std::string& dir, const char* base) {
    dir_ = dir;
    // The name stays within a directory entry's 255 bytes however long
    // the output's is.
    temp_ = dir + "." + std::string(base).substr(0, 200) + ".pixfold-XXXXXX";
    fd_ = mkostemp(&temp_[0], O_CLOEXEC);
    if (fd_ < 0) {
        const int err = errno;
        temp_.clear();
        const std::string shown = dir.empty()       ? std::string("the current directory")
                                  : dir.size() == 1 ? dir
                                                    : dir.substr(0, dir.size() - 1);
        TIFFReportError(name_.c_str(), "Cannot create a temporary file in %s: %s", shown.c_str(),
                        std::strerror(err));
        return false;
    }
    // mkostemp gives 0600; the output gets what creating it would give.
    const mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd_, 0666 & ~mask);
    return true;
}

bool OutputFile::OpenInPlace() {
    struct stat st;
    // A FIFO is opened for writing alone: the open waits for its reader
    // and the reader sees the end of the file when the run ends. Nothing
    // is cut on opening: a run that writes no page leaves the output alone.
    const bool fifo = stat(name_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    fd_ = open(name_.c_str(), (fifo ? O_WRONLY : O_RDWR) | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        TIFFReportError(name_.c_str(), "Cannot open: %s", std::strerror(errno));
        return false;
    }
    // A regular file reached in place (through /dev/stdout, say) keeps its
    // bytes until the run has pages for it: it gets them from the spool,
    // cut to them, at the end.
    replace_stream_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    if (!replace_stream_ && lseek(fd_, 0, SEEK_CUR) != static_cast<off_t>(-1)) return true;
    stream_fd_ = fd_;
    fd_ = -1;
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        std::string spool = dir + "/pixfold-spool-XXXXXX";
        fd_ = mkostemp(&spool[0], O_CLOEXEC);
        if (fd_ >= 0) unlink(spool.c_str());
    }
    if (fd_ < 0) {
        TIFFReportError(name_.c_str(), "Cannot create a spool file in %s: %s", dir.c_str(),
                        std::strerror(errno));
        return false;
    }
    return true;
}

// The spooled file, written to the stream from its start.
bool OutputFile::CopySpool() {
    static constexpr size_t kChunk = size_t{1} << 18;
    std::vector<uint8_t> buffer(kChunk);
    off_t at = 0;
    int err = 0;
    if (replace_stream_ && ftruncate(stream_fd_, 0) != 0) err = errno;
    while (err == 0) {
        const ssize_t n = pread(fd_, buffer.data(), kChunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        at += n;
        if (WriteFully(stream_fd_, buffer.data(), static_cast<size_t>(n)) < 0) {
            err = errno;
            break;
        }
    }
    if (err != 0) TIFFReportError(name_.c_str(), "Write error: %s", std::strerror(err));
    close(stream_fd_);
    stream_fd_ = -1;
    close(fd_);
    fd_ = -1;
    return err == 0;
}

// Writes every byte, or returns -1 with the reason in errno.
ssize_t OutputFile::WriteFully(int fd, const void* buf, size_t size) {
    const auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Drops what this run made: the temporary file, or the spool.
void OutputFile::Discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (stream_fd_ >= 0) close(stream_fd_);
    stream_fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

tmsize_t OutputFile::Read(thandle_t h, void* buf, tmsize_t size) {
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<tmsize_t>(::read(Self(h)->fd_, buf, static_cast<size_t>(size)));
}

// The file takes nothing after its first failed write: the run ends
// there, and bytes the disk happened to take later would follow a gap.
tmsize_t OutputFile::Write(thandle_t h, void* buf, tmsize_t size) {
    OutputFile* self = Self(h);
    if (size < 0 || self->write_errno_ != 0) {
        errno = size < 0 ? EINVAL : self->write_errno_;
        return -1;
    }
    const ssize_t n = WriteFully(self->fd_, buf, static_cast<size_t>(size));
    if (n < 0) self->write_errno_ = errno;
    return static_cast<tmsize_t>(n);
}

uint64_t OutputFile::Seek(thandle_t h, uint64_t off, int whence) {
    const auto soff = static_cast<int64_t>(off);
    if (whence == SEEK_SET && soff < 0) {
        errno = EINVAL;
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(static_cast<int64_t>(lseek(Self(h)->fd_, soff, whence)));
}

uint64_t OutputFile::Size(thandle_t h) {
    struct stat st;
    return fstat(Self(h)->fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace pixfold
