// Files for tests on disk: a scratch directory per test, and whole files
// read, written and looked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A fresh, empty directory for one test's files (under TMPDIR or /tmp),
// removed with everything in it when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole file; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
std::string ReadFileText(const std::string& path);

// Writes the file anew; throws when it cannot.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// True when the path names something (a dangling link does not count).
bool FileExists(const std::string& path);

} // namespace testsupport
