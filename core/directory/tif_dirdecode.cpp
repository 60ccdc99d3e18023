// Decoding the entries of a directory being read: the raw entries of a
// directory (TIFFFetchDirectory, with its read-ahead window), the typed
// entry readers with their conversion and range rules, and the per-tag fetch
// that sets a field from its entry.  The mirror of tif_direncode on the
// write side; tif_dirread builds a page's fields from what these give.
//
// Every file is untrusted: whatever an entry claims (counts, offsets) is
// checked against the bytes the file holds before anything is allocated.
#include "tif_internal.h"
#include "tif_dirdecode.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {


constexpr uint64_t kMaxArrayBytes = 0x7FFFFFFF; // value arrays stay below 2^31 bytes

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




// ---------------------------------------------------------------- bytes

TIFFReadDirEntryErr ReadBytes(TIFFHandle* tif, uint64_t off, tmsize_t size, void* dest) {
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
    const int typesize = _TIFFStoredWidth(d->tdir_type);
    if (typesize == 0 || d->tdir_count == 0) return TIFFReadDirEntryErrOk;
    if (d->tdir_count > kMaxArrayBytes / static_cast<uint64_t>(typesize) ||
        d->tdir_count > kMaxArrayBytes / desttypesize)
        return TIFFReadDirEntryErrSizesanity;
    const uint64_t datasize = d->tdir_count * static_cast<uint64_t>(typesize);
    const bool inside = datasize <= _TIFFDirValueFieldSize(tif);
    uint64_t off = 0;
    if (!inside) {
        off = _TIFFDirEntryOffset(tif, d);
        if (!_TIFFDirReadInFile(tif, off, datasize)) return TIFFReadDirEntryErrIo;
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
            ReadBytes(tif, off, static_cast<tmsize_t>(datasize), data);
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
    if (static_cast<uint64_t>(width) <= _TIFFDirValueFieldSize(tif)) {
        std::memcpy(buf, d->tdir_offset.toff_bytes, static_cast<size_t>(width));
        return TIFFReadDirEntryErrOk;
    }
    const uint64_t off = _TIFFDirEntryOffset(tif, d);
    if (!_TIFFDirReadInFile(tif, off, static_cast<uint64_t>(width))) return TIFFReadDirEntryErrIo;
    return ReadBytes(tif, off, width, buf);
}

// One value (the entry holds exactly one).
template <typename T>
TIFFReadDirEntryErr ReadOne(TIFFHandle* tif, const TIFFDirEntry* d, T* out,
                            Target t = TargetOf<T>()) {
    if (d->tdir_count != 1) return TIFFReadDirEntryErrCount;
    if (!Accepts(t, d->tdir_type)) return TIFFReadDirEntryErrType;
    uint8_t buf[8];
    const TIFFReadDirEntryErr err = ReadSingleValueBytes(tif, d, _TIFFStoredWidth(d->tdir_type), buf);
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
    const int width = _TIFFStoredWidth(d->tdir_type);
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

void ReportEntryErr(TIFFHandle* tif, TIFFReadDirEntryErr err, const char* module,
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
    ReportEntryErr(tif, err, module, name, recover);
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
        ReportEntryErr(tif, TIFFReadDirEntryErrCount, kFetchModule, fip->field_name,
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
        ReportEntryErr(tif, err, kFetchModule, fip->field_name, recover);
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

// ---------------------------------------------------------------- for the directory reader

void _TIFFBeginDirRead(TIFFHandle* tif) { BeginRead(tif); }
void _TIFFEndDirRead(TIFFHandle* tif) { EndRead(tif); }
void _TIFFDirReadWarning(TIFFHandle* tif, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    NoteV(tif, NoteKind::kWarning, module, fmt, ap);
    va_end(ap);
}
const char* _TIFFDirTagName(TIFFHandle* tif, uint16_t tag) { return TagName(tif, tag); }
double _TIFFRatio(double num, double den) { return Ratio(num, den); }
TIFFReadDirEntryErr TIFFReadDirEntryData(TIFFHandle* tif, uint64_t off, tmsize_t size, void* dest) {
    return ReadBytes(tif, off, size, dest);
}
TIFFReadDirEntryErr TIFFReadDirEntryArray(TIFFHandle* tif, const TIFFDirEntry* d, uint32_t* count,
                                          uint16_t** out) {
    return ReadArray(tif, d, count, out);
}
TIFFReadDirEntryErr TIFFReadDirEntryArray(TIFFHandle* tif, const TIFFDirEntry* d, uint32_t* count,
                                          uint64_t** out) {
    return ReadArray(tif, d, count, out);
}
TIFFReadDirEntryErr TIFFReadDirEntryArray(TIFFHandle* tif, const TIFFDirEntry* d, uint32_t* count,
                                          double** out) {
    return ReadArray(tif, d, count, out);
}
TIFFReadDirEntryErr TIFFReadDirEntryShort(TIFFHandle* tif, const TIFFDirEntry* d, uint16_t* out) {
    return ReadOne(tif, d, out);
}
TIFFReadDirEntryErr TIFFReadDirEntryRationalPair(TIFFHandle* tif, const TIFFDirEntry* d,
                                                 uint32_t* num, uint32_t* den) {
    return ReadRationalPair(tif, d, num, den);
}
TIFFReadDirEntryErr TIFFReadDirEntryShortOrPersample(TIFFHandle* tif, const TIFFDirEntry* d,
                                                     uint16_t* v) {
    return ReadShortOrPersample(tif, d, v);
}
void TIFFReadDirEntryOutputErr(TIFFHandle* tif, TIFFReadDirEntryErr err, const char* module,
                               const char* tagname, int recover) {
    ReportEntryErr(tif, err, module, tagname, recover);
}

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

