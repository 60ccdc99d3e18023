// Directory entry encoding: each typed writer brings a value into the TIFF
// data type chosen for it and into the file's byte order, and
// TIFFWriteDirectoryTagData records the entry at its sorted place,
// _TIFFFillDirEntry writing the value behind the directory when it does not
// fit the entry.  TIFFResetField fills its entry and converts its values
// (_TIFFEncodeValues) here too.
//
// Values are swapped in temporary copies, never in the directory's own
// arrays: a checkpointed directory stays in use in host order.  Count
// limits and out-of-range values are reported and fail the directory write
// instead of stopping the program.
#include "tif_internal.h"

#include <cerrno>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

// Reports through the client's error handler under the caller's module name; each caller then
// returns 0, so the directory write fails.
void OutOfMemory(TIFFHandle* tif, const char* module) {
    TIFFReportClientError(tif->tif_clientdata, module, "Out of memory");
}

// Passes only a count strictly below limit. The callers' limits are 2^32 divided by the value
// width, so count times width stays below 2^32 and a 32-bit byte length cannot wrap: 0x3FFFFFFF
// LONGs make 0xFFFFFFFC bytes, while 0x40000000 LONGs are refused.
bool CountWithin(TIFFHandle* tif, const char* module, uint16_t tag, uint32_t count,
                 uint32_t limit) {
    if (count < limit) return true;
    TIFFReportClientError(tif->tif_clientdata, module, "Too many values (%lu) for tag %u",
                          static_cast<unsigned long>(count), static_cast<unsigned>(tag));
    return false;
}

// The swap is chosen at compile time from the width alone, so signed, unsigned and floating types
// of one width swap alike; single-byte types match no branch and stay as they are.
template <typename T> void SwabOne(T* v) {
    if constexpr (sizeof(T) == 2)
        TIFFSwabShort(reinterpret_cast<uint16_t*>(v));
    else if constexpr (sizeof(T) == 4)
        TIFFSwabLong(reinterpret_cast<uint32_t*>(v));
    else if constexpr (sizeof(T) == 8)
        TIFFSwabLong8(reinterpret_cast<uint64_t*>(v));
}

// Writes `count` values of T as `type`: directly when no swapping is needed,
// else through a swapped copy.
template <typename T>
int WriteTyped(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, uint16_t tag, uint16_t type,
               uint32_t count, const T* values, const char* module) {
    static_assert(std::is_trivially_copyable_v<T>);
    const uint32_t len = count * static_cast<uint32_t>(sizeof(T));
    // Single bytes have no byte order, a host order that already matches the file needs no swap,
    // and an empty value has nothing to swap, so the caller's array is passed straight through
    // unmodified.
    if (sizeof(T) == 1 || !_TIFFNeedsSwab(tif) || count == 0)
        return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, type, count, len, values);
    // One or two values, the single-value writers' case, are swapped in this stack buffer with no
    // allocation.
    T small[2];
    T* copy = small;
    if (count > 2) {
        copy = static_cast<T*>(
            _TIFFCheckMalloc(tif, static_cast<tmsize_t>(count), sizeof(T), "tag value"));
        if (copy == nullptr) {
            OutOfMemory(tif, module);
            return 0;
        }
    }
    std::memcpy(copy, values, len);
    // Only the copy is swapped; the caller's values keep host order.
    for (uint32_t i = 0; i < count; i++) SwabOne(&copy[i]);
    const int ok = TIFFWriteDirectoryTagData(tif, ndir, dir, tag, type, count, len, copy);
    if (copy != small) _TIFFFree(copy);
    return ok;
}

// Temporary array of `count` elements for converted values.
template <typename T> T* TempArray(TIFFHandle* tif, uint32_t count, const char* module) {
    // Asks for at least one element, so a zero count never becomes a zero-byte request. The
    // failure is reported here, and callers only return 0 on null.
    auto* p = static_cast<T*>(
        _TIFFCheckMalloc(tif, static_cast<tmsize_t>(count ? count : 1), sizeof(T), "tag value"));
    if (p == nullptr) OutOfMemory(tif, module);
    return p;
}

