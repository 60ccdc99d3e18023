/*
 * Runs a codec's hooks on a handle writing to an in-memory file, with no strip directory written.
 * Encode places its output in strip 0 of that file and slices it back out of file.bytes. Decode
 * lends the encoded bytes to the handle as its raw buffer and puts the handle's buffer back
 * afterwards, so Encode can run again on the same handle. LosslessRoundTripCases and
 * ExpectLosslessRoundTrips build on these, and DecodeExact gives the sanitizer exact-size buffers
 * to catch overreads.
 */
#include "codec_harness.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace testsupport {

ImageLayout MakeImageLayout(uint16_t compression, uint32_t width, uint32_t length, uint16_t bits,
                            uint16_t samples, int predictor, uint16_t sample_format) {
    ImageLayout s;
    s.width = width;
    s.length = length;
    s.bits = bits;
    s.samples = samples;
    s.predictor = predictor;
    s.sample_format = sample_format;
    s.compression = compression;
    return s;
}

CodecHandle::CodecHandle(const ImageLayout& s, const char* mode) {
    tif_ = MemOpen(&file, mode);
    if (tif_ == nullptr) return;
    // With rows_per_strip 0 the strip holds all rows; for example, a length of 9 gives 9 rows per
    // strip.
    uint32_t rps = s.rows_per_strip ? s.rows_per_strip : s.length;
    ok_ = TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, s.width) &&
          TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, s.length) &&
          TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, int(s.bits)) &&
          TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, int(s.samples)) &&
          TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, int(s.planar)) &&
          TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, int(s.sample_format)) &&
          TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC,
                       int(s.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK)) &&
          TIFFSetField(tif_, TIFFTAG_COMPRESSION, int(s.compression));
    // Tile sizes replace rows per strip; only one of the two is ever set, and each step runs only
    // while ok_ is still true.
    if (ok_ && s.tile_width != 0)
        ok_ = TIFFSetField(tif_, TIFFTAG_TILEWIDTH, s.tile_width) &&
              TIFFSetField(tif_, TIFFTAG_TILELENGTH, s.tile_length);
    else if (ok_)
        ok_ = TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, rps);
    if (ok_ && s.predictor != 0) ok_ = TIFFSetField(tif_, TIFFTAG_PREDICTOR, s.predictor);
}

CodecHandle::~CodecHandle() {
    if (tif_ == nullptr) return;
    ReportCapture quiet; // whatever releasing reports is not the test's business
    TIFFReleaseHandle(tif_);
}

tmsize_t CodecHandle::RowSize() const {
    return isTiled(tif_) ? TIFFTileRowSize(tif_) : TIFFScanlineSize(tif_);
}

