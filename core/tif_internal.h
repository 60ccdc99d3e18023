// The library's internal header: every module's declarations and the handle
// record made of their parts.  Sources, tests, fuzz targets and benchmarks
// include this; it is not installed (programs see only tessera.h).
#ifndef TESSERA_TIF_INTERNAL_H
#define TESSERA_TIF_INTERNAL_H

#include "tessera.h"

#include "base/tif_base.h"
#include "tags/tif_tags.h"
#include "directory/tif_dirchain.h"
#include "directory/tif_directory.h"
#include "codecs/tif_codec_hooks.h"
#include "data/tif_data.h"
#include "threads/tif_threads.h"
#include "handle/tif_handle.h"
#include "codecs/tif_codecs.h"

#endif // TESSERA_TIF_INTERNAL_H
