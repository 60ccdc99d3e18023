// The current directory's contents: setting and getting tag values (built-in
// fields and the custom value list), unsetting, resetting to a default
// directory and releasing it, the array copies.
#include "tif_internal.h"

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// The process-wide directory extender, run at every directory reset.
// Set while other threads may be opening files: atomic.
std::atomic<TIFFTagExtender> g_extender{nullptr};

// Tags in a file fit in 16 bits, so anything larger is a handle-side pseudo-tag. Such tags get a
// prefix in error messages and skip the field-set check in TIFFVGetField.
constexpr uint32_t kMaxTag16 = 0xFFFF; // tags above this are pseudo-tags

const char* PseudoPrefix(uint32_t tag) { return tag > kMaxTag16 ? "pseudo-" : ""; }

// Looks the tag up with no type preference. A missing definition, or one without a name, reports
// as "Unknown", so the error helpers always have a name to format.
const char* NameOf(TIFFHandle* tif, uint32_t tag) {
    const TIFFFieldDef* fip = _TIFFFindField(tif, tag, TIFF_NOTYPE);
    return fip != nullptr && fip->field_name != nullptr ? fip->field_name : "Unknown";
}

// Each error helper reports through the handle's client error hook and returns 0, so a setter can
// refuse and return in one statement, leaving the directory as it was.
int BadValue(TIFFHandle* tif, uint32_t tag, unsigned value) {
    TIFFReportClientError(tif->tif_clientdata, "_TIFFVSetField", "%s: Bad value %u for \"%s\" tag",
                          tif->tif_name, value, NameOf(tif, tag));
    return 0;
}

int OutOfMemory(TIFFHandle* tif, uint32_t tag) {
    TIFFReportClientError(tif->tif_clientdata, "_TIFFVSetField", "%s: Out of memory for \"%s\" tag",
                          tif->tif_name, NameOf(tif, tag));
    return 0;
}

int NullArgument(TIFFHandle* tif, uint32_t tag) {
    TIFFReportClientError(tif->tif_clientdata, "_TIFFVSetField", "%s: Null pointer for \"%s\" tag",
                          tif->tif_name, NameOf(tif, tag));
    return 0;
}

int NotSupported(TIFFHandle* tif, uint32_t tag, const char* module) {
    TIFFReportClientError(tif->tif_clientdata, module,
                          "%s: Invalid %stag \"%s\" (not supported by codec)", tif->tif_name,
                          PseudoPrefix(tag), NameOf(tif, tag));
    return 0;
}

// Double to single precision without undefined behaviour for values beyond
// the float range (they become infinities, as IEEE conversion gives).
float ToFloat(double v) {
    // NaN and infinities fail isfinite and reach the cast unchanged. A finite 1e39 exceeds FLT_MAX
    // (about 3.4e38), so it becomes +HUGE_VALF rather than going through an undefined narrowing
    // conversion.
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX))
        return v > 0 ? HUGE_VALF : -HUGE_VALF;
    return static_cast<float>(v);
}

// A fresh copy of n elements in *out (null for a null source or n == 0).
// False when the byte size overflows 32 bits or memory runs out.
template <typename T> bool CopyOf(const T* src, uint32_t n, T** out) {
    *out = nullptr;
    // A null source or a zero count counts as success with a null result, so setting an empty
    // array simply drops the old one.
    if (src == nullptr || n == 0) return true;
    // The byte size is computed in 32 bits and checked by dividing back. For uint32_t elements, n
    // = 0x40000000 gives 0x100000000, which wraps to 0; 0 / 4 is not n, so the copy is refused.
    const uint32_t bytes = n * static_cast<uint32_t>(sizeof(T));
    if (bytes / sizeof(T) != n) return false;
    auto* copy = static_cast<T*>(_TIFFAlloc(static_cast<tmsize_t>(bytes)));
    if (copy == nullptr) return false;
    _TIFFCopyBytes(copy, src, static_cast<tmsize_t>(bytes));
    *out = copy;
    return true;
}

// Replaces *owned by a copy; on failure *owned stays as it was.
template <typename T> int SetArray(T** owned, const T* src, uint32_t n) {
    T* copy;
    if (!CopyOf(src, n, &copy)) return 0;
    // The old array is freed only after the new copy exists, so a failed allocation keeps the
    // previous value in place.
    _TIFFFree(*owned);
    *owned = copy;
    return 1;
}

// Entries of a ColorMap or TransferFunction table for the current
// BitsPerSample, or 0 when the depth has no such table.
uint32_t TableEntries(const TIFFDirState* td) {
    // For example, 8 bits gives 1 << 8 = 256 entries per table and 16 bits gives 65536. A depth of
    // 17 or more gives 0, which SetTables refuses and the getters treat as stale.
    return td->td_bitspersample <= 16 ? (uint32_t{1} << td->td_bitspersample) : 0;
}

// Number of colour channels: SamplesPerPixel less ExtraSamples.
int ColourChannels(const TIFFDirState* td) {
    // Both operands are converted to int so the difference can go negative instead of wrapping.
    // RGBA with 4 samples and 1 extra sample gives 3 channels, so TransferFunction then takes
    // three tables.
    return static_cast<int>(td->td_samplesperpixel) - static_cast<int>(td->td_extrasamples);
}

int RefuseTableDepth(TIFFHandle* tif, uint32_t tag) {
    TIFFReportClientError(tif->tif_clientdata, "_TIFFVSetField",
                          "%s: Cannot set \"%s\" with %u bits per sample (at most 16)",
                          tif->tif_name, NameOf(tif, tag),
                          static_cast<unsigned>(tif->tif_dir.td_bitspersample));
    return 0;
}

// ColorMap (3 tables) or TransferFunction (1 or 3 tables): all copies are
// made before anything in the directory changes.
int SetTables(TIFFHandle* tif, uint32_t tag, va_list ap, uint16_t** owned, int ntables,
              uint32_t* storedcount) {
    TIFFDirState* td = &tif->tif_dir;
    const uint32_t m = TableEntries(td);
    const uint16_t* src[3] = {nullptr, nullptr, nullptr};
    // Every table pointer the caller passed is read before any check. Nothing is allocated until
    // the depth and all pointers have passed.
    for (int i = 0; i < ntables; i++) src[i] = va_arg(ap, const uint16_t*);
    if (m == 0) return RefuseTableDepth(tif, tag);
    for (int i = 0; i < ntables; i++)
        if (src[i] == nullptr) return NullArgument(tif, tag);
    uint16_t* copies[3] = {nullptr, nullptr, nullptr};
    // Each copy holds m entries read from the caller's table. If any allocation fails, the copies
    // made so far are released and the stored tables stay untouched.
    for (int i = 0; i < ntables; i++) {
        if (!CopyOf(src[i], m, &copies[i])) {
            for (auto* c : copies) _TIFFFree(c);
            return OutOfMemory(tif, tag);
        }
    }
    // All three slots are replaced even when only one table was passed. A single-table
    // TransferFunction therefore leaves slots 1 and 2 null, and the getter's three-table check
    // refuses those once more channels exist.
    for (int i = 0; i < 3; i++) {
        _TIFFFree(owned[i]);
        owned[i] = copies[i];
    }
    *storedcount = m;
    return 1;
}

int SetPerSampleDoubles(TIFFHandle* tif, uint32_t tag, va_list ap, double** owned,
                        uint16_t* storedcount) {
    // The count is SamplesPerPixel at the moment of the call, so set that first. The getter
    // refuses arrays shorter than the sample count current when it runs.
    const uint16_t n = tif->tif_dir.td_samplesperpixel;
    int ok;
    // With TIFF_PERSAMPLE (set by TIFFTAG_PERSAMPLE = 1) the caller passes an array of n doubles.
    // Otherwise it passes one double, which is replicated n times so both forms store the same
    // shape.
    if (tif->tif_flags & TIFF_PERSAMPLE) {
        const double* src = va_arg(ap, const double*);
        if (src == nullptr) return NullArgument(tif, tag);
        ok = SetArray(owned, src, n);
    } else {
        ok = _TIFFSetDoubleArrayOneValue(owned, va_arg(ap, double), n);
    }
    if (!ok) return OutOfMemory(tif, tag);
    *storedcount = n;
    return 1;
}