std::vector<uint8_t> CodecHandle::Encode(const std::vector<uint8_t>& data, Unit unit,
                                         tmsize_t rawbufsize, int* status) {
    int st = 1;
    auto fail = [&](int r) {
        st = r;
        if (status) *status = st;
        return std::vector<uint8_t>{};
    };
    TIFFHandle* tif = tif_;
    // The write check runs only until the handle has written once; it and every later hook failure
    // return an empty vector with status 0.
    if (!(tif->tif_flags & TIFF_BEENWRITING) && !TIFFWriteCheck(tif, isTiled(tif), "CodecHandle"))
        return fail(0);
    if (!TIFFWriteBufferSetup(tif, nullptr, rawbufsize)) return fail(0);
    tif->tif_flags |= TIFF_BUFFORWRITE;
    // Each run starts at row 0 of strip or tile 0 at file offset 0, so repeated calls encode into
    // the same place and the offset and count read at the end belong to this run.
    tif->tif_curstrip = 0;
    tif->tif_curtile = 0;
    tif->tif_row = 0;
    tif->tif_curoffset = 0;
    tif->tif_dir.td_stripoffset[0] = 0; // every run places strip 0 anew
    tif->tif_dir.td_stripbytecount[0] = 0;
    // Encoder set-up runs once per handle; TIFF_CODERSETUP keeps a second Encode from repeating
    // it.
    if (!(tif->tif_flags & TIFF_CODERSETUP)) {
        if (!tif->tif_setupencode(tif)) return fail(0);
        tif->tif_flags |= TIFF_CODERSETUP;
    }
    if (!tif->tif_preencode(tif, 0)) return fail(0);

    // The hooks take a writable buffer, so they get a copy and data stays unchanged for the
    // caller's comparison.
    std::vector<uint8_t> work(data);
    if (unit == Unit::Rows) {
        const tmsize_t rs = RowSize();
        for (tmsize_t off = 0; off < tmsize_t(work.size()); off += rs) {
            // The last row may be shorter; for example, 100 bytes with a row size of 30 go as 30,
            // 30, 30 and 10.
            const tmsize_t n = std::min<tmsize_t>(rs, tmsize_t(work.size()) - off);
            int r = tif->tif_encoderow(tif, work.data() + off, n, 0);
            // tif_row advances before the result is checked, so a failing row still counts as
            // started.
            tif->tif_row++;
            if (r <= 0) return fail(r);
        }
    } else {
        auto hook = unit == Unit::Strip ? tif->tif_encodestrip : tif->tif_encodetile;
        int r = hook(tif, work.data(), tmsize_t(work.size()), 0);
        if (r <= 0) return fail(r);
    }
    if (!tif->tif_postencode(tif)) return fail(0);
    // The strip's offset and byte count are read only after both flushes, since only then are the
    // bytes in file.bytes.
    if (!TIFFFlushRawData(tif) || !_TIFFWriteGathered(tif)) return fail(0);

    if (status) *status = st;
    const uint64_t off = tif->tif_dir.td_stripoffset[0];
    const uint64_t n = tif->tif_dir.td_stripbytecount[0];
    // A strip with no bytes gives an empty vector, while status still reports success.
    if (n == 0) return {};
    return std::vector<uint8_t>(file.bytes.begin() + off, file.bytes.begin() + off + n);
}

std::vector<uint8_t> CodecHandle::Decode(const std::vector<uint8_t>& encoded, tmsize_t out_size,
                                         Unit unit, int* status) {
    TIFFHandle* tif = tif_;
    // Zero-filled, so bytes a failing or short decoder never writes come back as 0.
    std::vector<uint8_t> out(size_t(out_size), 0);
    // Decoders read from the raw buffer: lend it the encoded bytes (one spare
    // byte so an empty input still has a valid address) and put the handle's
    // own buffer back afterwards.
    std::vector<uint8_t> raw(encoded);
    raw.push_back(0);
    uint8_t* saved_buf = tif->tif_rawbuf;
    tmsize_t saved_size = tif->tif_rawbufsize;
    // The whole flag word is saved because TIFF_BUFFORWRITE is cleared for decoding and must be
    // restored for a later Encode.
    const uint32_t saved_flags = tif->tif_flags;
    tif->tif_flags &= ~TIFF_BUFFORWRITE;
    tif->tif_rawbuf = raw.data();
    // The size excludes the spare byte, so decoders see exactly the encoded length.
    tif->tif_rawbufsize = tmsize_t(encoded.size());
    tif->tif_rawpos = raw.data();
    tif->tif_rawcount = tmsize_t(encoded.size());
    tif->tif_curstrip = 0;
    tif->tif_curtile = 0;
    tif->tif_row = 0;

    int st = 1;
    // Decoder set-up runs once per handle; a failed set-up leaves decode_setup_ false, so the next
    // Decode tries it again.
    if (!decode_setup_) {
        st = tif->tif_setupdecode(tif);
        decode_setup_ = st > 0;
    }
    if (st > 0) st = tif->tif_predecode(tif, 0);
    if (st > 0) {
        if (unit == Unit::Rows) {
            const tmsize_t rs = RowSize();
            // The loop ends at the first result of 0 or less, which is also the status returned.
            for (tmsize_t off = 0; off < out_size && st > 0; off += rs) {
                const tmsize_t n = std::min<tmsize_t>(rs, out_size - off);
                st = tif->tif_decoderow(tif, out.data() + off, n, 0);
                tif->tif_row++;
            }
        } else {
            auto hook = unit == Unit::Strip ? tif->tif_decodestrip : tif->tif_decodetile;
            st = hook(tif, out.data(), out_size, 0);
        }
    }
    // rawpos goes back to the handle's own buffer with a count of 0, so nothing points into raw
    // once this function returns and raw is freed.
    tif->tif_rawbuf = saved_buf;
    tif->tif_rawbufsize = saved_size;
    tif->tif_rawpos = saved_buf;
    tif->tif_rawcount = 0;
    tif->tif_flags = saved_flags;
    if (status) *status = st;
    return out;
}

