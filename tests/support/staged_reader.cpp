/*
 * Builds a read-ready handle from a file image without running the directory reader. The
 * constructor parses the image with ParseTiff. It opens a write-mode handle in the image's byte
 * order and format, then moves the image into the still-empty MemFile. From the chosen directory
 * it sets the tags, copies the strip or tile arrays by hand, and switches the handle into the
 * state that reading a directory leaves. The mapping procedures refuse, so the only possible
 * mapping is the one the constructor sets up when mapped is true.
 */
#include "staged_reader.h"

#include <fcntl.h>

namespace testsupport {

namespace {

// Mapping procedures that always refuse; any mapping is set up further down from file.bytes.
int MapNothing(thandle_t, void**, uint64_t*) { return 0; }
void UnmapNothing(thandle_t, void*, uint64_t) {}

} // namespace

StagedReader::StagedReader(std::vector<uint8_t> bytes, size_t index, bool mapped) {
    const TiffFile tf = ParseTiff(bytes);
    if (index >= tf.ifds.size()) {
        error_ = "no directory " + std::to_string(index) + ": " + tf.error;
        return;
    }
    const TiffIfd& ifd = tf.ifds[index];
    std::string mode = "w";
    // The mode copies the image's byte order and, with "8", its BigTIFF form: a big-endian BigTIFF
    // gives "wb8".
    mode += tf.big_endian ? "b" : "l";
    if (tf.bigtiff) mode += "8";
    TIFFHandle* tif = TIFFClientOpen("staged.tif", mode.c_str(), &file, MemRead, MemWrite, MemSeek,
                                     MemClose, MemSize, MapNothing, UnmapNothing);
    if (tif == nullptr) {
        error_ = "open failed";
        return;
    }
    // The bytes are moved in only after the open, which saw an empty file, and pos is rewound. tf
    // and ifd were parsed earlier, so they stay valid.
    file.bytes = std::move(bytes);
    file.pos = 0;

    const bool tiled = ifd.find(TIFFTAG_TILEWIDTH) != nullptr;
    bool ok = true;
    // set16 passes an int and set32 a uint32_t. Once a set fails, ok stays false and the remaining
    // sets are skipped.
    auto set16 = [&](uint32_t tag, uint64_t v) { ok = ok && TIFFSetField(tif, tag, int(v)) == 1; };
    auto set32 = [&](uint32_t tag, uint64_t v) {
        ok = ok && TIFFSetField(tif, tag, uint32_t(v)) == 1;
    };
    // Compression first: it installs the codec whose tags follow.
    set16(TIFFTAG_COMPRESSION, ifd.value(TIFFTAG_COMPRESSION, 1));
    // Compression, samples, bits, photometric, planar configuration and fill order fall back to 1
    // when absent.
    set32(TIFFTAG_IMAGEWIDTH, ifd.value(TIFFTAG_IMAGEWIDTH));
    set32(TIFFTAG_IMAGELENGTH, ifd.value(TIFFTAG_IMAGELENGTH));
    set16(TIFFTAG_SAMPLESPERPIXEL, ifd.value(TIFFTAG_SAMPLESPERPIXEL, 1));
    set16(TIFFTAG_BITSPERSAMPLE, ifd.value(TIFFTAG_BITSPERSAMPLE, 1));
    set16(TIFFTAG_PHOTOMETRIC, ifd.value(TIFFTAG_PHOTOMETRIC, 1));
    set16(TIFFTAG_PLANARCONFIG, ifd.value(TIFFTAG_PLANARCONFIG, 1));
    set16(TIFFTAG_FILLORDER, ifd.value(TIFFTAG_FILLORDER, 1));
    if (ifd.find(TIFFTAG_SAMPLEFORMAT))
        set16(TIFFTAG_SAMPLEFORMAT, ifd.value(TIFFTAG_SAMPLEFORMAT));
    if (ifd.find(TIFFTAG_PREDICTOR)) set16(TIFFTAG_PREDICTOR, ifd.value(TIFFTAG_PREDICTOR));
    // YCbCrSubsampling is set only when it has exactly two values, and both go in one call.
    if (const TiffEntry* e = ifd.find(TIFFTAG_YCBCRSUBSAMPLING); e && e->values.size() == 2)
        ok = ok &&
             TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, int(e->values[0]), int(e->values[1])) == 1;
    if (const TiffEntry* e = ifd.find(TIFFTAG_JPEGTABLES))
        ok = ok &&
             TIFFSetField(tif, TIFFTAG_JPEGTABLES, uint32_t(e->data.size()), e->data.data()) == 1;
    if (tiled) {
        set32(TIFFTAG_TILEWIDTH, ifd.value(TIFFTAG_TILEWIDTH));
        set32(TIFFTAG_TILELENGTH, ifd.value(TIFFTAG_TILELENGTH));
    } else {
        // An absent RowsPerStrip becomes 0xFFFFFFFF, which puts the whole image in one strip.
        set32(TIFFTAG_ROWSPERSTRIP, ifd.value(TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFFu));
    }
    const TiffEntry* offs = ifd.find(tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS);
    const TiffEntry* cnts = ifd.find(tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS);
    // Staging stops when a set failed, or when the offset and count arrays are missing, empty or
    // of different lengths. The handle is switched to read mode before it is released.
    if (!ok || offs == nullptr || cnts == nullptr || offs->values.size() != cnts->values.size() ||
        offs->values.empty()) {
        error_ = "tags could not be staged";
        tif->tif_mode = O_RDONLY;
        TIFFReleaseHandle(tif);
        return;
    }
    TIFFDirState* td = &tif->tif_dir;
    const size_t n = offs->values.size();
    // Each array holds n uint64_t values, 8 bytes apiece.
    td->td_stripoffset = static_cast<uint64_t*>(_TIFFAlloc(tmsize_t(n * 8)));
    td->td_stripbytecount = static_cast<uint64_t*>(_TIFFAlloc(tmsize_t(n * 8)));
    for (size_t i = 0; i < n; i++) {
        td->td_stripoffset[i] = offs->values[i];
        td->td_stripbytecount[i] = cnts->values[i];
    }
    td->td_nstrips = uint32_t(n);
    // With separate planes the strips are split evenly among the samples: 6 strips and 3 samples
    // give 2 strips per image.
    td->td_stripsperimage = td->td_planarconfig == PLANARCONFIG_SEPARATE
                                ? uint32_t(n / td->td_samplesperpixel)
                                : uint32_t(n);
    TIFFSetFieldBit(tif, FIELD_STRIPOFFSETS);
    TIFFSetFieldBit(tif, FIELD_STRIPBYTECOUNTS);

