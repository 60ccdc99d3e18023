// Reading the directories of an existing file: fetching the raw entries, the
// typed entry readers with their conversion and range rules, the per-tag
// fetch, the repairs of defective files, strip chopping, custom (EXIF)
// directories, and stepping from one directory to another (the chain's
// layout, entry-count rule and loop check come from tif_dirchain).
//
// Every file is untrusted.  Whatever a directory claims (entry counts, value
// counts, offsets, strip counts) is checked against the bytes the file
// actually holds before anything is allocated or looped over.
#include "tif_internal.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

enum TIFFReadDirEntryErr {
    TIFFReadDirEntryErrOk = 0,
    TIFFReadDirEntryErrCount = 1,
    TIFFReadDirEntryErrType = 2,
    TIFFReadDirEntryErrIo = 3,
    TIFFReadDirEntryErrRange = 4,
    TIFFReadDirEntryErrPsdir = 5,
    TIFFReadDirEntryErrSizesanity = 6,
    TIFFReadDirEntryErrAlloc = 7,
};

constexpr uint64_t kMaxArrayBytes = 0x7FFFFFFF; // value arrays stay below 2^31 bytes
constexpr uint32_t kChopStripBytes = 8192;

bool Mapped(const TIFFHandle* tif) { return (tif->tif_flags & TIFF_MAPPED) != 0; }

uint64_t CurrentFileSize(TIFFHandle* tif) {
    if (Mapped(tif)) return tif->tif_size > 0 ? static_cast<uint64_t>(tif->tif_size) : 0;
    return TIFFGetFileSize(tif);
}

// A directory read starts: the file's size bounds everything it may claim,
// and all its out-of-line values together may not take more bytes than the
// file holds (values of a sound file do not overlap much).
void BeginRead(TIFFHandle* tif) {
    tif->tif_readsize = CurrentFileSize(tif);
    tif->tif_readbudget = tif->tif_readsize;
    tif->tif_readnotes = 0;
    // The reads below move the file position under the data writer.
    tif->tif_appendlimit = 0;
}

// Messages about one directory shown at most; the rest are counted and
// summed up in one line when the read ends.
constexpr uint32_t kMaxNotes = 20;

enum class NoteKind { kWarning, kError };

void NoteV(TIFFHandle* tif, NoteKind kind, const char* module, const char* fmt, va_list ap) {
    if (++tif->tif_readnotes > kMaxNotes) return;
    if (kind == NoteKind::kError)
        TIFFReportClientErrorV(tif->tif_clientdata, module, fmt, ap);
    else
        TIFFReportClientWarningV(tif->tif_clientdata, module, fmt, ap);
}

// A warning about the directory being read.
void NoteWarning(TIFFHandle* tif, const char* module, const char* fmt, ...) TIFF_PRINTF(3, 4);
void NoteWarning(TIFFHandle* tif, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    NoteV(tif, NoteKind::kWarning, module, fmt, ap);
    va_end(ap);
}

// An error in an entry that the read tolerates (the entry is ignored); it
// counts against the same limit as the warnings.
void NoteError(TIFFHandle* tif, const char* module, const char* fmt, ...) TIFF_PRINTF(3, 4);
void NoteError(TIFFHandle* tif, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    NoteV(tif, NoteKind::kError, module, fmt, ap);
    va_end(ap);
}

// Bytes read with a directory beyond its own, so the values written behind
// it come without a seek and a read each.
constexpr uint64_t kReadAhead = 4096;

void ReleaseWindow(TIFFHandle* tif) {
    _TIFFFree(tif->tif_readwin);
    tif->tif_readwin = nullptr;
    tif->tif_readwinoff = 0;
    tif->tif_readwinlen = 0;
}

// The directory read is over: the read-ahead window goes, and messages
// held back are counted in one line.
void EndRead(TIFFHandle* tif) {
    if (tif->tif_readnotes > kMaxNotes) {
        TIFFReportClientWarning(tif->tif_clientdata, tif->tif_name,
                                "%u more messages about the directory at offset %llu not shown",
                                tif->tif_readnotes - kMaxNotes,
                                static_cast<unsigned long long>(tif->tif_diroffset));
    }
    tif->tif_readnotes = 0;
    ReleaseWindow(tif);
}

bool InFile(const TIFFHandle* tif, uint64_t off, uint64_t size) {
    return off <= tif->tif_readsize && size <= tif->tif_readsize - off;
}

// An unsigned integer of the file's byte order, from bytes of any alignment.
template <typename Bits> Bits Get(const uint8_t* p, bool swab) {
    static_assert(std::is_unsigned_v<Bits>);
    Bits v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (sizeof v == 2) {
        if (swab) TIFFSwabShort(&v);
    } else if constexpr (sizeof v == 4) {
        if (swab) TIFFSwabLong(&v);
    } else if constexpr (sizeof v == 8) {
        if (swab) TIFFSwabLong8(&v);
    }
    return v;
}

// The offset held in an entry whose value does not fit in it.
uint64_t EntryOffset(const TIFFHandle* tif, const TIFFDirEntry* d) {
    return _TIFFDecodeFileOffset(tif, d->tdir_offset.toff_bytes);
}

// Bytes of an entry's value field (an offset's width).
uint64_t FieldSize(const TIFFHandle* tif) { return _TIFFChainLayout(tif)->link; }

// Bytes of one stored value by type code, 0 for codes the format does not
// have (taken as a plain number: files hold any 16-bit code).
int StoredWidth(uint16_t type) {
    return type <= TIFF_IFD8 ? TIFFDataWidth(static_cast<TIFFDataType>(type)) : 0;
}

// ---------------------------------------------------------------- bytes

TIFFReadDirEntryErr TIFFReadDirEntryData(TIFFHandle* tif, uint64_t off, tmsize_t size, void* dest) {
    assert(size > 0);
    if (!Mapped(tif)) {
        const uint64_t n = static_cast<uint64_t>(size);
        if (tif->tif_readwin != nullptr && off >= tif->tif_readwinoff &&
            off - tif->tif_readwinoff <= tif->tif_readwinlen &&
            n <= tif->tif_readwinlen - (off - tif->tif_readwinoff)) {
            std::memcpy(dest, tif->tif_readwin + (off - tif->tif_readwinoff),
                        static_cast<size_t>(n));
            return TIFFReadDirEntryErrOk;
        }
        if (TIFFSeekFile(tif, off, SEEK_SET) != off) return TIFFReadDirEntryErrIo;
        if (TIFFReadProc(tif, dest, size) != size) return TIFFReadDirEntryErrIo;
        return TIFFReadDirEntryErrOk;
    }
    const uint64_t msize = tif->tif_size > 0 ? static_cast<uint64_t>(tif->tif_size) : 0;
    if (off > msize || static_cast<uint64_t>(size) > msize - off) return TIFFReadDirEntryErrIo;
    std::memcpy(dest, tif->tif_mapbase + off, static_cast<size_t>(size));
    return TIFFReadDirEntryErrOk;
}

// The raw value array of an entry, still in the file's byte order.  Nothing
// is allocated for values that the file cannot hold.
TIFFReadDirEntryErr ReadDirEntryArray(TIFFHandle* tif, const TIFFDirEntry* d, uint32_t* count,
                                      uint32_t desttypesize, void** value) {
    *value = nullptr;
    *count = 0;
    const int typesize = StoredWidth(d->tdir_type);
    if (typesize == 0 || d->tdir_count == 0) return TIFFReadDirEntryErrOk;
    if (d->tdir_count > kMaxArrayBytes / static_cast<uint64_t>(typesize) ||
        d->tdir_count > kMaxArrayBytes / desttypesize)
        return TIFFReadDirEntryErrSizesanity;
    const uint64_t datasize = d->tdir_count * static_cast<uint64_t>(typesize);
    const bool inside = datasize <= FieldSize(tif);
    uint64_t off = 0;
    if (!inside) {
        off = EntryOffset(tif, d);
        if (!InFile(tif, off, datasize)) return TIFFReadDirEntryErrIo;
        if (datasize > tif->tif_readbudget) return TIFFReadDirEntryErrSizesanity;
        tif->tif_readbudget -= datasize;
    }
    void* data =
        _TIFFCheckMalloc(tif, static_cast<tmsize_t>(d->tdir_count), typesize, "ReadDirEntryArray");
    if (data == nullptr) return TIFFReadDirEntryErrAlloc;
    if (inside) {
        std::memcpy(data, d->tdir_offset.toff_bytes, static_cast<size_t>(datasize));
    } else {
        const TIFFReadDirEntryErr err =
            TIFFReadDirEntryData(tif, off, static_cast<tmsize_t>(datasize), data);
        if (err != TIFFReadDirEntryErrOk) {
            _TIFFFree(data);
            return err;
        }
    }
    *value = data;
    *count = static_cast<uint32_t>(d->tdir_count);
    return TIFFReadDirEntryErrOk;
}

// ---------------------------------------------------------------- conversions

enum class Target { U8, S8, U16, S16, U32, S32, U64, S64, F32, F64, IFD8 };

bool IsPlainInteger(uint16_t type) {
    switch (type) {
    case TIFF_BYTE:
    case TIFF_SBYTE:
    case TIFF_SHORT:
    case TIFF_SSHORT:
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_LONG8:
    case TIFF_SLONG8: return true;
    default: return false;
    }
}

// The stored types each target accepts.
bool Accepts(Target t, uint16_t type) {
    switch (t) {
    case Target::U8: return IsPlainInteger(type) || type == TIFF_ASCII || type == TIFF_UNDEFINED;
    case Target::S8: return IsPlainInteger(type) || type == TIFF_UNDEFINED;
    case Target::F32:
    case Target::F64:
        return IsPlainInteger(type) || type == TIFF_RATIONAL || type == TIFF_SRATIONAL ||
               type == TIFF_FLOAT || type == TIFF_DOUBLE;
    case Target::IFD8:
        return type == TIFF_LONG || type == TIFF_IFD || type == TIFF_LONG8 || type == TIFF_IFD8;
    default: return IsPlainInteger(type);
    }
}

