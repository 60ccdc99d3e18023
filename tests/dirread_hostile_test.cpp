// Hostile directories: small files built here that claim more than they
// hold, loop, repeat or disorder their tags, or use types the format does
// not have.  Each is opened and walked; each has its expected messages and
// result, and the whole table must cost little memory whatever the files
// claim.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "tif_internal.h"
#include "tiff_builder.h"

using namespace testsupport;

namespace {

// Expected result of one case, filled in by the case's make function. The defaults describe a file
// that fails to open, so cases that expect only errors leave opens, pages and warnings untouched.
struct Outcome {
    bool opens = false;                     // TIFFClientOpen returns a handle
    // Counts the directory read by opening, plus each further directory TIFFReadDirectory reads;
    // it stays 0 when the open fails.
    int pages = 0;                          // directories read by walking (when it opens)
    std::vector<std::string> errors;        // every error line, in order
    std::vector<std::string> warnings;      // every warning line, in order
    // Optional. RunCase calls it only when it is set and the open succeeded, and before the walk
    // moves past the first directory.
    std::function<void(TIFFHandle*)> check; // more checks on the first page
};

// One named fixture. make builds the file bytes and, through the pointer, writes the expectation
// alongside them, so messages can quote offsets the builder chose, such as DirectoryOffsets()[0].
struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(Outcome*)> make;
};

// Formats an offset in decimal, the form the expected messages quote; At(4096) gives "4096".
std::string At(uint64_t off) { return std::to_string(off); }

// Opens, walks every directory, and compares what happened.
void RunCase(const Case& c) {
    // Tags every failure in this call with the case name, since all cases run inside one test.
    SCOPED_TRACE(c.name);
    Outcome want;
    MemFile f;
    // make runs first, so want holds the whole expectation before anything is read.
    f.bytes = c.make(&want);
    // The cap keeps each fixture to a few hundred bytes, so every large claim inside it is far
    // bigger than the file that makes it.
    EXPECT_LT(f.bytes.size(), 1024u) << "fixtures stay small";
    // Created before MemOpen, so messages from opening are captured along with those from the
    // walk.
    ReportCapture cap;
    TIFFHandle* tif = MemOpen(&f, "r", "bad.tif");
    EXPECT_EQ(tif != nullptr, want.opens);
    int pages = 0;
    if (tif != nullptr) {
        // A returned handle means the first directory has already been read, hence the count
        // starts at 1 before any TIFFReadDirectory call.
        pages = 1;
        // Runs before the walk so the checks see the first directory rather than a later one.
        if (want.check) want.check(tif);
        while (TIFFReadDirectory(tif)) pages++;
        // Closed here so nothing this case allocated is still held when the test compares live
        // memory after the loop.
        TIFFCloseFile(tif);
    }
    EXPECT_EQ(pages, want.pages);
    // Compared as whole ordered vectors, so an extra, missing or reordered message fails the case,
    // not just a wrong one.
    EXPECT_EQ(cap.Errors(), want.errors);
    EXPECT_EQ(cap.Warnings(), want.warnings);
}

// Returns 0 and records a failure when the field cannot be read, so a missing width cannot pass a
// width check silently.
uint32_t Width(TIFFHandle* tif) {
    uint32_t w = 0;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w), 1);
    return w;
}

// 4 columns by 3 rows at 8 bits is 12 bytes, the StripByteCounts value the cases below pair with
// it.
const std::vector<uint8_t> kPixels(12, 0x55); // a 4x3 grey image