std::vector<uint8_t> TestBytes(size_t n, int kind, uint32_t seed) {
    std::vector<uint8_t> v(n);
    // Xorshift state seeded from seed, so the same seed, size and kind always give the same bytes.
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (size_t i = 0; i < n;) {
        // In kind 0, about one position in three starts a run of 1 to 200 copies of one byte, cut
        // short at n; any other kind gives noise only.
        if (kind == 0 && next() % 3 == 0) {
            size_t run = 1 + next() % 200;
            uint8_t b = uint8_t(next());
            for (; run > 0 && i < n; run--) v[i++] = b;
        } else {
            v[i++] = uint8_t(next());
        }
    }
    return v;
}

int DecodeExact(CodecHandle& h, const std::vector<uint8_t>& in, size_t out_size,
                std::vector<uint8_t>* out, bool poke_again) {
    TIFFHandle* tif = h.tif();
    // Exactly in.size() bytes, with one byte only when in is empty so the pointer is still a real
    // allocation.
    std::unique_ptr<uint8_t[]> raw(new uint8_t[in.size() + (in.empty() ? 1 : 0)]);
    std::copy(in.begin(), in.end(), raw.get());
    std::unique_ptr<uint8_t[]> dst(new uint8_t[out_size + (out_size == 0 ? 1 : 0)]);
    tif->tif_rawpos = raw.get();
    tif->tif_rawcount = tmsize_t(in.size());
    tif->tif_row = 0;
    tif->tif_curstrip = 0;
    // Unlike Decode, set-up runs on every call.
    int st = tif->tif_setupdecode(tif);
    if (st) st = tif->tif_predecode(tif, 0);
    // started is true only when set-up and pre-decode both succeeded; the extra row request at the
    // end needs this.
    const bool started = st != 0;
    if (st) st = tif->tif_decodestrip(tif, dst.get(), tmsize_t(out_size), 0);
    if (out) out->assign(dst.get(), dst.get() + out_size);
    if (started && poke_again)
        (void)tif->tif_decoderow(tif, dst.get(), tmsize_t(std::min<size_t>(out_size, 3)), 0);
    // Clears the handle's raw pointer before the block is freed when raw goes out of scope.
    tif->tif_rawpos = nullptr;
    tif->tif_rawcount = 0;
    return st;
}

