#include "bmp_reader.h"

#include <algorithm>
#include <array>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "tessera.h"

namespace {

constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kShortHeaderSize = 16; // size, width, height, planes, bit count
constexpr uint32_t kFullFieldsSize = 40;  // the fields every later layout starts with
constexpr uint32_t kOs2HeaderSize = 64;   // the older 64-byte layout: no masks
constexpr uint32_t kV4HeaderSize = 108;   // masks, colour space, end points, gamma
constexpr uint32_t kV5HeaderSize = 124;   // and rendering intent, profile position

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool SeekTo(int fd, uint64_t offset) {
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(-1);
}

bool ReadExact(int fd, void* buf, size_t n) {
    return BmpReadFully(fd, buf, n) == static_cast<long long>(n);
}

// The fields both header forms hold, at their own widths and places. A
// negative height stores the top row first.
void SetSize(BmpPageInfo* info, int32_t width, int32_t height, int16_t bit_count) {
    info->width = width;
    info->height = height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
    info->top_down = height < 0;
    info->bit_count = bit_count;
}

// The fields behind the first 40 bytes that the converter uses: the masks of
// a bit-field page and the colour space and profile of a version 4 or 5
// header. The 64-byte header of the older format has other fields there.
// Missing bytes read as 0, so a file that needs none of these fields reads as
// it always did; only a bit-field page whose masks are cut off is refused.
BmpHeaderStatus ReadLaterFields(int fd, BmpPageInfo* info) {
    const uint32_t size = info->header_size;
    if (size <= kFullFieldsSize || size == kOs2HeaderSize) {
        if (!info->bit_fields()) return BmpHeaderStatus::Ok;
        if (size != kFullFieldsSize)
            return BmpHeaderStatus::Ok; // refused by the classification: no masks
        // The masks follow the 40-byte header: three, or four with alpha.
        const size_t n = info->compression == BmpPageInfo::kBmpAlphaBitFields ? 4 : 3;
        uint8_t m[16];
        if (!SeekTo(fd, 14 + kFullFieldsSize) || !ReadExact(fd, m, 4 * n))
            return BmpHeaderStatus::Truncated;
        for (size_t i = 0; i < n; ++i) info->masks[i] = Le32(m + 4 * i);
        return BmpHeaderStatus::Ok;
    }
    uint8_t e[kV5HeaderSize - kFullFieldsSize] = {};
    const uint32_t want = std::min(size, kV5HeaderSize) - kFullFieldsSize;
    const long long got = SeekTo(fd, 14 + kFullFieldsSize) ? BmpReadFully(fd, e, want) : -1;
    if (got < 0) return BmpHeaderStatus::Truncated;
    if (info->bit_fields() && size >= 52) {
        // Red, green and blue in a header of 52 bytes or more, alpha from 56
        // bytes on. A header too short for them leaves the masks 0.
        const uint32_t mask_bytes = size >= 56 ? 16 : 12;
        if (static_cast<uint64_t>(got) < mask_bytes) return BmpHeaderStatus::Truncated;
        for (uint32_t i = 0; i < mask_bytes / 4; ++i) info->masks[i] = Le32(e + 4 * i);
    }
    if (size >= kV4HeaderSize) info->color_space = Le32(e + 16);
    if (size >= kV5HeaderSize) {
        info->profile_offset = Le32(e + 72);
        info->profile_size = Le32(e + 76);
    }
    return BmpHeaderStatus::Ok;
}

} // namespace

namespace {

// Calls read_some(p, done) until n bytes are in or the file ends, retrying
// interrupted and short reads.
template <typename ReadSome> long long ReadRepeatedly(void* buf, size_t n, ReadSome read_some) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        const ssize_t got = read_some(p + done, n - done, done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long long>(done);
}

} // namespace

long long BmpReadFully(int fd, void* buf, size_t n) {
    return ReadRepeatedly(buf, n,
                          [fd](uint8_t* p, size_t left, size_t) { return read(fd, p, left); });
}

long long BmpReadFullyAt(int fd, void* buf, size_t n, uint64_t offset) {
    return ReadRepeatedly(buf, n, [fd, offset](uint8_t* p, size_t left, size_t done) {
        return pread(fd, p, left, static_cast<off_t>(offset + done));
    });
}