// One stored value: an unsigned or signed integer, or a real number.
struct Number {
    enum Kind { kUnsigned, kSigned, kReal } kind;
    uint64_t u;
    int64_t s;
    double f;
};

double Ratio(double num, double den) {
    if (num == 0) return 0.0;
    if (den == 0)
        return num > 0 ? std::numeric_limits<double>::infinity()
                       : -std::numeric_limits<double>::infinity();
    return num / den;
}

// One stored integer of C type Stored, as a number of its signedness.
template <typename Stored> Number IntegerAt(const uint8_t* p, bool swab) {
    const auto value = static_cast<Stored>(Get<std::make_unsigned_t<Stored>>(p, swab));
    if constexpr (std::is_signed_v<Stored>)
        return Number{Number::kSigned, 0, value, 0.0};
    else
        return Number{Number::kUnsigned, value, 0, 0.0};
}

// A stored RATIONAL (Part uint32_t) or SRATIONAL (Part int32_t).
template <typename Part> Number RationalAt(const uint8_t* p, bool swab) {
    const double num = static_cast<Part>(Get<uint32_t>(p, swab));
    const double den = static_cast<Part>(Get<uint32_t>(p + 4, swab));
    return Number{Number::kReal, 0, 0, Ratio(num, den)};
}

// A stored FLOAT or DOUBLE.
template <typename Real> Number RealAt(const uint8_t* p, bool swab) {
    using Bits = std::conditional_t<sizeof(Real) == 4, uint32_t, uint64_t>;
    const Bits bits = Get<Bits>(p, swab);
    Real v;
    std::memcpy(&v, &bits, sizeof v);
    return Number{Number::kReal, 0, 0, v};
}

// The type code names the C type of the stored value: a switch from the
// one to the other is the natural form, each case a single reader.
Number Decode(uint16_t type, const uint8_t* p, bool swab) {
    switch (type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_UNDEFINED: return IntegerAt<uint8_t>(p, swab);
    case TIFF_SBYTE: return IntegerAt<int8_t>(p, swab);
    case TIFF_SHORT: return IntegerAt<uint16_t>(p, swab);
    case TIFF_SSHORT: return IntegerAt<int16_t>(p, swab);
    case TIFF_LONG:
    case TIFF_IFD: return IntegerAt<uint32_t>(p, swab);
    case TIFF_SLONG: return IntegerAt<int32_t>(p, swab);
    case TIFF_LONG8:
    case TIFF_IFD8: return IntegerAt<uint64_t>(p, swab);
    case TIFF_SLONG8: return IntegerAt<int64_t>(p, swab);
    case TIFF_RATIONAL: return RationalAt<uint32_t>(p, swab);
    case TIFF_SRATIONAL: return RationalAt<int32_t>(p, swab);
    case TIFF_FLOAT: return RealAt<float>(p, swab);
    case TIFF_DOUBLE: return RealAt<double>(p, swab);
    default: return Number{Number::kUnsigned, 0, 0, 0.0};
    }
}

