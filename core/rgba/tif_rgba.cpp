// Pages as 8-bit RGBA pixels: the check whether a page converts, the
// conversion of decoded strips and tiles (every photometric interpretation
// the library knows how to show), and the readers of a whole page (with the
// Orientation tag applied), of one strip and of one tile.
//
// Every sample is first scaled to 8 bits (integers with rounding, floats
// taken as 0..1 and clamped); colour arithmetic then works on those 8-bit
// values, so callers can reproduce the result exactly from the header's
// description.  Decoded pieces are converted straight into the caller's
// buffer where the orientation keeps rows as they are; otherwise a row at a
// time goes through a small scratch row.
#include "tif_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// A contiguous strip larger than this decoded is read and converted a row
// at a time, so a page with one huge strip needs no more than a row.
constexpr uint64_t kRowPathAbove = uint64_t{8} << 20;
// Pieces decoded whole (tiles, separate planes, subsampled YCbCr) may take
// at most this much for one group, and above kRowPathAbove only when the
// file holds enough bytes for them: no codec packs more decoded bytes into
// one stored byte than its traits' max_expansion (where it sets one).
constexpr uint64_t kGroupCap = uint64_t{256} << 20;

// Memory of the library's own, freed with the owner.
class Block {
public:
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { _TIFFFree(p_); }
    uint8_t* Get(tmsize_t size) {
        if (size > cap_) {
            _TIFFFree(p_);
            p_ = static_cast<uint8_t*>(_TIFFAlloc(size));
            cap_ = p_ != nullptr ? size : 0;
        }
        return p_;
    }
    uint8_t* data() const { return p_; }

private:
    uint8_t* p_ = nullptr;
    tmsize_t cap_ = 0;
};

enum class Kind { Gray, Palette, RGB, CMYK, YCbCr, Lab };

struct Layout {
    Kind kind = Kind::Gray;
    bool miniswhite = false;
    bool isfloat = false;
    uint16_t bps = 0;
    uint16_t spp = 0;
    uint16_t nc = 0; // colour samples
    int alpha = -1;  // sample index of the alpha, or -1
    bool unpremultiply = false;
    bool separate = false;
    bool tiles = false;
    bool codec_8bit = false; // the codec delivers 8-bit pixels itself (rgba_to_8bit)
    uint16_t subh = 1, subv = 1;
    float luma[3] = {0.299f, 0.587f, 0.114f};
    float rbw[6] = {0, 255, 128, 255, 128, 255};
    uint32_t width = 0, length = 0;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    uint32_t pw = 0, ph = 0; // pixels across and rows of a piece
    uint32_t across = 1;     // pieces across the page (tiles)
    uint32_t groups = 0;     // pieces of one plane
    uint16_t planes = 1;     // pieces decoded per group
    uint64_t rowbytes = 0;   // bytes of a decoded row (of one plane), or of a
                             // row of subsampling blocks
    // Integer samples of up to 16 bits scaled to 8 through tables: colour
    // (inverted for min-is-white) and alpha; palette maps by raw index.
    Block colour, alphatab, map;
    // YCbCr: the terms of each code, so a pixel costs a few additions.
    float ycode[256], cbcode[256], crcode[256];
};

