// Building a handle over client I/O procedures: the open-mode string, the
// file header (written for new files, read and checked for existing ones),
// and the one-line accessors.
#include "tif_internal.h"

#include <cerrno>

#include <bit>
#include <cstring>

namespace {

// Whether the host is big-endian decides TIFF_SWAB: values are swapped only when the file's byte
// order differs from the host's.
constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

// Only the access-mode bits are compared, so O_CREAT or O_TRUNC beside them do not change the
// answer; this works on raw open flags before any handle exists.
bool IsReadOnly(int openflags) { return (openflags & O_ACCMODE) == O_RDONLY; }

// Default flags, then every letter of the mode in order; later letters
// override earlier ones.
uint32_t ModeFlags(const char* mode, int openflags) {
    // Flags start with MSB2LSB fill order and the file order starts as the host's. For example,
    // mode "wl" on a big-endian host turns bigendian false, which differs from the host, so
    // TIFF_SWAB is set at the end.
    struct {
        uint32_t flags;
        bool bigendian; // byte order asked for a file that may be created
    } m{FILLORDER_MSB2LSB, kHostBigEndian};
    const bool readonly = IsReadOnly(openflags);
    const bool creatable = (openflags & O_CREAT) != 0;
    // Read-only opens get mapping and strip chopping by default, "r+" gets chopping only, and "w"
    // and "a" get neither. Reading mode[1] is in bounds because mode[0] is 'r' there.
    if (readonly)
        m.flags |= TIFF_MAPPED | TIFF_STRIPCHOP;
    else if (mode[0] == 'r' && mode[1] == '+')
        m.flags |= TIFF_STRIPCHOP;
    // The scan starts at mode[0], so the access letter itself is seen too and falls to the default
    // case.
    for (const char* cp = mode; *cp; cp++) {
        switch (*cp) {
        // Byte-order letters count only when the file may be created; for an existing file
        // CheckHeader sets or clears TIFF_SWAB from the file.
        case 'b':
            if (creatable) m.bigendian = true;
            break;
        case 'l':
            if (creatable) m.bigendian = false;
            break;
        // These replace both fill-order bits rather than adding to them; 'H' is handled the same
        // as 'L'.
        case 'B': m.flags = (m.flags & ~TIFF_FILLORDER) | FILLORDER_MSB2LSB; break;
        case 'L':
        case 'H': m.flags = (m.flags & ~TIFF_FILLORDER) | FILLORDER_LSB2MSB; break;
        // Mapping and chopping letters are honoured only for read-only opens, so "r+M" leaves the
        // file unmapped.
        case 'M':
            if (readonly) m.flags |= TIFF_MAPPED;
            break;
        case 'm':
            if (readonly) m.flags &= ~TIFF_MAPPED;
            break;
        case 'C':
            if (readonly) m.flags |= TIFF_STRIPCHOP;
            break;
        case 'c':
            if (readonly) m.flags &= ~TIFF_STRIPCHOP;
            break;
        // With this flag TIFFClientOpen returns after the header and first-directory offset,
        // reading no directory.
        case 'h': m.flags |= TIFF_HEADERONLY; break;
        // BigTIFF is chosen here only for files that may be created; for an existing file
        // CheckHeader sets or clears the flag from the version it reads.
        case '8':
            if (creatable) m.flags |= TIFF_BIGTIFF;
            break;
        default: break;
        }
    }
    // Values travel in host order and are swapped when the file's order
    // differs.
    if (m.bigendian != kHostBigEndian) m.flags |= TIFF_SWAB;
    return m.flags;
}

// Undo a failed open: read-only first, so that releasing writes nothing.
TIFFHandle* FailOpen(TIFFHandle* tif) {
    // TIFFReleaseHandle flushes only handles that are not read-only, so forcing O_RDONLY keeps a
    // half-built handle from writing a directory.
    tif->tif_mode = O_RDONLY;
    TIFFReleaseHandle(tif);
    return nullptr;
}

// A new header in the byte order chosen by the mode, written at offset 0,
// followed by an empty current directory.
bool CreateHeader(TIFFHandle* tif) {
    // The file is big-endian exactly when swapping differs from the host's order: a little-endian
    // host with TIFF_SWAB set writes a big-endian file.
    const bool swab = _TIFFNeedsSwab(tif);
    const bool bigendian_file = swab != kHostBigEndian;
    TIFFHeaderUnion& h = tif->tif_header;
    // Zero-filling first means any bytes of the union not set below are written as zeros.
    _TIFFFillBytes(&h, 0, sizeof h);
    h.common.tiff_magic = bigendian_file ? TIFF_BIGENDIAN : TIFF_LITTLEENDIAN;
    if (_TIFFIsBigTIFF(tif)) {
        h.big.tiff_version = TIFF_VERSION_BIG;
        h.big.tiff_offsetsize = 8;
        h.big.tiff_unused = 0;
        h.big.tiff_diroff = 0;
        // Version and offset size are put into file order before the write; the zero fields read
        // the same in either order.
        if (swab) {
            TIFFSwabShort(&h.big.tiff_version);
            TIFFSwabShort(&h.big.tiff_offsetsize);
        }
        tif->tif_headersize = TIFF_BIG_HEADER_SIZE;
    } else {
        h.classic.tiff_version = TIFF_VERSION_CLASSIC;
        h.classic.tiff_diroff = 0;
        if (swab) TIFFSwabShort(&h.classic.tiff_version);
        tif->tif_headersize = TIFF_CLASSIC_HEADER_SIZE;
    }
    // Writing tif_headersize bytes from the union is only correct if the records carry no padding,
    // which this checks at compile time.
    static_assert(sizeof(TIFFHeaderClassic) == TIFF_CLASSIC_HEADER_SIZE &&
                      sizeof(TIFFHeaderBig) == TIFF_BIG_HEADER_SIZE,
                  "header records must match the file layout");
    // errno is cleared so the reason passed to the message comes from this seek or write.
    errno = 0;
    // The seek must report position 0, and a short write fails the same as an error.
    if (TIFFSeekFile(tif, 0, SEEK_SET) != 0 ||
        TIFFWriteProc(tif, &h, tif->tif_headersize) != static_cast<tmsize_t>(tif->tif_headersize)) {
        TIFFReportClientError(tif->tif_clientdata, tif->tif_name, "Error writing TIFF header%s",
                              _TIFFIOReason(errno));
        return false;
    }
    // The header is kept in host order from here on, like a header read.
    if (swab) {
        if (_TIFFIsBigTIFF(tif)) {
            TIFFSwabShort(&h.big.tiff_version);
            TIFFSwabShort(&h.big.tiff_offsetsize);
        } else {
            TIFFSwabShort(&h.classic.tiff_version);
        }
    }
    // tif_diroffset 0 marks the directory as not yet in the file, so TIFFFlushFile rewrites it
    // rather than patching strip entries.
    if (!TIFFDefaultDirectory(tif)) return false;
    tif->tif_diroffset = 0;
    tif->tif_seendirs = nullptr;
    tif->tif_seendirsalloc = 0;
    tif->tif_seendircount = 0;
    return true;
}

// Checks the header bytes already read into tif_header (8 of them) and reads
// the rest of a BigTIFF header.  Sets TIFF_SWAB and TIFF_BIGTIFF from the
// file itself.
bool CheckHeader(TIFFHandle* tif) {
    TIFFHeaderUnion& h = tif->tif_header;
    const auto* raw = reinterpret_cast<const uint8_t*>(&h);
    // Building the magic byte by byte gives the same number on any host, so the comparisons below
    // do not depend on host order. MDI_LITTLEENDIAN is accepted and treated as a little-endian
    // file.
    const unsigned magic = raw[0] | (raw[1] << 8); // as a little-endian number
    bool bigendian_file;
    if (magic == TIFF_LITTLEENDIAN || magic == MDI_LITTLEENDIAN)
        bigendian_file = false;
    else if (magic == TIFF_BIGENDIAN)
        bigendian_file = true;
    else {
        TIFFReportClientError(tif->tif_clientdata, tif->tif_name,
                              "Not a TIFF or MDI file, bad magic number %d (0x%x)",
                              static_cast<int>(magic), magic);
        return false;
    }
    // The file's own order replaces whatever 'b' or 'l' in the mode chose.
    if (bigendian_file != kHostBigEndian)
        tif->tif_flags |= TIFF_SWAB;
    else
        tif->tif_flags &= ~TIFF_SWAB;
    const bool swab = _TIFFNeedsSwab(tif);

    // The version sits at the same place in both layouts, so it can be swapped and checked before
    // knowing which layout applies.
    if (swab) TIFFSwabShort(&h.common.tiff_version);
    const unsigned version = h.common.tiff_version;
    if (version != TIFF_VERSION_CLASSIC && version != TIFF_VERSION_BIG) {
        TIFFReportClientError(tif->tif_clientdata, tif->tif_name,
                              "Not a TIFF file, bad version number %d (0x%x)",
                              static_cast<int>(version), version);
        return false;
    }
    // A classic header is complete in the 8 bytes already read; TIFF_BIGTIFF is cleared even if
    // '8' was in the mode.
    if (version == TIFF_VERSION_CLASSIC) {
        if (swab) TIFFSwabLong(&h.classic.tiff_diroff);
        tif->tif_headersize = TIFF_CLASSIC_HEADER_SIZE;
        tif->tif_flags &= ~TIFF_BIGTIFF;
        return true;
    }
    // The rest of the BigTIFF header is read straight after the 8 bytes already in the union,
    // continuing from the current file position.
    constexpr tmsize_t kRest = TIFF_BIG_HEADER_SIZE - TIFF_CLASSIC_HEADER_SIZE;
    auto* rest = reinterpret_cast<uint8_t*>(&h) + TIFF_CLASSIC_HEADER_SIZE;
    if (TIFFReadProc(tif, rest, kRest) != kRest) {
        TIFFReportClientError(tif->tif_clientdata, tif->tif_name, "Cannot read TIFF header");
        return false;
    }
    if (swab) {
        TIFFSwabShort(&h.big.tiff_offsetsize);
        TIFFSwabShort(&h.big.tiff_unused); // so the message shows the file's value
        TIFFSwabLong8(&h.big.tiff_diroff);
    }
    // BigTIFF requires 8-byte offsets and a zero reserved field; either mismatch rejects the file.
    if (h.big.tiff_offsetsize != 8) {
        TIFFReportClientError(
            tif->tif_clientdata, tif->tif_name, "Not a TIFF file, bad BigTIFF offsetsize %d (0x%x)",
            static_cast<int>(h.big.tiff_offsetsize), static_cast<unsigned>(h.big.tiff_offsetsize));
        return false;
    }
    if (h.big.tiff_unused != 0) {
        TIFFReportClientError(
            tif->tif_clientdata, tif->tif_name, "Not a TIFF file, bad BigTIFF unused %d (0x%x)",
            static_cast<int>(h.big.tiff_unused), static_cast<unsigned>(h.big.tiff_unused));
        return false;
    }
    tif->tif_headersize = TIFF_BIG_HEADER_SIZE;
    tif->tif_flags |= TIFF_BIGTIFF;
    return true;
}

// Maps the file when the mode allows it and the client can.  A mapping whose
// size does not fit tmsize_t cannot be addressed, so it is given back and
// treated as declined.
void MapFile(TIFFHandle* tif) {
    // Only read-only opens can arrive with TIFF_MAPPED set, because ModeFlags sets it for nothing
    // else.
    if (!(tif->tif_flags & TIFF_MAPPED)) return;
    void* base = nullptr;
    uint64_t size = 0;
    // A declined mapping clears the flag, so later reads go through the read procedure; the
    // default _TIFFNoMap always declines.
    if (!(*tif->tif_mapproc)(tif->tif_clientdata, &base, &size)) {
        tif->tif_flags &= ~TIFF_MAPPED;
        return;
    }
    if (size > static_cast<uint64_t>(TIFF_TMSIZE_T_MAX)) {
        (*tif->tif_unmapproc)(tif->tif_clientdata, base, size);
        tif->tif_flags &= ~TIFF_MAPPED;
        return;
    }
    // The base and size kept here are what TIFFReleaseHandle later passes to the unmap procedure.
    tif->tif_mapbase = static_cast<uint8_t*>(base);
    tif->tif_size = static_cast<tmsize_t>(size);
}

} // namespace

