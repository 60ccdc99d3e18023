// Directory writing: the in-memory directory goes to the file as an image
// file directory with its out-of-line values behind it, and is linked into
// the chain of directories (or a parent's SubIFD slots).
//
// Order of a write: size the directory, choose its place, write the values,
// write the directory bytes, and only then link it, so a failed write never
// leaves a link to a directory that is not there.  A directory that is
// already in the file is rewritten in place only while nothing has been
// written behind it; otherwise it goes to the end of the file and the link
// that pointed to the old copy is pointed at the new one.
#include "tif_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint64_t kSeekFailed = ~uint64_t{0};

// The module named in the directory writer's own messages.
constexpr char kWriterModule[] = "TIFFWriteDirectorySec";

uint64_t HeaderLinkPos(const TIFFHandle* tif) { return _TIFFChainLayout(tif)->headerlink; }

// End of the file rounded up to even, or kSeekFailed.
uint64_t EvenEnd(TIFFHandle* tif) {
    const uint64_t end = TIFFSeekFile(tif, 0, SEEK_END);
    if (end == kSeekFailed) return kSeekFailed;
    return (end + 1) & ~uint64_t{1};
}

// -------------------------------------------------- special-case writers

void Missing(TIFFHandle* tif, uint16_t tag) {
    TIFFReportClientError(tif->tif_clientdata, kWriterModule, "No value stored for tag %u",
                          static_cast<unsigned>(tag));
}

// Entries per table for the colour map and transfer function, or 0 when the
// bit depth is too large for such a table.
uint32_t TableSize(const TIFFHandle* tif) {
    const uint16_t bps = tif->tif_dir.td_bitspersample;
    return bps <= 16 ? (uint32_t{1} << bps) : 0;
}

int WriteColormap(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir) {
    static const char module[] = "TIFFWriteDirectoryTagColormap";
    if (dir == nullptr) return TIFFWriteDirectoryTagData(tif, ndir, dir, 0, 0, 0, 0, nullptr);
    const TIFFDirState* td = &tif->tif_dir;
    const uint32_t m = TableSize(tif);
    if (m == 0 || td->td_colormapcount < m || !td->td_colormap[0] || !td->td_colormap[1] ||
        !td->td_colormap[2]) {
        Missing(tif, TIFFTAG_COLORMAP);
        return 0;
    }
    auto* tmp =
        static_cast<uint16_t*>(_TIFFCheckMalloc(tif, 3 * static_cast<tmsize_t>(m), 2, "colormap"));
    if (tmp == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "Out of memory");
        return 0;
    }
    for (int c = 0; c < 3; c++) std::memcpy(tmp + c * m, td->td_colormap[c], 2 * m);
    const int ok = TIFFWriteDirectoryTagShortArray(tif, ndir, dir, TIFFTAG_COLORMAP, 3 * m, tmp);
    _TIFFFree(tmp);
    return ok;
}

int WriteTransferfunction(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir) {
    static const char module[] = "TIFFWriteDirectoryTagTransferfunction";
    if (dir == nullptr) return TIFFWriteDirectoryTagData(tif, ndir, dir, 0, 0, 0, 0, nullptr);
    const TIFFDirState* td = &tif->tif_dir;
    const uint32_t m = TableSize(tif);
    uint16_t* const* t = td->td_transferfunction;
    if (m == 0 || t[0] == nullptr || td->td_transferfunctioncount < m) {
        Missing(tif, TIFFTAG_TRANSFERFUNCTION);
        return 0;
    }
    const auto k = static_cast<uint16_t>(td->td_samplesperpixel - td->td_extrasamples);
    uint32_t ntables = 1;
    if (k >= 3 && t[1] && t[2] && std::memcmp(t[0], t[2], 2 * m) != 0)
        ntables = 3;
    else if (k >= 2 && t[1] && std::memcmp(t[0], t[1], 2 * m) != 0)
        ntables = 2;
    auto* tmp = static_cast<uint16_t*>(
        _TIFFCheckMalloc(tif, static_cast<tmsize_t>(ntables) * m, 2, "transfer function"));
    if (tmp == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "Out of memory");
        return 0;
    }
    for (uint32_t i = 0; i < ntables; i++) std::memcpy(tmp + i * m, t[i], 2 * m);
    const int ok =
        TIFFWriteDirectoryTagShortArray(tif, ndir, dir, TIFFTAG_TRANSFERFUNCTION, ntables * m, tmp);
    _TIFFFree(tmp);
    return ok;
}

int WriteSubifd(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir) {
    static const char module[] = "TIFFWriteDirectoryTagSubifd";
    if (dir == nullptr) return TIFFWriteDirectoryTagData(tif, ndir, dir, 0, 0, 0, 0, nullptr);
    const TIFFDirState* td = &tif->tif_dir;
    if (td->td_subifd == nullptr) {
        Missing(tif, TIFFTAG_SUBIFD);
        return 0;
    }
    if (_TIFFIsBigTIFF(tif))
        return TIFFWriteDirectoryTagCheckedIfd8Array(tif, ndir, dir, TIFFTAG_SUBIFD, td->td_nsubifd,
                                                     td->td_subifd);
    auto* tmp = static_cast<uint32_t*>(_TIFFCheckMalloc(tif, td->td_nsubifd, 4, "SubIFD offsets"));
    if (tmp == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "Out of memory");
        return 0;
    }
    if (!_TIFFNarrowTo32(td->td_subifd, tmp, td->td_nsubifd)) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Attempt to write value larger than 0xFFFFFFFF in Classic "
                              "TIFF file.");
        _TIFFFree(tmp);
        return 0;
    }
    const int ok =
        TIFFWriteDirectoryTagCheckedIfdArray(tif, ndir, dir, TIFFTAG_SUBIFD, td->td_nsubifd, tmp);
    _TIFFFree(tmp);
    return ok;
}

