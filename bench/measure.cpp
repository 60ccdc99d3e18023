// Runs one command and prints, on one line of standard output:
//   wall_seconds user_seconds sys_seconds peak_rss_kib exit_status
// Peak RSS is the child's own high-water mark (getrusage of the reaped
// child), so it is not disturbed by other processes on the machine.
//
//   bench_measure [-o FILE] [-e FILE] -- COMMAND [ARGS...]
// -o sends the command's standard output to FILE (default: /dev/null), for
// commands that print figures of their own; -e sends its standard error to
// FILE (default: this program's standard error).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* out = "/dev/null";
    const char* err = nullptr;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else if (std::strcmp(argv[i], "-e") == 0 && i + 1 < argc) {
            err = argv[++i];
        } else if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: bench_measure [-o FILE] [-e FILE] -- COMMAND [ARGS...]\n");
        return 2;
    }
    const int out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out_fd < 0) {
        std::perror(out);
        return 2;
    }
    const int err_fd = err ? open(err, O_WRONLY | O_CREAT | O_TRUNC, 0666) : -1;
    if (err && err_fd < 0) {
        std::perror(err);
        return 2;
    }

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        dup2(out_fd, 1);
        close(out_fd);
        if (err_fd >= 0) {
            dup2(err_fd, 2);
            close(err_fd);
        }
        execvp(argv[i], argv + i);
        std::perror(argv[i]);
        _exit(127);
    }
    close(out_fd);
    if (err_fd >= 0) close(err_fd);
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) < 0) {
        std::perror("wait4");
        return 2;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
    const double sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.4f %.4f %.4f %ld %d\n", wall, user, sys, ru.ru_maxrss, code);
    return 0;
}