extern "C" {

// Stands in when the client gives no map procedure: returning 0 makes MapFile clear TIFF_MAPPED.
int _TIFFNoMap(thandle_t, void**, uint64_t*) { return 0; }

// Matching no-op for clients without an unmap procedure, so TIFFReleaseHandle can always call it.
void _TIFFNoUnmap(thandle_t, void*, uint64_t) {}

// Only the first letter and a '+' after 'r' matter: "r+b" gives O_RDWR, "w" creates and truncates,
// "a" creates without truncating. A null or unknown mode is reported and gives -1.
int _TIFFParseOpenMode(const char* mode, const char* module) {
    switch (mode != nullptr ? mode[0] : '\0') {
    case 'r': return mode[1] == '+' ? O_RDWR : O_RDONLY;
    case 'w': return O_RDWR | O_CREAT | O_TRUNC;
    case 'a': return O_RDWR | O_CREAT;
    default:
        TIFFReportClientError(nullptr, module, "\"%s\": Bad mode", mode != nullptr ? mode : "");
        return -1;
    }
}

TIFFHandle* TIFFClientOpen(const char* name, const char* mode, thandle_t clientdata,
                           TIFFReadWriteProc readproc, TIFFReadWriteProc writeproc,
                           TIFFSeekProc seekproc, TIFFCloseProc closeproc, TIFFSizeProc sizeproc,
                           TIFFMapFileProc mapproc, TIFFUnmapFileProc unmapproc) {
    static const char module[] = "TIFFClientOpen";
    // A null name is treated as empty, so the copy below always has a string to copy.
    if (name == nullptr) name = "";
    const int openflags = _TIFFParseOpenMode(mode, module);
    if (openflags == -1) return nullptr;

    // The name is stored right after the record in the same allocation, so freeing the handle
    // frees the name with it.
    const size_t namelen = std::strlen(name);
    auto* tif = static_cast<TIFFHandle*>(
        _TIFFAlloc(static_cast<tmsize_t>(sizeof(TIFFHandle) + namelen + 1)));
    if (tif == nullptr) {
        TIFFReportClientError(clientdata, module, "%s: Out of memory (TIFF structure)", name);
        return nullptr;
    }
    // Only the record is zeroed; the name bytes after it are filled by the copy.
    _TIFFFillBytes(tif, 0, static_cast<tmsize_t>(sizeof(TIFFHandle)));
    tif->tif_name = reinterpret_cast<char*>(tif + 1);
    _TIFFCopyBytes(tif->tif_name, name, static_cast<tmsize_t>(namelen + 1));
    // The kept mode loses O_CREAT and O_TRUNC; the local openflags still carries them for the
    // header decision below.
    tif->tif_mode = openflags & ~(O_CREAT | O_TRUNC);
    tif->tif_curdir = 0xFFFF;
    tif->tif_curoffset = 0;
    tif->tif_curstrip = 0xFFFFFFFFu;
    tif->tif_row = 0xFFFFFFFFu;
    tif->tif_clientdata = clientdata;

    // The five I/O procedures are required; map and unmap are optional and get no-op defaults.
    if (readproc == nullptr || writeproc == nullptr || seekproc == nullptr ||
        closeproc == nullptr || sizeproc == nullptr) {
        TIFFReportClientError(clientdata, module, "One of the client procedures is NULL pointer.");
        // Nothing but the record exists yet; releasing it here keeps a
        // refused open from leaking it.
        _TIFFFree(tif);
        return nullptr;
    }
    tif->tif_readproc = readproc;
    tif->tif_writeproc = writeproc;
    tif->tif_seekproc = seekproc;
    tif->tif_closeproc = closeproc;
    tif->tif_sizeproc = sizeproc;
    tif->tif_mapproc = mapproc != nullptr ? mapproc : _TIFFNoMap;
    tif->tif_unmapproc = unmapproc != nullptr ? unmapproc : _TIFFNoUnmap;

    _TIFFSetDefaultCodecHooks(tif);

    tif->tif_flags = ModeFlags(mode, openflags);

    bool have_header = false;
    // Opens without truncation ("r", "r+", "a") try to read an existing header first.
    if (!(openflags & O_TRUNC)) {
        // Read the classic part of the header from the current position (the
        // start of a freshly opened file).
        if (TIFFReadProc(tif, &tif->tif_header, TIFF_CLASSIC_HEADER_SIZE) ==
            TIFF_CLASSIC_HEADER_SIZE) {
            if (!CheckHeader(tif)) return FailOpen(tif);
            have_header = true;
        } else if (IsReadOnly(openflags)) {
            TIFFReportClientError(tif->tif_clientdata, tif->tif_name, "Cannot read TIFF header");
            return FailOpen(tif);
        }
        // Otherwise an empty or short file opened for update gets a new header.
    }
    // A newly created file returns here with an empty directory and no mapping.
    if (!have_header) return CreateHeader(tif) ? tif : FailOpen(tif);

    // No raw buffer yet; the first one will be the library's own.
    _TIFFReleaseRawBuffer(tif);

    // Appending returns before the first-directory offset is taken and before mapping, which needs
    // read-only anyway.
    if (mode[0] == 'a') {
        // Appending reads no directory; new ones are linked to the end of the
        // chain when written.
        if (!TIFFDefaultDirectory(tif)) return FailOpen(tif);
        return tif;
    }
    tif->tif_nextdiroffset = _TIFFFirstDirOffset(tif);
    MapFile(tif);
    if (tif->tif_flags & TIFF_HEADERONLY) return tif;
    // An offset of 0 means the header points at no directory; opening fails rather than returning
    // a handle without one.
    if (tif->tif_nextdiroffset == 0) {
        // A header without a directory: there is nothing to read, and a
        // handle without a current directory would mislead every reader.
        TIFFReportClientError(tif->tif_clientdata, tif->tif_name,
                              "Cannot read the first directory: the file holds none "
                              "(first directory offset 0)");
        return FailOpen(tif);
    }
    if (!TIFFReadDirectory(tif)) return FailOpen(tif);
    // After the directory is read the buffer is marked set up, though the raw-buffer fields reset
    // above hold no buffer.
    tif->tif_rawcount = -1;
    tif->tif_flags |= TIFF_BUFFERSETUP;
    return tif;
}

const char* TIFFGetFileName(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetFileName", nullptr);
    return tif->tif_name;
}

const char* TIFFSetFileName(TIFFHandle* tif, const char* name) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFSetFileName", nullptr);
    TIFF_REFUSE_NULL_BUFFER(name == nullptr, "TIFFSetFileName", nullptr);
    const char* old = tif->tif_name;
    // The pointer is stored without copying, so the caller must keep the new name alive; the old
    // one returned may point into the handle's own allocation.
    tif->tif_name = const_cast<char*>(name);
    return old;
}

