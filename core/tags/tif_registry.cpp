// The registry of tag definitions a handle knows: data type sizes, set/get
// kinds, the sorted pointer array with its one-entry lookup cache, merges,
// anonymous definitions for unknown tags, and the legacy merge interface.
//
// The registry never copies a definition; it points at rows owned elsewhere
// (the constant tag sets, codec tables, TIFFMergeFieldInfo arrays) and owns
// only its pointer array and the anonymous definitions it made.
#include "tif_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// Width of one value in the file and size of one value in memory, by type
// code 0..18 (rationals are kept as single-precision floats in memory).
constexpr int kDataWidth[19] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
constexpr int kDataSize[19] = {0, 1, 1, 2, 4, 4, 1, 1, 2, 4, 4, 4, 8, 4, 0, 0, 8, 8, 8};

// Element types of the set/get kinds, in the order the kind enumeration uses.
enum ElementType {
    kElemNone = -1,
    kElemAscii = 0,
    kElemUInt8,
    kElemSInt8,
    kElemUInt16,
    kElemSInt16,
    kElemUInt32,
    kElemSInt32,
    kElemUInt64,
    kElemSInt64,
    kElemFloat,
    kElemDouble,
    kElemIfd8
};

ElementType ElementOf(TIFFDataType type) {
    switch (type) {
    case TIFF_BYTE:
    case TIFF_UNDEFINED: return kElemUInt8;
    case TIFF_ASCII: return kElemAscii;
    case TIFF_SHORT: return kElemUInt16;
    case TIFF_LONG: return kElemUInt32;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_FLOAT: return kElemFloat;
    case TIFF_SBYTE: return kElemSInt8;
    case TIFF_SSHORT: return kElemSInt16;
    case TIFF_SLONG: return kElemSInt32;
    case TIFF_DOUBLE: return kElemDouble;
    case TIFF_IFD:
    case TIFF_IFD8: return kElemIfd8;
    case TIFF_LONG8: return kElemUInt64;
    case TIFF_SLONG8: return kElemSInt64;
    default: return kElemNone;
    }
}

// First kind of each group; the element type is the offset within the group.
constexpr int kSingleBase = TIFF_SETGET_ASCII;
constexpr int kFixedBase = TIFF_SETGET_FIXED_ASCII;
constexpr int kCount16Base = TIFF_SETGET_COUNT16_ASCII;
constexpr int kCount32Base = TIFF_SETGET_COUNT32_ASCII;

TIFFSetGetFieldType KindOf(int base, ElementType e) {
    if (e == kElemNone) return TIFF_SETGET_UNDEFINED;
    return static_cast<TIFFSetGetFieldType>(base + static_cast<int>(e));
}

// The registry's ordering: ascending tag; for one tag the higher type code
// first; a first operand of type TIFF_NOTYPE matches its tag with any type.
int CompareFields(const TIFFFieldDef* a, const TIFFFieldDef* b) {
    if (a->field_tag != b->field_tag) return a->field_tag < b->field_tag ? -1 : 1;
    if (a->field_type == TIFF_NOTYPE) return 0;
    return static_cast<int>(b->field_type) - static_cast<int>(a->field_type);
}

