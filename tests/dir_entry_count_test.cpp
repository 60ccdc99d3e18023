// How many entries a directory may have: whatever the writer accepts, the
// reader reads back.  Pages of thousands of registered tags (up to every tag
// number the built-in tables leave free), and custom directories of every
// tag number, in both byte orders and both header forms; a classic directory
// past its 16-bit count is refused when it is written, and a directory
// claiming more entries than its file holds is refused when it is read,
// without memory spent on the claim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "scoped_handle.h"
#include "tif_internal.h"
#include "tiff_builder.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

const char* const kForms[] = {"wl", "wb", "wl8", "wb8"};

bool BigTiffForm(const std::string& mode) { return mode.find('8') != std::string::npos; }

uint32_t ValueOf(uint32_t tag) { return tag * 2654435761u + 17; }

// LONG definitions for the given tags; the names live as long as the table.
struct TagTable {
    std::vector<std::string> names;
    std::vector<TIFFFieldInfo> infos;

    explicit TagTable(const std::vector<uint32_t>& tags) {
        names.reserve(tags.size());
        for (uint32_t t : tags) names.push_back("Many" + std::to_string(t));
        for (size_t i = 0; i < tags.size(); i++)
            infos.push_back({tags[i], 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, names[i].c_str()});
    }
};

// Tag numbers above 0 the built-in tables leave free.
std::vector<uint32_t> FreeTags() {
    MemFile f;
    TIFFHandle* tif = MemOpen(&f, "w");
    std::vector<uint32_t> tags;
    for (uint32_t t = 1; t <= 0xFFFF; t++)
        if (_TIFFFindField(tif, t, TIFF_NOTYPE) == nullptr) tags.push_back(t);
    TIFFCloseFile(tif);
    return tags;
}

const TagTable* g_extension = nullptr;

void RegisterExtension(TIFFHandle* tif) {
    ASSERT_EQ(TIFFMergeFieldInfo(tif, g_extension->infos.data(),
                                 static_cast<uint32_t>(g_extension->infos.size())),
              0);
}

// The reading handles of one scope see the table's tags as known ones.
class ScopedExtension {
public:
    explicit ScopedExtension(const TagTable* table) {
        g_extension = table;
        saved_ = TIFFSetTagExtender(RegisterExtension);
    }
    ~ScopedExtension() {
        TIFFSetTagExtender(saved_);
        g_extension = nullptr;
    }

private:
    TIFFTagExtender saved_;
};

const std::vector<uint8_t> kPixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}; // 4 x 3 grey

constexpr size_t kImageEntries = 8; // the page's own tags, written below

bool WritePage(TIFFHandle* tif, const TagTable& table) {
    bool ok =
        TIFFMergeFieldInfo(tif, table.infos.data(), static_cast<uint32_t>(table.infos.size())) == 0;
    ok = ok && TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u) &&
         TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 3u);
    ok = ok && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
         TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
         TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3u);
    for (const TIFFFieldInfo& fi : table.infos)
        ok = ok && TIFFSetField(tif, fi.field_tag, ValueOf(fi.field_tag));
    for (uint32_t row = 0; ok && row < 3; row++)
        ok = TIFFWriteScanline(tif, const_cast<uint8_t*>(&kPixels[4 * row]), row, 0) == 1;
    return ok;
}

// Every tag of the table holds its own value in the current directory.
void ExpectValues(TIFFHandle* tif, const TagTable& table) {
    size_t wrong = 0;
    for (const TIFFFieldInfo& fi : table.infos) {
        uint32_t v = 0;
        if (TIFFGetField(tif, fi.field_tag, &v) != 1 || v != ValueOf(fi.field_tag)) wrong++;
    }
    EXPECT_EQ(wrong, 0u) << "tags that did not read back";
}

TEST(DirEntryCount, PagesOfThousandsOfTagsReadBackExactly) {
    const std::vector<uint32_t> free_tags = FreeTags();
    ASSERT_GT(free_tags.size(), 65000u);
    std::vector<uint32_t> from_40000;
    for (uint32_t t : free_tags)
        if (t >= 40000 && from_40000.size() < 5000) from_40000.push_back(t);
    ASSERT_EQ(from_40000.size(), 5000u);
    for (size_t n : {size_t{4000}, size_t{4096}, size_t{5000}, free_tags.size()}) {
        const std::vector<uint32_t>& pool = n <= from_40000.size() ? from_40000 : free_tags;
        const TagTable table(std::vector<uint32_t>(pool.begin(), pool.begin() + n));
        for (const char* mode : kForms) {
            SCOPED_TRACE(std::to_string(n) + " tags, " + mode);
            MemFile f;
            ReportCapture log;
            TIFFHandle* w = MemOpen(&f, mode);
            ASSERT_NE(w, nullptr);
            ASSERT_TRUE(WritePage(w, table));
            ASSERT_EQ(TIFFWriteDirectory(w), 1);
            TIFFCloseFile(w);

            // What is in the file, seen without the library.
            const TiffFile tf = ParseTiff(f.bytes);
            ASSERT_TRUE(tf.ok()) << tf.error;
            ASSERT_EQ(tf.ifds.size(), 1u);
            EXPECT_EQ(tf.bigtiff, BigTiffForm(mode));
            EXPECT_EQ(tf.ifds[0].count_raw, n + kImageEntries);
            EXPECT_EQ(tf.ifds[0].value(table.infos.back().field_tag),
                      ValueOf(table.infos.back().field_tag));

            ScopedExtension known(&table);
            TIFFHandle* r = MemOpen(&f, "r");
            ASSERT_NE(r, nullptr);
            ExpectValues(r, table);
            std::vector<uint8_t> pixels(kPixels.size());
            EXPECT_EQ(TIFFReadEncodedStrip(r, 0, pixels.data(), -1), 12);
            EXPECT_EQ(pixels, kPixels);
            EXPECT_EQ(TIFFReadDirectory(r), 0);
            TIFFCloseFile(r);
            EXPECT_TRUE(log.reports().empty()) << log.reports()[0].Line();
        }
    }
}