int TIFFGetDescriptor(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetDescriptor", -1);
    // TIFFClientOpen never sets the descriptor, so it stays 0 from the zero-fill until
    // TIFFSetDescriptor changes it.
    return tif->tif_fd;
}

int TIFFSetDescriptor(TIFFHandle* tif, int fd) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFSetDescriptor", -1);
    const int old = tif->tif_fd;
    tif->tif_fd = fd;
    return old;
}

thandle_t TIFFGetClientData(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetClientData", nullptr);
    return tif->tif_clientdata;
}

thandle_t TIFFSetClientData(TIFFHandle* tif, thandle_t data) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFSetClientData", nullptr);
    thandle_t old = tif->tif_clientdata;
    tif->tif_clientdata = data;
    return old;
}

int TIFFGetAccessMode(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetAccessMode", -1);
    return tif->tif_mode;
}

int TIFFSetAccessMode(TIFFHandle* tif, int mode) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFSetAccessMode", -1);
    const int old = tif->tif_mode;
    // Setting a read-only access mode here also makes TIFFReleaseHandle skip its flush.
    tif->tif_mode = mode;
    return old;
}

int TIFFIsTiled(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFIsTiled", 0);
    return isTiled(tif) ? 1 : 0;
}
uint32_t TIFFCurrentRow(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFCurrentRow", 0);
    return tif->tif_row;
}
uint16_t TIFFCurrentDirIndex(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFCurrentDirIndex", 0);
    return tif->tif_curdir;
}
uint32_t TIFFCurrentStrip(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFCurrentStrip", 0);
    return tif->tif_curstrip;
}
uint32_t TIFFCurrentTile(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFCurrentTile", 0);
    return tif->tif_curtile;
}
int TIFFIsByteSwapped(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFIsByteSwapped", 0);
    return _TIFFNeedsSwab(tif) ? 1 : 0;
}
int TIFFIsUpsampled(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFIsUpsampled", 0);
    return isUpSampled(tif) ? 1 : 0;
}
int TIFFIsMSBFirst(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFIsMSBFirst", 0);
    // True when either bit of FILLORDER_MSB2LSB is set in the flags; ModeFlags starts with that
    // order and 'L' or 'H' replace it.
    return isFillOrder(tif, FILLORDER_MSB2LSB) ? 1 : 0;
}