BmpHeaderStatus BmpReadHeaders(int fd, BmpPageInfo* info) {
    *info = BmpPageInfo{};
    uint8_t b[kFullFieldsSize];

    if (!ReadExact(fd, b, 2) || b[0] != 'B' || b[1] != 'M') return BmpHeaderStatus::NotBmp;
    if (!SeekTo(fd, 10) || !ReadExact(fd, b, 4)) return BmpHeaderStatus::Truncated;
    info->data_offset = Le32(b);

    struct stat st;
    info->file_size =
        (fstat(fd, &st) == 0 && st.st_size > 0) ? static_cast<uint64_t>(st.st_size) : 0;

    if (!SeekTo(fd, 14) || !ReadExact(fd, b, 4)) return BmpHeaderStatus::Truncated;
    const uint32_t size = Le32(b);
    info->header_size = size;

    if (size == kCoreHeaderSize) {
        if (!ReadExact(fd, b + 4, kCoreHeaderSize - 4)) return BmpHeaderStatus::Truncated;
        SetSize(info, static_cast<int16_t>(Le16(b + 4)), static_cast<int16_t>(Le16(b + 6)),
                static_cast<int16_t>(Le16(b + 10)));
        info->palette_entry_size = 3;
        return BmpHeaderStatus::Ok;
    }
    if (size < kShortHeaderSize) return BmpHeaderStatus::BadHeaderSize;

    // Only the fields that lie inside the header are read: a shorter header
    // (16 bytes, or an odd size) is followed by the palette, not by fields.
    const uint32_t have = size < kFullFieldsSize ? size : kFullFieldsSize;
    std::memset(b + 4, 0, kFullFieldsSize - 4);
    if (!ReadExact(fd, b + 4, have - 4)) return BmpHeaderStatus::Truncated;
    SetSize(info, static_cast<int32_t>(Le32(b + 4)), static_cast<int32_t>(Le32(b + 8)),
            static_cast<int16_t>(Le16(b + 14)));
    if (have >= 20) info->compression = Le32(b + 16);
    if (have >= 32) {
        info->x_pixels_per_metre = static_cast<int32_t>(Le32(b + 24));
        info->y_pixels_per_metre = static_cast<int32_t>(Le32(b + 28));
    }
    if (have >= 36) info->colors_used = Le32(b + 32);
    info->palette_entry_size = (size == 16 || size == 64) ? 3 : 4;
    return ReadLaterFields(fd, info);
}

bool BmpClassify(BmpPageInfo* info) {
    switch (info->bit_count) {
    case 1:
    case 4:
    case 8:
        info->samples_per_pixel = 1;
        info->bits_per_sample = static_cast<uint16_t>(info->bit_count);
        info->photometric = PHOTOMETRIC_PALETTE;
        return true;
    case 16:
    case 24:
        info->samples_per_pixel = 3;
        info->bits_per_sample = static_cast<uint16_t>(info->bit_count / 3);
        info->photometric = PHOTOMETRIC_RGB;
        return true;
    case 32:
        info->samples_per_pixel = 3;
        info->bits_per_sample = 8;
        info->photometric = PHOTOMETRIC_RGB;
        return true;
    default: return false;
    }
}

BmpMaskStatus BmpClassifyMasks(BmpPageInfo* info, int* which) {
    *which = 0;
    const unsigned pixel_bits = static_cast<unsigned>(info->bit_count); // 16 or 32 here
    if ((info->masks[0] | info->masks[1] | info->masks[2]) == 0) return BmpMaskStatus::AllZero;
    unsigned widest = 0;
    uint32_t seen = 0;
    for (int c = 0; c < 4; ++c) {
        const uint32_t m = info->masks[c];
        *which = c;
        info->channel_shift[c] = 0;
        info->channel_bits[c] = 0;
        if (m == 0) continue;
        if (pixel_bits < 32 && (m >> pixel_bits) != 0) return BmpMaskStatus::OutsidePixel;
        const unsigned shift = static_cast<unsigned>(__builtin_ctz(m));
        const uint32_t run = m >> shift;
        if ((run & (run + 1)) != 0) // not a single run of ones
            return BmpMaskStatus::NotContiguous;
        const unsigned bits = static_cast<unsigned>(__builtin_popcount(m));
        if ((seen & m) != 0) return BmpMaskStatus::Overlap;
        seen |= m;
        info->channel_shift[c] = static_cast<uint8_t>(shift);
        info->channel_bits[c] = static_cast<uint8_t>(bits);
        widest = std::max(widest, bits);
    }
    info->alpha = info->masks[3] != 0;
    info->samples_per_pixel = info->alpha ? 4 : 3;
    info->bits_per_sample = widest > 8 ? 16 : 8;
    info->photometric = PHOTOMETRIC_RGB;
    return BmpMaskStatus::Ok;
}