// A registry of every tag number, as a custom directory's tag set makes it:
// a directory can then hold 65536 entries, one more than a classic count
// can say.
TEST(DirEntryCount, CustomDirectoriesUpToEveryTagNumber) {
    std::vector<TIFFFieldDef> defs(0x10000);
    for (uint32_t t = 0; t <= 0xFFFF; t++) {
        TIFFFieldDef& d = defs[t];
        d.field_tag = t;
        d.field_readcount = 1;
        d.field_writecount = 1;
        d.field_type = TIFF_LONG;
        d.set_field_type = TIFF_SETGET_UINT32;
        d.get_field_type = TIFF_SETGET_UINT32;
        d.field_bit = FIELD_CUSTOM;
        d.field_oktochange = 1;
        d.field_name = "Every";
    }
    TIFFFieldDefArray every = {2, 0, 0x10000, defs.data()};
    const std::string refusal =
        "TIFFWriteDirectorySec: mem.tif: Cannot write a directory of 65536 entries in a classic "
        "TIFF file, whose entry count holds at most 65535; BigTIFF (\"w8\") has no such limit";
    for (uint32_t first : {1u, 0u}) { // 65535 entries, then all 65536
        const uint64_t n = 0x10000 - first;
        for (const char* mode : kForms) {
            SCOPED_TRACE(std::to_string(n) + " entries, " + mode);
            const bool refused = n > 0xFFFF && !BigTiffForm(mode);
            // Released without a flush: only the custom directory is written.
            ScopedHandle w(mode);
            ASSERT_NE(w.tif, nullptr);
            MemFile& f = w.file;
            ASSERT_EQ(_TIFFSetupFields(w.tif, &every), 1);
            for (uint32_t t = first; t <= 0xFFFF; t++)
                ASSERT_EQ(TIFFSetField(w.tif, t, ValueOf(t)), 1);
            const std::vector<uint8_t> before = f.bytes;
            ReportCapture log;
            uint64_t off = 0;
            ASSERT_EQ(TIFFWriteCustomDirectory(w.tif, &off), refused ? 0 : 1);
            if (refused) {
                EXPECT_EQ(log.Errors(), std::vector<std::string>{refusal});
                EXPECT_EQ(f.bytes, before) << "nothing of the directory is written";
                continue;
            }
            TiffIfd ifd;
            std::string err;
            ASSERT_TRUE(ParseIfdAt(f.bytes, ParseTiff(f.bytes), off, &ifd, &err)) << err;
            EXPECT_EQ(ifd.count_raw, n);
            EXPECT_EQ(ifd.entries.front().tag, first);
            EXPECT_EQ(ifd.value(0xFFFF), ValueOf(0xFFFF));

            TIFFHandle* r = MemOpen(&f, "rh");
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(TIFFReadCustomDirectory(r, off, &every), 1);
            size_t wrong = 0;
            for (uint32_t t = 1; t <= 0xFFFF; t++) { // tag 0 is no tag to a reader
                uint32_t v = 0;
                if (TIFFGetField(r, t, &v) != 1 || v != ValueOf(t)) wrong++;
            }
            EXPECT_EQ(wrong, 0u);
            TIFFCloseFile(r);
            EXPECT_TRUE(log.reports().empty()) << log.reports()[0].Line();
        }
    }
}

// A count far beyond the bytes present (65535 entries in a file of 200
// bytes, 256 for BigTIFF) is refused before anything is allocated for it,
// read or mapped.
TEST(DirEntryCount, ClaimBeyondTheFileIsRefusedCheaply) {
    for (bool big : {false, true}) {
        for (bool mapped : {false, true}) {
            SCOPED_TRACE(std::string(big ? "BigTIFF" : "classic") + (mapped ? " mapped" : ""));
            TiffBuilder b(big);
            const uint64_t px = b.Data(kPixels);
            b.GreyImage(4, 3, px).CountRaw(65535);
            std::vector<uint8_t> bytes = b.Build();
            const size_t size = big ? 256 : 200;
            ASSERT_LE(bytes.size(), size);
            bytes.resize(size);
            MemFile f;
            f.bytes = bytes;
            ReportCapture log;
            TIFFMemoryStats before, after;
            _TIFFGetMemoryStats(&before);
            _TIFFResetMemoryPeak();
            EXPECT_EQ(TIFFClientOpen("mem.tif", mapped ? "r" : "rm", &f, MemRead, MemWrite, MemSeek,
                                     MemClose, MemSize, MemMap, MemUnmap),
                      nullptr);
            _TIFFGetMemoryStats(&after);
            EXPECT_EQ(log.Errors(),
                      (std::vector<std::string>{
                          "TIFFFetchDirectory: Sanity check on directory count failed, this is "
                          "probably not a valid IFD offset",
                          "TIFFReadDirectory: Failed to read directory at offset " +
                              std::to_string(b.DirectoryOffsets()[0])}));
            // 65535 entries would take over 780 KiB to read and 1.5 MiB to hold.
            EXPECT_LT(after.largest, 8u * 1024) << "largest single request";
            EXPECT_LT(after.peak - before.live, 64u * 1024) << "peak bytes held";
            EXPECT_EQ(after.live, before.live);
        }
    }
}

} // namespace