// Double to single precision without undefined behaviour beyond the float
// range: such values become infinities.
float NarrowToFloat(double v) {
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
        return v > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

template <typename T> TIFFReadDirEntryErr StoreInteger(const Number& n, T* dst) {
    using L = std::numeric_limits<T>;
    if (n.kind == Number::kUnsigned) {
        if (n.u > static_cast<uint64_t>(L::max())) return TIFFReadDirEntryErrRange;
        *dst = static_cast<T>(n.u);
        return TIFFReadDirEntryErrOk;
    }
    if (n.kind == Number::kSigned) {
        if (n.s < 0 && !L::is_signed) return TIFFReadDirEntryErrRange;
        if (L::is_signed && n.s < static_cast<int64_t>(L::min())) return TIFFReadDirEntryErrRange;
        if (n.s > 0 && static_cast<uint64_t>(n.s) > static_cast<uint64_t>(L::max()))
            return TIFFReadDirEntryErrRange;
        *dst = static_cast<T>(n.s);
        return TIFFReadDirEntryErrOk;
    }
    return TIFFReadDirEntryErrType;
}

template <typename T> TIFFReadDirEntryErr StoreReal(const Number& n, T* dst) {
    double v = n.kind == Number::kUnsigned ? static_cast<double>(n.u)
               : n.kind == Number::kSigned ? static_cast<double>(n.s)
                                           : n.f;
    if constexpr (sizeof(T) == sizeof(float))
        *dst = NarrowToFloat(v);
    else
        *dst = v;
    return TIFFReadDirEntryErrOk;
}

template <typename T> TIFFReadDirEntryErr Store(Target t, const Number& n, T* dst) {
    if constexpr (std::is_floating_point_v<T>) {
        (void)t;
        return StoreReal(n, dst);
    } else {
        return StoreInteger(n, dst);
    }
}

// The target a C type is read as; IFD8 is asked for explicitly.
template <typename T> constexpr Target TargetOf() {
    if constexpr (std::is_same_v<T, uint8_t>)
        return Target::U8;
    else if constexpr (std::is_same_v<T, int8_t>)
        return Target::S8;
    else if constexpr (std::is_same_v<T, uint16_t>)
        return Target::U16;
    else if constexpr (std::is_same_v<T, int16_t>)
        return Target::S16;
    else if constexpr (std::is_same_v<T, uint32_t>)
        return Target::U32;
    else if constexpr (std::is_same_v<T, int32_t>)
        return Target::S32;
    else if constexpr (std::is_same_v<T, uint64_t>)
        return Target::U64;
    else if constexpr (std::is_same_v<T, int64_t>)
        return Target::S64;
    else if constexpr (std::is_same_v<T, float>)
        return Target::F32;
    else
        return Target::F64;
}

// The bytes (at most 8) of an entry's single value: in the entry itself, or
// at its offset.
TIFFReadDirEntryErr ReadSingleValueBytes(TIFFHandle* tif, const TIFFDirEntry* d, int width,
                                         uint8_t* buf) {
    if (static_cast<uint64_t>(width) <= FieldSize(tif)) {
        std::memcpy(buf, d->tdir_offset.toff_bytes, static_cast<size_t>(width));
        return TIFFReadDirEntryErrOk;
    }
    const uint64_t off = EntryOffset(tif, d);
    if (!InFile(tif, off, static_cast<uint64_t>(width))) return TIFFReadDirEntryErrIo;
    return TIFFReadDirEntryData(tif, off, width, buf);
}

// One value (the entry holds exactly one).
template <typename T>
TIFFReadDirEntryErr ReadOne(TIFFHandle* tif, const TIFFDirEntry* d, T* out,
                            Target t = TargetOf<T>()) {
    if (d->tdir_count != 1) return TIFFReadDirEntryErrCount;
    if (!Accepts(t, d->tdir_type)) return TIFFReadDirEntryErrType;
    uint8_t buf[8];
    const TIFFReadDirEntryErr err = ReadSingleValueBytes(tif, d, StoredWidth(d->tdir_type), buf);
    if (err != TIFFReadDirEntryErrOk) return err;
    return Store(t, Decode(d->tdir_type, buf, _TIFFNeedsSwab(tif)), out);
}

// The numerator and denominator of an entry holding exactly one RATIONAL.
TIFFReadDirEntryErr ReadRationalPair(TIFFHandle* tif, const TIFFDirEntry* d, uint32_t* num,
                                     uint32_t* den) {
    if (d->tdir_count != 1) return TIFFReadDirEntryErrCount;
    if (d->tdir_type != TIFF_RATIONAL) return TIFFReadDirEntryErrType;
    uint8_t buf[8];
    const TIFFReadDirEntryErr err = ReadSingleValueBytes(tif, d, 8, buf);
    if (err != TIFFReadDirEntryErrOk) return err;
    *num = Get<uint32_t>(buf, _TIFFNeedsSwab(tif));
    *den = Get<uint32_t>(buf + 4, _TIFFNeedsSwab(tif));
    return TIFFReadDirEntryErrOk;
}

// All values of an entry, converted; *out is null when the count is 0.
template <typename T>
TIFFReadDirEntryErr ReadArray(TIFFHandle* tif, const TIFFDirEntry* d, uint32_t* count, T** out,
                              Target t = TargetOf<T>()) {
    *out = nullptr;
    *count = 0;
    if (!Accepts(t, d->tdir_type)) return TIFFReadDirEntryErrType;
    void* raw = nullptr;
    uint32_t n = 0;
    TIFFReadDirEntryErr err = ReadDirEntryArray(tif, d, &n, sizeof(T), &raw);
    if (err != TIFFReadDirEntryErrOk || raw == nullptr) return err;
    auto* dst = static_cast<T*>(_TIFFCheckMalloc(tif, n, sizeof(T), "ReadDirEntryArray"));
    if (dst == nullptr) {
        _TIFFFree(raw);
        return TIFFReadDirEntryErrAlloc;
    }
    const int width = StoredWidth(d->tdir_type);
    const auto* p = static_cast<const uint8_t*>(raw);
    const bool swab = _TIFFNeedsSwab(tif);
    for (uint32_t i = 0; i < n; i++) {
        err = Store(t, Decode(d->tdir_type, p + static_cast<size_t>(i) * width, swab), &dst[i]);
        if (err != TIFFReadDirEntryErrOk) {
            _TIFFFree(raw);
            _TIFFFree(dst);
            return err;
        }
    }
    _TIFFFree(raw);
    *out = dst;
    *count = n;
    return TIFFReadDirEntryErrOk;
}

// A SHORT array whose first samples-per-pixel values must agree.
TIFFReadDirEntryErr TIFFReadDirEntryPersampleShort(TIFFHandle* tif, const TIFFDirEntry* d,
                                                   uint16_t* value) {
    const uint16_t spp = tif->tif_dir.td_samplesperpixel;
    if (d->tdir_count < spp || spp == 0) return TIFFReadDirEntryErrCount;
    uint16_t* values = nullptr;
    uint32_t n = 0;
    const TIFFReadDirEntryErr err = ReadArray(tif, d, &n, &values);
    if (err != TIFFReadDirEntryErrOk) return err;
    if (values == nullptr) return TIFFReadDirEntryErrCount;
    for (uint16_t i = 1; i < spp; i++) {
        if (values[i] != values[0]) {
            _TIFFFree(values);
            return TIFFReadDirEntryErrPsdir;
        }
    }
    *value = values[0];
    _TIFFFree(values);
    return TIFFReadDirEntryErrOk;
}

// One SHORT, or the common value of a per-sample array.
TIFFReadDirEntryErr ReadShortOrPersample(TIFFHandle* tif, const TIFFDirEntry* d, uint16_t* v) {
    if (d->tdir_count > 1) return TIFFReadDirEntryPersampleShort(tif, d, v);
    return ReadOne(tif, d, v);
}

void TIFFReadDirEntryOutputErr(TIFFHandle* tif, TIFFReadDirEntryErr err, const char* module,
                               const char* tagname, int recover) {
    static const char* const kStrict[] = {
        nullptr,
        "Incorrect count for \"%s\"",
        "Incompatible type for \"%s\"",
        "IO error during reading of \"%s\"",
        "Incorrect value for \"%s\"",
        "Cannot handle different values per sample for \"%s\"",
        "Sanity check on size of \"%s\" value failed",
        "Out of memory reading of \"%s\"",
    };
    static const char* const kTolerant[] = {
        nullptr,
        "Incorrect count for \"%s\"; tag ignored",
        "Incompatible type for \"%s\"; tag ignored",
        "IO error during reading of \"%s\"; tag ignored",
        "Incorrect value for \"%s\"; tag ignored",
        "Cannot handle different values per sample for \"%s\"; tag ignored",
        "Sanity check on size of \"%s\" value failed; tag ignored",
        "Out of memory reading of \"%s\"; tag ignored",
    };
    assert(err > TIFFReadDirEntryErrOk && err <= TIFFReadDirEntryErrAlloc);
    if (!recover)
        TIFFReportClientError(tif->tif_clientdata, module, kStrict[err], tagname);
    else if (err == TIFFReadDirEntryErrCount)
        NoteError(tif, module, kTolerant[err], tagname);
    else
        NoteWarning(tif, module, kTolerant[err], tagname);
}

const char* TagName(TIFFHandle* tif, uint16_t tag) {
    const TIFFFieldDef* fip = _TIFFFindField(tif, tag, TIFF_NOTYPE);
    return fip != nullptr && fip->field_name != nullptr ? fip->field_name : "unknown tagname";
}

// ---------------------------------------------------------------- the fetch

constexpr char kFetchModule[] = "TIFFFetchNormalTag";

// ReadArray, with a failure reported under the tag's name (as an ignored
// entry when the read recovers).
template <typename T>
bool ReadArrayReported(TIFFHandle* tif, const TIFFDirEntry* d, const char* module, const char* name,
                       int recover, uint32_t* count, T** out, Target t = TargetOf<T>()) {
    const TIFFReadDirEntryErr err = ReadArray(tif, d, count, out, t);
    if (err == TIFFReadDirEntryErrOk) return true;
    TIFFReadDirEntryOutputErr(tif, err, module, name, recover);
    return false;
}

// How many values a kind of the set operation takes, and how an array's
// count travels with it.
enum class ValueCount { kOne, kFixed, kCount16, kCount32 };

template <typename T>
int SetArrayKind(TIFFHandle* tif, const TIFFDirEntry* dp, const TIFFFieldDef* fip, int recover,
                 ValueCount count, Target t) {
    if (count == ValueCount::kFixed &&
        dp->tdir_count != static_cast<uint64_t>(fip->field_readcount))
        return 1; // not the fixed count: skipped
    if (count == ValueCount::kCount16 && dp->tdir_count > 0xFFFF) {
        TIFFReadDirEntryOutputErr(tif, TIFFReadDirEntryErrCount, kFetchModule, fip->field_name,
                                  recover);
        return 0;
    }
    T* data = nullptr;
    uint32_t n = 0;
    if (!ReadArrayReported(tif, dp, kFetchModule, fip->field_name, recover, &n, &data, t)) return 0;
    // An empty custom value has nothing to store.
    if (n == 0 && fip->field_bit == FIELD_CUSTOM) return 1;
    int ok;
    if (count == ValueCount::kFixed)
        ok = TIFFSetField(tif, dp->tdir_tag, data);
    else if (count == ValueCount::kCount16)
        ok = TIFFSetField(tif, dp->tdir_tag, static_cast<int>(n), data);
    else
        ok = TIFFSetField(tif, dp->tdir_tag, n, data);
    _TIFFFree(data);
    return ok;
}

// The type a value of T travels as through the set operation's "...":
// its default argument promotion.
template <typename T>
using Promoted = std::conditional_t<std::is_same_v<T, float>, double, decltype(+T{})>;

template <typename T>
int SetOneKind(TIFFHandle* tif, const TIFFDirEntry* dp, const TIFFFieldDef* fip, int recover,
               Target t) {
    T v{};
    const TIFFReadDirEntryErr err = ReadOne(tif, dp, &v, t);
    if (err != TIFFReadDirEntryErrOk) {
        TIFFReadDirEntryOutputErr(tif, err, kFetchModule, fip->field_name, recover);
        return 0;
    }
    return TIFFSetField(tif, dp->tdir_tag, static_cast<Promoted<T>>(v));
}

int FetchUint16Pair(TIFFHandle* tif, const TIFFDirEntry* dp, const TIFFFieldDef* fip, int recover) {
    if (dp->tdir_count != 2) return 0;
    uint16_t* data = nullptr;
    uint32_t n = 0;
    if (!ReadArrayReported(tif, dp, kFetchModule, fip->field_name, recover, &n, &data)) return 0;
    const int ok =
        TIFFSetField(tif, dp->tdir_tag, static_cast<int>(data[0]), static_cast<int>(data[1]));
    _TIFFFree(data);
    return ok;
}

// A numeric kind of the set operation: the kind of one value of its element
// type (UINT8 to IFD8) and how many values it takes.
struct NumericKind {
    TIFFSetGetFieldType element;
    ValueCount count;
};

// The kinds for one value, UINT8 to IFD8, and each run of array kinds
// (FIXED_, COUNT16_, COUNT32_, each after its ASCII) list the same element
// types in the same order; the public header fixes the numbers.
constexpr int kElementTypes = TIFF_SETGET_IFD8 - TIFF_SETGET_UINT8 + 1;
static_assert(TIFF_SETGET_FIXED_IFD8 - TIFF_SETGET_FIXED_UINT8 + 1 == kElementTypes);
static_assert(TIFF_SETGET_COUNT16_IFD8 - TIFF_SETGET_COUNT16_UINT8 + 1 == kElementTypes);
static_assert(TIFF_SETGET_COUNT32_IFD8 - TIFF_SETGET_COUNT32_UINT8 + 1 == kElementTypes);

// False for kinds that are not numeric (nor counted ASCII, read as bytes).
bool SplitNumericKind(int kind, NumericKind* out) {
    if (kind == TIFF_SETGET_COUNT16_ASCII) kind = TIFF_SETGET_COUNT16_UINT8;
    if (kind == TIFF_SETGET_COUNT32_ASCII) kind = TIFF_SETGET_COUNT32_UINT8;
    struct Run {
        int first;
        ValueCount count;
    };
    static constexpr Run kRuns[] = {
        {TIFF_SETGET_UINT8, ValueCount::kOne},
        {TIFF_SETGET_FIXED_UINT8, ValueCount::kFixed},
        {TIFF_SETGET_COUNT16_UINT8, ValueCount::kCount16},
        {TIFF_SETGET_COUNT32_UINT8, ValueCount::kCount32},
    };
    for (const Run& run : kRuns) {
        if (kind >= run.first && kind < run.first + kElementTypes) {
            out->element = static_cast<TIFFSetGetFieldType>(TIFF_SETGET_UINT8 + (kind - run.first));
            out->count = run.count;
            return true;
        }
    }
    return false;
}

// Calls read(T{}, target) with the C type T of an element kind (UINT8 to
// IFD8) and the target it is read as; IFD8 is a uint64_t read as offsets.
template <typename Read> int WithElementType(TIFFSetGetFieldType element, const Read& read) {
    switch (element) {
    case TIFF_SETGET_UINT8: return read(uint8_t{}, Target::U8);
    case TIFF_SETGET_SINT8: return read(int8_t{}, Target::S8);
    case TIFF_SETGET_UINT16: return read(uint16_t{}, Target::U16);
    case TIFF_SETGET_SINT16: return read(int16_t{}, Target::S16);
    case TIFF_SETGET_UINT32: return read(uint32_t{}, Target::U32);
    case TIFF_SETGET_SINT32: return read(int32_t{}, Target::S32);
    case TIFF_SETGET_UINT64: return read(uint64_t{}, Target::U64);
    case TIFF_SETGET_SINT64: return read(int64_t{}, Target::S64);
    case TIFF_SETGET_FLOAT: return read(float{}, Target::F32);
    case TIFF_SETGET_DOUBLE: return read(double{}, Target::F64);
    default: assert(element == TIFF_SETGET_IFD8); return read(uint64_t{}, Target::IFD8);
    }
}

int FetchAscii(TIFFHandle* tif, const TIFFDirEntry* dp, const TIFFFieldDef* fip, int recover) {
    uint8_t* data = nullptr;
    uint32_t n = 0;
    if (!ReadArrayReported(tif, dp, kFetchModule, fip->field_name, recover, &n, &data)) return 0;
    const void* nul = n > 0 ? std::memchr(data, 0, n) : nullptr;
    char* text = reinterpret_cast<char*>(data);
    if (nul == nullptr) {
        NoteWarning(tif, kFetchModule, "ASCII value for tag \"%s\" does not end in null byte",
                    fip->field_name);
        auto* terminated = static_cast<char*>(
            _TIFFCheckMalloc(tif, static_cast<tmsize_t>(n) + 1, 1, "ASCII value"));
        if (terminated == nullptr) {
            _TIFFFree(data);
            return 0;
        }
        if (n > 0) std::memcpy(terminated, data, n);
        terminated[n] = '\0';
        _TIFFFree(data);
        text = terminated;
    } else if (static_cast<const uint8_t*>(nul) != data + n - 1) {
        NoteWarning(tif, kFetchModule,
                    "ASCII value for tag \"%s\" contains null byte in value; value "
                    "incorrectly truncated during reading due to implementation "
                    "limitations",
                    fip->field_name);
    }
    const int ok = TIFFSetField(tif, dp->tdir_tag, text);
    _TIFFFree(text);
    return ok;
}

} // namespace

