// Version banner, the default reporters' output, and how reports reach the
// four reporter slots.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "report_capture.h"
#include "tif_internal.h"

namespace {

using testsupport::ReportCapture;

// Runs fn with all four slots as given, restoring the previous ones after.
template <typename Fn>
void WithReporters(TIFFErrorReporter err, TIFFErrorReporter warn, TIFFClientReporter cerr,
                   TIFFClientReporter cwarn, Fn fn) {
    // The setters' return values hold the slots as they were, so the four saves must all happen
    // before fn runs. If an ASSERT fails inside fn, only the lambda returns, so the restores below
    // still run.
    TIFFErrorReporter e = TIFFSetErrorReporter(err);
    TIFFErrorReporter w = TIFFSetWarningReporter(warn);
    TIFFClientReporter ce = TIFFSetClientErrorReporter(cerr);
    TIFFClientReporter cw = TIFFSetClientWarningReporter(cwarn);
    fn();
    TIFFSetErrorReporter(e);
    TIFFSetWarningReporter(w);
    TIFFSetClientErrorReporter(ce);
    TIFFSetClientWarningReporter(cw);
}

// The trailing arguments become one va_list that the reporter consumes once while stderr is
// captured. va_end runs only after the captured text has been taken.
std::string StderrOf(void (*reporter)(const char*, const char*, va_list), const char* module,
                     const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    testing::internal::CaptureStderr();
    reporter(module, fmt, ap);
    std::string out = testing::internal::GetCapturedStderr();
    va_end(ap);
    return out;
}

// The first line is the part before the first '\n'. The text must hold exactly two newlines and
// must not end with one.
TEST(VersionText, ThreeLinesFirstExactNoFinalNewline) {
    const std::string v = TIFFGetVersionText();
    ASSERT_EQ(v.substr(0, v.find('\n')), "TESSERA, Version 4.0.1");
    // Counting starts at 1 and each '\n' adds one, so "a\nb\nc" gives 3 lines.
    size_t lines = 1;
    for (char c : v) lines += (c == '\n');
    EXPECT_EQ(lines, 3u);
    EXPECT_NE(v.back(), '\n');
    // The two notice lines carry text.
    const size_t second = v.find('\n') + 1, third = v.find('\n', second) + 1;
    // third - second also counts the newline that ends the second line. A second line of "x\n"
    // gives 2, so more than 1 means at least one visible character.
    EXPECT_GT(third - second, 1u);
    // Whatever follows the second newline is the third line, and it must not be empty.
    EXPECT_GT(v.size() - third, 0u);
}

// Both defaults end each message with "." and a newline. The warning default puts "Warning, "
// between the "module: " prefix and the formatted text.
TEST(DefaultReporters, FormatModuleWarningAndFullStop) {
    EXPECT_EQ(StderrOf(_TIFFDefaultErrorReporter, "TIFFOpen", "%s: Cannot open", "out.tif"),
              "TIFFOpen: out.tif: Cannot open.\n");
    EXPECT_EQ(StderrOf(_TIFFDefaultWarningReporter, "in.tif", "%s", "abc"),
              "in.tif: Warning, abc.\n");
    // A null module drops the leading "module: " part.
    EXPECT_EQ(StderrOf(_TIFFDefaultErrorReporter, nullptr, "plain %d", 7), "plain 7.\n");
    // The null module drops the "module: " prefix from the warning form as well.
    EXPECT_EQ(StderrOf(_TIFFDefaultWarningReporter, nullptr, "w"), "Warning, w.\n");
    // A message ending in a newline is followed by a line holding the stop.
    EXPECT_EQ(StderrOf(_TIFFDefaultErrorReporter, "m", "line\n"), "m: line\n.\n");
}

// The client handle is an arbitrary non-null value. Both reports land in one capture, in call
// order, each formatted as the default reporters above format it.
TEST(DefaultReporters, PublicReportsReachStderrThroughTheDefaults) {
    testing::internal::CaptureStderr();
    TIFFReportClientError(reinterpret_cast<thandle_t>(3), "TIFFOpen", "%s: Cannot open", "out.tif");
    TIFFReportWarning("in.tif", "abc");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TIFFOpen: out.tif: Cannot open.\nin.tif: Warning, abc.\n");
}

// The slots are set explicitly to the defaults first, so the test holds whatever earlier tests
// installed.
TEST(ReporterSlots, SettersReturnPreviousAndStartWithDefaults) {
    // The plain slots start with the default reporters, the client-aware
    // ones empty.
    WithReporters(_TIFFDefaultErrorReporter, _TIFFDefaultWarningReporter, nullptr, nullptr, [] {
        TIFFErrorReporter prev = TIFFSetErrorReporter(nullptr);
        EXPECT_EQ(prev, &_TIFFDefaultErrorReporter);
        // Putting prev back returns the null installed one line earlier. The setter hands back
        // whatever was last set, not only the defaults.
        EXPECT_EQ(TIFFSetErrorReporter(prev), nullptr);
        prev = TIFFSetWarningReporter(nullptr);
        EXPECT_EQ(prev, &_TIFFDefaultWarningReporter);
        TIFFSetWarningReporter(prev);
    });
}

// With all four slots null, neither the plain nor the client form falls back to printing anything.
TEST(ReporterSlots, NullPlainReporterAndNoClientReporterPrintNothing) {
    WithReporters(nullptr, nullptr, nullptr, nullptr, [] {
        testing::internal::CaptureStderr();
        TIFFReportError("mod", "error %d", 1);
        TIFFReportClientWarning(nullptr, "mod", "warning %d", 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    });
}

// Both reporters of one call see the same, unconsumed arguments; the plain
// one never sees the client handle and the plain forms pass a null handle.
struct Seen {
    // One recorded reporter call. client stays null for the plain reporters, which receive no
    // handle.
    std::string kind, module, text;
    thandle_t client;
};
// A global, because reporters are bare function pointers with no user-data argument. Each test
// using it clears it first.
std::vector<Seen> g_seen;

// The call consumes ap, so a second reporter given the same list would read garbage; the test
// below checks the library avoids this. Text longer than 255 characters is cut, but vsnprintf
// still ends it with a null.
std::string Format(const char* fmt, va_list ap) {
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}
void PlainErr(const char* m, const char* f, va_list ap) {
    // A null module is recorded as "(null)", because building a std::string from a null pointer is
    // undefined.
    g_seen.push_back({"error", m ? m : "(null)", Format(f, ap), nullptr});
}
void PlainWarn(const char* m, const char* f, va_list ap) {
    g_seen.push_back({"warning", m ? m : "(null)", Format(f, ap), nullptr});
}
void ClientErr(thandle_t c, const char* m, const char* f, va_list ap) {
    g_seen.push_back({"client error", m ? m : "(null)", Format(f, ap), c});
}
void ClientWarn(thandle_t c, const char* m, const char* f, va_list ap) {
    g_seen.push_back({"client warning", m ? m : "(null)", Format(f, ap), c});
}

// Each report yields a plain entry and then a client-aware entry with identical text, which shows
// each reporter got its own unconsumed argument list. The handle reaches only the client-aware
// reporter, and only from the Client forms.
TEST(ReporterSlots, EachReportGoesToPlainThenClientAwareWithFreshArguments) {
    auto* client = reinterpret_cast<thandle_t>(0x1234);
    WithReporters(PlainErr, PlainWarn, ClientErr, ClientWarn, [&] {
        g_seen.clear();
        TIFFReportClientError(client, "modA", "%s=%d %.1f", "x", 42, 2.5);
        TIFFReportError("modB", "%s", "e");
        TIFFReportClientWarning(client, nullptr, "%d", 7);
        TIFFReportWarning("modC", "w%c", '!');
    });
    struct Expect {
        const char* kind;
        const char* module;
        const char* text;
        bool with_client;
    };
    const Expect expected[] = {
        {"error", "modA", "x=42 2.5", false}, {"client error", "modA", "x=42 2.5", true},
        {"error", "modB", "e", false},        {"client error", "modB", "e", false},
        {"warning", "(null)", "7", false},    {"client warning", "(null)", "7", true},
        {"warning", "modC", "w!", false},     {"client warning", "modC", "w!", false},
    };
    // Asserting the count first keeps the loop from indexing past either array.
    ASSERT_EQ(g_seen.size(), std::size(expected));
    for (size_t i = 0; i < g_seen.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_seen[i].kind, expected[i].kind);
        EXPECT_EQ(g_seen[i].module, expected[i].module);
        EXPECT_EQ(g_seen[i].text, expected[i].text);
        // with_client is false for the plain forms' entries, so the client-aware reporter must
        // receive a null handle there.
        EXPECT_EQ(g_seen[i].client, expected[i].with_client ? client : nullptr);
    }
}

TEST(ReporterSlots, VaListFormsMatchTheVariadicOnes) {
    ReportCapture cap;
    // va_start is run again before the second call because the first call consumed the list.
    auto call = [](thandle_t c, const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        TIFFReportClientErrorV(c, "V", fmt, ap);
        va_end(ap);
        va_start(ap, fmt);
        TIFFReportClientWarningV(c, "V", fmt, ap);
        va_end(ap);
    };
    call(reinterpret_cast<thandle_t>(9), "%u-%s", 5u, "z");
    ASSERT_EQ(cap.reports().size(), 2u);
    // ReportCapture stores each message as "module: text", hence the "V: " prefix.
    EXPECT_EQ(cap.Errors(), std::vector<std::string>{"V: 5-z"});
    EXPECT_EQ(cap.Warnings(), std::vector<std::string>{"V: 5-z"});
    // The first report is the error, and it carries the handle given to call.
    EXPECT_EQ(cap.reports()[0].client, reinterpret_cast<thandle_t>(9));
}

} // namespace
