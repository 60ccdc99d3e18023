// pixfold's output under interruption and failure: a regular output is
// replaced only when the run ends (a killed run leaves the old file or
// none), links and FIFOs are written through, a full disk ends the run at
// its first failed write with the pages before it readable, and a failed
// run leaves no temporary file behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "bmp_builder.h"
#include "files.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// The hidden files of runs in a directory.
std::vector<std::string> Temporaries(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : Entries(dir)) {
        if (name.find(".pixfold-") != std::string::npos) found.push_back(name);
    }
    return found;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every page of a file as the library reads it back, row by row; a page it
// cannot read fails the test.
std::vector<std::vector<uint8_t>> ReadPages(const std::string& path) {
    std::vector<std::vector<uint8_t>> pages;
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        ADD_FAILURE() << "the library cannot open " << path;
        return pages;
    }
    do {
        uint32_t height = 0;
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        const tmsize_t row = TIFFScanlineSize(tif);
        std::vector<uint8_t> page(static_cast<size_t>(row) * height);
        for (uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(tif, page.data() + size_t(y) * row, y, 0) != 1) {
                ADD_FAILURE() << path << ": page " << pages.size() << " row " << y;
                break;
            }
        }
        pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tif) == 1);
    TIFFCloseFile(tif);
    return pages;
}

// What a child run is started with beyond its arguments.
struct ChildSetup {
    bool as_nobody = false; // the superuser's child drops to an unprivileged user
    rlim_t file_size = 0;   // a file size limit (with SIGXFSZ ignored); 0: none
};

struct Child {
    pid_t pid = -1;
    std::string err_path;
};

