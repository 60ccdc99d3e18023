// Compression scheme table, codecs registered at run time, the default codec
// hooks and the placeholders for schemes whose support is not built in.
#include "tif_internal.h"

#include <stdio.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace {

// ----------------------------------------------------------------------
// Default hooks
// ----------------------------------------------------------------------

int NoFixupTags(TIFFHandle*) { return 1; }
int NoSetup(TIFFHandle*) { return 1; }
int NoPrePost(TIFFHandle*, uint16_t) { return 1; }
void NoClose(TIFFHandle*) {}
void NoCleanup(TIFFHandle*) {}

// Shared by the six not-implemented coders: names the directory's scheme
// when it is known, else gives its number.
int NotImplemented(TIFFHandle* tif, const char* method, const char* direction) {
    TIFFCodecFound c;
    if (_TIFFLookupCODEC(tif->tif_dir.td_compression, &c))
        TIFFReportClientError(tif->tif_clientdata, tif->tif_name, "%s %s %s is not implemented",
                              c.name.c_str(), method, direction);
    else
        TIFFReportClientError(
            tif->tif_clientdata, tif->tif_name, "Compression scheme %u %s %s is not implemented",
            static_cast<unsigned>(tif->tif_dir.td_compression), method, direction);
    return -1;
}

int NoRowDecode(TIFFHandle* tif, uint8_t*, tmsize_t, uint16_t) {
    return NotImplemented(tif, "scanline", "decoding");
}
int NoStripDecode(TIFFHandle* tif, uint8_t*, tmsize_t, uint16_t) {
    return NotImplemented(tif, "strip", "decoding");
}
int NoTileDecode(TIFFHandle* tif, uint8_t*, tmsize_t, uint16_t) {
    return NotImplemented(tif, "tile", "decoding");
}
int NoRowEncode(TIFFHandle* tif, uint8_t*, tmsize_t, uint16_t) {
    return NotImplemented(tif, "scanline", "encoding");
}
int NoStripEncode(TIFFHandle* tif, uint8_t*, tmsize_t, uint16_t) {
    return NotImplemented(tif, "strip", "encoding");
}
int NoTileEncode(TIFFHandle* tif, uint8_t*, tmsize_t, uint16_t) {
    return NotImplemented(tif, "tile", "encoding");
}

int NoSeek(TIFFHandle* tif, uint32_t) {
    TIFFReportClientError(tif->tif_clientdata, tif->tif_name,
                          "Compression algorithm does not support random access");
    return 0;
}

// Traits of the default hooks, of schemes not built in and of codecs
// registered at run time.
constexpr TIFFCodecTraits kDefaultTraits{};

// The set-up of a scheme whose support is not built in: always refuses.
int NotConfigured(TIFFHandle* tif) {
    TIFFCodecFound c;
    char number[16];
    const char* name = number;
    if (_TIFFLookupCODEC(tif->tif_dir.td_compression, &c))
        name = c.name.c_str();
    else
        snprintf(number, sizeof number, "%d", static_cast<int>(tif->tif_dir.td_compression));
    TIFFReportClientError(tif->tif_clientdata, tif->tif_name,
                          "%s compression support is not configured", name);
    return 0;
}

// ----------------------------------------------------------------------
// Codecs registered at run time
// ----------------------------------------------------------------------

// One block per registration: this header, then the copy of the name.
struct CodecLink {
    CodecLink* next;
    TIFFCodecEntry* info;
    TIFFCodecEntry entry;
};

CodecLink* _TIFFRegisteredCodecList = nullptr;
// Codecs are registered and unregistered while other threads open files and
// look codecs up: the list (and the retired names below) change under the
// lock held exclusively, and are read under it shared.
std::shared_mutex g_codecs;

// Names of the last few entries unregistered, remembered by address: a
// second unregistration of the same entry can then name it without reading
// the released block.
struct RetiredEntry {
    const TIFFCodecEntry* entry;
    char name[64];
};
RetiredEntry retired[8];
unsigned retired_next = 0;