// A codec's own tag (field bit FIELD_CODEC and up), fetched through the tag
// methods.  A tag the methods do not answer is left out, in both passes.
int WriteCodecField(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, const TIFFFieldDef* fip) {
    const auto tag = static_cast<uint16_t>(fip->field_tag);
    auto mismatch = [&]() {
        TIFFReportClientError(tif->tif_clientdata, kWriterModule,
                              "Definition of codec tag %u does not match its value kind",
                              static_cast<unsigned>(tag));
        return 0;
    };
    switch (fip->get_field_type) {
    case TIFF_SETGET_ASCII: {
        if (fip->field_type != TIFF_ASCII || fip->field_readcount != TIFF_VARIABLE ||
            fip->field_passcount != 0)
            return mismatch();
        char* s = nullptr;
        if (!TIFFGetField(tif, fip->field_tag, &s) || s == nullptr) return 1;
        const size_t len = std::strlen(s) + 1;
        if (len >= 0x80000000u) return mismatch();
        return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, TIFF_ASCII,
                                         static_cast<uint32_t>(len), static_cast<uint32_t>(len), s);
    }
    case TIFF_SETGET_UINT16: {
        if (fip->field_type != TIFF_SHORT || fip->field_readcount != 1 || fip->field_passcount != 0)
            return mismatch();
        uint16_t v = 0;
        if (!TIFFGetField(tif, fip->field_tag, &v)) return 1;
        return TIFFWriteDirectoryTagShort(tif, ndir, dir, tag, v);
    }
    case TIFF_SETGET_UINT32: {
        if (fip->field_type != TIFF_LONG || fip->field_readcount != 1 || fip->field_passcount != 0)
            return mismatch();
        uint32_t v = 0;
        if (!TIFFGetField(tif, fip->field_tag, &v)) return 1;
        return TIFFWriteDirectoryTagLong(tif, ndir, dir, tag, v);
    }
    case TIFF_SETGET_COUNT32_UINT16: {
        if (fip->field_type != TIFF_SHORT || fip->field_readcount != TIFF_VARIABLE2 ||
            fip->field_passcount != 1)
            return mismatch();
        uint32_t count = 0;
        const uint16_t* p = nullptr;
        if (!TIFFGetField(tif, fip->field_tag, &count, &p) || p == nullptr || count == 0) return 1;
        return TIFFWriteDirectoryTagShortArray(tif, ndir, dir, tag, count, p);
    }
    case TIFF_SETGET_COUNT32_UINT32: {
        if (fip->field_type != TIFF_LONG || fip->field_readcount != TIFF_VARIABLE2 ||
            fip->field_passcount != 1)
            return mismatch();
        uint32_t count = 0;
        const uint32_t* p = nullptr;
        if (!TIFFGetField(tif, fip->field_tag, &count, &p) || p == nullptr || count == 0) return 1;
        return TIFFWriteDirectoryTagCheckedLongArray(tif, ndir, dir, tag, count, p);
    }
    case TIFF_SETGET_COUNT32_UINT8: {
        if (fip->field_type != TIFF_UNDEFINED || fip->field_readcount != TIFF_VARIABLE2 ||
            fip->field_passcount != 1)
            return mismatch();
        uint32_t count = 0;
        void* p = nullptr;
        if (!TIFFGetField(tif, fip->field_tag, &count, &p) || (p == nullptr && count != 0))
            return 1;
        if (count >= 0x80000000u) return mismatch();
        return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, TIFF_UNDEFINED, count, count, p);
    }
    default: return mismatch();
    }
}

// 64-bit signed custom values in a classic file: stored as SLONG when every
// value fits 32 bits, refused otherwise.
int WriteSlong8Narrowed(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir, uint16_t tag,
                        uint32_t count, const int64_t* v) {
    static const char module[] = "TIFFWriteDirectoryTagSlong8Array";
    if (dir == nullptr) return TIFFWriteDirectoryTagData(tif, ndir, dir, tag, 0, 0, 0, nullptr);
    auto* tmp = static_cast<int32_t*>(_TIFFCheckMalloc(tif, count, 4, "tag value"));
    if (tmp == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "Out of memory");
        return 0;
    }
    if (!_TIFFNarrowTo32(v, tmp, count)) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Attempt to write value outside the 32-bit range in Classic "
                              "TIFF file.");
        _TIFFFree(tmp);
        return 0;
    }
    const int ok = TIFFWriteDirectoryTagCheckedSlongArray(tif, ndir, dir, tag, count, tmp);
    _TIFFFree(tmp);
    return ok;
}

