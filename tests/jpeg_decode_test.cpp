// JPEG decoding edge cases: datastreams smaller than their strip, strips
// that end early, the subsampling correction after a directory is read,
// and a handle that writes and then reads.
#include <gtest/gtest.h>

#include <cstring>

#include "jpeg_reference.h"
#include "mem_writer.h"
#include "report_capture.h"
#include "staged_reader.h"
#include "tif_internal.h"

using namespace testsupport;

namespace {

// A gray JPEG page of one strip holding `data` as stored.
std::vector<uint8_t> GrayPage(uint32_t w, uint32_t h, const std::vector<uint8_t>& data) {
    // The strip is written raw, so the datastream is stored byte for byte even when its own
    // dimensions disagree with the tags; RowsPerStrip equal to h puts the whole page in strip 0.
    MemWriter wr;
    EXPECT_EQ(TIFFSetField(wr.tif, TIFFTAG_IMAGEWIDTH, w), 1);
    EXPECT_EQ(TIFFSetField(wr.tif, TIFFTAG_IMAGELENGTH, h), 1);
    EXPECT_EQ(TIFFSetField(wr.tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    EXPECT_EQ(TIFFSetField(wr.tif, TIFFTAG_SAMPLESPERPIXEL, 1), 1);
    EXPECT_EQ(TIFFSetField(wr.tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK), 1);
    EXPECT_EQ(TIFFSetField(wr.tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG), 1);
    EXPECT_EQ(TIFFSetField(wr.tif, TIFFTAG_ROWSPERSTRIP, h), 1);
    EXPECT_EQ(
        TIFFWriteRawStrip(wr.tif, 0, const_cast<uint8_t*>(data.data()), tmsize_t(data.size())),
        tmsize_t(data.size()));
    EXPECT_EQ(TIFFWriteDirectory(wr.tif), 1);
    wr.Close();
    return wr.file.bytes;
}

// Reads rows 0 to n-1 in order and appends each one to the output; the row buffer is sized by
// TIFFScanlineSize when the call is made, e.g. 16 bytes for a 16-wide 8-bit gray page. failed_at
// stays -1 unless a read does not return 1, and then the loop stops, so the output holds only the
// rows before that one.
std::vector<uint8_t> Rows(TIFFHandle* tif, uint32_t n, int* failed_at) {
    std::vector<uint8_t> out, row(size_t(TIFFScanlineSize(tif)));
    *failed_at = -1;
    for (uint32_t r = 0; r < n; r++) {
        if (TIFFReadScanline(tif, row.data(), r, 0) != 1) {
            *failed_at = int(r);
            break;
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

} // namespace

TEST(JpegDecode, SmallerDatastreamWarnsAndReadsZerosBelowIt) {
    const std::vector<uint8_t> data = LibjpegEncode(16, 8, 1);
    const JpegImage ref = LibjpegDecode({}, data, false);
    ASSERT_EQ(ref.error, "");
    std::vector<uint8_t> want = ref.pixels;
    // The datastream covers 16x8 = 128 bytes; the remaining 128 bytes of the 16x16 page are
    // expected to read as zeros.
    want.resize(16 * 16, 0);
    const std::vector<uint8_t> file = GrayPage(16, 16, data);
    // Both read paths are checked, each with its own capture and reader, so the single warning is
    // counted per path.
    for (bool by_rows : {true, false}) {
        ReportCapture cap;
        StagedReader r(file);
        ASSERT_TRUE(r.ok());
        std::vector<uint8_t> got;
        if (by_rows) {
            int failed_at;
            got = Rows(r.tif(), 16, &failed_at);
            EXPECT_EQ(failed_at, -1);
        } else {
            // The 0xEE prefill shows that the zeros below the datastream are written by the
            // decoder, not left over in the buffer.
            got.assign(16 * 16, 0xEE);
            // A size of -1 asks for the whole strip, and 16 * 16 = 256 bytes come back.
            EXPECT_EQ(TIFFReadEncodedStrip(r.tif(), 0, got.data(), -1), 256);
        }
        EXPECT_EQ(got, want);
        ASSERT_EQ(cap.Warnings().size(), 1u);
        EXPECT_EQ(cap.Warnings()[0],
                  "JPEGPreDecode: Improper JPEG strip/tile size, expected 16x16, got 16x8");
        EXPECT_TRUE(cap.Errors().empty());
    }
}

TEST(JpegDecode, StripEndingEarlyGoesOnLikeLibjpeg) {
    const std::vector<uint8_t> full = LibjpegEncode(64, 64, 1);
    // Cut in the middle of the entropy-coded data.
    const std::vector<uint8_t> cut(full.begin(), full.begin() + long(full.size() * 2 / 3));
    // The reference decoder accepts the cut data without error, so the page is expected to match
    // its output row for row, with only a warning.
    const JpegImage ref = LibjpegDecode({}, cut, false);
    ASSERT_EQ(ref.error, "");
    ReportCapture cap;
    StagedReader r(GrayPage(64, 64, cut));
    ASSERT_TRUE(r.ok());
    int failed_at;
    EXPECT_EQ(Rows(r.tif(), 64, &failed_at), ref.pixels);
    EXPECT_EQ(failed_at, -1);
    ASSERT_EQ(cap.Warnings().size(), 1u);
    EXPECT_EQ(cap.Warnings()[0], "JPEGLib: Premature end of JPEG file");
    // The rows are right up to where the data ran out.
    const JpegImage whole = LibjpegDecode({}, full, false);
    // Only the first 8 rows (64 * 8 = 512 bytes) are compared with the decode of the whole
    // datastream.
    EXPECT_EQ(0, memcmp(ref.pixels.data(), whole.pixels.data(), 64 * 8));
}

TEST(JpegDecode, SubsamplingIsCorrectedFromTheFirstStrip) {
    struct Case {
        int data_h, data_v;  // sampling inside the datastream
        int tag_h, tag_v;    // YCbCrSubsampling in the directory
        int want_h, want_v;  // after the fix-up
        const char* warning; // "" for none
    };
    // Each case pairs the sampling inside the datastream with the tag; where the two differ,
    // opening the file replaces the tag with the datastream's values and warns once. The [2,2]
    // case matches, so nothing changes.
    const Case cases[] = {
        {2, 1, 2, 2, 2, 1,
         "JPEGFixupTagsSubsamplingSec: Auto-corrected former TIFF subsampling values [2,2] to "
         "match subsampling values inside JPEG compressed data [2,1]"},
        {1, 1, 2, 2, 1, 1, "Auto-corrected former TIFF subsampling values [2,2]"},
        {2, 2, 2, 2, 2, 2, ""},
        {4, 2, 2, 2, 4, 2, "inside JPEG compressed data [4,2]"},
    };
    for (const Case& c : cases) {
        // Labels each failure with the datastream's sampling.
        SCOPED_TRACE(std::to_string(c.data_h) + "," + std::to_string(c.data_v));
        MemWriter wr;
        TIFFSetField(wr.tif, TIFFTAG_IMAGEWIDTH, 32u);
        TIFFSetField(wr.tif, TIFFTAG_IMAGELENGTH, 16u);
        TIFFSetField(wr.tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(wr.tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(wr.tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(wr.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(wr.tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        // The tag is stored as given, even when it disagrees with the datastream written below.
        TIFFSetField(wr.tif, TIFFTAG_YCBCRSUBSAMPLING, c.tag_h, c.tag_v);
        TIFFSetField(wr.tif, TIFFTAG_ROWSPERSTRIP, 16u);
        std::vector<uint8_t> data = LibjpegEncode(32, 16, 3, c.data_h, c.data_v);
        ASSERT_EQ(TIFFWriteRawStrip(wr.tif, 0, data.data(), tmsize_t(data.size())),
                  tmsize_t(data.size()));
        ASSERT_EQ(TIFFWriteDirectory(wr.tif), 1);
        wr.Close();
        ReportCapture cap;
        StagedReader r(wr.file.bytes);
        ASSERT_TRUE(r.ok());
        // The correction is already in the directory once the reader is open, before any strip is
        // decoded.
        EXPECT_EQ(r.tif()->tif_dir.td_ycbcrsubsampling[0], c.want_h);
        EXPECT_EQ(r.tif()->tif_dir.td_ycbcrsubsampling[1], c.want_v);
        // An empty warning means none is expected; otherwise only one is expected, and it must
        // contain the given text.
        if (*c.warning) {
            ASSERT_EQ(cap.Warnings().size(), 1u);
            EXPECT_NE(cap.Warnings()[0].find(c.warning), std::string::npos) << cap.Warnings()[0];
        } else {
            EXPECT_TRUE(cap.Warnings().empty());
        }
        // Read as RGB, the page decodes without further complaint.
        ASSERT_EQ(TIFFSetField(r.tif(), TIFF_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
        int failed_at;
        const std::vector<uint8_t> rows = Rows(r.tif(), 16, &failed_at);
        EXPECT_EQ(failed_at, -1);
        const JpegImage ref = LibjpegDecode({}, data, true);
        // The rows must equal the reference decode of the same datastream, whichever sampling the
        // tag first claimed.
        EXPECT_EQ(rows, ref.pixels);
        EXPECT_EQ(cap.Errors().size(), 0u);
    }
}
