/*
 * Decodes JPEG streams with libjpeg, either as plain pixels or as clumps of luma and chroma
 * samples, encodes a generated test image, and measures PSNR. Decode routes libjpeg's errors
 * through setjmp and longjmp, so a bad stream becomes an error message instead of an exit.
 */
#include "jpeg_reference.h"

#include <setjmp.h>

#include <cmath>
#include <cstdio>

#include <jpeglib.h>

namespace testsupport {

namespace {

// pub must stay the first member, because OnError casts cinfo->err back to ErrorMgr.
struct ErrorMgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<ErrorMgr*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    // Jumps back to the setjmp in Decode, which returns the image with the formatted message.
    longjmp(e->jump, 1);
}

// Warnings are dropped so they do not reach the test output.
void Quiet(j_common_ptr) {}

// Both decoders share everything up to the output.
JpegImage Decode(const std::vector<uint8_t>& tables, const std::vector<uint8_t>& strip, bool rgb,
                 bool clumps) {
    JpegImage img;
    jpeg_decompress_struct d;
    ErrorMgr err;
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    err.pub.output_message = Quiet;
    // Per-component buffers for raw-data decoding; the row pointers in rows point into them.
    std::vector<JSAMPLE> planes[3];
    if (setjmp(err.jump)) {
        img.error = err.message;
        jpeg_destroy_decompress(&d);
        return img;
    }
    jpeg_create_decompress(&d);
    // The tables-only stream is read with require_image FALSE first, so a strip that leaves out
    // its tables uses these.
    if (!tables.empty()) {
        jpeg_mem_src(&d, tables.data(), static_cast<unsigned long>(tables.size()));
        jpeg_read_header(&d, FALSE);
    }
    jpeg_mem_src(&d, strip.data(), static_cast<unsigned long>(strip.size()));
    jpeg_read_header(&d, TRUE);
    // With rgb the data is treated as YCbCr and converted to RGB; otherwise the color space is
    // unknown and samples pass through unconverted.
    if (rgb) {
        d.jpeg_color_space = JCS_YCbCr;
        d.out_color_space = JCS_RGB;
    } else {
        d.jpeg_color_space = JCS_UNKNOWN;
        d.out_color_space = JCS_UNKNOWN;
    }
    d.raw_data_out = clumps ? TRUE : FALSE;
    if (clumps) d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    img.width = d.output_width;
    img.height = d.output_height;
    img.components = d.output_components;
    if (!clumps) {
        img.pixels.resize(size_t(img.width) * img.height * img.components);
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = &img.pixels[size_t(d.output_scanline) * img.width * img.components];
            jpeg_read_scanlines(&d, &row, 1);
        }
    } else {
        const int h = d.comp_info[0].h_samp_factor, v = d.comp_info[0].v_samp_factor;
        const uint32_t cw = d.comp_info[1].downsampled_width;
        // Each clump covers v luma rows; for example, a height of 15 with v of 2 gives 8 clump
        // lines.
        const uint32_t clumplines = (d.output_height + v - 1) / v;
        // A clump is h times v luma samples followed by one Cb and one Cr; for example, h and v of
        // 2 give 6 bytes.
        const int per_clump = h * v + 2;
        img.pixels.assign(size_t(cw) * per_clump * clumplines, 0);
        // Whole frame, one iMCU row at a time.
        std::vector<std::vector<JSAMPROW>> rows(3);
        for (int ci = 0; ci < 3; ci++) {
            const jpeg_component_info& c = d.comp_info[ci];
            // One iMCU row per component: v_samp_factor times 8 rows, each width_in_blocks times 8
            // samples wide.
            const size_t stride = size_t(c.width_in_blocks) * DCTSIZE;
            planes[ci].assign(stride * c.v_samp_factor * DCTSIZE, 0);
            for (int r = 0; r < c.v_samp_factor * DCTSIZE; r++)
                rows[ci].push_back(&planes[ci][r * stride]);
        }
        JSAMPARRAY arrays[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
        uint32_t clumpline = 0;
        while (d.output_scanline < d.output_height) {
            jpeg_read_raw_data(&d, arrays, d.max_v_samp_factor * DCTSIZE);
            // Chroma row k pairs with luma rows k*v to k*v+v-1, and the clumplines bound drops the
            // padding rows of the last iMCU row.
            for (int k = 0; k < DCTSIZE && clumpline < clumplines; k++, clumpline++) {
                uint8_t* out = &img.pixels[size_t(clumpline) * cw * per_clump];
                for (uint32_t x = 0; x < cw; x++) {
                    uint8_t* clump = out + size_t(x) * per_clump;
                    for (int yy = 0; yy < v; yy++)
                        for (int xx = 0; xx < h; xx++)
                            clump[yy * h + xx] = rows[0][k * v + yy][x * h + xx];
                    clump[h * v] = rows[1][k][x];
                    clump[h * v + 1] = rows[2][k][x];
                }
            }
        }
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return img;
}

} // namespace

JpegImage LibjpegDecode(const std::vector<uint8_t>& tables, const std::vector<uint8_t>& strip,
                        bool rgb) {
    return Decode(tables, strip, rgb, false);
}

JpegImage LibjpegDecodeClumps(const std::vector<uint8_t>& tables,
                              const std::vector<uint8_t>& strip) {
    return Decode(tables, strip, false, true);
}

std::vector<uint8_t> LibjpegEncode(uint32_t width, uint32_t height, int components, int h, int v,
                                   bool progressive) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = components;
    // With 3 components the input is taken as YCbCr directly, so no color conversion happens;
    // afterwards only the luma sampling factors are set by hand.
    c.in_color_space = components == 3 ? JCS_YCbCr : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, components == 3 ? JCS_YCbCr : JCS_GRAYSCALE);
    c.write_JFIF_header = FALSE;
    c.comp_info[0].h_samp_factor = h;
    c.comp_info[0].v_samp_factor = v;
    jpeg_set_quality(&c, 90, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(width) * components);
    while (c.next_scanline < height) {
        for (size_t i = 0; i < row.size(); i++)
            row[i] = uint8_t((i * 3 + c.next_scanline * 5) ^ (i / 7));
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    // jpeg_mem_dest allocated the buffer with malloc, so it is released with free once copied.
    free(out);
    jpeg_destroy_compress(&c);
    return bytes;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Returns 0 for inputs of different sizes or empty inputs, and 99 for identical inputs; for
    // example, an error of 1 in every byte gives 10 log10(65025), about 48.1.
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

} // namespace testsupport