// The lambdas capture nothing, so each case depends only on its own builder and on the Outcome it
// fills.
std::vector<Case> Cases() {
    std::vector<Case> cases;
    // Classic entries take 12 bytes each, so 65535 entries claim 786420 bytes inside a 200-byte
    // file.
    cases.push_back({"65535 entries claimed in 200 bytes", [](Outcome* o) {
                         TiffBuilder b;
                         const uint64_t px = b.Data(kPixels);
                         b.GreyImage(4, 3, px).CountRaw(65535);
                         auto bytes = b.Build();
                         EXPECT_LE(bytes.size(), 200u);
                         // The built file was just checked to be no longer than 200 bytes, so
                         // resize pads it with zero bytes to exactly 200.
                         bytes.resize(200);
                         o->errors = {"TIFFFetchDirectory: Sanity check on directory count failed, "
                                      "this is probably not a valid IFD offset",
                                      "TIFFReadDirectory: Failed to read directory at offset " +
                                          At(b.DirectoryOffsets()[0])};
                         return bytes;
                     }});
    // The count has bits above 32: 0x100000009 has low 32 bits equal to 9, a small count that
    // looks plausible. The expected errors therefore require the whole 64-bit value to be judged,
    // not its low half.
    cases.push_back({"BigTIFF count with high bits", [](Outcome* o) {
                         TiffBuilder b(true);
                         const uint64_t px = b.Data(kPixels);
                         b.GreyImage(4, 3, px).CountRaw(0x100000009ull);
                         auto bytes = b.Build();
                         o->errors = {"TIFFFetchDirectory: Sanity check on directory count failed, "
                                      "this is probably not a valid IFD offset",
                                      "TIFFReadDirectory: Failed to read directory at offset " +
                                          At(b.DirectoryOffsets()[0])};
                         return bytes;
                     }});
    // With no tags added, the directory sits straight after the 8-byte header, hence offset 8 in
    // the expected error.
    cases.push_back({"0 entries", [](Outcome* o) {
                         TiffBuilder b;
                         auto bytes = b.Build();
                         o->errors = {"TIFFFetchDirectory: Sanity check on directory count failed, "
                                      "zero tag directories not supported",
                                      "TIFFReadDirectory: Failed to read directory at offset 8"};
                         return bytes;
                     }});
    // The file is not cut short here, yet 60 entries still run past the end of what was built, and
    // the same count error as the 65535 case is expected.
    cases.push_back({"entries beyond the end", [](Outcome* o) {
                         TiffBuilder b;
                         const uint64_t px = b.Data(kPixels);
                         b.GreyImage(4, 3, px).CountRaw(60); // 720 bytes of entries claimed
                         auto bytes = b.Build();
                         o->errors = {"TIFFFetchDirectory: Sanity check on directory count failed, "
                                      "this is probably not a valid IFD offset",
                                      "TIFFReadDirectory: Failed to read directory at offset " +
                                          At(b.DirectoryOffsets()[0])};
                         return bytes;
                     }});
    // Patches the classic header's first-directory offset, which starts at byte 4; the file never
    // opens, so no page is counted.
    cases.push_back({"first directory past the end", [](Outcome* o) {
                         TiffBuilder b;
                         const uint64_t px = b.Data(kPixels);
                         b.GreyImage(4, 3, px);
                         auto bytes = b.Build();
                         bytes[4] = 0x00;
                         bytes[5] = 0x10; // 4096, the file is far shorter
                         o->errors = {
                             "TIFFFetchDirectory: bad.tif: Can not read TIFF directory count",
                             "TIFFReadDirectory: Failed to read directory at offset 4096"};
                         return bytes;
                     }});
    // The first directory reads, so the file opens with one page. Its link to offset 2147483632
    // then fails, TIFFReadDirectory returns false and the walk ends. These messages are expected
    // as errors even though the open succeeded.
    cases.push_back({"second directory past the end", [](Outcome* o) {
                         TiffBuilder b(false, true);
                         const uint64_t px = b.Data(kPixels);
                         b.GreyImage(4, 3, px).LinkRaw(0x7FFFFFF0u);
                         auto bytes = b.Build();
                         o->opens = true;
                         o->pages = 1;
                         o->errors = {
                             "TIFFFetchDirectory: bad.tif: Can not read TIFF directory count",
                             "TIFFReadDirectory: Failed to read directory at offset " +
                                 At(0x7FFFFFF0u)};
                         return bytes;
                     }});
    // Two directories, the second linking back to the first. Both count as pages, and the revisit
    // yields one warning and no error.
    cases.push_back({"loop back to the first directory", [](Outcome* o) {
                         TiffBuilder b;
                         const uint64_t px = b.Data(kPixels);
                         b.GreyImage(4, 3, px).NextDirectory().GreyImage(2, 6, px).LinkTo(0);
                         auto bytes = b.Build();
                         o->opens = true;
                         o->pages = 2;
                         o->warnings = {"TIFFReadDirectory: bad.tif: Directory chain loops back to "
                                        "offset " +
                                        At(b.DirectoryOffsets()[0]) +
                                        "; no further directories read"};
                         return bytes;
                     }});
    // Three directories, the third linking to the second, DirectoryOffsets()[1]; the walk stops
    // after three pages with a single warning.
    cases.push_back({"loop back to a middle directory", [](Outcome* o) {
                         TiffBuilder b(true, true);
                         const uint64_t px = b.Data(kPixels);
                         b.GreyImage(4, 3, px).NextDirectory().GreyImage(2, 6, px);
                         b.NextDirectory().GreyImage(3, 4, px).LinkTo(1);
                         auto bytes = b.Build();
                         o->opens = true;
                         o->pages = 3;
                         o->warnings = {"TIFFReadDirectory: bad.tif: Directory chain loops back to "
                                        "offset " +
                                        At(b.DirectoryOffsets()[1]) +
                                        "; no further directories read"};
                         return bytes;
                     }});
    // Offset 20 is the 8 header bytes plus the 12 pixel bytes written before the directory. The
    // directory is read once and the self-link only warns.
    cases.push_back({"directory linking to itself", [](Outcome* o) {
                         TiffBuilder b;
                         const uint64_t px = b.Data(kPixels);
                         b.GreyImage(4, 3, px).LinkTo(0);
                         auto bytes = b.Build();
                         o->opens = true;
                         o->pages = 1;
                         o->warnings = {"TIFFReadDirectory: bad.tif: Directory chain loops back to "
                                        "offset 20; no further directories read"};
                         return bytes;
                     }});
    // Built from explicit tags rather than GreyImage, so StripOffsets, tag 273, can carry a raw
    // count of 4294967295 LONG values. That is 17179869180 bytes claimed, and the file does not
    // open.
    cases.push_back({"StripOffsets count 2^32-1", [](Outcome* o) {
                         TiffBuilder b;
                         b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(262, {1});
                         b.Raw(273, TIFF_LONG, 0xFFFFFFFFu, 8).Long(279, {12});
                         o->errors = {"TIFFFetchStripThing: Sanity check on size of "
                                      "\"StripOffsets\" value failed"};
                         return b.Build();
                     }});
    // 100000 LONG8 values claim 800000 bytes starting at offset 16. The expected message is an IO
    // error, not the size-check message of the previous case.
    cases.push_back({"StripByteCounts count beyond the file", [](Outcome* o) {
                         TiffBuilder b(true);
                         b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(262, {1});
                         b.Long(273, {16}).Raw(279, TIFF_LONG8, 100000, 16);
                         o->errors = {"TIFFFetchStripThing: IO error during reading of "
                                      "\"StripByteCounts\""};
                         return b.Build();
                     }});
    // ImageLength 4294967295 with RowsPerStrip (278) of 1 gives 4294967295 strips, one per row.
    // The expected error quotes that count against the built file's size.
    cases.push_back({"four billion strips claimed", [](Outcome* o) {
                         TiffBuilder b;
                         b.Long(256, {4}).Long(257, {0xFFFFFFFFu}).Short(258, {8});
                         b.Short(262, {1}).Long(273, {8}).Long(278, {1}).Long(279, {12});
                         auto bytes = b.Build();
                         o->errors = {"TIFFReadDirectory: bad.tif: Cannot handle 4294967295 "
                                      "strips in a file of " +
                                      std::to_string(bytes.size()) + " bytes"};
                         return bytes;
                     }});
    // 16 ASCII bytes exceed the 4 that fit inside a classic entry, so they must be read from
    // 0xFFFFFFF8, and 0xFFFFFFF8 + 16 = 0x100000008 goes past 32 bits. Tag 270 is added after
    // GreyImage's tags, and the expected order warning shows the result is not ascending.
    cases.push_back({"value offset that overflows (classic)", [](Outcome* o) {
                         TiffBuilder b;
                         const uint64_t px = b.Data(kPixels);
                         b.GreyImage(4, 3, px).Raw(270, TIFF_ASCII, 16, 0xFFFFFFF8u);
                         o->opens = true;
                         o->pages = 1;
                         o->warnings = {"TIFFReadDirectoryCheckOrder: Invalid TIFF directory; tags "
                                        "are not sorted in ascending order",
                                        "TIFFFetchNormalTag: IO error during reading of "
                                        "\"ImageDescription\"; tag ignored"};
                         // The page still opens: ImageDescription is absent and the width of 4
                         // survives the dropped tag.
                         o->check = [](TIFFHandle* tif) {
                             char* s = nullptr;
                             EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &s), 0);
                             EXPECT_EQ(Width(tif), 4u);
                         };
                         return b.Build();
                     }});
    // Tags are added in ascending order, so unlike the classic case no order warning is expected.
    // 16 bytes exceed BigTIFF's 8-byte inline field, and 0xFFFFFFFFFFFFFFF8 + 16 passes 2^64 and
    // wraps to 8.
    cases.push_back({"value offset that overflows (BigTIFF)", [](Outcome* o) {
                         TiffBuilder b(true, true);
                         const uint64_t px = b.Data(kPixels);
                         b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(262, {1});
                         b.Raw(270, TIFF_ASCII, 16, 0xFFFFFFFFFFFFFFF8ull);
                         b.Long(273, {px}).Long(279, {12});
                         o->opens = true;
                         o->pages = 1;
                         o->warnings = {"TIFFFetchNormalTag: IO error during reading of "
                                        "\"ImageDescription\"; tag ignored"};
                         return b.Build();
                     }});
    // Two LONG8 offsets, 16 bytes, at 0xFFFFFFFFFFFFFFF0 end at exactly 2^64, which wraps to 0 in
    // 64-bit arithmetic. RowsPerStrip 2 on 3 rows gives two strips, matching the two byte counts
    // on the next line.
    cases.push_back({"strip offset that overflows", [](Outcome* o) {
                         TiffBuilder b(true);
                         b.Long(256, {4}).Long(257, {3}).Short(258, {8}).Short(262, {1});
                         b.Raw(273, TIFF_LONG8, 2, 0xFFFFFFFFFFFFFFF0ull).Long(278, {2});
                         b.Long(279, {8, 4});
                         o->errors = {"TIFFFetchStripThing: IO error during reading of "
                                      "\"StripOffsets\""};
                         return b.Build();
                     }});
    // Six entries for tag 270 and six for unknown tags each use a type the format lacks. The
    // expectation has one duplicate warning per repeated tag, not per extra entry. It also has one
    // incompatible-type warning, from the first 270 entry, which is the one used.
    cases.push_back({"unknown types on known and unknown tags", [](Outcome* o) {
                         TiffBuilder b;
                         const uint64_t px = b.Data(kPixels);
                         b.GreyImage(4, 3, px);
                         const uint16_t types[] = {0, 14, 15, 19, 255, 65535};
                         for (uint16_t t : types) b.Raw(270, t, 1, 0x41);
                         for (uint16_t t : types)
                             b.Raw(static_cast<uint16_t>(65000 + t % 7), t, 3, 0);
                         o->opens = true;
                         o->pages = 1;
                         o->warnings = {"TIFFReadDirectoryCheckOrder: Invalid TIFF directory; tags "
                                        "are not sorted in ascending order",
                                        "TIFFReadDirectory: Duplicate field with tag 270 (0x10e); "
                                        "the first one is used"};
                         // 65000 + t % 7 gives tags 65000, 65000, 65001, 65005, 65003, 65001.
                         o->warnings.push_back(
                             "TIFFReadDirectory: Duplicate field with tag 65000 (0xfde8); the "
                             "first one is used");
                         o->warnings.push_back(
                             "TIFFReadDirectory: Duplicate field with tag 65001 (0xfde9); the "
                             "first one is used");
                         // Unknown-field warnings are expected in the order the tags first appear,
                         // after the duplicate warnings.
                         for (int tag : {65000, 65001, 65005, 65003}) {
                             char hex[16];
                             std::snprintf(hex, sizeof hex, "0x%x", tag);
                             o->warnings.push_back("TIFFReadDirectory: Unknown field with tag " +
                                                   std::to_string(tag) + " (" + hex +
                                                   ") encountered");
                         }
                         // Comes last in the expected order; no message is expected for the
                         // unknown types on tags 65000 and up beyond the unknown-field lines.
                         o->warnings.push_back("TIFFFetchNormalTag: Incompatible type for "
                                               "\"ImageDescription\"; tag ignored");
                         o->check = [](TIFFHandle* tif) {
                             char* s = nullptr;
                             EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &s), 0);
                         };
                         return b.Build();
                     }});
    // Type 14 on ImageWidth, tag 256, is an error and the file does not open, unlike the
    // ImageDescription case above, which was only ignored.
    cases.push_back({"unknown type on a required tag", [](Outcome* o) {
                         TiffBuilder b;
                         b.Raw(256, 14, 1, 4).Long(257, {3}).Long(273, {8}).Long(279, {12});
                         o->errors = {"TIFFFetchNormalTag: Incompatible type for \"ImageWidth\""};
                         return b.Build();
                     }});
    // Two 256 entries in a row are not strictly ascending, hence the order warning. The check
    // confirms that the first value, 4, is kept and 999 is dropped.
    cases.push_back({"duplicate ImageWidth", [](Outcome* o) {
                         TiffBuilder b;
                         const uint64_t px = b.Data(kPixels);
                         b.Long(256, {4}).Long(256, {999});
                         b.Long(257, {3}).Short(258, {8}).Short(262, {1});
                         b.Long(273, {px}).Long(279, {12});
                         o->opens = true;
                         o->pages = 1;
                         o->warnings = {"TIFFReadDirectoryCheckOrder: Invalid TIFF directory; tags "
                                        "are not sorted in ascending order",
                                        "TIFFReadDirectory: Duplicate field with tag 256 (0x100); "
                                        "the first one is used"};
                         o->check = [](TIFFHandle* tif) { EXPECT_EQ(Width(tif), 4u); };
                         return b.Build();
                     }});
    // Every tag is added in descending order, so only the order warning is expected. The check
    // shows that width and StripByteCounts were still found, the latter read back as a 64-bit
    // array.
    cases.push_back({"unsorted tags", [](Outcome* o) {
                         TiffBuilder b(false, true);
                         const uint64_t px = b.Data(kPixels);
                         b.Long(279, {12}).Long(273, {px}).Short(262, {1}).Short(258, {8});
                         b.Long(257, {3}).Long(256, {4});
                         o->opens = true;
                         o->pages = 1;
                         o->warnings = {"TIFFReadDirectoryCheckOrder: Invalid TIFF directory; tags "
                                        "are not sorted in ascending order"};
                         o->check = [](TIFFHandle* tif) {
                             EXPECT_EQ(Width(tif), 4u);
                             uint64_t* bc = nullptr;
                             ASSERT_EQ(TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &bc), 1);
                             EXPECT_EQ(bc[0], 12u);
                         };
                         return b.Build();
                     }});
    // Photometric 2 with three samples, whose BitsPerSample values of 8, 8 and 16 differ; this is
    // refused as an error and the file does not open.
    cases.push_back({"different BitsPerSample per sample", [](Outcome* o) {
                         TiffBuilder b;
                         const uint64_t px = b.Data(std::vector<uint8_t>(48, 1));
                         b.Long(256, {4}).Long(257, {3}).Short(258, {8, 8, 16}).Short(262, {2});
                         b.Long(273, {px}).Short(277, {3}).Long(279, {48});
                         o->errors = {"TIFFReadDirectory: Cannot handle different values per "
                                      "sample for \"BitsPerSample\""};
                         return b.Build();
                     }});
    // Two BitsPerSample values for three samples is a count error, which also stops the open.
    cases.push_back({"fewer BitsPerSample values than samples", [](Outcome* o) {
                         TiffBuilder b;
                         const uint64_t px = b.Data(std::vector<uint8_t>(48, 1));
                         b.Long(256, {4}).Long(257, {3}).Short(258, {8, 8}).Short(262, {2});
                         b.Long(273, {px}).Short(277, {3}).Long(279, {48});
                         o->errors = {"TIFFReadDirectory: Incorrect count for \"BitsPerSample\""};
                         return b.Build();
                     }});
    // Six unknown tags each point 120 UNDEFINED bytes at the same 120-byte blob.
    cases.push_back(
        {"values that share one region beyond the file's size", [](Outcome* o) {
             TiffBuilder b;
             const uint64_t blob = b.Data(std::vector<uint8_t>(120, 7));
             const uint64_t px = b.Data(kPixels);
             b.GreyImage(4, 3, px);
             for (uint16_t t = 0; t < 6; t++)
                 b.Raw(static_cast<uint16_t>(65100 + t), TIFF_UNDEFINED, 120, blob);
             auto bytes = b.Build();
             // The file holds about 330 bytes: two of the six values fit.
             o->opens = true;
             o->pages = 1;
             for (int t = 0; t < 6; t++) {
                 const int tag = 65100 + t;
                 char hex[16];
                 std::snprintf(hex, sizeof hex, "0x%x", tag);
                 o->warnings.push_back("TIFFReadDirectory: Unknown field with tag " +
                                       std::to_string(tag) + " (" + hex + ") encountered");
             }
             // Two values total 240 bytes, within the roughly 330-byte file, and a third would
             // bring the total to 360. Tags 65102 to 65105 are therefore expected to fail, even
             // though each alone fits: the expectation counts values cumulatively, not by the
             // region they share.
             for (int t = 2; t < 6; t++)
                 o->warnings.push_back("TIFFFetchNormalTag: Sanity check on size of "
                                       "\"Tag " +
                                       std::to_string(65100 + t) + "\" value failed; tag ignored");
             return bytes;
         }});
    // Of 70 unknown tags, 20 warnings appear one by one and the other 50 are folded into one
    // summary line naming the directory offset.
    cases.push_back({"seventy unknown tags: no flood of messages", [](Outcome* o) {
                         TiffBuilder b;
                         const uint64_t px = b.Data(kPixels);
                         b.GreyImage(4, 3, px);
                         for (int t = 0; t < 70; t++)
                             b.Short(static_cast<uint16_t>(65200 + t), {1});
                         auto bytes = b.Build();
                         o->opens = true;
                         o->pages = 1;
                         for (int t = 0; t < 20; t++) {
                             char hex[16];
                             std::snprintf(hex, sizeof hex, "0x%x", 65200 + t);
                             o->warnings.push_back("TIFFReadDirectory: Unknown field with tag " +
                                                   std::to_string(65200 + t) + " (" + hex +
                                                   ") encountered");
                         }
                         o->warnings.push_back("bad.tif: 50 more messages about the directory at "
                                               "offset " +
                                               At(b.DirectoryOffsets()[0]) + " not shown");
                         // Reads the last tag, 65269 = 65200 + 69, to show that messages left
                         // unshown did not drop the value.
                         o->check = [](TIFFHandle* tif) {
                             uint32_t n = 0;
                             uint16_t* v = nullptr;
                             ASSERT_EQ(TIFFGetField(tif, 65269, &n, &v), 1); // still stored
                             EXPECT_EQ(n, 1u);
                         };
                         return bytes;
                     }});
    // A BigTIFF header holds its offset size at bytes 4 and 5, and it must be 8. Writing 4 there
    // is refused while the header is read, before any directory.
    cases.push_back({"BigTIFF header with a bad offset size", [](Outcome* o) {
                         TiffBuilder b(true);
                         const uint64_t px = b.Data(kPixels);
                         b.GreyImage(4, 3, px);
                         auto bytes = b.Build();
                         bytes[4] = 4;
                         o->errors = {"bad.tif: Not a TIFF file, bad BigTIFF offsetsize 4 (0x4)"};
                         return bytes;
                     }});
    // Photometric 3 marks palette data, and a full 16-bit map holds 3 * 65536 SHORT values, 393216
    // bytes, all claimed starting at the 24 pixel bytes. That is also larger than the test's 256
    // KiB limit on a single request.
    cases.push_back({"ColorMap of 16 bits claimed in a small file", [](Outcome* o) {
                         TiffBuilder b;
                         const uint64_t px = b.Data(std::vector<uint8_t>(24, 1));
                         b.Long(256, {4}).Long(257, {3}).Short(258, {16}).Short(262, {3});
                         b.Long(273, {px}).Long(279, {24});
                         b.Raw(320, TIFF_SHORT, 3 * 65536, px);
                         // Dropped with a warning; 16-bit palette data without a map
                         // reads as grey.
                         o->opens = true;
                         o->pages = 1;
                         o->warnings = {"TIFFReadDirectory: IO error during reading of "
                                        "\"ColorMap\"; tag ignored"};
                         o->check = [](TIFFHandle* tif) {
                             uint16_t photometric = 0;
                             ASSERT_EQ(TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric), 1);
                             EXPECT_EQ(photometric, PHOTOMETRIC_MINISBLACK);
                         };
                         return b.Build();
                     }});
    return cases;
}

// Peak is reset just before the loop, so it covers only the cases, with before.live as the
// baseline.
TEST(DirReadHostile, EveryCaseEndsWithItsMessagesAndLittleMemory) {
    TIFFMemoryStats before;
    _TIFFGetMemoryStats(&before);
    _TIFFResetMemoryPeak();
    // Cases() builds all fixtures first; RunCase then opens each in turn, one handle at a time.
    for (const Case& c : Cases()) RunCase(c);
    TIFFMemoryStats after;
    _TIFFGetMemoryStats(&after);
    // Files of a few hundred bytes claim gigabytes; none of it may be asked
    // for, let alone held.
    EXPECT_LT(after.largest, 256u * 1024) << "largest single request";
    // Peak minus the starting live bytes bounds what any moment during the cases held, at most 2
    // MiB.
    EXPECT_LT(after.peak - before.live, 2u * 1024 * 1024) << "peak bytes held";
    // Equal live counts mean the cases released everything they allocated, failed opens included.
    EXPECT_EQ(after.live, before.live) << "everything released";
}

} // namespace
