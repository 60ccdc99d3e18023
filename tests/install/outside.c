/* A program outside the project that links the installed library: it must
 * build with nothing but the installed header and pkg-config's flags. */
#include <stdio.h>
#include <string.h>
#include <tessera.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (strncmp(TIFFGetVersionText(), "TESSERA, Version 4.0.1", 22) != 0) return 3;
    TIFFHandle* tif = TIFFOpen(argv[1], "w");
    if (!tif) return 4;
    unsigned char row[4] = {0, 64, 128, 255};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
    if (TIFFWriteScanline(tif, row, 0, 0) < 0 || TIFFWriteScanline(tif, row, 1, 0) < 0) return 5;
    if (!TIFFWriteDirectory(tif)) return 6;
    TIFFCloseFile(tif);
    FILE* f = fopen(argv[1], "rb");
    unsigned char head[4] = {0};
    if (!f || fread(head, 1, 4, f) != 4) return 7;
    fclose(f);
    return (head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ? 0 : 8;
}
