/*
 * Changing a directory that is already in the file: writing it anew at the
 * end of the file (the old copy stays, unreferenced), or rewriting a single
 * entry in place.
 */
#include "tif_internal.h"

#include <cerrno>
#include <cstring>

namespace {


// Size in the file of one value of a type this operation can write.
uint32_t FileWidth(TIFFDataType type) {
    // Returns the width of one value; 0 marks a type that TIFFResetField refuses.
    switch (type) {
    case TIFF_BYTE: case TIFF_ASCII: case TIFF_SBYTE: case TIFF_UNDEFINED: return 1;
    case TIFF_SHORT: case TIFF_SSHORT: return 2;
    case TIFF_LONG: case TIFF_SLONG: case TIFF_FLOAT: case TIFF_IFD: return 4;
    case TIFF_DOUBLE: case TIFF_LONG8: case TIFF_SLONG8: case TIFF_IFD8: return 8;
    default: return 0; // rationals are floats in memory and pairs in the file
    }
}

// Swaps each value in place into the file's byte order; width 1 needs no swap.
void SwabValues(uint8_t* buf, uint32_t width, uint64_t count) {
    const auto n = static_cast<tmsize_t>(count);
    if (width == 2) TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(buf), n);
    else if (width == 4) TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(buf), n);
    else if (width == 8) TIFFSwabArrayOfLong8(reinterpret_cast<uint64_t*>(buf), n);
}

} // namespace

