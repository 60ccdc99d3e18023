// Fuzz target: the input's bytes, after one leading byte that picks the
// options, are a BMP file that goes through the converter's own page path,
// exactly as the program runs it. Input and output are in-memory files, so a
// run touches no disk.
//
// Besides crashes, sanitizer findings, memory (-rss_limit_mb) and time
// (-timeout) bombs, a flood of messages is a finding: a bad input must give a
// few clear lines, never one per row.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pixfold_driver.h"
#include "tessera.h"

namespace {

int g_messages = 0;
constexpr int kMaxMessages = 16;

// Formats every message (so a format that does not match its arguments is
// caught), prints it under FUZZ_VERBOSE, and counts it.
void CountMessage(const char* module, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (fuzzsupport::Verbose()) std::fprintf(stderr, "%s: %s\n", module ? module : "-", buf);
    if (++g_messages > kMaxMessages) {
        std::fprintf(stderr, "bmp_convert_fuzzer: more than %d messages for one input\n",
                     kMaxMessages);
        std::abort();
    }
}

// An anonymous in-memory file, named through /proc so the converter can open
// it by name like any other file.
struct MemoryFile {
    int fd = -1;
    std::string path;
    explicit MemoryFile(const char* label) {
        fd = memfd_create(label, 0);
        if (fd >= 0) path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemoryFile() {
        if (fd >= 0) close(fd);
    }
    bool Write(const uint8_t* data, size_t size) const {
        for (size_t done = 0; done < size;) {
            const ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::QuietReporters(); // reads FUZZ_VERBOSE
    TIFFSetErrorReporter(CountMessage);
    TIFFSetWarningReporter(CountMessage);
    TIFFSetClientErrorReporter(nullptr);
    TIFFSetClientWarningReporter(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Byte 0: bits 0-2 the compression, bit 3 a small rows-per-strip, bit 4
    // the same input twice (two pages).
    static const char* const kSchemes[] = {"none",  "packbits", "lzw",    "lzw:2",
                                           "zip:2", "jpeg",     "jpeg:r", "zip"};
    const uint8_t options = data[0];
    MemoryFile in("bmp"), out("tif");
    if (in.fd < 0 || out.fd < 0 || !in.Write(data + 1, size - 1)) return 0;

    std::vector<std::string> args = {"pixfold", "-c", kSchemes[options & 7]};
    if (options & 8) {
        args.push_back("-r");
        args.push_back("16");
    }
    args.push_back(in.path);
    if (options & 16) args.push_back(in.path);
    args.push_back(out.path);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    g_messages = 0;
    PixfoldRun(static_cast<int>(args.size()), argv.data());
    return 0;
}
