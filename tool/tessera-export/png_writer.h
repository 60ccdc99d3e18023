// An 8-bit PNG written row by row with libpng: RGB, or RGBA when the
// picture has alpha, from rows of R, G, B, A bytes.  Failures never escape
// as a jump: each call returns false and error() says why.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class PngWriter {
public:
    // Writes to `file` (not closed here).
    explicit PngWriter(std::FILE* file);
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // Writes the signature and the header of a width x height picture;
    // alpha chooses colour type RGBA, otherwise RGB.
    bool Start(uint32_t width, uint32_t height, bool alpha);
    // One row of width R, G, B, A pixels, top row first; A is left out of
    // an RGB picture.
    bool WriteRow(const uint8_t* rgba);
    // Ends the image data and writes the trailer; the stream is flushed.
    bool Finish();

    // Why the last call failed.
    const std::string& error() const { return error_; }

    // The largest width or height a PNG header holds.
    static constexpr uint32_t kMaxDimension = 0x7FFFFFFF;

    // libpng's state and the callbacks' (png_writer.cpp).
    struct State;

private:
    State* state_;
    std::string error_;
};
