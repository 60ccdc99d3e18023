// The chain of directories in the file, in one place: the layout sizes, one
// directory's count and link read with their bounds checks, the entry-count
// rule shared by the reader, the walkers and the writer, the visited list
// that stops a chain looping back, and the walk along the main chain.
//
// The reader (TIFFFetchDirectory, TIFFReadDirectory, TIFFSetDirectory), the
// walkers (TIFFAdvanceDirectory, TIFFNumberOfDirectories, TIFFUnlinkDirectory),
// the writer's linking and the rewriter all take their sizes, counts and
// links from here, so they cannot disagree on what a directory is.
#include "tif_internal.h"

#include <cerrno>
#include <cstring>

namespace {

// Classic layout. The field widths, the header-link position (4) that a chain walk starts its
// linkpos at, and the writer's entry cap come from the TIFF_CLASSIC_* constants, so every user of
// _TIFFChainLayout reads the same numbers.
constexpr TIFFChainLayout kClassic = {TIFF_CLASSIC_HEADER_SIZE, 4,
                                      TIFF_CLASSIC_COUNT_SIZE,  TIFF_CLASSIC_ENTRY_SIZE,
                                      TIFF_CLASSIC_LINK_SIZE,   TIFF_CLASSIC_MAX_ENTRIES};
// BigTIFF layout. Its entry cap is UINT64_MAX, so _TIFFDirCountWritable never refuses a BigTIFF
// count; only the classic cap can.
constexpr TIFFChainLayout kBig = {TIFF_BIG_HEADER_SIZE, 8,
                                  TIFF_BIG_COUNT_SIZE,  TIFF_BIG_ENTRY_SIZE,
                                  TIFF_BIG_LINK_SIZE,   UINT64_MAX};

bool Mapped(const TIFFHandle* tif) { return (tif->tif_flags & TIFF_MAPPED) != 0; }

// A zero or negative tif_size gives 0, so every mapped bounds check below fails instead of turning
// a negative size into a huge unsigned one.
uint64_t MappedSize(const TIFFHandle* tif) {
    return tif->tif_size > 0 ? static_cast<uint64_t>(tif->tif_size) : 0;
}

// A field of `width` bytes (2, 4 or 8) as the file stores it.
uint64_t DecodeField(const TIFFHandle* tif, const uint8_t* p, uint32_t width) {
    // Any width other than 2 or 4 is treated as 8. Callers pass only 2 or a layout's count or link
    // width.
    const bool swab = _TIFFNeedsSwab(tif);
    if (width == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        if (swab) TIFFSwabShort(&v);
        return v;
    }
    if (width == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        if (swab) TIFFSwabLong(&v);
        return v;
    }
    uint64_t v;
    std::memcpy(&v, p, 8);
    if (swab) TIFFSwabLong8(&v);
    return v;
}

// The low `width` bytes of value, as the file stores them.
void EncodeField(const TIFFHandle* tif, uint64_t value, uint32_t width, uint8_t* p) {
    const bool swab = _TIFFNeedsSwab(tif);
    if (width == 2) {
        auto v = static_cast<uint16_t>(value);
        if (swab) TIFFSwabShort(&v);
        std::memcpy(p, &v, 2);
    } else if (width == 4) {
        auto v = static_cast<uint32_t>(value);
        if (swab) TIFFSwabLong(&v);
        std::memcpy(p, &v, 4);
    } else {
        // value is a by-value parameter, so swapping it in place leaves the caller's value alone.
        if (swab) TIFFSwabLong8(&value);
        std::memcpy(p, &value, 8);
    }
}

// Bytes read at a directory to find its count and, for a directory of up to
// 85 classic (or 50 BigTIFF) entries, its link too, without a second read.
constexpr size_t kFrameRead = 1024;

// Walks along a chain (not the handle's reading list) hold up to this many
// directories; each one needs its frame in the file, so the list stays
// bounded by the file's size long before.
constexpr uint32_t kWalkLimit = 1u << 26;

// ---------------------------------------------------------------- visited list

uint32_t HashSlots(uint32_t alloc) {
    // Returns the smallest power of two that is at least 4 and at least twice alloc, so the table
    // is never more than half full and the mask (slots - 1) can replace a modulo. Example: alloc 5
    // gives 4, then 8, then 16.
    uint32_t slots = 4;
    while (slots < 2 * alloc) slots <<= 1;
    return slots;
}

uint32_t HashStart(uint64_t off, uint32_t slots) {
    // Multiplies by a fixed odd constant and keeps bits from bit 32 upward, masked to the table
    // size, so nearby offsets spread across the slots.
    return static_cast<uint32_t>((off * 0x9E3779B97F4A7C15ull) >> 32) & (slots - 1);
}

// Offset 0 is never recorded, so it marks a free slot.
void HashInsert(uint64_t* hash, uint32_t slots, uint64_t off) {
    // Linear probing stops at a free slot or at the same offset, so an offset is never stored
    // twice. A free slot always exists because the table is at most half full.
    uint32_t i = HashStart(off, slots);
    while (hash[i] != 0 && hash[i] != off) i = (i + 1) & (slots - 1);
    hash[i] = off;
}

bool SeenBefore(const TIFFDirVisits* v, uint64_t off) {
    // The hash table sits directly after the alloc offset slots in the same block, which is why it
    // is found at offs + alloc.
    if (v->offs == nullptr || v->count == 0) return false;
    const uint32_t slots = HashSlots(v->alloc);
    const uint64_t* hash = v->offs + v->alloc;
    for (uint32_t i = HashStart(off, slots); hash[i] != 0; i = (i + 1) & (slots - 1))
        if (hash[i] == off) return true;
    return false;
}

// Clears the table and reinserts the first count offsets. This is needed whenever alloc changes,
// because the table moves and changes size, and after a truncation, because linear probing cannot
// remove single entries.
void RebuildHash(TIFFDirVisits* v) {
    if (v->offs == nullptr) return;
    const uint32_t slots = HashSlots(v->alloc);
    uint64_t* hash = v->offs + v->alloc;
    std::memset(hash, 0, sizeof(uint64_t) * slots);
    for (uint32_t i = 0; i < v->count; i++) HashInsert(hash, slots, v->offs[i]);
}

// The handle's list as a TIFFDirVisits for the length of one call; the
// handle keeps it in 16-bit fields (its limit fits them).
class HandleVisits {
public:
    // Copies the handle's 16-bit list fields into a TIFFDirVisits with the handle's chain limit.
    // The destructor writes the pointer and counts back, so growth or truncation done through
    // get() reaches the handle.
    explicit HandleVisits(TIFFHandle* tif)
        : tif_(tif), v_{tif->tif_seendirs, tif->tif_seendirsalloc, tif->tif_seendircount,
                        TIFF_MAX_CHAIN_DIRECTORIES} {}
    ~HandleVisits() {
        tif_->tif_seendirs = v_.offs;
        tif_->tif_seendirsalloc = static_cast<uint16_t>(v_.alloc);
        tif_->tif_seendircount = static_cast<uint16_t>(v_.count);
    }
    // Copying is refused so the write-back happens exactly once.
    HandleVisits(const HandleVisits&) = delete;
    HandleVisits& operator=(const HandleVisits&) = delete;
    TIFFDirVisits* get() { return &v_; }

private:
    TIFFHandle* tif_;
    TIFFDirVisits v_;
};

void ReportLoop(TIFFHandle* tif, const char* module, uint64_t off) {
    TIFFReportClientError(tif->tif_clientdata, module,
                          "%s: Directory chain loops back to offset %llu", tif->tif_name,
                          static_cast<unsigned long long>(off));
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- layout

const TIFFChainLayout* _TIFFChainLayout(const TIFFHandle* tif) {
    return _TIFFIsBigTIFF(tif) ? &kBig : &kClassic;
}

uint64_t _TIFFFirstDirOffset(const TIFFHandle* tif) {
    return _TIFFIsBigTIFF(tif) ? tif->tif_header.big.tiff_diroff
                               : tif->tif_header.classic.tiff_diroff;
}

void _TIFFSetFirstDirOffset(TIFFHandle* tif, uint64_t off) {
    // The classic header holds a 32-bit offset, so the high bits of off are dropped there.
    if (_TIFFIsBigTIFF(tif))
        tif->tif_header.big.tiff_diroff = off;
    else
        tif->tif_header.classic.tiff_diroff = static_cast<uint32_t>(off);
}

uint64_t _TIFFChainFileSize(TIFFHandle* tif) {
    // For a mapped file the mapped size bounds every check, so reads through tif_mapbase stay
    // inside the map.
    return Mapped(tif) ? MappedSize(tif) : TIFFGetFileSize(tif);
}

// ---------------------------------------------------------------- the rule

int _TIFFDirEntriesFit(const TIFFHandle* tif, uint64_t diroff, uint64_t count, uint64_t filesize) {
    const TIFFChainLayout* l = _TIFFChainLayout(tif);
    // The count field must fit first. Then dividing the room by the entry size avoids overflowing
    // count * entry. The link is not counted here; _TIFFReadDirFrame checks it separately.
    // Example: filesize 1000, diroff 900, 2-byte count and 12-byte entries give room 98, and 98 /
    // 12 = 8 entries fit.
    if (diroff > filesize || filesize - diroff < l->count) return 0;
    const uint64_t room = filesize - diroff - l->count;
    return count <= room / l->entry ? 1 : 0;
}

int _TIFFDirCountWritable(const TIFFHandle* tif, uint64_t count) {
    return count <= _TIFFChainLayout(tif)->maxentries ? 1 : 0;
}

uint64_t _TIFFDirSize(const TIFFHandle* tif, uint64_t count) {
    const TIFFChainLayout* l = _TIFFChainLayout(tif);
    // Count field, entries and link together. With the standard classic widths (2-byte count,
    // 12-byte entries, 4-byte link), 10 entries take 2 + 120 + 4 = 126 bytes.
    return l->count + count * l->entry + l->link;
}

// Example with the classic widths: diroff 100 and entry 3 give 100 + 2 + 36 + (12 - 4) = 146.
uint64_t _TIFFDirValueFieldPos(const TIFFHandle* tif, uint64_t diroff, uint64_t i) {
    const TIFFChainLayout* l = _TIFFChainLayout(tif);
    // The value field ends the entry and is as wide as an offset.
    return diroff + l->count + i * l->entry + (l->entry - l->link);
}

// ---------------------------------------------------------------- bytes

uint64_t _TIFFDecodeDirCount(const TIFFHandle* tif, const uint8_t* p) {
    return DecodeField(tif, p, _TIFFChainLayout(tif)->count);
}

uint64_t _TIFFDecodeFileOffset(const TIFFHandle* tif, const uint8_t* p) {
    return DecodeField(tif, p, _TIFFChainLayout(tif)->link);
}

void _TIFFEncodeDirCount(const TIFFHandle* tif, uint64_t count, uint8_t* p) {
    EncodeField(tif, count, _TIFFChainLayout(tif)->count, p);
}

void _TIFFEncodeFileOffset(const TIFFHandle* tif, uint64_t value, uint8_t* p) {
    EncodeField(tif, value, _TIFFChainLayout(tif)->link, p);
}

// An entry is its tag, its type, its value count (as wide as a file offset)
// and its value field.
void _TIFFDecodeDirEntry(const TIFFHandle* tif, const uint8_t* p, TIFFDirEntry* entry) {
    // The value field is copied raw, without swapping, because how to read it depends on the
    // entry's type and count. The memset leaves any bytes past the copied value field zero.
    const uint32_t wide = _TIFFChainLayout(tif)->link;
    std::memset(entry, 0, sizeof *entry);
    entry->tdir_tag = static_cast<uint16_t>(DecodeField(tif, p, 2));
    entry->tdir_type = static_cast<uint16_t>(DecodeField(tif, p + 2, 2));
    entry->tdir_count = DecodeField(tif, p + 4, wide);
    std::memcpy(entry->tdir_offset.toff_bytes, p + 4 + wide, wide);
}

void _TIFFEncodeDirEntry(const TIFFHandle* tif, const TIFFDirEntry* entry, uint8_t* p) {
    const uint32_t wide = _TIFFChainLayout(tif)->link;
    EncodeField(tif, entry->tdir_tag, 2, p);
    EncodeField(tif, entry->tdir_type, 2, p + 2);
    EncodeField(tif, entry->tdir_count, wide, p + 4);
    std::memcpy(p + 4 + wide, entry->tdir_offset.toff_bytes, wide);
}

// On any failure this returns 0 and leaves *value unchanged. A mapped read is bounds-checked
// against the mapped size; an unmapped one needs the full seek and read to succeed.
int _TIFFReadLinkAt(TIFFHandle* tif, uint64_t pos, uint64_t* value) {
    const uint32_t n = _TIFFChainLayout(tif)->link;
    uint8_t b[8];
    if (Mapped(tif)) {
        const uint64_t size = MappedSize(tif);
        if (pos > size || size - pos < n) return 0;
        std::memcpy(b, tif->tif_mapbase + pos, n);
    } else if (TIFFSeekFile(tif, pos, SEEK_SET) != pos ||
               TIFFReadProc(tif, b, static_cast<tmsize_t>(n)) != static_cast<tmsize_t>(n)) {
        return 0;
    }
    *value = _TIFFDecodeFileOffset(tif, b);
    return 1;
}

int _TIFFWriteLinkAt(TIFFHandle* tif, uint64_t pos, uint64_t value) {
    const uint32_t n = _TIFFChainLayout(tif)->link;
    uint8_t b[8];
    _TIFFEncodeFileOffset(tif, value, b);
    // errno is cleared first, so a nonzero errno after a 0 return comes from this seek or write.
    errno = 0;
    if (TIFFSeekFile(tif, pos, SEEK_SET) != pos) return 0;
    return TIFFWriteProc(tif, b, static_cast<tmsize_t>(n)) == static_cast<tmsize_t>(n) ? 1 : 0;
}

// ---------------------------------------------------------------- frames

TIFFDirFrameStatus _TIFFReadDirFrame(TIFFHandle* tif, uint64_t diroff, uint64_t filesize,
                                     TIFFDirFrame* frame) {
    const TIFFChainLayout* l = _TIFFChainLayout(tif);
    // The frame is zeroed before any check, so on an early failure a caller sees linkpos and next
    // as 0. TIFFAdvanceDirectory relies on that zero linkpos.
    frame->count = 0;
    frame->linkpos = 0;
    frame->next = 0;
    const bool mapped = Mapped(tif);
    if (mapped && filesize > MappedSize(tif)) filesize = MappedSize(tif);
    // NOCOUNT means even the count field does not fit between diroff and the end of the file.
    if (diroff > filesize || filesize - diroff < l->count) return TIFFDIRFRAME_NOCOUNT;

    uint8_t buf[kFrameRead];
    const uint8_t* p;
    uint64_t have;
    if (mapped) {
        p = tif->tif_mapbase + diroff;
        have = filesize - diroff;
    } else {
        const uint64_t left = filesize - diroff;
        // An unmapped read takes at most kFrameRead bytes, fewer near the end of the file.
        const auto want = static_cast<tmsize_t>(left < sizeof buf ? left : sizeof buf);
        if (TIFFSeekFile(tif, diroff, SEEK_SET) != diroff) return TIFFDIRFRAME_NOCOUNT;
        const tmsize_t got = TIFFReadProc(tif, buf, want);
        // A short read is tolerated as long as it covers the count field; only a read shorter than
        // the count gives NOCOUNT.
        if (got < static_cast<tmsize_t>(l->count)) return TIFFDIRFRAME_NOCOUNT;
        p = buf;
        have = static_cast<uint64_t>(got);
    }
    frame->count = _TIFFDecodeDirCount(tif, p);
    if (!_TIFFDirEntriesFit(tif, diroff, frame->count, filesize)) return TIFFDIRFRAME_TOOMANY;
    // The fit check has already bounded count * entry by the room left in the file, so this sum
    // and linkpos cannot overflow.
    const uint64_t rel = l->count + frame->count * l->entry; // within the file: no overflow
    frame->linkpos = diroff + rel;
    if (filesize - frame->linkpos < l->link) return TIFFDIRFRAME_NOLINK;
    // The link is decoded from bytes already in hand when they reach it; otherwise it takes a
    // second read. Example with the classic widths: 100 entries put the link at byte 1202, past a
    // 1024-byte read.
    if (rel + l->link <= have)
        frame->next = _TIFFDecodeFileOffset(tif, p + rel);
    else if (!_TIFFReadLinkAt(tif, frame->linkpos, &frame->next))
        return TIFFDIRFRAME_NOLINK;
    return TIFFDIRFRAME_OK;
}

void _TIFFReportDirFrame(TIFFHandle* tif, const char* module, TIFFDirFrameStatus status) {
    switch (status) {
    case TIFFDIRFRAME_NOCOUNT:
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Error fetching directory count",
                              tif->tif_name);
        break;
    case TIFFDIRFRAME_TOOMANY:
        TIFFReportClientError(tif->tif_clientdata, module,
                              "Sanity check on directory count failed, this is probably not a "
                              "valid IFD offset");
        break;
    case TIFFDIRFRAME_NOLINK:
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Error fetching directory link",
                              tif->tif_name);
        break;
    case TIFFDIRFRAME_OK: break;
    }
}

