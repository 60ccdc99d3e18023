// Outside writer for the directory-reading tests, built on Go's
// golang.org/x/image/tiff encoder.
//
// Usage: go run gotiff_write.go <dir>
//
// Writes one file per image kind and option set and prints one tab-separated
// description line per file (the same columns as the other outside writers):
//
//	file page width length samples bits photometric compression planar tiled
//	tilewidth tilelength rowsperstrip chunks bytecounts
//
// Columns the encoder's interface does not state are "-": the test takes
// those from its own independent parse of the file.
package main

import (
	"fmt"
	"image"
	"image/color"
	"os"
	"path/filepath"

	"golang.org/x/image/tiff"
)

type kind struct {
	name        string
	img         image.Image
	samples     int
	bits        int
	photometric int
}

func kinds(w, h int) []kind {
	gray := image.NewGray(image.Rect(0, 0, w, h))
	gray16 := image.NewGray16(image.Rect(0, 0, w, h))
	rgba := image.NewRGBA(image.Rect(0, 0, w, h))
	nrgba := image.NewNRGBA(image.Rect(0, 0, w, h))
	pal := make(color.Palette, 16)
	for i := range pal {
		pal[i] = color.RGBA{uint8(i * 16), uint8(255 - i*16), uint8(i * 7), 255}
	}
	paletted := image.NewPaletted(image.Rect(0, 0, w, h), pal)
	for y := 0; y < h; y++ {
		for x := 0; x < w; x++ {
			v := uint8(x*7 + y*13)
			gray.SetGray(x, y, color.Gray{v})
			gray16.SetGray16(x, y, color.Gray16{uint16(v) * 257})
			rgba.SetRGBA(x, y, color.RGBA{v / 2, v / 3, v / 4, 255})
			nrgba.SetNRGBA(x, y, color.NRGBA{v, v ^ 0x55, v ^ 0xAA, v | 1})
			paletted.SetColorIndex(x, y, v%16)
		}
	}
	return []kind{
		{"gray", gray, 1, 8, 1},
		{"gray16", gray16, 1, 16, 1},
		{"rgba", rgba, 4, 8, 2},
		{"nrgba", nrgba, 4, 8, 2},
		{"paletted", paletted, 1, 8, 3},
	}
}

func main() {
	dir := os.Args[1]
	w, h := 37, 23
	n := 0
	for _, k := range kinds(w, h) {
		for _, opts := range []*tiff.Options{
			{Compression: tiff.Uncompressed},
			{Compression: tiff.Deflate},
			{Compression: tiff.Deflate, Predictor: true},
		} {
			path := filepath.Join(dir, fmt.Sprintf("go%d.tif", n))
			n++
			f, err := os.Create(path)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			if err := tiff.Encode(f, k.img, opts); err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			f.Close()
			fmt.Printf("%s\t0\t%d\t%d\t%d\t%d\t%d\t-\t1\t0\t0\t0\t-\t-\t-\n", path, w, h,
				k.samples, k.bits, k.photometric)
		}
	}
}
