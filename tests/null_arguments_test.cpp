// Every public entry point that takes a handle or a buffer refuses a null
// one with "Null handle" or "Null buffer", reported under its own name, and
// returns its failure value instead of crashing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mem_writer.h"
#include "report_capture.h"
#include "tessera.h"

using namespace testsupport;

namespace {

// One entry point called with a null argument. module is both the SCOPED_TRACE label and the
// prefix the reported error must carry.
struct Case {
    const char* module;
    // Calls the entry point with a null argument; true when it returned the
    // entry point's failure value.
    std::function<bool()> call;
    const char* message = "Null handle";
};

// t is a typed null, so every call picks the TIFFHandle* parameter. buf is static so it outlives
// the lambdas returned from this function.
std::vector<Case> NullHandleCases() {
    // The lambdas capture t by value. buf, being static, is used directly without capture.
    TIFFHandle* const t = nullptr;
    static uint8_t buf[64];
    // Entry points that return nothing are wrapped as (call, true). For them, only the absence of
    // a crash and the reported error are checked.
    return {
        {"TIFFFlushImageData", [=] { return TIFFFlushImageData(t) == 0; }},
        {"TIFFFlushFile", [=] { return TIFFFlushFile(t) == 0; }},
        {"TIFFReleaseHandle", [=] { return TIFFReleaseHandle(t), true; }},
        {"TIFFCloseFile", [=] { return TIFFCloseFile(t), true; }},
        {"TIFFGetFileName", [=] { return TIFFGetFileName(t) == nullptr; }},
        {"TIFFSetFileName", [=] { return TIFFSetFileName(t, "x") == nullptr; }},
        {"TIFFGetDescriptor", [=] { return TIFFGetDescriptor(t) == -1; }},
        {"TIFFSetDescriptor", [=] { return TIFFSetDescriptor(t, 3) == -1; }},
        {"TIFFGetClientData", [=] { return TIFFGetClientData(t) == nullptr; }},
        {"TIFFSetClientData", [=] { return TIFFSetClientData(t, buf) == nullptr; }},
        {"TIFFGetAccessMode", [=] { return TIFFGetAccessMode(t) == -1; }},
        {"TIFFSetAccessMode", [=] { return TIFFSetAccessMode(t, 0) == -1; }},
        {"TIFFIsTiled", [=] { return TIFFIsTiled(t) == 0; }},
        {"TIFFCurrentRow", [=] { return TIFFCurrentRow(t) == 0; }},
        {"TIFFCurrentDirIndex", [=] { return TIFFCurrentDirIndex(t) == 0; }},
        {"TIFFCurrentStrip", [=] { return TIFFCurrentStrip(t) == 0; }},
        {"TIFFCurrentTile", [=] { return TIFFCurrentTile(t) == 0; }},
        {"TIFFIsByteSwapped", [=] { return TIFFIsByteSwapped(t) == 0; }},
        {"TIFFIsUpsampled", [=] { return TIFFIsUpsampled(t) == 0; }},
        {"TIFFIsMSBFirst", [=] { return TIFFIsMSBFirst(t) == 0; }},
        {"TIFFIsBigEndianFile", [=] { return TIFFIsBigEndianFile(t) == 0; }},
        {"TIFFGetReadProc", [=] { return TIFFGetReadProc(t) == nullptr; }},
        {"TIFFGetWriteProc", [=] { return TIFFGetWriteProc(t) == nullptr; }},
        {"TIFFGetSeekProc", [=] { return TIFFGetSeekProc(t) == nullptr; }},
        {"TIFFGetCloseProc", [=] { return TIFFGetCloseProc(t) == nullptr; }},
        {"TIFFGetSizeProc", [=] { return TIFFGetSizeProc(t) == nullptr; }},
        {"TIFFGetMapProc", [=] { return TIFFGetMapProc(t) == nullptr; }},
        {"TIFFGetUnmapProc", [=] { return TIFFGetUnmapProc(t) == nullptr; }},
        {"TIFFSetField", [=] { return TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8u) == 0; }},
        {"TIFFGetField",
         [=] {
             // v is a valid output slot, so the null handle is the only bad argument.
             uint32_t v = 0;
             return TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &v) == 0;
         }},
        {"TIFFGetFieldDefaulted",
         [=] {
             uint16_t v = 0;
             return TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &v) == 0;
         }},
        {"TIFFUnsetField", [=] { return TIFFUnsetField(t, TIFFTAG_IMAGEWIDTH) == 0; }},
        {"TIFFSetFieldRational",
         [=] { return TIFFSetFieldRational(t, TIFFTAG_XRESOLUTION, 72, 1) == 0; }},
        {"TIFFGetFieldRational",
         [=] {
             uint32_t n = 0, d = 0;
             return TIFFGetFieldRational(t, TIFFTAG_XRESOLUTION, &n, &d) == 0;
         }},
        {"TIFFDefaultDirectory", [=] { return TIFFDefaultDirectory(t) == 0; }},
        {"TIFFCreateDirectory", [=] { return TIFFCreateDirectory(t) == 0; }},
        {"TIFFFreeDirectory", [=] { return TIFFFreeDirectory(t), true; }},
        {"TIFFNumberOfDirectories", [=] { return TIFFNumberOfDirectories(t) == 0; }},
        {"TIFFCurrentDirOffset", [=] { return TIFFCurrentDirOffset(t) == 0; }},
        {"TIFFLastDirectory", [=] { return TIFFLastDirectory(t) == 0; }},
        {"TIFFUnlinkDirectory", [=] { return TIFFUnlinkDirectory(t, 1) == 0; }},
        {"TIFFFieldWithTag", [=] { return TIFFFieldWithTag(t, TIFFTAG_IMAGEWIDTH) == nullptr; }},
        {"TIFFFieldWithName", [=] { return TIFFFieldWithName(t, "ImageWidth") == nullptr; }},
        {"TIFFMergeFieldInfo", [=] { return TIFFMergeFieldInfo(t, nullptr, 0) == -1; }},
        {"TIFFScanlineSize64", [=] { return TIFFScanlineSize64(t) == 0; }},
        {"TIFFScanlineSize", [=] { return TIFFScanlineSize(t) == 0; }},
        {"TIFFRasterScanlineSize64", [=] { return TIFFRasterScanlineSize64(t) == 0; }},
        {"TIFFRasterScanlineSize", [=] { return TIFFRasterScanlineSize(t) == 0; }},
        {"TIFFVStripSize64", [=] { return TIFFVStripSize64(t, 1) == 0; }},
        {"TIFFVStripSize", [=] { return TIFFVStripSize(t, 1) == 0; }},
        {"TIFFStripSize64", [=] { return TIFFStripSize64(t) == 0; }},
        {"TIFFStripSize", [=] { return TIFFStripSize(t) == 0; }},
        {"TIFFRawStripSize64", [=] { return TIFFRawStripSize64(t, 0) == 0; }},
        {"TIFFRawStripSize", [=] { return TIFFRawStripSize(t, 0) == 0; }},
        {"TIFFNumberOfStrips", [=] { return TIFFNumberOfStrips(t) == 0; }},
        {"TIFFComputeStrip", [=] { return TIFFComputeStrip(t, 0, 0) == 0; }},
        {"TIFFDefaultStripSize", [=] { return TIFFDefaultStripSize(t, 0) == 0; }},
        {"TIFFTileRowSize64", [=] { return TIFFTileRowSize64(t) == 0; }},
        {"TIFFTileRowSize", [=] { return TIFFTileRowSize(t) == 0; }},
        {"TIFFVTileSize64", [=] { return TIFFVTileSize64(t, 1) == 0; }},
        {"TIFFVTileSize", [=] { return TIFFVTileSize(t, 1) == 0; }},
        {"TIFFTileSize64", [=] { return TIFFTileSize64(t) == 0; }},
        {"TIFFTileSize", [=] { return TIFFTileSize(t) == 0; }},
        {"TIFFNumberOfTiles", [=] { return TIFFNumberOfTiles(t) == 0; }},
        {"TIFFComputeTile", [=] { return TIFFComputeTile(t, 0, 0, 0, 0) == 0; }},
        {"TIFFCheckTile", [=] { return TIFFCheckTile(t, 0, 0, 0, 0) == 0; }},
        {"TIFFDefaultTileSize",
         [=] {
             // The outputs start at 7 and 9 and must come back unchanged, the only failure signal
             // a void function gives.
             uint32_t tw = 7, th = 9;
             TIFFDefaultTileSize(t, &tw, &th);
             return tw == 7 && th == 9;
         }},
        {"TIFFWriteScanline", [=] { return TIFFWriteScanline(t, buf, 0, 0) == -1; }},
        {"TIFFWriteEncodedStrip", [=] { return TIFFWriteEncodedStrip(t, 0, buf, 8) == -1; }},
        {"TIFFWriteRawStrip", [=] { return TIFFWriteRawStrip(t, 0, buf, 8) == -1; }},
        {"TIFFWriteEncodedTile", [=] { return TIFFWriteEncodedTile(t, 0, buf, 8) == -1; }},
        {"TIFFWriteRawTile", [=] { return TIFFWriteRawTile(t, 0, buf, 8) == -1; }},
        {"TIFFWriteTile", [=] { return TIFFWriteTile(t, buf, 0, 0, 0, 0) == -1; }},
        {"TIFFWriteBufferSetup", [=] { return TIFFWriteBufferSetup(t, nullptr, -1) == 0; }},
        {"TIFFWriteCheck", [=] { return TIFFWriteCheck(t, 0, "TIFFWriteCheck") == 0; }},
        {"TIFFSetWriteOffset", [=] { return TIFFSetWriteOffset(t, 8), true; }},
        {"TIFFFlushRawData", [=] { return TIFFFlushRawData(t) == 0; }},
        {"TIFFWriteDirectory", [=] { return TIFFWriteDirectory(t) == 0; }},
        {"TIFFCheckpointDirectory", [=] { return TIFFCheckpointDirectory(t) == 0; }},
        {"TIFFWriteCustomDirectory", [=] { return TIFFWriteCustomDirectory(t, nullptr) == 0; }},
        {"TIFFRewriteDirectory", [=] { return TIFFRewriteDirectory(t) == 0; }},
        {"TIFFResetField",
         [=] { return TIFFResetField(t, TIFFTAG_ARTIST, TIFF_ASCII, 1, buf) == 0; }},
    };
}

