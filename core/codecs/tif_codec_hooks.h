// The hook slots through which the generic modules call a handle's codec.
// Part of the internal header: sources include "tif_internal.h", not this.
#ifndef TESSERA_TIF_CODEC_HOOKS_H
#define TESSERA_TIF_CODEC_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*TIFFBoolMethod)(TIFFHandle*);
typedef int (*TIFFPreMethod)(TIFFHandle*, uint16_t);
typedef int (*TIFFCodeMethod)(TIFFHandle*, uint8_t* buf, tmsize_t size, uint16_t sample);
typedef int (*TIFFSeekMethod)(TIFFHandle*, uint32_t);
typedef void (*TIFFVoidMethod)(TIFFHandle*);
typedef uint32_t (*TIFFStripMethod)(TIFFHandle*, uint32_t);
typedef void (*TIFFTileMethod)(TIFFHandle*, uint32_t*, uint32_t*);

// The handle's part: its codec's hooks and private state (tif_codec sets the
// defaults, each TIFFInit* its own).
typedef struct {
    TIFFBoolMethod tif_fixuptags;
    TIFFBoolMethod tif_setupdecode;
    TIFFPreMethod tif_predecode;
    TIFFBoolMethod tif_setupencode;
    TIFFPreMethod tif_preencode;
    TIFFBoolMethod tif_postencode;
    TIFFCodeMethod tif_decoderow;
    TIFFCodeMethod tif_encoderow;
    TIFFCodeMethod tif_decodestrip;
    TIFFCodeMethod tif_encodestrip;
    TIFFCodeMethod tif_decodetile;
    TIFFCodeMethod tif_encodetile;
    TIFFVoidMethod tif_close;
    TIFFSeekMethod tif_seek;
    TIFFVoidMethod tif_cleanup;
    TIFFStripMethod tif_defstripsize;
    TIFFTileMethod tif_deftilesize;
    const struct TIFFCodecTraits* tif_traits; // what generic modules ask of the codec; never null
    uint8_t* tif_data;                        // codec's private state
} TIFFCodecHooks;

#ifdef __cplusplus
}
#endif

#endif // TESSERA_TIF_CODEC_HOOKS_H
