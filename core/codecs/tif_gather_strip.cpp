// The strip machine of the codecs that compress a strip in one call (see
// tif_gather_strip.h).
#include "tif_gather_strip.h"

void _TIFFGatherStripFree(TIFFGatherStrip* g) {
    if (g->gather != nullptr) _TIFFFree(g->gather);
    g->gather = nullptr;
    g->gather_size = 0;
    g->gathered = 0;
}

bool _TIFFStripRowsRoom(TIFFStripRows* r, uint64_t want) {
    if (r->size >= want) return true;
    auto* p = static_cast<uint8_t*>(_TIFFRealloc(r->buf, static_cast<tmsize_t>(want)));
    if (p == nullptr) return false;
    r->buf = p;
    r->size = want;
    return true;
}

void _TIFFStripRowsFree(TIFFStripRows* r) {
    if (r->buf != nullptr) _TIFFFree(r->buf);
    r->buf = nullptr;
    r->size = 0;
    r->pos = r->end = 0;
    r->active = false;
}