// Conversion of a double to an integer type, truncating toward zero; values
// outside the type (and NaN) are clamped instead of being undefined.
template <typename T> T Truncate(double v) {
    // NaN compares false with both bounds below, so it would otherwise reach the cast; it becomes
    // 0 instead.
    if (std::isnan(v)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    // Worked numbers: for uint8_t, 300.7 gives 255 and -3.2 gives 0; for int16_t, -12.9 gives -12,
    // the cast dropping the fraction inside the range.
    if (v <= lo) return std::numeric_limits<T>::min();
    if (v >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Each double becomes T in a temporary array: floating T by a plain cast, integer T through
// Truncate so out-of-range values clamp. WriteTyped may then make a second, swapped copy; the
// temporary is freed however the write ends.
template <typename T>
int WriteConverted(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, uint16_t tag, uint16_t type,
                   uint32_t count, const double* values, const char* module) {
    T* tmp = TempArray<T>(tif, count, module);
    if (tmp == nullptr) return 0;
    for (uint32_t i = 0; i < count; i++) {
        if constexpr (std::is_floating_point_v<T>)
            tmp[i] = static_cast<T>(values[i]);
        else
            tmp[i] = Truncate<T>(values[i]);
    }
    const int ok = WriteTyped(tif, ndir, dir, tag, type, count, tmp, module);
    _TIFFFree(tmp);
    return ok;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- rationals

void _TIFFDoubleToRational(double v, uint32_t* num, uint32_t* den) {
    // kMax, the largest 32-bit value, is both the clamp and the scale for fractions. Worked
    // numbers: 3.0 gives 3/1; 0.5 gives 2147483647/4294967295 (2147483647.5 truncated); 2.5 gives
    // 4294967295/1717986918. Whichever of numerator and denominator is larger is always the widest
    // possible, for the most precision 32 bits allow.
    constexpr double kMax = 4294967295.0;
    // The range test comes before the whole-number test because converting a double above
    // 4294967295 to uint32_t is undefined; after it, every cast sees a value in (0, kMax].
    if (!(v > 0.0)) { // zero, negatives and NaN
        *num = 0;
        *den = 1;
    } else if (v > kMax) {
        // Beyond the largest RATIONAL: the closest value, never a zero denominator.
        *num = 0xFFFFFFFFu;
        *den = 1;
    } else if (static_cast<double>(static_cast<uint32_t>(v)) == v) {
        *num = static_cast<uint32_t>(v);
        *den = 1;
    } else if (v < 1.0) {
        *num = static_cast<uint32_t>(v * kMax);
        *den = 0xFFFFFFFFu;
    } else {
        *num = 0xFFFFFFFFu;
        *den = static_cast<uint32_t>(kMax / v);
    }
}

// Like _TIFFDoubleToRational, but fractions scale by 2^32: 0.5 gives 2147483648/4294967295, and
// 2.5 gives 4294967295/1717986918 (4294967296 / 2.5 = 1717986918.4, truncated). Below 1 a float is
// at most 1 - 2^-24, so v * 2^32 is at most 2^32 - 256 and fits the numerator.
void _TIFFFloatToRationalArrayItem(float value, uint32_t* num, uint32_t* den) {
    constexpr double kScale = 4294967296.0;
    const double v = value;
    if (!(v > 0.0)) {
        *num = 0;
        *den = 1;
    } else if (v > 4294967295.0) {
        *num = 0xFFFFFFFFu;
        *den = 1;
    } else if (static_cast<double>(static_cast<uint32_t>(v)) == v) {
        *num = static_cast<uint32_t>(v);
        *den = 1;
    } else if (v < 1.0) {
        *num = static_cast<uint32_t>(v * kScale);
        *den = 0xFFFFFFFFu;
    } else {
        *num = 0xFFFFFFFFu;
        // The quotient is clamped before the cast, so converting it can never be out of uint32_t's
        // range.
        const double d = kScale / v;
        *den = d >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
    }
}

// Signed counterpart with scale 2^31; the sign is carried by the numerator alone. Worked numbers:
// 0.25 gives 536870912/2147483647, -2.5 gives -2147483647/858993459, and -7.0 gives -7/1.
void _TIFFFloatToSrational(float value, int32_t* num, int32_t* den) {
    constexpr double kScale = 2147483648.0;
    const double v = value;
    if (std::isnan(v)) {
        *num = 0;
        *den = 1;
        return;
    }
    if (v >= 2147483647.0) { // clamp: no zero denominators, no overflow
        *num = 0x7FFFFFFF;
        *den = 1;
        return;
    }
    if (v <= -2147483648.0) {
        *num = std::numeric_limits<int32_t>::min();
        *den = 1;
        return;
    }
    // Both clamps run first, so this cast sees only values strictly between -2^31 and 2^31 - 1,
    // where it is defined; it truncates toward zero, and comparing it back detects whole numbers.
    const auto i = static_cast<int32_t>(v);
    if (static_cast<double>(i) == v) {
        *num = i;
        *den = 1;
    } else if (v >= 0.0) {
        // Below 1, v * 2^31 stays under 2^31 because a float below 1 is at most 1 - 2^-24; above 1
        // the value is not whole, so 2^31 / v stays below 2^31 too.
        if (v < 1.0) {
            *num = static_cast<int32_t>(v * kScale);
            *den = 0x7FFFFFFF;
        } else {
            *num = 0x7FFFFFFF;
            *den = static_cast<int32_t>(kScale / v);
        }
    } else if (v > -1.0) {
        *num = -static_cast<int32_t>(-v * kScale);
        *den = 0x7FFFFFFF;
    } else {
        *num = -2147483647;
        *den = static_cast<int32_t>(kScale / -v);
    }
}

// --------------------------------------------------------- entry recording

} // extern "C"

TIFFEntryFill _TIFFFillDirEntry(TIFFHandle* tif, TIFFDirEntry* entry, uint16_t tag,
                                uint16_t datatype, uint64_t count, uint64_t datalength,
                                const void* data, uint64_t* dataoff, uint64_t maxlength) {
    // Zeroing first leaves the unused bytes of a short inline value, or of an empty one, as zero
    // in the stored field.
    std::memset(entry, 0, sizeof *entry);
    entry->tdir_tag = tag;
    entry->tdir_type = datatype;
    entry->tdir_count = count;
    // A value that fits is copied byte for byte, so it must already be in file byte order. A zero
    // length copies nothing and writes nothing to the file.
    if (datalength <= _TIFFChainLayout(tif)->link) {
        if (datalength > 0) std::memcpy(entry->tdir_offset.toff_bytes, data, datalength);
        return TIFFEntryFill::Ok;
    }
    const uint64_t a = *dataoff;
    uint64_t b = a + datalength;
    // Classic files hold 32-bit offsets, so the end is taken modulo 2^32: 0x20 bytes at 0xFFFFFFF0
    // end at 0x10, below a, giving FileTooLarge. The test against datalength catches a 64-bit wrap
    // the same way.
    if (!_TIFFIsBigTIFF(tif)) b &= 0xFFFFFFFFu;
    if (b < a || b < datalength) return TIFFEntryFill::FileTooLarge;
    if (datalength > maxlength) return TIFFEntryFill::ValueTooLarge;
    // Cleared so that after WriteFailed errno holds what this seek or write left, not an older
    // error.
    errno = 0;
    // A short write fails too; on any failure *dataoff and the entry's offset bytes are left
    // unchanged.
    if (TIFFSeekFile(tif, a, SEEK_SET) != a ||
        TIFFWriteProc(tif, const_cast<void*>(data), static_cast<tmsize_t>(datalength)) !=
            static_cast<tmsize_t>(datalength))
        return TIFFEntryFill::WriteFailed;
    *dataoff = b + (b & 1);
    // *dataoff has just moved past the value to an even offset (an end at 0x101 gives 0x102); the
    // field takes the offset a in the file's offset width and byte order.
    _TIFFEncodeFileOffset(tif, a, entry->tdir_offset.toff_bytes);
    return TIFFEntryFill::Ok;
}

extern "C" {

// With a null dir only the count grows; otherwise the entry is filled, its value written at
// tif_dirdataoffset when it does not fit inline, and the entry inserted so dir stays sorted by
// tag.
int TIFFWriteDirectoryTagData(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, uint16_t tag,
                              uint16_t datatype, uint32_t count, uint32_t datalength,
                              const void* data) {
    static const char module[] = "TIFFWriteDirectoryTagData";
    // The sizing pass checks nothing: no duplicate test and no file write.
    if (dir == nullptr) {
        (*ndir)++;
        return 1;
    }
    // Entries usually come in tag order: a directory of thousands of them
    // finds each place by halving, and appends.
    uint32_t m = 0, hi = *ndir;
    // Lower-bound search: m ends at the first entry whose tag is not below the new one. With tags
    // 256, 257, 273, a new 258 ends at 2; a new 300 ends at 3, an append with nothing to move.
    while (m < hi) {
        const uint32_t mid = m + (hi - m) / 2;
        if (dir[mid].tdir_tag < tag)
            m = mid + 1;
        else
            hi = mid;
    }
    // A tag already present is refused before any value byte is written.
    if (m < *ndir && dir[m].tdir_tag == tag) {
        TIFFReportClientError(tif->tif_clientdata, module, "Duplicate tag %u in directory",
                              static_cast<unsigned>(tag));
        return 0;
    }
    TIFFDirEntry entry;
    // Out-of-line values reach the file now, in call order rather than tag order, and
    // tif_dirdataoffset advances past each.
    switch (_TIFFFillDirEntry(tif, &entry, tag, datatype, count, datalength, data,
                              &tif->tif_dirdataoffset, 0x7FFFFFFFu)) {
    case TIFFEntryFill::Ok: break;
    case TIFFEntryFill::FileTooLarge:
        TIFFReportClientError(tif->tif_clientdata, module, "Maximum TIFF file size exceeded");
        return 0;
    case TIFFEntryFill::ValueTooLarge:
        TIFFReportClientError(tif->tif_clientdata, module, "Value of tag %u too large",
                              static_cast<unsigned>(tag));
        return 0;
    case TIFFEntryFill::WriteFailed:
        TIFFReportClientError(tif->tif_clientdata, module, "IO error writing tag data%s",
                              _TIFFIOReason(errno));
        return 0;
    }
    // dir must have room for one entry more than *ndir, as the sizing pass counted; the tail from
    // m shifts up one slot. After any failure above, dir and *ndir are unchanged.
    std::memmove(&dir[m + 1], &dir[m], sizeof(TIFFDirEntry) * (*ndir - m));
    dir[m] = entry;
    (*ndir)++;
    return 1;
}

// ------------------------------------------------------------ typed writers

int TIFFWriteDirectoryTagShort(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, uint16_t tag,
                               uint16_t value) {
    return WriteTyped(tif, ndir, dir, tag, TIFF_SHORT, 1, &value, "TIFFWriteDirectoryTagShort");
}

int TIFFWriteDirectoryTagLong(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, uint16_t tag,
                              uint32_t value) {
    return WriteTyped(tif, ndir, dir, tag, TIFF_LONG, 1, &value, "TIFFWriteDirectoryTagLong");
}

// The narrower type is chosen when the value allows: 65535 is stored as SHORT, 65536 as LONG.
// Either way the sizing pass counts one entry.
int TIFFWriteDirectoryTagShortLong(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, uint16_t tag,
                                   uint32_t value) {
    if (value <= 0xFFFF)
        return TIFFWriteDirectoryTagShort(tif, ndir, dir, tag, static_cast<uint16_t>(value));
    return TIFFWriteDirectoryTagLong(tif, ndir, dir, tag, value);
}

int TIFFWriteDirectoryTagCheckedRational(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir,
                                         uint16_t tag, double value) {
    static const char module[] = "TIFFWriteDirectoryTagCheckedRational";
    // The sizing pass counts the entry before the value is checked, so a negative value is refused
    // only when the entry is written.
    if (dir == nullptr) {
        (*ndir)++;
        return 1;
    }
    // A RATIONAL is unsigned: a negative or undefined value has no encoding.
    if (std::isnan(value) || value < 0.0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Can not write negative or not-a-number value %g for tag %u", value,
                              static_cast<unsigned>(tag));
        return 0;
    }
    // The pair is computed in host order and swapped as two 32-bit values, 8 bytes in all.
    uint32_t pair[2];
    _TIFFDoubleToRational(value, &pair[0], &pair[1]);
    if (_TIFFNeedsSwab(tif)) TIFFSwabArrayOfLong(pair, 2);
    return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, TIFF_RATIONAL, 1, 8, pair);
}

// A remembered pair is used only for a tag with a slot whose bit is set in td_exactrationalset;
// otherwise the double is converted as for any RATIONAL.
int TIFFWriteDirectoryTagExactRational(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir,
                                       uint16_t tag, double value) {
    const int slot = _TIFFExactRationalSlot(tag);
    const TIFFDirState* td = &tif->tif_dir;
    if (slot < 0 || !(td->td_exactrationalset & (1u << slot)))
        return TIFFWriteDirectoryTagCheckedRational(tif, ndir, dir, tag, value);
    if (dir == nullptr) {
        (*ndir)++;
        return 1;
    }
    // The pair is copied out before swapping, so the directory's stored pair stays in host order.
    uint32_t pair[2] = {td->td_exactrational[slot][0], td->td_exactrational[slot][1]};
    if (_TIFFNeedsSwab(tif)) TIFFSwabArrayOfLong(pair, 2);
    return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, TIFF_RATIONAL, 1, 8, pair);
}

int TIFFWriteDirectoryTagShortArray(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir,
                                    uint16_t tag, uint32_t count, const uint16_t* value) {
    static const char module[] = "TIFFWriteDirectoryTagShortArray";
    if (dir == nullptr) return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, 0, 0, 0, nullptr);
    if (!CountWithin(tif, module, tag, count, 0x80000000u)) return 0;
    return WriteTyped(tif, ndir, dir, tag, TIFF_SHORT, count, value, module);
}

