// Writes TIFF files with golang.org/x/image/tiff for the reading tests, each
// beside a dump of its samples (host byte order, rows of interleaved
// samples). Prints one line per file written: NAME.
//
// usage: go run go_writer.go OUTDIR
package main

import (
	"encoding/binary"
	"fmt"
	"image"
	"image/color"
	"os"

	"golang.org/x/image/tiff"
)

func pattern(x, y, k int) int { return (x*7 + y*13 + k*29 + (x*y)%11) }

func write(dir, name string, m image.Image, opt *tiff.Options, samples []byte) {
	f, err := os.Create(dir + "/" + name + ".tif")
	if err != nil {
		panic(err)
	}
	if err := tiff.Encode(f, m, opt); err != nil {
		panic(err)
	}
	f.Close()
	if err := os.WriteFile(dir+"/"+name+".raw", samples, 0o644); err != nil {
		panic(err)
	}
	fmt.Println(name)
}

// Big-endian 16-bit samples as the host (little-endian) holds them.
func le16(be []byte) []byte {
	out := make([]byte, len(be))
	for i := 0; i+1 < len(be); i += 2 {
		binary.LittleEndian.PutUint16(out[i:], binary.BigEndian.Uint16(be[i:]))
	}
	return out
}

func main() {
	dir := os.Args[1]
	const w, h = 37, 29
	gray := image.NewGray(image.Rect(0, 0, w, h))
	gray16 := image.NewGray16(image.Rect(0, 0, w, h))
	rgba := image.NewRGBA(image.Rect(0, 0, w, h))
	nrgba := image.NewNRGBA(image.Rect(0, 0, w, h))
	rgba64 := image.NewRGBA64(image.Rect(0, 0, w, h))
	for y := 0; y < h; y++ {
		for x := 0; x < w; x++ {
			gray.SetGray(x, y, color.Gray{uint8(pattern(x, y, 0))})
			gray16.SetGray16(x, y, color.Gray16{uint16(pattern(x, y, 0) * 211)})
			a := uint8(255 - (x+y)%3)
			// Premultiplied: no colour sample above alpha.
			m := int(a) + 1
			c := color.RGBA{uint8(pattern(x, y, 1) % m), uint8(pattern(x, y, 2) % m),
				uint8(pattern(x, y, 3) % m), a}
			rgba.SetRGBA(x, y, c)
			nrgba.SetNRGBA(x, y, color.NRGBA{uint8(pattern(x, y, 1)), uint8(pattern(x, y, 2)),
				uint8(pattern(x, y, 3)), 200})
			rgba64.SetRGBA64(x, y, color.RGBA64{uint16(pattern(x, y, 1) * 97),
				uint16(pattern(x, y, 2) * 97), uint16(pattern(x, y, 3) * 97), 0xFFFF})
		}
	}
	for _, c := range []struct {
		suffix string
		opt    *tiff.Options
	}{
		{"none", &tiff.Options{Compression: tiff.Uncompressed}},
		{"deflate", &tiff.Options{Compression: tiff.Deflate}},
		{"deflate_pred", &tiff.Options{Compression: tiff.Deflate, Predictor: true}},
	} {
		write(dir, "gray_"+c.suffix, gray, c.opt, gray.Pix)
		write(dir, "gray16_"+c.suffix, gray16, c.opt, le16(gray16.Pix))
		write(dir, "rgba_"+c.suffix, rgba, c.opt, rgba.Pix)
		write(dir, "nrgba_"+c.suffix, nrgba, c.opt, nrgba.Pix)
		write(dir, "rgba64_"+c.suffix, rgba64, c.opt, le16(rgba64.Pix))
	}
}