int WriteCustomValue(TIFFHandle* tif, uint32_t* ndir, TIFFDirEntry* dir,
                     const TIFFCustomValue* cv) {
    const TIFFFieldDef* fip = cv->cv_fip;
    const auto tag = static_cast<uint16_t>(fip->field_tag);
    const auto count = static_cast<uint32_t>(cv->cv_count);
    const void* v = cv->cv_value;
    switch (fip->field_type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
        return TIFFWriteDirectoryTagData(tif, ndir, dir, tag,
                                         static_cast<uint16_t>(fip->field_type), count, count, v);
    case TIFF_SHORT:
        return TIFFWriteDirectoryTagShortArray(tif, ndir, dir, tag, count,
                                               static_cast<const uint16_t*>(v));
    case TIFF_LONG:
        return TIFFWriteDirectoryTagCheckedLongArray(tif, ndir, dir, tag, count,
                                                     static_cast<const uint32_t*>(v));
    case TIFF_RATIONAL:
        return TIFFWriteDirectoryTagCheckedRationalArray(tif, ndir, dir, tag, count,
                                                         static_cast<const float*>(v));
    case TIFF_SRATIONAL:
        return TIFFWriteDirectoryTagCheckedSrationalArray(tif, ndir, dir, tag, count,
                                                          static_cast<const float*>(v));
    case TIFF_SSHORT:
        return TIFFWriteDirectoryTagCheckedSshortArray(tif, ndir, dir, tag, count,
                                                       static_cast<const int16_t*>(v));
    case TIFF_SLONG:
        return TIFFWriteDirectoryTagCheckedSlongArray(tif, ndir, dir, tag, count,
                                                      static_cast<const int32_t*>(v));
    case TIFF_FLOAT:
        return TIFFWriteDirectoryTagCheckedFloatArray(tif, ndir, dir, tag, count,
                                                      static_cast<const float*>(v));
    case TIFF_DOUBLE:
        return TIFFWriteDirectoryTagCheckedDoubleArray(tif, ndir, dir, tag, count,
                                                       static_cast<const double*>(v));
    case TIFF_IFD:
        return TIFFWriteDirectoryTagCheckedIfdArray(tif, ndir, dir, tag, count,
                                                    static_cast<const uint32_t*>(v));
    case TIFF_LONG8:
        // Narrowed to LONG (each value checked) in classic files.
        return TIFFWriteDirectoryTagLongLong8Array(tif, ndir, dir, tag, count,
                                                   static_cast<const uint64_t*>(v));
    case TIFF_SLONG8:
        if (_TIFFIsBigTIFF(tif))
            return TIFFWriteDirectoryTagCheckedSlong8Array(tif, ndir, dir, tag, count,
                                                           static_cast<const int64_t*>(v));
        return WriteSlong8Narrowed(tif, ndir, dir, tag, count, static_cast<const int64_t*>(v));
    case TIFF_IFD8:
        return TIFFWriteDirectoryTagIfdIfd8Array(tif, ndir, dir, tag, count,
                                                 static_cast<const uint64_t*>(v));
    default:
        TIFFReportClientError(tif->tif_clientdata, kWriterModule,
                              "Can not write tag %u of data type %d", static_cast<unsigned>(tag),
                              static_cast<int>(fip->field_type));
        return 0;
    }
}

// What the entry sequence learned about SubIFDs, for linking afterwards.
struct SubifdInfo {
    bool written = false;
    // The file offset of the first slot: where the out-of-line array went, or
    // the entry's own value field when it holds the only one.
    uint64_t firstslot = 0;
};

