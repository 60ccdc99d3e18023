/*
 * Runs child processes for tests and looks up commands on PATH. RunProgram sends the child's
 * standard output and error to two temporary files and waits for the child. It then reads both
 * files back and removes them. Pixfold runs the built converter the same way inside a scratch
 * directory.
 */
#include "run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "files.h"

namespace testsupport {

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd) {
    ProgramResult result;
    char err_path[] = "/tmp/pixfold_run_err_XXXXXX";
    char out_path[] = "/tmp/pixfold_run_out_XXXXXX";
    const int err_fd = mkstemp(err_path);
    const int out_fd = mkstemp(out_path);
    // If a temporary file cannot be made, nothing is run, and the result keeps status -1 and empty
    // streams.
    if (err_fd < 0 || out_fd < 0) return result;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // A failed chdir or exec exits with 127, which the parent sees as an ordinary exit status.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    // status stays -1 when fork or waitpid fails, or when the child ended on a signal.
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    close(err_fd);
    close(out_fd);
    result.err = ReadFileText(err_path);
    result.out = ReadFileText(out_path);
    unlink(err_path);
    unlink(out_path);
    return result;
}

ProgramResult Pixfold(const ScratchDir& dir, const std::vector<std::string>& args) {
    return RunProgram(PIXFOLD_BINARY, args, dir.path());
}

bool HaveCommand(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // Empty PATH entries are skipped, not read as the current directory.
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

} // namespace testsupport