int SetInkNames(TIFFHandle* tif, va_list ap) {
    TIFFDirState* td = &tif->tif_dir;
    // The length arrives as an int and is cut to 16 bits, so a length of 65537 becomes 1.
    const uint32_t slen = static_cast<uint16_t>(va_arg(ap, int));
    const char* s = va_arg(ap, const char*);
    const int want = td->td_samplesperpixel;
    int found = 0;
    uint32_t pos = 0;
    if (slen > 0 && s != nullptr) {
        // Each name must end with a NUL inside the given bytes; nothing at or
        // beyond slen is read.
        for (; found < want; found++) {
            if (pos >= slen) break;
            const void* nul = std::memchr(s + pos, 0, slen - pos);
            if (nul == nullptr) break;
            pos = static_cast<uint32_t>(static_cast<const char*>(nul) - s) + 1;
        }
    }
    // An empty length, a null pointer, or fewer complete names than samples are all refused, and
    // the message reports how many names were found.
    if (slen == 0 || s == nullptr || found < want) {
        TIFFReportClientError(tif->tif_clientdata, "TIFFSetField",
                              "%s: Invalid InkNames value; expecting %d names, found %d",
                              tif->tif_name, want, found);
        return 0;
    }
    // Only the first pos bytes are stored, so text after the last needed name is dropped. Three
    // names given for two samples keep just the first two.
    if (!SetArray(&td->td_inknames, s, pos)) return OutOfMemory(tif, TIFFTAG_INKNAMES);
    td->td_inknameslen = static_cast<int>(pos);
    return 1;
}

int SetExtraSamples(TIFFHandle* tif, va_list ap) {
    TIFFDirState* td = &tif->tif_dir;
    const uint16_t count = static_cast<uint16_t>(va_arg(ap, int));
    uint16_t* v = va_arg(ap, uint16_t*);
    // More extra samples than samples is refused. A null array is refused only when entries are
    // expected, so count 0 with null clears the list.
    if (count > td->td_samplesperpixel) return BadValue(tif, TIFFTAG_EXTRASAMPLES, count);
    if (count != 0 && v == nullptr) return BadValue(tif, TIFFTAG_EXTRASAMPLES, count);
    for (uint16_t i = 0; i < count; i++) {
        // Values above unassociated alpha are refused, except 999, which is rewritten in the
        // caller's own array before the copy is taken.
        if (v[i] > EXTRASAMPLE_UNASSALPHA) {
            // 999 is an old way of saying "unassociated alpha".
            if (v[i] == 999)
                v[i] = EXTRASAMPLE_UNASSALPHA;
            else
                return BadValue(tif, TIFFTAG_EXTRASAMPLES, count);
        }
    }
    // The sample-info array is replaced before the count changes. On a failed copy, both keep
    // their old values.
    if (!SetArray(&td->td_sampleinfo, v, count)) return OutOfMemory(tif, TIFFTAG_EXTRASAMPLES);
    td->td_extrasamples = count;
    return 1;
}

// The swap hook for BitsPerSample when the file's byte order is not the host's.
void ChooseSwapHook(TIFFHandle* tif) {
    // Picks the whole-sample swap width. 8 bits needs no swap, 64 and 128 both use the 64-bit
    // swap, and any other depth leaves the current hook as it is.
    switch (tif->tif_dir.td_bitspersample) {
    case 8: tif->tif_postdecode = _TIFFNoPostDecode; break;
    case 16: tif->tif_postdecode = _TIFFSwab16BitData; break;
    case 24: tif->tif_postdecode = _TIFFSwab24BitData; break;
    case 32: tif->tif_postdecode = _TIFFSwab32BitData; break;
    case 64:
    case 128: tif->tif_postdecode = _TIFFSwab64BitData; break;
    default: break;
    }
}

// Complex samples are swapped by their halves.
void AdjustSwapHookForFormat(TIFFHandle* tif) {
    const TIFFDirState* td = &tif->tif_dir;
    // Acts only when the full-width swap is installed, which ChooseSwapHook does when
    // BitsPerSample is set on a byte-swapped file. A 32-bit complex integer is swapped as two
    // 16-bit halves; 64-bit complex values as two 32-bit halves.
    if (td->td_sampleformat == SAMPLEFORMAT_COMPLEXINT && td->td_bitspersample == 32 &&
        tif->tif_postdecode == _TIFFSwab32BitData)
        tif->tif_postdecode = _TIFFSwab16BitData;
    else if ((td->td_sampleformat == SAMPLEFORMAT_COMPLEXINT ||
              td->td_sampleformat == SAMPLEFORMAT_COMPLEXIEEEFP) &&
             td->td_bitspersample == 64 && tif->tif_postdecode == _TIFFSwab64BitData)
        tif->tif_postdecode = _TIFFSwab32BitData;
}

int SetCompression(TIFFHandle* tif, uint16_t v) {
    TIFFDirState* td = &tif->tif_dir;
    // Setting the scheme already in force returns early and keeps the codec's state. A different
    // scheme first runs the old codec's cleanup and clears TIFF_CODERSETUP, so the coder is set up
    // again before its next use.
    if (TIFFFieldSet(tif, FIELD_COMPRESSION)) {
        if (td->td_compression == v) return 1;
        if (tif->tif_cleanup != nullptr) (*tif->tif_cleanup)(tif);
        tif->tif_flags &= ~TIFF_CODERSETUP;
    }
    // td_compression changes only after the new scheme is installed; on failure the stored value
    // is left as it was.
    if (!TIFFSetCompressionScheme(tif, v)) return 0;
    td->td_compression = v;
    return 1;
}

bool PassesPointer(const TIFFFieldDef* fip, int count) {
    const uint32_t tag = fip->field_tag;
    // These paired tags always take their two values as separate arguments, matching the built-in
    // setter, even though each holds two values.
    if (tag == TIFFTAG_PAGENUMBER || tag == TIFFTAG_HALFTONEHINTS ||
        tag == TIFFTAG_YCBCRSUBSAMPLING || tag == TIFFTAG_DOTRANGE)
        return false;
    // Any other tag takes a pointer when its count is passed, its writecount is variable or
    // per-sample, or it stores more than one value. For example, a SHORT tag with fixed writecount
    // 3 takes a pointer to three shorts.
    return fip->field_passcount || fip->field_writecount == TIFF_VARIABLE ||
           fip->field_writecount == TIFF_VARIABLE2 || fip->field_writecount == TIFF_SPP ||
           count > 1;
}

// Custom values passed as separate arguments, one per value, stored at dst.
// The whole run is read here: a va_list handed to another function may not
// be used again by the caller.
void StoreScalars(TIFFDataType type, uint8_t* dst, uint32_t count, va_list ap) {
    for (uint32_t i = 0; i < count; i++) {
        switch (type) {
        case TIFF_BYTE:
        case TIFF_SBYTE:
        // Integer types narrower than int arrive promoted to int by the variadic call and are cut
        // back to their stored width.
        case TIFF_UNDEFINED: dst[i] = static_cast<uint8_t>(va_arg(ap, int)); break;
        case TIFF_SHORT:
        case TIFF_SSHORT: {
            const uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
            std::memcpy(dst + 2 * static_cast<size_t>(i), &v, sizeof v);
            break;
        }
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_IFD: {
            const uint32_t v = va_arg(ap, uint32_t);
            std::memcpy(dst + 4 * static_cast<size_t>(i), &v, sizeof v);
            break;
        }
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        // Floating values always arrive promoted to double. Rationals are stored here as 4-byte
        // floats, the same as FLOAT.
        case TIFF_FLOAT: {
            const float v = ToFloat(va_arg(ap, double));
            std::memcpy(dst + 4 * static_cast<size_t>(i), &v, sizeof v);
            break;
        }
        case TIFF_DOUBLE: {
            const double v = va_arg(ap, double);
            std::memcpy(dst + 8 * static_cast<size_t>(i), &v, sizeof v);
            break;
        }
        case TIFF_LONG8:
        case TIFF_SLONG8:
        case TIFF_IFD8: {
            const uint64_t v = va_arg(ap, uint64_t);
            std::memcpy(dst + 8 * static_cast<size_t>(i), &v, sizeof v);
            break;
        }
        default: return;
        }
    }
}

// The custom values are kept in tag order, so a directory of thousands of
// them finds a tag by halving, and one filled in tag order (as a file is
// read) only appends.  The list's room is the count rounded up to a power of
// two: it grows by doubling without a field of its own.
int CustomSlot(const TIFFDirState* td, uint32_t tag) {
    // A lower-bound binary search over the sorted list; mid is computed as lo + (hi - lo) / 2 so
    // it cannot exceed hi.
    int lo = 0, hi = td->td_customvaluecount;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (td->td_customvalues[mid].cv_fip->field_tag < tag)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Returns the index of the tag when present, otherwise the index where it would be inserted.
    // With stored tags 270, 305 and 315, tag 300 gives 1 and tag 400 gives 3.
    return lo;
}

TIFFCustomValue* FindCustom(const TIFFDirState* td, uint32_t tag) {
    const int i = CustomSlot(td, tag);
    // Only an exact match at the lower bound counts. An index past the end, or a larger tag at
    // that index, means no value is held.
    return i < td->td_customvaluecount && td->td_customvalues[i].cv_fip->field_tag == tag
               ? &td->td_customvalues[i]
               : nullptr;
}

uint64_t CustomRoom(int count) {
    // Counts 1, 2, 3, 4 and 5 give rooms 1, 2, 4, 4 and 8; count 0 gives 0, since the list is then
    // unallocated.
    uint64_t room = 1;
    while (room < static_cast<uint64_t>(count)) room <<= 1;
    return count == 0 ? 0 : room;
}