extern "C" {

int TIFFFetchNormalTag(TIFFHandle* tif, TIFFDirEntry* dp, int recover) {
    const TIFFFieldDef* fip = _TIFFFindField(tif, dp->tdir_tag, TIFF_NOTYPE);
    if (fip == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, kFetchModule, "No definition found for tag %d",
                              static_cast<int>(dp->tdir_tag));
        return 0;
    }
    switch (fip->set_field_type) {
    case TIFF_SETGET_UNDEFINED: return 1;
    case TIFF_SETGET_ASCII: return FetchAscii(tif, dp, fip, recover);
    case TIFF_SETGET_UINT16_PAIR: return FetchUint16Pair(tif, dp, fip, recover);
    default: break;
    }
    NumericKind kind;
    if (!SplitNumericKind(fip->set_field_type, &kind)) {
        // A definition this reader cannot pass to the set operation (a
        // client's merged definition, say): the entry is dropped, not the
        // directory.
        NoteWarning(tif, kFetchModule, "Cannot read \"%s\" (set kind %d); tag ignored",
                    fip->field_name, static_cast<int>(fip->set_field_type));
        return 0;
    }
    return WithElementType(kind.element, [&](auto zero, Target t) {
        using T = decltype(zero);
        if (kind.count == ValueCount::kOne) return SetOneKind<T>(tif, dp, fip, recover, t);
        return SetArrayKind<T>(tif, dp, fip, recover, kind.count, t);
    });
}

uint64_t TIFFFetchDirectory(TIFFHandle* tif, uint64_t diroff, TIFFDirEntry** pdir,
                            uint64_t* nextdiroff) {
    static const char module[] = "TIFFFetchDirectory";
    assert(pdir);
    *pdir = nullptr;
    tif->tif_diroffset = diroff;
    if (nextdiroff != nullptr) *nextdiroff = 0;
    const TIFFChainLayout* layout = _TIFFChainLayout(tif);
    const uint64_t countsize = layout->count;
    const uint64_t entrysize = layout->entry;
    const uint64_t linksize = layout->link;
    const bool mapped = Mapped(tif);
    const uint64_t msize = tif->tif_size > 0 ? static_cast<uint64_t>(tif->tif_size) : 0;

    // Not mapped: one read takes the count, the entries, the link and the
    // bytes behind them (where values usually are); a longer directory
    // takes a second read for its rest.
    uint8_t* win = nullptr;
    uint64_t winlen = 0;
    if (!mapped) {
        if (TIFFSeekFile(tif, diroff, SEEK_SET) != diroff) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "%s: Seek error accessing TIFF directory", tif->tif_name);
            return 0;
        }
        const uint64_t left = diroff < tif->tif_readsize ? tif->tif_readsize - diroff : 0;
        winlen = left < kReadAhead ? left : kReadAhead;
        if (winlen < countsize) winlen = countsize; // a short read then says what is wrong
        win = static_cast<uint8_t*>(
            _TIFFCheckMalloc(tif, static_cast<tmsize_t>(winlen), 1, "to read TIFF directory"));
        if (win == nullptr) return 0;
        const tmsize_t got = TIFFReadProc(tif, win, static_cast<tmsize_t>(winlen));
        if (got < static_cast<tmsize_t>(countsize)) {
            _TIFFFree(win);
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "%s: Can not read TIFF directory count", tif->tif_name);
            return 0;
        }
        winlen = static_cast<uint64_t>(got);
    } else if (diroff > msize || countsize > msize - diroff) {
        TIFFReportClientError(tif->tif_clientdata, module, "Can not read TIFF directory count");
        return 0;
    }
    const uint8_t* countbytes = mapped ? tif->tif_mapbase + diroff : win;
    const uint64_t dircount = _TIFFDecodeDirCount(tif, countbytes);
    // Every count whose entries the file holds is taken (the size of the file
    // taken when the read began); a larger one is refused before anything
    // more is allocated or looped over for it.
    const uint64_t filesize = mapped ? msize : tif->tif_readsize;
    if (!_TIFFDirEntriesFit(tif, diroff, dircount, filesize)) {
        _TIFFFree(win);
        _TIFFReportDirFrame(tif, module, TIFFDIRFRAME_TOOMANY);
        return 0;
    }
    auto refuse = [&](const char* msg, bool with_name) {
        _TIFFFree(win);
        if (with_name)
            TIFFReportClientError(tif->tif_clientdata, module, msg, tif->tif_name);
        else
            TIFFReportClientError(tif->tif_clientdata, module, "%s", msg);
        return uint64_t{0};
    };
    // A directory without entries cannot describe anything; it is refused
    // whether the file is mapped or read.
    if (dircount == 0)
        return refuse("Sanity check on directory count failed, zero tag directories not supported",
                      false);
    const uint64_t bytes = dircount * entrysize;
    const uint64_t first = diroff + countsize;
    const uint64_t linkpos = first + bytes;
    bool have_link;
    const uint8_t* raw;
    if (!mapped) {
        const uint64_t need = countsize + bytes;
        if (winlen < need) {
            // A long directory: the rest of it, its link and a little more.
            const uint64_t after = filesize - linkpos;
            const uint64_t want = need + (after < linksize ? after : linksize);
            auto* grown = static_cast<uint8_t*>(_TIFFCheckRealloc(
                tif, win, static_cast<tmsize_t>(want), 1, "to read TIFF directory"));
            if (grown == nullptr) {
                _TIFFFree(win);
                return 0;
            }
            win = grown;
            const tmsize_t got =
                TIFFReadProc(tif, win + winlen, static_cast<tmsize_t>(want - winlen));
            if (got < 0 || winlen + static_cast<uint64_t>(got) < need)
                return refuse("%.100s: Can not read TIFF directory", true);
            winlen += static_cast<uint64_t>(got);
        }
        raw = win + countsize;
        have_link = winlen >= need + linksize;
        ReleaseWindow(tif);
        tif->tif_readwin = win;
        tif->tif_readwinoff = diroff;
        tif->tif_readwinlen = winlen;
    } else {
        raw = tif->tif_mapbase + first;
        have_link = linkpos <= msize && linksize <= msize - linkpos;
    }
    if (nextdiroff != nullptr && have_link) *nextdiroff = _TIFFDecodeFileOffset(tif, raw + bytes);

    auto* dir = static_cast<TIFFDirEntry*>(
        _TIFFCheckMalloc(tif, static_cast<tmsize_t>(dircount),
                         static_cast<tmsize_t>(sizeof(TIFFDirEntry)), "to read TIFF directory"));
    if (dir == nullptr) return 0;
    for (uint64_t i = 0; i < dircount; i++) _TIFFDecodeDirEntry(tif, raw + i * entrysize, &dir[i]);
    *pdir = dir;
    return dircount;
}

} // extern "C"