void Say(char* out, size_t n, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Say(char* out, size_t n, const char* fmt, ...) {
    if (out == nullptr || n == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, n, fmt, ap);
    va_end(ap);
}

const char* PhotometricName(uint16_t p) {
    switch (p) {
    case PHOTOMETRIC_MINISWHITE: return "min-is-white";
    case PHOTOMETRIC_MINISBLACK: return "min-is-black";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_MASK: return "transparency mask";
    case PHOTOMETRIC_SEPARATED: return "separated";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    case 9: return "ICC L*a*b*";
    case 10: return "ITU L*a*b*";
    case 32803: return "colour filter array";
    case 32844: return "LogL";
    case 32845: return "LogLuv";
    case 34892: return "linear raw";
    default: return nullptr;
    }
}

uint8_t Round8(double v) {
    if (!(v > 0.0)) return 0; // also NaN
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>(v + 0.5);
}

uint8_t Scale(uint32_t v, uint32_t max) {
    return static_cast<uint8_t>((uint64_t{v} * 255 + max / 2) / max);
}

// Sample k of a row of packed samples of bps bits (any width up to 16),
// or of whole bytes of 8, 16 or 32 bits in the host's order.
uint32_t Fetch(const uint8_t* row, uint64_t k, uint16_t bps) {
    switch (bps) {
    case 8: return row[k];
    case 16: {
        uint16_t v;
        memcpy(&v, row + 2 * k, 2);
        return v;
    }
    case 32: {
        uint32_t v;
        memcpy(&v, row + 4 * k, 4);
        return v;
    }
    default: {
        const uint64_t bit = k * bps;
        const uint8_t* p = row + (bit >> 3);
        const unsigned shift = static_cast<unsigned>(bit & 7);
        const unsigned bytes = (shift + bps + 7) / 8;
        uint32_t v = 0;
        for (unsigned i = 0; i < bytes; i++) v = (v << 8) | p[i];
        v >>= bytes * 8 - shift - bps;
        return v & ((1u << bps) - 1);
    }
    }
}

double FetchFloat(const uint8_t* row, uint64_t k, uint16_t bps) {
    if (bps == 64) {
        double d;
        memcpy(&d, row + 8 * k, 8);
        return d;
    }
    float f;
    memcpy(&f, row + 4 * k, 4);
    return f;
}

// Sample k scaled to 8 bits; colour samples of min-is-white pages inverted.
uint8_t Value8(const Layout& L, const uint8_t* row, uint64_t k, bool alpha) {
    if (L.isfloat) {
        double f = FetchFloat(row, k, L.bps);
        if (!alpha && L.miniswhite) f = 1.0 - f;
        return Round8(f * 255.0);
    }
    const uint32_t v = Fetch(row, k, L.bps);
    if (L.bps == 32) {
        const uint8_t s = static_cast<uint8_t>((uint64_t{v} * 255 + 0x7FFFFFFFu) / 0xFFFFFFFFu);
        return !alpha && L.miniswhite ? static_cast<uint8_t>(255 - s) : s;
    }
    return (alpha ? L.alphatab.data() : L.colour.data())[v];
}

// Colour sample k of a pixel whose associated alpha is sample ak of arow,
// divided by that alpha at the samples' own precision and then scaled to 8
// bits: dividing 8-bit values would lose most of a deep sample at low alpha.
uint8_t Straight8(const Layout& L, const uint8_t* row, uint64_t k, const uint8_t* arow,
                  uint64_t ak) {
    if (L.isfloat) {
        const double a = FetchFloat(arow, ak, L.bps);
        double f = a > 0.0 ? std::min(1.0, FetchFloat(row, k, L.bps) / a) : 0.0;
        if (L.miniswhite) f = 1.0 - f;
        return Round8(f * 255.0);
    }
    const uint64_t max = L.bps == 32 ? 0xFFFFFFFFull : (uint64_t{1} << L.bps) - 1;
    const uint64_t a = Fetch(arow, ak, L.bps), c = Fetch(row, k, L.bps);
    const uint64_t v = a == 0 ? 0 : std::min(max, (c * max + a / 2) / a);
    if (L.bps == 32) {
        const uint8_t s8 = static_cast<uint8_t>((v * 255 + 0x7FFFFFFFu) / 0xFFFFFFFFu);
        return L.miniswhite ? static_cast<uint8_t>(255 - s8) : s8;
    }
    return L.colour.data()[v];
}

void YCbCrToRGB(const Layout& L, uint8_t y, uint8_t cb, uint8_t cr, uint8_t* out) {
    const float Y = L.ycode[y], Cb = L.cbcode[cb], Cr = L.crcode[cr];
    const float r = Cr * (2.0f - 2.0f * L.luma[0]) + Y;
    const float b = Cb * (2.0f - 2.0f * L.luma[2]) + Y;
    const float g = (Y - L.luma[2] * b - L.luma[0] * r) / L.luma[1];
    out[0] = Round8(r);
    out[1] = Round8(g);
    out[2] = Round8(b);
}

double LabInverse(double t) {
    constexpr double d = 6.0 / 29.0;
    return t > d ? t * t * t : 3.0 * d * d * (t - 4.0 / 29.0);
}

double SRGBGamma(double c) {
    if (c <= 0.0) return 0.0;
    if (c >= 1.0) return 1.0;
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// CIE L*a*b* of 8-bit codes (L* 0..255 for 0..100, a* and b* signed) to
// sRGB through XYZ with the D65 white.
void LabToRGB(uint8_t l, uint8_t a, uint8_t b, uint8_t* out) {
    const double L = l * 100.0 / 255.0;
    const double A = static_cast<int8_t>(a), B = static_cast<int8_t>(b);
    const double fy = (L + 16.0) / 116.0;
    const double X = 0.95047 * LabInverse(fy + A / 500.0);
    const double Y = 1.00000 * LabInverse(fy);
    const double Z = 1.08883 * LabInverse(fy - B / 200.0);
    const double r = 3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z;
    const double g = -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z;
    const double bl = 0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z;
    out[0] = Round8(SRGBGamma(r) * 255.0);
    out[1] = Round8(SRGBGamma(g) * 255.0);
    out[2] = Round8(SRGBGamma(bl) * 255.0);
}

void Unpremultiply(uint8_t* px) {
    const unsigned a = px[3];
    if (a == 255) return;
    if (a == 0) {
        px[0] = px[1] = px[2] = 0;
        return;
    }
    for (int c = 0; c < 3; c++)
        px[c] = static_cast<uint8_t>(std::min(255u, (px[c] * 255u + a / 2) / a));
}

// n pixels of one decoded row (rows[p]: the row in plane p; one plane when
// contiguous) to RGBA.  Not for subsampled YCbCr.
void ConvertRow(const Layout& L, const uint8_t* const* rows, uint32_t n, uint8_t* out) {
    if (!L.separate && !L.isfloat && L.bps == 8) {
        const uint8_t* s = rows[0];
        const uint16_t spp = L.spp;
        if (L.kind == Kind::RGB && L.alpha < 0) {
            for (uint32_t x = 0; x < n; x++, s += spp, out += 4) {
                out[0] = s[0];
                out[1] = s[1];
                out[2] = s[2];
                out[3] = 255;
            }
            return;
        }
        if (L.kind == Kind::RGB && spp == 4 && !L.unpremultiply) {
            memcpy(out, s, size_t{n} * 4);
            return;
        }
        if (L.kind == Kind::Gray && L.alpha < 0) {
            const uint8_t* t = L.colour.data();
            for (uint32_t x = 0; x < n; x++, s += spp, out += 4) {
                out[0] = out[1] = out[2] = t[s[0]];
                out[3] = 255;
            }
            return;
        }
        if (L.kind == Kind::Palette && L.alpha < 0) {
            const uint8_t* m = L.map.data();
            for (uint32_t x = 0; x < n; x++, s += spp, out += 4) {
                const uint8_t* e = m + 3 * s[0];
                out[0] = e[0];
                out[1] = e[1];
                out[2] = e[2];
                out[3] = 255;
            }
            return;
        }
    }
    // Gray, RGB and CMYK samples are divided by their alpha before they are
    // scaled or combined; palette, YCbCr and L*a*b* colour after conversion.
    const bool deep_divide =
        L.unpremultiply && (L.kind == Kind::Gray || L.kind == Kind::RGB || L.kind == Kind::CMYK);
    for (uint32_t x = 0; x < n; x++, out += 4) {
        auto at = [&](uint16_t c, uint64_t* k) -> const uint8_t* {
            if (L.separate) {
                *k = x;
                return rows[c];
            }
            *k = uint64_t{x} * L.spp + c;
            return rows[0];
        };
        uint64_t k, ak = 0;
        const uint8_t* r;
        const uint8_t* arow = L.alpha >= 0 ? at(static_cast<uint16_t>(L.alpha), &ak) : nullptr;
        auto colour = [&](uint16_t c) {
            r = at(c, &k);
            return deep_divide ? Straight8(L, r, k, arow, ak) : Value8(L, r, k, false);
        };
        switch (L.kind) {
        case Kind::Gray: out[0] = out[1] = out[2] = colour(0); break;
        case Kind::Palette: {
            r = at(0, &k);
            const uint8_t* e = L.map.data() + 3 * size_t{Fetch(r, k, L.bps)};
            out[0] = e[0];
            out[1] = e[1];
            out[2] = e[2];
            break;
        }
        case Kind::RGB:
            for (uint16_t c = 0; c < 3; c++) out[c] = colour(c);
            break;
        case Kind::CMYK: {
            uint8_t v[4];
            for (uint16_t c = 0; c < 4; c++) v[c] = colour(c);
            for (int c = 0; c < 3; c++)
                out[c] = static_cast<uint8_t>(((255u - v[c]) * (255u - v[3]) + 127) / 255);
            break;
        }
        case Kind::YCbCr:
        case Kind::Lab: {
            uint8_t v[3];
            for (uint16_t c = 0; c < 3; c++) {
                r = at(c, &k);
                v[c] = static_cast<uint8_t>(Fetch(r, k, 8));
            }
            if (L.kind == Kind::YCbCr)
                YCbCrToRGB(L, v[0], v[1], v[2], out);
            else
                LabToRGB(v[0], v[1], v[2], out);
            break;
        }
        }
        if (arow != nullptr) {
            out[3] = Value8(L, arow, ak, true);
            if (L.unpremultiply && !deep_divide) Unpremultiply(out);
        } else {
            out[3] = 255;
        }
    }
}

// One row of subsampling blocks (L.subv rows of n pixels) of YCbCr data:
// each block is subh x subv luma codes then Cb and Cr, which cover the whole
// block.  out holds L.subv rows of n pixels.
void ConvertBlockRow(const Layout& L, const uint8_t* blocks, uint32_t n, uint8_t* out) {
    const uint32_t h = L.subh, v = L.subv;
    const uint32_t blocksize = h * v + 2;
    for (uint32_t bx = 0; bx * h < n; bx++, blocks += blocksize) {
        const uint8_t cb = blocks[h * v], cr = blocks[h * v + 1];
        for (uint32_t j = 0; j < v; j++)
            for (uint32_t i = 0; i < h && bx * h + i < n; i++) {
                uint8_t* px = out + (uint64_t{j} * n + bx * h + i) * 4;
                YCbCrToRGB(L, blocks[j * h + i], cb, cr, px);
                px[3] = 255;
            }
    }
}

// Where converted pixels go: a buffer of `ow` pixels per row, filled as the
// orientation places stored pixel (x, y) of a width x length page.
struct Target {
    uint8_t* base;
    uint64_t ow;
    uint32_t width, length;
    uint16_t orientation;
};

// The place of stored row y from column x when the orientation keeps a
// stored row a run of output pixels left to right; null otherwise.
uint8_t* Direct(const Target& t, uint32_t y, uint32_t x) {
    if (t.orientation == ORIENTATION_TOPLEFT) return t.base + (uint64_t{y} * t.ow + x) * 4;
    if (t.orientation == ORIENTATION_BOTLEFT)
        return t.base + (uint64_t{t.length - 1 - y} * t.ow + x) * 4;
    return nullptr;
}

void Place(const Target& t, uint32_t y, uint32_t x, const uint8_t* px, uint32_t n) {
    const uint64_t W = t.width, H = t.length;
    for (uint32_t i = 0; i < n; i++, px += 4) {
        const uint64_t sx = uint64_t{x} + i, sy = y;
        uint64_t X, Y;
        switch (t.orientation) {
        case ORIENTATION_TOPRIGHT:
            X = W - 1 - sx;
            Y = sy;
            break;
        case ORIENTATION_BOTRIGHT:
            X = W - 1 - sx;
            Y = H - 1 - sy;
            break;
        case ORIENTATION_BOTLEFT:
            X = sx;
            Y = H - 1 - sy;
            break;
        case ORIENTATION_LEFTTOP:
            X = sy;
            Y = sx;
            break;
        case ORIENTATION_RIGHTTOP:
            X = H - 1 - sy;
            Y = sx;
            break;
        case ORIENTATION_RIGHTBOT:
            X = H - 1 - sy;
            Y = W - 1 - sx;
            break;
        case ORIENTATION_LEFTBOT:
            X = sy;
            Y = W - 1 - sx;
            break;
        default:
            X = sx;
            Y = sy;
            break;
        }
        memcpy(t.base + (Y * t.ow + X) * 4, px, 4);
    }
}

// Builds the scaling tables and colour terms; false when memory runs out.
bool BuildTables(TIFFHandle* tif, Layout* L) {
    const TIFFDirState* td = &tif->tif_dir;
    if (!L->isfloat && L->bps <= 16) {
        const uint32_t n = 1u << L->bps, max = n - 1;
        uint8_t* c = L->colour.Get(n);
        uint8_t* a = L->alphatab.Get(n);
        if (c == nullptr || a == nullptr) return false;
        for (uint32_t v = 0; v < n; v++) {
            a[v] = Scale(v, max);
            c[v] = L->miniswhite ? Scale(max - v, max) : a[v];
        }
    }
    if (L->kind == Kind::Palette) {
        const uint32_t n = 1u << L->bps;
        uint8_t* m = L->map.Get(tmsize_t{3} * n);
        if (m == nullptr) return false;
        // Some writers put 8-bit values into the 16-bit fields: a map with
        // no entry above 255 is taken as it is.
        bool eight = true;
        for (int c = 0; c < 3; c++)
            for (uint32_t i = 0; i < n; i++)
                if (td->td_colormap[c][i] > 255) eight = false;
        for (uint32_t i = 0; i < n; i++)
            for (int c = 0; c < 3; c++) {
                const uint16_t v = td->td_colormap[c][i];
                m[3 * i + c] = eight ? static_cast<uint8_t>(v) : Scale(v, 65535);
            }
    }
    if (L->kind == Kind::YCbCr) {
        const float* rb = L->rbw;
        for (int v = 0; v < 256; v++) {
            L->ycode[v] = (v - rb[0]) * 255.0f / (rb[1] - rb[0]);
            L->cbcode[v] = (v - rb[2]) * 127.0f / (rb[3] - rb[2]);
            L->crcode[v] = (v - rb[4]) * 127.0f / (rb[5] - rb[4]);
        }
    }
    return true;
}

bool Finite(const float* v, int n) {
    for (int i = 0; i < n; i++)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Whether the current page converts; fills L (tables excepted).  The
// handle is not changed.
// What any page must have: one plane of pixels, a scheme the library
// reads and a photometric interpretation.
bool CheckPage(TIFFHandle* tif, char* reason, size_t rn) {
    TIFFDirState* td = &tif->tif_dir;
    if (td->td_imagedepth > 1) {
        Say(reason, rn, "ImageDepth %lu: volumes cannot be converted to RGBA",
            static_cast<unsigned long>(td->td_imagedepth));
        return false;
    }
    if (td->td_imagewidth == 0 || td->td_imagelength == 0) {
        Say(reason, rn, "The page has no pixels (%lu x %lu)",
            static_cast<unsigned long>(td->td_imagewidth),
            static_cast<unsigned long>(td->td_imagelength));
        return false;
    }
    const uint16_t scheme = td->td_compression;
    if (!TIFFIsCODECConfigured(scheme)) {
        const char* name = TIFFGetCompressionName(scheme);
        if (name != nullptr)
            Say(reason, rn, "Compression %u (%s) is not supported", scheme, name);
        else
            Say(reason, rn, "Compression %u is not supported", scheme);
        return false;
    }
    if (!TIFFFieldSet(tif, FIELD_PHOTOMETRIC)) {
        Say(reason, rn, "The page has no PhotometricInterpretation");
        return false;
    }
    return true;
}

// The colour model: how many colour samples a pixel has and how they are
// turned into RGB.
bool TakeColourKind(TIFFHandle* tif, Layout* L, char* reason, size_t rn) {
    const uint16_t photometric = tif->tif_dir.td_photometric;
    L->miniswhite = photometric == PHOTOMETRIC_MINISWHITE;
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
        L->kind = Kind::Gray;
        L->nc = 1;
        break;
    case PHOTOMETRIC_PALETTE:
        L->kind = Kind::Palette;
        L->nc = 1;
        break;
    case PHOTOMETRIC_RGB:
        L->kind = Kind::RGB;
        L->nc = 3;
        break;
    case PHOTOMETRIC_SEPARATED:
        L->kind = Kind::CMYK;
        L->nc = 4;
        break;
    case PHOTOMETRIC_YCBCR:
        L->kind = Kind::YCbCr;
        L->nc = 3;
        break;
    case PHOTOMETRIC_CIELAB:
        L->kind = Kind::Lab;
        L->nc = 3;
        break;
    default: {
        const char* name = PhotometricName(photometric);
        if (name != nullptr)
            Say(reason, rn, "Photometric %u (%s) cannot be converted to RGBA", photometric, name);
        else
            Say(reason, rn, "Photometric %u cannot be converted to RGBA", photometric);
        return false;
    }
    }
    return true;
}

// The samples: their format and depth, the count the colour model needs, the
// ink set, the colour map, the alpha sample and the planar layout.
bool TakeSamples(TIFFHandle* tif, int flags, Layout* L, char* reason, size_t rn) {
    TIFFDirState* td = &tif->tif_dir;
    const uint16_t photometric = td->td_photometric;
    const char* pname = PhotometricName(photometric);
    const uint16_t fmt = td->td_sampleformat;
    if (fmt == SAMPLEFORMAT_IEEEFP) {
        L->isfloat = true;
    } else if (fmt != SAMPLEFORMAT_UINT && fmt != SAMPLEFORMAT_VOID) {
        static const char* const names[] = {
            "",        "unsigned integer", "signed integer", "float",
            "untyped", "complex integer",  "complex float"};
        Say(reason, rn, "SampleFormat %u (%s) cannot be converted to RGBA", fmt,
            fmt < 7 ? names[fmt] : "unknown");
        return false;
    }
    const uint16_t bps = td->td_bitspersample;
    L->bps = bps;
    bool bps_ok;
    switch (L->kind) {
    case Kind::Gray:
    case Kind::RGB:
    case Kind::CMYK:
        bps_ok = L->isfloat ? (bps == 32 || bps == 64) : (bps >= 1 && (bps <= 16 || bps == 32));
        break;
    case Kind::Palette: bps_ok = !L->isfloat && bps >= 1 && bps <= 16; break;
    default: bps_ok = !L->isfloat && bps == 8; break;
    }
    if (!bps_ok) {
        Say(reason, rn, "%u-bit %s samples of Photometric %u (%s) cannot be converted to RGBA", bps,
            L->isfloat ? "float" : "integer", photometric, pname);
        return false;
    }
    L->spp = td->td_samplesperpixel;
    if (L->spp < L->nc) {
        Say(reason, rn, "SamplesPerPixel %u is too few for Photometric %u (%s), which needs %u",
            L->spp, photometric, pname, L->nc);
        return false;
    }
    if (L->kind == Kind::CMYK) {
        uint16_t inkset = INKSET_CMYK;
        TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
        if (inkset != INKSET_CMYK) {
            Say(reason, rn, "InkSet %u (%s) cannot be converted to RGBA", inkset,
                inkset == INKSET_MULTIINK ? "not CMYK" : "unknown");
            return false;
        }
    }
    if (L->kind == Kind::Palette) {
        const uint64_t need = uint64_t{1} << bps;
        if (!TIFFFieldSet(tif, FIELD_COLORMAP) || td->td_colormap[0] == nullptr ||
            td->td_colormapcount < need) {
            Say(reason, rn, "The colour map has %lu entries; %u-bit indexes need %llu",
                static_cast<unsigned long>(TIFFFieldSet(tif, FIELD_COLORMAP) ? td->td_colormapcount
                                                                             : 0),
                bps, static_cast<unsigned long long>(need));
            return false;
        }
    }
    if (td->td_extrasamples > 0 && L->spp > L->nc && td->td_sampleinfo != nullptr) {
        const uint16_t info = td->td_sampleinfo[0];
        if (info == EXTRASAMPLE_ASSOCALPHA || info == EXTRASAMPLE_UNASSALPHA) {
            L->alpha = L->nc;
            L->unpremultiply = info == EXTRASAMPLE_ASSOCALPHA && !(flags & TIFFRGBA_PREMULTIPLIED);
        }
    }
    L->separate = td->td_planarconfig == PLANARCONFIG_SEPARATE && L->spp > 1;
    L->tiles = isTiled(tif);
    return true;
}

// YCbCr: through the codec's conversion to RGB where it has one, or the
// subsampling, coefficients and reference range of TIFF 6.0's conversion.
bool TakeYCbCr(TIFFHandle* tif, Layout* L, char* reason, size_t rn) {
    TIFFDirState* td = &tif->tif_dir;
    if (L->kind == Kind::YCbCr) {
        const TIFFCodecTraits* traits = tif->tif_traits;
        if (traits->rgba_ycbcr) {
            if (L->separate) {
                Say(reason, rn, "%s", traits->rgba_ycbcr_separate);
                return false;
            }
            // The codec turns YCbCr into full-resolution RGB itself.
            L->codec_8bit = true;
            L->kind = Kind::RGB;
        } else {
            L->subh = td->td_ycbcrsubsampling[0];
            L->subv = td->td_ycbcrsubsampling[1];
            auto ok = [](uint16_t s) { return s == 1 || s == 2 || s == 4; };
            if (!ok(L->subh) || !ok(L->subv)) {
                Say(reason, rn,
                    "YCbCr subsampling %u x %u cannot be converted to RGBA (1, 2 or 4 "
                    "in each direction)",
                    L->subh, L->subv);
                return false;
            }
            const bool sub = L->subh != 1 || L->subv != 1;
            if (sub && (L->separate || L->spp != 3)) {
                Say(reason, rn, "Subsampled YCbCr with %s cannot be converted to RGBA",
                    L->separate ? "separate planes" : "extra samples");
                return false;
            }
            if (L->tiles && sub &&
                (td->td_tilewidth % L->subh != 0 || td->td_tilelength % L->subv != 0)) {
                Say(reason, rn, "Tiles of %lu x %lu do not hold whole %u x %u YCbCr blocks",
                    static_cast<unsigned long>(td->td_tilewidth),
                    static_cast<unsigned long>(td->td_tilelength), L->subh, L->subv);
                return false;
            }
            float* coeffs = nullptr;
            if (TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRCOEFFICIENTS, &coeffs) && coeffs != nullptr)
                memcpy(L->luma, coeffs, sizeof L->luma);
            if (td->td_refblackwhite != nullptr && TIFFFieldSet(tif, FIELD_REFBLACKWHITE))
                memcpy(L->rbw, td->td_refblackwhite, sizeof L->rbw);
            if (!Finite(L->luma, 3) || L->luma[1] == 0.0f || !Finite(L->rbw, 6) ||
                L->rbw[1] == L->rbw[0] || L->rbw[3] == L->rbw[2] || L->rbw[5] == L->rbw[4]) {
                Say(reason, rn,
                    "The YCbCrCoefficients or ReferenceBlackWhite values cannot be "
                    "used (a zero LumaGreen, or a black equal to its white)");
                return false;
            }
        }
    }
    return true;
}

// The pieces a page is read in (strips or tiles), one group per row band or
// tile with a piece per plane, and the bytes of a decoded row.
bool TakePieces(TIFFHandle* tif, Layout* L, char* reason, size_t rn) {
    TIFFDirState* td = &tif->tif_dir;
    if (L->tiles) {
        if (td->td_tilewidth == 0 || td->td_tilelength == 0) {
            Say(reason, rn, "The page's tiles have no size");
            return false;
        }
        L->pw = td->td_tilewidth;
        L->ph = td->td_tilelength;
        L->across = TIFFCeilDiv32(td->td_imagewidth, td->td_tilewidth);
        const uint64_t down = TIFFCeilDiv32(td->td_imagelength, td->td_tilelength);
        const uint64_t n = uint64_t{L->across} * down;
        if (n > 0xFFFFFFFFu) {
            Say(reason, rn, "The page has too many tiles");
            return false;
        }
        L->groups = static_cast<uint32_t>(n);
    } else {
        if (td->td_rowsperstrip == 0 || td->td_stripsperimage == 0) {
            Say(reason, rn, "The page's strips have no rows");
            return false;
        }
        L->pw = td->td_imagewidth;
        L->ph = std::min(td->td_rowsperstrip, td->td_imagelength);
        L->groups = td->td_stripsperimage;
    }
    L->planes = 1;
    if (L->separate) L->planes = static_cast<uint16_t>(L->alpha >= 0 ? L->nc + 1 : L->nc);
    const uint64_t pieces = uint64_t{L->groups} * (L->separate ? L->spp : 1);
    if (td->td_nstrips < pieces || td->td_stripoffset == nullptr ||
        td->td_stripbytecount == nullptr) {
        Say(reason, rn, "The page lists %lu %s; it needs %llu",
            static_cast<unsigned long>(td->td_nstrips), L->tiles ? "tiles" : "strips",
            static_cast<unsigned long long>(pieces));
        return false;
    }
    if (L->subh != 1 || L->subv != 1)
        L->rowbytes = uint64_t{TIFFCeilDiv32(L->pw, L->subh)} * (L->subh * L->subv + 2);
    else
        L->rowbytes = (uint64_t{L->pw} * (L->separate ? 1 : L->spp) * L->bps + 7) / 8;
    return true;
}

// The page's size and the orientation it is delivered in.
void TakeOrientation(TIFFHandle* tif, int flags, Layout* L) {
    TIFFDirState* td = &tif->tif_dir;
    L->width = td->td_imagewidth;
    L->length = td->td_imagelength;
    L->orientation = td->td_orientation;
    if (L->orientation < ORIENTATION_TOPLEFT || L->orientation > ORIENTATION_LEFTBOT ||
        (flags & TIFFRGBA_ASSTORED))
        L->orientation = ORIENTATION_TOPLEFT;
}

// LogL and LogLuv pages of a codec that delivers them as 8-bit gray or RGB
// (asked by CodecPixels for the reads), whatever it delivers otherwise.
bool IsCodecLogPage(const TIFFHandle* tif) {
    const TIFFDirState* td = &tif->tif_dir;
    return (td->td_photometric == PHOTOMETRIC_LOGL || td->td_photometric == PHOTOMETRIC_LOGLUV) &&
           tif->tif_traits->rgba_log;
}

bool TakeLogPage(TIFFHandle* tif, Layout* L, char* reason, size_t rn) {
    if (tif->tif_traits->rgba_log_refusal != nullptr) {
        Say(reason, rn, "%s", tif->tif_traits->rgba_log_refusal);
        return false;
    }
    const TIFFDirState* td = &tif->tif_dir;
    const bool luv = td->td_photometric == PHOTOMETRIC_LOGLUV;
    // A page the codec decodes has its sample fields describing the float
    // or 8-bit data it delivers; other pages keep the file's, and fail.
    const bool delivered =
        (td->td_bitspersample == 32 && td->td_sampleformat == SAMPLEFORMAT_IEEEFP) ||
        (td->td_bitspersample == 8 && td->td_sampleformat == SAMPLEFORMAT_UINT);
    if (!delivered || td->td_samplesperpixel != (luv ? 3 : 1) ||
        (luv && td->td_planarconfig != PLANARCONFIG_CONTIG)) {
        Say(reason, rn,
            "Photometric %u (%s) with %u samples of %u bits (SampleFormat %u) cannot be decoded",
            td->td_photometric, luv ? "LogLuv" : "LogL", td->td_samplesperpixel,
            td->td_bitspersample, td->td_sampleformat);
        return false;
    }
    L->kind = luv ? Kind::RGB : Kind::Gray;
    L->nc = L->spp = luv ? 3 : 1;
    L->bps = 8;
    L->tiles = isTiled(tif);
    L->codec_8bit = true;
    return true;
}

bool Analyse(TIFFHandle* tif, int flags, Layout* L, char* reason, size_t rn) {
    if (!CheckPage(tif, reason, rn)) return false;
    if (IsCodecLogPage(tif)
            ? !TakeLogPage(tif, L, reason, rn)
            : (!TakeColourKind(tif, L, reason, rn) || !TakeSamples(tif, flags, L, reason, rn) ||
               !TakeYCbCr(tif, L, reason, rn)))
        return false;
    if (!TakePieces(tif, L, reason, rn)) return false;
    TakeOrientation(tif, flags, L);
    return true;
}

// Analyse with the reason reported as the module's error.
bool Prepare(TIFFHandle* tif, int flags, Layout* L, const char* module) {
    char reason[256];
    if (!Analyse(tif, flags, L, reason, sizeof reason)) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: %s", _TIFFFileName(tif), reason);
        return false;
    }
    if (!BuildTables(tif, L)) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: No space for colour tables",
                              _TIFFFileName(tif));
        return false;
    }
    return true;
}

