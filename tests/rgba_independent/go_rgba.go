// Go's side of the RGBA page tests (tests/rgba_independent_test.cpp), built
// on golang.org/x/image/tiff.
//
// usage: go_rgba write OUTDIR
//
//	Writes one TIFF file per kind of image the encoder takes and per
//	compression it offers (none, Deflate, Deflate with horizontal
//	differencing); prints one line per file: NAME (the file is
//	OUTDIR/NAME.tif).
//
// usage: go_rgba read FILE...
//
//	Decodes each file and writes FILE.go.rgba: a 4-byte big-endian width
//	and height, then 8-bit R, G, B, A per pixel, top row first, alpha not
//	premultiplied. Prints one line per file: "OK FILE" or "ERROR FILE: the
//	decoder's error".
//
// Each pixel of the decoded image goes through color.NRGBA64Model (images
// the decoder delivers as non-premultiplied already are taken as they are,
// without the model's detour through premultiplied colour), and each 16-bit
// channel to 8 bits rounded to the nearest, as the library documents.
package main

import (
	"encoding/binary"
	"fmt"
	"image"
	"image/color"
	"os"

	"golang.org/x/image/tiff"
)

const width, height = 37, 29

// A sample in 0..max from the position and the channel, reaching 0 and max.
func sample(x, y, k, max int) int {
	if x == 0 && y == k {
		return 0
	}
	if x == 1 && y == k {
		return max
	}
	v := x*977 + y*1231 + k*4099 + (x*y*37)%613
	return (v*(max/255+1)*7 + (x*31+y*17)%97) % (max + 1)
}

// Alpha: opaque and transparent pixels, and every level between.
func alpha(x, y, max int) int {
	if y == height-1 {
		return max
	}
	if y == height-2 && x < 10 {
		return 0
	}
	return sample(x, y, 7, max)
}

func images() map[string]image.Image {
	r := image.Rect(0, 0, width, height)
	gray := image.NewGray(r)
	gray16 := image.NewGray16(r)
	rgba := image.NewRGBA(r)
	nrgba := image.NewNRGBA(r)
	rgba64 := image.NewRGBA64(r)
	nrgba64 := image.NewNRGBA64(r)
	opaque := image.NewRGBA(r)
	pal := make(color.Palette, 256)
	for i := range pal {
		pal[i] = color.RGBA{uint8(i), uint8(i * 97), uint8(255 - i*53), 255}
	}
	paletted := image.NewPaletted(r, pal)
	for y := 0; y < height; y++ {
		for x := 0; x < width; x++ {
			s := func(k, max int) int { return sample(x, y, k, max) }
			gray.SetGray(x, y, color.Gray{uint8(s(0, 255))})
			gray16.SetGray16(x, y, color.Gray16{uint16(s(0, 65535))})
			paletted.SetColorIndex(x, y, uint8(s(0, 255)))
			opaque.SetRGBA(x, y, color.RGBA{uint8(s(0, 255)), uint8(s(1, 255)), uint8(s(2, 255)), 255})
			a := alpha(x, y, 255)
			// Premultiplied: no colour above alpha.
			rgba.SetRGBA(x, y, color.RGBA{uint8(s(0, 255) % (a + 1)), uint8(s(1, 255) % (a + 1)),
				uint8(s(2, 255) % (a + 1)), uint8(a)})
			nrgba.SetNRGBA(x, y, color.NRGBA{uint8(s(0, 255)), uint8(s(1, 255)), uint8(s(2, 255)),
				uint8(a)})
			a16 := alpha(x, y, 65535)
			rgba64.SetRGBA64(x, y, color.RGBA64{uint16(s(0, 65535) % (a16 + 1)),
				uint16(s(1, 65535) % (a16 + 1)), uint16(s(2, 65535) % (a16 + 1)), uint16(a16)})
			nrgba64.SetNRGBA64(x, y, color.NRGBA64{uint16(s(0, 65535)), uint16(s(1, 65535)),
				uint16(s(2, 65535)), uint16(a16)})
		}
	}
	return map[string]image.Image{"gray8": gray, "gray16": gray16, "palette8": paletted,
		"rgb8": opaque, "rgba8_assoc": rgba, "rgba8_unassoc": nrgba, "rgba16_assoc": rgba64,
		"rgba16_unassoc": nrgba64}
}

func write(dir string) {
	schemes := []struct {
		name string
		opt  *tiff.Options
	}{
		{"none", &tiff.Options{Compression: tiff.Uncompressed}},
		{"deflate", &tiff.Options{Compression: tiff.Deflate}},
		{"deflate_pred2", &tiff.Options{Compression: tiff.Deflate, Predictor: true}},
	}
	for kind, m := range images() {
		for _, s := range schemes {
			name := kind + "_" + s.name
			f, err := os.Create(dir + "/" + name + ".tif")
			if err != nil {
				panic(err)
			}
			if err := tiff.Encode(f, m, s.opt); err != nil {
				panic(err)
			}
			if err := f.Close(); err != nil {
				panic(err)
			}
			fmt.Println(name)
		}
	}
}

func to8(v uint16) byte { return byte((uint32(v)*255 + 32767) / 65535) }

func rgba(m image.Image) []byte {
	b := m.Bounds()
	out := make([]byte, 8, 8+4*b.Dx()*b.Dy())
	binary.BigEndian.PutUint32(out[0:], uint32(b.Dx()))
	binary.BigEndian.PutUint32(out[4:], uint32(b.Dy()))
	for y := b.Min.Y; y < b.Max.Y; y++ {
		for x := b.Min.X; x < b.Max.X; x++ {
			switch im := m.(type) {
			case *image.NRGBA:
				c := im.NRGBAAt(x, y)
				out = append(out, c.R, c.G, c.B, c.A)
			case *image.NRGBA64:
				c := im.NRGBA64At(x, y)
				out = append(out, to8(c.R), to8(c.G), to8(c.B), to8(c.A))
			default:
				c := color.NRGBA64Model.Convert(m.At(x, y)).(color.NRGBA64)
				out = append(out, to8(c.R), to8(c.G), to8(c.B), to8(c.A))
			}
		}
	}
	return out
}

func read(path string) error {
	f, err := os.Open(path)
	if err != nil {
		return err
	}
	defer f.Close()
	m, err := tiff.Decode(f)
	if err != nil {
		return err
	}
	return os.WriteFile(path+".go.rgba", rgba(m), 0o644)
}

func main() {
	if len(os.Args) == 3 && os.Args[1] == "write" {
		write(os.Args[2])
		return
	}
	if len(os.Args) < 2 || os.Args[1] != "read" {
		fmt.Fprintln(os.Stderr, "usage: go_rgba write OUTDIR | read FILE...")
		os.Exit(2)
	}
	for _, path := range os.Args[2:] {
		if err := read(path); err != nil {
			fmt.Printf("ERROR %s: %v\n", path, err)
		} else {
			fmt.Printf("OK %s\n", path)
		}
	}
}
