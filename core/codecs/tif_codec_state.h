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

// The codec's tag methods go in front of the handle's; the state keeps the
// ones it passes other tags on to (its vgetparent and vsetparent), and
// unchaining puts them back.
template <typename State>
void _TIFFChainTagMethods(TIFFHandle* tif, State* sp, TIFFVGetMethod vget, TIFFVSetMethod vset) {
    sp->vgetparent = tif->tif_tagmethods.vgetfield;
    tif->tif_tagmethods.vgetfield = vget;
    sp->vsetparent = tif->tif_tagmethods.vsetfield;
    tif->tif_tagmethods.vsetfield = vset;
}
template <typename State> void _TIFFUnchainTagMethods(TIFFHandle* tif, const State* sp) {
    tif->tif_tagmethods.vgetfield = sp->vgetparent;
    tif->tif_tagmethods.vsetfield = sp->vsetparent;
}

// The get of a codec whose own tag is one int pseudo-tag: its value, or the
// parent's answer for any other tag.
inline int _TIFFGetOwnIntTag(TIFFHandle* tif, uint32_t tag, va_list ap, uint32_t own, int value,
                             TIFFVGetMethod parent) {
    if (tag == own) {
        *va_arg(ap, int*) = value;
        return 1;
    }
    return (*parent)(tif, tag, ap);
}

#endif // TESSERA_TIF_CODEC_STATE_H
