// What the encoding and decoding threads share: the usable cores, recorded
// messages, and the private handles their workers code strips with.
#include "tif_workers.h"

#include <algorithm>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace {

// Capture procedure behind TIFFMessageRecorder: each report is appended to the recorder's list in
// the order it is made. A null module is stored as an empty string with has_module false, so
// _TIFFReplayMessages can hand null back instead of "".
void RecordMessage(void* data, int is_error, const char* module, const char* text) {
    static_cast<TIFFMessageList*>(data)->push_back(
        TIFFRecordedMessage{is_error, module != nullptr ? module : "", module != nullptr, text});
}

// Capture procedure behind TIFFMessageSilencer: every report made while it is installed is
// discarded.
void DropMessage(void*, int, const char*, const char*) {}

// The private handle's client procedures: the header it writes when opened
// goes nowhere, and nothing else ever reaches them.
tmsize_t NullRead(thandle_t, void*, tmsize_t) { return 0; }
// Claims every byte as written, so opening the private handle and writing its header succeed
// without storing anything.
tmsize_t NullWrite(thandle_t, void*, tmsize_t size) { return size; }
// A SEEK_SET target is reported as reached; every other seek reports position 0.
uint64_t NullSeek(thandle_t, uint64_t off, int whence) { return whence == SEEK_SET ? off : 0; }
int NullClose(thandle_t) { return 0; }
uint64_t NullSize(thandle_t) { return 0; }

// The page's tags that decide how its strips are coded.
bool CopyFields(TIFFHandle* tif, TIFFHandle* w, bool tiles) {
    const TIFFDirState* td = &tif->tif_dir;
    // Geometry comes first. The && chain stops at the first TIFFSetField that fails, and every
    // later step runs only while ok still holds.
    bool ok = TIFFSetField(w, TIFFTAG_IMAGEWIDTH, td->td_imagewidth) &&
              TIFFSetField(w, TIFFTAG_IMAGELENGTH, td->td_imagelength) &&
              TIFFSetField(w, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(td->td_samplesperpixel)) &&
              TIFFSetField(w, TIFFTAG_BITSPERSAMPLE, static_cast<int>(td->td_bitspersample)) &&
              TIFFSetField(w, TIFFTAG_PLANARCONFIG, static_cast<int>(td->td_planarconfig));
    // Tile size and rows per strip are never both copied. Only decoding a tiled page copies tile
    // width and length, because _TIFFOpenPrivateHandle passes tiles false for encoding. Every
    // other case copies ROWSPERSTRIP.
    if (ok && tiles)
        ok = TIFFSetField(w, TIFFTAG_TILEWIDTH, td->td_tilewidth) &&
             TIFFSetField(w, TIFFTAG_TILELENGTH, td->td_tilelength);
    else if (ok)
        ok = TIFFSetField(w, TIFFTAG_ROWSPERSTRIP, td->td_rowsperstrip);
    // Optional tags are copied only when they are set on tif, so w keeps its own defaults wherever
    // tif does.
    if (ok && TIFFFieldSet(tif, FIELD_SAMPLEFORMAT))
        ok = TIFFSetField(w, TIFFTAG_SAMPLEFORMAT, static_cast<int>(td->td_sampleformat));
    if (ok && TIFFFieldSet(tif, FIELD_PHOTOMETRIC))
        ok = TIFFSetField(w, TIFFTAG_PHOTOMETRIC, static_cast<int>(td->td_photometric));
    if (ok && TIFFFieldSet(tif, FIELD_FILLORDER))
        ok = TIFFSetField(w, TIFFTAG_FILLORDER, static_cast<int>(td->td_fillorder));
    // Extra samples need both the count and the per-sample info array.
    if (ok && TIFFFieldSet(tif, FIELD_EXTRASAMPLES))
        ok = TIFFSetField(w, TIFFTAG_EXTRASAMPLES, static_cast<int>(td->td_extrasamples),
                          td->td_sampleinfo);
    if (ok && TIFFFieldSet(tif, FIELD_YCBCRSUBSAMPLING))
        ok = TIFFSetField(w, TIFFTAG_YCBCRSUBSAMPLING, static_cast<int>(td->td_ycbcrsubsampling[0]),
                          static_cast<int>(td->td_ycbcrsubsampling[1]));
    if (ok && TIFFFieldSet(tif, FIELD_REFBLACKWHITE))
        ok = TIFFSetField(w, TIFFTAG_REFERENCEBLACKWHITE, td->td_refblackwhite);
    return ok;
}

