// LZW: known code streams, agreement with an independent model of the
// format at every code-width boundary, table resets, round trips with and
// without predictor, the old-style (least significant bit first) decoder, and
// decoders that stay inside their input and output whatever they are fed.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec_harness.h"

using namespace testsupport;
using Bytes = std::vector<uint8_t>;
using Unit = CodecHandle::Unit;

namespace {

constexpr int kClear = 256;
constexpr int kEOI = 257;

// ---------------------------------------------------------------------------
// An independent model of the code stream, written from the format alone.

// Packs codes most significant bit first (the current format) or least
// significant bit first (the old style); the last byte is padded with zeros.
class BitPacker {
public:
    explicit BitPacker(bool lsb_first) : lsb_(lsb_first) {}
    void Put(int code, int width) {
        if (lsb_) {
            acc_ |= uint64_t(code) << n_;
            n_ += width;
            while (n_ >= 8) {
                out_.push_back(uint8_t(acc_));
                acc_ >>= 8;
                n_ -= 8;
            }
        } else {
            acc_ = (acc_ << width) | uint64_t(code);
            n_ += width;
            while (n_ >= 8) {
                out_.push_back(uint8_t(acc_ >> (n_ - 8)));
                n_ -= 8;
            }
        }
    }
    Bytes Finish() {
        if (n_ > 0) out_.push_back(lsb_ ? uint8_t(acc_) : uint8_t(acc_ << (8 - n_)));
        n_ = 0;
        return out_;
    }

private:
    bool lsb_;
    uint64_t acc_ = 0;
    int n_ = 0;
    Bytes out_;
};

// The code width a decoder uses once its table's next free entry is `next`:
// the current format widens one entry early, the old style does not.
int WidthFor(int next, bool old_style) {
    int width = 9;
    while (width < 12 && next >= (1 << width) - (old_style ? 0 : 1)) width++;
    return width;
}

struct ModelStream {
    Bytes bytes;
    bool widened_for_eoi = false; // the last code's entry moved EOI to a wider code
};

// Plain LZW without table resets (inputs stay below a full table).
ModelStream ModelEncode(const Bytes& in, bool old_style) {
    BitPacker out(old_style);
    ModelStream m;
    // String table: code of (prefix code, next byte), 0 for none. A flat
    // array kept between calls (only the used slots are cleared) because the
    // tests run this model thousands of times.
    static std::vector<uint16_t> dict(size_t(4096) * 256, 0);
    std::vector<size_t> used;
    int next = 258;
    out.Put(kClear, 9);
    if (!in.empty()) {
        int ent = in[0];
        for (size_t i = 1; i < in.size(); i++) {
            uint16_t& slot = dict[size_t(ent) * 256 + in[i]];
            if (slot != 0) {
                ent = slot;
                continue;
            }
            out.Put(ent, WidthFor(next - 1, old_style));
            slot = uint16_t(next++);
            used.push_back(size_t(ent) * 256 + in[i]);
            ent = in[i];
        }
        for (size_t u : used) dict[u] = 0;
        out.Put(ent, WidthFor(next - 1, old_style));
        m.widened_for_eoi = WidthFor(next, old_style) != WidthFor(next - 1, old_style);
        next++;
    }
    out.Put(kEOI, WidthFor(next - 1, old_style));
    m.bytes = out.Finish();
    return m;
}

struct ModelDecoded {
    bool ok = false;
    std::string why;
    Bytes out;
    int full_table_clears = 0; // Clears sent when the table was full
    int widest = 9;
};

// A strict reader of the current format: the stream must open with Clear,
// end with EOI, and leave only zero padding (under one byte) after it.
ModelDecoded ModelDecode(const Bytes& in) {
    ModelDecoded d;
    const uint64_t total = uint64_t(in.size()) * 8;
    uint64_t pos = 0;
    auto get = [&](int width, int& code) {
        if (pos + uint64_t(width) > total) return false;
        code = 0;
        for (int k = 0; k < width; k++, pos++)
            code = (code << 1) | ((in[pos / 8] >> (7 - pos % 8)) & 1);
        return true;
    };
    std::vector<Bytes> table;
    auto reset = [&] {
        table.assign(258, Bytes{});
        for (int i = 0; i < 256; i++) table[size_t(i)] = Bytes{uint8_t(i)};
    };
    reset();
    int prev = -1;
    int code = 0;
    if (!get(9, code) || code != kClear) {
        d.why = "no Clear first";
        return d;
    }
    for (;;) {
        const int width = WidthFor(int(table.size()), false);
        d.widest = std::max(d.widest, width);
        if (!get(width, code)) {
            d.why = "no EOI";
            return d;
        }
        if (code == kEOI) break;
        if (code == kClear) {
            if (table.size() >= 4093) d.full_table_clears++;
            reset();
            prev = -1;
            continue;
        }
        if (prev < 0) {
            if (code >= 256) {
                d.why = "string code right after Clear";
                return d;
            }
            d.out.push_back(uint8_t(code));
            prev = code;
            continue;
        }
        Bytes s;
        if (code < int(table.size()) && !table[size_t(code)].empty()) {
            s = table[size_t(code)];
            Bytes e = table[size_t(prev)];
            e.push_back(s[0]);
            table.push_back(e);
        } else if (code == int(table.size())) {
            s = table[size_t(prev)];
            s.push_back(s[0]);
            table.push_back(s);
        } else {
            d.why = "undefined code " + std::to_string(code);
            return d;
        }
        if (table.size() > 4096) {
            d.why = "table overflow";
            return d;
        }
        d.out.insert(d.out.end(), s.begin(), s.end());
        prev = code;
    }
    if (total - pos >= 8) {
        d.why = "bytes after EOI";
        return d;
    }
    for (; pos < total; pos++)
        if ((in[pos / 8] >> (7 - pos % 8)) & 1) {
            d.why = "non-zero padding";
            return d;
        }
    d.ok = true;
    return d;
}

// Packs a list of codes with the widths a decoder of the given style
// expects: Clear resets the width, every code after the first one that
// follows a Clear enters one string.
Bytes PackCodes(const std::vector<int>& codes, bool old_style = false) {
    BitPacker p(old_style);
    int next = 258;
    bool first = true;
    for (int c : codes) {
        p.Put(c, WidthFor(next, old_style));
        if (c == kClear) {
            next = 258;
            first = true;
        } else if (c != kEOI) {
            if (!first) next++;
            first = false;
        }
    }
    return p.Finish();
}

ImageLayout LzwLayout(uint32_t width, uint32_t length = 1) {
    ImageLayout s;
    s.width = width;
    s.length = length;
    s.compression = COMPRESSION_LZW;
    return s;
}

Bytes Ramp(size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 3);
    return v;
}

} // namespace

