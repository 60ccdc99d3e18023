// Changing a directory that is already in the file: writing it anew at the
// end of the file (the old copy stays, unreferenced), or rewriting a single
// entry in place.
#include "tif_internal.h"

#include <cerrno>

namespace {

constexpr char kResetModule[] = "TIFFResetField";
constexpr uint64_t kSeekFailed = ~uint64_t{0};

// A value change the handle and its arguments allow; *out is the type the
// file stores the values as.
bool CheckResetRequest(TIFFHandle* tif, uint16_t tag, TIFFDataType type, int count,
                       const void* data, TIFFDataType* out) {
    if (tif->tif_flags & TIFF_MAPPED) {
        TIFFReportClientError(tif->tif_clientdata, kResetModule,
                              "Memory mapped files not currently supported for this operation.");
        return false;
    }
    if (tif->tif_diroffset == 0) {
        TIFFReportClientError(tif->tif_clientdata, kResetModule,
                              "Attempt to reset field on directory not already on disk.");
        return false;
    }
    if (count < 0 || (count > 0 && data == nullptr)) {
        TIFFReportClientError(tif->tif_clientdata, kResetModule, "Invalid value for tag %u",
                              static_cast<unsigned>(tag));
        return false;
    }
    *out = type;
    if (!_TIFFIsBigTIFF(tif)) {
        if (type == TIFF_LONG8)
            *out = TIFF_LONG;
        else if (type == TIFF_SLONG8)
            *out = TIFF_SLONG;
        else if (type == TIFF_IFD8)
            *out = TIFF_IFD;
    }
    // Rationals are floats in memory and pairs in the file: not a copy.
    if (_TIFFDataSize(type) == 0 || type == TIFF_RATIONAL || type == TIFF_SRATIONAL) {
        TIFFReportClientError(tif->tif_clientdata, kResetModule,
                              "Can not rewrite tag %u of type %d", static_cast<unsigned>(tag),
                              static_cast<int>(type));
        return false;
    }
    return true;
}

// The values in the file's type and byte order, in memory the caller frees;
// null after a message.
uint8_t* EncodeValues(TIFFHandle* tif, TIFFDataType type, TIFFDataType out, int count,
                      const void* data) {
    auto* buf = static_cast<uint8_t*>(
        _TIFFCheckMalloc(tif, count > 0 ? count : 1, _TIFFDataSize(out), "field buffer"));
    if (buf == nullptr) return nullptr;
    if (_TIFFEncodeValues(tif, type, out, static_cast<uint64_t>(count), data, buf)) return buf;
    _TIFFFree(buf);
    TIFFReportClientError(tif->tif_clientdata, kResetModule,
                          "Value exceeds 32bit range of output type.");
    return nullptr;
}

bool ReportSeekError(TIFFHandle* tif) {
    TIFFReportClientError(tif->tif_clientdata, kResetModule,
                          "%s: Seek error accessing TIFF directory", tif->tif_name);
    return false;
}

bool ReportValueWriteError(TIFFHandle* tif, int err) {
    TIFFReportClientError(tif->tif_clientdata, kResetModule, "Error writing directory link%s",
                          _TIFFIOReason(err));
    return false;
}

// Same type and count: the values are overwritten where they are (in the
// entry, or where it points), so nothing else in the file moves.
bool OverwriteValues(TIFFHandle* tif, const TIFFDirEntry& old, uint64_t index,
                     const uint8_t* values, uint64_t len) {
    const uint64_t pos = len <= _TIFFChainLayout(tif)->link
                             ? _TIFFDirValueFieldPos(tif, tif->tif_diroffset, index)
                             : _TIFFDecodeFileOffset(tif, old.tdir_offset.toff_bytes);
    if (TIFFSeekFile(tif, pos, SEEK_SET) != pos) return ReportSeekError(tif);
    errno = 0;
    if (TIFFWriteProc(tif, const_cast<uint8_t*>(values), static_cast<tmsize_t>(len)) ==
        static_cast<tmsize_t>(len))
        return true;
    return ReportValueWriteError(tif, errno);
}

// Another type or count: the entry is filled anew as the directory writer
// fills it, values that do not fit it going to the end of the file so that
// nothing the old values were next to is overwritten, and written over the
// old entry.
bool RebuildEntry(TIFFHandle* tif, uint16_t tag, TIFFDataType out, int count, uint64_t index,
                  const uint8_t* values, uint64_t len) {
    uint64_t dataoff = 0;
    if (len > _TIFFChainLayout(tif)->link) {
        errno = 0;
        dataoff = TIFFSeekFile(tif, 0, SEEK_END);
        // A classic file's room check below refuses a failed seek, and has
        // always done so without naming a reason.
        if (dataoff == kSeekFailed && _TIFFIsBigTIFF(tif)) return ReportValueWriteError(tif, errno);
    }
    TIFFDirEntry entry;
    // The end of the file is not evened, and the only bound on the value's
    // size is what the file's offsets can say: unlike a directory being
    // written, nothing is placed behind it.
    switch (_TIFFFillDirEntry(tif, &entry, tag, static_cast<uint16_t>(out),
                              static_cast<uint64_t>(count), len, values, &dataoff, UINT64_MAX)) {
    case TIFFEntryFill::Ok: break;
    case TIFFEntryFill::FileTooLarge:
    case TIFFEntryFill::ValueTooLarge: return ReportValueWriteError(tif, 0);
    case TIFFEntryFill::WriteFailed: return ReportValueWriteError(tif, errno);
    }
    uint8_t raw[TIFF_BIG_ENTRY_SIZE];
    _TIFFEncodeDirEntry(tif, &entry, raw);
    const TIFFChainLayout* layout = _TIFFChainLayout(tif);
    const uint64_t pos = tif->tif_diroffset + layout->count + index * layout->entry;
    if (TIFFSeekFile(tif, pos, SEEK_SET) != pos) return ReportSeekError(tif);
    if (TIFFWriteProc(tif, raw, layout->entry) == static_cast<tmsize_t>(layout->entry)) return true;
    TIFFReportClientError(tif->tif_clientdata, kResetModule,
                          "%s: Can not write TIFF directory entry.", tif->tif_name);
    return false;
}

} // namespace

