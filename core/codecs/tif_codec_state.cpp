// A codec's state block (see tif_codec_state.h).
#include "tif_codec_state.h"

// Tags are merged before the block is allocated, so a failed merge allocates nothing, and neither
// failure changes tif_data.
void* _TIFFNewCodecStateBlock(TIFFHandle* tif, const TIFFFieldDef* fields, uint32_t count,
                              size_t size, const char* module, const char* merge_failed,
                              const char* no_space) {
    if (!_TIFFMergeFields(tif, fields, count)) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s", merge_failed);
        return nullptr;
    }
    void* block = _TIFFAlloc(static_cast<tmsize_t>(size));
    if (block == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s", no_space);
        return nullptr;
    }
    // Zeroing the block lets the codec rely on every field of a fresh state starting as 0 or null.
    _TIFFFillBytes(block, 0, static_cast<tmsize_t>(size));
    tif->tif_data = static_cast<uint8_t*>(block);
    return block;
}

// Leaves tif_data null and the hooks at their defaults, so later calls on the handle no longer
// reach the freed state.
void _TIFFFreeCodecState(TIFFHandle* tif) {
    _TIFFFree(tif->tif_data);
    tif->tif_data = nullptr;
    _TIFFSetDefaultCodecHooks(tif);
}