void BmpFreeChannelTables(BmpChannelTables* tables) {
    for (uint16_t*& t : tables->table) {
        if (t != nullptr) _TIFFFree(t);
        t = nullptr;
    }
}

bool BmpMakeChannelTables(const BmpPageInfo& info, unsigned out_bits, bool with_alpha,
                          BmpChannelTables* tables) {
    *tables = BmpChannelTables{};
    const uint64_t top = out_bits == 16 ? 65535 : 255;
    for (int c = 0; c < (with_alpha ? 4 : 3); ++c) {
        const unsigned bits = info.channel_bits[c];
        // Channels wider than 16 bits are scaled pixel by pixel instead: a
        // table would take up to 8 GiB.
        if (bits > kTabledBits) continue;
        const uint64_t max = (uint64_t{1} << bits) - 1;
        const size_t n = size_t{1} << bits; // a channel left out has one entry: 0
        tables->table[c] =
            static_cast<uint16_t*>(_TIFFAlloc(static_cast<tmsize_t>(n * sizeof(uint16_t))));
        if (tables->table[c] == nullptr) {
            BmpFreeChannelTables(tables);
            return false;
        }
        for (uint64_t v = 0; v < n; ++v)
            tables->table[c][v] =
                max == 0 ? 0 : static_cast<uint16_t>((2 * v * top + max) / (2 * max));
    }
    return true;
}

void BmpUnpackBitFieldsRow(const uint8_t* row, uint8_t* out, const BmpPageInfo& info,
                           const BmpChannelTables& tables, unsigned out_bits, bool with_alpha) {
    const uint32_t width = info.width > 0 ? static_cast<uint32_t>(info.width) : 0;
    const int channels = with_alpha ? 4 : 3;
    const bool wide_pixels = info.bit_count == 32;
    const uint64_t top = out_bits == 16 ? 65535 : 255;
    uint32_t value_mask[4];
    for (int c = 0; c < 4; ++c)
        value_mask[c] = static_cast<uint32_t>((uint64_t{1} << info.channel_bits[c]) - 1);
    size_t o = 0;
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t p = wide_pixels ? Le32(row + 4 * static_cast<size_t>(x))
                                       : Le16(row + 2 * static_cast<size_t>(x));
        for (int c = 0; c < channels; ++c) {
            const uint32_t raw = (p >> info.channel_shift[c]) & value_mask[c];
            const uint16_t v =
                tables.table[c] != nullptr
                    ? tables.table[c][raw]
                    : static_cast<uint16_t>((2 * uint64_t{raw} * top + value_mask[c]) /
                                            (2 * uint64_t{value_mask[c]}));
            if (out_bits == 16) {
                std::memcpy(out + o, &v, sizeof v);
                o += sizeof v;
            } else {
                out[o++] = static_cast<uint8_t>(v);
            }
        }
    }
}

void BmpFreeColorMap(BmpColorMap* map) {
    _TIFFFree(map->red);
    _TIFFFree(map->green);
    _TIFFFree(map->blue);
    *map = BmpColorMap{};
}

