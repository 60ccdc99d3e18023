// Byte swapping and bit reversal, in place.  Every operation reverses
// unconditionally; callers decide (by TIFF_SWAB or the fill order) whether to
// call.  Values are moved as bytes only, so a float or double is never loaded
// as a number while its bytes are in the foreign order.  Also the sample
// byte-order hooks a handle applies after decoding.
#include "tif_internal.h"

#include <cstddef>
#include <utility>

namespace {

// Builds the mirror image of the low eight bits of v at compile time: bit k moves to bit 7-k, so
// 0x01 gives 0x80 and 0x06 (bits 1 and 2) gives 0x60 (bits 6 and 5); higher bits of v are ignored.
constexpr unsigned char ReverseByte(unsigned v) {
    unsigned r = 0;
    for (int k = 0; k < 8; k++)
        if (v & (1u << k)) r |= 1u << (7 - k);
    return static_cast<unsigned char>(r);
}

// Swaps bytes i and j of p through a temporary; with i equal to j the byte is left unchanged.
inline void Exchange(uint8_t* p, int i, int j) {
    uint8_t t = p[i];
    p[i] = p[j];
    p[j] = t;
}

inline void Swap2(uint8_t* p) { Exchange(p, 0, 1); }
// Reverses four bytes by exchanging the outer pair, then the inner pair: bytes 0 1 2 3 become 3 2
// 1 0.
inline void Swap4(uint8_t* p) {
    Exchange(p, 0, 3);
    Exchange(p, 1, 2);
}
// Reverses eight bytes as four mirrored pairs, working from the outside in.
inline void Swap8(uint8_t* p) {
    Exchange(p, 0, 7);
    Exchange(p, 1, 6);
    Exchange(p, 2, 5);
    Exchange(p, 3, 4);
}

// Reverses each of n values of Width bytes, stepping Width bytes at a time from base. With n zero
// or negative the loop never runs, so base is not read. Width must equal the byte count SwapOne
// reverses, or values would be split across their boundaries.
template <size_t Width, void (*SwapOne)(uint8_t*)> void SwapArray(void* base, tmsize_t n) {
    auto* p = static_cast<uint8_t*>(base);
    for (tmsize_t i = 0; i < n; i++, p += Width) SwapOne(p);
}

} // namespace