// The entry sequence: every entry of the directory, in the fixed order that
// decides where out-of-line values land.  Run twice: with dir null it only
// counts; the decisions taken must be the same in both runs.
int WriteEntries(TIFFHandle* tif, bool isimage, uint32_t* ndir, TIFFDirEntry* dir,
                 SubifdInfo* sub) {
    TIFFDirState* td = &tif->tif_dir;
    auto set = [&](int bit) { return TIFFFieldSet(tif, bit); };
    // The writers of the fixed entries, bound to this pass.
    auto short1 = [&](uint16_t tag, uint16_t v) {
        return TIFFWriteDirectoryTagShort(tif, ndir, dir, tag, v);
    };
    auto long1 = [&](uint16_t tag, uint32_t v) {
        return TIFFWriteDirectoryTagLong(tif, ndir, dir, tag, v);
    };
    auto shortlong = [&](uint16_t tag, uint32_t v) {
        return TIFFWriteDirectoryTagShortLong(tif, ndir, dir, tag, v);
    };
    auto persample = [&](uint16_t tag, uint16_t v) {
        return TIFFWriteDirectoryTagShortPerSample(tif, ndir, dir, tag, v);
    };
    auto exactrational = [&](uint16_t tag, double v) {
        return TIFFWriteDirectoryTagExactRational(tif, ndir, dir, tag, v);
    };
    auto shorts = [&](uint16_t tag, uint32_t count, const uint16_t* v) {
        return TIFFWriteDirectoryTagShortArray(tif, ndir, dir, tag, count, v);
    };
#define W(expr)                                                                                    \
    do {                                                                                           \
        if (!(expr)) return 0;                                                                     \
    } while (0)
    if (isimage) {
        if (set(FIELD_IMAGEDIMENSIONS)) {
            W(shortlong(TIFFTAG_IMAGEWIDTH, td->td_imagewidth));
            W(shortlong(TIFFTAG_IMAGELENGTH, td->td_imagelength));
        }
        if (set(FIELD_TILEDIMENSIONS)) {
            W(shortlong(TIFFTAG_TILEWIDTH, td->td_tilewidth));
            W(shortlong(TIFFTAG_TILELENGTH, td->td_tilelength));
        }
        if (set(FIELD_RESOLUTION)) {
            W(exactrational(TIFFTAG_XRESOLUTION, td->td_xresolution));
            W(exactrational(TIFFTAG_YRESOLUTION, td->td_yresolution));
        }
        if (set(FIELD_POSITION)) {
            W(exactrational(TIFFTAG_XPOSITION, td->td_xposition));
            W(exactrational(TIFFTAG_YPOSITION, td->td_yposition));
        }
        if (set(FIELD_SUBFILETYPE)) W(long1(TIFFTAG_SUBFILETYPE, td->td_subfiletype));
        if (set(FIELD_BITSPERSAMPLE)) W(persample(TIFFTAG_BITSPERSAMPLE, td->td_bitspersample));
        if (set(FIELD_COMPRESSION)) W(short1(TIFFTAG_COMPRESSION, td->td_compression));
        if (set(FIELD_PHOTOMETRIC)) W(short1(TIFFTAG_PHOTOMETRIC, td->td_photometric));
        if (set(FIELD_THRESHHOLDING)) W(short1(TIFFTAG_THRESHHOLDING, td->td_threshholding));
        if (set(FIELD_FILLORDER)) W(short1(TIFFTAG_FILLORDER, td->td_fillorder));
        if (set(FIELD_ORIENTATION)) W(short1(TIFFTAG_ORIENTATION, td->td_orientation));
        if (set(FIELD_SAMPLESPERPIXEL)) W(short1(TIFFTAG_SAMPLESPERPIXEL, td->td_samplesperpixel));
        if (set(FIELD_ROWSPERSTRIP)) W(shortlong(TIFFTAG_ROWSPERSTRIP, td->td_rowsperstrip));
        if (set(FIELD_MINSAMPLEVALUE)) W(persample(TIFFTAG_MINSAMPLEVALUE, td->td_minsamplevalue));
        if (set(FIELD_MAXSAMPLEVALUE)) W(persample(TIFFTAG_MAXSAMPLEVALUE, td->td_maxsamplevalue));
        if (set(FIELD_PLANARCONFIG)) W(short1(TIFFTAG_PLANARCONFIG, td->td_planarconfig));
        if (set(FIELD_RESOLUTIONUNIT)) W(short1(TIFFTAG_RESOLUTIONUNIT, td->td_resolutionunit));
        if (set(FIELD_PAGENUMBER)) W(shorts(TIFFTAG_PAGENUMBER, 2, td->td_pagenumber));
        const bool tiled = isTiled(tif);
        if (set(FIELD_STRIPBYTECOUNTS)) {
            const uint16_t tag = tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
            if (dir != nullptr && td->td_stripbytecount == nullptr && td->td_nstrips != 0) {
                Missing(tif, tag);
                return 0;
            }
            W(TIFFWriteDirectoryTagLongLong8Array(tif, ndir, dir, tag, td->td_nstrips,
                                                  td->td_stripbytecount));
        }
        if (set(FIELD_STRIPOFFSETS)) {
            const uint16_t tag = tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
            if (dir != nullptr && td->td_stripoffset == nullptr && td->td_nstrips != 0) {
                Missing(tif, tag);
                return 0;
            }
            W(TIFFWriteDirectoryTagLongLong8Array(tif, ndir, dir, tag, td->td_nstrips,
                                                  td->td_stripoffset));
        }
        if (set(FIELD_COLORMAP)) W(WriteColormap(tif, ndir, dir));
        if (set(FIELD_EXTRASAMPLES) && td->td_extrasamples != 0) {
            uint16_t count = 0;
            uint16_t* values = nullptr;
            if (TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &count, &values) &&
                (values != nullptr || count == 0))
                W(shorts(TIFFTAG_EXTRASAMPLES, count, values));
            else if (dir != nullptr) {
                Missing(tif, TIFFTAG_EXTRASAMPLES);
                return 0;
            } else {
                (*ndir)++;
            }
        }
        if (set(FIELD_SAMPLEFORMAT)) W(persample(TIFFTAG_SAMPLEFORMAT, td->td_sampleformat));
        if (set(FIELD_SMINSAMPLEVALUE)) {
            if (dir != nullptr && (td->td_sminsamplevalue == nullptr ||
                                   td->td_sminsamplecount < td->td_samplesperpixel)) {
                Missing(tif, TIFFTAG_SMINSAMPLEVALUE);
                return 0;
            }
            W(TIFFWriteDirectoryTagSampleformatArray(tif, ndir, dir, TIFFTAG_SMINSAMPLEVALUE,
                                                     td->td_samplesperpixel,
                                                     td->td_sminsamplevalue));
        }
        if (set(FIELD_SMAXSAMPLEVALUE)) {
            if (dir != nullptr && (td->td_smaxsamplevalue == nullptr ||
                                   td->td_smaxsamplecount < td->td_samplesperpixel)) {
                Missing(tif, TIFFTAG_SMAXSAMPLEVALUE);
                return 0;
            }
            W(TIFFWriteDirectoryTagSampleformatArray(tif, ndir, dir, TIFFTAG_SMAXSAMPLEVALUE,
                                                     td->td_samplesperpixel,
                                                     td->td_smaxsamplevalue));
        }
        if (set(FIELD_IMAGEDEPTH)) W(long1(TIFFTAG_IMAGEDEPTH, td->td_imagedepth));
        if (set(FIELD_TILEDEPTH)) W(long1(TIFFTAG_TILEDEPTH, td->td_tiledepth));
        if (set(FIELD_HALFTONEHINTS)) W(shorts(TIFFTAG_HALFTONEHINTS, 2, td->td_halftonehints));
        if (set(FIELD_YCBCRSUBSAMPLING))
            W(shorts(TIFFTAG_YCBCRSUBSAMPLING, 2, td->td_ycbcrsubsampling));
        if (set(FIELD_YCBCRPOSITIONING))
            W(short1(TIFFTAG_YCBCRPOSITIONING, td->td_ycbcrpositioning));
        if (set(FIELD_REFBLACKWHITE)) {
            if (dir != nullptr && td->td_refblackwhite == nullptr) {
                Missing(tif, TIFFTAG_REFERENCEBLACKWHITE);
                return 0;
            }
            W(TIFFWriteDirectoryTagCheckedRationalArray(tif, ndir, dir, TIFFTAG_REFERENCEBLACKWHITE,
                                                        6, td->td_refblackwhite));
        }
        if (set(FIELD_TRANSFERFUNCTION)) W(WriteTransferfunction(tif, ndir, dir));
        if (set(FIELD_INKNAMES)) {
            if (dir != nullptr && (td->td_inknames == nullptr || td->td_inknameslen < 0)) {
                Missing(tif, TIFFTAG_INKNAMES);
                return 0;
            }
            const auto len = static_cast<uint32_t>(td->td_inknameslen);
            W(TIFFWriteDirectoryTagData(tif, ndir, dir, TIFFTAG_INKNAMES, TIFF_ASCII, len, len,
                                        td->td_inknames));
        }
        if (set(FIELD_SUBIFD) && td->td_nsubifd != 0) {
            if (dir != nullptr) sub->firstslot = tif->tif_dirdataoffset;
            W(WriteSubifd(tif, ndir, dir));
            sub->written = true;
        }
        for (uint32_t i = 0; i < tif->tif_nfields; i++) {
            const TIFFFieldDef* fip = tif->tif_fields[i];
            if (fip == nullptr || fip->field_bit < FIELD_CODEC ||
                fip->field_bit >= FIELD_SETLONGS * 32 || fip->field_tag > 0xFFFF)
                continue;
            if (!set(fip->field_bit)) continue;
            W(WriteCodecField(tif, ndir, dir, fip));
        }
    }
    for (int i = 0; i < td->td_customvaluecount; i++) {
        const TIFFCustomValue* cv = &td->td_customvalues[i];
        // An entry whose set failed holds no values and is not written.
        if (cv->cv_fip == nullptr || cv->cv_count <= 0 || cv->cv_value == nullptr ||
            cv->cv_fip->field_tag > 0xFFFF)
            continue;
        W(WriteCustomValue(tif, ndir, dir, cv));
    }