// The frame supplies only the count. The entries are then read one at a time from just after the
// count field, stopping at the first entry with the tag. *index is that entry's position, the i
// that _TIFFDirValueFieldPos takes. When no entry matches, entry is left holding the last entry
// decoded.
int _TIFFFindDirEntry(TIFFHandle* tif, const char* module, uint64_t diroff, uint16_t tag,
                      TIFFDirEntry* entry, uint64_t* index) {
    TIFFDirFrame frame;
    const TIFFDirFrameStatus st = _TIFFReadDirFrame(tif, diroff, _TIFFChainFileSize(tif), &frame);
    // The link is not needed: a directory whose link is cut off still has its entries.
    if (st != TIFFDIRFRAME_OK && st != TIFFDIRFRAME_NOLINK) {
        _TIFFReportDirFrame(tif, module, st);
        return 0;
    }
    const TIFFChainLayout* l = _TIFFChainLayout(tif);
    const uint64_t first = diroff + l->count;
    if (TIFFSeekFile(tif, first, SEEK_SET) != first) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: Seek error accessing TIFF directory", tif->tif_name);
        return 0;
    }
    const auto size = static_cast<tmsize_t>(l->entry);
    uint8_t raw[TIFF_BIG_ENTRY_SIZE];
    for (uint64_t i = 0; i < frame.count; i++) {
        if (TIFFReadProc(tif, raw, size) != size) {
            TIFFReportClientError(tif->tif_clientdata, module,
                                  "%s: Can not read TIFF directory entry.", tif->tif_name);
            return 0;
        }
        _TIFFDecodeDirEntry(tif, raw, entry);
        if (entry->tdir_tag == tag) {
            *index = i;
            return 1;
        }
    }
    TIFFReportClientError(tif->tif_clientdata, module, "%s: Could not find tag %d.", tif->tif_name,
                          static_cast<int>(tag));
    return 0;
}