// Output dimensions for the layout's orientation.
void OutputSize(const Layout& L, uint32_t* w, uint32_t* h) {
    const bool swap = L.orientation >= ORIENTATION_LEFTTOP;
    *w = swap ? L.length : L.width;
    *h = swap ? L.width : L.length;
}

// The codec's own 8-bit pixels, asked for the reads of a page that takes
// them (Layout::codec_8bit) and the codec's setting put back afterwards.
class CodecPixels {
public:
    CodecPixels(TIFFHandle* tif, bool on) : tif_(tif) {
        const TIFFCodecTraits* traits = tif->tif_traits;
        if (on && traits->rgba_to_8bit != nullptr && traits->rgba_to_8bit(tif, &saved_))
            restore_ = traits->rgba_restore;
    }
    ~CodecPixels() {
        if (restore_ != nullptr) restore_(tif_, saved_);
    }
    CodecPixels(const CodecPixels&) = delete;
    CodecPixels& operator=(const CodecPixels&) = delete;

private:
    TIFFHandle* tif_;
    int saved_ = 0;
    void (*restore_)(TIFFHandle*, int) = nullptr;
};

struct GroupWork {
    const Layout* L;
    Target t;
    bool piece_out; // one piece into a buffer of its own (tile or strip read)
};

// The piece of group g: its stored origin and the pixels of it inside the page.
void PieceBox(const Layout& L, uint32_t g, uint32_t* x0, uint32_t* y0, uint32_t* w, uint32_t* h) {
    if (L.tiles) {
        *x0 = (g % L.across) * L.pw;
        *y0 = (g / L.across) * L.ph;
    } else {
        *x0 = 0;
        *y0 = g * L.ph;
    }
    *w = std::min(L.pw, L.width - *x0);
    *h = std::min(L.ph, L.length - *y0);
}