#undef W
    return 1;
}

// ----------------------------------------------------------- chain walking

// Finds the file offset of the link field (the header's first-directory
// offset, or a directory's next-directory offset) that holds `target`;
// target 0 finds the link at the end of the main chain.  Returns 1 when
// found, -1 when the chain ends without such a link, 0 after reporting an
// error (I/O, a directory not in the file, or a chain that loops).
int FindDirectoryLink(TIFFHandle* tif, const char* module, uint64_t target, uint64_t* linkpos) {
    TIFFChainWalk walk(tif, module);
    for (;;) {
        if (walk.off == target) {
            *linkpos = walk.linkpos;
            return 1;
        }
        if (walk.off == 0) return -1;
        if (!walk.Step()) return 0;
    }
}

// The file offset of the next-directory field of the directory at off;
// false when its frame is not in the file.
bool NextFieldOf(TIFFHandle* tif, uint64_t off, uint64_t* pos) {
    TIFFDirFrame frame;
    const TIFFDirFrameStatus st = _TIFFReadDirFrame(tif, off, _TIFFChainFileSize(tif), &frame);
    if (st != TIFFDIRFRAME_OK && st != TIFFDIRFRAME_NOLINK) return false;
    *pos = frame.linkpos;
    return true;
}

// Links the current directory, already in the file at tif_diroffset, into
// the chain or the parent's SubIFD slots.  ownlink is the offset of its own
// next-directory field (0 when not known): once it ends the main chain, the
// next directory is linked there without walking the chain.
int LinkNewDirectory(TIFFHandle* tif, uint64_t ownlink) {
    static const char module[] = "TIFFLinkDirectory";
    if (tif->tif_diroffset == 0) {
        const uint64_t off = EvenEnd(tif);
        if (off == kSeekFailed) {
            TIFFReportClientError(tif->tif_clientdata, module, "Error fetching end of file");
            return 0;
        }
        tif->tif_diroffset = off;
    }
    const uint64_t diroff = tif->tif_diroffset;
    const uint64_t step = _TIFFChainLayout(tif)->link;

    if (tif->tif_flags & TIFF_INSUBIFD) {
        const uint64_t pos = tif->tif_subdirlinkoffset;
        if (!_TIFFWriteLinkAt(tif, pos, diroff)) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "Error writing SubIFD directory link%s", _TIFFIOReason(errno));
            return 0;
        }
        tif->tif_lastdirlink = pos;
        if (tif->tif_subdirsleft <= 1) {
            tif->tif_subdirsleft = 0;
            tif->tif_flags &= ~TIFF_INSUBIFD;
        } else {
            tif->tif_subdirsleft--;
            tif->tif_subdirlinkoffset += step;
        }
        return 1;
    }

    // The directory ends the chain unless it carries a link onwards.
    const uint64_t newend = tif->tif_nextdiroffset == 0 ? ownlink : 0;
    if (_TIFFFirstDirOffset(tif) == 0) {
        if (!_TIFFWriteLinkAt(tif, HeaderLinkPos(tif), diroff)) {
            TIFFReportClientError(tif->tif_clientdata, tif->tif_name, "Error writing TIFF header%s",
                                  _TIFFIOReason(errno));
            return 0;
        }
        // The copy in memory changes only once the file says the same.
        _TIFFSetFirstDirOffset(tif, diroff);
        tif->tif_lastdirlink = HeaderLinkPos(tif);
        tif->tif_chainend = newend;
        return 1;
    }

    // The remembered end of the chain is used while its field still holds 0;
    // otherwise (not known yet, as in a file opened for appending, or
    // changed behind this handle) the chain is walked once.
    uint64_t linkpos = 0;
    uint64_t held = 1;
    if (tif->tif_chainend != 0 && _TIFFReadLinkAt(tif, tif->tif_chainend, &held) && held == 0) {
        linkpos = tif->tif_chainend;
    } else {
        const int found = FindDirectoryLink(tif, module, 0, &linkpos);
        if (found != 1) return 0; // the walk ends only at a 0 link or an error
    }
    if (!_TIFFWriteLinkAt(tif, linkpos, diroff)) {
        tif->tif_chainend = 0;
        TIFFReportClientError(tif->tif_clientdata, module, "Error writing directory link%s",
                              _TIFFIOReason(errno));
        return 0;
    }
    tif->tif_lastdirlink = linkpos;
    tif->tif_chainend = newend;
    return 1;
}

} // namespace

extern "C" int TIFFLinkDirectory(TIFFHandle* tif) { return LinkNewDirectory(tif, 0); }

// -------------------------------------------------------- directory writer