// Writes value once per sample: with 3 samples per pixel and value 8 the entry holds 8, 8, 8.
int TIFFWriteDirectoryTagShortPerSample(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir,
                                        uint16_t tag, uint16_t value) {
    static const char module[] = "TIFFWriteDirectoryTagShortPerSample";
    if (dir == nullptr) return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, 0, 0, 0, nullptr);
    const uint32_t n = tif->tif_dir.td_samplesperpixel;
    // With zero samples per pixel one element is still allocated, and the entry is written with a
    // count of 0.
    auto* tmp = TempArray<uint16_t>(tif, n, module);
    if (tmp == nullptr) return 0;
    for (uint32_t i = 0; i < n; i++) tmp[i] = value;
    const int ok = WriteTyped(tif, ndir, dir, tag, TIFF_SHORT, n, tmp, module);
    _TIFFFree(tmp);
    return ok;
}

// Each generated writer counts in the sizing pass, checks its width's count limit, then calls
// WriteTyped; the stringized name is the module in messages.
#define TESSERA_ARRAY_WRITER(name, ctype, ttype, limit)                                            \
    int name(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, uint16_t tag, uint32_t count,     \
             const ctype* value) {                                                                 \
        if (dir == nullptr)                                                                        \
            return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, 0, 0, 0, nullptr);               \
        if (!CountWithin(tif, #name, tag, count, limit)) return 0;                                 \
        return WriteTyped(tif, ndir, dir, tag, ttype, count, value, #name);                        \
    }

// Limits follow width: 0x80000000 for 2-byte SSHORT, 0x40000000 for the 4-byte types, 0x20000000
// for DOUBLE.
TESSERA_ARRAY_WRITER(TIFFWriteDirectoryTagCheckedSshortArray, int16_t, TIFF_SSHORT, 0x80000000u)
TESSERA_ARRAY_WRITER(TIFFWriteDirectoryTagCheckedLongArray, uint32_t, TIFF_LONG, 0x40000000u)
TESSERA_ARRAY_WRITER(TIFFWriteDirectoryTagCheckedSlongArray, int32_t, TIFF_SLONG, 0x40000000u)
TESSERA_ARRAY_WRITER(TIFFWriteDirectoryTagCheckedFloatArray, float, TIFF_FLOAT, 0x40000000u)
TESSERA_ARRAY_WRITER(TIFFWriteDirectoryTagCheckedIfdArray, uint32_t, TIFF_IFD, 0x40000000u)
TESSERA_ARRAY_WRITER(TIFFWriteDirectoryTagCheckedDoubleArray, double, TIFF_DOUBLE, 0x20000000u)
#undef TESSERA_ARRAY_WRITER

// The 64-bit types exist only in BigTIFF files.
#define TESSERA_ARRAY8_WRITER(name, ctype, ttype)                                                  \
    int name(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, uint16_t tag, uint32_t count,     \
             const ctype* value) {                                                                 \
        if (dir == nullptr)                                                                        \
            return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, 0, 0, 0, nullptr);               \
        if (!_TIFFIsBigTIFF(tif)) {                                                                \
            TIFFReportClientError(tif->tif_clientdata, #name,                                      \
                                  "64-bit values can not be written to a Classic TIFF file "       \
                                  "(tag %u)",                                                      \
                                  static_cast<unsigned>(tag));                                     \
            return 0;                                                                              \
        }                                                                                          \
        if (!CountWithin(tif, #name, tag, count, 0x20000000u)) return 0;                           \
        return WriteTyped(tif, ndir, dir, tag, ttype, count, value, #name);                        \
    }

TESSERA_ARRAY8_WRITER(TIFFWriteDirectoryTagCheckedLong8Array, uint64_t, TIFF_LONG8)
TESSERA_ARRAY8_WRITER(TIFFWriteDirectoryTagCheckedSlong8Array, int64_t, TIFF_SLONG8)
TESSERA_ARRAY8_WRITER(TIFFWriteDirectoryTagCheckedIfd8Array, uint64_t, TIFF_IFD8)
#undef TESSERA_ARRAY8_WRITER

} // extern "C"

namespace {

// RATIONAL and SRATIONAL arrays: each float becomes a numerator/denominator
// pair of 32-bit T, unsigned or signed by the type.
template <typename T>
int WriteRationalPairs(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, uint16_t tag,
                       uint32_t count, const float* value, uint16_t type,
                       void (*convert)(float, T*, T*), const char* module) {
    // T must be 4 bytes so each pair takes 8 bytes and all pairs can be swapped as one 32-bit
    // array.
    static_assert(sizeof(T) == 4);
    if (dir == nullptr) return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, 0, 0, 0, nullptr);
    // Each value takes 8 bytes, hence the 0x20000000 limit, which keeps count * 8 within 32 bits.
    if (!CountWithin(tif, module, tag, count, 0x20000000u)) return 0;
    auto* tmp = TempArray<T>(tif, 2 * count, module);
    if (tmp == nullptr) return 0;
    // Pairs lie interleaved: value i fills numerator 2i and denominator 2i + 1.
    for (uint32_t i = 0; i < count; i++) convert(value[i], &tmp[2 * i], &tmp[2 * i + 1]);
    if (_TIFFNeedsSwab(tif))
        TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(tmp), 2 * static_cast<tmsize_t>(count));
    const int ok = TIFFWriteDirectoryTagData(tif, ndir, dir, tag, type, count, count * 8, tmp);
    _TIFFFree(tmp);
    return ok;
}

} // namespace

extern "C" {

// _TIFFFloatToRationalArrayItem maps zero, negatives and NaN to 0/1 instead of refusing them.
int TIFFWriteDirectoryTagCheckedRationalArray(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir,
                                              uint16_t tag, uint32_t count, const float* value) {
    return WriteRationalPairs<uint32_t>(tif, ndir, dir, tag, count, value, TIFF_RATIONAL,
                                        _TIFFFloatToRationalArrayItem,
                                        "TIFFWriteDirectoryTagCheckedRationalArray");
}

// _TIFFFloatToSrational clamps out-of-range values and maps NaN to 0/1.
int TIFFWriteDirectoryTagCheckedSrationalArray(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir,
                                               uint16_t tag, uint32_t count, const float* value) {
    return WriteRationalPairs<int32_t>(tif, ndir, dir, tag, count, value, TIFF_SRATIONAL,
                                       _TIFFFloatToSrational,
                                       "TIFFWriteDirectoryTagCheckedSrationalArray");
}

namespace {

// 64-bit unsigned values: as they are in BigTIFF files, narrowed to 32 bits
// (each checked) in classic files.
int WriteWide(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, uint16_t tag, uint32_t count,
              const uint64_t* value, uint16_t type8, uint16_t type4, const char* module) {
    if (dir == nullptr) return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, 0, 0, 0, nullptr);
    // BigTIFF keeps the 8-byte type, so 8 bytes per value bound the count at 0x20000000.
    if (_TIFFIsBigTIFF(tif)) {
        if (!CountWithin(tif, module, tag, count, 0x20000000u)) return 0;
        return WriteTyped(tif, ndir, dir, tag, type8, count, value, module);
    }
    // Narrowed values take 4 bytes, hence the larger limit.
    if (!CountWithin(tif, module, tag, count, 0x40000000u)) return 0;
    auto* tmp = TempArray<uint32_t>(tif, count, module);
    if (tmp == nullptr) return 0;
    // One value above 0xFFFFFFFF, such as an offset of 0x100000000, fails the whole tag and
    // nothing is written for it.
    if (!_TIFFNarrowTo32(value, tmp, count)) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Attempt to write value larger than 0xFFFFFFFF in Classic "
                              "TIFF file.");
        _TIFFFree(tmp);
        return 0;
    }
    const int ok = WriteTyped(tif, ndir, dir, tag, type4, count, tmp, module);
    _TIFFFree(tmp);
    return ok;
}

} // namespace