// Converts one group of decoded pieces into the target.  Runs on decode
// workers: only the group's own pixels of the target are written.
int ConvertGroup(void* ctx, uint32_t g, uint8_t* const* data, const tmsize_t* sizes) {
    const auto* work = static_cast<const GroupWork*>(ctx);
    const Layout& L = *work->L;
    uint32_t x0, y0, w, h;
    PieceBox(L, g, &x0, &y0, &w, &h);
    // A piece read alone lands at the buffer's origin.
    const uint32_t ox = work->piece_out ? 0 : x0, oy = work->piece_out ? 0 : y0;
    const uint32_t v = L.subv;
    Block scratch;
    uint8_t* rowbuf = nullptr;
    if (v > 1 || L.subh > 1 || Direct(work->t, oy, ox) == nullptr) {
        rowbuf = scratch.Get(static_cast<tmsize_t>(uint64_t{w} * 4 * v));
        if (rowbuf == nullptr) return 0;
    }
    const uint8_t* rows[8];
    for (uint32_t r = 0; r < h; r += v) {
        const uint64_t line = r / v;
        bool present = true;
        for (uint16_t p = 0; p < L.planes; p++) {
            const uint64_t end = (line + 1) * L.rowbytes;
            if (end > static_cast<uint64_t>(sizes[p])) present = false;
            rows[p] = data[p] + line * L.rowbytes;
        }
        const uint32_t nrows = std::min(v, h - r);
        if (v > 1 || L.subh > 1) {
            if (present)
                ConvertBlockRow(L, rows[0], w, rowbuf);
            else
                memset(rowbuf, 0, uint64_t{w} * 4 * v);
            for (uint32_t j = 0; j < nrows; j++)
                Place(work->t, oy + r + j, ox, rowbuf + uint64_t{j} * w * 4, w);
            continue;
        }
        uint8_t* dst = Direct(work->t, oy + r, ox);
        uint8_t* out = dst != nullptr ? dst : rowbuf;
        // Rows a decoder did not deliver stay transparent black.
        if (present)
            ConvertRow(L, rows, w, out);
        else
            memset(out, 0, uint64_t{w} * 4);
        if (dst == nullptr) Place(work->t, oy + r, ox, rowbuf, w);
    }
    return 1;
}

