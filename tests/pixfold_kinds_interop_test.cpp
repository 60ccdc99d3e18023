// Outside checks of a batch that mixes the old kinds of BMP with the new ones
// (bit fields, alpha, 16-bit samples, an embedded colour profile): the JDK's
// javax.imageio decodes every page (and the BMPs it can read), tifffile
// decodes every page with its alpha and finds the profile. Each is skipped
// when not installed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "files.h"
#include "jdk_checker.h"
#include "outside_readers.h"
#include "run_program.h"
#include "tessera.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

// One input with the 8-bit RGB a decoder must show and the samples (with
// alpha, at the page's depth) that the page holds.
struct MixedInput {
    std::string name;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb8; // top row first
    // What a decoder that keeps the samples yields, top row first: palette
    // pages through their colour map, 5-bit samples as bytes 0..31, 16-bit
    // samples as host-order words; and that decoding's bits per value.
    std::vector<uint8_t> decoded;
    unsigned decoded_bits = 8;
    unsigned channels = 3;
    std::string jdk_mode = "exact";
};

std::vector<uint8_t> Profile() {
    std::vector<uint8_t> p(520);
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 13 + 1);
    return p;
}

std::vector<MixedInput> MakeMixedBatch(const ScratchDir& dir) {
    std::vector<MixedInput> v;
    auto plain = [&](const std::string& name, uint32_t w, uint32_t h, uint16_t bits,
                     uint32_t compression = 0) {
        const TestBmp b = WriteTestBmp(dir, name, PatternPicture(w, h, bits, w + bits), bits, false,
                                       40, compression);
        MixedInput m;
        m.name = name;
        m.width = w;
        m.height = h;
        m.rgb8 = ExpectedRgb(b.pic, bits, b.palette);
        m.decoded = m.rgb8;
        if (bits == 16) {
            m.decoded.clear();
            for (uint32_t p : b.pic.pixels)
                for (int shift : {10, 5, 0}) m.decoded.push_back(uint8_t(p >> shift & 31));
        }
        m.jdk_mode = bits == 16 ? "tol:8" : "exact";
        v.push_back(m);
    };
    auto fields = [&](const std::string& name, uint32_t w, uint32_t h, uint16_t bits,
                      uint32_t header_size, const uint32_t(&masks)[4], const char* mode,
                      bool profile = false) {
        const std::vector<uint32_t> words = RandomWords(w * h, w * 31 + h);
        BmpLayout l = BitFieldLayout(words, w, h, bits, header_size, masks);
        if (profile) {
            l.color_space = kBmpEmbedded;
            l.profile = Profile();
        }
        WriteBytes(dir.file(name), BuildBmp(l));
        MixedInput m;
        m.name = name;
        m.width = w;
        m.height = h;
        m.rgb8 = BitFieldSamples(words, masks, 8, false);
        m.channels = masks[3] != 0 ? 4 : 3;
        m.decoded_bits = WidestMask(masks) > 8 ? 16 : 8;
        m.decoded = BitFieldSamples(words, masks, m.decoded_bits, m.channels == 4);
        m.jdk_mode = mode;
        v.push_back(m);
    };
    plain("rgb24.bmp", 37, 11, 24);
    plain("pal8.bmp", 20, 9, 8);
    fields("f565.bmp", 33, 10, 16, 40, {0xF800, 0x07E0, 0x001F, 0}, "tol:8");
    fields("argb_icc.bmp", 25, 12, 32, 124, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
           "exact", true);
    fields("f1010102.bmp", 19, 8, 32, 124, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000},
           "tol:1");
    fields("f4444.bmp", 15, 7, 16, 108, {0x0F00, 0x00F0, 0x000F, 0xF000}, "tol:8");
    plain("rle4.bmp", 21, 6, 4, 2);
    plain("x555.bmp", 14, 5, 16);
    plain("rgb32.bmp", 9, 4, 32);
    return v;
}

std::string Convert(const ScratchDir& dir, const std::vector<MixedInput>& inputs,
                    const std::string& scheme) {
    const std::string out = "mixed_" + scheme.substr(0, scheme.find(':')) +
                            (scheme.find(':') != std::string::npos ? "_p" : "") + ".tif";
    std::vector<std::string> args = {"-c", scheme};
    for (const MixedInput& m : inputs) args.push_back(m.name);
    args.push_back(out);
    const ProgramResult r = Pixfold(dir, args);
    EXPECT_EQ(r.status, 0) << scheme << "\n" << r.err;
    const TiffFile tf = ParseTiff(ReadFileBytes(dir.file(out)));
    EXPECT_TRUE(tf.ok()) << tf.error;
    EXPECT_EQ(tf.ifds.size(), inputs.size()) << scheme;
    return out;
}