void RememberRetired(const TIFFCodecEntry* c) {
    RetiredEntry* slot = nullptr;
    for (RetiredEntry& r : retired)
        if (r.entry == c) slot = &r; // the address came back: forget its old name
    if (slot == nullptr) slot = &retired[retired_next++ % (sizeof retired / sizeof retired[0])];
    RetiredEntry& r = *slot;
    r.entry = c;
    snprintf(r.name, sizeof r.name, "%s", c->name);
}

const char* RetiredName(const TIFFCodecEntry* c) {
    for (const RetiredEntry& r : retired)
        if (r.entry == c) return r.name;
    return nullptr;
}

} // namespace

// ----------------------------------------------------------------------
// Built-in scheme table
// ----------------------------------------------------------------------

// Rows of the schemes this library does not carry (PixarLog: no public
// description of it exists; LZMA; JBIG and Zstandard when their libraries are
// left out of the build) get the not-configured init, so they are accepted
// as tag values and fail at their first set-up.
#ifdef TESSERA_HAVE_JBIG
#define TESSERA_JBIG_INIT TIFFInitJBIG
#else
#define TESSERA_JBIG_INIT TIFFInitNotConfigured
#endif
#ifdef TESSERA_HAVE_ZSTD
#define TESSERA_ZSTD_INIT TIFFInitZSTD
#else
#define TESSERA_ZSTD_INIT TIFFInitNotConfigured
#endif
extern "C" const TIFFCodecEntry _TIFFBuiltinCodecTable[] = {
    {"None", COMPRESSION_NONE, TIFFInitDumpMode},
    {"LZW", COMPRESSION_LZW, TIFFInitLZW},
    {"PackBits", COMPRESSION_PACKBITS, TIFFInitPackBits},
    {"ThunderScan", COMPRESSION_THUNDERSCAN, TIFFInitThunderScan},
    {"NeXT", COMPRESSION_NEXT, TIFFInitNeXT},
    {"JPEG", COMPRESSION_JPEG, TIFFInitJPEG},
    {"Old-style JPEG", COMPRESSION_OJPEG, TIFFInitOJPEG},
    {"CCITT RLE", COMPRESSION_CCITTRLE, TIFFInitCCITTFax},
    {"CCITT RLE/W", COMPRESSION_CCITTRLEW, TIFFInitCCITTFax},
    {"CCITT Group 3", COMPRESSION_CCITTFAX3, TIFFInitCCITTFax},
    {"CCITT Group 4", COMPRESSION_CCITTFAX4, TIFFInitCCITTFax},
    {"ISO JBIG", COMPRESSION_JBIG, TESSERA_JBIG_INIT},
    {"Deflate", COMPRESSION_DEFLATE, TIFFInitZIP},
    {"AdobeDeflate", COMPRESSION_ADOBE_DEFLATE, TIFFInitZIP},
    {"PixarLog", COMPRESSION_PIXARLOG, TIFFInitNotConfigured},
    {"SGILog", COMPRESSION_SGILOG, TIFFInitSGILog},
    {"SGILog24", COMPRESSION_SGILOG24, TIFFInitSGILog},
    {"LZMA", COMPRESSION_LZMA, TIFFInitNotConfigured},
    {"ZSTD", COMPRESSION_ZSTD, TESSERA_ZSTD_INIT},
    {nullptr, 0, nullptr},
};

int _TIFFRequireGraySamples(TIFFHandle* tif, uint16_t bits, const char* scheme) {
    const TIFFDirState& td = tif->tif_dir;
    if (td.td_bitspersample == bits && td.td_samplesperpixel == 1) return 1;
    TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                          "%s compression codes %u-bit gray with one sample per pixel, not "
                          "%u-bit with %u samples",
                          scheme, static_cast<unsigned>(bits),
                          static_cast<unsigned>(td.td_bitspersample),
                          static_cast<unsigned>(td.td_samplesperpixel));
    return 0;
}

int _TIFFWholeRows(TIFFHandle* tif, tmsize_t occ, const char* scheme, tmsize_t* rowsize,
                   uint32_t* width) {
    const bool tiled = isTiled(tif);
    *rowsize = tiled ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
    *width = tiled ? tif->tif_dir.td_tilewidth : tif->tif_dir.td_imagewidth;
    if (*rowsize > 0 && occ % *rowsize == 0) return 1;
    TIFFReportClientError(tif->tif_clientdata, _TIFFFileName(tif),
                          "%s decoding takes whole rows of %lld bytes, not %lld bytes", scheme,
                          static_cast<long long>(*rowsize), static_cast<long long>(occ));
    return 0;
}