// Bytes the file holds for piece s (its count, cut at the end of the file).
uint64_t HeldBytes(TIFFHandle* tif, uint32_t s, uint64_t filesize) {
    const TIFFDirState* td = &tif->tif_dir;
    const uint64_t off = _TIFFStripOffset(td, s), count = _TIFFStripByteCount(td, s);
    if (filesize == 0) return count;
    if (off >= filesize) return 0;
    return std::min(count, filesize - off);
}

// Decoded bytes of a whole group.
uint64_t GroupBytes(const Layout& L) {
    const uint64_t lines = L.subv > 1 ? (uint64_t{L.ph} + L.subv - 1) / L.subv : L.ph;
    return lines * L.rowbytes * L.planes;
}

// Large groups must have the bytes to make them: a 1 KiB file claiming a
// gigapixel tile is refused before anything is allocated for it. `need` is
// what one allocation takes: the whole group, or one row of it on the row
// path (`rows` true).
bool GroupPlausible(TIFFHandle* tif, const Layout& L, uint32_t g, uint64_t need, bool rows,
                    const char* module) {
    const uint32_t stride = L.groups;
    const char* piece = L.tiles ? "Tile" : "Strip";
    if (need > kGroupCap) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: %s %lu %s %llu bytes, more than the %llu a page reader holds "
                              "at once",
                              _TIFFFileName(tif), piece, static_cast<unsigned long>(g),
                              rows ? "has rows of" : "decodes to",
                              static_cast<unsigned long long>(need),
                              static_cast<unsigned long long>(kGroupCap));
        return false;
    }
    const uint64_t ratio = tif->tif_traits->max_expansion;
    if (need <= kRowPathAbove || ratio == 0) return true;
    const uint64_t filesize = TIFFGetFileSize(tif);
    uint64_t held = 0;
    for (uint16_t p = 0; p < L.planes; p++) held += HeldBytes(tif, g + p * stride, filesize);
    if (held * ratio < need) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: %s %lu claims %s%llu %sbytes but the file holds only %llu "
                              "bytes of it",
                              _TIFFFileName(tif), piece, static_cast<unsigned long>(g),
                              rows ? "rows of " : "", static_cast<unsigned long long>(need),
                              rows ? "" : "decoded ", static_cast<unsigned long long>(held));
        return false;
    }
    return true;
}