// A fresh ReportCapture per case ties each error to its own call. Exactly one error, "<module>:
// Null handle", must appear.
TEST(NullArguments, NullHandleIsRefusedByEveryEntryPoint) {
    for (const Case& c : NullHandleCases()) {
        SCOPED_TRACE(c.module);
        ReportCapture log;
        // A false here means the entry point returned something other than its failure value, for
        // example a nonzero size or a non-null pointer.
        EXPECT_TRUE(c.call());
        EXPECT_EQ(log.Errors(), std::vector<std::string>{std::string(c.module) + ": Null handle"});
    }
}

TEST(NullArguments, NullBufferIsRefused) {
    // A real write handle, so each case below fails only on its null buffer, not on its handle.
    MemWriter w;
    TIFFHandle* const t = w.tif;
    ASSERT_NE(t, nullptr);
    // Width 8, length 2 and 8 bits give rows of 8 bytes. These values are used again by the writes
    // at the end.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8u);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2u);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    uint32_t tw = 0;
    // Several entry points also appear in the null-handle list. Here the handle is valid, so the
    // expected text changes to "Null buffer".
    const std::vector<Case> cases = {
        {"TIFFWriteScanline", [=] { return TIFFWriteScanline(t, nullptr, 0, 0) == -1; }},
        {"TIFFWriteEncodedStrip", [=] { return TIFFWriteEncodedStrip(t, 0, nullptr, 8) == -1; }},
        {"TIFFWriteRawStrip", [=] { return TIFFWriteRawStrip(t, 0, nullptr, 8) == -1; }},
        {"TIFFWriteEncodedTile", [=] { return TIFFWriteEncodedTile(t, 0, nullptr, 8) == -1; }},
        {"TIFFWriteRawTile", [=] { return TIFFWriteRawTile(t, 0, nullptr, 8) == -1; }},
        {"TIFFWriteTile", [=] { return TIFFWriteTile(t, nullptr, 0, 0, 0, 0) == -1; }},
        {"TIFFSetFileName", [=] { return TIFFSetFileName(t, nullptr) == nullptr; }},
        {"TIFFFieldWithName", [=] { return TIFFFieldWithName(t, nullptr) == nullptr; }},
        {"TIFFMergeFieldInfo", [=] { return TIFFMergeFieldInfo(t, nullptr, 1) == -1; }},
        {"TIFFGetFieldRational",
         [=] {
             // d is a valid slot, so only the null numerator pointer is refused.
             uint32_t d = 0;
             return TIFFGetFieldRational(t, TIFFTAG_XRESOLUTION, nullptr, &d) == 0;
         }},
        {"TIFFDefaultTileSize",
         [=, &tw] {
             TIFFDefaultTileSize(t, &tw, nullptr);
             return tw == 0;
         }},
        {"TIFFOpen", [] { return TIFFOpen(nullptr, "w") == nullptr; }},
        {"TIFFRegisterCODEC", [] { return TIFFRegisterCODEC(40000, nullptr, nullptr) == nullptr; }},
        {"TIFFUnRegisterCODEC", [] { return TIFFUnRegisterCODEC(nullptr), true; }},
        {"TIFFSwabShort", [] { return TIFFSwabShort(nullptr), true; }},
        {"TIFFSwabLong", [] { return TIFFSwabLong(nullptr), true; }},
        {"TIFFSwabLong8", [] { return TIFFSwabLong8(nullptr), true; }},
        {"TIFFSwabFloat", [] { return TIFFSwabFloat(nullptr), true; }},
        {"TIFFSwabDouble", [] { return TIFFSwabDouble(nullptr), true; }},
        {"TIFFSwabArrayOfShort", [] { return TIFFSwabArrayOfShort(nullptr, 2), true; }},
        {"TIFFSwabArrayOfTriples", [] { return TIFFSwabArrayOfTriples(nullptr, 2), true; }},
        {"TIFFSwabArrayOfLong", [] { return TIFFSwabArrayOfLong(nullptr, 2), true; }},
        {"TIFFSwabArrayOfLong8", [] { return TIFFSwabArrayOfLong8(nullptr, 2), true; }},
        {"TIFFSwabArrayOfFloat", [] { return TIFFSwabArrayOfFloat(nullptr, 2), true; }},
        {"TIFFSwabArrayOfDouble", [] { return TIFFSwabArrayOfDouble(nullptr, 2), true; }},
        {"TIFFReverseBits", [] { return TIFFReverseBits(nullptr, 2), true; }},
        {"_TIFFFillBytes", [] { return _TIFFFillBytes(nullptr, 0, 2), true; }},
        {"_TIFFCopyBytes", [] { return _TIFFCopyBytes(nullptr, "ab", 2), true; }},
        {"_TIFFCompareBytes", [] { return _TIFFCompareBytes("ab", nullptr, 2) != 0; }},
    };
    // Each case again gets its own capture, so one error per entry point is expected.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        ReportCapture log;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(log.Errors(), std::vector<std::string>{std::string(c.module) + ": Null buffer"});
    }
    // Nothing was written by any of them: the page still takes its rows.
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    std::vector<uint8_t> row(8, 1);
    ReportCapture log;
    // Row 0 is still taken and row 1 follows it, with no errors. The refused scanline and strip
    // writes left the row position where it was.
    EXPECT_EQ(TIFFWriteScanline(t, row.data(), 0, 0), 1);
    EXPECT_EQ(TIFFWriteScanline(t, row.data(), 1, 0), 1);
    EXPECT_TRUE(log.Errors().empty()) << testing::PrintToString(log.Errors());
}

// A count of 0 with a null pointer is nothing to do, and not refused.
TEST(NullArguments, EmptyRangesNeedNoBuffer) {
    // Every call here passes a count of 0 with null pointers, and none of them may report an
    // error.
    ReportCapture log;
    TIFFSwabArrayOfShort(nullptr, 0);
    TIFFReverseBits(nullptr, 0);
    _TIFFFillBytes(nullptr, 0, 0);
    _TIFFCopyBytes(nullptr, nullptr, 0);
    // Two empty ranges compare equal, so 0 is the result rather than the nonzero failure value
    // seen above.
    EXPECT_EQ(_TIFFCompareBytes(nullptr, nullptr, 0), 0);
    EXPECT_TRUE(log.Errors().empty()) << testing::PrintToString(log.Errors());
}

} // namespace
