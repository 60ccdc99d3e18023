// Drives a codec's hooks directly on an in-memory handle: set-up, pre-encode,
// row/strip/tile encoders, post-encode and the raw flush on the way out;
// set-up, pre-decode and the decoders on the way back. Also holds the
// round-trip table every lossless codec is run through. (The codec tests
// capture the library's messages with ReportCapture.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mem_file.h"
#include "report_capture.h"
#include "tif_internal.h"

namespace testsupport {

struct ImageLayout {
    uint32_t width = 8;
    uint32_t length = 4;
    uint16_t bits = 8;
    uint16_t samples = 1;
    uint32_t rows_per_strip = 0; // 0: the whole image in one strip
    uint16_t compression = COMPRESSION_NONE;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    int predictor = 0;       // 0: tag left unset
    uint32_t tile_width = 0; // non-zero: tiled image with these tile sizes
    uint32_t tile_length = 0;
};

// An image of the given size and sample layout with that compression (and
// predictor, 0 leaving the tag unset); one strip, no tiles.
ImageLayout MakeImageLayout(uint16_t compression, uint32_t width, uint32_t length, uint16_t bits,
                            uint16_t samples, int predictor = 0,
                            uint16_t sample_format = SAMPLEFORMAT_UINT);

// A handle opened for writing on an in-memory file, with the image's tags set.
// ok() is false when opening or any TIFFSetField failed.
class CodecHandle {
public:
    explicit CodecHandle(const ImageLayout& layout, const char* mode = "w");
    ~CodecHandle();
    CodecHandle(const CodecHandle&) = delete;
    CodecHandle& operator=(const CodecHandle&) = delete;

    bool ok() const { return ok_; }
    TIFFHandle* tif() const { return tif_; }
    tmsize_t RowSize() const; // scanline size, or tile row size when tiled

    enum class Unit { Rows, Strip, Tile };

    // Encodes data as strip (or tile) 0 with a raw buffer of rawbufsize
    // bytes: Rows hands it to the row encoder one row at a time, Strip and
    // Tile to the strip or tile encoder in one call. Every hook result is
    // checked; the first failing one stops the run and is kept in status
    // (the encoder's negative or zero result, or 0 from a set-up/pre/post
    // hook or the flush). Returns the bytes that reached the strip in the
    // file. The rows handed to the encoders are copies of data.
    std::vector<uint8_t> Encode(const std::vector<uint8_t>& data, Unit unit,
                                tmsize_t rawbufsize = 1 << 16, int* status = nullptr);

    // Decodes `out_size` bytes from `encoded` the same way; returns the
    // decoded bytes, and the first failing hook result in status (1 when all
    // succeeded). Decoding stops at the first failure.
    std::vector<uint8_t> Decode(const std::vector<uint8_t>& encoded, tmsize_t out_size, Unit unit,
                                int* status = nullptr);

    MemFile file;

private:
    TIFFHandle* tif_ = nullptr;
    bool ok_ = false;
    bool decode_setup_ = false;
};

// Deterministic bytes: a mix of runs and noise (kind 0), pure noise (kind 1).
std::vector<uint8_t> TestBytes(size_t n, int kind, uint32_t seed = 7);

// What zlib produces on its own for the whole buffer at that level (the
// reference the Deflate codec is compared with).
std::vector<uint8_t> ZlibCompress(const std::vector<uint8_t>& in, int level);

// Runs the decoder of strip 0 over exactly `in` (a heap block of that size,
// so any read past its end is caught by the address sanitizer) into an
// exact-size output, copied to `out` when given. With poke_again, one more
// row request follows whatever the outcome. Returns the first failing hook
// result, 1 when all succeeded.
int DecodeExact(CodecHandle& h, const std::vector<uint8_t>& in, size_t out_size,
                std::vector<uint8_t>* out = nullptr, bool poke_again = false);

struct RoundTripCase {
    const char* what;
    ImageLayout layout;
    CodecHandle::Unit unit;
    tmsize_t rawbuf;
};

// The round trips every lossless codec must pass: 1 to 64 bits per sample,
// no predictor, horizontal and floating-point differencing, through the row,
// strip and tile hooks, with small raw buffers. `tiny_rawbuf` is the smallest
// raw buffer the codec is expected to work with.
std::vector<RoundTripCase> LosslessRoundTripCases(uint16_t compression, tmsize_t tiny_rawbuf);

// For each case and three contents (runs and noise, noise, one repeated
// byte) on a fresh handle: encoding succeeds, decoding gives the data back,
// and encoding once more on the same handle gives the same bytes. `prepare`,
// when given, runs on each fresh handle first (to choose a codec's engine).
void ExpectLosslessRoundTrips(const std::vector<RoundTripCase>& cases,
                              void (*prepare)(TIFFHandle*) = nullptr);

} // namespace testsupport