// Tags without a field of their own.  The new value is built completely
// before the list changes, so a refused set leaves the list as it was.
int SetCustom(TIFFHandle* tif, uint32_t tag, va_list ap) {
    static const char module[] = "_TIFFVSetField";
    TIFFDirState* td = &tif->tif_dir;
    const TIFFFieldDef* fip = _TIFFFindField(tif, tag, TIFF_NOTYPE);
    // Only tags whose definition is custom are stored here. An unknown tag, or a built-in tag that
    // reaches this point, is reported as unsupported by the codec.
    if (fip == nullptr || fip->field_bit != FIELD_CUSTOM) return NotSupported(tif, tag, module);

    const int slot = CustomSlot(td, tag);
    const bool held =
        slot < td->td_customvaluecount && td->td_customvalues[slot].cv_fip->field_tag == tag;
    // The list grows only when the next count crosses a power of two. At count 4, room(5) = 8 > 4,
    // so it is reallocated to 8 entries; at count 5, room(6) = 8 = room(5), so there is no
    // reallocation.
    if (!held && CustomRoom(td->td_customvaluecount + 1) > CustomRoom(td->td_customvaluecount)) {
        // Room for a new entry; it is counted only once its value is stored.
        const uint64_t room = CustomRoom(td->td_customvaluecount + 1);
        auto* grown = static_cast<TIFFCustomValue*>(
            _TIFFRealloc(td->td_customvalues, static_cast<tmsize_t>(room) *
                                                  static_cast<tmsize_t>(sizeof(TIFFCustomValue))));
        // When reallocation fails, the old list pointer stays valid and the count is unchanged.
        if (grown == nullptr) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "%s: Failed to allocate space for list of custom values",
                                  tif->tif_name);
            return 0;
        }
        td->td_customvalues = grown;
    }

    // A zero size means the type has no storage width; it is refused before any value argument is
    // read.
    const int size = _TIFFDataSize(fip->field_type);
    if (size == 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Bad field type %d for \"%s\"",
                              tif->tif_name, static_cast<int>(fip->field_type), fip->field_name);
        return 0;
    }

    void* value = nullptr;
    uint32_t count;
    // ASCII values take either a passed count plus a pointer, or just a NUL-terminated string
    // whose length is measured here.
    if (fip->field_type == TIFF_ASCII) {
        const char* s;
        if (fip->field_passcount) {
            count = va_arg(ap, uint32_t);
            s = va_arg(ap, const char*);
        } else {
            s = va_arg(ap, const char*);
            // Without a passed count, the length includes the terminating NUL, so "abc" stores 4
            // bytes.
            count = s != nullptr ? static_cast<uint32_t>(std::strlen(s)) + 1 : 0;
        }
        // A null string is refused unless a count of 0 was passed with it; that case stores an
        // empty value with a null pointer.
        if (s == nullptr && (count > 0 || !fip->field_passcount)) return NullArgument(tif, tag);
        if (count > 0) {
            value =
                _TIFFCheckMalloc(tif, static_cast<tmsize_t>(count), 1, "custom tag binary object");
            if (value == nullptr) return 0;
            if (count > static_cast<uint32_t>(INT_MAX)) { // cv_count is an int
                _TIFFFree(value);
                return OutOfMemory(tif, tag);
            }
            std::memcpy(value, s, count);
        }
    } else {
        int64_t n;
        // The value count comes from the arguments when passed. A variable writecount means a
        // single value here, a per-sample one means SamplesPerPixel, and anything else is the
        // fixed writecount.
        if (fip->field_passcount)
            n = va_arg(ap, uint32_t);
        else if (fip->field_writecount == TIFF_VARIABLE || fip->field_writecount == TIFF_VARIABLE2)
            n = 1;
        else if (fip->field_writecount == TIFF_SPP)
            n = td->td_samplesperpixel;
        else
            n = fip->field_writecount;
        // Zero or negative counts are refused before any allocation, with the definition's
        // settings in the message.
        if (n <= 0) {
            TIFFReportClientError(
                tif->tif_clientdata, module,
                "%s: Null count for \"%s\" (type %d, writecount %d, passcount %d)", tif->tif_name,
                fip->field_name, static_cast<int>(fip->field_type), fip->field_writecount,
                fip->field_passcount);
            return 0;
        }
        count = static_cast<uint32_t>(n);
        value =
            _TIFFCheckMalloc(tif, static_cast<tmsize_t>(count), size, "custom tag binary object");
        if (value == nullptr) return 0;
        if (n > INT_MAX) { // cv_count is an int
            _TIFFFree(value);
            return OutOfMemory(tif, tag);
        }
        // Decides between copying from one caller array and reading each value as its own
        // argument; the argument form must match what PassesPointer expects.
        if (PassesPointer(fip, static_cast<int>(count))) {
            const void* src = va_arg(ap, const void*);
            if (src == nullptr) {
                _TIFFFree(value);
                return NullArgument(tif, tag);
            }
            // Copies count times the type's size bytes, so the stored value never shares memory
            // with the caller's array.
            std::memcpy(value, src, static_cast<size_t>(count) * static_cast<size_t>(size));
        } else {
            StoreScalars(fip->field_type, static_cast<uint8_t*>(value), count, ap);
        }
    }

    // Up to here nothing in the list has changed, so every earlier refusal leaves the directory as
    // it was; the grown allocation just holds an unused slot.
    TIFFCustomValue* cv = &td->td_customvalues[slot];
    if (!held) {
        // Entries from slot to the end move up one place to keep tag order. The room for this
        // extra entry was secured above.
        std::memmove(cv + 1, cv,
                     sizeof(TIFFCustomValue) * static_cast<size_t>(td->td_customvaluecount - slot));
        td->td_customvaluecount++;
        cv->cv_fip = fip;
    } else {
        // Replacing a held value frees only the old data; the entry keeps its definition and its
        // place in the list.
        _TIFFFree(cv->cv_value);
    }
    cv->cv_count = static_cast<int>(count);
    cv->cv_value = value;
    return 1;
}

// Writes stored custom values through the next pointer arguments, one each,
// in their stored widths.
void FetchScalars(TIFFDataType type, const uint8_t* src, int count, va_list ap) {
    // Destination pointers are chosen by storage width, not type, so a FLOAT value is copied as 4
    // raw bytes into the location the caller's pointer names.
    const int size = _TIFFDataSize(type);
    for (int i = 0; i < count; i++) {
        void* dst;
        switch (size) {
        case 1: dst = va_arg(ap, uint8_t*); break;
        case 2: dst = va_arg(ap, uint16_t*); break;
        case 4: dst = va_arg(ap, uint32_t*); break;
        case 8: dst = va_arg(ap, uint64_t*); break;
        default: return;
        }
        std::memcpy(dst, src + static_cast<size_t>(i) * size, static_cast<size_t>(size));
    }
}

int GetCustom(TIFFHandle* tif, uint32_t tag, va_list ap) {
    const TIFFDirState* td = &tif->tif_dir;
    const TIFFFieldDef* fip = _TIFFFindField(tif, tag, TIFF_NOTYPE);
    // The same definition check as the setter, so a tag is read through the custom list only if it
    // could have been stored there.
    if (fip == nullptr || fip->field_bit != FIELD_CUSTOM)
        return NotSupported(tif, tag, "_TIFFVGetField");
    const TIFFCustomValue* tv = FindCustom(td, tag);
    // A custom tag that was never set returns 0 without an error and writes nothing.
    if (tv == nullptr) return 0;
    // With a passed count, the count is written as 32 bits for TIFF_VARIABLE2 and 16 bits
    // otherwise. Then comes the stored pointer itself, which belongs to the directory and is not a
    // copy.
    if (fip->field_passcount) {
        if (fip->field_readcount == TIFF_VARIABLE2)
            *va_arg(ap, uint32_t*) = static_cast<uint32_t>(tv->cv_count);
        else
            *va_arg(ap, uint16_t*) = static_cast<uint16_t>(tv->cv_count);
        *va_arg(ap, void**) = tv->cv_value;
        return 1;
    }
    const bool pair = tag == TIFFTAG_PAGENUMBER || tag == TIFFTAG_HALFTONEHINTS ||
                      tag == TIFFTAG_YCBCRSUBSAMPLING || tag == TIFFTAG_DOTRANGE;
    const bool marker = fip->field_readcount == TIFF_VARIABLE ||
                        fip->field_readcount == TIFF_VARIABLE2 || fip->field_readcount == TIFF_SPP;
    // Strings, variable-count tags and multi-value tags hand back the stored pointer. The paired
    // tags instead fall through and return each of their values through its own pointer.
    if (!pair && (fip->field_type == TIFF_ASCII || marker || tv->cv_count > 1)) {
        *va_arg(ap, void**) = tv->cv_value;
        return 1;
    }
    // An empty stored value returns 0 rather than writing through any of the caller's pointers.
    if (tv->cv_count <= 0 || tv->cv_value == nullptr) return 0;
    FetchScalars(fip->field_type, static_cast<const uint8_t*>(tv->cv_value), tv->cv_count, ap);
    return 1;
}