// Binary search of the sorted registry with the key as first operand.
TIFFFieldDef* SearchFields(TIFFFieldDef* const* fields, uint32_t n, const TIFFFieldDef* key) {
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int c = CompareFields(key, fields[mid]);
        if (c == 0) return fields[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

bool WithinArray(const TIFFFieldDef* p, const TIFFFieldDef* base, uint32_t count) {
    if (base == nullptr || count == 0) return false;
    std::less<const TIFFFieldDef*> lt;
    return !lt(p, base) && lt(p, base + count);
}

// A definition the registry owns: made at run time for a tag it did not know,
// recognised by the custom bit and a name starting with "Tag ".  Rows of the
// constant sets and of TIFFMergeFieldInfo arrays are never taken for one,
// whatever their names: they are not separate heap blocks.
bool IsOwnedAnonymous(const TIFFHandle* tif, const TIFFFieldDef* fip) {
    if (fip->field_bit != FIELD_CUSTOM || fip->field_name == nullptr ||
        std::strncmp(fip->field_name, "Tag ", 4) != 0)
        return false;
    if (WithinArray(fip, TIFFMainTagDefs, TIFFMainTagSet.fa_count) ||
        WithinArray(fip, TIFFExifTagDefs, TIFFExifTagSet.fa_count))
        return false;
    for (uint32_t i = 0; i < tif->tif_nfieldarrays; i++) {
        const TIFFFieldDefArray& fa = tif->tif_fieldarrays[i];
        if (WithinArray(fip, fa.fa_fields, fa.fa_count)) return false;
    }
    return true;
}

void FreeAnonymous(TIFFFieldDef* fip) {
    _TIFFFree(const_cast<char*>(fip->field_name));
    _TIFFFree(fip);
}

} // namespace

extern "C" {

const TIFFFieldDefArray* _TIFFGetFields(void) { return &TIFFMainTagSet; }

const TIFFFieldDefArray* _TIFFGetExifFields(void) { return &TIFFExifTagSet; }

int TIFFDataWidth(TIFFDataType type) {
    const unsigned code = static_cast<unsigned>(type);
    return code < 19 ? kDataWidth[code] : 0;
}

int _TIFFDataSize(TIFFDataType type) {
    const unsigned code = static_cast<unsigned>(type);
    return code < 19 ? kDataSize[code] : 0;
}

TIFFSetGetFieldType _TIFFSetGetType(TIFFDataType type, int16_t count, uint8_t passcount) {
    const ElementType e = ElementOf(type);
    if (passcount == 0) {
        if (count == TIFF_VARIABLE && type == TIFF_ASCII) return TIFF_SETGET_ASCII;
        if (count == 1) return KindOf(kSingleBase, e);
        if (count > 1) return KindOf(kFixedBase, e);
        return TIFF_SETGET_UNDEFINED;
    }
    if (passcount == 1) {
        if (count == TIFF_VARIABLE) return KindOf(kCount16Base, e);
        if (count == TIFF_VARIABLE2) return KindOf(kCount32Base, e);
    }
    return TIFF_SETGET_UNDEFINED;
}

void _TIFFFreeFieldsArray(TIFFHandle* tif) {
    if (tif->tif_fields != nullptr) {
        for (uint32_t i = 0; i < tif->tif_nfields; i++) {
            TIFFFieldDef* fip = tif->tif_fields[i];
            if (IsOwnedAnonymous(tif, fip)) FreeAnonymous(fip);
        }
        _TIFFFree(tif->tif_fields);
    }
    tif->tif_fields = nullptr;
    tif->tif_nfields = 0;
    tif->tif_lastfield = nullptr;
}

int _TIFFSetupFields(TIFFHandle* tif, const TIFFFieldDefArray* fieldarray) {
    _TIFFFreeFieldsArray(tif);
    if (!_TIFFMergeFields(tif, fieldarray->fa_fields, fieldarray->fa_count)) {
        TIFFReportClientError(tif->tif_clientdata, "_TIFFSetupFields",
                              "Setting up field info failed");
        return 0;
    }
    return 1;
}

int _TIFFMergeFields(TIFFHandle* tif, const TIFFFieldDef* info, uint32_t n) {
    static const char module[] = "_TIFFMergeFields";
    static const char reason[] = "fields array";

    tif->tif_lastfield = nullptr;
    if (n == 0) return 0; // nothing to merge: no definition was taken

    const uint32_t old = tif->tif_nfields;
    if (static_cast<uint64_t>(old) + n > UINT32_MAX) {
        TIFFReportClientError(tif->tif_clientdata, module, "Failed to allocate fields array");
        return 0;
    }
    TIFFFieldDef** grown;
    if (tif->tif_fields != nullptr && old > 0)
        grown = static_cast<TIFFFieldDef**>(
            _TIFFCheckRealloc(tif, tif->tif_fields, static_cast<tmsize_t>(old) + n,
                              static_cast<tmsize_t>(sizeof(TIFFFieldDef*)), reason));
    else
        grown = static_cast<TIFFFieldDef**>(_TIFFCheckMalloc(
            tif, static_cast<tmsize_t>(n), static_cast<tmsize_t>(sizeof(TIFFFieldDef*)), reason));
    if (grown == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "Failed to allocate fields array");
        return 0;
    }
    if (tif->tif_fields == nullptr || old == 0) _TIFFFree(tif->tif_fields);
    tif->tif_fields = grown;

    // Append every definition whose tag is not registered yet.  The sorted
    // part [0, old) is searched by tag; duplicates within this call are
    // removed below, keeping the first row given for a tag.
    uint32_t count = old;
    for (uint32_t i = 0; i < n; i++) {
        const TIFFFieldDef* fip = &info[i];
        TIFFFieldDef key{};
        key.field_tag = fip->field_tag;
        key.field_type = TIFF_NOTYPE;
        if (SearchFields(grown, old, &key) != nullptr) continue;
        grown[count++] = const_cast<TIFFFieldDef*>(fip);
    }
    // Rows of one call lie in one array, so their addresses give the order
    // in which they were given: sorting by tag, then address, puts the first
    // row of each tag in front of its duplicates.
    std::sort(grown + old, grown + count, [](const TIFFFieldDef* a, const TIFFFieldDef* b) {
        if (a->field_tag != b->field_tag) return a->field_tag < b->field_tag;
        return std::less<const TIFFFieldDef*>()(a, b);
    });
    TIFFFieldDef** end =
        std::unique(grown + old, grown + count, [](const TIFFFieldDef* a, const TIFFFieldDef* b) {
            return a->field_tag == b->field_tag;
        });
    count = static_cast<uint32_t>(end - grown);
    // Both parts are sorted and no tag is in both, so each new row moves
    // back to its place: a file that registers its unknown tags one at a
    // time costs a pass over the registry per tag, not a sort.
    for (uint32_t i = old; i < count; i++) {
        TIFFFieldDef* const row = grown[i];
        uint32_t j = i;
        for (; j > 0 && CompareFields(row, grown[j - 1]) < 0; j--) grown[j] = grown[j - 1];
        grown[j] = row;
    }
    tif->tif_nfields = count;
    return static_cast<int>(n);
}

const TIFFFieldDef* _TIFFFindField(TIFFHandle* tif, uint32_t tag, TIFFDataType dt) {
    const TIFFFieldDef* last = tif->tif_lastfield;
    if (last != nullptr && last->field_tag == tag && (dt == TIFF_NOTYPE || dt == last->field_type))
        return last;
    if (tif->tif_fields == nullptr) return nullptr;
    TIFFFieldDef key{};
    key.field_tag = tag;
    key.field_type = dt;
    const TIFFFieldDef* found = SearchFields(tif->tif_fields, tif->tif_nfields, &key);
    tif->tif_lastfield = found;
    return found;
}

const TIFFFieldDef* _TIFFFindFieldByName(TIFFHandle* tif, const char* name, TIFFDataType dt) {
    const TIFFFieldDef* last = tif->tif_lastfield;
    if (last != nullptr && last->field_name != nullptr &&
        std::strcmp(last->field_name, name) == 0 && (dt == TIFF_NOTYPE || dt == last->field_type))
        return last;
    if (tif->tif_fields == nullptr) return nullptr;
    const TIFFFieldDef* found = nullptr;
    for (uint32_t i = 0; i < tif->tif_nfields; i++) {
        const TIFFFieldDef* fip = tif->tif_fields[i];
        if (fip->field_name != nullptr && std::strcmp(fip->field_name, name) == 0 &&
            (dt == TIFF_NOTYPE || dt == fip->field_type)) {
            found = fip;
            break;
        }
    }
    tif->tif_lastfield = found;
    return found;
}

const TIFFFieldDef* TIFFFieldWithTag(TIFFHandle* tif, uint32_t tag) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFFieldWithTag", nullptr);
    const TIFFFieldDef* fip = _TIFFFindField(tif, tag, TIFF_NOTYPE);
    if (fip == nullptr)
        TIFFReportClientError(tif->tif_clientdata, "TIFFFieldWithTag",
                              "Internal error, unknown tag 0x%x", static_cast<unsigned>(tag));
    return fip;
}