bool UsesRowPath(const Layout& L) {
    return !L.tiles && !L.separate && L.subh == 1 && L.subv == 1 && GroupBytes(L) > kRowPathAbove;
}

// Rows y0 .. y0+h-1 of a page with huge contiguous strips, a scanline at a
// time; placed at output row (y - dy).
bool ConvertRows(TIFFHandle* tif, const Layout& L, const Target& t, uint32_t y0, uint32_t h,
                 uint32_t dy, const char* module) {
    Block line, scratch;
    const tmsize_t size = TIFFScanlineSize(tif);
    if (size <= 0 || static_cast<uint64_t>(size) < L.rowbytes) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Cannot size the page's rows",
                              _TIFFFileName(tif));
        return false;
    }
    uint8_t* buf = line.Get(size);
    uint8_t* rowbuf = scratch.Get(static_cast<tmsize_t>(uint64_t{L.width} * 4));
    if (buf == nullptr || rowbuf == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: No space for a row",
                              _TIFFFileName(tif));
        return false;
    }
    for (uint32_t y = y0; y < y0 + h; y++) {
        if (TIFFReadScanline(tif, buf, y, 0) < 0) return false;
        const uint8_t* rows[1] = {buf};
        uint8_t* dst = Direct(t, y - dy, 0);
        ConvertRow(L, rows, L.width, dst != nullptr ? dst : rowbuf);
        if (dst == nullptr) Place(t, y - dy, 0, rowbuf, L.width);
    }
    return true;
}