// Reports a stored array that no longer fits the directory's current depth or sample count, and
// returns 0 so the caller sees a failed get.
int StaleTable(TIFFHandle* tif, uint32_t tag) {
    TIFFReportClientError(tif->tif_clientdata, "_TIFFVGetField",
                          "%s: \"%s\" was set for another BitsPerSample or SamplesPerPixel; "
                          "set it again",
                          tif->tif_name, NameOf(tif, tag));
    return 0;
}

} // namespace

extern "C" {

// ----------------------------------------------------------------------
// Array copies
// ----------------------------------------------------------------------

int _TIFFSetByteArray(void** vpp, const void* vp, uint32_t n) {
    // Same replace-after-copy order as SetArray, on untyped bytes: a failed copy leaves *vpp
    // unchanged, and a null source or n of 0 frees it and stores null.
    uint8_t* copy;
    if (!CopyOf(static_cast<const uint8_t*>(vp), n, &copy)) return 0;
    _TIFFFree(*vpp);
    *vpp = copy;
    return 1;
}

int _TIFFSetNString(char** cpp, const char* cp, uint32_t n) { return SetArray(cpp, cp, n); }

int _TIFFSetString(char** cpp, const char* cp) {
    // A null string frees the old one and stores null.
    if (cp == nullptr) return SetArray(cpp, cp, 0);
    // The length counts the NUL, so "ab" stores 3 bytes. A length that does not fit 32 bits is
    // refused and the old string is kept.
    const size_t len = std::strlen(cp) + 1;
    if (len > UINT32_MAX) return 0;
    return SetArray(cpp, cp, static_cast<uint32_t>(len));
}

int _TIFFSetShortArray(uint16_t** wpp, const uint16_t* wp, uint32_t n) {
    return SetArray(wpp, wp, n);
}

int _TIFFSetLongArray(uint32_t** lpp, const uint32_t* lp, uint32_t n) {
    return SetArray(lpp, lp, n);
}

int _TIFFSetLong8Array(uint64_t** lpp, const uint64_t* lp, uint32_t n) {
    return SetArray(lpp, lp, n);
}

int _TIFFSetFloatArray(float** fpp, const float* fp, uint32_t n) { return SetArray(fpp, fp, n); }

int _TIFFSetDoubleArray(double** dpp, const double* dp, uint32_t n) { return SetArray(dpp, dp, n); }

// Fills a fresh array with one value: n = 3 and value 5 give {5, 5, 5}. With n of 0 the old array
// is freed and the result is null.
int _TIFFSetDoubleArrayOneValue(double** dpp, double value, uint32_t n) {
    double* fresh = nullptr;
    if (n > 0) {
        const uint32_t bytes = n * static_cast<uint32_t>(sizeof(double));
        // The same 32-bit overflow check as CopyOf; on refusal the old array is untouched.
        if (bytes / sizeof(double) != n) return 0;
        fresh = static_cast<double*>(_TIFFAlloc(static_cast<tmsize_t>(bytes)));
        if (fresh == nullptr) return 0;
        for (uint32_t i = 0; i < n; i++) fresh[i] = value;
    }
    _TIFFFree(*dpp);
    *dpp = fresh;
    return 1;
}

// ----------------------------------------------------------------------
// Setting
// ----------------------------------------------------------------------

namespace {

// The tag as the built-in set and get methods dispatch on it, or 0 (no
// case) when its definition is a custom one: in an EXIF or GPS directory a
// standard tag's number can stand for an anonymous definition, whose values
// are custom values of its own type, never the directory's fixed fields.
uint32_t BuiltInTag(TIFFHandle* tif, uint32_t tag) {
    // For example, a number shared by a standard tag and an anonymous EXIF definition maps to 0.
    // No case matches 0, so the switch reaches its default branch and the custom list.
    const TIFFFieldDef* fip = _TIFFFindField(tif, tag, TIFF_NOTYPE);
    return fip != nullptr && fip->field_bit == FIELD_CUSTOM ? 0 : tag;
}

} // namespace

int _TIFFVSetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    TIFFDirState* td = &tif->tif_dir;
    switch (BuiltInTag(tif, tag)) {
    case TIFFTAG_SUBFILETYPE: td->td_subfiletype = va_arg(ap, uint32_t); break;
    case TIFFTAG_IMAGEWIDTH: td->td_imagewidth = va_arg(ap, uint32_t); break;
    case TIFFTAG_IMAGELENGTH: td->td_imagelength = va_arg(ap, uint32_t); break;
    case TIFFTAG_BITSPERSAMPLE:
        td->td_bitspersample = static_cast<uint16_t>(va_arg(ap, int));
        // Only on a byte-swapped file does the post-decode swap follow the new depth; otherwise
        // the hook stays as it is.
        if (_TIFFNeedsSwab(tif)) ChooseSwapHook(tif);
        break;
    case TIFFTAG_COMPRESSION:
        if (!SetCompression(tif, static_cast<uint16_t>(va_arg(ap, int)))) return 0;
        break;
    case TIFFTAG_PHOTOMETRIC: td->td_photometric = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFFTAG_THRESHHOLDING:
        td->td_threshholding = static_cast<uint16_t>(va_arg(ap, int));
        break;
    case TIFFTAG_FILLORDER: {
        const uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
        // Only the two defined fill orders are accepted; any other value is refused and the old
        // one kept.
        if (v != FILLORDER_LSB2MSB && v != FILLORDER_MSB2LSB) return BadValue(tif, tag, v);
        td->td_fillorder = v;
        break;
    }
    case TIFFTAG_ORIENTATION: {
        const uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
        // Orientation must be one of the eight values 1 through 8.
        if (v < 1 || v > 8) return BadValue(tif, tag, v);
        td->td_orientation = v;
        break;
    }
    case TIFFTAG_SAMPLESPERPIXEL: {
        const uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
        if (v == 0) return BadValue(tif, tag, v);
        td->td_samplesperpixel = v;
        break;
    }
    case TIFFTAG_ROWSPERSTRIP: {
        const uint32_t v = va_arg(ap, uint32_t);
        if (v == 0) return BadValue(tif, tag, v);
        td->td_rowsperstrip = v;
        // Until tile dimensions are set, a strip is described as a tile of the full image width
        // and RowsPerStrip rows. This uses the width set so far, so setting ImageWidth first
        // matters.
        if (!TIFFFieldSet(tif, FIELD_TILEDIMENSIONS)) {
            td->td_tilelength = v;
            td->td_tilewidth = td->td_imagewidth;
        }
        break;
    }
    case TIFFTAG_MINSAMPLEVALUE:
        td->td_minsamplevalue = static_cast<uint16_t>(va_arg(ap, int));
        break;
    case TIFFTAG_MAXSAMPLEVALUE:
        td->td_maxsamplevalue = static_cast<uint16_t>(va_arg(ap, int));
        break;
    case TIFFTAG_XRESOLUTION:
        td->td_xresolution = ToFloat(va_arg(ap, double));
        // The float is now the value, so any exact numerator/denominator pair kept for this tag is
        // dropped and no longer reaches the writer.
        _TIFFForgetExactRational(tif, tag);
        break;
    case TIFFTAG_YRESOLUTION:
        td->td_yresolution = ToFloat(va_arg(ap, double));
        _TIFFForgetExactRational(tif, tag);
        break;
    case TIFFTAG_PLANARCONFIG: {
        const uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
        if (v != PLANARCONFIG_CONTIG && v != PLANARCONFIG_SEPARATE) return BadValue(tif, tag, v);
        td->td_planarconfig = v;
        break;
    }
    case TIFFTAG_XPOSITION:
        td->td_xposition = ToFloat(va_arg(ap, double));
        _TIFFForgetExactRational(tif, tag);
        break;
    case TIFFTAG_YPOSITION:
        td->td_yposition = ToFloat(va_arg(ap, double));
        _TIFFForgetExactRational(tif, tag);
        break;
    case TIFFTAG_RESOLUTIONUNIT: {
        const uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
        // Any unit outside the range from RESUNIT_NONE to RESUNIT_CENTIMETER is refused.
        if (v < RESUNIT_NONE || v > RESUNIT_CENTIMETER) return BadValue(tif, tag, v);
        td->td_resolutionunit = v;
        break;
    }
    case TIFFTAG_PAGENUMBER:
        td->td_pagenumber[0] = static_cast<uint16_t>(va_arg(ap, int));
        td->td_pagenumber[1] = static_cast<uint16_t>(va_arg(ap, int));
        break;
    case TIFFTAG_HALFTONEHINTS:
        td->td_halftonehints[0] = static_cast<uint16_t>(va_arg(ap, int));
        td->td_halftonehints[1] = static_cast<uint16_t>(va_arg(ap, int));
        break;
    case TIFFTAG_TRANSFERFUNCTION:
        // Takes three tables when more than one colour channel remains after extra samples,
        // otherwise one. SamplesPerPixel, ExtraSamples and BitsPerSample must therefore be set
        // before this tag.
        if (!SetTables(tif, tag, ap, td->td_transferfunction, ColourChannels(td) > 1 ? 3 : 1,
                       &td->td_transferfunctioncount))
            return 0;
        // Whatever the defaulted get had built is gone now.
        td->td_deftransfer = nullptr;
        td->td_deftransferbits = 0;
        td->td_deftransfercount = 0;
        break;
    case TIFFTAG_COLORMAP:
        if (!SetTables(tif, tag, ap, td->td_colormap, 3, &td->td_colormapcount)) return 0;
        break;
    case TIFFTAG_TILEWIDTH:
    case TIFFTAG_TILELENGTH: {
        const uint32_t v = va_arg(ap, uint32_t);
        // Tile sizes must be multiples of 16. A writable handle refuses others; a read-only one
        // accepts them with a warning so nonstandard files can still be read.
        if (v % 16 != 0) {
            if (!_TIFFIsReadOnly(tif)) return BadValue(tif, tag, v);
            TIFFReportClientWarning(tif->tif_clientdata, tif->tif_name,
                                    tag == TIFFTAG_TILEWIDTH
                                        ? "Nonstandard tile width %d, convert file"
                                        : "Nonstandard tile length %d, convert file",
                                    static_cast<int>(v));
        }
        if (tag == TIFFTAG_TILEWIDTH)
            td->td_tilewidth = v;
        else
            td->td_tilelength = v;
        // Setting either tile dimension marks the handle tiled; TIFFDefaultDirectory clears this
        // flag again.
        tif->tif_flags |= TIFF_ISTILED;
        break;
    }
    case TIFFTAG_SUBIFD: {
        // A directory that is itself a SubIFD cannot declare SubIFDs of its own.
        if (tif->tif_flags & TIFF_INSUBIFD) {
            TIFFReportClientError(tif->tif_clientdata, "_TIFFVSetField",
                                  "%s: Sorry, cannot nest SubIFDs", tif->tif_name);
            return 0;
        }
        const uint16_t count = static_cast<uint16_t>(va_arg(ap, int));
        const uint64_t* offsets = va_arg(ap, const uint64_t*);
        // A count of 0 with a null pointer clears the list; a nonzero count needs an array of that
        // many 64-bit offsets.
        if (count != 0 && offsets == nullptr) return NullArgument(tif, tag);
        if (!SetArray(&td->td_subifd, offsets, count)) return OutOfMemory(tif, tag);
        td->td_nsubifd = count;
        break;
    }
    case TIFFTAG_INKNAMES:
        if (!SetInkNames(tif, ap)) return 0;
        break;
    case TIFFTAG_EXTRASAMPLES:
        if (!SetExtraSamples(tif, ap)) return 0;
        break;
    case TIFFTAG_SAMPLEFORMAT: {
        const uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
        if (v < SAMPLEFORMAT_UINT || v > SAMPLEFORMAT_COMPLEXIEEEFP) return BadValue(tif, tag, v);
        td->td_sampleformat = v;
        AdjustSwapHookForFormat(tif);
        break;
    }
    case TIFFTAG_SMINSAMPLEVALUE:
        if (!SetPerSampleDoubles(tif, tag, ap, &td->td_sminsamplevalue, &td->td_sminsamplecount))
            return 0;
        break;
    case TIFFTAG_SMAXSAMPLEVALUE:
        if (!SetPerSampleDoubles(tif, tag, ap, &td->td_smaxsamplevalue, &td->td_smaxsamplecount))
            return 0;
        break;
    case TIFFTAG_YCBCRSUBSAMPLING:
        td->td_ycbcrsubsampling[0] = static_cast<uint16_t>(va_arg(ap, int));
        td->td_ycbcrsubsampling[1] = static_cast<uint16_t>(va_arg(ap, int));
        break;
    case TIFFTAG_YCBCRPOSITIONING:
        td->td_ycbcrpositioning = static_cast<uint16_t>(va_arg(ap, int));
        break;
    case TIFFTAG_REFERENCEBLACKWHITE: {
        const float* v = va_arg(ap, const float*);
        if (v == nullptr) return NullArgument(tif, tag);
        if (!SetArray(&td->td_refblackwhite, v, 6)) return OutOfMemory(tif, tag);
        break;
    }
    case TIFFTAG_MATTEING: {
        // A true matte replaces the sample info with one associated-alpha entry. A false one sets
        // the count to 0 and leaves the old array allocated but unused.
        const bool matte = static_cast<uint16_t>(va_arg(ap, int)) != 0;
        if (matte) {
            const uint16_t assoc = EXTRASAMPLE_ASSOCALPHA;
            if (!SetArray(&td->td_sampleinfo, &assoc, 1)) return OutOfMemory(tif, tag);
        }
        td->td_extrasamples = matte ? 1 : 0;
        break;
    }
    case TIFFTAG_DATATYPE: {
        // DataType 0 to 3 maps by index to void, signed, unsigned and IEEE float formats; for
        // example, 2 stores SAMPLEFORMAT_UINT.
        static const uint16_t kFormat[4] = {SAMPLEFORMAT_VOID, SAMPLEFORMAT_INT, SAMPLEFORMAT_UINT,
                                            SAMPLEFORMAT_IEEEFP};
        const uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
        if (v > 3) return BadValue(tif, tag, v);
        td->td_sampleformat = kFormat[v];
        break;
    }
    case TIFFTAG_IMAGEDEPTH: td->td_imagedepth = va_arg(ap, uint32_t); break;
    case TIFFTAG_TILEDEPTH: {
        const uint32_t v = va_arg(ap, uint32_t);
        if (v == 0) return BadValue(tif, tag, v);
        td->td_tiledepth = v;
        break;
    }
    case TIFFTAG_PERSAMPLE:
        // Only the value 1 selects per-sample arrays; any other value selects single values. This
        // decides the argument form of SMinSampleValue and SMaxSampleValue in both set and get.
        if (static_cast<uint16_t>(va_arg(ap, int)) == 1)
            tif->tif_flags |= TIFF_PERSAMPLE;
        else
            tif->tif_flags &= ~TIFF_PERSAMPLE;
        break;
    default:
        if (!SetCustom(tif, tag, ap)) return 0;
        break;
    }
    // Reached only after a successful store. The tag's set bit is raised so TIFFVGetField will
    // return the value.
    const TIFFFieldDef* fip = TIFFFieldWithTag(tif, tag);
    if (fip != nullptr) TIFFSetFieldBit(tif, fip->field_bit);
    // Every successful set marks the directory as changed, even when the new value equals the old.
    tif->tif_flags |= TIFF_DIRTYDIR;
    return 1;
}

int TIFFVSetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFVSetField", 0);
    static const char module[] = "TIFFSetField";
    const TIFFFieldDef* fip = _TIFFFindField(tif, tag, TIFF_NOTYPE);
    // Unknown tags are refused here with an error, before any encoding work is settled.
    if (fip == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Unknown %stag %u", tif->tif_name,
                              PseudoPrefix(tag), static_cast<unsigned>(tag));
        return 0;
    }
    // Rows gathered for the encoding threads are encoded with the settings
    // they were written under, and the threads' copies of the settings go.
    if (tif->tif_encodepool != nullptr) (void)_TIFFSettleEncodes(tif, 1);
    // After writing has begun, only tags whose definitions allow changes may be set. ImageLength
    // is exempt, so the length can still change while rows are written.
    if (tag != TIFFTAG_IMAGELENGTH && (tif->tif_flags & TIFF_BEENWRITING) &&
        !fip->field_oktochange) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Cannot modify tag \"%s\" while writing", tif->tif_name,
                              fip->field_name);
        return 0;
    }
    // A handle whose directory was never set up has no methods yet.
    const TIFFVSetMethod vset =
        tif->tif_tagmethods.vsetfield != nullptr ? tif->tif_tagmethods.vsetfield : _TIFFVSetField;
    return (*vset)(tif, tag, ap);
}

int TIFFSetField(TIFFHandle* tif, uint32_t tag, ...) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFSetField", 0);
    // The variadic entry only packages the arguments. All checks happen in TIFFVSetField, and
    // va_end runs on every return path.
    va_list ap;
    va_start(ap, tag);
    const int status = TIFFVSetField(tif, tag, ap);
    va_end(ap);
    return status;
}

// ----------------------------------------------------------------------
// Getting
// ----------------------------------------------------------------------

