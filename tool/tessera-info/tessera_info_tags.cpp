// tessera-info: the values of one directory, fetched through the library's
// reading API into the model, a bounded number of them per tag.
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessera.h"
#include "tessera_info_model.h"

namespace tessera_info {
namespace {

// Bytes of an ASCII value kept; longer values are cut and marked.
constexpr size_t kMaxText = 1024;

// Tags whose values the summary lines already give.
bool InSummary(uint32_t tag) {
    switch (tag) {
    case TIFFTAG_IMAGEWIDTH:
    case TIFFTAG_IMAGELENGTH:
    case TIFFTAG_BITSPERSAMPLE:
    case TIFFTAG_SAMPLESPERPIXEL:
    case TIFFTAG_SAMPLEFORMAT:
    case TIFFTAG_PHOTOMETRIC:
    case TIFFTAG_COMPRESSION:
    case TIFFTAG_PLANARCONFIG:
    case TIFFTAG_ROWSPERSTRIP:
    case TIFFTAG_TILEWIDTH:
    case TIFFTAG_TILELENGTH: return true;
    default: return false;
    }
}

void KeepText(TagValue& v, const char* p, size_t n) {
    if (n > kMaxText) {
        n = kMaxText;
        v.text_cut = true;
    }
    v.text.emplace_back(p, n);
}

// Appends the first `keep` values of an array of T in the host's byte order
// to the list of their kind; the kind is set only when a value is kept.
template <typename T> void KeepStored(TagValue& v, const uint8_t* b, uint64_t keep) {
    for (uint64_t i = 0; i < keep; i++) {
        T x;
        std::memcpy(&x, b + sizeof(T) * i, sizeof(T));
        if constexpr (std::is_floating_point_v<T>) {
            v.kind = ValueKind::kReal;
            if constexpr (std::is_same_v<T, float>) v.single = true;
            v.r.push_back(x);
        } else if constexpr (std::is_signed_v<T>) {
            v.kind = ValueKind::kSigned;
            v.s.push_back(x);
        } else {
            v.kind = ValueKind::kUnsigned;
            v.u.push_back(x);
        }
    }
}

// Copies up to kJsonValues of a stored array into the value.
void TakeArray(TagValue& v, TIFFDataType type, const void* data, uint64_t count) {
    v.count = count;
    v.type = TypeName(type);
    const auto* b = static_cast<const uint8_t*>(data);
    if (type == TIFF_ASCII) {
        v.kind = ValueKind::kText;
        if (b == nullptr) return;
        // The stored bytes, less the NUL that ends them.
        size_t n = static_cast<size_t>(count);
        if (n > 0 && b[n - 1] == 0) n--;
        KeepText(v, reinterpret_cast<const char*>(b), n);
        return;
    }
    const uint64_t keep = count < kJsonValues ? count : kJsonValues;
    if (b == nullptr) return;
    switch (type) {
    case TIFF_BYTE:
    case TIFF_UNDEFINED: return KeepStored<uint8_t>(v, b, keep);
    case TIFF_SBYTE: return KeepStored<int8_t>(v, b, keep);
    case TIFF_SHORT: return KeepStored<uint16_t>(v, b, keep);
    case TIFF_SSHORT: return KeepStored<int16_t>(v, b, keep);
    case TIFF_LONG:
    case TIFF_IFD: return KeepStored<uint32_t>(v, b, keep);
    case TIFF_SLONG: return KeepStored<int32_t>(v, b, keep);
    // The library hands rationals out as floats.
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_FLOAT: return KeepStored<float>(v, b, keep);
    case TIFF_DOUBLE: return KeepStored<double>(v, b, keep);
    case TIFF_LONG8:
    case TIFF_IFD8: return KeepStored<uint64_t>(v, b, keep);
    case TIFF_SLONG8: return KeepStored<int64_t>(v, b, keep);
    default: return;
    }
}

// A tag TIFFGetField hands out as one value of T, kept as the given type.
template <typename T> bool FetchSingle(TIFFHandle* tif, TagValue& v, TIFFDataType type) {
    T x = 0;
    if (!TIFFGetField(tif, v.tag, &x)) return false;
    TakeArray(v, type, &x, 1);
    return true;
}

// A tag TIFFGetField hands out as a count and an array of T, kept as the
// given type.
template <typename Count, typename T>
bool FetchCounted(TIFFHandle* tif, TagValue& v, TIFFDataType type) {
    Count n = 0;
    T* a = nullptr;
    if (!TIFFGetField(tif, v.tag, &n, &a)) return false;
    TakeArray(v, type, a, a != nullptr ? n : 0);
    return true;
}

// The values of a tag with a field of its own (or a codec's), fetched the
// way TIFFGetField hands each of them out.  False when the tag's value is
// not available (a table that no longer fits the directory, say).
bool FetchBuiltin(TIFFHandle* tif, TagValue& v, const Directory& d) {
    const uint32_t tag = v.tag;
    switch (tag) {
    case TIFFTAG_SUBFILETYPE:
    case TIFFTAG_IMAGEDEPTH:
    case TIFFTAG_TILEDEPTH: return FetchSingle<uint32_t>(tif, v, TIFF_LONG);
    case TIFFTAG_THRESHHOLDING:
    case TIFFTAG_FILLORDER:
    case TIFFTAG_ORIENTATION:
    case TIFFTAG_MINSAMPLEVALUE:
    case TIFFTAG_MAXSAMPLEVALUE:
    case TIFFTAG_RESOLUTIONUNIT:
    case TIFFTAG_YCBCRPOSITIONING:
    case TIFFTAG_PREDICTOR: return FetchSingle<uint16_t>(tif, v, TIFF_SHORT);
    case TIFFTAG_XRESOLUTION:
    case TIFFTAG_YRESOLUTION:
    case TIFFTAG_XPOSITION:
    case TIFFTAG_YPOSITION: return FetchSingle<float>(tif, v, TIFF_RATIONAL);
    case TIFFTAG_PAGENUMBER:
    case TIFFTAG_HALFTONEHINTS:
    case TIFFTAG_YCBCRSUBSAMPLING: {
        uint16_t pair[2] = {0, 0};
        if (!TIFFGetField(tif, tag, &pair[0], &pair[1])) return false;
        TakeArray(v, TIFF_SHORT, pair, 2);
        return true;
    }
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_STRIPBYTECOUNTS:
    case TIFFTAG_TILEOFFSETS:
    case TIFFTAG_TILEBYTECOUNTS: {
        uint64_t* a = nullptr;
        if (!TIFFGetField(tif, tag, &a) || a == nullptr) return false;
        TakeArray(v, TIFF_LONG8, a, d.nchunks);
        return true;
    }
    case TIFFTAG_COLORMAP:
    case TIFFTAG_TRANSFERFUNCTION: {
        // Three table pointers are offered whatever the library hands out;
        // the ones it leaves null were not handed out.
        uint16_t* t[3] = {nullptr, nullptr, nullptr};
        if (!TIFFGetField(tif, tag, &t[0], &t[1], &t[2]) || t[0] == nullptr) return false;
        if (d.bits > 16) return false;
        const uint64_t per = uint64_t{1} << d.bits;
        const int tables = t[1] != nullptr && t[2] != nullptr ? 3 : 1;
        v.kind = ValueKind::kUnsigned;
        v.type = "SHORT";
        v.count = per * tables;
        for (int k = 0; k < tables; k++)
            for (uint64_t i = 0; i < per && v.u.size() < kJsonValues; i++) v.u.push_back(t[k][i]);
        return true;
    }
    case TIFFTAG_SUBIFD: return FetchCounted<uint16_t, uint64_t>(tif, v, TIFF_IFD8);
    case TIFFTAG_EXTRASAMPLES: return FetchCounted<uint16_t, uint16_t>(tif, v, TIFF_SHORT);
    case TIFFTAG_SMINSAMPLEVALUE:
    case TIFFTAG_SMAXSAMPLEVALUE: return FetchSingle<double>(tif, v, TIFF_DOUBLE);
    case TIFFTAG_REFERENCEBLACKWHITE: {
        float* a = nullptr;
        if (!TIFFGetField(tif, tag, &a) || a == nullptr) return false;
        TakeArray(v, TIFF_RATIONAL, a, 6);
        return true;
    }
    case TIFFTAG_INKNAMES: {
        // One NUL-terminated name per sample, as the set operation checked.
        const char* p = nullptr;
        if (!TIFFGetField(tif, tag, &p) || p == nullptr) return false;
        v.kind = ValueKind::kText;
        v.type = "ASCII";
        for (uint16_t i = 0; i < d.samples; i++) {
            const size_t n = std::strlen(p);
            if (v.text.size() < kJsonValues)
                KeepText(v, p, n);
            else
                v.text_cut = true;
            v.count += n + 1;
            p += n + 1;
        }
        return true;
    }
    case TIFFTAG_JPEGTABLES: return FetchCounted<uint32_t, void>(tif, v, TIFF_UNDEFINED);
    default: return false;
    }
}

} // namespace

// Every tag of the current directory but those of the summary, ascending.
void GatherTags(TIFFHandle* tif, Directory& d) {
    const uint32_t n = TIFFGetTagList(tif, nullptr, 0);
    std::vector<uint32_t> tags(n);
    if (n > 0 && TIFFGetTagList(tif, tags.data(), n) != n) return;
    for (uint32_t tag : tags) {
        if (d.image && InSummary(tag)) continue;
        TagValue v;
        v.tag = tag;
        const TIFFFieldDef* fip = TIFFFieldWithTag(tif, tag);
        if (fip != nullptr && fip->field_name != nullptr) {
            v.name = fip->field_name;
            v.known = std::strncmp(fip->field_name, "Tag ", 4) != 0;
        }
        if (!v.known || v.name.empty()) {
            v.known = false;
            v.name = "Tag " + std::to_string(tag);
        }
        TIFFDataType type = TIFF_NOTYPE;
        uint32_t count = 0;
        const void* values = nullptr;
        if (TIFFGetCustomField(tif, tag, &type, &count, &values)) {
            TakeArray(v, type, values, count);
        } else if (!FetchBuiltin(tif, v, d)) {
            continue; // nothing the library can hand out
        }
        if (tag == TIFFTAG_SUBIFD) {
            for (uint64_t off : v.u) d.subifd_offsets.push_back(off);
            d.subifd_total = v.count;
        }
        if (tag == TIFFTAG_EXIFIFD && !v.u.empty()) d.exif_offset = v.u[0];
        d.tags.push_back(std::move(v));
    }
}

// The summary of an image directory.
void GatherImage(TIFFHandle* tif, Directory& d) {
    d.image = true;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d.length);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &d.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &d.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &d.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &d.planar);
    d.has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &d.photometric) != 0;
    d.tiled = TIFFIsTiled(tif) != 0;
    if (d.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &d.tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &d.tile_length);
        d.nchunks = TIFFNumberOfTiles(tif);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &d.rows_per_strip);
        d.nchunks = TIFFNumberOfStrips(tif);
    }
}

} // namespace tessera_info