const char* const kSchemes[] = {"none", "packbits", "lzw:2", "zip:2"};
// tifffile decodes LZW only with a codec package that may be missing.
const char* const kTifffileSchemes[] = {"none", "packbits", "zip", "zip:2"};

} // namespace

TEST(PixfoldKindsInterop, JdkReadsEveryPageOfAMixedBatch) {
    if (!HaveJdk()) GTEST_SKIP() << "no JDK on this machine";
    const std::string classes = JdkCheckerClassDir();
    ASSERT_FALSE(classes.empty());
    ScratchDir dir("mixedjdk");
    const std::vector<MixedInput> inputs = MakeMixedBatch(dir);
    std::ostringstream manifest;
    size_t pages = 0;
    for (const char* scheme : kSchemes) {
        const std::string out = Convert(dir, inputs, scheme);
        for (size_t i = 0; i < inputs.size(); ++i) {
            const MixedInput& m = inputs[i];
            // The JDK's reader undoes differencing of 8-bit samples only.
            if (m.decoded_bits == 16 && std::string(scheme).find(':') != std::string::npos)
                continue;
            const std::string expected = dir.file(m.name + ".rgb");
            std::vector<uint8_t> bytes;
            for (uint32_t v : {m.width, m.height})
                for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(v >> s));
            bytes.insert(bytes.end(), m.rgb8.begin(), m.rgb8.end());
            WriteBytes(expected, bytes);
            manifest << dir.file(out) << '\t' << i << '\t' << dir.file(m.name) << '\t' << expected
                     << '\t' << m.jdk_mode << '\n';
            ++pages;
        }
    }
    std::ofstream(dir.file("manifest.txt")) << manifest.str();
    const ProgramResult r =
        RunProgram("java", {"-cp", classes, "PixfoldCheck", dir.file("manifest.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("SUMMARY pages=" + std::to_string(pages) + " failures=0"),
              std::string::npos)
        << r.out;
    // The JDK's BMP reader took part for the bit-field files too.
    EXPECT_NE(r.out.find("(" + dir.file("f565.bmp") + ") bmp:jdk"), std::string::npos) << r.out;
}

TEST(PixfoldKindsInterop, TifffileReadsSamplesAlphaAndProfile) {
    const std::string python = TifffilePython();
    if (python.empty()) GTEST_SKIP() << "no tifffile for python3";
    ScratchDir dir("mixedtifffile");
    const std::vector<MixedInput> inputs = MakeMixedBatch(dir);
    // For every page: the shape, the sample type, the extra samples, and the
    // decoded samples and the profile written out for the test to compare.
    const std::string script =
        "import sys, tifffile, numpy\n"
        "t = tifffile.TiffFile(sys.argv[1])\n"
        "for i, p in enumerate(t.pages):\n"
        "    if p.bitspersample in (4, 5):\n"
        "        print(i, 'sub-byte'); continue\n"
        "    a = p.asarray()\n"
        "    if p.photometric == tifffile.PHOTOMETRIC.PALETTE:\n"
        "        a = (p.colormap[:, a].transpose(1, 2, 0) // 257).astype('uint8')\n"
        "    a.astype(a.dtype.newbyteorder('=')).tofile('%s.page%d' % (sys.argv[1], i))\n"
        "    icc = p.tags.get('InterColorProfile')\n"
        "    if icc is not None:\n"
        "        open('%s.icc%d' % (sys.argv[1], i), 'wb').write(bytes(icc.value))\n"
        "    print(i, a.shape[-1] if a.ndim == 3 else 1, a.dtype.itemsize * 8,\n"
        "          [int(x) for x in p.extrasamples], icc is not None)\n";
    WriteBytes(dir.file("read.py"), std::vector<uint8_t>(script.begin(), script.end()));
    for (const char* scheme : kTifffileSchemes) {
        SCOPED_TRACE(scheme);
        const std::string out = Convert(dir, inputs, scheme);
        const ProgramResult r = RunProgram(python, {"read.py", out}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        std::ostringstream want;
        for (size_t i = 0; i < inputs.size(); ++i) {
            const MixedInput& m = inputs[i];
            // Samples of 4 and 5 bits need a codec package tifffile may lack.
            if (m.name == "rle4.bmp" || m.name == "x555.bmp") {
                want << i << " sub-byte\n";
                continue;
            }
            want << i << ' ' << m.channels << ' ' << m.decoded_bits << ' '
                 << (m.channels == 4 ? "[2]" : "[]") << ' '
                 << (m.name == "argb_icc.bmp" ? "True" : "False") << '\n';
            const std::vector<uint8_t> got =
                ReadFileBytes(dir.file(out + ".page" + std::to_string(i)));
            EXPECT_EQ(got, m.decoded) << m.name;
        }
        EXPECT_EQ(r.out, want.str());
        EXPECT_EQ(ReadFileBytes(dir.file(out + ".icc3")), Profile());
    }
}
