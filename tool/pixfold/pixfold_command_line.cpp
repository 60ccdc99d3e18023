#include "pixfold_command_line.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

#include "tessera.h"

namespace {

const char* const kUsageLines[] = {
    "pixfold --- convert Windows BMP files to TIFF",
    "usage: pixfold [options] input.bmp [input2.bmp ...] output.tif",
    "where options are:",
    " -r #\t\tmake each strip have no more than # rows",
    "",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
    " -c zstd[:opts]\tcompress output with zstandard encoding",
    " -c jpeg[:opts]compress output with JPEG encoding",
    " -c g3[:1d]\tcompress output with CCITT Group 3 fax encoding (1d: one-dimensional)",
    " -c g4\t\tcompress output with CCITT Group 4 fax encoding",
    " -c packbits\tcompress output with packbits encoding",
    " -c none\tuse no compression algorithm on output",
    "",
    "JPEG options:",
    " #\t\tset compression quality level (0-100, default 75)",
    " r\t\toutput color image as RGB rather than YCbCr",
    "For example, -c jpeg:r:50 to get JPEG-encoded RGB data with 50% comp. quality",
    "",
    "LZW, deflate and zstandard options:",
    " #\t\tset predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    " -o out.tif\twrite output to out.tif",
    " -q\t\tprint no warnings and no progress line (errors still print)",
    " -h\t\tthis help message",
};

// The number at the start of `s` as atoi reads it (blanks, a sign, digits),
// but held at the ends of the range instead of overflowing.
long long LeadingNumber(const char* s) {
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*s)); ++s)
        v = v > (LLONG_MAX - 9) / 10 ? LLONG_MAX : v * 10 + (*s - '0');
    return negative ? -v : v;
}

} // namespace

void PixfoldPrintUsage() {
    std::fprintf(stderr, "%s\n\n", TIFFGetVersionText());
    for (const char* line : kUsageLines) std::fprintf(stderr, "%s\n", line);
}

bool PixfoldApplyCompression(const char* arg, PixfoldSettings* s) {
    if (std::strcmp(arg, "none") == 0) {
        s->compression = COMPRESSION_NONE;
    } else if (std::strcmp(arg, "packbits") == 0) {
        s->compression = COMPRESSION_PACKBITS;
    } else if (std::strncmp(arg, "jpeg", 4) == 0) {
        s->compression = COMPRESSION_JPEG;
        for (const char* cp = std::strchr(arg, ':'); cp != nullptr; cp = std::strchr(cp + 1, ':')) {
            if (std::isdigit(static_cast<unsigned char>(cp[1])))
                s->jpeg_quality =
                    static_cast<int>(std::min<long long>(LeadingNumber(cp + 1), INT_MAX));
            else if (cp[1] == 'r')
                s->jpeg_color_mode = JPEGCOLORMODE_RAW;
            else
                return false;
        }
    } else if (std::strcmp(arg, "g3") == 0 || std::strcmp(arg, "g3:1d") == 0) {
        s->compression = COMPRESSION_CCITTFAX3;
        // One-dimensional rows go without fill bits, the form the most
        // readers take; the 2-D form aligns its EOLs, as fax archives do.
        s->t4_options = arg[2] == ':' ? 0 : GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS;
    } else if (std::strcmp(arg, "g4") == 0) {
        s->compression = COMPRESSION_CCITTFAX4;
    } else if (std::strncmp(arg, "lzw", 3) == 0 || std::strncmp(arg, "zip", 3) == 0 ||
               std::strncmp(arg, "zstd", 4) == 0) {
        s->compression = arg[0] == 'l'   ? COMPRESSION_LZW
                         : arg[1] == 'i' ? COMPRESSION_DEFLATE
                                         : COMPRESSION_ZSTD;
        if (const char* cp = std::strchr(arg, ':')) {
            // The Predictor tag holds 16 bits; a larger value is not wrapped.
            const long long predictor = LeadingNumber(cp + 1);
            if (predictor < 0 || predictor > UINT16_MAX) return false;
            s->predictor = static_cast<uint16_t>(predictor);
        }
    } else {
        return false;
    }
    return true;
}

bool PixfoldScanOptions(int argc, char** argv, PixfoldSettings* s, int* first_operand) {
    // "+": stop at the first operand, never reorder the arguments. optind 0
    // restarts the scanner, so the driver can run more than once in a process.
    optind = 0;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "+c:r:o:qh")) != -1) {
        switch (c) {
        case 'c':
            if (!PixfoldApplyCompression(optarg, s)) return false;
            break;
        case 'r': s->rows_per_strip = std::atoi(optarg); break;
        case 'o': s->output_name = optarg; break;
        case 'q': s->quiet = true; break;
        case 'h': return false;
        default: break; // the scanner has reported it; the option is ignored
        }
    }
    *first_operand = optind;
    return true;
}