namespace {

// ---------------------------------------------------------------- directory checks

void TIFFReadDirectoryCheckOrder(TIFFHandle* tif, const TIFFDirEntry* dir, uint64_t n) {
    for (uint64_t i = 1; i < n; i++) {
        if (dir[i].tdir_tag <= dir[i - 1].tdir_tag) {
            NoteWarning(tif, "TIFFReadDirectoryCheckOrder",
                        "Invalid TIFF directory; tags are not sorted in ascending "
                        "order");
            return;
        }
    }
}

bool StrictlySorted(const TIFFDirEntry* dir, uint64_t n) {
    for (uint64_t i = 1; i < n; i++)
        if (dir[i].tdir_tag <= dir[i - 1].tdir_tag) return false;
    return true;
}

// One bit for each of the 65536 tag numbers.
struct TagBits {
    uint64_t w[1024] = {};
    bool Test(uint16_t t) const { return (w[t >> 6] >> (t & 63)) & 1; }
    void Set(uint16_t t) { w[t >> 6] |= uint64_t{1} << (t & 63); }
};

// Later entries with the tag of an earlier one are ignored: the first wins.
// One warning per repeated tag, at its first entry; two passes over the
// entries, so a directory of any length costs time in proportion to it.
void IgnoreDuplicates(TIFFHandle* tif, TIFFDirEntry* dir, uint64_t n, const char* module) {
    if (StrictlySorted(dir, n)) return;
    TagBits seen, repeated;
    for (uint64_t i = 0; i < n; i++) {
        const uint16_t t = dir[i].tdir_tag;
        if (t == 0) continue;
        if (seen.Test(t)) repeated.Set(t);
        seen.Set(t);
    }
    TagBits kept;
    for (uint64_t i = 0; i < n; i++) {
        const uint16_t t = dir[i].tdir_tag;
        if (t == 0) continue;
        if (kept.Test(t)) {
            dir[i].tdir_tag = 0;
            continue;
        }
        kept.Set(t);
        if (repeated.Test(t))
            NoteWarning(tif, module, "Duplicate field with tag %d (0x%x); the first one is used",
                        static_cast<int>(t), static_cast<unsigned>(t));
    }
}

TIFFDirEntry* FindEntry(TIFFDirEntry* dir, uint64_t n, uint16_t tag) {
    for (uint64_t i = 0; i < n; i++)
        if (dir[i].tdir_tag == tag) return &dir[i];
    return nullptr;
}

// The definition of a tag, registering an anonymous one for a tag the
// registry does not know; null when the entry is to be ignored.
const TIFFFieldDef* FieldForEntry(TIFFHandle* tif, const TIFFDirEntry* d, const char* module) {
    const TIFFFieldDef* fip = _TIFFFindField(tif, d->tdir_tag, TIFF_NOTYPE);
    if (fip != nullptr) return fip;
    NoteWarning(tif, module, "Unknown field with tag %d (0x%x) encountered",
                static_cast<int>(d->tdir_tag), static_cast<unsigned>(d->tdir_tag));
    // A type the format does not have is registered without one: its values
    // cannot be read, and a number outside the type codes is no TIFFDataType.
    const TIFFDataType type =
        StoredWidth(d->tdir_type) != 0 ? static_cast<TIFFDataType>(d->tdir_type) : TIFF_NOTYPE;
    fip = _TIFFFindOrRegisterField(tif, d->tdir_tag, type);
    if (fip == nullptr) {
        NoteWarning(tif, module, "Registering anonymous field with tag %d (0x%x) failed",
                    static_cast<int>(d->tdir_tag), static_cast<unsigned>(d->tdir_tag));
        return nullptr;
    }
    return fip;
}

void MissingRequired(TIFFHandle* tif, const char* tagname) {
    TIFFReportClientError(tif->tif_clientdata, "MissingRequired",
                          "TIFF directory is missing required \"%s\" field", tagname);
}

// ---------------------------------------------------------------- strip arrays

int TIFFFetchStripThing(TIFFHandle* tif, const TIFFDirEntry* dir, uint32_t nstrips,
                        uint64_t** lpp) {
    static const char module[] = "TIFFFetchStripThing";
    uint64_t* data = nullptr;
    uint32_t n = 0;
    const TIFFReadDirEntryErr err = ReadArray(tif, dir, &n, &data);
    if (err != TIFFReadDirEntryErrOk) {
        TIFFReadDirEntryOutputErr(tif, err, module, TagName(tif, dir->tdir_tag), 0);
        return 0;
    }
    if (n != nstrips) {
        auto* resized = static_cast<uint64_t*>(
            _TIFFCheckMalloc(tif, nstrips, sizeof(uint64_t), "for strip array"));
        if (resized == nullptr) {
            _TIFFFree(data);
            return 0;
        }
        const uint32_t keep = n < nstrips ? n : nstrips;
        if (keep > 0) std::memcpy(resized, data, sizeof(uint64_t) * keep);
        for (uint32_t i = keep; i < nstrips; i++) resized[i] = 0;
        _TIFFFree(data);
        data = resized;
    }
    _TIFFFree(*lpp);
    *lpp = data;
    return 1;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
    return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b;
}

int EstimateStripByteCounts(TIFFHandle* tif, const TIFFDirEntry* dir, uint64_t dircount) {
    static const char module[] = "EstimateStripByteCounts";
    TIFFDirState* td = &tif->tif_dir;
    _TIFFFree(td->td_stripbytecount);
    td->td_stripbytecount = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, td->td_nstrips, sizeof(uint64_t), "for \"StripByteCounts\" array"));
    if (td->td_stripbytecount == nullptr) return -1;
    if (td->td_compression != COMPRESSION_NONE) {
        const uint64_t filesize = tif->tif_readsize;
        uint64_t space = _TIFFChainLayout(tif)->header + _TIFFDirSize(tif, dircount);
        for (uint64_t i = 0; i < dircount; i++) {
            const int width = StoredWidth(dir[i].tdir_type);
            if (width == 0) {
                TIFFReportClientError(tif->tif_clientdata, module,
                                      "Cannot determine size of unknown tag type %d",
                                      static_cast<int>(dir[i].tdir_type));
                return -1;
            }
            const uint64_t datasize = SaturatingMul(dir[i].tdir_count, width);
            if (datasize > FieldSize(tif)) space = SaturatingAdd(space, datasize);
        }
        uint64_t bytes = filesize > space ? filesize - space : 0;
        if (td->td_planarconfig == PLANARCONFIG_SEPARATE) bytes /= td->td_samplesperpixel;
        for (uint32_t s = 0; s < td->td_nstrips; s++) td->td_stripbytecount[s] = bytes;
        const uint32_t last = td->td_nstrips - 1;
        const uint64_t lastoff = td->td_stripoffset != nullptr ? td->td_stripoffset[last] : 0;
        if (SaturatingAdd(lastoff, bytes) > filesize)
            td->td_stripbytecount[last] = filesize > lastoff ? filesize - lastoff : 0;
    } else if (!isTiled(tif)) {
        const uint64_t rows =
            td->td_stripsperimage != 0 ? td->td_imagelength / td->td_stripsperimage : 0;
        const uint64_t bytes = SaturatingMul(TIFFScanlineSize64(tif), rows);
        for (uint32_t s = 0; s < td->td_nstrips; s++) td->td_stripbytecount[s] = bytes;
    } else {
        const uint64_t bytes = TIFFTileSize64(tif);
        for (uint32_t s = 0; s < td->td_nstrips; s++) td->td_stripbytecount[s] = bytes;
    }
    TIFFSetFieldBit(tif, FIELD_STRIPBYTECOUNTS);
    if (!TIFFFieldSet(tif, FIELD_ROWSPERSTRIP)) td->td_rowsperstrip = td->td_imagelength;
    return 1;
}

// Cuts one big uncompressed strip into strips of about 8192 bytes.
void TIFFSplitLargeStrip(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    uint32_t rowblock = 1;
    if (td->td_photometric == PHOTOMETRIC_YCBCR && !isUpSampled(tif) &&
        td->td_ycbcrsubsampling[1] != 0)
        rowblock = td->td_ycbcrsubsampling[1];
    const uint64_t rowblockbytes = TIFFVTileSize64(tif, rowblock);
    uint64_t stripbytes;
    uint32_t rowsperstrip;
    if (rowblockbytes > kChopStripBytes) {
        stripbytes = rowblockbytes;
        rowsperstrip = rowblock;
    } else if (rowblockbytes > 0) {
        const uint32_t blocks = static_cast<uint32_t>(kChopStripBytes / rowblockbytes);
        rowsperstrip = blocks * rowblock;
        stripbytes = blocks * rowblockbytes;
    } else {
        return;
    }
    if (rowsperstrip >= td->td_rowsperstrip) return;
    const uint64_t bytecount = td->td_stripbytecount[0];
    const uint64_t offset = td->td_stripoffset[0];
    // A strip that runs past the end of the file is left whole: its pieces
    // would describe bytes that are not there, and their number is bounded
    // only by what the directory claims.
    if (!InFile(tif, offset, bytecount)) return;
    const uint64_t nstrips64 = bytecount / stripbytes + (bytecount % stripbytes != 0 ? 1 : 0);
    if (nstrips64 == 0 || nstrips64 > 0xFFFFFFFFu) return;
    const auto nstrips = static_cast<uint32_t>(nstrips64);
    auto* newcounts = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, nstrips, sizeof(uint64_t), "for chopped \"StripByteCounts\" array"));
    auto* newoffsets = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, nstrips, sizeof(uint64_t), "for chopped \"StripOffsets\" array"));
    if (newcounts == nullptr || newoffsets == nullptr) {
        _TIFFFree(newcounts);
        _TIFFFree(newoffsets);
        return;
    }
    uint64_t left = bytecount;
    uint64_t pos = offset;
    for (uint32_t s = 0; s < nstrips; s++) {
        const uint64_t piece = left < stripbytes ? left : stripbytes;
        newoffsets[s] = pos;
        newcounts[s] = piece;
        pos += piece;
        left -= piece;
    }
    td->td_stripsperimage = td->td_nstrips = nstrips;
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsperstrip);
    _TIFFFree(td->td_stripbytecount);
    _TIFFFree(td->td_stripoffset);
    td->td_stripbytecount = newcounts;
    td->td_stripoffset = newoffsets;
    td->td_stripbytecountsorted = 1;
}

// ---------------------------------------------------------------- colour tables

void FetchTables(TIFFHandle* tif, const TIFFDirEntry* d, const char* module) {
    const TIFFDirState* td = &tif->tif_dir;
    const char* name = TagName(tif, d->tdir_tag);
    const uint64_t m = td->td_bitspersample <= 16 ? (uint64_t{1} << td->td_bitspersample) : 0;
    bool one = false;
    TIFFReadDirEntryErr err = TIFFReadDirEntryErrOk;
    if (m == 0)
        err = TIFFReadDirEntryErrCount;
    else if (d->tdir_tag == TIFFTAG_TRANSFERFUNCTION && d->tdir_count == m)
        one = true;
    else if (d->tdir_count != 3 * m)
        err = TIFFReadDirEntryErrCount;
    uint16_t* values = nullptr;
    uint32_t n = 0;
    if (err == TIFFReadDirEntryErrOk) err = ReadArray(tif, d, &n, &values);
    if (err != TIFFReadDirEntryErrOk) {
        TIFFReadDirEntryOutputErr(tif, err, module, name, 1);
        return;
    }
    if (one)
        TIFFSetField(tif, d->tdir_tag, values, values, values);
    else
        TIFFSetField(tif, d->tdir_tag, values, values + m, values + 2 * m);
    _TIFFFree(values);
}