// LONG8 in BigTIFF files, LONG in classic ones.
int TIFFWriteDirectoryTagLongLong8Array(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir,
                                        uint16_t tag, uint32_t count, const uint64_t* value) {
    return WriteWide(tif, ndir, dir, tag, count, value, TIFF_LONG8, TIFF_LONG,
                     "TIFFWriteDirectoryTagLongLong8Array");
}

// IFD8 in BigTIFF files, IFD in classic ones.
int TIFFWriteDirectoryTagIfdIfd8Array(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir,
                                      uint16_t tag, uint32_t count, const uint64_t* value) {
    return WriteWide(tif, ndir, dir, tag, count, value, TIFF_IFD8, TIFF_IFD,
                     "TIFFWriteDirectoryTagIfdIfd8Array");
}

// The entry's type follows the image's sample format and bits per sample, so values are stored as
// the samples are.
int TIFFWriteDirectoryTagSampleformatArray(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir,
                                           uint16_t tag, uint32_t count, const double* value) {
    static const char module[] = "TIFFWriteDirectoryTagSampleformatArray";
    if (dir == nullptr) return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, 0, 0, 0, nullptr);
    // 0x20000000 is the limit of the widest choice, DOUBLE, so it covers every narrower type too.
    if (!CountWithin(tif, module, tag, count, 0x20000000u)) return 0;
    const uint16_t bps = tif->tif_dir.td_bitspersample;
    // zero only carries the target C type into WriteConverted; its value is unused.
    auto as = [&](auto zero, uint16_t type) {
        return WriteConverted<decltype(zero)>(tif, ndir, dir, tag, type, count, value, module);
    };
    switch (tif->tif_dir.td_sampleformat) {
    case SAMPLEFORMAT_UINT:
        // Worked example: unsigned 12-bit samples give SHORT, where 70000.0 clamps to 65535 and
        // 12.7 truncates to 12.
        if (bps <= 8) return as(uint8_t{}, TIFF_BYTE);
        if (bps <= 16) return as(uint16_t{}, TIFF_SHORT);
        return as(uint32_t{}, TIFF_LONG);
    case SAMPLEFORMAT_INT:
        if (bps <= 8) return as(int8_t{}, TIFF_SBYTE);
        if (bps <= 16) return as(int16_t{}, TIFF_SSHORT);
        return as(int32_t{}, TIFF_SLONG);
    case SAMPLEFORMAT_IEEEFP:
        // Samples wider than 32 bits keep the doubles as DOUBLE; 32 bits or fewer narrow to FLOAT.
        if (bps > 32) return WriteTyped(tif, ndir, dir, tag, TIFF_DOUBLE, count, value, module);
        return as(float{}, TIFF_FLOAT);
    // Any other sample format fails the directory write.
    default:
        TIFFReportClientError(
            tif->tif_clientdata, module, "Sample format %u has no type for tag %u",
            static_cast<unsigned>(tif->tif_dir.td_sampleformat), static_cast<unsigned>(tag));
        return 0;
    }
}

} // extern "C"