extern "C" {

int TIFFRewriteDirectory(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFRewriteDirectory", 0);
    if (tif->tif_diroffset == 0) return TIFFWriteDirectory(tif);
    if (_TIFFIsReadOnly(tif)) return 1;
    // Written anew at the end of the file; the link that led to the old copy
    // is pointed at the new one, so the chain keeps its order.
    return _TIFFWriteDirectorySec(tif, TIFFDirWriteKind::Rewrite, nullptr);
}

int TIFFResetField(TIFFHandle* tif, uint16_t tag, TIFFDataType in_datatype, int count, void* data) {
    TIFF_REFUSE_NULL_HANDLE(tif, kResetModule, 0);
    TIFFDataType out = in_datatype;
    if (!CheckResetRequest(tif, tag, in_datatype, count, data, &out)) return 0;
    tif->tif_appendlimit = 0; // the file position moves
    TIFFDirEntry old;
    uint64_t index = 0;
    if (!_TIFFFindDirEntry(tif, kResetModule, tif->tif_diroffset, tag, &old, &index)) return 0;
    uint8_t* values = EncodeValues(tif, in_datatype, out, count, data);
    if (values == nullptr) return 0;
    const uint64_t len = static_cast<uint64_t>(count) * static_cast<uint64_t>(_TIFFDataSize(out));
    const bool sameshape = old.tdir_count == static_cast<uint64_t>(count) && old.tdir_type == out;
    const bool ok = sameshape ? OverwriteValues(tif, old, index, values, len)
                              : RebuildEntry(tif, tag, out, count, index, values, len);
    _TIFFFree(values);
    return ok ? 1 : 0;
}

} // extern "C"