BmpColorMapStatus BmpReadColorMap(int fd, const BmpPageInfo& info, BmpColorMap* map) {
    *map = BmpColorMap{};
    const uint32_t full = 1u << info.bit_count; // bit count is 1, 4 or 8 here
    uint32_t n = full;
    if (info.colors_used != 0 && info.colors_used < n) n = info.colors_used;
    const size_t entry = info.palette_entry_size;
    const size_t palette_bytes = static_cast<size_t>(n) * entry;

    auto* palette = static_cast<uint8_t*>(_TIFFAlloc(static_cast<tmsize_t>(palette_bytes)));
    if (palette == nullptr) return BmpColorMapStatus::NoPaletteBuffer;
    if (!SeekTo(fd, 14 + static_cast<uint64_t>(info.header_size)) ||
        !ReadExact(fd, palette, palette_bytes)) {
        _TIFFFree(palette);
        return BmpColorMapStatus::Truncated;
    }

    const tmsize_t table_bytes = static_cast<tmsize_t>(full * sizeof(uint16_t));
    BmpColorMapStatus status = BmpColorMapStatus::Ok;
    if ((map->red = static_cast<uint16_t*>(_TIFFAlloc(table_bytes))) == nullptr)
        status = BmpColorMapStatus::NoRed;
    else if ((map->green = static_cast<uint16_t*>(_TIFFAlloc(table_bytes))) == nullptr)
        status = BmpColorMapStatus::NoGreen;
    else if ((map->blue = static_cast<uint16_t*>(_TIFFAlloc(table_bytes))) == nullptr)
        status = BmpColorMapStatus::NoBlue;
    if (status != BmpColorMapStatus::Ok) {
        _TIFFFree(palette);
        BmpFreeColorMap(map);
        return status;
    }

    _TIFFFillBytes(map->red, 0, table_bytes);
    _TIFFFillBytes(map->green, 0, table_bytes);
    _TIFFFillBytes(map->blue, 0, table_bytes);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = palette + i * entry;
        map->red[i] = static_cast<uint16_t>(e[2] * 257);
        map->green[i] = static_cast<uint16_t>(e[1] * 257);
        map->blue[i] = static_cast<uint16_t>(e[0] * 257);
    }
    _TIFFFree(palette);
    return BmpColorMapStatus::Ok;
}

bool BmpRowSize(const BmpPageInfo& info, uint32_t* row_size) {
    if (info.width <= 0 || info.bit_count <= 0) return false;
    const uint64_t bits = static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.bit_count);
    const uint64_t padded = (bits + 31) & ~static_cast<uint64_t>(31);
    if (padded > UINT32_MAX) return false;
    *row_size = static_cast<uint32_t>(padded / 8);
    return true;
}

void BmpPack16Row(uint8_t* row, uint32_t width) {
    // Each output pixel takes 15 bits of the 16 it was read from, so writing
    // never overtakes reading.
    uint32_t acc = 0;
    int nbits = 0;
    size_t out = 0;
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t w = Le16(row + 2 * static_cast<size_t>(x));
        acc = (acc << 15) | (w & 0x7fff); // red, green, blue, 5 bits each
        nbits += 15;
        while (nbits >= 8) {
            nbits -= 8;
            row[out++] = static_cast<uint8_t>(acc >> nbits);
        }
        acc &= (1u << nbits) - 1;
    }
    if (nbits > 0) row[out] = static_cast<uint8_t>(acc << (8 - nbits));
}

void BmpPackRle4Row(const uint8_t* in, uint8_t* out, uint32_t width) {
    for (uint32_t x = 0; x < width; x += 2) {
        uint8_t v = static_cast<uint8_t>((in[x] & 0x0f) << 4);
        if (x + 1 < width) v |= in[x + 1] & 0x0f;
        out[x / 2] = v;
    }
}

namespace {

void SwapRedBlue24Bytes(uint8_t* row, uint32_t from, uint32_t width) {
    for (uint32_t x = from; x < width; ++x) {
        uint8_t* p = row + 3 * static_cast<size_t>(x);
        const uint8_t t = p[0];
        p[0] = p[2];
        p[2] = t;
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PIXFOLD_HAVE_X86_SWAP 1
// Byte j of output register r (bytes 16r+j of a 48-byte group of 16 pixels)
// comes from input byte n - n%3 + 2 - n%3 with n = 16r+j; this mask picks the
// bytes that input register src supplies and zeroes the rest (0x80).
constexpr std::array<int8_t, 16> SwapMask(int r, int src) {
    std::array<int8_t, 16> m{};
    for (int j = 0; j < 16; ++j) {
        const int n = 16 * r + j;
        const int from = n - n % 3 + 2 - n % 3;
        m[j] = from / 16 == src ? static_cast<int8_t>(from % 16) : static_cast<int8_t>(-128);
    }
    return m;
}

__attribute__((target("ssse3"))) uint32_t SwapRedBlue24Ssse3(uint8_t* row, uint32_t width) {
    alignas(16) static constexpr std::array<std::array<int8_t, 16>, 7> kMasks = {
        SwapMask(0, 0), SwapMask(0, 1), SwapMask(1, 0), SwapMask(1, 1),
        SwapMask(1, 2), SwapMask(2, 1), SwapMask(2, 2)};
    auto mask = [](int i) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks[i].data()));
    };
    const __m128i m00 = mask(0), m01 = mask(1), m10 = mask(2), m11 = mask(3), m12 = mask(4),
                  m21 = mask(5), m22 = mask(6);
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i* p = reinterpret_cast<__m128i*>(row + 3 * static_cast<size_t>(x));
        const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1),
                      c = _mm_loadu_si128(p + 2);
        _mm_storeu_si128(p, _mm_or_si128(_mm_shuffle_epi8(a, m00), _mm_shuffle_epi8(b, m01)));
        _mm_storeu_si128(
            p + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m10), _mm_shuffle_epi8(b, m11)),
                                _mm_shuffle_epi8(c, m12)));
        _mm_storeu_si128(p + 2, _mm_or_si128(_mm_shuffle_epi8(b, m21), _mm_shuffle_epi8(c, m22)));
    }
    return x;
}

