// Version banner and message reporting.  Four process-wide reporter slots: a
// plain and a client-aware one for errors, the same pair for warnings.  Every
// report goes to whichever of its pair is installed, each with its own copy
// of the argument list.
#include "tif_internal.h"

#include <cstdio>
#include <cstring>

namespace {

// Formats and routes the library's diagnostics: each report function collects its arguments into a
// va_list and passes them to Dispatch together with the pair of slots for its kind. Dispatch calls
// the plain slot first and then the client-aware one, skipping any that is null, and gives each
// its own va_copy so that one reporter reading the list cannot spoil it for the other. The slots
// are globals that only the setters change; the plain ones start at the stderr defaults and the
// client-aware ones start null.
const char kVersionText[] =
    "TESSERA, Version 4.0.1\n"
    "Copyright (c) the TESSERA developers.\n"
    "Free to use, copy, modify and distribute; provided as is, without warranty.";

TIFFErrorReporter g_error = _TIFFDefaultErrorReporter;
TIFFClientReporter g_client_error = nullptr;
TIFFErrorReporter g_warning = _TIFFDefaultWarningReporter;
TIFFClientReporter g_client_warning = nullptr;

void Dispatch(TIFFErrorReporter plain, TIFFClientReporter client_aware, thandle_t client,
              const char* module, const char* fmt, va_list ap) {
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

// Returns "" for 0 so callers can append the result unconditionally; otherwise it writes ": " plus
// the system text into one static buffer, which the next nonzero call overwrites.
const char* _TIFFIOReason(int err) {
    static char reason[160];
    if (err == 0)
        return "";
    std::snprintf(reason, sizeof reason, ": %s", std::strerror(err));
    return reason;
}

// Prints the module, ": ", the message and a closing ".\n", so formats carry no final period;
// module "Read" with fmt "bad tag %d" and 5 prints "Read: bad tag 5.".
void _TIFFDefaultErrorReporter(const char* module, const char* fmt, va_list ap) {
    if (module != nullptr)
        std::fprintf(stderr, "%s: ", module);
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, ".\n");
}

// Same layout with "Warning, " before the message, giving "Read: Warning, bad tag 5.".
void _TIFFDefaultWarningReporter(const char* module, const char* fmt, va_list ap) {
    if (module != nullptr)
        std::fprintf(stderr, "%s: ", module);
    std::fprintf(stderr, "Warning, ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, ".\n");
}

// Each setter returns the slot's previous reporter so a caller can restore it; setting null
// silences that slot, since Dispatch skips null reporters.
TIFFErrorReporter TIFFSetErrorReporter(TIFFErrorReporter reporter) {
    TIFFErrorReporter prev = g_error;
    g_error = reporter;
    return prev;
}

TIFFClientReporter TIFFSetClientErrorReporter(TIFFClientReporter reporter) {
    TIFFClientReporter prev = g_client_error;
    g_client_error = reporter;
    return prev;
}

TIFFErrorReporter TIFFSetWarningReporter(TIFFErrorReporter reporter) {
    TIFFErrorReporter prev = g_warning;
    g_warning = reporter;
    return prev;
}

TIFFClientReporter TIFFSetClientWarningReporter(TIFFClientReporter reporter) {
    TIFFClientReporter prev = g_client_warning;
    g_client_warning = reporter;
    return prev;
}

// The V forms hand the caller's list to Dispatch, which reads only copies, so ap is still unread
// when the caller runs va_end.
void TIFFReportClientErrorV(thandle_t client, const char* module, const char* fmt, va_list ap) {
    Dispatch(g_error, g_client_error, client, module, fmt, ap);
}

void TIFFReportClientWarningV(thandle_t client, const char* module, const char* fmt, va_list ap) {
    Dispatch(g_warning, g_client_warning, client, module, fmt, ap);
}

// The forms without a client argument pass a null handle to any client-aware reporter.
void TIFFReportError(const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Dispatch(g_error, g_client_error, nullptr, module, fmt, ap);
    va_end(ap);
}

void TIFFReportWarning(const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Dispatch(g_warning, g_client_warning, nullptr, module, fmt, ap);
    va_end(ap);
}

void TIFFReportClientError(thandle_t client, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Dispatch(g_error, g_client_error, client, module, fmt, ap);
    va_end(ap);
}

void TIFFReportClientWarning(thandle_t client, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Dispatch(g_warning, g_client_warning, client, module, fmt, ap);
    va_end(ap);
}

} // extern "C"