const TIFFFieldDef* TIFFFieldWithName(TIFFHandle* tif, const char* name) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFFieldWithName", nullptr);
    TIFF_REFUSE_NULL_BUFFER(name == nullptr, "TIFFFieldWithName", nullptr);
    const TIFFFieldDef* fip = _TIFFFindFieldByName(tif, name, TIFF_NOTYPE);
    if (fip == nullptr)
        TIFFReportClientError(tif->tif_clientdata, "TIFFFieldWithName",
                              "Internal error, unknown tag %s", name);
    return fip;
}

TIFFFieldDef* _TIFFCreateAnonField(TIFFHandle* tif, uint32_t tag, TIFFDataType type) {
    (void)tif;
    auto* fip = static_cast<TIFFFieldDef*>(_TIFFAlloc(static_cast<tmsize_t>(sizeof(TIFFFieldDef))));
    if (fip == nullptr) return nullptr;
    _TIFFFillBytes(fip, 0, static_cast<tmsize_t>(sizeof(TIFFFieldDef)));
    fip->field_tag = tag;
    fip->field_readcount = TIFF_VARIABLE2;
    fip->field_writecount = TIFF_VARIABLE2;
    fip->field_type = type;
    fip->field_reserved = 0;
    fip->set_field_type = KindOf(kCount32Base, ElementOf(type));
    fip->get_field_type = fip->set_field_type;
    fip->field_bit = FIELD_CUSTOM;
    fip->field_oktochange = 1;
    fip->field_passcount = 1;
    fip->field_subfields = nullptr;
    constexpr tmsize_t kNameSize = 32;
    auto* name = static_cast<char*>(_TIFFAlloc(kNameSize));
    if (name == nullptr) {
        _TIFFFree(fip);
        return nullptr;
    }
    std::snprintf(name, kNameSize, "Tag %d", static_cast<int>(tag));
    fip->field_name = name;
    return fip;
}

