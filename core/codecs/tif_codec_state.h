// A codec's state block at tif_data: made by its set-up (TIFFInit*) with the
// codec's tags merged, and released by its cleanup.  C++ only; not
// installed.
#ifndef TESSERA_TIF_CODEC_STATE_H
#define TESSERA_TIF_CODEC_STATE_H

#include "tif_internal.h"

// Merges the `count` tag definitions (which must live as long as the
// program) and puts a zeroed block of `size` bytes at tif_data.  Null after
// reporting under `module` why not: `merge_failed` or `no_space`.
void* _TIFFNewCodecStateBlock(TIFFHandle* tif, const TIFFFieldDef* fields, uint32_t count,
                              size_t size, const char* module, const char* merge_failed,
                              const char* no_space);

template <typename State, uint32_t N>
State* _TIFFNewCodecState(TIFFHandle* tif, const TIFFFieldDef (&fields)[N], const char* module,
                          const char* merge_failed, const char* no_space) {
    return static_cast<State*>(
        _TIFFNewCodecStateBlock(tif, fields, N, sizeof(State), module, merge_failed, no_space));
}

// Frees the state block and puts the default codec hooks back.
void _TIFFFreeCodecState(TIFFHandle* tif);

#endif // TESSERA_TIF_CODEC_STATE_H