// *off changes only on success, to the next directory's offset. *linkpos is updated whenever the
// frame got as far as locating the link, even if reading the link then failed. After TOOMANY or
// NOCOUNT, linkpos stays 0, so *linkpos is left alone.
int TIFFAdvanceDirectory(TIFFHandle* tif, uint64_t* off, uint64_t* linkpos) {
    TIFFDirFrame frame;
    const TIFFDirFrameStatus st = _TIFFReadDirFrame(tif, *off, _TIFFChainFileSize(tif), &frame);
    if (linkpos != nullptr && frame.linkpos != 0) *linkpos = frame.linkpos;
    if (st != TIFFDIRFRAME_OK) {
        _TIFFReportDirFrame(tif, "TIFFAdvanceDirectory", st);
        return 0;
    }
    *off = frame.next;
    return 1;
}

// ---------------------------------------------------------------- visited list

TIFFVisit _TIFFVisitDirectory(TIFFHandle* tif, TIFFDirVisits* v, uint64_t off) {
    // The seen check comes before the limit check, so a loop is reported as SEEN even when the
    // list is full.
    if (SeenBefore(v, off)) return TIFFVISIT_SEEN;
    const uint32_t count = v->count + 1;
    if (count > v->limit) return TIFFVISIT_FULL;
    if (count > v->alloc) {
        // Doubling stops at the limit. Example: with limit 10, a sixth offset asks for 12, which
        // is over 5, so alloc becomes exactly 10.
        uint32_t alloc = count <= v->limit / 2 ? 2 * count : v->limit;
        // One block holds alloc offsets followed by HashSlots(alloc) hash slots. If reallocation
        // fails, the old block and count stay as they were.
        auto* grown = static_cast<uint64_t*>(
            _TIFFCheckRealloc(tif, v->offs, static_cast<tmsize_t>(alloc) + HashSlots(alloc),
                              static_cast<tmsize_t>(sizeof(uint64_t)), "for IFD list"));
        if (grown == nullptr) return TIFFVISIT_NOMEMORY;
        v->offs = grown;
        v->alloc = alloc;
        // The offset is stored before RebuildHash so the rebuilt table includes it.
        v->offs[v->count++] = off;
        RebuildHash(v);
        return TIFFVISIT_NEW;
    }
    v->offs[v->count++] = off;
    HashInsert(v->offs + v->alloc, HashSlots(v->alloc), off);
    return TIFFVISIT_NEW;
}

