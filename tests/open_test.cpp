// Opening handles: the mode string, the header written for new files, the
// header read and checked for existing ones, client procedures and mapping,
// and the descriptor backend (opening by name, seeking, sizes).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "mem_file.h"
#include "report_capture.h"
#include "tif_internal.h"

namespace {

using testsupport::MemFile;
using testsupport::MemOpen;
using testsupport::ReportCapture;
using Bytes = std::vector<uint8_t>;

// _TIFFParseOpenMode turns the leading mode letter into open(2) access flags, and the letters
// after it ("b", "8" in "rb8" and "wb8") leave those flags alone. "w" adds O_CREAT and O_TRUNC.
// "a" adds only O_CREAT, so an existing file keeps its bytes.
TEST(OpenMode, AccessFlagsAndBadMode) {
    struct Case {
        const char* mode;
        int flags;
    };
    const Case cases[] = {
        {"r", O_RDONLY},
        {"r+", O_RDWR},
        {"rb8", O_RDONLY},
        {"w", O_RDWR | O_CREAT | O_TRUNC},
        {"wb8", O_RDWR | O_CREAT | O_TRUNC},
        {"a", O_RDWR | O_CREAT},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so a valid mode is shown to report nothing at all rather
        // than merely nothing new.
        ReportCapture cap;
        EXPECT_EQ(_TIFFParseOpenMode(c.mode, "M"), c.flags) << c.mode;
        EXPECT_TRUE(cap.reports().empty());
    }
    // An unknown letter, an empty string, "+" before the letter, and an uppercase "W" are all
    // refused. So the first character must be one of the lowercase access letters.
    for (const char* bad : {"x", "", "+r", "W"}) {
        ReportCapture cap;
        EXPECT_EQ(_TIFFParseOpenMode(bad, "Caller"), -1) << bad;
        EXPECT_EQ(cap.Errors(),
                  std::vector<std::string>{"Caller: \"" + std::string(bad) + "\": Bad mode"});
        // The parser has no client handle to pass along, so the report carries a null client.
        EXPECT_EQ(cap.reports()[0].client, nullptr);
    }
}

// TIFFClientOpen checks the mode before it calls any client procedure. The refused open leaves no
// trace in the client: no write, no seek, no bytes. The report is prefixed with TIFFClientOpen as
// its module.
TEST(OpenMode, BadModeOpensNothing) {
    MemFile f;
    ReportCapture cap;
    EXPECT_EQ(MemOpen(&f, "x"), nullptr);
    EXPECT_EQ(cap.Errors(), std::vector<std::string>{"TIFFClientOpen: \"x\": Bad mode"});
    EXPECT_EQ(f.writes, 0);
    EXPECT_EQ(f.seeks, 0);
    EXPECT_TRUE(f.bytes.empty());
}

// A new file's header depends on the mode. "b" selects the swapped (big-endian) byte order, and
// "8" selects the 16-byte BigTIFF form. In that form bytes 4–5 hold the offset size 8, and the
// rest is zeros, meaning no first directory yet.
TEST(OpenWrite, HeaderBytesByMode) {
    struct Case {
        const char* mode;
        Bytes header;
        bool swab, bigtiff;
    };
    const Case cases[] = {
        {"w", {0x49, 0x49, 0x2A, 0x00, 0, 0, 0, 0}, false, false},
        {"wb", {0x4D, 0x4D, 0x00, 0x2A, 0, 0, 0, 0}, true, false},
        {"w8", {0x49, 0x49, 0x2B, 0x00, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, true},
        {"wb8", {0x4D, 0x4D, 0x00, 0x2B, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, true},
        // Later letters override earlier ones.
        {"wbl", {0x49, 0x49, 0x2A, 0x00, 0, 0, 0, 0}, false, false},
        {"wlb", {0x4D, 0x4D, 0x00, 0x2A, 0, 0, 0, 0}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        MemFile f;
        // Only the first header.size() bytes are compared, so the trailing 0xEE filler shows what
        // the open left beyond the header without the test depending on it.
        f.bytes = Bytes(40, 0xEE); // truncation is the client's business
        TIFFHandle* tif = MemOpen(&f, c.mode);
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.begin() + c.header.size()), c.header);
        // The open writes the header and nothing else: 8 bytes for classic, 16 for BigTIFF.
        EXPECT_EQ(f.written, static_cast<int64_t>(c.header.size()));
        EXPECT_EQ(TIFFIsByteSwapped(tif), c.swab ? 1 : 0);
        EXPECT_EQ(TIFFIsBigEndianFile(tif), c.swab ? 1 : 0);
        EXPECT_EQ((tif->tif_flags & TIFF_BIGTIFF) != 0, c.bigtiff);
        EXPECT_EQ(tif->tif_headersize, c.header.size());
        // A new handle: no current directory in the file, none counted yet.
        EXPECT_EQ(TIFFGetAccessMode(tif), O_RDWR);
        // All-ones values mark "none": 0xFFFF for the directory index, and 0xFFFFFFFF for row and
        // strip.
        EXPECT_EQ(TIFFCurrentDirIndex(tif), 0xFFFF);
        EXPECT_EQ(TIFFCurrentRow(tif), 0xFFFFFFFFu);
        EXPECT_EQ(TIFFCurrentStrip(tif), 0xFFFFFFFFu);
        EXPECT_EQ(tif->tif_diroffset, 0u);
        EXPECT_STREQ(TIFFGetFileName(tif), "mem.tif");
        EXPECT_EQ(TIFFGetClientData(tif), static_cast<thandle_t>(&f));
        // Releasing the handle does not run the close procedure; the client's file stays open and
        // the caller owns it.
        TIFFReleaseHandle(tif);
        EXPECT_FALSE(f.closed);
    }
}

// With the client set to fail writes, the header write fails and the open returns null. The report
// names the file and carries the client handle, unlike the bad-mode report.
TEST(OpenWrite, HeaderWriteFailureFailsTheOpen) {
    MemFile f;
    f.fail_writes_after = 4;
    ReportCapture cap;
    EXPECT_EQ(MemOpen(&f, "w", "bad.tif"), nullptr);
    EXPECT_EQ(cap.Errors(), std::vector<std::string>{"bad.tif: Error writing TIFF header"});
    EXPECT_EQ(cap.reports()[0].client, static_cast<thandle_t>(&f));
    EXPECT_FALSE(f.closed); // a failed open leaves the client's file alone
}

// Mode letters toggle handle flags. "m"/"M" turn mapping off/on, "c"/"C" turn strip chopping
// off/on, and "L"/"B"/"H" pick the fill order, with the last letter winning (as in "rLBh", which
// ends at MSB2LSB). "h" makes the open stop after the header.
TEST(OpenFlags, DefaultsAndModeLetters) {
    // A valid little-endian classic header; 'h' stops after it.
    const Bytes header = {0x49, 0x49, 0x2A, 0x00, 0x10, 0, 0, 0};
    // These two bits are what a plain read-only open asks for when no letter turns them off.
    const uint32_t chopmap = TIFF_MAPPED | TIFF_STRIPCHOP;
    struct Case {
        const char* mode;
        uint32_t expect; // among MAPPED, STRIPCHOP, HEADERONLY, FILLORDER
    };
    const Case cases[] = {
        {"rh", chopmap | TIFF_HEADERONLY | FILLORDER_MSB2LSB},
        {"rmch", TIFF_HEADERONLY | FILLORDER_MSB2LSB},
        {"rLh", chopmap | TIFF_HEADERONLY | FILLORDER_LSB2MSB},
        {"rHh", chopmap | TIFF_HEADERONLY | FILLORDER_LSB2MSB},
        {"rLBh", chopmap | TIFF_HEADERONLY | FILLORDER_MSB2LSB},
        // r+ gets strip chopping only; M, m, C and c apply to read-only opens.
        {"r+h", TIFF_STRIPCHOP | TIFF_HEADERONLY | FILLORDER_MSB2LSB},
        {"r+cMh", TIFF_STRIPCHOP | TIFF_HEADERONLY | FILLORDER_MSB2LSB},
        {"a", FILLORDER_MSB2LSB},
        {"aL", FILLORDER_LSB2MSB},
    };
    // Only these bits are compared, so other flags such as byte order or BigTIFF cannot disturb
    // the cases.
    const uint32_t mask = chopmap | TIFF_HEADERONLY | TIFF_FILLORDER;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        MemFile f;
        f.bytes = header;
        TIFFHandle* tif = MemOpen(&f, c.mode);
        ASSERT_NE(tif, nullptr);
        // The default map procedure declines, which clears TIFF_MAPPED; check
        // the remaining bits and the map request separately below.
        EXPECT_EQ(tif->tif_flags & mask & ~TIFF_MAPPED, c.expect & ~TIFF_MAPPED);
        // TIFFIsMSBFirst reports the fill-order bits, so it must be 1 exactly when the expected
        // fill order is MSB2LSB.
        EXPECT_EQ(TIFFIsMSBFirst(tif), (c.expect & TIFF_FILLORDER) == FILLORDER_MSB2LSB ? 1 : 0);
        TIFFReleaseHandle(tif);
    }
}

// On an existing file the header alone fixes the byte order, the form and the first directory
// offset. For "II BigTIFF", bytes 8–15 read little-endian give 0x0100000000000010. "MM BigTIFF"
// stores the same value with its bytes reversed, so the two decode to the same offset.
TEST(OpenRead, HeaderOnlyReadsTheFirstDirectoryOffset) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool swab, bigtiff;
        uint64_t first;
    };
    const Case cases[] = {
        {"II classic", {0x49, 0x49, 0x2A, 0x00, 0x10, 0x00, 0x00, 0x00}, false, false, 0x10},
        {"MM classic", {0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x01, 0x02}, true, false, 0x102},
        {"EP counts as little-endian", {0x45, 0x50, 0x2A, 0x00, 0x08, 0, 0, 0}, false, false, 8},
        {"II BigTIFF",
         {0x49, 0x49, 0x2B, 0x00, 0x08, 0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x01},
         false,
         true,
         UINT64_C(0x0100000000000010)},
        {"MM BigTIFF",
         {0x4D, 0x4D, 0x00, 0x2B, 0x00, 0x08, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x10},
         true,
         true,
         UINT64_C(0x0100000000000010)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemFile f;
        f.bytes = c.bytes;
        // The b and 8 letters do not apply to an existing file read-only.
        TIFFHandle* tif = MemOpen(&f, "rb8h");
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(TIFFIsByteSwapped(tif), c.swab ? 1 : 0);
        EXPECT_EQ(TIFFIsBigEndianFile(tif), c.swab ? 1 : 0);
        EXPECT_EQ((tif->tif_flags & TIFF_BIGTIFF) != 0, c.bigtiff);
        // The header size follows the file's form, not the mode letters: 16 for BigTIFF, 8 for
        // classic.
        EXPECT_EQ(tif->tif_headersize, c.bigtiff ? 16 : 8);
        EXPECT_EQ(tif->tif_nextdiroffset, c.first);
        EXPECT_EQ(TIFFGetAccessMode(tif), O_RDONLY);
        // Checked both before and after release, so neither parsing nor releasing writes to a
        // read-only file.
        EXPECT_EQ(f.writes, 0);
        TIFFReleaseHandle(tif);
        EXPECT_EQ(f.writes, 0); // releasing a read-only handle writes nothing
    }
}

