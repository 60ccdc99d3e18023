// The file's structure: its header and the chain of directories in it
// (tif_dirchain, and stepping between directories in tif_dirnavigate).
// Part of the internal header: sources include "tif_internal.h", not this.
#ifndef TESSERA_TIF_DIRCHAIN_H
#define TESSERA_TIF_DIRCHAIN_H

#ifdef __cplusplus
extern "C" {
#endif

// The file header.
#define TIFF_BIGENDIAN 0x4d4d
#define TIFF_LITTLEENDIAN 0x4949
#define MDI_LITTLEENDIAN 0x5045
#define TIFF_VERSION_CLASSIC 42
#define TIFF_VERSION_BIG 43

typedef struct {
    uint16_t tiff_magic;
    uint16_t tiff_version;
} TIFFHeaderCommon;
typedef struct {
    uint16_t tiff_magic;
    uint16_t tiff_version;
    uint32_t tiff_diroff;
} TIFFHeaderClassic;
typedef struct {
    uint16_t tiff_magic;
    uint16_t tiff_version;
    uint16_t tiff_offsetsize;
    uint16_t tiff_unused;
    uint64_t tiff_diroff;
} TIFFHeaderBig;
typedef union {
    TIFFHeaderCommon common;
    TIFFHeaderClassic classic;
    TIFFHeaderBig big;
} TIFFHeaderUnion;

// Everything that reads, walks or edits the chain goes through here: the
// sizes of the layout, one directory's entry count and link read with their
// bounds checks, the visited list that stops a chain looping back, and the
// one rule for a directory's number of entries:
//   - read or walked, a count is taken when the count field and the entries
//     it claims lie within the bytes the file holds (checked before anything
//     is allocated for them or looped over, so a hostile count costs nothing
//     and memory stays bounded by the file's size);
//   - written, a directory is refused only when its count field cannot say
//     the count: more than 65535 entries in a classic file.
// So every directory the writer accepts, the reader accepts too.  A directory
// without entries can be stepped over but not read (the reader refuses it).

// One directory entry as stored. tdir_offset holds the value
// bytes when they fit, else the value's file offset; file byte order.
typedef struct {
    uint16_t tdir_tag;
    uint16_t tdir_type;
    uint64_t tdir_count;
    union {
        uint16_t toff_short;
        uint32_t toff_long;
        uint64_t toff_long8;
        uint8_t toff_bytes[8];
    } tdir_offset;
} TIFFDirEntry;

#define TIFF_CLASSIC_HEADER_SIZE 8
#define TIFF_BIG_HEADER_SIZE 16
#define TIFF_CLASSIC_COUNT_SIZE 2 // a directory's entry count
#define TIFF_BIG_COUNT_SIZE 8
#define TIFF_CLASSIC_ENTRY_SIZE 12 // tag, type, value count, value or its offset
#define TIFF_BIG_ENTRY_SIZE 20
#define TIFF_CLASSIC_LINK_SIZE 4 // a file offset: the next-directory link, a value's offset
#define TIFF_BIG_LINK_SIZE 8
#define TIFF_CLASSIC_MAX_ENTRIES 0xFFFFu // what the 16-bit count field can say
// Directories of one chain the handle tells apart (tif_curdir is 16 bits and
// 0xFFFF means "none").
#define TIFF_MAX_CHAIN_DIRECTORIES 0xFFFFu

typedef struct {
    uint32_t header;     // bytes of the file header
    uint32_t headerlink; // file offset of the header's first-directory link
    uint32_t count;      // bytes of a directory's entry count
    uint32_t entry;      // bytes of one entry
    uint32_t link;       // bytes of a file offset
    uint64_t maxentries; // the most entries the count field can say
} TIFFChainLayout;

// The layout of the handle's form (classic or BigTIFF).
const TIFFChainLayout* _TIFFChainLayout(const TIFFHandle* tif);
// The header's first-directory offset, as the handle keeps it; setting it
// changes the handle's copy only (the caller writes the file).
uint64_t _TIFFFirstDirOffset(const TIFFHandle* tif);
void _TIFFSetFirstDirOffset(TIFFHandle* tif, uint64_t off);
// The bytes the chain may use: the mapped contents, or the file's size.
uint64_t _TIFFChainFileSize(TIFFHandle* tif);

// The rule for reading: 1 when the count field of a directory at diroff and
// `count` entries behind it lie within the first filesize bytes.
int _TIFFDirEntriesFit(const TIFFHandle* tif, uint64_t diroff, uint64_t count, uint64_t filesize);
// The rule for writing: 1 when the form's count field can say `count`.
int _TIFFDirCountWritable(const TIFFHandle* tif, uint64_t count);
// Bytes of a directory of `count` entries: count field, entries and link.
uint64_t _TIFFDirSize(const TIFFHandle* tif, uint64_t count);
// File offset of the value-or-offset field of entry i of the directory at diroff.
uint64_t _TIFFDirValueFieldPos(const TIFFHandle* tif, uint64_t diroff, uint64_t i);
// A count field or a file offset as stored (file byte order) at p.
uint64_t _TIFFDecodeDirCount(const TIFFHandle* tif, const uint8_t* p);
uint64_t _TIFFDecodeFileOffset(const TIFFHandle* tif, const uint8_t* p);
void _TIFFEncodeDirCount(const TIFFHandle* tif, uint64_t count, uint8_t* p);
void _TIFFEncodeFileOffset(const TIFFHandle* tif, uint64_t value, uint8_t* p);
// One entry as stored at p (the layout's entry size): tag, type and count
// in host order, the value field's bytes as they are (file byte order).
void _TIFFDecodeDirEntry(const TIFFHandle* tif, const uint8_t* p, TIFFDirEntry* entry);
void _TIFFEncodeDirEntry(const TIFFHandle* tif, const TIFFDirEntry* entry, uint8_t* p);
// The entry for `tag` of the directory at diroff, read from the file, and
// its index; 0 after a message (a frame not in the file, an entry that
// cannot be read, no such tag).
int _TIFFFindDirEntry(TIFFHandle* tif, const char* module, uint64_t diroff, uint16_t tag,
                      TIFFDirEntry* entry, uint64_t* index);
// Reads or writes a file offset (4 or 8 bytes, file byte order) at pos;
// 0 on failure (errno as the I/O left it), nothing reported.
int _TIFFReadLinkAt(TIFFHandle* tif, uint64_t pos, uint64_t* value);
int _TIFFWriteLinkAt(TIFFHandle* tif, uint64_t pos, uint64_t value);

// One directory's frame as the file holds it.
typedef enum {
    TIFFDIRFRAME_OK = 0,
    TIFFDIRFRAME_NOCOUNT, // the count field is not in the file, or not readable
    TIFFDIRFRAME_TOOMANY, // the entries the count claims are not in the file
    TIFFDIRFRAME_NOLINK   // the entries are, the link is not (or not readable)
} TIFFDirFrameStatus;
typedef struct {
    uint64_t count;   // entries (set from TIFFDIRFRAME_TOOMANY on)
    uint64_t linkpos; // file offset of the next-directory link (from TIFFDIRFRAME_NOLINK on)
    uint64_t next;    // the link (TIFFDIRFRAME_OK)
} TIFFDirFrame;
// Reads the count and the link of the directory at diroff in the first
// filesize bytes: from the mapped contents, or with one read for a small
// directory (two for a long one).
TIFFDirFrameStatus _TIFFReadDirFrame(TIFFHandle* tif, uint64_t diroff, uint64_t filesize,
                                     TIFFDirFrame* frame);
// The message of a failed frame: "<file>: Error fetching directory count",
// "Sanity check on directory count failed, this is probably not a valid IFD
// offset", "<file>: Error fetching directory link".
void _TIFFReportDirFrame(TIFFHandle* tif, const char* module, TIFFDirFrameStatus status);
// Steps from the directory at *off to the next one: *off becomes its link and
// *linkpos (when not null) the link's file offset; 0 after a message.
int TIFFAdvanceDirectory(TIFFHandle* tif, uint64_t* off, uint64_t* linkpos);

// The loop detector: directory offsets in the order visited, followed by an
// open-addressing hash of the same offsets, so a long chain is checked at a
// constant cost per directory.
typedef struct {
    uint64_t* offs; // alloc offsets, then the hash slots
    uint32_t alloc;
    uint32_t count;
    uint32_t limit; // the most offsets held
} TIFFDirVisits;
typedef enum { TIFFVISIT_NEW, TIFFVISIT_SEEN, TIFFVISIT_FULL, TIFFVISIT_NOMEMORY } TIFFVisit;
TIFFVisit _TIFFVisitDirectory(TIFFHandle* tif, TIFFDirVisits* v, uint64_t off);
// Keeps the first n offsets.
void _TIFFTruncateVisits(TIFFDirVisits* v, uint32_t n);
void _TIFFFreeVisits(TIFFDirVisits* v);

// The handle's own list (tif_seendirs): the chain being read, in order, up
// to TIFF_MAX_CHAIN_DIRECTORIES.
TIFFVisit _TIFFRecordSeenDirectory(TIFFHandle* tif, uint64_t off);
void _TIFFTruncateSeenDirectories(TIFFHandle* tif, uint32_t n);
// The loop check of a directory about to be read as directory `index` of the
// current chain: 0 (after a message) when the chain comes back to one of its
// directories, grows too long, or memory runs out.  A directory read again
// in its own place is no loop; a chain found to differ from the list (a file
// changed meanwhile) replaces the list from that place on.
int _TIFFCheckDirOffset(TIFFHandle* tif, uint32_t index, uint64_t off, const char* module);

// The handle's part: where it stands in the chain, and what it wrote last.
typedef struct {
    uint64_t tif_diroffset;
    uint64_t tif_nextdiroffset;
    uint64_t* tif_seendirs;
    uint16_t tif_seendirsalloc;
    uint16_t tif_seendircount;
    uint16_t tif_curdir;
    uint16_t tif_subdirsleft;
    uint64_t tif_subdirlinkoffset;
    uint64_t tif_lastdiroff;  // the image directory this handle wrote last,
    uint64_t tif_lastdirend;  // where it ends with its out-of-line values,
    uint64_t tif_lastdirlink; // and the file offset of the field linking to it
    uint64_t tif_lastdirnext; // the file offset of that directory's own next-directory field
    uint64_t tif_chainend;    // file offset of the link field that ends the main chain
                              // (holds 0), so a new directory is linked without
                              // walking the chain; 0 when not known
} TIFFHandleChain;

#ifdef __cplusplus
} // extern "C"
#endif

// A walk along the main chain from the header, with a visited list of its
// own: `off` is the directory the next step goes over (0 once the chain has
// ended) and `linkpos` the file offset of the link that holds it.
struct TIFFChainWalk {
    TIFFChainWalk(TIFFHandle* tif, const char* module);
    ~TIFFChainWalk();
    TIFFChainWalk(const TIFFChainWalk&) = delete;
    TIFFChainWalk& operator=(const TIFFChainWalk&) = delete;
    // Steps over directory `off`; 0 after a message (a loop, a frame that is
    // not in the file, no memory).
    int Step();

    TIFFHandle* tif;
    const char* module;
    uint64_t filesize;
    TIFFDirVisits seen;
    uint64_t off;
    uint64_t linkpos;
};

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif // TESSERA_TIF_DIRCHAIN_H