// The codec and its settings: the predictor, the T4 and T6 options, every
// integer pseudo-tag the handle knows (quality levels, colour, table and
// coding modes) and whatever else the codec shares (its traits).
bool CopyCodec(TIFFHandle* tif, TIFFHandle* w) {
    const TIFFDirState* td = &tif->tif_dir;
    // The compression is set before the codec tags below, and those tags are copied only where w
    // knows them too.
    bool ok = TIFFSetField(w, TIFFTAG_COMPRESSION, static_cast<int>(td->td_compression)) != 0;
    // A tag counts as known only when both handles define it, so no get or set names a field that
    // one side lacks.
    const auto known = [tif, w](uint32_t tag) {
        return _TIFFFindField(tif, tag, TIFF_NOTYPE) != nullptr &&
               _TIFFFindField(w, tag, TIFF_NOTYPE) != nullptr;
    };
    if (ok && known(TIFFTAG_PREDICTOR)) {
        // When tif gives no predictor, nothing is set on w; the initial 1 is never written.
        uint16_t predictor = 1;
        if (TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor))
            ok = TIFFSetField(w, TIFFTAG_PREDICTOR, static_cast<int>(predictor));
    }
    // The T4 and T6 options are each tried on their own. A failed set stops the rest through ok.
    for (const uint32_t tag : {uint32_t{TIFFTAG_T4OPTIONS}, uint32_t{TIFFTAG_T6OPTIONS}}) {
        uint32_t options = 0;
        if (ok && known(tag) && TIFFGetField(tif, tag, &options))
            ok = TIFFSetField(w, tag, options);
    }
    for (uint32_t i = 0; ok && i < tif->tif_nfields; ++i) {
        const TIFFFieldDef* fip = tif->tif_fields[i];
        // Only pseudo-tags, which lie above the 16-bit tag range, with a plain int set type are
        // copied, and only those that w also defines. The loop ends at the first failed set.
        if (fip->field_tag <= 0xFFFF || fip->set_field_type != TIFF_SETGET_INT) continue;
        if (_TIFFFindField(w, fip->field_tag, TIFF_NOTYPE) == nullptr) continue;
        int value = 0;
        if (TIFFGetField(tif, fip->field_tag, &value)) ok = TIFFSetField(w, fip->field_tag, value);
    }
    // The codec's traits may carry further state over to w; a non-zero result from share means
    // success.
    const auto share = tif->tif_traits->share_state;
    if (ok && share != nullptr) ok = share(tif, w) != 0;
    return ok;
}