// Groups first .. first+count-1 converted into the target.
bool ReadGroups(TIFFHandle* tif, const Layout& L, const Target& t, uint32_t first, uint32_t count,
                bool piece_out, const char* module) {
    if (UsesRowPath(L)) {
        for (uint32_t g = first; g < first + count; g++) {
            uint32_t x0, y0, w, h;
            PieceBox(L, g, &x0, &y0, &w, &h);
            // Even one row is allocated, so it is held to the same bounds.
            const tmsize_t row = TIFFScanlineSize(tif);
            if (row > 0 && !GroupPlausible(tif, L, g, static_cast<uint64_t>(row), true, module))
                return false;
            if (!ConvertRows(tif, L, t, y0, h, piece_out ? y0 : 0, module)) return false;
        }
        return true;
    }
    for (uint32_t g = first; g < first + count; g++)
        if (!GroupPlausible(tif, L, g, GroupBytes(L), false, module)) return false;
    GroupWork work{&L, t, piece_out};
    return _TIFFDecodeGroups(tif, L.tiles ? 1 : 0, first, count, L.planes, L.groups, ConvertGroup,
                             &work, module) != 0;
}

bool CheckArgs(TIFFHandle* tif, void* rgba, tmsize_t size, const char* module) {
    if (tif == nullptr) {
        TIFFReportError(module, "Null handle");
        return false;
    }
    if (rgba == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "Null buffer");
        return false;
    }
    if (size < 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: Invalid buffer size %lld",
                              _TIFFFileName(tif), static_cast<long long>(size));
        return false;
    }
    return true;
}

