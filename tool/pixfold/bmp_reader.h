// Reading Windows BMP files (and the older OS/2 variants that share the file
// header) for the converter: headers into a page description, the palette
// into TIFF colour-map tables, and stored rows into TIFF sample order. The two
// run-length encodings are decoded by bmp_rle.h.
//
// Nothing here opens files or prints messages: the driver owns the
// descriptor and reports every outcome.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bmp_rle.h"

// The description of one input page.
struct BmpPageInfo {
    uint32_t data_offset = 0;        // file position of the first stored row
    uint64_t file_size = 0;          // as the file system reports it
    uint32_t header_size = 0;        // information header size (selects the layout)
    int32_t width = 0;               // as stored
    uint32_t height = 0;             // magnitude of the stored height
    bool top_down = false;           // stored height negative
    int16_t bit_count = 0;           // as stored
    uint32_t compression = 0;        // 0 none, 1 RLE8, 2 RLE4, 3 and 6 bit fields; 0 for core
    uint32_t colors_used = 0;        // palette length; 0 for the core layout
    uint32_t palette_entry_size = 4; // 3 or 4 bytes
    int32_t x_pixels_per_metre = 0;  // 0 where the header has no such field
    int32_t y_pixels_per_metre = 0;
    // Bit fields (compression 3 or 6): red, green, blue and alpha masks, from
    // the header or from the bytes that follow a 40-byte header.
    uint32_t masks[4] = {0, 0, 0, 0};
    // Colour space and profile of a version 4 or 5 header; the profile's
    // offset counts from the start of the information header.
    uint32_t color_space = 0;
    uint32_t profile_offset = 0;
    uint32_t profile_size = 0;
    // From the classification.
    uint16_t samples_per_pixel = 0;
    uint16_t bits_per_sample = 0;
    uint16_t photometric = 0;
    bool alpha = false; // the last sample is unassociated alpha
    // Bit-field pages: where each channel lies in the pixel and how wide it
    // is (width 0: a channel the masks leave out, always 0).
    uint8_t channel_shift[4] = {0, 0, 0, 0};
    uint8_t channel_bits[4] = {0, 0, 0, 0};

    bool bit_fields() const {
        return compression == kBmpBitFields || compression == kBmpAlphaBitFields;
    }
    static constexpr uint32_t kBmpBitFields = 3;
    static constexpr uint32_t kBmpAlphaBitFields = 6;
};

// Colour-space tags of version 4 and 5 headers that point at a profile.
constexpr uint32_t kBmpProfileLinked = 0x4C494E4B;   // "LINK"
constexpr uint32_t kBmpProfileEmbedded = 0x4D424544; // "MBED"

enum class BmpHeaderStatus {
    Ok,
    NotBmp,        // the first two bytes could not be read or are not "BM"
    Truncated,     // the file ends inside the headers
    BadHeaderSize, // an information header too small to hold the fields
};

// Reads up to n bytes, retrying short reads; returns the bytes read (less
// than n only at the end of the file) or -1 on a read error.
long long BmpReadFully(int fd, void* buf, size_t n);
// The same at a file offset, leaving the file position alone.
long long BmpReadFullyAt(int fd, void* buf, size_t n, uint64_t offset);

// Reads the file header and the information header.
BmpHeaderStatus BmpReadHeaders(int fd, BmpPageInfo* info);

// Fills in samples per pixel, bits per sample and photometric from the bit
// count. Returns false for a bit count the converter cannot take.
bool BmpClassify(BmpPageInfo* info);

enum class BmpMaskStatus {
    Ok,
    AllZero,       // no colour mask has a bit set
    NotContiguous, // a mask with a gap between its bits (channel in *which)
    OutsidePixel,  // a mask with bits above the pixel's bit count
    Overlap,       // two masks share bits
};

// For a bit-field page (bit count 16 or 32, compression 3 or 6): checks the
// masks and fills in the channel positions and widths, samples per pixel
// (3, or 4 with a non-zero alpha mask) and bits per sample (8, or 16 when a
// channel is wider than 8 bits). *which gets the index (0 red, 1 green,
// 2 blue, 3 alpha) of the mask a refusal is about.
BmpMaskStatus BmpClassifyMasks(BmpPageInfo* info, int* which);

// Scaling of bit-field channels to the page's samples, exact to the
// nearest: value * 255 / max (or * 65535 / max for 16-bit samples).
// Channels of up to this many bits are scaled through a table.
constexpr unsigned kTabledBits = 16;
struct BmpChannelTables {
    uint16_t* table[4] = {nullptr, nullptr, nullptr, nullptr};
};
// Builds one table per channel the page writes (alpha only when
// `with_alpha`), for `out_bits` of 8 or 16. False when memory runs out;
// nothing stays allocated then.
bool BmpMakeChannelTables(const BmpPageInfo& info, unsigned out_bits, bool with_alpha,
                          BmpChannelTables* tables);
void BmpFreeChannelTables(BmpChannelTables* tables);

// Unpacks one stored row of bit-field pixels into samples: R,G,B and, with
// `with_alpha`, A; one byte each for `out_bits` 8, one host-order 16-bit word
// each for 16. `out` holds width x samples x out_bits / 8 bytes.
void BmpUnpackBitFieldsRow(const uint8_t* row, uint8_t* out, const BmpPageInfo& info,
                           const BmpChannelTables& tables, unsigned out_bits, bool with_alpha);

// Palette pages (bit counts 1, 4, 8) only.
struct BmpColorMap {
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
};

enum class BmpColorMapStatus {
    Ok,
    NoPaletteBuffer,
    NoRed,
    NoGreen,
    NoBlue,
    Truncated, // the file ends inside the palette
};

// Builds the three tables of 2^bit count entries each from the palette.
// Entries past the palette's length are 0. On failure nothing stays
// allocated and *map is left empty.
BmpColorMapStatus BmpReadColorMap(int fd, const BmpPageInfo& info, BmpColorMap* map);
void BmpFreeColorMap(BmpColorMap* map);

// Bytes of one stored row (a multiple of 4). False when the width is not
// positive or the size does not fit in 32 bits.
bool BmpRowSize(const BmpPageInfo& info, uint32_t* row_size);

// Brings one stored row into the layout the page's tags declare, in place:
// 24 and 32 bits become R,G,B bytes; 16 bits become three 5-bit samples
// packed most significant bit first; 1, 4 and 8 bits stay as stored.
void BmpPrepareRow(uint8_t* row, const BmpPageInfo& info);

// Packs a row of 16-bit pixels (little-endian words, 5 bits per colour,
// red highest) into 15-bit R,G,B samples, padded to a whole byte. In place.
void BmpPack16Row(uint8_t* row, uint32_t width);

// Packs one index per byte (low nibble) into two 4-bit indices per byte,
// first pixel in the high half. out may equal in.
void BmpPackRle4Row(const uint8_t* in, uint8_t* out, uint32_t width);