const TIFFFieldDef* _TIFFFindOrRegisterField(TIFFHandle* tif, uint32_t tag, TIFFDataType dt) {
    const TIFFFieldDef* fip = _TIFFFindField(tif, tag, dt);
    if (fip != nullptr) return fip;
    TIFFFieldDef* anon = _TIFFCreateAnonField(tif, tag, dt);
    if (anon == nullptr) return nullptr;
    if (!_TIFFMergeFields(tif, anon, 1)) {
        FreeAnonymous(anon);
        return nullptr;
    }
    // The merge skips a tag that is already registered with another type;
    // the new definition would then belong to nobody.
    if (_TIFFFindField(tif, tag, dt) != anon) {
        FreeAnonymous(anon);
        return nullptr;
    }
    return anon;
}

int TIFFMergeFieldInfo(TIFFHandle* tif, const TIFFFieldInfo* info, uint32_t n) {
    static const char module[] = "TIFFMergeFieldInfo";
    TIFF_REFUSE_NULL_HANDLE(tif, module, -1);
    TIFF_REFUSE_NULL_BUFFER(info == nullptr && n > 0, module, -1);
    static const char reason[] = "fields array";

    TIFFFieldDefArray* arrays;
    if (tif->tif_fieldarrays != nullptr && tif->tif_nfieldarrays > 0)
        arrays = static_cast<TIFFFieldDefArray*>(_TIFFCheckRealloc(
            tif, tif->tif_fieldarrays, static_cast<tmsize_t>(tif->tif_nfieldarrays) + 1,
            static_cast<tmsize_t>(sizeof(TIFFFieldDefArray)), reason));
    else
        arrays = static_cast<TIFFFieldDefArray*>(
            _TIFFCheckMalloc(tif, 1, static_cast<tmsize_t>(sizeof(TIFFFieldDefArray)), reason));
    if (arrays == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "Failed to allocate fields array");
        return -1;
    }
    if (tif->tif_fieldarrays == nullptr || tif->tif_nfieldarrays == 0)
        _TIFFFree(tif->tif_fieldarrays);
    tif->tif_fieldarrays = arrays;

    TIFFFieldDefArray* fa = &arrays[tif->tif_nfieldarrays++];
    fa->fa_kind = 2;
    fa->fa_allocated = 0;
    fa->fa_count = 0;
    fa->fa_fields = nullptr;
    if (n > 0) {
        // An empty call allocates nothing and fails in the merge below.
        auto* defs = static_cast<TIFFFieldDef*>(_TIFFCheckMalloc(
            tif, static_cast<tmsize_t>(n), static_cast<tmsize_t>(sizeof(TIFFFieldDef)), reason));
        if (defs == nullptr) {
            TIFFReportClientError(tif->tif_clientdata, module, "Failed to allocate fields array");
            return -1;
        }
        fa->fa_allocated = n;
        fa->fa_count = n;
        fa->fa_fields = defs;
        for (uint32_t i = 0; i < n; i++) {
            TIFFFieldDef& d = defs[i];
            const TIFFFieldInfo& s = info[i];
            d.field_tag = s.field_tag;
            d.field_readcount = s.field_readcount;
            d.field_writecount = s.field_writecount;
            d.field_type = s.field_type;
            d.field_reserved = 0;
            d.set_field_type = _TIFFSetGetType(s.field_type, s.field_readcount, s.field_passcount);
            d.get_field_type = d.set_field_type;
            d.field_bit = s.field_bit;
            d.field_oktochange = s.field_oktochange;
            d.field_passcount = s.field_passcount;
            d.field_name = s.field_name;
            d.field_subfields = nullptr;
        }
    }
    if (!_TIFFMergeFields(tif, fa->fa_fields, n)) {
        TIFFReportClientError(tif->tif_clientdata, module, "Setting up field info failed");
        return -1;
    }
    return 0;
}

void _TIFFPrintFieldInfo(TIFFHandle* tif, FILE* fd) {
    std::fprintf(fd, "%s: \n", tif->tif_name);
    for (uint32_t i = 0; i < tif->tif_nfields; i++) {
        const TIFFFieldDef* fip = tif->tif_fields[i];
        std::fprintf(fd, "field[%2d] %5lu, %2d, %2d, %d, %2d, %5s, %5s, %s\n", static_cast<int>(i),
                     static_cast<unsigned long>(fip->field_tag), fip->field_readcount,
                     fip->field_writecount, static_cast<int>(fip->field_type), fip->field_bit,
                     fip->field_oktochange ? "TRUE" : "FALSE",
                     fip->field_passcount ? "TRUE" : "FALSE", fip->field_name);
    }
}

} // extern "C"
