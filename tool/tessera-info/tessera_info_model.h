// tessera-info's model of a file: what the walk learns of each directory
// through the library's reading API, and what the text and JSON reports and
// the check are given.  Internal to the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera.h"

namespace tessera_info {

// Values kept per tag: JSON shows the first kJsonValues (the text fewer);
// both give the full count.
constexpr size_t kJsonValues = 64;
// SubIFDs read per directory; a file may name thousands, and a report of
// thousands of broken ones would bury what matters.
constexpr size_t kMaxSubIfds = 64;
static_assert(kMaxSubIfds <= kJsonValues, "SubIFD offsets come from the kept values");

enum class ValueKind { kUnsigned, kSigned, kReal, kText, kNone };

struct TagValue {
    uint32_t tag = 0;
    std::string name;
    bool known = true; // registered by name (not an anonymous "Tag n")
    std::string type;  // data type name, "" when not known
    ValueKind kind = ValueKind::kNone;
    uint64_t count = 0;  // values the tag holds
    bool single = false; // a float kept in single precision
    std::vector<uint64_t> u;
    std::vector<int64_t> s;
    std::vector<double> r;
    std::vector<std::string> text; // ASCII (several for InkNames)
    bool text_cut = false;
};

// How many numbers the value keeps (none for text).
inline size_t KeptNumbers(const TagValue& v) {
    return v.kind == ValueKind::kUnsigned ? v.u.size()
           : v.kind == ValueKind::kSigned ? v.s.size()
                                          : v.r.size();
}

struct Directory {
    std::string label; // "Page 0", "SubIFD 1", "EXIF directory"
    std::string key;   // JSON kind: "page", "subifd", "exif"
    std::string where; // the labels down to it, as --check names it:
                       // "page 0, SubIFD 1.2, EXIF directory"
    uint64_t offset = 0;
    bool image = false;  // has image geometry
    bool read = false;   // the library read it
    bool repeat = false; // shown before under another reference
    bool too_deep = false;
    uint32_t width = 0, length = 0;
    uint16_t samples = 0, bits = 0, sample_format = 0, compression = 0, planar = 0;
    bool has_photometric = false;
    uint16_t photometric = 0;
    bool tiled = false;
    uint32_t rows_per_strip = 0, tile_width = 0, tile_length = 0, nchunks = 0;
    std::vector<TagValue> tags;
    std::vector<uint64_t> subifd_offsets; // the first kMaxSubIfds of them
    uint64_t subifd_total = 0;
    uint64_t exif_offset = 0;
    std::vector<Directory> children;
};

struct FileReport {
    std::string name;
    bool opened = false;
    bool bigtiff = false;
    bool bigendian = false;
    bool failed = false;
};

// Fills the model from the directory tif stands on: the summary of an image
// directory, and every tag but those of the summary (all of them when the
// directory is not an image), ascending.
void GatherImage(TIFFHandle* tif, Directory& d);
void GatherTags(TIFFHandle* tif, Directory& d);

// The data type's name, "" for a type without one.
const char* TypeName(TIFFDataType t);
// Names of enumerated values as both reports show them; null for a value
// without one.
const char* PhotometricName(uint16_t v);
const char* SampleFormatName(uint16_t v);
const char* PlanarName(uint16_t v);

} // namespace tessera_info
