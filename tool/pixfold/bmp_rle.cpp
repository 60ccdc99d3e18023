#include "bmp_rle.h"

#include <algorithm>
#include <cstring>

#include "tessera.h"

namespace {

// Rows whose first pixel lies in [a, b): a row starts in a command's span
// exactly when these differ.
uint64_t RowStartsBefore(uint64_t p, uint64_t width) { return (p + width - 1) / width; }

} // namespace

BmpRleRows::BmpRleRows(const uint8_t* data, size_t length, uint32_t width, uint32_t height,
                       int bits)
    : data_(data), length_(length), width_(width), height_(height), bits_(bits),
      size_(static_cast<uint64_t>(width) * height) {}

BmpRleRows::~BmpRleRows() {
    if (marks_ != nullptr) _TIFFFree(marks_);
}

void BmpRleRows::Note(BmpRleProblem problem, uint64_t pos) {
    if (problem_ == BmpRleProblem::None) {
        problem_ = problem;
        problem_pos_ = pos;
    }
}

bool BmpRleRows::Record(const State& s) {
    if (nmarks_ == capacity_) {
        // At most one mark per command, so the index grows with the data.
        const size_t grown = capacity_ == 0 ? 64 : capacity_ * 2;
        if (grown > static_cast<size_t>(PTRDIFF_MAX) / sizeof(State)) {
            out_of_memory_ = true;
            return false;
        }
        auto* p =
            static_cast<State*>(_TIFFRealloc(marks_, static_cast<tmsize_t>(grown * sizeof(State))));
        if (p == nullptr) {
            out_of_memory_ = true;
            return false;
        }
        marks_ = p;
        capacity_ = grown;
    }
    marks_[nmarks_++] = s;
    return true;
}

template <int kBits>
void BmpRleRows::Run(State s, uint64_t stop, uint64_t lo, uint64_t hi, uint8_t* out, bool index) {
    const uint64_t n = size_;
    const uint64_t w = width_;
    const size_t len = length_;
    const uint8_t* d = data_;
    // Writes the pixels of [p, p + count) that fall in the window.
    auto emit = [&](uint64_t p, uint64_t count, auto pixel) {
        if (out == nullptr) return;
        const uint64_t from = std::max(p, lo), to = std::min(p + count, hi);
        for (uint64_t q = from; q < to; ++q) out[q - lo] = pixel(q - p);
    };

    bool end_of_bitmap = false;
    while (s.i < len && s.p < n && s.p < stop) {
        const State before = s;
        const uint8_t c = d[s.i];
        if (c != 0) { // encoded run of c pixels
            if (s.i + 1 >= len) {
                s.i = len;
                break;
            }
            const uint8_t v = d[s.i + 1];
            const uint64_t count = std::min<uint64_t>(c, n - s.p);
            if constexpr (kBits == 8)
                emit(s.p, count, [v](uint64_t) { return v; });
            else
                emit(s.p, count, [v](uint64_t j) {
                    return static_cast<uint8_t>((j & 1) ? (v & 0x0f) : (v >> 4));
                });
            if (index && count < c) Note(BmpRleProblem::PastEnd, s.p + count);
            s.p += count;
            s.filled = s.p % w == 0;
            s.i += 2;
        } else {
            if (s.i + 1 >= len) break;
            const uint8_t e = d[s.i + 1];
            if (e == 0) { // end of line; a row its pixels filled exactly stays put
                if (s.p % w != 0 || !s.filled) s.p = (s.p / w + 1) * w;
                s.filled = false;
                s.i += 2;
            } else if (e == 1) { // end of bitmap
                end_of_bitmap = true;
                break;
            } else if (e == 2) { // delta: right and up, both unsigned
                if (s.i + 3 >= len) {
                    s.i = len;
                    break;
                }
                const uint64_t to = s.p + d[s.i + 2] + static_cast<uint64_t>(d[s.i + 3]) * w;
                if (index && to > n) Note(BmpRleProblem::PastEnd, s.p);
                s.p = to;
                s.filled = false;
                s.i += 4;
            } else { // absolute run of e pixels, padded to an even byte count
                s.i += 2;
                const size_t start = s.i;
                const uint64_t avail =
                    kBits == 8 ? len - start : 2 * static_cast<uint64_t>(len - start);
                const uint64_t count = std::min<uint64_t>({e, avail, n - s.p});
                if constexpr (kBits == 8) {
                    emit(s.p, count, [d, start](uint64_t j) { return d[start + j]; });
                    s.i = start + count;
                    if (count == e && (e & 1)) ++s.i;
                } else {
                    emit(s.p, count, [d, start](uint64_t j) {
                        const uint8_t b = d[start + j / 2];
                        return static_cast<uint8_t>((j & 1) ? (b & 0x0f) : (b >> 4));
                    });
                    s.i = start + (count + 1) / 2; // a half-used byte counts whole
                    if (count == e && ((s.i - start) & 1)) ++s.i;
                }
                if (index && count < e && count == n - s.p) Note(BmpRleProblem::PastEnd, n);
                if (count > 0) {
                    s.p += count;
                    s.filled = s.p % w == 0;
                }
            }
        }
        if (index && RowStartsBefore(before.p, w) < RowStartsBefore(s.p, w) && !Record(before))
            return;
    }
    if (!index) return;

    end_ = std::min(s.p, n);
    if (end_of_bitmap) return;
    if (s.p < n) {
        Note(BmpRleProblem::DataEnded, s.p);
        return;
    }
    // The picture is complete. What may follow: ends of line, an end of
    // bitmap, or nothing; any other command would put pixels past its end.
    for (size_t i = s.i; i + 1 < len; i += 2) {
        if (d[i] == 0 && d[i + 1] == 1) break;
        if (d[i] != 0 || d[i + 1] != 0) {
            Note(BmpRleProblem::PastEnd, n);
            break;
        }
    }
}