extern "C" {

int TIFFRewriteDirectory(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFRewriteDirectory", 0);
    // A directory that was never written goes to the plain directory writer instead.
    if (tif->tif_diroffset == 0) return TIFFWriteDirectory(tif);
    // A read-only handle returns 1 without writing anything.
    if (_TIFFIsReadOnly(tif)) return 1;
    // Written anew at the end of the file; the link that led to the old copy
    // is pointed at the new one, so the chain keeps its order.
    return _TIFFWriteDirectorySec(tif, TIFFDirWriteKind::Rewrite, nullptr);
}

int TIFFResetField(TIFFHandle* tif, uint16_t tag, TIFFDataType in_datatype, int count,
                   void* data) {
    static const char module[] = "TIFFResetField";
    const bool big = _TIFFIsBigTIFF(tif);
    const bool swab = _TIFFNeedsSwab(tif);
    if (tif->tif_flags & TIFF_MAPPED) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Memory mapped files not currently supported for this operation.");
        return 0;
    }
    if (tif->tif_diroffset == 0) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Attempt to reset field on directory not already on disk.");
        return 0;
    }
    // A count of 0 with null data is accepted and writes an entry that holds no values.
    if (count < 0 || (count > 0 && data == nullptr)) {
        TIFFReportClientError(tif->tif_clientdata, module, "Invalid value for tag %u",
                              static_cast<unsigned>(tag));
        return 0;
    }
    // A classic file has no 8-byte integers, so LONG8, SLONG8 and IFD8 are narrowed to their
    // 4-byte types. In a BigTIFF the output type stays the input type.
    TIFFDataType out = in_datatype;
    if (!big) {
        if (in_datatype == TIFF_LONG8) out = TIFF_LONG;
        else if (in_datatype == TIFF_SLONG8) out = TIFF_SLONG;
        else if (in_datatype == TIFF_IFD8) out = TIFF_IFD;
    }
    const uint32_t inwidth = FileWidth(in_datatype);
    const uint32_t outwidth = FileWidth(out);
    // Only the input width is checked, since the output width is either the same or 4 after
    // narrowing.
    if (inwidth == 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "Can not rewrite tag %u of type %d",
                              static_cast<unsigned>(tag), static_cast<int>(in_datatype));
        return 0;
    }
    tif->tif_appendlimit = 0; // the file position moves

    // The directory's count, checked against the bytes the file holds,
    // before its entries are looked through.
    const uint64_t diroff = tif->tif_diroffset;
    TIFFDirFrame frame;
    const TIFFDirFrameStatus st = _TIFFReadDirFrame(tif, diroff, _TIFFChainFileSize(tif), &frame);
    // NOLINK is accepted because only the entries are needed, not the link to the next directory.
    if (st != TIFFDIRFRAME_OK && st != TIFFDIRFRAME_NOLINK) {
        _TIFFReportDirFrame(tif, module, st);
        return 0;
    }
    const uint64_t ndir = frame.count;
    const TIFFChainLayout* layout = _TIFFChainLayout(tif);
    const uint32_t entsize = layout->entry;
    // The entries start right after the directory's count field, whose size comes from the layout.
    const uint64_t first = diroff + layout->count;
    if (TIFFSeekFile(tif, first, SEEK_SET) != first) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Seek error accessing TIFF directory",
                              tif->tif_name);
        return 0;
    }
    uint8_t ent[TIFF_BIG_ENTRY_SIZE];
    uint64_t i = 0;
    // Entries are read in order. After the loop, ent holds the matching entry and i is its index.
    for (; i < ndir; i++) {
        if (TIFFReadProc(tif, ent, entsize) != static_cast<tmsize_t>(entsize)) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "%s: Can not read TIFF directory entry.", tif->tif_name);
            return 0;
        }
        uint16_t t;
        std::memcpy(&t, ent, 2);
        if (swab) TIFFSwabShort(&t);
        if (t == tag) break;
    }
    if (i == ndir) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Could not find tag %d.",
                              tif->tif_name, static_cast<int>(tag));
        return 0;
    }
    // Offset of the found entry. Example, with a 2-byte count field and 12-byte entries: diroff 8
    // and i 3 give 8 + 2 + 36 = 46.
    const uint64_t e = first + i * entsize;
    uint16_t etype;
    std::memcpy(&etype, ent + 2, 2);
    if (swab) TIFFSwabShort(&etype);
    uint64_t ecount;
    uint64_t evalue;
    // A BigTIFF entry holds an 8-byte count and value; a classic entry holds 4-byte ones.
    if (big) {
        std::memcpy(&ecount, ent + 4, 8);
        std::memcpy(&evalue, ent + 12, 8);
        if (swab) {
            TIFFSwabLong8(&ecount);
            TIFFSwabLong8(&evalue);
        }
    } else {
        uint32_t c32, v32;
        std::memcpy(&c32, ent + 4, 4);
        std::memcpy(&v32, ent + 8, 4);
        if (swab) {
            TIFFSwabLong(&c32);
            TIFFSwabLong(&v32);
        }
        ecount = c32;
        evalue = v32;
    }

    // The values in the output type and the file's byte order.
    auto* buf = static_cast<uint8_t*>(
        _TIFFCheckMalloc(tif, count > 0 ? count : 1, outwidth, "field buffer"));
    // The buffer is asked for at least one value, so a count of 0 still gets one.
    if (buf == nullptr) return 0;
    // With equal widths the caller's bytes are taken as they are, in machine order.
    if (outwidth == inwidth) {
        std::memcpy(buf, data, static_cast<size_t>(count) * outwidth);
    } else {
        // Narrowing: each 8-byte input is range-checked and then stored as 4 bytes. Example:
        // SLONG8 -5 fits and is stored as its low 32 bits; a LONG8 of 2^32 is refused.
        const auto* in = static_cast<const uint8_t*>(data);
        for (int k = 0; k < count; k++) {
            uint64_t u;
            std::memcpy(&u, in + 8 * static_cast<size_t>(k), 8);
            bool fits;
            if (in_datatype == TIFF_SLONG8) {
                const auto s = static_cast<int64_t>(u);
                fits = s >= INT32_MIN && s <= INT32_MAX;
            } else {
                fits = u <= 0xFFFFFFFFu;
            }
            if (!fits) {
                _TIFFFree(buf);
                TIFFReportClientError(tif->tif_clientdata, module,
                                      "Value exceeds 32bit range of output type.");
                return 0;
            }
            const auto v = static_cast<uint32_t>(u);
            std::memcpy(buf + 4 * static_cast<size_t>(k), &v, 4);
        }
    }
    // The values are swapped only after narrowing, so each swap acts on the output width.
    if (swab) SwabValues(buf, outwidth, static_cast<uint64_t>(count));

    const uint64_t len = static_cast<uint64_t>(count) * outwidth;
    const uint64_t fieldsize = layout->link;
    // inside is true when the values fit in the entry's own value field, whose size is
    // layout->link.
    const bool inside = len <= fieldsize;
    const uint64_t fieldpos = _TIFFDirValueFieldPos(tif, diroff, i);

    // With the same count and type, the old space holds exactly len bytes, either in the entry or
    // at the offset evalue.
    if (ecount == static_cast<uint64_t>(count) && etype == out) {
        // Same shape: overwrite the values where they are.
        const uint64_t pos = inside ? fieldpos : evalue;
        if (TIFFSeekFile(tif, pos, SEEK_SET) != pos) {
            _TIFFFree(buf);
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "%s: Seek error accessing TIFF directory", tif->tif_name);
            return 0;
        }
        // errno is cleared so the reason reported can only come from this write.
        errno = 0;
        const bool ok = TIFFWriteProc(tif, buf, static_cast<tmsize_t>(len)) ==
                        static_cast<tmsize_t>(len);
        const int err = errno;
        _TIFFFree(buf);
        if (!ok) {
            TIFFReportClientError(tif->tif_clientdata, module, "Error writing directory link%s",
                                  _TIFFIOReason(err));
            return 0;
        }
        return 1;
    }

    // A new shape: the entry is rebuilt; values that do not fit go to the end
    // of the file, so nothing the old values were next to is overwritten.
    uint8_t field[8] = {0};
    // Inline values go into a zeroed field, so any bytes past len are written as zeros.
    if (inside) {
        std::memcpy(field, buf, static_cast<size_t>(len));
    } else {
        errno = 0;
        // Values that do not fit are appended at the end of the file; the old values stay where
        // they were, unreferenced.
        const uint64_t pos = TIFFSeekFile(tif, 0, SEEK_END);
        // A classic file needs 32-bit offsets, so the values must end at or below 0xFFFFFFFF. When
        // there is no room, the message gives no errno reason.
        const bool room = big || (pos <= 0xFFFFFFFFu && len <= 0xFFFFFFFFu - pos);
        if (pos == ~uint64_t{0} || !room ||
            TIFFWriteProc(tif, buf, static_cast<tmsize_t>(len)) != static_cast<tmsize_t>(len)) {
            const int err = room ? errno : 0;
            _TIFFFree(buf);
            TIFFReportClientError(tif->tif_clientdata, module, "Error writing directory link%s",
                                  _TIFFIOReason(err));
            return 0;
        }
        // The value field then holds the new offset in the file's byte order.
        if (big) {
            uint64_t o = pos;
            if (swab) TIFFSwabLong8(&o);
            std::memcpy(field, &o, 8);
        } else {
            auto o = static_cast<uint32_t>(pos);
            if (swab) TIFFSwabLong(&o);
            std::memcpy(field, &o, 4);
        }
    }
    _TIFFFree(buf);
    // The buffer is sized for a BigTIFF entry (20 bytes); only entsize bytes of it are written.
    uint8_t rebuilt[20];
    uint16_t t = tag;
    auto ty = static_cast<uint16_t>(out);
    if (swab) {
        TIFFSwabShort(&t);
        TIFFSwabShort(&ty);
    }
    std::memcpy(rebuilt, &t, 2);
    std::memcpy(rebuilt + 2, &ty, 2);
    if (big) {
        uint64_t c = static_cast<uint64_t>(count);
        if (swab) TIFFSwabLong8(&c);
        std::memcpy(rebuilt + 4, &c, 8);
        std::memcpy(rebuilt + 12, field, 8);
    } else {
        auto c = static_cast<uint32_t>(count);
        if (swab) TIFFSwabLong(&c);
        std::memcpy(rebuilt + 4, &c, 4);
        std::memcpy(rebuilt + 8, field, 4);
    }
    // The whole entry is overwritten at e, which rewrites its tag, type, count and value field
    // together.
    if (TIFFSeekFile(tif, e, SEEK_SET) != e) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Seek error accessing TIFF directory",
                              tif->tif_name);
        return 0;
    }
    if (TIFFWriteProc(tif, rebuilt, entsize) != static_cast<tmsize_t>(entsize)) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Can not write TIFF directory entry.", tif->tif_name);
        return 0;
    }
    return 1;
}

} // extern "C"