bool IsPerSampleShortTag(uint16_t tag) {
    return tag == TIFFTAG_BITSPERSAMPLE || tag == TIFFTAG_MINSAMPLEVALUE ||
           tag == TIFFTAG_MAXSAMPLEVALUE || tag == TIFFTAG_SAMPLEFORMAT || tag == TIFFTAG_DATATYPE;
}

// The second pass over one entry; false fails the directory.
bool SecondPassEntry(TIFFHandle* tif, TIFFDirEntry* d, const char* module) {
    TIFFDirState* td = &tif->tif_dir;
    switch (d->tdir_tag) {
    case TIFFTAG_MINSAMPLEVALUE:
    case TIFFTAG_MAXSAMPLEVALUE:
    case TIFFTAG_BITSPERSAMPLE:
    case TIFFTAG_DATATYPE:
    case TIFFTAG_SAMPLEFORMAT: {
        uint16_t value = 0;
        const TIFFReadDirEntryErr err = ReadShortOrPersample(tif, d, &value);
        if (err != TIFFReadDirEntryErrOk) {
            TIFFReadDirEntryOutputErr(tif, err, module, TagName(tif, d->tdir_tag), 0);
            return false;
        }
        return TIFFSetField(tif, d->tdir_tag, static_cast<int>(value)) != 0;
    }
    case TIFFTAG_SMINSAMPLEVALUE:
    case TIFFTAG_SMAXSAMPLEVALUE: {
        double* values = nullptr;
        uint32_t n = 0;
        TIFFReadDirEntryErr err = d->tdir_count == td->td_samplesperpixel
                                      ? ReadArray(tif, d, &n, &values)
                                      : TIFFReadDirEntryErrCount;
        if (err == TIFFReadDirEntryErrOk && values == nullptr) err = TIFFReadDirEntryErrCount;
        if (err != TIFFReadDirEntryErrOk) {
            TIFFReadDirEntryOutputErr(tif, err, module, TagName(tif, d->tdir_tag), 0);
            return false;
        }
        const uint32_t saved = tif->tif_flags & TIFF_PERSAMPLE;
        tif->tif_flags |= TIFF_PERSAMPLE;
        const int ok = TIFFSetField(tif, d->tdir_tag, values);
        tif->tif_flags = (tif->tif_flags & ~TIFF_PERSAMPLE) | saved;
        _TIFFFree(values);
        return ok != 0;
    }
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_TILEOFFSETS:
        return TIFFFetchStripThing(tif, d, td->td_nstrips, &td->td_stripoffset) != 0;
    case TIFFTAG_STRIPBYTECOUNTS:
    case TIFFTAG_TILEBYTECOUNTS:
        return TIFFFetchStripThing(tif, d, td->td_nstrips, &td->td_stripbytecount) != 0;
    case TIFFTAG_COLORMAP:
    case TIFFTAG_TRANSFERFUNCTION: FetchTables(tif, d, module); return true;
    case TIFFTAG_OSUBFILETYPE: {
        uint16_t v = 0;
        if (d->tdir_count == 1 && ReadOne(tif, d, &v) == TIFFReadDirEntryErrOk &&
            (v == 2 || v == 3))
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, v == 2 ? 1u : 2u);
        return true;
    }
    case TIFFTAG_XRESOLUTION:
    case TIFFTAG_YRESOLUTION:
    case TIFFTAG_XPOSITION:
    case TIFFTAG_YPOSITION: {
        // The value as for any tag; a sound RATIONAL pair is also kept, so
        // writing the directory again puts back the very same numbers.
        if (!TIFFFetchNormalTag(tif, d, 1)) return true;
        uint32_t num = 0, den = 0;
        if (ReadRationalPair(tif, d, &num, &den) == TIFFReadDirEntryErrOk && den != 0)
            _TIFFRememberExactRational(tif, d->tdir_tag, num, den);
        return true;
    }
    default: (void)TIFFFetchNormalTag(tif, d, 1); return true;
    }
}

// The strips (or tiles) a directory claims must each have room for an offset
// and a byte count in the file; a claim beyond that is refused before the
// strip arrays are allocated.
bool PlausibleStripCount(TIFFHandle* tif, const char* module) {
    const TIFFDirState* td = &tif->tif_dir;
    if (uint64_t{td->td_nstrips} <= tif->tif_readsize / 4) return true;
    TIFFReportClientError(tif->tif_clientdata, module,
                          "%s: Cannot handle %u %s in a file of %llu bytes", tif->tif_name,
                          static_cast<unsigned>(td->td_nstrips), isTiled(tif) ? "tiles" : "strips",
                          static_cast<unsigned long long>(tif->tif_readsize));
    return false;
}

bool StripByteCountsLookBogus(TIFFHandle* tif) {
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_nstrips != 1 || td->td_stripoffset == nullptr || td->td_stripbytecount == nullptr ||
        td->td_stripoffset[0] == 0)
        return false;
    const uint64_t count = td->td_stripbytecount[0];
    const uint64_t off = td->td_stripoffset[0];
    if (count == 0) return true;
    if (td->td_compression == COMPRESSION_NONE) {
        const uint64_t filesize = tif->tif_readsize;
        if (off > filesize || count > filesize - off) return true;
        if (_TIFFIsReadOnly(tif) &&
            count < SaturatingMul(TIFFScanlineSize64(tif), td->td_imagelength))
            return true;
    }
    return false;
}

// The entries of one directory, as fetched; a phase that has taken an
// entry sets its tag to 0 so that later phases pass over it.
struct DirEntries {
    TIFFDirEntry* dir;
    uint64_t count;
};

constexpr char kReadDirectoryModule[] = "TIFFReadDirectory";

// The page starts from the defaults, with its own codec state whose decoder
// set-up has not run.
void StartFreshDirectory(TIFFHandle* tif) {
    tif->tif_flags &= ~(TIFF_BEENWRITING | TIFF_BUFFORWRITE | TIFF_CODERSETUP);
    TIFFFreeDirectory(tif);
    TIFFDefaultDirectory(tif);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
}

// SamplesPerPixel and Compression come before everything else: the
// compression selects the codec, whose tags the later passes read.
bool FetchSamplesAndCompression(TIFFHandle* tif, DirEntries entries) {
    if (TIFFDirEntry* d = FindEntry(entries.dir, entries.count, TIFFTAG_SAMPLESPERPIXEL)) {
        if (!TIFFFetchNormalTag(tif, d, 0)) return false;
        d->tdir_tag = 0;
    }
    TIFFDirEntry* d = FindEntry(entries.dir, entries.count, TIFFTAG_COMPRESSION);
    if (d == nullptr) return TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) != 0;
    uint16_t value = 0;
    const TIFFReadDirEntryErr err = ReadShortOrPersample(tif, d, &value);
    if (err != TIFFReadDirEntryErrOk) {
        TIFFReadDirEntryOutputErr(tif, err, kReadDirectoryModule, "Compression", 0);
        return false;
    }
    if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<int>(value))) return false;
    d->tdir_tag = 0;
    return true;
}

// First pass: what the geometry needs.  Entries without a usable definition
// are dropped here; the strip arrays are only marked present, since their
// length depends on the geometry.
bool FetchGeometryEntries(TIFFHandle* tif, DirEntries entries) {
    for (uint64_t i = 0; i < entries.count; i++) {
        TIFFDirEntry* d = &entries.dir[i];
        if (d->tdir_tag == 0) continue;
        const TIFFFieldDef* fip = FieldForEntry(tif, d, kReadDirectoryModule);
        if (fip == nullptr || fip->field_bit == FIELD_IGNORE) {
            d->tdir_tag = 0;
            continue;
        }
        switch (d->tdir_tag) {
        case TIFFTAG_STRIPOFFSETS:
        case TIFFTAG_STRIPBYTECOUNTS:
        case TIFFTAG_TILEOFFSETS:
        case TIFFTAG_TILEBYTECOUNTS: TIFFSetFieldBit(tif, fip->field_bit); break;
        case TIFFTAG_IMAGEWIDTH:
        case TIFFTAG_IMAGELENGTH:
        case TIFFTAG_IMAGEDEPTH:
        case TIFFTAG_TILELENGTH:
        case TIFFTAG_TILEWIDTH:
        case TIFFTAG_TILEDEPTH:
        case TIFFTAG_PLANARCONFIG:
        case TIFFTAG_ROWSPERSTRIP:
        case TIFFTAG_EXTRASAMPLES:
            if (!TIFFFetchNormalTag(tif, d, 0)) return false;
            d->tdir_tag = 0;
            break;
        default: break;
        }
    }
    return true;
}

// Old-style JPEG files often say separate planes for contiguous data.
void RepairOJPEGPlanarConfig(TIFFHandle* tif, DirEntries entries) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_compression != COMPRESSION_OJPEG || td->td_planarconfig != PLANARCONFIG_SEPARATE)
        return;
    const TIFFDirEntry* so = FindEntry(entries.dir, entries.count, TIFFTAG_STRIPOFFSETS);
    const TIFFDirEntry* sb = FindEntry(entries.dir, entries.count, TIFFTAG_STRIPBYTECOUNTS);
    if (so != nullptr && sb != nullptr && so->tdir_count == 1 && sb->tdir_count == 1) {
        td->td_planarconfig = PLANARCONFIG_CONTIG;
        NoteWarning(tif, kReadDirectoryModule,
                    "Planarconfig tag value assumed incorrect, assuming data is contig instead "
                    "of chunky");
    }
}

