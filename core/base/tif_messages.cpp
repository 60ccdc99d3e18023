// Version banner and message reporting.  Four process-wide reporter slots: a
// plain and a client-aware one for errors, the same pair for warnings.  Every
// report goes to whichever of its pair is installed, each with its own copy
// of the argument list.  The slots are atomic: a reporter may be set while
// other threads report.
#include "tif_internal.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kVersionText[] =
    "TESSERA, Version 4.0.1\n"
    "Copyright (c) the TESSERA developers.\n"
    "Free to use, copy, modify and distribute; provided as is, without warranty.";

std::atomic<TIFFErrorReporter> g_error{_TIFFDefaultErrorReporter};
std::atomic<TIFFClientReporter> g_client_error{nullptr};
std::atomic<TIFFErrorReporter> g_warning{_TIFFDefaultWarningReporter};
std::atomic<TIFFClientReporter> g_client_warning{nullptr};

// Reports made on a thread that encodes for another thread's handle are
// recorded and handed over, so the reporters only ever run on the thread
// that owns the handle.
thread_local TIFFMessageCapture* t_capture = nullptr;

void Capture(int is_error, const char* module, const char* fmt, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) {
        t_capture->record(t_capture->data, is_error, module, "");
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        t_capture->record(t_capture->data, is_error, module, small);
        return;
    }
    std::string text(static_cast<size_t>(n) + 1, '\0');
    va_copy(copy, ap);
    std::vsnprintf(text.data(), text.size(), fmt, copy);
    va_end(copy);
    t_capture->record(t_capture->data, is_error, module, text.c_str());
}

void Dispatch(int is_error, thandle_t client, const char* module, const char* fmt, va_list ap) {
    if (t_capture != nullptr) {
        Capture(is_error, module, fmt, ap);
        return;
    }
    const TIFFErrorReporter plain = (is_error ? g_error : g_warning).load();
    const TIFFClientReporter client_aware = (is_error ? g_client_error : g_client_warning).load();
    if (plain) {
        va_list copy;
        va_copy(copy, ap);
        plain(module, fmt, copy);
        va_end(copy);
    }
    if (client_aware) {
        va_list copy;
        va_copy(copy, ap);
        client_aware(client, module, fmt, copy);
        va_end(copy);
    }
}

} // namespace

extern "C" {

const char* TIFFGetVersionText(void) { return kVersionText; }

TIFFMessageCapture* _TIFFSetMessageCapture(TIFFMessageCapture* capture) {
    TIFFMessageCapture* previous = t_capture;
    t_capture = capture;
    return previous;
}

const char* _TIFFIOReason(int err) {
    // One buffer a thread: threads report their I/O failures at once.
    thread_local char reason[160];
    if (err == 0) return "";
    std::snprintf(reason, sizeof reason, ": %s", std::strerror(err));
    return reason;
}

void _TIFFDefaultErrorReporter(const char* module, const char* fmt, va_list ap) {
    if (module != nullptr) std::fprintf(stderr, "%s: ", module);
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, ".\n");
}

void _TIFFDefaultWarningReporter(const char* module, const char* fmt, va_list ap) {
    if (module != nullptr) std::fprintf(stderr, "%s: ", module);
    std::fprintf(stderr, "Warning, ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, ".\n");
}

TIFFErrorReporter TIFFSetErrorReporter(TIFFErrorReporter reporter) {
    return g_error.exchange(reporter);
}

TIFFClientReporter TIFFSetClientErrorReporter(TIFFClientReporter reporter) {
    return g_client_error.exchange(reporter);
}

TIFFErrorReporter TIFFSetWarningReporter(TIFFErrorReporter reporter) {
    return g_warning.exchange(reporter);
}

TIFFClientReporter TIFFSetClientWarningReporter(TIFFClientReporter reporter) {
    return g_client_warning.exchange(reporter);
}

void TIFFReportClientErrorV(thandle_t client, const char* module, const char* fmt, va_list ap) {
    Dispatch(1, client, module, fmt, ap);
}

void TIFFReportClientWarningV(thandle_t client, const char* module, const char* fmt, va_list ap) {
    Dispatch(0, client, module, fmt, ap);
}

void TIFFReportError(const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Dispatch(1, nullptr, module, fmt, ap);
    va_end(ap);
}

void TIFFReportWarning(const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Dispatch(0, nullptr, module, fmt, ap);
    va_end(ap);
}

void TIFFReportClientError(thandle_t client, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Dispatch(1, client, module, fmt, ap);
    va_end(ap);
}

void TIFFReportClientWarning(thandle_t client, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Dispatch(0, client, module, fmt, ap);
    va_end(ap);
}

} // extern "C"