void _TIFFTruncateVisits(TIFFDirVisits* v, uint32_t n) {
    // Keeps the first n offsets. The memory stays allocated for later visits.
    if (n >= v->count) return;
    v->count = n;
    RebuildHash(v);
}

void _TIFFFreeVisits(TIFFDirVisits* v) {
    _TIFFFree(v->offs);
    v->offs = nullptr;
    v->alloc = 0;
    v->count = 0;
}

TIFFVisit _TIFFRecordSeenDirectory(TIFFHandle* tif, uint64_t off) {
    HandleVisits v(tif);
    return _TIFFVisitDirectory(tif, v.get(), off);
}

void _TIFFTruncateSeenDirectories(TIFFHandle* tif, uint32_t n) {
    HandleVisits v(tif);
    _TIFFTruncateVisits(v.get(), n);
}

// Records off as directory number index of the handle's chain. A matching entry returns 1 with no
// change. A different offset cuts the list to index before recording. Example: list [8, 500, 900]
// with index 1 and off 700 becomes [8, 700]. An index past the end starts the list over.
int _TIFFCheckDirOffset(TIFFHandle* tif, uint32_t index, uint64_t off, const char* module) {
    if (index < tif->tif_seendircount) {
        if (tif->tif_seendirs[index] == off) return 1;
        _TIFFTruncateSeenDirectories(tif, index);
    } else if (index > tif->tif_seendircount) {
        _TIFFTruncateSeenDirectories(tif, 0); // not a continuation of the list: a new one
    }
    switch (_TIFFRecordSeenDirectory(tif, off)) {
    case TIFFVISIT_NEW: return 1;
    case TIFFVISIT_SEEN:
        // The chain ends here: every directory on it has been read once.
        TIFFReportClientWarning(tif->tif_clientdata, module,
                                "%s: Directory chain loops back to offset %llu; no further "
                                "directories read",
                                tif->tif_name, static_cast<unsigned long long>(off));
        return 0;
    case TIFFVISIT_FULL:
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: More than %u directories in the chain; directory at offset "
                              "%llu and those after it are not read",
                              tif->tif_name, TIFF_MAX_CHAIN_DIRECTORIES,
                              static_cast<unsigned long long>(off));
        return 0;
    // The failed allocation is reported by _TIFFCheckRealloc, so nothing more is reported here.
    case TIFFVISIT_NOMEMORY: break;
    }
    return 0;
}

} // extern "C"

