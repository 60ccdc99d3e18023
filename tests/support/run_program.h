// Runs a program as a child process and captures what tests look at: its
// exit status and everything it wrote on the standard error stream.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "files.h"

namespace testsupport {

struct ProgramResult {
    int status = -1; // exit status (0-255); -1 when it did not exit normally
    std::string err; // the standard error stream
    std::string out; // the standard output stream
};

// Runs `program` with `args` (not including argv[0]) in directory `cwd`.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd = ".");

// pixfold, the converter of this build, run with `args` in `dir`.
ProgramResult Pixfold(const ScratchDir& dir, const std::vector<std::string>& args);

// True when `name` is an executable found on PATH.
bool HaveCommand(const std::string& name);

// Sets an environment variable (null: unsets it) for one scope; children
// started meanwhile see it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

} // namespace testsupport