// ------------------------------------------------------- value conversion

namespace {

// Stops at the first value outside Narrow; earlier outputs are already stored, later ones
// untouched. For int64 to int32, -5 passes while 3000000000 fails.
template <typename Wide, typename Narrow>
bool NarrowValues(const Wide* in, Narrow* out, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        if (in[i] < std::numeric_limits<Narrow>::min() ||
            in[i] > std::numeric_limits<Narrow>::max())
            return false;
        out[i] = static_cast<Narrow>(in[i]);
    }
    return true;
}

void SwabArray(void* values, int width, uint64_t count) {
    const auto n = static_cast<tmsize_t>(count);
    if (width == 2)
        TIFFSwabArrayOfShort(static_cast<uint16_t*>(values), n);
    else if (width == 4)
        TIFFSwabArrayOfLong(static_cast<uint32_t*>(values), n);
    else if (width == 8)
        TIFFSwabArrayOfLong8(static_cast<uint64_t*>(values), n);
}

} // namespace

bool _TIFFNarrowTo32(const uint64_t* in, uint32_t* out, uint64_t count) {
    return NarrowValues(in, out, count);
}

bool _TIFFNarrowTo32(const int64_t* in, int32_t* out, uint64_t count) {
    return NarrowValues(in, out, count);
}