bool _TIFFGatherRoom(TIFFHandle* tif, uint8_t** buf, tmsize_t* size, tmsize_t gathered, tmsize_t n,
                     tmsize_t limit) {
    if (n > limit - gathered) return false;
    const tmsize_t need = gathered + n;
    if (need <= *size) return true;
    uint64_t want = isTiled(tif) ? static_cast<uint64_t>(std::max<tmsize_t>(tif->tif_tilesize, 0))
                                 : TIFFStripSize64(tif);
    want = std::clamp<uint64_t>(want, static_cast<uint64_t>(need), static_cast<uint64_t>(limit));
    auto* grown = static_cast<uint8_t*>(_TIFFRealloc(*buf, static_cast<tmsize_t>(want)));
    if (grown == nullptr) return false;
    *buf = grown;
    *size = static_cast<tmsize_t>(want);
    return true;
}

// ----------------------------------------------------------------------
// Lookup and installation
// ----------------------------------------------------------------------

bool _TIFFLookupCODEC(uint16_t scheme, TIFFCodecFound* found) {
    {
        std::shared_lock lock(g_codecs);
        for (const CodecLink* cd = _TIFFRegisteredCodecList; cd != nullptr; cd = cd->next)
            if (cd->info->scheme == scheme) {
                *found = {cd->info->init, false, cd->info->name != nullptr ? cd->info->name : ""};
                return true;
            }
    }
    for (const TIFFCodecEntry* c = _TIFFBuiltinCodecTable; c->name != nullptr; c++)
        if (c->scheme == scheme) {
            *found = {c->init, true, c->name};
            return true;
        }
    return false;
}

const TIFFCodecEntry* _TIFFFindCODEC(uint16_t scheme) {
    {
        std::shared_lock lock(g_codecs);
        for (const CodecLink* cd = _TIFFRegisteredCodecList; cd != nullptr; cd = cd->next)
            if (cd->info->scheme == scheme) return cd->info;
    }
    for (const TIFFCodecEntry* c = _TIFFBuiltinCodecTable; c->name != nullptr; c++)
        if (c->scheme == scheme) return c;
    return nullptr;
}

void _TIFFSetDefaultCodecHooks(TIFFHandle* tif) {
    tif->tif_fixuptags = NoFixupTags;
    tif->tif_setupdecode = NoSetup;
    tif->tif_predecode = NoPrePost;
    tif->tif_setupencode = NoSetup;
    tif->tif_preencode = NoPrePost;
    tif->tif_postencode = NoSetup;
    tif->tif_decoderow = NoRowDecode;
    tif->tif_encoderow = NoRowEncode;
    tif->tif_decodestrip = NoStripDecode;
    tif->tif_encodestrip = NoStripEncode;
    tif->tif_decodetile = NoTileDecode;
    tif->tif_encodetile = NoTileEncode;
    tif->tif_close = NoClose;
    tif->tif_seek = NoSeek;
    tif->tif_cleanup = NoCleanup;
    tif->tif_defstripsize = _TIFFDefaultStripSize;
    tif->tif_deftilesize = _TIFFDefaultTileSize;
    tif->tif_traits = &kDefaultTraits;
    tif->tif_flags &= ~(TIFF_NOBITREV | TIFF_NOREADRAW);
}

int TIFFSetCompressionScheme(TIFFHandle* tif, int scheme) {
    TIFFCodecFound c;
    const bool known = _TIFFLookupCODEC(static_cast<uint16_t>(scheme), &c);
    _TIFFSetDefaultCodecHooks(tif);
    // An unknown scheme (or a registration without an init) is accepted with
    // the default hooks: the first encode or decode then says it is not
    // implemented.
    if (!known || c.init == nullptr) return 1;
    const int ok = (*c.init)(tif, scheme);
    // A codec registered at run time keeps the default traits even when its
    // init borrows a built-in codec's: nothing is known of its state.
    if (!c.builtin) tif->tif_traits = &kDefaultTraits;
    return ok;
}

