// Files written during the test run by independent TIFF writers (the JDK's
// javax.imageio, Python's tifffile, Go's x/image/tiff) read back through
// the library to exactly the samples each writer was given; each writer
// dumps those samples beside its file.  Skipped where a writer is missing.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "files.h"
#include "jdk_checker.h"
#include "jpeg_reference.h"
#include "outside_readers.h"
#include "report_capture.h"
#include "run_program.h"
#include "tiff_inspect.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

const std::string kDir = std::string(TESSERA_TEST_SOURCE_DIR) + "/independent";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

struct Decoded {
    std::vector<uint8_t> samples; // rows of interleaved samples, or plane after plane
    std::string error;            // the first error reported, or what went wrong
    uint16_t photometric = 0;
};

// Every sample of the first page through TIFFReadScanline (strips) or
// TIFFReadTile (tiles); YCbCr JPEG data is read as RGB.
Decoded DecodeFile(const std::string& path) {
    Decoded d;
    ReportCapture cap;
    TIFFHandle* tif = TIFFOpen(path.c_str(), "r");
    auto fail = [&](const std::string& what) {
        d.error = cap.Errors().empty() ? what : cap.Errors().front();
        if (tif != nullptr) TIFFCloseFile(tif);
        return d;
    };
    if (tif == nullptr) return fail("open failed");
    const TIFFDirState* td = &tif->tif_dir;
    d.photometric = td->td_photometric;
    if (td->td_compression == COMPRESSION_JPEG && td->td_photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const bool sep = td->td_planarconfig == PLANARCONFIG_SEPARATE;
    const uint16_t planes = sep ? td->td_samplesperpixel : 1;
    const size_t rowbytes = size_t(TIFFScanlineSize(tif));
    const size_t planebytes = rowbytes * td->td_imagelength;
    d.samples.assign(planebytes * planes, 0);
    if (TIFFIsTiled(tif)) {
        const size_t px = rowbytes / td->td_imagewidth;
        std::vector<uint8_t> tile(size_t(TIFFTileSize(tif)));
        for (uint16_t p = 0; p < planes; p++)
            for (uint32_t y = 0; y < td->td_imagelength; y += td->td_tilelength)
                for (uint32_t x = 0; x < td->td_imagewidth; x += td->td_tilewidth) {
                    if (TIFFReadTile(tif, tile.data(), x, y, 0, p) < 0) return fail("tile");
                    for (uint32_t r = 0; r < td->td_tilelength && y + r < td->td_imagelength; r++) {
                        const uint32_t cols = std::min(td->td_tilewidth, td->td_imagewidth - x);
                        memcpy(&d.samples[p * planebytes + (y + r) * rowbytes + x * px],
                               &tile[size_t(r) * td->td_tilewidth * px], cols * px);
                    }
                }
    } else {
        for (uint16_t p = 0; p < planes; p++)
            for (uint32_t r = 0; r < td->td_imagelength; r++)
                if (TIFFReadScanline(tif, &d.samples[p * planebytes + r * rowbytes], r, p) != 1)
                    return fail("row " + std::to_string(r));
    }
    if (!cap.Errors().empty()) return fail("");
    TIFFCloseFile(tif);
    return d;
}

void CheckLossless(const ScratchDir& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Decoded d = DecodeFile(dir.file(name + ".tif"));
        ASSERT_EQ(d.error, "");
        const std::vector<uint8_t> want = ReadFileBytes(dir.file(name + ".raw"));
        ASSERT_EQ(d.samples.size(), want.size());
        EXPECT_TRUE(d.samples == want);
    }
}

} // namespace

TEST(ReadIndependent, JdkFilesReadBackToTheJdksSamples) {
    if (!HaveJdk()) GTEST_SKIP() << "no JDK on this machine";
    ScratchDir dir("jdk-written");
    const ProgramResult c = CompileJava(kDir + "/JdkTiffWriter.java", dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    const ProgramResult r = RunProgram("java", {"-cp", dir.path(), "JdkTiffWriter", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = Lines(r.out);
    ASSERT_EQ(names.size(), 25u) << r.out;
    std::vector<std::string> lossless;
    for (const std::string& n : names)
        if (n.find("jpeg") == std::string::npos) lossless.push_back(n);
    ASSERT_EQ(lossless.size(), 21u);
    CheckLossless(dir, lossless);

    // JPEG: what the JDK itself decodes from its file, and the samples it
    // was given, both within a JPEG's loss.
    for (const std::string& name : names) {
        if (name.find("jpeg") == std::string::npos) continue;
        SCOPED_TRACE(name);
        const Decoded d = DecodeFile(dir.file(name + ".tif"));
        ASSERT_EQ(d.error, "");
        const std::vector<uint8_t> raw = ReadFileBytes(dir.file(name + ".raw"));
        const std::vector<uint8_t> jdk = ReadFileBytes(dir.file(name + ".jdk"));
        ASSERT_EQ(d.samples.size(), raw.size());
        EXPECT_GE(Psnr(d.samples, raw), 30.0);
        EXPECT_GE(Psnr(d.samples, jdk), 35.0);
    }
}

TEST(ReadIndependent, TifffileFilesReadBackToTheArraysWritten) {
    const std::string python = TifffilePython();
    if (python.empty()) GTEST_SKIP() << "no tifffile on this machine";
    ScratchDir dir("tifffile-written");
    const ProgramResult r = RunProgram(python, {kDir + "/tifffile_writer.py", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = Lines(r.out);
    // Without its optional codec package tifffile cannot write the
    // floating-point predictor; everything else it must.
    EXPECT_GE(names.size(), 14u) << r.err;
    CheckLossless(dir, names);
}

TEST(ReadIndependent, GoFilesReadBackToTheImagesEncoded) {
    if (!HaveGoTiff()) GTEST_SKIP() << "no Go x/image/tiff on this machine";
    ScratchDir dir("go-written");
    const ProgramResult r = RunGo({"run", kDir + "/go_writer.go", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = Lines(r.out);
    ASSERT_EQ(names.size(), 15u) << r.out;
    CheckLossless(dir, names);
}