// A private handle decodes exactly as tif only when everything the decoders
// and the reader's geometry look at came out the same.
bool DecodesAlike(const TIFFHandle* tif, const TIFFHandle* w) {
    const TIFFDirState* a = &tif->tif_dir;
    const TIFFDirState* b = &w->tif_dir;
    // Only the flags that change how stored bytes are read or reordered must agree; other flag
    // bits may differ.
    constexpr uint32_t kFlags =
        TIFF_ISTILED | TIFF_SWAB | TIFF_UPSAMPLED | TIFF_NOBITREV | TIFF_NOREADRAW | TIFF_FILLORDER;
    const bool tiled = isTiled(tif);
    // Tile geometry and tile size are compared only for a tiled page, and rows per strip only for
    // a stripped one. The codec hooks are compared as function pointers, so a private handle that
    // set up any other decoding path is refused.
    return a->td_imagewidth == b->td_imagewidth && a->td_imagelength == b->td_imagelength &&
           a->td_imagedepth == b->td_imagedepth && a->td_bitspersample == b->td_bitspersample &&
           a->td_sampleformat == b->td_sampleformat && a->td_compression == b->td_compression &&
           a->td_photometric == b->td_photometric && a->td_fillorder == b->td_fillorder &&
           a->td_samplesperpixel == b->td_samplesperpixel &&
           a->td_planarconfig == b->td_planarconfig &&
           a->td_stripsperimage == b->td_stripsperimage &&
           a->td_extrasamples == b->td_extrasamples &&
           a->td_ycbcrsubsampling[0] == b->td_ycbcrsubsampling[0] &&
           a->td_ycbcrsubsampling[1] == b->td_ycbcrsubsampling[1] &&
           (tiled ? a->td_tilewidth == b->td_tilewidth && a->td_tilelength == b->td_tilelength &&
                        a->td_tiledepth == b->td_tiledepth && tif->tif_tilesize == w->tif_tilesize
                  : a->td_rowsperstrip == b->td_rowsperstrip) &&
           (tif->tif_flags & kFlags) == (w->tif_flags & kFlags) &&
           tif->tif_scanlinesize == w->tif_scanlinesize &&
           tif->tif_setupdecode == w->tif_setupdecode && tif->tif_predecode == w->tif_predecode &&
           tif->tif_decoderow == w->tif_decoderow && tif->tif_decodestrip == w->tif_decodestrip &&
           tif->tif_decodetile == w->tif_decodetile && tif->tif_postdecode == w->tif_postdecode &&
           tif->tif_seek == w->tif_seek;
}

} // namespace

int _TIFFUsableCores() {
#ifdef __linux__
    cpu_set_t set;
    // On Linux the affinity mask gives the cores this process may run on. A failed call or a zero
    // count falls through to hardware_concurrency.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    // hardware_concurrency may return 0 when the count is unknown; max keeps the result at least
    // 1.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int _TIFFThreadCount(TIFFHandle* tif, int threads, int max, const char* module) {
    // A negative count is reported under the caller's module. The -1 result keeps it apart from
    // any valid count, which is at least 1.
    if (threads < 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Invalid number of threads %d",
                              tif->tif_name, threads);
        return -1;
    }
    // Example: 0 with an affinity of 12 cores and max 64 gives 12; 100 with max 64 gives 64.
    if (threads == 0) threads = _TIFFUsableCores();
    return std::clamp(threads, 1, max);
}

// The recorder installs its capture for the calling thread and keeps the one before, so recorders
// and silencers nest. capture_ is declared before previous_, so it is initialised by the time its
// address is installed.
TIFFMessageRecorder::TIFFMessageRecorder(TIFFMessageList* list)
    : capture_{RecordMessage, list}, previous_(_TIFFSetMessageCapture(&capture_)) {}

// Restores the earlier capture. Nested recorders and silencers therefore have to end in reverse
// order, which scoped objects do.
TIFFMessageRecorder::~TIFFMessageRecorder() { _TIFFSetMessageCapture(previous_); }

TIFFMessageSilencer::TIFFMessageSilencer()
    : capture_{DropMessage, nullptr}, previous_(_TIFFSetMessageCapture(&capture_)) {}

TIFFMessageSilencer::~TIFFMessageSilencer() { _TIFFSetMessageCapture(previous_); }

void _TIFFReplayMessages(TIFFHandle* tif, const TIFFMessageList& list) {
    // Messages are replayed in recorded order through tif's client reporters. The text goes in as
    // a "%s" argument, so any % inside it prints literally.
    for (const TIFFRecordedMessage& m : list) {
        const char* module = m.has_module ? m.module.c_str() : nullptr;
        if (m.is_error)
            TIFFReportClientError(tif->tif_clientdata, module, "%s", m.text.c_str());
        else
            TIFFReportClientWarning(tif->tif_clientdata, module, "%s", m.text.c_str());
    }
}