    // What reading a directory leaves behind.
    tif->tif_mode = O_RDONLY;
    // The flags left by the write-mode open and the sets are cleared, so the handle behaves like
    // one that has only read a directory.
    tif->tif_flags &= ~(TIFF_BEENWRITING | TIFF_DIRTYDIR | TIFF_DIRTYSTRIP | TIFF_BUFFERSETUP |
                        TIFF_CODERSETUP | TIFF_POSTENCODE);
    tif->tif_flags |= TIFF_MYBUFFER;
    // All-ones current strip, tile and row mean nothing has been read yet.
    tif->tif_curstrip = 0xFFFFFFFFu;
    tif->tif_curtile = 0xFFFFFFFFu;
    tif->tif_row = 0xFFFFFFFFu;
    (*tif->tif_fixuptags)(tif);
    // The cached scanline size is stored; the tile size is -1 for a striped page.
    tif->tif_scanlinesize = TIFFScanlineSize(tif);
    tif->tif_tilesize = tiled ? TIFFTileSize(tif) : -1;
    // The mapping points into file.bytes, so the vector must not grow or be replaced while the
    // handle is in use.
    if (mapped) {
        tif->tif_flags |= TIFF_MAPPED;
        tif->tif_mapbase = file.bytes.data();
        tif->tif_size = tmsize_t(file.bytes.size());
    }
    tif_ = tif;
}

StagedReader::~StagedReader() {
    // No switch to read mode is needed here, because the constructor already made that switch.
    if (tif_ != nullptr) TIFFReleaseHandle(tif_);
}

} // namespace testsupport