extern "C" {

// TESSERA_REV8 expands to the reversals of eight consecutive bytes from b, and TESSERA_REV64 to
// sixty-four, so four REV64 expansions fill all 256 entries in order.
#define TESSERA_REV8(b)                                                                            \
    ReverseByte(b), ReverseByte(b + 1), ReverseByte(b + 2), ReverseByte(b + 3),                    \
        ReverseByte(b + 4), ReverseByte(b + 5), ReverseByte(b + 6), ReverseByte(b + 7)
#define TESSERA_REV64(b)                                                                           \
    TESSERA_REV8(b), TESSERA_REV8(b + 8), TESSERA_REV8(b + 16), TESSERA_REV8(b + 24),              \
        TESSERA_REV8(b + 32), TESSERA_REV8(b + 40), TESSERA_REV8(b + 48), TESSERA_REV8(b + 56)
// The identity counterparts of the two macros above: each expands to the byte values themselves,
// in order.
#define TESSERA_ID8(b) b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7
#define TESSERA_ID64(b)                                                                            \
    TESSERA_ID8(b), TESSERA_ID8(b + 8), TESSERA_ID8(b + 16), TESSERA_ID8(b + 24),                  \
        TESSERA_ID8(b + 32), TESSERA_ID8(b + 40), TESSERA_ID8(b + 48), TESSERA_ID8(b + 56)

// Entry i holds i with its bits mirrored, computed at compile time through ReverseByte.
const unsigned char TIFFBitRevTable[256] = {TESSERA_REV64(0u), TESSERA_REV64(64u),
                                            TESSERA_REV64(128u), TESSERA_REV64(192u)};
// Entry i holds i itself, so a caller can index a table the same way whether or not bits are
// reversed.
const unsigned char TIFFNoBitRevTable[256] = {TESSERA_ID64(0), TESSERA_ID64(64), TESSERA_ID64(128),
                                              TESSERA_ID64(192)};

#undef TESSERA_REV8
#undef TESSERA_REV64
#undef TESSERA_ID8
#undef TESSERA_ID64

// The null check passes an empty last argument because this function returns void.
void TIFFSwabShort(uint16_t* wp) {
    TIFF_REFUSE_NULL_BUFFER(wp == nullptr, "TIFFSwabShort", );
    Swap2(reinterpret_cast<uint8_t*>(wp));
}
void TIFFSwabLong(uint32_t* lp) {
    TIFF_REFUSE_NULL_BUFFER(lp == nullptr, "TIFFSwabLong", );
    Swap4(reinterpret_cast<uint8_t*>(lp));
}
void TIFFSwabLong8(uint64_t* lp) {
    TIFF_REFUSE_NULL_BUFFER(lp == nullptr, "TIFFSwabLong8", );
    Swap8(reinterpret_cast<uint8_t*>(lp));
}
void TIFFSwabFloat(float* fp) {
    TIFF_REFUSE_NULL_BUFFER(fp == nullptr, "TIFFSwabFloat", );
    Swap4(reinterpret_cast<uint8_t*>(fp));
}
void TIFFSwabDouble(double* dp) {
    TIFF_REFUSE_NULL_BUFFER(dp == nullptr, "TIFFSwabDouble", );
    Swap8(reinterpret_cast<uint8_t*>(dp));
}

// The null check applies only when elements are asked for, so a null pointer with n of zero passes
// and SwapArray does nothing.
void TIFFSwabArrayOfShort(uint16_t* wp, tmsize_t n) {
    TIFF_REFUSE_NULL_BUFFER(wp == nullptr && n > 0, "TIFFSwabArrayOfShort", );
    SwapArray<2, Swap2>(wp, n);
}

// Three-byte values have no integer type, so they are reversed by exchanging bytes 0 and 2 and
// leaving the middle byte: 0A 0B 0C becomes 0C 0B 0A.
void TIFFSwabArrayOfTriples(uint8_t* tp, tmsize_t n) {
    TIFF_REFUSE_NULL_BUFFER(tp == nullptr && n > 0, "TIFFSwabArrayOfTriples", );
    for (tmsize_t i = 0; i < n; i++, tp += 3) Exchange(tp, 0, 2);
}

void TIFFSwabArrayOfLong(uint32_t* lp, tmsize_t n) {
    TIFF_REFUSE_NULL_BUFFER(lp == nullptr && n > 0, "TIFFSwabArrayOfLong", );
    SwapArray<4, Swap4>(lp, n);
}
void TIFFSwabArrayOfLong8(uint64_t* lp, tmsize_t n) {
    TIFF_REFUSE_NULL_BUFFER(lp == nullptr && n > 0, "TIFFSwabArrayOfLong8", );
    SwapArray<8, Swap8>(lp, n);
}
void TIFFSwabArrayOfFloat(float* fp, tmsize_t n) {
    TIFF_REFUSE_NULL_BUFFER(fp == nullptr && n > 0, "TIFFSwabArrayOfFloat", );
    SwapArray<4, Swap4>(fp, n);
}
void TIFFSwabArrayOfDouble(double* dp, tmsize_t n) {
    TIFF_REFUSE_NULL_BUFFER(dp == nullptr && n > 0, "TIFFSwabArrayOfDouble", );
    SwapArray<8, Swap8>(dp, n);
}

// A nonzero reversed gives the mirroring table, zero gives the identity table; both are static and
// must not be freed.
const unsigned char* TIFFGetBitRevTable(int reversed) {
    return reversed ? TIFFBitRevTable : TIFFNoBitRevTable;
}

// Mirrors the bits of each of the n bytes in place, through TIFFBitRevTable.
void TIFFReverseBits(uint8_t* cp, tmsize_t n) {
    TIFF_REFUSE_NULL_BUFFER(cp == nullptr && n > 0, "TIFFReverseBits", );
    // Blocks of eight save loop overhead; the tail takes the last 1 to 8.
    for (; n > 8; n -= 8, cp += 8) {
        cp[0] = TIFFBitRevTable[cp[0]];
        cp[1] = TIFFBitRevTable[cp[1]];
        cp[2] = TIFFBitRevTable[cp[2]];
        cp[3] = TIFFBitRevTable[cp[3]];
        cp[4] = TIFFBitRevTable[cp[4]];
        cp[5] = TIFFBitRevTable[cp[5]];
        cp[6] = TIFFBitRevTable[cp[6]];
        cp[7] = TIFFBitRevTable[cp[7]];
    }
    // Handles what is left after the blocks: with n of 20 the block loop runs at 20 and 12, and
    // this tail then takes the last 4 bytes.
    for (; n > 0; n--, cp++) *cp = TIFFBitRevTable[*cp];
}

// ---------------------------------------------------------------- sample byte-order hooks
// The handle's tif_postdecode: decoded samples brought to host byte order.

void _TIFFNoPostDecode(TIFFHandle*, uint8_t*, tmsize_t) {}

// cc counts bytes, so an odd trailing byte is left unchanged (cc of 7 swaps three shorts). The cc
// > 0 test keeps a zero or negative count from reaching the swap.
void _TIFFSwab16BitData(TIFFHandle*, uint8_t* buf, tmsize_t cc) {
    if (cc > 0) TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(buf), cc / 2);
}

// Only whole triples are reversed: cc of 10 reverses three triples and leaves the last byte
// unchanged.
void _TIFFSwab24BitData(TIFFHandle*, uint8_t* buf, tmsize_t cc) {
    if (cc > 0) TIFFSwabArrayOfTriples(buf, cc / 3);
}

// A cc that is not a multiple of 4 leaves its last 1 to 3 bytes unchanged.
void _TIFFSwab32BitData(TIFFHandle*, uint8_t* buf, tmsize_t cc) {
    if (cc > 0) TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(buf), cc / 4);
}

// A cc that is not a multiple of 8 leaves its last 1 to 7 bytes unchanged.
void _TIFFSwab64BitData(TIFFHandle*, uint8_t* buf, tmsize_t cc) {
    if (cc > 0) TIFFSwabArrayOfLong8(reinterpret_cast<uint64_t*>(buf), cc / 8);
}

} // extern "C"
