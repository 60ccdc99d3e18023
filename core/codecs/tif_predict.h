// Predictor shared by the LZW and Deflate codecs.
//
// A codec that supports the Predictor tag puts a TIFFPredictorState as the
// FIRST member of its own state block (so tif_data points at it), calls
// TIFFPredictorInit from its init once that block is in tif_data, and calls
// TIFFPredictorCleanup from its cleanup before releasing the block.
#ifndef TESSERA_TIF_PREDICT_H
#define TESSERA_TIF_PREDICT_H

#include "tif_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

// One differencing or accumulation step over count bytes of one row.
// Returns 1, or 0 when it could not run (its working memory failed; the
// failure has been reported).
typedef int (*TIFFPredictorFunc)(TIFFHandle* tif, uint8_t* buf, tmsize_t count);

typedef struct {
    int predictor;    // the tag's value; 1 after init
    tmsize_t stride;  // samples per pixel when contiguous, else 1
    tmsize_t rowsize; // bytes in a scanline, or in a tile row

    TIFFCodeMethod encoderow; // the codec's own encoders, saved when wrapped
    TIFFCodeMethod encodestrip;
    TIFFCodeMethod encodetile;
    TIFFPredictorFunc encodepfunc; // chosen at encoder set-up

    TIFFCodeMethod decoderow; // the codec's own decoders, saved when wrapped
    TIFFCodeMethod decodestrip;
    TIFFCodeMethod decodetile;
    TIFFPredictorFunc decodepfunc; // chosen at decoder set-up

    TIFFVGetMethod vgetparent; // tag methods before the predictor chained in
    TIFFVSetMethod vsetparent;
    TIFFPrintMethod printdir;

    TIFFBoolMethod setupdecode; // the codec's own set-ups
    TIFFBoolMethod setupencode;
} TIFFPredictorState;

// Registers the Predictor tag and chains the tag methods and set-up hooks.
// tif_data must already point at the codec's state block. Returns 1, or 0
// when the tag definition could not be merged (reported).
int TIFFPredictorInit(TIFFHandle* tif);

// Puts back the tag methods and set-up hooks saved by TIFFPredictorInit.
int TIFFPredictorCleanup(TIFFHandle* tif);

#ifdef __cplusplus
}
#endif

#endif // TESSERA_TIF_PREDICT_H
