/*
 * Strips and tiles of a page decoded for a reader that takes the whole page
 * (the RGBA page reader): the decode-thread setting of the handle and the
 * loop that hands each group of decoded pieces to its consumer.
 */
#include "tif_internal.h"

#include <algorithm>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace {

// The upper bound applied to the decode thread count a caller asks for.
constexpr int kMaxDecodeThreads = 64;

// Counts the cores this process may run on, like _TIFFUsableCores. The result may be 0 when
// hardware_concurrency does not know, and TIFFSetDecodeThreads then clamps it to 1.
int UsableCores() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    return static_cast<int>(std::thread::hardware_concurrency());
}

// Decoded size of a whole piece of the page.
tmsize_t PieceSize(TIFFHandle* tif, int tiles, uint32_t piece) {
    // Every tile decodes to the full tile size. Strips are sized by their rows, because the last
    // strip of a plane may be shorter.
    if (tiles) return TIFFTileSize(tif);
    const TIFFDirState* td = &tif->tif_dir;
    const uint32_t rps = std::min(td->td_rowsperstrip, td->td_imagelength);
    // Piece numbers run on across planes, so taking the modulo by strips per image gives the band
    // within its plane. Example: length 100, 32 rows per strip, 4 strips per image, piece 7: band
    // 3, first row 96, 4 rows.
    const uint32_t band = td->td_stripsperimage != 0 ? piece % td->td_stripsperimage : 0;
    const uint64_t first = uint64_t{band} * rps;
    // A band that starts past the image gets 0 rows, and the caller then reports that it has no
    // size.
    const uint32_t rows =
        first >= td->td_imagelength
            ? 0
            : static_cast<uint32_t>(std::min<uint64_t>(rps, td->td_imagelength - first));
    return TIFFVStripSize(tif, rows);
}

} // namespace

extern "C" {

int TIFFSetDecodeThreads(TIFFHandle* tif, int threads) {
    static const char module[] = "TIFFSetDecodeThreads";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    if (threads < 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Invalid number of threads %d",
                              tif->tif_name, threads);
        return 0;
    }
    if (threads == 0) threads = UsableCores();
    // The stored count is always within 1..kMaxDecodeThreads.
    tif->tif_decodethreads = std::clamp(threads, 1, kMaxDecodeThreads);
    return 1;
}

int TIFFGetDecodeThreads(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetDecodeThreads", 0);
    // A new handle's 0 is reported as 1.
    return tif->tif_decodethreads > 0 ? tif->tif_decodethreads : 1;
}

void _TIFFStopDecodes(TIFFHandle*) {}

int _TIFFDecodeGroups(TIFFHandle* tif, int tiles, uint32_t first, uint32_t count,
                      uint16_t per_group, uint32_t stride, TIFFDecodedGroupProc use, void* ctx,
                      const char* module) {
    // The arrays hold at most 8 pieces. A group size outside 1..8 returns 0 without any message.
    if (per_group == 0 || per_group > 8) return 0;
    uint8_t* bufs[8] = {};
    tmsize_t sizes[8] = {};
    tmsize_t caps[8] = {};
    int ok = 1;
    for (uint32_t g = first; ok && g < first + count; g++) {
        for (uint16_t k = 0; k < per_group; k++) {
            // Example: per_group 3, stride 10, group 2 reads pieces 2, 12 and 22.
            const uint32_t piece = g + k * stride;
            const tmsize_t want = PieceSize(tif, tiles, piece);
            if (want <= 0) {
                TIFFReportClientError(tif->tif_clientdata, module, "%s: %s %lu has no size",
                                      tif->tif_name, tiles ? "Tile" : "Strip",
                                      static_cast<unsigned long>(piece));
                ok = 0;
                break;
            }
            // The buffers are kept from group to group and are replaced only when a piece needs
            // more room than they have.
            if (want > caps[k]) {
                _TIFFFree(bufs[k]);
                bufs[k] = static_cast<uint8_t*>(_TIFFAlloc(want));
                caps[k] = bufs[k] != nullptr ? want : 0;
                if (bufs[k] == nullptr) {
                    TIFFReportClientError(tif->tif_clientdata, module,
                                          "%s: No space for %s %lu", tif->tif_name,
                                          tiles ? "tile" : "strip",
                                          static_cast<unsigned long>(piece));
                    ok = 0;
                    break;
                }
            }
            // The read reports its own errors; a negative size ends the call with 0.
            sizes[k] = tiles ? TIFFReadEncodedTile(tif, piece, bufs[k], want)
                             : TIFFReadEncodedStrip(tif, piece, bufs[k], want);
            if (sizes[k] < 0) {
                ok = 0;
                break;
            }
        }
        // use receives all per_group buffers and sizes; slots past per_group stay null and 0.
        if (ok && !use(ctx, g, bufs, sizes)) ok = 0;
    }
    // The buffers are freed on every way out of the loop, including after a failure.
    for (auto* b : bufs) _TIFFFree(b);
    return ok;
}

} // extern "C"