int _TIFFVGetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    TIFFDirState* td = &tif->tif_dir;
    switch (BuiltInTag(tif, tag)) {
    // Each built-in get writes through the caller's pointer of the tag's stored width. A pointer
    // of the wrong width writes the wrong number of bytes.
    case TIFFTAG_SUBFILETYPE: *va_arg(ap, uint32_t*) = td->td_subfiletype; return 1;
    case TIFFTAG_IMAGEWIDTH: *va_arg(ap, uint32_t*) = td->td_imagewidth; return 1;
    case TIFFTAG_IMAGELENGTH: *va_arg(ap, uint32_t*) = td->td_imagelength; return 1;
    case TIFFTAG_BITSPERSAMPLE: *va_arg(ap, uint16_t*) = td->td_bitspersample; return 1;
    case TIFFTAG_COMPRESSION: *va_arg(ap, uint16_t*) = td->td_compression; return 1;
    case TIFFTAG_PHOTOMETRIC: *va_arg(ap, uint16_t*) = td->td_photometric; return 1;
    case TIFFTAG_THRESHHOLDING: *va_arg(ap, uint16_t*) = td->td_threshholding; return 1;
    case TIFFTAG_FILLORDER: *va_arg(ap, uint16_t*) = td->td_fillorder; return 1;
    case TIFFTAG_ORIENTATION: *va_arg(ap, uint16_t*) = td->td_orientation; return 1;
    case TIFFTAG_SAMPLESPERPIXEL: *va_arg(ap, uint16_t*) = td->td_samplesperpixel; return 1;
    case TIFFTAG_ROWSPERSTRIP: *va_arg(ap, uint32_t*) = td->td_rowsperstrip; return 1;
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_TILEOFFSETS:
        // The caller may read td_nstrips entries: arrays that grow with the
        // strips written are filled out first.
        if (!_TIFFReserveStrips(tif, td->td_nstrips, "TIFFGetField")) return 0;
        *va_arg(ap, uint64_t**) = td->td_stripoffset;
        return 1;
    case TIFFTAG_STRIPBYTECOUNTS:
    case TIFFTAG_TILEBYTECOUNTS:
        if (!_TIFFReserveStrips(tif, td->td_nstrips, "TIFFGetField")) return 0;
        *va_arg(ap, uint64_t**) = td->td_stripbytecount;
        return 1;
    case TIFFTAG_MINSAMPLEVALUE: *va_arg(ap, uint16_t*) = td->td_minsamplevalue; return 1;
    case TIFFTAG_MAXSAMPLEVALUE: *va_arg(ap, uint16_t*) = td->td_maxsamplevalue; return 1;
    case TIFFTAG_XRESOLUTION: *va_arg(ap, float*) = td->td_xresolution; return 1;
    case TIFFTAG_YRESOLUTION: *va_arg(ap, float*) = td->td_yresolution; return 1;
    case TIFFTAG_XPOSITION: *va_arg(ap, float*) = td->td_xposition; return 1;
    case TIFFTAG_YPOSITION: *va_arg(ap, float*) = td->td_yposition; return 1;
    case TIFFTAG_PLANARCONFIG: *va_arg(ap, uint16_t*) = td->td_planarconfig; return 1;
    case TIFFTAG_RESOLUTIONUNIT: *va_arg(ap, uint16_t*) = td->td_resolutionunit; return 1;
    case TIFFTAG_PAGENUMBER:
        *va_arg(ap, uint16_t*) = td->td_pagenumber[0];
        *va_arg(ap, uint16_t*) = td->td_pagenumber[1];
        return 1;
    case TIFFTAG_TRANSFERFUNCTION: {
        // Hand out only tables that hold 2^BitsPerSample entries each, as
        // many as the current channel count asks for.
        const bool three = ColourChannels(td) > 1;
        const uint32_t need = TableEntries(td);
        // For example, tables set at 8 bits hold 256 entries. After BitsPerSample becomes 16, need
        // is 65536, so the get refuses rather than hand out short tables.
        if (td->td_transferfunction[0] == nullptr || need == 0 ||
            td->td_transferfunctioncount < need ||
            (three &&
             (td->td_transferfunction[1] == nullptr || td->td_transferfunction[2] == nullptr)))
            return StaleTable(tif, tag);
        *va_arg(ap, uint16_t**) = td->td_transferfunction[0];
        if (three) {
            *va_arg(ap, uint16_t**) = td->td_transferfunction[1];
            *va_arg(ap, uint16_t**) = td->td_transferfunction[2];
        }
        return 1;
    }
    case TIFFTAG_COLORMAP: {
        const uint32_t need = TableEntries(td);
        if (td->td_colormap[0] == nullptr || need == 0 || td->td_colormapcount < need)
            return StaleTable(tif, tag);
        *va_arg(ap, uint16_t**) = td->td_colormap[0];
        *va_arg(ap, uint16_t**) = td->td_colormap[1];
        *va_arg(ap, uint16_t**) = td->td_colormap[2];
        return 1;
    }
    case TIFFTAG_HALFTONEHINTS:
        *va_arg(ap, uint16_t*) = td->td_halftonehints[0];
        *va_arg(ap, uint16_t*) = td->td_halftonehints[1];
        return 1;
    case TIFFTAG_TILEWIDTH: *va_arg(ap, uint32_t*) = td->td_tilewidth; return 1;
    case TIFFTAG_TILELENGTH: *va_arg(ap, uint32_t*) = td->td_tilelength; return 1;
    case TIFFTAG_SUBIFD:
        *va_arg(ap, uint16_t*) = td->td_nsubifd;
        *va_arg(ap, uint64_t**) = td->td_subifd;
        return 1;
    case TIFFTAG_INKNAMES: *va_arg(ap, char**) = td->td_inknames; return 1;
    case TIFFTAG_EXTRASAMPLES:
        *va_arg(ap, uint16_t*) = td->td_extrasamples;
        *va_arg(ap, uint16_t**) = td->td_sampleinfo;
        return 1;
    case TIFFTAG_SAMPLEFORMAT: *va_arg(ap, uint16_t*) = td->td_sampleformat; return 1;
    case TIFFTAG_SMINSAMPLEVALUE:
    case TIFFTAG_SMAXSAMPLEVALUE: {
        const bool isMin = tag == TIFFTAG_SMINSAMPLEVALUE;
        double* values = isMin ? td->td_sminsamplevalue : td->td_smaxsamplevalue;
        const uint16_t stored = isMin ? td->td_sminsamplecount : td->td_smaxsamplecount;
        if (tif->tif_flags & TIFF_PERSAMPLE) {
            // In per-sample mode the stored array must cover every current sample, or it is
            // reported as stale.
            if (values == nullptr || stored < td->td_samplesperpixel) return StaleTable(tif, tag);
            *va_arg(ap, double**) = values;
            return 1;
        }
        // The extreme over the samples that are both current and stored.
        const uint16_t n = stored < td->td_samplesperpixel ? stored : td->td_samplesperpixel;
        if (values == nullptr || n == 0) return StaleTable(tif, tag);
        // For example, stored {3, 1, 2} with 3 samples gives 1 for the minimum and 3 for the
        // maximum.
        double v = values[0];
        for (uint16_t i = 1; i < n; i++)
            if (isMin ? values[i] < v : values[i] > v) v = values[i];
        *va_arg(ap, double*) = v;
        return 1;
    }
    case TIFFTAG_YCBCRSUBSAMPLING:
        *va_arg(ap, uint16_t*) = td->td_ycbcrsubsampling[0];
        *va_arg(ap, uint16_t*) = td->td_ycbcrsubsampling[1];
        return 1;
    case TIFFTAG_YCBCRPOSITIONING: *va_arg(ap, uint16_t*) = td->td_ycbcrpositioning; return 1;
    case TIFFTAG_REFERENCEBLACKWHITE: *va_arg(ap, float**) = td->td_refblackwhite; return 1;
    case TIFFTAG_MATTEING:
        *va_arg(ap, uint16_t*) = (td->td_extrasamples == 1 && td->td_sampleinfo != nullptr &&
                                  td->td_sampleinfo[0] == EXTRASAMPLE_ASSOCALPHA)
                                     ? 1
                                     : 0;
        return 1;
    case TIFFTAG_DATATYPE:
        // The reverse of the DataType mapping in the setter: unsigned gives 2, signed 1, float 3
        // and void 0.
        switch (td->td_sampleformat) {
        case SAMPLEFORMAT_UINT: *va_arg(ap, uint16_t*) = 2; break;
        case SAMPLEFORMAT_INT: *va_arg(ap, uint16_t*) = 1; break;
        case SAMPLEFORMAT_IEEEFP: *va_arg(ap, uint16_t*) = 3; break;
        case SAMPLEFORMAT_VOID: *va_arg(ap, uint16_t*) = 0; break;
        default: break;
        }
        return 1;
    case TIFFTAG_IMAGEDEPTH: *va_arg(ap, uint32_t*) = td->td_imagedepth; return 1;
    case TIFFTAG_TILEDEPTH: *va_arg(ap, uint32_t*) = td->td_tiledepth; return 1;
    // Custom definitions, and built-in tags without a case here, are looked up in the custom list.
    default: return GetCustom(tif, tag, ap);
    }
}