namespace {

// Points the link that led to the old copy of the current directory at the
// new copy.  The link recorded when this handle wrote the directory is used
// when it still holds the old offset (it may be a SubIFD slot); otherwise
// the main chain is searched.  A directory linked from nowhere is linked
// like a new one (ownlink: the new copy's next-directory field).
bool Relink(TIFFHandle* tif, uint64_t oldoff, uint64_t newoff, uint64_t ownlink,
            const char* module) {
    uint64_t linkpos = 0;
    uint64_t held = 0;
    int found = 0;
    if (tif->tif_lastdiroff == oldoff && tif->tif_lastdirlink != 0 &&
        _TIFFReadLinkAt(tif, tif->tif_lastdirlink, &held) && held == oldoff) {
        linkpos = tif->tif_lastdirlink;
        found = 1;
    } else {
        found = FindDirectoryLink(tif, module, oldoff, &linkpos);
        if (found == 0) return false;
    }
    if (found < 0) return LinkNewDirectory(tif, ownlink) != 0;
    if (!_TIFFWriteLinkAt(tif, linkpos, newoff)) {
        if (linkpos == HeaderLinkPos(tif))
            TIFFReportClientError(tif->tif_clientdata, tif->tif_name,
                                  "Error updating TIFF header%s", _TIFFIOReason(errno));
        else
            TIFFReportClientError(tif->tif_clientdata, module, "Error writing directory link%s",
                                  _TIFFIOReason(errno));
        return false;
    }
    if (linkpos == HeaderLinkPos(tif)) _TIFFSetFirstDirOffset(tif, newoff);
    tif->tif_lastdirlink = linkpos;
    return true;
}

enum class Placement { New, InPlace, Moved, Custom };

// An image page with a size but without a single byte of image data.
bool PageWithoutData(TIFFHandle* tif) {
    const TIFFDirState* td = &tif->tif_dir;
    if (!TIFFFieldSet(tif, FIELD_IMAGEDIMENSIONS) || td->td_imagewidth == 0 ||
        td->td_imagelength == 0)
        return false;
    if (tif->tif_rawcount > 0 || (tif->tif_flags & TIFF_POSTENCODE)) return false; // still held
    if (td->td_stripbytecount == nullptr) return true;
    const uint32_t n = std::min(_TIFFStripEntries(td), td->td_nstrips);
    for (uint32_t k = 0; k < n; ++k)
        if (td->td_stripbytecount[k] != 0) return false;
    return true;
}

// What a kind of directory write decides.
struct WriteMode {
    bool image;      // an image directory, not custom values alone
    bool finishpage; // the page is complete: its data first, a fresh directory after
    bool relocate;   // a directory already in the file goes to its end in any case
};

WriteMode ModeOf(TIFFDirWriteKind kind) {
    switch (kind) {
    case TIFFDirWriteKind::Page: return {true, true, false};
    case TIFFDirWriteKind::Checkpoint: return {true, false, false};
    case TIFFDirWriteKind::Rewrite: return {true, true, true};
    case TIFFDirWriteKind::Custom: break;
    }
    return {false, false, false};
}

// An array in library memory, released with its holder.
template <typename T> class LibArray {
public:
    explicit LibArray(uint64_t count)
        : p_(static_cast<T*>(_TIFFAlloc(static_cast<tmsize_t>(sizeof(T) * count)))) {}
    ~LibArray() { _TIFFFree(p_); }
    LibArray(const LibArray&) = delete;
    LibArray& operator=(const LibArray&) = delete;
    T* get() const { return p_; }

private:
    T* p_;
};

// Where the directory goes and what it replaces.
struct DirPlace {
    Placement placement = Placement::Custom;
    uint64_t olddiroff = 0; // the copy already in the file, or 0
    uint64_t diroff = 0;
    uint64_t dirsize = 0;
    uint64_t ownnext = 0; // the new copy's next-directory field
    uint64_t oldnext = 0; // the old copy's, when it may end the main chain
};

// The last strip's held bytes are flushed first, while the file position is
// still behind its earlier bytes: they continue the strip there rather than
// moving it to the end and leaving its first part behind as a hole.  Every
// seek, read and write after this ends that continuation.
bool FlushHeldStrip(TIFFHandle* tif) {
    if (tif->tif_flags & TIFF_POSTENCODE) {
        tif->tif_flags &= ~TIFF_POSTENCODE;
        if (!(*tif->tif_postencode)(tif)) {
            TIFFReportClientError(tif->tif_clientdata, kWriterModule,
                                  "Error post-encoding before directory write");
            return false;
        }
    }
    if (tif->tif_flags & TIFF_BEENWRITING) (*tif->tif_close)(tif);
    if (tif->tif_rawcount > 0 && (tif->tif_flags & TIFF_BEENWRITING) && !TIFFFlushRawData(tif)) {
        TIFFReportClientError(tif->tif_clientdata, kWriterModule,
                              "Error flushing data before directory write");
        return false;
    }
    _TIFFReleaseRawBuffer(tif);
    tif->tif_flags &= ~(TIFF_BEENWRITING | TIFF_BUFFERSETUP);
    return true;
}

// Everything the directory describes reaches the file before it.
bool FinishPendingData(TIFFHandle* tif, const WriteMode& mode) {
    (void)_TIFFSettleEncodes(tif, 1);
    if (mode.finishpage && !FlushHeldStrip(tif)) return false;
    // Strip bytes gathered for one write reach the file before the entries
    // that describe them; a failure clears those entries and fails the page.
    if (!_TIFFWriteGathered(tif)) {
        TIFFReportClientError(tif->tif_clientdata, kWriterModule,
                              "Error flushing data before directory write");
        return false;
    }
    tif->tif_appendlimit = 0; // the writes below move the file position
    if (!mode.image) return true;
    // The strip arrays grew only with the strips written; the directory
    // carries every strip of the page, so they are filled out first (a page
    // that ended early is cut to its rows instead).
    return mode.finishpage ? _TIFFFinishStripArrays(tif, "TIFFWriteDirectory")
                           : _TIFFReserveStrips(tif, tif->tif_dir.td_nstrips, kWriterModule);
}

// The sizing pass: how many entries the directory has.
bool CountEntries(TIFFHandle* tif, const WriteMode& mode, uint32_t* n, SubifdInfo* sub) {
    if (!WriteEntries(tif, mode.image, n, nullptr, sub)) return false;
    // The reader takes a directory of one entry or more whose entries lie
    // within the file, and refuses one without entries; the only count
    // refused here is one the count field cannot say (more than 65535 in a
    // classic file), before a byte of the directory is written.  A directory
    // without entries (custom values, none set) is still written.
    if (_TIFFDirCountWritable(tif, *n)) return true;
    TIFFReportClientError(tif->tif_clientdata, kWriterModule,
                          "%s: Cannot write a directory of %lu entries in a classic TIFF "
                          "file, whose entry count holds at most %u; BigTIFF (\"w8\") has "
                          "no such limit",
                          tif->tif_name, static_cast<unsigned long>(*n), TIFF_CLASSIC_MAX_ENTRIES);
    return false;
}

Placement ChoosePlacement(TIFFHandle* tif, const WriteMode& mode) {
    const uint64_t olddiroff = tif->tif_diroffset;
    if (!mode.image) return Placement::Custom;
    if (olddiroff == 0) return Placement::New;
    if (!mode.relocate && tif->tif_lastdiroff == olddiroff) {
        const uint64_t end = TIFFSeekFile(tif, 0, SEEK_END);
        if (end != kSeekFailed && end <= tif->tif_lastdirend) return Placement::InPlace;
    }
    return Placement::Moved;
}

// Chooses the directory's place and makes it the handle's current one, its
// values to follow it.
bool PlaceDirectory(TIFFHandle* tif, const WriteMode& mode, uint32_t n, DirPlace* place) {
    place->olddiroff = tif->tif_diroffset;
    place->placement = ChoosePlacement(tif, mode);
    const uint64_t olddiroff = place->olddiroff;
    if (place->placement == Placement::InPlace || place->placement == Placement::Moved) {
        if (olddiroff == tif->tif_lastdiroff && tif->tif_lastdirnext != 0)
            place->oldnext = tif->tif_lastdirnext;
        else if (tif->tif_chainend != 0 && !NextFieldOf(tif, olddiroff, &place->oldnext))
            tif->tif_chainend = 0; // can not tell: found again when next needed
    }
    if (place->placement == Placement::InPlace) {
        place->diroff = olddiroff;
    } else {
        place->diroff = EvenEnd(tif);
        if (place->diroff == kSeekFailed) {
            TIFFReportClientError(tif->tif_clientdata, kWriterModule, "IO error writing directory");
            return false;
        }
    }
    const uint64_t diroff = place->diroff;
    place->dirsize = _TIFFDirSize(tif, n);
    place->ownnext = diroff + place->dirsize - _TIFFChainLayout(tif)->link;
    uint64_t dataoff = diroff + place->dirsize;
    if (!_TIFFIsBigTIFF(tif)) dataoff &= 0xFFFFFFFFu;
    if (dataoff < diroff || dataoff < place->dirsize) {
        TIFFReportClientError(tif->tif_clientdata, kWriterModule,
                              "Maximum TIFF file size exceeded");
        return false;
    }
    tif->tif_diroffset = diroff;
    tif->tif_dirdataoffset = dataoff + (dataoff & 1);
    if (mode.image) tif->tif_curdir++;
    return true;
}

// The entry pass: the entries in `dir`, their out-of-line values written.
bool EncodeEntries(TIFFHandle* tif, const WriteMode& mode, const DirPlace& place, TIFFDirEntry* dir,
                   uint32_t n, SubifdInfo* sub) {
    uint32_t written = 0;
    if (!WriteEntries(tif, mode.image, &written, dir, sub)) return false;
    if (written != n) {
        TIFFReportClientError(tif->tif_clientdata, kWriterModule,
                              "Directory entries changed while being written");
        return false;
    }
    // A single SubIFD's offset is held in its entry, where it is linked later.
    if (mode.image && sub->written && tif->tif_dir.td_nsubifd == 1) {
        sub->firstslot = 0;
        for (uint32_t k = 0; k < n; k++) {
            if (dir[k].tdir_tag == TIFFTAG_SUBIFD) {
                sub->firstslot = _TIFFDirValueFieldPos(tif, place.diroff, k);
                break;
            }
        }
    }
    return true;
}

// The directory bytes, in file byte order, written at its place.
bool WriteDirectoryBytes(TIFFHandle* tif, const DirPlace& place, const TIFFDirEntry* dir,
                         uint32_t n) {
    LibArray<uint8_t> bytes(place.dirsize);
    if (bytes.get() == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, kWriterModule, "Out of memory");
        return false;
    }
    const TIFFChainLayout* layout = _TIFFChainLayout(tif);
    uint8_t* p = bytes.get();
    _TIFFEncodeDirCount(tif, n, p);
    p += layout->count;
    for (uint32_t i = 0; i < n; i++, p += layout->entry) _TIFFEncodeDirEntry(tif, &dir[i], p);
    _TIFFEncodeFileOffset(tif, tif->tif_nextdiroffset, p);
    errno = 0;
    const auto size = static_cast<tmsize_t>(place.dirsize);
    if (TIFFSeekFile(tif, place.diroff, SEEK_SET) == place.diroff &&
        TIFFWriteProc(tif, bytes.get(), size) == size)
        return true;
    TIFFReportClientError(tif->tif_clientdata, kWriterModule, "IO error writing directory%s",
                          _TIFFIOReason(errno));
    return false;
}