bool BmpRleRows::Index() {
    nmarks_ = 0;
    end_ = 0;
    problem_ = BmpRleProblem::None;
    if (width_ == 0 || height_ == 0) return true;
    if (bits_ == 8)
        Run<8>(State{}, UINT64_MAX, 0, 0, nullptr, true);
    else
        Run<4>(State{}, UINT64_MAX, 0, 0, nullptr, true);
    return !out_of_memory_;
}

void BmpRleRows::DecodeRow(uint32_t row, uint8_t* out) {
    std::memset(out, 0, width_);
    const uint64_t lo = static_cast<uint64_t>(row) * width_;
    if (row >= height_ || lo >= end_ || nmarks_ == 0) return;
    // The last command that starts at or before the row's first pixel: no
    // earlier command writes into the row.
    const State* m = std::upper_bound(marks_, marks_ + nmarks_, lo,
                                      [](uint64_t v, const State& s) { return v < s.p; });
    if (m == marks_) return;
    --m;
    if (bits_ == 8)
        Run<8>(*m, lo + width_, lo, lo + width_, out, false);
    else
        Run<4>(*m, lo + width_, lo, lo + width_, out, false);
}

void BmpRleRows::DecodeAll(uint8_t* out) {
    if (width_ == 0 || height_ == 0) return;
    if (bits_ == 8)
        Run<8>(State{}, size_, 0, size_, out, false);
    else
        Run<4>(State{}, size_, 0, size_, out, false);
}

void BmpDecodeRle8(const uint8_t* data, size_t length, uint8_t* out, uint32_t width,
                   uint32_t height) {
    BmpRleRows(data, length, width, height, 8).DecodeAll(out);
}

void BmpDecodeRle4(const uint8_t* data, size_t length, uint8_t* out, uint32_t width,
                   uint32_t height) {
    BmpRleRows(data, length, width, height, 4).DecodeAll(out);
}
