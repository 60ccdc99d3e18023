// Where the outside readers and writers the interoperability tests hand
// files to are on this machine: Python with tifffile (or Pillow), the JDK,
// Go with golang.org/x/image/tiff, the npm package geotiff under Node.js, and
// JBIG-KIT's tools. Each finder answers "" or false when the reader is
// missing, and the tests that need it skip.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"

namespace testsupport {

// The first Python 3 (Debian's /usr/bin/python3, where its python3-*
// packages install, then python3 on PATH) that imports every module in
// `modules` ("tifffile, numpy"); "" when none does.
std::string PythonWith(const std::string& modules);

// Python with tifffile and numpy; with Pillow's PNG reader.
std::string TifffilePython();
std::string PillowPython();

// True when javac and java are both on PATH.
bool HaveJdk();

// The GOPATH folder that holds golang.org/x/image/tiff, as the go command
// lists the package (GOPATH mode) over `go env GOPATH` and /usr/share/gocode,
// where Debian's golang-golang-x-image-dev puts it; "" when there is no go
// or no package.
std::string GoTiffPath();
bool HaveGoTiff();

// The go command with `args`, in GOPATH mode over GoTiffPath(), its build
// cache in the build tree so later runs build quickly.
ProgramResult RunGo(const std::vector<std::string>& args, const std::string& cwd = ".");

// The node_modules folder holding the npm package geotiff (scripts/test
// installs it under build/npm; TESSERA_NPM_MODULES in the environment
// overrides), when node is on PATH too; "" otherwise.
std::string GeotiffModules();

// True when JBIG-KIT's tool `name` (pbmtojbg, jbgtopbm: Debian's
// jbigkit-bin) is on PATH.
bool HaveJbigKitTool(const std::string& name);

} // namespace testsupport