bool CheckRoom(TIFFHandle* tif, tmsize_t size, uint64_t need, const char* module) {
    if (need > static_cast<uint64_t>(size)) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              "%s: The buffer of %lld bytes is smaller than the %llu needed",
                              _TIFFFileName(tif), static_cast<long long>(size),
                              static_cast<unsigned long long>(need));
        return false;
    }
    return true;
}

int ReadPiece(TIFFHandle* tif, uint32_t piece, void* rgba, tmsize_t size, int flags, bool tile,
              const char* module) {
    if (!CheckArgs(tif, rgba, size, module)) return 0;
    if (tile != isTiled(tif)) {
        TIFFReportClientError(tif->tif_clientdata, module,
                              tile ? "%s: Can not read tiles from a stripped image"
                                   : "%s: Can not read strips from a tiled image",
                              _TIFFFileName(tif));
        return 0;
    }
    Layout L;
    if (!Prepare(tif, flags | TIFFRGBA_ASSTORED, &L, module)) return 0;
    if (piece >= L.groups) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: %s %lu out of range, max %lu",
                              _TIFFFileName(tif), tile ? "Tile" : "Strip",
                              static_cast<unsigned long>(piece),
                              static_cast<unsigned long>(L.groups - 1));
        return 0;
    }
    const uint64_t need = uint64_t{L.pw} * L.ph * 4;
    if (!CheckRoom(tif, size, need, module)) return 0;
    uint32_t x0, y0, w, h;
    PieceBox(L, piece, &x0, &y0, &w, &h);
    // Pixels of an edge tile beyond the page are transparent black.
    if (tile && (w < L.pw || h < L.ph)) memset(rgba, 0, need);
    const Target t{static_cast<uint8_t*>(rgba), L.pw, L.pw, L.ph, ORIENTATION_TOPLEFT};
    CodecPixels pixels(tif, L.codec_8bit);
    return ReadGroups(tif, L, t, piece, 1, true, module) ? 1 : 0;
}

} // namespace

extern "C" {

int TIFFRGBAPageOK(TIFFHandle* tif, char* reason, size_t reason_size) {
    if (tif == nullptr) {
        Say(reason, reason_size, "Null handle");
        return 0;
    }
    Layout L;
    if (!Analyse(tif, 0, &L, reason, reason_size)) return 0;
    Say(reason, reason_size, "%s", "");
    return 1;
}

int TIFFRGBAPageInfo(TIFFHandle* tif, int flags, uint32_t* width, uint32_t* height, int* alpha) {
    static const char module[] = "TIFFRGBAPageInfo";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    Layout L;
    char reason[256];
    if (!Analyse(tif, flags, &L, reason, sizeof reason)) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: %s", _TIFFFileName(tif), reason);
        return 0;
    }
    uint32_t w, h;
    OutputSize(L, &w, &h);
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    if (alpha != nullptr) *alpha = L.alpha >= 0;
    return 1;
}

int TIFFReadRGBAPage(TIFFHandle* tif, void* rgba, tmsize_t size, int flags) {
    static const char module[] = "TIFFReadRGBAPage";
    if (!CheckArgs(tif, rgba, size, module)) return 0;
    Layout L;
    if (!Prepare(tif, flags, &L, module)) return 0;
    uint32_t w, h;
    OutputSize(L, &w, &h);
    if (!CheckRoom(tif, size, uint64_t{w} * h * 4, module)) return 0;
    const Target t{static_cast<uint8_t*>(rgba), w, L.width, L.length, L.orientation};
    CodecPixels pixels(tif, L.codec_8bit);
    return ReadGroups(tif, L, t, 0, L.groups, false, module) ? 1 : 0;
}

int TIFFReadRGBAStrip(TIFFHandle* tif, uint32_t strip, void* rgba, tmsize_t size, int flags) {
    return ReadPiece(tif, strip, rgba, size, flags, false, "TIFFReadRGBAStrip");
}

int TIFFReadRGBATile(TIFFHandle* tif, uint32_t tile, void* rgba, tmsize_t size, int flags) {
    return ReadPiece(tif, tile, rgba, size, flags, true, "TIFFReadRGBATile");
}

} // extern "C"