// Links the directory only now that it is complete in the file.
bool LinkPlaced(TIFFHandle* tif, const DirPlace& place) {
    switch (place.placement) {
    case Placement::New: return LinkNewDirectory(tif, place.ownnext) != 0;
    case Placement::Moved:
        return Relink(tif, place.olddiroff, place.diroff, place.ownnext, kWriterModule);
    case Placement::InPlace:
    case Placement::Custom: break;
    }
    return true;
}

// A failed directory is where it was before: not in the file, or its old copy.
bool Unplace(TIFFHandle* tif, const DirPlace& place) {
    tif->tif_diroffset = place.olddiroff;
    return false;
}

// Places, encodes, writes and links the directory of n entries.
bool WriteAndLink(TIFFHandle* tif, const WriteMode& mode, uint32_t n, DirPlace* place,
                  SubifdInfo* sub) {
    LibArray<TIFFDirEntry> dir(n ? n : 1);
    if (dir.get() == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, kWriterModule, "Out of memory");
        return false;
    }
    if (!PlaceDirectory(tif, mode, n, place)) return false;
    if (!EncodeEntries(tif, mode, *place, dir.get(), n, sub) ||
        !WriteDirectoryBytes(tif, *place, dir.get(), n) || !LinkPlaced(tif, *place))
        return Unplace(tif, *place);
    return true;
}

