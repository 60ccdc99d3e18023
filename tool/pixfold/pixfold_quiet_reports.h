// Silencing the library's messages for a scope. Internal to the program.
#pragma once

#include "tessera.h"

namespace pixfold {

// Silences the library's messages for a scope: after a failed write to the
// output, what the library says while the page is given up and the file
// closed only repeats that failure.
class QuietReports {
public:
    QuietReports()
        : error_(TIFFSetErrorReporter(nullptr)), warning_(TIFFSetWarningReporter(nullptr)),
          client_error_(TIFFSetClientErrorReporter(nullptr)),
          client_warning_(TIFFSetClientWarningReporter(nullptr)) {}
    QuietReports(const QuietReports&) = delete;
    QuietReports& operator=(const QuietReports&) = delete;
    ~QuietReports() {
        TIFFSetErrorReporter(error_);
        TIFFSetWarningReporter(warning_);
        TIFFSetClientErrorReporter(client_error_);
        TIFFSetClientWarningReporter(client_warning_);
    }

private:
    TIFFErrorReporter error_;
    TIFFErrorReporter warning_;
    TIFFClientReporter client_error_;
    TIFFClientReporter client_warning_;
};

} // namespace pixfold