TEST(LzwEncode, KnownStreams) {
    const struct {
        const char* what;
        Bytes in, out;
    } cases[] = {
        {"one byte: Clear, 0x41, EOI in 9 bits", {0x41}, {0x80, 0x10, 0x60, 0x20}},
        {"four equal bytes: 256 65 258 65 257",
         {0x41, 0x41, 0x41, 0x41},
         {0x80, 0x10, 0x60, 0x44, 0x18, 0x08}},
        {"no data: EOI alone", {}, {0x80, 0x80}},
    };
    for (const auto& c : cases) {
        CodecHandle h(LzwLayout(4));
        ASSERT_TRUE(h.ok());
        int st = 0;
        EXPECT_EQ(h.Encode(c.in, Unit::Strip, 1 << 12, &st), c.out) << c.what;
        EXPECT_EQ(st, 1) << c.what;
    }
}

// Every input length from 1 to 2100 bytes of noise: the codes cross the
// widths 10, 11 and 12 at every possible position, including the last code of
// the strip landing exactly on a boundary, where End-of-Information must be
// written with the wider code.
TEST(LzwEncode, MatchesModelAtEveryWidthBoundary) {
    const Bytes noise = TestBytes(2100, 1, 99);
    CodecHandle h(LzwLayout(2100));
    ASSERT_TRUE(h.ok());
    ReportCapture log;
    int boundary_endings = 0;
    for (size_t n = 1; n <= noise.size(); n++) {
        const Bytes in(noise.begin(), noise.begin() + long(n));
        int st = 0;
        const Bytes enc = h.Encode(in, Unit::Strip, 1 << 13, &st);
        ASSERT_EQ(st, 1) << n;
        const ModelStream model = ModelEncode(in, false);
        ASSERT_EQ(enc, model.bytes) << "length " << n;
        boundary_endings += model.widened_for_eoi;
        if (!model.widened_for_eoi && n % 50 != 0) continue;
        const ModelDecoded d = ModelDecode(enc);
        ASSERT_TRUE(d.ok) << "length " << n << ": " << d.why;
        ASSERT_EQ(d.out, in) << n;
        // The codec's own decoder reads up to EOI and no further.
        if (model.widened_for_eoi) {
            log.Clear();
            Bytes out;
            EXPECT_EQ(DecodeExact(h, enc, n, &out), 1) << n;
            EXPECT_EQ(out, in) << n;
            EXPECT_EQ(DecodeExact(h, enc, n + 1), 0) << n;
            EXPECT_TRUE(log.HasError("LZWDecode: Not enough data at scanline 0 (short 1 bytes)"))
                << n;
            EXPECT_TRUE(log.Warnings().empty()) << n << ": " << log.Warnings().front();
        }
    }
    EXPECT_GE(boundary_endings, 3); // 511, 1023 and 2047 were all hit
}