// The number of strips or tiles the geometry gives, checked before any
// strip array is read or allocated.
bool SetUpStripGeometry(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    if (!TIFFFieldSet(tif, FIELD_IMAGEDIMENSIONS)) {
        MissingRequired(tif, "ImageLength");
        return false;
    }
    if (!TIFFFieldSet(tif, FIELD_TILEDIMENSIONS)) {
        td->td_nstrips = TIFFNumberOfStrips(tif);
        td->td_tilewidth = td->td_imagewidth;
        td->td_tilelength = td->td_rowsperstrip;
        td->td_tiledepth = td->td_imagedepth;
        tif->tif_flags &= ~TIFF_ISTILED;
    } else {
        td->td_nstrips = TIFFNumberOfTiles(tif);
        tif->tif_flags |= TIFF_ISTILED;
    }
    if (td->td_nstrips == 0) {
        TIFFReportClientError(tif->tif_clientdata, kReadDirectoryModule,
                              "Cannot handle zero number of %s", isTiled(tif) ? "tiles" : "strips");
        return false;
    }
    if (!PlausibleStripCount(tif, kReadDirectoryModule)) return false;
    td->td_stripsperimage = td->td_nstrips;
    if (td->td_planarconfig == PLANARCONFIG_SEPARATE)
        td->td_stripsperimage /= td->td_samplesperpixel;
    return true;
}

// StripOffsets (or TileOffsets) must be there, but for one old-style JPEG
// strip: that codec finds its data itself, and the offset array is there
// (all zero) for code that expects one.
bool RequireStripOffsets(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    if (TIFFFieldSet(tif, FIELD_STRIPOFFSETS)) return true;
    if (td->td_compression != COMPRESSION_OJPEG || isTiled(tif) || td->td_nstrips != 1) {
        MissingRequired(tif, isTiled(tif) ? "TileOffsets" : "StripOffsets");
        return false;
    }
    td->td_stripoffset =
        static_cast<uint64_t*>(_TIFFCheckMalloc(tif, 1, sizeof(uint64_t), "for strip array"));
    if (td->td_stripoffset == nullptr) return false;
    td->td_stripoffset[0] = 0;
    TIFFSetFieldBit(tif, FIELD_STRIPOFFSETS);
    return true;
}

// Second pass: the per-sample values first, so that tables sized by
// BitsPerSample read right even when the tags are out of order.
bool FetchRemainingEntries(TIFFHandle* tif, DirEntries entries) {
    for (int round = 0; round < 2; round++) {
        for (uint64_t i = 0; i < entries.count; i++) {
            TIFFDirEntry* d = &entries.dir[i];
            if (d->tdir_tag == 0 || IsPerSampleShortTag(d->tdir_tag) != (round == 0)) continue;
            if (!SecondPassEntry(tif, d, kReadDirectoryModule)) return false;
            d->tdir_tag = 0;
        }
    }
    return true;
}

// Old-style JPEG files often leave out or misstate the colour tags; the
// data is taken for what such files nearly always hold.
bool RepairOJPEGColourTags(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_compression != COMPRESSION_OJPEG) return true;
    if (!TIFFFieldSet(tif, FIELD_PHOTOMETRIC)) {
        NoteWarning(tif, kReadDirectoryModule,
                    "Photometric tag is missing, assuming data is YCbCr");
        if (!TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR)) return false;
    } else if (td->td_photometric == PHOTOMETRIC_RGB) {
        td->td_photometric = PHOTOMETRIC_YCBCR;
        NoteWarning(tif, kReadDirectoryModule,
                    "Photometric tag value assumed incorrect, assuming data is YCbCr instead of "
                    "RGB");
    }
    if (!TIFFFieldSet(tif, FIELD_BITSPERSAMPLE)) {
        NoteWarning(tif, kReadDirectoryModule,
                    "BitsPerSample tag is missing, assuming 8 bits per sample");
        if (!TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8)) return false;
    }
    if (TIFFFieldSet(tif, FIELD_SAMPLESPERPIXEL)) return true;
    if (td->td_photometric == PHOTOMETRIC_RGB) {
        NoteWarning(tif, kReadDirectoryModule,
                    "SamplesPerPixel tag is missing, assuming correct SamplesPerPixel value is 3");
        return TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) != 0;
    }
    if (td->td_photometric == PHOTOMETRIC_YCBCR) {
        NoteWarning(tif, kReadDirectoryModule,
                    "SamplesPerPixel tag is missing, applying correct SamplesPerPixel value of 3");
        return TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) != 0;
    }
    if (td->td_photometric == PHOTOMETRIC_MINISWHITE ||
        td->td_photometric == PHOTOMETRIC_MINISBLACK)
        return TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) != 0;
    return true;
}

// A palette image without its Colormap: deep samples are read as plain
// grey or RGB; shallow ones cannot be read at all.
bool RepairMissingColormap(TIFFHandle* tif) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_photometric != PHOTOMETRIC_PALETTE || TIFFFieldSet(tif, FIELD_COLORMAP)) return true;
    if (td->td_bitspersample < 8) {
        MissingRequired(tif, "Colormap");
        return false;
    }
    td->td_photometric = td->td_samplesperpixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    return true;
}

// Absent, bogus or plainly wrong StripByteCounts are estimated from the
// geometry (old-style JPEG data finds its own ends and is left alone).
bool RepairStripByteCounts(TIFFHandle* tif, DirEntries entries) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_compression == COMPRESSION_OJPEG) return true;
    if (!TIFFFieldSet(tif, FIELD_STRIPBYTECOUNTS)) {
        if ((td->td_planarconfig == PLANARCONFIG_CONTIG && td->td_nstrips > 1) ||
            (td->td_planarconfig == PLANARCONFIG_SEPARATE &&
             td->td_nstrips != td->td_samplesperpixel)) {
            MissingRequired(tif, "StripByteCounts");
            return false;
        }
        NoteWarning(tif, kReadDirectoryModule,
                    "TIFF directory is missing required \"StripByteCounts\" field, calculating "
                    "from imagelength");
    } else if (StripByteCountsLookBogus(tif)) {
        NoteWarning(tif, kReadDirectoryModule,
                    "Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength");
    } else if (td->td_planarconfig == PLANARCONFIG_CONTIG && td->td_nstrips > 2 &&
               td->td_compression == COMPRESSION_NONE &&
               td->td_stripbytecount[0] != td->td_stripbytecount[1] &&
               td->td_stripbytecount[0] != 0 && td->td_stripbytecount[1] != 0) {
        NoteWarning(tif, kReadDirectoryModule,
                    "Wrong \"StripByteCounts\" field, ignoring and calculating from imagelength");
    } else {
        return true;
    }
    return EstimateStripByteCounts(tif, entries.dir, entries.count) >= 0;
}

// The directory's entries become the page's fields, phase by phase; false
// when the directory cannot describe a readable image (reported).
int ReadDirectoryBody(TIFFHandle* tif, TIFFDirEntry* dir, uint64_t dircount) {
    const DirEntries entries{dir, dircount};
    TIFFReadDirectoryCheckOrder(tif, dir, dircount);
    IgnoreDuplicates(tif, dir, dircount, kReadDirectoryModule);
    StartFreshDirectory(tif);
    if (!FetchSamplesAndCompression(tif, entries) || !FetchGeometryEntries(tif, entries)) return 0;
    RepairOJPEGPlanarConfig(tif, entries);
    if (!SetUpStripGeometry(tif) || !RequireStripOffsets(tif)) return 0;
    if (!FetchRemainingEntries(tif, entries)) return 0;
    if (!RepairOJPEGColourTags(tif) || !RepairMissingColormap(tif)) return 0;
    return RepairStripByteCounts(tif, entries) ? 1 : 0;
}

// After the entries are released: defaults, codec fix-ups, chopping and the
// read position.
int FinishDirectory(TIFFHandle* tif) {
    static const char module[] = "TIFFReadDirectory";
    TIFFDirState* td = &tif->tif_dir;
    if (!TIFFFieldSet(tif, FIELD_MAXSAMPLEVALUE))
        td->td_maxsamplevalue = td->td_bitspersample < 16
                                    ? static_cast<uint16_t>((1u << td->td_bitspersample) - 1)
                                    : 65535;
    if (td->td_nstrips > 1 && td->td_stripoffset != nullptr) {
        td->td_stripbytecountsorted = 1;
        for (uint32_t s = 1; s < td->td_nstrips; s++) {
            if (td->td_stripoffset[s - 1] > td->td_stripoffset[s]) {
                td->td_stripbytecountsorted = 0;
                break;
            }
        }
    }
    (void)(*tif->tif_fixuptags)(tif);

    if (td->td_planarconfig == PLANARCONFIG_CONTIG && td->td_compression == COMPRESSION_NONE &&
        td->td_nstrips == 1 && !isTiled(tif) && (tif->tif_flags & TIFF_STRIPCHOP)) {
        if (td->td_stripbytecount == nullptr || td->td_stripoffset == nullptr) {
            MissingRequired(tif, "StripByteCounts");
            return 0;
        }
        TIFFSplitLargeStrip(tif);
    }

    tif->tif_row = UINT32_MAX;
    tif->tif_curstrip = UINT32_MAX;
    tif->tif_col = UINT32_MAX;
    tif->tif_curtile = UINT32_MAX;
    tif->tif_tilesize = -1;
    tif->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_DIRTYSTRIP);

    tif->tif_scanlinesize = TIFFScanlineSize(tif);
    if (tif->tif_scanlinesize == 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "Cannot handle zero scanline size");
        return 0;
    }
    if (isTiled(tif)) {
        tif->tif_tilesize = TIFFTileSize(tif);
        if (tif->tif_tilesize == 0) {
            TIFFReportClientError(tif->tif_clientdata, module, "Cannot handle zero tile size");
            return 0;
        }
    } else if (TIFFStripSize(tif) == 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "Cannot handle zero strip size");
        return 0;
    }
    return 1;
}

