/*
 * Finds the outside tools that the interoperability tests need, and runs Go in a controlled
 * environment. The lookups go through RunProgram and HaveCommand. The Python and Go searches start
 * child processes, so their answers are cached in function statics for the rest of the process. Go
 * runs go through env, which pins GOPATH mode, clears GOFLAGS, and puts both the build cache and
 * HOME in a folder beside the test binary.
 */
#include "outside_readers.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

namespace testsupport {

namespace {

// Build products that later runs reuse stay beside the test binary.
std::string BuildTreeDir(const std::string& name) {
    // /proc/self/exe names the running test binary. If reading it fails, ec is set and the path is
    // empty, so the result is just the bare, relative folder name.
    std::error_code ec;
    return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / name).string();
}

// The go command in GOPATH mode over `gopath`, whatever the user's own Go
// settings (modules, flags, the configuration under HOME) say.
ProgramResult RunGoWith(const std::string& gopath, const std::vector<std::string>& args,
                        const std::string& cwd) {
    const std::string cache = BuildTreeDir("gocache");
    // env runs the trailing "go" with these assignments added to its environment; the args are
    // appended after it.
    std::vector<std::string> env = {"GO111MODULE=off",  "GOPATH=" + gopath, "GOFLAGS=",
                                    "GOCACHE=" + cache, "HOME=" + cache,    "go"};
    env.insert(env.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/env", env, cwd);
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

} // namespace

std::string PythonWith(const std::string& modules) {
    static std::map<std::string, std::string> found;
    if (const auto it = found.find(modules); it != found.end()) return it->second;
    std::string python;
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        // An absolute candidate must be executable, and a bare name must be found on PATH.
        if (candidate[0] == '/' ? access(candidate, X_OK) != 0 : !HaveCommand(candidate)) continue;
        // A candidate counts only when "import <modules>" exits 0, for example "import tifffile,
        // numpy".
        if (RunProgram(candidate, {"-c", "import " + modules}).status == 0) {
            python = candidate;
            break;
        }
    }
    // An empty answer is cached too, so a missing Python is probed only once per module list.
    return found[modules] = python;
}

std::string TifffilePython() { return PythonWith("tifffile, numpy"); }

std::string PillowPython() { return PythonWith("PIL.PngImagePlugin"); }

bool HaveJdk() { return HaveCommand("javac") && HaveCommand("java"); }

std::string GoTiffPath() {
    static const std::string path = [] {
        if (!HaveCommand("go")) return std::string();
        std::string gopath = FirstLine(RunProgram("go", {"env", "GOPATH"}).out);
        // /usr/share/gocode is appended as a second, colon-separated GOPATH entry. When go env
        // prints nothing, it is the only entry.
        gopath += (gopath.empty() ? "" : ":") + std::string("/usr/share/gocode");
        const std::string suffix = "/src/golang.org/x/image/tiff";
        const ProgramResult r =
            RunGoWith(gopath, {"list", "-f", "{{.Dir}}", "golang.org/x/image/tiff"}, ".");
        const std::string dir = FirstLine(r.out);
        // Only a listed directory that ends in the package suffix is kept, and the suffix is
        // stripped: /usr/share/gocode/src/golang.org/x/image/tiff gives /usr/share/gocode.
        if (r.status != 0 || dir.size() <= suffix.size() ||
            dir.compare(dir.size() - suffix.size(), suffix.size(), suffix) != 0)
            return std::string();
        return dir.substr(0, dir.size() - suffix.size());
    }();
    return path;
}

bool HaveGoTiff() { return !GoTiffPath().empty(); }

ProgramResult RunGo(const std::vector<std::string>& args, const std::string& cwd) {
    return RunGoWith(GoTiffPath(), args, cwd);
}

std::string GeotiffModules() {
    std::string modules;
    // The environment variable wins over the compiled-in default. An empty value set in the
    // environment is kept as empty, and that makes the function answer "".
    if (const char* env = std::getenv("TESSERA_NPM_MODULES")) {
        modules = env;
    } else {
#ifdef TESSERA_NPM_MODULES
        modules = TESSERA_NPM_MODULES;
#endif
    }
    std::error_code ec;
    if (modules.empty() || !HaveCommand("node") ||
        !std::filesystem::exists(modules + "/geotiff/package.json", ec))
        return "";
    return modules;
}

bool HaveJbigKitTool(const std::string& name) { return HaveCommand(name); }

} // namespace testsupport