// Noise fills the 4094-code table within a few kilobytes: the encoder sends
// Clear at 12 bits and starts over, repeatedly within one strip.
TEST(LzwEncode, FillsTheTableAndClears) {
    const Bytes in = TestBytes(1 << 16, 1, 5);
    CodecHandle h(LzwLayout(1 << 16));
    ASSERT_TRUE(h.ok());
    int st = 0;
    const Bytes enc = h.Encode(in, Unit::Strip, 1 << 12, &st);
    ASSERT_EQ(st, 1);
    const ModelDecoded d = ModelDecode(enc);
    ASSERT_TRUE(d.ok) << d.why;
    EXPECT_EQ(d.out, in);
    EXPECT_EQ(d.widest, 12);
    EXPECT_GE(d.full_table_clears, 3);
    EXPECT_EQ(h.Decode(enc, tmsize_t(in.size()), Unit::Strip, &st), in);
    EXPECT_EQ(st, 1);
}

TEST(LzwCodec, RoundTrips) { ExpectLosslessRoundTrips(LosslessRoundTripCases(COMPRESSION_LZW, 7)); }

// The predictor wraps the codec's encoders: a ramp becomes constant
// differences and compresses far better.
TEST(LzwCodec, PredictorWrapsTheCodec) {
    const Bytes ramp = Ramp(256 * 8);
    ImageLayout s = LzwLayout(256, 8);
    CodecHandle plain(s);
    s.predictor = PREDICTOR_HORIZONTAL;
    CodecHandle differenced(s);
    ASSERT_TRUE(plain.ok() && differenced.ok());
    int st1 = 0, st2 = 0;
    const Bytes a = plain.Encode(ramp, Unit::Rows, 1 << 12, &st1);
    const Bytes b = differenced.Encode(ramp, Unit::Rows, 1 << 12, &st2);
    ASSERT_EQ(st1, 1);
    ASSERT_EQ(st2, 1);
    EXPECT_LT(b.size() * 4, a.size());
    EXPECT_EQ(differenced.Decode(b, tmsize_t(ramp.size()), Unit::Rows, &st2), ramp);
    EXPECT_EQ(st2, 1);
}

// Long strings split across requests: each request gets exactly its bytes
// and the next one continues inside the same string.
TEST(LzwDecode, DeliversStringsAcrossRequests) {
    for (uint32_t row : {1u, 3u, 7u, 64u, 999u}) {
        const uint32_t rows = 4900 / row + 1;
        CodecHandle h(LzwLayout(row, rows));
        ASSERT_TRUE(h.ok());
        Bytes data(size_t(row) * rows, 0x33);
        for (size_t i = 0; i < data.size(); i += 37) data[i] = 0x44; // strings of varied length
        int st = 0;
        const Bytes enc = h.Encode(data, Unit::Strip, 1 << 12, &st);
        ASSERT_EQ(st, 1);
        EXPECT_EQ(h.Decode(enc, tmsize_t(data.size()), Unit::Rows, &st), data) << row;
        EXPECT_EQ(st, 1) << row;
    }
}

