// Placeholder until the codec lands: the scheme reports that its support is
// not configured.
#include "tif_internal.h"

#ifdef TESSERA_HAVE_ZSTD
int TIFFInitZSTD(TIFFHandle* tif, int scheme) { return TIFFInitNotConfigured(tif, scheme); }
#endif