// ---------------------------------------------------------------- the walk

TIFFChainWalk::TIFFChainWalk(TIFFHandle* t, const char* m)
    : tif(t), module(m), filesize(_TIFFChainFileSize(t)), seen{nullptr, 0, 0, kWalkLimit},
      off(_TIFFFirstDirOffset(t)), linkpos(_TIFFChainLayout(t)->headerlink) {}

// The walk owns its own visited list, separate from the handle's, and frees it here.
TIFFChainWalk::~TIFFChainWalk() { _TIFFFreeVisits(&seen); }

// off is recorded as visited before its frame is read. On success linkpos and off move on to the
// next directory's link position and offset, and an offset of 0 marks the end of the chain. On
// failure both are left unchanged.
int TIFFChainWalk::Step() {
    switch (_TIFFVisitDirectory(tif, &seen, off)) {
    case TIFFVISIT_NEW: break;
    case TIFFVISIT_SEEN: ReportLoop(tif, module, off); return 0;
    case TIFFVISIT_FULL:
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: More than %u directories in the chain", tif->tif_name,
                              kWalkLimit);
        return 0;
    case TIFFVISIT_NOMEMORY: return 0; // reported by the allocation
    }
    TIFFDirFrame frame;
    const TIFFDirFrameStatus st = _TIFFReadDirFrame(tif, off, filesize, &frame);
    if (st != TIFFDIRFRAME_OK) {
        _TIFFReportDirFrame(tif, module, st);
        return 0;
    }
    linkpos = frame.linkpos;
    off = frame.next;
    return 1;
}