TEST(LzwDecode, ReadsOldStyleStreams) {
    ReportCapture log;
    CodecHandle h(LzwLayout(1500));
    ASSERT_TRUE(h.ok());
    // Built by hand: Clear, 0x41, EOI in 9 bits, least significant bit first.
    const Bytes tiny = {0x00, 0x83, 0x04, 0x04};
    ASSERT_EQ(ModelEncode({0x41}, true).bytes, tiny);
    Bytes out;
    EXPECT_EQ(DecodeExact(h, tiny, 1, &out), 1);
    EXPECT_EQ(out, Bytes{0x41});
    EXPECT_EQ(log.Warnings(),
              std::vector<std::string>{"LZWPreDecode: Old-style LZW codes, convert file"});

    // Longer streams cross the old style's later width change (at entry 511
    // rather than 510); later strips stay old-style without a new warning.
    for (int kind : {0, 1}) {
        const Bytes data = TestBytes(1500, kind, 11);
        const Bytes enc = ModelEncode(data, true).bytes;
        ASSERT_EQ(enc[0], 0x00);
        int st = 0;
        EXPECT_EQ(h.Decode(enc, tmsize_t(data.size()), Unit::Strip, &st), data) << kind;
        EXPECT_EQ(st, 1);
    }
    ImageLayout rows = LzwLayout(7, 200);
    CodecHandle h2(rows);
    const Bytes data = TestBytes(1400, 0, 3);
    int st = 0;
    EXPECT_EQ(h2.Decode(ModelEncode(data, true).bytes, 1400, Unit::Rows, &st), data);
    EXPECT_EQ(st, 1);

    // With a predictor, the old-style decoder is wrapped like the current one.
    ImageLayout differenced = LzwLayout(300, 2);
    differenced.predictor = PREDICTOR_HORIZONTAL;
    CodecHandle h3(differenced);
    ASSERT_TRUE(h3.ok());
    const Bytes ramp = Ramp(600);
    Bytes diffs(600, 3);
    diffs[0] = ramp[0];
    diffs[300] = ramp[300];
    EXPECT_EQ(h3.Decode(ModelEncode(diffs, true).bytes, 600, Unit::Rows, &st), ramp);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(log.Warnings().size(), 3u); // one per codec instance
    EXPECT_TRUE(log.Errors().empty());
}

