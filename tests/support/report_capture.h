// Captures the library's error and warning reports for the lifetime of one
// object, so tests can check module names and message texts (nothing
// reaches stderr meanwhile).  Installs client-aware reporters, silences the
// plain ones, and restores all four slots when it goes out of scope; of
// nested captures only the innermost records.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "tessera.h"

namespace testsupport {

struct Report {
    bool warning = false;
    thandle_t client = nullptr;
    std::thread::id thread; // the thread the reporter ran on
    std::string module;     // empty when the module was null
    std::string text;       // the formatted message, without the final full stop

    // "module: text", or just the text when there is no module.
    std::string Line() const { return module.empty() ? text : module + ": " + text; }
};

class ReportCapture {
public:
    ReportCapture();
    ~ReportCapture();
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;

    const std::vector<Report>& reports() const { return reports_; }
    // Report::Line() of every error (or warning), in order.
    std::vector<std::string> Errors() const;
    std::vector<std::string> Warnings() const;
    // True when some error (or warning) line contains the text.
    bool HasError(const std::string& fragment) const;
    bool HasWarning(const std::string& fragment) const;
    void Clear() { reports_.clear(); }

private:
    static void OnError(thandle_t client, const char* module, const char* fmt, va_list ap);
    static void OnWarning(thandle_t client, const char* module, const char* fmt, va_list ap);
    bool Has(bool warning, const std::string& fragment) const;
    static void Record(bool warning, thandle_t client, const char* module, const char* fmt,
                       va_list ap);

    std::vector<Report> reports_;
    ReportCapture* previous_active_;
    TIFFErrorReporter saved_error_, saved_warning_;
    TIFFClientReporter saved_client_error_, saved_client_warning_;
};

} // namespace testsupport