std::vector<RoundTripCase> LosslessRoundTripCases(uint16_t compression, tmsize_t tiny_rawbuf) {
    using Unit = CodecHandle::Unit;
    auto layout = [compression](uint32_t w, uint32_t l, uint16_t bits, uint16_t spp, int pred = 0,
                                uint16_t fmt = SAMPLEFORMAT_UINT) {
        return MakeImageLayout(compression, w, l, bits, spp, pred, fmt);
    };
    auto tiled = [](ImageLayout s, uint32_t tw, uint32_t tl) {
        s.tile_width = tw;
        s.tile_length = tl;
        return s;
    };
    // Most cases use a 4096-byte raw buffer. Tiled cases encode only tile 0; for example, 16 by 16
    // tiles of 8-bit RGB come to 768 bytes, whatever the image size.
    return {
        {"1-bit rows", layout(37, 9, 1, 1), Unit::Rows, 1 << 12},
        {"4-bit strip", layout(21, 7, 4, 1), Unit::Strip, 1 << 12},
        {"8-bit RGB rows, tiny raw buffer", layout(50, 12, 8, 3), Unit::Rows, tiny_rawbuf},
        {"16-bit strip", layout(33, 5, 16, 1), Unit::Strip, 1 << 12},
        {"32-bit rows", layout(17, 6, 32, 2), Unit::Rows, 1 << 12},
        {"predictor 2, 8-bit RGB rows", layout(40, 10, 8, 3, 2), Unit::Rows, 1 << 12},
        {"predictor 2, 8-bit RGBA strip", layout(40, 10, 8, 4, 2), Unit::Strip, 1 << 12},
        {"predictor 2, 16-bit strip, small raw buffer", layout(64, 8, 16, 1, 2), Unit::Strip, 64},
        {"predictor 2, 32-bit rows", layout(9, 9, 32, 3, 2), Unit::Rows, 1 << 12},
        {"predictor 3, 32-bit float rows", layout(24, 6, 32, 1, 3, SAMPLEFORMAT_IEEEFP), Unit::Rows,
         1 << 12},
        {"predictor 3, 64-bit float strip", layout(12, 6, 64, 2, 3, SAMPLEFORMAT_IEEEFP),
         Unit::Strip, 1 << 12},
        {"8-bit RGB tile", tiled(layout(40, 20, 8, 3), 16, 16), Unit::Tile, 1 << 12},
        {"predictor 2, 16-bit tile", tiled(layout(40, 20, 16, 1, 2), 32, 16), Unit::Tile, 1 << 12},
    };
}

void ExpectLosslessRoundTrips(const std::vector<RoundTripCase>& cases,
                              void (*prepare)(TIFFHandle*)) {
    for (const auto& c : cases) {
        // Kinds 0 and 1 come from TestBytes; kind 2 is one repeated byte.
        for (int kind = 0; kind < 3; kind++) {
            CodecHandle h(c.layout);
            ASSERT_TRUE(h.ok()) << c.what;
            if (prepare != nullptr) prepare(h.tif());
            // For rows and strips, the whole image is one strip; for example, "1-bit rows" at
            // width 37 packs 5 bytes a row, so 9 rows make 45 bytes.
            const tmsize_t size = c.unit == CodecHandle::Unit::Tile
                                      ? TIFFTileSize(h.tif())
                                      : TIFFVStripSize(h.tif(), c.layout.length);
            ASSERT_GT(size, 0) << c.what;
            const std::vector<uint8_t> data = kind == 2 ? std::vector<uint8_t>(size_t(size), 0x5A)
                                                        : TestBytes(size_t(size), kind);
            int st = 0;
            const std::vector<uint8_t> enc = h.Encode(data, c.unit, c.rawbuf, &st);
            // An ASSERT failure returns from this function, so the remaining kinds and cases are
            // skipped.
            ASSERT_EQ(st, 1) << c.what << " kind " << kind;
            EXPECT_EQ(h.Decode(enc, size, c.unit, &st), data) << c.what << " kind " << kind;
            EXPECT_EQ(st, 1) << c.what << " kind " << kind;
            // Decoding leaves nothing behind that changes the next encoding.
            EXPECT_EQ(h.Encode(data, c.unit, c.rawbuf, &st), enc) << c.what << " kind " << kind;
        }
    }
}

std::vector<uint8_t> ZlibCompress(const std::vector<uint8_t>& in, int level) {
    // compressBound gives zlib's worst-case size; compress2 replaces n with the bytes actually
    // written, and the vector is cut to that.
    uLongf n = compressBound(uLong(in.size()));
    std::vector<uint8_t> out(n);
    EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), level), Z_OK);
    out.resize(n);
    return out;
}

} // namespace testsupport
