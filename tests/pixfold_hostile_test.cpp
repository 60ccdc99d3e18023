// Hostile BMP files through the whole converter, in this process: huge
// declared sizes, offsets and palettes past the end, and every truncation
// point of a small file of each kind. Each gives its status and first
// message, leaves no page that claims rows it does not hold, and the whole
// table stays within a small, fixed amount of memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "files.h"
#include "pixfold_driver.h"
#include "report_capture.h"
#include "tiff_inspect.h"

using namespace testsupport;

#if defined(__SANITIZE_ADDRESS__)
#define PIXFOLD_COUNT_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIXFOLD_COUNT_ALLOCATIONS 1
#endif
#endif

#ifdef PIXFOLD_COUNT_ALLOCATIONS
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace {

// The peak of the bytes held by blocks allocated while counting is on, from
// the allocator's own hooks: every allocation of the converter and the
// library counts at its full size, touched or not.
class AllocationCounter {
public:
    static bool Available() {
#ifdef PIXFOLD_COUNT_ALLOCATIONS
        static const bool installed =
            __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
        return installed;
#else
        return false;
#endif
    }
    static void Start() {
        live_ = 0;
        peak_ = 0;
        on_ = true;
    }
    static int64_t Stop() {
        on_ = false;
        return peak_;
    }

private:
#ifdef PIXFOLD_COUNT_ALLOCATIONS
    static void OnMalloc(const volatile void*, size_t size) {
        if (!on_) return;
        live_ += static_cast<int64_t>(size);
        peak_ = std::max<int64_t>(peak_, live_);
    }
    static void OnFree(const volatile void* p) {
        if (on_ && p != nullptr) live_ -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
    }
#endif
    static inline std::atomic<bool> on_{false};
    static inline int64_t live_ = 0;
    static inline int64_t peak_ = 0;
};

struct ConvertResult {
    int status = -1;
    std::string first; // the first message, "module: text", warnings marked
    size_t pages = 0;
    std::string pages_fault; // a page that claims rows it does not hold
    bool output_left = false;
};

// Runs the converter in this process on one input.
ConvertResult Convert(const ScratchDir& dir, const std::string& input) {
    const std::string in = dir.file(input), out = dir.file("out.tif");
    std::vector<std::string> args = {"pixfold", in, out};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ConvertResult r;
    {
        ReportCapture cap;
        r.status = PixfoldRun(int(args.size()), argv.data());
        if (!cap.reports().empty()) {
            const Report& m = cap.reports().front();
            r.first = (m.warning ? "warning " : "") + m.Line();
            // Messages name the input by its path; the table names the file.
            const size_t at = r.first.find(in);
            if (at != std::string::npos) r.first.replace(at, in.size(), input);
        }
    }
    // A failed run that wrote no page leaves no output behind.
    r.output_left = access(out.c_str(), F_OK) == 0;
    if (!r.output_left) return r;
    const std::vector<uint8_t> bytes = ReadFileBytes(out);
    unlink(out.c_str()); // the next case starts without one
    const TiffFile tf = ParseTiff(bytes);
    r.pages = tf.ifds.size();
    for (const TiffIfd& d : tf.ifds) {
        const TiffEntry* offsets = d.find(273);
        const TiffEntry* counts = d.find(279);
        const uint64_t rps = d.value(278, UINT32_MAX);
        if (offsets == nullptr || counts == nullptr || rps == 0 ||
            offsets->count != (d.value(257) + rps - 1) / rps) {
            r.pages_fault = "page without a strip for every row";
            continue;
        }
        for (uint64_t c : counts->values)
            if (c == 0) r.pages_fault = "page with an empty strip";
    }
    if (!tf.ok()) r.pages_fault = tf.error;
    return r;
}

struct Hostile {
    std::string name;
    std::vector<uint8_t> bytes;
    int status;
    std::string first; // exactly, or its start when prefix is set
    bool prefix = false;
};

BmpLayout Layout(int32_t w, int32_t h, uint16_t bits, uint32_t compression, size_t data) {
    BmpLayout s;
    s.width = w;
    s.height = h;
    s.bit_count = bits;
    s.compression = compression;
    if (bits <= 8) {
        s.palette = TestPalette(1u << bits);
    }
    s.data.assign(data, 0);
    if (compression != 0 && data >= 2) {
        s.data[data - 1] = 1; // ends with an end of bitmap
    }
    return s;
}

std::string N(uint64_t v) { return std::to_string(v); }

std::vector<Hostile> DeclaredSizeCases() {
    std::vector<Hostile> cases;
    auto add = [&](const std::string& name, const BmpLayout& s, int status,
                   const std::string& first) {
        cases.push_back({name, BuildBmp(s), status, name + ": " + first});
    };
    const std::string too_large = "pixels is too large for its ";
    // 65535 x 65535 with about 1 KiB of data, of every kind.
    for (uint16_t bits : {1, 8, 24}) {
        const BmpLayout s = Layout(65535, 65535, bits, 0, 1024);
        const uint64_t row = (uint64_t(65535) * bits + 31) / 32 * 4;
        add("huge" + N(bits) + ".bmp", s, 1,
            "File is truncated; 65535 rows of " + N(row) + " bytes need " + N(row * 65535) +
                " bytes of pixel data, only 1024 are present");
    }
    add("huge_rle8.bmp", Layout(65535, 65535, 8, 1, 1024), 1,
        "Image of 65535 x 65535 " + too_large + "1024 bytes of run-length data");
    add("huge_rle4.bmp", Layout(65535, 65535, 4, 2, 1024), 1,
        "Image of 65535 x 65535 " + too_large + "1024 bytes of run-length data");
    // Run-length data of random bytes: whatever they say, the picture is
    // bounded by the data's size.
    BmpLayout noise = Layout(65535, 65535, 4, 2, 300);
    for (size_t i = 0; i < noise.data.size(); ++i) noise.data[i] = uint8_t(i * 37 + 11);
    add("noise_rle4.bmp", noise, 1,
        "Image of 65535 x 65535 " + too_large + "300 bytes of run-length data");
    // Heights of INT_MIN (2^31 rows, top-down) and INT_MAX.
    add("intmin8.bmp", Layout(4, INT32_MIN, 8, 0, 64), 1,
        "File is truncated; 2147483648 rows of 4 bytes need 8589934592 bytes of pixel data, "
        "only 64 are present");
    add("intmax24.bmp", Layout(1, INT32_MAX, 24, 0, 64), 1,
        "File is truncated; 2147483647 rows of 4 bytes need 8589934588 bytes of pixel data, "
        "only 64 are present");
    add("intmin_rle8.bmp", Layout(1, INT32_MIN, 8, 1, 64), 1,
        "Image of 1 x 2147483648 " + too_large + "64 bytes of run-length data");
    add("intmax_rle4.bmp", Layout(1, INT32_MAX, 4, 2, 64), 1,
        "Image of 1 x 2147483647 " + too_large + "64 bytes of run-length data");
    // A blank run-length page (an end of bitmap at once) is fine while it is
    // small; past that, its size must be paid for by its data.
    add("blank_rle8.bmp", Layout(1024, 1024, 8, 1, 2), 0, "");
    cases.back().first.clear();
    add("blank_rle8_tall.bmp", Layout(1024, 2048, 8, 1, 2), 1,
        "Image of 1024 x 2048 " + too_large + "2 bytes of run-length data");
    // A good run-length page of 70 Mi pixels from 36 KiB of data:
    // converted a row at a time, it never needs width x height bytes.
    BmpLayout big = Layout(8192, 9000, 8, 1, 0);
    for (int y = 0; y < 9000; ++y)
        big.data.insert(big.data.end(), {255, uint8_t(y), 0, 0}); // a run, then end of line
    big.data.insert(big.data.end(), {0, 1});
    add("big_rle8.bmp", big, 0, "");
    cases.back().first.clear();
    add("rle_2e32.bmp", Layout(65536, 65536, 8, 1, 64), 1,
        "Image of 65536 x 65536 pixels is too large to decode");
    add("wide1.bmp", Layout(INT32_MAX, 1, 1, 0, 64), 1,
        "File is truncated; 1 rows of 268435456 bytes need 268435456 bytes of pixel data, only "
        "64 are present");
    add("height0.bmp", Layout(5, 0, 24, 0, 64), 1, "Cannot process BMP file with height 0");
    add("height0_rle.bmp", Layout(5, 0, 8, 1, 64), 1, "Cannot process BMP file with height 0");
    // Offsets past the end.
    std::vector<uint8_t> past = BuildBmp(Layout(2, 2, 24, 0, 16));
    past[10] = 0x88, past[11] = 0x13; // offset 5000
    cases.push_back({"offset24.bmp", past, 1,
                     "offset24.bmp: File is truncated; the pixel data offset 5000 lies at or past "
                     "the end of the file (" +
                         N(past.size()) + " bytes)"});
    std::vector<uint8_t> at_end = BuildBmp(Layout(2, 2, 8, 1, 4));
    at_end.resize(at_end.size() - 4); // the data offset is now the end of the file
    cases.push_back({"offset_rle.bmp", at_end, 1,
                     "offset_rle.bmp: File is truncated; the pixel data offset " +
                         N(at_end.size()) + " lies at or past the end of the file (" +
                         N(at_end.size()) + " bytes)"});
    std::vector<uint8_t> far = BuildBmp(Layout(2, 2, 8, 1, 4));
    far[10] = 0xf0, far[11] = 0xff, far[12] = 0xff, far[13] = 0xff; // offset 0xfffffff0
    cases.push_back({"offset_far.bmp", far, 1,
                     "offset_far.bmp: File is truncated; the pixel data offset 4294967280 lies "
                     "at or past the end of the file (" +
                         N(far.size()) + " bytes)"});
    // Palettes past the end: a colour count of 2^31 is held to 2^8 entries,
    // which the file does not have; a header size that puts the palette 2 GiB
    // away.
    BmpLayout s = Layout(3, 3, 8, 0, 12);
    s.palette.resize(3);
    s.colors_used = 0x80000000u;
    add("colors.bmp", s, 1, "File is truncated; cannot read the color palette");
    std::vector<uint8_t> far_palette = BuildBmp(Layout(3, 3, 4, 0, 12));
    far_palette[14] = 0xf0, far_palette[15] = 0xff, far_palette[16] = 0xff, far_palette[17] = 0x7f;
    cases.push_back({"hdrsize.bmp", far_palette, 1,
                     "hdrsize.bmp: File is truncated; cannot read the color palette"});
    return cases;
}

// Bytes of a well-formed run-length stream (as the tests' encoder writes it)
// up to and including its last byte that carries pixels: padding, ends of
// line and the end of bitmap after it are not needed for a complete picture.
size_t BytesCarryingPixels(const std::vector<uint8_t>& rle, unsigned bits) {
    size_t needed = 0;
    for (size_t i = 0; i + 1 < rle.size();) {
        if (rle[i] != 0) { // encoded run
            needed = i + 2;
            i += 2;
        } else if (rle[i + 1] >= 3) { // absolute run, padded to an even count
            const size_t bytes = (size_t(rle[i + 1]) * bits + 7) / 8;
            needed = i + 2 + bytes;
            i += 2 + bytes + (bytes & 1);
        } else {
            i += 2; // end of line or of bitmap (the encoder writes no deltas)
        }
    }
    return needed;
}

// Every proper prefix of a small, good file of one kind, with the message the
// first missing part calls for.
std::vector<Hostile> TruncationCases(const std::string& kind, uint16_t bits, uint32_t compression) {
    const BmpPicture pic = PatternPicture(5, 3, bits, bits + compression);
    std::vector<uint32_t> palette;
    if (bits <= 8) palette = TestPalette(bits == 8 ? 6 : 1u << bits);
    const std::vector<uint8_t> good = MakeBmp(pic, bits, palette, false, 40, compression);
    const size_t palette_end = 54 + palette.size() * 4;
    const size_t offset = palette_end;
    const size_t row = (size_t(5) * bits + 31) / 32 * 4;

    std::vector<Hostile> cases;
    for (size_t n = 0; n < good.size(); ++n) {
        const std::string name = kind + "_" + N(n) + ".bmp";
        Hostile h{name, std::vector<uint8_t>(good.begin(), good.begin() + long(n)), 1, name + ": "};
        if (n < 2) {
            h.first += "File is not BMP";
        } else if (n < 54) {
            h.first += "File is truncated; cannot read the BMP headers";
        } else if (n < palette_end) {
            h.first += "File is truncated; cannot read the color palette";
        } else if (n <= offset) {
            h.first += "File is truncated; the pixel data offset " + N(offset) +
                       " lies at or past the end of the file (" + N(n) + " bytes)";
        } else if (compression == 0) {
            h.first += "File is truncated; 3 rows of " + N(row) + " bytes need " + N(3 * row) +
                       " bytes of pixel data, only " + N(n - offset) + " are present";
        } else if (n - offset >=
                   BytesCarryingPixels(
                       std::vector<uint8_t>(good.begin() + long(offset), good.end()), bits)) {
            // Only padding, the last end of line or the end of bitmap are
            // missing: every row is complete, which is a good file.
            h.status = 0;
            h.first.clear();
        } else {
            h.first = "warning " + name + ": Run-length data end without an end-of-bitmap code";
            h.prefix = true;
        }
        cases.push_back(std::move(h));
    }
    return cases;
}

} // namespace

