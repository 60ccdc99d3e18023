// pixfold's progress line and -q. A run is held at its last input, a FIFO
// nobody writes yet, so it lasts as long as the test wants: on a terminal
// the line appears after a second and is cleared before the next message;
// with standard error in a file nothing but the messages is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bmp_builder.h"
#include "files.h"
#include "run_program.h"

using namespace testsupport;

namespace {

std::vector<uint8_t> SmallBmp() {
    BmpLayout l;
    l.width = 8;
    l.height = 4;
    l.bit_count = 24;
    l.data = std::vector<uint8_t>(8 * 3 * 4, 0x40); // rows of 24 bytes, no padding
    return BuildBmp(l);
}

// Writes the bytes into the FIFO once pixfold opens it for reading, and
// closes it.
void Feed(const std::string& fifo, const std::vector<uint8_t>& bytes) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    (void)!write(fd, bytes.data(), bytes.size());
    close(fd);
}

struct HeldResult {
    int status = -1;
    std::string err; // everything written on the terminal or the file
};

// pixfold with standard error on a pseudo-terminal (or a file when
// `err_file` is given), held at `fifo` until `seen` has appeared on the
// terminal (or for two seconds with a file).
HeldResult HeldRun(const std::vector<std::string>& args, const std::string& fifo,
                   const std::string& seen, const std::string& err_file = "") {
    HeldResult run;
    int master = -1, slave = -1;
    if (err_file.empty() && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = err_file.empty() ? slave : open(err_file.c_str(), O_WRONLY | O_CREAT, 0644);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(PIXFOLD_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PIXFOLD_BINARY, argv.data());
        _exit(127);
    }
    if (err_file.empty()) close(slave);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool fed = false;
    if (!err_file.empty()) {
        sleep(2);
        Feed(fifo, SmallBmp());
        fed = true;
    }
    while (master >= 0) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[512];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break; // the child has gone
            run.err.append(buf, size_t(n));
        }
        if (!fed && run.err.find(seen) != std::string::npos) {
            Feed(fifo, SmallBmp());
            fed = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no progress line within a minute: " << run.err;
            if (!fed) Feed(fifo, SmallBmp());
            fed = true;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (master >= 0) close(master);
    if (!err_file.empty()) run.err = ReadFileText(err_file);
    return run;
}

const char kClear[] = "\r\033[K";

TEST(PixfoldProgress, ShownOnATerminalAndClearedBeforeTheNextMessage) {
    ScratchDir dir("progress");
    WriteBytes(dir.file("a.bmp"), SmallBmp());
    ASSERT_EQ(mkfifo(dir.file("held.bmp").c_str(), 0644), 0);
    // pixfold reads inputs by seeking, so the held page itself then fails:
    // its message must come on a line of its own.
    const HeldResult r =
        HeldRun({dir.file("a.bmp"), dir.file("held.bmp"), dir.file("out.tif")},
                dir.file("held.bmp"), "page 2 of 2: " + dir.file("held.bmp") + ", ");
    const std::string message = dir.file("held.bmp") + ": File is truncated";
    const size_t line = r.err.find(std::string(kClear) + "page 2 of 2: ");
    ASSERT_NE(line, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" MB/s", line), std::string::npos);
    const size_t at = r.err.find(message);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_GT(at, line);
    EXPECT_EQ(r.err.substr(at - 4, 4), kClear) << "the line is cleared before the message";
    // Nothing is drawn after the last message: the run ended with it.
    EXPECT_EQ(r.err.find("page ", at), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(PixfoldProgress, AbsentWhenStandardErrorIsAFileAndUnderQ) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "-q on a terminal" : "standard error in a file");
        ScratchDir dir("progress");
        WriteBytes(dir.file("a.bmp"), SmallBmp());
        ASSERT_EQ(mkfifo(dir.file("held.bmp").c_str(), 0644), 0);
        std::vector<std::string> args = {dir.file("a.bmp"), dir.file("held.bmp"),
                                         dir.file("out.tif")};
        if (quiet) args.insert(args.begin(), "-q");
        // Under -q on a terminal the run is held for two seconds by hand.
        HeldResult r;
        if (quiet) {
            std::thread feeder([&] {
                sleep(2);
                Feed(dir.file("held.bmp"), SmallBmp());
            });
            r = HeldRun(args, dir.file("held.bmp"), "never shown");
            feeder.join();
        } else {
            r = HeldRun(args, dir.file("held.bmp"), "", dir.file("err.txt"));
        }
        // Exactly the message, as without a progress line; errors print under -q.
        EXPECT_EQ(r.err.find("page "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(dir.file("held.bmp") + ": File is truncated"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.status, 1);
    }
}

TEST(PixfoldProgress, QuietDropsWarningsOnly) {
    ScratchDir dir("progress");
    WriteBytes(dir.file("a.bmp"), SmallBmp());
    // A colour page under fax coding is written with PackBits, with a warning.
    const auto loud = Pixfold(dir, {"-c", "g4", "a.bmp", "out.tif"});
    EXPECT_EQ(loud.status, 0);
    EXPECT_NE(loud.err.find("a.bmp: Warning, "), std::string::npos) << loud.err;
    const auto quiet = Pixfold(dir, {"-q", "-c", "g4", "a.bmp", "out.tif"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    WriteBytes(dir.file("not.bmp"), {'n', 'o', 't', ' ', 'a', ' ', 'b', 'm', 'p'});
    const auto failed = Pixfold(dir, {"-q", "not.bmp", "out.tif"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("not.bmp: "), std::string::npos) << failed.err;
}

} // namespace
