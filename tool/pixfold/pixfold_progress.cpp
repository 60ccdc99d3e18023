// The progress line: a thread wakes a few times a second and redraws it;
// messages take the same lock, so a message never lands in the middle of it.
#include "pixfold_progress.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tessera.h"

namespace {

using Clock = std::chrono::steady_clock;

// The drawing thread waits this long after PixfoldProgressBegin before its first draw, so a run
// that ends within a second never shows a line.
constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

// One instance exists between PixfoldProgressBegin and PixfoldProgressEnd; the reporters and the
// drawing thread reach it through g_progress.
struct Progress {
    std::mutex lock; // the terminal line, and everything below
    std::condition_variable wake;
    std::thread drawer;
    bool stop = false;
    bool shown = false; // a line is on the terminal now
    bool quiet = false;
    int pages = 0;
    int page = 0;
    const char* name = "";
    Clock::time_point start;
    // Atomic so PixfoldProgressAdd can count without the lock; DrawLine reads it relaxed, which is
    // enough for a displayed rate.
    std::atomic<uint64_t> bytes{0};
    TIFFErrorReporter prev_error = nullptr;
    TIFFErrorReporter prev_warning = nullptr;
};

Progress* g_progress = nullptr;

// Callers hold the lock.
void ClearLine(Progress& p) {
    if (!p.shown) return;
    // A carriage return followed by erase-to-end-of-line wipes the drawn line and leaves the
    // cursor at column 0, where the message will start.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    p.shown = false;
}

void DrawLine(Progress& p) {
    const double seconds = std::chrono::duration<double>(Clock::now() - p.start).count();
    const double mb = static_cast<double>(p.bytes.load(std::memory_order_relaxed)) / 1e6;
    // The rate is the total since the start, not the recent speed: 50e6 bytes after 2 s shows 25.0
    // MB/s; a zero elapsed time shows 0.0.
    std::fprintf(stderr, "\r\033[Kpage %d of %d: %s, %.1f MB/s", p.page, p.pages, p.name,
                 seconds > 0 ? mb / seconds : 0.0);
    std::fflush(stderr);
    p.shown = true;
}

void DrawUntilStopped(Progress* p) {
    std::unique_lock<std::mutex> hold(p->lock);
    // This returns true only when stop was set during the quiet second, so the thread ends without
    // ever drawing.
    if (p->wake.wait_until(hold, p->start + kQuietStart, [p] { return p->stop; })) return;
    while (!p->stop) {
        DrawLine(*p);
        // The lock is released while waiting, so messages and page updates go through between
        // redraws; a notify from PixfoldProgressEnd ends the wait early.
        p->wake.wait_for(hold, kRedrawEvery, [p] { return p->stop; });
    }
}

void OnError(const char* module, const char* fmt, va_list ap) {
    Progress& p = *g_progress;
    std::lock_guard<std::mutex> hold(p.lock);
    ClearLine(p);
    // The line is not redrawn here; the next redraw restores it.
    if (p.prev_error != nullptr) p.prev_error(module, fmt, ap);
}

void OnWarning(const char* module, const char* fmt, va_list ap) {
    Progress& p = *g_progress;
    std::lock_guard<std::mutex> hold(p.lock);
    // Under quiet, warnings are dropped before the line is touched.
    if (p.quiet) return;
    ClearLine(p);
    if (p.prev_warning != nullptr) p.prev_warning(module, fmt, ap);
}

} // namespace

void PixfoldProgressBegin(int pages, bool enabled, bool quiet) {
    g_progress = new Progress;
    Progress& p = *g_progress;
    p.pages = pages;
    p.quiet = quiet;
    p.start = Clock::now();
    p.prev_error = TIFFSetErrorReporter(OnError);
    p.prev_warning = TIFFSetWarningReporter(OnWarning);
    // Without the thread, shown stays false and ClearLine never writes anything.
    if (enabled && !quiet && isatty(STDERR_FILENO)) p.drawer = std::thread(DrawUntilStopped, &p);
}

void PixfoldProgressPage(int page, const char* name) {
    if (g_progress == nullptr) return;
    std::lock_guard<std::mutex> hold(g_progress->lock);
    g_progress->page = page;
    g_progress->name = name;
}

void PixfoldProgressAdd(uint64_t bytes) {
    if (g_progress != nullptr) g_progress->bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void PixfoldProgressEnd() {
    if (g_progress == nullptr) return;
    Progress& p = *g_progress;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        // stop is set under the lock so the waiting predicate sees it; the notify comes after the
        // lock is released.
        p.stop = true;
        ClearLine(p);
    }
    p.wake.notify_all();
    if (p.drawer.joinable()) p.drawer.join();
    // The reporters are restored only after the join and before the delete, so none of them can
    // reach a freed Progress.
    TIFFSetErrorReporter(p.prev_error);
    TIFFSetWarningReporter(p.prev_warning);
    delete g_progress;
    g_progress = nullptr;
}