TEST(PixfoldHostileTest, TableOfHostileFiles) {
    std::vector<Hostile> cases = DeclaredSizeCases();
    for (uint16_t bits : {1, 4, 8, 16, 24, 32}) {
        const std::vector<Hostile> t = TruncationCases("bits" + N(bits), bits, 0);
        cases.insert(cases.end(), t.begin(), t.end());
    }
    for (const auto& [kind, bits, compression] :
         {std::tuple<const char*, uint16_t, uint32_t>{"rle8", 8, 1}, {"rle4", 4, 2}}) {
        const std::vector<Hostile> t = TruncationCases(kind, bits, compression);
        cases.insert(cases.end(), t.begin(), t.end());
    }

    ScratchDir dir("hostile");
    const bool counting = AllocationCounter::Available();
    int64_t peak = 0;
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir.file(c.name), c.bytes);
        if (counting) AllocationCounter::Start();
        const ConvertResult r = Convert(dir, c.name);
        if (counting) peak = std::max(peak, AllocationCounter::Stop());
        EXPECT_EQ(r.status, c.status);
        if (c.prefix) {
            EXPECT_EQ(r.first.substr(0, c.first.size()), c.first);
        } else {
            EXPECT_EQ(r.first, c.first);
        }
        EXPECT_EQ(r.pages_fault, "");
        const bool page = c.status == 0 || c.prefix;
        EXPECT_EQ(r.pages, page ? 1u : 0u);
        EXPECT_EQ(r.output_left, page);
    }
    if (!counting)
        GTEST_SKIP() << "allocations are counted only in sanitizer builds; statuses and messages "
                        "were checked";
    RecordProperty("peak_bytes", std::to_string(peak));
    EXPECT_LT(peak, int64_t{64} << 20);
    // The count is real: the table's biggest legitimate allocations (the
    // library's buffers, the converter's rows) show up in it.
    EXPECT_GT(peak, int64_t{4} << 10);
}