// The same for 64 pixels (192 bytes, three 64-byte registers) at a time with
// the two-register byte permute. An output register needs the input bytes
// from two before it to two after it: the first and last take them from
// their own and the neighbouring input register, the middle one from two
// loads 32 bytes off the registers, which together span its 66 bytes.
constexpr std::array<uint8_t, 64> PermuteIndex(int r, int base) {
    std::array<uint8_t, 64> m{};
    for (int j = 0; j < 64; ++j) {
        const int n = 64 * r + j;
        m[j] = static_cast<uint8_t>(n - n % 3 + 2 - n % 3 - base);
    }
    return m;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint32_t SwapRedBlue24Vbmi(uint8_t* row,
                                                                                  uint32_t width) {
    alignas(64) static constexpr std::array<std::array<uint8_t, 64>, 3> kIndex = {
        PermuteIndex(0, 0), PermuteIndex(1, 32), PermuteIndex(2, 64)};
    const __m512i i0 = _mm512_load_si512(kIndex[0].data()),
                  i1 = _mm512_load_si512(kIndex[1].data()),
                  i2 = _mm512_load_si512(kIndex[2].data());
    uint32_t x = 0;
    for (; x + 64 <= width; x += 64) {
        uint8_t* p = row + 3 * static_cast<size_t>(x);
        const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64),
                      c = _mm512_loadu_si512(p + 128), ab = _mm512_loadu_si512(p + 32),
                      bc = _mm512_loadu_si512(p + 96);
        _mm512_storeu_si512(p, _mm512_permutex2var_epi8(a, i0, b));
        _mm512_storeu_si512(p + 64, _mm512_permutex2var_epi8(ab, i1, bc));
        _mm512_storeu_si512(p + 128, _mm512_permutex2var_epi8(b, i2, c));
    }
    return x;
}
#endif

// Blue-green-red pixels into red-green-blue, in place. This touches every
// byte of a 24-bit picture, so it uses the widest byte shuffle the CPU has.
void SwapRedBlue24(uint8_t* row, uint32_t width) {
    uint32_t done = 0;
#ifdef PIXFOLD_HAVE_X86_SWAP
    static const bool have_vbmi = __builtin_cpu_supports("avx512vbmi");
    static const bool have_ssse3 = __builtin_cpu_supports("ssse3");
    if (have_vbmi) done = SwapRedBlue24Vbmi(row, width);
    if (have_ssse3) done += SwapRedBlue24Ssse3(row + 3 * static_cast<size_t>(done), width - done);
#endif
    SwapRedBlue24Bytes(row, done, width);
}

} // namespace

void BmpPrepareRow(uint8_t* row, const BmpPageInfo& info) {
    const uint32_t width = info.width > 0 ? static_cast<uint32_t>(info.width) : 0;
    switch (info.bit_count) {
    case 16: BmpPack16Row(row, width); break;
    case 24: SwapRedBlue24(row, width); break;
    case 32:
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* s = row + 4 * static_cast<size_t>(x);
            uint8_t* d = row + 3 * static_cast<size_t>(x);
            const uint8_t blue = s[0], green = s[1], red = s[2];
            d[0] = red;
            d[1] = green;
            d[2] = blue;
        }
        break;
    default: break;
    }
}