// Expects equal widths, or a 64-bit integer input with its 32-bit counterpart as output.
bool _TIFFEncodeValues(const TIFFHandle* tif, TIFFDataType in_type, TIFFDataType out_type,
                       uint64_t count, const void* in, void* out) {
    const int inwidth = _TIFFDataSize(in_type);
    const int outwidth = _TIFFDataSize(out_type);
    // An empty array succeeds without touching out.
    if (count == 0) return true;
    // Equal widths copy the bits unchanged, with no range check.
    if (inwidth == outwidth) {
        std::memcpy(out, in, static_cast<size_t>(count) * static_cast<size_t>(outwidth));
    } else if (in_type == TIFF_SLONG8) {
        // SLONG8 is the only input narrowed as signed; any other wider input is taken as unsigned
        // 64-bit.
        if (!_TIFFNarrowTo32(static_cast<const int64_t*>(in), static_cast<int32_t*>(out), count))
            return false;
    } else if (!_TIFFNarrowTo32(static_cast<const uint64_t*>(in), static_cast<uint32_t*>(out),
                                count)) {
        return false;
    }
    // Swapping happens in out, after conversion and at the output width, so in keeps host order.
    if (_TIFFNeedsSwab(tif)) SwabArray(out, outwidth, count);
    return true;
}
