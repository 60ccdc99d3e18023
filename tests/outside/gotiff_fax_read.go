// Outside reader for the fax interoperability tests, built on Go's
// golang.org/x/image/tiff decoder.
//
// Usage: gotiff_fax_read <manifest>
//
// Each manifest line, tab-separated: tiff picture. The picture file holds a
// 4-byte big-endian width and height, then one byte per pixel, top row
// first: 1 for black, 0 for white. The first page of each TIFF is decoded
// and compared with the picture; one line per file:
//
//	OK tiff
//	ERROR tiff: the decoder's error, exactly as it gave it
//	FAIL tiff: what differs
package main

import (
	"bufio"
	"encoding/binary"
	"fmt"
	"image"
	"image/color"
	"os"
	"strings"

	"golang.org/x/image/tiff"
)

type ink struct {
	w, h int
	px   []byte
}

func readInk(path string) (ink, error) {
	b, err := os.ReadFile(path)
	if err != nil {
		return ink{}, err
	}
	if len(b) < 8 {
		return ink{}, fmt.Errorf("%s: short picture file", path)
	}
	w := int(binary.BigEndian.Uint32(b[0:]))
	h := int(binary.BigEndian.Uint32(b[4:]))
	if len(b) != 8+w*h {
		return ink{}, fmt.Errorf("%s: %d bytes for %dx%d", path, len(b), w, h)
	}
	return ink{w, h, b[8:]}, nil
}

// compare returns "" when m holds exactly the picture's black and white.
func compare(m image.Image, want ink) string {
	r := m.Bounds()
	if r.Dx() != want.w || r.Dy() != want.h {
		return fmt.Sprintf("size %dx%d, expected %dx%d", r.Dx(), r.Dy(), want.w, want.h)
	}
	for y := 0; y < want.h; y++ {
		for x := 0; x < want.w; x++ {
			g := color.GrayModel.Convert(m.At(r.Min.X+x, r.Min.Y+y)).(color.Gray).Y
			if g != 0 && g != 255 {
				return fmt.Sprintf("pixel (%d,%d) is grey %d, not black or white", x, y, g)
			}
			black := g == 0
			if black != (want.px[y*want.w+x] != 0) {
				name := map[bool]string{true: "black", false: "white"}
				return fmt.Sprintf("first differing pixel (%d,%d): %s, expected %s", x, y,
					name[black], name[!black])
			}
		}
	}
	return ""
}

func main() {
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	defer f.Close()
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		line := sc.Text()
		if line == "" {
			continue
		}
		fields := strings.Split(line, "\t")
		want, err := readInk(fields[1])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		in, err := os.Open(fields[0])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		m, err := tiff.Decode(in)
		in.Close()
		if err != nil {
			fmt.Printf("ERROR %s: %v\n", fields[0], err)
		} else if problem := compare(m, want); problem != "" {
			fmt.Printf("FAIL %s: %s\n", fields[0], problem)
		} else {
			fmt.Printf("OK %s\n", fields[0])
		}
	}
}