Child StartPixfold(const std::string& cwd, const std::vector<std::string>& args,
                   const std::string& err_path, const ChildSetup& setup = {}) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(PIXFOLD_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    child.err_path = err_path;
    child.pid = fork();
    if (child.pid == 0) {
        // Only calls that are safe between fork and exec.
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_RDWR);
        if (err < 0 || null < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        if (setup.file_size != 0) {
            const rlimit limit{setup.file_size, setup.file_size};
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        if (setup.as_nobody &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execv(PIXFOLD_BINARY, argv.data());
        _exit(127);
    }
    return child;
}

struct Finished {
    int status = -1; // the exit status; -1 when a signal ended it
    int signal = 0;
    std::string err;
};

Finished Collect(const Child& child, int wstatus) {
    Finished f;
    if (WIFEXITED(wstatus))
        f.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        f.signal = WTERMSIG(wstatus);
    f.err = ReadFileText(child.err_path);
    return f;
}

Finished RunPixfold(const std::string& cwd, const std::vector<std::string>& args,
                    const std::string& err_path, const ChildSetup& setup = {}) {
    const Child child = StartPixfold(cwd, args, err_path, setup);
    int wstatus = 0;
    if (child.pid < 0 || waitpid(child.pid, &wstatus, 0) != child.pid) return {};
    return Collect(child, wstatus);
}

// A small file system mounted for one test and unmounted at its end.
class TmpfsMount {
public:
    TmpfsMount(const std::string& dir, const char* size) : dir_(dir) {
        const std::string options = std::string("size=") + size;
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0)
            mounted_ = true;
        else
            error_ = errno;
    }
    ~TmpfsMount() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    std::string dir_;
    bool mounted_ = false;
    int error_ = 0;
};

// ------------------------------------------------------------- interruption

// A run killed at any moment, over an old output or none, leaves the old
// file byte for byte or no file; the kills land at several points of a long
// run, and after the hidden file of the run appeared. A run that completes
// replaces the output with every page.
TEST(PixfoldOutputSafety, KilledRunLeavesTheOldOutputOrNone) {
    ScratchDir dir("killed");
    ScratchDir logs("killed_log");
    const TestBmp big = WriteTestBmp(dir, "big.bmp", PatternPicture(512, 384, 24, 7), 24);
    WriteTestBmp(dir, "small.bmp", PatternPicture(9, 5, 24, 3), 24);
    ASSERT_EQ(Pixfold(dir, {"small.bmp", "out.tif"}).status, 0);
    const std::vector<uint8_t> old = ReadFileBytes(dir.file("out.tif"));
    ASSERT_FALSE(old.empty());

    // Deflate on one thread makes the run long and its pace steady.
    ScopedEnv threads("PIXFOLD_THREADS", "1");
    std::vector<std::string> args = {"-c", "zip"};
    for (int i = 0; i < 40; ++i) args.push_back("big.bmp");
    args.push_back("out.tif");

    struct Case {
        int delay_ms;    // after the start, or after the hidden file appeared
        bool after_temp; // wait for the run's hidden file first
        bool old_output; // an output exists before the run
    };
    const Case cases[] = {{0, false, true},  {0, true, true},    {20, true, true},
                          {100, true, true}, {300, true, true},  {0, false, false},
                          {0, true, false},  {100, true, false}, {300, true, false}};
    int killed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("kill " + std::to_string(c.delay_ms) + " ms after " +
                     (c.after_temp ? "the hidden file appeared" : "the start") +
                     (c.old_output ? ", old output" : ", no output"));
        if (c.old_output)
            WriteBytes(dir.file("out.tif"), old);
        else
            unlink(dir.file("out.tif").c_str());

        const Child child = StartPixfold(dir.path(), args, logs.file("err"));
        ASSERT_GT(child.pid, 0);
        int wstatus = 0;
        bool reaped = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (c.after_temp && !reaped && Temporaries(dir.path()).empty() &&
               std::chrono::steady_clock::now() < give_up) {
            reaped = waitpid(child.pid, &wstatus, WNOHANG) == child.pid;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!reaped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
            kill(child.pid, SIGKILL);
            ASSERT_EQ(waitpid(child.pid, &wstatus, 0), child.pid);
        }
        const Finished f = Collect(child, wstatus);
        const bool untouched =
            c.old_output ? ReadFileBytes(dir.file("out.tif")) == old : !Exists(dir.file("out.tif"));
        if (f.signal == SIGKILL && untouched) {
            ++killed;
        } else {
            // Only a run that got as far as replacing the output (the kill
            // came after the rename, or after the exit) may change it, and
            // then with every page.
            EXPECT_TRUE(f.signal == SIGKILL || f.status == 0) << f.err;
            const std::vector<std::vector<uint8_t>> pages = ReadPages(dir.file("out.tif"));
            ASSERT_EQ(pages.size(), 40u);
            EXPECT_EQ(pages.back(), ExpectedTiffRows(big.pic, 24));
        }
        // What a kill leaves besides is only the run's hidden file, named
        // after the output.
        for (const std::string& name : Temporaries(dir.path())) {
            EXPECT_EQ(name.rfind(".out.tif.pixfold-", 0), 0u) << name;
            EXPECT_EQ(name.size(), std::strlen(".out.tif.pixfold-XXXXXX")) << name;
            unlink(dir.file(name).c_str());
        }
    }
    EXPECT_GT(killed, 0) << "no kill landed during a run";
    std::cout << "[ note     ] " << killed << " of " << std::size(cases)
              << " kills landed during the run\n";

    WriteBytes(dir.file("out.tif"), old);
    const Finished done = RunPixfold(dir.path(), args, logs.file("err"));
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    const std::vector<std::vector<uint8_t>> pages = ReadPages(dir.file("out.tif"));
    ASSERT_EQ(pages.size(), 40u);
    for (const auto& page : pages) EXPECT_EQ(page, ExpectedTiffRows(big.pic, 24));
    EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// A new output gets the permissions creating it would give: 0666 less the
// umask, whatever the hidden file was made with.
TEST(PixfoldOutputSafety, NewOutputTakesTheModeCreationGives) {
    ScratchDir dir("mode");
    WriteTestBmp(dir, "a.bmp", PatternPicture(4, 3, 24), 24);
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        const std::string name = "out" + std::to_string(mask) + ".tif";
        const mode_t previous = umask(mask);
        const ProgramResult r = Pixfold(dir, {"a.bmp", name});
        umask(previous);
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    }
}

// ------------------------------------------------------ links and FIFOs

