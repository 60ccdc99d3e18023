/*
 * Compiles a Java program from the test source tree into a class directory beside the test
 * executable, reusing it while the class file is no older than the source.
 */
#include "jdk_checker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "run_program.h"

namespace testsupport {

ProgramResult CompileJava(const std::string& source, const std::string& class_dir) {
    return RunProgram("javac", {"-d", class_dir, source});
}

std::string JdkCheckerClassDir() { return JdkClassDir("PixfoldCheck"); }

std::string JdkClassDir(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string source = std::string(TESSERA_TEST_SOURCE_DIR) + "/jdk/" + name + ".java";
    // The build-tree directory comes from the running executable's path via /proc/self/exe.
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    const fs::path dir = exe_dir / ("jdk_classes_" + name);
    const fs::path cls = dir / (name + ".class");
    // The existing class file is reused when its time is not before the source's time.
    if (fs::exists(cls, ec) && fs::last_write_time(cls, ec) >= fs::last_write_time(source, ec))
        return dir.string();
    // Tests may run in parallel: compile aside, then move into place.
    const fs::path tmp = exe_dir / ("jdk_classes_" + name + "." + std::to_string(getpid()));
    fs::remove_all(tmp, ec);
    const ProgramResult r = CompileJava(source, tmp.string());
    if (r.status != 0) {
        ADD_FAILURE() << "javac failed:\n" << r.err;
        return "";
    }
    // The new classes replace any old directory; if the rename fails, the per-process directory is
    // used where it is.
    fs::remove_all(dir, ec);
    fs::rename(tmp, dir, ec);
    return ec ? tmp.string() : dir.string();
}

} // namespace testsupport