// Cuts an entry down to its first n values.  Values that stood out of line
// and now fit in the entry are fetched into it, so the entry keeps
// describing bytes of the file rather than its old offset.
bool TrimEntry(TIFFHandle* tif, TIFFDirEntry* d, uint32_t n) {
    const uint64_t width = static_cast<uint64_t>(StoredWidth(d->tdir_type));
    const uint64_t before = d->tdir_count * width;
    const uint64_t after = uint64_t{n} * width;
    if (before > FieldSize(tif) && after <= FieldSize(tif) && after > 0) {
        const uint64_t off = EntryOffset(tif, d);
        uint8_t bytes[8] = {0};
        if (!InFile(tif, off, after) || TIFFReadDirEntryData(tif, off, static_cast<tmsize_t>(after),
                                                             bytes) != TIFFReadDirEntryErrOk)
            return false;
        std::memcpy(d->tdir_offset.toff_bytes, bytes, 8);
    }
    d->tdir_count = n;
    return true;
}

// SubjectDistance: one RATIONAL, with 0xFFFFFFFF/x meaning infinity.
int TIFFFetchSubjectDistance(TIFFHandle* tif, const TIFFDirEntry* d) {
    static const char module[] = "TIFFFetchSubjectDistance";
    uint32_t num = 0, den = 0;
    const TIFFReadDirEntryErr err = ReadRationalPair(tif, d, &num, &den);
    if (err != TIFFReadDirEntryErrOk) {
        TIFFReadDirEntryOutputErr(tif, err, module, "SubjectDistance", 1);
        return 0;
    }
    double v;
    if (num == 0)
        v = 0.0;
    else if (num == 0xFFFFFFFFu)
        v = -1.0;
    else
        v = Ratio(num, den);
    return TIFFSetField(tif, d->tdir_tag, v);
}

} // namespace

extern "C" {

int TIFFReadDirectory(TIFFHandle* tif) {
    static const char module[] = "TIFFReadDirectory";
    if (tif == nullptr) {
        TIFFReportError(module, "Null handle");
        return 0;
    }
    const uint64_t nextdiroff = tif->tif_nextdiroffset;
    tif->tif_diroffset = nextdiroff;
    if (nextdiroff == 0) return 0;
    const uint32_t index = tif->tif_curdir == 0xFFFF ? 0 : tif->tif_curdir + 1u;
    if (!_TIFFCheckDirOffset(tif, index, nextdiroff, module)) return 0;
    (*tif->tif_cleanup)(tif);
    tif->tif_curdir = static_cast<uint16_t>(tif->tif_curdir + 1); // 0xFFFF ("none") becomes 0

    BeginRead(tif);
    TIFFDirEntry* dir = nullptr;
    const uint64_t dircount = TIFFFetchDirectory(tif, nextdiroff, &dir, &tif->tif_nextdiroffset);
    if (dircount == 0) {
        EndRead(tif);
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Failed to read directory at offset %llu",
                              static_cast<unsigned long long>(nextdiroff));
        return 0;
    }
    const int ok = ReadDirectoryBody(tif, dir, dircount);
    _TIFFFree(dir);
    EndRead(tif);
    if (!ok || !FinishDirectory(tif)) {
        // What was read stays, but it is not a change to be written back,
        // and no field claims a strip array that was never read.
        tif->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_DIRTYSTRIP);
        if (tif->tif_dir.td_stripoffset == nullptr) TIFFClrFieldBit(tif, FIELD_STRIPOFFSETS);
        if (tif->tif_dir.td_stripbytecount == nullptr) TIFFClrFieldBit(tif, FIELD_STRIPBYTECOUNTS);
        return 0;
    }
    return 1;
}

int TIFFReadCustomDirectory(TIFFHandle* tif, uint64_t diroff, const TIFFFieldDefArray* infoarray) {
    static const char module[] = "TIFFReadCustomDirectory";
    if (tif == nullptr) {
        TIFFReportError(module, "Null handle");
        return 0;
    }
    if (infoarray == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "Null tag set");
        return 0;
    }
    if (!_TIFFSetupFields(tif, infoarray)) return 0;
    BeginRead(tif);
    TIFFDirEntry* dir = nullptr;
    const uint64_t dircount = TIFFFetchDirectory(tif, diroff, &dir, nullptr);
    if (dircount == 0) {
        EndRead(tif);
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Failed to read custom directory at offset %llu",
                              static_cast<unsigned long long>(diroff));
        return 0;
    }
    TIFFFreeDirectory(tif);
    std::memset(&tif->tif_dir, 0, sizeof(tif->tif_dir));
    TIFFReadDirectoryCheckOrder(tif, dir, dircount);
    IgnoreDuplicates(tif, dir, dircount, module);

    for (uint64_t i = 0; i < dircount; i++) {
        TIFFDirEntry* d = &dir[i];
        if (d->tdir_tag == 0) continue;
        const TIFFFieldDef* fip = FieldForEntry(tif, d, module);
        if (fip == nullptr || fip->field_bit == FIELD_IGNORE) continue;
        if (fip->field_type != TIFF_NOTYPE && fip->field_type != d->tdir_type) {
            NoteWarning(tif, module, "Wrong data type %d for \"%s\"; tag ignored",
                        static_cast<int>(d->tdir_type), fip->field_name);
            continue;
        }
        if (fip->field_readcount != TIFF_VARIABLE && fip->field_readcount != TIFF_VARIABLE2) {
            const uint32_t expected = fip->field_readcount == TIFF_SPP
                                          ? tif->tif_dir.td_samplesperpixel
                                          : static_cast<uint32_t>(fip->field_readcount);
            if (d->tdir_count < expected) {
                NoteWarning(tif, tif->tif_name,
                            "incorrect count for field \"%s\" (%llu, expecting %u); "
                            "tag ignored",
                            fip->field_name, static_cast<unsigned long long>(d->tdir_count),
                            expected);
                continue;
            }
            if (d->tdir_count > expected) {
                NoteWarning(tif, tif->tif_name,
                            "incorrect count for field \"%s\" (%llu, expecting %u); "
                            "tag trimmed",
                            fip->field_name, static_cast<unsigned long long>(d->tdir_count),
                            expected);
                if (!TrimEntry(tif, d, expected)) {
                    TIFFReadDirEntryOutputErr(tif, TIFFReadDirEntryErrIo, module, fip->field_name,
                                              1);
                    continue;
                }
            }
        }
        // SubjectDistance's "infinity" is read specially only where the tag
        // set means that tag (a set of the caller's own may mean another).
        if (d->tdir_tag == 37382 && fip->field_type == TIFF_RATIONAL &&
            fip->set_field_type == TIFF_SETGET_DOUBLE)
            (void)TIFFFetchSubjectDistance(tif, d);
        else
            (void)TIFFFetchNormalTag(tif, d, 1);
    }
    _TIFFFree(dir);
    EndRead(tif);
    return 1;
}

int TIFFReadEXIFDirectory(TIFFHandle* tif, uint64_t diroff) {
    if (tif == nullptr) {
        TIFFReportError("TIFFReadEXIFDirectory", "Null handle");
        return 0;
    }
    return TIFFReadCustomDirectory(tif, diroff, _TIFFGetExifFields());
}

int TIFFSetDirectory(TIFFHandle* tif, uint16_t dirn) {
    static const char module[] = "TIFFSetDirectory";
    if (tif == nullptr) {
        TIFFReportError(module, "Null handle");
        return 0;
    }
    if (dirn >= TIFF_MAX_CHAIN_DIRECTORIES) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Cannot reach directory %u; directory numbers end at %u",
                              tif->tif_name, static_cast<unsigned>(dirn),
                              TIFF_MAX_CHAIN_DIRECTORIES - 1);
        return 0;
    }
    const uint64_t first = _TIFFFirstDirOffset(tif);
    // On a read-only handle the visited list, when it starts at the first
    // directory, is the chain in order: the walk resumes from what it knows.
    uint32_t known = 0;
    if (_TIFFIsReadOnly(tif) && tif->tif_seendircount > 0 && tif->tif_seendirs[0] == first)
        known = tif->tif_seendircount;
    uint64_t off;
    if (dirn < known) {
        off = tif->tif_seendirs[dirn];
    } else {
        _TIFFTruncateSeenDirectories(tif, known);
        uint32_t i = known;
        off = first;
        if (known > 0) {
            off = tif->tif_seendirs[known - 1];
            if (!TIFFAdvanceDirectory(tif, &off, nullptr)) return 0;
        }
        for (; i < dirn; i++) {
            if (off == 0) break;
            switch (_TIFFRecordSeenDirectory(tif, off)) {
            case TIFFVISIT_NEW: break;
            case TIFFVISIT_SEEN:
                TIFFReportClientError(tif->tif_clientdata, module,
                                      "%s: Directory chain loops back to offset %llu",
                                      tif->tif_name, static_cast<unsigned long long>(off));
                return 0;
            default: return 0;
            }
            if (!TIFFAdvanceDirectory(tif, &off, nullptr)) return 0;
        }
        if (off == 0) {
            TIFFReportClientError(tif->tif_clientdata, module, "%s: Directory %u does not exist",
                                  tif->tif_name, static_cast<unsigned>(dirn));
            return 0;
        }
    }
    tif->tif_nextdiroffset = off;
    tif->tif_curdir = static_cast<uint16_t>(dirn - 1); // 0 - 1 is 0xFFFF, "none"
    return TIFFReadDirectory(tif);
}

int TIFFSetSubDirectory(TIFFHandle* tif, uint64_t diroff) {
    static const char module[] = "TIFFSetSubDirectory";
    if (tif == nullptr) {
        TIFFReportError(module, "Null handle");
        return 0;
    }
    if (diroff == 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Invalid directory offset 0",
                              tif->tif_name);
        return 0;
    }
    // A sub-directory starts a chain of its own.
    _TIFFTruncateSeenDirectories(tif, 0);
    tif->tif_nextdiroffset = diroff;
    tif->tif_curdir = 0xFFFF;
    return TIFFReadDirectory(tif);
}

uint16_t TIFFCurrentDirectory(TIFFHandle* tif) {
    if (tif == nullptr) {
        TIFFReportError("TIFFCurrentDirectory", "Null handle");
        return 0xFFFF;
    }
    return tif->tif_curdir;
}

} // extern "C"