// A symbolic link stays a link and its target gets the file; a FIFO gets
// the whole file streamed to its reader, and stays a FIFO.
TEST(PixfoldOutputSafety, LinksAndFifosAreWrittenThrough) {
    ScratchDir dir("through");
    const TestBmp a = WriteTestBmp(dir, "a.bmp", PatternPicture(30, 20, 24, 1), 24);
    const TestBmp b = WriteTestBmp(dir, "b.bmp", PatternPicture(17, 40, 24, 2), 24);
    const std::vector<std::vector<uint8_t>> want = {ExpectedTiffRows(a.pic, 24),
                                                    ExpectedTiffRows(b.pic, 24)};

    ASSERT_EQ(mkdir(dir.file("store").c_str(), 0755), 0);
    WriteBytes(dir.file("store/target.tif"), {1, 2, 3});
    ASSERT_EQ(symlink("store/target.tif", dir.file("link.tif").c_str()), 0);
    ProgramResult r = Pixfold(dir, {"a.bmp", "b.bmp", "link.tif"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(dir.file("link.tif").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[64] = {};
    ASSERT_GT(readlink(dir.file("link.tif").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "store/target.tif");
    EXPECT_EQ(ReadPages(dir.file("store/target.tif")), want);

    ASSERT_EQ(mkfifo(dir.file("pipe.tif").c_str(), 0644), 0);
    for (const char* scheme : {"none", "lzw"}) {
        SCOPED_TRACE(scheme);
        std::vector<uint8_t> streamed;
        std::thread reader([&] {
            const int fd = open(dir.file("pipe.tif").c_str(), O_RDONLY);
            if (fd < 0) return;
            uint8_t buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                streamed.insert(streamed.end(), buf, buf + n);
            close(fd);
        });
        r = Pixfold(dir, {"-c", scheme, "a.bmp", "b.bmp", "pipe.tif"});
        // Had the run never opened the FIFO, this lets the reader end.
        const int unblock = open(dir.file("pipe.tif").c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) close(unblock);
        reader.join();
        EXPECT_EQ(r.status, 0) << r.err;
        WriteBytes(dir.file("streamed.tif"), streamed);
        EXPECT_EQ(ReadPages(dir.file("streamed.tif")), want);
        ASSERT_EQ(lstat(dir.file("pipe.tif").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    EXPECT_TRUE(Temporaries(dir.path()).empty());
    EXPECT_TRUE(Temporaries(dir.file("store")).empty());
}

// A symbolic link to a file: a run that writes no page leaves the file it
// ends at byte for byte; one that does replaces that file beside itself,
// and the link, untouched, names the new one. A dangling link gets its
// target only from a run with a page.
TEST(PixfoldOutputSafety, LinkedOutputIsReplacedOnlyWithPages) {
    ScratchDir dir("linked");
    const TestBmp good = WriteTestBmp(dir, "good.bmp", PatternPicture(9, 5, 24, 3), 24);
    WriteBytes(dir.file("text.bmp"), {'n', 'o', 't', ' ', 'a', ' ', 'B', 'M', 'P'});
    const std::vector<std::vector<uint8_t>> want = {ExpectedTiffRows(good.pic, 24)};
    const std::vector<uint8_t> old = {'I', 'I', 42, 0, 8, 0, 0, 0, 'o', 'l', 'd', ' ', 'f'};
    ASSERT_EQ(mkdir(dir.file("store").c_str(), 0755), 0);
    const struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // name, what it says
        std::string target;                                     // the file the chain ends at
        bool exists;
    } cases[] = {
        {"beside", {{"link.tif", "keep.tif"}}, "keep.tif", true},
        {"into another directory", {{"link.tif", "store/keep.tif"}}, "store/keep.tif", true},
        {"a chain, relative then absolute",
         {{"link.tif", "store/mid.tif"}, {"store/mid.tif", dir.file("store/end.tif")}},
         "store/end.tif",
         true},
        {"dangling", {{"link.tif", "store/none.tif"}}, "store/none.tif", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [link, says] : c.links) {
            unlink(dir.file(link).c_str());
            ASSERT_EQ(symlink(says.c_str(), dir.file(link).c_str()), 0);
        }
        unlink(dir.file(c.target).c_str());
        if (c.exists) WriteBytes(dir.file(c.target), old);
        const auto links_unchanged = [&] {
            for (const auto& [link, says] : c.links) {
                struct stat st;
                ASSERT_EQ(lstat(dir.file(link).c_str(), &st), 0);
                EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
                char text[512] = {};
                ASSERT_GT(readlink(dir.file(link).c_str(), text, sizeof text - 1), 0);
                EXPECT_EQ(std::string(text), says);
            }
            EXPECT_TRUE(Temporaries(dir.path()).empty());
            EXPECT_TRUE(Temporaries(dir.file("store")).empty());
        };
        ProgramResult r = Pixfold(dir, {"text.bmp", "link.tif"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "text.bmp: File is not BMP.\n");
        if (c.exists) {
            EXPECT_EQ(ReadFileBytes(dir.file(c.target)), old);
        } else {
            EXPECT_FALSE(Exists(dir.file(c.target)));
        }
        links_unchanged();
        r = Pixfold(dir, {"good.bmp", "link.tif"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadPages(dir.file(c.target)), want);
        links_unchanged();
    }
}

// ------------------------------------------------------------ a full disk

// A disk that fills during a six-input run: the first failed write ends the
// run with the system's reason and one line naming the inputs that were not
// converted, status 1; the pages before it read back exactly, and nothing
// but the output is left on the disk.
TEST(PixfoldOutputSafety, FullDiskStopsAtTheFirstFailedWrite) {
    ScratchDir dir("fulldisk");
    ScratchDir logs("fulldisk_log");
    std::vector<TestBmp> inputs;
    std::vector<std::string> args = {"-c", "none"};
    for (int i = 1; i <= 6; ++i) {
        const std::string name = "in" + std::to_string(i) + ".bmp";
        inputs.push_back(WriteTestBmp(dir, name, PatternPicture(100, 80, 24, i), 24));
        args.push_back(name);
    }
    // Pages of 24000 bytes: two fit in 64 KiB, the third fills it.
    ASSERT_EQ(mkdir(dir.file("mnt").c_str(), 0755), 0);
    const TmpfsMount disk(dir.file("mnt"), "64k");
    ChildSetup setup;
    std::string output = "mnt/out.tif";
    std::string cause = "No space left on device";
    if (disk.mounted()) {
        std::cout << "[ note     ] writing to a 64 KiB tmpfs\n";
    } else {
        ASSERT_EQ(disk.error(), EPERM) << std::strerror(disk.error());
        std::cout << "[ note     ] mounting is not permitted: the run's file size is limited to "
                     "64 KiB instead\n";
        setup.file_size = 64 * 1024;
        output = "out.tif";
        cause = "File too large";
    }
    args.push_back(output);

    const Finished f = RunPixfold(dir.path(), args, logs.file("err"), setup);
    EXPECT_EQ(f.status, 1) << f.err;
    const std::vector<std::string> lines = Lines(f.err);
    EXPECT_LE(lines.size(), 4u) << f.err;
    EXPECT_NE(f.err.find(cause), std::string::npos) << f.err;

    const std::vector<std::vector<uint8_t>> pages = ReadPages(dir.file(output));
    ASSERT_GE(pages.size(), 1u);
    ASSERT_LT(pages.size(), 6u);
    for (size_t i = 0; i < pages.size(); ++i)
        EXPECT_EQ(pages[i], ExpectedTiffRows(inputs[i].pic, 24)) << inputs[i].name;
    const size_t lost = 6 - pages.size();
    const std::string count = lost == 1 ? output + ": 1 of 6 inputs was not converted: in6.bmp."
                                        : output + ": " + std::to_string(lost) +
                                              " of 6 inputs were not converted: in" +
                                              std::to_string(pages.size() + 1) + ".bmp to in6.bmp.";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), count);
    if (disk.mounted())
        EXPECT_EQ(Entries(dir.file("mnt")), std::vector<std::string>{"out.tif"});
    else
        EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// ------------------------------------------------------- failed runs

// Runs that end early for their inputs leave no hidden file: one that
// wrote a page replaces the output with it, one that wrote none (or was
// refused before the output was opened) leaves the old output as it was.
TEST(PixfoldOutputSafety, FailedRunsLeaveNoTemporaryFile) {
    ScratchDir dir("failed");
    ScratchDir logs("failed_log");
    const TestBmp good = WriteTestBmp(dir, "good.bmp", PatternPicture(6, 4, 24, 5), 24);
    WriteBytes(dir.file("text.bmp"), {'n', 'o', 't', ' ', 'a', ' ', 'B', 'M', 'P'});
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    WriteBytes(dir.file("out.tif"), old);
    ASSERT_EQ(symlink("out.tif", dir.file("alias.tif").c_str()), 0);

    struct Case {
        std::vector<std::string> inputs;
        int status;
        size_t pages; // 0: the old output is left as it was
        std::string err;
    };
    const Case cases[] = {
        {{"good.bmp", "text.bmp"}, 1, 1, "text.bmp: File is not BMP.\n"},
        {{"text.bmp", "good.bmp"}, 1, 0, "text.bmp: File is not BMP.\n"},
        {{"good.bmp", "missing.bmp"},
         255,
         1,
         "missing.bmp: Cannot open input file: No such file or directory.\n"},
        {{"missing.bmp"},
         255,
         0,
         "missing.bmp: Cannot open input file: No such file or directory.\n"},
        {{"good.bmp", "out.tif"},
         1,
         0,
         "out.tif: Input file is the same file as the output out.tif.\n"},
        {{"good.bmp", "alias.tif"},
         1,
         0,
         "alias.tif: Input file is the same file as the output out.tif.\n"},
        {{"hard.tif", "good.bmp"},
         1,
         0,
         "hard.tif: Input file is the same file as the output out.tif.\n"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& name : c.inputs) joined += name + " ";
        SCOPED_TRACE(joined);
        // A run that wrote a page replaced the file: the hard link is made anew.
        WriteBytes(dir.file("out.tif"), old);
        unlink(dir.file("hard.tif").c_str());
        ASSERT_EQ(link(dir.file("out.tif").c_str(), dir.file("hard.tif").c_str()), 0);
        std::vector<std::string> args = c.inputs;
        args.push_back("out.tif");
        const Finished f = RunPixfold(dir.path(), args, logs.file("err"));
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.err, c.err);
        if (c.pages == 0) {
            EXPECT_EQ(ReadFileBytes(dir.file("out.tif")), old);
        } else {
            const std::vector<std::vector<uint8_t>> pages = ReadPages(dir.file("out.tif"));
            ASSERT_EQ(pages.size(), c.pages);
            EXPECT_EQ(pages[0], ExpectedTiffRows(good.pic, 24));
        }
        EXPECT_TRUE(Temporaries(dir.path()).empty());
    }

    // A directory the run may not write in, or an output it may not write:
    // the output cannot be opened, and the old one stays. The superuser
    // writes anywhere, so its run drops to an ordinary user (who owns the
    // files it should find writable).
    ChildSetup setup;
    setup.as_nobody = geteuid() == 0;
    const uid_t user = setup.as_nobody ? 65534 : geteuid();
    const gid_t group = setup.as_nobody ? 65534 : getegid();
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    struct Locked {
        const char* dir;
        mode_t dir_mode;
        mode_t file_mode;
        const char* err;
    };
    const Locked locked[] = {
        {"locked", 0555, 0666,
         "locked/out.tif: Cannot create a temporary file in locked: Permission denied.\n"
         "Cannot open file locked/out.tif for output.\n"},
        {"readonly", 0755, 0444,
         "readonly/out.tif: Cannot open: Permission denied.\n"
         "Cannot open file readonly/out.tif for output.\n"},
    };
    for (const Locked& l : locked) {
        SCOPED_TRACE(l.dir);
        const std::string sub = dir.file(l.dir);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        WriteBytes(sub + "/out.tif", old);
        ASSERT_EQ(chown(sub.c_str(), user, group), 0);
        ASSERT_EQ(chown((sub + "/out.tif").c_str(), user, group), 0);
        ASSERT_EQ(chmod((sub + "/out.tif").c_str(), l.file_mode), 0);
        ASSERT_EQ(chmod(sub.c_str(), l.dir_mode), 0);
        const std::string output = std::string(l.dir) + "/out.tif";
        const Finished f = RunPixfold(dir.path(), {"good.bmp", output}, logs.file("err"), setup);
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.err, l.err);
        EXPECT_EQ(ReadFileBytes(sub + "/out.tif"), old);
        EXPECT_TRUE(Temporaries(sub).empty());
        chmod(sub.c_str(), 0755);
    }
}

} // namespace