int TIFFInitNotConfigured(TIFFHandle* tif, int) {
    tif->tif_fixuptags = NotConfigured;
    tif->tif_setupdecode = NotConfigured;
    tif->tif_setupencode = NotConfigured;
    return 1;
}

// ----------------------------------------------------------------------
// Public registration interface
// ----------------------------------------------------------------------

TIFFCodecEntry* TIFFRegisterCODEC(uint16_t scheme, const char* name, TIFFInitMethod init) {
    TIFF_REFUSE_NULL_BUFFER(name == nullptr, "TIFFRegisterCODEC", nullptr);
    if (name == nullptr) name = "";
    size_t namelen = strlen(name) + 1;
    auto* cd =
        static_cast<CodecLink*>(_TIFFAlloc(static_cast<tmsize_t>(sizeof(CodecLink) + namelen)));
    if (cd == nullptr) {
        TIFFReportError("TIFFRegisterCODEC", "No space to register compression scheme %s", name);
        return nullptr;
    }
    char* copy = reinterpret_cast<char*>(cd + 1);
    memcpy(copy, name, namelen);
    cd->info = &cd->entry;
    cd->entry.name = copy;
    cd->entry.scheme = scheme;
    cd->entry.init = init;
    std::unique_lock lock(g_codecs);
    cd->next = _TIFFRegisteredCodecList;
    _TIFFRegisteredCodecList = cd;
    return cd->info;
}

void TIFFUnRegisterCODEC(TIFFCodecEntry* c) {
    TIFF_REFUSE_NULL_BUFFER(c == nullptr, "TIFFUnRegisterCODEC", );
    char retired_name[sizeof RetiredEntry::name];
    const char* name = nullptr;
    {
        std::unique_lock lock(g_codecs);
        for (CodecLink** pcd = &_TIFFRegisteredCodecList; *pcd != nullptr; pcd = &(*pcd)->next) {
            if ((*pcd)->info == c) {
                CodecLink* cd = *pcd;
                *pcd = cd->next;
                RememberRetired(c);
                lock.unlock();
                _TIFFFree(cd);
                return;
            }
        }
        // Copied: the message is reported without the lock (a reporter may
        // call the library).
        if (const char* retired_as = RetiredName(c); retired_as != nullptr) {
            snprintf(retired_name, sizeof retired_name, "%s", retired_as);
            name = retired_name;
        }
    }
    if (name == nullptr) name = (c != nullptr && c->name != nullptr) ? c->name : "(null)";
    TIFFReportError("TIFFUnRegisterCODEC", "Cannot remove compression scheme %s; not registered",
                    name);
}

int TIFFIsCODECConfigured(uint16_t scheme) {
    TIFFCodecFound c;
    if (!_TIFFLookupCODEC(scheme, &c) || c.init == nullptr || c.init == TIFFInitNotConfigured)
        return 0;
    return 1;
}

TIFFCodecEntry* TIFFGetConfiguredCODECs(void) {
    TIFFCodecEntry* codecs = nullptr;
    tmsize_t n = 0;
    auto append = [&](const TIFFCodecEntry& e) {
        auto* grown = static_cast<TIFFCodecEntry*>(
            _TIFFRealloc(codecs, static_cast<tmsize_t>((n + 1) * sizeof(TIFFCodecEntry))));
        if (grown == nullptr) {
            _TIFFFree(codecs);
            codecs = nullptr;
            return false;
        }
        codecs = grown;
        codecs[n++] = e;
        return true;
    };
    {
        std::shared_lock lock(g_codecs);
        for (const CodecLink* cd = _TIFFRegisteredCodecList; cd != nullptr; cd = cd->next)
            if (!append(*cd->info)) return nullptr;
    }
    // Judged by the row's own init, so a registration that overrides a
    // built-in number never hides the built-in row.
    for (const TIFFCodecEntry* c = _TIFFBuiltinCodecTable; c->name != nullptr; c++)
        if (c->init != nullptr && c->init != TIFFInitNotConfigured && !append(*c)) return nullptr;
    if (!append(TIFFCodecEntry{nullptr, 0, nullptr})) return nullptr;
    return codecs;
}
