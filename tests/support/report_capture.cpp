/*
 * Routes the library's error and warning reports into the innermost live ReportCapture. The
 * constructor silences the plain reporters, installs OnError and OnWarning as client reporters,
 * and saves all four previous slots. The destructor restores those slots and makes the earlier
 * capture active again. Both callbacks go through Record, which formats the message and appends it
 * to the active capture. The restoring only holds when captures end in the reverse order of their
 * creation.
 */
#include "report_capture.h"

#include <cstdio>

namespace testsupport {

namespace {
// The capture that Record appends to; null when no capture is alive.
ReportCapture* g_active = nullptr;
} // namespace

ReportCapture::ReportCapture()
    : previous_active_(g_active), saved_error_(TIFFSetErrorReporter(nullptr)),
      saved_warning_(TIFFSetWarningReporter(nullptr)),
      saved_client_error_(TIFFSetClientErrorReporter(&ReportCapture::OnError)),
      saved_client_warning_(TIFFSetClientWarningReporter(&ReportCapture::OnWarning)) {
    // The capture becomes active only after the previous one has been saved, so a nested capture
    // takes over, and its destructor hands control back.
    g_active = this;
}

ReportCapture::~ReportCapture() {
    TIFFSetErrorReporter(saved_error_);
    TIFFSetWarningReporter(saved_warning_);
    TIFFSetClientErrorReporter(saved_client_error_);
    TIFFSetClientWarningReporter(saved_client_warning_);
    g_active = previous_active_;
}

void ReportCapture::OnError(thandle_t client, const char* module, const char* fmt, va_list ap) {
    Record(false, client, module, fmt, ap);
}

void ReportCapture::OnWarning(thandle_t client, const char* module, const char* fmt, va_list ap) {
    Record(true, client, module, fmt, ap);
}

void ReportCapture::Record(bool warning, thandle_t client, const char* module, const char* fmt,
                           va_list ap) {
    // A report that arrives while no capture is active is dropped.
    if (g_active == nullptr) return;
    char buf[2048];
    // vsnprintf cuts off any message longer than 2047 characters.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    Report r;
    r.warning = warning;
    r.client = client;
    // The reporting thread is kept so tests can check which thread a report came from.
    r.thread = std::this_thread::get_id();
    r.module = module != nullptr ? module : "";
    r.text = buf;
    g_active->reports_.push_back(std::move(r));
}

std::vector<std::string> ReportCapture::Errors() const {
    std::vector<std::string> out;
    for (const auto& r : reports_)
        if (!r.warning) out.push_back(r.Line());
    return out;
}

std::vector<std::string> ReportCapture::Warnings() const {
    std::vector<std::string> out;
    for (const auto& r : reports_)
        if (r.warning) out.push_back(r.Line());
    return out;
}

bool ReportCapture::HasError(const std::string& fragment) const { return Has(false, fragment); }

bool ReportCapture::HasWarning(const std::string& fragment) const { return Has(true, fragment); }

bool ReportCapture::Has(bool warning, const std::string& fragment) const {
    for (const auto& r : reports_)
        if (r.warning == warning && r.Line().find(fragment) != std::string::npos) return true;
    return false;
}

} // namespace testsupport