int TIFFIsBigEndianFile(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFIsBigEndianFile", 0);
    // The magic is compared as held in tif_header, either read by CheckHeader or written by
    // CreateHeader.
    return tif->tif_header.common.tiff_magic == TIFF_BIGENDIAN ? 1 : 0;
}

int TIFFIsBigTIFF(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFIsBigTIFF", 0);
    // Set from the file's version for existing files, or from '8' for created ones.
    return _TIFFIsBigTIFF(tif) ? 1 : 0;
}

TIFFReadWriteProc TIFFGetReadProc(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetReadProc", nullptr);
    return tif->tif_readproc;
}
TIFFReadWriteProc TIFFGetWriteProc(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetWriteProc", nullptr);
    return tif->tif_writeproc;
}
TIFFSeekProc TIFFGetSeekProc(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetSeekProc", nullptr);
    return tif->tif_seekproc;
}
TIFFCloseProc TIFFGetCloseProc(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetCloseProc", nullptr);
    return tif->tif_closeproc;
}
TIFFSizeProc TIFFGetSizeProc(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetSizeProc", nullptr);
    return tif->tif_sizeproc;
}
// When the client gave no map or unmap procedure, these return the no-op defaults installed at
// open.
TIFFMapFileProc TIFFGetMapProc(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetMapProc", nullptr);
    return tif->tif_mapproc;
}
TIFFUnmapFileProc TIFFGetUnmapProc(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetUnmapProc", nullptr);
    return tif->tif_unmapproc;
}

} // extern "C"
