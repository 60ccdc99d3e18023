// Runs a program as a child process and captures what tests look at: its
// exit status and everything it wrote on the standard error stream.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct ProgramResult {
    int status = -1;     // exit status (0-255); -1 when it did not exit normally
    std::string err;     // the standard error stream
    std::string out;     // the standard output stream
};

// Runs `program` with `args` (not including argv[0]) in directory `cwd`.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd = ".");

// True when `name` is an executable found on PATH.
bool HaveCommand(const std::string& name);

} // namespace testsupport
