// A small, self-contained TIFF parser for tests: it reads the header and the
// chain of directories of a file image (classic or BigTIFF, either byte
// order) without using the library, so tests can check what the library
// wrote against an independent reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct TiffEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint64_t count = 0;
    // The entry's value field decoded as an unsigned number in the file's byte
    // order (4 bytes classic, 8 bytes BigTIFF): the offset when the value is
    // out of line, otherwise the value bytes themselves.
    uint64_t value_or_offset = 0;
    bool inline_value = true;  // the value bytes stand in the entry
    uint64_t entry_offset = 0; // file offset of the entry itself
    // The value bytes exactly as stored in the file (count x type size).
    std::vector<uint8_t> data;
    // Decoded values, host order. Integer types: one element per value
    // (signed types are sign-extended into the 64 bits). RATIONAL/SRATIONAL:
    // two elements per value (numerator, denominator; SRATIONAL parts
    // sign-extended). FLOAT/DOUBLE: the raw IEEE bits. ASCII/UNDEFINED/BYTE:
    // one element per byte.
    std::vector<uint64_t> values;

    std::string AsString() const;    // ASCII value up to its first NUL
    double Rational(size_t i) const; // i-th RATIONAL/SRATIONAL as a double
    double Real(size_t i) const;     // i-th FLOAT/DOUBLE value
};

struct TiffIfd {
    uint64_t offset = 0;
    uint64_t count_raw = 0; // entry count as stored
    std::vector<TiffEntry> entries;
    uint64_t next = 0;
    uint64_t size = 0; // bytes of the directory itself (count, entries, link)
    const TiffEntry* find(uint16_t tag) const;
    // The single value (or element 0) of the tag, or `dflt` when absent.
    uint64_t value(uint16_t tag, uint64_t dflt = 0) const;
};

struct TiffFile {
    bool big_endian = false;
    bool bigtiff = false;
    uint64_t first_ifd = 0;
    std::vector<TiffIfd> ifds; // the main chain, in order
    std::string error;         // empty when the whole chain parsed
    bool ok() const { return error.empty(); }
};

// Size in bytes of one value of a TIFF data type, 0 for unknown types.
unsigned TiffTypeSize(uint16_t type);

// Parses the header and follows the chain from the first directory. A loop,
// an offset out of the file or a truncated structure stops parsing and sets
// `error`; the directories read before stay in `ifds`.
TiffFile ParseTiff(const std::vector<uint8_t>& bytes);

// Parses one directory at `offset` (for SubIFDs). Returns false and sets
// `error` on a fault.
bool ParseIfdAt(const std::vector<uint8_t>& bytes, const TiffFile& file, uint64_t offset,
                TiffIfd* out, std::string* error);

// The stored bytes of strip (or tile) `strip` of directory `ifd`, taken from
// StripOffsets/StripByteCounts or TileOffsets/TileByteCounts. Empty when the
// directory, the tags or the range are missing or out of the file.
std::vector<uint8_t> StripBytes(const std::vector<uint8_t>& file, const TiffFile& tf, size_t ifd,
                                size_t strip);

// All strips (or tiles) of directory `ifd`, concatenated in index order.
std::vector<uint8_t> ImageBytes(const std::vector<uint8_t>& file, const TiffFile& tf, size_t ifd);

} // namespace testsupport