int TIFFVGetField(TIFFHandle* tif, uint32_t tag, va_list ap) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFVGetField", 0);
    const TIFFFieldDef* fip = _TIFFFindField(tif, tag, TIFF_NOTYPE);
    // A tag with no definition returns 0 without reporting, unlike the setter.
    if (fip == nullptr) return 0;
    // Pseudo-tags have no directory bit and always reach the get method. Real tags reach it only
    // when their bit is set; otherwise the result is 0 and the caller's pointers are not written.
    if (tag > kMaxTag16 || TIFFFieldSet(tif, fip->field_bit)) {
        const TIFFVGetMethod vget = tif->tif_tagmethods.vgetfield != nullptr
                                        ? tif->tif_tagmethods.vgetfield
                                        : _TIFFVGetField;
        return (*vget)(tif, tag, ap);
    }
    return 0;
}

int TIFFGetField(TIFFHandle* tif, uint32_t tag, ...) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetField", 0);
    va_list ap;
    va_start(ap, tag);
    const int status = TIFFVGetField(tif, tag, ap);
    va_end(ap);
    return status;
}

int TIFFUnsetField(TIFFHandle* tif, uint32_t tag) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFUnsetField", 0);
    const TIFFFieldDef* fip = TIFFFieldWithTag(tif, tag);
    if (fip == nullptr) return 0;
    TIFFDirState* td = &tif->tif_dir;
    // For built-in tags only the set bit is cleared. The stored arrays and values stay until the
    // directory is freed or set again.
    if (fip->field_bit != FIELD_CUSTOM) {
        TIFFClrFieldBit(tif, fip->field_bit);
        // The bit covers both tags of the pair: both exact values go with it.
        if (fip->field_bit == FIELD_RESOLUTION) {
            _TIFFForgetExactRational(tif, TIFFTAG_XRESOLUTION);
            _TIFFForgetExactRational(tif, TIFFTAG_YRESOLUTION);
        } else if (fip->field_bit == FIELD_POSITION) {
            _TIFFForgetExactRational(tif, TIFFTAG_XPOSITION);
            _TIFFForgetExactRational(tif, TIFFTAG_YPOSITION);
        }
        // Unset means contiguous: the geometry a caller computes from now on
        // must be the one the data is written with.
        if (fip->field_bit == FIELD_PLANARCONFIG) td->td_planarconfig = PLANARCONFIG_CONTIG;
    } else {
        // Removing an entry keeps tag order by closing the gap. The allocation is not shrunk: a
        // list of 8 rooms down to 4 entries reallocates to the same 8 when the fifth is added
        // back.
        if (TIFFCustomValue* cv = FindCustom(td, tag)) {
            _TIFFFree(cv->cv_value);
            const TIFFCustomValue* end = td->td_customvalues + td->td_customvaluecount;
            std::memmove(cv, cv + 1, sizeof(TIFFCustomValue) * static_cast<size_t>(end - cv - 1));
            td->td_customvaluecount--;
        }
    }
    // Unsetting a tag that held nothing still marks the directory dirty and returns 1.
    tif->tif_flags |= TIFF_DIRTYDIR;
    return 1;
}

// ----------------------------------------------------------------------
// Exact rationals
// ----------------------------------------------------------------------

int _TIFFExactRationalSlot(uint32_t tag) {
    // Each of the four tags with an exact pair owns one bit and one slot; every other tag has
    // none.
    switch (tag) {
    case TIFFTAG_XRESOLUTION: return 0;
    case TIFFTAG_YRESOLUTION: return 1;
    case TIFFTAG_XPOSITION: return 2;
    case TIFFTAG_YPOSITION: return 3;
    default: return -1;
    }
}

void _TIFFForgetExactRational(TIFFHandle* tif, uint32_t tag) {
    const int slot = _TIFFExactRationalSlot(tag);
    // Clears just this tag's bit. The stored pair stays in memory but is no longer read.
    if (slot >= 0) tif->tif_dir.td_exactrationalset &= static_cast<uint8_t>(~(1u << slot));
}

void _TIFFRememberExactRational(TIFFHandle* tif, uint32_t tag, uint32_t num, uint32_t den) {
    const int slot = _TIFFExactRationalSlot(tag);
    // A zero denominator is never recorded, so any pair marked as set can be divided.
    if (slot < 0 || den == 0) return;
    TIFFDirState* td = &tif->tif_dir;
    td->td_exactrational[slot][0] = num;
    td->td_exactrational[slot][1] = den;
    td->td_exactrationalset |= static_cast<uint8_t>(1u << slot);
}

} // extern "C"

namespace {

// The field definition of a tag that keeps an exact pair in this directory,
// or null (with an error) for any other tag, including one of these tags
// that a custom directory defines in its own way.
const TIFFFieldDef* ExactRationalField(TIFFHandle* tif, uint32_t tag, const char* module) {
    // The tag must be one of the four and still resolve to a definition whose bit is Resolution or
    // Position. This rejects custom directories that reuse those numbers for other fields.
    const TIFFFieldDef* fip =
        _TIFFExactRationalSlot(tag) >= 0 ? _TIFFFindField(tif, tag, TIFF_NOTYPE) : nullptr;
    if (fip != nullptr && (fip->field_bit == FIELD_RESOLUTION || fip->field_bit == FIELD_POSITION))
        return fip;
    TIFFReportClientError(tif->tif_clientdata, module,
                          "%s: Tag %u (\"%s\") has no exact rational value; only XResolution, "
                          "YResolution, XPosition and YPosition have one",
                          tif->tif_name, static_cast<unsigned>(tag), NameOf(tif, tag));
    return nullptr;
}

// Callers pass only the four tags accepted by ExactRationalField, so the last branch stands for
// YPosition.
float FloatOf(const TIFFDirState* td, uint32_t tag) {
    switch (tag) {
    case TIFFTAG_XRESOLUTION: return td->td_xresolution;
    case TIFFTAG_YRESOLUTION: return td->td_yresolution;
    case TIFFTAG_XPOSITION: return td->td_xposition;
    default: return td->td_yposition;
    }
}

} // namespace

extern "C" {

int TIFFSetFieldRational(TIFFHandle* tif, uint32_t tag, uint32_t numerator, uint32_t denominator) {
    static const char module[] = "TIFFSetFieldRational";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    const TIFFFieldDef* fip = ExactRationalField(tif, tag, module);
    if (fip == nullptr) return 0;
    // A zero denominator is refused before anything changes. Otherwise 1/3, for example, stores
    // the float nearest 0.3333 and keeps 1/3 as the exact pair.
    if (denominator == 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Zero denominator for \"%s\" (%u/0)",
                              tif->tif_name, fip->field_name, static_cast<unsigned>(numerator));
        return 0;
    }
    // Everything but the writer goes on seeing the value as TIFFSetField
    // stores it; the pair only decides what goes in the file.
    if (!TIFFSetField(tif, tag, static_cast<double>(numerator) / denominator)) return 0;
    // Recorded only after TIFFSetField succeeds, because that set itself forgets the pair; in the
    // other order the pair would be lost at once.
    _TIFFRememberExactRational(tif, tag, numerator, denominator);
    return 1;
}

int TIFFGetFieldRational(TIFFHandle* tif, uint32_t tag, uint32_t* numerator,
                         uint32_t* denominator) {
    static const char module[] = "TIFFGetFieldRational";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    TIFF_REFUSE_NULL_BUFFER(numerator == nullptr || denominator == nullptr, module, 0);
    const TIFFFieldDef* fip = ExactRationalField(tif, tag, module);
    if (fip == nullptr) return 0;
    // An unset tag returns 0 without an error, as TIFFGetField does.
    if (!TIFFFieldSet(tif, fip->field_bit)) return 0;
    const TIFFDirState* td = &tif->tif_dir;
    const int slot = _TIFFExactRationalSlot(tag);
    // A remembered pair is returned as stored, so 1/3 comes back as 1/3 rather than as the float's
    // approximation.
    if (td->td_exactrationalset & (1u << slot)) {
        *numerator = td->td_exactrational[slot][0];
        *denominator = td->td_exactrational[slot][1];
        return 1;
    }
    // No pair: the one the directory writer makes of the value, which
    // refuses what a RATIONAL cannot hold.
    const double v = FloatOf(td, tag);
    if (std::isnan(v) || v < 0.0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Value %g of \"%s\" has no RATIONAL form", tif->tif_name, v,
                              fip->field_name);
        return 0;
    }
    _TIFFDoubleToRational(v, numerator, denominator);
    return 1;
}

// ----------------------------------------------------------------------
// Directory lifecycle
// ----------------------------------------------------------------------

