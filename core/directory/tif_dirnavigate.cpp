// Moving through the chain of directories: to a numbered directory or a
// sub-directory, counting the chain, and unlinking a directory from it.
#include "tif_internal.h"

#include <cerrno>

extern "C" {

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

uint16_t TIFFNumberOfDirectories(TIFFHandle* tif) {
    static const char module[] = "TIFFNumberOfDirectories";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    TIFFChainWalk walk(tif, module);
    uint16_t n = 0;
    while (walk.off != 0) {
        if (!walk.Step()) break;
        if (n == UINT16_MAX) {
            // The count is 16 bits wide; a longer chain is cut off.
            TIFFReportClientWarning(tif->tif_clientdata, module,
                                    "%s: More than %u directories; counting stopped", tif->tif_name,
                                    static_cast<unsigned>(UINT16_MAX));
            break;
        }
        n++;
    }
    return n;
}

uint64_t TIFFCurrentDirOffset(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFCurrentDirOffset", 0);
    return tif->tif_diroffset;
}

int TIFFLastDirectory(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFLastDirectory", 0);
    return tif->tif_nextdiroffset == 0 ? 1 : 0;
}

int TIFFUnlinkDirectory(TIFFHandle* tif, uint16_t dirn) {
    static const char module[] = "TIFFUnlinkDirectory";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    if (_TIFFIsReadOnly(tif)) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Can not unlink directory in read-only file");
        return 0;
    }
    const uint64_t headerlink = _TIFFChainLayout(tif)->headerlink;
    if (dirn == 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "Directory %d does not exist",
                              static_cast<int>(dirn));
        return 0;
    }
    // Walk to directory dirn, keeping the position of the link that leads to
    // it; stepping past it gives the offset its predecessor must point to.
    TIFFChainWalk walk(tif, module);
    uint64_t linkpos = headerlink;
    for (uint16_t n = dirn; n > 0; n--) {
        if (walk.off == 0) {
            TIFFReportClientError(tif->tif_clientdata, module, "Directory %d does not exist",
                                  static_cast<int>(dirn));
            return 0;
        }
        linkpos = walk.linkpos;
        if (!walk.Step()) return 0;
    }
    const uint64_t nextdir = walk.off;

    // Point the link that led to directory dirn at the directory after it.
    if (!_TIFFWriteLinkAt(tif, linkpos, nextdir)) {
        const int err = errno;
        TIFFReportClientError(tif->tif_clientdata, module, "Error writing directory link%s",
                              _TIFFIOReason(err));
        return 0;
    }
    // The chain's end moves back when its last directory goes: the link that
    // led to it now holds 0.
    if (nextdir == 0) tif->tif_chainend = linkpos;
    // Keep the handle's copy of the header in step with the file.
    if (linkpos == headerlink) _TIFFSetFirstDirOffset(tif, nextdir);

    if (tif->tif_cleanup != nullptr) (*tif->tif_cleanup)(tif);
    _TIFFReleaseRawBuffer(tif);
    tif->tif_flags &= ~(TIFF_BUFFERSETUP | TIFF_BEENWRITING | TIFF_POSTENCODE | TIFF_BUFFORWRITE);
    TIFFFreeDirectory(tif);
    TIFFCreateDirectory(tif); // an empty, unlinked directory in its place
    return 1;
}

} // extern "C"