TEST(LzwDecode, ReportsCorruptStreams) {
    std::vector<int> overflow = {kClear, 'a'};
    for (int i = 0; i < 4900; i++) overflow.push_back('b'); // never cleared: outgrows the table
    const Bytes valid = PackCodes({kClear, 'a', 'b', 258, kEOI});
    const char* kNoEOI = "LZWDecode: LZWDecode: Strip 0 not terminated with EOI code";
    const struct {
        const char* what;
        Bytes in;
        size_t out;
        int status;
        const char* error;   // expected error, or null for none at all
        const char* warning; // expected warning, or null for none at all
    } cases[] = {
        {"code 256 or above right after Clear", PackCodes({kClear, 300, kEOI}), 4, 0,
         "mem.tif: LZWDecode: Corrupted LZW table at scanline 0", nullptr},
        {"second Clear right after Clear", PackCodes({kClear, kClear, kEOI}), 4, 0,
         "LZWDecode: Corrupted LZW table at scanline 0", nullptr},
        {"string code before any Clear", PackCodes({'a', 'b', kEOI}), 4, 0,
         "LZWDecode: Corrupted LZW table at scanline 0", nullptr},
        {"code used before it was defined", PackCodes({kClear, 'a', 400, kEOI}), 4, 0,
         "LZWDecode: Wrong length of decoded string: data probably corrupted at scanline 0",
         nullptr},
        {"table grows past its margin", PackCodes(overflow), 6000, 0,
         "LZWDecode: Corrupted LZW table at scanline 0", nullptr},
        {"fewer bytes than asked", valid, 9, 0,
         "LZWDecode: Not enough data at scanline 0 (short 5 bytes)", nullptr},
        {"empty strip",
         {},
         1,
         0,
         "LZWDecode: Not enough data at scanline 0 (short 1 bytes)",
         kNoEOI},
        {"cut inside a code", Bytes(valid.begin(), valid.begin() + 3), 4, 0,
         "LZWDecode: Not enough data at scanline 0 (short 3 bytes)", kNoEOI},
        {"one zero byte", {0x00}, 1, 0, "Not enough data", kNoEOI},
        {"no EOI, but every byte asked for is there", PackCodes({kClear, 'a', 'b'}), 2, 1, nullptr,
         nullptr},
        {"everything there", valid, 4, 1, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        ReportCapture log;
        CodecHandle h(LzwLayout(8));
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(DecodeExact(h, c.in, c.out), c.status) << c.what;
        auto check = [&](const std::vector<std::string>& got, const char* want, const char* kind) {
            if (want == nullptr) {
                EXPECT_TRUE(got.empty()) << c.what << ": unexpected " << kind << " " << got.front();
                return;
            }
            ASSERT_EQ(got.size(), 1u) << c.what << ": " << kind << "s";
            EXPECT_NE(got[0].find(want), std::string::npos) << c.what << ": got " << got[0];
        };
        check(log.Errors(), c.error, "error");
        check(log.Warnings(), c.warning, "warning");
    }
}

// Random bytes, random bytes behind a proper opening, and every truncation of
// a valid stream: the decoders fail or succeed, never stray (run under the
// address and undefined-behaviour sanitizers).
TEST(LzwDecode, SurvivesRandomAndTruncatedInput) {
    ReportCapture quiet;
    std::mt19937 rng(1234);
    for (int i = 0; i < 600; i++) {
        Bytes in(rng() % 400);
        for (auto& b : in) b = uint8_t(rng());
        if (in.size() >= 2 && i % 3 == 0) in[0] = 0x80;                // Clear, current style
        if (in.size() >= 2 && i % 3 == 1) in[0] = 0x00, in[1] |= 0x01; // Clear, old style
        CodecHandle h(LzwLayout(8));
        ASSERT_TRUE(h.ok());
        const int st = DecodeExact(h, in, rng() % 3000, nullptr, true);
        EXPECT_TRUE(st == 0 || st == 1);
    }
    const Bytes data = TestBytes(3000, 0, 77);
    CodecHandle enc_h(LzwLayout(3000));
    int st = 0;
    const Bytes enc = enc_h.Encode(data, Unit::Strip, 1 << 13, &st);
    ASSERT_EQ(st, 1);
    CodecHandle h(LzwLayout(3000));
    for (size_t cut = 0; cut < enc.size(); cut++) {
        Bytes out;
        const Bytes in(enc.begin(), enc.begin() + long(cut));
        if (DecodeExact(h, in, data.size(), &out) == 1) {
            EXPECT_EQ(out, data) << cut;
        }
    }
}

TEST(LzwEncode, RawBufferLimits) {
    const Bytes data = TestBytes(5000, 1, 8);
    CodecHandle big(LzwLayout(5000));
    int st = 0;
    const Bytes expect = big.Encode(data, Unit::Strip, 1 << 14, &st);
    ASSERT_EQ(st, 1);

    // Five bytes is the least that holds two codes and the final padding.
    CodecHandle smallest(LzwLayout(5000));
    EXPECT_EQ(smallest.Encode(data, Unit::Strip, 5, &st), expect);
    EXPECT_EQ(st, 1);

    ReportCapture log;
    CodecHandle too_small(LzwLayout(5000));
    too_small.Encode(data, Unit::Strip, 4, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(log.HasError("LZWPreEncode: Raw output buffer too small for LZW encoding"));

    // Bytes lost to a failing write make the encoder fail, not succeed.
    CodecHandle failing(LzwLayout(5000));
    failing.file.fail_writes_after = 0;
    failing.Encode(data, Unit::Strip, 64, &st);
    EXPECT_EQ(st, 0);
}