// Each refusal reports one error prefixed with the file name, carries the client handle, and
// leaves the bytes as they were. Worked magic: 0x58, 0x59 read little-endian give 0x5958 = 22872.
// In the "ah" case, 0x4D, 0x49 give 0x494d = 18765.
TEST(OpenRead, RefusedHeadersReportWithNameAndClientHandle) {
    struct Case {
        const char* mode;
        Bytes bytes;
        const char* message;
    };
    const Case cases[] = {
        {"r", {0x49, 0x49, 0x2A, 0x00, 0x08}, "Cannot read TIFF header"},
        {"r", {}, "Cannot read TIFF header"},
        {"rh",
         {0x58, 0x59, 0x2A, 0x00, 0, 0, 0, 0},
         "Not a TIFF or MDI file, bad magic number 22872 (0x5958)"},
        {"ah",
         {0x4D, 0x49, 0x2A, 0x00, 0, 0, 0, 0},
         "Not a TIFF or MDI file, bad magic number 18765 (0x494d)"},
        // The version as read in the file's byte order, here big-endian.
        {"rh",
         {0x4D, 0x4D, 0x2A, 0x00, 0, 0, 0, 0},
         "Not a TIFF file, bad version number 10752 (0x2a00)"},
        {"r+h",
         {0x49, 0x49, 0x2C, 0x00, 0, 0, 0, 0},
         "Not a TIFF file, bad version number 44 (0x2c)"},
        {"rh",
         {0x49, 0x49, 0x2B, 0x00, 0x08, 0x00, 0x00, 0x00, 0, 0, 0},
         "Cannot read TIFF header"},
        {"rh",
         {0x49, 0x49, 0x2B, 0x00, 0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
         "Not a TIFF file, bad BigTIFF offsetsize 4 (0x4)"},
        {"rh",
         {0x4D, 0x4D, 0x00, 0x2B, 0x00, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
         "Not a TIFF file, bad BigTIFF unused 1 (0x1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        MemFile f;
        f.bytes = c.bytes;
        const Bytes before = f.bytes;
        ReportCapture cap;
        // A read-only open of a 5-byte or empty file fails here, whereas the update test below
        // shows "a" and "r+" write a fresh header over a short file. Update opens are refused only
        // when a full header is present but wrong.
        EXPECT_EQ(MemOpen(&f, c.mode, "in.tif"), nullptr);
        EXPECT_EQ(cap.Errors(), std::vector<std::string>{std::string("in.tif: ") + c.message});
        EXPECT_EQ(cap.reports()[0].client, static_cast<thandle_t>(&f));
        EXPECT_EQ(f.bytes, before); // nothing written by the failed open
        EXPECT_FALSE(f.closed);
    }
}

// For writable opens, a file too short for a header gets a new one written from the mode letters.
// A file that already has a header keeps it: "ab" on a little-endian file stays little-endian,
// "a8" stays classic, and "al" on a big-endian file stays swapped.
TEST(OpenUpdate, ShortFilesGetANewHeaderExistingOnesKeepTheirs) {
    const Bytes classic_le = {0x49, 0x49, 0x2A, 0x00, 0, 0, 0, 0};
    struct Case {
        const char* mode;
        Bytes before;
        Bytes after;
        bool swab;
    };
    const Case cases[] = {
        {"a", {}, classic_le, false},
        {"a", {1, 2, 3, 4, 5}, classic_le, false},
        {"r+", {1, 2, 3, 4, 5}, classic_le, false},
        {"ab", {}, {0x4D, 0x4D, 0x00, 0x2A, 0, 0, 0, 0}, true},
        // An existing file's own header decides byte order and form.
        {"ab",
         {0x49, 0x49, 0x2A, 0x00, 0x08, 0, 0, 0},
         {0x49, 0x49, 0x2A, 0x00, 0x08, 0, 0, 0},
         false},
        {"a8",
         {0x49, 0x49, 0x2A, 0x00, 0x08, 0, 0, 0},
         {0x49, 0x49, 0x2A, 0x00, 0x08, 0, 0, 0},
         false},
        {"al", {0x4D, 0x4D, 0x00, 0x2A, 0, 0, 0, 8}, {0x4D, 0x4D, 0x00, 0x2A, 0, 0, 0, 8}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " on " << c.before.size() << " bytes");
        MemFile f;
        f.bytes = c.before;
        TIFFHandle* tif = MemOpen(&f, c.mode);
        ASSERT_NE(tif, nullptr);
        // The 5-byte input becomes exactly the 8-byte classic header. The old bytes are
        // overwritten and no longer than the header, so nothing of them remains.
        EXPECT_EQ(f.bytes, c.after);
        EXPECT_EQ(TIFFIsByteSwapped(tif), c.swab ? 1 : 0);
        // No case produces BigTIFF, since "8" never meets a short file here and an existing
        // classic header wins over it.
        EXPECT_EQ(tif->tif_flags & TIFF_BIGTIFF, 0u);
        TIFFReleaseHandle(tif);
    }
}

// Three bad starts. In the first, the first-directory offset is 0. In the second, offset 8 points
// at a count of 0. In the third, a count of 2 at offset 8 leaves only 2 bytes of a 12-byte file
// for its entries.
TEST(OpenRead, AFileWithoutUsableFirstDirectoryIsRefusedWithAMessage) {
    // A header whose first directory is missing, empty or cut short: the open
    // fails with a message and writes nothing, "r+" included.
    struct Case {
        Bytes bytes;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {{0x49, 0x49, 0x2A, 0x00, 0, 0, 0, 0},
         {"dir.tif: Cannot read the first directory: the file holds none (first directory "
          "offset 0)"}},
        {{0x49, 0x49, 0x2A, 0x00, 0x08, 0, 0, 0, 0, 0},
         {"TIFFFetchDirectory: Sanity check on directory count failed, zero tag directories not "
          "supported",
          "TIFFReadDirectory: Failed to read directory at offset 8"}},
        {{0x49, 0x49, 0x2A, 0x00, 0x08, 0, 0, 0, 2, 0, 0, 1},
         {"TIFFFetchDirectory: Sanity check on directory count failed, this is probably not a "
          "valid IFD offset",
          "TIFFReadDirectory: Failed to read directory at offset 8"}},
    };
    for (const auto& c : cases) {
        // Both modes are checked, so the directory check in "r+" runs before anything is written.
        for (const char* mode : {"r", "r+"}) {
            SCOPED_TRACE(mode);
            MemFile f;
            f.bytes = c.bytes;
            ReportCapture cap;
            EXPECT_EQ(MemOpen(&f, mode, "dir.tif"), nullptr);
            EXPECT_EQ(cap.Errors(), c.errors);
            EXPECT_EQ(f.writes, 0);
            EXPECT_EQ(f.bytes, c.bytes);
            EXPECT_FALSE(f.closed);
        }
    }
}

// The map and unmap procedures may be null and are then replaced by _TIFFNoMap and _TIFFNoUnmap.
// The five other procedures are required.
TEST(OpenClientProcs, NullMapAcceptedNullOthersRefused) {
    using namespace testsupport;
    MemFile f;
    TIFFHandle* tif = TIFFClientOpen("m.tif", "w", &f, MemRead, MemWrite, MemSeek, MemClose,
                                     MemSize, nullptr, nullptr);
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFGetMapProc(tif), &_TIFFNoMap);
    EXPECT_EQ(TIFFGetUnmapProc(tif), &_TIFFNoUnmap);
    EXPECT_EQ(TIFFGetReadProc(tif), &MemRead);
    EXPECT_EQ(TIFFGetWriteProc(tif), &MemWrite);
    EXPECT_EQ(TIFFGetSeekProc(tif), &MemSeek);
    EXPECT_EQ(TIFFGetCloseProc(tif), &MemClose);
    EXPECT_EQ(TIFFGetSizeProc(tif), &MemSize);
    TIFFReleaseHandle(tif);

    // The loop index picks which required procedure is passed as null: read, write, seek, close or
    // size, in that order.
    for (int missing = 0; missing < 5; missing++) {
        SCOPED_TRACE(missing);
        MemFile g;
        ReportCapture cap;
        // The refused record is freed (the leak checker would see it).
        EXPECT_EQ(TIFFClientOpen("m.tif", "w", &g, missing == 0 ? nullptr : MemRead,
                                 missing == 1 ? nullptr : MemWrite,
                                 missing == 2 ? nullptr : MemSeek,
                                 missing == 3 ? nullptr : MemClose,
                                 missing == 4 ? nullptr : MemSize, nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(cap.Errors(),
                  std::vector<std::string>{
                      "TIFFClientOpen: One of the client procedures is NULL pointer."});
        // The report carries the client handle even though no handle record survives, and the
        // client is left untouched.
        EXPECT_EQ(cap.reports()[0].client, static_cast<thandle_t>(&g));
        EXPECT_TRUE(g.bytes.empty());
    }
}

// A client that maps: records calls, reports a chosen size.
struct MapClient {
    MemFile file;
    // The size the map procedure reports, set separately from the byte count, so a case can claim
    // a mapping far larger than the data.
    uint64_t size = 0;
    int maps = 0, unmaps = 0;
    void* unmapped_base = nullptr;
};
// The map procedures receive only the MemFile handle, so they reach their counters through this
// global. Each case sets it before opening and clears it after releasing.
MapClient* g_map = nullptr;
// Always succeeds, handing out the file's buffer as the base and the chosen size as the length.
int CountingMap(thandle_t, void** base, uint64_t* size) {
    g_map->maps++;
    *base = g_map->file.bytes.data();
    *size = g_map->size;
    return 1;
}
void CountingUnmap(thandle_t, void* base, uint64_t) {
    g_map->unmaps++;
    g_map->unmapped_base = base;
}

// A read-only open maps by default. "m" stops it, and a later "M" restores it. "r+" never calls
// the map procedure. A reported size of 2^63 is declined: the map is made, unmapped at once during
// the open, and TIFF_MAPPED is cleared.
TEST(OpenRead, MappingIsRequestedAndOversizedMappingsDeclined) {
    using namespace testsupport;
    struct Case {
        const char* mode;
        uint64_t size;
        bool mapped;
        int maps, unmaps_at_open;
    };
    const Case cases[] = {
        {"rh", 8, true, 1, 0},
        {"rmh", 8, false, 0, 0},
        {"rmMh", 8, true, 1, 0},
        {"r+h", 8, false, 0, 0}, // only read-only opens map
        {"rh", UINT64_C(1) << 63, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " size " << c.size);
        MapClient mc;
        g_map = &mc;
        mc.file.bytes = {0x49, 0x49, 0x2A, 0x00, 0x08, 0, 0, 0};
        mc.size = c.size;
        TIFFHandle* tif = TIFFClientOpen("map.tif", c.mode, &mc.file, MemRead, MemWrite, MemSeek,
                                         MemClose, MemSize, CountingMap, CountingUnmap);
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(mc.maps, c.maps);
        EXPECT_EQ(mc.unmaps, c.unmaps_at_open);
        EXPECT_EQ((tif->tif_flags & TIFF_MAPPED) != 0, c.mapped);
        if (c.mapped) {
            EXPECT_EQ(tif->tif_mapbase, mc.file.bytes.data());
            EXPECT_EQ(tif->tif_size, static_cast<tmsize_t>(c.size));
        }
        TIFFReleaseHandle(tif);
        // Release unmaps exactly once more, and only when the mapping was kept.
        EXPECT_EQ(mc.unmaps, c.unmaps_at_open + (c.mapped ? 1 : 0));
        g_map = nullptr;
    }
}

TEST(Accessors, SettersReturnThePreviousValue) {
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w", "acc.tif");
    ASSERT_NE(tif, nullptr);
    const char* own = TIFFGetFileName(tif);
    const char other[] = "other.tif";
    // Each setter returns the value it replaces, so a caller can restore it. The original name is
    // set back before the release.
    EXPECT_EQ(TIFFSetFileName(tif, other), own);
    EXPECT_EQ(TIFFGetFileName(tif), other); // the reference, not a copy
    EXPECT_EQ(TIFFSetFileName(tif, own), other);
    // A client-procedure open leaves the descriptor at 0, which is what the first set returns.
    EXPECT_EQ(TIFFSetDescriptor(tif, 42), 0);
    EXPECT_EQ(TIFFGetDescriptor(tif), 42);
    EXPECT_EQ(TIFFSetAccessMode(tif, O_RDONLY), O_RDWR);
    EXPECT_EQ(TIFFSetAccessMode(tif, O_RDWR), O_RDONLY);
    int other_client = 0;
    EXPECT_EQ(TIFFSetClientData(tif, &other_client), static_cast<thandle_t>(&f));
    EXPECT_EQ(TIFFSetClientData(tif, &f), static_cast<thandle_t>(&other_client));
    EXPECT_EQ(TIFFIsTiled(tif), 0);
    EXPECT_EQ(TIFFIsUpsampled(tif), 0);
    // The tile and upsample queries read these flag bits directly. The bits are cleared again so
    // the handle is released in the state it was opened in.
    tif->tif_flags |= TIFF_ISTILED | TIFF_UPSAMPLED;
    EXPECT_EQ(TIFFIsTiled(tif), 1);
    EXPECT_EQ(TIFFIsUpsampled(tif), 1);
    tif->tif_flags &= ~(TIFF_ISTILED | TIFF_UPSAMPLED);
    TIFFReleaseHandle(tif);
}

// ------------------------------------------------------------ descriptors

class TempDir : public testing::Test {
protected:
    std::string Path(const char* name) const { return dir_.file(name); }

    // Counts entries under /proc/self/fd. The directory iterator's own descriptor is counted on
    // every call alike, so differences between two counts stay meaningful.
    static int OpenDescriptors() {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)e;
            n++;
        }
        return n;
    }
    // Path places each test file inside this scratch directory.
    testsupport::ScratchDir dir_{"tessera_open"};
};

using DescriptorOpen = TempDir;

// TIFFOpen with "w" opens a real descriptor above the three standard ones and passes it to the
// procedures as the client data. Closing leaves the 8-byte header on disk.
TEST_F(DescriptorOpen, WriteCreatesHeaderFile) {
    const std::string path = Path("new.tif");
    TIFFHandle* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    EXPECT_GT(TIFFGetDescriptor(tif), 2);
    EXPECT_EQ(reinterpret_cast<intptr_t>(TIFFGetClientData(tif)), TIFFGetDescriptor(tif));
    TIFFCloseFile(tif);
    EXPECT_EQ(std::filesystem::file_size(path), 8u);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    // umask(0) reads the current mask, and the second call restores it. The file is expected to be
    // created with 0666 less that mask.
    const mode_t um = umask(0);
    umask(um);
    EXPECT_EQ(sb.st_mode & 0777, 0666 & ~um);
}

// Three failing opens must leave the count of open descriptors unchanged: a nonexistent directory,
// a bad mode, and a file with a bad header.
TEST_F(DescriptorOpen, FailuresReportAndLeaveNoDescriptorOpen) {
    const int before = OpenDescriptors();
    {
        ReportCapture cap;
        const std::string missing = Path("no/such/dir/out.tif");
        EXPECT_EQ(TIFFOpen(missing.c_str(), "w"), nullptr);
        // The system's reason comes with it.
        EXPECT_EQ(cap.Errors(),
                  std::vector<std::string>{"TIFFOpen: " + missing +
                                           ": Cannot open: No such file or directory"});
    }
    {
        ReportCapture cap;
        const std::string q = Path("q.tif");
        // The mode is checked before any open call, so no file "q.tif" is created.
        EXPECT_EQ(TIFFOpen(q.c_str(), "q"), nullptr);
        EXPECT_EQ(cap.Errors(), std::vector<std::string>{"TIFFOpen: \"q\": Bad mode"});
        EXPECT_FALSE(std::filesystem::exists(q));
    }
    {
        // A refused header: the descriptor TIFFOpen opened is closed again.
        const std::string txt = Path("in.txt");
        FILE* fp = std::fopen(txt.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        std::fputs("hello, world", fp);
        std::fclose(fp);
        ReportCapture cap;
        EXPECT_EQ(TIFFOpen(txt.c_str(), "r"), nullptr);
        // Only a prefix of the message is matched, since the magic number comes from the text
        // file's first two bytes.
        EXPECT_TRUE(cap.HasError(txt + ": Not a TIFF or MDI file, bad magic number"));
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// TIFFOpenDescriptor leaves the caller's descriptor open when the open fails. After a successful
// open, closing the handle closes the descriptor.
TEST_F(DescriptorOpen, OpenDescriptorKeepsTheDescriptorOnFailure) {
    const std::string path = Path("short.tif");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    // Rewound because the write left the position at 3, and the header is read from the current
    // position.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    {
        ReportCapture cap;
        EXPECT_EQ(TIFFOpenDescriptor(fd, "short.tif", "r"), nullptr);
        EXPECT_EQ(cap.Errors(), std::vector<std::string>{"short.tif: Cannot read TIFF header"});
    }
    // Still open, still ours.
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 3);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    // "r+" on the same 3-byte file succeeds by writing a fresh 8-byte header, which is why the
    // size becomes 8.
    TIFFHandle* tif = TIFFOpenDescriptor(fd, "short.tif", "r+");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFGetDescriptor(tif), fd);
    TIFFCloseFile(tif); // closes fd through the close procedure
    errno = 0;
    // F_GETFD failing with EBADF shows the descriptor number is no longer open.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(std::filesystem::file_size(path), 8u);
}

using DescriptorProcs = TempDir;

// The descriptor procedures take a thandle_t that holds the descriptor number itself.
TEST_F(DescriptorProcs, SeekBeyondTwoGiBAndRefusedOffsets) {
    const std::string path = Path("sparse.bin");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    auto h = reinterpret_cast<thandle_t>(static_cast<intptr_t>(fd));
    const uint64_t far = UINT64_C(3) << 30; // 3 GiB, past any 32-bit offset
    EXPECT_EQ(_TIFFFdSeek(h, far, SEEK_SET), far);
    uint8_t byte = 0x5A;
    EXPECT_EQ(_TIFFFdWrite(h, &byte, 1), 1);
    // One byte written at 3 GiB makes the size far + 1 = 3221225473.
    EXPECT_EQ(_TIFFFdSize(h), far + 1);
    EXPECT_EQ(_TIFFFdSeek(h, UINT64_C(1) << 31, SEEK_SET), UINT64_C(1) << 31);

    // Relative seeks read the offset as signed.
    EXPECT_EQ(_TIFFFdSeek(h, static_cast<uint64_t>(-16), SEEK_CUR), (UINT64_C(1) << 31) - 16);
    // -1 from the end lands on far, the last byte, which reads back as the 0x5A written there.
    EXPECT_EQ(_TIFFFdSeek(h, static_cast<uint64_t>(-1), SEEK_END), far);
    uint8_t back = 0;
    EXPECT_EQ(_TIFFFdRead(h, &back, 1), 1);
    EXPECT_EQ(back, 0x5A);

    // An absolute offset of 2^63 or more is no position: all ones, EINVAL,
    // and the position stays where it was.
    const uint64_t here = _TIFFFdSeek(h, 100, SEEK_SET);
    ASSERT_EQ(here, 100u);
    for (uint64_t bad : {UINT64_C(1) << 63, UINT64_MAX}) {
        errno = 0;
        EXPECT_EQ(_TIFFFdSeek(h, bad, SEEK_SET), UINT64_MAX);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 100);
    }
    // Before the start through a relative seek: lseek refuses, position kept.
    EXPECT_EQ(_TIFFFdSeek(h, static_cast<uint64_t>(-1000), SEEK_CUR), UINT64_MAX);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 100);

    // The descriptor backend's map procedure declines, returning 0 without touching its arguments,
    // so nulls are accepted.
    EXPECT_EQ(_TIFFFdMap(h, nullptr, nullptr), 0);
    EXPECT_EQ(_TIFFFdClose(h), 0);
    // Failures come back as the system calls give them.
    EXPECT_EQ(_TIFFFdSize(h), 0u);
    EXPECT_EQ(_TIFFFdRead(h, &back, 1), -1);
    EXPECT_EQ(_TIFFFdWrite(h, &back, 1), -1);
    EXPECT_EQ(_TIFFFdSeek(h, 0, SEEK_SET), UINT64_MAX);
    // A second close fails because the descriptor was already closed.
    EXPECT_EQ(_TIFFFdClose(h), -1);
}

} // namespace