void TIFFFreeDirectory(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFFreeDirectory", );
    // Pending encoder work is dropped before anything it might read is released.
    _TIFFDiscardEncodes(tif);
    // Gathered strip bytes reach the file while their entries still exist.
    (void)_TIFFWriteGathered(tif);
    TIFFDirState* td = &tif->tif_dir;
    // Clearing every set bit makes all fields read as unset, even those whose values are plain
    // fields left in place.
    for (auto& word : td->td_fieldsset) word = 0;
    // Frees and nulls each pointer, so a second call, or TIFFDefaultDirectory after a free, finds
    // nothing to release twice.
    auto release = [](auto*& p) {
        _TIFFFree(p);
        p = nullptr;
    };
    release(td->td_sminsamplevalue);
    release(td->td_smaxsamplevalue);
    for (auto& table : td->td_colormap) release(table);
    release(td->td_sampleinfo);
    release(td->td_subifd);
    release(td->td_inknames);
    release(td->td_refblackwhite);
    for (auto& table : td->td_transferfunction) release(table);
    release(td->td_stripoffset);
    release(td->td_stripbytecount);
    // Each custom entry owns its value buffer, which must be freed before the list that points to
    // it.
    for (int i = 0; i < td->td_customvaluecount; i++) _TIFFFree(td->td_customvalues[i].cv_value);
    release(td->td_customvalues);
    td->td_customvaluecount = 0;
    // These describe arrays that no longer exist.
    td->td_colormapcount = 0;
    td->td_transferfunctioncount = 0;
    td->td_sminsamplecount = 0;
    td->td_smaxsamplecount = 0;
    td->td_deftransfer = nullptr;
    td->td_deftransferbits = 0;
    td->td_deftransfercount = 0;
}

TIFFTagExtender TIFFSetTagExtender(TIFFTagExtender extender) {
    // The swap is atomic and returns the previous extender, so a caller can chain to it from its
    // own.
    const TIFFTagExtender previous = g_extender.exchange(extender);
    return previous;
}

int TIFFDefaultDirectory(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFDefaultDirectory", 0);
    // Whatever the directory still owns is released first, so a reset never
    // leaks the arrays of a directory that was not freed by its user.
    TIFFFreeDirectory(tif);
    // The field registry starts again from the main tag set for the new directory, before the
    // extender adds to it.
    _TIFFSetupFields(tif, &TIFFMainTagSet);

    TIFFDirState* td = &tif->tif_dir;
    // The whole state is zeroed after the free, clearing the now-dangling pointers along with
    // counts, set bits and exact-rational bits. Every field not given a value below starts at
    // zero.
    _TIFFFillBytes(td, 0, static_cast<tmsize_t>(sizeof(*td)));
    td->td_fillorder = FILLORDER_MSB2LSB;
    td->td_bitspersample = 1;
    td->td_threshholding = 1;
    td->td_orientation = ORIENTATION_TOPLEFT;
    td->td_samplesperpixel = 1;
    // Starts at the largest 32-bit count, until a file or caller sets RowsPerStrip.
    td->td_rowsperstrip = UINT32_MAX;
    td->td_tilewidth = 0;
    td->td_tilelength = 0;
    td->td_tiledepth = 1;
    td->td_stripbytecountsorted = 1;
    td->td_planarconfig = PLANARCONFIG_CONTIG; // the format's default
    td->td_resolutionunit = RESUNIT_INCH;
    td->td_sampleformat = SAMPLEFORMAT_UINT;
    td->td_imagedepth = 1;
    td->td_ycbcrsubsampling[0] = 2;
    td->td_ycbcrsubsampling[1] = 2;
    td->td_ycbcrpositioning = 1;

    // No swap until BitsPerSample is set. The base set and get methods are installed before the
    // extender runs, so it can wrap or replace them.
    tif->tif_postdecode = _TIFFNoPostDecode;
    tif->tif_lastfield = nullptr;
    tif->tif_tagmethods.vsetfield = _TIFFVSetField;
    tif->tif_tagmethods.vgetfield = _TIFFVGetField;
    tif->tif_tagmethods.printdir = nullptr;

    // The extender is read once, so a concurrent TIFFSetTagExtender affects only later resets.
    if (const TIFFTagExtender extender = g_extender.load(); extender != nullptr) (*extender)(tif);

    // Compression is set through the normal set path, so the none codec is installed and its bit
    // raised. Because the earlier free cleared the bit, no old codec cleanup runs here.
    const int ok = TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // Defaults are not changes to write, and a fresh directory is not tiled until tile sizes are
    // set.
    tif->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_ISTILED);
    return ok ? 1 : 0;
}

int TIFFCreateDirectory(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFCreateDirectory", 0);
    // After resetting the contents, the file position fields are cleared so the directory counts
    // as new. A row and strip of UINT32_MAX mean no current position.
    TIFFDefaultDirectory(tif);
    tif->tif_diroffset = 0;
    tif->tif_nextdiroffset = 0;
    tif->tif_curoffset = 0;
    tif->tif_row = UINT32_MAX;
    tif->tif_curstrip = UINT32_MAX;
    return 0;
}

} // extern "C"

// ---------------------------------------------------------------- inspection

namespace {

// Of the tags that share a field-set bit, the one that names the value the
// directory holds: the others are older spellings of the same thing.
bool NamesItsBit(const TIFFHandle* tif, uint32_t tag) {
    // OSubfileType, Matteing and DataType share bits with the tags that supersede them and are
    // never listed. Strip and tile arrays share bits, so the tile dimensions decide which pair is
    // named.
    switch (tag) {
    case TIFFTAG_OSUBFILETYPE:
    case TIFFTAG_MATTEING:
    case TIFFTAG_DATATYPE: return false;
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_STRIPBYTECOUNTS: return !TIFFFieldSet(tif, FIELD_TILEDIMENSIONS);
    case TIFFTAG_TILEOFFSETS:
    case TIFFTAG_TILEBYTECOUNTS: return TIFFFieldSet(tif, FIELD_TILEDIMENSIONS);
    default: return true;
    }
}

bool HoldsCustomValue(const TIFFDirState* td, uint32_t tag) {
    return FindCustom(td, tag) != nullptr;
}

} // namespace

extern "C" {

uint32_t TIFFGetTagList(TIFFHandle* tif, uint32_t* tags, uint32_t max) {
    static const char module[] = "TIFFGetTagList";
    if (tif == nullptr) {
        TIFFReportError(module, "Null handle");
        return 0;
    }
    // A null buffer is allowed with max 0, which just returns the number of tags to size a buffer.
    if (tags == nullptr && max > 0) {
        TIFFReportError(module, "Null buffer");
        return 0;
    }
    // The registry is sorted by tag, so the list comes out ascending; a tag
    // registered with several types is listed once.
    uint32_t n = 0;
    uint32_t last = 0;
    bool any = false;
    for (uint32_t i = 0; i < tif->tif_nfields; i++) {
        const TIFFFieldDef* fip = tif->tif_fields[i];
        const uint32_t tag = fip->field_tag;
        // Pseudo-tags and ignored definitions are skipped. A repeated tag next to an already
        // listed one is skipped too, relying on the registry's sort order.
        if (tag > kMaxTag16 || fip->field_bit == FIELD_IGNORE || (any && tag == last)) continue;
        const bool held = fip->field_bit == FIELD_CUSTOM
                              ? HoldsCustomValue(&tif->tif_dir, tag)
                              : TIFFFieldSet(tif, fip->field_bit) && NamesItsBit(tif, tag);
        if (!held) continue;
        // The total keeps counting past max, so 12 held tags with max 5 fill 5 entries and return
        // 12.
        if (n < max) tags[n] = tag;
        n++;
        last = tag;
        any = true;
    }
    return n;
}

int TIFFGetCustomField(TIFFHandle* tif, uint32_t tag, TIFFDataType* type, uint32_t* count,
                       const void** values) {
    static const char module[] = "TIFFGetCustomField";
    if (tif == nullptr) {
        TIFFReportError(module, "Null handle");
        return 0;
    }
    if (type == nullptr || count == nullptr || values == nullptr) {
        TIFFReportError(module, "Null buffer");
        return 0;
    }
    // Returns the stored type, count and data pointer without copying. The pointer stays owned by
    // the directory and is replaced by the next set, unset or free of that tag.
    const TIFFCustomValue* cv = FindCustom(&tif->tif_dir, tag);
    if (cv == nullptr) return 0;
    *type = cv->cv_fip->field_type;
    *count = cv->cv_count > 0 ? static_cast<uint32_t>(cv->cv_count) : 0;
    *values = cv->cv_value;
    return 1;
}

const char* TIFFGetCompressionName(uint16_t scheme) {
    const TIFFCodecEntry* c = _TIFFFindCODEC(scheme);
    // An unregistered scheme number yields null rather than a name.
    return c != nullptr ? c->name : nullptr;
}

} // extern "C"
