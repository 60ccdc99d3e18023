// The process-wide settings (reporters, the codec registry, the tag
// extender) changed on one thread while other threads write and read files
// of their own.  Under ThreadSanitizer this is the race check; in every build
// the pages must come back exactly and every report reach a reporter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "tessera.h"

using namespace testsupport;

namespace {

std::atomic<int> g_plain_reports{0};
std::atomic<int> g_other_reports{0};
std::atomic<int> g_extensions{0};

void PlainReporter(const char*, const char*, va_list) { g_plain_reports++; }
void OtherReporter(const char*, const char*, va_list) { g_other_reports++; }
void CountingExtender(TIFFHandle*) { g_extensions++; }
int DumbInit(TIFFHandle*, int) { return 1; }

constexpr uint32_t kWidth = 64, kRows = 16;

uint8_t Sample(int worker, int round, uint32_t row, uint32_t x) {
    return static_cast<uint8_t>(worker * 31 + round * 7 + row * 3 + x);
}

// Writes an LZW page, provokes one error report, reads the page back;
// false when a byte differs or a call fails.
bool RoundTrip(const std::string& path, int worker, int round) {
    TIFFHandle* out = TIFFOpen(path.c_str(), "w");
    if (out == nullptr) return false;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, kRows);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 4);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // A scheme nobody knows is looked up in the registry too.
    TIFFSetField(out, TIFFTAG_COMPRESSION, 40001);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // An unknown tag: one error through whichever reporter is installed.
    TIFFSetField(out, 65001, 1);
    std::vector<uint8_t> row(kWidth);
    for (uint32_t r = 0; r < kRows; r++) {
        for (uint32_t x = 0; x < kWidth; x++) row[x] = Sample(worker, round, r, x);
        if (TIFFWriteScanline(out, row.data(), r, 0) != 1) {
            TIFFCloseFile(out);
            return false;
        }
    }
    TIFFCloseFile(out);
    TIFFHandle* in = TIFFOpen(path.c_str(), "r");
    if (in == nullptr) return false;
    bool same = true;
    for (uint32_t r = 0; r < kRows && same; r++) {
        same = TIFFReadScanline(in, row.data(), r, 0) == 1;
        for (uint32_t x = 0; x < kWidth && same; x++) same = row[x] == Sample(worker, round, r, x);
    }
    TIFFCloseFile(in);
    return same;
}

TEST(ProcessWide, SettingsChangeWhileOtherThreadsUseTheirHandles) {
    ScratchDir dir("process_wide");
    const TIFFErrorReporter old_error = TIFFSetErrorReporter(PlainReporter);
    const TIFFErrorReporter old_warning = TIFFSetWarningReporter(PlainReporter);
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::thread changer([&] {
        for (int i = 0; !done.load() || i < 50; i++) {
            TIFFCodecEntry* entry = TIFFRegisterCODEC(40001, "Passing", DumbInit);
            TIFFSetErrorReporter(i % 2 ? OtherReporter : PlainReporter);
            TIFFSetTagExtender(i % 2 ? CountingExtender : nullptr);
            if (entry != nullptr) TIFFUnRegisterCODEC(entry);
            changes++;
        }
    });
    constexpr int kWorkers = 3, kRounds = 40;
    std::vector<int> good(kWorkers, 0);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++)
        workers.emplace_back([&, w] {
            const std::string path = dir.file("page" + std::to_string(w) + ".tif");
            for (int round = 0; round < kRounds; round++) good[w] += RoundTrip(path, w, round);
        });
    for (std::thread& t : workers) t.join();
    done = true;
    changer.join();
    TIFFSetErrorReporter(old_error);
    TIFFSetWarningReporter(old_warning);
    TIFFSetTagExtender(nullptr);

    for (int w = 0; w < kWorkers; w++) EXPECT_EQ(good[w], kRounds) << "worker " << w;
    EXPECT_GE(changes.load(), 50);
    // Every worker round made one error, which reached one of the two
    // reporters (the other reports of a round are warnings or errors too).
    EXPECT_GE(g_plain_reports.load() + g_other_reports.load(), kWorkers * kRounds);
}

} // namespace