void _TIFFClosePrivateHandle(TIFFHandle* w) {
    // A null handle is accepted and ignored.
    if (w == nullptr) return;
    // Reports made while the handle is being closed are dropped.
    TIFFMessageSilencer quiet;
    // Nothing of it is ever to reach a file, and a raw buffer it was lent
    // is not its own.
    w->tif_encodesink = nullptr;
    // With no raw bytes counted and the dirty and writing flags cleared, the close finds no
    // pending strip or directory marked on this handle.
    w->tif_rawcount = 0;
    if (!(w->tif_flags & TIFF_MYBUFFER)) _TIFFReleaseRawBuffer(w);
    w->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_DIRTYSTRIP | TIFF_BEENWRITING | TIFF_POSTENCODE);
    TIFFCloseFile(w);
}

TIFFHandle* _TIFFOpenPrivateHandle(TIFFHandle* tif, TIFFPrivatePurpose purpose) {
    // Only decoding a tiled page makes a tiled private handle; encoding always works on strips.
    const bool decoding = purpose == TIFFPrivatePurpose::Decoding;
    const bool tiles = decoding && isTiled(tif);
    TIFFMessageSilencer quiet;
    // Write mode with tif's byte order ('b' or 'l') and '8' for BigTIFF, so the private handle
    // lays out data as tif does. For a classic file the third character ends the string.
    char mode[4] = {'w', tif->tif_header.common.tiff_magic == TIFF_BIGENDIAN ? 'b' : 'l',
                    _TIFFIsBigTIFF(tif) ? '8' : '\0', '\0'};
    // All I/O goes to the Null procedures with no client data, so no file is touched.
    TIFFHandle* w = TIFFClientOpen(tif->tif_name, mode, nullptr, NullRead, NullWrite, NullSeek,
                                   NullClose, NullSize, _TIFFNoMap, _TIFFNoUnmap);
    if (w == nullptr) return nullptr;
    // TIFFWriteCheck confirms that w can take strips, or tiles when tiles is set, under the copied
    // fields.
    bool ok = CopyFields(tif, w, tiles) && CopyCodec(tif, w) &&
              TIFFWriteCheck(w, tiles ? 1 : 0, "TIFFWriteScanline");
    // The fill-order flag is taken from tif after the checks. DecodesAlike compares it too.
    if (ok) w->tif_flags = (w->tif_flags & ~TIFF_FILLORDER) | (tif->tif_flags & TIFF_FILLORDER);
    if (ok && decoding) {
        // The raw buffer is lent strip by strip (_TIFFDecodeStoredPiece).
        ok = (*w->tif_setupdecode)(w) != 0;
        // Marked as set up only after the codec's setup has succeeded.
        if (ok) w->tif_flags |= TIFF_CODERSETUP;
        // The comparison runs last, once the decode setup has installed w's hooks.
        ok = ok && DecodesAlike(tif, w);
    } else if (ok) {
        // The scanline size is taken from tif rather than recomputed, so rows handed over have
        // tif's length.
        w->tif_scanlinesize = tif->tif_scanlinesize;
        // The write buffer is sized like tif's raw buffer, with at least 1 byte when tif has none.
        ok = TIFFWriteBufferSetup(w, nullptr, std::max<tmsize_t>(tif->tif_rawbufsize, 1)) &&
             (*w->tif_setupencode)(w) != 0;
        if (ok) w->tif_flags |= TIFF_CODERSETUP;
    }
    // Any failure closes w through the usual close path and returns null, which leaves the work to
    // the caller's thread.
    if (!ok) {
        _TIFFClosePrivateHandle(w);
        return nullptr;
    }
    return w;
}
