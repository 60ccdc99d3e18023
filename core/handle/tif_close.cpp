// The end of a handle's life: flushing pending image data and the current
// directory, releasing everything the handle owns, closing the file.
#include "tif_internal.h"

#include <climits>

namespace {

// Only the strip placement changed in a directory already in the file:
// patch its offsets and byte counts entries in place.
bool PatchStripEntries(TIFFHandle* tif) {
    const bool tiled = isTiled(tif);
    const uint16_t offtag = tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
    const uint16_t cnttag = tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
    const uint32_t n = tif->tif_dir.td_nstrips;
    if (n > static_cast<uint32_t>(INT_MAX)) return false;
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    if (!TIFFGetField(tif, offtag, &offsets) || offsets == nullptr) return false;
    if (!TIFFGetField(tif, cnttag, &counts) || counts == nullptr) return false;
    if (!TIFFResetField(tif, offtag, TIFF_LONG8, static_cast<int>(n), offsets)) return false;
    if (!TIFFResetField(tif, cnttag, TIFF_LONG8, static_cast<int>(n), counts)) return false;
    return true;
}

} // namespace

extern "C" {

void _TIFFReleaseRawBuffer(TIFFHandle* tif) {
    if ((tif->tif_flags & TIFF_MYBUFFER) && tif->tif_rawbuf != nullptr) _TIFFFree(tif->tif_rawbuf);
    tif->tif_flags |= TIFF_MYBUFFER;
    tif->tif_flags &= ~TIFF_BUFFERSETUP;
    tif->tif_rawbuf = nullptr;
    tif->tif_rawbufsize = 0;
    tif->tif_rawpos = nullptr;
    tif->tif_rawcount = 0;
    tif->tif_rawbufoffset = 0;
    tif->tif_rawbufloaded = 0;
    tif->tif_rawaheadoffset = 0;
    tif->tif_rawaheadcount = 0;
}

int _TIFFEndStripData(TIFFHandle* tif) {
    // Strips still with the encoding threads reach the file first.
    if (!_TIFFSettleEncodes(tif, 0)) return 0;
    if (!(tif->tif_flags & TIFF_BEENWRITING)) return 1;
    if (tif->tif_flags & TIFF_POSTENCODE) {
        tif->tif_flags &= ~TIFF_POSTENCODE;
        if (!(*tif->tif_postencode)(tif)) return 0;
    }
    return TIFFFlushRawData(tif);
}

int TIFFFlushImageData(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFFlushImageData", 0);
    return _TIFFEndStripData(tif) && _TIFFWriteGathered(tif);
}

int TIFFFlushFile(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFFlushFile", 0);
    if (_TIFFIsReadOnly(tif)) return 1;
    if (!TIFFFlushImageData(tif)) return 0;
    const uint32_t dirty = tif->tif_flags & (TIFF_DIRTYDIR | TIFF_DIRTYSTRIP);
    // The patch needs the directory in the file; one not written yet is
    // simply written below.
    if (dirty == TIFF_DIRTYSTRIP && (tif->tif_mode & O_ACCMODE) == O_RDWR &&
        tif->tif_diroffset != 0) {
        if (PatchStripEntries(tif)) {
            tif->tif_flags &= ~(TIFF_DIRTYSTRIP | TIFF_BEENWRITING);
            return 1;
        }
    }
    if (tif->tif_flags & (TIFF_DIRTYDIR | TIFF_DIRTYSTRIP))
        return TIFFRewriteDirectory(tif) ? 1 : 0;
    return 1;
}

void TIFFReleaseHandle(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFReleaseHandle", );
    if (tif == nullptr) return;
    if (!_TIFFIsReadOnly(tif)) (void)TIFFFlushFile(tif);
    _TIFFStopEncodes(tif);
    _TIFFStopDecodes(tif);
    if (tif->tif_cleanup != nullptr) (*tif->tif_cleanup)(tif);
    TIFFFreeDirectory(tif);
    if (tif->tif_seendirs != nullptr) {
        _TIFFFree(tif->tif_seendirs);
        tif->tif_seendirs = nullptr;
    }
    while (tif->tif_clientinfo != nullptr) {
        TIFFClientInfoLink* link = tif->tif_clientinfo;
        tif->tif_clientinfo = link->next;
        _TIFFFree(link->name);
        _TIFFFree(link); // link->data belongs to the client
    }
    _TIFFFree(tif->tif_gatherbuf); // emptied with the directory above
    tif->tif_gatherbuf = nullptr;
    _TIFFReleaseRawBuffer(tif);
    // Unmap only what was mapped: a handle whose open failed early may carry
    // the flag without a mapping.
    if ((tif->tif_flags & TIFF_MAPPED) && tif->tif_mapbase != nullptr && tif->tif_unmapproc)
        (*tif->tif_unmapproc)(tif->tif_clientdata, tif->tif_mapbase,
                              static_cast<uint64_t>(static_cast<int64_t>(tif->tif_size)));
    if (tif->tif_fields != nullptr) _TIFFFreeFieldsArray(tif);
    if (tif->tif_fieldarrays != nullptr) {
        for (uint32_t i = 0; i < tif->tif_nfieldarrays; i++) {
            TIFFFieldDefArray* fa = &tif->tif_fieldarrays[i];
            if (fa->fa_allocated != 0 && fa->fa_fields != nullptr) _TIFFFree(fa->fa_fields);
        }
        _TIFFFree(tif->tif_fieldarrays);
        tif->tif_fieldarrays = nullptr;
        tif->tif_nfieldarrays = 0;
    }
    _TIFFFree(tif);
}

void TIFFCloseFile(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFCloseFile", );
    if (tif == nullptr) return;
    const TIFFCloseProc closeproc = tif->tif_closeproc;
    const thandle_t client = tif->tif_clientdata;
    TIFFReleaseHandle(tif);
    if (closeproc != nullptr) (void)(*closeproc)(client);
}

} // extern "C"