// The page's directory and codec state released, a new directory begun.
void StartFreshDirectory(TIFFHandle* tif) {
    TIFFFreeDirectory(tif);
    tif->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_DIRTYSTRIP);
    (*tif->tif_cleanup)(tif);
    TIFFCreateDirectory(tif);
}

// What the handle remembers of the directory just written.
void RecordWritten(TIFFHandle* tif, const WriteMode& mode, const DirPlace& place,
                   const SubifdInfo& sub, uint64_t* pdiroff) {
    // A directory that ended the main chain and was written anew (here or
    // elsewhere) still ends it, now through its new next-directory field.
    if (place.oldnext != 0 && tif->tif_chainend == place.oldnext)
        tif->tif_chainend = tif->tif_nextdiroffset == 0 ? place.ownnext : 0;
    if (mode.image) {
        tif->tif_lastdiroff = place.diroff;
        tif->tif_lastdirend = tif->tif_dirdataoffset;
        tif->tif_lastdirnext = place.ownnext;
        if (sub.written) {
            tif->tif_flags |= TIFF_INSUBIFD;
            tif->tif_subdirsleft = tif->tif_dir.td_nsubifd;
            tif->tif_subdirlinkoffset = sub.firstslot;
        }
    }
    if (pdiroff != nullptr) *pdiroff = place.diroff;
    if (mode.finishpage) StartFreshDirectory(tif);
}

} // namespace

namespace {

// While an image directory's entries are written, a codec whose fields
// describe its decoded data has them describe the file's stored samples:
// the file keeps describing what its strips hold.
class StoredSampleFields {
public:
    StoredSampleFields(TIFFHandle* tif, bool image)
        : tif_(tif), hook_(image ? tif->tif_traits->directory_as_stored : nullptr) {
        if (hook_ != nullptr) hook_(tif_, 1);
    }
    ~StoredSampleFields() {
        if (hook_ != nullptr) hook_(tif_, 0);
    }
    StoredSampleFields(const StoredSampleFields&) = delete;
    StoredSampleFields& operator=(const StoredSampleFields&) = delete;

private:
    TIFFHandle* tif_;
    void (*hook_)(TIFFHandle*, int);
};

} // namespace

int _TIFFWriteDirectorySec(TIFFHandle* tif, TIFFDirWriteKind kind, uint64_t* pdiroff) {
    const WriteMode mode = ModeOf(kind);
    if (!FinishPendingData(tif, mode)) return 0;
    SubifdInfo sub;
    DirPlace place;
    {
        // Ends before RecordWritten may release the codec.
        StoredSampleFields stored(tif, mode.image);
        uint32_t n = 0;
        if (!CountEntries(tif, mode, &n, &sub)) return 0;
        if (!WriteAndLink(tif, mode, n, &place, &sub)) return 0;
    }
    RecordWritten(tif, mode, place, sub, pdiroff);
    return 1;
}

namespace {

// Gives up a page whose data or directory could not be written: its pending
// bytes, codec state and directory are released and a fresh directory is
// started, so that the next page does not land in the broken one and the
// same failing write is not retried (and reported) by every later call.
void AbandonPage(TIFFHandle* tif) {
    _TIFFReleaseRawBuffer(tif);
    tif->tif_flags &= ~(TIFF_BEENWRITING | TIFF_BUFFERSETUP | TIFF_POSTENCODE);
    StartFreshDirectory(tif);
}

} // namespace

extern "C" {

int TIFFWriteDirectory(TIFFHandle* tif) {
    static const char module[] = "TIFFWriteDirectory";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    if (_TIFFIsReadOnly(tif)) return 1;
    // Strips still with the encoding threads are written first; one they
    // failed on (reported then) fails the page, which is still written.
    const bool encoded = _TIFFEndPageEncodes(tif) != 0;
    // A page described but never given data is still written, so the file
    // keeps every page its caller set up, but the caller learns it is empty.
    const bool empty = PageWithoutData(tif);
    if (!_TIFFWriteDirectorySec(tif, TIFFDirWriteKind::Page, nullptr)) {
        AbandonPage(tif);
        return 0;
    }
    if (!encoded) return 0;
    if (empty) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: No image data was written for this page", tif->tif_name);
        return 0;
    }
    return 1;
}

int TIFFCheckpointDirectory(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFCheckpointDirectory", 0);
    if (tif->tif_dir.td_stripoffset == nullptr) (void)TIFFSetupStrips(tif);
    const int rc = _TIFFIsReadOnly(tif)
                       ? 1
                       : _TIFFWriteDirectorySec(tif, TIFFDirWriteKind::Checkpoint, nullptr);
    TIFFSetWriteOffset(tif, TIFFSeekFile(tif, 0, SEEK_END));
    return rc;
}

int TIFFWriteCustomDirectory(TIFFHandle* tif, uint64_t* pdiroff) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFWriteCustomDirectory", 0);
    if (_TIFFIsReadOnly(tif)) return 1;
    return _TIFFWriteDirectorySec(tif, TIFFDirWriteKind::Custom, pdiroff);
}

} // extern "C"
