// Run-length encoded BMP pixel data (RLE8 and RLE4), decoded into one
// palette index per byte.
//
// A page is decoded a row at a time: one pass over the compressed data
// records where the rows begin, and each row is then decoded on its own from
// that index. Memory follows the compressed size and the width, never
// width x height.
#pragma once

#include <cstddef>
#include <cstdint>

// What was wrong with a stream; only the first problem found is kept.
enum class BmpRleProblem {
    None,
    PastEnd,   // a run or a delta goes past the end of the picture
    DataEnded, // the data end with pixels still to come and no end-of-bitmap code
};

class BmpRleRows {
public:
    // `data` (the whole compressed data) must outlive the object. `bits` is 4
    // or 8; width and height are positive.
    BmpRleRows(const uint8_t* data, size_t length, uint32_t width, uint32_t height, int bits);
    ~BmpRleRows();
    BmpRleRows(const BmpRleRows&) = delete;
    BmpRleRows& operator=(const BmpRleRows&) = delete;

    // The pass over the data that builds the row index and finds problems.
    // False only when the index cannot be allocated.
    bool Index();

    BmpRleProblem problem() const { return problem_; }
    // The stored row where the problem showed (file order, first stored row 0).
    uint64_t problem_row() const { return problem_pos_ / width_; }

    // Decodes stored row `row` (file order: 0 is the first row in the data)
    // into out[0 .. width-1]. Pixels the data never write are 0. Needs Index().
    void DecodeRow(uint32_t row, uint8_t* out);

    // Decodes the whole picture into out (width x height bytes, file order)
    // in one pass, without an index. Pixels the data never write are left
    // as they are.
    void DecodeAll(uint8_t* out);

    // Where decoding must start for a stored row: the state before one
    // command. Public only so the implementation can name it.
    struct State {
        size_t i = 0;        // input position
        uint64_t p = 0;      // output position, pixels from the first stored row
        bool filled = false; // the last pixel written completed its row
    };

private:
    // Runs commands from `s` until p reaches `stop`, the data end or an end
    // of bitmap, writing pixels that fall in [lo, hi) to out[p - lo].
    // When `index` is set it also records the row index and problems.
    template <int kBits>
    void Run(State s, uint64_t stop, uint64_t lo, uint64_t hi, uint8_t* out, bool index);
    bool Record(const State& s);
    void Note(BmpRleProblem problem, uint64_t pos);

    const uint8_t* data_;
    size_t length_;
    uint32_t width_;
    uint32_t height_;
    int bits_;
    uint64_t size_;    // width x height
    uint64_t end_ = 0; // no pixel at or after this position was written
    State* marks_ = nullptr;
    size_t nmarks_ = 0;
    size_t capacity_ = 0;
    bool out_of_memory_ = false;
    BmpRleProblem problem_ = BmpRleProblem::None;
    uint64_t problem_pos_ = 0;
};

// Whole-picture decoders: out holds width*height bytes, one index per byte,
// in file order (rows of width bytes). Pixels the data never write stay as
// they are, so the caller zero-fills out first.
void BmpDecodeRle8(const uint8_t* data, size_t length, uint8_t* out, uint32_t width,
                   uint32_t height);
void BmpDecodeRle4(const uint8_t* data, size_t length, uint8_t* out, uint32_t width,
                   uint32_t height);
