// Placeholder until the codec lands: the scheme reports that its support is
// not configured.
#include "tif_internal.h"

int TIFFInitNeXT(TIFFHandle* tif, int scheme) { return TIFFInitNotConfigured(tif, scheme); }
